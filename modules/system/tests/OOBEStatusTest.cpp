// The first-run status over the real registry store and the runtime's real
// first-run entries; only the Windows product number is chosen.
#include "modules/system/OOBEStatus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/system/tests/GorseyTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/FirstRun.h"
#include "win32/Modules.h"

namespace {

using Brevant::OOBEFunctions;
using Brevant::OOBEStatus;
using GorseyTesting::ProductOSInfo;

// The tests with product number 10 read and watch this key's ImageState value.
constexpr const wchar_t* kStateKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

std::shared_ptr<OOBEStatus> statusFor(DWORD product, std::shared_ptr<OOBEFunctions> functions = nullptr) {
    // Only the product number, and here and there the first-run entries, are chosen; the other two
    // constructor arguments are null.
    return std::make_shared<OOBEStatus>(std::move(functions), nullptr, nullptr,
                                        std::make_shared<ProductOSInfo>(product));
}

class OOBEStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both keys are removed before and after each test, so no test sees values that another
        // test or the machine left there.
        GorseyTesting::deleteTree(kStateKey);
        GorseyTesting::deleteTree(TESSARIL_FIRST_RUN_KEY);
    }
    void TearDown() override {
        GorseyTesting::deleteTree(kStateKey);
        GorseyTesting::deleteTree(TESSARIL_FIRST_RUN_KEY);
    }
};

