#pragma once
// What the pipe tests share: connected pipe pairs made through the platform
// in this process, blocking whole-message reads and writes on a raw end, an
// inbox that collects what an instance delivers, and a pipe system seam that
// forwards to the real one and injects the failures the system cannot
// produce on demand.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/NamedPipeSystemAPI.h"
#include "ipc/PipeInstance.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Pipes.h"
#include "win32/WinError.h"

namespace PipeTesting {

using Bytes = std::vector<unsigned char>;

inline std::wstring uniquePipeName() {
    static std::atomic<unsigned> counter{0};
    return L"\\\\.\\pipe\\tessaril_pipe_test_" + std::to_wstring(::getpid()) + L"_" +
           std::to_wstring(counter.fetch_add(1));
}

// A message whose bytes depend on its size and a seed, so a chunk out of
// place shows.
inline Bytes pattern(size_t size, unsigned seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 31 + seed * 7 + (i >> 12)) & 0xFF);
    }
    return bytes;
}

struct PipePair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

// A listening server instance of `name` as the service makes it (null DACL,
// message mode, overlapped).
inline HANDLE createServerInstance(const std::wstring& name) {
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &descriptor;
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            4096, 4096, 0, &attributes);
}

// Both ends of one connection, each overlapped and in message read mode.
inline PipePair makePipePair() {
    const std::wstring name = uniquePipeName();
    PipePair pair;
    pair.server = createServerInstance(name);
    if (pair.server == INVALID_HANDLE_VALUE) {
        return pair;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const BOOL connected = ConnectNamedPipe(pair.server, &overlapped);
    const DWORD error = connected ? ERROR_SUCCESS : GetLastError();
    pair.client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (error == ERROR_IO_PENDING) {
        DWORD transferred = 0;
        GetOverlappedResult(pair.server, &overlapped, &transferred, TRUE);
    }
    CloseHandle(event);
    if (pair.client != INVALID_HANDLE_VALUE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pair.client, &mode, nullptr, nullptr);
    }
    return pair;
}

// Blocks until one whole message has arrived on `pipe`; false with the last
// error set when the pipe failed first. `chunkSize` bounds each read.
inline bool readMessage(HANDLE pipe, Bytes& message, DWORD chunkSize = 65536) {
    message.clear();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Bytes chunk(chunkSize);
    bool whole = false;
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD count = 0;
        ReadFile(pipe, chunk.data(), chunkSize, &count, &overlapped);
        const BOOL done = GetOverlappedResult(pipe, &overlapped, &count, TRUE);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        if (done || error == ERROR_MORE_DATA) {
            message.insert(message.end(), chunk.begin(), chunk.begin() + count);
        }
        if (done) {
            whole = true;
            break;
        }
        if (error != ERROR_MORE_DATA) {
            CloseHandle(event);
            SetLastError(error);
            return false;
        }
    }
    CloseHandle(event);
    return whole;
}

// Reads just the first chunk of the next message (leaving the rest).
inline bool readChunk(HANDLE pipe, Bytes& chunk, DWORD chunkSize) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    chunk.assign(chunkSize, 0);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    ReadFile(pipe, chunk.data(), chunkSize, &count, &overlapped);
    const BOOL done = GetOverlappedResult(pipe, &overlapped, &count, TRUE);
    const bool ok = done || GetLastError() == ERROR_MORE_DATA;
    chunk.resize(ok ? count : 0);
    CloseHandle(event);
    return ok;
}

inline bool writeMessage(HANDLE pipe, const Bytes& message) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &count, &overlapped);
    const BOOL done = GetOverlappedResult(pipe, &overlapped, &count, TRUE);
    CloseHandle(event);
    return done && count == message.size();
}

// Collects what an instance delivers, for the test thread to wait on.
class Inbox {
public:
    // The callbacks share the inbox's state: a worker still inside one when
    // the test drops its inbox (an instance whose worker holds itself during
    // a callback ends after its owner let go) finds the state alive.
    Brevant::PipeInstance::MessageCallback messageCallback() {
        return [state = m_state](Brevant::MoveVector<unsigned char> message) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->messages.push_back(std::move(message));
            state->changed.notify_all();
        };
    }
    Brevant::PipeInstance::DisconnectCallback disconnectCallback() {
        return [state = m_state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->disconnects;
            state->changed.notify_all();
        };
    }
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->messages.size() >= count; });
    }
    bool waitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->disconnects > 0; });
    }
    std::vector<Bytes> messages() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->messages;
    }
    int disconnects() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->disconnects;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Bytes> messages;
        int disconnects = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Forwards to the real pipe calls; each knob injects one kind of failure the
