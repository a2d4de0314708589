// The service event handler over the real bus: a stand-in system monitor
// answers the delayed-start request, and a subscriber on every user-session,
// power and connected-standby name records what the handler publishes.
#include "service/ServiceEventHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Power.h"
#include "win32/Strings.h"

namespace {

// Control values given to queueEvent for power and session events. The 15 used below is neither,
// and the handler logs it as unsupported.
constexpr DWORD kPower = 13;
constexpr DWORD kSession = 14;

// One received message. The defaulted == and <=> compare name, then publisher, then body, so lists
// can be sorted and compared.
struct Published {
    std::wstring name;
    std::wstring publisher;
    std::wstring body;
    bool operator==(const Published&) const = default;
    auto operator<=>(const Published&) const = default;
};

// The bus delivers on a pool of threads, so a subscriber sees a handler's
// messages in any order: what arrived is compared as a set.
std::vector<Published> sorted(std::vector<Published> list) {
    // The list is taken by value, so the caller's vector keeps its arrival order.
    std::sort(list.begin(), list.end());
    return list;
}

// gtest finds this by argument lookup and uses it to print a failing message as UTF-8 text.
void PrintTo(const Published& p, std::ostream* out) {
    *out << Platform::toUtf8(p.name) << " from " << Platform::toUtf8(p.publisher) << ": "
         << Platform::toUtf8(p.body);
}

// Records every message of the handler's names.
class Spy {
public:
    // Subscribes at construction, so it must exist before the handler publishes; the regex covers
    // the three name families. Each message is stored under the mutex and the counter is bumped
    // after, so once waitFor(n) returns, seen() holds at least n messages.
    Spy() {
        EXPECT_EQ(m_client.subscribeFilter(L"Gorsey\\.(UserSession|Power|ConnectedStandby)\\..*",
                                           [this](std::shared_ptr<Brevant::Message> message) {
                                               {
                                                   const std::lock_guard<std::mutex> lock(m_mutex);
                                                   m_seen.push_back({message->getMessageName(),
                                                                     message->getPublisher(),
                                                                     message->getUserData()});
                                               }
                                               m_count.add();
                                               return 0u;
                                           }),
                  0u);
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    std::vector<Published> seen() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    Brevant::StanlowClient m_client;
    mutable std::mutex m_mutex;
    std::vector<Published> m_seen;
    Testing::Counter m_count;
};

// Answers "Gorsey.Get.DelayStart.Status" as the system monitor does: a reply
// of the current state, and one plain "Gorsey.DelayStart.Status.Passed" when
// the delay passes.
class SystemMonitorStandIn {
public:
    // Each request is read, answered and counted in that order: the flag is read under the mutex,
    // Passed or Pending is published as a reply to that request, and then the request is counted.
    // Once waitForRequest returns, the reply is already out.
    explicit SystemMonitorStandIn(bool passed) : m_passed(passed) {
        EXPECT_EQ(m_client.subscribe(L"Gorsey.Get.DelayStart.Status",
                                     [this](std::shared_ptr<Brevant::Message> request) {
                                         bool passed;
                                         {
                                             const std::lock_guard<std::mutex> lock(m_mutex);
                                             passed = m_passed;
                                         }
                                         const MODULE_STATUS status =
                                             m_client.publish(Brevant::Message::createReplyTo(
                                                 request,
                                                 passed ? L"Gorsey.DelayStart.Status.Passed"
                                                        : L"Gorsey.DelayStart.Status.Pending",
                                                 L"Gorsey", L""));
                                         m_requests.add();
                                         return status;
                                     }),
                  0u);
    }
    bool waitForRequest(int count = 1) const { return m_requests.waitFor(count); }
    // The flag is set before the broadcast, so a request that comes in after the broadcast is also
    // answered Passed.
    void pass() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_passed = true;
        }
        EXPECT_EQ(
            m_client.publish(Brevant::Message::create(L"Gorsey.DelayStart.Status.Passed", L"Gorsey", L"")),
            0u);
    }

private:
    Brevant::StanlowClient m_client;
    std::mutex m_mutex;
    bool m_passed;
    Testing::Counter m_requests;
};

