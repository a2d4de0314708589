// The process watchdog over real child processes: each end reported once to
// the callback watched for it, with the entry gone first; re-watching from a
// callback; the watch limit that keeps the loop alive.
#include "service/ProcessWatchdog.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Process.h"

// Gives posix_spawn the test's own environment for each child.
extern char** environ;

namespace {

// A child that sleeps until the test ends it; its handle is a real process
// handle over a pidfd.
class Child {
public:
    // Spawns /bin/sleep 600 so the child lives until a test ends it. If the spawn fails, m_pid
    // stays -1, no handle is opened, and started() reports false.
    Child() {
        char program[] = "/bin/sleep";
        char seconds[] = "600";
        char* argv[] = {program, seconds, nullptr};
        if (::posix_spawn(&m_pid, program, nullptr, nullptr, argv, environ) != 0) {
            m_pid = -1;
            return;
        }
        m_id = static_cast<DWORD>(m_pid);
        // SYNCHRONIZE lets the handle be waited on. A null result is also caught by started().
        m_handle = OpenProcess(SYNCHRONIZE, FALSE, m_id);
    }
    // end() runs before the handle is closed, so the process is reaped while any watchdog still
    // holding the handle sees a valid one.
    ~Child() {
        end();
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0 && m_handle != nullptr; }
    HANDLE handle() const { return m_handle; }
    DWORD pid() const { return m_id; }
    // SIGKILL cannot be caught, and waitpid reaps the child so no zombie is left. Setting m_pid to
    // -1 makes a later end(), including the destructor's, do nothing. The handle stays open, so
    // tests can still compare handles after the end.
    void end() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    DWORD m_id = 0; // kept after the end, for log checks
    HANDLE m_handle = nullptr;
};

// What the callbacks saw, in order.
class Calls {
public:
    // The callback records the handle it gets and returns the given status, so one Calls object
    // can serve several watches and keep their order.
    Vek::ProcessWatchdog::Callback recorder(DWORD status = MODULE_STATUS_SUCCESS) {
        return [this, status](HANDLE process) {
            record(process);
            return status;
        };
    }
    // The handle is pushed under the mutex and the counter is bumped after, so once waitFor(n)
    // returns, handles() holds at least n entries.
    void record(HANDLE process) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_handles.push_back(process);
        }
        m_count.add();
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    std::vector<HANDLE> handles() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_handles;
    }
    // Counts how often one handle was reported, to show that an end arrives only once.
    int countOf(HANDLE process) const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (HANDLE h : m_handles) {
            count += h == process ? 1 : 0;
        }
        return count;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<HANDLE> m_handles;
    Testing::Counter m_count;
};

std::wstring withPid(const wchar_t* text, DWORD pid) {
    return text + std::to_wstring(pid);
}

// The first callback unwatches its own handle, and a false result shows its entry was removed
// before the callback ran. unwatchInCallback starts true, so the EXPECT_FALSE holds only if the
// callback really assigned it.
TEST(ProcessWatchdogTest, AnEndIsReportedOnceWithTheEntryAlreadyGone) {
    Testing::LogCapture capture;
    Child first;
    Child second;
    ASSERT_TRUE(first.started() && second.started());
    Vek::ProcessWatchdog watchdog;
    Calls calls;
    bool unwatchInCallback = true;
    ASSERT_TRUE(watchdog.watch(first.handle(), [&](HANDLE process) {
        unwatchInCallback = watchdog.unwatch(process);
        calls.record(process);
        return MODULE_STATUS_UNSUCCESSFUL;
    }));
    ASSERT_TRUE(watchdog.watch(second.handle(), calls.recorder()));
    EXPECT_TRUE(capture.contains(withPid(L"ProcessWatchdog starting watching process id ", first.pid())));

    first.end();
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.handles(), std::vector<HANDLE>{first.handle()});
    EXPECT_FALSE(unwatchInCallback);
    EXPECT_TRUE(capture.waitFor(withPid(L"ProcessWatchdog invoked callback for process id ", first.pid()) +
                                L"l and returned MODULE_STATUS_UNSUCCESSFUL"));

    // The ended process stays signalled; a later end still comes through, and
    // the first one never again.
    second.end();
    // stop() runs before the counts are read, so no callback can arrive while they are checked.
    ASSERT_TRUE(calls.waitFor(2));
    watchdog.stop();
    EXPECT_EQ(calls.countOf(first.handle()), 1);
    EXPECT_EQ(calls.countOf(second.handle()), 1);
}

