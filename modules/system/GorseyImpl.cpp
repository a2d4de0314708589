/*
 * Runs a module that answers status queries and announces changes: whether a boot delay has passed
 * since startup, whether OOBE is complete and the same delay after its completion has passed,
 * network and Wi-Fi connectivity, and retail demo mode. initialize fills the table of request
 * names to handlers, subscribes each name and reads the boot delay from the registry. start then
 * launches a worker that waits out the boot delay, and an OOBE monitor whose callback restarts a
 * second worker that waits out the delay after OOBE completion. Each worker races a waitable timer
 * against an exit event, or waits on a condition variable when those handles are missing or the
 * timer cannot be set. stop wakes both kinds of wait, joins the workers and only then closes their
 * handles; uninitialize drops the subscriptions.
 */
#include "modules/system/GorseyImpl.h"

#include <utility>

#include "diagnostics/Logging.h"
#include "ipc/JSONFormatter.h"
#include "win32/Clock.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"Gorsey";

// Request names; initializeHandlers maps each of them to a handler, and subscribeMessages
// subscribes every key of that map.
constexpr const wchar_t* kGetDelayStartStatus = L"Gorsey.Get.DelayStart.Status";
constexpr const wchar_t* kGetOobeStatus = L"Gorsey.Get.Oobe.Status";
constexpr const wchar_t* kGetOobeDelayStatus = L"Gorsey.Get.OobeDelay.Status";
constexpr const wchar_t* kGetNetworkStatus = L"Gorsey.Get.NetworkStatus";
constexpr const wchar_t* kGetRetailModeStatus = L"Gorsey.Get.RetailMode.Status";
constexpr const wchar_t* kWiFiStatusQuery = L"Gorsey.WiFiStatus.Query";

// Reply names; each one is the message name of a publishReply call, and the body stays at
// publishReply's default except for the Wi-Fi responses.
constexpr const wchar_t* kDelayStartPassed = L"Gorsey.DelayStart.Status.Passed";
constexpr const wchar_t* kDelayStartPending = L"Gorsey.DelayStart.Status.Pending";
constexpr const wchar_t* kOobeCompleted = L"Gorsey.Oobe.Status.Completed";
constexpr const wchar_t* kOobeInProgress = L"Gorsey.Oobe.Status.InProgress";
constexpr const wchar_t* kOobeUnknown = L"Gorsey.Oobe.Status.Unknown";
constexpr const wchar_t* kOobeDelayCompleted = L"Gorsey.Oobe.Status.DelayCompleted";
constexpr const wchar_t* kOobeDelayInProgress = L"Gorsey.Oobe.Status.DelayInProgress";
constexpr const wchar_t* kOobeDelayUnknown = L"Gorsey.Oobe.Status.DelayUnknown";
constexpr const wchar_t* kNetworkConnected = L"Gorsey.NetworkStatus.Connected";
constexpr const wchar_t* kNetworkReconnected = L"Gorsey.NetworkStatus.Reconnected";
constexpr const wchar_t* kNetworkDisconnected = L"Gorsey.NetworkStatus.Disconnected";
constexpr const wchar_t* kNetworkUnknown = L"Gorsey.NetworkStatus.Unknown";
constexpr const wchar_t* kRetailEnabled = L"Gorsey.RetailMode.Enabled";
constexpr const wchar_t* kRetailDisabled = L"Gorsey.RetailMode.Disabled";
constexpr const wchar_t* kWiFiResponseConnected = L"Gorsey.WiFiStatus.Response.Connected";
constexpr const wchar_t* kWiFiResponseDisconnected = L"Gorsey.WiFiStatus.Response.Disconnected";

// Boot delays are in milliseconds, compared directly against GetTickCount64.
constexpr DWORD kMaxBootDelay = 120000;
constexpr DWORD kLongBootDelay = 90000;
constexpr DWORD kShortBootDelay = 60000;
constexpr DWORD kFewProcessors = 3;
// OOBE times and waitable-timer due times are counted in 100-nanosecond ticks, so one millisecond
// is 10000 ticks and one second is 10000000.
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;

