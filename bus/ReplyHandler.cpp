#include "bus/ReplyHandler.h"

// Lock rules. m_mutex guards the table only: reply functions are taken out of
// the table under it and called after it is released, under m_callbackMutex,
// which keeps the engine's reply callbacks one at a time. So a reply callback
// may call back into the engine (request -> add, releaseReplyCallback, a
// publish) on its own thread without finding a mutex it already holds.
//
// The armed entries are also kept in an index by deadline. The worker sleeps
// until the earliest one and is woken only by an entry armed with an earlier
// deadline (or by stop): with many requests in flight, adding, arming and
// answering them neither wakes it nor makes it look at every entry.
//
// The worker's timed wait goes through the process clock: a test moves the
// clock past a deadline and the worker wakes at once.

#include <algorithm>
#include <climits>
#include <exception>
#include <system_error>

#include "diagnostics/Logging.h"
#include "foundation/BlockingQueue.h"
#include "foundation/ModuleStatus.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"

namespace Brevant::internal {

namespace {

constexpr const wchar_t* kLogSource = L"ReplyHandler";
// The worker's pause after it failed to collect the expired requests.
constexpr uint64_t kRetryAfterFailureMs = 100;

} // namespace

ReplyKey makeReplyKey(const uint8_t (&id)[kMessageIdSize]) {
    return ReplyKey(reinterpret_cast<const char*>(id), kMessageIdSize);
}

ReplyHandler::ReplyHandler() = default;

ReplyHandler::~ReplyHandler() {
    // Destroyed on its own worker, stop cannot join and the member detaches
    // the worker. The engine never lets that happen (its owner hands the
    // teardown of an engine released on an engine thread to another thread).
    stopTimeoutWorker();
}

int64_t ReplyHandler::unbiasedMilliseconds() {
    ULONGLONG unbiased = 0;
    QueryUnbiasedInterruptTime(&unbiased);
    return static_cast<int64_t>(unbiased / 10000);
}

uint32_t ReplyHandler::add(const ReplyKey& key, ReplyFunction replyFunction, int64_t deadline) {
    if (!replyFunction) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Null callback passed in - returning MODULE_STATUS_INVALID_PARAMETER for messageId");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    {
        // Held for a few instructions by every requester and every worker
        // with a reply: trying before sleeping spares the holder a wake-up.
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        Vek::lockSpinning(lock);
        const auto [position, inserted] = m_pending.try_emplace(key);
        if (!inserted) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Callback for messageId already exists - returning an error.");
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        position->second.deadline = deadline;
        position->second.replyFunction = std::move(replyFunction);
        // Not armed yet, so nothing for the worker to wait for.
    }
    return MODULE_STATUS_SUCCESS;
}

void ReplyHandler::arm(const ReplyKey& key) {
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        Vek::lockSpinning(lock);
        const auto position = m_pending.find(key);
        if (position == m_pending.end() || position->second.armed) {
            return; // already answered, or armed before
        }
        PendingReply& entry = position->second;
        // Inserted at the end of its equal deadlines: entries due at the same
        // moment time out in the order they were armed.
        entry.indexed = m_deadlines.emplace(entry.deadline, &position->first);
        entry.armed = true;
        if (entry.deadline >= m_workerWakesAt) {
            return; // the worker wakes in time for it anyway
        }
        ++m_signals;
    }
    m_changed.notify_all();
}

ReplyHandler::ErasedEntry ReplyHandler::eraseLocked(PendingTable::iterator position) {
    ErasedEntry erased;
    if (position->second.armed) {
        erased.indexNode = m_deadlines.extract(position->second.indexed);
    }
    erased.tableNode = m_pending.extract(position);
    return erased;
}

uint32_t ReplyHandler::remove(const ReplyKey& key) {
    ErasedEntry erased; // freed after the mutex is released
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto position = m_pending.find(key);
    if (position == m_pending.end()) {
        return MODULE_STATUS_NOT_FOUND;
    }
    erased = eraseLocked(position);
    return MODULE_STATUS_SUCCESS;
}

uint32_t ReplyHandler::callAndRemove(const ReplyKey& key, const std::shared_ptr<Message>& reply) {
    ReplyFunction replyFunction;
    ErasedEntry erased; // freed after the mutex is released
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        Vek::lockSpinning(lock);
        const auto position = m_pending.find(key);
        if (position == m_pending.end()) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Reply not delivered. Message ID not found . Returning.");
            return MODULE_STATUS_NOT_FOUND;
        }
        replyFunction = std::move(position->second.replyFunction);
        erased = eraseLocked(position);
    }
    const uint32_t result = callReplyFunction(replyFunction, reply, MODULE_STATUS_SUCCESS);
    if (reply && isTraceEnabled()) {
        messageTrace(L"Stanlow::ReplyHasBeenDelivered", reply->getHeader());
    }
    return result;
}

