#include "bus/StanlowImpl.h"

// Lock order: start-stop mutex, then subscription mutex, then the accept lock,
// then the queue's own mutex. The sequence, statistics and queue-warning
// mutexes are leaves. No subscriber and no IPC client call ever runs under
// the subscription mutex: deliveries work on the shared immutable list of a
// name's exact subscribers (and copies of the matching expression records).
//
// Stopping: stop takes the accept lock exclusively to set "not accepting";
// publish checks the flag and pushes under the shared lock, so a message is
// either queued before the flush (and delivered) or refused with
// MODULE_STATUS_INVALID_STATE; it is never dropped behind a success.
//
// Hand-off without the pump: a message normally goes from the queue to the
// pump, which makes its pool job. Waking a parked pump for each message costs
// a wake-up per message at paced rates, so a publisher that finds the pump
// idle with nothing queued (the backlog count at 0) and no other hand-off
// under way makes the pump's hand-off itself: the pump's trace point, the
// pool job, the period counts. A message that needs no job (no local
// subscriber, not a reply for this process) goes on to the IPC client from
// the publishing thread, as its job would have sent it. The backlog count is
// raised before a push and lowered after the pump has queued the jobs, so a
// publisher that reads 0 knows every message it queued before is in the pool
// already: one thread's messages keep their order, a backlog is drained by
// the pump in order, and the flood threshold is only ever passed by a queue
// the pump works on. Subscribers are still called on pool threads only.
// A burst (a job still waiting in the pool, or a long run of publications
// each close behind the one before on one thread) is left to the pump: its
// batches let the publisher go on while the pump makes the jobs, where a
// publisher doing the pump's work for each message would hold up the burst.
// So is the job of a message a callback publishes for a local subscriber
// (in-process requests and replies), which the pump batches with the rest.
//
// Every time read goes through the process clock (QueryUnbiasedInterruptTime,
// GetSystemTimeAsFileTime), so tests make a subscriber "take" seconds by
// moving the manual clock.

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "bus/StanlowETWLogger.h"
#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/Logging.h"
#include "foundation/Invariant.h"
#include "foundation/MD5.h"
#include "foundation/PerfTimer.h"
#include "ipc/IPCMessage.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"StanlowImpl";
// The module supervisor's own callbacks are timed but never audited.
constexpr const wchar_t* kSupervisorModule = L"Pellrow.dll";
constexpr uint64_t kLastQueueWarningThreshold = 10000000000000000000ull;
// Room the pump keeps for a round's messages (a round takes them all).
constexpr size_t kPumpBatch = 64;
// Publications closer together than this count as one run: a reply and its
// plain copy, or a burst once the run is long (isIsolatedPublication).
constexpr uint64_t kQuickPublishNs = 50000;
// The calling thread's run of close publications: kept per thread, since a
// burst holds up the thread that makes it, and so that publishers on several
// threads share no line written at every publication. Plain integers: this
// library keeps no thread_local with a destructor.
thread_local uint64_t t_lastPublishNs = 0;
thread_local uint32_t t_quickRun = 0;
// How long an engine's end waits for report threads it launched.
constexpr DWORD kReportDrainMilliseconds = 5000;
// FILETIME of 1970-01-01 in 100-ns units since 1601.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
// Ids are handed out as positive i32 (the table answers 0 for failure) and
// never reused: past this one a subscription is refused, never given an id
// that wrapped to a negative value, 0 or a live subscription's id.
constexpr uint32_t kLastSubscriptionId = static_cast<uint32_t>(INT32_MAX);

ULONGLONG unbiasedTime() {
    ULONGLONG unbiased = 0;
    QueryUnbiasedInterruptTime(&unbiased);
    return unbiased;
}

uint64_t systemTimeNanoseconds() {
    FILETIME fileTime{};
    GetSystemTimeAsFileTime(&fileTime);
    const uint64_t ticks = (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    return ticks > kUnixEpochFileTime ? (ticks - kUnixEpochFileTime) * 100 : 0;
}

size_t utf16Units(const std::wstring& text) {
    size_t units = 0;
    for (const wchar_t character : text) {
        units += static_cast<uint32_t>(character) > 0xFFFF ? 2 : 1;
    }
    return units;
}

void logNoSubscriptionIdLeft(const std::wstring& name) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        ETWLogging::LoggedAs{L"Brevant::StanlowImpl::subscribe"},
                        L"No subscription id left for %ls. Refused.", name);
}

} // namespace

StanlowImpl::StanlowImpl(std::shared_ptr<IPCClient> ipcClient, std::shared_ptr<ProcessAPI> processAPI,
                         std::shared_ptr<WTSAPI> wtsAPI)
    : m_statisticsLogger(std::make_unique<StanlowETWLogger>([this] { return getStatistics(); }, 5000)),
      m_ipcClient(ipcClient ? std::move(ipcClient)
                            : std::make_shared<IPCClient>(std::make_shared<UnlinkedMechanism>())),
      m_processAPI(processAPI ? std::move(processAPI) : std::make_shared<ProcessAPI>()),
      m_wtsAPI(wtsAPI ? std::move(wtsAPI) : std::make_shared<WTSAPI>()),
      m_threadPool(Vek::ThreadPoolFactory<Vek::ThreadPool>().getThreadPool()) {
    initializeSessionId();
}

