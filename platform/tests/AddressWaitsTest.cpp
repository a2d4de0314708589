// Waits on a word in memory: arguments, time-outs on both clocks, and
// wake-ups of a sleeping thread.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/AddressWaits.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace {

class AddressWaitsTest : public ::testing::Test {
protected:
    void TearDown() override { PlatformClockSetManual(FALSE); }
};

TEST_F(AddressWaitsTest, RefusesWhatItCannotWaitOn) {
    uint32_t word = 0;
    uint32_t compare = 0;
    uint64_t wide = 0;
    struct Case {
        const char* name;
        volatile void* address;
        void* compare;
        SIZE_T size;
    };
    const Case cases[] = {{"null address", nullptr, &compare, 4},
                          {"null compare", &word, nullptr, 4},
                          {"8 bytes", &wide, &wide, 8},
                          {"1 byte", &word, &compare, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(WaitOnAddress(c.address, c.compare, c.size, INFINITE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(AddressWaitsTest, AChangedValueEndsAtOnceAndAnUnchangedOneTimesOut) {
    uint32_t word = 5;
    uint32_t other = 4;
    uint32_t same = 5;
    EXPECT_TRUE(WaitOnAddress(&word, &other, sizeof word, INFINITE));
    SetLastError(0);
    EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof word, 0));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof word, 20));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

// The waiter sleeps with no time limit until the word changes; each change is
// made while it may be anywhere between its look at the word and its sleep,
// so a lost wake-up leaves it asleep and the round fails at its deadline.
TEST_F(AddressWaitsTest, ASleeperIsWokenByEveryChangeFollowedByAWake) {
    constexpr uint32_t kRounds = 3000;
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "WakeByAddressAll" : "WakeByAddressSingle");
        std::atomic<uint32_t> word{0};
        std::atomic<uint32_t> seenByWaiter{0};
        std::thread waiter([&] {
            uint32_t seen = 0;
            while (seen < kRounds) {
                while (word.load() == seen) {
                    (void)WaitOnAddress(&word, &seen, sizeof seen, INFINITE);
                }
                seen = word.load();
                seenByWaiter.store(seen);
            }
        });
        bool ok = true;
        for (uint32_t round = 1; round <= kRounds && ok; ++round) {
            word.store(round);
            if (all) {
                WakeByAddressAll(&word);
            } else {
                WakeByAddressSingle(&word);
            }
            ok = Testing::waitUntil([&] { return seenByWaiter.load() >= round; });
            EXPECT_TRUE(ok) << "round " << round;
        }
        if (!ok) {
            word.store(kRounds);
            WakeByAddressAll(&word);
        }
        waiter.join();
    }
}

// Under the manual clock a timed wait ends when the clock is moved past its
// time, and not before.
TEST_F(AddressWaitsTest, ATimedWaitEndsWhenTheManualClockPassesIt) {
    PlatformClockSetManual(TRUE);
    uint32_t word = 1;
    std::promise<int> threadId;
    std::promise<std::pair<BOOL, DWORD>> result;
    std::thread waiter([&] {
        threadId.set_value(static_cast<int>(::gettid()));
        uint32_t same = 1;
        const BOOL woken = WaitOnAddress(&word, &same, sizeof word, 60000);
        result.set_value({woken, GetLastError()});
    });
    const int id = threadId.get_future().get();
    std::future<std::pair<BOOL, DWORD>> done = result.get_future();
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(id, 30000));
    ASSERT_TRUE(PlatformClockAdvance(59999));
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(id, 30000));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(PlatformClockAdvance(1));
    ASSERT_EQ(done.wait_for(Testing::kDefaultTimeout), std::future_status::ready);
    const std::pair<BOOL, DWORD> outcome = done.get();
    EXPECT_FALSE(outcome.first);
    EXPECT_EQ(outcome.second, ERROR_TIMEOUT);
    waiter.join();
}

} // namespace
