// The bus statistics logger over the real registry store (its switch and the
// watch of the product key) and the tracing layer as it stands: no trace
// session exists, so the event is never enabled and nothing is written, while
// the statistics are still gathered every period. Periods pass on the manual
// process clock.
#include "bus/StanlowETWLogger.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "testing/PeriodicRecords.h"
#include "testing/TestSupport.h"
#include "testing/TraceSessions.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::StanlowETWLogger;

// Counts the switch's effects so a test can wait for the monitor's thread to
// have applied a change; behaviour is the logger's own.
class ObservedLogger : public StanlowETWLogger {
public:
    using StanlowETWLogger::StanlowETWLogger;
    ~ObservedLogger() override { stop(); }

    void enable() override {
        StanlowETWLogger::enable();
        enabled.add();
    }
    void disable() override {
        StanlowETWLogger::disable();
        disabled.add();
    }
    void apply(DWORD switchValue) override {
        StanlowETWLogger::apply(switchValue);
        applied.add();
    }
    // The watch is set up on a thread of its own: changes count from here on.
    bool watch() override {
        const bool watching = StanlowETWLogger::watch();
        watched.add(watching ? 1 : 1000);
        return watching;
    }
    bool samplingThreadRuns() const { return m_loggingThread.joinable(); }

    Testing::Counter enabled;
    Testing::Counter disabled;
    Testing::Counter applied;
    Testing::Counter watched;
};

class StanlowETWLoggerTest : public Testing::PeriodicRecordTest {
protected:
    // A statistics source that counts its calls and notes the sampling thread.
    StanlowETWLogger::StatisticsSource source() {
        return countingSource({{L"Total messages since creation", L"3"}});
    }
};

TEST_F(StanlowETWLoggerTest, EventDescriptorAndFieldsAreFixed) {
    Testing::expectDescriptor(StanlowETWLogger::kStatisticsEvent, {0, 0, 9, 4, 0, 1, 0x8000000000000000ull});
    const wchar_t* expected[8] = {L"Total messages since creation",
                                  L"Total Worker Threads",
                                  L"Available Worker Threads",
                                  L"Messages sent per second",
                                  L"Bytes sent per second",
                                  L"Number of subscrptions",
                                  L"Callback Stats",
                                  L"Published messages"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(StanlowETWLogger::kFields[i], expected[i]) << i;
    }
}

TEST_F(StanlowETWLoggerTest, SwitchDecidesWhetherStatisticsAreSampled) {
    enum class Switch { Missing, Off, On };
    struct Case {
        const char* name;
        Switch value;
        bool runs;
    };
    const Case cases[] = {
        {"no value", Switch::Missing, false}, {"0", Switch::Off, false}, {"1", Switch::On, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value != Switch::Missing) {
            setSwitch(c.value == Switch::On ? 1 : 0);
        }
        ObservedLogger logger(source(), kPeriod);
        logger.start();
        EXPECT_EQ(logger.isSwitchedOn(), c.runs);
        EXPECT_EQ(logger.samplingThreadRuns(), c.runs);
        EXPECT_FALSE(logger.isEnabled()) << "no trace session listens";
        logger.stop();
        EXPECT_FALSE(logger.samplingThreadRuns());
    }
}

TEST_F(StanlowETWLoggerTest, StatisticsAreGatheredEveryPeriodWhileNoSessionListens) {
    setSwitch(1);
    ObservedLogger logger(source(), kPeriod);
    logger.start();
    ASSERT_TRUE(m_samples.waitFor(1)) << "sampled at once";
    passOnePeriod();
    ASSERT_TRUE(m_samples.waitFor(2));
    passOnePeriod();
    ASSERT_TRUE(m_samples.waitFor(3));
    EXPECT_FALSE(logger.isEnabled());
    // Nobody listens: writing is a no-op, never a failure.
    logger.logStatistics({{L"Callback Stats", L"{}"}});
}

TEST_F(StanlowETWLoggerTest, SwitchSetToZeroWhileNoSessionListensStopsSampling) {
    setSwitch(1);
    ObservedLogger logger(source(), kPeriod);
    logger.start();
    ASSERT_TRUE(m_samples.waitFor(1));
    ASSERT_TRUE(logger.watched.waitFor(1));
    ASSERT_EQ(logger.watched.value(), 1) << "the watch is set up";
    setSwitch(0);
    ASSERT_TRUE(logger.disabled.waitFor(1)) << "the monitor applied the 0";
    ASSERT_TRUE(logger.applied.waitFor(2)) << "and its apply returned";
    EXPECT_FALSE(logger.isSwitchedOn());
    EXPECT_FALSE(logger.samplingThreadRuns());

    // On again: sampling starts afresh.
    setSwitch(1);
    ASSERT_TRUE(logger.enabled.waitFor(2));
    ASSERT_TRUE(m_samples.waitFor(2));
    EXPECT_TRUE(logger.samplingThreadRuns());
}

TEST_F(StanlowETWLoggerTest, ChangeOfAnotherValueRereadsTheSwitchWithoutEffect) {
    setSwitch(1);
    ObservedLogger logger(source(), kPeriod);
    logger.start();
    ASSERT_TRUE(logger.applied.waitFor(1));
    ASSERT_TRUE(logger.watched.waitFor(1));
    ASSERT_EQ(logger.watched.value(), 1) << "the watch is set up";
    Halvard::CRegKey product;
    ASSERT_EQ(product.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\Tesrin"), 0u);
    ASSERT_EQ(product.SetDWORDValue(L"SomethingElse", 7), 0u);
    ASSERT_TRUE(logger.applied.waitFor(2));
    EXPECT_EQ(logger.enabled.value(), 1);
    EXPECT_EQ(logger.disabled.value(), 0);
    EXPECT_TRUE(logger.samplingThreadRuns());
}

TEST_F(StanlowETWLoggerTest, StopDuringThePeriodReturnsWithoutWaitingForIt) {
    setSwitch(1);
    ObservedLogger logger(source(), kPeriod);
    logger.start();
    ASSERT_TRUE(m_samples.waitFor(1));
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(m_loggingThread.load(), 10000));
    // The manual clock never moves here: only the stop request ends the wait.
    logger.stop();
    EXPECT_FALSE(logger.samplingThreadRuns());
    EXPECT_EQ(m_samples.value(), 1);
}

TEST_F(StanlowETWLoggerTest, DestroyedLoggerNeverSamplesOrSwitchesAgain) {
    setSwitch(1);
    auto logger = std::make_unique<StanlowETWLogger>(source(), kPeriod);
    logger->start();
    ASSERT_TRUE(m_samples.waitFor(1));
    logger.reset();
    const int samples = m_samples.value();
    ASSERT_TRUE(PlatformClockAdvance(10 * kPeriod));
    setSwitch(0);
    setSwitch(1);
    EXPECT_EQ(m_samples.value(), samples);
}

} // namespace
