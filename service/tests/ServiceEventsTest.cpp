// The service's events end to end: the test service program runs as the
// service under the supervisor, its stand-in controller starts the router
// and answers the delayed-start request with "Pending"; a bus peer process
// subscribed to the user-session, power and connected-standby names sees
// what the service publishes for the session table's changes, logind's
// sleep and resume, and the displays' power injected through the
// supervisor.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/tests/BusPeerProcess.h"
#include "service/tests/TessarilServiceProcess.h"
#include "testing/LogindStandIn.h"
#include "testing/SessionTable.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"

namespace {

using BusTesting::BusPeerProcess;

constexpr const char* kSubscription = "subscribe-regex Gorsey\\.(UserSession|Power|ConnectedStandby)\\..*";

// The peer's line for a message the service published.
std::string received(const std::string& name, const std::string& body = "") {
    return "received 1 " + name + " TessarilService " + body;
}

class ServiceEventsProcessTest : public ServiceTesting::TessarilServiceProcessTest {
protected:
    // Starts the service and waits until its event handler asked for the
    // delayed start and heard "Pending": from then on it queues events and
    // publishes nothing until "Passed".
    void startPending() {
        setMode(L"pending");
        ASSERT_EQ(command("install"), 0);
        startService();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        ASSERT_TRUE(waitForLines("Delayed start asked: pending.", 1));
        ASSERT_TRUE(m_peer.start());
        ASSERT_EQ(m_peer.ask(kSubscription, "subscribed "), "subscribed 1 0");
    }
    // What the system monitor publishes once the delay has passed.
    void pass() {
        ASSERT_EQ(m_peer.ask("publish Gorsey.DelayStart.Status.Passed", "published "), "published 0");
    }
    bool sees(const std::string& line) { return m_peer.waitForLine(line).has_value(); }
    std::vector<std::string> seen() { return m_peer.linesStarting("received "); }

    // Hands a control with its event bytes to the service through its
    // supervisor; the tool's answer line.
    static std::string inject(const std::vector<std::string>& control) {
        std::vector<std::string> args{"TessarilService"};
        args.insert(args.end(), control.begin(), control.end());
        return Testing::runProgram(Testing::binFolder() + "/tessaril-svcctl", args).out;
    }

