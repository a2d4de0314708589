#pragma once
// The bus engine's pending requests: one entry per request under its message
// id, with a deadline on the unbiased clock and the function that hands the
// reply (or the time-out) to the requester. A worker thread calls the
// functions of the requests whose deadline passed with MODULE_STATUS_TIMEOUT.
//
// Reply functions run one at a time (a callback mutex of their own) and never
// under the table's mutex, so a reply function may make a request, release a
// reply callback or publish a reply without deadlocking the engine.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/OwnedThread.h"
#include "ipc/Message.h"
#include "ipc/MessageHeader.h"

namespace Brevant::internal {

// The 24 bytes of a request's messageId (a reply's correlationId).
using ReplyKey = std::string;

// Takes the reply (empty on a time-out) and its status; returns the
// requester's result.
using ReplyFunction = std::function<uint32_t(const std::shared_ptr<Message>& reply, uint32_t status)>;

// The armed entries by deadline, earliest first; each names its entry's key
// (a key inside the table's node, which stays where it is until erased).
using DeadlineIndex = std::multimap<int64_t, const ReplyKey*>;

struct PendingReply {
    int64_t deadline = 0; // milliseconds of the unbiased clock
    ReplyFunction replyFunction;
    // False until the request has been published: an entry whose publish
    // failed is removed again and must never see a time-out first.
    bool armed = false;
    // The entry's place in the deadline index; valid while armed.
    DeadlineIndex::iterator indexed;
};

ReplyKey makeReplyKey(const uint8_t (&id)[kMessageIdSize]);

class ReplyHandler {
public:
    ReplyHandler();
    // Stops and joins the worker; pending entries are dropped without a call.
    virtual ~ReplyHandler();
    ReplyHandler(const ReplyHandler&) = delete;
    ReplyHandler& operator=(const ReplyHandler&) = delete;

    // 0x80000008 for an empty function, 0x80000002 when the key is pending
    // already (the existing entry stays). The entry does not time out before
    // `arm` is called for it.
    virtual uint32_t add(const ReplyKey& key, ReplyFunction replyFunction, int64_t deadline);
    // Lets the entry time out from now on (its request was published).
    virtual void arm(const ReplyKey& key);
    // 0, or MODULE_STATUS_NOT_FOUND.
    virtual uint32_t remove(const ReplyKey& key);
    // The reply function's result, or MODULE_STATUS_NOT_FOUND (logged) when
    // the key is not pending (timed out, removed, or a second reply).
    virtual uint32_t callAndRemove(const ReplyKey& key, const std::shared_ptr<Message>& reply);

    // 0x800000FF when the worker runs already.
    virtual uint32_t startTimeoutWorker();
    // Joins the worker. On the worker's own thread (from a time-out call) it
    // only tells the worker to end; a later stop or the destructor joins it.
    virtual void stopTimeoutWorker();

    bool isTimeoutWorkerThread() const;
    size_t pendingCount() const;

    // Milliseconds of the unbiased clock (QueryUnbiasedInterruptTime / 10000).
    static int64_t unbiasedMilliseconds();

protected:
    // With m_mutex held: takes every armed entry whose deadline passed out of
    // the table into `expired`; gives the earliest deadline left, or INT64_MAX.
    virtual int64_t processExpired(std::unique_lock<std::mutex>& lock, std::vector<ReplyFunction>& expired);
    virtual int64_t timeUntil(int64_t deadline);
    virtual void timeoutWorker();

private:
    uint32_t callReplyFunction(const ReplyFunction& replyFunction, const std::shared_ptr<Message>& reply,
                               uint32_t status);

    using PendingTable = std::unordered_map<ReplyKey, PendingReply>;
    // An entry's nodes once out of the table and the index.
    struct ErasedEntry {
        DeadlineIndex::node_type indexNode;
        PendingTable::node_type tableNode;
    };
    // With m_mutex held: takes the entry out of the table and, when armed,
    // out of the deadline index; the caller frees the nodes, best after
    // releasing the mutex.
    ErasedEntry eraseLocked(PendingTable::iterator position);

    PendingTable m_pending;
    DeadlineIndex m_deadlines;         // the armed entries of m_pending
    mutable std::mutex m_mutex;        // guards the above, m_signals, m_workerWakesAt and starting m_worker
    std::condition_variable m_changed; // an earlier deadline armed, or the worker told to stop
    uint64_t m_signals = 0;            // counts the notifications of m_changed
    // The deadline the worker sleeps until (INT64_MAX: until told); INT64_MIN
    // while it is not sleeping, as it looks at the index again before it does.
    // Only an entry armed with an earlier deadline needs to wake it.
    int64_t m_workerWakesAt = INT64_MIN;
    std::atomic<bool> m_running{false};
    Halvard::OwnedThread m_worker;
    std::mutex m_workerControlMutex; // serialises start and stop of the worker

    // Held while a reply function runs: one at a time per engine. Never
    // taken together with m_mutex.
    std::mutex m_callbackMutex;
};

} // namespace Brevant::internal
