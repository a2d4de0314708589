#include "bus/StanlowImpl.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/ModuleStatus.h"
#include "ipc/IPCMessage.h"
#include "ipc/JSONFormatter.h"
#include "ipc/Message.h"
#include "ipc/MessageTrace.h"
#include "testing/LogCapture.h"
#include "testing/SessionProcess.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"

namespace Brevant {

// Reaches the engine's state where no public operation shows it.
class StanlowImplTestPeer {
public:
    // Lets publish queue messages while no pump drains them, so the queue
    // grows as it does under a flood (the real pump empties it at once).
    static void markRunningWithoutPump(StanlowImpl& engine) { engine.m_running.store(true); }
    static uint64_t queueWarningThreshold(StanlowImpl& engine) {
        const std::lock_guard<std::mutex> lock(engine.m_queueWarningMutex);
        return engine.m_queueWarningThreshold;
    }
    static size_t pendingRequests(StanlowImpl& engine) { return engine.m_replyHandler.pendingCount(); }
    static bool isPoolThread(StanlowImpl& engine) {
        return engine.m_threadPool && engine.m_threadPool->isThisAThreadPoolThread();
    }
    // Before start: a pool of one worker runs its jobs one after the other in
    // the order they were queued, so deliveries show that order.
    static void useOneWorker(StanlowImpl& engine) {
        engine.m_threadPool = std::make_unique<Vek::ThreadPool>(1, 1);
    }
    // Before start: the engine's pool is `pool`.
    static void usePool(StanlowImpl& engine, std::unique_ptr<Vek::ThreadPool> pool) {
        engine.m_threadPool = std::move(pool);
    }
    static bool handOffBusy(StanlowImpl& engine) { return engine.m_handOffBusy.load(); }
    // What the pump has taken and not yet handed to the pool; a publisher
    // hands on in its place only at 0.
    static uint64_t pumpBacklog(StanlowImpl& engine) { return engine.m_pumpBacklog.load(); }
    static size_t pooledJobs(StanlowImpl& engine) { return engine.m_threadPool->queuedJobsHint(); }
    // Lets a publisher hand on every message that finds the pump idle, also
    // in a run of quick publications, so that a burst mixes both ways.
    static void handOffInBursts(StanlowImpl& engine) { engine.m_quickHandOffs = UINT32_MAX; }
    // Two billion subscriptions take too long to make one by one.
    static void setLastSubscriptionId(StanlowImpl& engine, uint32_t id) {
        const std::lock_guard<std::mutex> lock(engine.m_subscriptionMutex);
        engine.m_lastSubscriptionId = id;
    }
};

} // namespace Brevant

namespace {

using Brevant::Message;
using Brevant::StanlowImpl;
using Brevant::StanlowImplTestPeer;

// The real session calls cannot make "session 2 active" or put this process
// in session 3, so the session seams answer from the test's table.
class FakeWTSAPI : public Brevant::WTSAPI {
public:
    std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>> sessions;
    bool fail = false;

    BOOL WTSEnumerateSessionsW(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW* info, DWORD* count) override {
        if (fail) {
            return FALSE;
        }
        auto* list = new WTS_SESSION_INFOW[sessions.size() + 1]();
        for (size_t index = 0; index < sessions.size(); ++index) {
            list[index].SessionId = sessions[index].first;
            list[index].State = sessions[index].second;
        }
        *info = list;
        *count = static_cast<DWORD>(sessions.size());
        return TRUE;
    }
    void WTSFreeMemory(PVOID memory) override { delete[] static_cast<WTS_SESSION_INFOW*>(memory); }
    DWORD GetLastError() override { return 5; }
};

// What a subscriber saw, in delivery order.
class Recorder {
public:
    void add(const std::wstring& entry) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
        }
        m_count.add();
    }
    std::vector<std::wstring> entries() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    int count() const { return m_count.value(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_entries;
    Testing::Counter m_count;
};

StanlowImpl::MessageFunction recordAs(Recorder& recorder, const std::wstring& tag) {
    return [&recorder, tag](const std::shared_ptr<Message>&) {
        recorder.add(tag);
        return 0u;
    };
}

class StanlowImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        wts = std::make_shared<FakeWTSAPI>();
        engine = std::make_unique<StanlowImpl>(nullptr, nullptr, wts);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->start());
    }
    void TearDown() override {
        engine.reset();
        PlatformClockSetManual(FALSE);
    }

    uint32_t publish(const std::wstring& name, const std::wstring& body = L"{}") {
        return engine->publish(Message::create(name, L"StanlowImplTest", body), false);
    }

    Testing::LogCapture logs;
    std::shared_ptr<FakeWTSAPI> wts;
    std::unique_ptr<StanlowImpl> engine;
};

TEST_F(StanlowImplTest, SubscriptionIdsAreSharedByBothKinds) {
    Recorder recorder;
    EXPECT_EQ(1, engine->subscribe(L"A", recordAs(recorder, L"a"), L"Test.dll"));
    EXPECT_EQ(2, engine->subscribeFilter(L"B.*", recordAs(recorder, L"b"), L"Test.dll"));
    EXPECT_EQ(3, engine->subscribe(L"C", recordAs(recorder, L"c"), L"Test.dll"));
    EXPECT_EQ(0, engine->subscribeFilter(L"(", recordAs(recorder, L"d"), L"Test.dll"));
    EXPECT_TRUE(logs.contains(L"subscribeFilter failed. Regex error with regex \"(\" [caught: "));
    EXPECT_EQ(4, engine->subscribe(L"D", recordAs(recorder, L"d"), L"Test.dll"));
}