// Timers and events use different "absent" markers: a failed timer is stored as nullptr, while a
// failed event is stored as INVALID_HANDLE_VALUE, so each check matches only its own kind of
// handle.
bool hasTimer(HANDLE timer) {
    return timer != nullptr;
}

bool hasEvent(HANDLE event) {
    return event != INVALID_HANDLE_VALUE;
}

} // namespace

// Any null dependency is replaced by a default instance, so every member pointer is non-null after
// construction and tests can inject only the parts they need.
GorseyImpl::GorseyImpl(std::shared_ptr<RegistryAPI> registry, std::shared_ptr<TimerAPI> timer,
                       std::shared_ptr<NetworkMonitor> network, std::shared_ptr<OOBEStatus> oobe,
                       std::shared_ptr<Vek::RetailInfo> retail, std::shared_ptr<Vek::WLanNotifications> wlan)
    : m_registry(registry ? std::move(registry) : std::make_shared<RegistryAPI>()),
      m_timer(timer ? std::move(timer) : std::make_shared<TimerAPI>()),
      m_network(network ? std::move(network) : std::make_shared<NetworkMonitor>()),
      m_oobe(oobe ? std::move(oobe) : std::make_shared<OOBEStatus>()),
      m_retail(retail ? std::move(retail) : std::make_shared<Vek::RetailInfo>()),
      m_wlan(wlan ? std::move(wlan) : std::make_shared<Vek::WLanNotifications>()) {}

GorseyImpl::~GorseyImpl() {
    // A host that never stopped the module: its threads must not outlive it.
    if (m_started) {
        stop();
    }
}

// Fallback registry path that GetBootDelayTime reads only when the primary delay key cannot be
// read.
std::wstring GorseyImpl::overrideDelayBootKey() {
    return std::wstring(L"Software\\Ostrel\\Plov\\overrides\\") + kOverrideGuid + L"\\Settings\\DelayBoot";
}

MODULE_STATUS GorseyImpl::initialize() {
    // The callback is registered before start runs the monitor, so every status change reported
    // from then on reaches onNetworkStatusChanged.
    m_network->setCallback([this](NetworkStatus oldStatus, NetworkStatus newStatus) {
        onNetworkStatusChanged(oldStatus, newStatus);
    });
    // Handlers must exist before subscribing, because subscribeMessages walks m_handlers.
    initializeHandlers();
    const MODULE_STATUS status = subscribeMessages();
    if (status != MODULE_STATUS_SUCCESS) {
        // On a subscribe failure the boot delay is not read and Wi-Fi notifications are not
        // initialized; names subscribed before the failure stay subscribed.
        return status;
    }
    // Must run before start, because both worker threads read m_bootDelay.
    m_bootDelay = GetBootDelayTime();
    static_cast<void>(m_wlan->Initialize());
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS GorseyImpl::start() {
    // The delay job is made only once; a later start does not create a second delay worker.
    if (!m_delayJob) {
        // Made here, before the thread, so that stop never races the thread
        // for them.
        m_delayTimer = m_timer->CreateWaitableTimerW(nullptr, FALSE, nullptr);
        if (!hasTimer(m_delayTimer)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to call CreateWaitableTimer, error = %d",
                                static_cast<int>(m_timer->GetLastError()));
            m_delayTimer = nullptr;
        }
        m_delayExitEvent = m_timer->CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // CreateEventW reports failure with a null handle, which is normalized to
        // INVALID_HANDLE_VALUE so that hasEvent alone can test it afterwards.
        if (m_delayExitEvent == nullptr || !hasEvent(m_delayExitEvent)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to call CreateEvent, error = %d",
                                static_cast<int>(m_timer->GetLastError()));
            m_delayExitEvent = INVALID_HANDLE_VALUE;
        }
        m_delayJob = std::make_shared<Halvard::AsyncJob>([this] { monitorDelay(); });
    }
    m_started = true;
    static_cast<void>(m_network->start());
    // Each OOBE notification throws away any running OOBE worker, with its handles, and starts a
    // fresh one; m_oobeMutex keeps this from interleaving with the stopOOBEThread call in stop.
    static_cast<void>(m_oobe->startMonitor([this] {
        std::lock_guard<std::mutex> lock(m_oobeMutex);
        stopOOBEThread();
        createOOBEThread();
    }));
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS GorseyImpl::stop() {
    {
        // Both flags change under m_waitMutex before notify_all, so a waitOnClock caller cannot
        // check its predicate and then miss the wake-up.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stopRequested = true;
        m_stopping.store(true);
    }
    m_waitChanged.notify_all();
    m_network->stop();
    m_oobe->stopMonitor();
    // The exit event is manual-reset, so once set it stays signaled and also ends a waitForTimer
    // call that starts after this point.
    if (hasEvent(m_delayExitEvent)) {
        m_timer->SetEvent(m_delayExitEvent);
    }
    if (m_delayJob) {
        // The worker may still be waiting on the event and timer, so it is joined before either
        // handle is closed.
        m_delayJob->wait();
    }
    if (hasEvent(m_delayExitEvent)) {
        m_timer->CloseHandle(m_delayExitEvent);
        m_delayExitEvent = INVALID_HANDLE_VALUE;
    }
    if (hasTimer(m_delayTimer)) {
        m_timer->CloseHandle(m_delayTimer);
        m_delayTimer = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_oobeMutex);
        stopOOBEThread();
    }
    m_started = false;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS GorseyImpl::uninitialize() {
    // Return values are dropped; every name in m_handlers gets an unsubscribe call whether or not
    // its subscribe succeeded.
    static_cast<void>(m_wlan->Uninitialize());
    unsubscribeMessages();
    return MODULE_STATUS_SUCCESS;
}

