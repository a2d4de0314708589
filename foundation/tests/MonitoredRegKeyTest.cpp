// The registry key monitor against the real registry store under the test
// root; changes come from this process and from another program.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "foundation/monitored_reg_key.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Halvard::monitored_reg_key;

// How long a wait for a callback count may take before it counts as a failure.
constexpr auto kDeadline = std::chrono::seconds(10);
// Source name of monitored_reg_key's callback-failure lines; it separates them from other captured
// lines.
constexpr const wchar_t* kSource = L"Registry\\monitored_reg_key";

// Counts callback calls; waits for a count on a condition with a deadline.
class Calls {
public:
    // Notifying while the lock is held means a waiter cannot miss a count between its check and
    // its wait.
    void record() {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    // Returns false if the count has not reached count within kDeadline. The predicate form also
    // covers spurious wakeups and a count already reached before the call.
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_count >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// The current test's own key; SetUp removes what a repeated run left there.
std::wstring testRootPath() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Widens the test name one character at a time; gtest test names are plain identifiers.
    std::wstring test(info->name(), info->name() + std::strlen(info->name()));
    return L"Software\\TessarilTests\\MonitoredRegKey\\" + test;
}

std::wstring testKeyPath(const std::wstring& leaf) {
    return testRootPath() + L"\\" + leaf;
}

class MonitoredRegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is ignored, since on a first run there is nothing to delete. Removing the
        // whole tree means no value or subkey left by an earlier run can be seen.
        RegDeleteTreeW(HKEY_CURRENT_USER, testRootPath().c_str());
        m_path = testKeyPath(L"Watched");
        ASSERT_EQ(m_writer.Create(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
        // The barrier key is written through one handle and watched through another; settle()
        // writes to it to learn when earlier notifications have been handled.
        ASSERT_EQ(m_barrierWriter.Create(HKEY_CURRENT_USER, testKeyPath(L"Barrier").c_str()), ERROR_SUCCESS);
        ASSERT_EQ(m_barrier.open(HKEY_CURRENT_USER, testKeyPath(L"Barrier").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(
            m_barrier.start_monitoring([this] { m_barrierCalls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET));
    }

    void change(const wchar_t* name = L"Value") {
        // Each write stores a fresh counter value, so the value's data always differs from what
        // was there.
        ASSERT_EQ(m_writer.SetDWORDValue(name, ++m_ticks), ERROR_SUCCESS);
    }

    // Returns once every change made before has reached the notifier (one
    // inotify queue, read in order) and the barrier's own callback ran.
    void settle() {
        // The count is read before the write, so waitFor(seen + 1) waits for this write's callback
        // and not for an earlier one.
        const int seen = m_barrierCalls.count();
        ASSERT_EQ(m_barrierWriter.SetDWORDValue(L"Tick", ++m_ticks), ERROR_SUCCESS);
        ASSERT_TRUE(m_barrierCalls.waitFor(seen + 1));
    }

    std::wstring m_path;
    Halvard::CRegKey m_writer;
    Halvard::CRegKey m_barrierWriter;
    Calls m_barrierCalls; // outlives the barrier monitor
    // Declared after m_barrierCalls, so it is destroyed first and its thread has ended before the
    // counter it calls goes away.
    monitored_reg_key m_barrier;
    DWORD m_ticks = 0;
};

// A separate suite name, sharing the fixture, for the test that starts another program.
class MonitoredRegKeyProcessTest : public MonitoredRegKeyTest {};

TEST_F(MonitoredRegKeyTest, ValueSetCallsTheCallback) {
    Calls calls; // outlives the monitor whose thread calls it
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    // The 0 leaves subkeys out; the next test passes 1 to include them.
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET));

    change();
    EXPECT_TRUE(calls.waitFor(1));
    change();
    EXPECT_TRUE(calls.waitFor(2)) << "the thread re-arms after each callback";
}

TEST_F(MonitoredRegKeyTest, SubtreeByteOneWatchesSubkeys) {
    Halvard::CRegKey sub;
    // The subkey exists before monitoring starts, so the only later change is the value written
    // inside it.
    ASSERT_EQ(sub.Create(m_writer.GetHandle(), L"Sub"), ERROR_SUCCESS);
    Calls calls;
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 1,
                                         REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET));

    ASSERT_EQ(sub.SetDWORDValue(L"Deep", 1), ERROR_SUCCESS);

    EXPECT_TRUE(calls.waitFor(1));
}

