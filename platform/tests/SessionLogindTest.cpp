// The logind source: a private system-style bus (dbus-daemon with a config
// of the test's own) carries python3-dbusmock's logind stand-in, and the
// runtime reaches it through DBUS_SYSTEM_BUS_ADDRESS exactly as it reaches
// the machine's logind. Sessions are added and changed through the
// stand-in's own control methods; what the runtime lists and what the
// watcher reports must follow.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "testing/TestSupport.h"
#include "win32/Sessions.h"

extern char** environ;

namespace {

using SessionTests::ChangeRecorder;
using SessionTests::listSessions;
using SessionTests::sessionText;

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kTemplate = "/usr/lib/python3/dist-packages/dbusmock/templates/logind.py";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr DWORD kLogindOwn = 0x40000000u;

pid_t spawn(const std::vector<std::string>& args, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const std::string log = Testing::rootFolder() + "/dbus/" + std::to_string(::getpid()) + ".log";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!Testing::waitForExit(pid, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

using Value = std::variant<bool, std::string>;

// The private bus, the stand-in on it, and a client connection of the test.
class LogindStandIn {
public:
    // Empty on success, else why it could not start.
    std::string start() {
        const std::string folder = Testing::rootFolder() + "/dbus";
        ::mkdir(folder.c_str(), 0755);
        const std::string socket = folder + "/system_bus_socket";
        ::unlink(socket.c_str());
        const std::string config = folder + "/system.conf";
        FILE* file = std::fopen(config.c_str(), "w");
        if (file == nullptr) {
            return "cannot write the bus configuration";
        }
        std::fprintf(file,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n  <type>system</type>\n  <listen>unix:path=%s</listen>\n"
                     "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                     "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n  </policy>\n</busconfig>\n",
                     socket.c_str());
        std::fclose(file);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return "pipe failed";
        }
        m_daemon = spawn({kDaemon, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                         ready[1]);
        ::close(ready[1]);
        // The daemon prints its address once it listens.
        const bool listening = m_daemon > 0 && Testing::waitForInput(ready[0]);
        ::close(ready[0]);
        if (!listening) {
            return "dbus-daemon did not start";
        }
        const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        m_hadAddress = previous != nullptr;
        m_previousAddress = m_hadAddress ? previous : "";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        m_addressSet = true;
        if (sd_bus_open_system(&m_bus) < 0) {
            return "cannot connect to the private bus";
        }
        // Listen for the name before starting its owner, so its arrival is not missed.
        if (sd_bus_match_signal(m_bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", nullptr, nullptr) < 0) {
            return "cannot listen for names";
        }
        m_mock = spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind"}, -1);
        if (m_mock <= 0) {
            return "cannot start the logind stand-in";
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!nameOwned()) {
            int status = 0;
            if (::waitpid(m_mock, &status, WNOHANG) == m_mock) {
                m_mock = -1;
                return "the logind stand-in ended (see " + folder + ")";
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::seconds(0)) {
                return "the logind stand-in did not take its name";
            }
            while (sd_bus_process(m_bus, nullptr) > 0) {
            }
            sd_bus_wait(m_bus, static_cast<uint64_t>(
                                   std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        }
        return {};
    }

    ~LogindStandIn() {
        if (m_bus != nullptr) {
            sd_bus_flush_close_unref(m_bus);
        }
        stop(m_mock);
        stop(m_daemon);
        if (m_addressSet) {
            if (m_hadAddress) {
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousAddress.c_str(), 1);
            } else {
                ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            }
        }
    }

    static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

    bool addSession(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                    bool active) {
        return call(kManagerPath, kMock, "AddSession", "ssusb", id.c_str(), seat.c_str(), uid, user.c_str(),
                    active ? 1 : 0);
    }
    bool removeSession(const std::string& id) {
        return call(kManagerPath, kMock, "RemoveObject", "s", sessionPath(id).c_str());
    }
    bool setLockedHint(const std::string& id, bool locked) {
        return call(sessionPath(id).c_str(), kSession, "SetLockedHint", "b", locked ? 1 : 0);
    }
    // Changes session properties and sends their PropertiesChanged.
    bool update(const std::string& id, const std::vector<std::pair<const char*, Value>>& properties) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(m_bus, &m, kLogind, sessionPath(id).c_str(), kMock,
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
        ok = ok && sd_bus_message_close_container(m) >= 0 && send(m);
        sd_bus_message_unref(m);
        return ok;
    }
    // Sends logind's SessionNew or SessionRemoved for a session.
    bool announce(const char* signal, const std::string& id) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(m_bus, &m, kLogind, kManagerPath, kMock, "EmitSignal") < 0) {
            return false;
        }
        const bool ok =
            sd_bus_message_append(m, "sss", "org.freedesktop.login1.Manager", signal, "so") >= 0 &&
            sd_bus_message_open_container(m, 'a', "v") >= 0 &&
            sd_bus_message_append(m, "v", "s", id.c_str()) >= 0 &&
            sd_bus_message_append(m, "v", "o", sessionPath(id).c_str()) >= 0 &&
            sd_bus_message_close_container(m) >= 0 && send(m);
        sd_bus_message_unref(m);
        return ok;
    }

private:
    bool nameOwned() {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        if (sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", kLogind) >= 0) {
            sd_bus_message_read(reply, "b", &owned);
        }
        sd_bus_message_unref(reply);
        return owned != 0;
    }
    template <class... Args>
    bool call(const char* path, const char* interface, const char* member, const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r =
            sd_bus_call_method(m_bus, kLogind, path, interface, member, &error, nullptr, types, args...);
        if (r < 0) {
            ADD_FAILURE() << member << ": " << (error.message != nullptr ? error.message : "failed");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }
    bool send(sd_bus_message* m) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call(m_bus, m, 0, &error, nullptr);
        if (r < 0) {
            ADD_FAILURE() << (error.message != nullptr ? error.message : "call failed");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }

    pid_t m_daemon = -1;
    pid_t m_mock = -1;
    sd_bus* m_bus = nullptr;
    bool m_addressSet = false;
    bool m_hadAddress = false;
    std::string m_previousAddress;
};

class SessionLogindTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kDaemon, X_OK) != 0 || ::access(kTemplate, R_OK) != 0) {
            // scripts/setup installs both; a CI run without them is broken.
            if (std::getenv("CI") != nullptr) {
                FAIL() << "dbus-daemon or python3-dbusmock is missing";
            }
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing (scripts/setup installs them)";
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
