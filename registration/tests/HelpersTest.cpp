/*
 * Tests Helpers::readFile through a PathAPI that forwards to the real file calls and stamps each
 * open with the process clock. One test puts the clock into manual mode and drives it from the
 * test thread. It advances the clock 500 each time the reader thread has opened the file and
 * registered its sleep, then checks retry count, spacing and log lines for an empty file. The
 * other test runs on the real clock. It checks that a FIFO, a folder, a link to a device and files
 * over the size limit are refused after one open, while a file at exactly the limit is read.
 */
#include "registration/Helpers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registration/tests/PlantedFifo.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

namespace fs = std::filesystem;

// The real file calls, with the clock time of each read's open kept: the
// reads are what the tests count and time.
class TimedReads : public PathAPI {
public:
    HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                       DWORD flagsAndAttributes, HANDLE templateFile) override {
        // Every call is stamped and counted, whether or not the open succeeded. The stamp is
        // stored before the counter rises, so a test woken by the counter finds the time already
        // there.
        HANDLE file = PathAPI::CreateFileW(fileName, desiredAccess, shareMode, securityAttributes,
                                           creationDisposition, flagsAndAttributes, templateFile);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_times.push_back(Platform::Clock::now());
        }
        m_reads.add();
        return file;
    }
    std::vector<Platform::Clock::TimePoint> times() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    Testing::Counter& reads() { return m_reads; }

private:
    mutable std::mutex m_mutex;
    std::vector<Platform::Clock::TimePoint> m_times;
    Testing::Counter m_reads;
};

class HelpersTest : public testing::Test {
protected:
    // On the manual clock, readFile's sleeps end only when the test advances the clock. TearDown
    // switches back so later tests run on real time.
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override { PlatformClockSetManual(FALSE); }
};

TEST_F(HelpersTest, ReadFileRetriesAnEmptyFileFiveTimesHalfASecondApart) {
    const struct {
        const char* name;
        // Content written before this read (0: none); the file starts empty.
        int filledBeforeRead;
        bool expected;
    } cases[] = {
        {"stays empty", 0, false},
        {"filled before the third read", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = fs::path(Testing::rootFolder()) / "helpers" / "Empty.xml";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc).close();
        const std::wstring path = Platform::fromUtf8(file.string());
        const auto reads = std::make_shared<TimedReads>();
        Testing::LogCapture logs;

        std::atomic<int> readerId{0};
        bool result = false;
        std::wstring content = L"untouched";
        std::thread reader([&] {
            readerId = static_cast<int>(::syscall(SYS_gettid));
            result = Helpers::readFile(path, content, reads);
        });
        // The empty case makes all 5 reads. In the other case, 3 means reads 1 and 2 fail, the
        // file is filled before the advance after read 2, and read 3 succeeds.
        const int lastRead = c.filledBeforeRead == 0 ? 5 : c.filledBeforeRead;
        for (int read = 1; read < lastRead; ++read) {
            // Each read is followed by a sleep on the process clock.
            ASSERT_TRUE(reads->reads().waitFor(read));
            // Advancing only after the reader has registered its sleep keeps the advance from
            // being spent before the sleep starts.
            ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(readerId, 10000));
            // Filled before the advance that ends the sleep preceding read `filledBeforeRead`, so
            // that read finds content.
            if (read + 1 == c.filledBeforeRead) {
                std::ofstream(file, std::ios::trunc) << "<Module/>";
            }
            ASSERT_TRUE(PlatformClockAdvance(500));
        }
        reader.join();

        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(content, c.expected ? L"<Module/>" : L"untouched");
        const std::vector<Platform::Clock::TimePoint> times = reads->times();
        ASSERT_EQ(times.size(), static_cast<size_t>(lastRead));
        // Consecutive opens exactly 500 apart show that each retry slept through exactly one
        // advance.
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_EQ(times[i] - times[i - 1], 500u);
        }
        for (int attempt = 1; attempt < lastRead; ++attempt) {
            EXPECT_TRUE(logs.contains(L"Failed to read file. Retrying. Attempt: " + std::to_wstring(attempt) +
                                      L". File Path: " + path + L"."));
        }
        // The last attempt never logs a retry. The final "maximum attempts" line appears only when
        // the content never arrived.
        EXPECT_FALSE(logs.contains(L"Attempt: " + std::to_wstring(lastRead)));
        EXPECT_EQ(logs.contains(L"Failed to read file. Reached maximum attempts. File Path: " + path + L"."),
                  !c.expected);
    }
}

// On the real clock: a refusal never waits, and should one wait after all,
// the test still ends (after about 2 s of retries, or once the FIFO's reader
// is let go).
TEST(HelpersReadTest, WhatIsNoRegularFileOrTooLargeIsRefusedAtOnceWithoutBeingRead) {
    const fs::path folder = fs::path(Testing::rootFolder()) / "helpers-refused";
    fs::remove_all(folder);
    fs::create_directories(folder / "Folder.xml");
    RegistrationTesting::PlantedFifo fifo(folder / "Pipe.xml");
    fs::create_symlink("/dev/null", folder / "Device.xml");
    // truncate grows the new empty file to `size` without writing data, so even the gigabyte case
    // writes nothing itself.
    const auto sparse = [&](const char* name, uint64_t size) {
        const fs::path path = folder / name;
        std::ofstream(path).close();
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    };
    const std::wstring tooLarge = L"Failed to read file. Larger than 1048576 bytes. File Path: ";
    const std::wstring noFile = L"Failed to read file. Not a regular file. File Path: ";
    struct Case {
        const char* name;
        fs::path path;
        std::wstring refusal; // empty: read
    };
    const Case cases[] = {
        {"a FIFO", fifo.path(), noFile},
        {"a folder", folder / "Folder.xml", noFile},
        {"a link to a device", folder / "Device.xml", noFile},
        {"one byte over the limit", sparse("Over.xml", Helpers::kMaxDefinitionFileSize + 1), tooLarge},
        {"a gigabyte", sparse("Huge.xml", uint64_t{1} << 30), tooLarge},
        {"the limit itself", sparse("Limit.xml", Helpers::kMaxDefinitionFileSize), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Platform::fromUtf8(c.path.string());
        const auto reads = std::make_shared<TimedReads>();
        Testing::LogCapture logs;
        bool result = false;
        std::wstring content = L"untouched";

        EXPECT_TRUE(RegistrationTesting::finishesInTime(
            [&] { result = Helpers::readFile(path, content, reads); }, fifo));

        // Refusals still open the file exactly once and never retry, as the missing "Retrying" log
        // line confirms.
        EXPECT_EQ(reads->times().size(), 1u);
        EXPECT_FALSE(logs.contains(L"Retrying"));
        if (c.refusal.empty()) {
            EXPECT_TRUE(result);
            // The file at the limit is accepted and read whole, one character per byte.
            EXPECT_EQ(content.size(), Helpers::kMaxDefinitionFileSize);
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(content, L"untouched");
        EXPECT_TRUE(logs.contains(c.refusal + path + L"."));
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace Brevant
