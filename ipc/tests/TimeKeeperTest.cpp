// The deferred-work queue: deadline order, what counts as due, work scheduled
// and owners let go from inside callbacks, failing callbacks, and destruction
// with work pending or running. Deadlines are moved by the manual process
// clock, so nothing here waits for real time to pass.
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/TimeKeeper.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"

namespace {

using namespace std::chrono_literals;
using Vek::TimeKeeper;

constexpr uint64_t kKeeperRealLimitMs = 30000;

// The names of the callbacks that ran, in the order they ran.
class RunLog {
public:
    TimeKeeper::Callback entry(std::string name) {
        return [this, name] { add(name); };
    }
    void add(const std::string& name) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_names.push_back(name);
        }
        m_count.add();
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;
    Testing::Counter m_count;
};

class TimeKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Manual mode is switched on before the keeper exists and switched off in TearDown only
        // after the keeper is released, so every clock read the worker makes is under the test's
        // control.
        PlatformClockSetManual(TRUE);
        m_keeper = TimeKeeper::create();
        // std::function needs a copyable callable and std::promise is move-only, hence the
        // shared_ptr; the entry is due now, so it runs without the clock moving, and told.get()
        // blocks until the worker has run it and reported its thread id.
        auto id = std::make_shared<std::promise<int>>();
        std::future<int> told = id->get_future();
        m_keeper->schedule(TimeKeeper::Clock::now(), [id] { id->set_value(static_cast<int>(::gettid())); });
        m_workerId = told.get();
    }
    void TearDown() override {
        // Several tests have already released the keeper, and resetting an empty shared_ptr does
        // nothing.
        m_keeper.reset();
        PlatformClockSetManual(FALSE);
    }

    // Moves the clock once the worker is in its timed wait, so the move is
    // what ends that wait.
    void advanceWhenWaiting(uint64_t milliseconds) {
        // A failed ASSERT here returns only from this helper, not from the test; the caller's
        // following waitFor assertion then fails too.
        ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(m_workerId, kKeeperRealLimitMs));
        ASSERT_TRUE(PlatformClockAdvance(milliseconds));
    }

    std::shared_ptr<TimeKeeper> m_keeper;
    int m_workerId = 0;
};

// The worker is already in a timed wait on the 200 ms entry when the 100 ms entry arrives, so the
// test shows that the newer, earlier deadline is honoured and that a 100 ms advance runs only that
// entry.
TEST_F(TimeKeeperTest, EarlierEntryScheduledLaterRunsFirst) {
    RunLog log;
    const TimeKeeper::Deadline start = TimeKeeper::Clock::now();
    m_keeper->schedule(start + 200ms, log.entry("200"));
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(m_workerId, kKeeperRealLimitMs));
    m_keeper->schedule(start + 100ms, log.entry("100"));

    advanceWhenWaiting(100);
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.names(), std::vector<std::string>{"100"});

    // This brings the clock to start + 200 ms, the remaining entry's deadline.
    advanceWhenWaiting(100);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.names(), (std::vector<std::string>{"100", "200"}));
}

// The scheduling order is scrambled and three entries share 30 ms; one 50 ms advance makes all six
// due at once, so the order seen comes only from deadline first and insertion order second.
TEST_F(TimeKeeperTest, EntriesRunInDeadlineOrderAndTiesInSchedulingOrder) {
    RunLog log;
    const TimeKeeper::Deadline start = TimeKeeper::Clock::now();
    m_keeper->schedule(start + 50ms, log.entry("50"));
    m_keeper->schedule(start + 10ms, log.entry("10"));
    m_keeper->schedule(start + 30ms, log.entry("30a"));
    m_keeper->schedule(start + 20ms, log.entry("20"));
    m_keeper->schedule(start + 30ms, log.entry("30b"));
    m_keeper->schedule(start + 30ms, log.entry("30c"));

    advanceWhenWaiting(50);
    ASSERT_TRUE(log.waitFor(6));
    EXPECT_EQ(log.names(), (std::vector<std::string>{"10", "20", "30a", "30b", "30c", "50"}));
}

