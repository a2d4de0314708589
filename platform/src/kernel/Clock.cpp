// The process clock.
//
// Real mode reads the kernel clocks directly. Manual mode freezes a snapshot
// of every clock when it is switched on and adds the advances to it, so that
// tests of thresholds, time-outs and periods never wait for real time.
//
// Waking: once the process has had the manual clock, every timed wait
// registers a Waker for as long as it waits (before that, nothing but real
// time can end one, and waits register nothing: Detail::wakersNeeded). Moving
// the clock (an advance or a mode switch) pins every registered waker under
// the registry lock, lets the lock go, and only then wakes them: a condition
// wait gets its mutex locked and its condition notified, a handle wait gets a
// write to its eventfd. A condition waiter checks the clock with its own mutex
// held and only then waits, so taking that mutex before notifying means it
// either sees the new time or is already waiting and gets the notification:
// no wake-up is lost.
//
// Lock order: a waiter's mutex is never taken with the registry lock held, so
// a thread that holds some waiter's mutex can still register a wait of its own
// (Sleep, a timed wait) while the clock is being moved. Wakers whose mutex is
// free are woken first; those whose mutex is busy are tried again after, so a
// busy mutex delays no other waiter (its holder may itself be waiting on the
// clock). A waker stays pinned until its own wake is done, and
// removal waits for its pins to go: the wake never touches a waiter that has
// left. Waiters remove themselves with their mutex released. The clock state
// lock is a leaf.
#include "win32/Clock.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <ctime>

#include "kernel/Alertable.h"
#include "kernel/Calendar.h"
#include "win32/Kernel.h"

namespace {

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull; // 1970-01-01 in 100-ns units since 1601
constexpr uint64_t kUnitsPerSecond = 10000000ull;
constexpr uint64_t kUnitsPerMs = 10000ull;
constexpr int64_t kPerformanceFrequency = 1000000000; // nanoseconds
// The longest single real wait step; longer waits loop and re-read the clock.
constexpr uint64_t kMaxRealStepMs = 3600ull * 1000ull;

struct ClockState {
    std::mutex mutex;
    std::atomic<bool> manual{false};
    // Set at the first switch to manual and never cleared (wakersNeeded).
    std::atomic<bool> everManual{false};
    // Snapshot at the switch to manual, in each clock's own units.
    uint64_t tickMs = 0;
    uint64_t unbiased = 0;
    uint64_t performanceNs = 0;
    uint64_t fileTime = 0;
    uint64_t advancedMs = 0;

    std::mutex wakerMutex;
    // Signalled when a waker joins or its last pin goes.
    std::condition_variable wakersChanged;
    Platform::Clock::Waker* wakers = nullptr;
    uint64_t moves = 0; // moves of the clock so far, numbering the wakes
};

// Never destroyed: waits on other threads may still run while the process
// exits.
ClockState& state() noexcept {
    static ClockState* instance = new ClockState;
    return *instance;
}

uint64_t readNs(clockid_t id) noexcept {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t realTickMs() noexcept {
    return readNs(CLOCK_BOOTTIME) / 1000000ull;
}
uint64_t realUnbiased() noexcept {
    return readNs(CLOCK_MONOTONIC) / 100ull;
}
uint64_t realPerformanceNs() noexcept {
    return readNs(CLOCK_MONOTONIC);
}
uint64_t realFileTime() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kUnitsPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 100ull;
}

enum class Which { Tick, Unbiased, Performance, File };

uint64_t read(Which which) noexcept {
    ClockState& s = state();
    if (s.manual.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.manual.load(std::memory_order_relaxed)) {
            switch (which) {
            case Which::Tick:
                return s.tickMs + s.advancedMs;
            case Which::Unbiased:
                return s.unbiased + s.advancedMs * kUnitsPerMs;
            case Which::Performance:
                return s.performanceNs + s.advancedMs * 1000000ull;
            case Which::File:
                return s.fileTime + s.advancedMs * kUnitsPerMs;
            }
        }
    }
    switch (which) {
    case Which::Tick:
        return realTickMs();
    case Which::Unbiased:
        return realUnbiased();
    case Which::Performance:
        return realPerformanceNs();
    case Which::File:
        return realFileTime();
    }
    return 0;
}

