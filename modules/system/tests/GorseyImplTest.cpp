// The system monitor module over a recording bus: the boot delay and its
// registry values, the boot-delay and first-run delay threads, the six
// requests and the connectivity changes. The registry store, the first-run
// marker and the first-run status are real; the timer seam, connectivity and
// the Wi-Fi interface are scripted (GorseyFakes.h).
#include "modules/system/GorseyImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "busclient/StanlowClient.h"
#include "busclient/StanlowShimImpl.h"
#include "busclient/tests/RecordingBus.h"
#include "modulebase/tests/RecordingHost.h"
#include "modules/system/tests/GorseyFakes.h"
#include "modules/system/tests/GorseyTestSupport.h"
#include "testing/LogCapture.h"
#include "win32/Clock.h"
#include "win32/FirstRun.h"

namespace {

using Brevant::GorseyImpl;
using Brevant::Message;
using GorseyTesting::FakeTimer;
using GorseyTesting::ProductOSInfo;
using GorseyTesting::RecordingStanlow;
using GorseyTesting::ScriptedNetwork;
using GorseyTesting::ScriptedWlan;
using namespace std::chrono_literals;

// Read before `kOverrideKey` in the boot-delay lookup. When this key holds a value, that value
// decides the delay, even when it is 0.
const std::wstring kDelayKey = GorseyImpl::kDelayBootKey;
const std::wstring kOverrideKey = GorseyImpl::overrideDelayBootKey();
// Only the RetailDemoMode value under this key is written and deleted by the tests. The key itself
// is left in place.
constexpr const wchar_t* kRetailKey = L"Software\\Ostrel\\Tessaril";

// Keeps a shared handle to each fake, so a test can script the timer, connectivity, Wi-Fi and bus
// after the module has been built.
struct Rig {
    std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
    std::shared_ptr<ScriptedNetwork> network = std::make_shared<ScriptedNetwork>();
    std::shared_ptr<ScriptedWlan> wlanSeam = std::make_shared<ScriptedWlan>();
    std::shared_ptr<RecordingStanlow> bus = std::make_shared<RecordingStanlow>();
    ModuleBaseTesting::Host host;
    std::unique_ptr<GorseyImpl> module;

