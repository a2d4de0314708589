// The process clock: manual time, the waits it wakes, and the calendar
// conversions.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace {

// Every test here runs on the manual clock and leaves the process on the real one.
class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    // Advances in steps until `done` holds: a waiter that has not yet read the
    // clock when one advance happens is caught by a later one.
    static bool advanceUntil(const std::atomic<bool>& done, ULONGLONG step) {
        return Testing::waitUntil([&] {
            PlatformClockAdvance(step);
            return done.load();
        });
    }
};

uint64_t fileTimeValue(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST_F(ClockTest, ManualClocksMoveOnlyByTheAdvance) {
    const ULONGLONG tick = GetTickCount64();
    ULONGLONG unbiased = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiased));
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    FILETIME wall{};
    GetSystemTimeAsFileTime(&wall);

    ASSERT_TRUE(PlatformClockAdvance(1500));

    EXPECT_EQ(GetTickCount64(), tick + 1500);
    EXPECT_EQ(GetTickCount(), static_cast<DWORD>(tick + 1500));
    ULONGLONG unbiasedAfter = 0;
    QueryUnbiasedInterruptTime(&unbiasedAfter);
    EXPECT_EQ(unbiasedAfter, unbiased + 15000000u);
    LARGE_INTEGER counterAfter{};
    QueryPerformanceCounter(&counterAfter);
    EXPECT_EQ(counterAfter.QuadPart, counter.QuadPart + frequency.QuadPart * 3 / 2);
    FILETIME wallAfter{};
    GetSystemTimeAsFileTime(&wallAfter);
    EXPECT_EQ(fileTimeValue(wallAfter), fileTimeValue(wall) + 15000000u);
}

TEST_F(ClockTest, AdvanceUnderTheRealClockFails) {
    PlatformClockSetManual(FALSE);
    EXPECT_FALSE(PlatformClockIsManual());
    SetLastError(0);
    EXPECT_FALSE(PlatformClockAdvance(10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_STATE);
}

TEST_F(ClockTest, ConditionWaitOfSixtySecondsEndsWhenTheClockPassesItsDeadline) {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> predicateCalls{0};
    std::atomic<bool> done{false};
    bool result = true;
    const ULONGLONG start = GetTickCount64();
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = Platform::Clock::waitFor(cv, lock, 60000, [&] {
            ++predicateCalls;
            return false;
        });
        done = true;
    });
    // The second look at the predicate comes after the waiter registered with the clock.
    ASSERT_TRUE(Testing::waitUntil([&] { return predicateCalls.load() >= 2; }));
    ASSERT_TRUE(PlatformClockAdvance(60000));
    ASSERT_TRUE(Testing::waitUntil([&] { return done.load(); }));
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_GE(GetTickCount64() - start, 60000u);
}

TEST_F(ClockTest, ConditionWaitEndsOnItsPredicateBeforeTheDeadline) {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    bool result = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = Platform::Clock::waitUntil(cv, lock, Platform::Clock::deadlineAfter(60000), [&] { return ready; });
    });
    {
        std::lock_guard<std::mutex> guard(mutex);
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
}

TEST_F(ClockTest, SleepEndsAfterAnAdvance) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        Sleep(60000);
        done = true;
    });
    EXPECT_TRUE(advanceUntil(done, 60000));
    sleeper.join();
}

TEST_F(ClockTest, SleepForEndsAfterAnAdvance) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        Platform::Clock::sleepFor(5ull * 24 * 3600 * 1000);
        done = true;
    });
    EXPECT_TRUE(advanceUntil(done, 24ull * 3600 * 1000));
    sleeper.join();
}

