// The engine's statistics map, its analytics events and its audit records,
// observed where they end up: the events in the signed telemetry stand-in
// server (registered as the telemetry class, so the real transport carries
// them), the audit records in the audit's own CSV file. Callbacks "take" their
// time on the manual process clock, so no test waits for real time.
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/StanlowETWLogger.h"
#include "bus/StanlowImpl.h"
#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/Logging.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/CRegKey.h"
#include "foundation/ProcessAPI.h"
#include "ipc/JSONFormatter.h"
#include "ipc/MessageTrace.h"
#include "testing/LogCapture.h"
#include "testing/PeriodicRecords.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Brevant {

// A statistics logger whose event a trace session has enabled. The tracing
// layer has no sessions yet, so the real one can never answer so.
class ListeningStatisticsLogger : public StanlowETWLogger {
public:
    // The base gets a source that yields an empty Statistics on every call and a period of 5000.
    // Only isEnabled differs from the base logger.
    ListeningStatisticsLogger() : StanlowETWLogger([] { return Statistics{}; }, 5000) {}
    // Answering true makes the engine behave as if a trace session listens. That is what makes it
    // record publisher names, as the two "Published messages" tests show by contrast.
    bool isEnabled() override { return true; }
};

// Reaches what the public interface cannot produce on demand: a listening
// statistics session, the pump's period count (read without taking it), and
// an engine that accepts publications while no pump drains its queue (the
// real pump empties it faster than a test can fill it).
class StanlowImplTestPeer {
public:
    // The engine's own logger is replaced outright. The one test that uses this calls it before
    // start, so the engine sees a listening logger from its first publication on.
    static void statisticsSessionListens(StanlowImpl& engine) {
        engine.m_statisticsLogger = std::make_unique<ListeningStatisticsLogger>();
    }
    // A plain load leaves the count in place, whereas getStatistics takes it
    // (PeriodCountersAreTakenByEachRead shows a second read at zero). Tests can therefore poll
    // this without disturbing the value they later read.
    static uint32_t statisticsPeriodMessages(StanlowImpl& engine) {
        return engine.m_periodMessageCount.load();
    }
    // Only the running flag is set and no pump is started. publish then accepts messages and they
    // stay queued, which flood needs in order to push the queue past its threshold.
    static void statisticsRunWithoutPump(StanlowImpl& engine) { engine.m_running.store(true); }
};

} // namespace Brevant

namespace {

using Brevant::JSONFormatter;
using Brevant::Message;
using Brevant::StanlowImpl;
using Brevant::StanlowImplTestPeer;
using namespace TelemetryTesting;

// One bound for every wait on pool threads, report threads and the recorded telemetry file.
constexpr auto kStatisticsTimeout = std::chrono::seconds(10);

// Every message carries the same "{}" body, so only the name and publisher vary the header size
// that the byte counters add up.
std::shared_ptr<Message> makeMessage(const std::wstring& name, const std::wstring& publisher) {
    return Message::create(name, publisher, L"{}");
}

std::wstring sessionIdText() {
    DWORD session = 0;
    // If the session id cannot be read, the text falls back to "0". The expected Hit.Session.Id
    // values are built from this same function, so they match what the process reports.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        session = 0;
    }
    return std::to_wstring(session);
}

// Nanoseconds since 1970 by the (manual) system clock.
uint64_t systemTimeNs() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond units in two 32-bit halves; they are joined into one 64-bit
    // count before rebasing.
    const uint64_t units = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // Subtracting the fixed offset moves the count onto the 1970 base of the comment above, and
    // multiplying by 100 turns 100 ns units into nanoseconds. Under the manual clock this value
    // stays put, which lets a reply's requestTime be set an exact 1234 ns in the past.
    return (units - 116444736000000000ull) * 100;
}

// Requests here only need a callable reply handler. This one ignores every argument and returns 0.
uint32_t ignoreReply(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                     const wchar_t*, uint32_t) {
    return 0;
}

// The fields of one event the stand-in received.
using Fields = std::map<std::wstring, std::wstring>;

