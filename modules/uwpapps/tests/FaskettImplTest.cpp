// The app bridge module on its real worker, with stand-ins for what it
// drives: a bus that keeps subscriptions by alias and delivers on the test's
// thread, a settings store that refuses or fails on demand and announces
// changes when told, a shim whose sends answer scripted statuses, the app
// runtime's calls and another OS version. The real ones cannot produce these
// answers on demand; the module's own path over the real ones is the
// service test's.
#include "modules/uwpapps/FaskettImpl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "modulebase/PellrowShim.h"
#include "modulebase/tests/RecordingHost.h"
#include "modules/uwpapps/KorvaneClient.h"
#include "modules/uwpapps/RuntimeLibraries.h"
#include "modules/uwpapps/tests/ScriptedBus.h"
#include "foundation/CRegKey.h"
#include "testing/LogCapture.h"
#include "testing/Recorded.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace {

using Brevant::FaskettImpl;
using Brevant::KorvaneProperties;

// A registration key has three pieces split on '/': the prefix, the package, then the app, so
// sends read "Svc Pkg ..." and each bus alias is this key plus "/" plus a trigger message name,
// e.g. "UWPApplicationConfig/Pkg/Svc/Test.A".
constexpr const wchar_t* kKey = L"UWPApplicationConfig/Pkg/Svc";

// A settings store held in memory.
class FakeSettings : public Brevant::KorvaneClient {
public:
    // The base class is given a ScriptedBus; the overrides below answer every call the tests check
    // without reaching it.
    FakeSettings() : KorvaneClient(std::make_shared<BridgeTesting::ScriptedBus>()) {}

    // Both subscribe calls still record themselves and keep their callback when refused, so
    // announcements can still reach the module after a refusal.
    bool refuseSubscriptions = false;
    // A failing list returns before `stored` is copied and before `whileListing` runs.
    bool listFails = false;
    bool removeFails = false;
    // What a list answers: registration key to its JSON value.
    KorvaneProperties stored;

    // Only the latest callback is kept; a second subscription replaces the first.
    bool subscribeNotifySetByPrefix(Brevant::KorvaneSetCallback callback,
                                    const std::wstring& prefix) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(L"subscribe set " + prefix);
        m_set = std::move(callback);
        return !refuseSubscriptions;
    }
    bool subscribeNotifyDeleteByPrefix(Brevant::KorvaneNameCallback callback,
                                       const std::wstring& prefix) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(L"subscribe delete " + prefix);
        m_delete = std::move(callback);
        return !refuseSubscriptions;
    }
    bool unsubscribeNotifySetByPrefix(const std::wstring& prefix) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(L"unsubscribe set " + prefix);
        return true;
    }
    bool unsubscribeNotifyDeleteByPrefix(const std::wstring& prefix) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(L"unsubscribe delete " + prefix);
        return true;
    }
    // Runs once the list is taken, before it is answered: a change made
    // while the list is on its way.
    std::function<void()> whileListing;
    // The scoped block drops the lock before `whileListing` runs, because its announcements call
    // into the module and may re-enter this object, which would deadlock on the non-recursive
    // mutex.
    bool getPropertiesByPrefix(const std::wstring& prefix, KorvaneProperties& values,
                               Brevant::KorvaneTimeout timeout) override {
        {
            std::lock_guard lock(m_mutex);
            // The timeout is recorded as a count, e.g. "list UWPApplicationConfig 5000" for a 5000
            // ms timeout.
            m_calls.push_back(L"list " + prefix + L" " + std::to_wstring(timeout.count()));
            if (listFails) {
                return false;
            }
            // The copy is taken before `whileListing` runs, so the list answered still holds the
            // values from before the announced change.
            values = stored;
        }
        if (whileListing) {
            whileListing();
        }
        return true;
    }
    // Records the exact name removed, so a test can check that a key written in another case is
    // removed as written.
    bool removeProperty(const std::wstring& name, Brevant::KorvaneTimeout timeout) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(L"remove " + name + L" " + std::to_wstring(timeout.count()));
        return !removeFails;
    }

    // Both announce methods call the kept callback on the test's own thread; a subscription must
    // have happened first, since calling an empty std::function throws std::bad_function_call.
    void announceSet(const std::wstring& name, const std::wstring& value) { m_set(name, value); }
    void announceDelete(const std::wstring& name) { m_delete(name); }
    // Returns a copy taken under the lock, so the test can read while the worker appends.
    std::vector<std::wstring> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<std::wstring> m_calls;
    Brevant::KorvaneSetCallback m_set;
    Brevant::KorvaneNameCallback m_delete;
};

