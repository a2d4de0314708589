/*
 * Runs the service's core. Construction brings up the IPC router first, then the registration
 * manager, module registry, bus client, timer, hosting factory and worker, and stops the router
 * again if any of those fail. start() registers dependencies, starts the registry monitor and the
 * message interface, and subscribes to logon, logoff and connected-standby messages; it then waits
 * for the delayed-start signal before launching a user-mode host in each eligible session. Logons
 * are deferred by logonDelay and then, like logoffs, become jobs that one callback worker runs in
 * order. The hosts map, guarded by hostsMutex, is mirrored into hostList so the router's process
 * lookups never wait on a stopping host. stop() bounds any pending delayed-start wait, stops the
 * registry and manager, drains the worker, ends every host in parallel and stops the router last.
 */
#include "service/Controller.h"

#include <limits>
#include <utility>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "foundation/OwnedThread.h"
#include "foundation/PathHelpers.h"
#include "ipc/BusPolicy.h"
#include "ipc/JSONFormatter.h"
#include "ipc/NamedPipeServer.h"
#include "registration/Helpers.h"
#include "registration/StartTypeProof.h"
#include "service/ProcessCommandLine.h"
#include "service/ServiceEventHandler.h"
#include "win32/Sessions.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"TessarilService";
// This marker is looked for in an existing process's command line to recognise a host that can be
// attached instead of relaunched.
constexpr const wchar_t* kStartUserModeHosting = L"startUserModeHosting";

// Builds the single module the service itself depends on; binaryPath keeps its placeholder
// unexpanded here.
std::vector<ModuleDefinition> makeServiceDependencies() {
    ModuleDefinition gorsey;
    gorsey.name = L"Gorsey";
    gorsey.binaryFile = L"Gorsey.dll";
    gorsey.binaryPath = L"$(Tessaril.InstallDir)";
    gorsey.logGroupName = L"TessarilService";
    gorsey.startType = startTypeProofValue(gorsey.binaryFile);
    gorsey.factoryEnabled = true;
    return {gorsey};
}

// Sessions are 32-bit numbers here.
bool isSessionNumber(uint64_t sessionId) {
    // Rejects ids above the DWORD range so the later static_cast<DWORD> in launch and attach
    // cannot truncate; for example, 4294967296 fails here while 4294967295 passes.
    return sessionId <= std::numeric_limits<DWORD>::max();
}

// The bus policy beside the service's program; without a readable one only
// the administrator's processes use the bus (the reason is logged).
std::shared_ptr<const BusPolicy> loadBusPolicy() {
    // The path starts as a placeholder that PathHelpers::replace expands in place; a false return
    // is treated as no policy.
    std::wstring path = std::wstring(L"$(App.Folder)\\") + BusPolicy::kFileName;
    PathHelpers pathHelpers;
    std::shared_ptr<const BusPolicy> policy = pathHelpers.replace(path) ? BusPolicy::load(path) : nullptr;
    // A failed expansion and a null load both end in the administrator-only policy, so the router
    // never gets a null policy.
    return policy ? policy : BusPolicy::administratorOnly();
}

} // namespace

const std::vector<ModuleDefinition>& serviceDependencies() {
    // As a function-local static, the list is built once on first use, with thread-safe
    // initialisation by C++ rules, and every caller shares it as a const reference.
    static const std::vector<ModuleDefinition> dependencies = makeServiceDependencies();
    return dependencies;
}

Controller::Controller(std::stop_token stopRequested)
    : Controller(ControllerParts{}, std::move(stopRequested)) {
    // Only this constructor lets start() fall back to the process-wide ServiceEventHandler
    // singleton when no handler was injected.
    tellsTheProcessHandler = true;
}

Controller::Controller(ControllerParts parts, std::stop_token stopRequested,
                       std::chrono::milliseconds logonDelay)
    : logonDelay(logonDelay) {
    setUp(std::move(parts));
    // A token that can never be stopped gets no callback; otherwise a later stop request shortens
    // any delayed-start wait to kStopGraceMs.
    if (stopRequested.stop_possible()) {
        stopRequestedCallback.emplace(std::move(stopRequested),
                                      std::function<void()>([this] { requestDelayStop(kStopGraceMs); }));
    }
}