// Each recorded call is parsed as JSON, and only the listed field names are kept. A field the
// record lacks is left out of the map rather than stored empty, so a whole-map comparison catches
// both missing and extra fields.
std::vector<Fields> receivedEvents(const std::string& recordFile) {
    static const std::vector<std::wstring> kNames = {
        L"UniqueIdentifier", L"Event.Category", L"Event.Action", L"Event.Label",      L"Event.Value",
        L"Hit.Session.Id",   L"Hit.Label.1",    L"Hit.Label.2",  L"Hit.Label.3",      L"Hit.Label.4",
        L"Hit.Result",       L"Metric1",        L"Metric2",      L"Metric3",          L"Metric4",
        L"Interactive",      L"UserInitiated",  L"Sub.Category", L"Tertiary.Category"};
    std::vector<Fields> events;
    for (const ReceivedCall& call : readCalls(recordFile)) {
        JSONFormatter record;
        // A record that does not parse is skipped silently, so it can only show up as an event
        // that never arrives.
        if (!record.parse(Platform::fromUtf8(call.record))) {
            continue;
        }
        Fields fields;
        for (const std::wstring& name : kNames) {
            std::wstring value;
            if (record.getString(name, value)) {
                fields[name] = value;
            }
        }
        // A record is kept even when none of the names matched; it then cannot satisfy
        // waitForEvent, which needs both UniqueIdentifier and Event.Label.
        events.push_back(fields);
    }
    return events;
}

// Set in the process a test starts to run itself alone.
constexpr const char* kAuditChildVariable = "TESSARIL_TEST_AUDIT_CHILD";

// A field whose value depends on the pool's state at that moment.
constexpr const wchar_t* kAnyNumber = L"<number>";

class StanlowImplStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record file is named after the current test, so events sent by one test can never
        // satisfy another test's wait.
        m_recordFile = Testing::rootFolder() + "/telemetry-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        // Removing the file first drops records left by an earlier run of the same test.
        std::remove(m_recordFile.c_str());
        ::setenv(kRecordFileVariable, m_recordFile.c_str(), 1);
        // Registering the server under CLSID_TelemetryServer makes the engine's events travel the
        // normal telemetry path and end up in m_recordFile, whose name reaches the server through
        // the environment variable set above.
        ASSERT_EQ(registerServer(CLSID_TelemetryServer, standInPath()), ERROR_SUCCESS);
        // The statistics record stays switched off: its sampling thread would
        // take the period counts these tests read.
        Testing::setTraceRecordSwitch(0);
        // The engine is built but not started. Tests that need the pump call start(), while the
        // report-thread tests work on an engine that never starts.
        m_engine = std::make_unique<StanlowImpl>(nullptr);
    }

    void TearDown() override {
        // The engine goes first so that no new report can be launched while the code below waits
        // for the running ones to drain.
        m_engine.reset();
        // Report threads outlive the engine by design; let them finish before
        // the stand-in's registration goes.
        EXPECT_TRUE(Testing::waitUntil([] { return Brevant::internal::runningReportThreads() == 0; }));
        // Several tests switch the process clock to manual; putting it back here keeps later tests
        // on real time.
        PlatformClockSetManual(FALSE);
        unregisterServer(CLSID_TelemetryServer);
        ::unsetenv(kRecordFileVariable);
    }

    // ASSERT inside a helper returns only from the helper. A failed start is recorded, but the
    // calling test carries on.
    void start() { ASSERT_EQ(m_engine->start(), 0u); }

    // Subscribes `function` and counts its calls in m_calls.
    int32_t subscribeCounting(const std::wstring& name, const std::wstring& module,
                              std::function<void(const std::shared_ptr<Message>&)> function = nullptr) {
        // The wrapped function runs before the count is raised. A satisfied m_calls.waitFor(n)
        // therefore means the callback bodies, including any clock advance, have finished. The
        // engine's own counters may still lag behind.
        return m_engine->subscribe(
            name,
            [this, function](const std::shared_ptr<Message>& message) -> uint32_t {
                if (function) {
                    function(message);
                }
                m_calls.add();
                return 0;
            },
            module);
    }

    // The event named `eventName` about `label` that reached the stand-in,
    // waiting for it.
    bool waitForEvent(const std::wstring& eventName, const std::wstring& label, Fields& event) {
        // The whole record file is reread on each poll, and the first event whose name and label
        // both match is copied out. Fields in the expected map other than these two are compared
        // by the caller.
        return Testing::waitUntil(
            [&] {
                for (const Fields& received : receivedEvents(m_recordFile)) {
                    const auto name = received.find(L"UniqueIdentifier");
                    const auto about = received.find(L"Event.Label");
                    if (name != received.end() && name->second == eventName && about != received.end() &&
                        about->second == label) {
                        event = received;
                        return true;
                    }
                }
                return false;
            },
            kStatisticsTimeout);
    }

    // getStatistics takes the period counters and the published list. Each call therefore has a
    // side effect, which is why several tests call it once just to clear them.
    StanlowImpl::StatisticsMap statistics() { return m_engine->getStatistics(); }

    // Fills the queue of an engine without a pump past its first warning
    // threshold (100).
    static void flood() {
        // The flooded engine is separate from m_engine and never started, so nothing drains its
        // queue. It is destroyed when flood returns.
        StanlowImpl flooded(nullptr);
        StanlowImplTestPeer::statisticsRunWithoutPump(flooded);
        // The loop runs i from 0 through 100, which is 101 publications, one past the threshold of
        // 100. That is the 101 in the expected audit line and the 100 in the Flooded event's
        // label.
        for (int i = 0; i <= 100; ++i) {
            ASSERT_EQ(flooded.publish(makeMessage(L"Flood", L"Flooder.dll"), false), 0u);
        }
    }

    std::string m_recordFile;
    // Reached by callbacks, so they live as long as the fixture, past the
    // engine whose pool threads call them.
    Testing::Counter m_calls;
    // m_messageId is written by pool threads inside callbacks and read by the test thread while it
    // polls the audit file, so both sides take this mutex.
    std::mutex m_idMutex;
    std::string m_messageId; // under m_idMutex
    std::unique_ptr<StanlowImpl> m_engine;
};