// Expressions match the whole name, also for the longest name the pipe can
// carry, which a recursive engine would not survive.
// Ids are positive i32 and never reused: once they run out a subscription is
// refused (0) rather than registered under a wrapped id that the caller
// cannot use and nobody can remove.
TEST_F(StanlowImplTest, SubscriptionsBeyondTheLastIdAreRefused) {
    Recorder recorder;
    StanlowImplTestPeer::setLastSubscriptionId(*engine, INT32_MAX - 1);
    EXPECT_EQ(engine->subscribe(L"Ids.Last", recordAs(recorder, L"last"), L"Mod.dll"), INT32_MAX);
    struct Case {
        const char* kind;
        bool filter;
    };
    const Case cases[] = {{"exact name", false}, {"expression", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const int32_t id = c.filter
                               ? engine->subscribeFilter(L"Ids\\..*", recordAs(recorder, L"over"), L"Mod.dll")
                               : engine->subscribe(L"Ids.Over", recordAs(recorder, L"over"), L"Mod.dll");
        EXPECT_EQ(id, 0);
        EXPECT_TRUE(logs.contains(L"No subscription id left"));
    }
    const Brevant::MessageSubscriptionSet set = engine->getSubscriptionSet();
    EXPECT_EQ(set.names.count(L"Ids.Over"), 0u);
    EXPECT_TRUE(set.patterns.empty());
    ASSERT_EQ(publish(L"Ids.Over"), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(publish(L"Ids.Last"), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(recorder.waitFor(1));
    engine.reset(); // flushes every delivery
    EXPECT_EQ(recorder.entries(), std::vector<std::wstring>{L"last"});
}

TEST_F(StanlowImplTest, FiltersMatchTheWholeName) {
    struct Case {
        const char* name;
        std::wstring pattern;
        std::wstring messageName;
        bool matches;
    };
    const std::wstring longest = L"Gorsey." + std::wstring(Brevant::kMaxMessageNameUnits - 7, L'x');
    const Case cases[] = {
        {"prefix expression", L"Gorsey\\..*", L"Gorsey.Get.DelayStart.Status", true},
        {"part of the name", L"Get", L"Gorsey.Get.DelayStart.Status", false},
        {"longest name", L"Gorsey\\..*", longest, true},
        {"longest name, no match", L"Other\\..*", longest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_unique<StanlowImpl>(nullptr, nullptr, wts);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, fresh->start());
        Recorder recorder;
        ASSERT_NE(0, fresh->subscribeFilter(c.pattern, recordAs(recorder, L"filter"), L"Test.dll"));
        EXPECT_EQ(c.matches, fresh->checkSubscription(c.messageName));
        ASSERT_EQ(MODULE_STATUS_SUCCESS, fresh->publish(Message::create(c.messageName, L"p", L""), false));
        fresh.reset(); // delivers what was published
        EXPECT_EQ(c.matches ? 1 : 0, recorder.count());
    }
}

TEST_F(StanlowImplTest, ExactSubscribersRunBeforeFiltersInSubscriptionOrder) {
    Recorder recorder;
    const auto first = recordAs(recorder, L"exact1");
    ASSERT_NE(0, engine->subscribeFilter(L"Order\\..*", recordAs(recorder, L"filter"), L"Test.dll"));
    ASSERT_NE(0, engine->subscribe(L"Order.Test", first, L"Test.dll"));
    ASSERT_NE(0, engine->subscribe(L"Order.Test", recordAs(recorder, L"exact2"), L"Test.dll"));
    // The same subscriber twice is called twice.
    ASSERT_NE(0, engine->subscribe(L"Order.Test", first, L"Test.dll"));

    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Order.Test"));
    ASSERT_TRUE(recorder.waitFor(4));
    EXPECT_EQ((std::vector<std::wstring>{L"exact1", L"exact2", L"exact1", L"filter"}), recorder.entries());
}

TEST_F(StanlowImplTest, SubscriptionSetDropsANameWithoutSubscribers) {
    Recorder recorder;
    const int32_t id = engine->subscribe(L"Set.Name", recordAs(recorder, L"a"), L"Test.dll");
    ASSERT_NE(0, engine->subscribeFilter(L"Set\\..*", recordAs(recorder, L"b"), L"Test.dll"));
    EXPECT_EQ(1u, engine->getSubscriptionSet().names.count(L"Set.Name"));

    // No router: the update fails at once, the removal stands.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, engine->unsubscribe(id));
    const Brevant::MessageSubscriptionSet set = engine->getSubscriptionSet();
    EXPECT_TRUE(set.names.empty());
    EXPECT_EQ(1u, set.patterns.count(L"Set\\..*"));
}

TEST_F(StanlowImplTest, PublishIsRefusedBeforeStartAndAfterStop) {
    StanlowImpl fresh(nullptr, nullptr, wts);
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, fresh.publish(Message::create(L"Early", L"p", L""), false));
    EXPECT_TRUE(logs.contains(L"Stanlow not running. Abandoning message Early."));

    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->stop());
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, publish(L"Late"));
    EXPECT_TRUE(logs.contains(
        L"Stanlow not accepting publications. Abandoning message Late published by StanlowImplTest."));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, engine->publish(nullptr, false));
    EXPECT_TRUE(logs.contains(L"Invalid Message object. Abandoning message."));
    // A stopped engine is replaced, not restarted.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, engine->start());
}

TEST_F(StanlowImplTest, StopDeliversWhatWasQueued) {
    Recorder recorder;
    ASSERT_NE(0, engine->subscribe(L"Flush", recordAs(recorder, L"m"), L"Test.dll"));
    constexpr int kMessages = 300;
    for (int index = 0; index < kMessages; ++index) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Flush"));
    }
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->stop());
    engine.reset(); // the pool runs the flushed deliveries before it ends
    EXPECT_EQ(kMessages, recorder.count());
}

TEST_F(StanlowImplTest, APublishedMessageIsNotPublishedAgainUnlessItCameFromAnotherProcess) {
    const auto message = Message::create(L"Twice", L"p", L"");
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(message, false));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, engine->publish(message, false));
    EXPECT_TRUE(logs.contains(L"Message has already been published. Abandoning message. Twice"));

    // From the router: published and forwarded; it keeps its id and session.
    const auto arrived = Message::create(L"Arrived", L"p", L"");
    Brevant::MessageHeader& header = *arrived->getHeader();
    header.setFlag(Brevant::kPublishedFlag);
    header.setFlag(Brevant::kForwardedFlag);
    std::memset(header.messageId, 0xAB, sizeof(header.messageId));
    header.sessionId = 77;
    EXPECT_EQ(MODULE_STATUS_SUCCESS, engine->receiveMessage(arrived));
    EXPECT_EQ(0xAB, header.messageId[0]);
    EXPECT_EQ(0xAB, header.messageId[23]);
    EXPECT_EQ(77u, +header.sessionId);
    EXPECT_NE(0u, +header.publishTime);
}

// Message ids: the engine's 16-byte id, then the sequence number from 0 as
// u64 little-endian.
TEST_F(StanlowImplTest, MessageIdsCarryTheBusIdAndTheSequenceNumber) {
    const auto first = Message::create(L"Id", L"p", L"");
    const auto second = Message::create(L"Id", L"p", L"");
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(first, false));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(second, false));
    const uint8_t* a = first->getHeader()->messageId;
    const uint8_t* b = second->getHeader()->messageId;
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    const uint8_t firstSequence[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t secondSequence[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(a + 16, firstSequence, 8));
    EXPECT_EQ(0, std::memcmp(b + 16, secondSequence, 8));
    EXPECT_TRUE(first->getHeader()->testFlag(Brevant::kPublishedFlag));
    EXPECT_EQ(0u, first->getHeader()->publishTime % 100);
}