Controller::~Controller() {
    // Removed first so the stop callback no longer reaches this object during teardown.
    stopRequestedCallback.reset();
    // A grace of 0 ends any delayed-start wait in start() or the worker at once, so the worker
    // wait below cannot hang on it.
    requestDelayStop(0);
    stopping = true;
    jobs.stop();
    if (callbackWorker) {
        callbackWorker->wait();
        callbackWorker.reset();
    }
    watchdog.stop();
    timeKeeper.reset();
    moduleRegistry.reset();
    registrationMessageInterface.reset();
    registrationManager.reset();
    busClient.reset();
    bool routerStopped = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // ipcServerStopped is read under mutex because stop() sets it under that lock; the router
        // is stopped here only if stop() never got that far.
        routerStopped = ipcServerStopped;
    }
    if (ipcServer && !routerStopped) {
        (void)ipcServer->stop();
    }
}

void Controller::setUp(ControllerParts parts) {
    eventHandler = parts.eventHandler;

    // With no injected router, a named-pipe router is built with the policy from loadBusPolicy.
    ipcServer = parts.ipcServer ? std::move(parts.ipcServer)
                                : std::make_shared<IPCServer>(std::make_shared<NamedPipeServer>(), nullptr,
                                                              nullptr, loadBusPolicy());
    // The hosts this controller runs are the session hosts the policy names.
    ipcServer->setSessionHostLookup([this](uint32_t processId) { return sessionHostedBy(processId); });
    // An initialize or start failure throws before any other part is built.
    MODULE_STATUS status = ipcServer->initialize();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize ipc server. Error code: %lu", status);
        throw ModuleException("Failed to initialize ipc server.");
    }
    status = ipcServer->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to start ipc server. Error code: %lu",
                            status);
        throw ModuleException("Failed to start ipc server.");
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"IPC Server started successfully.");

    // Everything built after the router is inside this try, so any failure can still stop the
    // router that already runs.
    try {
        registrationManager = parts.registrationManager ? std::move(parts.registrationManager)
                                                        : std::make_shared<RegistrationManager>();
        registrationMessageInterface =
            parts.registrationMessageInterface
                ? std::move(parts.registrationMessageInterface)
                : std::make_shared<Vek::RegistrationMessageInterface>(nullptr, nullptr, nullptr, nullptr,
                                                                      nullptr, nullptr, nullptr);
        if (parts.moduleRegistry) {
            moduleRegistry = std::move(parts.moduleRegistry);
        } else {
            // The folder constant holds a placeholder; a folder that cannot be resolved fails
            // construction.
            std::wstring folder = Helpers::kServiceModuleFolder;
            PathHelpers pathHelpers;
            if (!pathHelpers.replace(folder)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to resolve module registry directory.");
                throw ModuleException("Failed to resolve module registry directory.");
            }
            moduleRegistry = std::make_shared<internal::ModuleRegistry>(folder);
        }
        busClient = parts.busClient ? std::move(parts.busClient) : std::make_shared<StanlowClient>();
        // The worker runs executeCallbackJobs, which first blocks until start() sets startAsks or
        // a stop is requested.
        callbackWorker = std::make_shared<Halvard::AsyncJob>([this] { return executeCallbackJobs(); });
        timeKeeper = parts.timeKeeper ? std::move(parts.timeKeeper) : Vek::TimeKeeper::create();
        hostingFactory = parts.hostingFactory ? std::move(parts.hostingFactory)
                                              : std::make_shared<Vek::UserModeHostingFactory>();
        processAPI = parts.processAPI ? std::move(parts.processAPI) : std::make_shared<ProcessAPI>();
        snapshot = parts.snapshot ? std::move(parts.snapshot) : std::make_shared<Vek::SnapShotWrapper>();
    } catch (...) {
        // The router runs already: it goes down with the parts made so far.
        requestDelayStop(0);
        // Same order as the destructor: release the waits, stop the queue, let the worker finish,
        // drop the parts, and stop the router last.
        stopping = true;
        jobs.stop();
        if (callbackWorker) {
            callbackWorker->wait();
        }
        callbackWorker.reset();
        moduleRegistry.reset();
        registrationMessageInterface.reset();
        registrationManager.reset();
        busClient.reset();
        (void)ipcServer->stop();
        throw;
    }
}