// Records each send ("Svc Pkg Name Publisher Body") and answers the scripted
// statuses in order, 0 past them.
class FakeShim : public Brevant::FaskettShim {
public:
    // Tests set the script before delivering the message whose send reads it.
    std::deque<uint32_t> answers;
    // The send is recorded before it waits on the hold, so a held send already shows in `sends`
    // while it is still blocked.
    Testing::Record<std::wstring> sends;

    // While held, a send waits (an app that does not answer yet).
    void hold(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_held = held;
        }
        // notify_all wakes every blocked send, not just one.
        m_released.notify_all();
    }

    uint32_t send(const wchar_t* app, const wchar_t* package, const wchar_t* name, const wchar_t* publisher,
                  const wchar_t* body) override {
        sends.add(std::wstring(app) + L" " + package + L" " + name + L" " + publisher + L" " + body);
        std::unique_lock lock(m_mutex);
        // The predicate re-checks `m_held`, so a spurious wakeup does not release a held send.
        m_released.wait(lock, [&] { return !m_held; });
        // Past the script a send answers 0, the status the "sent" case treats as success.
        if (answers.empty()) {
            return 0;
        }
        const uint32_t answer = answers.front();
        answers.pop_front();
        return answer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
};

// Records each runtime call; `answer` lets a test make roInitialize report S_FALSE, which the
// module treats as a failure.
class FakeRuntime : public Brevant::RuntimeFunctions {
public:
    HRESULT answer = S_OK;
    Testing::Record<std::wstring> calls;
    HRESULT roInitialize(uint32_t type) override {
        // The apartment type is recorded as a number, so a start reads "init 1".
        calls.add(L"init " + std::to_wstring(type));
        return answer;
    }
    void roUninitialize() override { calls.add(L"uninit"); }
};

// Reports the product number it is given: SetUp passes 11, and passing 10 makes initialize answer
// MODULE_STATUS_NOT_SUPPORTED.
class FakeOSInfo : public FaskettImpl::OSInfo {
public:
    explicit FakeOSInfo(DWORD product) : m_product(product) {}
    DWORD getProduct() override { return m_product; }

private:
    DWORD m_product;
};

// "<event> <action> <label> <hit result>" per event.
class RecordingAnalytics : public Brevant::AnalyticsWrapper {
public:
    // With an empty hit result a line ends in a space, e.g. "Caldrin.SubscriptionUpdate
    // Bridge.Subscription.Completed Svc/Pkg ".
    Testing::Record<std::wstring> events;
    void sendEvent(const std::wstring& id, const std::wstring& action, const std::wstring& label,
                   const std::wstring& hit) override {
        events.add(id + L" " + action + L" " + label + L" " + hit);
    }
};

class FaskettImplTest : public ::testing::Test {
protected:
    // Every test gets a module built for product 11; a test that needs another product calls make
    // again before initialize, replacing it.
    void SetUp() override { make(11); }
    // Tests that already uninitialized and reset the module leave it null, so it is not
    // uninitialized twice.
    void TearDown() override {
        if (m_module) {
            m_module->uninitialize();
        }
    }

    void make(DWORD product) {
        // The module shares the worker, shim, store, runtime and analytics with the fixture, so
        // each test inspects what the module did through them.
        m_module = std::make_unique<FaskettImpl>(m_worker, m_shim, m_settings, m_runtime,
                                                 std::make_shared<FakeOSInfo>(product), m_analytics);
        // baseInitialize must succeed before initialize; the host records an unload request by
        // module name, which is how a runtime failure shows as "Faskett" in `m_host.names`.
        ASSERT_EQ(m_module->baseInitialize(L"Faskett", L"", {},
                                           std::make_shared<Brevant::internal::PellrowShim>(
                                               &m_host, ModuleBaseTesting::hostUnload),
                                           m_bus),
                  MODULE_STATUS_SUCCESS);
    }
    // Initializes, then waits until the worker has taken the `count`
    // registrations found (each ends with an analytics event).
    void start(size_t events = 0) {
        // With the default of 0 nothing is awaited; ASSERT_GE fails the test if fewer events than
        // expected arrived.
        ASSERT_EQ(m_module->initialize(), MODULE_STATUS_SUCCESS);
        ASSERT_GE(m_analytics->events.waitFor(events).size(), events);
    }
    // Runs a task on the module's worker and waits for it: what was posted
    // before has been done.
    void settle() {
        // The record is shared with the task so it outlives this call even if the assertion
        // returns first; tasks run in posting order, so once it is marked every earlier task is
        // done.
        auto done = std::make_shared<Testing::Record<int>>();
        m_worker->post([done] { done->add(1); });
        ASSERT_EQ(done->waitFor(1).size(), 1u);
    }

