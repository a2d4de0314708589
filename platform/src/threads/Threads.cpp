// Threads a program starts (CreateThread, _beginthreadex). Each starts in the
// runtime's one thread start (Watchers::startThread) with the starter's
// signal mask, detached: its handle, not a join, tells when it is done. The
// thread object behind the handle has an eventfd that turns readable, and a
// flag that is set, once the start routine has returned; a wait on the
// handle polls the descriptor like any other object's. The new thread's
// kernel id is handed back before CreateThread returns.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Kernel.h"

namespace Platform {
namespace {

class ThreadObject final : public KernelObject {
public:
    explicit ThreadObject(Fd done) noexcept : m_done(std::move(done)) {}

    int waitFd() const noexcept override { return m_done.get(); }
    bool tryAcquire() noexcept override { return m_finished.load(std::memory_order_acquire); }
    Known knownState() noexcept override {
        return m_finished.load(std::memory_order_acquire) ? Known::Signalled : Known::Clear;
    }

    DWORD exitCode() const noexcept {
        return m_finished.load(std::memory_order_acquire) ? m_exitCode : STILL_ACTIVE;
    }

    // On the thread, once its routine returned.
    void finish(DWORD code) noexcept {
        m_exitCode = code;
        m_finished.store(true, std::memory_order_release);
        const uint64_t one = 1;
        // The counter only wakes pollers and is never read; a full counter
        // is readable already.
        (void)SysCalls::retry([&] { return ::write(m_done.get(), &one, sizeof one); });
    }

private:
    Fd m_done;
    DWORD m_exitCode = STILL_ACTIVE; // written before m_finished, read after it
    std::atomic<bool> m_finished{false};
};

// What the new thread is handed; the starter waits for its id.
struct Start {
    std::shared_ptr<ThreadObject> object;
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID argument = nullptr;
    std::mutex mutex;
    std::condition_variable started;
    DWORD threadId = 0; // under mutex; set once the thread runs
};

void* threadMain(void* raw) {
    auto* start = static_cast<Start*>(raw);
    const std::shared_ptr<ThreadObject> object = start->object;
    const LPTHREAD_START_ROUTINE routine = start->routine;
    LPVOID argument = start->argument;
    {
        const std::lock_guard<std::mutex> guard(start->mutex);
        start->threadId = GetCurrentThreadId();
        start->started.notify_one();
    }
    // `start` belongs to the starter from here on.
    object->finish(routine(argument));
    return nullptr;
}

HANDLE startThread(LPTHREAD_START_ROUTINE routine, LPVOID argument, DWORD flags, LPDWORD threadId) {
    if (routine == nullptr || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        return failWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!done) {
        return failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
    }
    auto start = std::make_unique<Start>();
    start->object = std::make_shared<ThreadObject>(std::move(done));
    start->routine = routine;
    start->argument = argument;
    HANDLE handle = HandleTable::insert(start->object);
    if (handle == nullptr) {
        return nullptr;
    }
    pthread_t thread{};
    const int started =
        Watchers::startThread(thread, threadMain, start.get(), true, Watchers::Signals::Caller);
    if (started != 0) {
        HandleTable::remove(handle);
        return failWith<HANDLE>(started == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : PlatformErrnoToWin32(started),
                                nullptr);
    }
    DWORD id = 0;
    {
        std::unique_lock<std::mutex> lock(start->mutex);
        start->started.wait(lock, [&] { return start->threadId != 0; });
        id = start->threadId;
    }
    if (threadId != nullptr) {
        *threadId = id;
    }
    return handle;
}

} // namespace
} // namespace Platform

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                    LPDWORD threadId) noexcept {
    return Platform::SysCalls::guarded<HANDLE>(
        nullptr, [&] { return Platform::startThread(start, argument, flags, threadId); });
}

uintptr_t _beginthreadex(void*, unsigned, unsigned(WINAPI* start)(void*), void* argument, unsigned flags,
                         unsigned* threadId) noexcept {
    // unsigned is DWORD here, so the routine is a thread start routine as it is.
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, start, argument, flags, &id);
    if (handle == nullptr) {
        errno = GetLastError() == ERROR_INVALID_PARAMETER ? EINVAL : EAGAIN;
        return 0;
    }
    if (threadId != nullptr) {
        *threadId = id;
    }
    return reinterpret_cast<uintptr_t>(handle);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) noexcept {
    if (exitCode == nullptr) {
        return Platform::failWith<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    const auto object = Platform::HandleTable::lookupAs<Platform::ThreadObject>(thread);
    if (!object) {
        return FALSE;
    }
    *exitCode = object->exitCode();
    return TRUE;
}