TEST_F(OOBEStatusTest, ImageStateDecidesOnSystemsBeforeWindows10) {
    struct Case {
        const char* name;
        // Picks how ImageState is changed after the status has been made.
        enum { Text, Dword, Missing, NoKey } kind;
        const wchar_t* text;
        bool answered;
        bool complete;
        const wchar_t* log;
    };
    // Only the exact text IMAGE_STATE_COMPLETE counts as complete. A longer text or an empty one
    // answers "not complete", while a DWORD, a missing value or a missing key makes the question
    // fail with a log line.
    const Case cases[] = {
        {"complete", Case::Text, L"IMAGE_STATE_COMPLETE", true, true, nullptr},
        {"only begins with it", Case::Text, L"IMAGE_STATE_COMPLETE_X", true, false, nullptr},
        {"empty", Case::Text, L"", true, false, nullptr},
        {"a DWORD", Case::Dword, nullptr, false, false,
         L"Failed to query state name value for windows setup state."},
        {"missing value", Case::Missing, nullptr, false, false,
         L"Failed to query state name value for windows setup state."},
        {"missing key", Case::NoKey, nullptr, false, false,
         L"Failed to open registry key for windows setup state."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made while the first run is visibly going on, so that it is not
        // complete from the start.
        ASSERT_EQ(GorseyTesting::setString(kStateKey, L"ImageState", L"IMAGE_STATE_UNDEPLOYABLE"), 0u);
        // Made while ImageState is undeployable, so no completion time is set at construction.
        auto status = statusFor(10);
        bool complete = true;
        ASSERT_TRUE(status->isOOBEComplete(complete));
        EXPECT_FALSE(complete);
        switch (c.kind) {
        case Case::Text:
            ASSERT_EQ(GorseyTesting::setString(kStateKey, L"ImageState", c.text), 0u);
            break;
        case Case::Dword:
            ASSERT_EQ(GorseyTesting::setDword(kStateKey, L"ImageState", 1), 0u);
            break;
        case Case::Missing:
            GorseyTesting::deleteValue(kStateKey, L"ImageState");
            break;
        case Case::NoKey:
            GorseyTesting::deleteTree(kStateKey);
            break;
        }
        Testing::LogCapture capture;
        // Starts as the opposite of the expected answer, so a question that leaves it untouched
        // cannot pass.
        complete = !c.complete;
        EXPECT_EQ(status->isOOBEComplete(complete), c.answered);
        if (c.answered) {
            EXPECT_EQ(complete, c.complete);
        } else {
            EXPECT_TRUE(capture.contains(c.log));
        }
        // A completion time is set exactly when the case reached completion; failed questions
        // leave it zero.
        EXPECT_EQ(status->getCompletionTime() != 0, c.complete);
    }
}

TEST_F(OOBEStatusTest, WithoutTheFirstRunEntriesEveryQuestionFailsAndTheStateCountsAsComplete) {
    // The test program exports none of the three entries.
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    // Over a module without the entries, each of the three calls answers false.
    auto functions = std::make_shared<OOBEFunctions>(program);
    BOOL flag = FALSE;
    PVOID handle = nullptr;
    EXPECT_FALSE(functions->OOBEComplete(&flag));
    EXPECT_FALSE(functions->RegisterWaitUntilOOBECompleted([](PVOID) {}, nullptr, &handle));
    EXPECT_FALSE(functions->UnregisterWaitUntilOOBECompleted(&flag));

    Testing::LogCapture capture;
    auto status = statusFor(11, functions);
    // The constructor already asks once and logs the failure.
    EXPECT_TRUE(capture.contains(L"OOBEComplete failed. GLE: "));
    bool complete = false;
    EXPECT_TRUE(status->isOOBEComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(status->getCompletionTime(), 0) << "complete from the start: the delay counts as passed";
    // Registering for the end fails as well, with its own line.
    EXPECT_FALSE(status->startMonitor([] {}));
    EXPECT_TRUE(capture.contains(L"Failed to register OOBE callback. GLE: "));
}

TEST_F(OOBEStatusTest, OnWindows10TheMarkerEndsTheFirstRunAndCallsBackOnce) {
    // Set to 1 before construction, so the status starts out not complete; setting 0 later is what
    // ends the first run.
    ASSERT_EQ(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 1), 0u);
    auto status = statusFor(11);
    bool complete = true;
    ASSERT_TRUE(status->isOOBEComplete(complete));
    EXPECT_FALSE(complete);
    Testing::Counter calls;
    Testing::LogCapture capture;
    ASSERT_TRUE(status->startMonitor([&calls] { calls.add(); }));

    ASSERT_EQ(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 0), 0u);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_TRUE(capture.contains(L"OOBECompleted callback was invoked."));
    ASSERT_TRUE(status->isOOBEComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_NE(status->getCompletionTime(), 0);
    status->stopMonitor();
    // Still one after stopMonitor: one change, one callback.
    EXPECT_EQ(calls.value(), 1);
}

TEST_F(OOBEStatusTest, OnWindows10AFirstRunAlreadyOverLeavesNoMonitor) {
    auto status = statusFor(11);
    bool complete = false;
    ASSERT_TRUE(status->isOOBEComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(status->getCompletionTime(), 0);
    Testing::LogCapture capture;
    EXPECT_FALSE(status->startMonitor([] {}));
    // When the first run is already over, registration is refused and its error code is logged.
    EXPECT_TRUE(capture.contains(L"Failed to register OOBE callback. GLE: 5023."));
    status->stopMonitor();
}

TEST_F(OOBEStatusTest, SystemsBeforeWindows7HaveNoFirstRunState) {
    Testing::LogCapture capture;
    // Product number 7 is unsupported: construction, startMonitor and stopMonitor each log it.
    auto status = statusFor(7);
    EXPECT_TRUE(capture.contains(L"Unsupported OS detected. OOBE Status Unknown."));
    bool complete = false;
    EXPECT_TRUE(status->isOOBEComplete(complete)) << "unreadable at construction counts as complete";
    EXPECT_FALSE(status->startMonitor([] {}));
    EXPECT_TRUE(capture.contains(L"Unsupported OS detected. Unable to start OOBE Monitor."));
    status->stopMonitor();
    EXPECT_TRUE(capture.contains(L"Unsupported OS detected. Unable to stop OOBE Monitor."));
}

TEST_F(OOBEStatusTest, TheSetupStateKeyIsWatchedAndNoCallbackFollowsStopMonitor) {
    Testing::LogCapture capture;
    {
        auto status = statusFor(10);
        // Without the setup-state key there is nothing to watch, so startMonitor fails.
        EXPECT_FALSE(status->startMonitor([] {}));
        EXPECT_TRUE(capture.contains(L"Failed to open registry key for windows setup state."));
    }
    ASSERT_EQ(GorseyTesting::setString(kStateKey, L"ImageState", L"IMAGE_STATE_UNDEPLOYABLE"), 0u);
    auto status = statusFor(10);
    Testing::Counter first;
    ASSERT_TRUE(status->startMonitor([&first] { first.add(); }));
    ASSERT_EQ(GorseyTesting::setString(kStateKey, L"ImageState", L"IMAGE_STATE_COMPLETE"), 0u);
    ASSERT_TRUE(first.waitFor(1));
    status->stopMonitor();
    const int seen = first.value();

    Testing::Counter second;
    ASSERT_TRUE(status->startMonitor([&second] { second.add(); }));
    // Any write under the watched key calls back, not only a change of ImageState, so the second
    // counter rises.
    ASSERT_EQ(GorseyTesting::setString(kStateKey, L"Other", L"x"), 0u);
    ASSERT_TRUE(second.waitFor(1));
    status->stopMonitor();
    // The first counter is unchanged, so its callback did not run after stopMonitor.
    EXPECT_EQ(first.value(), seen) << "a callback after stopMonitor";
}

TEST_F(OOBEStatusTest, TheCompletionTimeIsSetOnceByTheFirstToSeeTheEnd) {
    ASSERT_EQ(GorseyTesting::setString(kStateKey, L"ImageState", L"IMAGE_STATE_UNDEPLOYABLE"), 0u);
    // The manual clock stands still, so now() taken before the threads equals the time any of them
    // records.
    PlatformClockSetManual(TRUE);
    auto status = statusFor(10);
    ASSERT_EQ(GorseyTesting::setString(kStateKey, L"ImageState", L"IMAGE_STATE_COMPLETE"), 0u);
    const int64_t expected = OOBEStatus::now();
    std::vector<std::thread> threads;
    // Four threads race to see the end; the one time recorded must equal expected.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&status] {
            bool complete = false;
            EXPECT_TRUE(status->isOOBEComplete(complete));
            EXPECT_TRUE(complete);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(status->getCompletionTime(), expected);
    // Advancing the clock and asking again leaves the time unchanged: it is set only once.
    ASSERT_TRUE(PlatformClockAdvance(5000));
    bool complete = false;
    EXPECT_TRUE(status->isOOBEComplete(complete));
    EXPECT_EQ(status->getCompletionTime(), expected);
    PlatformClockSetManual(FALSE);
}

} // namespace