constexpr size_t kWakeBatch = 32;
// Rounds in which no busy waker could be woken before the wake blocks on one.
constexpr unsigned kBusyRounds = 1000;

// Pins up to kWakeBatch wakers not yet woken for `move`: those whose mutex was
// busy in this move, or the others. A waker that joined after the move reads
// the new time itself; taking it too does no harm.
size_t pinBatch(uint64_t move, bool busy, Platform::Clock::Waker** batch,
                size_t limit = kWakeBatch) noexcept {
    ClockState& s = state();
    std::lock_guard<std::mutex> guard(s.wakerMutex);
    size_t count = 0;
    for (Platform::Clock::Waker* w = s.wakers; w != nullptr && count < limit; w = w->next) {
        if (w->wokenMove < move && (w->busyMove >= move) == busy) {
            ++w->pins;
            batch[count++] = w;
        }
    }
    return count;
}

void unpin(Platform::Clock::Waker* w, uint64_t move, bool woken) noexcept {
    ClockState& s = state();
    std::lock_guard<std::mutex> guard(s.wakerMutex);
    if (woken) {
        w->wokenMove = std::max(w->wokenMove, move);
    } else {
        w->busyMove = std::max(w->busyMove, move);
    }
    if (--w->pins == 0) {
        s.wakersChanged.notify_all();
    }
}

// Wakes a condition waker if its mutex is free now.
bool tryWake(Platform::Clock::Waker* w) noexcept {
    if (w->mutex == nullptr) {
        w->wake(w);
        return true;
    }
    if (!w->mutex->try_lock()) {
        return false;
    }
    w->cv->notify_all();
    w->mutex->unlock();
    return true;
}

// Wakes every registered wait for one move of the clock. Wakers are taken in
// batches chosen under the registry lock (no allocation; wakers may come and
// go meanwhile), each pinned while it is being woken. A waker woken by a
// later move counts as woken for this one.
//
// A busy mutex is usually held for a moment by its own waiter (between its
// clock check and its wait), but may be held by a thread that waits on the
// clock itself; that thread's wait must be woken before its mutex can be had.
// So the busy ones are tried again in rounds, and only when no round gets
// anywhere for long does the wake block on one of them.
void wakeAll() noexcept {
    using Platform::Clock::Waker;
    ClockState& s = state();
    uint64_t move = 0;
    {
        std::lock_guard<std::mutex> guard(s.wakerMutex);
        move = ++s.moves;
    }
    Waker* batch[kWakeBatch];
    for (size_t count; (count = pinBatch(move, false, batch)) != 0;) {
        for (size_t i = 0; i < count; ++i) {
            unpin(batch[i], move, tryWake(batch[i]));
        }
    }
    unsigned fruitless = 0;
    for (;;) {
        if (fruitless >= kBusyRounds) {
            // Only the one being waited for stays pinned meanwhile, so no
            // other waiter is kept from leaving.
            if (pinBatch(move, true, batch, 1) == 0) {
                break;
            }
            batch[0]->wake(batch[0]);
            unpin(batch[0], move, true);
            fruitless = 0;
            continue;
        }
        const size_t count = pinBatch(move, true, batch);
        if (count == 0) {
            break;
        }
        bool progress = false;
        for (size_t i = 0; i < count; ++i) {
            const bool woken = tryWake(batch[i]);
            progress = progress || woken;
            unpin(batch[i], move, woken);
        }
        if (progress) {
            fruitless = 0;
        } else {
            ++fruitless;
            ::sched_yield();
        }
    }
}

// Days from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr int64_t kDaysBefore1970 = 134774;

