#pragma once
// The service's assembly: builds the message router, the registration
// manager, the registration requests, the module registry on the service's
// module folder, its own bus client, the callback worker, the timer queue and
// the user-session hosting; starts them in a fixed order, loads the system
// monitor, waits until it reports the delayed start as passed, and then keeps
// one host process in every user session, at start and on each logon and
// logoff. stop ends everything in a fixed order, the router last.
//
// Threads: the start thread (start), the control thread (stop), bus threads
// (the handlers), the timer queue's thread (a logon's delayed callback, which
// only queues a job), the callback worker (the jobs: launch, forced launch and
// stop of hosts), the watchdog's thread (restarts) and, during stop, one
// thread per host.
//
// Locks: `mutex` makes start and stop exclusive; `hostsMutex` guards `hosts`
// and is taken before a host's own lock, never after it. `hostListMutex`
// guards the copy of `hosts` that the router reads as a process connects:
// taken last, and nothing is waited for while it is held. The delayed-start
// latch has its own lock, never held while the bus is called; the shared
// subscription is made and removed under `delaySubscriptionMutex`.
//
// The delayed-start wait of the start thread and of the callback worker is
// one latch and one subscription: the latch is set by the first
// "Gorsey.DelayStart.Status.Passed" and stays set, so every waiter, then or
// later, is released. It has no time limit until a stop is requested (the
// stop token given to the constructor, or stop itself); from then on it lasts
// at most kStopGraceMs on the process clock and then ends as cancelled.
// The worker runs from the constructor on, but the system monitor that
// answers the wait's request is loaded by start: the worker asks only once
// start has loaded it and asks itself, so a request made before the monitor
// subscribed cannot turn its wait into an immediate start. A stop before that
// point cancels the worker's wait at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "busclient/Stanlow.h"
#include "foundation/AsyncJob.h"
#include "foundation/BlockingQueue.h"
#include "foundation/ModuleStatus.h"
#include "foundation/ProcessAPI.h"
#include "ipc/IPCServer.h"
#include "ipc/Message.h"
#include "ipc/TimeKeeper.h"
#include "moduledef/ModuleDefinition.h"
#include "registration/ModuleRegistry.h"
#include "registration/RegistrationManager.h"
#include "registration/RegistrationMessageInterface.h"
#include "service/IController.h"
#include "service/ProcessWatchdog.h"
#include "service/SnapShotWrapper.h"
#include "service/UserModeHosting.h"
#include "service/UserModeHostingFactory.h"
#include "win32/Clock.h"

namespace Brevant {

class ServiceEventHandler;

// The service's own module dependencies, handed to the registration manager
// by start: the system monitor "Gorsey", loaded at once.
const std::vector<ModuleDefinition>& serviceDependencies();

// The parts a controller is made of. An empty member is built by the
// controller itself, exactly as the public constructor builds it.
struct ControllerParts {
    std::shared_ptr<IPCServer> ipcServer; // given: initialized and started by the controller
    std::shared_ptr<RegistrationManager> registrationManager;
    std::shared_ptr<Vek::RegistrationMessageInterface> registrationMessageInterface;
    std::shared_ptr<internal::ModuleRegistry> moduleRegistry;
    std::shared_ptr<Stanlow> busClient;
    std::shared_ptr<Vek::TimeKeeper> timeKeeper;
    std::shared_ptr<Vek::UserModeHostingFactory> hostingFactory;
    std::shared_ptr<ProcessAPI> processAPI;
    std::shared_ptr<Vek::SnapShotWrapper> snapshot;
    // Asked for the connected-standby state (null: the process's handler),
    // and told by start once the system monitor is loaded (null: none).
    ServiceEventHandler* eventHandler = nullptr;
};

class Controller : public IController {
public:
    static constexpr const wchar_t* kPublisher = L"TessarilService";
    static constexpr const wchar_t* kLogon = L"Gorsey.UserSession.Logon";
    static constexpr const wchar_t* kLogoff = L"Gorsey.UserSession.Logoff";
    static constexpr const wchar_t* kConnectedStandbyRequest = L"Gorsey.ConnectedStandby.Status.Request";
    static constexpr const wchar_t* kConnectedStandbyOn = L"Gorsey.ConnectedStandby.On";
    static constexpr const wchar_t* kConnectedStandbyOff = L"Gorsey.ConnectedStandby.Off";
    static constexpr const wchar_t* kDelayStartPassed = L"Gorsey.DelayStart.Status.Passed";
    static constexpr const wchar_t* kGetDelayStart = L"Gorsey.Get.DelayStart.Status";
    // The alias of the shared delayed-start subscription.
    static constexpr const wchar_t* kDelayStartAlias = L"Brevant.Controller.DelayStart";
    static constexpr uint64_t kDelayStartRequestTimeoutMs = 5000;
    // How long a delayed-start wait may last once a stop was requested.
    static constexpr uint64_t kStopGraceMs = 30000;
    static constexpr std::chrono::milliseconds kDefaultLogonDelay{60000};
    static constexpr DWORD kAllAccess = 0x1FFFFF;

    // How a delayed-start wait ended.
    enum class DelayStart { Passed, Fallback, Cancelled };

    // Builds every part itself; throws ModuleException when one cannot be
    // made. `stopRequested` bounds the delayed-start wait once raised.
    explicit Controller(std::stop_token stopRequested = {});
    // The same with the given parts (empty ones built as above) and the time
    // from a logon message to its handling.
    Controller(ControllerParts parts, std::stop_token stopRequested,
               std::chrono::milliseconds logonDelay = kDefaultLogonDelay);
    // Ends the delayed-start waits at once, stops the callback worker, the
    // watchdog and the timer queue, releases the parts, and stops the router
    // when stop has not.
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    uint32_t start() override;
    uint32_t stop() override;

