// The settings client against the real store: Korvane.dll hosted by the real
// service, reached by this process's own bus client through the service's
// router, with a bus peer in another process making changes the client hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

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
    // The reply and the announcement of one set travel on their own.
    std::sort(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"answered UWPApplicationConfig/P/S",
                                                L"set UWPApplicationConfig/P/S={\"triggerMessages\":[]}",
                                                L"delete UWPApplicationConfig/P/S"}));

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

} // namespace