// Eight bytes, each value low byte first: a 32-bit 8, then the session id. sessionData(12) is
// {8,0,0,0,12,0,0,0}, and 0xFFFFFFFF ends in four 255 bytes.
std::vector<uint8_t> sessionData(uint32_t sessionId) {
    return {8,
            0,
            0,
            0,
            static_cast<uint8_t>(sessionId),
            static_cast<uint8_t>(sessionId >> 8),
            static_cast<uint8_t>(sessionId >> 16),
            static_cast<uint8_t>(sessionId >> 24)};
}

// A POWERBROADCAST_SETTING: the setting, the data's length, the data.
std::vector<uint8_t> settingData(const GUID& setting, std::vector<uint8_t> value) {
    // The GUID goes at offset 0, the 32-bit length at 16 and the value at 20. For example,
    // settingData(g, {1,0,0,0}) is 24 bytes with length 4. An empty value skips the last memcpy.
    std::vector<uint8_t> bytes(20 + value.size());
    std::memcpy(bytes.data(), &setting, sizeof setting);
    const uint32_t length = static_cast<uint32_t>(value.size());
    std::memcpy(bytes.data() + 16, &length, sizeof length);
    if (!value.empty()) {
        std::memcpy(bytes.data() + 20, value.data(), value.size());
    }
    return bytes;
}

// Each handler gets a bus client of its own.
std::unique_ptr<Brevant::Stanlow> busClient() {
    return std::make_unique<Brevant::StanlowClient>();
}

// What a queued PBT_APMPOWERSTATUSCHANGE publishes, with an empty body. Tests queue one after
// other events, and its arrival shows the handler got past what was queued before it.
const Published kMarker{L"Gorsey.Power.Status.Changed", L"TessarilService", L""};

// The monitor answers Pending, and the test waits for the handler's request before queuing, so
// every event below is queued while the start is held back.
TEST(ServiceEventHandlerTest, SessionChangesArePublishedOnlyOnceTheDelayedStartHasPassed) {
    SystemMonitorStandIn monitor(false);
    Spy spy;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    ASSERT_TRUE(monitor.waitForRequest());

    // Types 0 to 9 yield eight names, so two of these types publish nothing. Type 6 maps to
    // Logoff, as its 0xFFFFFFFF case below shows.
    for (DWORD type = 0; type <= 9; ++type) {
        handler.queueEvent(kSession, type, sessionData(12));
    }
    // Seven bytes are too few for session data, so this type-5 event publishes nothing, while the
    // full-length type 5 in the loop does.
    handler.queueEvent(kSession, 5, {8, 0, 0, 0, 12, 0, 0}); // one byte short
    handler.queueEvent(kSession, 6, sessionData(0xFFFFFFFFu));
    handler.queueEvent(kPower, PBT_APMPOWERSTATUSCHANGE, {});
    // Checked straight after queuing: nothing may come out while the delay is pending.
    EXPECT_TRUE(spy.seen().empty());

    monitor.pass();
    // Eight session messages, the Logoff for 0xFFFFFFFF and the marker make 10.
    ASSERT_TRUE(spy.waitFor(10));
    // The id appears as an unsigned decimal, so 0xFFFFFFFF shows as 4294967295.
    const std::wstring body = L"{\"sessionId\":12}";
    const std::vector<Published> expected = {
        {L"Gorsey.UserSession.Console.Connect", L"TessarilService", body},
        {L"Gorsey.UserSession.Console.Disconnect", L"TessarilService", body},
        {L"Gorsey.UserSession.Remote.Connect", L"TessarilService", body},
        {L"Gorsey.UserSession.Remote.Disconnect", L"TessarilService", body},
        {L"Gorsey.UserSession.Logon", L"TessarilService", body},
        {L"Gorsey.UserSession.Logoff", L"TessarilService", body},
        {L"Gorsey.UserSession.Lock", L"TessarilService", body},
        {L"Gorsey.UserSession.Unlock", L"TessarilService", body},
        {L"Gorsey.UserSession.Logoff", L"TessarilService", L"{\"sessionId\":4294967295}"},
        kMarker,
    };
    handler.stop();
    EXPECT_EQ(sorted(spy.seen()), sorted(expected));
}