TEST_F(StanlowImplTest, ActiveSessionStamping) {
    struct Case {
        const char* name;
        DWORD ownSession;
        std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>> sessions;
        bool enumerationFails;
        bool shortHeader;
        uint32_t expected;
        DWORD expectedSession;
        bool announces;
        const wchar_t* logText;
    };
    const Case cases[] = {
        {"service process",
         0,
         {{1, WTSDisconnected}, {2, WTSActive}},
         false,
         false,
         MODULE_STATUS_SUCCESS,
         2,
         true,
         nullptr},
        {"process of the active session",
         2,
         {{2, WTSActive}},
         false,
         false,
         MODULE_STATUS_SUCCESS,
         2,
         true,
         nullptr},
        {"process of another session",
         3,
         {{2, WTSActive}},
         false,
         false,
         MODULE_STATUS_SESSION_INVALID,
         0,
         true,
         L"Unable to publish as active session from another user session."},
        {"no active session",
         0,
         {{1, WTSDisconnected}},
         false,
         false,
         MODULE_STATUS_SESSION_INVALID,
         0,
         false,
         L"Unable to publish as active session. No active session exists."},
        {"enumeration fails",
         0,
         {},
         true,
         false,
         MODULE_STATUS_SESSION_INVALID,
         0,
         false,
         L"Failed to EnumerateSessions Error: 5"},
        {"header without session block", 0, {}, true, true, MODULE_STATUS_SUCCESS, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto sessions = std::make_shared<FakeWTSAPI>();
        sessions->sessions = c.sessions;
        sessions->fail = c.enumerationFails;
        auto fresh = std::make_unique<StanlowImpl>(
            nullptr, std::make_shared<Testing::SessionProcess>(c.ownSession), sessions);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, fresh->start());
        Recorder announcements;
        ASSERT_NE(0, fresh->subscribeFilter(
                         L"Session\\.Active\\..*",
                         [&announcements](const std::shared_ptr<Message>& message) {
                             announcements.add(message->getMessageName());
                             return 0u;
                         },
                         L"Test.dll"));
        const auto message = Message::create(L"ForTheUser", L"p", L"");
        if (c.shortHeader) {
            message->getHeader()->extensionType = Brevant::kNoExtensionType;
        }
        EXPECT_EQ(c.expected, fresh->publish(message, true));
        if (c.expected == MODULE_STATUS_SUCCESS && !c.shortHeader) {
            EXPECT_EQ(c.expectedSession, +message->getHeader()->sessionId);
        }
        if (c.logText != nullptr) {
            EXPECT_TRUE(logs.contains(c.logText));
        }
        fresh.reset();
        if (c.announces) {
            EXPECT_EQ((std::vector<std::wstring>{L"Session.Active.2"}), announcements.entries());
        } else {
            EXPECT_EQ(0, announcements.count());
        }
    }
}

// A flood is reported once per decade: above 100, then only above 1000.
TEST_F(StanlowImplTest, QueueFloodIsReportedOncePerThreshold) {
    StanlowImpl flooded(nullptr, nullptr, wts);
    StanlowImplTestPeer::markRunningWithoutPump(flooded);
    for (int index = 0; index < 100; ++index) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, flooded.publish(Message::create(L"Flood", L"p", L""), false));
    }
    EXPECT_EQ(100u, StanlowImplTestPeer::queueWarningThreshold(flooded));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, flooded.publish(Message::create(L"Flood", L"p", L""), false));
    EXPECT_EQ(1000u, StanlowImplTestPeer::queueWarningThreshold(flooded));
    for (int index = 101; index < 1000; ++index) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, flooded.publish(Message::create(L"Flood", L"p", L""), false));
    }
    EXPECT_EQ(1000u, StanlowImplTestPeer::queueWarningThreshold(flooded));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, flooded.publish(Message::create(L"Flood", L"p", L""), false));
    EXPECT_EQ(10000u, StanlowImplTestPeer::queueWarningThreshold(flooded));
}

// Behind a slow subscriber the messages wait in the pool, where the pump and
// the publishers' hand-offs move them at once: that backlog is a flood too.
TEST_F(StanlowImplTest, ABacklogInThePoolBehindASlowSubscriberIsReportedAsAFlood) {
    StanlowImpl slow(nullptr, nullptr, wts);
    StanlowImplTestPeer::useOneWorker(slow);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, slow.start());
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    ASSERT_NE(0, slow.subscribe(
                     L"Flood.Slow",
                     [&](const std::shared_ptr<Message>&) -> uint32_t {
                         std::unique_lock<std::mutex> lock(mutex);
                         changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
                         return 0;
                     },
                     L"Slow.dll"));
    for (int index = 0; index < 100; ++index) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, slow.publish(Message::create(L"Flood.Slow", L"p", L""), false));
    }
    // All but the one the worker holds wait in the pool, and the pump's
    // queue stays all but empty. A message the pump is moving is in neither
    // for a moment, so the report may come a publish or two past 100.
    ASSERT_TRUE(Testing::waitUntil([&] { return StanlowImplTestPeer::pooledJobs(slow) == 99; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(100u, StanlowImplTestPeer::queueWarningThreshold(slow));
    for (int more = 0; more < 10 && StanlowImplTestPeer::queueWarningThreshold(slow) == 100u; ++more) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, slow.publish(Message::create(L"Flood.Slow", L"p", L""), false));
    }
    EXPECT_EQ(1000u, StanlowImplTestPeer::queueWarningThreshold(slow));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    changed.notify_all();
    EXPECT_EQ(MODULE_STATUS_SUCCESS, slow.stop());
}

TEST_F(StanlowImplTest, ThrowingSubscriberIsReportedAndDeliveryGoesOn) {
    Recorder recorder;
    ASSERT_NE(0, engine->subscribe(
                     L"Throw",
                     [](const std::shared_ptr<Message>&) -> uint32_t {
                         throw std::runtime_error("subscriber failed");
                     },
                     L"Thrower.dll"));
    ASSERT_NE(0, engine->subscribe(L"Throw", recordAs(recorder, L"after"), L"Test.dll"));
    const auto message = Message::create(L"Throw", L"p", L"");
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(message, false));
    ASSERT_TRUE(recorder.waitFor(1));
    const std::wstring expected =
        L"Callback returned error. Message Name: Throw Module: Thrower.dll Error code: " +
        std::to_wstring(MODULE_STATUS_UNKNOWN_EXCEPTION) + L" Id " +
        Brevant::messageIdText(message->getHeader()->messageId);
    EXPECT_TRUE(logs.waitFor(expected));
    // The engine lives on.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Throw"));
    EXPECT_TRUE(recorder.waitFor(2));
}

