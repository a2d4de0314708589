// The engine watching itself: the statistics map the statistics logger reads,
// the analytics events and the module-verification audit records.
//
// Reports never make a bus thread wait for the telemetry transport: the bus
// thread copies what the event needs into a small record (strings, figures
// read at that moment, a share of the message) and a detached thread builds
// and sends the event from that record alone, so it never touches the engine,
// which may be gone by then. The library is linked with -z nodelete, so the
// code of a report thread stays mapped whatever happens to the engine or to
// the library's last outside reference; no module reference is needed.
//
// A module that floods requests to a name nobody subscribes to, or lets
// requests time out en masse, would start one thread per report; at most
// kMaxReportThreads run at once and the reports beyond are dropped and
// counted (one log line per run of drops).
//
// Audit records are written in line, on the thread that saw the event, as
// the audit itself decides (a flag test when it is off).
#include "bus/StanlowImpl.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "bus/StanlowETWLogger.h"
#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "foundation/Invariant.h"
#include "ipc/JSONFormatter.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"
#include "win32/Faults.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"StanlowImpl";
constexpr uint32_t kMaxReportThreads = 64;
// Every report and audit helper is called with the message its caller has
// just read from.
constexpr const wchar_t* kCallerUsedIt = L"a reported message is never null";

// FILETIME of 1970-01-01 UTC, in 100-ns units since 1601.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

// Counters shared by every report thread of the process; trivially
// destructible, so a detached thread may still touch them at exit.
std::atomic<uint32_t> g_runningReportThreads{0};
std::atomic<uint64_t> g_droppedReports{0};
// Set by a drop, cleared by the next launch: one log line per run of drops.
std::atomic<bool> g_dropping{false};

// Signalled when the last running report thread ends. Never destroyed: a
// detached thread may signal it while the process exits.
std::mutex& reportThreadsMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}
std::condition_variable& reportThreadsDone() {
    static std::condition_variable& done = *new std::condition_variable;
    return done;
}

void reportThreadEnded() noexcept {
    if (g_runningReportThreads.fetch_sub(1) == 1) {
        const std::lock_guard lock(reportThreadsMutex());
        reportThreadsDone().notify_all();
    }
}

// Nanoseconds since 1970 by the system clock.
uint64_t systemTimeNs() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t units = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return units >= kUnixEpochFileTime ? (units - kUnixEpochFileTime) * 100 : 0;
}

// The Windows session of this process, 0 when it cannot be found.
DWORD currentSessionId(const std::shared_ptr<ProcessAPI>& processAPI) {
    DWORD sessionId = 0;
    if (!processAPI || !processAPI->ProcessIdToSessionId(processAPI->GetCurrentProcessId(), &sessionId)) {
        return 0;
    }
    return sessionId;
}

// The pool and queue figures a report carries, read when the report is made.
struct Load {
    uint64_t busyWorkers = 0;
    uint64_t totalWorkers = 0;
    uint64_t queueLength = 0;
};

Load loadOf(Vek::ThreadPool* pool, size_t queueLength) {
    Load load;
    if (pool != nullptr) {
        load.totalWorkers = pool->getThreadCount();
        const uint64_t available = pool->getAvailableThreadCount();
        load.busyWorkers = load.totalWorkers > available ? load.totalWorkers - available : 0;
    }
    load.queueLength = queueLength;
    return load;
}

void addLoadMetrics(Analytics::v2::CEvent& event, const Load& load) {
    event.AddNumber(L"Metric1", load.busyWorkers);
    event.AddNumber(L"Metric2", load.totalWorkers);
    event.AddNumber(L"Metric3", load.queueLength);
}

// The low 32 bits, as the event's value takes them.
uint32_t low32(int64_t value) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value));
}

void writeAudit(Vek::internal::ModuleVerificationRecord& record) {
    try {
        record.report(Vek::internal::ModuleVerificationRecord::Normal);
    } catch (const std::exception&) {
        // The audit never changes what the bus does; a lost line is lost.
    }
}

} // namespace

