// Hethra.dll end to end: the real service under its supervisor hosts it in
// the host of user session 7, which runs on a desktop of the test's own
// (Xvfb and openbox as its display, a private session bus at
// <root>/run/user/<uid>/bus with dconf-service, python3-dbusmock's
// gnome_screensaver and a plain org.gnome.Shell object). The session comes
// from the session table or from logind's stand-in on a private system bus,
// which the service and its host both see. Bus peers in processes of their
// own ask the six queries and hear what the module publishes as the
// desktop's own tools change it; a peer of another session is not answered.
#include <gtest/gtest.h>

#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "busclient/tests/BusPeerProcess.h"
#include "ipc/Reply.h"
#include "service/tests/TessarilServiceProcess.h"
#include "testing/DesktopSession.h"
#include "testing/LogindStandIn.h"
#include "testing/ServiceInRoot.h"
#include "testing/SessionTable.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

using namespace std::chrono_literals;
using BusTesting::BusPeerProcess;

constexpr const char* kShell = "org.gnome.Shell";
constexpr const char* kScreenSaver = "org.gnome.ScreenSaver";

// The eight colours of the answer, keyed and ordered as the bus gives them.
std::string colours(const char* const (&values)[8]) {
    const char* const keys[8] = {"SystemColorWindowTextColor", "SystemColorHotlightColor",
                                 "SystemColorGrayTextColor",   "SystemColorHighlightTextColor",
                                 "SystemColorHighlightColor",  "SystemColorButtonTextColor",
                                 "SystemColorButtonFaceColor", "SystemColorWindowColor"};
    std::string text = "{";
    for (int i = 0; i < 8; ++i) {
        text += std::string(i == 0 ? "" : ",") + "\"" + keys[i] + "\":\"" + values[i] + "\"";
    }
    return text + "}";
}

const std::string kDefaultColours =
    colours({"000000", "0066CC", "6D6D6D", "FFFFFF", "0078D7", "000000", "F0F0F0", "FFFFFF"});
const std::string kHighContrastColours =
    colours({"FFFFFF", "FFFF00", "3FF23F", "000000", "1AEBFF", "FFFFFF", "000000", "000000"});

enum class Source { Table, Logind };

