// The bus across processes: two bus engines, each in a BusPeer process that binds the real bus
// library through the bus client, joined by the service's router (the named-pipe server under the
// IPC server), which runs in this test process. The peers are scripted over a socket on their stdin
// and report on stdout.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "busclient/tests/BusPeerProcess.h"
#include "diagnostics/ETWLogger.h"
#include "foundation/CRegKey.h"
#include "ipc/IPCServer.h"
#include "ipc/NamedPipeServer.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "testing/TraceSessions.h"
#include "win32/Strings.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Brevant::IPCServer;
using Brevant::NamedPipeServer;

using BusTesting::BusPeerProcess;
using BusTesting::kLineTimeout;
using BusTesting::publishedSuffix;
using BusTesting::removePublishedPipe;
using BusTesting::Router;

// The providers an operator names to tessaril-trace for the bus engine's
// statistics and the supervisor's state record, written out: a changed id
// would break every trace session set up for them.
constexpr GUID kBusStatisticsProvider = {
    0x6D1F3A52, 0x9C07, 0x4B8E, {0xA4, 0xD2, 0x51, 0xE0, 0xB7, 0xC9, 0x3F, 0x18}};
constexpr GUID kSupervisorStateProvider = {
    0x7D2A9E51, 0x0C64, 0x4B3F, {0x8E, 0x17, 0x5A, 0x93, 0xD0, 0xC2, 0xB6, 0xE8}};
const std::string kNoSubscribers = std::to_string(MODULE_STATUS_NO_SUBSCRIBERS);

class BusAcrossProcessesProcessTest : public ::testing::Test {
protected:
    // The peers end while the router still runs; later tests in this process find no stale pipe.
    void TearDown() override {
        (void)m_a.finish();
        (void)m_b.finish();
        m_router.stop();
        removePublishedPipe();
    }

    // Starts both peers and waits until the router knows each of them.
    void startPeers() {
        ASSERT_TRUE(m_a.start());
        ASSERT_TRUE(m_b.start());
        ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {}));
        ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {}));
    }

    // Declared before the peers, so that on every path they end while it still runs.
    Router m_router;
    BusPeerProcess m_a{"PeerA"};
    BusPeerProcess m_b{"PeerB"};
};