namespace internal {

uint32_t runningReportThreads() noexcept {
    return g_runningReportThreads.load();
}

bool waitForReportThreads(DWORD milliseconds) noexcept {
    try {
        std::unique_lock lock(reportThreadsMutex());
        return Platform::Clock::waitFor(reportThreadsDone(), lock, milliseconds,
                                        [] { return g_runningReportThreads.load() == 0; });
    } catch (...) {
        return g_runningReportThreads.load() == 0;
    }
}

} // namespace internal

StanlowImpl::StatisticsMap StanlowImpl::getStatistics() {
    // The publishers first: a publication numbers its message before it is
    // recorded, so a record that names a publication always counts it.
    std::unordered_map<std::wstring, std::shared_ptr<std::unordered_set<std::wstring>>> published;
    {
        const std::lock_guard lock(m_statisticsMutex);
        published.swap(m_publisherStatistics);
    }
    uint64_t sequenceNumber = 0;
    {
        const std::lock_guard lock(m_sequenceMutex);
        sequenceNumber = m_sequenceNumber;
    }
    const DWORD totalWorkers = m_threadPool ? m_threadPool->getThreadCount() : 0;
    const DWORD availableWorkers = m_threadPool ? m_threadPool->getAvailableThreadCount() : 0;

    const uint32_t periodMessages = m_periodMessageCount.exchange(0);
    const uint64_t periodBytes = m_periodByteCount.exchange(0);

    // Copies of the records (they share the live counters), taken in the
    // order the statistics list them; only what the list needs, not the
    // compiled expressions.
    std::vector<std::pair<std::wstring, Subscription>> callbackRecords;
    size_t nameCount = 0;
    {
        const std::lock_guard lock(m_subscriptionMutex);
        nameCount = m_nameSubscriptions.size();
        for (const auto& [name, subscriptions] : m_nameSubscriptions) {
            for (const Subscription& subscription : subscriptions) {
                callbackRecords.emplace_back(name, subscription);
            }
        }
        for (const FilterSubscription& filter : m_filterSubscriptions) {
            callbackRecords.emplace_back(filter.pattern, filter.subscription);
        }
    }

    JSONFormatter callbackStats;
    for (const auto& [name, subscription] : callbackRecords) {
        JSONFormatter stat;
        stat.setString(L"subscriptionName", name);
        stat.setString(L"moduleName", subscription.module);
        stat.setUInt64(L"callbackTotalTime",
                       subscription.callbackTotalTime ? subscription.callbackTotalTime->load() : 0);
        stat.setUInt64(L"callbackTimesRun",
                       subscription.callbackRunCount ? subscription.callbackRunCount->load() : 0);
        callbackStats.appendObject(L"callbackStatList", stat);
    }

    JSONFormatter publishedMessages;
    for (const auto& [name, publishers] : published) {
        JSONFormatter entry;
        entry.setString(L"messageName", name);
        if (publishers) {
            for (const std::wstring& publisher : *publishers) {
                JSONFormatter publisherEntry;
                publisherEntry.setString(L"name", publisher);
                entry.appendObject(L"publishers", publisherEntry);
            }
        }
        publishedMessages.appendObject(L"publishedMessageList", entry);
    }

    return {
        {L"Total messages since creation", std::to_wstring(sequenceNumber)},
        {L"Total Worker Threads", std::to_wstring(totalWorkers)},
        {L"Available Worker Threads", std::to_wstring(availableWorkers)},
        {L"Messages sent per second", std::to_wstring(periodMessages)},
        {L"Bytes sent per second", std::to_wstring(periodBytes)},
        {L"Number of subscrptions", std::to_wstring(nameCount)},
        {L"Callback Stats", callbackStats.toString()},
        {L"Published messages", publishedMessages.toString()},
    };
}

void StanlowImpl::recordPublisher(const std::shared_ptr<Message>& message) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    if (!m_statisticsLogger->isEnabled()) {
        return;
    }
    try {
        const std::lock_guard lock(m_statisticsMutex);
        auto& publishers = m_publisherStatistics[message->getMessageName()];
        if (!publishers) {
            publishers = std::make_shared<std::unordered_set<std::wstring>>();
        }
        publishers->insert(message->getPublisher());
    } catch (const std::exception&) {
        // Statistics are best effort: out of memory, this publication goes unrecorded.
    }
}