void GorseyImpl::initializeHandlers() {
    m_handlers.clear();
    m_handlers[kGetDelayStartStatus] = [this](std::shared_ptr<Message> request) {
        return publishDelayStartStatus(m_delayPassed.load(), request);
    };
    m_handlers[kGetOobeStatus] = [this](std::shared_ptr<Message> request) {
        return publishOobeStatus(request);
    };
    m_handlers[kGetOobeDelayStatus] = [this](std::shared_ptr<Message> request) {
        return publishOobeDelayStatus(request);
    };
    m_handlers[kGetNetworkStatus] = [this](std::shared_ptr<Message> request) {
        return publishNetworkStatus(request);
    };
    m_handlers[kGetRetailModeStatus] = [this](std::shared_ptr<Message> request) {
        return publishRetailModeStatus(request);
    };
    m_handlers[kWiFiStatusQuery] = [this](std::shared_ptr<Message> request) {
        return publishWiFiStatus(request);
    };
}

MODULE_STATUS GorseyImpl::subscribeMessages() {
    for (const auto& [name, handler] : m_handlers) {
        const MODULE_STATUS status = subscribe(name, handler);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Unable to subscribe to message %ls : returning %lu.", name.c_str(), status);
            return status;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

void GorseyImpl::unsubscribeMessages() {
    for (const auto& entry : m_handlers) {
        static_cast<void>(unsubscribe(entry.first));
    }
}

DWORD GorseyImpl::GetBootDelayTime() {
    DWORD value = 0;
    // Reads the primary key first and the override path only if that fails; value is used only
    // when the last read succeeded.
    MODULE_STATUS status = m_registry->readDWORD(kDelayBootKey, kBootDelayValue, value);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to read delayload reg key from Tessaril going to read Plov. Error Code: %lu", status);
        status = m_registry->readDWORD(overrideDelayBootKey(), kBootDelayValue, value);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to read Plov delay load reg. going to use default. Error: %lu",
                                status);
        }
    }
    // A stored zero means "use the default". Above the cap the value is replaced by the long
    // delay, not clamped: 45000 stays 45000, but 150000 becomes 90000.
    if (status == MODULE_STATUS_SUCCESS && value != 0) {
        return value <= kMaxBootDelay ? value : kLongBootDelay;
    }
    SYSTEM_INFO info{};
    m_timer->GetSystemInfo(&info);
    // With no usable registry value, fewer processors get the longer wait: 2 processors give 90000
    // ms, 4 give 60000 ms.
    return info.dwNumberOfProcessors < kFewProcessors ? kLongBootDelay : kShortBootDelay;
}