    BusPeerProcess m_peer{"Gorsey"};
};

// Logon, lock and logoff of a session in the table reach the bus in that
// order with the session's id, and the logon waits for "Passed".
TEST_F(ServiceEventsProcessTest, SessionChangesArePublishedOnceTheDelayedStartPassed) {
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets
    ASSERT_NO_FATAL_FAILURE(startPending());

    ASSERT_TRUE(table.write("12", "user=alice\nstate=active\nconsole=1\n"));
    ASSERT_TRUE(waitForLines("Queued WTSSESSSION_NOTIFICATION event ctrl : 14 type : 5", 1));
    // Queued while the event thread waits for the delayed start: nothing on the bus.
    EXPECT_TRUE(seen().empty()) << m_peer.transcript();
    ASSERT_NO_FATAL_FAILURE(pass());
    ASSERT_TRUE(sees(received("Gorsey.UserSession.Logon"))) << m_peer.transcript();

    ASSERT_TRUE(table.write("12", "user=alice\nstate=active\nconsole=1\nlocked=1\n"));
    ASSERT_TRUE(sees(received("Gorsey.UserSession.Lock"))) << m_peer.transcript();
    ASSERT_TRUE(table.remove("12"));
    ASSERT_TRUE(sees(received("Gorsey.UserSession.Logoff"))) << m_peer.transcript();

    const std::vector<std::string> expected{
        received("Gorsey.UserSession.Logon", "{\"sessionId\":12}"),
        received("Gorsey.UserSession.Lock", "{\"sessionId\":12}"),
        received("Gorsey.UserSession.Logoff", "{\"sessionId\":12}"),
    };
    EXPECT_EQ(seen(), expected) << m_peer.transcript();
}

// logind's stand-in on a private system bus: PrepareForSleep true is the
// suspend, false the automatic and the user's resume.
TEST_F(ServiceEventsProcessTest, SleepAndResumeFromLogindArePublished) {
    std::string why;
    if (!Testing::SystemBusStandIn::available("logind", why)) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    Testing::SystemBusStandIn bus; // before the start: the supervisor inherits its address
    std::string failure = bus.start();
    if (failure.empty()) {
        failure = bus.startTemplate("logind", Testing::kLogind);
    }
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_NO_FATAL_FAILURE(startPending());
    ASSERT_NO_FATAL_FAILURE(pass());
    ASSERT_EQ(Testing::logindInhibitors(bus).size(), 1u);

    ASSERT_TRUE(Testing::emitPrepareForSleep(bus, true));
    ASSERT_TRUE(sees(received("Gorsey.Power.Suspending"))) << m_peer.transcript();
    EXPECT_TRUE(Testing::pollUntil([&] { return Testing::logindInhibitors(bus).empty(); }));

    ASSERT_TRUE(Testing::emitPrepareForSleep(bus, false));
    ASSERT_TRUE(sees(received("Gorsey.Power.Resumed.Automatic"))) << m_peer.transcript();
    ASSERT_TRUE(sees(received("Gorsey.Power.Resumed.UserInput"))) << m_peer.transcript();
    EXPECT_TRUE(Testing::pollUntil([&] { return Testing::logindInhibitors(bus).size() == 1; }));

    // The bus hands messages to a subscriber on a pool of threads: the two
    // resume messages may come in either order, both after the suspend.
    const std::vector<std::string> lines = seen();
    ASSERT_EQ(lines.size(), 3u) << m_peer.transcript();
    EXPECT_EQ(lines[0], received("Gorsey.Power.Suspending"));
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()),
              (std::set<std::string>{received("Gorsey.Power.Resumed.Automatic"),
                                     received("Gorsey.Power.Resumed.UserInput")}));
}

// The displays going off, injected through the supervisor, is connected
// standby on; event bytes that do not fit the control are refused with a
// status and a line in the debug output, and publish nothing.
TEST_F(ServiceEventsProcessTest, DisplayOffIsConnectedStandbyOn) {
    ASSERT_NO_FATAL_FAILURE(startPending());
    ASSERT_NO_FATAL_FAILURE(pass());
    // GUID_MONITOR_POWER_ON, DataLength 4, the value 0 (off).
    const std::string displayOff = "1510730210452645"
                                   "99e6e5a17ebd1aea"
                                   "04000000"
                                   "00000000";
    ASSERT_EQ(inject({"13", "32787", displayOff}), "result 0 state 4\n");
    ASSERT_TRUE(sees(received("Gorsey.ConnectedStandby.On"))) << m_peer.transcript();

    const struct {
        std::vector<std::string> control;
        const char* line;
    } bad[] = {
        {{"13", "32787", "1510730210452645"}, "refused control 13 type 32787: 8 bytes of event data"},
        {{"13", "32787", displayOff.substr(0, 32) + "05000000" + "00000000"},
         "refused control 13 type 32787: 24 bytes of event data"},
        {{"14", "5", "0800000003"}, "refused control 14 type 5: 5 bytes of event data"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        const std::string answer = inject(c.control);
        EXPECT_EQ(answer.rfind("result 87 ", 0), 0u) << answer; // ERROR_INVALID_PARAMETER
        EXPECT_TRUE(supervisorSaid(c.line));
    }
    // A session change after them is the next message: the refused ones
    // published nothing. Each byte of its session id counts: the handler
    // queued the whole notification.
    ASSERT_EQ(inject({"14", "7", "080000000c020304"}), "result 0 state 4\n");
    ASSERT_TRUE(sees(received("Gorsey.UserSession.Lock"))) << m_peer.transcript();
    const std::vector<std::string> expected{received("Gorsey.ConnectedStandby.On"),
                                            received("Gorsey.UserSession.Lock", "{\"sessionId\":67305996}")};
    EXPECT_EQ(seen(), expected) << m_peer.transcript();
}

} // namespace