TEST_F(StanlowImplStatisticsTest, StatisticsHaveTheEightKeysAndCallbackStatsInSubscriptionOrder) {
    // Under the manual clock, a callback's measured time is exactly the amount it advances: 7 here
    // becomes callbackTotalTime 7.
    PlatformClockSetManual(TRUE);
    start();
    const StanlowImpl::StatisticsMap fresh = statistics();
    const std::set<std::wstring> expectedKeys = {L"Total messages since creation",
                                                 L"Total Worker Threads",
                                                 L"Available Worker Threads",
                                                 L"Messages sent per second",
                                                 L"Bytes sent per second",
                                                 L"Number of subscrptions",
                                                 L"Callback Stats",
                                                 L"Published messages"};
    std::set<std::wstring> keys;
    // The keys go into a set so the comparison ignores the order the map yields them in.
    for (const auto& [key, value] : fresh) {
        keys.insert(key);
    }
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(fresh.at(L"Callback Stats"), L"{}");
    EXPECT_EQ(fresh.at(L"Published messages"), L"{}");
    EXPECT_EQ(fresh.at(L"Number of subscrptions"), L"0");
    EXPECT_EQ(fresh.at(L"Total messages since creation"), L"0");

    ASSERT_NE(subscribeCounting(L"Stats.Name", L"First.dll",
                                [](const std::shared_ptr<Message>&) { PlatformClockAdvance(7); }),
              0);
    // The pattern Stats\..* matches "Stats.Name" but not "Other.Name". The filter's callback does
    // not advance the clock, so its time is expected to be 0.
    ASSERT_NE(m_engine->subscribeFilter(
                  L"Stats\\..*", [](const std::shared_ptr<Message>&) { return 0u; }, L"Filter.dll"),
              0);
    // "Other.Name" has no subscriber, yet it still counts toward the total of 2 checked below.
    ASSERT_EQ(m_engine->publish(makeMessage(L"Other.Name", L"Test"), false), 0u);
    ASSERT_EQ(m_engine->publish(makeMessage(L"Stats.Name", L"Test"), false), 0u);
    // m_calls counts only subscribeCounting callbacks, so this waits for the First.dll callback
    // alone.
    ASSERT_TRUE(m_calls.waitFor(1, kStatisticsTimeout));

    // The counters are added once the call has returned.
    const std::wstring expected =
        L"{\"callbackStatList\":["
        L"{\"subscriptionName\":\"Stats.Name\",\"moduleName\":\"First.dll\",\"callbackTotalTime\":7,"
        L"\"callbackTimesRun\":1},"
        L"{\"subscriptionName\":\"Stats\\\\..*\",\"moduleName\":\"Filter.dll\",\"callbackTotalTime\":0,"
        L"\"callbackTimesRun\":1}]}";
    std::wstring callbackStats;
    // Polling is needed because the engine adds a callback's counters only after the call returns,
    // which can come after m_calls was raised inside it.
    EXPECT_TRUE(Testing::waitUntil([&] {
        callbackStats = statistics().at(L"Callback Stats");
        return callbackStats == expected;
    })) << Platform::toUtf8(callbackStats);
    const StanlowImpl::StatisticsMap later = statistics();
    // Only the plain subscription counts toward this key; the filter registered above does not
    // raise it to 2.
    EXPECT_EQ(later.at(L"Number of subscrptions"), L"1");
    EXPECT_EQ(later.at(L"Total messages since creation"), L"2");
    EXPECT_NE(later.at(L"Total Worker Threads"), L"0");
}

