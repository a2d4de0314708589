// The debug sink: where TESSARIL_DEBUG_OUTPUT sends the texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"

namespace {

// The fixture gives each test a file of its own, named after the test, and puts
// TESSARIL_DEBUG_OUTPUT back as it found it, so tests that set or unset the variable leave the
// process unchanged.
class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // For the test TextsAreDroppedWhenNoSinkIsNamed this is
        // rootFolder()/debug-TextsAreDroppedWhenNoSinkIsNamed.txt. It is unlinked first so that
        // exists() and contents() see only what this test wrote.
        m_path = Testing::rootFolder() + "/debug-" + info->name() + ".txt";
        ::unlink(m_path.c_str());
        const char* previous = std::getenv("TESSARIL_DEBUG_OUTPUT");
        // The flag is kept apart from the string because an unset variable and an empty one
        // differ, and TearDown unsets the variable only when it was unset before.
        m_hadPrevious = previous != nullptr;
        if (m_hadPrevious) {
            m_previous = previous;
        }
    }
    void TearDown() override {
        if (m_hadPrevious) {
            ::setenv("TESSARIL_DEBUG_OUTPUT", m_previous.c_str(), 1);
        } else {
            ::unsetenv("TESSARIL_DEBUG_OUTPUT");
        }
        ::unlink(m_path.c_str());
    }
    // Reads the whole file as raw bytes. A missing file gives an empty string.
    std::string contents() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool exists() const {
        struct stat st {};
        return ::stat(m_path.c_str(), &st) == 0;
    }

    std::string m_path;
    bool m_hadPrevious = false;
    std::string m_previous;
};

TEST_F(DebugOutputTest, TextsAreAppendedToTheNamedFile) {
    ::setenv("TESSARIL_DEBUG_OUTPUT", m_path.c_str(), 1);
    // The wide text must arrive as UTF-8: é as C3 A9, and each of the two CJK characters as three
    // bytes. The null call after the narrow one must add nothing.
    OutputDebugStringW(L"caf\u00e9 \u4e16\u754c\n");
    OutputDebugStringA("narrow\n");
    OutputDebugStringW(nullptr);
    EXPECT_EQ(contents(), "caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c\nnarrow\n");
}

TEST_F(DebugOutputTest, TextsAreDroppedWhenNoSinkIsNamed) {
    // An unset variable and an empty one must both leave the file uncreated.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        if (value == nullptr) {
            ::unsetenv("TESSARIL_DEBUG_OUTPUT");
        } else {
            ::setenv("TESSARIL_DEBUG_OUTPUT", value, 1);
        }
        OutputDebugStringW(L"dropped\n");
        EXPECT_FALSE(exists());
    }
}

TEST_F(DebugOutputTest, StderrSinkWritesToStandardError) {
    ::setenv("TESSARIL_DEBUG_OUTPUT", "stderr", 1);
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(L"to stderr\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
    EXPECT_FALSE(exists());
}

TEST_F(DebugOutputTest, SinkKeepsTheCallersLastError) {
    ::setenv("TESSARIL_DEBUG_OUTPUT", (Testing::rootFolder() + "/no/such/folder/file").c_str(), 1);
    SetLastError(ERROR_MORE_DATA);
    OutputDebugStringW(L"lost\n");
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

TEST_F(DebugOutputTest, TextsOfConcurrentThreadsNeverInterleave) {
    ::setenv("TESSARIL_DEBUG_OUTPUT", m_path.c_str(), 1);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each line is "thread t " and 100 copies of one letter ('a' + t). Any interleaving
            // would give a line that belongs to no thread, so there would be more than four
            // distinct lines or a count other than 4 × 200 = 800.
            const std::wstring line =
                L"thread " + std::to_wstring(t) + L" " + std::wstring(100, L'a' + t) + L"\n";
            for (int i = 0; i < kLines; ++i) {
                OutputDebugStringW(line.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream in(contents());
    std::string line;
    int count = 0;
    std::set<std::string> distinct;
    while (std::getline(in, line)) {
        ++count;
        distinct.insert(line);
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

} // namespace
