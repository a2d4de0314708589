// Waitable timers: on the manual clock (due times, reset kinds, periods,
// cancelling, waits together with events), on the real clock, and the
// entries' failures.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace {

// Due times are counted in 100-nanosecond units, as FILETIME counts them, so 10,000 units make one
// millisecond.
constexpr LONGLONG kUnitsPerMs = 10000;
// Real time a test waits for another thread before it calls the run hung.
constexpr DWORD kRealLimitMs = 30000;

// A negative due time is relative to now; for example, relativeMs(10) gives -100000.
LARGE_INTEGER relativeMs(LONGLONG milliseconds) {
    LARGE_INTEGER due{};
    due.QuadPart = -milliseconds * kUnitsPerMs;
    return due;
}

LARGE_INTEGER wallClockPlusMs(LONGLONG milliseconds) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER due{};
    // Joins the two FILETIME halves into one count since 1601 and adds the offset. A positive
    // value like this is an absolute due time.
    due.QuadPart =
        static_cast<LONGLONG>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
        milliseconds * kUnitsPerMs;
    return due;
}

class TimerTestBase : public ::testing::Test {
protected:
    // Every handle made here is closed in TearDown. EXPECT is used instead of ASSERT because a
    // fatal assertion cannot be used in a function that returns a value.
    HANDLE makeTimer(BOOL manualReset) {
        HANDLE h = CreateWaitableTimerW(nullptr, manualReset, nullptr);
        EXPECT_NE(h, nullptr);
        m_handles.push_back(h);
        return h;
    }
    HANDLE makeEvent() {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_NE(h, nullptr);
        m_handles.push_back(h);
        return h;
    }
    void TearDown() override {
        for (HANDLE h : m_handles) {
            CloseHandle(h);
        }
    }

private:
    std::vector<HANDLE> m_handles;
};

class WaitableTimersTest : public TimerTestBase {
protected:
    // Switches to the manual clock, which the tests move forward with PlatformClockAdvance.
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override {
        // The handles are closed while the manual clock is still in place, before the real clock
        // is restored.
        TimerTestBase::TearDown();
        PlatformClockSetManual(FALSE);
    }
};

TEST_F(WaitableTimersTest, TimerFiresInTheAdvanceThatReachesItsDueTimeAndNotBefore) {
    struct Case {
        const char* name;
        bool absolute;
        LONGLONG dueUnits; // from now
        ULONGLONG shortOfDueMs;
        ULONGLONG lastStepMs;
    };
    // The relative 1000 ms timer fires on the step from 999 to 1000 ms. The relative 1.5 ms timer
    // (15000 units) is not reached after 1 ms but is passed at 2 ms. The absolute case adds 1000
    // ms to the current wall time and fires at the same step as the first case.
    const Case cases[] = {
        {"relative, whole milliseconds", false, 1000 * kUnitsPerMs, 999, 1},
        {"relative, 1.5 ms: the advance must pass it", false, 15000, 1, 1},
        {"absolute FILETIME", true, 1000 * kUnitsPerMs, 999, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE timer = makeTimer(FALSE);
        LARGE_INTEGER due{};
        if (c.absolute) {
            // Absolute due times follow the manual clock too, so this timer fires after 1000 ms of
            // advance rather than 1000 ms of real time.
            due = wallClockPlusMs(0);
            due.QuadPart += c.dueUnits;
        } else {
            due.QuadPart = -c.dueUnits;
        }
        ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
        ASSERT_TRUE(PlatformClockAdvance(c.shortOfDueMs));
        EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(PlatformClockAdvance(c.lastStepMs));
        EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    }
}

TEST_F(WaitableTimersTest, AdvanceWakesAWaitTogetherWithAnExitEvent) {
    HANDLE exitEvent = makeEvent();
    HANDLE timer = makeTimer(FALSE);
    const LARGE_INTEGER due = relativeMs(60000);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    std::promise<int> threadId;
    // Starts at a value that is neither expected result, so a wait that never finished can be told
    // apart.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] {
        // Publishes this thread's id so the main thread can look for the wait this thread
        // registers.
        threadId.set_value(static_cast<int>(::gettid()));
        HANDLE both[2] = {exitEvent, timer};
        // The 600000 ms timeout runs on the manual clock, which the test only advances by 60000,
        // so only the timer can end this wait.
        result = WaitForMultipleObjects(2, both, FALSE, 600000);
    });
    // Waits up to kRealLimitMs of real time until the waiter's wait is registered. This makes the
    // advance land on a thread that is already blocked, not on a timer nobody is waiting for yet.
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(threadId.get_future().get(), kRealLimitMs));
    ASSERT_TRUE(PlatformClockAdvance(60000));
    waiter.join();
    // Index 1 is the timer, since the exit event is never set.
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
}

