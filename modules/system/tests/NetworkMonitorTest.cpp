/*
 * Tests the network monitor's thread over a fake manager. The first reading is cached without a
 * callback. Every later event calls back with the old and new status. A change between that
 * reading and the advise is reported once. Each failing setup step ends the thread with its own
 * log text. stop() unadvises and silences the shared handler. The fixture records callbacks under
 * a mutex and signals a condition variable, so a test can wait for calls made on another thread
 * and then read a copy of them.
 */
#include "modules/system/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/system/tests/FakeNetworkList.h"
#include "testing/LogCapture.h"

namespace {

using Brevant::NetworkStatus;
using NetworkFakes::FakeCom;
using NetworkFakes::FakeNetworkList;
using Pair = std::pair<NetworkStatus, NetworkStatus>;

// Compares whole lines, so a line that only contains the text does not count.
bool hasLine(const Testing::LogCapture& log, const std::wstring& text) {
    for (const auto& line : log.lines()) {
        if (line.text == text) {
            return true;
        }
    }
    return false;
}

// The monitor over the fake manager (see FakeNetworkList.h for why a fake),
// made as the system monitor makes it: no wrapper, so the monitor thread
// creates the manager and the network API makes one per question.
class NetworkMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<Brevant::NetworkMonitor> makeMonitor() {
        // The handler is kept in the fixture so a test can still call it after the monitor has
        // stopped.
        auto monitor = std::make_unique<Brevant::NetworkMonitor>(handler, nullptr, nullptr, com);
        monitor->setCallback([this](NetworkStatus oldStatus, NetworkStatus newStatus) {
            {
                std::lock_guard lock(mutex);
                calls.emplace_back(oldStatus, newStatus);
            }
            // Notifies after the lock is released, so a woken waiter can take the mutex and find
            // the new entry.
            called.notify_all();
        });
        return monitor;
    }
    std::vector<Pair> recorded() {
        std::lock_guard lock(mutex);
        // Returns a copy taken under the lock, so a check never reads the vector while a callback
        // appends to it.
        return calls;
    }
    // Waits until `count` calls came; false past the deadline.
    bool waitForCalls(size_t count) {
        std::unique_lock lock(mutex);
        // The predicate is checked first, so a count already reached answers true at once;
        // spurious wakeups check it again.
        return called.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= count; });
    }

    Testing::LogCapture log;
    FakeNetworkList list;
    std::shared_ptr<FakeCom> com = std::make_shared<FakeCom>(list);
    std::shared_ptr<Brevant::NetworkEventHandler> handler = std::make_shared<Brevant::NetworkEventHandler>();
    std::mutex mutex;
    std::condition_variable called;
    std::vector<Pair> calls;
};

// The network API over the fake manager, with the machine's connectivity
// turning right after its first answer: the monitor's first reading. Between
// that reading and the advise no source raises an event, and no real one can
// be made to change in that window on demand.
class TurningAfterFirstAnswer : public Vek::NetworkAPI {
public:
    TurningAfterFirstAnswer(FakeNetworkList& list, std::shared_ptr<Vek::ComAPI> com)
        : Vek::NetworkAPI(nullptr, std::move(com)), m_list(list) {}
    NetworkStatus isConnected() override {
        const NetworkStatus status = Vek::NetworkAPI::isConnected();
        // True only on the first call. With internet true, the first answer is Connected, the list
        // then turns to false, and every later question answers Disconnected.
        if (m_answers++ == 0) {
            m_list.internet = !m_list.internet;
        }
        return status;
    }

private:
    FakeNetworkList& m_list;
    std::atomic<int> m_answers{0};
};

TEST_F(NetworkMonitorTest, FirstStatusIsCachedWithoutCallingBack) {
    list.internet = true;
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->start());
    // Waiting for the advise means the first reading has been taken and cached before getStatus is
    // asked.
    ASSERT_TRUE(list.waitAdvised());

    EXPECT_EQ(monitor->getStatus(), NetworkStatus::Connected);
    EXPECT_TRUE(recorded().empty());
    // Every test here expects stop() to answer false, whether the thread ran to its end or failed.
    EXPECT_FALSE(monitor->stop());
    // Exactly one unadvise for the one advise: the stop undid the subscription.
    EXPECT_EQ(list.unadvises(), 1);
    EXPECT_EQ(list.outstanding(), 0);
}

