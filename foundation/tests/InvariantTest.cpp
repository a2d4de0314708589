/*
 * Checks that Halvard::Invariant returns quietly when its condition holds, and that a false one
 * logs a Critical line naming the function, file and line, then aborts.
 */
#include "foundation/Invariant.h"

#include <csignal>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace {

void holdingInvariant() {
    Halvard::Invariant(true, L"never written");
}

// The child echoes its log lines to stderr, where the parent reads them.
void brokenInvariant() {
    Testing::LogCapture capture(/*echoToStderr=*/true);
    Halvard::Invariant(false, L"a queued message is never null");
}

} // namespace

TEST(InvariantTest, HoldingInvariantReturns) {
    Testing::LogCapture capture;
    holdingInvariant();
    EXPECT_FALSE(capture.contains(L"Invariant broken"));
}

TEST(InvariantDeathTest, BrokenInvariantLogsItsPlaceAndAborts) {
    // EXPECT_EXIT runs the helper in a child process and matches this pattern against the child's
    // stderr.
    EXPECT_EXIT(brokenInvariant(), testing::KilledBySignal(SIGABRT),
                "Critical brokenInvariant: Invariant broken at .*InvariantTest\\.cpp\\([0-9]+\\): a "
                "queued message is never null");
}
