// Faskett.dll in the host of a user session: the real service under its
// supervisor hosts the settings store, starts the host of table session 7
// (whose session bus is a private dbus-daemon of the test's) and loads the
// app bridge there once it is registered for user sessions. The shim library
// beside it is a stand-in that writes each send to a journal in the root and
// answers as the test says per package, so the test sees what the bridge
// sends without an app; bus peers in processes of their own write the
// registrations and publish the trigger messages. The session may be of
// another user, whose host reads the registrations the administrator wrote.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "modules/uwpapps/tests/BridgeServiceFixture.h"
#include "testing/SessionTable.h"
#include "uwpshim/tests/AppServiceBus.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp = "UWPApplicationConfig/Pkg/Svc";
const std::string kMarkerApp = "UWPApplicationConfig/Marker/Svc";

class FaskettServiceProcessTest : public BridgeTesting::BridgeServiceTest {
protected:
    FaskettServiceProcessTest() : BridgeServiceTest({"Faskett.dll"}) {}

    void SetUp() override {
        BridgeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (Testing::inLogindSession()) {
            GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
        }
        const bool otherUser = m_sessionUser != ::geteuid();
        if (otherUser && ::geteuid() != 0) {
            GTEST_SKIP() << "a session of another user needs root";
        }
        std::string why;
        if (!Testing::AppServiceBus::available(why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(m_sessionBus.start(otherUser), "");
        fs::copy_file(
            fs::path(Testing::binFolder()) / (m_realShim ? "FaskettShim.dll" : "FaskettShimJournal.dll"),
            fs::path(m_installed.folder()) / "FaskettShim.dll", fs::copy_options::overwrite_existing);
        fs::remove(journalPath());
        // The answers an earlier test of this process gave its packages.
        for (const fs::directory_entry& entry : fs::directory_iterator(Testing::rootFolder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("faskett-shim.", 0) == 0 && name.ends_with(".answer")) {
                fs::remove(entry.path());
            }
        }
        const passwd* user = ::getpwuid(m_sessionUser);
        ASSERT_NE(user, nullptr);
        m_table = std::make_unique<Testing::TableSessions>();
        ASSERT_TRUE(m_table->write("7", std::string("user=") + user->pw_name + "\nstate=active\nbus=" +
                                            std::getenv("DBUS_SESSION_BUS_ADDRESS") + "\n"));
    }
    void TearDown() override {
        BridgeServiceTest::TearDown();
        m_table.reset();
    }

    // Registers the bridge for user sessions once session 7's host can
    // confirm it.
    void registerBridge() {
        ASSERT_TRUE(m_installed.waitForUserHost("7"));
        ASSERT_EQ(service({"/register=Faskett", "/binaryFile=Faskett.dll",
                           "/binaryPath=" + m_installed.folder(), "/userMode=true"}),
                  0);
    }

    static std::string journalPath() { return Testing::rootFolder() + "/faskett-shim.journal"; }
    static std::vector<std::string> journal() { return Testing::readLines(journalPath()); }
    static void answerFor(const std::string& package, uint32_t status) {
        std::ofstream(Testing::rootFolder() + "/faskett-shim." + package + ".answer") << status << "\n";
    }

    // Sets a setting through the store; true when it confirmed.
    bool set(BusTesting::BusPeerProcess& writer, const std::string& name, const std::string& triggers) {
        const std::string value = "{\\\"triggerMessages\\\":[" + triggers + "]}";
        return ask(writer, "KORVANE_SET_PROPERTY", "{\"name\":\"" + name + "\",\"value\":\"" + value + "\"}")
                   .find("\"status\":true") != std::string::npos;
    }
    // Publishes `name` with body {"n":<i>} until the journal holds a send of
    // it: the bridge follows a registration on threads of its own. The body
    // of the send seen.
    std::string publishUntilSent(BusTesting::BusPeerProcess& publisher, const std::string& name) {
        for (int i = 0; i < 600; ++i) {
            const std::string body = "{\"n\":" + std::to_string(++m_published) + "}";
            EXPECT_EQ(publisher.ask("publish " + name + " " + body, "published "), "published 0");
            const std::string line = "Svc Pkg " + name + " Publisher " + body;
            if (Testing::pollUntil([&] { return count(line) == 1; }, 100ms)) {
                return body;
            }
        }
        return "";
    }
    size_t count(const std::string& line) const {
        size_t n = 0;
        for (const std::string& sent : journal()) {
            n += sent == line ? 1 : 0;
        }
        return n;
    }
    // Publishes the marker app's trigger and waits for its send: what was
    // published before it has been delivered to the host's bus by now.
    // `name` is the publisher's name.
    bool marker(BusTesting::BusPeerProcess& publisher, const std::string& name = "Publisher") {
        const std::string body = "{\"n\":" + std::to_string(++m_published) + "}";
        EXPECT_EQ(publisher.ask("publish Test.Marker " + body, "published "), "published 0");
        return Testing::pollUntil([&] { return count("Svc Marker Test.Marker " + name + " " + body) == 1; },
                                  30s);
    }
    // The journal's sends of message `name`.
    std::vector<std::string> sendsOf(const std::string& name) const {
        std::vector<std::string> found;
        for (const std::string& sent : journal()) {
            if (sent.find(" " + name + " ") != std::string::npos) {
                found.push_back(sent);
            }
        }
        return found;
    }

    Testing::AppServiceBus m_sessionBus;
    std::unique_ptr<Testing::TableSessions> m_table;
    int m_published = 0;
    bool m_realShim = false;
    uid_t m_sessionUser = ::geteuid(); // the user of table session 7
};

// The real shim library and a stand-in app on the session's bus, which
// checks each message's hash apart from the platform's code and records it.
class FaskettAppProcessTest : public FaskettServiceProcessTest {
protected:
    void SetUp() override {
        m_realShim = true;
        FaskettServiceProcessTest::SetUp();
    }

    // The app's records of messages whose user data is `body`.
    std::vector<std::string> received(const std::string& body) const {
        std::vector<std::string> found;
        for (const std::string& line : m_sessionBus.records()) {
            if (line.rfind("message ", 0) == 0 &&
                line.find(" userData=" + Testing::hexOf(body) + " ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    // Publishes `name` with a new body until the app records one: the
    // bridge follows a registration on threads of its own. The body.
    std::string publishUntilReceived(BusTesting::BusPeerProcess& publisher, const std::string& name) {
        for (int i = 0; i < 20; ++i) {
            const std::string body = "{\"n\":" + std::to_string(++m_published) + "}";
            EXPECT_EQ(publisher.ask("publish " + name + " " + body, "published "), "published 0");
            if (Testing::pollUntil([&] { return !received(body).empty(); }, 5s)) {
                return body;
            }
        }
        return "";
    }
    // Publishes the marker app's trigger and waits until that app records it.
    bool appMarker(BusTesting::BusPeerProcess& publisher) {
        const std::string body = "{\"marker\":" + std::to_string(++m_published) + "}";
        EXPECT_EQ(publisher.ask("publish Test.Marker " + body, "published "), "published 0");
        return Testing::pollUntil([&] { return received(body).size() == 1; }, 30s);
    }
};

// The same in the session of another user, whose host runs as that user.
class FaskettOtherUserAppProcessTest : public FaskettAppProcessTest {
protected:
    void SetUp() override {
        m_sessionUser = 65534;
        FaskettAppProcessTest::SetUp();
    }

    // The users of this test's session hosts running now (its service's
    // program hosting a session).
    std::vector<uid_t> hostUsers() const {
        const std::string program = m_installed.folder() + "/TessarilService";
        std::vector<uid_t> users;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            if (fs::read_symlink(entry.path() / "exe", error) != program) {
                continue;
            }
            const std::string text = Testing::readProcFile(entry.path() / "cmdline");
            if (text.find("/startUserModeHosting=") == std::string::npos) {
                continue;
            }
            std::istringstream status(Testing::readProcFile(entry.path() / "status"));
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("Uid:", 0) == 0) {
                    users.push_back(static_cast<uid_t>(std::stoul(line.substr(4))));
                }
            }
        }
        return users;
    }
};

TEST_F(FaskettServiceProcessTest, RegistrationsInTheStoreDecideWhatReachesWhichApp) {
    ASSERT_NO_FATAL_FAILURE(startWithSettingsStore());
    ASSERT_NO_FATAL_FAILURE(registerBridge());
    BusTesting::BusPeerProcess& writer = peer("Writer");
    BusTesting::BusPeerProcess& publisher = peer("Publisher", "");
    ASSERT_TRUE(set(writer, kMarkerApp, "\\\"Test.Marker\\\""));
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Trigger\\\""));

    // Each publication is sent once, with its name, publisher and body.
    const std::string first = publishUntilSent(publisher, "Test.Trigger");
    ASSERT_FALSE(first.empty()) << "nothing sent";
    ASSERT_TRUE(marker(publisher));
    EXPECT_EQ(count("Svc Pkg Test.Trigger Publisher " + first), 1u);

    // A changed list moves the subscription. The sends of the tries before
    // the one seen may still come in after it (the host's bus delivers each
    // message as a job of its own), so only what is sent of the trigger counts.
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Other\\\""));
    ASSERT_FALSE(publishUntilSent(publisher, "Test.Other").empty());
    const size_t before = sendsOf("Test.Trigger").size();
    EXPECT_EQ(publisher.ask("publish Test.Trigger {}", "published "), "published 0");
    ASSERT_TRUE(marker(publisher));
    EXPECT_EQ(sendsOf("Test.Trigger").size(), before);

    // An app that is no longer installed: its registration leaves the store
    // with the next trigger, and nothing more is sent to it.
    answerFor("Pkg", MODULE_STATUS_UWP_APP_NOT_INSTALLED);
    ASSERT_FALSE(publishUntilSent(publisher, "Test.Other").empty());
    std::string reply;
    ASSERT_TRUE(Testing::pollUntil(
        [&] {
            reply = ask(writer, "KORVANE_GET_PROPERTY", "{\"name\":\"" + kApp + "\"}");
            return reply.find("\"status\":false") != std::string::npos;
        },
        30s))
        << reply;
    // The bridge drops the subscription only once the store has answered,
    // on its worker, which takes each message after the one before: the
    // marker's delivery says the removal is done.
    ASSERT_TRUE(marker(publisher));
    const size_t removed = journal().size();
    EXPECT_EQ(publisher.ask("publish Test.Other {}", "published "), "published 0");
    ASSERT_TRUE(marker(publisher));
    EXPECT_EQ(journal().size(), removed + 1);

    ASSERT_EQ(service({"/unregister=Faskett", "/userMode=true"}), 0);
    ASSERT_EQ(service({"/stop"}), 0);
}