TEST_F(StanlowImplStatisticsTest, PeriodCountersAreTakenByEachRead) {
    start();
    // This first read clears whatever the period counters gathered since start, so the counts
    // below cover only the ten publications.
    statistics();
    ASSERT_NE(subscribeCounting(L"Counted", L"Counter.dll"), 0);
    uint64_t bytes = 0;
    for (int i = 0; i < 10; ++i) {
        const std::shared_ptr<Message> message = makeMessage(L"Counted", L"Test");
        // The expected byte figure is the sum of the ten header sizes, each message counted by its
        // header size field.
        bytes += message->getHeader()->size;
        ASSERT_EQ(m_engine->publish(message, false), 0u);
    }
    ASSERT_TRUE(m_calls.waitFor(10, kStatisticsTimeout));
    // The pump counts a message once the pool has taken its job.
    ASSERT_TRUE(
        Testing::waitUntil([&] { return StanlowImplTestPeer::statisticsPeriodMessages(*m_engine) == 10; }));

    const StanlowImpl::StatisticsMap first = statistics();
    // The value equals the raw count of the period, 10, with no division by elapsed time, even
    // though this test runs on the real clock.
    EXPECT_EQ(first.at(L"Messages sent per second"), L"10");
    EXPECT_EQ(first.at(L"Bytes sent per second"), std::to_wstring(bytes));
    EXPECT_EQ(first.at(L"Total messages since creation"), L"10");
    // The first read took the period counts, so a second read gives zeros. The running total,
    // which is not taken, stays at 10.
    const StanlowImpl::StatisticsMap second = statistics();
    EXPECT_EQ(second.at(L"Messages sent per second"), L"0");
    EXPECT_EQ(second.at(L"Bytes sent per second"), L"0");
    EXPECT_EQ(second.at(L"Total messages since creation"), L"10");
}

// A message nobody in the process subscribes to needs no delivery job, and a
// publisher that finds the pump idle sends it on itself: it still counts.
TEST_F(StanlowImplStatisticsTest, PeriodCountersCountMessagesWithoutALocalSubscriber) {
    start();
    statistics();
    uint64_t bytes = 0;
    for (int i = 0; i < 10; ++i) {
        const std::shared_ptr<Message> message = makeMessage(L"Unheard", L"Test");
        bytes += message->getHeader()->size;
        ASSERT_EQ(m_engine->publish(message, false), 0u);
    }
    // Without a subscriber no callback runs, so the peer's period count is the only thing to wait
    // on before reading.
    ASSERT_TRUE(
        Testing::waitUntil([&] { return StanlowImplTestPeer::statisticsPeriodMessages(*m_engine) == 10; }));

    const StanlowImpl::StatisticsMap counted = statistics();
    EXPECT_EQ(counted.at(L"Messages sent per second"), L"10");
    EXPECT_EQ(counted.at(L"Bytes sent per second"), std::to_wstring(bytes));
    EXPECT_EQ(counted.at(L"Total messages since creation"), L"10");
}

TEST_F(StanlowImplStatisticsTest, PublishersAreListedOncePerNameAndTakenByEachRead) {
    // This must come before start, or the first publications would go unrecorded by the engine's
    // own non-listening logger.
    StanlowImplTestPeer::statisticsSessionListens(*m_engine);
    start();
    // Two names are each published twice, so duplicates would show if the engine listed a
    // publisher per message.
    for (const wchar_t* publisher : {L"One.dll", L"Two.dll", L"One.dll", L"Two.dll"}) {
        ASSERT_EQ(m_engine->publish(makeMessage(L"Published.Name", publisher), false), 0u);
    }

    JSONFormatter published;
    ASSERT_TRUE(published.parse(statistics().at(L"Published messages")));
    std::vector<JSONFormatter> list;
    ASSERT_TRUE(published.getObjectArray(L"publishedMessageList", list));
    // All four publications share one message name, so the list has a single entry.
    ASSERT_EQ(list.size(), 1u);
    std::wstring name;
    EXPECT_TRUE(list[0].getString(L"messageName", name));
    EXPECT_EQ(name, L"Published.Name");
    std::vector<JSONFormatter> publishers;
    ASSERT_TRUE(list[0].getObjectArray(L"publishers", publishers));
    // A multiset would keep a repeated publisher name, so the comparison proves each name appears
    // once.
    std::multiset<std::wstring> names;
    for (const JSONFormatter& publisher : publishers) {
        std::wstring text;
        EXPECT_TRUE(publisher.getString(L"name", text));
        names.insert(text);
    }
    EXPECT_EQ(names, (std::multiset<std::wstring>{L"One.dll", L"Two.dll"}));

    // The read above took the list, so it is empty until something is published again.
    EXPECT_EQ(statistics().at(L"Published messages"), L"{}");
    // Only the one new publication appears; nothing from before the earlier read comes back.
    ASSERT_EQ(m_engine->publish(makeMessage(L"Published.Name", L"One.dll"), false), 0u);
    EXPECT_EQ(statistics().at(L"Published messages"),
              L"{\"publishedMessageList\":[{\"messageName\":\"Published.Name\",\"publishers\":[{\"name\":"
              L"\"One.dll\"}]}]}");
}

