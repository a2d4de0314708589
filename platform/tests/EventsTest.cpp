// Events and waits on the real clock (the manual clock's waits are in
// ClockTest).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"

namespace {

class EventsTest : public ::testing::Test {
protected:
    HANDLE make(BOOL manualReset, BOOL initialState) {
        HANDLE h = CreateEventW(nullptr, manualReset, initialState, nullptr);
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

TEST_F(EventsTest, ResetKindDecidesWhetherAWaitConsumesTheSignal) {
    struct Case {
        const char* name;
        BOOL manualReset;
        BOOL initialState;
        DWORD firstWait;
        DWORD secondWait;
    };
    const Case cases[] = {
        {"manual, set", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"manual, clear", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"auto, set", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"auto, clear", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = make(c.manualReset, c.initialState);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.firstWait);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.secondWait);
    }
}

TEST_F(EventsTest, SetAndResetChangeTheState) {
    HANDLE manual = make(TRUE, FALSE);
    HANDLE automatic = make(FALSE, FALSE);
    ASSERT_TRUE(SetEvent(manual));
    ASSERT_TRUE(SetEvent(manual));
    ASSERT_TRUE(SetEvent(automatic));
    ASSERT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    // Two sets with no waiter leave one signal, not two.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
}

TEST_F(EventsTest, NamedEventIsRefusedWithNotImplemented) {
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\Shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(EventsTest, SetFromAnotherThreadEndsAnInfiniteWait) {
    HANDLE h = make(FALSE, FALSE);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(h, INFINITE); });
    ASSERT_TRUE(SetEvent(h));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST_F(EventsTest, AutoResetSignalReleasesExactlyOneWaiter) {
    HANDLE h = make(FALSE, FALSE);
    Testing::Counter released;
    std::thread a([&] {
        if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) {
            released.add();
        }
    });
    std::thread b([&] {
        if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) {
            released.add();
        }
    });
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(released.waitFor(1));
    // One signal can be taken once; the second waiter needs a second set.
    EXPECT_EQ(released.value(), 1);
    ASSERT_TRUE(SetEvent(h));
    a.join();
    b.join();
    EXPECT_EQ(released.value(), 2);
}

TEST_F(EventsTest, WaitAnyReturnsTheLowestSignalledIndex) {
    HANDLE handles[3] = {make(TRUE, FALSE), make(TRUE, TRUE), make(TRUE, TRUE)};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(handles[1]);
    EXPECT_EQ(WaitForMultipleObjectsEx(3, handles, FALSE, 0, TRUE), WAIT_OBJECT_0 + 2);
    ResetEvent(handles[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(EventsTest, WaitAllTakesNothingUntilEverySignalIsThere) {
    HANDLE first = make(FALSE, TRUE);
    HANDLE second = make(FALSE, FALSE);
    HANDLE both[2] = {first, second};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // The failed attempt gave the first signal back.
    ASSERT_TRUE(SetEvent(second));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // Success consumed both auto-reset signals together.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
}

TEST_F(EventsTest, WaitAllEndsWhenTheLastObjectIsSignalled) {
    HANDLE manual = make(TRUE, TRUE);
    HANDLE automatic = make(FALSE, FALSE);
    HANDLE both[2] = {manual, automatic};
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, TRUE, INFINITE); });
    ASSERT_TRUE(SetEvent(automatic));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST_F(EventsTest, BadWaitArgumentsFail) {
    HANDLE good = make(TRUE, TRUE);
    HANDLE closed = make(TRUE, TRUE);
    HANDLE closedValue = closed;
    CloseHandle(closed);
    std::vector<HANDLE> many(65, good);
    HANDLE withBad[2] = {good, closedValue};
    HANDLE duplicate[2] = {good, good};
    struct Case {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD expectedError;
    };
    const Case cases[] = {
        {"no handles", 0, &good, FALSE, ERROR_INVALID_PARAMETER},
        {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"more than 64", 65, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"closed handle among them", 2, withBad, FALSE, ERROR_INVALID_HANDLE},
        {"same object twice in a wait for all", 2, duplicate, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.expectedError);
    }
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST_F(EventsTest, TimedWaitOnTheRealClockTimesOut) {
    HANDLE h = make(TRUE, FALSE);
    EXPECT_EQ(WaitForSingleObjectEx(h, 20, FALSE), WAIT_TIMEOUT);
}

TEST_F(EventsTest, WaitOnTheOwnProcessTimesOut) {
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
}

} // namespace
