/*
 * Turns power and session service controls into bus messages, but only after the delayed start has
 * been reported as passed. The control handler queues events through queueEvent. One event thread,
 * started by start, first runs waitForDelayStart and then pops each queued event and dispatches it
 * to powerEventHandler or sessionChangeHandler, which publish by name through the bus client. The
 * pass count, the monitor-answer count and the two deadlines share m_delayMutex and
 * m_delayChanged: each setter changes one of them under the lock and then notifies. If the stop
 * grace ends before the delay passes, the thread returns and the queued events are never
 * dispatched.
 */
#include "service/ServiceEventHandler.h"

#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "ipc/Message.h"
#include "win32/Power.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"ServiceEventHandler";
constexpr const wchar_t* kPublisher = L"TessarilService";
constexpr const wchar_t* kDelayPassed = L"Gorsey.DelayStart.Status.Passed";
constexpr const wchar_t* kDelayPending = L"Gorsey.DelayStart.Status.Pending";
constexpr const wchar_t* kGetDelayStart = L"Gorsey.Get.DelayStart.Status";
constexpr DWORD kPowerEvent = 13;
constexpr DWORD kSessionChange = 14;
// Just enough bytes to reach the session id at offsets 4 to 7.
constexpr std::size_t kSessionEventSize = 8;
// GUID, data length, and the first byte of the setting's data.
constexpr std::size_t kSmallestSettingEvent = 21;
constexpr std::size_t kSettingDataOffset = 20;

// The table is built once, on first use; event types not in it are not published.
const std::unordered_map<DWORD, std::wstring>& sessionMessages() {
    static const std::unordered_map<DWORD, std::wstring> table = {
        {1, L"Gorsey.UserSession.Console.Connect"},
        {2, L"Gorsey.UserSession.Console.Disconnect"},
        {3, L"Gorsey.UserSession.Remote.Connect"},
        {4, L"Gorsey.UserSession.Remote.Disconnect"},
        {5, L"Gorsey.UserSession.Logon"},
        {6, L"Gorsey.UserSession.Logoff"},
        {7, L"Gorsey.UserSession.Lock"},
        {8, L"Gorsey.UserSession.Unlock"},
    };
    return table;
}

const std::unordered_map<DWORD, std::wstring>& powerMessages() {
    static const std::unordered_map<DWORD, std::wstring> table = {
        {PBT_APMSUSPEND, L"Gorsey.Power.Suspending"},
        {PBT_APMRESUMESUSPEND, L"Gorsey.Power.Resumed.UserInput"},
        {PBT_APMPOWERSTATUSCHANGE, L"Gorsey.Power.Status.Changed"},
        {PBT_APMRESUMEAUTOMATIC, L"Gorsey.Power.Resumed.Automatic"},
    };
    return table;
}

} // namespace

ServiceEventHandler& ServiceEventHandler::getInstance() {
    // Built on the first call with the client from StanlowClient::getInstance; every later call
    // returns the same object.
    static ServiceEventHandler instance(StanlowClient::getInstance());
    return instance;
}

ServiceEventHandler::ServiceEventHandler(std::unique_ptr<Stanlow> busClient)
    : m_busClient(std::move(busClient)) {
    m_events.setSpinLimits(0, 0); // an event thread that waits must not burn a core
}

ServiceEventHandler::~ServiceEventHandler() {
    // Stop is requested before the queue stops, so that a delay wait still blocked ends within the
    // grace period and the thread can finish.
    requestStop();
    m_events.stop();
    m_eventThread.finish();
}

void ServiceEventHandler::start() {
    // Events queued before this call stay in the queue until the thread pops them, after the
    // delayed start.
    m_eventThread.start([this] { processEvents(); });
}

