// Korvane.dll in a host of its own (the supervisor peer), reached through the
// service's router in this test process by bus peers that request and follow
// notifications: the host killed amid a run of sets, and the first starts on
// a plain file.
#include <signal.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "busclient/tests/BusPeerProcess.h"
#include "modules/settings/Sqlite3DB.h"
#include "modules/settings/tests/SettingsTestSupport.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"

namespace {

using BusTesting::BusPeerProcess;
using BusTesting::Router;
using namespace SettingsTesting;

constexpr int kSets = 1000;
const std::set<std::string> kRequests = {"KORVANE_SET_PROPERTY",          "KORVANE_GET_PROPERTY",
                                         "KORVANE_REMOVE_PROPERTY",       "Korvane.SetProperties.Request",
                                         "Korvane.GetProperties.Request", "Korvane.RemoveProperties.Request"};

std::string setBody(int index) {
    return R"({"name":"k)" + std::to_string(index) + R"(","value":"v)" + std::to_string(index) +
           R"(","volatile":false,"status":true})";
}

// The lines of a peer's transcript, without its heading and indent.
std::vector<std::string> linesOf(BusPeerProcess& peer) {
    std::istringstream text(peer.transcript());
    std::vector<std::string> lines;
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line)) {
        lines.push_back(line.substr(std::min<size_t>(2, line.size())));
    }
    return lines;
}

class KorvaneHostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(folderPath());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, Brevant::Sqlite3DB::kKeyPath);
        BusTesting::removePublishedPipe();
        ASSERT_TRUE(m_router.start());
        ASSERT_TRUE(m_asker.start());
    }
    void TearDown() override {
        (void)m_asker.finish();
        (void)m_listener.finish();
        m_host.reset();
        m_router.stop();
        BusTesting::removePublishedPipe();
        std::filesystem::remove_all(folderPath());
    }

    // A new host with Korvane.dll added, once the router knows its requests.
    void startHost() {
        m_host = std::make_unique<BusPeerProcess>("direct", "SupervisorPeer");
        ASSERT_TRUE(m_host->start()) << m_host->transcript();
        ASSERT_EQ(m_host->ask("add Korvane Korvane.dll TessarilService", "added "), "added Korvane 0")
            << m_host->transcript();
        ASSERT_TRUE(Testing::pollUntil(
            [&] {
                const auto names = m_router.subscriptionsOf(m_host->pid());
                return names &&
                       std::includes(names->begin(), names->end(), kRequests.begin(), kRequests.end());
            },
            BusTesting::kLineTimeout));
    }

    // Sends a request and returns its tag.
    std::string request(const std::string& name, const std::string& body) {
        const std::optional<std::string> requested =
            m_asker.ask("request " + name + " " + body + " 60000", "requested ");
        if (!requested) {
            return "";
        }
        const std::string tag = requested->substr(std::string("requested ").size());
        return tag.substr(0, tag.find(' '));
    }

    // The body of the reply to a request, or what went wrong.
    std::string ask(const std::string& name, const std::string& body, const std::string& replyName) {
        const std::string tag = request(name, body);
        const std::string prefix = "reply " + tag + " 0 " + replyName + " Korvane ";
        const std::optional<std::string> reply = m_asker.waitForLine("reply " + tag + " ");
        if (!reply || reply->rfind(prefix, 0) != 0) {
            return "no reply: " + reply.value_or("none");
        }
        return reply->substr(prefix.size());
    }

    Router m_router;
    std::unique_ptr<BusPeerProcess> m_host;
    BusPeerProcess m_asker{"Asker"};
    BusPeerProcess m_listener{"Listener"};
};