// FILETIMEs with the top bit set are negative and have no calendar date.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

bool fileTimeToSystem(uint64_t fileTime, SYSTEMTIME& out) noexcept {
    if (fileTime > kMaxFileTime) {
        return false;
    }
    const uint64_t totalMs = fileTime / kUnitsPerMs;
    const uint64_t days = totalMs / 86400000ull;
    const uint64_t msOfDay = totalMs % 86400000ull;
    const Platform::Calendar::Date date =
        Platform::Calendar::civilFromDays(static_cast<int64_t>(days) - kDaysBefore1970);
    out.wYear = static_cast<WORD>(date.year);
    out.wMonth = static_cast<WORD>(date.month);
    out.wDay = static_cast<WORD>(date.day);
    out.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday (1)
    out.wHour = static_cast<WORD>(msOfDay / 3600000ull);
    out.wMinute = static_cast<WORD>(msOfDay / 60000ull % 60);
    out.wSecond = static_cast<WORD>(msOfDay / 1000ull % 60);
    out.wMilliseconds = static_cast<WORD>(msOfDay % 1000ull);
    return true;
}

void sleepOnClock(DWORD milliseconds) noexcept {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    Platform::Clock::waitFor(cv, lock, milliseconds, [] { return false; });
}

} // namespace

ULONGLONG GetTickCount64(void) noexcept {
    return read(Which::Tick);
}

DWORD GetTickCount(void) noexcept {
    return static_cast<DWORD>(read(Which::Tick));
}

