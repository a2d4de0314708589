// The process clock: manual time, the waits it wakes, and the calendar
// conversions.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace {

// Real time a test waits for another thread before it calls the run hung.
constexpr uint64_t kClockRealLimitMs = 30000;

// A thread that tells its Linux thread id before it runs `body`, so the test
// can wait until the body's timed wait is registered with the clock (after
// that, one advance past its deadline ends it).
class ClockWaiter {
public:
    template <class Body> explicit ClockWaiter(Body body) {
        m_thread = std::thread([this, body] {
            m_id.set_value(static_cast<int>(::gettid()));
            body();
        });
        m_threadId = m_id.get_future().get();
    }
    ~ClockWaiter() { join(); }
    bool waitsOnTheClock() const {
        return Platform::Clock::Detail::waitForRegisteredWait(m_threadId, kClockRealLimitMs);
    }
    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::promise<int> m_id;
    int m_threadId = 0;
    std::thread m_thread;
};

// A flag one thread raises and another waits for, with a real deadline.
class Flag {
public:
    void raise() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_raised = true;
        m_cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kClockRealLimitMs), [this] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_raised = false;
};

// Every test here runs on the manual clock and leaves the process on the real one.
class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override { PlatformClockSetManual(FALSE); }
};

uint64_t fileTimeValue(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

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
    bool result = true;
    const ULONGLONG start = GetTickCount64();
    ClockWaiter waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = Platform::Clock::waitFor(cv, lock, 60000, [] { return false; });
    });
    ASSERT_TRUE(waiter.waitsOnTheClock());
    ASSERT_TRUE(PlatformClockAdvance(60000));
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
        result = Platform::Clock::waitUntil(cv, lock, Platform::Clock::deadlineAfter(60000),
                                            [&] { return ready; });
    });
    {
        std::lock_guard<std::mutex> guard(mutex);
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
}

TEST_F(ClockTest, SleepsAndHandleWaitsEndAfterOneAdvancePastTheirDeadline) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct Case {
        const char* name;
        ULONGLONG advance;
        std::function<void(std::atomic<DWORD>&)> wait;
        DWORD expected;
    };
    const Case cases[] = {
        {"Sleep", 60000,
         [](std::atomic<DWORD>& r) {
             Sleep(60000);
             r = 0;
         },
         0},
        {"sleepFor of five days", 5ull * 24 * 3600 * 1000,
         [](std::atomic<DWORD>& r) {
             Platform::Clock::sleepFor(5ull * 24 * 3600 * 1000);
             r = 0;
         },
         0},
        {"handle wait", 60000, [event](std::atomic<DWORD>& r) { r = WaitForSingleObject(event, 60000); },
         WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<DWORD> result{0xDEAD};
        ClockWaiter waiter([&] { c.wait(result); });
        ASSERT_TRUE(waiter.waitsOnTheClock());
        ASSERT_TRUE(PlatformClockAdvance(c.advance));
        waiter.join();
        EXPECT_EQ(result.load(), c.expected);
    }
    CloseHandle(event);
}

// A competing consumer takes the item while the waiter leaves the clock's
// registry with its lock released: the wait must not report an item that is
// gone. The clock's registry is held open by a waker of the test's own that
// blocks inside an advance; the waiter's own waker is pinned by the same
// advance, so its removal waits until the test lets the advance go on.
TEST_F(ClockTest, ConditionWaitDoesNotReportAConditionAnotherConsumerTookMeanwhile) {
    struct Blocker {
        Platform::Clock::Waker waker;
        Flag entered;
        Flag release;
    };
    static Blocker* blocker = nullptr;
    auto owned = std::make_unique<Blocker>();
    blocker = owned.get();

    std::mutex mutex;
    std::condition_variable cv;
    int items = 0;
    Flag sawItem;
    bool result = false;
    int itemsAtReturn = -1;
    ClockWaiter waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = Platform::Clock::waitFor(cv, lock, 60000, [&] {
            if (items > 0) {
                sawItem.raise();
            }
            return items > 0;
        });
        itemsAtReturn = items;
        if (result) {
            --items;
        }
    });
    ASSERT_TRUE(waiter.waitsOnTheClock());

    // Registered after the waiter, so an advance wakes it first.
    blocker->waker.wake = [](Platform::Clock::Waker*) noexcept {
        blocker->entered.raise();
        blocker->release.wait();
    };
    Platform::Clock::Detail::addWaker(&blocker->waker);
    std::thread advancer([] { PlatformClockAdvance(1); });
    ASSERT_TRUE(blocker->entered.wait());

    {
        std::lock_guard<std::mutex> guard(mutex);
        items = 1;
    }
    cv.notify_all();
    ASSERT_TRUE(sawItem.wait());
    {
        // Taken as soon as the waiter lets its lock go on the way out.
        std::lock_guard<std::mutex> guard(mutex);
        items = 0;
    }
    blocker->release.raise();
    advancer.join();
    Platform::Clock::Detail::removeWaker(&blocker->waker);

    {
        std::lock_guard<std::mutex> guard(mutex);
        items = 1;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(itemsAtReturn, 1);
    EXPECT_EQ(items, 0);
    blocker = nullptr;
}

// A thread that holds a waiting thread's mutex and starts a timed wait of its
// own while the clock moves: the move must neither hold the registry while it
// waits for that mutex nor hold up the other waits.
TEST_F(ClockTest, TimedWaitUnderAnotherWaitersMutexCompletesWhileTheClockMoves) {
    // Shared with the threads, so that a hang can leave them behind safely.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
        Flag holding;
        Flag timedWaitDone;
        Flag advanced;
    };
    auto shared = std::make_shared<Shared>();
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(1000);

    ClockWaiter first([shared] {
        std::unique_lock<std::mutex> lock(shared->mutex);
        Platform::Clock::waitFor(shared->cv, lock, 600000, [&] { return shared->stop; });
    });
    ASSERT_TRUE(first.waitsOnTheClock());

    std::thread holder([shared, deadline] {
        std::unique_lock<std::mutex> held(shared->mutex);
        shared->holding.raise();
        std::mutex own;
        std::condition_variable ownCv;
        std::unique_lock<std::mutex> lock(own);
        Platform::Clock::waitUntil(ownCv, lock, deadline, [] { return false; });
        held.unlock();
        shared->timedWaitDone.raise();
    });
    ASSERT_TRUE(shared->holding.wait());
    std::thread advancer([shared] {
        PlatformClockAdvance(1000);
        shared->advanced.raise();
    });

    const bool completed = shared->timedWaitDone.wait() && shared->advanced.wait();
    if (!completed) {
        // The threads are stuck on the clock's locks: nothing else in this
        // process can use the clock any more.
        ADD_FAILURE() << "a timed wait under another waiter's mutex hung while the clock moved";
        std::fflush(nullptr);
        std::abort();
    }
    holder.join();
    advancer.join();
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->stop = true;
    }
    shared->cv.notify_all();
    first.join();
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