StanlowImpl::~StanlowImpl() {
    try {
        (void)stop();
        // Nothing may call into the engine's members once they start to go:
        // the time-out worker reads the pool, the sampling thread everything.
        m_replyHandler.stopTimeoutWorker();
        m_statisticsLogger->stop();
        if (m_threadPool) {
            (void)m_threadPool->shutdown(true);
        }
        (void)m_ipcClient->stop();
        // Reports already launched finish before the engine is gone, so none
        // is still sending while the process exits.
        (void)internal::waitForReportThreads(kReportDrainMilliseconds);
    } catch (...) {
        // Teardown goes on with the members whatever failed above.
    }
}

void StanlowImpl::initializeSessionId() {
    const DWORD processId = m_processAPI->GetCurrentProcessId();
    DWORD sessionId = 0;
    if (m_processAPI->ProcessIdToSessionId(processId, &sessionId) != FALSE) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Found session id %lu for process %lu",
                            sessionId, processId);
        m_sessionId = sessionId;
        return;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to get the session id for process %lu - defaulting to %lu", processId,
                        DWORD{0});
    m_sessionId = 0;
}

uint32_t StanlowImpl::generateId() {
    uint8_t bytes[12];
    const uint32_t processId = m_processAPI->GetCurrentProcessId();
    const uint64_t milliseconds = unbiasedTime() / 10000;
    std::memcpy(bytes, &processId, sizeof(processId));
    std::memcpy(bytes + sizeof(processId), &milliseconds, sizeof(milliseconds));
    if (Halvard::CalculateMD5(bytes, sizeof(bytes), m_busId, sizeof(m_busId)) != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to generate hash.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t StanlowImpl::start() {
    const std::lock_guard<std::mutex> startStop(m_startStopMutex);
    const internal::PerfTimer timer(L"Stanlow::start");
    if (m_running.load()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Stanlow already started.");
        return MODULE_STATUS_SUCCESS;
    }
    if (m_notAccepting.load()) {
        // Its queue is closed and its pump has run: a stopped engine is
        // replaced, never restarted.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Stanlow already stopped.");
        return MODULE_STATUS_INVALID_STATE;
    }
    uint32_t status = m_ipcClient->initialize(
        [this](const std::shared_ptr<Message>& message) { return receiveMessage(message); },
        [this] { return getSubscriptionSet(); });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to initialize ipc proxy.");
        return status;
    }
    status = generateId();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to generate stanlow id.");
        return status;
    }
    if (m_threadPool && !m_threadPool->isInitialized() && !m_threadPool->initialize()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to initialize threadpool.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    bool running = false;
    try {
        std::future<bool> started = m_pumpStarted.get_future();
        m_pumpThread.start([this] { runMessagePump(); });
        running = started.get();
    } catch (const std::exception&) {
        running = false;
    }
    m_running.store(running);
    if (!running) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to start stanlow thread.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    (void)m_replyHandler.startTimeoutWorker();
    m_statisticsLogger->start();
    return MODULE_STATUS_SUCCESS;
}

void StanlowImpl::runMessagePump() {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Entering message pump.");
    m_pumpStarted.set_value(true);
    // Takes everything that has queued up since the last round in one go
    // (one lock, at most one wake-up) and hands each message on in order; a batch taken is
    // always handed on whole, also when stop comes meanwhile.
    // Each message still gets its own pool job; the jobs of a round are
    // queued under one lock of the pool, which its workers take per job too.
    std::vector<std::shared_ptr<Message>> batch;
    std::vector<std::shared_ptr<Vek::ThreadJob<void>>> jobs;
    batch.reserve(kPumpBatch);
    jobs.reserve(kPumpBatch);
    // From here on publishers may hand messages on in the pump's place.
    m_pumpBacklog.fetch_sub(1, std::memory_order_release);
    while (!m_pumpStop.load()) {
        batch.clear();
        if (!m_queue.popSome(batch, Vek::BlockingQueue<std::shared_ptr<Message>>::kAll)) {
            break; // stopped
        }
        if (!m_threadPool) {
            m_pumpBacklog.fetch_sub(batch.size(), std::memory_order_release);
            continue;
        }
        jobs.clear();
        uint64_t bytes = 0;
        for (std::shared_ptr<Message>& message : batch) {
            try {
                if (isTraceEnabled()) {
                    messageTrace(L"Stanlow::enqueuedThreadJob", message->getHeader());
                }
                const uint32_t size = message->getHeader()->size;
                jobs.push_back(Vek::ThreadPool::makeJob(
                    [this, message = std::move(message)] { notifyMessage(message); }));
                bytes += size;
            } catch (...) {
                // Out of memory for one job: that message is lost, the pump lives on.
            }
        }
        const size_t queued = m_threadPool->enqueueJobs(jobs);
        // The workers hold the jobs now; no message may wait here for the next round.
        jobs.clear();
        if (queued != 0) {
            m_periodMessageCount.fetch_add(static_cast<uint32_t>(queued), std::memory_order_relaxed);
            m_periodByteCount.fetch_add(bytes, std::memory_order_relaxed);
        }
        m_pumpBacklog.fetch_sub(batch.size(), std::memory_order_release);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Exiting message pump.");
}

uint32_t StanlowImpl::stop() {
    const std::lock_guard<std::mutex> startStop(m_startStopMutex);
    m_statisticsLogger->stop();
    if (!m_running.load()) {
        return MODULE_STATUS_SUCCESS;
    }
    {
        const std::lock_guard<std::mutex> subscriptions(m_subscriptionMutex);
        {
            const std::unique_lock<std::shared_mutex> accept(m_acceptMutex);
            m_notAccepting.store(true);
        }
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Flushing %llu messages.",
                            static_cast<unsigned long long>(m_queue.queueLength()));
        std::shared_ptr<Message> message;
        while (m_queue.tryPop(message)) {
            m_pumpBacklog.fetch_sub(1, std::memory_order_release);
            if (isTraceEnabled()) {
                messageTrace(L"Stanlow::enqueuedThreadJobInStop", message->getHeader());
            }
            if (m_threadPool) {
                (void)m_threadPool->enqueue([this, message] { notifyMessage(message); });
            }
        }
        m_pumpStop.store(true);
        m_queue.close();
    }
    if (stopMessagePump() != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to stop message pump.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_running.store(false);
    m_replyHandler.stopTimeoutWorker();
    return MODULE_STATUS_SUCCESS;
}

uint32_t StanlowImpl::stopMessagePump() {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Stoping message pump.");
    if (!m_running.load() || !m_pumpThread.joinable()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Cannot stop message pump thread. Invalid state.");
        return MODULE_STATUS_INVALID_STATE;
    }
    try {
        m_pumpThread.join();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
    return MODULE_STATUS_SUCCESS;
}

bool StanlowImpl::checkNameLength(const std::wstring& name, const std::source_location& caller) const {
    if (utf16Units(name) <= kMaxMessageNameUnits) {
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                        {L"Message name of %llu characters is longer than %llu. Refused.", caller},
                        static_cast<unsigned long long>(utf16Units(name)),
                        static_cast<unsigned long long>(kMaxMessageNameUnits));
    return false;
}

bool StanlowImpl::checkMessageSize(const Message& message, const std::source_location& caller) const {
    // A character takes one or two UTF-16 units: most messages are shown
    // short enough without counting.
    const uint64_t fixed = IPCMessage::kHeaderSize + IPCMessage::kSendMessageFixedSize + kMessageHeaderSize;
    const uint64_t characters =
        message.getMessageName().size() + message.getPublisher().size() + message.getUserData().size();
    if (fixed + 4 * characters <= IPCMessage::kMaxSendMessageSize) {
        return true;
    }
    const uint64_t size =
        fixed + 2 * (utf16Units(message.getMessageName()) + utf16Units(message.getPublisher()) +
                     utf16Units(message.getUserData()));
    if (size <= IPCMessage::kMaxSendMessageSize) {
        return true;
    }
    ETWLogging::LogHere(
        ETWLogging::Warning, kLogSource,
        {L"Message %ls of %llu bytes is longer than the bus carries (%llu). Refused.", caller},
        message.getMessageName(), static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(IPCMessage::kMaxSendMessageSize));
    return false;
}

int32_t StanlowImpl::subscribe(const std::wstring& messageName, MessageFunction function,
                               const std::wstring& module) {
    if (!function) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Invalid callback for subscription to %ls. Refused.", messageName);
        return 0;
    }
    if (!checkNameLength(messageName)) {
        return 0;
    }
    Subscription subscription;
    subscription.guard = std::make_shared<MessageGuard>(std::move(function));
    subscription.callbackTotalTime = std::make_shared<std::atomic<uint64_t>>(0);
    subscription.callbackRunCount = std::make_shared<std::atomic<uint64_t>>(0);
    subscription.module = module;
    int32_t id = 0;
    {
        const std::lock_guard<std::mutex> subscriptions(m_subscriptionMutex);
        if (m_lastSubscriptionId < kLastSubscriptionId) {
            subscription.id = static_cast<int32_t>(m_lastSubscriptionId + 1);
            SubscriberSnapshot& slot = m_nameSubscriptions[messageName];
            // A new list in place of the old one: deliveries still working on
            // the old one keep it until they are done.
            auto next = std::make_shared<SubscriberSnapshot::List>(slot.begin(), slot.end());
            next->push_back(std::move(subscription));
            slot = SubscriberSnapshot(std::move(next));
            id = static_cast<int32_t>(++m_lastSubscriptionId);
            if (isTraceEnabled()) {
                subscribeTrace(L"Subscribe::Subscribe", static_cast<uint32_t>(id), messageName, module);
            }
        }
    }
    if (id == 0) {
        logNoSubscriptionIdLeft(messageName);
        return 0;
    }
    (void)m_ipcClient->updateSubscriptions();
    return id;
}

int32_t StanlowImpl::subscribeFilter(const std::wstring& pattern, MessageFunction function,
                                     const std::wstring& module) {
    if (!function) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Invalid callback for subscription to %ls. Refused.", pattern);
        return 0;
    }
    if (!checkNameLength(pattern)) {
        return 0;
    }
    std::unique_ptr<WideRegex> regex;
    try {
        regex = std::make_unique<WideRegex>(pattern);
    } catch (const WideRegex::Error& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]", pattern,
                            error.what());
        return 0;
    }
    FilterSubscription filter{Subscription{}, *regex, pattern};
    filter.subscription.guard = std::make_shared<MessageGuard>(std::move(function));
    filter.subscription.callbackTotalTime = std::make_shared<std::atomic<uint64_t>>(0);
    filter.subscription.callbackRunCount = std::make_shared<std::atomic<uint64_t>>(0);
    filter.subscription.module = module;
    int32_t id = 0;
    {
        const std::lock_guard<std::mutex> subscriptions(m_subscriptionMutex);
        if (m_lastSubscriptionId < kLastSubscriptionId) {
            id = static_cast<int32_t>(++m_lastSubscriptionId);
            filter.subscription.id = id;
            if (isTraceEnabled()) {
                subscribeTrace(L"Subscribe::SubscribeFilter", static_cast<uint32_t>(id), pattern, module);
            }
            m_filterSubscriptions.push_back(std::move(filter));
        }
    }
    if (id == 0) {
        logNoSubscriptionIdLeft(pattern);
        return 0;
    }
    (void)m_ipcClient->updateSubscriptions();
    return id;
}