class HethraServiceProcessTest : public ServiceTesting::TessarilServiceProcessTest,
                                 public ::testing::WithParamInterface<Source> {
protected:
    void SetUp() override {
        TessarilServiceProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (Testing::inLogindSession()) {
            GTEST_SKIP() << "logind gives this test's children a session; the session here cannot be theirs";
        }
        std::string why;
        if (!Testing::DesktopSession::available(why) ||
            !Testing::SystemBusStandIn::available("logind", why)) {
            GTEST_SKIP() << why;
        }
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        m_user = me->pw_name;
        ASSERT_NO_FATAL_FAILURE(m_installed.prepare());

        // The desktop first: logind's stand-in takes the session's display
        // from its environment.
        ASSERT_EQ(m_desktop.start(), "");
        ASSERT_EQ(m_desktop.startSessionMock("gnome_screensaver", kScreenSaver), "");
        ASSERT_EQ(m_desktop.startSessionObject(kShell, "/org/gnome/Shell", kShell), "");
        ASSERT_GE(sd_bus_new(&m_peer), 0);
        sd_bus_set_address(m_peer, Testing::DesktopSession::busAddress().c_str());
        sd_bus_set_bus_client(m_peer, 1);
        ASSERT_GE(sd_bus_start(m_peer), 0);
        ASSERT_TRUE(call(kShell, "/org/gnome/Shell", "org.freedesktop.DBus.Mock", "AddProperty", "ssv",
                         kShell, "OverviewActive", "b", 0));
        // The session, before the start: the supervisor inherits the system
        // bus's address either sets, and the host the service's. Session 8 is
        // the user's too, closing: no host runs in it, and a process of the
        // user may name it as its own.
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr);
        if (GetParam() == Source::Table) {
            m_table = std::make_unique<Testing::TableSessions>();
            ASSERT_TRUE(writeTableSession(false));
            ASSERT_TRUE(m_table->write("8", "user=" + m_user + "\nstate=down\n"));
        } else {
            m_logind = std::make_unique<Testing::LogindStandIn>();
            ASSERT_EQ(m_logind->start(), "");
            ASSERT_TRUE(m_logind->addSession("7", "seat0", ::geteuid(), m_user, true));
            ASSERT_TRUE(m_logind->addSession("8", "seat0", ::geteuid(), m_user, false));
            ASSERT_TRUE(m_logind->update("8", {{"State", std::string("closing")}}));
        }
    }
    void TearDown() override {
        m_peers.clear();
        TessarilServiceProcessTest::TearDown();
        if (m_peer != nullptr) {
            sd_bus_flush_close_unref(m_peer);
        }
        m_logind.reset();
        m_table.reset();
        m_installed.cleanUp();
    }

    bool writeTableSession(bool locked) {
        return m_table->write("7", "user=" + m_user + "\nstate=active\ndisplay=" + std::getenv("DISPLAY") +
                                       "\nlocked=" + (locked ? "1" : "0") + "\n");
    }

    template <class... Args>
    bool call(const char* destination, const char* path, const char* interface, const char* member,
              const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r =
            sd_bus_call_method(m_peer, destination, path, interface, member, &error, nullptr, types, args...);
        if (r < 0) {
            ADD_FAILURE() << member << ": " << (error.message != nullptr ? error.message : "failed");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }
    bool setOverview(bool active) {
        sd_bus_message* m = nullptr;
        bool ok = sd_bus_message_new_method_call(m_peer, &m, kShell, "/org/gnome/Shell",
                                                 "org.freedesktop.DBus.Mock", "UpdateProperties") >= 0 &&
                  sd_bus_message_append(m, "sa{sv}", kShell, 1, "OverviewActive", "b", active ? 1 : 0) >= 0;
        ok = ok && sd_bus_call(m_peer, m, 0, nullptr, nullptr) >= 0;
        sd_bus_message_unref(m);
        return ok;
    }

    int service(const std::vector<std::string>& arguments) const { return m_installed.run(arguments); }

    // A bus peer of session `session` ("" for none).
    BusPeerProcess& peer(const std::string& name, const std::string& session) {
        m_peers.push_back(std::make_unique<BusPeerProcess>(name, "BusPeer", session));
        EXPECT_TRUE(m_peers.back()->start());
        return *m_peers.back();
    }

    // The answer to a request of `name`: "<reply name> <publisher> <body>",
    // or what went wrong.
    static std::string ask(BusPeerProcess& asker, const std::string& name, const std::string& body = "",
                           int timeoutMs = 5000) {
        const std::optional<std::string> requested =
            asker.ask("request " + name + " " + body + " " + std::to_string(timeoutMs), "requested ");
        if (!requested || requested->substr(requested->rfind(' ') + 1) != "0") {
            return "not requested: " + requested.value_or("no answer");
        }
        const std::string tag = requested->substr(10, requested->rfind(' ') - 10);
        const std::string prefix = "reply " + tag + " ";
        const std::string line =
            asker.waitForLine(prefix, std::chrono::milliseconds(timeoutMs) + 20s).value_or("no reply");
        if (line.rfind(prefix + "0 ", 0) != 0) {
            return line;
        }
        return line.substr(prefix.size() + 2);
    }
    // Asks until the answer starts with `prefix`, for at most a minute: the
    // host loads the module it just confirmed on threads of its own. The last
    // answer.
    static std::string answerStartingWith(BusPeerProcess& asker, const std::string& name,
                                          const std::string& prefix) {
        std::string answer;
        (void)Testing::pollUntil(
            [&] {
                answer = ask(asker, name);
                return answer.rfind(prefix, 0) == 0;
            },
            60s);
        return answer;
    }
    // Asks until `wanted` is the answer, within a bounded number of
    // questions: the module's flags follow the desktop on threads of their
    // own. The last answer.
    static std::string askUntil(BusPeerProcess& asker, const std::string& name, const std::string& wanted) {
        std::string last;
        for (int i = 0; i < 300 && last != wanted; ++i) {
            last = ask(asker, name);
        }
        return last;
    }

    std::string m_user;
    // The test's own system bus carries logind's stand-in when it gives the sessions.
    Testing::ServiceInRoot m_installed{{{"Hethra.dll", "BusPeer"}, "", true}};
    Testing::DesktopSession m_desktop;
    sd_bus* m_peer = nullptr;
    std::unique_ptr<Testing::TableSessions> m_table;
    std::unique_ptr<Testing::LogindStandIn> m_logind;
    std::vector<std::unique_ptr<BusPeerProcess>> m_peers;
};