void StanlowImpl::asyncFreeThread(std::function<void()> function) {
    if (g_runningReportThreads.fetch_add(1) >= kMaxReportThreads) {
        g_runningReportThreads.fetch_sub(1);
        const uint64_t dropped = g_droppedReports.fetch_add(1) + 1;
        if (!g_dropping.exchange(true)) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Report dropped: %lu report threads are running. Reports dropped so far: %llu",
                kMaxReportThreads, dropped);
        }
        return;
    }
    try {
        std::thread([work = std::move(function)]() noexcept {
            PlatformFaultPrepareThread();
            try {
                if (work) {
                    work();
                }
            } catch (...) {
                // A report must never end the process.
            }
            reportThreadEnded();
        }).detach();
        g_dropping.store(false);
    } catch (const std::exception&) {
        g_runningReportThreads.fetch_sub(1);
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not launch async free thread");
    }
}

// ---- Reports ----

void StanlowImpl::reportNoSubscribers(const std::shared_ptr<Message>& request) {
    Halvard::Invariant(request != nullptr, kCallerUsedIt);
    asyncFreeThread([processAPI = m_processAPI, request] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.NoSubscribers");
        event.AddNumber(L"Hit.Session.Id", currentSessionId(processAPI));
        event.Label(request->getMessageName());
        event.Add(L"Hit.Label.1", request->getPublisher());
        event.Send();
    });
}

void StanlowImpl::reportRequestTimeout(const std::wstring& messageName, const std::wstring& publisher,
                                       uint32_t timeoutMs, uint64_t busyWorkers, uint64_t totalWorkers,
                                       uint64_t queueLength) {
    asyncFreeThread([messageName, publisher, timeoutMs, busyWorkers, totalWorkers, queueLength] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.RequestTimeout");
        event.Label(messageName);
        event.AddNumber(L"Hit.Label.1", busyWorkers);
        event.AddNumber(L"Hit.Label.2", totalWorkers);
        event.AddNumber(L"Hit.Label.3", queueLength);
        event.Add(L"Hit.Label.4", publisher);
        event.Value(timeoutMs);
        event.Send();
    });
}

void StanlowImpl::reportReplyNotDelivered(const std::shared_ptr<Message>& reply) {
    Halvard::Invariant(reply != nullptr, kCallerUsedIt);
    const Load load = loadOf(m_threadPool.get(), m_queue.queueLength());
    const MessageHeader& header = *reply->getHeader();
    const int64_t transit = static_cast<int64_t>(header.publishTime - header.requestTime);
    const int64_t sinceRequest = static_cast<int64_t>(systemTimeNs() - header.requestTime);
    asyncFreeThread([processAPI = m_processAPI, reply, load, transit, sinceRequest] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.ReplyNotDelivered");
        event.Label(reply->getMessageName());
        event.Add(L"Hit.Label.1", reply->getPublisher());
        event.Value(low32(transit));
        addLoadMetrics(event, load);
        event.AddNumber(L"Metric4", static_cast<int32_t>(low32(sinceRequest)));
        event.AddNumber(L"Hit.Session.Id", currentSessionId(processAPI));
        event.Send();
    });
}

void StanlowImpl::reportProlongedCallback(const std::shared_ptr<Message>& message, const std::wstring& module,
                                          int64_t elapsedMs) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    const Load load = loadOf(m_threadPool.get(), m_queue.queueLength());
    asyncFreeThread([message, module, elapsedMs, load] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.ProlongedCallback");
        event.Label(message->getMessageName());
        event.Add(L"Hit.Label.1", module);
        event.Add(L"Hit.Label.2", message->getPublisher());
        event.Value(low32(elapsedMs));
        addLoadMetrics(event, load);
        event.Send();
    });
}