TEST(ServiceEventHandlerTest, PowerEventsAndDisplayChangesFollowTheirTables) {
    // The monitor answers Passed, so each event is published at once and every step can be checked
    // on its own.
    SystemMonitorStandIn monitor(true);
    Spy spy;
    Testing::LogCapture capture;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    // Any setting other than GUID_MONITOR_POWER_ON, used to show such settings publish nothing.
    const GUID otherSetting = {0x12345678u, 0x1234u, 0x1234u, {1, 2, 3, 4, 5, 6, 7, 8}};

    struct Step {
        const char* name;
        DWORD control;
        DWORD eventType;
        std::vector<uint8_t> data;
        std::vector<std::wstring> published; // before the marker
        // What isConnectedStandbyOn must report after the step.
        bool connectedStandbyOn;
    };
    // A monitor-power value of 0 turns connected standby on and 1 turns it off. Value 2, another
    // setting, no data, an empty value or a GUID with no length publish nothing and keep the
    // state.
    const std::vector<Step> steps = {
        {"suspend", kPower, PBT_APMSUSPEND, {}, {L"Gorsey.Power.Suspending"}, false},
        {"resume by input", kPower, PBT_APMRESUMESUSPEND, {}, {L"Gorsey.Power.Resumed.UserInput"}, false},
        {"resume", kPower, PBT_APMRESUMEAUTOMATIC, {}, {L"Gorsey.Power.Resumed.Automatic"}, false},
        {"power status", kPower, PBT_APMPOWERSTATUSCHANGE, {}, {L"Gorsey.Power.Status.Changed"}, false},
        {"another power event", kPower, 5, {}, {}, false},
        {"display off",
         kPower,
         PBT_POWERSETTINGCHANGE,
         settingData(GUID_MONITOR_POWER_ON, {0, 0, 0, 0}),
         {L"Gorsey.ConnectedStandby.On"},
         true},
        {"display dimmed",
         kPower,
         PBT_POWERSETTINGCHANGE,
         settingData(GUID_MONITOR_POWER_ON, {2, 0, 0, 0}),
         {},
         true},
        {"another setting",
         kPower,
         PBT_POWERSETTINGCHANGE,
         settingData(otherSetting, {1, 0, 0, 0}),
         {},
         true},
        {"no data", kPower, PBT_POWERSETTINGCHANGE, {}, {}, true},
        {"no setting value",
         kPower,
         PBT_POWERSETTINGCHANGE,
         settingData(GUID_MONITOR_POWER_ON, {}),
         {},
         true},
        {"a GUID alone",
         kPower,
         PBT_POWERSETTINGCHANGE,
         std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&GUID_MONITOR_POWER_ON),
                              reinterpret_cast<const uint8_t*>(&GUID_MONITOR_POWER_ON) + 16),
         {},
         true},
        {"display on",
         kPower,
         PBT_POWERSETTINGCHANGE,
         settingData(GUID_MONITOR_POWER_ON, {1, 0, 0, 0}),
         {L"Gorsey.ConnectedStandby.Off"},
         false},
        {"another control", 15, 0, {}, {}, false},
    };
    // Each step ends with a marker: once the step's messages and the marker
    // are in, the handler is done with the step.
    std::size_t before = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        handler.queueEvent(step.control, step.eventType, step.data);
        handler.queueEvent(kPower, PBT_APMPOWERSTATUSCHANGE, {});
        std::vector<Published> expected = {kMarker};
        for (const std::wstring& name : step.published) {
            expected.push_back({name, L"TessarilService", L""});
        }
        // Earlier steps' messages are the first `before` entries, so waiting for before +
        // expected.size() and slicing from before isolates this step. For example, "suspend"
        // expects the marker plus one message, so before becomes 2 and the next step waits for 4.
        ASSERT_TRUE(spy.waitFor(static_cast<int>(before + expected.size())));
        const std::vector<Published> seen = spy.seen();
        EXPECT_EQ(sorted({seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()}), sorted(expected));
        before += expected.size();
        EXPECT_EQ(handler.isConnectedStandbyOn(), step.connectedStandbyOn);
    }
    // Control 15 is only logged.
    EXPECT_TRUE(capture.contains(L"Unsupported event type. dwCtrl: 15."));
    handler.stop();
    // No message beyond those counted in the steps arrived before the handler stopped.
    EXPECT_EQ(spy.seen().size(), before);
}

