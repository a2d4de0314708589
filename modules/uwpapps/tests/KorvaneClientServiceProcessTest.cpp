// The settings client against the real store: Korvane.dll hosted by the real
// service, reached by this process's own bus client through the service's
// router, with a bus peer in another process making changes the client hears.
// Under the shipped bus policy, a peer of another user reads the settings and
// hears them change, and its writes are refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ModuleStatus.h"
#include "modules/uwpapps/KorvaneClient.h"
#include "modules/uwpapps/tests/BridgeServiceFixture.h"
#include "testing/LogCapture.h"

namespace {

using Brevant::KorvaneProperties;
using Brevant::KorvaneResults;
using Brevant::KorvaneTimeout;
using Brevant::KorvaneULong;

constexpr KorvaneTimeout kTimeout{5000};

// What the client's callbacks heard, in order.
class Heard {
public:
    void add(const std::wstring& line) {
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        }
        m_changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_lines.size() >= count; });
    }
    std::vector<std::wstring> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::wstring> m_lines;
};

class KorvaneClientServiceProcessTest : public BridgeTesting::BridgeServiceTest {
protected:
    // A peer of another user runs the program from the install folder, which
    // every user may enter.
    KorvaneClientServiceProcessTest() : BridgeServiceTest({"BusPeer"}) {}

    void SetUp() override {
        BridgeServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(startWithSettingsStore());
        m_client = std::make_unique<Brevant::KorvaneClient>();
        // A request nobody takes yet fails at once; nothing tells this
        // process when the store has subscribed.
        ASSERT_TRUE(Testing::pollUntil([&] { return m_client->setProperty(L"Test.Ready", true, kTimeout); },
                                       std::chrono::seconds(60)));
    }
    void TearDown() override {
        m_client.reset();
        BridgeServiceTest::TearDown();
    }

    std::wstring text(const std::wstring& name) {
        std::wstring value = L"<none>";
        (void)m_client->getProperty(name, value, kTimeout);
        return value;
    }

    std::unique_ptr<Brevant::KorvaneClient> m_client;
};

template <typename T>
void roundTrip(Brevant::KorvaneClient& client, const std::wstring& name, T value, bool isVolatile) {
    SCOPED_TRACE(::testing::Message() << Platform::toUtf8(name) << (isVolatile ? " volatile" : ""));
    ASSERT_TRUE(isVolatile ? client.setVolatileProperty(name, value, kTimeout)
                           : client.setProperty(name, value, kTimeout));
    T back{};
    ASSERT_TRUE(client.getProperty(name, back, kTimeout));
    EXPECT_EQ(back, value);
}