TEST_P(HethraServiceProcessTest, TheSessionsHostTellsTheBusWhatItsDesktopDoes) {
    ASSERT_NO_FATAL_FAILURE(m_installed.installAndStart());
    ASSERT_TRUE(m_installed.waitForState(SERVICE_RUNNING));
    // Registered for user sessions: the session's host confirms it.
    ASSERT_TRUE(m_installed.waitForUserHost("7"));
    ASSERT_EQ(service({"/register=Hethra", "/binaryFile=Hethra.dll", "/binaryPath=" + m_installed.folder(),
                       "/userMode=true"}),
              0);

    BusPeerProcess& asker = peer("Asker", "7");
    const std::string answer = answerStartingWith(asker, "Hethra.Get.ScreenSaver.State", "Hethra.");
    ASSERT_EQ(answer.rfind("Hethra.", 0), 0u) << answer;

    // The six queries, as the desktop starts.
    struct Query {
        const char* request;
        const char* body;
        std::string expected;
    };
    const Query queries[] = {
        {"Hethra.Get.EnvironmentValues", "",
         "Hethra.Get.EnvironmentValues.Reply Hethra {\"dpi\":100,\"high_contrast_mode\":false,"
         "\"high_contrast_colors\":" +
             kDefaultColours + ",\"locale\":\"en-US\"}"},
        {"Hethra.Get.EnvironmentValues", "{\"get\":\"dpi\"}",
         "Hethra.Get.EnvironmentValues.Reply Hethra {\"dpi\":100}"},
        {"Hethra.Get.NotificationState", "",
         "Hethra.NotificationState.AcceptsNotifications Hethra {\"sessionId\":7}"},
        {"Hethra.Get.FullScreenState", "", "Hethra.FullScreen.NotRunning Hethra "},
        {"Hethra.Get.MetroMode.State", "", "Hethra.MetroMode.Invisible Hethra "},
        {"Hethra.Get.UserSession.State", "", "Hethra.UserSession.Unlocked Hethra "},
        {"Hethra.Get.ScreenSaver.State", "", "Hethra.ScreenSaver.NotFound Hethra "},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.request);
        EXPECT_EQ(ask(asker, q.request, q.body), q.expected);
    }

    // A listener of no session hears what the module publishes. Its
    // subscriptions have reached the service's router once a request of its
    // own has come back.
    BusPeerProcess& listener = peer("Listener", "");
    const char* const published[] = {
        "Hethra.EnvironmentUpdate.DPI", "Hethra.EnvironmentUpdate.HighContrast",
        "Hethra.FullScreen.Entered",    "Hethra.ScreenSaver.Started",
        "Hethra.ScreenSaver.Stopped",   "Hethra.MetroMode.Active",
    };
    int alias = 0;
    for (const char* name : published) {
        ASSERT_EQ(listener.ask(std::string("subscribe ") + name, "subscribed ").value_or(""),
                  "subscribed " + std::to_string(++alias) + " 0");
    }
    ASSERT_EQ(ask(listener, "Hethra.Get.MetroMode.State"), "Hethra.MetroMode.Invisible Hethra ");
    const auto heard = [&](int alias, const std::string& text) {
        return listener.waitForLine("received " + std::to_string(alias) + " " + text, 30s).has_value();
    };

    ASSERT_EQ(m_desktop.run({"xrdb", "-merge"}, "Xft.dpi: 120\n"), 0);
    EXPECT_TRUE(heard(1, "Hethra.EnvironmentUpdate.DPI Hethra {\"dpi\":125}")) << listener.transcript();

    ASSERT_EQ(
        m_desktop.run({"gsettings", "set", "org.gnome.desktop.a11y.interface", "high-contrast", "true"}), 0);
    EXPECT_TRUE(heard(2, "Hethra.EnvironmentUpdate.HighContrast Hethra {\"high_contrast_mode\":true,"
                         "\"high_contrast_colors\":" +
                             kHighContrastColours + "}"))
        << listener.transcript();

    const Window window = m_desktop.showActiveWindow("tessaril-hethra-full-screen");
    ASSERT_NE(window, static_cast<Window>(None));
    ASSERT_EQ(m_desktop.run({"wmctrl", "-i", "-r", std::to_string(window), "-b", "add,fullscreen"}), 0);
    EXPECT_TRUE(heard(3, "Hethra.FullScreen.Entered Hethra ")) << listener.transcript();
    EXPECT_EQ(ask(asker, "Hethra.Get.FullScreenState"), "Hethra.FullScreenApp.Running Hethra ");

    // The screen saver from the session bus, then from the X server.
    ASSERT_TRUE(call(kScreenSaver, "/org/gnome/ScreenSaver", kScreenSaver, "SetActive", "b", 1));
    EXPECT_TRUE(heard(4, "Hethra.ScreenSaver.Started Hethra ")) << listener.transcript();
    EXPECT_EQ(ask(asker, "Hethra.Get.ScreenSaver.State"), "Hethra.ScreenSaver.Found Hethra ");
    ASSERT_TRUE(call(kScreenSaver, "/org/gnome/ScreenSaver", kScreenSaver, "SetActive", "b", 0));
    EXPECT_TRUE(heard(5, "Hethra.ScreenSaver.Stopped Hethra ")) << listener.transcript();
    const size_t before = listener.lineCount();
    ASSERT_EQ(m_desktop.run({"xset", "s", "activate"}), 0);
    EXPECT_TRUE(listener.waitForLine("received 4 Hethra.ScreenSaver.Started Hethra ", 30s, before))
        << listener.transcript();
    EXPECT_EQ(ask(asker, "Hethra.Get.ScreenSaver.State"), "Hethra.ScreenSaver.Found Hethra ");
    ASSERT_EQ(m_desktop.run({"xset", "s", "reset"}), 0);

    // The session's lock is answered, never published.
    if (m_table) {
        ASSERT_TRUE(writeTableSession(true));
    } else {
        ASSERT_TRUE(m_logind->setLockedHint("7", true));
    }
    EXPECT_EQ(askUntil(asker, "Hethra.Get.UserSession.State", "Hethra.UserSession.Locked Hethra "),
              "Hethra.UserSession.Locked Hethra ");

    ASSERT_TRUE(setOverview(true));
    EXPECT_TRUE(heard(6, "Hethra.MetroMode.Active Hethra ")) << listener.transcript();
    EXPECT_EQ(ask(asker, "Hethra.Get.MetroMode.State"), "Hethra.MetroMode.Visible Hethra ");

    // A request stamped for another session reaches the host through the
    // router and is not answered there.
    BusPeerProcess& stranger = peer("Stranger", "8");
    EXPECT_EQ(ask(stranger, "Hethra.Get.UserSession.State", "", 3000),
              "reply 1 " + std::to_string(Brevant::ReplyStatus::TimedOut));

    ASSERT_EQ(service({"/stop"}), 0);
}