// With a null client, the start is not held back and nothing is published: the events only produce
// log lines, and the suspend leaves connected standby off.
TEST(ServiceEventHandlerTest, WithoutABusClientNothingWaitsAndPowerEventsAreLogged) {
    Testing::LogCapture capture;
    Brevant::ServiceEventHandler handler(nullptr);
    handler.start();
    handler.queueEvent(kSession, 5, sessionData(3));
    handler.queueEvent(kPower, PBT_APMSUSPEND, {});
    EXPECT_TRUE(capture.waitFor(L"Invalid stanlow client. Returning."));
    EXPECT_TRUE(capture.contains(L"No stanlow instance. Fallback to immediate start."));
    handler.stop();
    EXPECT_FALSE(handler.isConnectedStandbyOn());
}

class ServiceEventHandlerClockTest : public ::testing::Test {
protected:
    // The manual clock moves only through PlatformClockAdvance. TearDown restores the real clock
    // even after a failed assertion.
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    // The service's own request for the delay's state, once it has loaded the monitor; its client
    // stays until the test ends.
    void askAsTheService() {
        // emplace makes the client that lives until the fixture ends. The request must succeed
        // within 5000 ms, so a monitor must already be subscribed. Callers wrap this helper in
        // ASSERT_NO_FATAL_FAILURE, because an ASSERT inside it only returns from the helper.
        m_service.emplace();
        std::shared_ptr<Brevant::Reply> reply;
        ASSERT_EQ(m_service->request(
                      Brevant::Message::create(L"Gorsey.Get.DelayStart.Status", L"TessarilService", L""),
                      reply, Brevant::StanlowTimeout(5000)),
                  0u);
    }

    std::optional<Brevant::StanlowClient> m_service;
};

// No system monitor ever answers: once the service has tried to load it, the
// handler keeps asking for five seconds of the process clock, then starts at
// once.
TEST_F(ServiceEventHandlerClockTest, WithoutASystemMonitorTheStartIsImmediateAfterFiveSeconds) {
    Testing::LogCapture capture;
    Spy spy;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    // Waiting for this line makes sure the first request has already failed before the event is
    // queued and the clock is moved.
    ASSERT_TRUE(capture.waitFor(L"No system monitor answers the delay start status request yet; asking again "
                                L"when it answers, for at most 5000 ms once the service has loaded it."));
    handler.queueEvent(kSession, 7, sessionData(4));
    // The timeout window starts here, not at start(). One millisecond before
    // kDelayStartRequestTimeoutMs nothing is out; the last millisecond releases the queued Lock
    // for session 4.
    handler.systemMonitorLoaded();
    ASSERT_TRUE(PlatformClockAdvance(Brevant::ServiceEventHandler::kDelayStartRequestTimeoutMs - 1));
    EXPECT_TRUE(spy.seen().empty());
    ASSERT_TRUE(PlatformClockAdvance(1));
    ASSERT_TRUE(spy.waitFor(1));
    EXPECT_EQ(spy.seen(), (std::vector<Published>{
                              {L"Gorsey.UserSession.Lock", L"TessarilService", L"{\"sessionId\":4}"}}));
    EXPECT_TRUE(capture.contains(L"Failed to request current delay start status with status: 2147483662. "
                                 L"Fallback to immediate start."));
    handler.stop();
}

// The service starts the handler before it loads the system monitor: the
// first request finds no subscriber. Once the monitor answers anyone (the
// service asks it as soon as it is loaded), the handler asks again and waits
// for the delay: a logon meanwhile is published only after it.
TEST_F(ServiceEventHandlerClockTest, AMonitorLoadedAfterTheFirstRequestIsAskedAgainAndWaitedFor) {
    Testing::LogCapture capture;
    Spy spy;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    ASSERT_TRUE(capture.waitFor(L"No system monitor answers the delay start status request yet"));
    // The monitor subscribes only after the first request found no one. Its first request is the
    // service's; the second is the handler asking again after hearing the answer.
    SystemMonitorStandIn monitor(false);
    ASSERT_NO_FATAL_FAILURE(askAsTheService());
    ASSERT_TRUE(monitor.waitForRequest(2));
    // Held back only by the Pending answer; no systemMonitorLoaded call is made in this test.
    handler.queueEvent(kSession, 5, sessionData(3));
    EXPECT_TRUE(spy.seen().empty());

    monitor.pass();
    ASSERT_TRUE(spy.waitFor(1));
    EXPECT_EQ(spy.seen(), (std::vector<Published>{
                              {L"Gorsey.UserSession.Logon", L"TessarilService", L"{\"sessionId\":3}"}}));
    EXPECT_FALSE(capture.contains(L"Fallback to immediate start."));
    handler.stop();
}

