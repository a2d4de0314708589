// The registration manager over the real bus engine of this process and the
// real module supervisor ("Pellrow.dll" loading ProbeModule.dll), with a bus
// client standing in for the system monitor: it answers the status inquiries
// with the names a test scripts, the way the system monitor answers them, or
// stays silent.
//
// Two seams are wrapped, each forwarding to the real part: the supervisor, to
// read the lists the manager hands it (the real one copies them and shows
// nothing) and to make it fail or act at a chosen point; the bus, to read
// what the manager published in order, so that a test can tell that nothing
// was published without waiting for an absence.
#include "registration/RegistrationManager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/PellrowClient.h"
#include "busclient/StanlowClient.h"
#include "registration/tests/BusStandIns.h"
#include "foundation/ModuleStatus.h"
#include "ipc/MessageHeader.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace {

using namespace std::chrono_literals;
using Brevant::Message;
using Brevant::ModuleDefinition;
using Brevant::PellrowModuleResult;
using Brevant::RegistrationManager;
using Brevant::SubscriptionDefinition;
using RegistrationTesting::Inbox;
using RegistrationTesting::MonitorStandIn;
using RegistrationTesting::RegistrationWatcher;
using RegistrationTesting::Seen;
using RegistrationTesting::seenOf;
using RegistrationTesting::SupervisorWrapper;

constexpr const wchar_t* kPassed = L"Gorsey.DelayStart.Status.Passed";
constexpr const wchar_t* kPending = L"Gorsey.DelayStart.Status.Pending";
// Answers to the first-run inquiry, which is the third answer of each script. Completed and
// Unknown both count as a finished first run, and InProgress does not. Completed and Unknown are
// also the names a held-back module is given as load triggers.
constexpr const wchar_t* kDelayCompleted = L"Gorsey.Oobe.Status.DelayCompleted";
constexpr const wchar_t* kDelayInProgress = L"Gorsey.Oobe.Status.DelayInProgress";
constexpr const wchar_t* kDelayUnknown = L"Gorsey.Oobe.Status.DelayUnknown";
// Plain first-run status names. InProgress is the second answer in the trigger cases, and Unknown
// is also handed on as a load trigger.
constexpr const wchar_t* kOobeCompleted = L"Gorsey.Oobe.Status.Completed";
constexpr const wchar_t* kOobeInProgress = L"Gorsey.Oobe.Status.InProgress";
constexpr const wchar_t* kOobeUnknown = L"Gorsey.Oobe.Status.Unknown";
// Inquiries the manager sends. After a list it publishes them plainly, and during start it sends
// them as requests with a timeout, as the silent-monitor test records.
constexpr const wchar_t* kGetDelayStart = L"Gorsey.Get.DelayStart.Status";
constexpr const wchar_t* kGetOobe = L"Gorsey.Get.Oobe.Status";
constexpr const wchar_t* kGetOobeDelay = L"Gorsey.Get.OobeDelay.Status";
// Announcements published with sender "TessarilService" and the module's name as payload: one per
// accepted or purged module.
constexpr const wchar_t* kRegistered = L"Gorsey.ModuleRegistration.Registered";
constexpr const wchar_t* kUnregistered = L"Gorsey.ModuleRegistration.Unregistered";