// A session of another user has a host of its own, run as that user: its
// session monitor answers that user's questions, the environment's answer
// (named after the question) included.
TEST_P(HethraServiceProcessTest, AnotherUsersSessionIsAnsweredByItsOwnHost) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a session of another user needs root";
    }
    const passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    if (m_table) {
        ASSERT_TRUE(m_table->write("9", std::string("user=") + nobody->pw_name + "\nstate=active\n"));
    } else {
        ASSERT_TRUE(m_logind->addSession("9", "seat0", 65534, nobody->pw_name, false));
    }
    ASSERT_NO_FATAL_FAILURE(m_installed.installAndStart());
    ASSERT_TRUE(m_installed.waitForState(SERVICE_RUNNING));
    ASSERT_TRUE(m_installed.waitForUserHost("7"));
    ASSERT_TRUE(m_installed.waitForUserHost("9"));
    ASSERT_EQ(service({"/register=Hethra", "/binaryFile=Hethra.dll", "/binaryPath=" + m_installed.folder(),
                       "/userMode=true"}),
              0);

    BusPeerProcess asker("Nobody", m_installed.folder() + "/BusPeer", std::string("9"));
    asker.runAs(65534);
    ASSERT_TRUE(asker.start()) << asker.transcript();
    const std::string reply = "Hethra.Get.EnvironmentValues.Reply Hethra ";
    const std::string answer = answerStartingWith(asker, "Hethra.Get.EnvironmentValues", reply);
    EXPECT_EQ(answer.rfind(reply, 0), 0u) << answer;
    // The answer of session 9's monitor, which names its session.
    const std::string state = ask(asker, "Hethra.Get.NotificationState");
    EXPECT_NE(state.find("\"sessionId\":9"), std::string::npos) << state;

    ASSERT_EQ(service({"/stop"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, HethraServiceProcessTest, ::testing::Values(Source::Table, Source::Logind),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return info.param == Source::Table ? "SessionTable" : "Logind";
                         });

} // namespace