    // Product 11 is the default. A null `timerSeam` or `oobe` falls back to the rig's FakeTimer or
    // to a real OOBEStatus, so a test can swap in the runtime timer or a first-run status of its
    // own.
    explicit Rig(DWORD product = 11, std::shared_ptr<Brevant::TimerAPI> timerSeam = nullptr,
                 std::shared_ptr<Brevant::OOBEStatus> oobe = nullptr) {
        // The Wi-Fi messages go through a client of their own; here it
        // reaches a recording bus table instead of the bus library.
        auto wlanBus = std::make_shared<Brevant::StanlowClient>(
            std::make_shared<Brevant::StanlowShimImpl>(RecordingBus::handle(), RecordingBus::table()));
        // The same product info feeds both the first-run status and the retail info. With product
        // 10, the retail request answers Disabled even where product 11 throws on the same
        // registry value.
        auto os = std::make_shared<ProductOSInfo>(product);
        module = std::make_unique<GorseyImpl>(
            nullptr, timerSeam ? timerSeam : timer, network,
            oobe ? oobe : std::make_shared<Brevant::OOBEStatus>(nullptr, nullptr, nullptr, os),
            std::make_shared<Vek::RetailInfo>(os),
            std::make_shared<Vek::WLanNotifications>(wlanSeam, wlanBus));
        // Only the base part is initialized here. Each test calls initialize() and start() itself,
        // so subscriptions and threads are created under the test's own control.
        EXPECT_EQ(module->baseInitialize(
                      L"Gorsey", L"", {},
                      std::make_shared<Brevant::internal::PellrowShim>(&host, ModuleBaseTesting::hostUnload),
                      bus),
                  MODULE_STATUS_SUCCESS);
    }
    // Every rig is stopped and uninitialized, including rigs left waiting at the end of a loop
    // pass. A second stop is harmless (see the timer test).
    ~Rig() {
        module->stop();
        module->uninitialize();
    }
    // Sends `name` as a request (a bus request when `asRequest`, else a
    // plain message) and returns the handler's status.
    uint32_t ask(const std::wstring& name, bool asRequest = true) {
        auto message = Message::create(name, L"Asker", L"");
        // The flag alone decides whether the answer is published as a reply. The requests test
        // checks both forms.
        if (asRequest) {
            message->getHeader()->setFlag(Brevant::kRequestFlag);
        }
        return bus->deliver(message);
    }
    // Gives an empty name when nothing was published, so a comparison fails cleanly instead of
    // reading past the end.
    std::wstring lastName() {
        auto seen = bus->published();
        return seen.empty() ? std::wstring() : seen.back().name;
    }
};

class GorseyImplTest : public ::testing::Test {
protected:
    // Each test starts and ends with the delay keys, the first-run key and the retail value
    // removed. The registry store is real and shared between tests.
    void SetUp() override { clean(); }
    void TearDown() override {
        clean();
        // Later tests get the real clock back after tests that switched it to manual mode.
        PlatformClockSetManual(FALSE);
    }
    static void clean() {
        GorseyTesting::deleteTree(kDelayKey.c_str());
        GorseyTesting::deleteTree(L"Software\\Ostrel\\Plov");
        GorseyTesting::deleteTree(TESSARIL_FIRST_RUN_KEY);
        GorseyTesting::deleteValue(kRetailKey, L"RetailDemoMode");
    }
    // ASSERT inside this helper returns only from the helper. The calling test keeps running after
    // a failed write.
    static void setBootDelay(DWORD milliseconds) {
        ASSERT_EQ(GorseyTesting::setDword(kDelayKey.c_str(), GorseyImpl::kBootDelayValue, milliseconds), 0u);
    }
};

// Traced from the cases: with no key, 3 or more processors give 60000 and 2 or fewer give 90000. A
// 0 in the first key uses the processor default and ignores the override. Values up to 120000 are
// taken as set. 120001 gives 90000 even with 4 processors.
TEST_F(GorseyImplTest, TheBootDelayComesFromEitherKeyOrFromTheProcessorCount) {
    struct Case {
        const char* name;
        // A negative value means the value is not written at all.
        long first;    // -1: absent
        long override; // -1: absent
        DWORD processors;
        DWORD expected;
        // Logged when the first key cannot be read. The second warning is logged when the override
        // cannot be read either.
        bool firstWarning;
        bool secondWarning;
    };
    const Case cases[] = {
        {"nothing, 3 processors", -1, -1, 3, 60000, true, true},
        {"nothing, 2 processors", -1, -1, 2, 90000, true, true},
        {"0, 1 processor", 0, -1, 1, 90000, false, false},
        {"0, 3 processors", 0, 5000, 3, 60000, false, false},
        {"only the override", -1, 5000, 4, 5000, true, false},
        {"120000", 120000, -1, 4, 120000, false, false},
        {"120001", 120001, -1, 4, 90000, false, false},
        {"1", 1, -1, 4, 1, false, false},
        {"the first key wins", 7000, 5000, 4, 7000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share the registry, so each one starts from no keys.
        clean();
        if (c.first >= 0) {
            setBootDelay(static_cast<DWORD>(c.first));
        }
        if (c.override >= 0) {
            ASSERT_EQ(GorseyTesting::setDword(kOverrideKey.c_str(), GorseyImpl::kBootDelayValue,
                                              static_cast<DWORD>(c.override)),
                      0u);
        }
        Rig rig;
        // Set after the module is built, so GetBootDelayTime must read the processor count when it
        // is called.
        rig.timer->processors = c.processors;
        Testing::LogCapture capture;
        EXPECT_EQ(rig.module->GetBootDelayTime(), c.expected);
        EXPECT_EQ(capture.contains(
                      L"Failed to read delayload reg key from Tessaril going to read Plov. Error Code: "),
                  c.firstWarning);
        EXPECT_EQ(capture.contains(L"Failed to read Plov delay load reg. going to use default. Error: "),
                  c.secondWarning);
    }
}

// The second subscription is refused. The expected list shows that initialize stops there, and the
// log prints the same status in decimal.
TEST_F(GorseyImplTest, ASubscriptionThatFailsEndsInitializeWithTheBusStatus) {
    Rig rig;
    rig.bus->refuse = L"Gorsey.Get.NetworkStatus";
    rig.bus->refusal = 0x80000011;
    Testing::LogCapture capture;
    EXPECT_EQ(rig.module->initialize(), 0x80000011u);
    EXPECT_TRUE(
        capture.contains(L"Unable to subscribe to message Gorsey.Get.NetworkStatus : returning 2147483665."));
    const std::vector<std::wstring> expected = {L"Gorsey.Get.DelayStart.Status", L"Gorsey.Get.NetworkStatus"};
    EXPECT_EQ(rig.bus->subscribed(), expected);
}

TEST_F(GorseyImplTest, AServiceStartedAfterTheBootDelayPublishesPassedAtOnce) {
    setBootDelay(5000);
    Rig rig;
    // With `tick` equal to the 5000 ms delay, nothing is left to wait for. No timer is set, and
    // Passed is published as soon as start runs.
    rig.timer->tick = 5000;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    const std::vector<std::wstring> subscribed = {
        L"Gorsey.Get.DelayStart.Status", L"Gorsey.Get.NetworkStatus",     L"Gorsey.Get.Oobe.Status",
        L"Gorsey.Get.OobeDelay.Status",  L"Gorsey.Get.RetailMode.Status", L"Gorsey.WiFiStatus.Query"};
    EXPECT_EQ(rig.bus->subscribed(), subscribed);
    ASSERT_EQ(rig.module->start(), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.DelayStart.Status.Passed"));
    EXPECT_TRUE(rig.module->delayPassed());
    EXPECT_TRUE(rig.timer->dueTimes().empty());
    EXPECT_EQ(rig.ask(L"Gorsey.Get.DelayStart.Status"), 0u);
    const auto seen = rig.bus->published();
    // The first Passed comes from start and is not a reply. The second answers the request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].reply);
    EXPECT_TRUE(seen[1].reply);
    for (const auto& s : seen) {
        EXPECT_EQ(s.name, L"Gorsey.DelayStart.Status.Passed");
        EXPECT_EQ(s.publisher, L"Gorsey");
        EXPECT_EQ(s.body, L"");
    }
    ASSERT_EQ(rig.module->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(rig.timer->allClosedOnce());
    ASSERT_EQ(rig.module->uninitialize(), MODULE_STATUS_SUCCESS);
    // Uninitialize removes the same six subscriptions, in the order they were made.
    EXPECT_EQ(rig.bus->unsubscribed(), subscribed);
}

// With tick 1000 and a 5000 ms delay, 4000 ms remain. The timer is set to -4000 * 10000, a
// relative due time in 100-ns units.
TEST_F(GorseyImplTest, TheBootDelayTimerPublishesPassedOnceAndTheExitEventNothing) {
    for (const bool fire : {true, false}) {
        SCOPED_TRACE(fire ? "timer" : "exit");
        setBootDelay(5000);
        Rig rig;
        rig.timer->tick = 1000;
        ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
        // Created before start, so log lines written by the delay thread are caught.
        Testing::LogCapture capture;
        ASSERT_EQ(rig.module->start(), MODULE_STATUS_SUCCESS);
        ASSERT_TRUE(rig.timer->waitForWaiter());
        EXPECT_EQ(rig.timer->dueTimes(), std::vector<int64_t>{-4000LL * 10000});
        rig.ask(L"Gorsey.Get.DelayStart.Status");
        EXPECT_EQ(rig.lastName(), L"Gorsey.DelayStart.Status.Pending");
        rig.bus->clear();
        if (fire) {
            ASSERT_TRUE(rig.timer->fireTimer());
            ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.DelayStart.Status.Passed"));
            EXPECT_TRUE(capture.contains(L"Received boot delay timer event"));
        }
        rig.module->stop();
        // The bus was cleared after the Pending reply, so only the timer's Passed is counted.
        EXPECT_EQ(rig.bus->names().size(), fire ? 1u : 0u);
        EXPECT_EQ(rig.module->delayPassed(), fire);
        // Without the timer, stop signals the exit event. The thread ends without publishing, and
        // delayPassed stays false.
        EXPECT_EQ(capture.contains(L"Received exit event."), !fire);
        EXPECT_TRUE(rig.timer->allClosedOnce());
        rig.module->stop();
        EXPECT_TRUE(rig.timer->allClosedOnce()) << "a second stop closes nothing again";
    }
}

// In each case the thread logs the failing call with the fake's error code. It then waits on the
// process clock, where stop or a 4000 ms advance ends the wait.
TEST_F(GorseyImplTest, ATimerOrEventThatFailsStillLetsTheDelayPassOnTheProcessClock) {
    struct Case {
        const char* name;
        void (*arrange)(FakeTimer&);
        const wchar_t* log;
    };
    const Case cases[] = {
        {"timer not made", [](FakeTimer& t) { t.failCreateTimer = true; },
         L"Failed to call CreateWaitableTimer, error = 8"},
        {"event not made", [](FakeTimer& t) { t.failCreateEvent = true; },
         L"Failed to call CreateEvent, error = 8"},
        {"timer not set", [](FakeTimer& t) { t.failSetTimer = true; },
         L"Failed to call SetWaitableTimer, seconds= 4000, error code = 6 Returining."},
    };
    // The process clock moves only through PlatformClockAdvance. TearDown restores the real clock.
    PlatformClockSetManual(TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool stopFirst : {false, true}) {
            setBootDelay(5000);
            Rig rig;
            rig.timer->tick = 1000;
            c.arrange(*rig.timer);
            ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
            Testing::LogCapture capture;
            ASSERT_EQ(rig.module->start(), MODULE_STATUS_SUCCESS);
            ASSERT_TRUE(capture.waitFor(c.log));
            // Waits until the thread is blocked on the manual clock. An advance made earlier would
            // not count toward its 1000 + 4000 ms deadline.
            ASSERT_TRUE(
                Platform::Clock::Detail::waitForRegisteredWait(rig.timer->waitForTickThread(), 10000));
            EXPECT_TRUE(rig.bus->names().empty());
            if (stopFirst) {
                rig.module->stop();
                EXPECT_TRUE(rig.bus->names().empty()) << "stop ends the wait without publishing";
            } else {
                ASSERT_TRUE(PlatformClockAdvance(4000));
                ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.DelayStart.Status.Passed"));
                EXPECT_TRUE(rig.module->delayPassed());
                rig.module->stop();
            }
            EXPECT_TRUE(rig.timer->allClosedOnce());
        }
    }
}

// All nine transitions among statuses 0, 1 and 2 are tried. Only 0 to 1 (Connected, then
// Reconnected) and 1 to 0 (Disconnected) publish. Changes to the same status, or to and from 2,
// publish nothing.
TEST_F(GorseyImplTest, OnlyConnectingAndDisconnectingArePublished) {
    Rig rig;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    // Initialize is what hands the module's change handler to the scripted network.
    ASSERT_TRUE(rig.network->callback);
    for (uint32_t from = 0; from < 3; ++from) {
        for (uint32_t to = 0; to < 3; ++to) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            rig.bus->clear();
            rig.network->callback(static_cast<Brevant::NetworkStatus>(from),
                                  static_cast<Brevant::NetworkStatus>(to));
            std::vector<std::wstring> expected;
            if (from == 0 && to == 1) {
                expected = {L"Gorsey.NetworkStatus.Connected", L"Gorsey.NetworkStatus.Reconnected"};
            } else if (from == 1 && to == 0) {
                expected = {L"Gorsey.NetworkStatus.Disconnected"};
            }
            EXPECT_EQ(rig.bus->names(), expected);
        }
    }
}

// The cases share one rig and run in order, so an arrange step such as setting RetailDemoMode to 0
// stays in effect for later cases. start is never called, so the boot delay stays Pending.
TEST_F(GorseyImplTest, TheRequestsAreAnsweredWithTheirReplyNames) {
    ASSERT_EQ(GorseyTesting::setDword(kRetailKey, L"RetailDemoMode", 1), 0u);
    Rig rig;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const wchar_t* request;
        const wchar_t* reply;
        std::wstring body;
    };
    const Case cases[] = {
        {"delay pending", [] {}, L"Gorsey.Get.DelayStart.Status", L"Gorsey.DelayStart.Status.Pending", L""},
        {"connected", [&] { rig.network->status = 1; }, L"Gorsey.Get.NetworkStatus",
         L"Gorsey.NetworkStatus.Connected", L""},
        {"disconnected", [&] { rig.network->status = 0; }, L"Gorsey.Get.NetworkStatus",
         L"Gorsey.NetworkStatus.Disconnected", L""},
        {"unknown", [&] { rig.network->status = 2; }, L"Gorsey.Get.NetworkStatus",
         L"Gorsey.NetworkStatus.Unknown", L""},
        {"first run over", [] {}, L"Gorsey.Get.Oobe.Status", L"Gorsey.Oobe.Status.Completed", L""},
        {"first-run delay over", [] {}, L"Gorsey.Get.OobeDelay.Status", L"Gorsey.Oobe.Status.DelayCompleted",
         L""},
        {"retail on", [] {}, L"Gorsey.Get.RetailMode.Status", L"Gorsey.RetailMode.Enabled", L""},
        {"retail off", [] { GorseyTesting::setDword(kRetailKey, L"RetailDemoMode", 0); },
         L"Gorsey.Get.RetailMode.Status", L"Gorsey.RetailMode.Disabled", L""},
        {"Wi-Fi connected", [&] { rig.wlanSeam->connected = true; }, L"Gorsey.WiFiStatus.Query",
         L"Gorsey.WiFiStatus.Response.Connected",
         L"{\"InterfaceGUID\":\"{12345678-9ABC-DEF0-0123-456789ABCDEF}\"}"},
        {"Wi-Fi not connected", [&] { rig.wlanSeam->connected = false; }, L"Gorsey.WiFiStatus.Query",
         L"Gorsey.WiFiStatus.Response.Disconnected", L"{\"InterfaceGUID\":\"\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        for (const bool asRequest : {true, false}) {
            rig.bus->clear();
            EXPECT_EQ(rig.ask(c.request, asRequest), 0u);
            const auto seen = rig.bus->published();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].name, c.reply);
            EXPECT_EQ(seen[0].publisher, L"Gorsey");
            EXPECT_EQ(seen[0].body, c.body);
            // A message without the request flag gets the same reply name, published as a plain
            // message.
            EXPECT_EQ(seen[0].reply, asRequest) << "a plain query gets a plain answer";
        }
    }
    // A failing publish is the handler's result.
    rig.bus->publishAnswer = 0x80000002;
    EXPECT_EQ(rig.ask(L"Gorsey.Get.DelayStart.Status"), 0x80000002u);
}