TEST_F(ClockTest, HandleWaitTimesOutAfterAnAdvance) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<bool> done{false};
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] {
        result = WaitForSingleObject(event, 60000);
        done = true;
    });
    EXPECT_TRUE(advanceUntil(done, 60000));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(ClockTest, EventSetBeforeTheDeadlineWins) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(1, &event, FALSE, 60000); });
    ASSERT_TRUE(PlatformClockAdvance(59999));
    ASSERT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(ClockTest, SwitchingBackToTheRealClockEndsAManualWait) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    // Under the real clock a wait of 1 ms ends by itself; under the manual clock
    // only the switch back can end it.
    std::thread waiter([&] { result = WaitForSingleObject(event, 1); });
    PlatformClockSetManual(FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(ClockTest, DeadlineHelpersFollowTheClock) {
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(1000);
    EXPECT_EQ(Platform::Clock::remaining(deadline), 1000u);
    EXPECT_FALSE(Platform::Clock::passed(deadline));
    PlatformClockAdvance(400);
    EXPECT_EQ(Platform::Clock::remaining(deadline), 600u);
    PlatformClockAdvance(600);
    EXPECT_TRUE(Platform::Clock::passed(deadline));
    EXPECT_EQ(Platform::Clock::remaining(deadline), 0u);
    EXPECT_EQ(Platform::Clock::deadlineAfter(INFINITE), Platform::Clock::kNever);
    EXPECT_EQ(Platform::Clock::remaining(Platform::Clock::kNever), INFINITE);
    EXPECT_FALSE(Platform::Clock::passed(Platform::Clock::kNever));
}

TEST(ClockCalendarTest, FileTimesConvertToCalendarDates) {
    struct Case {
        const char* name;
        uint64_t fileTime;
        SYSTEMTIME expected;
        bool convertsBack;
    };
    const Case cases[] = {
        {"origin", 0, {1601, 1, 1, 1, 0, 0, 0, 0}, true},
        {"Unix epoch", 116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}, true},
        {"leap day", 125963012967890000ull, {2000, 2, 2, 29, 12, 34, 56, 789}, true},
        {"end of 2023", 133485407999990000ull, {2023, 12, 0, 31, 23, 59, 59, 999}, true},
        // Beyond the last year a SYSTEMTIME may be given in (30827), as on Windows.
        {"largest value", 0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FILETIME ft{static_cast<DWORD>(c.fileTime), static_cast<DWORD>(c.fileTime >> 32)};
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.expected.wYear);
        EXPECT_EQ(st.wMonth, c.expected.wMonth);
        EXPECT_EQ(st.wDayOfWeek, c.expected.wDayOfWeek);
        EXPECT_EQ(st.wDay, c.expected.wDay);
        EXPECT_EQ(st.wHour, c.expected.wHour);
        EXPECT_EQ(st.wMinute, c.expected.wMinute);
        EXPECT_EQ(st.wSecond, c.expected.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.expected.wMilliseconds);
        FILETIME back{};
        EXPECT_EQ(SystemTimeToFileTime(&st, &back), c.convertsBack ? TRUE : FALSE);
        if (c.convertsBack) {
            EXPECT_EQ(fileTimeValue(back), c.fileTime / 10000 * 10000);
        }
    }
}

TEST(ClockCalendarTest, OutOfRangeValuesAreRefused) {
    struct Case {
        const char* name;
        SYSTEMTIME time;
    };
    const Case cases[] = {
        {"year before 1601", {1600, 12, 0, 31, 0, 0, 0, 0}},
        {"month 13", {2020, 13, 0, 1, 0, 0, 0, 0}},
        {"29 February of a common year", {2001, 2, 0, 29, 0, 0, 0, 0}},
        {"hour 24", {2020, 1, 0, 1, 24, 0, 0, 0}},
        {"millisecond 1000", {2020, 1, 0, 1, 0, 0, 0, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME ft{};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&c.time, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    const FILETIME beyond{0x00000000u, 0x80000000u};
    SYSTEMTIME st{};
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&beyond, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ClockCalendarTest, NullArgumentsAreRefused) {
    SetLastError(0);
    EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, nullptr));
}

} // namespace