// A test that waits for a thread's timed wait before it advances must not
// take the timer that thread set for that wait.
TEST_F(WaitableTimersTest, ATimerIsNoWaitOfTheThreadThatSetIt) {
    HANDLE timer = makeTimer(FALSE);
    const LARGE_INTEGER due = relativeMs(10);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // With a zero timeout, this asks whether the current thread has a registered wait. It has only
    // set a timer and is not waiting, so nothing must be found.
    EXPECT_FALSE(Platform::Clock::Detail::waitForRegisteredWait(static_cast<int>(::gettid()), 0));
}

TEST_F(WaitableTimersTest, ResetKindDecidesWhetherTheSignalOutlivesAWait) {
    struct Case {
        const char* name;
        BOOL manualReset;
        DWORD secondWait;
    };
    // Both kinds are signaled at the first zero wait after the due time, and the second wait tells
    // them apart.
    const Case cases[] = {
        {"auto-reset: taken by the first wait", FALSE, WAIT_TIMEOUT},
        {"manual-reset: stays until set again", TRUE, WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE timer = makeTimer(c.manualReset);
        const LARGE_INTEGER due = relativeMs(10);
        ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
        ASSERT_TRUE(PlatformClockAdvance(10));
        EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(timer, 0), c.secondWait);
        // Setting the timer again clears any remaining signal, for both kinds, because the clock
        // has not moved since.
        ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    }
}

TEST_F(WaitableTimersTest, PeriodReArmsAndMissedPeriodsSignalOnce) {
    HANDLE timer = makeTimer(FALSE);
    const LARGE_INTEGER due = relativeMs(1000);
    // Due after 1000 ms, then every 500 ms after that.
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 500, nullptr, nullptr, FALSE));
    ASSERT_TRUE(PlatformClockAdvance(1000));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(PlatformClockAdvance(499));
    // At 1499 ms the next period, due at 1500, has not arrived, and the first signal was already
    // taken by the auto-reset wait.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(PlatformClockAdvance(1));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    // Due at 2000, 2500, 3000: one signal; the next due time is 3500.
    ASSERT_TRUE(PlatformClockAdvance(1500));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    // A second zero wait finds nothing, because the three missed due times left only a single
    // signal.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(PlatformClockAdvance(499));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(PlatformClockAdvance(1));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
}

