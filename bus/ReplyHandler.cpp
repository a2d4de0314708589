#include "bus/ReplyHandler.h"

// Lock rules. m_mutex guards the table only: reply functions are taken out of
// the table under it and called after it is released, under m_callbackMutex,
// which keeps the engine's reply callbacks one at a time. So a reply callback
// may call back into the engine (request -> add, releaseReplyCallback, a
// publish) on its own thread without finding a mutex it already holds.
//
// The worker's timed wait goes through the process clock: a test moves the
// clock past a deadline and the worker wakes at once.

#include <algorithm>
#include <climits>
#include <exception>
#include <system_error>

#include "diagnostics/Logging.h"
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
    stopTimeoutWorker();
    if (m_worker.joinable()) {
        // Destroyed on its own worker: nothing can wait for it. The engine
        // never lets that happen (its owner hands the teardown of an engine
        // released on an engine thread to another thread).
        m_worker.detach();
    }
}

int64_t ReplyHandler::unbiasedMilliseconds() {
    ULONGLONG unbiased = 0;
    QueryUnbiasedInterruptTime(&unbiased);
    return static_cast<int64_t>(unbiased / 10000);
}

uint32_t ReplyHandler::add(const ReplyKey& key, ReplyFunction replyFunction, int64_t deadline) {
    if (!replyFunction) {
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Warning)) {
            ETWLogging::Log(ETWLogging::Warning, kLogSource, L"Brevant::internal::ReplyHandler::add", __LINE__,
                            L"Null callback passed in - returning MODULE_STATUS_INVALID_PARAMETER for messageId");
        }
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto [position, inserted] = m_pending.try_emplace(key);
        if (!inserted) {
            if (ETWLogging::IsLogLevelEnabled(ETWLogging::Warning)) {
                ETWLogging::Log(ETWLogging::Warning, kLogSource, L"Brevant::internal::ReplyHandler::add",
                                __LINE__, L"Callback for messageId already exists - returning an error.");
            }
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        position->second.deadline = deadline;
        position->second.replyFunction = std::move(replyFunction);
        ++m_signals;
    }
    m_changed.notify_all();
    return MODULE_STATUS_SUCCESS;
}

void ReplyHandler::arm(const ReplyKey& key) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto position = m_pending.find(key);
        if (position == m_pending.end()) {
            return; // already answered
        }
        position->second.armed = true;
        ++m_signals;
    }
    m_changed.notify_all();
}

uint32_t ReplyHandler::remove(const ReplyKey& key) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.erase(key) != 0 ? MODULE_STATUS_SUCCESS : MODULE_STATUS_NOT_FOUND;
}

uint32_t ReplyHandler::callAndRemove(const ReplyKey& key, const std::shared_ptr<Message>& reply) {
    ReplyFunction replyFunction;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto position = m_pending.find(key);
        if (position == m_pending.end()) {
            if (ETWLogging::IsLogLevelEnabled(ETWLogging::Warning)) {
                ETWLogging::Log(ETWLogging::Warning, kLogSource, L"Brevant::internal::ReplyHandler::callAndRemove",
                                __LINE__, L"Reply not delivered. Message ID not found . Returning.");
            }
            return MODULE_STATUS_NOT_FOUND;
        }
        replyFunction = std::move(position->second.replyFunction);
        m_pending.erase(position);
    }
    const uint32_t result = callReplyFunction(replyFunction, reply, MODULE_STATUS_SUCCESS);
    if (reply && isTraceEnabled()) {
        messageTrace(L"Stanlow::ReplyHasBeenDelivered", reply->getHeader());
    }
    return result;
}

uint32_t ReplyHandler::callReplyFunction(const ReplyFunction& replyFunction, const std::shared_ptr<Message>& reply,
                                         uint32_t status) {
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
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Normal)) {
            ETWLogging::Log(ETWLogging::Normal, kLogSource, L"Brevant::internal::ReplyHandler::startTimeoutWorker",
                            __LINE__, L"The timeout thread is already running - exiting.");
        }
        return MODULE_STATUS_INVALID_STATE;
    }
    m_running.store(true);
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_worker = std::thread([this] { timeoutWorker(); });
        m_workerId = m_worker.get_id();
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
        onWorker = m_workerId != std::thread::id() && m_workerId == std::this_thread::get_id();
    }
    m_changed.notify_all();
    if (onWorker) {
        // Stopped from a time-out call: the worker cannot wait for itself; it
        // sees running cleared and ends when the call returns, and the next
        // stop from another thread (at the latest the destructor) joins it.
        return;
    }
    const std::lock_guard<std::mutex> control(m_workerControlMutex);
    if (!m_worker.joinable()) {
        return;
    }
    m_worker.join();
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_workerId = std::thread::id();
}

bool ReplyHandler::isTimeoutWorkerThread() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_workerId != std::thread::id() && m_workerId == std::this_thread::get_id();
}

size_t ReplyHandler::pendingCount() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

int64_t ReplyHandler::processExpired(std::unique_lock<std::mutex>& lock, std::vector<ReplyFunction>& expired) {
    (void)lock;
    const int64_t now = unbiasedMilliseconds();
    int64_t earliest = INT64_MAX;
    for (auto position = m_pending.begin(); position != m_pending.end();) {
        PendingReply& entry = position->second;
        if (!entry.armed) {
            ++position;
            continue;
        }
        if (entry.deadline <= now) {
            expired.push_back(std::move(entry.replyFunction));
            position = m_pending.erase(position);
            continue;
        }
        earliest = std::min(earliest, entry.deadline);
        ++position;
    }
    return earliest;
}

int64_t ReplyHandler::timeUntil(int64_t deadline) {
    const int64_t left = deadline - unbiasedMilliseconds();
    return left > 0 ? left : 0;
}

void ReplyHandler::timeoutWorker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running.load()) {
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
            if (ETWLogging::IsLogLevelEnabled(ETWLogging::Error)) {
                ETWLogging::Log(ETWLogging::Error, kLogSource, L"Brevant::internal::ReplyHandler::timeoutWorker",
                                __LINE__, L"Could not collect the expired requests: %hs", error.what());
            }
            const uint64_t signals = m_signals;
            Platform::Clock::waitUntil(m_changed, lock, Platform::Clock::deadlineAfterMs(kRetryAfterFailureMs),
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
        if (earliest == INT64_MAX) {
            m_changed.wait(lock, signalled);
            continue;
        }
        const int64_t wait = timeUntil(earliest);
        if (wait > 0) {
            Platform::Clock::waitUntil(m_changed, lock, Platform::Clock::deadlineAfterMs(static_cast<uint64_t>(wait)),
                                       signalled);
        }
    }
}

} // namespace Brevant::internal