TEST_F(StanlowImplStatisticsTest, PublishersAreNotRecordedWhileNoSessionListens) {
    start();
    ASSERT_EQ(m_engine->publish(makeMessage(L"Unrecorded", L"One.dll"), false), 0u);
    // With the base logger reporting no session, publisher names are never gathered, so even the
    // first read is empty.
    EXPECT_EQ(statistics().at(L"Published messages"), L"{}");
}

TEST_F(StanlowImplStatisticsTest, UnsubscribingTheOnlySubscriberKeepsItsNameCounted) {
    start();
    const int32_t id = m_engine->subscribe(
        L"Lonely", [](const std::shared_ptr<Message>&) { return 0u; }, L"Lonely.dll");
    ASSERT_NE(id, 0);
    EXPECT_EQ(statistics().at(L"Number of subscrptions"), L"1");
    // After the only subscriber goes, its name still counts as a subscription while its callback
    // statistics are gone.
    m_engine->unsubscribe(id);
    const StanlowImpl::StatisticsMap after = statistics();
    EXPECT_EQ(after.at(L"Number of subscrptions"), L"1");
    EXPECT_EQ(after.at(L"Callback Stats"), L"{}");
}

TEST_F(StanlowImplStatisticsTest, EachReportSendsItsEventWithItsDimensions) {
    PlatformClockSetManual(TRUE);
    start();
    StanlowImpl& engine = *m_engine;
    // Both values are taken once, with the clock already frozen. The reply case then sets
    // requestTime exactly 1234 ns before the engine's own "now".
    const std::wstring session = sessionIdText();
    const uint64_t frozenNs = systemTimeNs();

    struct Case {
        const char* name;
        std::function<void()> trigger;
        std::wstring eventName;
        Fields expected;
    };
    // The cases run in order on the same started engine, and each waits for its own event before
    // the next one triggers.
    const Case cases[] = {
        {"request nobody subscribes to",
         [&] {
             // With no subscriber the request fails at once with MODULE_STATUS_NO_SUBSCRIBERS,
             // even though a timeout of 1000 is given.
             EXPECT_EQ(engine.request(1, nullptr, makeMessage(L"Nobody.Listens", L"Asker.dll"), ignoreReply,
                                      1000, false),
                       MODULE_STATUS_NO_SUBSCRIBERS);
         },
         L"Vek.Stanlow.NoSubscribers",
         {{L"Hit.Session.Id", session}, {L"Event.Label", L"Nobody.Listens"}, {L"Hit.Label.1", L"Asker.dll"}}},
        {"request without a reply",
         [&] {
             ASSERT_NE(engine.subscribe(
                           L"Never.Answers", [](const std::shared_ptr<Message>&) { return 0u; }, L"Mute.dll"),
                       0);
             // A timeout of 0 makes the request expire without waiting, so the event's Event.Value
             // is 0.
             EXPECT_EQ(engine.request(2, nullptr, makeMessage(L"Never.Answers", L"Asker.dll"), ignoreReply, 0,
                                      false),
                       0u);
         },
         L"Vek.Stanlow.RequestTimeout",
         {{L"Event.Label", L"Never.Answers"},
          {L"Hit.Label.1", kAnyNumber},
          {L"Hit.Label.2", kAnyNumber},
          {L"Hit.Label.3", kAnyNumber},
          {L"Hit.Label.4", L"Asker.dll"},
          {L"Event.Value", L"0"}}},
        {"reply nobody waits for",
         [&] {
             const std::shared_ptr<Message> reply = makeMessage(L"Late.Reply", L"Replier.dll");
             // A flagged reply with no pending request behind it is what the engine reports as not
             // delivered. Against the frozen clock its age comes out at exactly 1234, in both
             // Event.Value and Metric4.
             reply->getHeader()->setFlag(Brevant::kReplyFlag);
             reply->getHeader()->requestTime = frozenNs - 1234;
             EXPECT_EQ(engine.publish(reply, false), 0u);
         },
         L"Vek.Stanlow.ReplyNotDelivered",
         {{L"Event.Label", L"Late.Reply"},
          {L"Hit.Label.1", L"Replier.dll"},
          {L"Event.Value", L"1234"},
          {L"Metric1", kAnyNumber},
          {L"Metric2", kAnyNumber},
          {L"Metric3", kAnyNumber},
          {L"Metric4", L"1234"},
          {L"Hit.Session.Id", session}}},
        {"one callback of five seconds",
         [&] {
             // Advancing 5000 on the manual clock makes the measured callback time exactly 5000,
             // which becomes Event.Value.
             ASSERT_NE(subscribeCounting(L"Slow.Callback", L"Sleepy.dll",
                                         [](const std::shared_ptr<Message>&) { PlatformClockAdvance(5000); }),
                       0);
             EXPECT_EQ(engine.publish(makeMessage(L"Slow.Callback", L"Sender.dll"), false), 0u);
         },
         L"Vek.Stanlow.ProlongedCallback",
         {{L"Event.Label", L"Slow.Callback"},
          {L"Hit.Label.1", L"Sleepy.dll"},
          {L"Hit.Label.2", L"Sender.dll"},
          {L"Event.Value", L"5000"},
          {L"Metric1", kAnyNumber},
          {L"Metric2", kAnyNumber},
          {L"Metric3", kAnyNumber}}},
        {"two callbacks of five seconds together",
         [&] {
             // Each of the two callbacks advances 2600. The event carries their sum, 5200, with a
             // count of 2 in Metric4, and it names the sender rather than a subscriber module.
             for (int i = 0; i < 2; ++i) {
                 ASSERT_NE(
                     subscribeCounting(L"Slow.Pair", L"Half.dll",
                                       [](const std::shared_ptr<Message>&) { PlatformClockAdvance(2600); }),
                     0);
             }
             EXPECT_EQ(engine.publish(makeMessage(L"Slow.Pair", L"Sender.dll"), false), 0u);
         },
         L"Vek.Stanlow.ProlongedCallbacks",
         {{L"Event.Label", L"Slow.Pair"},
          {L"Hit.Label.1", L"Sender.dll"},
          {L"Event.Value", L"5200"},
          {L"Metric1", kAnyNumber},
          {L"Metric2", kAnyNumber},
          {L"Metric3", kAnyNumber},
          {L"Metric4", L"2"}}},
        {"throwing callback",
         [&] {
             // The report's Hit.Result is the fixed text "Unknown C++ Exception"; the exception's
             // own message does not appear in the expected fields.
             ASSERT_NE(
                 subscribeCounting(L"Throws", L"Thrower.dll",
                                   [](const std::shared_ptr<Message>&) { throw std::runtime_error("boom"); }),
                 0);
             EXPECT_EQ(engine.publish(makeMessage(L"Throws", L"Sender.dll"), false), 0u);
         },
         L"Vek.Stanlow.Callback.UnhandledException",
         {{L"Hit.Session.Id", session},
          {L"Event.Label", L"Throws"},
          {L"Hit.Label.1", L"Thrower.dll"},
          {L"Hit.Label.2", L"Sender.dll"},
          {L"Hit.Result", L"Unknown C++ Exception"}}},
        {"queue past its threshold",
         [] { flood(); },
         L"Vek.Stanlow.Flooded",
         {{L"Event.Category", L"Vek"},
          {L"Event.Action", L"Stanlow Flooded"},
          {L"Interactive", L"false"},
          {L"UserInitiated", L"false"},
          {L"Sub.Category", L"Stanlow"},
          {L"Tertiary.Category", L"Warning"},
          {L"Event.Label", L"100"},
          {L"Hit.Label.1", kAnyNumber},
          {L"Hit.Label.2", kAnyNumber}}},
    };
    // The pattern allows an optional minus sign and at least one digit; fields marked kAnyNumber
    // only have to match it.
    const std::wregex number(L"-?[0-9]+");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.trigger();
        Fields event;
        // at() requires every case to list Event.Label, because the wait matches on name and label
        // together.
        ASSERT_TRUE(waitForEvent(c.eventName, c.expected.at(L"Event.Label"), event));
        Fields expected = c.expected;
        expected[L"UniqueIdentifier"] = c.eventName;
        for (auto& [field, value] : expected) {
            const auto found = event.find(field);
            ASSERT_NE(found, event.end()) << Platform::toUtf8(field);
            // Once a placeholder field is checked as numeric, it takes the received value. The
            // whole-map comparison then checks exactly the remaining fields and rejects any extra
            // field the event carried.
            if (value == kAnyNumber) {
                EXPECT_TRUE(std::regex_match(found->second, number)) << Platform::toUtf8(field);
                value = found->second;
            }
        }
        EXPECT_EQ(event, expected);
    }
}