uint32_t StanlowImpl::unsubscribe(int32_t id) {
    if (isTraceEnabled()) {
        unsubscribeTrace(L"Subscribe::Unsubscribe", static_cast<uint32_t>(id));
    }
    std::shared_ptr<MessageGuard> removed;
    {
        const std::lock_guard<std::mutex> subscriptions(m_subscriptionMutex);
        for (auto& [name, records] : m_nameSubscriptions) {
            const auto record =
                std::find_if(records.begin(), records.end(),
                             [id](const Subscription& candidate) { return candidate.id == id; });
            if (record == records.end()) {
                continue;
            }
            // A copy without the record in place of the list; the name stays,
            // with its list maybe empty.
            auto next = std::make_shared<SubscriberSnapshot::List>();
            next->reserve(records.size() - 1);
            for (auto other = records.begin(); other != records.end(); ++other) {
                if (other != record) {
                    next->push_back(*other);
                }
            }
            removed = record->guard;
            records = SubscriberSnapshot(std::move(next));
            break;
        }
        if (!removed) {
            for (auto filter = m_filterSubscriptions.begin(); filter != m_filterSubscriptions.end();
                 ++filter) {
                if (filter->subscription.id == id) {
                    removed = filter->subscription.guard;
                    m_filterSubscriptions.erase(filter);
                    break;
                }
            }
        }
    }
    if (removed) {
        // Waits for the calls in flight, except the caller's own when a
        // subscriber removes itself from inside its call.
        removed->disable();
    }
    return m_ipcClient->updateSubscriptions();
}

