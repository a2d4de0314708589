#include "ipc/PipeInstance.h"

// One worker per instance drives all of its I/O: it waits on the read event,
// the write event, the queue event and the stop event, in that order, and at
// most one read and one write are outstanding. Owners queue from any thread
// under the queue lock; the worker takes the same lock around starting and
// finishing writes.
//
// Writes from the caller: while the loop runs and no write is pending, the
// thread that queues a message starts the write itself, under the queue lock
// and exactly as the worker would (priority queue first), so a message leaves
// without waiting for the worker to wake. Messages queued while a write is
// out (the peer reads slower than we write) go together in the next one: one
// gathered write, one system call, for all of them. A write that goes out whole at once
// is finished there too. One that stays pending is the worker's to finish:
// its wait only polls the socket of a write attached before the wait began,
// so the caller raises the queue event to make the worker wait again with it.
// A write the caller fails to start is recorded, and the worker, woken the
// same way, ends on it with the line it logs for its own failed starts.
//
// Stopping: stop() sets a drain deadline on the process clock, raises the
// stop flag and event, and joins. The worker keeps writing what is queued
// until the queues are empty or the deadline passes, then cancels its I/O and
// ends, so a peer that stopped reading holds its owner for at most
// kStopDrainTimeoutMs.
//
// Lifetime on the worker: every callback runs while the worker holds a
// reference to the instance. When that reference turns out to be the last
// one (the owner let go inside the callback), the worker ends its loop and
// drops the reference as its very last step: the destructor then runs on the
// worker, which it recognises and detaches from instead of joining itself.
#include <exception>
#include <system_error>
#include <utility>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"PipeInstance";

} // namespace

bool PipeQueueBudget::take(size_t bytes) noexcept {
    size_t held = m_held.load();
    do {
        if (bytes > m_limit || held > m_limit - bytes) {
            return false;
        }
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    return true;
}

void PipeQueueBudget::give(size_t bytes) noexcept {
    m_held.fetch_sub(bytes);
}

PipeInstance::PipeInstance(std::shared_ptr<NamedPipeSystemAPI> systemAPI, HANDLE pipe,
                           MessageCallback messageCallback, DisconnectCallback disconnectCallback)
    : m_systemAPI(systemAPI ? std::move(systemAPI) : std::make_shared<NamedPipeSystemAPI>()), m_pipe(pipe),
      m_messageCallback(std::move(messageCallback)), m_disconnectCallback(std::move(disconnectCallback)) {}

PipeInstance::~PipeInstance() {
    // On the worker itself (the last reference went there) stop leaves the
    // thread alone, and the member detaches it: it ends right after this
    // destructor returns.
    stop();
    if (m_pipe != INVALID_HANDLE_VALUE && m_pipe != nullptr) {
        ULONG processId = 0;
        m_systemAPI->GetNamedPipeClientProcessId(m_pipe, &processId);
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Disconnecting from process: %lu.",
                            static_cast<DWORD>(processId));
        m_systemAPI->DisconnectNamedPipe(m_pipe);
        m_systemAPI->CloseHandle(m_pipe);
    }
    if (m_queueEvent != nullptr) {
        m_systemAPI->CloseHandle(m_queueEvent);
    }
    if (m_stopEvent != nullptr) {
        m_systemAPI->CloseHandle(m_stopEvent);
    }
    std::lock_guard<std::mutex> lock(m_queueLock);
    releaseHeld(m_queuedBytes + m_outgoingBytes);
}

MODULE_STATUS PipeInstance::start() {
    if (m_pipe == nullptr || m_pipe == INVALID_HANDLE_VALUE) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start pipe instance. Invalid pipe handle. Handle: %p", m_pipe);
        return MODULE_STATUS_INVALID_STATE;
    }
    if (m_started || m_stopping || m_stopEvent != nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start pipe instance. It was started before. Handle: %p", m_pipe);
        return MODULE_STATUS_INVALID_STATE;
    }
    if (!m_messageCallback || !m_disconnectCallback) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start pipe instance. A callback is empty. Handle: %p", m_pipe);
        return MODULE_STATUS_INVALID_STATE;
    }
    HANDLE queueEvent = m_systemAPI->CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (queueEvent == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create write queue event. Error code: %lu.",
                            m_systemAPI->GetLastError());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queueEvent = queueEvent;
        // Messages queued before start get written as soon as the loop runs.
        if (!m_priorityQueue.empty() || !m_messageQueue.empty()) {
            m_systemAPI->SetEvent(m_queueEvent);
        }
    }
    m_stopEvent = m_systemAPI->CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_stopEvent == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create stop event. Error code: %lu.",
                            m_systemAPI->GetLastError());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    try {
        m_worker.start([this] { workerMain(); });
    } catch (const std::system_error& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start pipe instance. No worker thread: %hs. Handle: %p", error.what(),
                            m_pipe);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_started = true;
    return MODULE_STATUS_SUCCESS;
}

