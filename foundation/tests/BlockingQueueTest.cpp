#include "foundation/BlockingQueue.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace Vek {
// Waits until the given numbers of threads are blocked in the queue, so a
// wake-up test acts only once its waiters are really waiting: a lost wake-up
// then hangs the waiter and fails the test instead of passing by timing.
class BlockingQueueTestPeer {
public:
    template <typename T> static bool waitForWaiters(BlockingQueue<T>& queue, std::size_t pops, std::size_t drains) {
        std::unique_lock<std::mutex> lock(queue.m_mutex);
        return queue.m_waitersChanged.wait_for(lock, Testing::kDefaultTimeout, [&] {
            return queue.m_popWaiters == pops && queue.m_drainWaiters == drains;
        });
    }
};
} // namespace Vek

namespace {

using Queue = Vek::BlockingQueue<std::unique_ptr<int>>;
using Vek::BlockingQueueTestPeer;

std::unique_ptr<int> item(int value) { return std::make_unique<int>(value); }

TEST(BlockingQueueTest, PopHandsOutItemsInOrder) {
    Queue queue;
    for (int i = 1; i <= 3; ++i) {
        queue.push(item(i));
    }
    EXPECT_EQ(queue.queueLength(), 3u);
    for (int i = 1; i <= 3; ++i) {
        std::unique_ptr<int> out;
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(*out, i);
    }
    EXPECT_EQ(queue.queueLength(), 0u);
}

TEST(BlockingQueueTest, PopWaitsForAPushFromAnotherThread) {
    Queue queue;
    std::unique_ptr<int> out;
    bool popped = false;
    std::thread consumer([&] { popped = queue.pop(out); });
    ASSERT_TRUE(BlockingQueueTestPeer::waitForWaiters(queue, 1, 0));
    queue.push(item(7));
    consumer.join();
    ASSERT_TRUE(popped);
    EXPECT_EQ(*out, 7);
}

TEST(BlockingQueueTest, StopWakesEveryWaitingConsumerWithFalse) {
    Queue queue;
    constexpr int kConsumers = 4;
    std::atomic<int> falseResults{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
        consumers.emplace_back([&] {
            std::unique_ptr<int> out;
            if (!queue.pop(out)) {
                ++falseResults;
            }
        });
    }
    ASSERT_TRUE(BlockingQueueTestPeer::waitForWaiters(queue, kConsumers, 0));
    queue.stop();
    for (auto& consumer : consumers) {
        consumer.join();
    }
    EXPECT_EQ(falseResults, kConsumers);
}

TEST(BlockingQueueTest, StoppedQueueHandsOutNothingEvenWithItemsLeft) {
    Queue queue;
    queue.push(item(1));
    queue.stop();
    queue.push(item(2)); // stop leaves the queue accepting

    std::unique_ptr<int> out;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_FALSE(queue.tryPop(out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(queue.queueLength(), 2u);
}

TEST(BlockingQueueTest, ClosedQueueDropsPushesAndHandsOutNothing) {
    Queue queue;
    queue.push(item(1));
    queue.close();
    queue.push(item(2));

    std::unique_ptr<int> out;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(queue.queueLength(), 1u);
}

TEST(BlockingQueueTest, TryPopNeverWaits) {
    Queue queue;
    std::unique_ptr<int> out;
    EXPECT_FALSE(queue.tryPop(out));
    queue.push(item(5));
    ASSERT_TRUE(queue.tryPop(out));
    EXPECT_EQ(*out, 5);
    EXPECT_FALSE(queue.tryPop(out));
}

TEST(BlockingQueueTest, TakingTheLastItemWakesEveryDrainWaiter) {
    struct Case {
        const char* name;
        bool takeWithTryPop;
    };
    const Case cases[] = {{"pop", false}, {"tryPop", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        queue.push(item(1));
        queue.push(item(2));
        constexpr int kWaiters = 3;
        std::atomic<int> sawEmpty{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                queue.waitDrained();
                if (queue.queueLength() == 0) {
                    ++sawEmpty;
                }
            });
        }
        ASSERT_TRUE(BlockingQueueTestPeer::waitForWaiters(queue, 0, kWaiters));
        std::unique_ptr<int> out;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.takeWithTryPop ? queue.tryPop(out) : queue.pop(out));
        }
        for (auto& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(sawEmpty, kWaiters);
    }
}

TEST(BlockingQueueTest, DrainAndCloseLetsTheConsumerTakeEveryQueuedItem) {
    Queue queue;
    for (int i = 1; i <= 3; ++i) {
        queue.push(item(i));
    }
    std::vector<int> taken;
    std::thread consumer([&] {
        std::unique_ptr<int> out;
        while (queue.pop(out)) {
            taken.push_back(*out);
        }
    });
    queue.drainAndClose();
    queue.push(item(4));
    consumer.join();

    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.queueLength(), 0u) << "pushes after closing are dropped";
}

TEST(BlockingQueueTest, DrainAndCloseOfAStoppedQueueReturns) {
    // A queue stopped with items left never drains; waiting for it must end.
    Queue queue;
    queue.push(item(1));
    queue.stop();
    queue.drainAndClose();
    queue.push(item(2));
    EXPECT_EQ(queue.queueLength(), 1u);
}

} // namespace