MessageSubscriptionSet StanlowImpl::getSubscriptionSet() {
    MessageSubscriptionSet set;
    const std::lock_guard<std::mutex> subscriptions(m_subscriptionMutex);
    for (const auto& [name, records] : m_nameSubscriptions) {
        if (!records.empty()) {
            set.names.insert(name);
        }
    }
    for (const FilterSubscription& filter : m_filterSubscriptions) {
        set.patterns.insert(filter.pattern);
    }
    return set;
}

void StanlowImpl::collectSubscribersLocked(const std::wstring& messageName, SubscriberSnapshot& named,
                                           std::vector<Subscription>& matched) const {
    const auto exact = m_nameSubscriptions.find(messageName);
    if (exact != m_nameSubscriptions.end()) {
        named = exact->second;
    }
    for (const FilterSubscription& filter : m_filterSubscriptions) {
        if (filter.regex.matches(messageName)) {
            matched.push_back(filter.subscription);
        }
    }
}

bool StanlowImpl::hasSubscribersLocked(const std::wstring& messageName) const {
    const auto exact = m_nameSubscriptions.find(messageName);
    if (exact != m_nameSubscriptions.end() && !exact->second.empty()) {
        return true;
    }
    return std::any_of(
        m_filterSubscriptions.begin(), m_filterSubscriptions.end(),
        [&messageName](const FilterSubscription& filter) { return filter.regex.matches(messageName); });
}

