#pragma once
// The process clock. Every time read and every timed wait or sleep of the
// system goes through it: the Win32 clock entries, the handle waits, and the
// C++ helpers below, which product code uses instead of std::chrono. A test
// switches the process to a manual clock and advances it; every wait whose
// deadline the clock passes then wakes at once, and no wait under the manual
// clock ever ends on real time.
//
// Clocks: GetTickCount64 is milliseconds since boot (CLOCK_BOOTTIME, counting
// suspend), QueryUnbiasedInterruptTime 100-ns units of CLOCK_MONOTONIC (not
// counting suspend), the performance counter CLOCK_MONOTONIC in nanoseconds.
// Under the manual clock all of them, and the system time, stand still at the
// values they had when it was switched on and move only by the advances.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "win32/WinTypes.h"

TESSARIL_PLATFORM_API ULONGLONG GetTickCount64(void) noexcept;
// The low 32 bits of GetTickCount64 (wraps after 49.7 days).
TESSARIL_PLATFORM_API DWORD GetTickCount(void) noexcept;
TESSARIL_PLATFORM_API BOOL QueryUnbiasedInterruptTime(PULONGLONG unbiasedTime) noexcept;
TESSARIL_PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept;
TESSARIL_PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept;

// Wall time: FILETIME is 100-ns units since 1601-01-01 UTC.
TESSARIL_PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME systemTime) noexcept;
// The system time in the local time zone of the process (TZ, /etc/localtime).
TESSARIL_PLATFORM_API void GetLocalTime(LPSYSTEMTIME localTime) noexcept;
// FALSE with 87 for a null pointer, a FILETIME beyond year 30827 or a
// SYSTEMTIME whose fields are out of range.
TESSARIL_PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) noexcept;
TESSARIL_PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) noexcept;

// Sleeps on the process clock. Sleep(0) yields. An alertable SleepEx runs the
// completion routines queued to the thread (ReadDirectoryChangesW) and then
// returns WAIT_IO_COMPLETION at once; otherwise it returns 0 when the time
// has passed.
TESSARIL_PLATFORM_API void Sleep(DWORD milliseconds) noexcept;
TESSARIL_PLATFORM_API DWORD SleepEx(DWORD milliseconds, BOOL alertable) noexcept;

// TRUE: every clock of the process stops and moves only by
// PlatformClockAdvance. FALSE: back to the real clocks. Either way every
// pending timed wait re-reads the clock.
TESSARIL_PLATFORM_API void PlatformClockSetManual(BOOL manual) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformClockIsManual(void) noexcept;
// Moves the manual clock forward and wakes every wait whose deadline it
// passed. FALSE with 5023 under the real clock. Must not be called while
// holding a mutex that a waiting thread passed to Platform::Clock.
TESSARIL_PLATFORM_API BOOL PlatformClockAdvance(ULONGLONG milliseconds) noexcept;

namespace Platform::Clock {

// Milliseconds on the tick-count clock; deadlines are points on it.
using TimePoint = uint64_t;
inline constexpr TimePoint kNever = UINT64_MAX;

TimePoint now() noexcept;
// now() + milliseconds; INFINITE (0xFFFFFFFF) gives kNever.
TimePoint deadlineAfter(DWORD milliseconds) noexcept;
TimePoint deadlineAfterMs(uint64_t milliseconds) noexcept;
// Milliseconds left until `deadline` (0 once passed; INFINITE for kNever).
DWORD remaining(TimePoint deadline) noexcept;
bool passed(TimePoint deadline) noexcept;

// Sleeps on the process clock (wakes on advances under the manual clock).
void sleepFor(uint64_t milliseconds) noexcept;

// Nanoseconds on the machine's monotonic clock, never the manual one: only
// for bounding a busy-wait, which a clock that stands still would never end,
// and for deciding how long the next one may be. Nothing a caller can
// observe may depend on it.
__attribute__((visibility("default"))) uint64_t spinNanoseconds() noexcept;

// A wait registered with the clock, so that moving or switching the clock
// wakes it: the runtime locks `mutex` and notifies `cv` (so no wake-up is lost
// between the waiter's clock check and its wait), or, without a mutex, calls
// `wake`. Used by waitUntil below and by the handle waits.
struct Waker {
    void (*wake)(Waker* self) noexcept = nullptr;
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
    int fd = -1;
    // False for a waker that is not a wait of the thread registering it (a
    // waitable timer's): Detail::waitForRegisteredWait does not count it.
    bool isWait = true;
    // Set and read by the runtime under its registry lock.
    Waker* prev = nullptr;
    Waker* next = nullptr;
    unsigned pins = 0;      // wakes in progress: removal waits for them
    uint64_t wokenMove = 0; // the last move of the clock that woke it
    uint64_t busyMove = 0;  // the last move that found its mutex busy
    int owner = 0;          // Linux thread id of the registering wait (0: not a wait)
};

namespace Detail {
// True once the process has had the manual clock. Until then nothing but real
// time and a notify can end a wait, so a wait registers nothing and costs no
// more than the condition wait itself: the case of every production process.
// A process that switches to the manual clock does so before it starts the
// threads whose waits it moves (the test main switches once at its start); a
// wait that began before the first switch joins the registry when its
// current real step ends.
__attribute__((visibility("default"))) bool wakersNeeded() noexcept;
__attribute__((visibility("default"))) void addWaker(Waker* waker) noexcept;
__attribute__((visibility("default"))) void removeWaker(Waker* waker) noexcept;
// One step of a timed condition wait: until a notify, a clock change, or (under
// the real clock) at most `milliseconds` of real time.
__attribute__((visibility("default"))) void
waitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t milliseconds) noexcept;
// One step of an unregistered wait: until a notify or `milliseconds` of real
// time (at most an hour).
__attribute__((visibility("default"))) void
realWaitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t milliseconds) noexcept;
__attribute__((visibility("default"))) void wakeCondition(Waker* self) noexcept;
// For tests: blocks until the thread with Linux thread id `threadId` has a
// timed wait registered with the clock (so one advance past its deadline ends
// it), or `realMilliseconds` of real time pass; returns whether it has one.
__attribute__((visibility("default"))) bool waitForRegisteredWait(int threadId,
                                                                  uint64_t realMilliseconds) noexcept;

