// The logind source: a private system-style bus (dbus-daemon with a config
// of the test's own) carries python3-dbusmock's logind stand-in, and the
// runtime reaches it through DBUS_SYSTEM_BUS_ADDRESS exactly as it reaches
// the machine's logind. Sessions are added and changed through the
// stand-in's own control methods; what the runtime lists and what the
// watcher reports must follow.
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "testing/LogindStandIn.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Sessions.h"

namespace {

using SessionTests::ChangeRecorder;
using SessionTests::listSessions;
using SessionTests::sessionText;

constexpr DWORD kLogindOwn = 0x40000000u;

using Testing::LogindStandIn;

class SessionLogindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::SystemBusStandIn::available("logind", why)) {
            // scripts/setup installs both; a CI run without them is broken.
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        const std::string failure = logind.start();
        ASSERT_TRUE(failure.empty()) << failure;
    }

    LogindStandIn logind;
};

TEST_F(SessionLogindTest, SessionsAreListedWithMappedIdsStatesAndUsers) {
    // seat0's active session is the last one added there, as logind makes
    // the session it switches to the active one.
    ASSERT_TRUE(logind.addSession("5", "seat1", 1001, "bob", false));
    ASSERT_TRUE(logind.addSession("9", "seat1", 1002, "dave", true));
    ASSERT_TRUE(logind.update("9", {{"State", std::string("closing")}, {"Active", false}}));
    ASSERT_TRUE(logind.addSession("c1", "seat1", 120, "gdm", false));
    ASSERT_TRUE(logind.update("c1", {{"Class", std::string("greeter")}}));
    ASSERT_TRUE(logind.addSession("c7", "seat1", 1003, "erin", false));
    ASSERT_TRUE(logind.update("c7", {{"Class", std::string("background")}}));
    ASSERT_TRUE(logind.addSession("11", "seat1", 1004, std::string(300, 'x'), true));
    ASSERT_TRUE(logind.addSession("seat", "seat1", 1005, "frank", true));
    ASSERT_TRUE(logind.addSession("3", "seat0", 1000, "alice", true));

    const auto sessions = listSessions();
    ASSERT_TRUE(sessions.has_value());
    struct Expected {
        DWORD id;
        WTS_CONNECTSTATE_CLASS state;
        const wchar_t* user;
        const wchar_t* station;
    };
    const Expected expected[] = {
        {0, WTSDisconnected, L"", L"Services"},   {3, WTSActive, L"alice", L"Console"},
        {5, WTSDisconnected, L"bob", L""},        {9, WTSDown, L"dave", L""},
        {kLogindOwn + 1, WTSConnected, L"", L""},
    };
    ASSERT_EQ(sessions->size(), std::size(expected)) << "background, unnamed and overlong sessions stay out";
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ((*sessions)[i].id, expected[i].id);
        EXPECT_EQ((*sessions)[i].state, expected[i].state);
        EXPECT_EQ((*sessions)[i].station, expected[i].station);
        EXPECT_EQ(sessionText(expected[i].id, WTSUserName), std::wstring(expected[i].user));
    }
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
}

TEST_F(SessionLogindTest, LogonLockUnlockConnectAndLogoffReachTheWatcher) {
    ASSERT_TRUE(logind.addSession("3", "seat0", 1000, "alice", true));
    ChangeRecorder recorder;
    ASSERT_TRUE(recorder.start());
    struct Step {
        const char* name;
        std::function<bool()> change;
        std::vector<ChangeRecorder::Change> events;
    };
    const Step steps[] = {
        {"logon",
         [&] {
             return logind.addSession("8", "seat1", 1008, "grace", false) &&
                    logind.announce("SessionNew", "8");
         },
         {{WTS_SESSION_LOGON, 8}}},
        {"lock", [&] { return logind.setLockedHint("8", true); }, {{WTS_SESSION_LOCK, 8}}},
        {"unlock", [&] { return logind.setLockedHint("8", false); }, {{WTS_SESSION_UNLOCK, 8}}},
        {"console connect",
         [&] {
             return logind.update("8", {{"State", std::string("active")}, {"Active", true}});
         },
         {{WTS_CONSOLE_CONNECT, 8}}},
        {"remote disconnect",
         [&] {
             return logind.update("8", {{"Remote", true}}) &&
                    logind.update("8", {{"State", std::string("online")}, {"Active", false}});
         },
         {{WTS_REMOTE_DISCONNECT, 8}}},
        {"logoff",
         [&] { return logind.removeSession("8") && logind.announce("SessionRemoved", "8"); },
         {{WTS_SESSION_LOGOFF, 8}}},
    };
    std::vector<ChangeRecorder::Change> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.change());
        expected.insert(expected.end(), step.events.begin(), step.events.end());
        ASSERT_TRUE(recorder.waitFor(expected.size()));
        EXPECT_EQ(recorder.changes(), expected);
    }
}

} // namespace