TEST_F(KorvaneHostProcessTest, KilledAmidSetsKeepsEveryAcknowledgedValueInASoundFile) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_TRUE(m_listener.start());
    // The exact name comes after the expression: once the router holds it, it
    // holds the expression too.
    ASSERT_EQ(m_listener.ask(R"(subscribe-regex Korvane\.Notify\.Set\..*)", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_listener.ask("subscribe KorvaneHostProcessTest.Settled", "subscribed "), "subscribed 2 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_listener.pid(), {"KorvaneHostProcessTest.Settled"}));

    // Sent one at a time: the peer's printed lines must be taken as they come,
    // or its output fills and it stops reading. The host dies once a tenth is
    // acknowledged, while the rest are still coming. Tags count from 1.
    const std::string tenth = "reply " + std::to_string(kSets / 10) + " ";
    bool killed = false;
    for (int i = 0; i < kSets; ++i) {
        ASSERT_EQ(request("KORVANE_SET_PROPERTY", R"({"name":"k)" + std::to_string(i) + R"(","value":"v)" +
                                                      std::to_string(i) + R"("})"),
                  std::to_string(i + 1));
        if (!killed && m_asker.waitForLine(tenth, std::chrono::milliseconds(0))) {
            ASSERT_EQ(::kill(m_host->pid(), SIGKILL), 0);
            killed = true;
        }
    }
    if (!killed) {
        ASSERT_TRUE(m_asker.waitForLine(tenth)) << m_asker.transcript();
        ASSERT_EQ(::kill(m_host->pid(), SIGKILL), 0);
    }
    EXPECT_EQ(m_host->finish(), -1);

    // What the host acknowledged before it died.
    std::map<int, std::string> acknowledged;
    for (const std::string& line : linesOf(m_asker)) {
        std::istringstream words(line);
        std::string word;
        int tag = 0;
        std::string status;
        std::string name;
        words >> word >> tag >> status >> name;
        if (word == "reply" && status == "0" && name == "KORVANE_PROPERTY_SET") {
            const int index = tag - 1;
            ASSERT_EQ(line,
                      "reply " + std::to_string(tag) + " 0 KORVANE_PROPERTY_SET Korvane " + setBody(index));
            acknowledged[index] = "v" + std::to_string(index);
        }
    }
    // The bus's pool threads may print replies out of order: the tenth is
    // there, not necessarily all before it.
    ASSERT_EQ(acknowledged.count(kSets / 10 - 1), 1u);
    // A set is announced right after its reply, so the kill may fall between
    // the two for the one set the executor was finishing: at most one
    // acknowledged set goes unannounced.
    std::vector<int> unannounced;
    for (const auto& [index, value] : acknowledged) {
        if (!m_listener.waitForLine("received 1 Korvane.Notify.Set.k" + std::to_string(index) + " Korvane " +
                                    setBody(index))) {
            unannounced.push_back(index);
        }
    }
    EXPECT_LE(unannounced.size(), 1u) << "first unannounced: k" << unannounced.front();

    ASSERT_NO_FATAL_FAILURE(startHost());
    const std::string listed =
        ask("Korvane.GetProperties.Request", R"({"properties":[{"name":"k","isPrefix":true}]})",
            "Korvane.GetProperties.Result");
    rapidjson::Document json;
    json.Parse(listed.c_str());
    ASSERT_TRUE(json.IsObject() && json.HasMember("responses") && json["responses"].IsArray()) << listed;
    std::map<int, std::string> stored;
    for (const auto& entry : json["responses"].GetArray()) {
        stored[std::stoi(std::string(entry["name"].GetString()).substr(1))] = entry["value"].GetString();
    }
    for (const auto& [index, value] : stored) {
        EXPECT_EQ(value, "v" + std::to_string(index)) << "a set that was never made";
    }
    for (const auto& [index, value] : acknowledged) {
        EXPECT_EQ(stored.count(index), 1u) << "acknowledged k" << index << " was lost";
    }
    EXPECT_EQ(m_host->finish(), 0);

    {
        Connection db(dbPath());
        EXPECT_EQ(db.column("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
    }
    if (!std::filesystem::exists("/usr/bin/sqlcipher")) {
        GTEST_SKIP() << "the sqlcipher tool is not installed (scripts/setup installs it)";
    }
    const Testing::ProgramRun tool =
        Testing::runProgram("/usr/bin/sqlcipher", {"-cmd", std::string("PRAGMA key='") + kDefaultKey + "';",
                                                   dbPath(), "SELECT count(*) FROM settings;"});
    EXPECT_EQ(tool.exitCode, 0);
    EXPECT_NE(tool.out.find(std::to_string(stored.size()) + "\n"), std::string::npos) << tool.out;
}

TEST_F(KorvaneHostProcessTest, PlainFileIsConvertedAtTheFirstStartOnlyAndServed) {
    ASSERT_NO_FATAL_FAILURE(makePlainDatabase(dbPath()));
    const ino_t plain = inodeOf(dbPath());
    ino_t converted = 0;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first start" : "second start");
        ASSERT_NO_FATAL_FAILURE(startHost());
        EXPECT_EQ(ask("KORVANE_GET_PROPERTY", R"({"name":"Größe"})", "KORVANE_GET_PROPERTY_RESPONSE"),
                  R"({"name":"Größe","value":"wert ü","status":true})");
        EXPECT_EQ(m_host->finish(), 0);
        EXPECT_FALSE(isPlainSqlite(dbPath()));
        EXPECT_FALSE(exists(copyPath()));
        if (first) {
            converted = inodeOf(dbPath());
            EXPECT_NE(converted, plain);
        } else {
            EXPECT_EQ(inodeOf(dbPath()), converted);
        }
    }
}

} // namespace