bool StanlowImpl::checkSubscription(const std::wstring& messageName) {
    {
        const std::lock_guard<std::mutex> subscriptions(m_subscriptionMutex);
        if (hasSubscribersLocked(messageName)) {
            return true;
        }
    }
    return m_ipcClient->checkSubscriptionStatus(messageName);
}

uint32_t StanlowImpl::receiveMessage(const std::shared_ptr<Message>& message) {
    return publish(message, false);
}

void StanlowImpl::nextMessageId(uint8_t (&messageId)[kMessageIdSize]) {
    uint64_t sequence = 0;
    {
        const std::lock_guard<std::mutex> lock(m_sequenceMutex);
        sequence = m_sequenceNumber++;
    }
    std::memcpy(messageId, m_busId, sizeof(m_busId));
    std::memcpy(messageId + sizeof(m_busId), &sequence, sizeof(sequence));
}

bool StanlowImpl::getActiveSession(DWORD& sessionId) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (m_wtsAPI->WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) == FALSE) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to EnumerateSessions Error: %lu",
                            m_wtsAPI->GetLastError());
        return false;
    }
    bool found = false;
    for (DWORD index = 0; sessions != nullptr && index < count; ++index) {
        if (sessions[index].State == WTSActive) {
            sessionId = sessions[index].SessionId;
            found = true;
            break;
        }
    }
    if (sessions != nullptr) {
        m_wtsAPI->WTSFreeMemory(sessions);
    }
    if (!found) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Unable to publish as active session. No active session exists.");
    }
    return found;
}

bool StanlowImpl::setSessionId(MessageHeader& header, bool activeSession) {
    auto* extension = static_cast<SessionExtension*>(header.getExtension(kSessionExtensionType));
    if (extension == nullptr) {
        return true;
    }
    if (!activeSession) {
        header.sessionId = m_sessionId;
        return true;
    }
    DWORD active = 0;
    if (!getActiveSession(active)) {
        return false;
    }
    if (const std::shared_ptr<Message> announcement =
            Message::create(L"Session.Active." + std::to_wstring(active), L"", L"")) {
        (void)publish(announcement, false);
    }
    if (m_sessionId == 0 || m_sessionId == active) {
        header.sessionId = active;
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Unable to publish as active session from another user session.");
    return false;
}

uint32_t StanlowImpl::publish(const std::shared_ptr<Message>& message, bool activeSession) {
    if (!message) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid Message object. Abandoning message.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (!checkNameLength(message->getMessageName()) || !checkMessageSize(*message)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (m_notAccepting.load()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Stanlow not accepting publications. Abandoning message %s published by %s.",
                            message->getMessageName(), message->getPublisher());
        return MODULE_STATUS_INVALID_STATE;
    }
    if (!m_running.load()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Stanlow not running. Abandoning message %s.",
                            message->getMessageName());
        return MODULE_STATUS_INVALID_STATE;
    }
    MessageHeader& header = *message->getHeader();
    const bool request = header.testFlag(kRequestFlag);
    const bool published = header.testFlag(kPublishedFlag);
    const bool forwarded = header.testFlag(kForwardedFlag);
    if (published && !forwarded) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Message has already been published. Abandoning message. %ls",
                            message->getMessageName());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (!published && !forwarded && !request) {
        std::memset(header.route, 0, sizeof(header.route));
        nextMessageId(header.messageId);
        if (!setSessionId(header, activeSession)) {
            return MODULE_STATUS_SESSION_INVALID;
        }
    }
    header.setFlag(kPublishedFlag);
    header.publishTime = systemTimeNanoseconds();
    if (isTraceEnabled()) {
        messageTrace(L"Stanlow::publish", &header);
    }
    // In a burst (a job still waiting in the pool, or more than a few
    // publications in a row each close behind the one before) the publisher
    // queues: the pump hands the messages on in batches while the publisher
    // goes on, where doing the pump's work for each message would hold the
    // publishing thread. Looked up only when a hand-off may follow; a queued
    // message is looked up by its job.
    const bool burst = !isIsolatedPublication(header.publishTime);
    const bool pumpIdle = !burst && m_pumpBacklog.load(std::memory_order_acquire) == 0 &&
                          !m_handOffBusy.load(std::memory_order_relaxed) && m_threadPool &&
                          m_threadPool->queuedJobsHint() == 0;
    const bool local = pumpIdle && needsDeliveryJob(*message);
    // A callback's own publication for a local subscriber is in-process
    // traffic the pump's batches serve: the worker leaves that job to the pump.
    const bool handOff = pumpIdle && !(local && m_threadPool->isThisAThreadPoolThread());
    {
        const std::shared_lock<std::shared_mutex> accept(m_acceptMutex);
        if (m_notAccepting.load()) {
            // stop began after the first check: the message would never be
            // delivered, so the publisher must not hear success.
            if (!published) {
                header.clearFlag(kPublishedFlag);
            }
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Stanlow not accepting publications. Abandoning message %s published by %s.",
                                message->getMessageName(), message->getPublisher());
            return MODULE_STATUS_INVALID_STATE;
        }
        if (!handOff || !handOffInPumpsPlace(message, local)) {
            m_pumpBacklog.fetch_add(1, std::memory_order_acq_rel);
            m_queue.push(message);
        }
    }
    checkQueueSize();
    recordPublisher(message);
    return MODULE_STATUS_SUCCESS;
}