// Watching an already-watched handle returns false and keeps the first callback, so the dropped
// recorder never sees a call.
TEST(ProcessWatchdogTest, WatchingTwiceKeepsTheFirstCallback) {
    Child child;
    ASSERT_TRUE(child.started());
    Vek::ProcessWatchdog watchdog;
    Calls kept;
    Calls dropped;
    EXPECT_TRUE(watchdog.watch(child.handle(), kept.recorder()));
    EXPECT_FALSE(watchdog.watch(child.handle(), dropped.recorder()));
    child.end();
    ASSERT_TRUE(kept.waitFor(1));
    watchdog.stop();
    EXPECT_TRUE(dropped.handles().empty());
}

// unwatch returns false and logs nothing for a handle never watched; it returns true and logs for
// a watched one, then false again. Both children end before the wait, so a stray callback for the
// unwatched one would show up in handles().
TEST(ProcessWatchdogTest, UnwatchRemovesOnlyAWatchedHandleAndItsCallback) {
    Testing::LogCapture capture;
    Child unwatched;
    Child watched;
    ASSERT_TRUE(unwatched.started() && watched.started());
    Vek::ProcessWatchdog watchdog;
    Calls calls;

    EXPECT_FALSE(watchdog.unwatch(unwatched.handle()));
    EXPECT_FALSE(capture.contains(L"ProcessWatchdog stopped watching"));

    ASSERT_TRUE(watchdog.watch(unwatched.handle(), calls.recorder()));
    EXPECT_TRUE(watchdog.unwatch(unwatched.handle()));
    EXPECT_TRUE(capture.contains(withPid(L"ProcessWatchdog stopped watching process id ", unwatched.pid())));
    EXPECT_FALSE(watchdog.unwatch(unwatched.handle()));

    ASSERT_TRUE(watchdog.watch(watched.handle(), calls.recorder()));
    unwatched.end();
    watched.end();
    ASSERT_TRUE(calls.waitFor(1));
    watchdog.stop();
    EXPECT_EQ(calls.handles(), std::vector<HANDLE>{watched.handle()});
}

// stop() before any watch returns, and so does a second stop(). After that, watch and unwatch
// still give their true or false answers about the map.
TEST(ProcessWatchdogTest, StopEndsTheLoopAndLaterCallsOnlyChangeTheMap) {
    Child child;
    ASSERT_TRUE(child.started());
    Vek::ProcessWatchdog watchdog;
    watchdog.stop();
    watchdog.stop();
    Calls calls;
    EXPECT_TRUE(watchdog.watch(child.handle(), calls.recorder()));
    EXPECT_FALSE(watchdog.watch(child.handle(), calls.recorder()));
    EXPECT_TRUE(watchdog.unwatch(child.handle()));
}

// A callback may add a watch from the loop thread, and the new entry is waited on: next's end
// reaches the inner callback.
TEST(ProcessWatchdogTest, ACallbackWatchesTheNextProcessAndCannotStopItsOwnLoop) {
    Child first;
    Child next;
    ASSERT_TRUE(first.started() && next.started());
    Vek::ProcessWatchdog watchdog;
    Calls calls;
    bool rewatched = false;
    ASSERT_TRUE(watchdog.watch(first.handle(), [&](HANDLE process) {
        rewatched = watchdog.watch(next.handle(), [&](HANDLE nextProcess) {
            calls.record(nextProcess);
            return MODULE_STATUS_SUCCESS;
        });
        calls.record(process);
        return MODULE_STATUS_SUCCESS;
    }));
    first.end();
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_TRUE(rewatched);
    next.end();
    ASSERT_TRUE(calls.waitFor(2));
    EXPECT_EQ(calls.handles(), (std::vector<HANDLE>{first.handle(), next.handle()}));

    // A stop from the loop's own thread would wait for itself.
    Child last;
    ASSERT_TRUE(last.started());
    std::error_code refused;
    // stop() on the loop's own thread throws std::system_error with resource_deadlock_would_occur.
    // The callback catches it and still records, and the loop keeps running, so the test thread's
    // later stop() returns.
    ASSERT_TRUE(watchdog.watch(last.handle(), [&](HANDLE process) {
        try {
            watchdog.stop();
        } catch (const std::system_error& error) {
            refused = error.code();
        }
        calls.record(process);
        return MODULE_STATUS_SUCCESS;
    }));
    last.end();
    ASSERT_TRUE(calls.waitFor(3));
    watchdog.stop();
    EXPECT_EQ(refused, std::errc::resource_deadlock_would_occur);
}

