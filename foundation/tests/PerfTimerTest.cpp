/*
 * Tests the single log line that PerfTimer writes, using a manual clock so the measured span is
 * exact. SetUp switches the platform clock to manual, PlatformClockAdvance moves it, and TearDown
 * restores it. timerLines keeps only the lines with the "TOVIKPerfTimer|" prefix, whose text is
 * name|start|end|elapsed in milliseconds.
 */
#include "foundation/PerfTimer.h"

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "win32/Clock.h"

namespace {

// The manual clock makes the measured span exact without waiting for it.
class PerfTimerTest : public ::testing::Test {
protected:
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    static long long nowMs() {
        ULONGLONG time = 0;
        // The interrupt time counts in 100-ns units, so dividing by 10000 gives milliseconds; for
        // example 15,000,000 units give 1500 ms.
        QueryUnbiasedInterruptTime(&time);
        return static_cast<long long>(time / 10000);
    }

    static std::vector<Testing::LogLine> timerLines(const Testing::LogCapture& capture) {
        std::vector<Testing::LogLine> found;
        for (const Testing::LogLine& line : capture.lines()) {
            if (line.text.starts_with(L"TOVIKPerfTimer|")) {
                found.push_back(line);
            }
        }
        return found;
    }
};

TEST_F(PerfTimerTest, LogsOnceWithStartEndAndElapsedMilliseconds) {
    Testing::LogCapture capture;
    const long long start = nowMs();
    {
        Brevant::internal::PerfTimer timer(L"Stanlow::start");
        ASSERT_TRUE(PlatformClockAdvance(1500));
        // The first stop fixes the end at start+1500. The second stop, 700 ms later, writes
        // nothing, so there is one line and its elapsed time is 1500, not 2200.
        timer.stop();
        ASSERT_TRUE(PlatformClockAdvance(700));
        timer.stop();
    }
    const auto lines = timerLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Normal));
    EXPECT_EQ(lines[0].text, L"TOVIKPerfTimer|Stanlow::start|" + std::to_wstring(start) + L"|" +
                                 std::to_wstring(start + 1500) + L"|1500");
}

TEST_F(PerfTimerTest, EndOfScopeStopsTheTimer) {
    Testing::LogCapture capture;
    const long long start = nowMs();
    {
        Brevant::internal::PerfTimer timer(L"Korvane::setProperty");
        // No explicit stop here: the destructor at the end of the scope stops the timer and logs
        // the 25 ms span.
        ASSERT_TRUE(PlatformClockAdvance(25));
    }
    const auto lines = timerLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, L"TOVIKPerfTimer|Korvane::setProperty|" + std::to_wstring(start) + L"|" +
                                 std::to_wstring(start + 25) + L"|25");
}

} // namespace