    MODULE_STATUS launchProcessForSessionId(uint64_t sessionId);
    MODULE_STATUS forceLaunchProcessForSessionId(uint64_t sessionId);
    MODULE_STATUS stopProcessForSessionId(uint64_t sessionId);
    MODULE_STATUS loadUserProcess(std::shared_ptr<Message> message);
    MODULE_STATUS unloadUserProcess(std::shared_ptr<Message> message);
    bool procExistsForSession(uint64_t sessionId,
                              const std::vector<Vek::SnapShotWrapper::SessionProcess>& processes);
    DelayStart waitForDelayStart();
    bool executeCallbackJobs();

    MODULE_STATUS handleConnectedStandbyRequest(std::shared_ptr<Message> message);
    MODULE_STATUS handleLogon(std::shared_ptr<Message> message);
    MODULE_STATUS handleLogoff(std::shared_ptr<Message> message);
    void watchProcess(std::shared_ptr<UserModeHosting> host);

    bool isDelayStartPassed() const { return delayStartPassed.load(); }
    // The number of sessions that have a host entry.
    std::size_t hostCount();
    std::shared_ptr<UserModeHosting> hostOf(uint64_t sessionId);
    // The session whose running host is process `processId`, 0 when it is
    // none's: what the router asks of a connecting process.
    uint32_t sessionHostedBy(uint32_t processId);
    // With `hostsMutex` held, after `hosts` changed: the router's copy, and
    // the router asked again which connected process is a host.
    void hostsChangedLocked();

private:
    using Job = std::function<uint32_t()>;

    void setUp(ControllerParts parts);
    void queueJob(Job job);
    // The worker's jobs for a logon once its delay has passed and for a
    // logoff: `logoffsBefore` is the number of logoffs that had arrived
    // when the logon did, `logoff` this logoff's number among them.
    MODULE_STATUS loadUserProcessAfterDelay(const std::shared_ptr<Message>& message, uint64_t logoffsBefore);
    MODULE_STATUS unloadUserProcessAtLogoff(const std::shared_ptr<Message>& message, uint64_t logoff);
    // Reads "sessionId" (and "forceStart") from the message's body.
    bool readSessionId(const std::shared_ptr<Message>& message, uint64_t& sessionId, bool* forceStart);
    MODULE_STATUS publishTermination(uint64_t sessionId, const std::shared_ptr<UserModeHosting>& host);
    void onDelayStartPassed();
    // The worker's wait for start to reach its own delayed-start request;
    // false when a stop came first.
    bool waitUntilStartAsks();
    // Starts the stop grace of the delayed-start waits; `graceMs` 0 ends them at once.
    void requestDelayStop(uint64_t graceMs);
    // A waiter leaves the shared subscription; the last one, or any once the
    // latch is set, removes it.
    void leaveDelaySubscription();

    std::atomic<bool> delayStartPassed{false};
    std::atomic<bool> stopping{false};
    Vek::BlockingQueue<Job> jobs;

    // The delayed-start latch.
    std::mutex delayMutex;
    std::condition_variable delayChanged;
    bool delayLatched = false;                                         // guarded by delayMutex
    bool startAsks = false;                                            // guarded by delayMutex
    Platform::Clock::TimePoint stopDeadline = Platform::Clock::kNever; // guarded by delayMutex
    // The shared subscription.
    std::mutex delaySubscriptionMutex;
    bool delaySubscribed = false;  // guarded by delaySubscriptionMutex
    unsigned delaySubscribers = 0; // guarded by delaySubscriptionMutex

    // A logon waits out the logon delay before its job is queued, while a
    // logoff's job is queued at once: a session that logs off meanwhile must
    // not get a host afterwards, since nothing would end it. Logoffs are
    // numbered as they arrive; the worker alone keeps, while logons wait,
    // the number of each session's last logoff.
    std::atomic<uint64_t> logoffArrivals{0};
    std::atomic<uint64_t> logonsWaiting{0};
    std::unordered_map<uint64_t, uint64_t> lastLogoffs; // the worker's alone

    std::unordered_map<uint64_t, std::shared_ptr<UserModeHosting>> hosts;
    std::mutex hostsMutex;
    std::vector<std::pair<uint64_t, std::shared_ptr<UserModeHosting>>> hostList; // under hostListMutex
    std::mutex hostListMutex;
    std::mutex mutex;
    bool ipcServerStopped = false; // guarded by mutex

    std::chrono::milliseconds logonDelay;
    ServiceEventHandler* eventHandler = nullptr;
    // Set by the public constructor: start tells the process's handler when
    // the system monitor is loaded (a controller built from parts tells only
    // the handler it was given).
    bool tellsTheProcessHandler = false;
    std::shared_ptr<IPCServer> ipcServer;
    std::shared_ptr<RegistrationManager> registrationManager;
    std::shared_ptr<Vek::RegistrationMessageInterface> registrationMessageInterface;
    std::shared_ptr<internal::ModuleRegistry> moduleRegistry;
    std::shared_ptr<Stanlow> busClient;
    std::shared_ptr<Vek::TimeKeeper> timeKeeper;
    std::shared_ptr<Vek::UserModeHostingFactory> hostingFactory;
    std::shared_ptr<ProcessAPI> processAPI;
    std::shared_ptr<Vek::SnapShotWrapper> snapshot;
    Vek::ProcessWatchdog watchdog;
    std::shared_ptr<Halvard::AsyncJob> callbackWorker;
    // Declared last: registered once everything it touches exists.
    std::optional<std::stop_callback<std::function<void()>>> stopRequestedCallback;
};

} // namespace Brevant