uint32_t ReplyHandler::callReplyFunction(const ReplyFunction& replyFunction,
                                         const std::shared_ptr<Message>& reply, uint32_t status) {
    const std::lock_guard<std::mutex> callbacks(m_callbackMutex);
    try {
        return replyFunction(reply, status);
    } catch (...) {
        // The engine's reply functions run the C callback inside its guard;
        // nothing thrown here may end the worker or a pool thread.
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t ReplyHandler::startTimeoutWorker() {
    const std::lock_guard<std::mutex> control(m_workerControlMutex);
    if (m_running.load() || m_worker.joinable()) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"The timeout thread is already running - exiting.");
        return MODULE_STATUS_INVALID_STATE;
    }
    m_running.store(true);
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_worker.start([this] { timeoutWorker(); });
    } catch (const std::system_error&) {
        m_running.store(false);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

void ReplyHandler::stopTimeoutWorker() {
    bool onWorker = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_running.store(false);
        ++m_signals;
        onWorker = m_worker.isCurrentThread();
    }
    m_changed.notify_all();
    if (onWorker) {
        // Stopped from a time-out call: the worker cannot wait for itself; it
        // sees running cleared and ends when the call returns, and the next
        // stop from another thread (at the latest the destructor) joins it.
        return;
    }
    const std::lock_guard<std::mutex> control(m_workerControlMutex);
    m_worker.join();
}

bool ReplyHandler::isTimeoutWorkerThread() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_worker.isCurrentThread();
}

size_t ReplyHandler::pendingCount() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

int64_t ReplyHandler::processExpired(std::unique_lock<std::mutex>& lock,
                                     std::vector<ReplyFunction>& expired) {
    (void)lock;
    const int64_t now = unbiasedMilliseconds();
    // Only armed entries are in the index, so an entry whose request was
    // never published is never looked at here.
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const auto position = m_pending.find(*m_deadlines.begin()->second);
        // Room first: when that fails, nothing has left the table yet.
        if (expired.size() == expired.capacity()) {
            expired.reserve(std::max<size_t>(8, 2 * expired.capacity()));
        }
        expired.push_back(std::move(position->second.replyFunction));
        (void)eraseLocked(position);
    }
    return m_deadlines.empty() ? INT64_MAX : m_deadlines.begin()->first;
}

int64_t ReplyHandler::timeUntil(int64_t deadline) {
    const int64_t left = deadline - unbiasedMilliseconds();
    return left > 0 ? left : 0;
}

void ReplyHandler::timeoutWorker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running.load()) {
        m_workerWakesAt = INT64_MIN; // looking at the index now: nobody needs to wake it
        std::vector<ReplyFunction> expired;
        int64_t earliest = INT64_MAX;
        try {
            earliest = processExpired(lock, expired);
        } catch (const std::exception& error) {
            // Out of memory while collecting: nothing may leave the thread
            // (it would end the process). The entries still in the table are
            // tried again after a pause, or at the next change.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not collect the expired requests: %hs",
                                error.what());
            if (!expired.empty()) {
                // Those collected before the failure have left the table:
                // their time-outs are called now, not dropped.
                lock.unlock();
                for (const ReplyFunction& replyFunction : expired) {
                    (void)callReplyFunction(replyFunction, nullptr, MODULE_STATUS_TIMEOUT);
                }
                expired.clear();
                lock.lock();
            }
            const uint64_t signals = m_signals;
            m_workerWakesAt = unbiasedMilliseconds() + static_cast<int64_t>(kRetryAfterFailureMs);
            Platform::Clock::waitUntil(m_changed, lock,
                                       Platform::Clock::deadlineAfterMs(kRetryAfterFailureMs),
                                       [this, signals] { return !m_running.load() || m_signals != signals; });
            continue;
        }
        if (!expired.empty()) {
            lock.unlock();
            for (const ReplyFunction& replyFunction : expired) {
                // The result of a time-out call is not used.
                (void)callReplyFunction(replyFunction, nullptr, MODULE_STATUS_TIMEOUT);
            }
            expired.clear();
            lock.lock();
            continue; // the table may have changed meanwhile
        }
        const uint64_t signals = m_signals;
        const auto signalled = [this, signals] { return !m_running.load() || m_signals != signals; };
        m_workerWakesAt = earliest;
        if (earliest == INT64_MAX) {
            m_changed.wait(lock, signalled);
            continue;
        }
        // The wait's clock is read before the entries' clock: a clock that
        // moves between the two reads then makes the wait end early (the loop
        // looks again), never late.
        const Platform::Clock::TimePoint waitStart = Platform::Clock::now();
        const int64_t wait = timeUntil(earliest);
        if (wait > 0) {
            Platform::Clock::waitUntil(m_changed, lock, waitStart + static_cast<uint64_t>(wait), signalled);
        }
    }
}

} // namespace Brevant::internal