void GorseyImpl::monitorDelay() {
    const ULONGLONG tick = m_timer->GetTickCount64();
    // Milliseconds since boot already beyond the delay: report passed at once without waiting.
    if (tick >= m_bootDelay) {
        m_delayPassed.store(true);
        publishDelayStartStatus(true, nullptr);
        return;
    }
    // For example, a delay of 60000 with tick 20000 leaves 40000 ms.
    const int64_t remaining = static_cast<int64_t>(m_bootDelay) - static_cast<int64_t>(tick);
    bool passed = false;
    if (!hasTimer(m_delayTimer) || !hasEvent(m_delayExitEvent)) {
        // Logged when start could not make them.
        passed = waitOnClock(remaining, m_stopRequested);
    } else {
        LARGE_INTEGER due{};
        // A negative due time makes the timer relative, in 100 ns units; 40000 ms gives
        // -400000000.
        due.QuadPart = -remaining * kTicksPerMs;
        if (m_timer->SetWaitableTimer(m_delayTimer, &due, 0, nullptr, nullptr, FALSE) == FALSE) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"Failed to call SetWaitableTimer, seconds= %lld, error code = %lu Returining.",
                static_cast<long long>(remaining), m_timer->GetLastError());
            // Without a running timer the thread still waits the same span on the condition
            // variable, which stop can cut short.
            passed = waitOnClock(remaining, m_stopRequested);
        } else {
            // A stop that came before this point ends the thread here without waiting.
            if (m_stopping.load()) {
                return;
            }
            passed = waitForTimer(m_delayExitEvent, m_delayTimer, L"Received boot delay timer event",
                                  L"Unexpected event received. Returing.");
        }
    }
    // A wait ended by stop, by the exit event or by a failed wait does not mark the delay as
    // passed and publishes nothing.
    if (passed) {
        m_delayPassed.store(true);
        publishDelayStartStatus(true, nullptr);
    }
}

void GorseyImpl::createOOBEThread() {
    m_oobeTimer = m_timer->CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (!hasTimer(m_oobeTimer)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to call CreateWaitableTimer, error = %d",
                            static_cast<int>(m_timer->GetLastError()));
        m_oobeTimer = nullptr;
    }
    m_oobeExitEvent = m_timer->CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Same normalization as in start, so hasEvent alone can test the event later.
    if (m_oobeExitEvent == nullptr || !hasEvent(m_oobeExitEvent)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to call CreateEvent, error = %d",
                            static_cast<int>(m_timer->GetLastError()));
        m_oobeExitEvent = INVALID_HANDLE_VALUE;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Cleared under m_waitMutex so that the new worker does not see the exit request left by
        // the previous stopOOBEThread.
        m_oobeExitRequested = false;
    }
    m_oobeJob = std::make_shared<Halvard::AsyncJob>([this] { monitorOOBEDelay(); });
}

void GorseyImpl::stopOOBEThread() {
    // With no worker running, the handles were already closed by the last stop, or were never
    // made.
    if (!m_oobeJob) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Raising the flag wakes a waitOnClock wait, and setting the event wakes a waitForTimer
        // wait; the worker may be in either one.
        m_oobeExitRequested = true;
    }
    m_waitChanged.notify_all();
    if (hasEvent(m_oobeExitEvent)) {
        m_timer->SetEvent(m_oobeExitEvent);
    }
    // The job is joined before its handles are closed, and reset so that the next call returns
    // early.
    m_oobeJob->wait();
    m_oobeJob.reset();
    if (hasEvent(m_oobeExitEvent)) {
        m_timer->CloseHandle(m_oobeExitEvent);
        m_oobeExitEvent = INVALID_HANDLE_VALUE;
    }
    if (hasTimer(m_oobeTimer)) {
        m_timer->CloseHandle(m_oobeTimer);
        m_oobeTimer = nullptr;
    }
}