void StanlowImpl::reportProlongedCallbacks(const std::shared_ptr<Message>& message, int64_t totalMs,
                                           uint64_t subscriberCount) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    const Load load = loadOf(m_threadPool.get(), m_queue.queueLength());
    asyncFreeThread([message, totalMs, subscriberCount, load] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.ProlongedCallbacks");
        event.Label(message->getMessageName());
        event.Add(L"Hit.Label.1", message->getPublisher());
        event.Value(low32(totalMs));
        addLoadMetrics(event, load);
        event.AddNumber(L"Metric4", subscriberCount);
        event.Send();
    });
}

void StanlowImpl::reportUnhandledException(const std::shared_ptr<Message>& message,
                                           const std::wstring& module) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    asyncFreeThread([processAPI = m_processAPI, message, module] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.Callback.UnhandledException");
        event.AddNumber(L"Hit.Session.Id", currentSessionId(processAPI));
        event.Label(message->getMessageName());
        event.Add(L"Hit.Label.1", module);
        event.Add(L"Hit.Label.2", message->getPublisher());
        event.Add(L"Hit.Result", L"Unknown C++ Exception");
        event.Send();
    });
}

void StanlowImpl::reportFlooded(uint64_t threshold, uint64_t queueLength, uint64_t newThreshold) {
    auditLargeQueueSize(queueLength, newThreshold);
    const Load load = loadOf(m_threadPool.get(), m_queue.queueLength());
    asyncFreeThread([threshold, load] {
        Analytics::v2::CEvent event(L"Vek.Stanlow.Flooded");
        event.Category(L"Vek");
        event.Action(L"Stanlow Flooded");
        event.Add(L"Interactive", L"false");
        event.Add(L"UserInitiated", L"false");
        event.Add(L"Sub.Category", L"Stanlow");
        event.Add(L"Tertiary.Category", L"Warning");
        event.Label(std::to_wstring(threshold));
        event.AddNumber(L"Hit.Label.1", load.busyWorkers);
        event.AddNumber(L"Hit.Label.2", load.totalWorkers);
        event.Send();
    });
}

// ---- Audit records ----

void StanlowImpl::auditRequestFromCallback(const std::shared_ptr<Message>& request) {
    Halvard::Invariant(request != nullptr, kCallerUsedIt);
    Vek::internal::ModuleVerificationRecord record;
    record.eventText = L"Request from callback";
    record.messageName = request->getMessageName();
    record.moduleName = request->getPublisher();
    writeAudit(record);
}

void StanlowImpl::auditLargeQueueSize(uint64_t queueLength, uint64_t newThreshold) {
    Vek::internal::ModuleVerificationRecord record;
    record.eventText = L"Large queue size";
    record.firstNumber = static_cast<int64_t>(queueLength);
    record.secondNumber = newThreshold;
    writeAudit(record);
}

void StanlowImpl::auditProlongedCallback(const std::shared_ptr<Message>& message, const std::wstring& module,
                                         int64_t elapsedMs) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    Vek::internal::ModuleVerificationRecord record;
    record.eventText = L"Prolonged callback";
    record.messageName = message->getMessageName();
    record.moduleName = module;
    record.firstNumber = elapsedMs;
    writeAudit(record);
}

void StanlowImpl::auditCOMNotUninitialized(const std::shared_ptr<Message>& message,
                                           const std::wstring& module) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    Vek::internal::ModuleVerificationRecord record;
    record.eventText = L"COM Not Uninitialized";
    record.messageName = message->getMessageName();
    record.moduleName = module;
    writeAudit(record);
}

void StanlowImpl::auditLongTotalExecution(const std::shared_ptr<Message>& message, int64_t totalMs,
                                          uint64_t subscriberCount) {
    Halvard::Invariant(message != nullptr, kCallerUsedIt);
    Vek::internal::ModuleVerificationRecord record;
    record.eventText = L"Long total execution of callbacks from message";
    record.messageName = message->getMessageName();
    record.messageId = traceMessageId(*message->getHeader());
    record.firstNumber = totalMs;
    record.secondNumber = subscriberCount;
    writeAudit(record);
}

} // namespace Brevant