TEST_F(StanlowImplTest, OversizedNamesAreRefused) {
    const std::wstring tooLong(Brevant::kMaxMessageNameUnits + 1, L'n');
    Recorder recorder;
    EXPECT_EQ(0, engine->subscribe(tooLong, recordAs(recorder, L"a"), L"Test.dll"));
    EXPECT_EQ(0, engine->subscribeFilter(tooLong, recordAs(recorder, L"a"), L"Test.dll"));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, publish(tooLong));
    EXPECT_TRUE(logs.contains(L"is longer than 32767. Refused."));
    // Characters beyond the 16-bit range count twice, as on the pipe.
    const std::wstring wide(Brevant::kMaxMessageNameUnits / 2 + 1, static_cast<wchar_t>(0x1F600));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, publish(wide));
}

// A message whose frame the router could not hand on is refused where it is
// published, with one line, and reaches no subscriber; one at the bound goes.
TEST_F(StanlowImplTest, MessagesLongerThanTheBusCarriesAreRefused) {
#if defined(__SANITIZE_THREAD__)
    // One thread and 64 MiB bodies, which ThreadSanitizer's allocator takes
    // seconds over: the ASan tree runs it.
    GTEST_SKIP() << "64 MiB bodies on one thread, which this sanitizer's allocator takes seconds over: the "
                    "ASan tree runs it";
#endif
    // The frame: 126 fixed bytes, then "Big" and "pp" in 10 bytes, and the
    // body; characters beyond the 16-bit range take 4 bytes each.
    const size_t wideAtBound = (Brevant::IPCMessage::kMaxSendMessageSize - 136) / 4;
    ASSERT_EQ(136 + 4 * wideAtBound, Brevant::IPCMessage::kMaxSendMessageSize);
    // One body for both (a fresh 64 MiB is slow to come by).
    std::wstring body;
    body.reserve(wideAtBound + 1);
    body.assign(wideAtBound, static_cast<wchar_t>(0x1F600));
    const struct {
        const char* name;
        size_t more; // characters past the bound
        uint32_t status;
    } cases[] = {
        {"at the bound", 0, MODULE_STATUS_SUCCESS},
        {"two bytes past it", 1, MODULE_STATUS_INVALID_PARAMETER},
    };
    Recorder recorder;
    ASSERT_NE(0, engine->subscribe(L"Big", recordAs(recorder, L"big"), L"Test.dll"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        const int before = recorder.count();
        body.resize(wideAtBound + c.more, L'x');
        ASSERT_EQ(c.status, engine->publish(Message::create(L"Big", L"pp", body), false));
        const bool refused = c.status != MODULE_STATUS_SUCCESS;
        EXPECT_EQ(refused, capture.contains(L"Message Big of 67108866 bytes is longer than the bus carries "
                                            L"(67108864). Refused."));
        // What follows it arrives after it, if it went.
        ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Big"));
        ASSERT_TRUE(recorder.waitFor(before + (refused ? 1 : 2)));
    }
    EXPECT_EQ(recorder.count(), 3);
}

// A subscriber may remove itself from inside its own call: the removal
// neither deadlocks nor lets it be called again.
TEST_F(StanlowImplTest, SubscriberUnsubscribesItselfInsideItsCall) {
    Recorder self;
    Recorder other;
    std::atomic<int32_t> selfId{0};
    selfId = engine->subscribe(
        L"Self",
        [&](const std::shared_ptr<Message>&) {
            engine->unsubscribe(selfId.load());
            self.add(L"self");
            return 0u;
        },
        L"Test.dll");
    ASSERT_NE(0, selfId.load());
    ASSERT_NE(0, engine->subscribe(L"Self", recordAs(other, L"other"), L"Test.dll"));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Self"));
    ASSERT_TRUE(other.waitFor(1));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Self"));
    ASSERT_TRUE(other.waitFor(2));
    EXPECT_EQ(1, self.count());
}

TEST_F(StanlowImplTest, EngineThreadsAreKnown) {
    EXPECT_FALSE(engine->isEngineThread());
    std::atomic<bool> inside{false};
    Testing::Counter called;
    ASSERT_NE(0, engine->subscribe(
                     L"Where",
                     [&](const std::shared_ptr<Message>&) {
                         inside = engine->isEngineThread();
                         called.add();
                         return 0u;
                     },
                     L"Test.dll"));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Where"));
    ASSERT_TRUE(called.waitFor(1));
    EXPECT_TRUE(inside.load());
}

// ---- Requests and replies ----

struct ReplyRecord {
    uint64_t key = 0;
    void* context = nullptr;
    uint32_t status = 0;
    bool nullPointers = false;
    std::wstring userData;
};

std::mutex g_repliesMutex;
std::vector<ReplyRecord> g_replies;
Testing::Counter* g_replyCount = nullptr;

uint32_t recordReply(void* context, uint64_t key, const StanlowMessageHeader* header, const wchar_t* name,
                     const wchar_t* publisher, const wchar_t* userData, uint32_t status) {
    ReplyRecord record;
    record.key = key;
    record.context = context;
    record.status = status;
    record.nullPointers = header == nullptr && name == nullptr && publisher == nullptr && userData == nullptr;
    if (userData != nullptr) {
        record.userData = userData;
    }
    {
        const std::lock_guard<std::mutex> lock(g_repliesMutex);
        g_replies.push_back(record);
    }
    g_replyCount->add();
    return 0;
}

class StanlowImplRequestTest : public StanlowImplTest {
protected:
    void SetUp() override {
        StanlowImplTest::SetUp();
        const std::lock_guard<std::mutex> lock(g_repliesMutex);
        g_replies.clear();
        replyCount = std::make_unique<Testing::Counter>();
        g_replyCount = replyCount.get();
    }
    void TearDown() override {
        StanlowImplTest::TearDown();
        g_replyCount = nullptr;
    }
    std::vector<ReplyRecord> replies() {
        const std::lock_guard<std::mutex> lock(g_repliesMutex);
        return g_replies;
    }
    // A subscriber that answers every request with `body`.
    void addReplier(const std::wstring& name, const std::wstring& body) {
        ASSERT_NE(0, engine->subscribe(
                         name,
                         [this, body](const std::shared_ptr<Message>& request) {
                             return engine->publish(
                                 request->createReply(request->getMessageName(), L"Replier", body), false);
                         },
                         L"Replier.dll"));
    }
    // A subscriber that keeps every request without answering.
    void addKeeper(const std::wstring& name) {
        ASSERT_NE(0, engine->subscribe(
                         name,
                         [this](const std::shared_ptr<Message>& request) {
                             {
                                 const std::lock_guard<std::mutex> lock(keptMutex);
                                 kept.push_back(request);
                             }
                             keptCount.add();
                             return 0u;
                         },
                         L"Keeper.dll"));
    }
    std::shared_ptr<Message> keptRequest(size_t index) {
        const std::lock_guard<std::mutex> lock(keptMutex);
        return kept.at(index);
    }

    std::unique_ptr<Testing::Counter> replyCount;
    std::mutex keptMutex;
    std::vector<std::shared_ptr<Message>> kept;
    Testing::Counter keptCount;
};

TEST_F(StanlowImplRequestTest, RequestWithoutSubscribersFailsAtOnce) {
    int context = 0;
    EXPECT_EQ(MODULE_STATUS_NO_SUBSCRIBERS,
              engine->request(5, &context, Message::create(L"Nobody", L"p", L""), &recordReply, 1000, false));
    EXPECT_TRUE(logs.contains(L"Failed to make request. No subscriptions exist for request Nobody."));
    EXPECT_EQ(0u, StanlowImplTestPeer::pendingRequests(*engine));
    EXPECT_EQ(0, replyCount->value());
}

TEST_F(StanlowImplRequestTest, ReplyReachesTheCallbackWithKeyAndContext) {
    addReplier(L"Ask", L"{\"answer\":42}");
    int context = 0;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->request(99, &context, Message::create(L"Ask", L"p", L"{}"),
                                                     &recordReply, 60000, false));
    ASSERT_TRUE(replyCount->waitFor(1));
    const ReplyRecord reply = replies().at(0);
    EXPECT_EQ(99u, reply.key);
    EXPECT_EQ(&context, reply.context);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, reply.status);
    EXPECT_EQ(L"{\"answer\":42}", reply.userData);
}