// Turns the UTF-8 strings the journal helpers and binFolder() give into the wide strings that
// ModuleDefinition holds.
std::wstring managerWide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// A real bus client that also keeps, in call order, what was published and requested through it.
class BusWrapper : public Brevant::Stanlow {
public:
    // Returns a copy taken under the lock, so a test can read it while the manager's threads may
    // still be publishing.
    std::vector<Seen> published() {
        std::lock_guard lock(m_mutex);
        return m_published;
    }
    // One pair of message name and timeout count for each request, from any of the four request
    // overloads.
    std::vector<std::pair<std::wstring, uint64_t>> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Plain and active-session publications go into one list, recorded before forwarding. The list
    // therefore follows the order in which the calls began, and it does not tell the two kinds
    // apart.
    MODULE_STATUS publish(const std::shared_ptr<Message>& message) override {
        keep(message);
        return m_real.publish(message);
    }
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& message) override {
        keep(message);
        return m_real.publishAsActiveSession(message);
    }
    // Each request overload records its name and timeout first, then hands its callback or reply
    // slot on to the real client unchanged.
    MODULE_STATUS request(const std::shared_ptr<Message>& message, Brevant::RequestCallback callback,
                          const Brevant::StanlowTimeout& timeout) override {
        keepRequest(message, timeout);
        return m_real.request(message, std::move(callback), timeout);
    }
    MODULE_STATUS request(const std::shared_ptr<Message>& message, std::shared_ptr<Brevant::Reply>& reply,
                          const Brevant::StanlowTimeout& timeout) override {
        keepRequest(message, timeout);
        return m_real.request(message, reply, timeout);
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& message,
                                         Brevant::RequestCallback callback,
                                         const Brevant::StanlowTimeout& timeout) override {
        keepRequest(message, timeout);
        return m_real.requestAsActiveSession(message, std::move(callback), timeout);
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& message,
                                         std::shared_ptr<Brevant::Reply>& reply,
                                         const Brevant::StanlowTimeout& timeout) override {
        keepRequest(message, timeout);
        return m_real.requestAsActiveSession(message, reply, timeout);
    }
    // Subscriptions and unsubscriptions pass straight through unrecorded; the tests read only what
    // is published or requested.
    MODULE_STATUS subscribe(const std::wstring& name, const std::wstring& alias,
                            Brevant::MessageFunction function) override {
        return m_real.subscribe(name, alias, std::move(function));
    }
    MODULE_STATUS subscribe(const std::wstring& name, Brevant::MessageFunction function) override {
        return m_real.subscribe(name, std::move(function));
    }
    MODULE_STATUS subscribeSession(const std::wstring& name, const std::wstring& alias,
                                   Brevant::MessageFunction function) override {
        return m_real.subscribeSession(name, alias, std::move(function));
    }
    MODULE_STATUS subscribeSession(const std::wstring& name, Brevant::MessageFunction function) override {
        return m_real.subscribeSession(name, std::move(function));
    }
    MODULE_STATUS subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                  Brevant::MessageFunction function) override {
        return m_real.subscribeFilter(pattern, alias, std::move(function));
    }
    MODULE_STATUS subscribeFilter(const std::wstring& pattern, Brevant::MessageFunction function) override {
        return m_real.subscribeFilter(pattern, std::move(function));
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                         Brevant::MessageFunction function) override {
        return m_real.subscribeFilterSession(pattern, alias, std::move(function));
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& pattern,
                                         Brevant::MessageFunction function) override {
        return m_real.subscribeFilterSession(pattern, std::move(function));
    }
    MODULE_STATUS unsubscribe(const std::wstring& alias) override { return m_real.unsubscribe(alias); }

private:
    // Stores the Seen form of the message, as built by seenOf, so published() can be compared to
    // Seen literals and to the watcher's inbox.
    void keep(const std::shared_ptr<Message>& message) {
        std::lock_guard lock(m_mutex);
        m_published.push_back(seenOf(*message));
    }
    void keepRequest(const std::shared_ptr<Message>& message, const Brevant::StanlowTimeout& timeout) {
        std::lock_guard lock(m_mutex);
        // Keeps timeout.count() as a uint64_t. The silent-monitor test expects 1000 for each
        // request.
        m_requests.emplace_back(message->getMessageName(), timeout.count());
    }

    // The real client that every override forwards to. Each wrapper has its own, so a fresh
    // wrapper starts with empty records.
    Brevant::StanlowClient m_real;
    std::mutex m_mutex;
    std::vector<Seen> m_published;
    std::vector<std::pair<std::wstring, uint64_t>> m_requests;
};

// Keeps the subscriptions' order, so comparing the result to a vector also checks that the own
// subscription comes before the appended triggers.
std::vector<std::wstring> namesOf(const std::vector<SubscriptionDefinition>& subscriptions) {
    std::vector<std::wstring> names;
    for (const SubscriptionDefinition& subscription : subscriptions) {
        names.push_back(subscription.name);
    }
    return names;
}