// Announcements the store did not make: any bus member can publish under the
// store's announcement names, or under names the bridge's expression would
// take if its dots were not literal. None of them registers an app, removes
// or silences a registration, or makes the bridge remove a setting.
TEST_F(FaskettServiceProcessTest, AnnouncementsTheStoreDidNotMakeChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startWithSettingsStore());
    ASSERT_NO_FATAL_FAILURE(registerBridge());
    BusTesting::BusPeerProcess& writer = peer("Writer");
    BusTesting::BusPeerProcess& publisher = peer("Publisher", "");
    // One under a name of its own, one that gives the store's name as its publisher.
    BusTesting::BusPeerProcess& stranger = peer("tessaril-demo-client", "");
    BusTesting::BusPeerProcess& impostor = peer("Korvane", "");
    ASSERT_TRUE(set(writer, kMarkerApp, "\\\"Test.Marker\\\""));
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Trigger\\\""));
    // A setting of three pieces that is no registration.
    const std::string kOther = "Admin/Some/Setting";
    ASSERT_TRUE(set(writer, kOther, ""));
    ASSERT_FALSE(publishUntilSent(publisher, "Test.Trigger").empty());
    // A send to the app the forged registrations name would remove the
    // registration by its name: the setting above.
    answerFor("Some", MODULE_STATUS_UWP_APP_NOT_INSTALLED);
    answerFor("Evil", MODULE_STATUS_UWP_APP_NOT_INSTALLED);

    const std::string evil = R"({\"triggerMessages\":[\"Test.Evil\"]})";
    const struct {
        const char* name;
        BusTesting::BusPeerProcess& sender;
        std::string messageName;
        std::string body;
    } cases[] = {
        {"a registration published by another member", stranger,
         "Korvane.Notify.Set.UWPApplicationConfig/Evil/Svc",
         R"({"name":"UWPApplicationConfig/Evil/Svc","value":")" + evil + R"("})"},
        {"a removal published by another member", stranger, "Korvane.Notify.Delete." + kApp,
         R"({"name":")" + kApp + R"("})"},
        {"a registration whose body names another setting", impostor,
         "Korvane.Notify.Set.UWPApplicationConfig/Evil/Svc",
         R"({"name":")" + kOther + R"(","value":")" + evil + R"("})"},
        {"a removal whose body names another setting", impostor,
         "Korvane.Notify.Delete.UWPApplicationConfig/Evil/Svc", R"({"name":")" + kApp + R"("})"},
        {"a name only an unescaped expression takes", impostor,
         "Korvane_Notify_Set_UWPApplicationConfig/Evil/Svc",
         R"({"name":"UWPApplicationConfig/Evil/Svc","value":")" + evil + R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sender.ask("publish " + c.messageName + " " + c.body, "published "), "published 0");
        // The forged message has reached the bridge's host.
        ASSERT_TRUE(marker(c.sender, &c.sender == &stranger ? "tessaril-demo-client" : "Korvane"));
    }
    // Twice: a registration the bridge took would be subscribed by the second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(publisher.ask("publish Test.Evil {}", "published "), "published 0");
        ASSERT_TRUE(marker(publisher));
    }
    EXPECT_EQ(sendsOf("Test.Evil"), std::vector<std::string>{});
    // The administrator's registration still holds, and the other setting stays.
    EXPECT_FALSE(publishUntilSent(publisher, "Test.Trigger").empty()) << [&] {
        std::string all;
        for (const std::string& line : journal()) {
            all += line + "\n";
        }
        return all;
    }();
    const std::string reply = ask(writer, "KORVANE_GET_PROPERTY", "{\"name\":\"" + kOther + "\"}");
    EXPECT_NE(reply.find("\"status\":true"), std::string::npos) << reply;

    ASSERT_EQ(service({"/unregister=Faskett", "/userMode=true"}), 0);
    ASSERT_EQ(service({"/stop"}), 0);
}