// Anything less than 1 ms away runs at once, and the rest needs the clock moved. Example: 999999
// ns is 1 ns short of 1 ms and runs without a move, while 1500 us still has 500 us left after a 1
// ms advance, which is under the threshold, so it runs.
TEST_F(TimeKeeperTest, EntryRunsOnceLessThanAMillisecondRemains) {
    struct Case {
        const char* name;
        TimeKeeper::Clock::duration offset;
        uint64_t advanceMs; // 0: runs without the clock moving
    };
    const Case cases[] = {
        {"InThePast", -1s, 0},
        {"Now", 0ns, 0},
        {"HalfAMillisecondAhead", 500us, 0},
        {"JustUnderAMillisecondAhead", 999999ns, 0},
        {"OneMillisecondAhead", 1ms, 1},
        {"OneAndAHalfMillisecondsAhead", 1500us, 1},
    };
    RunLog log;
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // now() is read per case, after any earlier advances, so each offset is relative to that
        // case's own start.
        m_keeper->schedule(TimeKeeper::Clock::now() + c.offset, log.entry(c.name));
        if (c.advanceMs != 0) {
            advanceWhenWaiting(c.advanceMs);
        }
        // The log accumulates across cases, so the awaited count is the running total and back()
        // must be this case's entry.
        ASSERT_TRUE(log.waitFor(++expected));
        EXPECT_EQ(log.names().back(), c.name);
    }
}

// An extreme past deadline must be treated as due rather than waited on.
TEST_F(TimeKeeperTest, EarliestRepresentableDeadlineRunsAtOnce) {
    RunLog log;
    m_keeper->schedule(TimeKeeper::Deadline::min(), log.entry("min"));
    ASSERT_TRUE(log.waitFor(1));
}

// Both inner entries are scheduled from the worker thread while it runs a callback. The expected
// order shows that "due" runs only after the outer callback returns, and that "later" still needs
// its 5 ms.
TEST_F(TimeKeeperTest, CallbackSchedulesMoreWork) {
    RunLog log;
    m_keeper->schedule(TimeKeeper::Clock::now(), [this, &log] {
        const TimeKeeper::Deadline now = TimeKeeper::Clock::now();
        m_keeper->schedule(now + 5ms, log.entry("later"));
        m_keeper->schedule(now, log.entry("due"));
        log.add("outer");
    });
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.names(), (std::vector<std::string>{"outer", "due"}));

    advanceWhenWaiting(5);
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.names().back(), "later");
}

// One callback throws a std::exception, whose what() text is logged, and one throws an int, logged
// as unknown; "after" running shows that the worker survives both.
TEST_F(TimeKeeperTest, ThrowingCallbackIsLoggedAndTheQueueGoesOn) {
    Testing::LogCapture capture;
    RunLog log;
    const TimeKeeper::Deadline now = TimeKeeper::Clock::now();
    m_keeper->schedule(now, [] { throw std::runtime_error("disk gone"); });
    m_keeper->schedule(now, [] { throw 42; });
    m_keeper->schedule(now, log.entry("after"));

    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(capture.contains(L"Scheduled callback threw an exception: disk gone"));
    EXPECT_TRUE(capture.contains(L"Scheduled callback threw an exception: unknown exception"));
}

TEST_F(TimeKeeperTest, EmptyCallbackIsLoggedAndDropped) {
    Testing::LogCapture capture;
    RunLog log;
    // A default-constructed std::function is empty; it is rejected with a message, and the next
    // entry still runs.
    m_keeper->schedule(TimeKeeper::Clock::now(), TimeKeeper::Callback());
    m_keeper->schedule(TimeKeeper::Clock::now(), log.entry("after"));

    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(capture.contains(L"Cannot schedule an empty callback. Dropping it."));
}