// system will not produce on demand (an event that cannot be made, a wait
// that fails, a busy pipe, a refused mode change, an instance that cannot be
// created, a trust verdict, a process that cannot be opened).
class FaultyPipeAPI : public Brevant::NamedPipeSystemAPI {
public:
    // The nth CreateEventW call from now on (1-based) fails with 8; 0: none.
    std::atomic<int> failCreateEventCall{0};
    std::atomic<bool> failWaits{false};
    // A write fails at once with 232 (the pipe is being closed): a start
    // that fails while reads still work, which a real peer cannot arrange.
    std::atomic<bool> failWrites{false};
    // CreateFileW answers 231 this many times before forwarding.
    std::atomic<int> busyOpens{0};
    std::atomic<int> waitNamedPipeCalls{0};
    std::atomic<bool> failWaitNamedPipe{false};
    std::atomic<bool> failSetHandleState{false};
    // CreateNamedPipeW fails with 5 this many times before forwarding.
    std::atomic<int> failCreateNamedPipe{0};
    std::atomic<bool> failOpenProcess{false};
    std::atomic<bool> failImagePath{false};
    // The user ids the next clients are taken to run as, in order (then the
    // real one): other users' clients without other users' processes.
    void nextClientUsers(std::vector<DWORD> users) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clientUsers.assign(users.begin(), users.end());
    }
    BOOL PlatformGetNamedPipeClientUserId(HANDLE pipe, PDWORD clientUserId) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_clientUsers.empty() && clientUserId != nullptr) {
                *clientUserId = m_clientUsers.front();
                m_clientUsers.erase(m_clientUsers.begin());
                return TRUE;
            }
        }
        return NamedPipeSystemAPI::PlatformGetNamedPipeClientUserId(pipe, clientUserId);
    }
    // 0xFFFFFFFF forwards; else the verdict VerifyProcessTrust answers.
    std::atomic<DWORD> trustVerdict{0xFFFFFFFFu};
    // This many checks from now on wait inside VerifyProcessTrust until
    // releaseHeldChecks: a check that takes as long as the test wants,
    // which no real file produces on demand.
    void holdChecks(int count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checksToHold = count;
    }
    bool waitForHeldChecks(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_heldChanged.wait_for(lock, std::chrono::seconds(10), [&] { return m_checksHeld >= count; });
    }
    void releaseHeldChecks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checksToHold = 0;
        m_released = true;
        m_heldChanged.notify_all();
    }

    std::vector<std::wstring> createdNames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_createdNames;
    }
    std::vector<std::wstring> failedNames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failedNames;
    }

    HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                        LPCWSTR name) override {
        const int n = ++m_createEventCalls;
        if (failCreateEventCall != 0 && n == failCreateEventCall) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return NamedPipeSystemAPI::CreateEventW(attributes, manualReset, initialState, name);
    }
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override {
        if (failWaits) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        return NamedPipeSystemAPI::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
    }
    BOOL PlatformWritePipeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages, DWORD count,
                                   LPDWORD bytesWritten, LPOVERLAPPED overlapped) override {
        if (failWrites) {
            ::SetLastError(ERROR_NO_DATA);
            return FALSE;
        }
        return NamedPipeSystemAPI::PlatformWritePipeMessages(pipe, messages, count, bytesWritten, overlapped);
    }
    HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) override {
        if (busyOpens > 0) {
            --busyOpens;
            ::SetLastError(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        return NamedPipeSystemAPI::CreateFileW(fileName, desiredAccess, shareMode, security, disposition,
                                               flags, templateFile);
    }
    BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) override {
        ++waitNamedPipeCalls;
        m_lastWaitTimeout = timeOut;
        if (failWaitNamedPipe) {
            ::SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
        return NamedPipeSystemAPI::WaitNamedPipeW(name, timeOut);
    }
    BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                 LPDWORD collectDataTimeout) override {
        if (failSetHandleState) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return NamedPipeSystemAPI::SetNamedPipeHandleState(pipe, mode, maxCollectionCount,
                                                           collectDataTimeout);
    }
    HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                            DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                            LPSECURITY_ATTRIBUTES security) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (failCreateNamedPipe > 0) {
                --failCreateNamedPipe;
                m_failedNames.push_back(name);
                ::SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            m_createdNames.push_back(name);
        }
        return NamedPipeSystemAPI::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBufferSize,
                                                    inBufferSize, defaultTimeOut, security);
    }
    HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) override {
        if (failOpenProcess) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return NamedPipeSystemAPI::OpenProcess(access, inherit, processId);
    }
    DWORD VerifyProcessTrust(HANDLE process, std::wstring& file) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_checksToHold > 0) {
                --m_checksToHold;
                ++m_checksHeld;
                m_heldChanged.notify_all();
                m_heldChanged.wait(lock, [&] { return m_released; });
            }
        }
        if (failImagePath) {
            return ERROR_FILE_NOT_FOUND;
        }
        const DWORD result = NamedPipeSystemAPI::VerifyProcessTrust(process, file);
        const DWORD verdict = trustVerdict;
        return verdict == 0xFFFFFFFFu ? result : verdict;
    }

    DWORD lastWaitTimeout() const { return m_lastWaitTimeout; }

private:
    std::atomic<int> m_createEventCalls{0};
    std::atomic<DWORD> m_lastWaitTimeout{0};
    std::mutex m_mutex;
    std::vector<std::wstring> m_createdNames;
    std::vector<std::wstring> m_failedNames;
    std::condition_variable m_heldChanged;
    int m_checksToHold = 0;
    std::vector<DWORD> m_clientUsers;
    int m_checksHeld = 0;
    bool m_released = false;
};

} // namespace PipeTesting