void PipeInstance::beginStop() {
    if (m_started.exchange(false)) {
        m_drainDeadline = Platform::Clock::deadlineAfter(kStopDrainTimeoutMs);
        m_stopping = true;
        if (!m_systemAPI->SetEvent(m_stopEvent)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                ETWLogging::LoggedAs{L"Brevant::PipeInstance::stop"},
                                L"Failed to raise stop event. Error code: %lu.", m_systemAPI->GetLastError());
        }
    }
}

MODULE_STATUS PipeInstance::stop() {
    beginStop();
    // On the worker (a callback that stopped its own instance, or the last
    // reference dropped there) there is nothing to join: it ends by itself.
    if (!m_worker.isCurrentThread()) {
        std::lock_guard<std::mutex> lock(m_joinLock);
        m_worker.join();
    }
    return MODULE_STATUS_SUCCESS;
}

void PipeInstance::setQueueLimit(size_t bytes, std::shared_ptr<PipeQueueBudget> userBudget) {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queueLimit = bytes;
    m_userBudget = std::move(userBudget);
}

void PipeInstance::releaseHeld(size_t bytes) noexcept {
    if (m_userBudget && bytes != 0) {
        m_userBudget->give(bytes);
    }
}

void PipeInstance::dropForLimit(std::deque<std::vector<unsigned char>> (&dropped)[2]) {
    dropped[0].swap(m_messageQueue);
    dropped[1].swap(m_priorityQueue);
    releaseHeld(m_queuedBytes);
    m_queuedBytes = 0;
    m_callerWriteFailure = MODULE_STATUS_NO_MEMORY;
    if (m_queueEvent != nullptr) {
        m_systemAPI->SetEvent(m_queueEvent);
    }
}

MODULE_STATUS PipeInstance::queueMessage(const std::vector<unsigned char>& message, const bool& lowPriority) {
    if (m_stopping) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Tried to queue message after stop.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // One write carries one message, no longer than a pipe carries. One
    // longer than the connection may hold can never be queued, however fast
    // the peer reads: it is refused, and the peer keeps its connection.
    size_t queueLimit = SIZE_MAX;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        queueLimit = m_queueLimit;
    }
    if (message.size() > PLATFORM_PIPE_MAX_MESSAGE_SIZE || message.size() > queueLimit) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Tried to queue a message too large for the pipe. Size: %llu.",
                            static_cast<unsigned long long>(message.size()));
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::vector<unsigned char> copy(message);
    std::deque<std::vector<unsigned char>> dropped[2];
    std::unique_lock<std::mutex> lock(m_queueLock);
    if (m_callerWriteFailure == MODULE_STATUS_NO_MEMORY) {
        return MODULE_STATUS_NO_MEMORY; // dropped for a limit already: it takes nothing more
    }
    // A peer that does not read must not grow its owner without end: it is
    // dropped, and what was queued for it is given back at once (the write
    // in progress once the worker has cancelled it).
    const bool logDrop = m_callerWriteFailure == MODULE_STATUS_SUCCESS;
    const size_t held = m_queuedBytes + m_outgoingBytes;
    if (copy.size() > m_queueLimit || held > m_queueLimit - copy.size()) {
        if (logDrop) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"More than %llu bytes queued for the peer. Dropping the connection.",
                                static_cast<unsigned long long>(m_queueLimit));
        }
        dropForLimit(dropped);
        lock.unlock();
        return MODULE_STATUS_NO_MEMORY;
    }
    if (m_userBudget && !m_userBudget->take(copy.size())) {
        if (logDrop) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"More than %llu bytes queued for the connections of user %lu. Dropping the connection.",
                static_cast<unsigned long long>(m_userBudget->limit()), m_userBudget->userId());
        }
        dropForLimit(dropped);
        lock.unlock();
        return MODULE_STATUS_NO_MEMORY;
    }
    auto& queue = lowPriority ? m_messageQueue : m_priorityQueue;
    const bool wasEmpty = queue.empty();
    m_queuedBytes += copy.size();
    queue.push_back(std::move(copy));
    if (m_loopRunning && !m_writePending && m_callerWriteFailure == MODULE_STATUS_SUCCESS) {
        startWriteFromCaller();
        return MODULE_STATUS_SUCCESS;
    }
    if (wasEmpty && m_queueEvent != nullptr && !m_systemAPI->SetEvent(m_queueEvent)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to raise queue event. Error code: %lu.",
                            m_systemAPI->GetLastError());
    }
    return MODULE_STATUS_SUCCESS;
}