// A string value where a number is read makes the retail lookup throw. The exception leaves
// deliver, and nothing is published.
TEST_F(GorseyImplTest, ARetailModeThatCannotBeReadGetsNoReply) {
    ASSERT_EQ(GorseyTesting::setString(kRetailKey, L"RetailDemoMode", L"1"), 0u);
    Rig rig;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    EXPECT_THROW(rig.ask(L"Gorsey.Get.RetailMode.Status"), Vek::RetailInfoError);
    EXPECT_TRUE(rig.bus->published().empty());
    // A second rig runs beside the first and reads the same registry value. Product 10 answers
    // Disabled without throwing.
    Rig older(10);
    ASSERT_EQ(older.module->initialize(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(older.ask(L"Gorsey.Get.RetailMode.Status"), 0u);
    EXPECT_EQ(older.lastName(), L"Gorsey.RetailMode.Disabled");
}

// The first-run status with the wall clock set back by `setBack` (100-ns
// units) after the first run ended: the completion time then lies ahead of
// the clock. The process clock cannot be moved back.
class ClockSetBackOOBE : public Brevant::OOBEStatus {
public:
    // The three null arguments match those the rig passes for the real first-run status.
    explicit ClockSetBackOOBE(std::shared_ptr<OSInfo> os)
        : OOBEStatus(nullptr, nullptr, nullptr, std::move(os)) {}
    // Atomic because the test writes it while module threads may read it through
    // getCompletionTime.
    std::atomic<int64_t> setBack{0};
    int64_t getCompletionTime() override {
        const int64_t completion = OOBEStatus::getCompletionTime();
        // A zero completion time is passed on unchanged, so a first run that has not ended does
        // not appear to have ended at `setBack`.
        return completion != 0 ? completion + setBack.load() : 0;
    }
};

// Once the first-run delay has passed, a wall clock set back (as the network
// time does on a machine whose clock ran ahead) does not bring it back, nor
// keep the thread from announcing it.
TEST_F(GorseyImplTest, AWallClockSetBackDoesNotBringTheFirstRunDelayBack) {
    struct Case {
        const char* name;
        bool beforeTimer; // set back while the thread waits, else once it announced the end
    };
    const Case cases[] = {{"after the delay passed", false}, {"while the thread waits", true}};
    // Three hours in 100-ns units: 3 * 3600 * 10^7 = 108,000,000,000.
    constexpr int64_t kThreeHours = 3LL * 3600 * 10000000;
    PlatformClockSetManual(TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        setBootDelay(5000);
        // A value of 1 keeps the first run in progress. Writing 0 at the next step ends it while
        // the module runs.
        ASSERT_EQ(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 1), 0u);
        auto oobe = std::make_shared<ClockSetBackOOBE>(std::make_shared<ProductOSInfo>(11));
        Rig rig(11, nullptr, oobe);
        rig.timer->tick = 100000; // the boot delay is long past
        ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(rig.module->start(), MODULE_STATUS_SUCCESS);
        ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.DelayStart.Status.Passed"));
        ASSERT_EQ(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 0), 0u);
        ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.Oobe.Status.Completed"));
        // The first-run delay thread has set its timer, so the set-back in the `beforeTimer` case
        // lands while it waits.
        ASSERT_TRUE(rig.timer->waitForDueTimes(1));
        if (c.beforeTimer) {
            oobe->setBack = kThreeHours;
        }
        ASSERT_TRUE(PlatformClockAdvance(5000));
        ASSERT_TRUE(rig.timer->fireTimer());
        // Three publications: Passed, Completed, then DelayCompleted.
        ASSERT_TRUE(rig.bus->waitForCount(3));
        EXPECT_EQ(rig.lastName(), L"Gorsey.Oobe.Status.DelayCompleted");
        // Applied in both cases, so the later request is answered with the completion time three
        // hours ahead of the wall clock.
        oobe->setBack = kThreeHours;
        rig.ask(L"Gorsey.Get.OobeDelay.Status");
        EXPECT_EQ(rig.lastName(), L"Gorsey.Oobe.Status.DelayCompleted");
    }
}