TEST_F(FaskettAppProcessTest, TheAppReceivesEachTriggerOnceWithAHashItVerified) {
    constexpr const char* kSalt = "c5913a7e0fb8642d973e5ca1"; // the built-in salt
    m_sessionBus.install("Pkg", "Svc", "check", kSalt);
    m_sessionBus.install("Marker", "Svc", "check", kSalt);
    ASSERT_NO_FATAL_FAILURE(startWithSettingsStore());
    ASSERT_NO_FATAL_FAILURE(registerBridge());
    BusTesting::BusPeerProcess& writer = peer("Writer");
    BusTesting::BusPeerProcess& publisher = peer("Publisher", "");
    ASSERT_TRUE(set(writer, kMarkerApp, "\\\"Test.Marker\\\""));
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Trigger\\\""));

    const std::string first = publishUntilReceived(publisher, "Test.Trigger");
    ASSERT_FALSE(first.empty()) << "the app received nothing";
    ASSERT_TRUE(appMarker(publisher));
    const std::vector<std::string> records = received(first);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(" hash=ok keys=name,publisher,userData,seq_id "), std::string::npos)
        << records[0];

    // A changed list moves the subscription.
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Other\\\""));
    ASSERT_FALSE(publishUntilReceived(publisher, "Test.Other").empty());
    EXPECT_EQ(publisher.ask("publish Test.Trigger {\"moved\":1}", "published "), "published 0");
    ASSERT_TRUE(appMarker(publisher));
    EXPECT_TRUE(received("{\"moved\":1}").empty());

    // The app uninstalled: its activation file gone and its process ended.
    fs::remove(fs::path(Testing::rootFolder()) / "appservices/services" /
               (Testing::AppServiceBus::busName("Pkg") + ".service"));
    const std::string pkgOwner = Testing::AppServiceBus::busName("Pkg");
    for (const pid_t pid : m_sessionBus.appPids()) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find(pkgOwner) != std::string::npos) {
            ::kill(pid, SIGTERM);
            ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(pid, 0) != 0; }, 30s));
        }
    }
    // The next trigger finds it gone and removes the registration.
    EXPECT_EQ(publisher.ask("publish Test.Other {\"gone\":1}", "published "), "published 0");
    std::string reply;
    ASSERT_TRUE(Testing::pollUntil(
        [&] {
            reply = ask(writer, "KORVANE_GET_PROPERTY", "{\"name\":\"" + kApp + "\"}");
            return reply.find("\"status\":false") != std::string::npos;
        },
        60s))
        << reply;
    // The bridge's one worker ends the subscriptions after the removal: once
    // a later message reached the other app, they are gone.
    ASSERT_TRUE(appMarker(publisher));
    // Installed again, it is sent nothing more.
    m_sessionBus.install("Pkg", "Svc", "check", kSalt);
    EXPECT_EQ(publisher.ask("publish Test.Other {\"after\":1}", "published "), "published 0");
    ASSERT_TRUE(appMarker(publisher));
    EXPECT_TRUE(received("{\"after\":1}").empty());

    ASSERT_EQ(service({"/unregister=Faskett", "/userMode=true"}), 0);
    ASSERT_EQ(service({"/stop"}), 0);
}

