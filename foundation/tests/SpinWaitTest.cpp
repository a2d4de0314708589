// The spin window's learning rule and the spin's two ways out. Durations are
// given as points in the past on the spin clock, with margins of
// milliseconds around every limit, so a busy machine cannot move a case
// across one.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/SpinWait.h"
#include "win32/Clock.h"

namespace {

constexpr uint32_t kMs = 1'000'000;

uint64_t agoNs(uint64_t ns) {
    return Platform::Clock::spinNanoseconds() - ns;
}

TEST(SpinWaitTest, TheWindowGrowsWhileWorkComesSoonAndShrinksAfterLongSleeps) {
    struct Step {
        const char* name;
        uint64_t sleptNs; // from the start of the spin to the wake-up
        uint32_t windowAfter;
    };
    // Base 20 ms, longest 160 ms: wide enough that a stalled test thread
    // cannot carry a step across a limit.
    const Step steps[] = {
        {"a sleep shorter than the window changes nothing", 5 * kMs, 20 * kMs},
        {"a sleep within the longest window doubles it", 30 * kMs, 40 * kMs},
        {"again", 60 * kMs, 80 * kMs},
        {"doubling stops at the longest window", 120 * kMs, 160 * kMs},
        {"a sleep longer than the longest window halves it", 400 * kMs, 80 * kMs},
        {"again", 400 * kMs, 40 * kMs},
        {"down to the base, no lower", 400 * kMs, 20 * kMs},
        {"again", 400 * kMs, 20 * kMs},
        {"and it grows again from there", 30 * kMs, 40 * kMs},
    };
    Vek::SpinWindow window(20 * kMs, 160 * kMs);
    EXPECT_EQ(window.windowNs(), 20 * kMs);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        window.slept(agoNs(step.sleptNs));
        EXPECT_EQ(window.windowNs(), step.windowAfter);
    }
}

TEST(SpinWaitTest, ABaseOfZeroNeverSpinsAndNeverGrows) {
    Vek::SpinWindow window(0, 0);
    uint64_t since = 0;
    int calls = 0;
    EXPECT_FALSE(window.spin([&] { return ++calls > 1; }, since));
    EXPECT_EQ(calls, 1); // looked once, did not wait
    window.slept(agoNs(1 * kMs));
    EXPECT_EQ(window.windowNs(), 0u);
    // A longest window below the base is taken as the base.
    window.setLimits(4 * kMs, 1 * kMs);
    window.slept(agoNs(5 * kMs));
    EXPECT_EQ(window.windowNs(), 4 * kMs);
}

TEST(SpinWaitTest, ASpinEndsWhenWorkComesOrWhenItsWindowHasPassed) {
    Vek::SpinWindow window(1 * kMs, 1 * kMs);
    uint64_t since = 0;
    // Never ready: it gives up, no earlier than its window.
    EXPECT_FALSE(window.spin([] { return false; }, since));
    EXPECT_GE(Platform::Clock::spinNanoseconds() - since, 1 * kMs);

    // Ready from another thread: the spin sees it, however long that takes
    // (the window is made long enough not to run out first).
    window.setLimits(4'000 * kMs, 4'000 * kMs);
    // A spin that loses its core on a busy machine ends early: spin again.
    std::atomic<bool> ready{false};
    std::thread setter([&] { ready.store(true, std::memory_order_release); });
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
        seen = window.spin([&] { return ready.load(std::memory_order_acquire); }, since);
    }
    EXPECT_TRUE(seen);
    setter.join();
}

// A spinner that loses its core for a scheduler's slice sees its work late,
// so a spin that finds such a gap ends, sets the window back to the base and
// keeps it from growing for a while. The gap is made here by a check that
// takes 3 ms once.
TEST(SpinWaitTest, ASpinThatLostItsCoreShortensTheWindowAndHoldsItThere) {
    Vek::SpinWindow window(1 * kMs, 1000 * kMs);
    window.slept(agoNs(3 * kMs));
    window.slept(agoNs(6 * kMs));
    window.slept(agoNs(6 * kMs));
    ASSERT_EQ(window.windowNs(), 8 * kMs);
    uint64_t since = 0;
    bool first = true;
    const bool ready = window.spin(
        [&] {
            if (first) {
                first = false;
                const uint64_t until = Platform::Clock::spinNanoseconds() + 3 * kMs;
                while (Platform::Clock::spinNanoseconds() < until) {
                }
            }
            return false;
        },
        since);
    EXPECT_FALSE(ready);
    // An end at the window would have left it as it was.
    EXPECT_EQ(window.windowNs(), 1 * kMs);
    for (uint32_t sleep = 0; sleep < Vek::SpinWindow::kSleepsHeldAfterPreemption; ++sleep) {
        window.slept(agoNs(3 * kMs));
        ASSERT_EQ(window.windowNs(), 1 * kMs) << "grew after " << sleep << " sleeps";
    }
    window.slept(agoNs(3 * kMs));
    EXPECT_EQ(window.windowNs(), 2 * kMs);
}

} // namespace