// The first run ends while the module runs: "Completed" at once, the delay
// in progress until one boot delay later. A boot delay under a second has
// passed at once (no wrap of the one second of slack).
TEST_F(GorseyImplTest, TheFirstRunDelayFollowsTheEndOfTheFirstRun) {
    struct Case {
        const char* name;
        DWORD bootDelay;
        bool failSetTimer;
        bool realTimer;
    };
    const Case cases[] = {
        {"timer", 5000, false, false},
        {"timer not set", 5000, true, false},
        {"500 ms", 500, false, false},
        // The runtime's own timers; the machine has run longer than the
        // boot delay, so only the first-run delay waits.
        {"real timer", 5000, false, true},
    };
    PlatformClockSetManual(TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        setBootDelay(c.bootDelay);
        ASSERT_EQ(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 1), 0u);
        // Null keeps the FakeTimer. The real TimerAPI leaves `rig.timer` unused except for the
        // tick value below.
        Rig rig(11, c.realTimer ? std::make_shared<Brevant::TimerAPI>() : nullptr);
        rig.timer->tick = 100000; // the boot delay is long past
        ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
        Testing::LogCapture capture;
        ASSERT_EQ(rig.module->start(), MODULE_STATUS_SUCCESS);
        ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.DelayStart.Status.Passed"));
        rig.ask(L"Gorsey.Get.Oobe.Status");
        EXPECT_EQ(rig.lastName(), L"Gorsey.Oobe.Status.InProgress");
        rig.ask(L"Gorsey.Get.OobeDelay.Status");
        EXPECT_EQ(rig.lastName(), L"Gorsey.Oobe.Status.DelayInProgress");
        // While the first-run key is 1, the delay status is in progress for that reason alone.
        EXPECT_TRUE(capture.contains(L"OOBE Delay has NOT passed because OOBE is not complete."));
        rig.bus->clear();
        // Set only now, so the failure hits the timer for the first-run delay. The boot delay had
        // already passed without one.
        rig.timer->failSetTimer = c.failSetTimer;

        ASSERT_EQ(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 0), 0u);
        ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.Oobe.Status.Completed"));
        // A delay under 1000 ms is reported as passed at once, even though the thread still logs a
        // 500 ms wait. The rig's destructor ends that wait.
        if (c.bootDelay < 1000) {
            rig.ask(L"Gorsey.Get.OobeDelay.Status");
            EXPECT_EQ(rig.lastName(), L"Gorsey.Oobe.Status.DelayCompleted");
            ASSERT_TRUE(capture.waitFor(L"OOBE Delay not complete, waiting for 500 ms"));
            ASSERT_TRUE(rig.timer->waitForWaiter());
            continue;
        }
        ASSERT_TRUE(capture.waitFor(L"OOBE Delay not complete, waiting for 5000 ms"));
        rig.ask(L"Gorsey.Get.OobeDelay.Status");
        EXPECT_EQ(rig.lastName(), L"Gorsey.Oobe.Status.DelayInProgress");
        // The 5000 ms left are reported in whole seconds.
        EXPECT_TRUE(capture.contains(L"OOBE Delay has NOT yet passed 5 seconds remaining."));
        rig.bus->clear();
        if (c.failSetTimer || c.realTimer) {
            if (c.failSetTimer) {
                ASSERT_TRUE(capture.waitFor(
                    L"Failed to call SetWaitableTimer, ms= 5000, error code = 6 Returining."));
            }
            // The thread is about to set its timer or wait on the clock; advance until it sees the deadline.
            for (int i = 0; i < 50 && !rig.bus->waitFor(L"Gorsey.Oobe.Status.DelayCompleted", 200ms); ++i) {
                ASSERT_TRUE(PlatformClockAdvance(5000));
            }
        } else {
            ASSERT_TRUE(rig.timer->waitForDueTimes(1));
            // The first-run delay is set as a relative due time: -5000 * 10000 in 100-ns units.
            EXPECT_EQ(rig.timer->dueTimes(), std::vector<int64_t>{-5000LL * 10000});
            ASSERT_TRUE(PlatformClockAdvance(5000));
            ASSERT_TRUE(rig.timer->fireTimer());
            EXPECT_TRUE(capture.waitFor(L"Received OOBE delay timer event"));
        }
        ASSERT_TRUE(rig.bus->waitFor(L"Gorsey.Oobe.Status.DelayCompleted"));
        EXPECT_TRUE(capture.contains(L"OOBE Delay has passed."));
        // When SetWaitableTimer fails, the delay ends on the clock path, so no timer event is
        // logged.
        EXPECT_EQ(capture.contains(L"Received OOBE delay timer event"), !c.failSetTimer);
        // The bus was cleared after Completed, so DelayCompleted is the only publication left.
        EXPECT_EQ(rig.bus->names(), std::vector<std::wstring>{L"Gorsey.Oobe.Status.DelayCompleted"});
    }
}

} // namespace