TEST_F(MonitoredRegKeyTest, RefusedStartsReturnFalse) {
    monitored_reg_key closedKey;
    EXPECT_FALSE(closedKey.start_monitoring([] {}, 0, REG_NOTIFY_CHANGE_LAST_SET)) << "no open key";

    monitored_reg_key openKey;
    ASSERT_EQ(openKey.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    EXPECT_FALSE(openKey.start_monitoring(monitored_reg_key::callback_type{}, 0, REG_NOTIFY_CHANGE_LAST_SET))
        << "no callback";
    // Stopping a monitor that never started reports success.
    EXPECT_TRUE(closedKey.stop_monitoring());
}

TEST_F(MonitoredRegKeyTest, StartsThatCannotArmReturnFalseAndLeaveNoThread) {
    struct Case {
        const char* name;
        REGSAM access;
        DWORD filter;
        bool deleteFirst;
    };
    // Each case leaves the monitor unable to arm a notification. KEY_WRITE lacks KEY_NOTIFY, a
    // zero filter names no change, or the key is already gone. In each case start_monitoring must
    // refuse and log.
    const Case cases[] = {
        {"no notify rights", KEY_WRITE, REG_NOTIFY_CHANGE_LAST_SET, false},
        {"filter naming no change", KEY_READ, 0, false},
        {"key deleted before the start", KEY_READ, REG_NOTIFY_CHANGE_LAST_SET, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Halvard::CRegKey parent;
        ASSERT_EQ(parent.Create(HKEY_CURRENT_USER, testKeyPath(L"Parent").c_str()), ERROR_SUCCESS);
        Halvard::CRegKey child;
        ASSERT_EQ(child.Create(parent.GetHandle(), L"Child"), ERROR_SUCCESS);
        // Closing this handle lets the monitor open Child on its own, with the access the case
        // gives.
        child.Close();
        monitored_reg_key monitor;
        ASSERT_EQ(monitor.open(parent.GetHandle(), L"Child", c.access), ERROR_SUCCESS);
        if (c.deleteFirst) {
            ASSERT_EQ(parent.DeleteSubKey(L"Child"), ERROR_SUCCESS);
        }
        Testing::LogCapture capture;
        EXPECT_FALSE(monitor.start_monitoring([] {}, 0, c.filter)) << "nothing would ever be reported";
        EXPECT_TRUE(capture.contains(L"Cannot watch the key for changes"));
        // Only the zero-filter case leaves a handle that can watch. A second start with a real
        // filter must then succeed, which shows that the failed start cleared its state.
        if (c.access == KEY_READ && !c.deleteFirst) {
            EXPECT_TRUE(monitor.start_monitoring([] {}, 0, REG_NOTIFY_CHANGE_LAST_SET))
                << "the failed start left no thread behind";
        }
        EXPECT_TRUE(monitor.stop_monitoring());
        monitor.close();
        // Removes Child so that the next case creates it anew.
        parent.RecurseDeleteKey(L"Child");
    }
}

TEST_F(MonitoredRegKeyTest, SecondStartKeepsTheFirstCallback) {
    Calls first;
    std::atomic<int> second{0};
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(monitor.start_monitoring([&] { first.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET));

    // Refused while a thread runs; the first callback stays the one that is called.
    EXPECT_FALSE(monitor.start_monitoring([&] { ++second; }, 0, REG_NOTIFY_CHANGE_LAST_SET));

    change();
    EXPECT_TRUE(first.waitFor(1));
    EXPECT_EQ(second.load(), 0);
}

TEST_F(MonitoredRegKeyTest, ThrowingCallbackIsLoggedAndCalledAgain) {
    struct Case {
        const char* name;
        void (*raise)();
        const wchar_t* text;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("switch unreadable"); },
         L"STL exception caught while invoking registry key monitor callback: switch unreadable."},
        {"other exception", [] { throw 42; },
         L"Unexpected exception caught while invoking registry key monitor callback."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        Calls calls;
        monitored_reg_key monitor;
        ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(monitor.start_monitoring(
            [&] {
                calls.record();
                // The call is counted before raising, so the counter still moves when the callback
                // throws.
                c.raise();
            },
            0, REG_NOTIFY_CHANGE_LAST_SET));

        change();
        // The log line is written on the monitor's thread after the callback has thrown, so the
        // test waits for the text itself.
        ASSERT_TRUE(capture.waitFor(c.text));
        change();
        EXPECT_TRUE(calls.waitFor(2)) << "monitoring goes on after a failing callback";
        ASSERT_TRUE(monitor.stop_monitoring());

        // Every callback failure is logged under kSource. After two changes, both waited for, at
        // least two such lines must be present.
        int found = 0;
        for (const auto& line : capture.lines()) {
            if (line.file != kSource) {
                continue;
            }
            ++found;
            EXPECT_EQ(line.level, 4u) << "Halvard level 2 reaches the process log as Error";
            EXPECT_EQ(line.function, L"Halvard::monitored_reg_key::registry_callback_thread");
            EXPECT_EQ(line.text, c.text);
        }
        EXPECT_GE(found, 2);
    }
}

TEST_F(MonitoredRegKeyTest, StopMonitoringReturnsOnceTheThreadEnded) {
    Calls calls;
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET));
    change();
    ASSERT_TRUE(calls.waitFor(1));

    // Stopped from a helper so that a hang fails the test instead of blocking it.
    std::atomic<bool> stopped{false};
    bool result = false;
    std::thread stopper([&] {
        result = monitor.stop_monitoring();
        stopped = true;
    });
    // waitUntil returns false if the condition is still unmet when it gives up.
    if (!Testing::waitUntil([&] { return stopped.load(); })) {
        ADD_FAILURE() << "stop_monitoring did not return";
        std::_Exit(1); // joining would hang the run
    }
    stopper.join();
    EXPECT_TRUE(result);

    const int before = calls.count();
    change();
    // settle() guarantees that the change would already have reached a live monitor, so an
    // unchanged count proves the thread is gone.
    settle();
    EXPECT_EQ(calls.count(), before);
    EXPECT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET))
        << "a stopped monitor starts again";
}

