/*
 * Checks AsyncJob: the constructor runs the callable on another thread and returns at once, and
 * wait and the destructor join that thread. Any return value is ignored, and an escaping exception
 * is logged once from the job's thread. A wait on the job's own thread throws, while dropping the
 * last owner there ends quietly.
 */
#include "foundation/AsyncJob.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/TestSupport.h"

namespace {

using Halvard::AsyncJob;

class AsyncJobTest : public ::testing::Test {
protected:
    // The lines the job's thread wrote, whatever else the process logs.
    std::vector<Testing::LogLine> jobLines() const {
        std::vector<Testing::LogLine> lines;
        for (auto& line : capture.lines()) {
            if (line.file == L"Thread\\AsyncJob") {
                lines.push_back(line);
            }
        }
        return lines;
    }

    Testing::LogCapture capture;
};

TEST_F(AsyncJobTest, ConstructorReturnsWhileTheJobStillRuns) {
    // The latch holds the job back until the first check has been made.
    std::latch release(1);
    std::atomic<bool> finished{false};
    std::thread::id jobThread;
    AsyncJob job([&] {
        jobThread = std::this_thread::get_id();
        release.wait();
        finished = true;
    });
    // Were the constructor to wait for the job, it would never have returned.
    EXPECT_FALSE(finished);
    release.count_down();
    job.wait();
    EXPECT_TRUE(finished);
    EXPECT_NE(jobThread, std::this_thread::get_id());
    job.wait(); // no thread left: nothing to join
}

TEST_F(AsyncJobTest, AnyCallableRunsAndItsResultIsIgnored) {
    std::atomic<int> runs{0};
    auto moveOnly = std::make_unique<int>(3);
    {
        AsyncJob returnsStatus([&]() -> uint32_t {
            ++runs;
            // A value that reads as an error status still leaves no log line, as checked below.
            return 0x80000002u;
        });
        AsyncJob returnsNothing([&] { ++runs; });
        AsyncJob ownsMoveOnlyState([&, owned = std::move(moveOnly)] { runs += *owned; });
    } // the destructors join
    // One run each from the first two jobs plus three from the moved-in value: 1 + 1 + 3 = 5.
    EXPECT_EQ(runs, 5);
    EXPECT_TRUE(jobLines().empty());
}

TEST_F(AsyncJobTest, EscapingExceptionIsLoggedAndTheThreadEnds) {
    struct Case {
        const char* name;
        void (*job)();
        int line;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, 58,
         L"STL exception caught while invoking asynchronous job: disk on fire."},
        {"other exception", [] { throw 42; }, 62,
         L"Unknown exception caught while invoking asynchronous job."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            AsyncJob job(c.job);
            job.wait();
        }
        const auto lines = jobLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4u) << "Halvard level 2 reaches the process log as Error";
        EXPECT_EQ(lines[0].file, L"Thread\\AsyncJob");
        EXPECT_EQ(lines[0].function, L"Halvard::AsyncJob::_execute");
        // Each kind of exception is logged from its own place in AsyncJob, so the recorded line
        // differs by case.
        EXPECT_EQ(lines[0].line, c.line);
        EXPECT_EQ(lines[0].text, c.text);
        // Emptied so the next case counts only its own line.
        capture.clear();
    }
}

TEST_F(AsyncJobTest, WaitFromInsideTheJobThrowsResourceDeadlock) {
    std::latch constructed(1);
    std::unique_ptr<AsyncJob> job;
    std::error_code caught;
    job = std::make_unique<AsyncJob>([&] {
        // Waits until make_unique has returned and the pointer is assigned, so job is not null
        // when the job calls wait.
        constructed.wait();
        try {
            job->wait();
        } catch (const std::system_error& e) {
            caught = e.code();
        }
    });
    constructed.count_down();
    // The test's own wait joins the thread after the thread has caught the error.
    job->wait();
    EXPECT_EQ(caught, std::errc::resource_deadlock_would_occur);
}

TEST_F(AsyncJobTest, JobThatDropsTheLastOwnerEndsQuietly) {
    // Destroying the job on its own thread cannot join; the process must go on.
    std::latch shared(1);
    // Held by the job's own frame too, so it outlives the job's last use of it.
    const auto dropped = std::make_shared<Testing::Counter>();
    std::shared_ptr<AsyncJob> job;
    job = std::make_shared<AsyncJob>([&, dropped] {
        const std::shared_ptr<Testing::Counter> done = dropped;
        shared.wait();
        // Drops the last owner, so AsyncJob's destructor runs on the job's own thread.
        job.reset();
        done->add();
    });
    shared.count_down();
    // Waits until the job has finished after destroying its AsyncJob; no log line may have been
    // written.
    ASSERT_TRUE(dropped->waitFor(1));
    EXPECT_TRUE(jobLines().empty());
}

} // namespace