uint32_t Controller::start() {
    // This mutex serialises start() with stop() and guards ipcServerStopped.
    const std::lock_guard<std::mutex> lock(mutex);

    MODULE_STATUS status = registrationManager->initialize();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize the Registration Manager with status: %lu", status);
        return status;
    }
    // Taken as a mutable copy, since registerModuleList takes a non-const reference.
    std::vector<ModuleDefinition> dependencies = serviceDependencies();
    status = registrationManager->registerModuleList(dependencies);
    // A dependency registration failure is only a warning, and start goes on.
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to the service's module dependencies: %lu", status);
    }
    status = registrationManager->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start the Registration Manager with status: %lu", status);
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Registration Manager started successfully.");

    status = moduleRegistry->initialize();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize module registry. Returning.");
        return status;
    }
    // The monitor callbacks hold the manager only weakly, so a callback after the manager is
    // released returns MODULE_STATUS_INVALID_STATE instead of using a dead object.
    std::weak_ptr<RegistrationManager> manager = registrationManager;
    status = moduleRegistry->startMonitor(
        [manager](std::vector<ModuleDefinition>& definitions) -> MODULE_STATUS {
            const auto held = manager.lock();
            return held ? held->registerModuleList(definitions) : MODULE_STATUS_INVALID_STATE;
        },
        [manager](const std::wstring& name) -> MODULE_STATUS {
            const auto held = manager.lock();
            return held ? held->unregisterModule(name) : MODULE_STATUS_INVALID_STATE;
        });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to start module registry. Returning.");
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Module Registry started successfully.");

    status = registrationMessageInterface->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize registration message interface. Returning.");
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"Registration message interface started successfully.");

    (void)busClient->subscribe(kConnectedStandbyRequest, [this](std::shared_ptr<Message> message) {
        return handleConnectedStandbyRequest(std::move(message));
    });
    // The connected-standby subscription's status is ignored, but a logon or logoff subscription
    // failure aborts start.
    status = busClient->subscribe(
        kLogon, [this](std::shared_ptr<Message> message) { return handleLogon(std::move(message)); });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Unable to subsribe to user logon message. Error: %lu", status);
        return status;
    }
    status = busClient->subscribe(
        kLogoff, [this](std::shared_ptr<Message> message) { return handleLogoff(std::move(message)); });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Unable to subsribe to user logoff message. Error: %lu", status);
        return status;
    }

    // The system monitor is loaded now (a dependency, registered above): the worker may ask as well,
    // and the event handler's asking may give up once its time is up.
    {
        const std::lock_guard<std::mutex> delayLock(delayMutex);
        startAsks = true;
    }
    delayChanged.notify_all();
    // Prefers the injected handler, uses the process singleton only when built by the production
    // constructor, and otherwise tells no handler.
    if (ServiceEventHandler* handler = eventHandler != nullptr  ? eventHandler
                                       : tellsTheProcessHandler ? &ServiceEventHandler::getInstance()
                                                                : nullptr) {
        handler->systemMonitorLoaded();
    }
    // A cancelled wait still reports success and launches nothing; Fallback and Passed both go on
    // to launch hosts.
    if (waitForDelayStart() == DelayStart::Cancelled) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Stopping before the delayed start passed; no user process is launched.");
        return MODULE_STATUS_SUCCESS;
    }

    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // Reserved 0 and version 1 are the values WTSEnumerateSessionsW requires; from here on, every
    // exit path must release the array with WTSFreeMemory.
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to EnumerateSessions Error: %lu",
                            ::GetLastError());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    std::vector<Vek::SnapShotWrapper::SessionProcess> processes;
    // Gets session and process-id pairs, which procExistsForSession uses to find a host already
    // running in a session.
    if (!snapshot->getSessionsWithProcess(processes)) {
        WTSFreeMemory(sessions);
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get list of sessions with processes.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    for (DWORD i = 0; i < count; ++i) {
        const DWORD sessionId = sessions[i].SessionId;
        const WTS_CONNECTSTATE_CLASS state = sessions[i].State;
        // Session 0 never gets a host, and a session whose host process already runs is attached
        // rather than relaunched.
        if (sessionId == 0 || procExistsForSession(sessionId, processes)) {
            continue;
        }
        // Shadow, listen, reset, down and init sessions are skipped; every other state, active and
        // disconnected included, falls through to a launch.
        switch (state) {
        case WTSShadow:
        case WTSListen:
        case WTSReset:
        case WTSDown:
        case WTSInit:
            continue;
        default:
            break;
        }
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Launching user process for sessionId %lu having state %d.", sessionId,
                            static_cast<int>(state));
        // A failed launch is only logged, so one bad session neither stops the others nor fails
        // start.
        if (launchProcessForSessionId(sessionId) != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to launch user process for sessionId %lu with state %d", sessionId,
                                static_cast<int>(state));
        }
    }
    WTSFreeMemory(sessions);
    return MODULE_STATUS_SUCCESS;
}