TEST_F(KorvaneClientServiceProcessTest, EveryValueTypeComesBackAsItWasWritten) {
    for (const bool isVolatile : {false, true}) {
        const std::wstring v = isVolatile ? L"v." : L"";
        roundTrip(*m_client, v + L"Double", 0.5, isVolatile);
        roundTrip(*m_client, v + L"UInt32", std::numeric_limits<uint32_t>::max(), isVolatile);
        roundTrip(*m_client, v + L"UInt64", std::numeric_limits<uint64_t>::max(), isVolatile);
        roundTrip(*m_client, v + L"ULong", KorvaneULong{4000000000u}, isVolatile);
        roundTrip(*m_client, v + L"Int64", std::numeric_limits<int64_t>::min(), isVolatile);
        roundTrip(*m_client, v + L"Int32", std::numeric_limits<int32_t>::min(), isVolatile);
        roundTrip(*m_client, v + L"Bool", true, isVolatile);
        roundTrip(*m_client, v + L"Text", std::wstring(L"h\u00e9llo \"w\"\n"), isVolatile);
        ASSERT_TRUE(isVolatile ? m_client->setVolatileProperty(v + L"CText", L"c-text", kTimeout)
                               : m_client->setProperty(v + L"CText", L"c-text", kTimeout));
        EXPECT_EQ(text(v + L"CText"), L"c-text");
    }

    // The texts the store holds.
    EXPECT_EQ(text(L"Bool"), L"1");
    ASSERT_TRUE(m_client->setProperty(L"Double", 0.1, kTimeout));
    EXPECT_EQ(text(L"Double"), L"0.1");
    ASSERT_TRUE(m_client->setProperty(L"Double", 1e20, kTimeout));
    EXPECT_EQ(text(L"Double"), L"1e+20");
    ASSERT_TRUE(m_client->setVolatileProperty(L"v.Double", 0.1, kTimeout));
    EXPECT_EQ(text(L"v.Double"), L"0.100000");

    // Texts that do not fit the type leave the value alone.
    Testing::LogCapture log;
    ASSERT_TRUE(m_client->setProperty(L"Big", L"3000000000", kTimeout));
    int32_t small = 5;
    EXPECT_FALSE(m_client->getProperty(L"Big", small, kTimeout));
    EXPECT_EQ(small, 5);
    EXPECT_TRUE(log.contains(L"Conversion failed, out of range for destination type."));
    uint32_t unsignedValue = 0;
    EXPECT_TRUE(m_client->getProperty(L"Big", unsignedValue, kTimeout));
    EXPECT_EQ(unsignedValue, 3000000000u);
    ASSERT_TRUE(m_client->setProperty(L"Word", L"true", kTimeout));
    bool flag = false;
    EXPECT_FALSE(m_client->getProperty(L"Word", flag, kTimeout));
    EXPECT_TRUE(log.contains(L"Conversion failed due to invalid arguments."));
    EXPECT_FALSE(m_client->getProperty(L"Missing", flag, kTimeout));
}

TEST_F(KorvaneClientServiceProcessTest, ListsPrefixesAndRemovalsReachTheStore) {
    EXPECT_EQ(m_client->setProperties({{L"P/a", L"1"}, {L"P/b", L"2"}, {L"Q/c", L"3"}}, kTimeout),
              (KorvaneResults{{L"P/a", true}, {L"P/b", true}, {L"Q/c", true}}));
    EXPECT_EQ(m_client->setVolatileProperties({{L"P/v", L"4"}}, kTimeout), (KorvaneResults{{L"P/v", true}}));

    KorvaneProperties values;
    EXPECT_EQ(m_client->getProperties({L"P/a", L"Missing"}, values, kTimeout),
              (KorvaneResults{{L"Missing", false}, {L"P/a", true}}));
    EXPECT_EQ(values, (KorvaneProperties{{L"P/a", L"1"}}));

    values.clear();
    ASSERT_TRUE(m_client->getPropertiesByPrefix(L"P/", values, kTimeout));
    EXPECT_EQ(values, (KorvaneProperties{{L"P/a", L"1"}, {L"P/b", L"2"}, {L"P/v", L"4"}}));
    values.clear();
    ASSERT_TRUE(m_client->getPropertiesByPrefix(std::vector<std::wstring>{L"P/a", L"Q/"}, values, kTimeout));
    EXPECT_EQ(values, (KorvaneProperties{{L"P/a", L"1"}, {L"Q/c", L"3"}}));

    EXPECT_TRUE(m_client->removeProperty(L"P/a", kTimeout));
    EXPECT_EQ(text(L"P/a"), L"<none>");
    EXPECT_EQ(m_client->removeProperties({L"P/b", L"Missing"}, kTimeout)[L"P/b"], true);
    EXPECT_EQ(text(L"P/b"), L"<none>");
    EXPECT_TRUE(m_client->removePropertiesByPrefix(L"P/", kTimeout));
    EXPECT_EQ(text(L"P/v"), L"<none>");
    EXPECT_EQ(text(L"Q/c"), L"3");
    // Nothing left under the prefix: the store's reply lists nothing.
    values.clear();
    EXPECT_FALSE(m_client->getPropertiesByPrefix(L"P/", values, kTimeout));
    EXPECT_TRUE(values.empty());
}