TEST_F(StanlowImplStatisticsTest, AuditRecordsAppearInTheNormalAuditFile) {
    {
        Halvard::CRegKey key;
        // The switch is written before the process's verification log reads it below. A process
        // that read it earlier stays on its old value, which the branch that follows handles.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\ModuleVerification"), 0u);
        ASSERT_EQ(key.SetDWORDValue(L"ModuleVerificationMode", 1), 0u);
    }
    if (Vek::internal::ModuleVerificationLog::process().mode() != Vek::internal::ModuleVerificationMode::On) {
        // The switch is read once per process, and an earlier test of this
        // process read it off: run this test alone in a fresh process.
        ASSERT_EQ(::getenv(kAuditChildVariable), nullptr) << "the audit switch reads off in a fresh process";
        char self[PATH_MAX] = {};
        // readlink does not add a terminator. The buffer is zeroed and one byte is held back, so
        // the path stays terminated.
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        ::setenv(kAuditChildVariable, "1", 1);
        const Testing::ProgramRun run = Testing::runProgram(
            self, {"--gtest_filter=StanlowImplStatisticsTest.AuditRecordsAppearInTheNormalAuditFile"});
        ::unsetenv(kAuditChildVariable);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        // Checking the output as well means a run in which the filter matched no test, which still
        // exits 0, is not taken as a pass.
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
        return;
    }
    // mkdir makes one level at a time, so each parent is created first; its result is ignored, so
    // a folder that already exists is fine.
    const std::string folder = Testing::rootFolder() + "/var/lib/Ostrel";
    ::mkdir((Testing::rootFolder() + "/var").c_str(), 0755);
    ::mkdir((Testing::rootFolder() + "/var/lib").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    const std::string auditFile = folder + "/VekLogs/ModuleVerificationNormalLog.csv";
    // Each call rereads the whole file and adds back the newline that getline strips, so lines
    // compare directly with the expected strings. A missing file gives an empty list.
    const auto auditLines = [&] {
        std::ifstream in(auditFile, std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line + "\n");
        }
        return lines;
    };

    PlatformClockSetManual(TRUE);
    start();
    StanlowImpl& engine = *m_engine;

    struct Case {
        const char* name;
        std::function<void()> trigger;
        std::function<std::string()> expected;
    };
    const Case cases[] = {
        {"request from inside a callback",
         [&] {
             ASSERT_NE(subscribeCounting(L"Asks.Inside", L"Inner.dll",
                                         [&](const std::shared_ptr<Message>&) {
                                             // The request is made from within a delivery
                                             // callback, which the audit records under the
                                             // callback's module.
                                             engine.request(3, nullptr,
                                                            makeMessage(L"Asked.Name", L"Inner.dll"),
                                                            ignoreReply, 1000, false);
                                         }),
                       0);
             EXPECT_EQ(engine.publish(makeMessage(L"Asks.Inside", L"Sender.dll"), false), 0u);
         },
         [] { return std::string("Request from callback,Inner.dll,,Asked.Name,,,,,,\n"); }},
        {"queue past its threshold", [] { flood(); },
         [] { return std::string("Large queue size,,,,,101,1000,,,\n"); }},
        {"one callback over a second",
         [&] {
             // A callback of 1200 on the manual clock is logged with exactly 1200 as its duration.
             ASSERT_NE(subscribeCounting(L"Slow.Audit", L"Slow.dll",
                                         [](const std::shared_ptr<Message>&) { PlatformClockAdvance(1200); }),
                       0);
             EXPECT_EQ(engine.publish(makeMessage(L"Slow.Audit", L"Sender.dll"), false), 0u);
         },
         [] { return std::string("Prolonged callback,Slow.dll,,Slow.Audit,,1200,,,,\n"); }},
        {"callback leaving COM initialized",
         [&] {
             ASSERT_NE(subscribeCounting(L"Com.Leaver", L"Com.dll",
                                         [](const std::shared_ptr<Message>&) {
                                             // COM is initialized on the pool thread and never
                                             // uninitialized before the callback returns, and the
                                             // audit line names the callback's module.
                                             CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                                         }),
                       0);
             EXPECT_EQ(engine.publish(makeMessage(L"Com.Leaver", L"Sender.dll"), false), 0u);
         },
         [] { return std::string("COM Not Uninitialized,Com.dll,,Com.Leaver,,,,,,\n"); }},
        {"callbacks over a second together",
         [&] {
             for (int i = 0; i < 2; ++i) {
                 ASSERT_NE(subscribeCounting(L"Slow.Together", L"Half.dll",
                                             [&](const std::shared_ptr<Message>& message) {
                                                 {
                                                     // Both callbacks see the same message, so whichever
                                                     // writes last leaves the same id.
                                                     const std::lock_guard lock(m_idMutex);
                                                     m_messageId = Platform::toUtf8(
                                                         Brevant::traceMessageId(*message->getHeader()));
                                                 }
                                                 // Two advances of 600 give the total of 1200 and the
                                                 // count of 2 in the expected line.
                                                 PlatformClockAdvance(600);
                                             }),
                           0);
             }
             EXPECT_EQ(engine.publish(makeMessage(L"Slow.Together", L"Sender.dll"), false), 0u);
         },
         [&] {
             const std::lock_guard lock(m_idMutex);
             return "Long total execution of callbacks from message,,,Slow.Together," + m_messageId +
                    ",1200,2,,,\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.trigger();
        std::string expected;
        EXPECT_TRUE(Testing::waitUntil([&] {
            expected = c.expected();
            for (const std::string& line : auditLines()) {
                if (line == expected) {
                    return true;
                }
            }
            return false;
        })) << expected;
    }
}

TEST_F(StanlowImplStatisticsTest, ReportThreadsBeyondTheLimitAreDroppedAndLogged) {
    Testing::LogCapture log;
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    Testing::Counter running;
    // Each thread counts itself and then blocks until the test opens the gate, so all 64 stay
    // running at once.
    const auto blocked = [&] {
        running.add();
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    };
    // 64 matches the number in the log text below, so only that many report threads may run at a
    // time.
    constexpr int kLimit = 64;
    for (int i = 0; i < kLimit; ++i) {
        // The engine is never started, yet reports still get threads of their own.
        m_engine->asyncFreeThread(blocked);
    }
    ASSERT_TRUE(running.waitFor(kLimit, kStatisticsTimeout));
    std::atomic<bool> ranBeyond{false};
    // Both extra reports come while all 64 slots are taken.
    m_engine->asyncFreeThread([&] { ranBeyond = true; });
    m_engine->asyncFreeThread([&] { ranBeyond = true; });
    int dropLines = 0;
    for (const Testing::LogLine& line : log.lines()) {
        // Only the start of the line is matched, because the running total of drops at its end can
        // vary.
        if (line.text.find(L"Report dropped: 64 report threads are running. Reports dropped so far: ") == 0) {
            EXPECT_EQ(line.level, static_cast<DWORD>(ETWLogging::Warning));
            ++dropLines;
        }
    }
    // The two consecutive drops produce a single warning line.
    EXPECT_EQ(dropLines, 1) << "one line per run of drops";
    {
        // open is set under the mutex before the notify, so no blocked thread can miss the change
        // between its check and its wait.
        const std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(Testing::waitUntil([] { return Brevant::internal::runningReportThreads() == 0; }));
    // A dropped report is discarded, not queued: it does not run even once slots free up.
    EXPECT_FALSE(ranBeyond.load());

    Testing::Counter ranAfter;
    // Once the running threads finish, a new report is accepted, so the limit counts threads still
    // running rather than reports launched so far.
    m_engine->asyncFreeThread([&] { ranAfter.add(); });
    EXPECT_TRUE(ranAfter.waitFor(1, kStatisticsTimeout));
    EXPECT_TRUE(Testing::waitUntil([] { return Brevant::internal::runningReportThreads() == 0; }));
}

// No fake is needed to make thread creation fail: a default stack larger
// than the address space makes every new thread of the process fail until
// the default is put back (the engine is not started, so none of its own
// threads is being made meanwhile).
TEST_F(StanlowImplStatisticsTest, AReportWithoutAThreadIsDroppedAndLogged) {
    Testing::LogCapture log;
    pthread_attr_t saved;
    // The current default attributes are saved so they can be put back right after the one launch
    // that should fail.
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t unmappable;
    ASSERT_EQ(pthread_attr_init(&unmappable), 0);
    // 120 << 40 bytes is 120 TiB of stack, which cannot be mapped.
    ASSERT_EQ(pthread_attr_setstacksize(&unmappable, size_t{120} << 40), 0);
    ASSERT_EQ(pthread_setattr_default_np(&unmappable), 0);
    std::atomic<bool> ran{false};
    m_engine->asyncFreeThread([&] { ran = true; });
    // The default goes back before any assertion that could return early, so later threads of the
    // process are not left unable to start.
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&unmappable);
    pthread_attr_destroy(&saved);

    std::vector<Testing::LogLine> failures;
    for (const Testing::LogLine& line : log.lines()) {
        if (line.text == L"Could not launch async free thread") {
            failures.push_back(line);
        }
    }
    // Exactly one error line is expected for the failed launch.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, static_cast<DWORD>(ETWLogging::Error));
    // A failed launch leaves no report thread counted as running.
    EXPECT_EQ(Brevant::internal::runningReportThreads(), 0u);

    Testing::Counter ranAfter;
    // With the default stack restored, reports launch normally again.
    m_engine->asyncFreeThread([&] { ranAfter.add(); });
    EXPECT_TRUE(ranAfter.waitFor(1, kStatisticsTimeout));
    EXPECT_TRUE(Testing::waitUntil([] { return Brevant::internal::runningReportThreads() == 0; }));
    // The report whose thread failed to start never ran, not even later.
    EXPECT_FALSE(ran.load());
}

} // namespace