void PipeInstance::startWriteFromCaller() {
    static constexpr const wchar_t* kFunction = L"Brevant::PipeInstance::queueMessage";
    bool completedAtOnce = false;
    const MODULE_STATUS status = startWrite(completedAtOnce);
    bool wakeWorker = false;
    if (status != MODULE_STATUS_SUCCESS) {
        m_callerWriteFailure = status;
        wakeWorker = true;
    } else if (completedAtOnce && processWrite() == MODULE_STATUS_SUCCESS) {
        // Finished here: the event the completion set would only wake the
        // worker for nothing. Anything older still queued is the worker's.
        m_systemAPI->ResetEvent(m_writeOverlapped.hEvent);
        wakeWorker = !m_priorityQueue.empty() || !m_messageQueue.empty();
    } else {
        // Pending, or finished with a failure the worker reports once it
        // handles the write event: either way the worker must wait again,
        // now with the write event.
        wakeWorker = true;
    }
    if (wakeWorker && !m_systemAPI->SetEvent(m_queueEvent)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Failed to raise queue event. Error code: %lu.", m_systemAPI->GetLastError());
    }
}

void PipeInstance::workerMain() {
    run();
    // May be the last reference: the instance is destroyed here, and nothing
    // below touches it.
    std::shared_ptr<PipeInstance> last = std::move(m_lastReference);
}