class RegistrationManagerTest : public ::testing::Test {
protected:
    // The manager is destroyed first, so it is gone before the clock returns to real time and
    // before the journals of every group made through group() are cleared. The clock is reset even
    // in tests that never made it manual.
    void TearDown() override {
        manager.reset();
        PlatformClockSetManual(FALSE);
        for (const std::string& group : m_groups) {
            ProbeJournal::clear(group);
        }
    }

    // Each call yields a new unique log group and remembers it for TearDown. Loop iterations
    // therefore never read each other's journal lines, even when they use the same tag.
    std::string group(const std::string& tag) {
        m_groups.push_back(ProbeJournal::uniqueLogGroup(tag));
        return m_groups.back();
    }

    // A definition of the probe module under a log group of its own.
    ModuleDefinition probe(const std::wstring& name, const std::string& logGroup,
                           const std::wstring& startType = L"delayed", bool factoryEnabled = false,
                           const std::string& file = ProbeJournal::kProbe) {
        // The file is looked for in the test binaries' folder, so any name other than the probe's
        // gives a definition whose file does not exist there. The start type and the factory flag
        // are the inputs the trigger cases vary.
        return ModuleDefinition(name, L"", L"", managerWide(file), managerWide(Testing::binFolder()),
                                managerWide(logGroup), {}, {}, startType, factoryEnabled);
    }