// Registers a condition wait for the time the waiter spends in waitUntil. The
// caller's lock is released while the registration changes (removal waits for
// a wake in progress, which takes the caller's mutex), and held again after.
class ConditionWaker {
public:
    ConditionWaker(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) noexcept : m_lock(lock) {
        m_waker.wake = &wakeCondition;
        m_waker.mutex = lock.mutex();
        m_waker.cv = &cv;
        m_lock.unlock();
        addWaker(&m_waker);
        m_lock.lock();
    }
    ~ConditionWaker() {
        m_lock.unlock();
        removeWaker(&m_waker);
        m_lock.lock();
    }
    ConditionWaker(const ConditionWaker&) = delete;
    ConditionWaker& operator=(const ConditionWaker&) = delete;

private:
    std::unique_lock<std::mutex>& m_lock;
    Waker m_waker;
};
} // namespace Detail

// Waits on `cv` (with `lock` held, as std::condition_variable::wait) until
// `predicate` holds or the process clock reaches `deadline`. Returns the
// predicate's last value, read with the lock held for the last time before
// return: another thread may take the lock while the wait leaves the clock's
// registry, so the predicate is read again after that, and the wait goes on
// when it no longer holds and the deadline has not passed.
template <class Predicate>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
               Predicate predicate) {
    if (predicate()) {
        return true;
    }
    if (deadline == kNever) {
        cv.wait(lock, predicate);
        return true;
    }
    for (;;) {
        if (!Detail::wakersNeeded()) {
            const TimePoint current = now();
            if (current >= deadline) {
                return false;
            }
            Detail::realWaitStep(cv, lock, deadline - current);
            if (predicate()) {
                return true;
            }
            continue;
        }
        {
            Detail::ConditionWaker waker(cv, lock);
            while (!predicate()) {
                const TimePoint current = now();
                if (current >= deadline) {
                    break;
                }
                Detail::waitStep(cv, lock, deadline - current);
            }
        }
        if (predicate()) {
            return true;
        }
        if (now() >= deadline) {
            return false;
        }
    }
}

// As waitUntil, with a time-out in milliseconds (INFINITE waits forever).
template <class Predicate>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD milliseconds,
             Predicate predicate) {
    return waitUntil(cv, lock, deadlineAfter(milliseconds), std::move(predicate));
}

inline TimePoint now() noexcept {
    return GetTickCount64();
}
inline TimePoint deadlineAfterMs(uint64_t milliseconds) noexcept {
    const TimePoint current = now();
    return milliseconds >= kNever - current ? kNever - 1 : current + milliseconds;
}
inline TimePoint deadlineAfter(DWORD milliseconds) noexcept {
    return milliseconds == 0xFFFFFFFFu ? kNever : deadlineAfterMs(milliseconds);
}
inline DWORD remaining(TimePoint deadline) noexcept {
    if (deadline == kNever) {
        return 0xFFFFFFFFu;
    }
    const TimePoint current = now();
    if (current >= deadline) {
        return 0;
    }
    const uint64_t left = deadline - current;
    return left >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<DWORD>(left);
}
inline bool passed(TimePoint deadline) noexcept {
    return deadline != kNever && now() >= deadline;
}
inline void sleepFor(uint64_t milliseconds) noexcept {
    while (milliseconds >= 0xFFFFFFFFu) {
        Sleep(0xFFFFFFFEu);
        milliseconds -= 0xFFFFFFFEu;
    }
    Sleep(static_cast<DWORD>(milliseconds));
}

} // namespace Platform::Clock
