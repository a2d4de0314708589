#pragma once
// The bus of one process (one engine per process, inside "Stanlow.dll"): it
// keeps the subscriptions by exact name and by expression, stamps every
// message published in the process, queues it, and a pump thread hands each
// message to the thread pool, where one job delivers it to every matching
// subscriber in turn, timed and guarded, then gives it to the IPC client.
// Requests wait for their replies in the embedded reply handler.
//
// Threads: callers of the table entries, the pump thread, the pool workers,
// the IPC client's receive thread, the reply handler's worker, the
// statistics logger's thread and short-lived report threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "abi/StanlowFunctions.h"
#include "bus/IPCClient.h"
#include "bus/MessageSubscriptionSet.h"
#include "bus/ReplyHandler.h"
#include "bus/ThreadPool.h"
#include "callguard/ExportWrapper.h"
#include "foundation/BlockingQueue.h"
#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "foundation/ProcessAPI.h"
#include "foundation/WTSAPI.h"
#include "foundation/WideRegex.h"
#include "ipc/Message.h"

namespace Brevant {

class StanlowETWLogger;

// The longest message name (and expression) the pipe can carry: its length
// field counts bytes in 16 bits, so 32767 UTF-16 units. Longer names are
// refused at every entry with MODULE_STATUS_INVALID_PARAMETER. So is, by
// publish and request, a message whose frame on the pipe (its texts in UTF-16
// and the full header) would be longer than IPCMessage::kMaxSendMessageSize.
inline constexpr size_t kMaxMessageNameUnits = 32767;

// The guard around one subscriber's message function.
using MessageGuard =
    vek::internal::ExportWrapper<uint32_t, MODULE_STATUS_UNKNOWN_EXCEPTION, const std::shared_ptr<Message>>;
// The guard around one C reply callback (the reply dispatcher).
using ReplyGuard =
    vek::internal::ExportWrapper<uint32_t, MODULE_STATUS_UNKNOWN_EXCEPTION, void*, const uint64_t,
                                 const std::shared_ptr<Message>&, const uint32_t>;

// One subscriber. Copies share the guard and both counters.
struct Subscription {
    int32_t id = 0;
    std::shared_ptr<MessageGuard> guard;
    std::shared_ptr<std::atomic<uint64_t>> callbackTotalTime; // milliseconds spent in its calls
    std::shared_ptr<std::atomic<uint64_t>> callbackRunCount;  // calls made
    std::wstring module;                                      // file name of the DLL holding the callback
};

// The exact-name subscribers of one name: an immutable list that every
// delivery of the name shares (it takes a reference, not a copy of each
// record); subscribe and unsubscribe put a changed copy in its place.
class SubscriberSnapshot {
public:
    using List = std::vector<Subscription>;

    SubscriberSnapshot() = default;
    explicit SubscriberSnapshot(std::shared_ptr<const List> list) : m_list(std::move(list)) {}

    List::const_iterator begin() const { return list().begin(); }
    List::const_iterator end() const { return list().end(); }
    bool empty() const { return list().empty(); }
    size_t size() const { return list().size(); }
    const std::shared_ptr<const List>& shared() const { return m_list; }

private:
    const List& list() const {
        static const List none;
        return m_list ? *m_list : none;
    }

    std::shared_ptr<const List> m_list;
};

struct FilterSubscription {
    Subscription subscription;
    WideRegex regex; // ECMAScript, whole-name match
    std::wstring pattern;
};

namespace internal {

// Report threads of this library running now.
uint32_t runningReportThreads() noexcept;
// Waits, up to `milliseconds` of the process clock, until no report thread runs; true when none does.
// An engine waits at its end, so no report thread is left using process-wide state when the process exits.
bool waitForReportThreads(DWORD milliseconds) noexcept;

} // namespace internal

class StanlowImpl {
public:
    using MessageFunction = std::function<uint32_t(const std::shared_ptr<Message>& message)>;
    using StatisticsMap = std::unordered_map<std::wstring, std::wstring>;

    // Null seams are replaced by the default ones; a null IPC client by one
    // over UnlinkedMechanism (an engine with no router). Starts no thread.
    explicit StanlowImpl(std::shared_ptr<IPCClient> ipcClient,
                         std::shared_ptr<ProcessAPI> processAPI = nullptr,
                         std::shared_ptr<WTSAPI> wtsAPI = nullptr);
    // stop, the pool's shutdown with its queued jobs, the IPC client's stop.
    // Must not run on one of the engine's threads (see isEngineThread).
    virtual ~StanlowImpl();
    StanlowImpl(const StanlowImpl&) = delete;
    StanlowImpl& operator=(const StanlowImpl&) = delete;