void ServiceEventHandler::stop() {
    // Joining the event thread from itself, for example from a handler, would deadlock, so that
    // call throws instead.
    if (m_eventThread.isCurrentThread()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    requestStop();
    m_events.stop();
    if (m_eventThread.joinable()) {
        m_eventThread.join();
    }
    // Nothing publishes after the event thread, and its wait let go of the
    // subscription: the client goes now, not at the process's exit.
    m_busClient.reset();
}

void ServiceEventHandler::queueEvent(DWORD control, DWORD eventType, std::vector<uint8_t> data) {
    // This only queues the event; control and eventType pick the handler later, on the event
    // thread.
    m_events.push(ServiceEvent{control, eventType, std::move(data)});
}

bool ServiceEventHandler::isConnectedStandbyOn() const {
    return m_connectedStandbyOn.load();
}

void ServiceEventHandler::systemMonitorLoaded() {
    {
        const std::lock_guard<std::mutex> lock(m_delayMutex);
        // Only the first call sets the deadline, so the window for asking the monitor starts at
        // its first load.
        if (m_askDeadline != Platform::Clock::kNever) {
            return;
        }
        m_askDeadline = Platform::Clock::deadlineAfterMs(kDelayStartRequestTimeoutMs);
    }
    // Wakes askUntilTheMonitorAnswers: its wait sees the changed deadline and restarts with the
    // new limit.
    m_delayChanged.notify_all();
}

void ServiceEventHandler::requestStop() {
    {
        const std::lock_guard<std::mutex> lock(m_delayMutex);
        // The grace period starts at the first stop request; a repeat, such as stop followed by
        // the destructor, does not extend it.
        if (m_stopDeadline == Platform::Clock::kNever) {
            m_stopDeadline = Platform::Clock::deadlineAfterMs(kStopGraceMs);
        }
    }
    m_delayChanged.notify_all();
}

void ServiceEventHandler::delayStartPassed() {
    {
        const std::lock_guard<std::mutex> lock(m_delayMutex);
        // A count rather than a flag: each completed waitForDelayStart consumes one pass.
        ++m_delayPassedCount;
    }
    m_delayChanged.notify_all();
}

void ServiceEventHandler::monitorAnswered() {
    {
        const std::lock_guard<std::mutex> lock(m_delayMutex);
        // Counted so that askUntilTheMonitorAnswers can compare it with a snapshot taken before
        // its request and see an answer that arrived during the request.
        ++m_monitorAnswers;
    }
    m_delayChanged.notify_all();
}

void ServiceEventHandler::processEvents() {
    // False only when a stop's grace period ran out before the pass; the queue is then left
    // undispatched.
    if (!waitForDelayStart()) {
        return;
    }
    ServiceEvent event;
    while (m_events.pop(event)) {
        switch (event.control) {
        case kPowerEvent:
            powerEventHandler(event);
            break;
        case kSessionChange:
            sessionChangeHandler(event);
            break;
        default:
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Unsupported event type. dwCtrl: %lu.",
                                event.control);
            break;
        }
    }
}

bool ServiceEventHandler::waitForDelayStart() {
    // Without a client there is nothing to wait for, and the handlers publish nothing either.
    if (!m_busClient) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"No stanlow instance. Fallback to immediate start.");
        return true;
    }
    // Subscribed before asking, so a pass published in reply to the request below is not missed.
    MODULE_STATUS status = m_busClient->subscribe(kDelayPassed, [this](std::shared_ptr<Message>) {
        delayStartPassed();
        return 0u;
    });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to subscribe for delay start trigger message with status: %lu. Fallback "
                            L"to immediate start.",
                            status);
        return true;
    }
    status = requestDelayStartStatus();
    // No subscriber means the monitor is not listening yet; the request is repeated once it is.
    if (status == MODULE_STATUS_NO_SUBSCRIBERS) {
        status = askUntilTheMonitorAnswers();
    }
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to request current delay start status with status: %lu. Fallback to immediate start.",
            status);
        // Every failure falls back to an immediate start, after dropping the subscription.
        m_busClient->unsubscribe(kDelayPassed);
        return true;
    }

    bool passed = false;
    {
        std::unique_lock<std::mutex> lock(m_delayMutex);
        const auto passedOrStopping = [this] {
            return m_delayPassedCount > 0 || m_stopDeadline != Platform::Clock::kNever;
        };
        // The first wait has no limit: it holds until a pass arrives or a stop is requested.
        Platform::Clock::waitUntil(m_delayChanged, lock, Platform::Clock::kNever, passedOrStopping);
        if (m_delayPassedCount == 0) {
            ETWLogging::LogHere(
                ETWLogging::Information, kLogSource,
                L"Stop requested before the delayed start passed; waiting for it at most %llu ms.",
                kStopGraceMs);
        }
        // Bounded by the stop deadline. With no stop requested, the deadline is kNever and this
        // returns at once, because a pass is already counted. After a stop at time T with no pass
        // yet, it waits until T plus kStopGraceMs.
        passed = Platform::Clock::waitUntil(m_delayChanged, lock, m_stopDeadline,
                                            [this] { return m_delayPassedCount > 0; });
        if (passed) {
            --m_delayPassedCount;
        }
    }
    m_busClient->unsubscribe(kDelayPassed);
    if (!passed) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"The delayed start did not pass within %llu ms of the stop. Queued events are dropped.",
            kStopGraceMs);
    }
    return passed;
}

MODULE_STATUS ServiceEventHandler::requestDelayStartStatus() {
    std::shared_ptr<Reply> reply;
    // The reply is discarded: only the status matters, and it is MODULE_STATUS_NO_SUBSCRIBERS
    // while nobody handles the request.
    return m_busClient->request(Message::create(kGetDelayStart, kPublisher, L""), reply,
                                StanlowTimeout(kDelayStartRequestTimeoutMs));
}