bool StanlowImpl::isIsolatedPublication(uint64_t publishNs) {
    const uint64_t previous = t_lastPublishNs;
    t_lastPublishNs = publishNs;
    if (publishNs < previous || publishNs - previous >= kQuickPublishNs) {
        t_quickRun = 0;
        return true;
    }
    return t_quickRun++ < m_quickHandOffs;
}

bool StanlowImpl::needsDeliveryJob(const Message& message) const {
    const MessageHeader& header = *message.getHeader();
    if (header.testFlag(kReplyFlag)) {
        return MessageHeader::countHops(header.route) == MessageHeader::countHops(header.replyRoute);
    }
    std::unique_lock<std::mutex> subscriptions(m_subscriptionMutex, std::defer_lock);
    Vek::lockSpinning(subscriptions);
    return hasSubscribersLocked(message.getMessageName());
}

bool StanlowImpl::handOffInPumpsPlace(const std::shared_ptr<Message>& message, bool local) {
    if (!m_threadPool || m_pumpBacklog.load(std::memory_order_acquire) != 0 ||
        m_handOffBusy.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    bool queued = false;
    try {
        std::shared_ptr<Vek::ThreadJob<void>> job;
        if (local) {
            job = Vek::ThreadPool::makeJob([this, message] { notifyMessage(message); });
        }
        if (isTraceEnabled()) {
            messageTrace(L"Stanlow::enqueuedThreadJob", message->getHeader());
        }
        queued = !local || m_threadPool->enqueueJob(std::move(job)) != nullptr;
    } catch (...) {
        // Out of memory for the job, its trace record or its place in the
        // pool: the pump tries once it is woken, and the flag goes down, or
        // no publisher would hand on again for the engine's life.
        m_handOffBusy.store(false, std::memory_order_release);
        return false;
    }
    if (queued) {
        m_periodMessageCount.fetch_add(1, std::memory_order_relaxed);
        m_periodByteCount.fetch_add(message->getHeader()->size, std::memory_order_relaxed);
    }
    m_handOffBusy.store(false, std::memory_order_release);
    if (!local) {
        sendOnward(message);
    }
    return true;
}

void StanlowImpl::sendOnward(const std::shared_ptr<Message>& message) {
    // As notifyMessage, nothing escapes: a publisher hears success for a
    // message handed on, whatever its way to the router meets.
    try {
        const MessageHeader& header = *message->getHeader();
        if (header.testFlag(kReplyFlag)) {
            (void)m_ipcClient->sendReply(message);
            return;
        }
        if (isTraceEnabled()) {
            messageTrace(L"Stanlow::notifyMessage", &header);
        }
        (void)m_ipcClient->sendMessage(message);
    } catch (const std::exception& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Delivery of message %ls failed: %hs",
                            message->getMessageName(), error.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Delivery of message %ls failed: %hs",
                            message->getMessageName(), "unknown exception");
    }
}

void StanlowImpl::checkQueueSize() {
    // The backlog is what waits in the queue and in the pool: the pump (and
    // a publisher's hand-off) moves messages on at once, so behind a slow
    // subscriber they pile up as the pool's jobs, not in the queue. The queue
    // is read first: a message moved on in between is counted twice, never
    // missed. The first threshold is the lowest there is: a backlog no longer
    // than it passes none, and every publish can tell so without a lock.
    const auto pooled = [this]() -> uint64_t { return m_threadPool ? m_threadPool->queuedJobsHint() : 0; };
    uint64_t length = m_queue.approximateLength();
    if (length + pooled() <= 100) {
        return;
    }
    uint64_t threshold = 0;
    uint64_t newThreshold = 0;
    {
        const std::lock_guard<std::mutex> lock(m_queueWarningMutex);
        length = m_queue.queueLength();
        length += pooled();
        if (m_queueWarningThreshold == kLastQueueWarningThreshold || length <= m_queueWarningThreshold) {
            return;
        }
        threshold = m_queueWarningThreshold;
        m_queueWarningThreshold *= 10;
        newThreshold = m_queueWarningThreshold;
    }
    reportFlooded(threshold, length, newThreshold);
}