TEST_F(StanlowImplRequestTest, RequestWithoutReplyTimesOutWithNullPointers) {
    addKeeper(L"Silent");
    int context = 0;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              engine->request(7, &context, Message::create(L"Silent", L"p", L""), &recordReply, 0, false));
    ASSERT_TRUE(replyCount->waitFor(1));
    const ReplyRecord reply = replies().at(0);
    EXPECT_EQ(MODULE_STATUS_TIMEOUT, reply.status);
    EXPECT_TRUE(reply.nullPointers);
    EXPECT_EQ(7u, reply.key);

    // A reply after the time-out finds nothing.
    ASSERT_TRUE(keptCount.waitFor(1));
    const auto request = keptRequest(0);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(request->createReply(L"Silent", L"late", L""), false));
    EXPECT_TRUE(logs.waitFor(L"Reply not delivered. Message ID not found . Returning."));
    EXPECT_EQ(1, replyCount->value());
}

// The time-out follows the process clock: a request does not expire until
// the clock passes its deadline, and then without real waiting.
TEST_F(StanlowImplRequestTest, TimeOutFollowsTheManualClock) {
    addKeeper(L"Slow.Answer");
    PlatformClockSetManual(TRUE);
    int context = 0;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->request(8, &context, Message::create(L"Slow.Answer", L"p", L""),
                                                     &recordReply, 30000, false));
    ASSERT_TRUE(keptCount.waitFor(1));
    EXPECT_EQ(0, replyCount->value());
    // Each advance wakes the worker's wait; a few short real waits between
    // them only give the worker the chance to run.
    bool timedOut = false;
    for (int step = 0; step < 100 && !timedOut; ++step) {
        PlatformClockAdvance(30000);
        timedOut = replyCount->waitFor(1, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(MODULE_STATUS_TIMEOUT, replies().at(0).status);
}

TEST_F(StanlowImplRequestTest, ReleasedReplyCallbackIsNeverCalledAgain) {
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, engine->releaseReplyCallback(&recordReply));
    addKeeper(L"Held");
    int context = 0;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              engine->request(1, &context, Message::create(L"Held", L"p", L""), &recordReply, 60000, false));
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              engine->request(2, &context, Message::create(L"Held", L"p", L""), &recordReply, 60000, false));
    ASSERT_TRUE(keptCount.waitFor(2));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, engine->releaseReplyCallback(&recordReply));

    // Both requests shared the guard: neither reply reaches the callback.
    for (size_t index = 0; index < 2; ++index) {
        const auto request = keptRequest(index);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(request->createReply(L"Held", L"r", L""), false));
    }
    EXPECT_TRUE(logs.waitFor(L"Failed to process reply for message Held publisher r error code"));
    engine.reset();
    EXPECT_EQ(0, replyCount->value());
}

TEST_F(StanlowImplRequestTest, ReplyTwiceDeliversOnce) {
    addKeeper(L"Twice");
    int context = 0;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              engine->request(3, &context, Message::create(L"Twice", L"p", L""), &recordReply, 60000, false));
    ASSERT_TRUE(keptCount.waitFor(1));
    const auto request = keptRequest(0);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(request->createReply(L"Twice", L"r", L"1"), false));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->publish(request->createReply(L"Twice", L"r", L"2"), false));
    EXPECT_TRUE(logs.waitFor(L"Reply not delivered. Message ID not found . Returning."));
    engine.reset();
    ASSERT_EQ(1, replyCount->value());
    EXPECT_EQ(MODULE_STATUS_SUCCESS, replies().at(0).status);
}

// Re-entering the engine from callbacks: a subscriber that makes a request,
// a reply callback that answers another request and releases itself.
StanlowImpl* g_engine = nullptr;
std::shared_ptr<Message> g_secondRequest;

uint32_t answerSecondAndRelease(void* context, uint64_t key, const StanlowMessageHeader* header,
                                const wchar_t* name, const wchar_t* publisher, const wchar_t* userData,
                                uint32_t status) {
    (void)recordReply(context, key, header, name, publisher, userData, status);
    if (key == 1) {
        (void)g_engine->publish(g_secondRequest->createReply(L"Inner", L"r", L"second"), false);
    } else {
        EXPECT_EQ(MODULE_STATUS_SUCCESS, g_engine->releaseReplyCallback(&answerSecondAndRelease));
    }
    return 0;
}

