// Faskett.dll in the host of a user session: the real service under its
// supervisor hosts the settings store, starts the host of table session 7
// (whose session bus is a private dbus-daemon of the test's) and loads the
// app bridge there once it is registered for user sessions. The shim library
// beside it is a stand-in that writes each send to a journal in the root and
// answers as the test says per package, so the test sees what the bridge
// sends without an app; bus peers in processes of their own write the
// registrations and publish the trigger messages.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    std::vector<std::string> extraFiles() const override { return {"Faskett.dll"}; }

    void SetUp() override {
        BridgeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (Testing::inLogindSession()) {
            GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
        }
        std::string why;
        if (!Testing::AppServiceBus::available(why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(m_sessionBus.start(), "");
        fs::copy_file(fs::path(Testing::binFolder()) / "FaskettShimJournal.dll",
                      fs::path(m_install) / "FaskettShim.dll", fs::copy_options::overwrite_existing);
        fs::remove(journalPath());
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        m_table = std::make_unique<Testing::TableSessions>();
        ASSERT_TRUE(m_table->write("7", std::string("user=") + me->pw_name + "\nstate=active\nbus=" +
                                            std::getenv("DBUS_SESSION_BUS_ADDRESS") + "\n"));
    }
    void TearDown() override {
        BridgeServiceTest::TearDown();
        m_table.reset();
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
    bool marker(BusTesting::BusPeerProcess& publisher) {
        const std::string body = "{\"n\":" + std::to_string(++m_published) + "}";
        EXPECT_EQ(publisher.ask("publish Test.Marker " + body, "published "), "published 0");
        return Testing::pollUntil([&] { return count("Svc Marker Test.Marker Publisher " + body) == 1; },
                                  30s);
    }

    Testing::AppServiceBus m_sessionBus;
    std::unique_ptr<Testing::TableSessions> m_table;
    int m_published = 0;
};

TEST_F(FaskettServiceProcessTest, RegistrationsInTheStoreDecideWhatReachesWhichApp) {
    ASSERT_NO_FATAL_FAILURE(startWithSettingsStore());
    ASSERT_EQ(service({"/register=Faskett", "/binaryFile=Faskett.dll", "/binaryPath=" + m_install,
                       "/userMode=true"}),
              0);
    BusTesting::BusPeerProcess& writer = peer("Writer");
    BusTesting::BusPeerProcess& publisher = peer("Publisher", "");
    ASSERT_TRUE(set(writer, kMarkerApp, "\\\"Test.Marker\\\""));
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Trigger\\\""));

    // Each publication is sent once, with its name, publisher and body.
    const std::string first = publishUntilSent(publisher, "Test.Trigger");
    ASSERT_FALSE(first.empty()) << "nothing sent";
    ASSERT_TRUE(marker(publisher));
    EXPECT_EQ(count("Svc Pkg Test.Trigger Publisher " + first), 1u);

    // A changed list moves the subscription.
    ASSERT_TRUE(set(writer, kApp, "\\\"Test.Other\\\""));
    ASSERT_FALSE(publishUntilSent(publisher, "Test.Other").empty());
    const size_t before = journal().size();
    EXPECT_EQ(publisher.ask("publish Test.Trigger {}", "published "), "published 0");
    ASSERT_TRUE(marker(publisher));
    const std::vector<std::string> after = journal();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
              std::vector<std::string>{
                  "Svc Marker Test.Marker Publisher {\"n\":" + std::to_string(m_published) + "}"});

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
    const size_t removed = journal().size();
    EXPECT_EQ(publisher.ask("publish Test.Other {}", "published "), "published 0");
    ASSERT_TRUE(marker(publisher));
    EXPECT_EQ(journal().size(), removed + 1);

    ASSERT_EQ(service({"/unregister=Faskett", "/userMode=true"}), 0);
    ASSERT_EQ(service({"/stop"}), 0);
}

} // namespace
