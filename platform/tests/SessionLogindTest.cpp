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
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Sessions.h"

namespace {

using SessionTests::ChangeRecorder;
using SessionTests::listSessions;
using SessionTests::sessionText;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr DWORD kLogindOwn = 0x40000000u;

using Value = std::variant<bool, std::string>;

// The private bus with logind's stand-in, and the stand-in's controls.
class LogindStandIn {
public:
    // Empty on success, else why it could not start.
    std::string start() {
        std::string failure = m_bus.start();
        return failure.empty() ? m_bus.startTemplate("logind", kLogind) : failure;
    }

    static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

    bool addSession(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                    bool active) {
        return m_bus.call(kLogind, kManagerPath, kMock, "AddSession", "ssusb", id.c_str(), seat.c_str(), uid,
                          user.c_str(), active ? 1 : 0);
    }
    bool removeSession(const std::string& id) {
        return m_bus.call(kLogind, kManagerPath, kMock, "RemoveObject", "s", sessionPath(id).c_str());
    }
    bool setLockedHint(const std::string& id, bool locked) {
        return m_bus.call(kLogind, sessionPath(id).c_str(), kSession, "SetLockedHint", "b", locked ? 1 : 0);
    }
    // Changes session properties and sends their PropertiesChanged.
    bool update(const std::string& id, const std::vector<std::pair<const char*, Value>>& properties) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(m_bus.bus(), &m, kLogind, sessionPath(id).c_str(), kMock,
                                           "UpdateProperties") < 0) {
            return false;
        }
        bool ok = sd_bus_message_append(m, "s", kSession) >= 0 &&
                  sd_bus_message_open_container(m, 'a', "{sv}") >= 0;
        for (const auto& [name, value] : properties) {
            ok = ok && sd_bus_message_open_container(m, 'e', "sv") >= 0 &&
                 sd_bus_message_append(m, "s", name) >= 0;
            if (const bool* flag = std::get_if<bool>(&value)) {
                ok = ok && sd_bus_message_append(m, "v", "b", *flag ? 1 : 0) >= 0;
            } else {
                ok = ok && sd_bus_message_append(m, "v", "s", std::get<std::string>(value).c_str()) >= 0;
            }
            ok = ok && sd_bus_message_close_container(m) >= 0;
        }
        ok = ok && sd_bus_message_close_container(m) >= 0 && m_bus.send(m);
        sd_bus_message_unref(m);
        return ok;
    }
    // Sends logind's SessionNew or SessionRemoved for a session.
    bool announce(const char* signal, const std::string& id) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(m_bus.bus(), &m, kLogind, kManagerPath, kMock, "EmitSignal") < 0) {
            return false;
        }
        const bool ok =
            sd_bus_message_append(m, "sss", "org.freedesktop.login1.Manager", signal, "so") >= 0 &&
            sd_bus_message_open_container(m, 'a', "v") >= 0 &&
            sd_bus_message_append(m, "v", "s", id.c_str()) >= 0 &&
            sd_bus_message_append(m, "v", "o", sessionPath(id).c_str()) >= 0 &&
            sd_bus_message_close_container(m) >= 0 && m_bus.send(m);
        sd_bus_message_unref(m);
        return ok;
    }

private:
    Testing::SystemBusStandIn m_bus;
};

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
