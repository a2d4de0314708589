// The test main's exit code for a run of several tests: the skip code only
// when every test that ran was skipped and none failed; and the record of
// skipped tests that a run with the skip code (ctest's) appends to. The cases
// run in a fresh copy of this program; they are disabled, so only these runs
// see them.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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
    // The runs record their skips in a file of this test's, not in the one
    // of the run that started it.
    const char* outer = std::getenv("TESSARIL_TEST_SKIPS");
    const std::string outerRecord = outer != nullptr ? outer : "";
    const std::string record = Testing::rootFolder() + "/skipped-tests.txt";
    std::remove(record.c_str());
    ::setenv("TESSARIL_TEST_SKIPS", record.c_str(), 1);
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
    if (outerRecord.empty()) {
        ::unsetenv("TESSARIL_TEST_SKIPS");
    } else {
        ::setenv("TESSARIL_TEST_SKIPS", outerRecord.c_str(), 1);
    }

    // Only runs with the skip code record, and a test that failed before it
    // skipped is a failure, not a skip.
    std::map<std::string, int> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        ++lines[line];
    }
    const std::string prefix = program.substr(program.rfind('/') + 1) + ": DISABLED_TestMainCases.";
    const std::map<std::string, int> expected = {
        {prefix + "Skips: skipped on purpose", 3},
        {prefix + "AlsoSkips: skipped on purpose", 2},
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
