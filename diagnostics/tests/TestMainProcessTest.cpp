// The test main's exit code for a run of several tests: the skip code only
// when every test that ran was skipped and none failed. The cases run in a
// fresh copy of this program; they are disabled, so only these runs see them.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace {

TEST(DISABLED_TestMainCases, Skips) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(DISABLED_TestMainCases, AlsoSkips) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(DISABLED_TestMainCases, Passes) {
    SUCCEED();
}

TEST(DISABLED_TestMainCases, Fails) {
    ADD_FAILURE() << "failed on purpose";
}

TEST(DISABLED_TestMainCases, FailsThenSkips) {
    ADD_FAILURE() << "failed on purpose";
    GTEST_SKIP() << "skipped after a failure";
}

std::string self() {
    char path[PATH_MAX] = {};
    return ::readlink("/proc/self/exe", path, sizeof(path) - 1) > 0 ? path : "";
}

TEST(TestMainProcessTest, ASkipCodeOnlyWhenEveryTestThatRanWasSkipped) {
    struct Case {
        const char* tests;
        bool withSkipCode;
        int exitCode;
    };
    const Case cases[] = {
        {"Skips:*.AlsoSkips", true, 77},
        {"Skips", false, 0},
        {"Skips:*.Passes", true, 0},
        {"Passes", true, 0},
        {"Skips:*.Fails", true, 1},
        {"FailsThenSkips", true, 1},
        {"FailsThenSkips:*.AlsoSkips", true, 1},
        {"NoSuchTest", true, 0},
    };
    const std::string program = self();
    ASSERT_FALSE(program.empty());
    for (const Case& c : cases) {
        std::vector<std::string> args = {std::string("--gtest_filter=DISABLED_TestMainCases.") + c.tests,
                                         "--gtest_also_run_disabled_tests"};
        if (c.withSkipCode) {
            args.push_back("--skip_exit_code=77");
        }
        const Testing::ProgramRun run = Testing::runProgram(program, args);
        EXPECT_EQ(run.exitCode, c.exitCode)
            << c.tests << (c.withSkipCode ? " with" : " without") << " the skip code\n"
            << run.out;
    }
}

} // namespace