TEST_F(StanlowImplRequestTest, CallbacksMayCallBackIntoTheEngine) {
    g_engine = engine.get();
    addKeeper(L"Inner");
    int context = 0;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->request(1, &context, Message::create(L"Inner", L"p", L""),
                                                     &answerSecondAndRelease, 60000, false));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, engine->request(2, &context, Message::create(L"Inner", L"p", L""),
                                                     &answerSecondAndRelease, 60000, false));
    ASSERT_TRUE(keptCount.waitFor(2));
    // The keeper may have seen them in either order; pick by sequence.
    const auto a = keptRequest(0);
    const auto b = keptRequest(1);
    const bool aFirst = std::memcmp(a->getHeader()->messageId + 16, b->getHeader()->messageId + 16, 8) < 0;
    const auto firstRequest = aFirst ? a : b;
    g_secondRequest = aFirst ? b : a;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              engine->publish(firstRequest->createReply(L"Inner", L"r", L"first"), false));
    ASSERT_TRUE(replyCount->waitFor(2));

    // A subscriber that requests from inside its call.
    addReplier(L"Inner.Answer", L"inner");
    Testing::Counter requested;
    ASSERT_NE(0, engine->subscribe(
                     L"Outer",
                     [&](const std::shared_ptr<Message>&) {
                         EXPECT_EQ(MODULE_STATUS_SUCCESS,
                                   engine->request(3, nullptr, Message::create(L"Inner.Answer", L"p", L""),
                                                   &recordReply, 60000, false));
                         requested.add();
                         return 0u;
                     },
                     L"Test.dll"));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(L"Outer"));
    ASSERT_TRUE(requested.waitFor(1));
    ASSERT_TRUE(replyCount->waitFor(3));
    engine.reset();
    g_engine = nullptr;
    g_secondRequest.reset();
    const auto all = replies();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(L"first", all[0].userData);
    EXPECT_EQ(L"second", all[1].userData);
    EXPECT_EQ(L"inner", all[2].userData);
}

// ---- Where callbacks run ----

// Set around an entry call on the calling thread: a callback that finds it
// set on its own thread runs inside the call that caused it.
thread_local bool t_insideEntryCall = false;

template <typename Call> uint32_t insideEntryCall(Call&& call) {
    t_insideEntryCall = true;
    const uint32_t status = call();
    t_insideEntryCall = false;
    return status;
}

struct CallbackThreads {
    std::mutex mutex;
    std::vector<std::wstring> onPoolThread;
    std::vector<std::wstring> elsewhere;
    std::vector<std::wstring> insideTheirCause;
    Testing::Counter calls;

    void note(const std::wstring& tag, bool poolThread) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            (poolThread ? onPoolThread : elsewhere).push_back(tag);
            if (t_insideEntryCall) {
                insideTheirCause.push_back(tag);
            }
        }
        calls.add();
    }
};

CallbackThreads* g_callbackThreads = nullptr;
StanlowImpl* g_whereEngine = nullptr;

uint32_t noteReplyThread(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                         const wchar_t*, uint32_t) {
    g_callbackThreads->note(L"reply", StanlowImplTestPeer::isPoolThread(*g_whereEngine));
    return 0;
}

// Every kind of callback, each caused while the engine is otherwise idle (the
// pump parked with nothing queued), so the publishing thread hands the
// delivery on itself.
TEST_F(StanlowImplTest, CallbacksRunOnPoolThreadsNeverInsideTheCallThatCausedThem) {
    CallbackThreads threads;
    g_callbackThreads = &threads;
    g_whereEngine = engine.get();
    const auto noteAs = [&](const std::wstring& tag) {
        return [&threads, this, tag](const std::shared_ptr<Message>&) {
            threads.note(tag, StanlowImplTestPeer::isPoolThread(*engine));
            return 0u;
        };
    };
    ASSERT_NE(0, engine->subscribe(L"Where.Exact", noteAs(L"exact"), L"Test.dll"));
    ASSERT_NE(0, engine->subscribeFilter(L"Where\\.Pattern\\..*", noteAs(L"expression"), L"Test.dll"));
    ASSERT_NE(0, engine->subscribe(L"Where.Inner", noteAs(L"published from a callback"), L"Test.dll"));
    ASSERT_NE(0, engine->subscribe(
                     L"Where.Outer",
                     [&](const std::shared_ptr<Message>&) {
                         threads.note(L"outer", StanlowImplTestPeer::isPoolThread(*engine));
                         return insideEntryCall([&] {
                             return engine->publish(Message::create(L"Where.Inner", L"p", L""), false);
                         });
                     },
                     L"Test.dll"));
    ASSERT_NE(0, engine->subscribe(
                     L"Where.Ask",
                     [&](const std::shared_ptr<Message>& request) {
                         threads.note(L"request", StanlowImplTestPeer::isPoolThread(*engine));
                         return insideEntryCall([&] {
                             return engine->publish(request->createReply(L"Where.Ask", L"r", L""), false);
                         });
                     },
                     L"Test.dll"));
    const auto arrived = [](const std::wstring& name) {
        const auto message = Message::create(name, L"p", L"");
        message->getHeader()->setFlag(Brevant::kPublishedFlag);
        message->getHeader()->setFlag(Brevant::kForwardedFlag);
        return message;
    };

    struct Case {
        const wchar_t* name;
        std::function<uint32_t()> cause;
        int callbacks;
    };
    const Case cases[] = {
        {L"exact subscriber",
         [&] { return engine->publish(Message::create(L"Where.Exact", L"p", L""), false); }, 1},
        {L"expression subscriber",
         [&] { return engine->publish(Message::create(L"Where.Pattern.One", L"p", L""), false); }, 1},
        {L"message from the router", [&] { return engine->receiveMessage(arrived(L"Where.Exact")); }, 1},
        {L"message published from a callback",
         [&] { return engine->publish(Message::create(L"Where.Outer", L"p", L""), false); }, 2},
        {L"request and its reply",
         [&] {
             return engine->request(1, nullptr, Message::create(L"Where.Ask", L"p", L""), &noteReplyThread,
                                    60000, false);
         },
         2},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MODULE_STATUS_SUCCESS, insideEntryCall(c.cause));
        expected += c.callbacks;
        // Each cause starts from an idle engine.
        ASSERT_TRUE(threads.calls.waitFor(expected));
    }
    engine.reset();
    g_callbackThreads = nullptr;
    g_whereEngine = nullptr;
    const std::lock_guard<std::mutex> lock(threads.mutex);
    EXPECT_EQ(static_cast<size_t>(expected), threads.onPoolThread.size());
    EXPECT_EQ(std::vector<std::wstring>{}, threads.elsewhere);
    EXPECT_EQ(std::vector<std::wstring>{}, threads.insideTheirCause);
}

// A pool whose first queueing of a single job fails as a pool out of memory
// does (the allocation cannot be made to fail on demand); it records which
// threads queued single jobs after that.
class PoolFailingOnce : public Vek::ThreadPool {
public:
    PoolFailingOnce() : ThreadPool(1, 4) {}
    std::shared_ptr<Vek::ThreadJob<void>> enqueueJob(std::shared_ptr<Vek::ThreadJob<void>> job) override {
        if (!m_failed.exchange(true)) {
            throw std::bad_alloc();
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_queuedBy.push_back(std::this_thread::get_id());
        }
        return ThreadPool::enqueueJob(std::move(job));
    }
    std::vector<std::thread::id> queuedBy() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_queuedBy;
    }