    // A manager over the wrapped supervisor and bus, initialised and started.
    void startManager() {
        // The manager is built from whatever supervisor and bus the fixture holds at that moment,
        // so a test that swaps either one first gets a manager over the new one. A failed ASSERT
        // here ends only this helper, and the calling test then goes on.
        manager = std::make_unique<RegistrationManager>(supervisor, bus);
        ASSERT_EQ(manager->initialize(), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(manager->start(), MODULE_STATUS_SUCCESS);
    }

    // Tests replace this before startManager() so that lists() shows only the calls of the current
    // case.
    std::shared_ptr<SupervisorWrapper> supervisor = std::make_shared<SupervisorWrapper>();
    std::shared_ptr<BusWrapper> bus = std::make_shared<BusWrapper>();
    std::unique_ptr<RegistrationManager> manager;

private:
    std::vector<std::string> m_groups;
};

TEST_F(RegistrationManagerTest, TriggersFollowTheStatesLearntAtStart) {
    struct Case {
        const char* name;
        const wchar_t* delayAnswer;
        const wchar_t* oobeDelayAnswer;
        const wchar_t* startType;
        bool factoryEnabled;
        bool delayPassed;
        bool oobeCompleted;
        std::vector<std::wstring> triggers;
    };
    // A start type that is neither "delayed" nor "ondemand". Once the first run is over, it gets
    // no triggers and loads at once, just as "ondemand" does.
    const std::wstring proof = L"0123456789ABCDEF0123456789ABCDEF";
    // Worked cases. With Pending and InProgress, a delayed module is held on Completed and
    // Unknown. A factory module during the first run waits only for Passed. Once the first run is
    // over, a delayed module with Pending waits for Passed. When both states are over, no triggers
    // are added and the module loads at once.
    const std::vector<Case> cases = {
        {"first run, delayed",
         kPending,
         kDelayInProgress,
         L"delayed",
         false,
         false,
         false,
         {kDelayCompleted, kOobeUnknown}},
        {"first run, delay passed, ondemand",
         kPassed,
         kDelayInProgress,
         L"ondemand",
         false,
         true,
         false,
         {kDelayCompleted, kOobeUnknown}},
        {"first run, factory module", kPending, kDelayInProgress, L"delayed", true, false, false, {kPassed}},
        {"first run over, delayed", kPending, kDelayCompleted, L"delayed", false, false, true, {kPassed}},
        {"first run unknown, delayed", kPending, kDelayUnknown, L"delayed", false, false, true, {kPassed}},
        {"first run over, ondemand", kPending, kDelayCompleted, L"ondemand", false, false, true, {}},
        {"first run over, proof value", kPending, kDelayCompleted, proof.c_str(), false, false, true, {}},
        {"both over", kPassed, kDelayCompleted, L"delayed", false, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh supervisor gives a fresh lists() record. The bus wrapper is shared across cases,
        // but this test does not read it.
        supervisor = std::make_shared<SupervisorWrapper>();
        // Neither plain answer after the list is a trigger, so only the triggers decide the load.
        MonitorStandIn monitor({c.delayAnswer, kOobeInProgress, c.oobeDelayAnswer});
        startManager();
        // Both states are learnt during start(), before any list is registered.
        EXPECT_EQ(manager->isDelayStartPassed(), c.delayPassed);
        EXPECT_EQ(manager->isOobeCompleted(), c.oobeCompleted);

        const std::string logGroup = group("module");
        ModuleDefinition module = probe(L"Probe", logGroup, c.startType, c.factoryEnabled);
        // The module's own subscription must stay first; the manager appends the triggers after
        // it.
        module.subscriptions.push_back(SubscriptionDefinition{L"Test.Registration.Own", false, true});
        std::vector<ModuleDefinition> list{module};
        ASSERT_EQ(manager->registerModuleList(list), MODULE_STATUS_SUCCESS);
        // The manager adds triggers to a copy it hands on. The caller's definition still has only
        // its own subscription.
        EXPECT_EQ(list.front().subscriptions.size(), 1u) << "the caller's list stays as it was";

        // Exactly one hand-over to the supervisor, holding exactly the one definition.
        ASSERT_EQ(supervisor->lists().size(), 1u);
        ASSERT_EQ(supervisor->lists().front().size(), 1u);
        const ModuleDefinition handed = supervisor->lists().front().front();
        std::vector<std::wstring> expected{L"Test.Registration.Own"};
        expected.insert(expected.end(), c.triggers.begin(), c.triggers.end());
        EXPECT_EQ(namesOf(handed.subscriptions), expected);
        // Starts after the own subscription, so the loop checks only the appended triggers: each
        // must load the module and none may carry a session filter.
        for (size_t i = 1; i < handed.subscriptions.size(); ++i) {
            EXPECT_TRUE(handed.subscriptions[i].triggerLoad);
            EXPECT_FALSE(handed.subscriptions[i].sessionFilter);
        }
        // Without triggers, the test waits for the probe to start. With triggers, it checks the
        // journal at once, so a module loaded a little later would not be caught here.
        if (c.triggers.empty()) {
            EXPECT_TRUE(ProbeJournal::waitForLine(logGroup, "StartModule")) << "loaded at once";
        } else {
            EXPECT_TRUE(ProbeJournal::readJournal(logGroup).empty()) << "held back until a trigger";
        }
        manager.reset();
    }
}

TEST_F(RegistrationManagerTest, PartialSuccessAnnouncesOnlyAcceptedModulesBeforeTheInquiries) {
    // Every state is passed, so no triggers are added and accepted modules load at once.
    MonitorStandIn monitor({kPassed, kOobeCompleted, kDelayCompleted});
    startManager();
    // Made after start, so it sees only what the list brings.
    RegistrationWatcher watcher;
    const std::string good = group("good");
    // One valid probe, one whose file does not exist, and one disabled module.
    std::vector<ModuleDefinition> list{
        probe(L"Good", good), probe(L"Missing", group("missing"), L"delayed", false, "NoSuchProbe.dll"),
        probe(L"Off", group("off"), L"disabled")};

    // The call reports success even though only one of the three is hosted.
    EXPECT_EQ(manager->registerModuleList(list), MODULE_STATUS_SUCCESS);

    // Only the disabled module is dropped before the hand-over; the missing file reaches the
    // supervisor and is refused there.
    const auto lists = supervisor->lists();
    ASSERT_EQ(lists.size(), 1u);
    std::vector<std::wstring> handed;
    for (const ModuleDefinition& definition : lists.front()) {
        handed.push_back(definition.name);
    }
    EXPECT_EQ(handed, (std::vector<std::wstring>{L"Good", L"Missing"}))
        << "a disabled module is not handed on";
    // The caller's vector is cut down in place to the modules actually hosted.
    ASSERT_EQ(list.size(), 1u) << "the caller keeps only what is hosted";
    EXPECT_EQ(list.front().name, L"Good");
    // Only "Good" is announced, with no announcement for "Missing". After the announcement come
    // the two inquiries, published plainly rather than requested.
    EXPECT_EQ(bus->published(), (std::vector<Seen>{{kRegistered, L"TessarilService", L"Good"},
                                                   {kGetDelayStart, L"TessarilService", L""},
                                                   {kGetOobe, L"TessarilService", L""}}));

    // The same on the bus, in the engine's order of publication.
    const auto registered = watcher.inbox.waitFor(kRegistered);
    const auto getDelayStart = watcher.inbox.waitFor(kGetDelayStart);
    const auto getOobe = watcher.inbox.waitFor(kGetOobe);
    ASSERT_TRUE(registered && getDelayStart && getOobe);
    EXPECT_EQ(registered->front(), (Seen{kRegistered, L"TessarilService", L"Good"}));
    // The sequence numbers show the same order on the bus engine as in the wrapper's record.
    EXPECT_LT(registered->front().sequence, getDelayStart->front().sequence);
    EXPECT_LT(getDelayStart->front().sequence, getOobe->front().sequence);
    // Plain inquiries, which the monitor answers with plain messages.
    ASSERT_TRUE(monitor.inquiries.waitFor(kGetOobe));
    // A false request flag means the inquiry came as a plain publication, not as a request.
    EXPECT_FALSE(monitor.inquiries.waitFor(kGetOobe)->front().request);
    // The accepted module really started, as its journal line shows.
    EXPECT_TRUE(ProbeJournal::waitForLine(good, "StartModule"));
}

TEST_F(RegistrationManagerTest, RefusalsReturnTheSupervisorsStatusAndPublishNothing) {
    struct Case {
        const char* name;
        std::function<MODULE_STATUS(RegistrationManager&)> call;
        MODULE_STATUS expected;
        std::wstring line;
    };
    const std::vector<Case> cases = {
        {"the whole list refused",
         [&](RegistrationManager& m) {
             // The failure is set inside the lambda, which captures the fixture by reference. It
             // therefore lands on the fresh supervisor of this case, not on the one current when
             // the table was built.
             supervisor->failures["addModuleList"] = 0x80000123;
             return m.registerModule(probe(L"Refused", group("refused")));
         },
         0x80000123, L"Failed to add modules. Returning. Error code: 2147483939."},
        {"an unknown module purged", [](RegistrationManager& m) { return m.unregisterModule(L"Unknown"); },
         MODULE_STATUS_NOT_FOUND, L"Failed to purge module. Module name: Unknown. Error code: 2147483658."},
    };
    MonitorStandIn monitor({kPassed, kOobeCompleted, kDelayCompleted});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        supervisor = std::make_shared<SupervisorWrapper>();
        // A fresh bus wrapper, so published() holds only what this case's manager sent.
        bus = std::make_shared<BusWrapper>();
        startManager();
        Testing::LogCapture capture;
        EXPECT_EQ(c.call(*manager), c.expected);
        EXPECT_TRUE(capture.contains(c.line));
        // A refused call publishes neither an announcement nor the inquiries that follow a list.
        EXPECT_TRUE(bus->published().empty());
        manager.reset();
    }
}

TEST_F(RegistrationManagerTest, UnregisterPurgesTheModuleAndAnnouncesIt) {
    MonitorStandIn monitor({kPassed, kOobeCompleted, kDelayCompleted});
    // Made before start, so it is listening when the announcement arrives.
    RegistrationWatcher watcher;
    Testing::LogCapture capture;
    startManager();
    EXPECT_TRUE(capture.contains(L"Pellrow started successfully."));
    const std::string logGroup = group("module");
    ASSERT_EQ(manager->registerModule(probe(L"Leaving", logGroup)), MODULE_STATUS_SUCCESS);
    // Waits until the probe has started, so that one DestroyModule line shows that the purge tore
    // down a running module.
    ASSERT_TRUE(ProbeJournal::waitForLine(logGroup, "StartModule"));

    EXPECT_EQ(manager->unregisterModule(L"Leaving"), MODULE_STATUS_SUCCESS);
    // Purged synchronously: gone before the call returned.
    EXPECT_EQ(ProbeJournal::countLines(logGroup, "DestroyModule"), 1u);
    // The last publication is the announcement of the purged module, with its name as payload.
    EXPECT_EQ(bus->published().back(), (Seen{kUnregistered, L"TessarilService", L"Leaving"}));
    const auto unregistered = watcher.inbox.waitFor(kUnregistered);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(unregistered->front(), (Seen{kUnregistered, L"TessarilService", L"Leaving"}));
    // The same name, under a new log group, is accepted again after the purge.
    EXPECT_EQ(manager->registerModule(probe(L"Leaving", group("again"))), MODULE_STATUS_SUCCESS)
        << "the definition was forgotten too";

    // Stopped explicitly here, so the line it logs can be checked; TearDown then only destroys the
    // manager.
    EXPECT_EQ(manager->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(capture.contains(L"Pellrow stopped successfully."));
}

TEST_F(RegistrationManagerTest, SupervisorFailuresAreReturnedWithTheirLines) {
    struct Case {
        const char* operation;
        std::wstring line;
    };
    const std::vector<Case> cases = {
        {"initialize", L"Failed to initialize Pellrow with status: 2147483906"},
        {"start", L"Failed to start the Pellrow with status: 2147483906"},
        {"stop", L"Failed to stop the Pellrow with status: 2147483906"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        supervisor = std::make_shared<SupervisorWrapper>();
        // The failure is keyed by operation name. 0x80000102 appears in each expected line in
        // decimal, as 2147483906.
        supervisor->failures[c.operation] = 0x80000102;
        // A manager on the stack over the fixture's bus. It is never started, and it is destroyed
        // at the end of each iteration.
        RegistrationManager failing(supervisor, bus);
        Testing::LogCapture capture;
        // Only stop is called directly. The "start" case also goes through initialize(), so a
        // failure of the supervisor's start is expected to come back from the manager's
        // initialize.
        const MODULE_STATUS status =
            std::string(c.operation) == "stop" ? failing.stop() : failing.initialize();
        EXPECT_EQ(status, 0x80000102u);
        EXPECT_TRUE(capture.contains(c.line));
        // On either failure, neither success line may be logged.
        EXPECT_FALSE(capture.contains(L"Pellrow started successfully."));
        EXPECT_FALSE(capture.contains(L"Pellrow stopped successfully."));
    }
}

TEST_F(RegistrationManagerTest, WithoutAMonitorBothStatesCountAsPassedAtOnce) {
    Testing::LogCapture capture;
    startManager();
    EXPECT_TRUE(manager->isDelayStartPassed());
    EXPECT_TRUE(manager->isOobeCompleted());
    EXPECT_TRUE(capture.contains(L"Failed to request current delay start status with status: 2147483662. "
                                 L"Fallback to immediate load."));
    EXPECT_TRUE(capture.contains(
        L"Failed to request current OOBE status with status: 2147483662. Fallback to normal load."));
    EXPECT_TRUE(capture.contains(L"Delay Start status set. Delay load modules will be loaded."));
    EXPECT_TRUE(capture.contains(L"OOBE Completed set. Modules disabled in factory will now be loaded."));

    const std::string logGroup = group("module");
    // With both states passed, a delayed module gets no triggers and starts at once.
    ASSERT_EQ(manager->registerModule(probe(L"AtOnce", logGroup)), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(ProbeJournal::waitForLine(logGroup, "StartModule"));
}

TEST_F(RegistrationManagerTest, SilentMonitorSetsBothStatesWhenTheWaitsEnd) {
    // The manual clock makes the status waits end only when the test advances it.
    PlatformClockSetManual(TRUE);
    MonitorStandIn monitor({L"", L"", L""});
    Testing::LogCapture capture;
    manager = std::make_unique<RegistrationManager>(supervisor, bus);
    ASSERT_EQ(manager->initialize(), MODULE_STATUS_SUCCESS);
    Testing::Counter started;
    // start() blocks in its status waits, so it runs on a jthread that joins when the test's scope
    // ends. The counter marks the point at which start() has returned.
    std::jthread starting([&] {
        EXPECT_EQ(manager->start(), MODULE_STATUS_SUCCESS);
        started.add();
    });
    // On a failed assertion the waits end on real time, so the thread can be joined.
    struct RealClockAtExit {
        ~RealClockAtExit() { PlatformClockSetManual(FALSE); }
    } realClockAtExit;

    // The clock moves only once the inquiry is out, and on until each wait
    // ends: a wait reads the time left before it begins, so one advance may
    // fall between the two.
    struct Step {
        const wchar_t* inquiry;
        std::wstring line;
    };
    const std::vector<Step> steps = {
        {kGetDelayStart,
         L"Failed to get delay start trigger status. Reply error code: 2. Fallback to immediate load."},
        {kGetOobeDelay, L"Failed to get OOBE status. Reply error code: 2. Fallback to normal load."},
    };
    // While the first inquiry waits, neither state has been set yet.
    ASSERT_TRUE(monitor.inquiries.waitFor(kGetDelayStart));
    EXPECT_FALSE(manager->isDelayStartPassed());
    EXPECT_FALSE(manager->isOobeCompleted());
    for (const Step& step : steps) {
        ASSERT_TRUE(monitor.inquiries.waitFor(step.inquiry));
        bool ended = false;
        // Up to 20 advances of one status timeout each, each followed by up to 200 ms of real time
        // spent looking for the fallback line. More than one advance can be needed when an advance
        // lands before the wait has read its time.
        for (int advance = 0; advance < 20 && !ended; ++advance) {
            PlatformClockAdvance(RegistrationManager::kStatusTimeoutMs);
            ended = capture.waitFor(step.line, 200ms);
        }
        EXPECT_TRUE(ended);
    }
    // Both waits have ended, so start() returns and both states are set by the fallback.
    ASSERT_TRUE(started.waitFor(1));
    EXPECT_TRUE(manager->isDelayStartPassed());
    EXPECT_TRUE(manager->isOobeCompleted());
    // During start, the inquiry arrives as a request and not as a plain publication.
    EXPECT_TRUE(monitor.inquiries.waitFor(kGetDelayStart)->front().request);
    // Exactly two requests, each with a timeout count of 1000; the plain OOBE inquiry is never
    // requested.
    EXPECT_EQ(bus->requests(), (std::vector<std::pair<std::wstring, uint64_t>>{{kGetDelayStart, 1000},
                                                                               {kGetOobeDelay, 1000}}));
}

TEST_F(RegistrationManagerTest, DelayedModuleLoadsWhenTheDelayedStartPasses) {
    // Delayed start is pending while the first run is over, so a delayed module waits for Passed
    // alone.
    MonitorStandIn monitor({kPending, kOobeCompleted, kDelayCompleted});
    startManager();
    ASSERT_FALSE(manager->isDelayStartPassed());
    Testing::LogCapture capture;
    const std::string delayed = group("delayed");
    ASSERT_EQ(manager->registerModule(probe(L"Delayed", delayed)), MODULE_STATUS_SUCCESS);
    // The inquiry after the list is answered "Pending", which loads nothing.
    ASSERT_TRUE(monitor.inquiries.waitFor(kGetDelayStart, 2));
    EXPECT_TRUE(ProbeJournal::readJournal(delayed).empty());

    // The script changes first, so the inquiries that follow the trigger are answered with passed
    // states.
    monitor.setScript({kPassed, kOobeCompleted, kDelayCompleted});
    ASSERT_EQ(monitor.publish(kPassed), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(ProbeJournal::waitForLine(delayed, "StartModule"));
    EXPECT_TRUE(capture.waitFor(L"Delay Start status set. Delay load modules will be loaded."));
    EXPECT_TRUE(manager->isDelayStartPassed());

    // Later modules are no longer held back.
    const std::string later = group("later");
    ASSERT_EQ(manager->registerModule(probe(L"Later", later)), MODULE_STATUS_SUCCESS);
    // The module registered last gets no triggers at all.
    EXPECT_TRUE(namesOf(supervisor->lists().back().front().subscriptions).empty());
    EXPECT_TRUE(ProbeJournal::waitForLine(later, "StartModule"));
}

TEST_F(RegistrationManagerTest, FirstRunEndingWhileTheListIsAddedStillLoadsItsModules) {
    // Delayed start has passed but the first run is still in progress, so a delayed module is held
    // on the first-run triggers.
    MonitorStandIn monitor({kPassed, kOobeInProgress, kDelayInProgress});
    startManager();
    ASSERT_FALSE(manager->isOobeCompleted());
    Testing::LogCapture capture;
    // The phase ends after the flag was read for the list and before the
    // supervisor subscribes the module's triggers: the module misses the
    // message that would have loaded it.
    supervisor->beforeAdd = [&] {
        monitor.setScript({kPassed, kOobeCompleted, kDelayCompleted});
        EXPECT_EQ(monitor.publish(kDelayCompleted), MODULE_STATUS_SUCCESS);
        EXPECT_TRUE(capture.waitFor(L"OOBE Completed set. Modules disabled in factory will now be loaded."));
    };
    const std::string logGroup = group("held");
    ASSERT_EQ(manager->registerModule(probe(L"Held", logGroup)), MODULE_STATUS_SUCCESS);
    // The triggers still reflect the state read before the first run ended.
    EXPECT_EQ(namesOf(supervisor->lists().front().front().subscriptions),
              (std::vector<std::wstring>{kDelayCompleted, kOobeUnknown}));
    EXPECT_EQ(bus->published().back(), (Seen{kGetOobeDelay, L"TessarilService", L""}));
    EXPECT_TRUE(ProbeJournal::waitForLine(logGroup, "StartModule"));

    // A list registered once the phase is over gets no such inquiry.
    supervisor->beforeAdd = nullptr;
    ASSERT_EQ(manager->registerModule(probe(L"After", group("after"))), MODULE_STATUS_SUCCESS);
    // With the first run over, the list is followed by the plain OOBE inquiry instead.
    EXPECT_EQ(bus->published().back(), (Seen{kGetOobe, L"TessarilService", L""}));
}

TEST_F(RegistrationManagerTest, DestroyedManagerLeavesNoSubscriptionAndKeepsTheHosts) {
    // The host shares its bus client and subscribes a status message of its own.
    auto shared = std::make_shared<Brevant::StanlowClient>();
    Testing::Counter hostCalls;
    // Subscribes the same status name that the manager also uses, so the test can check that
    // destroying the manager leaves this subscription in place.
    ASSERT_EQ(shared->subscribe(kPassed,
                                [&](std::shared_ptr<Message>) {
                                    hostCalls.add();
                                    return 0u;
                                }),
              MODULE_STATUS_SUCCESS);
    // The manager and the host share one client object.
    manager = std::make_unique<RegistrationManager>(supervisor, shared);
    ASSERT_EQ(manager->initialize(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(manager->start(), MODULE_STATUS_SUCCESS);
    manager.reset();

    // A request to a name nobody subscribes fails at once.
    Brevant::StanlowClient other;
    // Once the manager is gone, nobody answers requests for the first-run trigger names.
    for (const wchar_t* name : {kDelayCompleted, kDelayUnknown}) {
        std::shared_ptr<Brevant::Reply> reply;
        EXPECT_EQ(other.request(Message::create(name, L"tester", L""), reply, Brevant::StanlowTimeout(1000)),
                  MODULE_STATUS_NO_SUBSCRIBERS);
    }
    // A publication from another client still reaches the host's own handler.
    ASSERT_EQ(other.publish(Message::create(kPassed, L"tester", L"")), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(hostCalls.waitFor(1));
    // The host's subscription is still there and can be removed under its message name.
    EXPECT_EQ(shared->unsubscribe(kPassed), MODULE_STATUS_SUCCESS);
}

} // namespace