    // The shared pieces are declared before `m_module`, so the module is destroyed first while
    // they still exist.
    std::shared_ptr<Brevant::Worker> m_worker = std::make_shared<Brevant::Worker>();
    std::shared_ptr<BridgeTesting::AliasBus> m_bus = std::make_shared<BridgeTesting::AliasBus>();
    std::shared_ptr<FakeSettings> m_settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeShim> m_shim = std::make_shared<FakeShim>();
    std::shared_ptr<FakeRuntime> m_runtime = std::make_shared<FakeRuntime>();
    std::shared_ptr<RecordingAnalytics> m_analytics = std::make_shared<RecordingAnalytics>();
    ModuleBaseTesting::Host m_host;
    std::unique_ptr<FaskettImpl> m_module;
    Testing::LogCapture m_log;
};

// The module built by SetUp is replaced by one for product 10.
TEST_F(FaskettImplTest, BeforeWindows10NothingStarts) {
    make(10);
    EXPECT_EQ(m_module->initialize(), MODULE_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(m_log.contains(
        L"The Caldrin does not support operating systems before Windows 10. The module will be unloaded."));
    // The store is not touched, so nothing subscribed or listed.
    EXPECT_TRUE(m_settings->calls().empty());
    m_module.reset();
    // No roInitialize ran, so the worker never took its start task.
    EXPECT_TRUE(m_runtime->calls.values().empty());
}

TEST_F(FaskettImplTest, StoredRegistrationsAreSubscribedAndTheirMessagesSent) {
    // One stored registration with two trigger messages; start(1) waits for the one event that
    // closes its registration.
    m_settings->stored = {{kKey, L"{\"triggerMessages\":[\"Test.A\",\"Test.B\"]}"}};
    ASSERT_NO_FATAL_FAILURE(start(1));
    EXPECT_EQ(m_runtime->calls.values(), std::vector<std::wstring>{L"init 1"});
    // Both subscriptions are made before the list, so a change announced while the list is under
    // way still reaches the module.
    EXPECT_EQ(m_settings->calls(), (std::vector<std::wstring>{L"subscribe set UWPApplicationConfig",
                                                              L"subscribe delete UWPApplicationConfig",
                                                              L"list UWPApplicationConfig 5000"}));
    // One subscription per trigger message, each under its own alias.
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"+UWPApplicationConfig/Pkg/Svc/Test.A",
                                                       L"+UWPApplicationConfig/Pkg/Svc/Test.B"}));
    EXPECT_EQ(
        m_analytics->events.values(),
        std::vector<std::wstring>{L"Caldrin.SubscriptionUpdate Bridge.Subscription.Completed Svc/Pkg "});

    EXPECT_EQ(m_bus->deliver(L"Test.B", L"Publisher", L"{\"n\":1}"), 1u);
    // A send carries app, package, message name, publisher and body, in that order.
    EXPECT_EQ(m_shim->sends.waitFor(1), std::vector<std::wstring>{L"Svc Pkg Test.B Publisher {\"n\":1}"});

    ASSERT_EQ(m_module->uninitialize(), MODULE_STATUS_SUCCESS);
    // Uninitialize runs the worker's exit task, which undoes the init.
    EXPECT_EQ(m_runtime->calls.values(), (std::vector<std::wstring>{L"init 1", L"uninit"}));
    const std::vector<std::wstring> calls = m_settings->calls();
    // The store's last two calls are the unsubscriptions.
    EXPECT_EQ(std::vector<std::wstring>(calls.end() - 2, calls.end()),
              (std::vector<std::wstring>{L"unsubscribe set UWPApplicationConfig",
                                         L"unsubscribe delete UWPApplicationConfig"}));
    // Four entries: the two subscriptions and their two removals.
    EXPECT_EQ(m_bus->log().size(), 4u);
    // After uninitialize nothing is subscribed, so nothing is delivered.
    EXPECT_EQ(m_bus->deliver(L"Test.A", L"P", L"{}"), 0u);
    // A late callback's task is dropped.
    m_module->onTriggerMessage(kKey, L"Svc", L"Pkg", Brevant::Message::create(L"Test.A", L"P", L"{}"));
    m_module.reset();
    EXPECT_EQ(m_shim->sends.values().size(), 1u);
}