void StanlowImpl::notifyMessage(const std::shared_ptr<Message>& message) {
    // A pool job must not let anything escape: the pool would end the process.
    try {
        deliver(message);
    } catch (const std::exception& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Delivery of message %ls failed: %hs",
                            message ? message->getMessageName() : std::wstring(), error.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Delivery of message %ls failed: %hs",
                            message ? message->getMessageName() : std::wstring(), "unknown exception");
    }
}

void StanlowImpl::deliver(const std::shared_ptr<Message>& message) {
    // Only publish queues messages, and it refuses null.
    Halvard::Invariant(message != nullptr, L"a queued message is never null");
    const MessageHeader& header = *message->getHeader();
    if (header.testFlag(kReplyFlag)) {
        if (MessageHeader::countHops(header.route) == MessageHeader::countHops(header.replyRoute)) {
            if (processReply(message) != MODULE_STATUS_SUCCESS) {
                reportReplyNotDelivered(message);
            }
        } else {
            (void)m_ipcClient->sendReply(message);
        }
        return;
    }
    const std::wstring& name = message->getMessageName();
    SubscriberSnapshot named;
    std::vector<Subscription> matched;
    {
        // Every delivering worker takes this mutex for a moment: trying
        // before sleeping spares the holder a wake-up in the kernel.
        std::unique_lock<std::mutex> subscriptions(m_subscriptionMutex, std::defer_lock);
        Vek::lockSpinning(subscriptions);
        collectSubscribersLocked(name, named, matched);
    }
    if (isTraceEnabled()) {
        messageTrace(L"Stanlow::notifyMessage", &header);
    }
    const uint64_t subscriberCount = named.size() + matched.size();
    const uint64_t start = unbiasedTime() / 10000;
    // Exact subscribers first, then the expression ones, each in the order
    // they subscribed.
    const auto callSubscriber = [&](const Subscription& subscriber) {
        const ULONGLONG before = unbiasedTime();
        const uint32_t result = subscriber.guard->call(message);
        const ULONGLONG after = unbiasedTime();
        const int64_t elapsed = static_cast<int64_t>(after / 10000) - static_cast<int64_t>(before / 10000);
        subscriber.callbackTotalTime->fetch_add(static_cast<uint64_t>(elapsed));
        subscriber.callbackRunCount->fetch_add(1);
        if (isTraceEnabled()) {
            subscribeTrace(L"Subscribe::CallBackInvoked", static_cast<uint32_t>(subscriber.id), name,
                           subscriber.module);
            messageTrace(L"Stanlow::" + subscriber.module + L"callbackInvoked", &header);
        }
        if (elapsed > 4999) {
            reportProlongedCallback(message, subscriber.module, elapsed);
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                ETWLogging::LoggedAs{L"Brevant::StanlowImpl::notifyMessage"},
                                L"Prolonged Callback Message Name: %ls Module: %ls Time: %lld ms", name,
                                subscriber.module, static_cast<long long>(elapsed));
        }
        const bool supervisor = subscriber.module == kSupervisorModule;
        if (elapsed > 999 && !supervisor) {
            auditProlongedCallback(message, subscriber.module, elapsed);
        }
        if (Vek::internal::isCOMStillInitializedSTA()) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{L"Brevant::StanlowImpl::notifyMessage"},
                L"COM not uninitialized after callback. Message: %ls Module: %ls", name, subscriber.module);
            if (!supervisor) {
                auditCOMNotUninitialized(message, subscriber.module);
            }
        }
        if (result != MODULE_STATUS_SUCCESS) {
            if (result == MODULE_STATUS_UNKNOWN_EXCEPTION) {
                reportUnhandledException(message, subscriber.module);
            }
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{L"Brevant::StanlowImpl::notifyMessage"},
                L"Callback returned error. Message Name: %ls Module: %ls Error code: %lu Id %ls", name,
                subscriber.module, result, messageIdText(header.messageId));
        }
    };
    for (const Subscription& subscriber : named) {
        callSubscriber(subscriber);
    }
    for (const Subscription& subscriber : matched) {
        callSubscriber(subscriber);
    }
    const int64_t total = static_cast<int64_t>(unbiasedTime() / 10000 - start);
    if (total > 4999) {
        reportProlongedCallbacks(message, total, subscriberCount);
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::StanlowImpl::notifyMessage"},
                            L"Execution of %llu callback(s) for message name: %ls id %ls took %lld ms.",
                            static_cast<unsigned long long>(subscriberCount), name,
                            messageIdText(header.messageId), static_cast<long long>(total));
    }
    if (total > 999) {
        auditLongTotalExecution(message, total, subscriberCount);
    }
    (void)m_ipcClient->sendMessage(message);
}