TEST_F(BusAcrossProcessesProcessTest,
       PublishReachesTheOtherEngineOncePerSubscriptionAndNotItsPublisherAgain) {
    ASSERT_TRUE(m_router.start());
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_EQ(m_a.ask("subscribe Test.Cross.Ping", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_b.ask("subscribe-regex Test\\.Cross\\.P.*", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_b.ask("subscribe Test.Cross.Ping", "subscribed "), "subscribed 2 0");
    ASSERT_EQ(m_b.ask("subscribe Test.Cross.Marker", "subscribed "), "subscribed 3 0");
    // The whole set travels each time, so the expression is there once the later names are.
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Cross.Ping"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {"Test.Cross.Ping", "Test.Cross.Marker"}));

    // Body with spaces and characters beyond ASCII, to see it cross the pipe's UTF-16 unchanged.
    const std::string body = "{\"text\":\"Grüße an B\",\"n\":1}";
    ASSERT_EQ(m_a.ask("publish Test.Cross.Ping " + body, "published "), "published 0");
    const std::string byExpression = "received 1 Test.Cross.Ping PeerA " + body;
    const std::string byName = "received 2 Test.Cross.Ping PeerA " + body;
    const std::string local = "received 1 Test.Cross.Ping PeerA " + body;
    ASSERT_TRUE(m_b.waitForLine(byExpression));
    ASSERT_TRUE(m_b.waitForLine(byName));
    ASSERT_TRUE(m_a.waitForLine(local));
    // A name that only B's expression matches: the router matches expressions itself.
    ASSERT_EQ(m_a.ask("publish Test.Cross.Pong pong", "published "), "published 0");
    ASSERT_TRUE(m_b.waitForLine("received 1 Test.Cross.Pong PeerA pong"));

    // The router handles one client's messages in order: a second copy for B, or one sent back to A,
    // would be on the wire before this marker.
    ASSERT_EQ(m_a.ask("publish Test.Cross.Marker {}", "published "), "published 0");
    ASSERT_TRUE(m_b.waitForLine("received 3 Test.Cross.Marker PeerA {}"));
    EXPECT_EQ(m_b.count(byExpression), 1);
    EXPECT_EQ(m_b.count(byName), 1);
    EXPECT_EQ(m_a.count(local), 1);
    EXPECT_EQ(m_b.count("received 1 Test.Cross.Pong PeerA pong"), 1);

    EXPECT_EQ(m_a.finish(), 0);
    EXPECT_EQ(m_b.finish(), 0);
}

TEST_F(BusAcrossProcessesProcessTest, RequestIsAnsweredByTheOtherEngineAndUnknownNameFailsAtOnce) {
    ASSERT_TRUE(m_router.start());
    ASSERT_NO_FATAL_FAILURE(startPeers());
    // With A's clock stopped nothing in A can end on a time-out: its outcomes below are the router's
    // and B's answers.
    ASSERT_EQ(m_a.ask("manual-clock", "clock "), "clock manual");
    ASSERT_TRUE(m_b.send("reply-with {\"answer\":42}"));
    ASSERT_EQ(m_b.ask("subscribe Test.Cross.Question", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {"Test.Cross.Question"}));

    ASSERT_EQ(m_a.ask("request Test.Cross.Question {\"q\":1} 30000", "requested "), "requested 1 0");
    EXPECT_TRUE(m_b.waitForLine("received 1 Test.Cross.Question PeerA {\"q\":1}"));
    EXPECT_TRUE(m_b.waitForLine("replied 0"));
    EXPECT_EQ(m_a.waitForLine("reply 1 "), "reply 1 0 Test.Cross.Question.Reply PeerB {\"answer\":42}");

    EXPECT_EQ(m_a.ask("request Test.Cross.Nobody {} 30000", "requested "), "requested 2 " + kNoSubscribers);
    EXPECT_FALSE(m_a.waitForLine("reply 2 ", 0ms)); // a refused request has no reply to wait for

    EXPECT_EQ(m_a.finish(), 0);
    EXPECT_EQ(m_b.finish(), 0);
}

TEST_F(BusAcrossProcessesProcessTest, EnginesFollowARestartedRouterAndResendTheirSubscriptions) {
    ASSERT_TRUE(m_router.start());
    const std::wstring firstSuffix = publishedSuffix();
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_EQ(m_a.ask("subscribe Test.Cross.FromB", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_b.ask("subscribe-regex Test\\.Cross\\.From[A]", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_b.ask("subscribe Test.Cross.Marker", "subscribed "), "subscribed 2 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Cross.FromB"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {"Test.Cross.Marker"}));

    m_router.stop();
    ASSERT_TRUE(m_router.start());
    const std::wstring secondSuffix = publishedSuffix();
    ASSERT_FALSE(secondSuffix.empty());
    EXPECT_NE(secondSuffix, firstSuffix);
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Cross.FromB"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {"Test.Cross.Marker"}));

    // A broken pipe and the new "Server Pipe" value reach an engine as two signals; once it has followed
    // the first, the second must not drop the new connection again: one message each way must arrive.
    struct Case {
        const char* name;
        BusPeerProcess& publisher;
        BusPeerProcess& subscriber;
        std::string messageName;
        std::string received; // up to the body
    };
    const Case cases[] = {
        {"to the expression of B", m_a, m_b, "Test.Cross.FromA", "received 1 Test.Cross.FromA PeerA "},
        {"to the name of A", m_b, m_a, "Test.Cross.FromB", "received 1 Test.Cross.FromB PeerB "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "after-restart";
        ASSERT_EQ(c.publisher.ask("publish " + c.messageName + " " + body, "published "), "published 0");
        EXPECT_TRUE(c.subscriber.waitForLine(c.received + body, 10s).has_value())
            << c.publisher.transcript() << c.subscriber.transcript();
    }

    EXPECT_EQ(m_a.finish(), 0);
    EXPECT_EQ(m_b.finish(), 0);
}

TEST_F(BusAcrossProcessesProcessTest, EngineWithoutRouterWorksLocallyWithoutWaitingForIt) {
    removePublishedPipe();
    ASSERT_TRUE(publishedSuffix().empty());

    ASSERT_TRUE(m_a.start());
    // With the clock stopped, a publish or subscribe that waited for the missing service (its
    // acknowledgement time-out, the connect thread's poll for the key) would never come back.
    ASSERT_EQ(m_a.ask("manual-clock", "clock "), "clock manual");
    ASSERT_EQ(m_a.ask("subscribe Test.Local.Ping", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_a.ask("publish Test.Local.Ping alone", "published "), "published 0");
    EXPECT_TRUE(m_a.waitForLine("received 1 Test.Local.Ping PeerA alone"));
    EXPECT_EQ(m_a.ask("request Test.Local.Nobody {} 30000", "requested "), "requested 1 " + kNoSubscribers);
    EXPECT_EQ(m_a.finish(), 0);
}

// A session for one state-record provider with the records' registry switch
// on, both undone at the end of the test.
class StateRecordSession {
public:
    StateRecordSession(std::string name, const GUID& provider) : m_name(std::move(name)) {
        Halvard::CRegKey key;
        std::string output;
        m_started = key.Create(HKEY_LOCAL_MACHINE, Brevant::ETWLogger::kSwitchKey) == 0 &&
                    key.SetDWORDValue(Brevant::ETWLogger::kSwitchValue, 1) == 0 &&
                    Testing::startTraceSession(
                        m_name, {Testing::guidText(provider) + ",4,0x8000000000000000"}, &output);
    }
    ~StateRecordSession() {
        Testing::stopTraceSession(m_name);
        Halvard::CRegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, Brevant::ETWLogger::kSwitchKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            (void)key.SetDWORDValue(Brevant::ETWLogger::kSwitchValue, 0);
        }
    }
    bool started() const { return m_started; }

private:
    std::string m_name;
    bool m_started = false;
};

// Moves `peer`'s stopped clock on one period at a time until `seen` holds
// (records are written by the peer's own threads); false after 20 periods.
bool advanceUntil(BusPeerProcess& peer, const std::function<bool()>& seen) {
    for (int period = 0; period < 20; ++period) {
        if (peer.ask("advance 5000", "advanced ") != "advanced 5000 1") {
            return false;
        }
        if (Testing::pollUntil(seen, std::chrono::milliseconds(500))) {
            return true;
        }
    }
    return false;
}

// The statistics of an engine in a process of its own, as an operator reads
// them: the registry switch on, a session started with tessaril-trace, and one
// record per period of the peer's own (manual) clock, carrying the engine's
// eight texts in their fixed order.
TEST_F(BusAcrossProcessesProcessTest, EngineStatisticsLandInATraceSessionEachPeriod) {
    removePublishedPipe();
    const GUID provider = kBusStatisticsProvider;
    StateRecordSession session("bus-stats", provider);
    ASSERT_TRUE(session.started());

    ASSERT_TRUE(m_a.start());
    ASSERT_EQ(m_a.ask("manual-clock", "clock "), "clock manual");
    ASSERT_EQ(m_a.ask("subscribe Test.Stats.Ping", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_a.ask("publish Test.Stats.Ping counted", "published "), "published 0");
    ASSERT_TRUE(m_a.waitForLine("received 1 Test.Stats.Ping PeerA counted"));

    const uint32_t peer = static_cast<uint32_t>(m_a.pid());
    const auto peerRecords = [&] {
        std::vector<Testing::TraceRecord> mine;
        for (Testing::TraceRecord& r : Testing::readTraceRecords("bus-stats", provider)) {
            if (r.processId == peer) {
                mine.push_back(std::move(r));
            }
        }
        return mine;
    };
    // The record that follows the publish names it; periods pass on the peer's clock, one at a
    // time, until it is there.
    const std::wstring published = L"{\"publishedMessageList\":[{\"messageName\":\"Test.Stats.Ping\","
                                   L"\"publishers\":[{\"name\":\"PeerA\"}]}]}";
    const auto namesThePublish = [&] {
        for (const Testing::TraceRecord& r : peerRecords()) {
            if (r.fields.size() == 8 && Testing::utf16Field(r.fields[7]) == published) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(advanceUntil(m_a, namesThePublish)) << "no record of the peer named its publish";

    for (const Testing::TraceRecord& r : peerRecords()) {
        EXPECT_EQ(r.kind, 1);
        Testing::expectDescriptor(Testing::descriptorOf(r), {0, 0, 9, 4, 0, 1, 0x8000000000000000ull});
        ASSERT_EQ(r.fields.size(), 8u);
        for (const std::vector<unsigned char>& field : r.fields) {
            ASSERT_GE(field.size(), 2u);
            EXPECT_EQ(field[field.size() - 2], 0) << "every text ends in its terminator";
            EXPECT_EQ(field[field.size() - 1], 0);
        }
    }
    // The record that names the publish was taken after the subscription.
    for (const Testing::TraceRecord& r : peerRecords()) {
        if (Testing::utf16Field(r.fields[7]) != published) {
            continue;
        }
        EXPECT_EQ(Testing::utf16Field(r.fields[0]), L"1") << "one message since the engine was made";
        EXPECT_EQ(Testing::utf16Field(r.fields[5]), L"1") << "one subscribed name";
        const std::wstring callbacks = Testing::utf16Field(r.fields[6]);
        EXPECT_EQ(callbacks.rfind(L"{\"callbackStatList\":[{\"subscriptionName\":\"Test.Stats.Ping\","
                                  L"\"moduleName\":\"BusPeer\",",
                                  0),
                  0u)
            << Platform::toUtf8(callbacks);
    }
    EXPECT_EQ(m_a.finish(), 0);
}

// A supervisor's state in a process of its own, as an operator reads it: one
// module loaded at once, one waiting for its trigger message, and one record
// per period of the host's own (manual) clock with the three texts.
TEST_F(BusAcrossProcessesProcessTest, SupervisorStateLandsInATraceSessionEachPeriod) {
    removePublishedPipe();
    const GUID provider = kSupervisorStateProvider;
    StateRecordSession session("supervisor-state", provider);
    ASSERT_TRUE(session.started());

    BusPeerProcess host("ondemand", "SupervisorPeer");
    ASSERT_TRUE(host.start());
    ASSERT_EQ(host.ask("manual-clock", "clock "), "clock manual");
    ASSERT_EQ(host.ask("add State.Waiting ProbeModule.dll state_waiting Test.State.Trigger", "added "),
              "added State.Waiting 0");
    ASSERT_EQ(host.ask("add State.Running ProbeModuleOld.dll state_running", "added "),
              "added State.Running 0");

    const auto object = [](const std::wstring& name, const std::wstring& loaded, const std::wstring& onDemand,
                           const std::wstring& binary, const std::wstring& startType) {
        return L"{\"moduleName\":\"" + name + L"\",\"isLoaded\":\"" + loaded + L"\",\"isOnDemandLoaded\":\"" +
               onDemand + L"\",\"configFileName\":\"\",\"binaryFileName\":\"" + binary +
               L"\",\"moduleStartType\":\"" + startType + L"\"}";
    };
    const std::wstring waiting = object(L"State.Waiting", L"0", L"1", L"ProbeModule.dll", L"ondemand");
    const std::wstring running = object(L"State.Running", L"1", L"0", L"ProbeModuleOld.dll", L"delayed");
    const uint32_t peer = static_cast<uint32_t>(host.pid());
    const auto current = [&](Testing::TraceRecord& found) {
        for (Testing::TraceRecord& r : Testing::readTraceRecords("supervisor-state", provider)) {
            if (r.processId == peer && r.fields.size() == 3 && Testing::utf16Field(r.fields[0]) == L"1") {
                found = std::move(r);
                return true;
            }
        }
        return false;
    };
    Testing::TraceRecord record;
    ASSERT_TRUE(advanceUntil(host, [&] { return current(record); }))
        << "no state record of the host showed both modules";
    EXPECT_EQ(record.kind, 1);
    EXPECT_EQ(record.id, 1);
    EXPECT_EQ(record.version, 0);
    EXPECT_EQ(record.channel, 9);
    EXPECT_EQ(record.level, 4);
    EXPECT_EQ(record.opcode, 0);
    EXPECT_EQ(record.task, 2);
    EXPECT_EQ(record.keyword, 0x8000000000000000ull);
    EXPECT_EQ(Testing::utf16Field(record.fields[1]), L"{Test.State.Trigger}");
    const std::wstring list = Testing::utf16Field(record.fields[2]);
    EXPECT_TRUE(list == L"{\"moduleList\":[" + waiting + L"," + running + L"]}" ||
                list == L"{\"moduleList\":[" + running + L"," + waiting + L"]}")
        << Platform::toUtf8(list);
    EXPECT_EQ(host.finish(), 0);
}

// The active session comes from the platform's real session list (the test
// root's session table): session 3 is active on the console, session 5 is
// disconnected. A service-like peer (session 0) publishes and requests as
// the active session; peers of sessions 3 and 5 subscribe for their own
// session only.
TEST_F(BusAcrossProcessesProcessTest, ActiveSessionMessagesReachOnlyTheActiveSessionsSubscribers) {
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives these processes a session; their environment cannot choose it";
    }
    Testing::TableSessions table;
    // Both of this process's user: a peer's XDG_SESSION_ID counts only for its own user's session.
    const std::string user = "user=" + Testing::ownUserName() + "\n";
    ASSERT_TRUE(table.write("3", user + "state=active\nconsole=1\n"));
    ASSERT_TRUE(table.write("5", user + "state=disconnected\n"));
    BusPeerProcess service("Service", "BusPeer", std::string());
    BusPeerProcess active("Active", "BusPeer", std::string("3"));
    BusPeerProcess other("Other", "BusPeer", std::string("5"));
    ASSERT_TRUE(m_router.start());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(active.start());
    ASSERT_TRUE(other.start());
    ASSERT_EQ(active.ask("subscribe-session Test.Active.Ping", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(other.ask("subscribe-session Test.Active.Ping", "subscribed "), "subscribed 1 0");
    // Unfiltered, and called after the filtered one: its line shows the message reached the process.
    ASSERT_EQ(other.ask("subscribe Test.Active.Ping", "subscribed "), "subscribed 2 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(active.pid(), {"Test.Active.Ping"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(other.pid(), {"Test.Active.Ping"}));

    ASSERT_EQ(service.ask("publish-active Test.Active.Ping {\"n\":1}", "published "), "published 0");
    ASSERT_TRUE(active.waitForLine("received 1 Test.Active.Ping Service {\"n\":1}")) << active.transcript();
    ASSERT_TRUE(other.waitForLine("received 2 Test.Active.Ping Service {\"n\":1}")) << other.transcript();
    ASSERT_EQ(service.ask("request-active Test.Active.Ping {\"n\":2} 60000", "requested "), "requested 1 0");
    ASSERT_TRUE(active.waitForLine("received 1 Test.Active.Ping Service {\"n\":2}")) << active.transcript();
    ASSERT_TRUE(other.waitForLine("received 2 Test.Active.Ping Service {\"n\":2}")) << other.transcript();
    EXPECT_EQ(other.count("received 1 Test.Active.Ping Service {\"n\":1}"), 0) << other.transcript();
    EXPECT_EQ(other.count("received 1 Test.Active.Ping Service {\"n\":2}"), 0) << other.transcript();

    // With no active session both calls refuse with the session status.
    ASSERT_TRUE(table.write("3", "user=alice\nstate=disconnected\nconsole=1\n"));
    const std::string refused = std::to_string(MODULE_STATUS_SESSION_INVALID);
    EXPECT_EQ(service.ask("publish-active Test.Active.Ping {\"n\":3}", "published "), "published " + refused);
    EXPECT_EQ(service.ask("request-active Test.Active.Ping {\"n\":4} 60000", "requested "),
              "requested 2 " + refused);
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(active.finish(), 0);
    EXPECT_EQ(other.finish(), 0);
}

} // namespace

namespace {

// A router with a policy, one peer of the administrator's and one of another user's: what the policy
// denies that user never travels, in either direction, and a request it may not send fails at once.
TEST_F(BusAcrossProcessesProcessTest, TheRoutersPolicyKeepsFromAnotherUserWhatItDenies) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a peer as another user needs root";
    }
    const auto policy = Brevant::BusPolicy::parse("deny send name Test.Policy.Secret user *\n"
                                                  "deny send prefix Test.Policy.Admin. user *\n"
                                                  "deny receive prefix Test.Policy.Private. user *\n"
                                                  "allow receive name Test.Policy.Private.Open user 65534\n"
                                                  "deny receive suffix .Hidden.Reply user *\n",
                                                  L"test");
    ASSERT_NE(policy, nullptr);
    ASSERT_TRUE(m_router.start(policy));
    const std::string folder = Testing::copyForAnyUser({"BusPeer", "Stanlow.dll"});
    BusPeerProcess other("Other", folder + "/BusPeer");
    other.runAs(65534);
    ASSERT_TRUE(m_a.start());
    ASSERT_TRUE(other.start()) << other.transcript();

    ASSERT_TRUE(m_a.send("reply-with {\"answer\":1}"));
    for (const char* name : {"Test.Policy.Secret", "Test.Policy.Open", "Test.Policy.Admin.Stop",
                             "Test.Policy.Marker", "Test.Policy.Ask.Hidden"}) {
        ASSERT_TRUE(m_a.ask(std::string("subscribe ") + name, "subscribed "));
    }
    ASSERT_EQ(other.ask("subscribe-regex Test\\.Policy\\.Private\\..*", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(other.ask("subscribe Test.Policy.Marker.Back", "subscribed "), "subscribed 2 0");
    ASSERT_EQ(other.ask("subscribe Test.Policy.Ask.Hidden.Reply", "subscribed "), "subscribed 3 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Policy.Secret", "Test.Policy.Open",
                                                          "Test.Policy.Admin.Stop", "Test.Policy.Marker",
                                                          "Test.Policy.Ask.Hidden"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(other.pid(),
                                              {"Test.Policy.Marker.Back", "Test.Policy.Ask.Hidden.Reply"}));

    // Requests: the allowed one is answered, the denied one has nobody to answer it.
    ASSERT_EQ(other.ask("request Test.Policy.Open {} 30000", "requested "), "requested 1 0");
    EXPECT_EQ(other.waitForLine("reply 1 "), "reply 1 0 Test.Policy.Open.Reply PeerA {\"answer\":1}");
    EXPECT_EQ(other.ask("request Test.Policy.Secret {} 30000", "requested "),
              "requested 2 " + kNoSubscribers);

    // Publications: the denied one is dropped; the marker after it comes through in order.
    ASSERT_EQ(other.ask("publish Test.Policy.Admin.Stop {}", "published "), "published 0");
    ASSERT_EQ(other.ask("publish Test.Policy.Marker {}", "published "), "published 0");
    ASSERT_TRUE(m_a.waitForLine("received 4 Test.Policy.Marker Other {}")) << m_a.transcript();
    EXPECT_TRUE(m_a.linesStarting("received 3 ").empty()) << m_a.transcript();

    // Receiving: of two messages its expression matches, it gets only the one allowed; a reply it may
    // not receive never reaches it, though the answering engine sent it.
    ASSERT_EQ(m_a.ask("publish Test.Policy.Private.Closed {}", "published "), "published 0");
    ASSERT_EQ(m_a.ask("publish Test.Policy.Private.Open {}", "published "), "published 0");
    ASSERT_TRUE(other.waitForLine("received 1 Test.Policy.Private.Open PeerA {}")) << other.transcript();
    EXPECT_EQ(other.count("received 1 Test.Policy.Private.Closed PeerA {}"), 0);
    ASSERT_EQ(other.ask("request Test.Policy.Ask.Hidden {} 30000", "requested "), "requested 3 0");
    ASSERT_TRUE(m_a.waitForLine("received 5 Test.Policy.Ask.Hidden Other {}"));
    ASSERT_TRUE(m_a.waitForLine("replied 0"));
    ASSERT_EQ(m_a.ask("publish Test.Policy.Marker.Back {}", "published "), "published 0");
    ASSERT_TRUE(other.waitForLine("received 2 Test.Policy.Marker.Back PeerA {}")) << other.transcript();
    EXPECT_TRUE(other.linesStarting("reply 3 ").empty()) << other.transcript();
    EXPECT_TRUE(other.linesStarting("received 3 ").empty()) << other.transcript();

    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(m_a.finish(), 0);
}

} // namespace

namespace {

using Brevant::IPCMessage;
using BusTesting::WatchingTransport;

// Checks A's engine has sent the router so far.
size_t checksAt(Router& router) {
    return router.transport()->received(IPCMessage::CHECK_SUBSCRIPTION);
}

// A's engine keeps the router's answers: a request after the first sends no check, and a subscription
// made or dropped in another process is followed by A's next request once the router's notice has
// reached A. B's marker, sent after B's change, comes to A behind that notice.
TEST_F(BusAcrossProcessesProcessTest, RequestsAskTheRouterOnceAndFollowAnotherProcesssChanges) {
    ASSERT_TRUE(m_router.start());
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_EQ(m_a.ask("manual-clock", "clock "), "clock manual");
    ASSERT_EQ(m_a.ask("subscribe Test.Kept.Marker", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Kept.Marker"}));
    ASSERT_TRUE(m_b.send("reply-with {\"kept\":1}"));
    const size_t before = checksAt(m_router);

    struct Step {
        const char* name;
        std::string change; // B's command before the requests, with its answer's prefix
        std::string changed;
        std::string status; // of both of A's requests
        size_t checks;      // A's checks by then, counted from `before`
    };
    const Step steps[] = {
        {"nobody subscribes", "", "", kNoSubscribers, 1},
        {"B subscribes", "subscribe Test.Kept.Question", "subscribed 1 0", "0", 2},
        {"B unsubscribes", "unsubscribe 1", "unsubscribed 1 0", kNoSubscribers, 3},
    };
    int tag = 0;
    int marker = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.change.empty()) {
            ASSERT_EQ(m_b.ask(step.change, step.changed.substr(0, step.changed.find(' ') + 1)), step.changed);
            ++marker;
            ASSERT_EQ(m_b.ask("publish Test.Kept.Marker " + std::to_string(marker), "published "),
                      "published 0");
            ASSERT_TRUE(m_a.waitForLine("received 1 Test.Kept.Marker PeerB " + std::to_string(marker)))
                << m_a.transcript();
        }
        for (int i = 0; i < 2; ++i) {
            ++tag;
            EXPECT_EQ(m_a.ask("request Test.Kept.Question {} 30000", "requested "),
                      "requested " + std::to_string(tag) + " " + step.status);
            if (step.status == "0") {
                // Answered before B changes again.
                const std::string reply = "reply " + std::to_string(tag) + " ";
                EXPECT_EQ(m_a.waitForLine(reply), reply + "0 Test.Kept.Question.Reply PeerB {\"kept\":1}");
            }
        }
        EXPECT_EQ(checksAt(m_router), before + step.checks);
    }
    EXPECT_EQ(m_a.finish(), 0);
    EXPECT_EQ(m_b.finish(), 0);
}

// The router computes A's answer ("no"), B subscribes before the router sends it, and the router's
// notice of that change reaches A ahead of the answer: the answer serves the request it was asked for
// and is not kept, so A's next request asks again and finds B.
TEST_F(BusAcrossProcessesProcessTest, AnAnswerThatCrossedAChangeIsNotKept) {
    ASSERT_TRUE(m_router.start());
    ASSERT_NO_FATAL_FAILURE(startPeers());
    // With A's clock stopped the held answer cannot run into A's time-out.
    ASSERT_EQ(m_a.ask("manual-clock", "clock "), "clock manual");
    ASSERT_TRUE(m_b.send("reply-with {}"));
    WatchingTransport& transport = *m_router.transport();
    const size_t before = checksAt(m_router);
    const size_t notices = transport.sent(IPCMessage::ANSWERS_CHANGED);

    transport.hold();
    ASSERT_TRUE(m_a.send("request Test.Race.Question {} 30000"));
    ASSERT_TRUE(transport.waitForHeld(1));
    ASSERT_EQ(m_b.ask("subscribe Test.Race.Question", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(transport.waitForSent(IPCMessage::ANSWERS_CHANGED, notices + 1));
    transport.release();
    EXPECT_EQ(m_a.waitForLine("requested 1 "), "requested 1 " + kNoSubscribers);

    EXPECT_EQ(m_a.ask("request Test.Race.Question {} 30000", "requested "), "requested 2 0");
    EXPECT_EQ(m_a.ask("request Test.Race.Question {} 30000", "requested "), "requested 3 0");
    EXPECT_EQ(checksAt(m_router), before + 2);
    EXPECT_EQ(m_a.finish(), 0);
    EXPECT_EQ(m_b.finish(), 0);
}

// A restarted router knows nothing of the old one's answers, and neither does the engine once its link
// has gone: its first request to the new router asks again.
TEST_F(BusAcrossProcessesProcessTest, AnEngineThatLostItsLinkAsksTheNewRouterAgain) {
    ASSERT_TRUE(m_router.start());
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_EQ(m_a.ask("manual-clock", "clock "), "clock manual");
    // A's own subscription shows when A's engine has taken up a new link: the router has an empty
    // list for A as soon as A's pipe is admitted, before A's engine can send on it.
    ASSERT_EQ(m_a.ask("subscribe Test.Link.Marker", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(m_b.send("reply-with {}"));
    ASSERT_EQ(m_b.ask("subscribe Test.Link.Question", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Link.Marker"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {"Test.Link.Question"}));
    const size_t before = checksAt(m_router);
    EXPECT_EQ(m_a.ask("request Test.Link.Question {} 30000", "requested "), "requested 1 0");
    EXPECT_EQ(m_a.ask("request Test.Link.Question {} 30000", "requested "), "requested 2 0");
    EXPECT_EQ(checksAt(m_router), before + 1);

    m_router.stop();
    ASSERT_TRUE(m_router.start());
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Link.Marker"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(m_b.pid(), {"Test.Link.Question"}));
    EXPECT_EQ(m_a.ask("request Test.Link.Question {} 30000", "requested "), "requested 3 0");
    EXPECT_EQ(m_a.ask("request Test.Link.Question {} 30000", "requested "), "requested 4 0");
    EXPECT_EQ(checksAt(m_router), 1u);
    EXPECT_EQ(m_a.finish(), 0);
    EXPECT_EQ(m_b.finish(), 0);
}

// A request the policy refuses its sender keeps failing at once from the kept "no", and the allowed one
// keeps going out: one check each.
TEST_F(BusAcrossProcessesProcessTest, APolicyRefusedRequestKeepsFailingFromTheKeptAnswer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a peer as another user needs root";
    }
    const auto policy = Brevant::BusPolicy::parse("deny send name Test.Kept.Secret user *\n", L"test");
    ASSERT_NE(policy, nullptr);
    ASSERT_TRUE(m_router.start(policy));
    const std::string folder = Testing::copyForAnyUser({"BusPeer", "Stanlow.dll"});
    BusPeerProcess other("Other", folder + "/BusPeer");
    other.runAs(65534);
    ASSERT_TRUE(m_a.start());
    ASSERT_TRUE(other.start()) << other.transcript();
    ASSERT_EQ(other.ask("manual-clock", "clock "), "clock manual");
    ASSERT_TRUE(m_a.send("reply-with {}"));
    ASSERT_EQ(m_a.ask("subscribe Test.Kept.Secret", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_a.ask("subscribe Test.Kept.Open", "subscribed "), "subscribed 2 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_a.pid(), {"Test.Kept.Secret", "Test.Kept.Open"}));
    ASSERT_TRUE(m_router.waitForSubscriptions(other.pid(), {}));
    const size_t before = checksAt(m_router);

    struct Case {
        const char* name;
        std::string status;
    };
    const Case cases[] = {{"Test.Kept.Secret", kNoSubscribers}, {"Test.Kept.Open", "0"}};
    int tag = 0;
    size_t checks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            ++tag;
            EXPECT_EQ(other.ask(std::string("request ") + c.name + " {} 30000", "requested "),
                      "requested " + std::to_string(tag) + " " + c.status);
        }
        ++checks;
        EXPECT_EQ(checksAt(m_router), before + checks);
    }
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(m_a.finish(), 0);
}

} // namespace