TEST_F(MonitoredRegKeyTest, StopFromTheCallbackThrowsResourceDeadlock) {
    Calls calls;
    std::error_code caught;
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(monitor.start_monitoring(
        [&] {
            try {
                // On the monitor's own thread, stop_monitoring cannot join itself. It throws
                // std::system_error with resource_deadlock_would_occur instead of hanging.
                monitor.stop_monitoring();
            } catch (const std::system_error& e) {
                caught = e.code();
            }
            calls.record();
        },
        0, REG_NOTIFY_CHANGE_LAST_SET));

    change();
    ASSERT_TRUE(calls.waitFor(1));

    EXPECT_EQ(caught, std::make_error_code(std::errc::resource_deadlock_would_occur));
    EXPECT_FALSE(monitor.start_monitoring([] {}, 0, REG_NOTIFY_CHANGE_LAST_SET))
        << "the thread is not joined until the owner stops it";
    // Stopping from the owner's thread joins the thread that already ended after the callback.
    EXPECT_TRUE(monitor.stop_monitoring());
    change();
    // A change after the stop, flushed by settle(), must not add a second call.
    settle();
    EXPECT_EQ(calls.count(), 1) << "the stop request ended the thread after the callback";
}

TEST_F(MonitoredRegKeyTest, OpenWhileMonitoringStopsTheThread) {
    Halvard::CRegKey otherWriter;
    const std::wstring otherPath = testKeyPath(L"Other");
    ASSERT_EQ(otherWriter.Create(HKEY_CURRENT_USER, otherPath.c_str()), ERROR_SUCCESS);
    Calls calls;
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET));

    // Reopening ends monitoring of the old key and does not carry it over to the new one. settle()
    // below shows that neither key's change reached the callback.
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, otherPath.c_str()), ERROR_SUCCESS);
    change();
    ASSERT_EQ(otherWriter.SetDWORDValue(L"V", 1), ERROR_SUCCESS);
    settle();

    EXPECT_EQ(calls.count(), 0);
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET))
        << "monitoring must be started again on the new key";
    ASSERT_EQ(otherWriter.SetDWORDValue(L"V", 2), ERROR_SUCCESS);
    EXPECT_TRUE(calls.waitFor(1));
}

TEST_F(MonitoredRegKeyTest, DeletedKeyCallsOnceThenEndsTheThread) {
    Halvard::CRegKey parent;
    ASSERT_EQ(parent.Create(HKEY_CURRENT_USER, testKeyPath(L"Parent").c_str()), ERROR_SUCCESS);
    Halvard::CRegKey doomed;
    ASSERT_EQ(doomed.Create(parent.GetHandle(), L"Doomed"), ERROR_SUCCESS);
    doomed.Close();
    Calls calls;
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(parent.GetHandle(), L"Doomed"), ERROR_SUCCESS);
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 0, REG_NOTIFY_CHANGE_LAST_SET));

    // Deleting the watched key is a change even though the filter only names value writes.
    ASSERT_EQ(parent.DeleteSubKey(L"Doomed"), ERROR_SUCCESS);

    EXPECT_TRUE(calls.waitFor(1)) << "the deletion is a change whatever the filter";
    EXPECT_FALSE(monitor.start_monitoring([] {}, 0, REG_NOTIFY_CHANGE_LAST_SET))
        << "the ended thread stays until the owner stops it";
    EXPECT_TRUE(monitor.stop_monitoring());
    // The thread ended after that single call instead of re-arming on the deleted key.
    EXPECT_EQ(calls.count(), 1);
}

TEST_F(MonitoredRegKeyProcessTest, ChangeByAnotherProcessCallsTheCallback) {
    Calls calls;
    monitored_reg_key monitor;
    ASSERT_EQ(monitor.open(HKEY_CURRENT_USER, m_path.c_str()), ERROR_SUCCESS);
    // 1 watches subkeys too, although the tool writes a value of this key itself.
    ASSERT_TRUE(monitor.start_monitoring([&] { calls.record(); }, 1, REG_NOTIFY_CHANGE_LAST_SET));

    // The registry tool writes as any other program of the machine would.
    const std::string key = "HKCU\\" + Platform::toUtf8(m_path);
    // runProgram returns once the tool has exited, with its exit code and stderr; a nonzero code
    // prints that stderr.
    const Testing::ProgramRun tool =
        Testing::runProgram(Testing::binFolder() + "/tessaril-registry", {"set", key, "Other", "dword", "7"});
    ASSERT_EQ(tool.exitCode, 0) << tool.err;

    EXPECT_TRUE(calls.waitFor(1));
}

} // namespace