// Three listed registrations; while the list is under way one is deleted and one changed from
// trigger A to B.
TEST_F(FaskettImplTest, AChangeAnnouncedWhileTheStoreListsOutranksTheList) {
    const std::wstring deleted = L"UWPApplicationConfig/Pkg/Gone";
    const std::wstring changed = L"UWPApplicationConfig/Pkg/Changed";
    const std::wstring kept = L"UWPApplicationConfig/Pkg/Kept";
    m_settings->stored = {{deleted, L"{\"triggerMessages\":[\"A\"]}"},
                          {changed, L"{\"triggerMessages\":[\"A\"]}"},
                          {kept, L"{\"triggerMessages\":[\"A\"]}"}};
    m_settings->whileListing = [&] {
        m_settings->announceDelete(deleted);
        m_settings->announceSet(changed, L"{\"triggerMessages\":[\"B\"]}");
    };
    // Start awaits no event; settle then waits for the list's work on the worker.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(settle());
    const auto held = m_module->registrations();
    EXPECT_EQ(held.count(deleted), 0u);
    ASSERT_EQ(held.count(changed), 1u);
    EXPECT_EQ(held.at(changed).triggerMessages, std::vector<std::wstring>{L"B"});
    EXPECT_EQ(held.count(kept), 1u);
    // The deleted key never subscribes and the changed one subscribes B rather than A: the
    // announcements win over the older list.
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"+" + changed + L"/B", L"+" + kept + L"/A"}));
    EXPECT_EQ(m_bus->deliver(L"A", L"P", L"{}"), 1u);
    // Only Kept is still subscribed to A.
    EXPECT_EQ(m_shim->sends.waitFor(1), std::vector<std::wstring>{L"Kept Pkg A P {}"});
}

TEST_F(FaskettImplTest, AChangedListMovesOnlyTheSubscriptionsThatChanged) {
    ASSERT_NO_FATAL_FAILURE(start());
    // An empty trigger list registers but subscribes nothing.
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(m_bus->log().empty());
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"A\",\"B\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    m_bus->clearLog();
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"B\",\"C\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    // From [A,B] to [B,C]: C is added and A removed, while B stays subscribed throughout.
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"+UWPApplicationConfig/Pkg/Svc/C",
                                                       L"-UWPApplicationConfig/Pkg/Svc/A"}));
    EXPECT_EQ(m_module->registrations().at(kKey).triggerMessages, (std::vector<std::wstring>{L"B", L"C"}));

    // An empty package family name is a name like any other.
    m_settings->announceSet(L"UWPApplicationConfig//Svc", L"{\"triggerMessages\":[\"D\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m_module->registrations().at(L"UWPApplicationConfig//Svc").packageFamilyName, L"");

    // A delete of an unknown name changes nothing; of a known one ends it.
    m_bus->clearLog();
    // The unknown key adds nothing to the log; the known one removes B and C in list order, while
    // the empty-package registration stays.
    m_settings->announceDelete(L"UWPApplicationConfig/Other/Svc");
    m_settings->announceDelete(kKey);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"-UWPApplicationConfig/Pkg/Svc/B",
                                                       L"-UWPApplicationConfig/Pkg/Svc/C"}));
    EXPECT_EQ(m_module->registrations().count(kKey), 0u);
}

TEST_F(FaskettImplTest, ANameListedTwiceIsOneSubscriptionAndOneSend) {
    const std::wstring alias = std::wstring(kKey) + L"/";
    ASSERT_NO_FATAL_FAILURE(start());
    // The names are read with duplicates, but A gets one subscription.
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"A\",\"B\",\"A\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"+" + alias + L"A", L"+" + alias + L"B"}));
    // The registration keeps its list as given, duplicates included.
    EXPECT_EQ(m_module->registrations().at(kKey).triggerMessages,
              (std::vector<std::wstring>{L"A", L"B", L"A"}));
    EXPECT_EQ(m_bus->deliver(L"A", L"P", L"{}"), 1u);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m_shim->sends.values(), std::vector<std::wstring>{L"Svc Pkg A P {}"});

    m_bus->clearLog();
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"B\",\"B\",\"C\",\"C\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    // Duplicates collapse on both sides: only C is new and only A gone.
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"+" + alias + L"C", L"-" + alias + L"A"}));
    m_bus->clearLog();
    m_settings->announceDelete(kKey);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m_bus->log(), (std::vector<std::wstring>{L"-" + alias + L"B", L"-" + alias + L"C"}));
}