TEST_F(KorvaneClientServiceProcessTest, ChangesMadeByAnotherProcessAreHeard) {
    Heard heard;
    ASSERT_TRUE(m_client->subscribeNotifySetByPrefix(
        [&](const std::wstring& name, const std::wstring& value) {
            heard.add(L"set " + name + L"=" + value);
        },
        L"UWPApplicationConfig"));
    ASSERT_TRUE(m_client->subscribeNotifyDeleteByPrefix(
        [&](const std::wstring& name) { heard.add(L"delete " + name); }, L"UWPApplicationConfig"));
    ASSERT_TRUE(m_client->subscribePropertySet(
        [&](const std::wstring& name) { heard.add(L"answered " + name); }, L"UWPApplicationConfig/P/S"));
    // The subscriptions reach the router before a request of the same client.
    ASSERT_TRUE(m_client->setProperty(L"Test.Settled", true, kTimeout));

    BusTesting::BusPeerProcess& writer = peer("Writer");
    const std::string setting = R"({"name":"UWPApplicationConfig/P/S","value":"{\"triggerMessages\":[]}"})";
    EXPECT_NE(
        ask(writer, "KORVANE_SET_PROPERTY", R"({"name":"Other/x","value":"1"})").find("\"status\":true"),
        std::string::npos);
    EXPECT_NE(ask(writer, "KORVANE_SET_PROPERTY", setting).find("\"status\":true"), std::string::npos);
    EXPECT_NE(ask(writer, "KORVANE_REMOVE_PROPERTY", R"({"name":"UWPApplicationConfig/P/S"})")
                  .find("\"status\":true"),
              std::string::npos);
    ASSERT_TRUE(heard.waitFor(3));
    std::vector<std::wstring> lines = heard.lines();
    // Each travels on its own, and this process's bus delivers each message
    // as a job of its own: the announcement of the set, made after its
    // answer, may come after that of the removal the answer let the writer ask.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"answered UWPApplicationConfig/P/S",
                                                L"delete UWPApplicationConfig/P/S",
                                                L"set UWPApplicationConfig/P/S={\"triggerMessages\":[]}"}));

    ASSERT_TRUE(m_client->unsubscribeNotifySetByPrefix(L"UWPApplicationConfig"));
    ASSERT_TRUE(m_client->unsubscribeNotifyDeleteByPrefix(L"UWPApplicationConfig"));
    ASSERT_TRUE(m_client->setProperty(L"Test.Settled", true, kTimeout));
    EXPECT_NE(ask(writer, "KORVANE_SET_PROPERTY", setting).find("\"status\":true"), std::string::npos);
    ASSERT_TRUE(heard.waitFor(4));
    // A marker through the client's own request: what the store announced
    // before its answer has been delivered by now.
    ASSERT_TRUE(m_client->setProperty(L"Test.Settled", false, kTimeout));
    EXPECT_EQ(heard.lines().size(), 4u);
    EXPECT_EQ(heard.lines().back(), L"answered UWPApplicationConfig/P/S");
}