TEST_F(WaitableTimersTest, CancelStopsTheTimerAndKeepsASignalAlreadyGiven) {
    // Both timers are manual-reset, so a signal stays until something resets it and the final
    // waits can still see it.
    HANDLE pending = makeTimer(TRUE);
    HANDLE fired = makeTimer(TRUE);
    const LARGE_INTEGER soon = relativeMs(10);
    const LARGE_INTEGER later = relativeMs(20);
    ASSERT_TRUE(SetWaitableTimer(fired, &soon, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(SetWaitableTimer(pending, &later, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(PlatformClockAdvance(10));
    ASSERT_TRUE(CancelWaitableTimer(pending));
    // Cancelling after the timer has fired does not clear its signal.
    ASSERT_TRUE(CancelWaitableTimer(fired));
    // This advance goes well past the 20 ms at which `pending` was due.
    ASSERT_TRUE(PlatformClockAdvance(1000));
    EXPECT_EQ(WaitForSingleObject(pending, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(fired, 0), WAIT_OBJECT_0);
}

TEST_F(WaitableTimersTest, WaitForAnyReturnsTheLowestReadyOfExitEventAndTimer) {
    struct Case {
        const char* name;
        bool eventSet;
        bool timerFired;
        DWORD expected;
    };
    // The wait returns the lowest ready index. When the timer is not meant to fire it is due after
    // 100000 ms, which the 10 ms advance does not reach.
    const Case cases[] = {
        {"timer only", false, true, WAIT_OBJECT_0 + 1},
        {"exit event only", true, false, WAIT_OBJECT_0},
        {"both: the exit event, first in the array", true, true, WAIT_OBJECT_0},
        {"neither", false, false, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE exitEvent = makeEvent();
        HANDLE timer = makeTimer(TRUE);
        const LARGE_INTEGER due = relativeMs(c.timerFired ? 10 : 100000);
        ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
        if (c.eventSet) {
            ASSERT_TRUE(SetEvent(exitEvent));
        }
        ASSERT_TRUE(PlatformClockAdvance(10));
        HANDLE both[2] = {exitEvent, timer};
        // A zero timeout, so each case only reads the state left after the advance.
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), c.expected);
    }
}

TEST_F(WaitableTimersTest, WaitForAllTakesTheTimerWithTheEvent) {
    HANDLE event = makeEvent();
    // Auto-reset, so the wait-all that succeeds takes the timer's signal.
    HANDLE timer = makeTimer(FALSE);
    HANDLE both[2] = {event, timer};
    const LARGE_INTEGER due = relativeMs(10);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(PlatformClockAdvance(10));
    // With the event unset, the wait-all fails even though the timer has fired.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // The failed wait gave the timer's signal back.
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // The successful wait-all took the auto-reset timer's signal. The event is manual-reset and
    // keeps its own.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
}

TEST_F(WaitableTimersTest, EntriesRefuseWhatIsNotSupportedOrNotATimer) {
    HANDLE timer = makeTimer(FALSE);
    HANDLE event = makeEvent();
    // Created and closed at once, so this handle value no longer refers to a live timer.
    HANDLE closed = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const LARGE_INTEGER due = relativeMs(10);
    // A lambda without captures converts to the plain function pointer that SetWaitableTimer
    // takes.
    const PTIMERAPCROUTINE routine = [](LPVOID, DWORD, DWORD) {};
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        DWORD expectedError;
    };
    // Named timers and completion routines are refused as not implemented. A handle that is not a
    // timer, or one already closed, is refused as invalid. A null due time or a negative period is
    // refused as an invalid parameter.
    const Case cases[] = {
        {"named timer", [] { return CreateWaitableTimerW(nullptr, FALSE, L"Shared") != nullptr; },
         ERROR_CALL_NOT_IMPLEMENTED},
        {"completion routine", [&] { return SetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE); },
         ERROR_CALL_NOT_IMPLEMENTED},
        {"set an event", [&] { return SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE); },
         ERROR_INVALID_HANDLE},
        {"set a closed timer", [&] { return SetWaitableTimer(closed, &due, 0, nullptr, nullptr, FALSE); },
         ERROR_INVALID_HANDLE},
        {"cancel an event", [&] { return CancelWaitableTimer(event); }, ERROR_INVALID_HANDLE},
        {"null due time", [&] { return SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE); },
         ERROR_INVALID_PARAMETER},
        {"negative period", [&] { return SetWaitableTimer(timer, &due, -1, nullptr, nullptr, FALSE); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the error compared is the one this call set.
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.expectedError);
    }
    // Nothing was armed by the refused calls.
    ASSERT_TRUE(PlatformClockAdvance(10));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
}

// Counts the entries of this process's descriptor folder. The count includes "." and ".." and the
// descriptor opendir itself holds, which are the same in every call, so only differences between
// counts mean anything. Returns 0 if the folder cannot be opened.
size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    ::closedir(dir);
    return count;
}

TEST_F(WaitableTimersTest, CloseHandleReleasesTheDescriptors) {
    // Taken before the timer exists, so the later comparisons cover both creating and arming it.
    const size_t before = openDescriptors();
    HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    ASSERT_NE(timer, nullptr);
    const LARGE_INTEGER due = relativeMs(10);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // With the timer created and armed, more descriptors are open than before.
    EXPECT_GT(openDescriptors(), before);
    ASSERT_TRUE(CloseHandle(timer));
    // Closing the handle brings the count back exactly, so none of the timer's descriptors
    // outlives it.
    EXPECT_EQ(openDescriptors(), before);
    // The closed timer's clock waker is gone with it: the clock still moves.
    EXPECT_TRUE(PlatformClockAdvance(10));
}