uint32_t Controller::stop() {
    // A start still waiting for the delayed start holds `mutex`: bound its wait first.
    requestDelayStop(kStopGraceMs);
    const std::lock_guard<std::mutex> lock(mutex);

    // Order matters: the registry monitor stops first so it no longer calls into the manager that
    // is stopped next.
    MODULE_STATUS status = moduleRegistry->stopMonitor();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to stop module registry. Returning.");
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Module Registry stopped successfully.");

    status = registrationManager->stop();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to stop the Registration Manager with status: %lu", status);
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Registration Manager stopped successfully.");

    // The worker finishes the job it runs (a launch included) before the hosts are stopped.
    stopping = true;
    // Setting stopping first makes the worker leave its loop as soon as the stopped queue lets its
    // pop return.
    jobs.stop();
    if (callbackWorker) {
        callbackWorker->wait();
    }

    // Not held while the router stops: the router's connects ask which
    // process is a host (sessionHostedBy).
    std::unique_lock<std::mutex> hostsLock(hostsMutex);
    // The watchdog is stopped before the hosts end, so their exits do not trigger the restart
    // callback from watchProcess.
    watchdog.stop();
    {
        // One thread per host lets each host's unwatch, termination message and stop run in
        // parallel; all of them are joined before hostsMutex is released.
        std::vector<Halvard::OwnedThread> stoppers;
        stoppers.reserve(hosts.size());
        for (const auto& [sessionId, host] : hosts) {
            // Each thread captures its own copy of the session id and host pointer; the map
            // entries themselves are not erased here.
            stoppers.emplace_back([this, sessionId = sessionId, host = host] {
                (void)watchdog.unwatch(host->getProcessHandle());
                (void)publishTermination(sessionId, host);
                (void)host->stop();
            });
        }
        for (Halvard::OwnedThread& stopper : stoppers) {
            stopper.join();
        }
    }
    hostsLock.unlock();

    status = ipcServer->stop();
    // Set even when the stop fails, so the destructor never stops the router again; it is written
    // under mutex, which the destructor reads with.
    ipcServerStopped = true;
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to stop ipc server. Error code: %lu",
                            status);
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"IPC Server stopped successfully.");
    return MODULE_STATUS_SUCCESS;
}

// Check, start, check again: the host starts without hostsMutex held, so two launches for one
// session can race, and the second check decides which host stays.
MODULE_STATUS Controller::launchProcessForSessionId(uint64_t sessionId) {
    {
        const std::lock_guard<std::mutex> lock(hostsMutex);
        if (hosts.contains(sessionId)) {
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Process for sessionId: %llu already exists.", sessionId);
            return MODULE_STATUS_SUCCESS;
        }
    }
    // A null host from the factory counts as MODULE_STATUS_UNSUCCESSFUL.
    std::shared_ptr<UserModeHosting> host = hostingFactory->create();
    const MODULE_STATUS status = host ? host->start(static_cast<DWORD>(sessionId))
                                      : static_cast<MODULE_STATUS>(MODULE_STATUS_UNSUCCESSFUL);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start user process for sessionId: %llu", sessionId);
        return status;
    }
    {
        // Watched and inserted in one step: a stop of the session finds the host only once it is watched.
        const std::lock_guard<std::mutex> lock(hostsMutex);
        if (!hosts.contains(sessionId)) {
            watchProcess(host);
            hosts.emplace(sessionId, host);
            hostsChangedLocked();
            return MODULE_STATUS_SUCCESS;
        }
    }
    // Another launch for the session won meanwhile: this host is never watched and goes again.
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Process for sessionId: %llu already exists.",
                        sessionId);
    (void)host->stop();
    return MODULE_STATUS_SUCCESS;
}

