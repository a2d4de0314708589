#pragma once
// Completions queued to a thread: the completion routines of the overlapped
// I/O a thread issued run on that thread, and only while it sits in an
// alertable wait (SleepEx, WaitForSingleObjectEx, WaitForMultipleObjectsEx
// with `alertable` TRUE), which then returns WAIT_IO_COMPLETION.
//
// Each thread's queue is made on first use and shared with the I/O it
// issued, so another thread (CancelIoEx, CloseHandle) can post to it; a post
// to a thread that has ended is dropped with the queue.
#include <poll.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/Fd.h"
#include "win32/WinTypes.h"

namespace Platform::Alertable {

// I/O whose completion routine must run on the thread that issued it. While
// it is registered with that thread's queue, the thread's alertable waits
// poll its descriptor and let it progress; completing, it posts its routine
// to the queue and unregisters.
class Source {
public:
    // {-1, 0, 0} when there is nothing to poll.
    virtual pollfd pollTarget() noexcept = 0;
    // Does what can be done without blocking long. Runs on the queue's thread.
    virtual void progress() noexcept = 0;

protected:
    ~Source() = default;
};

class Queue {
public:
    // The calling thread's queue; null when it cannot be made (the last
    // error tells why).
    static std::shared_ptr<Queue> current() noexcept;

    explicit Queue(Fd wake) noexcept : m_wake(std::move(wake)) {}

    // Any thread. False when the routine could not be queued (no memory).
    bool post(std::function<void()> routine) noexcept;
    bool addSource(std::shared_ptr<Source> source) noexcept;
    void removeSource(const Source* source) noexcept;

    // The rest runs on the queue's own thread, inside its waits.
    // Descriptors to poll: the wake descriptor and each source's; fills at
    // most `max` and returns how many.
    int pollFds(pollfd* out, int max) noexcept;
    // Runs the queued routines; true when any ran.
    bool runReady() noexcept;
    // Lets every source progress, then runs what is queued.
    bool deliver() noexcept;

private:
    Fd m_wake; // an eventfd, readable while routines are queued
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_ready;
    std::vector<std::shared_ptr<Source>> m_sources;
};

// The most descriptors an alertable wait adds to its poll: the wake
// descriptor and up to this many less one pending operations of the thread
// (more are still driven at every wake, they only do not wake it).
inline constexpr int kMaxAlertablePollFds = 16;

// SleepEx(milliseconds, TRUE): 0 when the time passed, WAIT_IO_COMPLETION
// when completion routines ran.
DWORD alertableSleep(DWORD milliseconds) noexcept;

} // namespace Platform::Alertable