private:
    std::atomic<bool> m_failed{false};
    mutable std::mutex m_mutex;
    std::vector<std::thread::id> m_queuedBy;
};

// A publisher's hand-off that fails on the way into the pool leaves its
// message to the pump, which delivers it, and leaves the way open: the next
// message is handed on by its publisher again.
TEST_F(StanlowImplTest, AHandOffThatFailsLeavesItsMessageToThePumpAndTheWayOpen) {
    StanlowImpl failing(nullptr, nullptr, wts);
    auto owned = std::make_unique<PoolFailingOnce>();
    PoolFailingOnce& pool = *owned;
    StanlowImplTestPeer::usePool(failing, std::move(owned));
    StanlowImplTestPeer::handOffInBursts(failing);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, failing.start());
    Recorder recorder;
    ASSERT_NE(0, failing.subscribe(L"HandOff.Heard", recordAs(recorder, L"heard"), L"Test.dll"));
    // A publisher hands on in the pump's place only once the pump runs and
    // has counted every batch it took handed on (a delivery may come first).
    const auto publishOne = [&] {
        EXPECT_TRUE(Testing::waitUntil([&] { return StanlowImplTestPeer::pumpBacklog(failing) == 0; },
                                       std::chrono::seconds(10)));
        return failing.publish(Message::create(L"HandOff.Heard", L"StanlowImplTest", L"{}"), false);
    };
    EXPECT_EQ(MODULE_STATUS_SUCCESS, publishOne());
    ASSERT_TRUE(recorder.waitFor(1)) << "the message whose hand-off failed was lost";
    EXPECT_TRUE(pool.queuedBy().empty()) << "the pump queues its batches, not single jobs";
    EXPECT_FALSE(StanlowImplTestPeer::handOffBusy(failing));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, publishOne());
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(pool.queuedBy(), std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(MODULE_STATUS_SUCCESS, failing.stop());
}

// Several threads publish at once, so some messages find the pump idle and are
// handed on by their publisher and others queue behind a backlog; with one
// worker the deliveries show the order in which the jobs were queued.
TEST_F(StanlowImplTest, EachPublishersMessagesAreDeliveredInItsOrder) {
    StanlowImpl ordered(nullptr, nullptr, wts);
    StanlowImplTestPeer::useOneWorker(ordered);
    StanlowImplTestPeer::handOffInBursts(ordered);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, ordered.start());
    constexpr int kPublishers = 4;
    constexpr int kMessages = 3000;
    std::mutex mutex;
    std::vector<int> last(kPublishers, -1);
    int outOfOrder = 0;
    Testing::Counter delivered;
    ASSERT_NE(0, ordered.subscribe(
                     L"Ordered",
                     [&](const std::shared_ptr<Message>& message) {
                         const int publisher = std::stoi(message->getPublisher());
                         const int sequence = std::stoi(message->getUserData());
                         {
                             const std::lock_guard<std::mutex> lock(mutex);
                             if (sequence != last.at(publisher) + 1) {
                                 ++outOfOrder;
                             }
                             last.at(publisher) = sequence;
                         }
                         delivered.add();
                         return 0u;
                     },
                     L"Test.dll"));
    std::vector<std::thread> publishers;
    for (int publisher = 0; publisher < kPublishers; ++publisher) {
        publishers.emplace_back([&ordered, publisher] {
            for (int sequence = 0; sequence < kMessages; ++sequence) {
                EXPECT_EQ(MODULE_STATUS_SUCCESS,
                          ordered.publish(Message::create(L"Ordered", std::to_wstring(publisher),
                                                          std::to_wstring(sequence)),
                                          false));
            }
        });
    }
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    ASSERT_TRUE(delivered.waitFor(kPublishers * kMessages, std::chrono::seconds(60)));
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(0, outOfOrder);
}

// The trace switch is read once per process, so the trace points are checked
// in a process of its own that finds the switch on from its start. A message
// that finds the engine idle is handed on by its publisher, one with a local
// subscriber as a pool job and one without straight to the IPC client: its
// records still come in the order of the pump's way.
class StanlowImplDeathTest : public StanlowImplTest {
protected:
    // The child's part: its exit code, 0 when the records came in order.
    int traceTwoMessages() {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\LogEnabled", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegCloseKey(key);
        const bool enabled = Brevant::isTraceEnabled();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\LogEnabled");
        if (!enabled) {
            return 2;
        }
        Recorder recorder;
        if (engine->subscribe(L"Traced.Heard", recordAs(recorder, L"heard"), L"Test.dll") == 0) {
            return 3;
        }
        // Each message has gone its whole way before the next one starts.
        const std::wstring sent = L"TOVIKTrace|IPCClient::sendMessage|";
        if (publish(L"Traced.Heard") != MODULE_STATUS_SUCCESS || !logs.waitFor(sent) ||
            publish(L"Traced.Unheard") != MODULE_STATUS_SUCCESS ||
            !logs.waitFor(sent, std::chrono::seconds(10), 2)) {
            return 4;
        }
        std::vector<std::wstring> points;
        for (const Testing::LogLine& line : logs.lines()) {
            const size_t start = line.text.find(L"TOVIKTrace|");
            if (start == std::wstring::npos || line.text.compare(start + 11, 11, L"Subscribe::") == 0) {
                continue;
            }
            const size_t from = start + 11;
            points.push_back(line.text.substr(from, line.text.find(L'|', from) - from));
        }
        const std::vector<std::wstring> expected = {
            L"Stanlow::publish",           L"Stanlow::enqueuedThreadJob",
            L"Stanlow::notifyMessage",     L"Stanlow::Test.dllcallbackInvoked",
            L"IPCClient::sendMessage",     L"Stanlow::publish",
            L"Stanlow::enqueuedThreadJob", L"Stanlow::notifyMessage",
            L"IPCClient::sendMessage",
        };
        if (points == expected) {
            return 0;
        }
        for (const std::wstring& point : points) {
            std::fprintf(stderr, "%ls\n", point.c_str());
        }
        return 5;
    }
};

TEST_F(StanlowImplDeathTest, EachMessagesTracePointsComeInTheOrderOfItsWay) {
    EXPECT_EXIT(_exit(traceTwoMessages()), ::testing::ExitedWithCode(0), "");
}

// ---- Slow subscribers (manual clock, audit switched on) ----

std::string auditFolder() {
    return Testing::rootFolder() + "/var/lib/Ostrel/VekLogs";
}