// Keeps hostsMutex across the restart of an existing host, so no other launch, stop or attach can
// change the map meanwhile.
MODULE_STATUS Controller::forceLaunchProcessForSessionId(uint64_t sessionId) {
    std::unique_lock<std::mutex> lock(hostsMutex);
    const auto entry = hosts.find(sessionId);
    if (entry == hosts.end()) {
        // With no host yet, a forced launch before the delayed start is refused with
        // MODULE_STATUS_NOT_FOUND. After it, the call becomes an ordinary launch, with the lock
        // released first because launchProcessForSessionId takes hostsMutex itself.
        if (!delayStartPassed) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"ForceLaunch request before delayed start completion.");
            return MODULE_STATUS_NOT_FOUND;
        }
        lock.unlock();
        return launchProcessForSessionId(sessionId);
    }
    const std::shared_ptr<UserModeHosting> host = entry->second;
    // Force only restarts a host whose process has ended; a running host is reported as an error,
    // not replaced.
    if (host->isRunning()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Process already running for sessionId: %llu.",
                            sessionId);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The ended process may still be watched; its callback must not restart the new one.
    (void)watchdog.unwatch(host->getProcessHandle());
    const MODULE_STATUS status = host->restart();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to force start user process for sessionId: %llu", sessionId);
        return status;
    }
    watchProcess(host);
    hostsChangedLocked(); // the same host, with a new process
    return MODULE_STATUS_SUCCESS;
}

// The host is taken under the lock but stopped without it. It is erased afterwards only if the map
// still holds that same host, so a host launched for the session meanwhile is kept.
MODULE_STATUS Controller::stopProcessForSessionId(uint64_t sessionId) {
    std::shared_ptr<UserModeHosting> host;
    {
        const std::lock_guard<std::mutex> lock(hostsMutex);
        const auto entry = hosts.find(sessionId);
        if (entry == hosts.end()) {
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Failed to find a process for user session : %llu", sessionId);
            // A missing host counts as success, so repeated logoffs for one session are harmless.
            return MODULE_STATUS_SUCCESS;
        }
        host = entry->second;
    }
    (void)watchdog.unwatch(host->getProcessHandle());
    (void)publishTermination(sessionId, host);
    // The host is unwatched and told to terminate before stop(), so the watchdog does not restart
    // it as it ends.
    const MODULE_STATUS status = host->stop();
    {
        const std::lock_guard<std::mutex> lock(hostsMutex);
        const auto entry = hosts.find(sessionId);
        if (entry != hosts.end() && entry->second == host) {
            hosts.erase(entry);
            hostsChangedLocked();
        }
    }
    return status;
}

MODULE_STATUS Controller::publishTermination(uint64_t sessionId,
                                             const std::shared_ptr<UserModeHosting>& host) {
    // Asks the host's process to end with the bus message the host names; a failure is logged and
    // returned, but every caller in this file ignores it.
    const MODULE_STATUS status =
        busClient->publish(Message::create(host->getTerminationMessageName(), kPublisher, L""));
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to publish terminationMessage to stop userMode Hosting process for sessionId %llu.",
            sessionId);
    }
    return status;
}

bool Controller::readSessionId(const std::shared_ptr<Message>& message, uint64_t& sessionId,
                               bool* forceStart) {
    // The payload must be JSON with an unsigned sessionId in DWORD range; for example,
    // {"sessionId":3} gives session 3 with forceStart false.
    JSONFormatter body;
    if (!body.parse(message->getUserData())) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to parse message %ls payload to get sessionId.",
                            message->getMessageName());
        return false;
    }
    if (!body.getUInt64(L"sessionId", sessionId) || !isSessionNumber(sessionId)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get sessionID for message %ls from messagePayload %ls",
                            message->getMessageName(), message->getUserData());
        return false;
    }
    // forceStart is optional and is true only when the key is present and holds true.
    if (forceStart != nullptr) {
        bool force = false;
        *forceStart = body.getBool(L"forceStart", force) && force;
    }
    return true;
}

