#include "foundation/Semaphore.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace Halvard {
// Reads what the semaphore keeps to itself: the count and how many threads
// are blocked in wait. Without it a test could only show that a wait does not
// return by waiting for a while.
class SemaphoreTestPeer {
public:
    static uint64_t count(Semaphore& s) {
        std::lock_guard<std::mutex> lock(s.m_mutex);
        return s.m_count;
    }
    static uint64_t waiters(Semaphore& s) {
        std::lock_guard<std::mutex> lock(s.m_mutex);
        return s.m_waiters;
    }
    // Blocks until exactly `n` threads are blocked in wait (a waiter counts
    // once it holds the lock on its way into the wait, so a notify after this
    // reaches it), or the real-time limit passes.
    static bool waitForWaiters(Semaphore& s, uint64_t n) {
        std::unique_lock<std::mutex> lock(s.m_mutex);
        return s.m_waitersChanged.wait_for(lock, Testing::kDefaultTimeout, [&] { return s.m_waiters == n; });
    }
};
} // namespace Halvard

namespace {

using Halvard::Semaphore;
using Halvard::SemaphoreTestPeer;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(SemaphoreTest, NotifyAddsUpToTheCeiling) {
    struct Case {
        const char* name;
        uint64_t initial;
        uint64_t maximum;
        std::vector<uint64_t> notifications;
        uint64_t expected;
    };
    const Case cases[] = {
        {"full semaphore ignores notify", 2, 2, {5}, 2},
        {"adds only the room left", 1, 2, {5}, 2},
        {"adds all when there is room", 0, 10, {3, 4}, 7},
        {"zero adds nothing", 1, 2, {0}, 1},
        {"maximum zero means no ceiling", 0, 0, {1'000'000'000'000}, 1'000'000'000'000},
        {"no ceiling stops at the largest count", 5, 0, {kMax64, kMax64}, kMax64},
        {"initial count above the ceiling starts at it", 5, 2, {1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Semaphore semaphore(c.initial, c.maximum);
        for (uint64_t n : c.notifications) {
            semaphore.notify(n);
        }
        EXPECT_EQ(SemaphoreTestPeer::count(semaphore), c.expected);
    }
}

TEST(SemaphoreTest, WaitTakesOneUnit) {
    Semaphore semaphore(2, 0);
    semaphore.wait();
    EXPECT_EQ(SemaphoreTestPeer::count(semaphore), 1u);
}

TEST(SemaphoreTest, EachUnitAddedReleasesOneWaiter) {
    Semaphore semaphore(0, 2);
    constexpr int kWaiters = 3;
    Testing::Counter released;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            semaphore.wait();
            released.add();
        });
    }
    ASSERT_TRUE(SemaphoreTestPeer::waitForWaiters(semaphore, kWaiters));

    semaphore.notify(1);
    ASSERT_TRUE(released.waitFor(1));
    ASSERT_TRUE(SemaphoreTestPeer::waitForWaiters(semaphore, kWaiters - 1));
    // The one unit is taken, so the others stay blocked whatever the timing.
    EXPECT_EQ(SemaphoreTestPeer::count(semaphore), 0u);
    EXPECT_EQ(SemaphoreTestPeer::waiters(semaphore), 2u);

    semaphore.notify(5); // clamped to the ceiling of 2
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.value(), kWaiters);
    EXPECT_EQ(SemaphoreTestPeer::count(semaphore), 0u);
}

} // namespace