MODULE_STATUS ServiceEventHandler::askUntilTheMonitorAnswers() {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"No system monitor answers the delay start status request yet; asking again when it "
                        L"answers, for at most %llu ms once the service has loaded it.",
                        kDelayStartRequestTimeoutMs);
    // Any answer of the monitor, to whoever asked, says that it now listens. Subscribed after the first
    // request: an answer in between is not missed, as the first pass below asks at once.
    if (m_busClient->subscribe(kDelayPending, [this](std::shared_ptr<Message>) {
            monitorAnswered();
            return 0u;
        }) != MODULE_STATUS_SUCCESS) {
        return MODULE_STATUS_NO_SUBSCRIBERS;
    }
    MODULE_STATUS status = MODULE_STATUS_NO_SUBSCRIBERS;
    for (;;) {
        uint64_t answers = 0;
        {
            const std::lock_guard<std::mutex> lock(m_delayMutex);
            // Snapshot taken before the request, so an answer arriving while the request runs
            // makes the count differ and the wait below returns at once.
            answers = m_monitorAnswers;
        }
        status = requestDelayStartStatus();
        if (status != MODULE_STATUS_NO_SUBSCRIBERS) {
            break;
        }
        std::unique_lock<std::mutex> lock(m_delayMutex);
        bool woken = false;
        for (;;) {
            // The limit starts once the service has loaded the monitor: waited for anew when it does.
            const Platform::Clock::TimePoint deadline = m_askDeadline;
            woken = Platform::Clock::waitUntil(m_delayChanged, lock, deadline, [&] {
                return m_monitorAnswers != answers || m_delayPassedCount > 0 ||
                       m_stopDeadline != Platform::Clock::kNever || m_askDeadline != deadline;
            });
            // Leaves on a timeout or on any wake other than a changed deadline; a new deadline
            // alone repeats the wait with it.
            if (!woken || m_askDeadline == deadline) {
                break;
            }
        }
        if (m_delayPassedCount > 0) {
            // Published by the monitor on its own: the wait that follows ends at once.
            status = MODULE_STATUS_SUCCESS;
            break;
        }
        // A timeout or a stop ends the asking with MODULE_STATUS_NO_SUBSCRIBERS, which the caller
        // treats as a failure and starts at once; otherwise the monitor answered and the request
        // is sent again.
        if (!woken || m_stopDeadline != Platform::Clock::kNever) {
            break;
        }
    }
    m_busClient->unsubscribe(kDelayPending);
    return status;
}

void ServiceEventHandler::sessionChangeHandler(const ServiceEvent& event) {
    const auto entry = sessionMessages().find(event.eventType);
    // Unknown types, a missing client, or data shorter than 8 bytes publish nothing.
    if (entry == sessionMessages().end() || !m_busClient || event.data.size() < kSessionEventSize) {
        return;
    }
    // Read little-endian from bytes 4 to 7: bytes 03 00 00 00 give sessionId 3 and the body
    // {"sessionId":3}.
    const uint32_t sessionId =
        static_cast<uint32_t>(event.data[4]) | static_cast<uint32_t>(event.data[5]) << 8 |
        static_cast<uint32_t>(event.data[6]) << 16 | static_cast<uint32_t>(event.data[7]) << 24;
    publish(entry->second, L"{\"sessionId\":" + std::to_wstring(sessionId) + L"}");
}

void ServiceEventHandler::powerEventHandler(const ServiceEvent& event) {
    if (!m_busClient) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid stanlow client. Returning.");
        return;
    }
    if (event.eventType == PBT_POWERSETTINGCHANGE) {
        // Only the GUID_MONITOR_POWER_ON setting is handled; other settings, or data too short to
        // reach offset 20, are ignored.
        if (event.data.size() < kSmallestSettingEvent ||
            std::memcmp(event.data.data(), &GUID_MONITOR_POWER_ON, sizeof(GUID)) != 0) {
            return;
        }
        // Only the first byte of the setting's data is read.
        switch (event.data[kSettingDataOffset]) {
        case 0:
            // Stored before publishing, so a reader of isConnectedStandbyOn already sees the new
            // state when the message goes out.
            m_connectedStandbyOn.store(true);
            publish(L"Gorsey.ConnectedStandby.On", L"");
            break;
        case 1:
            m_connectedStandbyOn.store(false);
            publish(L"Gorsey.ConnectedStandby.Off", L"");
            break;
        default: // dimmed
            break;
        }
        return;
    }
    // Power event types missing from the table publish nothing.
    const auto entry = powerMessages().find(event.eventType);
    if (entry != powerMessages().end()) {
        publish(entry->second, L"");
    }
}

void ServiceEventHandler::publish(const std::wstring& name, const std::wstring& body) {
    // A null message from create publishes nothing, and the status returned by publish is ignored.
    if (std::shared_ptr<Message> message = Message::create(name, kPublisher, body)) {
        (void)m_busClient->publish(message);
    }
}

} // namespace Brevant
