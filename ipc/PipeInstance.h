#pragma once
// One connected end of the service's named pipe: a pipe handle opened for
// overlapped message-mode I/O, one worker thread that reads and writes on it,
// and the queues of messages waiting to be written. Used on both sides (the
// server's clients and the bus engine's connection). start, stop, the
// destructor come from the owner; queueMessage from any thread; both
// callbacks run on the worker.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "ipc/MoveVector.h"
#include "ipc/NamedPipeSystemAPI.h"
#include "win32/WinTypes.h"

namespace Brevant {

// The bytes that the connections of one user may hold together: queued for
// them or being written to them, not yet written. Shared by the instances of
// those connections, which take from it as they queue and give back as
// writes finish or messages are dropped; any thread.
class PipeQueueBudget {
public:
    PipeQueueBudget(DWORD userId, size_t limit) noexcept : m_userId(userId), m_limit(limit) {}
    PipeQueueBudget(const PipeQueueBudget&) = delete;
    PipeQueueBudget& operator=(const PipeQueueBudget&) = delete;

    DWORD userId() const noexcept { return m_userId; }
    size_t limit() const noexcept { return m_limit; }
    // Takes `bytes` when the total stays within the limit; false, taking
    // nothing, when it would pass it.
    bool take(size_t bytes) noexcept;
    void give(size_t bytes) noexcept;
    size_t held() const noexcept { return m_held.load(); }

private:
    const DWORD m_userId;
    const size_t m_limit;
    std::atomic<size_t> m_held{0};
};

class PipeInstance : public std::enable_shared_from_this<PipeInstance> {
public:
    // Called with each complete message received.
    using MessageCallback = std::function<void(MoveVector<unsigned char> message)>;
    // Called once when the worker ends.
    using DisconnectCallback = std::function<void()>;

    static constexpr DWORD kReadBufferSize = 4096;
    // How long queued messages may take to be written after stop before the
    // worker gives up on them, cancels its I/O and ends: a peer that stopped
    // reading must not hold its owner.
    static constexpr DWORD kStopDrainTimeoutMs = 5000;

    // Owns `pipe` from here on (closed by the destructor).
    PipeInstance(std::shared_ptr<NamedPipeSystemAPI> systemAPI, HANDLE pipe, MessageCallback messageCallback,
                 DisconnectCallback disconnectCallback);
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;
    // Stops, then disconnects and closes the pipe. When the last reference
    // goes on the worker itself (inside a callback) the worker is not joined:
    // it ends on its own right after.
    virtual ~PipeInstance();

    // Once per instance. MODULE_STATUS_INVALID_STATE for a null or invalid
    // handle (no thread started); UNSUCCESSFUL when an event cannot be made.
    virtual MODULE_STATUS start();
    // Lets the worker write what is queued (at most kStopDrainTimeoutMs),
    // then joins it. Success when not started.
    virtual MODULE_STATUS stop();
    // The first half of stop, without the join: an owner of many instances
    // begins every drain before it waits for the first, so peers that do not
    // read hold it for one drain limit in all. stop then joins.
    void beginStop();
    // The most bytes this connection may hold, queued or being written and
    // not yet written (unbounded unless set), and the budget of its user that
    // those bytes count against too (none: no such bound). A message that
    // would pass either drops the connection instead, except one that is
    // longer than the connection's own bound by itself: that message is
    // refused as too large and the connection stays. Before start.
    void setQueueLimit(size_t bytes, std::shared_ptr<PipeQueueBudget> userBudget = nullptr);
    // Copies the message into the priority queue (lowPriority false) or the
    // message queue (true). INVALID_STATE after stop; INVALID_PARAMETER,
    // with a Warning, for a message longer than a pipe carries or than the
    // connection's own bound (nothing else changes); NO_MEMORY when a queue
    // limit would be passed: the queues are emptied, a Warning logged and
    // the worker ends as on a failed write (the disconnect callback follows);
    // NO_MEMORY again for every message after that.
    virtual MODULE_STATUS queueMessage(const std::vector<unsigned char>& message, const bool& lowPriority);

protected:
    // The worker's body.
    virtual void run() = 0;