BOOL QueryUnbiasedInterruptTime(PULONGLONG unbiasedTime) noexcept {
    if (unbiasedTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *unbiasedTime = read(Which::Unbiased);
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept {
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = static_cast<LONGLONG>(read(Which::Performance));
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME systemTime) noexcept {
    if (systemTime == nullptr) {
        return;
    }
    const uint64_t now = read(Which::File);
    systemTime->dwLowDateTime = static_cast<DWORD>(now);
    systemTime->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

void GetLocalTime(LPSYSTEMTIME localTime) noexcept {
    if (localTime == nullptr) {
        return;
    }
    const uint64_t now = read(Which::File);
    const time_t seconds = static_cast<time_t>((now - kFileTimeUnixEpoch) / kUnitsPerSecond);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        fileTimeToSystem(now, *localTime);
        return;
    }
    localTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    localTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    localTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    localTime->wDay = static_cast<WORD>(local.tm_mday);
    localTime->wHour = static_cast<WORD>(local.tm_hour);
    localTime->wMinute = static_cast<WORD>(local.tm_min);
    localTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    localTime->wMilliseconds = static_cast<WORD>(now / kUnitsPerMs % 1000ull);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) noexcept {
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t value = (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    SYSTEMTIME result{};
    if (!fileTimeToSystem(value, result)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *systemTime = result;
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) noexcept {
    if (systemTime == nullptr || fileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& t = *systemTime;
    if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > Platform::Calendar::daysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 ||
        t.wSecond > 59 || t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t days =
        static_cast<uint64_t>(Platform::Calendar::daysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysBefore1970);
    const uint64_t ms =
        ((days * 24 + t.wHour) * 60 + t.wMinute) * 60000ull + t.wSecond * 1000ull + t.wMilliseconds;
    const uint64_t value = ms * kUnitsPerMs;
    fileTime->dwLowDateTime = static_cast<DWORD>(value);
    fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
    return TRUE;
}

void Sleep(DWORD milliseconds) noexcept {
    sleepOnClock(milliseconds);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) noexcept {
    if (alertable != FALSE) {
        return Platform::Alertable::alertableSleep(milliseconds);
    }
    sleepOnClock(milliseconds);
    return 0;
}

void PlatformClockSetManual(BOOL manual) noexcept {
    ClockState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        const bool wasManual = s.manual.load(std::memory_order_relaxed);
        if (manual != FALSE && !wasManual) {
            s.tickMs = realTickMs();
            s.unbiased = realUnbiased();
            s.performanceNs = realPerformanceNs();
            s.fileTime = realFileTime();
            s.advancedMs = 0;
            s.everManual.store(true, std::memory_order_release);
            s.manual.store(true, std::memory_order_release);
        } else if (manual == FALSE && wasManual) {
            s.manual.store(false, std::memory_order_release);
        } else {
            return;
        }
    }
    wakeAll();
}

BOOL PlatformClockIsManual(void) noexcept {
    return state().manual.load(std::memory_order_acquire) ? TRUE : FALSE;
}

BOOL PlatformClockAdvance(ULONGLONG milliseconds) noexcept {
    ClockState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (!s.manual.load(std::memory_order_relaxed)) {
            SetLastError(ERROR_INVALID_STATE);
            return FALSE;
        }
        // Saturate far beyond any deadline rather than wrap.
        const uint64_t room = (UINT64_MAX / kUnitsPerMs) / 4 - s.advancedMs;
        s.advancedMs += milliseconds > room ? room : milliseconds;
    }
    wakeAll();
    return TRUE;
}

namespace Platform::Clock {

uint64_t spinNanoseconds() noexcept {
    return realPerformanceNs();
}

} // namespace Platform::Clock

namespace Platform::Clock::Detail {

bool wakersNeeded() noexcept {
    return state().everManual.load(std::memory_order_acquire);
}

void addWaker(Waker* waker) noexcept {
    ClockState& s = state();
    const int owner = static_cast<int>(::gettid());
    std::lock_guard<std::mutex> guard(s.wakerMutex);
    waker->prev = nullptr;
    waker->next = s.wakers;
    waker->pins = 0;
    waker->wokenMove = 0;
    waker->busyMove = 0;
    waker->owner = waker->isWait ? owner : 0;
    if (s.wakers != nullptr) {
        s.wakers->prev = waker;
    }
    s.wakers = waker;
    s.wakersChanged.notify_all();
}

void removeWaker(Waker* waker) noexcept {
    ClockState& s = state();
    std::unique_lock<std::mutex> lock(s.wakerMutex);
    if (waker->prev != nullptr) {
        waker->prev->next = waker->next;
    } else if (s.wakers == waker) {
        s.wakers = waker->next;
    }
    if (waker->next != nullptr) {
        waker->next->prev = waker->prev;
    }
    waker->prev = waker->next = nullptr;
    // A wake in progress still uses the waker (and the waiter's mutex and
    // condition): the waiter's frame must outlive it.
    s.wakersChanged.wait(lock, [waker] { return waker->pins == 0; });
}

bool waitForRegisteredWait(int threadId, uint64_t realMilliseconds) noexcept {
    ClockState& s = state();
    std::unique_lock<std::mutex> lock(s.wakerMutex);
    constexpr uint64_t kLongest = 24ull * 3600 * 1000;
    const auto timeout = std::chrono::milliseconds(realMilliseconds < kLongest ? realMilliseconds : kLongest);
    return s.wakersChanged.wait_for(lock, timeout, [&] {
        for (const Waker* w = s.wakers; w != nullptr; w = w->next) {
            if (w->owner == threadId) {
                return true;
            }
        }
        return false;
    });
}

void wakeCondition(Waker* self) noexcept {
    std::lock_guard<std::mutex> guard(*self->mutex);
    self->cv->notify_all();
}

void waitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              uint64_t milliseconds) noexcept {
    if (state().manual.load(std::memory_order_acquire)) {
        cv.wait(lock);
        return;
    }
    realWaitStep(cv, lock, milliseconds);
}

void realWaitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  uint64_t milliseconds) noexcept {
    const uint64_t step = milliseconds < kMaxRealStepMs ? milliseconds : kMaxRealStepMs;
    cv.wait_for(lock, std::chrono::milliseconds(step));
}

} // namespace Platform::Clock::Detail