TEST_F(NetworkMonitorTest, AChangeBeforeTheAdviseIsReportedOnceAndCached) {
    struct Case {
        const char* name;
        bool internetFirst;
        Pair change;
    };
    const Case cases[] = {
        {"lost", true, {NetworkStatus::Connected, NetworkStatus::Disconnected}},
        {"found", false, {NetworkStatus::Disconnected, NetworkStatus::Connected}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case keeps advise and reference counts from carrying over from
        // the other case.
        FakeNetworkList turning;
        turning.internet = c.internetFirst;
        auto turningCom = std::make_shared<FakeCom>(turning);
        {
            std::lock_guard lock(mutex);
            // Empties calls left by the previous case, so the check afterwards sees only this one.
            calls.clear();
        }
        {
            Brevant::NetworkMonitor monitor(
                handler, nullptr, std::make_shared<TurningAfterFirstAnswer>(turning, turningCom), turningCom);
            monitor.setCallback([this](NetworkStatus oldStatus, NetworkStatus newStatus) {
                {
                    std::lock_guard lock(mutex);
                    calls.emplace_back(oldStatus, newStatus);
                }
                called.notify_all();
            });
            ASSERT_TRUE(monitor.start());
            ASSERT_TRUE(turning.waitAdvised());
            EXPECT_TRUE(waitForCalls(1)) << "no event came for the change";
            // The stop joins the thread that cached the status.
            EXPECT_FALSE(monitor.stop());
            // Read after the join, so it sees the status the thread cached last, with nothing left
            // to race it.
            EXPECT_EQ(monitor.getStatus(), c.change.second);
        }
        // Exactly one entry: the change was reported once and not again by a later reading.
        EXPECT_EQ(recorded(), std::vector<Pair>{c.change});
        EXPECT_EQ(turning.outstanding(), 0);
    }
}

// Whoever hears of a change and asks at once is answered the new status: the
// callback sees it as the cached one already, for an event and for a change
// found once the monitor listens.
TEST_F(NetworkMonitorTest, AReportedChangeIsTheStatusAnsweredFromThen) {
    // false fires an event after the advise; true lets TurningAfterFirstAnswer change the status
    // before the advise.
    for (const bool beforeAdvise : {false, true}) {
        SCOPED_TRACE(beforeAdvise ? "change before the advise" : "event");
        FakeNetworkList changing;
        changing.internet = true;
        auto changingCom = std::make_shared<FakeCom>(changing);
        {
            std::lock_guard lock(mutex);
            calls.clear();
        }
        Brevant::NetworkMonitor monitor(
            std::make_shared<Brevant::NetworkEventHandler>(), nullptr,
            beforeAdvise ? std::make_shared<TurningAfterFirstAnswer>(changing, changingCom) : nullptr,
            changingCom);
        // Records (answered during the report, reported).
        monitor.setCallback([this, &monitor](NetworkStatus, NetworkStatus newStatus) {
            {
                std::lock_guard lock(mutex);
                // Asking getStatus inside the callback and getting Disconnected shows the cache
                // was updated before the report.
                calls.emplace_back(monitor.getStatus(), newStatus);
            }
            called.notify_all();
        });
        ASSERT_TRUE(monitor.start());
        ASSERT_TRUE(changing.waitAdvised());
        if (!beforeAdvise) {
            // Turned before the fire, so the question the event triggers finds Disconnected.
            changing.internet = false;
            ASSERT_TRUE(changing.fire());
        }
        ASSERT_TRUE(waitForCalls(1));
        EXPECT_FALSE(monitor.stop());
        EXPECT_EQ(recorded(),
                  (std::vector<Pair>{{NetworkStatus::Disconnected, NetworkStatus::Disconnected}}));
    }
}

TEST_F(NetworkMonitorTest, EveryEventCallsBackAlsoWhenTheStatusStays) {
    list.internet = true;
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->start());
    ASSERT_TRUE(list.waitAdvised());

    // The status is unchanged here and a call still comes, as (Connected, Connected).
    ASSERT_TRUE(list.fire());
    list.internet = false;
    ASSERT_TRUE(list.fire());

    EXPECT_EQ(recorded(), (std::vector<Pair>{{NetworkStatus::Connected, NetworkStatus::Connected},
                                             {NetworkStatus::Connected, NetworkStatus::Disconnected}}));
    EXPECT_EQ(monitor->getStatus(), NetworkStatus::Disconnected);
}