template <class Call> bool PipeInstance::callHoldingSelf(Call&& call) {
    std::shared_ptr<PipeInstance> self = weak_from_this().lock();
    std::exception_ptr failure;
    try {
        call();
    } catch (...) {
        failure = std::current_exception();
    }
    bool last = false;
    if (self && self.use_count() == 1) {
        m_lastReference = std::move(self);
        last = true;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return last;
}

void PipeInstance::notifyDisconnected() {
    callHoldingSelf([this] { m_disconnectCallback(); });
}

void PipeInstance::readWriteLoop() {
    HANDLE readEvent = m_systemAPI->CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (readEvent == nullptr) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to create event for ReadFile. Disconnecting pipe instance. Error code: %lu.",
            m_systemAPI->GetLastError());
        return;
    }
    HANDLE writeEvent = m_systemAPI->CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (writeEvent == nullptr) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to create event for WriteFile. Disconnecting pipe instance. Error code: %lu.",
            m_systemAPI->GetLastError());
        m_systemAPI->CloseHandle(readEvent);
        return;
    }
    m_readOverlapped = OVERLAPPED{};
    m_readOverlapped.hEvent = readEvent;
    m_readPending = false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_writeOverlapped = OVERLAPPED{};
        m_writeOverlapped.hEvent = writeEvent;
        m_writePending = false;
        m_loopRunning = true;
    }

    // Cancels what is outstanding and closes the events, however the loop ends.
    struct Cleanup {
        PipeInstance& instance;
        ~Cleanup() {
            NamedPipeSystemAPI& api = *instance.m_systemAPI;
            {
                // No caller starts a write from here on: the cancel below
                // catches the last one.
                std::lock_guard<std::mutex> lock(instance.m_queueLock);
                instance.m_loopRunning = false;
            }
            if (instance.m_pipe != nullptr) {
                DWORD transferred = 0;
                if (api.CancelIoEx(instance.m_pipe, &instance.m_readOverlapped)) {
                    api.GetOverlappedResult(instance.m_pipe, &instance.m_readOverlapped, &transferred, TRUE);
                }
                if (api.CancelIoEx(instance.m_pipe, &instance.m_writeOverlapped)) {
                    api.GetOverlappedResult(instance.m_pipe, &instance.m_writeOverlapped, &transferred, TRUE);
                }
            }
            std::lock_guard<std::mutex> lock(instance.m_queueLock);
            instance.m_readPending = false;
            instance.m_writePending = false;
            // Nothing will write the messages of the last write any more.
            instance.m_outgoingMessages.clear();
            instance.m_outgoingParts.clear();
            instance.releaseHeld(instance.m_outgoingBytes);
            instance.m_outgoingBytes = 0;
            api.CloseHandle(instance.m_readOverlapped.hEvent);
            api.CloseHandle(instance.m_writeOverlapped.hEvent);
            instance.m_readOverlapped.hEvent = nullptr;
            instance.m_writeOverlapped.hEvent = nullptr;
        }
    } cleanup{*this};

    MODULE_STATUS status = startRead();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Error starting read operation. Disconnecting. Error code: %lu.", status);
        return;
    }
    for (;;) {
        DWORD timeout = INFINITE;
        if (m_stopping) {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (m_priorityQueue.empty() && m_messageQueue.empty()) {
                return;
            }
            timeout = Platform::Clock::remaining(m_drainDeadline.load());
            if (timeout == 0) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Queued messages not written within %lu ms after stop. Dropping them.",
                                    kStopDrainTimeoutMs);
                return;
            }
        }
        // The write event only while a write is pending: a write finished by
        // the caller sets it too, and waking for that would be for nothing. A
        // caller whose write stays pending raises the queue event, so this
        // wait is made again with the write event in it.
        bool writePending = false;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            writePending = m_writePending;
        }
        const HANDLE all[] = {readEvent, writeEvent, m_queueEvent, m_stopEvent};
        const HANDLE withoutWrite[] = {readEvent, m_queueEvent, m_stopEvent};
        DWORD result = writePending ? m_systemAPI->WaitForMultipleObjects(4, all, FALSE, timeout)
                                    : m_systemAPI->WaitForMultipleObjects(3, withoutWrite, FALSE, timeout);
        if (!writePending && result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + 2) {
            ++result; // the index it has among all four
        }
        switch (result) {
        case WAIT_OBJECT_0: {
            bool ownerLetGo = false;
            status = processRead(ownerLetGo);
            if (status != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(
                    ETWLogging::Error, kLogSource,
                    L"Error processing read operation result. Disconnecting. Error code: %lu.", status);
                return;
            }
            if (ownerLetGo) {
                return;
            }
            status = startRead();
            if (status != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Error starting read operation. Disconnecting. Error code: %lu.",
                                    status);
                return;
            }
            break;
        }
        case WAIT_OBJECT_0 + 1: {
            std::lock_guard<std::mutex> lock(m_queueLock);
            status = processWrite();
            if (status != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(
                    ETWLogging::Error, kLogSource,
                    L"Error processing write operation result. Disconnecting. Error code: %lu.", status);
                return;
            }
            status = startWrite();
            if (status != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Error starting write operation. Disconnecting. Error code: %lu.",
                                    status);
                return;
            }
            break;
        }
        case WAIT_OBJECT_0 + 2: {
            std::lock_guard<std::mutex> lock(m_queueLock);
            status = startWrite();
            if (status != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Error starting write operation. Disconnecting. Error code: %lu.",
                                    status);
                return;
            }
            break;
        }
        case WAIT_OBJECT_0 + 3:
        case WAIT_TIMEOUT: // the drain deadline: checked at the top
            break;
        default:
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Error waiting for I/O operation. Disconnecting. Error code: %lu.",
                                m_systemAPI->GetLastError());
            return;
        }
    }
}