// The registrations are the administrator's settings: the bridge in the host
// of another user's session reads those written before it started, follows
// their changes, and forwards as for the administrator's own session; its
// removal of a stale registration is refused, so the setting stays, but it
// sends that app nothing more.
TEST_F(FaskettOtherUserAppProcessTest, TheBridgeOfAnotherUsersSessionFollowsTheAdministratorsRegistrations) {
    constexpr const char* kSalt = "c5913a7e0fb8642d973e5ca1"; // the built-in salt
    m_sessionBus.install("Pkg", "Svc", "check", kSalt);
    m_sessionBus.install("Marker", "Svc", "check", kSalt);
    ASSERT_NO_FATAL_FAILURE(startWithSettingsStore());
    BusTesting::BusPeerProcess& writer = peer("Writer");
    BusTesting::BusPeerProcess& publisher = peer("Publisher", "");
    // Written before the bridge starts: it finds them when it reads the store. A request nobody
    // takes yet fails at once; nothing tells this process when the store has subscribed.
    ASSERT_TRUE(Testing::pollUntil([&] { return set(writer, kMarkerApp, "\\\"Test.Marker\\\""); }, 60s));
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Trigger\\\""));
    ASSERT_NO_FATAL_FAILURE(registerBridge());
    EXPECT_EQ(hostUsers(), std::vector<uid_t>{65534});

    const std::string first = publishUntilReceived(publisher, "Test.Trigger");
    ASSERT_FALSE(first.empty()) << "the app received nothing";
    ASSERT_TRUE(appMarker(publisher));
    const std::vector<std::string> records = received(first);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(" hash=ok "), std::string::npos) << records[0];

    // A change the administrator makes is heard: the subscription moves.
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Other\\\""));
    ASSERT_FALSE(publishUntilReceived(publisher, "Test.Other").empty());

    // The app uninstalled: the next trigger finds it gone. The removal is
    // refused, and the bridge ends that app's subscriptions all the same.
    fs::remove(fs::path(Testing::rootFolder()) / "appservices/services" /
               (Testing::AppServiceBus::busName("Pkg") + ".service"));
    const std::string pkgOwner = Testing::AppServiceBus::busName("Pkg");
    for (const pid_t pid : m_sessionBus.appPids()) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find(pkgOwner) != std::string::npos) {
            ::kill(pid, SIGTERM);
            ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(pid, 0) != 0; }, 30s));
        }
    }
    EXPECT_EQ(publisher.ask("publish Test.Other {\"gone\":1}", "published "), "published 0");
    // The bridge's one worker handles the messages in order: once a later one reached the other
    // app, the gone app's turn is over.
    ASSERT_TRUE(appMarker(publisher));
    const std::string reply = ask(writer, "KORVANE_GET_PROPERTY", "{\"name\":\"" + kApp + "\"}");
    EXPECT_NE(reply.find("\"status\":true"), std::string::npos) << reply;
    m_sessionBus.install("Pkg", "Svc", "check", kSalt);
    EXPECT_EQ(publisher.ask("publish Test.Other {\"after\":1}", "published "), "published 0");
    ASSERT_TRUE(appMarker(publisher));
    EXPECT_TRUE(received("{\"after\":1}").empty());

    ASSERT_EQ(service({"/unregister=Faskett", "/userMode=true"}), 0);
    ASSERT_EQ(service({"/stop"}), 0);
}

} // namespace
