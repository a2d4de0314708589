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

#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

namespace fs = std::filesystem;

// The real file calls, with the clock time of each read kept: the reads are
// what the test counts and times.
class TimedReads : public PathAPI {
public:
    bool readFile(const std::wstring& path, std::wstring& content) override {
        const bool ok = PathAPI::readFile(path, content);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_times.push_back(Platform::Clock::now());
        }
        m_reads.add();
        return ok;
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
        const int lastRead = c.filledBeforeRead == 0 ? 5 : c.filledBeforeRead;
        for (int read = 1; read < lastRead; ++read) {
            // Each read is followed by a sleep on the process clock.
            ASSERT_TRUE(reads->reads().waitFor(read));
            ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(readerId, 10000));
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
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_EQ(times[i] - times[i - 1], 500u);
        }
        for (int attempt = 1; attempt < lastRead; ++attempt) {
            EXPECT_TRUE(logs.contains(L"Failed to read file. Retrying. Attempt: " + std::to_wstring(attempt) +
                                      L". File Path: " + path + L"."));
        }
        EXPECT_FALSE(logs.contains(L"Attempt: " + std::to_wstring(lastRead)));
        EXPECT_EQ(logs.contains(L"Failed to read file. Reached maximum attempts. File Path: " + path + L"."),
                  !c.expected);
    }
}

} // namespace
} // namespace Brevant