std::string readNormalAudit() {
    std::string all;
    DIR* folder = opendir(auditFolder().c_str());
    if (folder == nullptr) {
        return all;
    }
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("ModuleVerificationNormalLog", 0) == 0) {
            std::ifstream in(auditFolder() + "/" + name, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            all += content.str();
        }
    }
    closedir(folder);
    return all;
}

// The "Event.Label" of every "Vek.Stanlow.ProlongedCallback" event the
// telemetry stand-in received for a callback of another module than
// `except`.
std::vector<std::wstring> prolongedCallbackLabels(const std::string& recordFile, const std::wstring& except) {
    std::vector<std::wstring> labels;
    for (const TelemetryTesting::ReceivedCall& call : TelemetryTesting::readCalls(recordFile)) {
        Brevant::JSONFormatter record;
        std::wstring name;
        std::wstring label;
        std::wstring module;
        if (record.parse(Platform::fromUtf8(call.record)) && record.getString(L"UniqueIdentifier", name) &&
            name == L"Vek.Stanlow.ProlongedCallback" && record.getString(L"Event.Label", label) &&
            record.getString(L"Hit.Label.1", module) && module != except) {
            labels.push_back(label);
        }
    }
    return labels;
}

bool switchAuditOn() {
    // The audit creates its own folder, not the ones above it.
    for (const char* level : {"/var", "/var/lib", "/var/lib/Ostrel"}) {
        ::mkdir((Testing::rootFolder() + level).c_str(), 0755);
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\ModuleVerification", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD one = 1;
    const LSTATUS status = RegSetValueExW(key, L"ModuleVerificationMode", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&one), sizeof(one));
    RegCloseKey(key);
    // The audit reads its switch once per process.
    return status == ERROR_SUCCESS && Vek::internal::ModuleVerificationLog::process().mode() !=
                                          Vek::internal::ModuleVerificationMode::Off;
}

// The audit reads its switch once per process: its test runs in a process of
// its own, where nothing read the switch before the test set it.
class StanlowImplAuditTest : public StanlowImplTest {};

TEST_F(StanlowImplAuditTest, SlowSubscribersAreAuditedAndReported) {
    ASSERT_TRUE(switchAuditOn()) << "the audit switch was read as off earlier in this process";
    struct Case {
        const char* name;
        const wchar_t* module;
        uint64_t takes;
        bool audited;
        bool warned;
    };
    const Case cases[] = {
        {"1200 ms", L"Slow1200.dll", 1200, true, false},
        {"5000 ms", L"Slow5000.dll", 5000, true, true},
        {"supervisor, 1200 ms", L"Pellrow.dll", 1200, false, false},
    };
    // The analytics events go to the telemetry stand-in, which writes what it
    // received into a file of the test's.
    const std::string recordFile = Testing::rootFolder() + "/telemetry-slow-subscribers.bin";
    std::remove(recordFile.c_str());
    ::setenv(kRecordFileVariable, recordFile.c_str(), 1);
    ASSERT_EQ(ERROR_SUCCESS,
              TelemetryTesting::registerServer(CLSID_TelemetryServer, TelemetryTesting::standInPath()));
    PlatformClockSetManual(TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring messageName = std::wstring(L"Slow.") + c.module;
        Recorder after;
        const uint64_t takes = c.takes;
        ASSERT_NE(0, engine->subscribe(
                         messageName,
                         [takes](const std::shared_ptr<Message>&) {
                             PlatformClockAdvance(takes); // the call "takes" this long
                             return 0u;
                         },
                         c.module));
        // Runs after the slow one's checks: delivery is sequential.
        ASSERT_NE(0, engine->subscribe(messageName, recordAs(after, L"after"), L"Test.dll"));
        ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(messageName));
        ASSERT_TRUE(after.waitFor(1));

        const std::wstring warning = L"Prolonged Callback Message Name: " + messageName + L" Module: " +
                                     c.module + L" Time: " + std::to_wstring(c.takes) + L" ms";
        EXPECT_EQ(c.warned, logs.contains(warning));
        std::string narrowModule;
        for (const wchar_t* p = c.module; *p != 0; ++p) {
            narrowModule += static_cast<char>(*p);
        }
        const std::string record = "Prolonged callback," + narrowModule + ",,Slow." + narrowModule + ",," +
                                   std::to_string(c.takes) + ",";
        EXPECT_EQ(c.audited, readNormalAudit().find(record) != std::string::npos) << readNormalAudit();
    }
    ASSERT_TRUE(Testing::waitUntil([] { return Brevant::internal::runningReportThreads() == 0; }));
    // Only the 5000 ms call raised the event. The recorders' own calls are
    // left out: the test goes on while one still runs, so the next case's
    // advance of the process's clock may fall inside it.
    EXPECT_EQ((std::vector<std::wstring>{L"Slow.Slow5000.dll"}),
              prolongedCallbackLabels(recordFile, L"Test.dll"));
    TelemetryTesting::unregisterServer(CLSID_TelemetryServer);
    ::unsetenv(kRecordFileVariable);
}

// Publishers racing stop: every publish that answered success is delivered,
// every other one was refused; nothing is dropped behind a success.
TEST_F(StanlowImplTest, PublishRacingStopIsNeverLostBehindSuccess) {
    std::atomic<int> delivered{0};
    ASSERT_NE(0, engine->subscribe(
                     L"Race",
                     [&](const std::shared_ptr<Message>&) {
                         delivered.fetch_add(1);
                         return 0u;
                     },
                     L"Test.dll"));
    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
    Testing::Counter running;
    std::vector<std::thread> publishers;
    for (int index = 0; index < 4; ++index) {
        publishers.emplace_back([&] {
            running.add();
            for (;;) {
                const uint32_t status = engine->publish(Message::create(L"Race", L"p", L""), false);
                if (status != MODULE_STATUS_SUCCESS) {
                    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, status);
                    refused = true;
                    return;
                }
                accepted.fetch_add(1);
            }
        });
    }
    // Churn subscriptions meanwhile.
    std::thread churn([&] {
        for (int index = 0; index < 200 && !refused.load(); ++index) {
            const int32_t id = engine->subscribeFilter(
                L"Ra.*", [](const std::shared_ptr<Message>&) { return 0u; }, L"Churn.dll");
            engine->unsubscribe(id);
        }
    });
    // Stop comes while deliveries flow; the threads are joined whatever
    // happened, so a failure here is reported, never a crash.
    EXPECT_TRUE(running.waitFor(4));
    EXPECT_TRUE(Testing::waitUntil([&] { return delivered.load() > 0 && accepted.load() > 100; },
                                   std::chrono::seconds(30)));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, engine->stop());
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    churn.join();
    engine.reset();
    EXPECT_EQ(accepted.load(), delivered.load());
}

} // namespace
