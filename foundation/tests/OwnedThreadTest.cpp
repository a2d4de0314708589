/*
 * Tests OwnedThread, the owner of one thread whose body may take a stop token. join waits for the
 * body without raising its token. Destroying, finishing, reassigning or restarting the owner from
 * another thread raises the token and joins. When the last holder lets go on the owned thread
 * itself, the thread is detached and the body continues with its token raised, and join called
 * there throws and leaves the thread owned. Moves hand the thread over and leave empty owners, on
 * which every operation returns at once.
 */
#include "foundation/OwnedThread.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace {

using Halvard::OwnedThread;

// A body that runs until its stop token is raised.
void waitForStop(std::stop_token stop, std::atomic<bool>& ended) {
    // The predicate is always false, so the wait returns only once the stop token is raised.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, stop, [] { return false; });
    ended = true;
}

TEST(OwnedThreadTest, JoinWaitsForTheBodyWithoutAskingItToStop) {
    std::latch release(1);
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> ended{false};
    OwnedThread owner([&](std::stop_token stop) {
        release.wait();
        // Records whether join raised the token; the test expects it did not.
        stopAsked = stop.stop_requested();
        ended = true;
    });
    EXPECT_TRUE(owner.joinable());
    EXPECT_FALSE(owner.isCurrentThread());
    release.count_down();
    owner.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(stopAsked);
    EXPECT_FALSE(owner.joinable());
}

TEST(OwnedThreadTest, LettingGoFromAnotherThreadStopsAndJoinsTheBody) {
    struct Case {
        const char* name;
        void (*letGo)(std::optional<OwnedThread>& owner);
    };
    // Each way of letting go must raise the token, so waitForStop can return, and must join before
    // it returns, because ended is checked right afterwards.
    const Case cases[] = {
        {"destroyed", [](std::optional<OwnedThread>& owner) { owner.reset(); }},
        {"finished", [](std::optional<OwnedThread>& owner) { owner->finish(); }},
        {"assigned an empty owner", [](std::optional<OwnedThread>& owner) { *owner = OwnedThread(); }},
        {"started again", [](std::optional<OwnedThread>& owner) { owner->start([] {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ended{false};
        std::optional<OwnedThread> owner;
        owner.emplace([&](std::stop_token stop) { waitForStop(stop, ended); });
        c.letGo(owner);
        EXPECT_TRUE(ended);
        // "started again" leaves the owner holding a new thread, which is joined here; after
        // finish or assignment, this join must be harmless.
        if (owner) {
            owner->join();
            EXPECT_FALSE(owner->joinable());
        }
    }
}

// The owner's last holder lets go on the owned thread itself: a join there
// would wait forever, and a joinable thread destroyed ends the process. The
// body must go on to its end, with its stop token raised.
TEST(OwnedThreadTest, LettingGoOnItsOwnThreadDetachesAndTheBodyRunsToItsEnd) {
    struct Case {
        const char* name;
        void (*letGo)(std::unique_ptr<OwnedThread>& owner);
    };
    const Case cases[] = {
        {"destroyed", [](std::unique_ptr<OwnedThread>& owner) { owner.reset(); }},
        {"finished", [](std::unique_ptr<OwnedThread>& owner) { owner->finish(); }},
        {"assigned an empty owner", [](std::unique_ptr<OwnedThread>& owner) { *owner = OwnedThread(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by the body too: the test stops waiting as soon as the body
        // counts, while the detached thread still unwinds.
        const auto ranToTheEnd = std::make_shared<Testing::Counter>();
        const auto sawItself = std::make_shared<std::atomic<bool>>(false);
        const auto stopAsked = std::make_shared<std::atomic<bool>>(false);
        std::latch started(1);
        auto owner = std::make_unique<OwnedThread>();
        // owner is captured by reference so the body can let go of it; the shared flags are
        // captured by value so they outlive the test loop's locals.
        owner->start([&, ranToTheEnd, sawItself, stopAsked](std::stop_token stop) {
            started.wait();
            sawItself->store(owner->isCurrentThread());
            c.letGo(owner);
            stopAsked->store(stop.stop_requested());
            ranToTheEnd->add();
        });
        started.count_down();
        ASSERT_TRUE(ranToTheEnd->waitFor(1));
        EXPECT_TRUE(*sawItself);
        EXPECT_TRUE(*stopAsked);
        // After reset the pointer is null; otherwise the owner must have given up the thread.
        EXPECT_TRUE(owner == nullptr || !owner->joinable());
    }
}

TEST(OwnedThreadTest, JoinOnItsOwnThreadThrowsAndTheThreadStaysOwned) {
    std::latch started(1);
    std::error_code caught;
    bool stillOwned = false;
    OwnedThread owner;
    owner.start([&] {
        started.wait();
        try {
            // A join on its own thread throws resource_deadlock_would_occur and keeps the thread,
            // so the outer join further down still succeeds.
            owner.join();
        } catch (const std::system_error& e) {
            caught = e.code();
        }
        stillOwned = owner.joinable();
    });
    started.count_down();
    owner.join();
    EXPECT_EQ(caught, std::errc::resource_deadlock_would_occur);
    EXPECT_TRUE(stillOwned);
}

TEST(OwnedThreadTest, MovingHandsOverTheThreadAndLeavesAnEmptyOwner) {
    std::latch moved(1);
    OwnedThread* last = nullptr;
    OwnedThread first;
    bool lastKnowsIt = false;
    bool firstKnowsIt = true;
    first.start([&] {
        moved.wait();
        // last is set only after both moves and before the latch opens, so the body sees the final
        // owner.
        lastKnowsIt = last->isCurrentThread();
        firstKnowsIt = first.isCurrentThread();
    });
    OwnedThread second(std::move(first));
    OwnedThread third;
    third = std::move(second);
    last = &third;
    moved.count_down();
    third.join();
    EXPECT_TRUE(lastKnowsIt);
    EXPECT_FALSE(firstKnowsIt);

    OwnedThread never;
    // first and second were moved from, and never was never started.
    for (OwnedThread* empty : {&first, &second, &never}) {
        EXPECT_FALSE(empty->joinable());
        EXPECT_FALSE(empty->isCurrentThread());
        // Nothing to wait for, stop or join: each returns at once.
        empty->requestStop();
        empty->join();
        empty->finish();
    }
}

} // namespace