TEST_F(NetworkMonitorTest, StopUnadvisesAndSilencesTheHandler) {
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->start());
    ASSERT_TRUE(list.waitAdvised());
    EXPECT_FALSE(monitor->stop());

    EXPECT_EQ(list.unadvises(), 1);
    // fire() answers false once nothing is advised, so no event reaches the monitor.
    EXPECT_FALSE(list.fire());
    // The handler is shared and may outlive the monitor: it calls nobody now.
    handler->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(list.outstanding(), 0);
}

TEST_F(NetworkMonitorTest, RepeatApartmentEntryKeepsTheMonitorFromRunning) {
    // S_FALSE is what COM answers when the thread had already entered its apartment; the monitor
    // treats it as a failure.
    com->initializeResult = S_FALSE;
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->start());
    EXPECT_FALSE(monitor->stop());

    EXPECT_TRUE(hasLine(log, L"Network Monitor - could not initialize COM"));
    // No creation and no advise: the thread gave up before both.
    EXPECT_EQ(com->creations.load(), 0);
    EXPECT_EQ(list.advises(), 0);
    // Unknown because no reading was ever taken.
    EXPECT_EQ(monitor->getStatus(), NetworkStatus::Unknown);
}

TEST_F(NetworkMonitorTest, EachFailingStepEndsTheThreadWithItsText) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer.
        void (*arrange)(FakeNetworkList&, FakeCom&);
        const wchar_t* text;
        NetworkStatus status;
    };
    // The expected statuses place the first reading: failures up to the manager interface leave
    // Unknown, while failures from the container query on leave Connected, so a reading happened
    // before them.
    const Case cases[] = {
        {"creation fails", [](FakeNetworkList&, FakeCom& c) { c.createResult = REGDB_E_CLASSNOTREG; },
         L"Network Monitor - COM instance not created", NetworkStatus::Unknown},
        {"manager interface refused", [](FakeNetworkList& l, FakeCom&) { l.refuseManager = true; },
         L"Network Monitor - COM failed to query INetworkListManager interface", NetworkStatus::Unknown},
        {"container refused", [](FakeNetworkList& l, FakeCom&) { l.refuseContainer = true; },
         L"Network Monitor - COM failed to query IConnectionPointContainer interface",
         NetworkStatus::Connected},
        {"no connection point", [](FakeNetworkList& l, FakeCom&) { l.noConnectionPoint = true; },
         L"Network Monitor - COM failed to query INetworkListManager interface", NetworkStatus::Connected},
        {"advise refused", [](FakeNetworkList& l, FakeCom&) { l.refuseAdvise = true; },
         L"Network Monitor - Failed to advise NetworkEventHandler", NetworkStatus::Connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        FakeNetworkList failing;
        failing.internet = true;
        auto failingCom = std::make_shared<FakeCom>(failing);
        c.arrange(failing, *failingCom);
        std::vector<Pair> seen;
        {
            Brevant::NetworkMonitor monitor(nullptr, nullptr, nullptr, failingCom);
            monitor.setCallback([&seen](NetworkStatus o, NetworkStatus n) { seen.emplace_back(o, n); });
            ASSERT_TRUE(monitor.start());
            EXPECT_FALSE(monitor.stop());

            // Every failure is logged as the thread's failure line followed by the text of its
            // step.
            EXPECT_TRUE(hasLine(log, std::wstring(L"Network networkMonitor thread failed. what: ") + c.text));
            EXPECT_EQ(monitor.getStatus(), c.status);
            // Nothing stays advised after a failure, so no event can arrive.
            EXPECT_FALSE(failing.fire());
        }
        // Checked after the monitor is destroyed: no failure path called back, not even later.
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(failing.outstanding(), 0);
    }
}

TEST_F(NetworkMonitorTest, StopRightAfterStartEndsTheThread) {
    // Twenty rounds vary how far the thread gets before stop(); in each, advises must equal
    // unadvises, whether the advise happened or not.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto monitor = makeMonitor();
        ASSERT_TRUE(monitor->start());
        EXPECT_FALSE(monitor->stop());
        EXPECT_EQ(list.advises(), list.unadvises());
    }
    // Checked once, over all rounds, on the fixture's shared manager.
    EXPECT_EQ(list.outstanding(), 0);
}

TEST_F(NetworkMonitorTest, StartsOnlyOnce) {
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->start());
    ASSERT_TRUE(list.waitAdvised());
    // A second start while running answers false and does not advise again.
    EXPECT_FALSE(monitor->start());
    EXPECT_FALSE(monitor->stop());
    EXPECT_EQ(list.advises(), 1);
}

} // namespace