    uint32_t start();
    // Refuses new publications, hands what is queued to the pool and ends the
    // pump. A stopped engine is not started again.
    uint32_t stop();

    // The new id (ids start at 1, shared by both kinds), or 0 for an empty
    // function or a name longer than kMaxMessageNameUnits.
    int32_t subscribe(const std::wstring& messageName, MessageFunction function, const std::wstring& module);
    // 0 also when the pattern is not a valid expression.
    int32_t subscribeFilter(const std::wstring& pattern, MessageFunction function,
                            const std::wstring& module);
    // The status of the router update. From inside the subscriber's own call
    // it returns once no other call is inside (never waits for itself).
    uint32_t unsubscribe(int32_t id);

    uint32_t publish(const std::shared_ptr<Message>& message, bool activeSession);
    uint32_t request(uint64_t key, void* context, const std::shared_ptr<Message>& message,
                     StanlowReplyCallback callback, uint32_t timeoutMs, bool activeSession);
    // Later replies and time-outs for the callback are dropped. Waits for the
    // callback's calls in flight (not for the calling one) without a lock.
    uint32_t releaseReplyCallback(StanlowReplyCallback callback);

    MessageSubscriptionSet getSubscriptionSet();
    bool checkSubscription(const std::wstring& messageName);
    // Messages that arrive from the router.
    uint32_t receiveMessage(const std::shared_ptr<Message>& message);

    // True on the pump thread, a pool worker of this engine and the reply
    // handler's worker: the last release of the engine must then hand the
    // destruction to another thread, since teardown joins these threads.
    bool isEngineThread() const;

    // Statistics and reports (implemented with the statistics).
    StatisticsMap getStatistics();
    // Runs the function on a new detached thread; dropped (and logged) when no
    // thread can be made.
    void asyncFreeThread(std::function<void()> function);

private:
    friend class StanlowImplTestPeer;

    void initializeSessionId();
    uint32_t generateId();
    void runMessagePump();
    uint32_t stopMessagePump();
    // The pump's hand-off of one message, made by the publishing thread while
    // the pump is idle with nothing queued and no other publisher is making
    // one. False, with nothing done, when the caller must queue the message.
    // `local`: the message has a local subscriber or is a reply for this
    // process (read before the accept lock, whose holder may not take the
    // subscription mutex).
    bool handOffInPumpsPlace(const std::shared_ptr<Message>& message, bool local);
    // Counts the publication into the calling thread's current run of close
    // ones; false once the run is longer than m_quickHandOffs.
    bool isIsolatedPublication(uint64_t publishNs);
    // Whether delivering the message needs a pool job: a reply for a request
    // of this process, or a message with a local subscriber.
    bool needsDeliveryJob(const Message& message) const;
    // What a delivery job does for a message that needs none: the message
    // goes on to the IPC client.
    void sendOnward(const std::shared_ptr<Message>& message);
    void notifyMessage(const std::shared_ptr<Message>& message);
    void deliver(const std::shared_ptr<Message>& message);
    void nextMessageId(uint8_t (&messageId)[kMessageIdSize]);
    bool setSessionId(MessageHeader& header, bool activeSession);
    // The first active session, or false (logged).
    bool getActiveSession(DWORD& sessionId);
    void checkQueueSize();
    uint32_t processReply(const std::shared_ptr<Message>& reply);
    // Refuses (logged) a name that the pipe cannot carry.
    bool checkNameLength(const std::wstring& name,
                         const std::source_location& caller = std::source_location::current()) const;
    // Refuses (logged) a message longer than the bus carries.
    bool checkMessageSize(const Message& message,
                          const std::source_location& caller = std::source_location::current()) const;
    // The local subscribers of a name: the exact ones as the shared list, the
    // matching expression ones appended to `matched`; with m_subscriptionMutex held.
    void collectSubscribersLocked(const std::wstring& messageName, SubscriberSnapshot& named,
                                  std::vector<Subscription>& matched) const;
    bool hasSubscribersLocked(const std::wstring& messageName) const;
    std::shared_ptr<ReplyGuard> replyGuardFor(StanlowReplyCallback callback);