MODULE_STATUS Controller::loadUserProcess(std::shared_ptr<Message> message) {
    uint64_t sessionId = 0;
    bool forceStart = false;
    if (!readSessionId(message, sessionId, &forceStart)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return forceStart ? forceLaunchProcessForSessionId(sessionId) : launchProcessForSessionId(sessionId);
}

MODULE_STATUS Controller::unloadUserProcess(std::shared_ptr<Message> message) {
    // Logoff number 0 is never recorded for waiting logons, so a direct unload cannot cancel a
    // delayed launch.
    return unloadUserProcessAtLogoff(message, 0);
}

// logoffsBefore is the logoff counter read at logon time. For example, if a logon reads 4 and a
// logoff for the same session then gets 5 and is recorded, 5 > 4 means the user left during the
// delay, and no host is launched.
MODULE_STATUS Controller::loadUserProcessAfterDelay(const std::shared_ptr<Message>& message,
                                                    uint64_t logoffsBefore) {
    uint64_t sessionId = 0;
    bool forceStart = false;
    MODULE_STATUS status = MODULE_STATUS_UNSUCCESSFUL;
    if (readSessionId(message, sessionId, &forceStart)) {
        const auto logoff = lastLogoffs.find(sessionId);
        if (logoff != lastLogoffs.end() && logoff->second > logoffsBefore) {
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Session %llu logged off after its logon; no user process is launched.",
                                sessionId);
            status = MODULE_STATUS_SUCCESS;
        } else {
            status =
                forceStart ? forceLaunchProcessForSessionId(sessionId) : launchProcessForSessionId(sessionId);
        }
    }
    // Runs for every delayed logon, parsed or not. When the last waiting logon finishes, the
    // recorded logoffs are cleared; lastLogoffs is touched only from jobs run one at a time by the
    // single worker.
    if (--logonsWaiting == 0) {
        lastLogoffs.clear();
    }
    return status;
}

MODULE_STATUS Controller::unloadUserProcessAtLogoff(const std::shared_ptr<Message>& message,
                                                    uint64_t logoff) {
    uint64_t sessionId = 0;
    if (!readSessionId(message, sessionId, nullptr)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A logoff is recorded only while some logon still waits, since only a waiting logon compares
    // against it.
    if (logoff != 0 && logonsWaiting.load() > 0) {
        lastLogoffs[sessionId] = logoff;
    }
    const MODULE_STATUS status = stopProcessForSessionId(sessionId);
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"User process terminated with sessionId %llu",
                        sessionId);
    return status;
}

// Finds a process in this session whose command line carries the host marker and attaches a new
// host object to it. On success the handle stays with that host; otherwise it is closed. A failed
// OpenProcess ends the search with false, which makes start launch a new host.
bool Controller::procExistsForSession(uint64_t sessionId,
                                      const std::vector<Vek::SnapShotWrapper::SessionProcess>& processes) {
    for (const auto& [processSession, processId] : processes) {
        if (processSession != sessionId) {
            continue;
        }
        HANDLE process = processAPI->OpenProcess(kAllAccess, FALSE, processId);
        if (process == nullptr || process == INVALID_HANDLE_VALUE) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to get handle for existing user process for sessionId %lu",
                                static_cast<DWORD>(sessionId));
            return false;
        }
        std::wstring commandLine;
        if (getProcessCommandLine(process, commandLine) &&
            commandLine.find(kStartUserModeHosting) != std::wstring::npos) {
            std::shared_ptr<UserModeHosting> host = hostingFactory->create();
            if (host && host->attach(static_cast<DWORD>(sessionId), process) == MODULE_STATUS_SUCCESS) {
                const std::lock_guard<std::mutex> lock(hostsMutex);
                // If a host is already recorded, the newly attached object is dropped, but true is
                // still returned so start does not launch.
                if (!hosts.contains(sessionId)) {
                    watchProcess(host);
                    hosts.emplace(sessionId, host);
                    hostsChangedLocked();
                }
                return true;
            }
        }
        processAPI->CloseHandle(process);
    }
    return false;
}

// The callback holds the host only weakly, so a host dropped everywhere else is neither kept alive
// nor restarted. After a successful restart, it watches the new process handle again.
void Controller::watchProcess(std::shared_ptr<UserModeHosting> host) {
    std::weak_ptr<UserModeHosting> weakHost = host;
    (void)watchdog.watch(host->getProcessHandle(), [this, weakHost](HANDLE) -> DWORD {
        const std::shared_ptr<UserModeHosting> held = weakHost.lock();
        if (!held) {
            return MODULE_STATUS_SUCCESS;
        }
        const MODULE_STATUS status = held->restart();
        if (status == MODULE_STATUS_SUCCESS) {
            watchProcess(held);
            // Its new process may have connected before its id was known.
            if (ipcServer) {
                ipcServer->refreshSessionHosts();
            }
        }
        return status;
    });
}

void Controller::queueJob(Job job) {
    jobs.push(std::move(job));
}