std::shared_ptr<ReplyGuard> StanlowImpl::replyGuardFor(StanlowReplyCallback callback) {
    const std::lock_guard<std::mutex> lock(m_replyCallbackMutex);
    std::shared_ptr<ReplyGuard>& guard = m_replyCallbackGuards[callback];
    if (!guard) {
        // The reply dispatcher: hands the reply (or the time-out) to the C
        // callback, with pointers into the reply that live for the call.
        guard = std::make_shared<ReplyGuard>([callback](void* context, const uint64_t key,
                                                        const std::shared_ptr<Message>& reply,
                                                        const uint32_t status) -> uint32_t {
            if (!reply) {
                return callback(context, key, nullptr, nullptr, nullptr, nullptr, status);
            }
            return callback(context, key, reply->getHeader(), reply->getMessageName().c_str(),
                            reply->getPublisher().c_str(), reply->getUserData().c_str(), status);
        });
    }
    return guard;
}

uint32_t StanlowImpl::request(uint64_t key, void* context, const std::shared_ptr<Message>& message,
                              StanlowReplyCallback callback, uint32_t timeoutMs, bool activeSession) {
    if (!message) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid Message object. Abandoning message.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (callback == nullptr) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Invalid reply callback for request %ls. Abandoning message.",
                            message->getMessageName());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (!checkNameLength(message->getMessageName()) || !checkMessageSize(*message)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (m_threadPool && m_threadPool->isThisAThreadPoolThread()) {
        auditRequestFromCallback(message);
    }
    if (!checkSubscription(message->getMessageName())) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to make request. No subscriptions exist for request %s.",
                            message->getMessageName());
        reportNoSubscribers(message);
        return MODULE_STATUS_NO_SUBSCRIBERS;
    }
    MessageHeader& header = *message->getHeader();
    header.setFlag(kRequestFlag);
    std::memset(header.route, 0, sizeof(header.route));
    nextMessageId(header.messageId);
    if (!setSessionId(header, activeSession)) {
        return MODULE_STATUS_SESSION_INVALID;
    }
    // The router lets the request be answered for as long as its requester waits.
    header.requestTime = static_cast<uint64_t>(timeoutMs) * 1000000u;
    const std::shared_ptr<ReplyGuard> guard = replyGuardFor(callback);
    const internal::ReplyKey replyKey = internal::makeReplyKey(header.messageId);
    const int64_t deadline = internal::ReplyHandler::unbiasedMilliseconds() + static_cast<int64_t>(timeoutMs);
    const std::wstring name = message->getMessageName();
    const std::wstring publisher = message->getPublisher();
    (void)m_replyHandler.add(
        replyKey,
        [this, guard, context, key, name, publisher, timeoutMs](const std::shared_ptr<Message>& reply,
                                                                uint32_t status) -> uint32_t {
            const uint32_t result = guard->call(context, key, reply, status);
            if (status == MODULE_STATUS_TIMEOUT) {
                const uint64_t total = m_threadPool ? m_threadPool->getThreadCount() : 0;
                const uint64_t available = m_threadPool ? m_threadPool->getAvailableThreadCount() : 0;
                reportRequestTimeout(name, publisher, timeoutMs, total > available ? total - available : 0,
                                     total, m_queue.queueLength());
            }
            return result;
        },
        deadline);
    const uint32_t status = publish(message, activeSession);
    if (status != MODULE_STATUS_SUCCESS) {
        (void)m_replyHandler.remove(replyKey);
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to publish request %s to stanlow. Error code: %lu.", name, status);
        return status;
    }
    m_replyHandler.arm(replyKey);
    return MODULE_STATUS_SUCCESS;
}

uint32_t StanlowImpl::processReply(const std::shared_ptr<Message>& reply) {
    if (isTraceEnabled()) {
        messageTrace(L"Stanlow::processReply", reply->getHeader());
    }
    const uint32_t status =
        m_replyHandler.callAndRemove(internal::makeReplyKey(reply->getHeader()->correlationId), reply);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to process reply for message %s publisher %s error code %ls",
                            reply->getMessageName(), reply->getPublisher(), moduleStatusToString(status));
    }
    return status;
}

uint32_t StanlowImpl::releaseReplyCallback(StanlowReplyCallback callback) {
    std::shared_ptr<ReplyGuard> guard;
    {
        const std::lock_guard<std::mutex> lock(m_replyCallbackMutex);
        const auto position = m_replyCallbackGuards.find(callback);
        if (position == m_replyCallbackGuards.end()) {
            return MODULE_STATUS_NOT_FOUND;
        }
        guard = std::move(position->second);
        m_replyCallbackGuards.erase(position);
    }
    // Outside the mutex: a callback in flight may be making a request, which
    // needs it. From inside the callback's own call this does not wait for
    // that call.
    guard->disable();
    return MODULE_STATUS_SUCCESS;
}

bool StanlowImpl::isEngineThread() const {
    if (m_threadPool && m_threadPool->isThisAThreadPoolThread()) {
        return true;
    }
    if (m_replyHandler.isTimeoutWorkerThread()) {
        return true;
    }
    return m_pumpThread.isCurrentThread();
}

} // namespace Brevant