// Spawns kMaxWatched + 1 children, 63 for the limit of 62. All but the last are watched; the last
// is refused with an Error line naming its pid.
TEST(ProcessWatchdogTest, SixtyTwoProcessesAreWatchedAndTheSixtyThirdIsRefused) {
    Testing::LogCapture capture;
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i <= Vek::ProcessWatchdog::kMaxWatched; ++i) {
        children.push_back(std::make_unique<Child>());
        ASSERT_TRUE(children.back()->started());
    }
    ASSERT_EQ(Vek::ProcessWatchdog::kMaxWatched, 62u);
    Vek::ProcessWatchdog watchdog;
    Calls calls;
    for (std::size_t i = 0; i < Vek::ProcessWatchdog::kMaxWatched; ++i) {
        ASSERT_TRUE(watchdog.watch(children[i]->handle(), calls.recorder())) << i;
    }
    Child& refused = *children.back();
    EXPECT_FALSE(watchdog.watch(refused.handle(), calls.recorder()));
    bool errorLine = false;
    // Scans every captured line for one at Error level that holds the refusal text and the refused
    // pid. The same text at another level does not count.
    for (const Testing::LogLine& line : capture.lines()) {
        errorLine = errorLine || (line.level == ETWLogging::Error &&
                                  line.text.find(withPid(L"ProcessWatchdog cannot watch process id ",
                                                         refused.pid())) != std::wstring::npos);
    }
    EXPECT_TRUE(errorLine);

    // The 62nd end is seen by a wait over 64 handles; the refused process's
    // end by nobody.
    Child& last = *children[Vek::ProcessWatchdog::kMaxWatched - 1];
    // Ending the child in the last allowed slot shows that slot is waited on. The refused child
    // ends too and must cause no callback.
    last.end();
    refused.end();
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(calls.handles(), std::vector<HANDLE>{last.handle()});

    // The loop is alive and room is back.
    Child again;
    ASSERT_TRUE(again.started());
    // The reported entry was removed before its callback, leaving 61 watched, so one more fits.
    ASSERT_TRUE(watchdog.watch(again.handle(), calls.recorder()));
    again.end();
    ASSERT_TRUE(calls.waitFor(2));
    watchdog.stop();
    EXPECT_EQ(calls.handles(), (std::vector<HANDLE>{last.handle(), again.handle()}));
}

// The event is closed before it is watched, so the handle names no object. The loop's wait fails,
// the failure is logged with the wait result and last error, no callback runs, and stop() still
// returns.
TEST(ProcessWatchdogTest, AWatchedHandleClosedByItsOwnerEndsTheLoopWithAnErrorLine) {
    Testing::LogCapture capture;
    Vek::ProcessWatchdog watchdog;
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    Calls calls;
    ASSERT_TRUE(watchdog.watch(closed, calls.recorder()));
    EXPECT_TRUE(capture.waitFor(L"ProcessWatchdog wait failed with result 4294967295 (error 6)"));
    watchdog.stop();
    EXPECT_TRUE(calls.handles().empty());
}

// Event creation cannot be made to fail for real.
class FailingEvents : public Brevant::WindowsEventAPI {
public:
    // Makes exactly the m_failingCall-th CreateEventW fail, counting from 1, with
    // ERROR_NOT_ENOUGH_MEMORY and a null handle; other calls are passed through. It records every
    // event created and every handle closed, so a test can compare the two.
    explicit FailingEvents(int failingCall) : m_failingCall(failingCall) {}
    HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                        LPCWSTR name) override {
        if (++m_calls == m_failingCall) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        HANDLE event = WindowsEventAPI::CreateEventW(attributes, manualReset, initialState, name);
        m_created.push_back(event);
        return event;
    }
    BOOL CloseHandle(HANDLE object) override {
        m_closed.push_back(object);
        return WindowsEventAPI::CloseHandle(object);
    }
    std::vector<HANDLE> m_created;
    std::vector<HANDLE> m_closed;

private:
    int m_failingCall;
    int m_calls = 0;
};

// With failingCall 1, the first creation fails and a second one still succeeds. With failingCall
// 2, the first succeeds and the second fails. Either way one event is made, and it must be closed
// before the runtime_error escapes.
TEST(ProcessWatchdogTest, AnEventThatCannotBeCreatedFailsTheConstructorAndLeaksNone) {
    for (int failingCall : {1, 2}) {
        SCOPED_TRACE(failingCall);
        auto events = std::make_shared<FailingEvents>(failingCall);
        try {
            Vek::ProcessWatchdog watchdog(events);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Could not create ProcessWatchdog events");
        }
        // Equal lists mean every event made was closed, and nothing else was closed through this
        // object.
        EXPECT_EQ(events->m_closed, events->m_created);
        EXPECT_EQ(events->m_created.size(), 1u);
    }
}

} // namespace