// The settings are the machine's: a process of another user, with the
// policy as installed, reads them and hears them change as the
// administrator's processes change them; its own writes and removals are
// refused, and what they named stays as it was.
TEST_F(KorvaneClientServiceProcessTest, AnotherUsersProcessReadsAndHearsTheSettingsButCannotWriteThem) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a peer as another user needs root";
    }
    ASSERT_TRUE(m_client->setProperty(L"Machine/Kept", L"first", kTimeout));
    ASSERT_TRUE(m_client->setProperty(L"Machine/Gone", L"soon", kTimeout));

    BusTesting::BusPeerProcess other("Other", m_installed.folder() + "/BusPeer");
    other.runAs(65534);
    ASSERT_TRUE(other.start()) << other.transcript();
    ASSERT_EQ(other.ask("subscribe-regex Korvane\\.Notify\\..*", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(other.ask("subscribe KORVANE_PROPERTY_SET", "subscribed "), "subscribed 2 0");
    ASSERT_EQ(other.ask("subscribe KORVANE_PROPERTY_REMOVED", "subscribed "), "subscribed 3 0");
    ASSERT_EQ(other.ask("subscribe Korvane.SetProperties.Result", "subscribed "), "subscribed 4 0");
    ASSERT_EQ(other.ask("subscribe Korvane.RemoveProperties.Result", "subscribed "), "subscribed 5 0");

    // Reads, of one setting and by prefix (the subscriptions travelled before them).
    const std::string one = ask(other, "KORVANE_GET_PROPERTY", R"({"name":"Machine/Kept"})");
    EXPECT_NE(one.find(R"("value":"first")"), std::string::npos) << one;
    EXPECT_NE(one.find(R"("status":true)"), std::string::npos) << one;
    const std::string listed = ask(other, "Korvane.GetProperties.Request",
                                   R"({"properties":[{"name":"Machine/","isPrefix":true}]})");
    EXPECT_NE(listed.find(R"("name":"Machine/Kept","value":"first")"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("name":"Machine/Gone","value":"soon")"), std::string::npos) << listed;

    // The administrator's changes are announced to it.
    ASSERT_TRUE(m_client->setProperty(L"Machine/Kept", L"second", kTimeout));
    ASSERT_TRUE(m_client->removeProperty(L"Machine/Gone", kTimeout));
    for (const char* heard :
         {"received 1 Korvane.Notify.Set.Machine/Kept ", "received 2 KORVANE_PROPERTY_SET ",
          "received 1 Korvane.Notify.Delete.Machine/Gone ", "received 3 KORVANE_PROPERTY_REMOVED "}) {
        const std::optional<std::string> line = other.waitForLine(heard);
        ASSERT_TRUE(line) << heard << "\n" << other.transcript();
        EXPECT_NE(line->find("Machine/"), std::string::npos) << *line;
    }
    EXPECT_NE(other.waitForLine("received 1 Korvane.Notify.Set.Machine/Kept ")->find("second"),
              std::string::npos);

    // Its writes have nobody to take them.
    const std::string refused = " " + std::to_string(MODULE_STATUS_NO_SUBSCRIBERS);
    const struct {
        const char* name;
        const char* body;
    } writes[] = {
        {"KORVANE_SET_PROPERTY", R"({"name":"Machine/Kept","value":"forged"})"},
        {"KORVANE_REMOVE_PROPERTY", R"({"name":"Machine/Kept"})"},
        {"Korvane.SetProperties.Request", R"({"properties":[{"name":"Machine/Kept","value":"forged"}]})"},
        {"Korvane.RemoveProperties.Request", R"({"properties":[{"name":"Machine/","isPrefix":true}]})"},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        const std::optional<std::string> requested =
            other.ask(std::string("request ") + write.name + " " + write.body + " 5000", "requested ");
        ASSERT_TRUE(requested) << other.transcript();
        EXPECT_TRUE(requested->ends_with(refused)) << *requested;
    }
    EXPECT_EQ(text(L"Machine/Kept"), L"second");

    // The answers to the administrator's list writes stay with the administrator; the
    // announcement of a later change shows they would have arrived by now.
    EXPECT_EQ(m_client->setProperties({{L"Machine/Listed", L"1"}}, kTimeout),
              (KorvaneResults{{L"Machine/Listed", true}}));
    EXPECT_EQ(m_client->removeProperties({L"Machine/Listed"}, kTimeout),
              (KorvaneResults{{L"Machine/Listed", true}}));
    ASSERT_TRUE(m_client->setProperty(L"Machine/Marker", L"1", kTimeout));
    ASSERT_TRUE(other.waitForLine("received 1 Korvane.Notify.Set.Machine/Marker ")) << other.transcript();
    // The peer's bus delivers each message as a job of its own, so the
    // earlier announcement may still be on its way behind the marker.
    EXPECT_TRUE(other.waitForLine("received 1 Korvane.Notify.Delete.Machine/Listed ")) << other.transcript();
    EXPECT_TRUE(other.linesStarting("received 4 ").empty()) << other.transcript();
    EXPECT_TRUE(other.linesStarting("received 5 ").empty()) << other.transcript();
    EXPECT_EQ(other.linesStarting("received 1 Korvane.Notify.Set.Machine/Kept ").size(), 1u)
        << other.transcript();
    EXPECT_EQ(other.finish(), 0);
}

} // namespace