// Joined without a separator, both read "SvcX.Y"; ending the first registration must not remove
// the second's subscription.
TEST_F(FaskettImplTest, EndingARegistrationLeavesAnotherWhoseNamesJoinTheSame) {
    // "Svc" + "X.Y" and "SvcX" + ".Y" read alike once joined.
    const std::wstring other = L"UWPApplicationConfig/Pkg/SvcX";
    ASSERT_NO_FATAL_FAILURE(start());
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"X.Y\"]}");
    m_settings->announceSet(other, L"{\"triggerMessages\":[\".Y\"]}");
    m_settings->announceDelete(kKey);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m_bus->deliver(L"X.Y", L"P", L"{}"), 0u);
    EXPECT_EQ(m_bus->deliver(L".Y", L"P", L"{}"), 1u);
    EXPECT_EQ(m_shim->sends.waitFor(1), std::vector<std::wstring>{L"SvcX Pkg .Y P {}"});
}

// The valid registration made first must survive each unreadable announcement, including those
// under its own key.
TEST_F(FaskettImplTest, RegistrationsThatCannotBeReadAreSkipped) {
    ASSERT_NO_FATAL_FAILURE(start());
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"A\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    const struct {
        const char* name;
        const wchar_t* key;
        const wchar_t* value;
    } cases[] = {
        {"two pieces", L"UWPApplicationConfig/Pkg", L"{\"triggerMessages\":[]}"},
        {"four pieces", L"UWPApplicationConfig/Pkg/Svc/x", L"{\"triggerMessages\":[]}"},
        {"no member", kKey, L"{\"other\":[]}"},
        {"not an array", kKey, L"{\"triggerMessages\":\"A\"}"},
        {"not JSON", kKey, L"[\"A\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        const size_t before = m_analytics->events.values().size();
        m_settings->announceSet(c.key, c.value);
        // The event is awaited because the announcement is handled on the worker.
        const std::vector<std::wstring> events = m_analytics->events.waitFor(before + 1);
        ASSERT_EQ(events.size(), before + 1);
        // The label is the whole key and the hit result empty, hence the trailing space.
        EXPECT_EQ(events.back(),
                  std::wstring(L"Caldrin.RegistrationFailed Registration.Failed ") + c.key + L" ");
        EXPECT_TRUE(m_log.contains(
            std::wstring(L"Failed to parse registration information. Registration with key, ") + c.key +
            L", will be skipped."));
    }
    // A failed parse under kKey leaves its earlier list in place.
    EXPECT_EQ(m_module->registrations().at(kKey).triggerMessages, std::vector<std::wstring>{L"A"});
    EXPECT_EQ(m_bus->log(), std::vector<std::wstring>{L"+UWPApplicationConfig/Pkg/Svc/A"});
}