MODULE_STATUS PipeInstance::startRead() {
    if (m_readPending) {
        return MODULE_STATUS_SUCCESS;
    }
    DWORD bytesRead = 0;
    if (m_systemAPI->ReadFile(m_pipe, m_readBuffer, kReadBufferSize, &bytesRead, &m_readOverlapped)) {
        m_readPending = true; // taken up through the read event like any other
        return MODULE_STATUS_SUCCESS;
    }
    const DWORD error = m_systemAPI->GetLastError();
    switch (error) {
    case ERROR_IO_PENDING:
    case ERROR_MORE_DATA:
        m_readPending = true;
        return MODULE_STATUS_SUCCESS;
    case ERROR_BROKEN_PIPE:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_DATA:
        // The peer may be gone, or the pipe layer may have ended the
        // connection, before the read even starts: the same ending the
        // completion of a read reports.
        return readEnded(error);
    default:
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start asynchronous ReadFile operation. Error code: %lu.", error);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
}

MODULE_STATUS PipeInstance::processRead(bool& ownerLetGo) {
    if (!m_readPending) {
        return MODULE_STATUS_SUCCESS;
    }
    m_readPending = false;
    DWORD bytesRead = 0;
    const BOOL done = m_systemAPI->GetOverlappedResult(m_pipe, &m_readOverlapped, &bytesRead, FALSE);
    const DWORD error = done ? ERROR_SUCCESS : m_systemAPI->GetLastError();
    if (done || error == ERROR_MORE_DATA) {
        const DWORD count = bytesRead < kReadBufferSize ? bytesRead : kReadBufferSize;
        m_incomingMessage.insert(m_incomingMessage.end(), m_readBuffer, m_readBuffer + count);
        if (!done) {
            return MODULE_STATUS_SUCCESS; // the next read continues the same message
        }
        MoveVector<unsigned char> message(std::move(m_incomingMessage));
        m_incomingMessage = std::vector<unsigned char>();
        ownerLetGo = callHoldingSelf([this, &message] { m_messageCallback(std::move(message)); });
        return MODULE_STATUS_SUCCESS;
    }
    return readEnded(error);
}

MODULE_STATUS PipeInstance::readEnded(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Client disconnected. Error code: %lu.", error);
        break;
    case ERROR_ACCESS_DENIED: // the pipe layer ended the connection
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Message from a process other than the connected one. Disconnecting.");
        break;
    case ERROR_INVALID_DATA: // the pipe layer ended the connection
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Message longer than the limit of %u bytes. Disconnecting.",
                            static_cast<unsigned>(PLATFORM_PIPE_MAX_MESSAGE_SIZE));
        break;
    default:
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Read operation failed. Error code: %lu.",
                            error);
        break;
    }
    return MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS PipeInstance::startWrite() {
    bool completedAtOnce = false;
    return startWrite(completedAtOnce);
}

MODULE_STATUS PipeInstance::startWrite(bool& completedAtOnce) {
    completedAtOnce = false;
    if (m_callerWriteFailure != MODULE_STATUS_SUCCESS) {
        return m_callerWriteFailure;
    }
    if (m_writePending) {
        return MODULE_STATUS_SUCCESS;
    }
    if (m_priorityQueue.empty() && m_messageQueue.empty()) {
        m_systemAPI->ResetEvent(m_writeOverlapped.hEvent);
        return MODULE_STATUS_SUCCESS;
    }
    // What queued up while the last write was out goes in one call, in the
    // order single writes would have taken it.
    m_outgoingMessages.clear();
    m_outgoingParts.clear();
    m_outgoingBytes = 0;
    bool full = false;
    for (auto* from : {&m_priorityQueue, &m_messageQueue}) {
        while (!from->empty() && !full) {
            // The count of a write is a DWORD; a message left out waits for
            // the next write, and nothing queued after it goes before it.
            full = m_outgoingMessages.size() == PLATFORM_PIPE_MAX_GATHER ||
                   m_outgoingBytes + from->front().size() > UINT32_MAX;
            if (full) {
                break;
            }
            m_outgoingMessages.push_back(std::move(from->front()));
            from->pop_front();
            const std::vector<unsigned char>& message = m_outgoingMessages.back();
            m_outgoingParts.push_back(
                PLATFORM_PIPE_MESSAGE{message.data(), static_cast<DWORD>(message.size())});
            m_outgoingBytes += message.size();
        }
    }
    m_queuedBytes -= m_outgoingBytes;
    DWORD written = 0;
    if (m_systemAPI->PlatformWritePipeMessages(m_pipe, m_outgoingParts.data(),
                                               static_cast<DWORD>(m_outgoingParts.size()), &written,
                                               &m_writeOverlapped)) {
        m_writePending = true; // finished through the write event like any other
        completedAtOnce = true;
        return MODULE_STATUS_SUCCESS;
    }
    const DWORD error = m_systemAPI->GetLastError();
    if (error == ERROR_IO_PENDING) {
        m_writePending = true;
        return MODULE_STATUS_SUCCESS;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to start asynchronous WriteFile operation. Error code: %lu.", error);
    return MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS PipeInstance::processWrite() {
    if (!m_writePending) {
        return MODULE_STATUS_SUCCESS;
    }
    DWORD written = 0;
    if (m_systemAPI->GetOverlappedResult(m_pipe, &m_writeOverlapped, &written, FALSE) &&
        written == m_outgoingBytes) {
        m_writePending = false;
        m_outgoingMessages.clear();
        m_outgoingParts.clear();
        releaseHeld(m_outgoingBytes);
        m_outgoingBytes = 0;
        return MODULE_STATUS_SUCCESS;
    }
    ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Write operation failed. Error code: %lu.",
                        m_systemAPI->GetLastError());
    return MODULE_STATUS_UNSUCCESSFUL;
}

} // namespace Brevant
