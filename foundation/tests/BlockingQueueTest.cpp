#include "foundation/BlockingQueue.h"

#include <atomic>
#include <chrono>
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
    template <typename T>
    static bool waitForWaiters(BlockingQueue<T>& queue, std::size_t pops, std::size_t drains) {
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

std::unique_ptr<int> item(int value) {
    return std::make_unique<int>(value);
}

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
        enum class Take { Pop, TryPop, PopSome } take;
    };
    const Case cases[] = {
        {"pop", Case::Take::Pop}, {"tryPop", Case::Take::TryPop}, {"popSome", Case::Take::PopSome}};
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
        std::vector<std::unique_ptr<int>> batch;
        for (int i = 0; i < 2; ++i) {
            switch (c.take) {
            case Case::Take::Pop:
                ASSERT_TRUE(queue.pop(out));
                break;
            case Case::Take::TryPop:
                ASSERT_TRUE(queue.tryPop(out));
                break;
            case Case::Take::PopSome:
                ASSERT_TRUE(queue.popSome(batch, 1));
                break;
            }
        }
        for (auto& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(sawEmpty, kWaiters);
    }
}

TEST(BlockingQueueTest, PopSomeTakesTheOldestItemsUpToItsLimit) {
    struct Case {
        std::size_t limit;
        std::vector<int> first; // taken by the first call
        std::size_t left;       // still queued after it
    };
    const Case cases[] = {{1, {1}, 3}, {3, {1, 2, 3}, 1}, {10, {1, 2, 3, 4}, 0}, {0, {1}, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Queue queue;
        for (int i = 1; i <= 4; ++i) {
            queue.push(item(i));
        }
        std::vector<std::unique_ptr<int>> batch;
        batch.push_back(item(0)); // kept: popSome appends
        ASSERT_TRUE(queue.popSome(batch, c.limit));
        ASSERT_EQ(batch.size(), c.first.size() + 1);
        EXPECT_EQ(*batch[0], 0);
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(*batch[i + 1], c.first[i]);
        }
        EXPECT_EQ(queue.queueLength(), c.left);
        EXPECT_EQ(queue.approximateLength(), c.left);
    }
}

TEST(BlockingQueueTest, PopSomeOfAStoppedQueueTakesNothing) {
    Queue queue;
    queue.push(item(1));
    queue.stop();
    std::vector<std::unique_ptr<int>> batch;
    EXPECT_FALSE(queue.popSome(batch, 8));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(queue.queueLength(), 1u);
}

// A consumer parks only after its spin; a push or a stop must reach it there
// whether it spun first or not (a push notifies only a parked consumer).
TEST(BlockingQueueTest, AParkedConsumerIsWokenByPushAndByStop) {
    struct Case {
        const char* name;
        uint32_t spinBaseNs;
        bool stop;
    };
    // Spinning is off by default; a consumer may still be given a window.
    constexpr uint32_t kWindowNs = 80'000;
    const Case cases[] = {{"push, no spin", 0, false},
                          {"push after spinning", kWindowNs, false},
                          {"stop, no spin", 0, true},
                          {"stop after spinning", kWindowNs, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        queue.setSpinLimits(c.spinBaseNs, 2 * kWindowNs);
        std::vector<std::unique_ptr<int>> batch;
        bool result = false;
        std::thread consumer([&] { result = queue.popSome(batch, 4); });
        ASSERT_TRUE(BlockingQueueTestPeer::waitForWaiters(queue, 1, 0));
        if (c.stop) {
            queue.stop();
        } else {
            queue.push(item(9));
        }
        consumer.join();
        EXPECT_EQ(result, !c.stop);
        EXPECT_EQ(batch.size(), c.stop ? 0u : 1u);
    }
}

// Many producers and spinning consumers: every item is handed out exactly
// once, and consumers that park between bursts are woken for the next one.
TEST(BlockingQueueTest, EveryItemReachesExactlyOneConsumer) {
    Vek::BlockingQueue<int> queue;
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kItems = 20000;
    std::vector<std::atomic<int>> seen(kProducers * kItems);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<int> batch;
            int single = 0;
            for (;;) {
                batch.clear();
                const bool more = c == 0 ? queue.pop(single) : queue.popSome(batch, 16);
                if (!more) {
                    return;
                }
                if (c == 0) {
                    batch.push_back(single);
                }
                for (const int value : batch) {
                    seen[static_cast<std::size_t>(value)].fetch_add(1);
                }
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                queue.push(p * kItems + i);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    queue.drainAndClose();
    for (auto& thread : threads) {
        thread.join();
    }
    int wrong = 0;
    for (const auto& count : seen) {
        wrong += count.load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0);
}

// One item at a time, each pushed at another point of the consumers' way
// from their last item into their sleep: every push must reach a consumer,
// whether it is still busy, on its way to sleep or asleep (a lost wake-up
// leaves the item queued and the round fails at its deadline). With several
// consumers the wake-ups already sent to ones not yet back must not keep a
// push from waking a sleeping one.
TEST(BlockingQueueTest, AnItemPushedWhileConsumersGoToSleepIsTaken) {
    constexpr int kRounds = 5000;
    for (const int consumers : {1, 3}) {
        SCOPED_TRACE(consumers);
        Vek::BlockingQueue<int> queue;
        std::atomic<int> taken{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&] {
                int value = 0;
                while (queue.pop(value)) {
                    taken.fetch_add(1, std::memory_order_release);
                }
            });
        }
        const auto takenWithin = [&](int count) {
            const auto deadline = std::chrono::steady_clock::now() + Testing::kDefaultTimeout;
            while (taken.load(std::memory_order_acquire) < count) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
            }
            return true;
        };
        bool allTaken = true;
        for (int round = 0; round < kRounds && allTaken; ++round) {
            for (int pause = 0; pause < round % 256; ++pause) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
                (void)taken.load(std::memory_order_relaxed);
            }
            queue.push(round);
            allTaken = takenWithin(round + 1);
            EXPECT_TRUE(allTaken) << "round " << round;
        }
        queue.stop();
        for (auto& thread : threads) {
            thread.join();
        }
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