// After capture.reset() only the two lambdas own the int, so watch expiring shows that destruction
// destroyed both callbacks, not merely skipped them; one of them is due at Deadline::max().
TEST_F(TimeKeeperTest, DestroyingDropsPendingEntriesUncalled) {
    std::atomic<bool> ran{false};
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    const TimeKeeper::Deadline now = TimeKeeper::Clock::now();
    m_keeper->schedule(now + 1s, [&ran, capture] { ran = true; });
    m_keeper->schedule(TimeKeeper::Deadline::max(), [&ran, capture] { ran = true; });
    capture.reset();

    m_keeper.reset();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

TEST_F(TimeKeeperTest, DestroyingWaitsForTheRunningCallback) {
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<bool> laterRan{false};
    m_keeper->schedule(TimeKeeper::Clock::now(), [&started, open, &finished] {
        started.set_value();
        open.wait();
        finished = true;
    });
    m_keeper->schedule(TimeKeeper::Clock::now() + 1s, [&laterRan] { laterRan = true; });
    // Destruction must begin only while the first callback is inside open.wait().
    started.get_future().wait();

    std::atomic<bool> finishedWhenDestroyed{false};
    std::thread destroyer([this, &finished, &finishedWhenDestroyed] {
        m_keeper.reset();
        // This is read right after reset() returns, so true means the destructor waited for the
        // running callback to finish.
        finishedWhenDestroyed = finished.load();
    });
    gate.set_value();
    destroyer.join();

    EXPECT_TRUE(finishedWhenDestroyed);
    // The 1 s entry was pending, so destroying the keeper drops it uncalled.
    EXPECT_FALSE(laterRan);
}

// The last owner lets go inside a callback: the queue must not join its own
// worker, nor run the entries behind that callback.
TEST_F(TimeKeeperTest, LastOwnerReleasedInsideCallbackStopsTheQueue) {
    RunLog log;
    auto capture = std::make_shared<int>(0);
    // Once capture is reset, only the "behind" lambda keeps the int alive, so behind expiring
    // inside the releaser means the queued entry was destroyed during m_keeper.reset(), before the
    // releaser returns.
    std::weak_ptr<int> behind = capture;
    std::atomic<bool> droppedBeforeReturn{false};
    // Both queued before either is due: the releaser must not let go while
    // this thread still schedules through the queue.
    const TimeKeeper::Deadline due = TimeKeeper::Clock::now() + 1ms;
    m_keeper->schedule(due, [this, &log, &behind, &droppedBeforeReturn] {
        m_keeper.reset();
        droppedBeforeReturn = behind.expired();
        log.add("releaser");
    });
    m_keeper->schedule(due, [&log, capture] { log.add("behind"); });
    capture.reset();

    advanceWhenWaiting(1);
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(droppedBeforeReturn);
    // The "behind" lambda no longer exists, so only the releaser's name can appear.
    EXPECT_EQ(log.names(), std::vector<std::string>{"releaser"});
}

TEST_F(TimeKeeperTest, ConcurrentSchedulersAllRun) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    Testing::Counter ran;
    std::vector<std::thread> schedulers;
    for (int t = 0; t < kThreads; ++t) {
        schedulers.emplace_back([this, &ran, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Half due at once, half once the clock moves.
                const auto offset = (i % 2 == 0) ? 0ms : std::chrono::milliseconds(1 + (i + t) % 7);
                m_keeper->schedule(TimeKeeper::Clock::now() + offset, [&ran] { ran.add(); });
            }
        });
    }
    for (std::thread& s : schedulers) {
        s.join();
    }
    // The immediate half drains first, so the worker then sits in a timed wait that
    // advanceWhenWaiting can detect.
    ASSERT_TRUE(ran.waitFor(kThreads * kPerThread / 2));
    advanceWhenWaiting(7);
    EXPECT_TRUE(ran.waitFor(kThreads * kPerThread));
}

} // namespace