MODULE_STATUS Controller::handleLogon(std::shared_ptr<Message> message) {
    // Counted waiting before the logoffs are read: a logoff arriving now is
    // either counted before this logon or kept for it.
    ++logonsWaiting;
    const uint64_t logoffsBefore = logoffArrivals.load();
    // The timer only queues the job after logonDelay, so the launch itself runs on the worker in
    // order with the logoff jobs.
    timeKeeper->schedule(Vek::TimeKeeper::Clock::now() + logonDelay, [this, message, logoffsBefore] {
        queueJob(
            [this, message, logoffsBefore] { return loadUserProcessAfterDelay(message, logoffsBefore); });
    });
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS Controller::handleLogoff(std::shared_ptr<Message> message) {
    // Each logoff gets a unique, increasing number before it is queued, which delayed logons
    // compare against.
    const uint64_t logoff = ++logoffArrivals;
    queueJob([this, message, logoff] { return unloadUserProcessAtLogoff(message, logoff); });
    return MODULE_STATUS_SUCCESS;
}

// Replies to the requester with the on or off message, preferring the injected handler over the
// process singleton.
MODULE_STATUS Controller::handleConnectedStandbyRequest(std::shared_ptr<Message> message) {
    ServiceEventHandler& handler =
        eventHandler != nullptr ? *eventHandler : ServiceEventHandler::getInstance();
    const wchar_t* name = handler.isConnectedStandbyOn() ? kConnectedStandbyOn : kConnectedStandbyOff;
    return busClient->publish(Message::createReplyTo(message, name, kPublisher, L""));
}

// The worker first waits for start() to allow asking and then for the delayed start, so no queued
// job runs before the delayed start has passed or fallen back; when the wait is cancelled, it
// returns at once.
bool Controller::executeCallbackJobs() {
    if (!waitUntilStartAsks() || waitForDelayStart() == DelayStart::Cancelled) {
        return stopping;
    }
    while (!stopping) {
        Job job;
        // A failed pop, such as one after the queue is stopped, just tests stopping again.
        if (!jobs.pop(job)) {
            continue;
        }
        if (job() != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to execute callback.");
        }
    }
    return stopping;
}

// Called by both start() and the worker. The first caller subscribes to the passed message and
// later callers share that subscription, counted in delaySubscribers; leaveDelaySubscription drops
// it once the delay has latched or the last of them leaves.
Controller::DelayStart Controller::waitForDelayStart() {
    {
        const std::lock_guard<std::mutex> subscriptionLock(delaySubscriptionMutex);
        {
            const std::lock_guard<std::mutex> lock(delayMutex);
            // Once latched, the answer is final, so later callers return without touching the bus.
            if (delayLatched) {
                return DelayStart::Passed;
            }
        }
        if (!delaySubscribed) {
            const MODULE_STATUS status =
                busClient->subscribe(kDelayStartPassed, kDelayStartAlias, [this](std::shared_ptr<Message>) {
                    onDelayStartPassed();
                    return 0u;
                });
            if (status != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(
                    ETWLogging::Error, kLogSource,
                    L"Failed to subscribe for delay start trigger message with status: %lu. Fallback "
                    L"to immediate start.",
                    status);
                return DelayStart::Fallback;
            }
            delaySubscribed = true;
        }
        ++delaySubscribers;
    }

    std::shared_ptr<Reply> reply;
    // The reply's content is not read, because only the subscribed message latches the delay; a
    // failed request falls back to an immediate start.
    const MODULE_STATUS status = busClient->request(Message::create(kGetDelayStart, kPublisher, L""), reply,
                                                    StanlowTimeout(kDelayStartRequestTimeoutMs));
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to request current delay start status with status: %lu. Fallback to immediate start.",
            status);
        leaveDelaySubscription();
        return DelayStart::Fallback;
    }

    bool passed = false;
    {
        std::unique_lock<std::mutex> lock(delayMutex);
        // The first wait has no deadline and ends only when the delay latches or a stop sets
        // stopDeadline. The second wait then gives a late latch until that deadline, for example
        // kStopGraceMs after stop() asks.
        Platform::Clock::waitUntil(delayChanged, lock, Platform::Clock::kNever, [this] {
            return delayLatched || stopDeadline != Platform::Clock::kNever;
        });
        if (!delayLatched) {
            ETWLogging::LogHere(
                ETWLogging::Information, kLogSource,
                L"Stop requested before the delayed start passed; waiting for it at most %llu ms.",
                kStopGraceMs);
        }
        passed =
            Platform::Clock::waitUntil(delayChanged, lock, stopDeadline, [this] { return delayLatched; });
    }
    leaveDelaySubscription();
    if (!passed) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"The delayed start did not pass before the stop; the wait is cancelled.");
        return DelayStart::Cancelled;
    }
    return DelayStart::Passed;
}

