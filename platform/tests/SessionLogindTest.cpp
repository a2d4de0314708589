// The logind source: a private system-style bus (dbus-daemon with a config
// of the test's own) carries python3-dbusmock's logind stand-in, and the
// runtime reaches it through DBUS_SYSTEM_BUS_ADDRESS exactly as it reaches
// the machine's logind. Sessions are added and changed through the
// stand-in's own control methods; what the runtime lists and what the
// watcher reports must follow.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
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
#include "win32/UserEnv.h"

namespace {

using SessionTests::ChangeRecorder;
using SessionTests::listSessions;
using SessionTests::sessionText;

constexpr DWORD kLogindOwnBit = 0x40000000u;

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
        {0, WTSDisconnected, L"", L"Services"},      {3, WTSActive, L"alice", L"Console"},
        {5, WTSDisconnected, L"bob", L""},           {9, WTSDown, L"dave", L""},
        {kLogindOwnBit + 1, WTSConnected, L"", L""},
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

// A peer that owns no name on the bus addresses logind's SessionRemoved of
// a session straight to the process's connections, which the watcher's
// match on logind's name does not keep out; logind then locks that session.
// Had the peer been heard, the session would have logged off and on again.
TEST_F(SessionLogindTest, ASessionRemovedFromAnotherPeerIsNotHeard) {
    ASSERT_TRUE(logind.addSession("3", "seat0", 1000, "alice", true));
    ChangeRecorder recorder;
    ASSERT_TRUE(recorder.start());
    const std::vector<std::string> connections = Testing::processConnections(logind.bus());
    ASSERT_FALSE(connections.empty());
    for (const std::string& connection : connections) {
        ASSERT_TRUE(Testing::sendAddressedSignal(logind.bus(), connection, Testing::kLogindPath,
                                                 Testing::kLogindManager, "SessionRemoved", "so", "3",
                                                 LogindStandIn::sessionPath("3").c_str()))
            << connection;
    }
    ASSERT_TRUE(logind.setLockedHint("3", true));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.changes(), (std::vector<ChangeRecorder::Change>{{WTS_SESSION_LOCK, 3}}));
}

} // namespace

namespace {

// The monotonic clock in µs, as logind stamps a session.
uint64_t monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A session's desktop environment (display, bus, X authority, Wayland) comes
// from its leader's environment when logind does not give it; never from a
// process that started after the session was made, which holds the number
// of a leader that ended.
TEST_F(SessionLogindTest, AUserTokensEnvironmentCarriesTheLeadersDesktop) {
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::string user = account->pw_name;
    struct Case {
        const char* name;
        const char* session;
        bool madeByTheProcess; // the session stamped after the process started
    };
    const Case cases[] = {
        {"the leader", "4", true},
        {"a later process with an ended leader's number", "5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = monotonicNow();
        // The process: its environment is a desktop's.
        const char* environment[] = {"DISPLAY=:9",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/leader/bus",
                                     "XAUTHORITY=/leader/.Xauthority",
                                     "WAYLAND_DISPLAY=wayland-2",
                                     "UNRELATED=left out",
                                     nullptr};
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(environment));
            ::_exit(127);
        }
        ASSERT_GT(leader, 0);
        const std::string environFile = "/proc/" + std::to_string(leader) + "/environ";
        // Nothing signals the exec: its environment is read until it is the new one.
        EXPECT_TRUE(Testing::pollUntil([&] {
            std::ifstream in(environFile);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find("WAYLAND_DISPLAY=wayland-2") != std::string::npos;
        }));
        // A process start is counted in clock ticks: the session of a later
        // process is stamped a tick and more before it.
        const uint64_t tick = 1000000u / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
        const uint64_t created = c.madeByTheProcess ? monotonicNow() : before - 2 * tick;
        ASSERT_TRUE(logind.addSession(c.session, "seat1", ::getuid(), user, true));
        ASSERT_TRUE(logind.update(
            c.session, {{"Leader", static_cast<uint32_t>(leader)}, {"TimestampMonotonic", created}}));

        HANDLE token = nullptr;
        const BOOL queried = WTSQueryUserToken(std::stoul(c.session), &token);
        const DWORD error = GetLastError();
        ::kill(leader, SIGKILL);
        int status = 0;
        ::waitpid(leader, &status, 0);
        if (!queried && error == ERROR_ACCESS_DENIED) {
            GTEST_SKIP() << "a user's token needs the administrator (the owner of the test root)";
        }
        ASSERT_TRUE(queried) << error;
        LPVOID block = nullptr;
        ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
        std::set<std::wstring> variables;
        for (const wchar_t* entry = static_cast<const wchar_t*>(block); *entry != L'\0';
             entry += std::wcslen(entry) + 1) {
            variables.insert(entry);
        }
        EXPECT_TRUE(DestroyEnvironmentBlock(block));
        EXPECT_TRUE(CloseHandle(token));
        for (const wchar_t* expected : {L"DISPLAY=:9", L"DBUS_SESSION_BUS_ADDRESS=unix:path=/leader/bus",
                                        L"XAUTHORITY=/leader/.Xauthority", L"WAYLAND_DISPLAY=wayland-2"}) {
            EXPECT_EQ(variables.count(expected), c.madeByTheProcess ? 1u : 0u) << expected;
        }
        EXPECT_EQ(variables.count(L"UNRELATED=left out"), 0u);
    }
}

} // namespace