// The clock id of every armed timerfd of this process (the kernel shows it
// in the descriptor's fdinfo).
std::vector<int> armedTimerClocks() {
    std::vector<int> clocks;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return clocks;
    }
    // readlink fails on "." and "..", so they are skipped along with every descriptor that is not
    // a timerfd.
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // readlink does not add a terminating NUL, so the zeroed buffer and the size - 1 limit
        // keep one in place.
        char target[64] = {};
        if (::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "anon_inode:[timerfd]") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + name);
        std::string line;
        int clock = -1;
        bool armed = false;
        while (std::getline(info, line)) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            // fdinfo gives the clock as a number after "clockid:", and the remaining time after
            // "it_value:" as a pair that reads (0, 0) when the timer is disarmed.
            if (key == "clockid:") {
                fields >> clock;
            } else if (key == "it_value:") {
                armed = line.find("(0, 0)") == std::string::npos;
            }
        }
        if (armed) {
            clocks.push_back(clock);
        }
    }
    ::closedir(dir);
    return clocks;
}

using WaitableTimersRealClockTest = TimerTestBase;

TEST_F(WaitableTimersRealClockTest, DueTimeChoosesTheKernelClock) {
    struct Case {
        const char* name;
        bool absolute;
        int expectedClock;
    };
    const Case cases[] = {
        {"relative: boot time, counting suspend", false, CLOCK_BOOTTIME},
        {"absolute: the wall clock", true, CLOCK_REALTIME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE timer = makeTimer(FALSE);
        // The timer is set one hour out, so it is still armed while its descriptor is inspected.
        const LARGE_INTEGER due = c.absolute ? wallClockPlusMs(3600000) : relativeMs(3600000);
        ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
        // Exactly one armed timerfd must exist in the process, on the clock chosen by the form of
        // the due time.
        EXPECT_EQ(armedTimerClocks(), std::vector<int>{c.expectedClock});
        ASSERT_TRUE(CancelWaitableTimer(timer));
        // Cancelling disarms the descriptor, so no armed timerfd remains.
        EXPECT_TRUE(armedTimerClocks().empty());
    }
}

TEST_F(WaitableTimersRealClockTest, TimersFireOnTheRealClock) {
    struct Case {
        const char* name;
        BOOL manualReset;
        bool absolute;
        LONG period;
        DWORD secondWait; // a zero wait, or a long one for a periodic timer
    };
    // Each timer is due in 20 ms of real time. The second wait checks the reset kind with a zero
    // wait, or, for the periodic timer, waits for the next 20 ms period.
    const Case cases[] = {
        {"relative, auto reset", FALSE, false, 0, WAIT_TIMEOUT},
        {"relative, manual reset", TRUE, false, 0, WAIT_OBJECT_0},
        {"absolute", FALSE, true, 0, WAIT_TIMEOUT},
        {"relative, periodic", FALSE, false, 20, WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE timer = makeTimer(c.manualReset);
        const LARGE_INTEGER due = c.absolute ? wallClockPlusMs(20) : relativeMs(20);
        ASSERT_TRUE(SetWaitableTimer(timer, &due, c.period, nullptr, nullptr, FALSE));
        // kRealLimitMs is far longer than the 20 ms due time, so a slow machine does not cause a
        // false failure.
        EXPECT_EQ(WaitForSingleObject(timer, kRealLimitMs), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(timer, c.period != 0 ? kRealLimitMs : 0), c.secondWait);
    }
}

TEST_F(WaitableTimersRealClockTest, AbsoluteTimeInThePastFiresAtOnce) {
    HANDLE timer = makeTimer(FALSE);
    LARGE_INTEGER due{};
    due.QuadPart = 0; // 1601
    // A due time long in the past is accepted and fires at once rather than being refused.
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, kRealLimitMs), WAIT_OBJECT_0);
}

} // namespace