TEST_F(FaskettImplTest, SendResultsDecideWhatHappensToTheRegistration) {
    const struct {
        const char* name;
        std::vector<uint32_t> answers;
        size_t sends;
        const wchar_t* line;
        bool removed;
        const wchar_t* hit;
    } cases[] = {
        {"sent", {0}, 1, nullptr, false, nullptr},
        {"refused once", {MODULE_STATUS_APP_SERVICE_UNAUTHORIZED, 0}, 2, nullptr, false, nullptr},
        {"refused twice",
         {MODULE_STATUS_APP_SERVICE_UNAUTHORIZED, MODULE_STATUS_APP_SERVICE_UNAUTHORIZED},
         2,
         L"Failed to send message to UWP app. Could not authenticate with with app service after retry "
         L"attempts. "
         L"App: Svc/pkg",
         false,
         L"MODULE_STATUS_APP_SERVICE_UNAUTHORIZED"},
        {"not installed",
         {MODULE_STATUS_UWP_APP_NOT_INSTALLED},
         1,
         L"Failed to send message to UWP app. App not installed; removing registration. App: Svc/pkg",
         true,
         L"MODULE_STATUS_UWP_APP_NOT_INSTALLED"},
        {"no app service",
         {MODULE_STATUS_APP_SERVICE_UNAVAILABLE},
         1,
         L"Failed to send message to UWP app. App service does not exist; removing registration. App: "
         L"Svc/pkg",
         true,
         L"MODULE_STATUS_APP_SERVICE_UNAVAILABLE"},
        {"other failure",
         {MODULE_STATUS_UNSUCCESSFUL},
         1,
         L"Failed to send message to UWP app. App: Svc/pkg, Status Code: "
         L"MODULE_STATUS_UNSUCCESSFUL(2147483650)",
         false,
         L"MODULE_STATUS_UNSUCCESSFUL"},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    // A name the store lets through under the prefix, in another case: it is
    // removed by that very name.
    const std::wstring key = L"uwpapplicationconfig/pkg/Svc";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case announces the registration again, so a case that removed it starts registered
        // once more.
        m_settings->announceSet(key, L"{\"triggerMessages\":[\"T\"]}");
        ASSERT_NO_FATAL_FAILURE(settle());
        m_log.clear();
        m_bus->clearLog();
        {
            const size_t before = m_shim->sends.values().size();
            // The script is set before delivering, so the send reads it on the worker.
            m_shim->answers.assign(c.answers.begin(), c.answers.end());
            const size_t events = m_analytics->events.values().size();
            ASSERT_EQ(m_bus->deliver(L"T", L"P", L"{}"), 1u);
            const std::vector<std::wstring> recorded =
                m_analytics->events.waitFor(events + (c.hit != nullptr ? 2 : 1));
            EXPECT_EQ(m_shim->sends.values().size(), before + c.sends);
            std::vector<std::wstring> expected;
            if (c.hit != nullptr) {
                expected.push_back(
                    std::wstring(L"Caldrin.AppService.ConnecitonFailed Connection.Failed Svc/pkg ") + c.hit);
            }
            expected.push_back(L"Caldrin.UpdateRequest Update.Requested Svc/pkg ");
            // Only the events added by this case are compared.
            EXPECT_EQ(std::vector<std::wstring>(recorded.begin() + static_cast<long>(events), recorded.end()),
                      expected);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(m_log.contains(c.line));
        } else {
            EXPECT_FALSE(m_log.contains(L"Failed to send message"));
        }
        // Waits for the removal task before checking what is registered.
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(m_module->registrations().count(key), c.removed ? 0u : 1u);
        if (c.removed) {
            // The removal uses the key exactly as announced, lowercase pieces included, with a
            // 5000 ms timeout.
            EXPECT_EQ(m_settings->calls().back(), L"remove " + key + L" 5000");
            EXPECT_EQ(m_bus->log(), std::vector<std::wstring>{L"-" + key + L"/T"});
            EXPECT_EQ(m_bus->deliver(L"T", L"P", L"{}"), 0u);
        }
    }
}

TEST_F(FaskettImplTest, UninitializeWaitsForTheSendUnderWayOnlyAndDropsTheQueuedOnes) {
    ASSERT_NO_FATAL_FAILURE(start());
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"T\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    // The first send blocks, so of three deliveries one is under way and two wait.
    m_shim->hold(true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_bus->deliver(L"T", L"P", L"{}"), 1u);
    }
    ASSERT_EQ(m_shim->sends.waitFor(1).size(), 1u);
    // Uninitialize blocks until the held send returns, so it runs on another thread.
    std::thread stopper([&] { EXPECT_EQ(m_module->uninitialize(), MODULE_STATUS_SUCCESS); });
    // Stopping has begun once the store's notifications end.
    ASSERT_TRUE(Testing::pollUntil([&] { return m_settings->calls().size() >= 5; }));
    m_shim->hold(false);
    stopper.join();
    // Only the send under way went out; the two waiting ones were dropped.
    EXPECT_EQ(m_shim->sends.values().size(), 1u);
    const std::vector<std::wstring> events = m_analytics->events.values();
    EXPECT_EQ(std::count(events.begin(), events.end(), L"Caldrin.UpdateRequest Update.Requested Svc/Pkg "),
              1);
    m_module.reset();
}

