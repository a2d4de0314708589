// The main of every test program. It gives the run a root folder of its own:
// when TESSARIL_ROOT is unset it makes one under /tmp (short enough for
// socket paths), mode 0755, and removes it at the end; a process that finds
// TESSARIL_ROOT set (a death-test child, a helper, a program a test started)
// uses that root and leaves it alone. "/" is refused: tests never touch the
// machine's own folders.
//
// --skip_exit_code=N (ctest passes it; processes a test starts do not get
// it): when tests ran, none failed and every one of them was skipped, the
// program exits with N instead of 0, so that a run of several tests is
// reported skipped only when nothing in it passed or failed. Any failure
// keeps the failing exit code.
//
// TESSARIL_TEST_SKIPS, when set, names a file to which every test that ctest
// ran (with --skip_exit_code) and that skipped appends one line,
// "<program>: <suite>.<test>: <reason>", so that a run of many programs can
// list at its end what did not run and why (a ctest test of a whole suite
// passes when only some of its tests skipped). A copy of the program that a
// test starts skips on purpose and adds nothing.
//
// A suppressions file that TSAN_OPTIONS names is copied into the root it
// makes, and TSAN_OPTIONS then names the copy: a program that a test runs as
// another user reads it there, when the build tree lies in a folder that
// only its owner can enter.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win32/Clock.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

// Takes --skip_exit_code=N out of the arguments; 0 when it is not there.
int takeSkipExitCode(int& argc, char** argv) {
    static constexpr char kFlag[] = "--skip_exit_code=";
    int code = 0;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
            code = std::atoi(argv[i] + sizeof(kFlag) - 1);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
    return code;
}

// Appends a line for each skipped test to the file TESSARIL_TEST_SKIPS names,
// in one write, so that programs running side by side never mix lines.
class SkipRecorder : public testing::EmptyTestEventListener {
public:
    SkipRecorder(std::string path, std::string program)
        : m_path(std::move(path)), m_program(std::move(program)) {}

    void OnTestEnd(const testing::TestInfo& test) override {
        const testing::TestResult& result = *test.result();
        if (!result.Skipped()) {
            return;
        }
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i) {
            const testing::TestPartResult& part = result.GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) {
                reason = part.message();
                break;
            }
        }
        for (char& c : reason) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        std::string line = m_program + ": " + test.test_suite_name() + "." + test.name() + ": " +
                           (reason.empty() ? std::string("(no reason given)") : reason) + "\n";
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "test main: cannot record a skipped test in %s: %s\n", m_path.c_str(),
                         std::strerror(errno));
            return;
        }
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::fprintf(stderr, "test main: cannot record a skipped test in %s\n", m_path.c_str());
        }
        ::close(fd);
    }

private:
    std::string m_path;
    std::string m_program;
};

// Points TSAN_OPTIONS' suppressions at a copy in `root`; false, with a line
// that says why, when the file it names cannot be copied.
bool copySuppressionsInto(const std::string& root) {
    const char* options = std::getenv("TSAN_OPTIONS");
    if (options == nullptr) {
        return true;
    }
    static constexpr char kKey[] = "suppressions=";
    std::string text(options);
    size_t at = std::string::npos;
    for (size_t found = text.find(kKey); found != std::string::npos; found = text.find(kKey, found + 1)) {
        if (found == 0 || text[found - 1] == ':' || text[found - 1] == ' ') {
            at = found + sizeof(kKey) - 1; // the last one is what the runtime takes
        }
    }
    if (at == std::string::npos) {
        return true;
    }
    const size_t end = std::min(text.find(':', at), text.size());
    const std::string file = text.substr(at, end - at);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string copy = root + "/tsan.supp";
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << content.str();
    out.close();
    if (!in || !out || ::chmod(copy.c_str(), 0644) != 0) {
        std::fprintf(stderr, "test main: cannot copy the suppressions %s into the test root\n", file.c_str());
        return false;
    }
    text.replace(at, end - at, copy);
    ::setenv("TSAN_OPTIONS", text.c_str(), 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int skipExitCode = takeSkipExitCode(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* skips = std::getenv("TESSARIL_TEST_SKIPS");
        skipExitCode != 0 && skips != nullptr && *skips != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        testing::UnitTest::GetInstance()->listeners().Append(
            new SkipRecorder(skips, slash != nullptr ? slash + 1 : argv[0]));
    }

    std::string ownedRoot;
    const char* inherited = std::getenv("TESSARIL_ROOT");
    if (inherited == nullptr || *inherited == '\0') {
        char templ[] = "/tmp/tessaril-test-XXXXXX";
        if (::mkdtemp(templ) == nullptr || ::chmod(templ, 0755) != 0) {
            std::fprintf(stderr, "test main: cannot make the test root: %s\n", std::strerror(errno));
            return 2;
        }
        ownedRoot = templ;
        ::setenv("TESSARIL_ROOT", templ, 1);
        if (!copySuppressionsInto(ownedRoot)) {
            ::nftw(ownedRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
            return 2;
        }
    } else if (std::strcmp(inherited, "/") == 0) {
        std::fprintf(stderr, "test main: TESSARIL_ROOT=/ is refused: tests run under a root of their own\n");
        return 2;
    }

    // A process that never had the manual clock registers no wait with it
    // (win32/Clock.h); a test may switch to the manual clock while threads of
    // an earlier test still wait, so every wait of a test program registers.
    PlatformClockSetManual(TRUE);
    PlatformClockSetManual(FALSE);

    int result = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (result == 0 && skipExitCode != 0 && run.test_to_run_count() > 0 && run.successful_test_count() == 0 &&
        run.failed_test_count() == 0 && run.skipped_test_count() == run.test_to_run_count() &&
        !run.ad_hoc_test_result().Failed()) {
        result = skipExitCode;
    }

    if (!ownedRoot.empty()) {
        ::nftw(ownedRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return result;
}
