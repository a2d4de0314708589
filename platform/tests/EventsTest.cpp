// Events and waits on the real clock (the manual clock's waits are in
// ClockTest).
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Process.h"

namespace {

// Whether thread `tid` of this process sleeps in poll: a set that comes
// then has to wake it, which is the path a set before the wait never takes.
bool blockedInPoll(pid_t tid) {
    std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(syscallFile >> number)) {
        return false;
    }
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

// A thread that waits once and reports its thread id and the result.
class Waiter {
public:
    template <typename Wait> explicit Waiter(Wait wait) {
        m_thread = std::thread([this, wait] {
            m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            m_result = wait();
        });
    }
    ~Waiter() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool waitUntilBlocked() {
        return Testing::pollUntil([this] { return m_tid.load() != 0 && blockedInPoll(m_tid.load()); });
    }
    DWORD join() {
        m_thread.join();
        return m_result.load();
    }

private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<DWORD> m_result{0xDEAD};
    std::thread m_thread;
};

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

TEST_F(EventsTest, NamedEventIsRefusedWithNotImplementedOnCreateAndOpen) {
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\Shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\Shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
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

// The signal of an event set while a wait already sleeps in its poll, for
// each kind of event and each kind of wait; afterwards an auto-reset event
// is clear again and a manual-reset one still set.
TEST_F(EventsTest, ASetWakesAWaitThatIsAlreadyPolling) {
    struct Case {
        const char* name;
        BOOL manualReset;
        int kind; // 0: single object, 1: any (the event second), 2: all (with a set manual-reset event)
    };
    const Case cases[] = {
        {"auto, single", FALSE, 0}, {"manual, single", TRUE, 0}, {"auto, any", FALSE, 1},
        {"manual, any", TRUE, 1},   {"auto, all", FALSE, 2},     {"manual, all", TRUE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE event = make(c.manualReset, FALSE);
        HANDLE other = make(TRUE, c.kind == 2);
        HANDLE pair[2] = {other, event};
        Waiter waiter([&]() -> DWORD {
            switch (c.kind) {
            case 0:
                return WaitForSingleObject(event, INFINITE);
            case 1:
                return WaitForMultipleObjects(2, pair, FALSE, INFINITE);
            default:
                return WaitForMultipleObjects(2, pair, TRUE, INFINITE);
            }
        });
        ASSERT_TRUE(waiter.waitUntilBlocked());
        ASSERT_TRUE(SetEvent(event));
        EXPECT_EQ(waiter.join(), c.kind == 1 ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    }
}

TEST_F(EventsTest, AManualResetSignalReleasesEveryPollingWaiter) {
    HANDLE event = make(TRUE, FALSE);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Waiter>([event] { return WaitForSingleObject(event, INFINITE); }));
    }
    for (auto& waiter : waiters) {
        ASSERT_TRUE(waiter->waitUntilBlocked());
    }
    ASSERT_TRUE(SetEvent(event));
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter->join(), WAIT_OBJECT_0);
    }
}

// Two threads hand a turn back and forth through two auto-reset events, so
// sets fall before, during and after the other thread's wait begins; a
// signal lost anywhere leaves a wait to run into its time-out.
TEST_F(EventsTest, SignalsPassedBackAndForthAreNeverLost) {
    HANDLE ping = make(FALSE, FALSE);
    HANDLE pong = make(FALSE, FALSE);
    constexpr int kTurns = 20000;
    std::atomic<int> lost{0};
    std::thread partner([&] {
        for (int turn = 0; turn < kTurns; ++turn) {
            if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) {
                lost.fetch_add(1);
                return;
            }
            SetEvent(pong);
        }
    });
    // This side waits for any of two, the other one never set.
    HANDLE idle = make(FALSE, FALSE);
    HANDLE answers[2] = {idle, pong};
    for (int turn = 0; turn < kTurns && lost.load() == 0; ++turn) {
        SetEvent(ping);
        if (WaitForMultipleObjects(2, answers, FALSE, 10000) != WAIT_OBJECT_0 + 1) {
            lost.fetch_add(1);
        }
    }
    partner.join();
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(EventsTest, WaitAnyReturnsTheLowestSignalledIndex) {
    HANDLE handles[3] = {make(TRUE, FALSE), make(TRUE, TRUE), make(TRUE, TRUE)};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(handles[1]);
    EXPECT_EQ(WaitForMultipleObjectsEx(3, handles, FALSE, 0, TRUE), WAIT_OBJECT_0 + 2);
    ResetEvent(handles[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

// An object whose state only a poll tells (an ended process here) still wins
// over a set event at a higher index.
TEST_F(EventsTest, AnEndedProcessBeforeASetEventIsTheOneReturned) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(Testing::pollUntil([&] { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }));
    HANDLE handles[2] = {process, make(TRUE, TRUE)};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(process);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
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