// Behind an app that does not answer, trigger messages wait up to a bound:
// those past it are dropped with one line for the run, and once the app
// answers again its messages go as before.
TEST_F(FaskettImplTest, MessagesWaitingForAnAppThatDoesNotAnswerAreBounded) {
    // With bodies numbered 0 to kBound+2 behind one held send, 0 to kBound-1 wait and the last
    // three are dropped.
    constexpr size_t kBound = FaskettImpl::kMaxQueuedSends;
    const auto droppedLines = [&] {
        const std::vector<Testing::LogLine> lines = m_log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const Testing::LogLine& line) {
            return line.text.find(L"trigger messages wait for their sends; later ones are dropped") !=
                   std::wstring::npos;
        });
    };
    ASSERT_NO_FATAL_FAILURE(start());
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"T\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    m_shim->hold(true);
    ASSERT_EQ(m_bus->deliver(L"T", L"P", L"{}"), 1u);
    ASSERT_EQ(m_shim->sends.waitFor(1).size(), 1u); // under way, no longer waiting
    for (size_t i = 0; i < kBound + 3; ++i) {
        ASSERT_EQ(m_bus->deliver(L"T", L"P", L"{\"n\":" + std::to_wstring(i) + L"}"), 1u);
    }
    // Three drops leave one line, written at the first drop, with a count of 1.
    EXPECT_EQ(droppedLines(), 1);
    EXPECT_TRUE(m_log.contains(L"Dropped so far: 1"));
    m_shim->hold(false);
    ASSERT_EQ(m_shim->sends.waitFor(1 + kBound).size(), 1 + kBound);
    ASSERT_NO_FATAL_FAILURE(settle());
    std::vector<std::wstring> sends = m_shim->sends.values();
    ASSERT_EQ(sends.size(), 1 + kBound);
    // The last send is body kBound-1, the last one that waited.
    EXPECT_EQ(sends.back(), L"Svc Pkg T P {\"n\":" + std::to_wstring(kBound - 1) + L"}");
    ASSERT_EQ(m_bus->deliver(L"T", L"P", L"{\"n\":\"after\"}"), 1u);
    EXPECT_EQ(m_shim->sends.waitFor(2 + kBound).back(), L"Svc Pkg T P {\"n\":\"after\"}");
    // Sends resume after the app answers, and no second drop line is written in the run.
    EXPECT_EQ(droppedLines(), 1);
}

TEST_F(FaskettImplTest, AFailedRemovalStillDropsTheRegistration) {
    m_settings->removeFails = true;
    ASSERT_NO_FATAL_FAILURE(start());
    m_settings->announceSet(kKey, L"{\"triggerMessages\":[\"T\"]}");
    ASSERT_NO_FATAL_FAILURE(settle());
    // Not installed makes the module remove the registration, whose store removal then fails.
    m_shim->answers = {MODULE_STATUS_UWP_APP_NOT_INSTALLED};
    ASSERT_EQ(m_bus->deliver(L"T", L"P", L"{}"), 1u);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(m_log.contains(L"Failed to remove registration. App: Svc/Pkg"));
    // The registration is dropped from the module even though the store kept it.
    EXPECT_EQ(m_module->registrations().count(kKey), 0u);
}

TEST_F(FaskettImplTest, RefusalsOfTheStoreAreLoggedAndTheModuleRuns) {
    m_settings->refuseSubscriptions = true;
    m_settings->listFails = true;
    // initialize still succeeds with every store call refused.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(
        m_log.contains(L"Failed to subscribe for register events. New registrations will not be processed."));
    EXPECT_TRUE(
        m_log.contains(L"Failed to subscribe for unregister events. Deleted registrations will be cleanup "
                       L"when the connection fails."));
    EXPECT_TRUE(m_log.contains(L"Failed to get existing registrations from korvane."));
}

TEST_F(FaskettImplTest, ARuntimeThatCannotStartUnloadsTheModule) {
    // S_FALSE, an already initialized thread, counts as a failure.
    m_runtime->answer = S_FALSE;
    ASSERT_NO_FATAL_FAILURE(start());
    // The worker goes on taking tasks.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(m_log.contains(L"Failed to initialize the windows runtime. Unloading the Caldrin."));
    // The host got one unload request, for this module.
    EXPECT_EQ(m_host.names, std::vector<std::wstring>{L"Faskett"});
}

TEST(FaskettWorkerTest, TasksRunInOrderAndAThrowingTaskDoesNotEndTheWorker) {
    Testing::Record<int> ran;
    Brevant::Worker worker;
    // A task posted before start is queued and runs after init: 0 then 1.
    worker.post([&] { ran.add(1); });
    worker.start([&] { ran.add(0); }, [&] { ran.add(9); });
    // The throwing task is logged and the next one still runs.
    worker.post([] { throw std::runtime_error("task"); });
    worker.post([&] { ran.add(2); });
    // stop on the worker's own thread throws resource_deadlock_would_occur, recorded as 3.
    worker.post([&] {
        try {
            worker.stop();
        } catch (const std::system_error& e) {
            ran.add(e.code() == std::errc::resource_deadlock_would_occur ? 3 : -1);
        }
    });
    worker.stop();
    // Exit runs last, as 9, after every queued task.
    EXPECT_EQ(ran.values(), (std::vector<int>{0, 1, 2, 3, 9}));
    // After stop the post is dropped and a second stop does nothing, so five values remain.
    worker.post([&] { ran.add(4); });
    worker.stop();
    EXPECT_EQ(ran.values().size(), 5u);
}