void GorseyImpl::monitorOOBEDelay() {
    bool complete = false;
    // If the status cannot be read, both status replies are published, each reporting unknown, and
    // the thread ends without waiting.
    if (!m_oobe->isOOBEComplete(complete)) {
        publishOobeStatus(nullptr);
        publishOobeDelayStatus(nullptr);
        return;
    }
    if (!complete) {
        // OOBE is not yet complete: the thread ends, and only a later monitor callback, which
        // restarts it, checks again.
        return;
    }
    publishOobeStatus(nullptr);
    const int64_t now = OOBEStatus::now();
    const int64_t completion = m_oobe->getCompletionTime();
    const int64_t delay = static_cast<int64_t>(m_bootDelay) * kTicksPerMs;
    // Elapsed ticks since completion are compared with the boot delay converted to ticks; with a
    // delay of 60000 ms the threshold is 600000000 ticks.
    if (now - completion >= delay) {
        m_oobeDelayPassed.store(true);
        publishOobeDelayStatus(nullptr);
        return;
    }
    // A wall clock set back would stretch the wait without bound.
    int64_t remaining = (delay + completion - now) / kTicksPerMs;
    // A completion time later than now would otherwise push remaining past the delay; the wait is
    // capped at m_bootDelay.
    if (remaining > static_cast<int64_t>(m_bootDelay)) {
        remaining = m_bootDelay;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"OOBE Delay not complete, waiting for %lld ms",
                        static_cast<long long>(remaining));
    bool passed = false;
    if (!hasTimer(m_oobeTimer) || !hasEvent(m_oobeExitEvent)) {
        // Logged when createOOBEThread could not make them.
        passed = waitOnClock(remaining, m_oobeExitRequested);
    } else {
        LARGE_INTEGER due{};
        due.QuadPart = -remaining * kTicksPerMs;
        if (m_timer->SetWaitableTimer(m_oobeTimer, &due, 0, nullptr, nullptr, FALSE) == FALSE) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to call SetWaitableTimer, ms= %lld, error code = %lu Returining.",
                                static_cast<long long>(remaining), m_timer->GetLastError());
            passed = waitOnClock(remaining, m_oobeExitRequested);
        } else {
            // A stop that came before this point ends the thread here without waiting.
            if (m_stopping.load()) {
                return;
            }
            passed = waitForTimer(m_oobeExitEvent, m_oobeTimer, L"Received OOBE delay timer event",
                                  L"Unexpected event received. Returning.");
        }
    }
    if (passed) {
        m_oobeDelayPassed.store(true);
        publishOobeDelayStatus(nullptr);
    }
}

bool GorseyImpl::waitForTimer(HANDLE exitEvent, HANDLE timer, const wchar_t* timerText,
                              const wchar_t* unexpectedText) {
    // The exit event is handle 0, so when both handles are signaled the wait reports the exit
    // event and the delay is not marked passed.
    const HANDLE handles[2] = {exitEvent, timer};
    const DWORD result = m_timer->WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Received exit event.");
        return false;
    }
    if (result == WAIT_OBJECT_0 + 1) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"%ls", timerText);
        return true;
    }
    // Any other result, such as a failed wait, is logged and treated as not passed.
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"%ls", unexpectedText);
    return false;
}

bool GorseyImpl::waitOnClock(int64_t milliseconds, const bool& ended) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    // A negative span is waited as zero milliseconds.
    const Platform::Clock::TimePoint deadline =
        Platform::Clock::deadlineAfterMs(static_cast<uint64_t>(milliseconds > 0 ? milliseconds : 0));
    // The predicate wakes the wait on a module stop or on the caller's own flag; both are written
    // under m_waitMutex and followed by notify_all on m_waitChanged.
    return !Platform::Clock::waitUntil(m_waitChanged, lock, deadline,
                                       [&] { return m_stopRequested || ended; });
}

uint32_t GorseyImpl::publishReply(const std::shared_ptr<Message>& request, const std::wstring& name,
                                  const std::wstring& body) {
    const std::shared_ptr<Message> reply = Message::createReplyTo(request, name, kPublisher, body);
    // When no reply can be created, nothing is published and the call returns failure.
    if (!reply) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return publish(reply);
}