    // Reports: each builds one analytics event on a detached thread.
    void reportNoSubscribers(const std::shared_ptr<Message>& request);
    void reportRequestTimeout(const std::wstring& messageName, const std::wstring& publisher,
                              uint32_t timeoutMs, uint64_t busyWorkers, uint64_t totalWorkers,
                              uint64_t queueLength);
    void reportReplyNotDelivered(const std::shared_ptr<Message>& reply);
    void reportProlongedCallback(const std::shared_ptr<Message>& message, const std::wstring& module,
                                 int64_t elapsedMs);
    void reportProlongedCallbacks(const std::shared_ptr<Message>& message, int64_t totalMs,
                                  uint64_t subscriberCount);
    void reportUnhandledException(const std::shared_ptr<Message>& message, const std::wstring& module);
    // The "Flooded" event and the "Large queue size" audit record.
    void reportFlooded(uint64_t threshold, uint64_t queueLength, uint64_t newThreshold);

    // Audit records (written only when the audit is switched on).
    void auditRequestFromCallback(const std::shared_ptr<Message>& request);
    void auditLargeQueueSize(uint64_t queueLength, uint64_t newThreshold);
    void auditProlongedCallback(const std::shared_ptr<Message>& message, const std::wstring& module,
                                int64_t elapsedMs);
    void auditCOMNotUninitialized(const std::shared_ptr<Message>& message, const std::wstring& module);
    void auditLongTotalExecution(const std::shared_ptr<Message>& message, int64_t totalMs,
                                 uint64_t subscriberCount);

    // Records the publisher under the message name while the bus statistics
    // event is enabled.
    void recordPublisher(const std::shared_ptr<Message>& message);

    // Added to by whoever hands messages to the pool (the pump, or a
    // publisher in its place), taken by getStatistics with exchanges.
    std::atomic<uint32_t> m_periodMessageCount{0};
    std::atomic<uint64_t> m_periodByteCount{0};
    std::unique_ptr<StanlowETWLogger> m_statisticsLogger;
    std::shared_ptr<IPCClient> m_ipcClient;
    std::shared_ptr<ProcessAPI> m_processAPI;
    std::shared_ptr<WTSAPI> m_wtsAPI;
    DWORD m_sessionId = 0;
    uint8_t m_busId[16] = {};
    uint64_t m_sequenceNumber = 0; // under m_sequenceMutex
    Vek::BlockingQueue<std::shared_ptr<Message>> m_queue;
    // Under m_subscriptionMutex:
    std::unordered_map<std::wstring, SubscriberSnapshot> m_nameSubscriptions;
    std::vector<FilterSubscription> m_filterSubscriptions;
    uint32_t m_lastSubscriptionId = 0;
    // Under m_statisticsMutex:
    std::unordered_map<std::wstring, std::shared_ptr<std::unordered_set<std::wstring>>> m_publisherStatistics;
    internal::ReplyHandler m_replyHandler;
    // Under m_replyCallbackMutex:
    std::unordered_map<StanlowReplyCallback, std::shared_ptr<ReplyGuard>> m_replyCallbackGuards;

    mutable std::mutex m_subscriptionMutex;
    std::mutex m_startStopMutex;
    std::mutex m_sequenceMutex;
    std::mutex m_replyCallbackMutex;
    std::mutex m_statisticsMutex;

    std::promise<bool> m_pumpStarted;
    Halvard::OwnedThread m_pumpThread;
    std::atomic<bool> m_notAccepting{false};
    std::atomic<bool> m_pumpStop{false};
    std::atomic<bool> m_running{false};
    // Shared by publish around its last acceptance check and its push,
    // exclusive when stop stops accepting: no publication slips in behind the
    // flush and is reported as queued while it is never delivered.
    std::shared_mutex m_acceptMutex;
    // Messages queued for the pump and not yet handed on by it: raised before
    // the push, lowered once the pump has queued their jobs. While it is 0 the
    // pump holds nothing and has nothing to take, so a publisher's own hand-off
    // cannot overtake a message it queued earlier.
    // It starts at 1, the pump's own share until it runs: an engine without a
    // running pump queues every message.
    std::atomic<uint64_t> m_pumpBacklog{1};
    // Held by the one publisher making the pump's hand-off; the others queue.
    std::atomic<bool> m_handOffBusy{false};
    // How many publications in a row, each close behind the one before on
    // the same thread, may still be handed on by their publisher: past them
    // a burst is going on, which the pump's batches serve better.
    uint32_t m_quickHandOffs = 4; // changed by tests only, before start
    std::unique_ptr<Vek::ThreadPool> m_threadPool;

    std::mutex m_queueWarningMutex;
    uint64_t m_queueWarningThreshold = 100;
};

} // namespace Brevant
