// Waitable timers.
//
// A timer's signalled state lives in memory, under its lock, with an eventfd
// that is readable exactly while the timer is signalled, so a wait polls it
// as it polls an event. What signals the timer depends on the clock it was
// set under:
//
// - Real clock: a timerfd, on CLOCK_BOOTTIME for a relative due time and on
//   CLOCK_REALTIME (absolute) for a FILETIME, so a wall-clock change moves an
//   absolute timer as it moves the wall clock. A wait polls both timerfds
//   with the eventfd (a timer may be set again under either clock while a
//   wait polls it), and whoever next tries the timer reads the expirations
//   and turns them into the signalled state. A disarmed timerfd never turns
//   readable, and setting one again drops the expirations it had counted.
// - Manual clock: the timer registers a waker with the process clock the
//   first time it is set under it; every move of the clock calls the waker,
//   which signals the timer when the move reached its due time. This happens
//   inside PlatformClockAdvance, so the timer is signalled by the time the
//   advance returns. A timer set under the manual clock stays on it: a switch
//   back to the real clock does not fire it.
//
// Lock order: the clock calls the waker with no lock of its own held and the
// waker takes the timer's lock; the timer never holds its lock while it adds
// or removes the waker (removal waits for a wake in progress).
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace Platform {
namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ull; // 100-ns units
constexpr uint64_t kUnitsPerMs = 10000ull;
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull; // 1970-01-01 as a FILETIME

// A Windows due time: negative is relative, in 100-ns units; the rest is an
// absolute FILETIME.
struct DueTime {
    bool absolute;
    uint64_t units;
};

DueTime dueTimeOf(LONGLONG value) noexcept {
    if (value >= 0) {
        return {true, static_cast<uint64_t>(value)};
    }
    // -(value) without overflowing on the most negative value.
    return {false, static_cast<uint64_t>(-(value + 1)) + 1};
}

timespec timespecOfUnits(uint64_t units) noexcept {
    return timespec{static_cast<time_t>(units / kUnitsPerSecond),
                    static_cast<long>(units % kUnitsPerSecond * 100)};
}

class TimerObject : public KernelObject {
public:
    TimerObject(Fd signal, Fd boot, Fd wall, bool manualReset) noexcept
        : m_signal(std::move(signal)), m_boot(std::move(boot)), m_wall(std::move(wall)),
          m_manualReset(manualReset) {
        m_hook.timer = this;
        m_hook.waker.wake = &TimerObject::clockMoved;
        m_hook.waker.isWait = false;
    }

    ~TimerObject() override {
        if (m_hookAdded.load(std::memory_order_acquire)) {
            Clock::Detail::removeWaker(&m_hook.waker);
        }
    }

    int waitFd() const noexcept override { return m_signal.get(); }

    int pollFds(pollfd* out, int max) noexcept override {
        const int fds[3] = {m_signal.get(), m_boot.get(), m_wall.get()};
        int used = 0;
        for (int i = 0; i < 3 && used < max; ++i) {
            out[used++] = pollfd{fds[i], POLLIN, 0};
        }
        return used;
    }

    Known knownState() noexcept override {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_signaled) {
            return Known::Signalled;
        }
        // Only a read tells whether an armed timerfd has expired.
        return m_realTimer < 0 ? Known::Clear : Known::Unknown;
    }

    bool tryAcquire() noexcept override {
        const std::lock_guard<std::mutex> guard(m_mutex);
        harvestLocked();
        if (!m_signaled) {
            return false;
        }
        if (!m_manualReset) {
            clearLocked();
        }
        return true;
    }

    void undoAcquire() noexcept override {
        if (!m_manualReset) {
            const std::lock_guard<std::mutex> guard(m_mutex);
            signalLocked();
        }
    }

    // Arms the timer under the clock the process runs on now. False with
    // errno set when the kernel refuses the timerfd's time.
    bool set(DueTime due, uint64_t periodMs) noexcept {
        const bool manualClock = PlatformClockIsManual() != FALSE;
        if (manualClock) {
            // Once, and before the due time is read: a move of the clock after
            // that read finds the waker in place.
            std::call_once(m_hookOnce, [this] {
                Clock::Detail::addWaker(&m_hook.waker);
                m_hookAdded.store(true, std::memory_order_release);
            });
        }
        const std::lock_guard<std::mutex> guard(m_mutex);
        clearLocked();
        disarmRealLocked();
        m_manualArmed = false;
        if (manualClock) {
            m_manualAbsolute = due.absolute;
            m_manualDue = due.absolute ? due.units : manualNowLocked(false) + due.units;
            m_manualPeriod = periodMs * kUnitsPerMs;
            m_manualArmed = true;
            fireIfDueLocked();
            return true;
        }
        itimerspec spec{};
        spec.it_interval = timespecOfUnits(periodMs * kUnitsPerMs);
        int flags = 0;
        if (due.absolute) {
            flags = TFD_TIMER_ABSTIME;
            // Before 1970 is in the past all the same; a zero value would
            // disarm the timerfd instead.
            spec.it_value = due.units > kFileTimeUnixEpoch ? timespecOfUnits(due.units - kFileTimeUnixEpoch)
                                                           : timespec{0, 1};
        } else {
            spec.it_value = timespecOfUnits(due.units);
        }
        const int fd = due.absolute ? m_wall.get() : m_boot.get();
        if (::timerfd_settime(fd, flags, &spec, nullptr) != 0) {
            return false;
        }
        m_realTimer = fd;
        m_realPeriodic = periodMs != 0;
        return true;
    }

    // Stops the timer; a signal it already gave stays, as on Windows.
    void cancel() noexcept {
        const std::lock_guard<std::mutex> guard(m_mutex);
        harvestLocked();
        disarmRealLocked();
        m_manualArmed = false;
    }

private:
    // The waker, with the way back to its timer.
    struct ClockHook {
        Clock::Waker waker;
        TimerObject* timer = nullptr;
    };

    static void clockMoved(Clock::Waker* waker) noexcept {
        // A timer set under the manual clock does not fire on the real one.
        if (PlatformClockIsManual() == FALSE) {
            return;
        }
        TimerObject* const self = reinterpret_cast<ClockHook*>(waker)->timer;
        const std::lock_guard<std::mutex> guard(self->m_mutex);
        self->fireIfDueLocked();
    }

    // The manual clock in 100-ns units: the wall clock for an absolute due
    // time, the tick count for a relative one.
    uint64_t manualNowLocked(bool absolute) const noexcept {
        if (absolute) {
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        }
        return GetTickCount64() * kUnitsPerMs;
    }

    void fireIfDueLocked() noexcept {
        if (!m_manualArmed) {
            return;
        }
        const uint64_t now = manualNowLocked(m_manualAbsolute);
        if (now < m_manualDue) {
            return;
        }
        signalLocked();
        if (m_manualPeriod == 0) {
            m_manualArmed = false;
            return;
        }
        // One signal however many periods the advance passed, as a timerfd
        // read counts them all at once.
        m_manualDue += ((now - m_manualDue) / m_manualPeriod + 1) * m_manualPeriod;
    }

    // Turns expirations of the real timer into the signalled state.
    void harvestLocked() noexcept {
        if (m_realTimer < 0) {
            return;
        }
        uint64_t expirations = 0;
        if (SysCalls::retry([&] { return ::read(m_realTimer, &expirations, sizeof expirations); }) !=
                static_cast<ssize_t>(sizeof expirations) ||
            expirations == 0) {
            return;
        }
        signalLocked();
        if (!m_realPeriodic) {
            m_realTimer = -1; // a one-shot timerfd disarms itself
        }
    }

    void disarmRealLocked() noexcept {
        if (m_realTimer < 0) {
            return;
        }
        const itimerspec off{};
        (void)::timerfd_settime(m_realTimer, 0, &off, nullptr);
        m_realTimer = -1;
    }

    void signalLocked() noexcept {
        m_signaled = true;
        if (m_signalArmed) {
            return;
        }
        const uint64_t one = 1;
        m_signalArmed = SysCalls::retry([&] { return ::write(m_signal.get(), &one, sizeof one); }) ==
                        static_cast<ssize_t>(sizeof one);
    }

    void clearLocked() noexcept {
        m_signaled = false;
        if (!m_signalArmed) {
            return;
        }
        uint64_t count = 0;
        (void)SysCalls::retry([&] { return ::read(m_signal.get(), &count, sizeof count); });
        m_signalArmed = false;
    }

    Fd m_signal; // eventfd: readable while signalled
    Fd m_boot;   // timerfd, CLOCK_BOOTTIME: relative due times
    Fd m_wall;   // timerfd, CLOCK_REALTIME: absolute due times
    const bool m_manualReset;
    ClockHook m_hook;
    std::once_flag m_hookOnce;
    std::atomic<bool> m_hookAdded{false};

    std::mutex m_mutex;
    bool m_signaled = false;
    bool m_signalArmed = false;
    int m_realTimer = -1; // the armed timerfd (m_boot or m_wall), -1 for none
    bool m_realPeriodic = false;
    bool m_manualArmed = false;
    bool m_manualAbsolute = false;
    uint64_t m_manualDue = 0;    // 100-ns units on the clock manualNowLocked reads
    uint64_t m_manualPeriod = 0; // 100-ns units, 0 for once
};

} // namespace
} // namespace Platform

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR name) noexcept {
    if (name != nullptr) {
        return Platform::failWith<HANDLE>(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    }
    Platform::Fd signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Platform::Fd boot(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    Platform::Fd wall(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!signal || !boot || !wall) {
        return Platform::failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
    }
    std::shared_ptr<Platform::KernelObject> timer;
    try {
        timer = std::make_shared<Platform::TimerObject>(std::move(signal), std::move(boot), std::move(wall),
                                                        manualReset != FALSE);
    } catch (const std::bad_alloc&) {
        return Platform::failWith<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return Platform::HandleTable::insert(std::move(timer));
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE routine,
                      LPVOID, BOOL) noexcept {
    auto object = Platform::HandleTable::lookupAs<Platform::TimerObject>(timer);
    if (!object) {
        return FALSE;
    }
    if (routine != nullptr) {
        return Platform::failWith<BOOL>(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
    }
    if (dueTime == nullptr || period < 0) {
        return Platform::failWith<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!object->set(Platform::dueTimeOf(dueTime->QuadPart), static_cast<uint64_t>(period))) {
        return Platform::failWith<BOOL>(PlatformErrnoToWin32(errno), FALSE);
    }
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) noexcept {
    auto object = Platform::HandleTable::lookupAs<Platform::TimerObject>(timer);
    if (!object) {
        return FALSE;
    }
    object->cancel();
    return TRUE;
}