// Blocks the worker until start() reports the system monitor loaded; a false result means a stop
// came first.
bool Controller::waitUntilStartAsks() {
    bool asks = false;
    {
        std::unique_lock<std::mutex> lock(delayMutex);
        Platform::Clock::waitUntil(delayChanged, lock, Platform::Clock::kNever,
                                   [this] { return startAsks || stopDeadline != Platform::Clock::kNever; });
        asks = startAsks;
    }
    if (!asks) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"The delayed start did not pass before the stop; the wait is cancelled.");
    }
    return asks;
}

void Controller::leaveDelaySubscription() {
    // The lock order is delaySubscriptionMutex, then delayMutex, the same order waitForDelayStart
    // uses.
    const std::lock_guard<std::mutex> subscriptionLock(delaySubscriptionMutex);
    if (delaySubscribers > 0) {
        --delaySubscribers;
    }
    bool latched = false;
    {
        const std::lock_guard<std::mutex> lock(delayMutex);
        latched = delayLatched;
    }
    // Unsubscribes once the delay has latched or no waiter is left; otherwise the subscription
    // stays for the remaining waiter.
    if (delaySubscribed && (latched || delaySubscribers == 0)) {
        (void)busClient->unsubscribe(kDelayStartAlias);
        delaySubscribed = false;
    }
}

void Controller::onDelayStartPassed() {
    {
        const std::lock_guard<std::mutex> lock(delayMutex);
        // Only the first passed message sets both flags and wakes the waiters; delayStartPassed is
        // what forceLaunchProcessForSessionId checks.
        if (delayLatched) {
            return;
        }
        delayLatched = true;
        delayStartPassed = true;
    }
    delayChanged.notify_all();
}

void Controller::requestDelayStop(uint64_t graceMs) {
    {
        const std::lock_guard<std::mutex> lock(delayMutex);
        const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfterMs(graceMs);
        // The deadline only ever moves earlier. For example, stop() sets now plus kStopGraceMs,
        // and the destructor's 0 later replaces it with now, while a later deadline is ignored.
        if (stopDeadline != Platform::Clock::kNever && stopDeadline <= deadline) {
            return;
        }
        stopDeadline = deadline;
    }
    delayChanged.notify_all();
}

std::size_t Controller::hostCount() {
    const std::lock_guard<std::mutex> lock(hostsMutex);
    return hosts.size();
}

uint32_t Controller::sessionHostedBy(uint32_t processId) {
    // Process id 0, or no match, yields 0, which the router takes as not a host.
    if (processId == 0) {
        return 0;
    }
    // Neither `hostsMutex`, which a stop holds while its hosts end, nor a
    // host's own lock: the copy, and each host's id as it holds it.
    const std::lock_guard<std::mutex> lock(hostListMutex);
    // Compares each host's current process id, so a restarted host is found by its new process.
    for (const auto& [sessionId, host] : hostList) {
        if (host->runningProcessId() == processId) {
            return static_cast<uint32_t>(sessionId);
        }
    }
    return 0;
}

// Must be called with hostsMutex held: it copies the whole map into hostList, then notifies the
// router after hostListMutex is released.
void Controller::hostsChangedLocked() {
    {
        const std::lock_guard<std::mutex> lock(hostListMutex);
        hostList.assign(hosts.begin(), hosts.end());
    }
    // The router's lookup takes only `hostListMutex`, free again here.
    if (ipcServer) {
        ipcServer->refreshSessionHosts();
    }
}

std::shared_ptr<UserModeHosting> Controller::hostOf(uint64_t sessionId) {
    const std::lock_guard<std::mutex> lock(hostsMutex);
    const auto entry = hosts.find(sessionId);
    // Returns null for an unknown session; the shared pointer keeps the host usable after the lock
    // is released.
    return entry == hosts.end() ? nullptr : entry->second;
}

} // namespace Brevant