// On a loaded machine the service takes long to load the system monitor:
// however long that is, the handler does not give up before the service has
// loaded it, and then waits for the delay as usual.
TEST_F(ServiceEventHandlerClockTest, AMonitorThatTakesLongToLoadIsStillWaitedFor) {
    Testing::LogCapture capture;
    Spy spy;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    ASSERT_TRUE(capture.waitFor(L"No system monitor answers the delay start status request yet"));
    handler.queueEvent(kSession, 5, sessionData(3));
    // Twelve timeouts pass before the monitor is loaded, yet the handler keeps waiting, because
    // its window starts only at systemMonitorLoaded.
    ASSERT_TRUE(PlatformClockAdvance(12 * Brevant::ServiceEventHandler::kDelayStartRequestTimeoutMs));

    SystemMonitorStandIn monitor(false);
    handler.systemMonitorLoaded();
    ASSERT_NO_FATAL_FAILURE(askAsTheService());
    // The service's request, then the handler's own once it heard the answer.
    ASSERT_TRUE(monitor.waitForRequest(2)) << "the handler gave up before the monitor was loaded";
    EXPECT_TRUE(spy.seen().empty());

    monitor.pass();
    ASSERT_TRUE(spy.waitFor(1));
    EXPECT_EQ(spy.seen(), (std::vector<Published>{
                              {L"Gorsey.UserSession.Logon", L"TessarilService", L"{\"sessionId\":3}"}}));
    EXPECT_FALSE(capture.contains(L"Fallback to immediate start."));
    handler.stop();
}

TEST_F(ServiceEventHandlerClockTest, AStopDuringTheDelayWaitsThirtySecondsAtMostAndDropsTheQueue) {
    Testing::LogCapture capture;
    SystemMonitorStandIn monitor(false);
    Spy spy;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    ASSERT_TRUE(monitor.waitForRequest());
    handler.queueEvent(kSession, 5, sessionData(12));

    Testing::Counter stopped;
    // stop() blocks while the delay is pending, so it runs on another thread, and the counter
    // shows when it has returned.
    std::thread stopper([&] {
        handler.stop();
        stopped.add();
    });
    ASSERT_TRUE(
        capture.waitFor(L"Stop requested before the delayed start passed; waiting for it at most 30000 ms."));
    // kStopGraceMs is the 30000 ms of the log line. One millisecond short, stop() has not
    // returned; the last millisecond lets it return and drops the queued Logon.
    ASSERT_TRUE(PlatformClockAdvance(Brevant::ServiceEventHandler::kStopGraceMs - 1));
    EXPECT_EQ(stopped.value(), 0);
    ASSERT_TRUE(PlatformClockAdvance(1));
    EXPECT_TRUE(stopped.waitFor(1));
    stopper.join();
    EXPECT_TRUE(
        capture.contains(L"The delayed start did not pass within 30000 ms of the stop. Queued events are "
                         L"dropped."));
    // Events queued after the stop publish nothing either.
    handler.queueEvent(kSession, 6, sessionData(12));
    EXPECT_TRUE(spy.seen().empty());
}

// On the real clock, passing the delay ends a waiting stop() at once, so the grace-period timeout
// line is never logged.
TEST(ServiceEventHandlerTest, AStopDuringTheDelayEndsAsSoonAsTheDelayPasses) {
    SystemMonitorStandIn monitor(false);
    Testing::LogCapture capture;
    Brevant::ServiceEventHandler handler(busClient());
    handler.start();
    ASSERT_TRUE(monitor.waitForRequest());
    std::thread stopper([&] { handler.stop(); });
    ASSERT_TRUE(capture.waitFor(L"Stop requested before the delayed start passed"));
    monitor.pass();
    stopper.join();
    EXPECT_FALSE(capture.contains(L"The delayed start did not pass"));
}

} // namespace