    // The read/write loop on the worker; returns when the pipe fails, the
    // owner stops it or the owner let go of the instance inside a callback.
    void readWriteLoop();
    // Calls the disconnect callback (once) on the worker.
    void notifyDisconnected();
    HANDLE pipeHandle() const { return m_pipe; }

private:
    MODULE_STATUS startRead();
    // `ownerLetGo`: the message callback dropped the owner's last reference.
    MODULE_STATUS processRead(bool& ownerLetGo);
    // Logs why a read ended the connection (a Warning when the pipe layer
    // ended it on a rule) and answers UNSUCCESSFUL.
    MODULE_STATUS readEnded(DWORD error);
    // Both with m_queueLock held. startWrite takes every queued message (at
    // most a gathered write's worth), priority queue first, into one write.
    // A failure recorded by a caller's write makes startWrite answer that
    // failure, so the worker ends as it would have after starting the write
    // itself. `completedAtOnce`: the write went out whole inside the call.
    MODULE_STATUS startWrite();
    MODULE_STATUS startWrite(bool& completedAtOnce);
    MODULE_STATUS processWrite();
    // On queueMessage's thread, with m_queueLock held: starts the next write
    // when the loop runs and none is pending, as the worker would.
    void startWriteFromCaller();
    // With m_queueLock held: a queue limit is passed. Empties the queues
    // into `dropped` (freed by the caller once it lets go of the lock) and
    // ends the worker.
    void dropForLimit(std::deque<std::vector<unsigned char>> (&dropped)[2]);
    // With m_queueLock held: `bytes` this connection held are gone.
    void releaseHeld(size_t bytes) noexcept;
    // Calls a callback while holding a reference to this instance; true when
    // that reference was the last one (the owner let go inside the callback).
    template <class Call> bool callHoldingSelf(Call&& call);
    void workerMain();

    std::shared_ptr<NamedPipeSystemAPI> m_systemAPI;
    HANDLE m_pipe;
    MessageCallback m_messageCallback;
    DisconnectCallback m_disconnectCallback;
    std::atomic<bool> m_stopping{false};
    HANDLE m_stopEvent = nullptr;
    Halvard::OwnedThread m_worker;

    std::mutex m_queueLock;
    // Guarded by m_queueLock:
    std::deque<std::vector<unsigned char>> m_messageQueue;
    std::deque<std::vector<unsigned char>> m_priorityQueue;
    size_t m_queuedBytes = 0; // in both queues
    // What the connection may hold: queued bytes and those of the write in
    // progress (m_outgoingBytes) until it finishes.
    size_t m_queueLimit = SIZE_MAX;
    std::shared_ptr<PipeQueueBudget> m_userBudget;
    // The messages of the write in progress, in the order they go out, and
    // their parts as the write takes them.
    std::vector<std::vector<unsigned char>> m_outgoingMessages;
    std::vector<PLATFORM_PIPE_MESSAGE> m_outgoingParts;
    size_t m_outgoingBytes = 0;
    bool m_writePending = false;
    OVERLAPPED m_writeOverlapped{};
    // The loop runs and owns its events: callers may start writes.
    bool m_loopRunning = false;
    // A write a caller failed to start; the worker ends on it.
    MODULE_STATUS m_callerWriteFailure = MODULE_STATUS_SUCCESS;

    HANDLE m_queueEvent = nullptr; // written under m_queueLock by start
    unsigned char m_readBuffer[kReadBufferSize];
    std::vector<unsigned char> m_incomingMessage;
    std::atomic<bool> m_started{false};
    // Serialises joins of m_worker by the owner's threads.
    std::mutex m_joinLock;

    // Worker only:
    bool m_readPending = false;
    OVERLAPPED m_readOverlapped{};
    // The clock point by which the drain after stop must end (set by stop).
    std::atomic<uint64_t> m_drainDeadline{UINT64_MAX};
    // The worker's own reference when the owner let go inside a callback;
    // dropped as the worker's very last step.
    std::shared_ptr<PipeInstance> m_lastReference;
};

} // namespace Brevant