uint32_t GorseyImpl::publishDelayStartStatus(bool passed, const std::shared_ptr<Message>& request) {
    // Answers queries with m_delayPassed, while monitorDelay passes true with no request once the
    // delay is over.
    return publishReply(request, passed ? kDelayStartPassed : kDelayStartPending);
}

uint32_t GorseyImpl::publishOobeStatus(const std::shared_ptr<Message>& request) {
    bool complete = false;
    if (!m_oobe->isOOBEComplete(complete)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get OOBE status. Assuming completed status.");
        return publishReply(request, kOobeUnknown);
    }
    return publishReply(request, complete ? kOobeCompleted : kOobeInProgress);
}

uint32_t GorseyImpl::publishOobeDelayStatus(const std::shared_ptr<Message>& request) {
    bool complete = false;
    if (!m_oobe->isOOBEComplete(complete)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get OOBE status. Assuming completed status.");
        return publishReply(request, kOobeDelayUnknown);
    }
    if (!complete) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"OOBE Delay has NOT passed because OOBE is not complete.");
        return publishReply(request, kOobeDelayInProgress);
    }
    // Set by monitorOOBEDelay when its wait ends or when the delay had already elapsed.
    if (m_oobeDelayPassed.load()) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"OOBE Delay has passed.");
        return publishReply(request, kOobeDelayCompleted);
    }
    const int64_t now = OOBEStatus::now();
    const int64_t completion = m_oobe->getCompletionTime();
    // Signed: a boot delay under one second gives a negative bound, which
    // means passed.
    const int64_t bound = (static_cast<int64_t>(m_bootDelay) - 1000) * kTicksPerMs;
    if (now - completion < bound) {
        // Seconds remaining are counted against the full delay; 300000000 elapsed ticks with a
        // 60000 ms delay gives (600000000 - 300000000) / 10000000 = 30.
        const int64_t seconds =
            (static_cast<int64_t>(m_bootDelay) * kTicksPerMs + completion - now) / kTicksPerSecond;
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"OOBE Delay has NOT yet passed %lld seconds remaining.",
                            static_cast<long long>(seconds));
        return publishReply(request, kOobeDelayInProgress);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"OOBE Delay has passed.");
    return publishReply(request, kOobeDelayCompleted);
}

uint32_t GorseyImpl::publishNetworkStatus(const std::shared_ptr<Message>& request) {
    // Status 1 is replied as connected and 0 as disconnected; any other value is replied as
    // unknown.
    switch (static_cast<int>(m_network->getStatus())) {
    case 1:
        return publishReply(request, kNetworkConnected);
    case 0:
        return publishReply(request, kNetworkDisconnected);
    default:
        return publishReply(request, kNetworkUnknown);
    }
}

uint32_t GorseyImpl::publishRetailModeStatus(const std::shared_ptr<Message>& request) {
    // A mode that cannot be read raises out of the handler: no reply.
    return publishReply(request, m_retail->isDemoModeEnabled() ? kRetailEnabled : kRetailDisabled);
}

uint32_t GorseyImpl::publishWiFiStatus(const std::shared_ptr<Message>& request) {
    std::wstring guid;
    const bool connected = m_wlan->GetWifiConnectionStatus(guid);
    JSONFormatter body;
    // The body always carries InterfaceGUID, with an empty value when not connected, so readers
    // can look up the key without first checking the message name.
    body.setString(L"InterfaceGUID", connected ? guid : std::wstring());
    return publishReply(request, connected ? kWiFiResponseConnected : kWiFiResponseDisconnected,
                        body.toString());
}

void GorseyImpl::onNetworkStatusChanged(NetworkStatus oldStatus, NetworkStatus newStatus) {
    const int from = static_cast<int>(oldStatus);
    const int to = static_cast<int>(newStatus);
    // Only a move from 0 to 1 or from 1 to 0 publishes anything; going from 0 to 1 sends both
    // Connected and Reconnected, and any change involving another value is silent.
    if (from == 0 && to == 1) {
        publishReply(nullptr, kNetworkConnected);
        publishReply(nullptr, kNetworkReconnected);
    } else if (from == 1 && to == 0) {
        publishReply(nullptr, kNetworkDisconnected);
    }
}

} // namespace Brevant