TEST(FaskettWorkerTest, AThrowingTaskLeavesALogLineAndTheWorkerGoesOn) {
    struct Case {
        const char* name;
        Brevant::Worker::Task task;
        const wchar_t* line;
    };
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("the app is gone"); },
         L"A task of the worker failed: the app is gone"},
        {"anything else", [] { throw 42; }, L"A task of the worker failed with an unknown exception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        Testing::Record<int> ran;
        Brevant::Worker worker;
        // Empty init and exit tasks are skipped.
        worker.start(nullptr, nullptr);
        worker.post(c.task);
        worker.post([&] { ran.add(1); });
        worker.stop();
        EXPECT_EQ(ran.values(), std::vector<int>{1});
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST(FaskettWorkerTest, AWorkerNeverStartedDropsItsTasks) {
    bool ran = false;
    {
        Brevant::Worker worker;
        // The destructor's stop finds no thread and closes the queue, so the task never runs.
        worker.post([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

// The load loop over a list of libraries, through a recording loader: here
// the list is empty, so the loop's other cases exist only with a given list.
class RecordingLoader : public Brevant::RuntimeLoader {
public:
    std::vector<std::string> paths;
    // The load numbered `failAt` from 0 returns null; SIZE_MAX is never reached, so by default
    // every load succeeds.
    size_t failAt = SIZE_MAX;
    HMODULE loadLibrary(const char* path) override {
        paths.emplace_back(path);
        // Any non-null handle counts as loaded.
        return paths.size() - 1 == failAt ? nullptr : reinterpret_cast<HMODULE>(0x1000);
    }
    // ERROR_MOD_NOT_FOUND, logged as GLE 126.
    DWORD lastError() override { return ERROR_MOD_NOT_FOUND; }
};

TEST(FaskettRuntimeLibrariesTest, LibrariesAreLoadedFromTheInstallFolderUntilOneFails) {
    EXPECT_TRUE(Brevant::runtimeLibraries().empty());
    Testing::LogCapture log;
    Halvard::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN"), 0u);
    const std::vector<std::string> names{"first.dll", "second.dll", "third.dll"};

    // The é in the stored UTF-16 text becomes the two UTF-8 bytes C3 A9 in the folder prefix,
    // which ends in a backslash.
    ASSERT_EQ(key.SetStringValue(L"Install Dir", L"/opt/T\u00e9ssaril"), 0u);
    RecordingLoader loader;
    // The second load fails, so the third is never tried and the log names second.dll.
    loader.failAt = 1;
    EXPECT_EQ(Brevant::loadRuntimeLibraries(names, loader), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(loader.paths, (std::vector<std::string>{"/opt/T\xC3\xA9ssaril\\first.dll",
                                                      "/opt/T\xC3\xA9ssaril\\second.dll"}));
    EXPECT_TRUE(log.contains(L"Failed to load second.dll. GLE: 126."));

    const struct {
        const char* name;
        DWORD type;
        std::wstring value;
        const char* prefix;
    } cases[] = {
        {"expandable, unexpanded", REG_EXPAND_SZ, L"%ROOT%/x", "%ROOT%/x\\"},
        {"259 bytes fit", REG_SZ, std::wstring(259, L'a'), nullptr},
        {"260 bytes do not", REG_SZ, std::wstring(260, L'a'), ""},
        {"not a text", REG_DWORD, L"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == REG_DWORD) {
            ASSERT_EQ(key.SetDWORDValue(L"Install Dir", 5), 0u);
        } else if (c.type == REG_EXPAND_SZ) {
            ASSERT_EQ(key.SetStringValue(L"Install Dir", c.value.c_str(), REG_EXPAND_SZ), 0u);
        } else {
            ASSERT_EQ(key.SetStringValue(L"Install Dir", c.value.c_str()), 0u);
        }
        RecordingLoader each;
        EXPECT_EQ(Brevant::loadRuntimeLibraries({"one.dll"}, each), MODULE_STATUS_SUCCESS);
        // The 259-character prefix is built here, since the table holds a null prefix for it.
        std::string expected = c.prefix != nullptr ? c.prefix : std::string(259, 'a').append("\\");
        expected += "one.dll";
        EXPECT_EQ(each.paths, std::vector<std::string>{expected});
    }
    // Without the value the folder cannot be read, and the empty list loads nothing.
    key.DeleteValue(L"Install Dir");
    RecordingLoader none;
    EXPECT_EQ(Brevant::loadRuntimeLibraries(Brevant::runtimeLibraries(), none), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(none.paths.empty());
}

} // namespace
