// The settings module over the real database in the test root, with a bus
// that records what the module publishes, in order, and hands requests to
// the module's own subscriptions as the bus's pool threads would.
#include "modules/settings/KorvaneImpl.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "busclient/StanlowClient.h"
#include "diagnostics/CLogging.h"
#include "diagnostics/Logging.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/ModuleStatus.h"
#include "modules/settings/Sqlite3DB.h"
#include "modules/settings/tests/FailingSqlite3API.h"
#include "modules/settings/tests/KorvaneRequestCases.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::KorvaneImpl;
using Brevant::Message;
using Brevant::MessageFunction;
using Brevant::StanlowTimeout;
using SettingsTesting::Published;
using SettingsTesting::RequestCase;
using SettingsTesting::requestCases;

// Records publications and subscriptions; a publication or a subscription
// can be made to fail, and the first publication of a name can be held.
class RecordingBus : public Brevant::Stanlow {
public:
    MODULE_STATUS publish(const std::shared_ptr<Message>& message) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_published.push_back({message->getMessageName(), message->getPublisher(), message->getUserData()});
        m_count.add();
        if (message->getMessageName() == m_holding) {
            m_holding.clear();
            m_held = true;
            m_holdChanged.notify_all();
            m_holdChanged.wait(lock, [this] { return !m_held; });
        }
        return message->getMessageName() == m_failing ? MODULE_STATUS_UNSUCCESSFUL : MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& message) override {
        return publish(message);
    }
    MODULE_STATUS request(const std::shared_ptr<Message>&, Brevant::RequestCallback,
                          const StanlowTimeout&) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS request(const std::shared_ptr<Message>&, std::shared_ptr<Brevant::Reply>&,
                          const StanlowTimeout&) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>&, Brevant::RequestCallback,
                                         const StanlowTimeout&) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>&, std::shared_ptr<Brevant::Reply>&,
                                         const StanlowTimeout&) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS subscribe(const std::wstring& name, const std::wstring&,
                            MessageFunction function) override {
        return subscribe(name, std::move(function));
    }
    MODULE_STATUS subscribe(const std::wstring& name, MessageFunction function) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (name == m_refused) {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        m_subscribed.push_back(name);
        m_handlers[name] = std::move(function);
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS subscribeSession(const std::wstring& name, const std::wstring& alias,
                                   MessageFunction function) override {
        return subscribe(name, alias, std::move(function));
    }
    MODULE_STATUS subscribeSession(const std::wstring& name, MessageFunction function) override {
        return subscribe(name, std::move(function));
    }
    MODULE_STATUS subscribeFilter(const std::wstring&, const std::wstring&, MessageFunction) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS subscribeFilter(const std::wstring&, MessageFunction) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring&, const std::wstring&, MessageFunction) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring&, MessageFunction) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    MODULE_STATUS unsubscribe(const std::wstring& alias) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.erase(alias);
        m_unsubscribes.add();
        return MODULE_STATUS_SUCCESS;
    }

    // Hands a request to the module's subscription, as a pool thread would.
    uint32_t deliver(const std::wstring& name, const std::wstring& body) {
        MessageFunction handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_handlers.at(name);
        }
        return handler(Message::create(name, L"Client", body));
    }
    bool waitForCount(int count) { return m_count.waitFor(count); }
    std::vector<Published> published() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_published;
    }
    std::vector<std::wstring> subscribed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscribed;
    }
    void failPublishing(const std::wstring& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failing = name;
    }
    void refuseSubscribing(const std::wstring& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused = name;
    }
    // The next publication of `name` is recorded, then blocks its publisher
    // until release().
    void holdPublishing(const std::wstring& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = name;
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_holdChanged.wait_for(lock, Testing::kDefaultTimeout, [this] { return m_held; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        m_holdChanged.notify_all();
    }
    bool waitForUnsubscribes(int count) { return m_unsubscribes.waitFor(count); }

private:
    std::mutex m_mutex;
    std::condition_variable m_holdChanged;
    std::vector<Published> m_published;
    std::vector<std::wstring> m_subscribed;
    std::map<std::wstring, MessageFunction> m_handlers;
    std::wstring m_failing;
    std::wstring m_refused;
    std::wstring m_holding;
    bool m_held = false;
    Testing::Counter m_count;
    Testing::Counter m_unsubscribes;
};

// Counts the module's requests to be unloaded.
class CountingShim : public Brevant::internal::PellrowShim {
public:
    CountingShim() : PellrowShim(nullptr, nullptr) {}
    MODULE_STATUS unloadModule(const std::wstring&) override {
        m_unloads.add();
        return MODULE_STATUS_SUCCESS;
    }
    Testing::Counter m_unloads;
};

std::string folderPath() {
    return Testing::rootFolder() + "/var/lib/Ostrel/Tessaril";
}

// Whether thread `threadId` of this process sleeps in a futex wait (a mutex,
// a condition or a join): /proc names the system call a sleeping thread is in.
bool blockedInFutex(pid_t threadId) {
    std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    long number = -1;
    return threadId > 0 && (in >> number) && number == SYS_futex;
}

// The Linux thread ids of this process's threads.
std::set<int> threadsOfThisProcess() {
    std::set<int> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        threads.insert(std::stoi(entry.path().filename().string()));
    }
    return threads;
}

class KorvaneImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(folderPath());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, Brevant::Sqlite3DB::kKeyPath);
    }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    // A module over the real database, initialized as its host would.
    std::unique_ptr<KorvaneImpl> makeModule(std::shared_ptr<Brevant::Sqlite3API> sqlite = nullptr) {
        auto module = std::make_unique<KorvaneImpl>(std::make_shared<Brevant::Sqlite3DB>(nullptr, sqlite));
        EXPECT_EQ(module->baseInitialize(L"Korvane", L"", {}, m_shim, m_bus), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(module->initialize(), MODULE_STATUS_SUCCESS);
        return module;
    }

    std::shared_ptr<RecordingBus> m_bus = std::make_shared<RecordingBus>();
    std::shared_ptr<CountingShim> m_shim = std::make_shared<CountingShim>();
};

TEST_F(KorvaneImplTest, RequestsAreAnsweredInOrderWithTheirNotifications) {
    const std::vector<RequestCase> cases = requestCases();
    auto module = makeModule();
    EXPECT_EQ(
        m_bus->subscribed(),
        (std::vector<std::wstring>{L"KORVANE_SET_PROPERTY", L"KORVANE_GET_PROPERTY",
                                   L"KORVANE_REMOVE_PROPERTY", L"Korvane.SetProperties.Request",
                                   L"Korvane.GetProperties.Request", L"Korvane.RemoveProperties.Request"}));
    // Everything is queued at once: the executor answers in arrival order.
    std::vector<Published> expected;
    for (const RequestCase& c : cases) {
        ASSERT_EQ(m_bus->deliver(c.request, c.body), 0u);
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    ASSERT_TRUE(m_bus->waitForCount(static_cast<int>(expected.size())));
    const std::vector<Published> published = m_bus->published();
    EXPECT_EQ(published, expected);
    for (const Published& one : published) {
        EXPECT_EQ(one.publisher, L"Korvane");
    }
    EXPECT_EQ(m_shim->m_unloads.value(), 0);
}

// A publication the bus refuses: a set's reply or notification ends its job
// with the generic failure (after the reply, or instead of the notification);
// a list's or a remove's notification is logged and the reply still goes.
TEST_F(KorvaneImplTest, FailedPublicationsAreLoggedAndAnsweredByTheirRules) {
    const std::wstring setResult = LR"({"name":"a","value":"1","volatile":false,"status":true})";
    struct Case {
        const char* name;
        const wchar_t* failing;
        const wchar_t* request;
        const wchar_t* body;
        const wchar_t* logged;
        std::vector<Published> expected;
    };
    const Case cases[] = {
        {"a set's notification",
         L"Korvane.Notify.Set.a",
         L"KORVANE_SET_PROPERTY",
         LR"({"name":"a","value":"1"})",
         L"Failed to publish Korvane property change notification Korvane.Notify.Set.",
         {{L"KORVANE_PROPERTY_SET", L"", setResult},
          {L"Korvane.Notify.Set.a", L"", setResult},
          {L"KORVANE_PROPERTY_SET", L"", LR"({"status":false})"}}},
        {"a set's reply",
         L"KORVANE_PROPERTY_SET",
         L"KORVANE_SET_PROPERTY",
         LR"({"name":"a","value":"1"})",
         L"Failed to publish Korvane set property response. Returning.",
         {{L"KORVANE_PROPERTY_SET", L"", setResult}, {L"KORVANE_PROPERTY_SET", L"", LR"({"status":false})"}}},
        {"a list set's notification",
         L"Korvane.Notify.Set.a",
         L"Korvane.SetProperties.Request",
         LR"({"properties":[{"name":"a","value":"1"}]})",
         L"Failed to publish Korvane property change notification Korvane.Notify.Set.",
         {{L"Korvane.Notify.Set.a", L"", setResult},
          {L"Korvane.SetProperties.Result", L"", L"{\"responses\":[" + setResult + L"]}"}}},
        {"a remove's notification",
         L"Korvane.Notify.Delete.a",
         L"KORVANE_REMOVE_PROPERTY",
         LR"({"name":"a"})",
         L"Failed to publish Korvane property change notification Korvane.Notify.Delete.",
         {{L"Korvane.Notify.Delete.a", L"", LR"({"name":"a","status":true})"},
          {L"KORVANE_PROPERTY_REMOVED", L"", LR"({"name":"a","status":true})"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        m_bus = std::make_shared<RecordingBus>();
        m_bus->failPublishing(c.failing);
        Testing::LogCapture log;
        auto module = makeModule();
        ASSERT_EQ(m_bus->deliver(c.request, c.body), 0u);
        ASSERT_TRUE(m_bus->waitForCount(static_cast<int>(c.expected.size())));
        module.reset();
        EXPECT_EQ(m_bus->published(), c.expected);
        EXPECT_TRUE(log.contains(c.logged));
    }
}

// A change to a name holding a NUL is made and answered, and its
// notification skipped with a Warning: the bus would carry that name cut at
// the NUL, as the change of another setting.
TEST_F(KorvaneImplTest, ChangeOfANameHoldingANulIsAnsweredWithoutANotification) {
    const std::wstring result = LR"({"name":"a\u0000b","value":"1","volatile":false,"status":true})";
    Testing::LogCapture log;
    auto module = makeModule();
    ASSERT_EQ(m_bus->deliver(L"KORVANE_SET_PROPERTY", LR"({"name":"a\u0000b","value":"1"})"), 0u);
    ASSERT_EQ(m_bus->deliver(L"KORVANE_REMOVE_PROPERTY", LR"({"name":"a\u0000b"})"), 0u);
    ASSERT_TRUE(m_bus->waitForCount(2));
    module.reset();
    EXPECT_EQ(m_bus->published(), (std::vector<Published>{{L"KORVANE_PROPERTY_SET", L"", result},
                                                          {L"KORVANE_PROPERTY_REMOVED", L"",
                                                           LR"({"name":"a\u0000b","status":true})"}}));
    // The log writes the NUL as an escape.
    for (const wchar_t* prefix : {L"Korvane.Notify.Set.", L"Korvane.Notify.Delete."}) {
        EXPECT_TRUE(log.contains(
            std::wstring(
                LR"(Property a\x00b holds a NUL, which no message name can carry. Skipping notification )") +
            prefix + L"."));
    }
}

// An item without a name it can take is refused with a Warning that names
// the work it was meant for: a single request fails, a list skips the item.
TEST_F(KorvaneImplTest, AnItemWithoutANameIsLoggedUnderTheWorkItWasFor) {
    struct Case {
        const char* name;
        const wchar_t* request;
        const wchar_t* body;
        const wchar_t* function;
        const wchar_t* logged;
    };
    const Case cases[] = {
        {"a set", L"KORVANE_SET_PROPERTY", LR"({"value":"1"})", L"Brevant::KorvaneImpl::setProperty",
         L"Failed to parse setting's name"},
        {"a get", L"KORVANE_GET_PROPERTY", LR"({"name":5})", L"Brevant::KorvaneImpl::getProperty",
         L"Failed to parse setting's name."},
        {"a remove", L"KORVANE_REMOVE_PROPERTY", L"{}", L"Brevant::KorvaneImpl::removeProperty",
         L"Failed to parse setting's name."},
        {"a list set", L"Korvane.SetProperties.Request", LR"({"properties":[{"value":"1"}]})",
         L"Brevant::KorvaneImpl::setProperty", L"Failed to parse setting's name"},
        {"a get by prefix", L"Korvane.GetProperties.Request", LR"({"properties":[{"isPrefix":true}]})",
         L"Brevant::KorvaneImpl::getPropertiesByPrefix", L"Failed to parse prefix."},
        {"a remove by prefix", L"Korvane.RemoveProperties.Request", LR"({"properties":[{"isPrefix":true}]})",
         L"Brevant::KorvaneImpl::removePropertiesByPrefix", L"Failed to parse prefix."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_bus = std::make_shared<RecordingBus>();
        Testing::LogCapture log;
        auto module = makeModule();
        ASSERT_EQ(m_bus->deliver(c.request, c.body), 0u);
        ASSERT_TRUE(m_bus->waitForCount(1));
        module.reset();
        const std::vector<Testing::LogLine> lines = log.lines();
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const Testing::LogLine& line) {
            return line.level == static_cast<DWORD>(ETWLogging::Warning) && line.function == c.function &&
                   line.text == c.logged;
        });
        EXPECT_TRUE(found);
    }
}

// The library cannot be made to throw on demand: the seam throws, an int,
// which no std::exception handler catches.
TEST_F(KorvaneImplTest, AnExceptionFailsItsOpenOrRequestAndLaterRequestsAreAnswered) {
    using SettingsTesting::FailingSqlite3API;
    using Call = FailingSqlite3API::Call;
    struct Case {
        const char* name;
        FailingSqlite3API::Failure failure;
        const wchar_t* logged;
        int unloads;
        std::vector<Published> expected; // for a get of "a", then a set of "a"
    };
    const Case cases[] = {
        {"the open",
         {Call::Exec, "CREATE TABLE", 1, true},
         L"Opening the DB failed with an unknown exception.",
         1,
         {{L"KORVANE_GET_PROPERTY_RESPONSE", L"", LR"({"status":false})"},
          {L"KORVANE_PROPERTY_SET", L"", LR"({"status":false})"}}},
        {"a request",
         {Call::Prepare, "SELECT settingName, settingValue FROM volatileSettings", 1, true},
         L"Request failed with an unknown exception.",
         0,
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"a","value":"1","volatile":false,"status":true})"},
          {L"Korvane.Notify.Set.a", L"", LR"({"name":"a","value":"1","volatile":false,"status":true})"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        m_bus = std::make_shared<RecordingBus>();
        m_shim = std::make_shared<CountingShim>();
        auto sqlite = std::make_shared<FailingSqlite3API>();
        sqlite->arm(c.failure);
        Testing::LogCapture log;
        auto module = makeModule(sqlite);
        ASSERT_EQ(m_bus->deliver(L"KORVANE_GET_PROPERTY", LR"({"name":"a"})"), 0u);
        ASSERT_EQ(m_bus->deliver(L"KORVANE_SET_PROPERTY", LR"({"name":"a","value":"1"})"), 0u);
        ASSERT_TRUE(m_bus->waitForCount(static_cast<int>(c.expected.size())));
        EXPECT_TRUE(log.contains(c.logged));
        module.reset();
        EXPECT_EQ(m_bus->published(), c.expected);
        EXPECT_EQ(m_shim->m_unloads.value(), c.unloads);
    }
}

TEST_F(KorvaneImplTest, UnopenableDatabaseAnswersFailuresAndAsksOnceToBeUnloaded) {
    std::filesystem::create_directories(folderPath());
    ::chmod(folderPath().c_str(), 0777);
    auto module = makeModule();
    ASSERT_TRUE(m_shim->m_unloads.waitFor(1));
    const std::pair<const wchar_t*, const wchar_t*> requests[] = {
        {L"KORVANE_SET_PROPERTY", L"KORVANE_PROPERTY_SET"},
        {L"KORVANE_GET_PROPERTY", L"KORVANE_GET_PROPERTY_RESPONSE"},
        {L"KORVANE_REMOVE_PROPERTY", L"KORVANE_PROPERTY_REMOVED"},
        {L"Korvane.SetProperties.Request", L"Korvane.SetProperties.Result"},
        {L"Korvane.GetProperties.Request", L"Korvane.GetProperties.Result"},
        {L"Korvane.RemoveProperties.Request", L"Korvane.RemoveProperties.Result"},
    };
    std::vector<Published> expected;
    for (const auto& [request, reply] : requests) {
        ASSERT_EQ(m_bus->deliver(request, LR"({"name":"a","value":"1","properties":[]})"), 0u);
        expected.push_back({reply, L"", LR"({"status":false})"});
    }
    ASSERT_TRUE(m_bus->waitForCount(static_cast<int>(expected.size())));
    EXPECT_EQ(m_bus->published(), expected);
    module.reset();
    EXPECT_EQ(m_shim->m_unloads.value(), 1);
}

TEST_F(KorvaneImplTest, RequestsWaitingForAnotherWritersLockAreAnsweredInOrderAfterIt) {
    auto module = makeModule();
    ASSERT_EQ(m_bus->deliver(L"KORVANE_GET_PROPERTY", LR"({"name":"a"})"), 0u);
    ASSERT_TRUE(m_bus->waitForCount(1)); // the database is open

    sqlite3* other = nullptr;
    const std::string path = folderPath() + "/korvane.db";
    ASSERT_EQ(::sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string key = "5EC0A7D1B94F2E68C3A0917DFB5264E8A1C7093BD6F4E285B0C9A7613DE84F2A";
    ASSERT_EQ(::sqlite3_key(other, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    ASSERT_EQ(::sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<Published> expected{
        {L"KORVANE_GET_PROPERTY_RESPONSE", L"", LR"({"name":"a","status":false})"}};
    for (const wchar_t* name : {L"n1", L"n2", L"n3"}) {
        const std::wstring body = std::wstring(LR"({"name":")") + name + LR"(","value":"v"})";
        ASSERT_EQ(m_bus->deliver(L"KORVANE_SET_PROPERTY", body), 0u);
        const std::wstring result =
            std::wstring(LR"({"name":")") + name + LR"(","value":"v","volatile":false,"status":true})";
        expected.push_back({L"KORVANE_PROPERTY_SET", L"", result});
        expected.push_back({std::wstring(L"Korvane.Notify.Set.") + name, L"", result});
    }
    ASSERT_EQ(::sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    ::sqlite3_close(other);
    ASSERT_TRUE(m_bus->waitForCount(static_cast<int>(expected.size())));
    EXPECT_EQ(m_bus->published(), expected);
}

TEST_F(KorvaneImplTest, InitializeAfterTheWaitFindsTheUnloadTriedAndFailuresGoOn) {
    std::filesystem::create_directories(folderPath());
    ::chmod(folderPath().c_str(), 0777);
    Testing::LogCapture log;
    PlatformClockSetManual(TRUE);
    auto module = std::make_unique<KorvaneImpl>(std::make_shared<Brevant::Sqlite3DB>(nullptr, nullptr));
    ASSERT_TRUE(log.waitFor(L"Unloading korvane due to error opening DB"));
    // The wait ends only once the clock passes its limit; an advance made
    // before the wait began moves nothing, so advance until it gave up.
    bool gaveUp = false;
    for (int i = 0; i < 100 && !gaveUp; ++i) {
        ASSERT_TRUE(PlatformClockAdvance(KorvaneImpl::kInitializationWaitMs));
        gaveUp = log.waitFor(L"Failed to unload module due to nullptr", std::chrono::milliseconds(100));
    }
    PlatformClockSetManual(FALSE);
    ASSERT_TRUE(gaveUp);

    ASSERT_EQ(module->baseInitialize(L"Korvane", L"", {}, m_shim, m_bus), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(module->initialize(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_bus->deliver(L"KORVANE_GET_PROPERTY", LR"({"name":"a"})"), 0u);
    ASSERT_TRUE(m_bus->waitForCount(1));
    EXPECT_EQ(m_bus->published(),
              (std::vector<Published>{{L"KORVANE_GET_PROPERTY_RESPONSE", L"", LR"({"status":false})"}}));
    module.reset();
    EXPECT_EQ(m_shim->m_unloads.value(), 0);
}

// Destroyed while its executor waits for `initialize` after a failed open,
// the module ends the wait at once, without asking to be unloaded. The
// manual clock stands still, so nothing but the destruction ends the wait.
TEST_F(KorvaneImplTest, DestructionDuringTheWaitForInitializeEndsItWithoutAnUnload) {
    std::filesystem::create_directories(folderPath());
    ::chmod(folderPath().c_str(), 0777);
    Testing::LogCapture log;
    PlatformClockSetManual(TRUE);
    // A sanitizer's runtime starts a thread of its own at the process's
    // first thread creation: this one, not the module's.
    std::thread([] {}).join();
    const std::set<int> before = threadsOfThisProcess();
    auto module = std::make_unique<KorvaneImpl>(std::make_shared<Brevant::Sqlite3DB>(nullptr, nullptr));
    ASSERT_EQ(module->baseInitialize(L"Korvane", L"", {}, m_shim, m_bus), MODULE_STATUS_SUCCESS);
    std::vector<int> started;
    for (const int thread : threadsOfThisProcess()) {
        if (before.count(thread) == 0) {
            started.push_back(thread);
        }
    }
    ASSERT_EQ(started.size(), 1u) << "the executor is the module's only thread";
    ASSERT_TRUE(log.waitFor(L"Unloading korvane due to error opening DB"));
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(started[0], 10000));
    module.reset();
    EXPECT_EQ(m_shim->m_unloads.value(), 0);
    EXPECT_FALSE(log.contains(L"Failed to unload module"));
    EXPECT_TRUE(m_bus->published().empty());
}

// Destroyed with jobs queued, the module answers none of them: the job that
// runs finishes, the queued ones go with the queue. The executor is held in
// the running job's reply while the others queue up, and released only once
// the destructor waits for it, so every queued job was there to be answered.
TEST_F(KorvaneImplTest, DestructionWithQueuedJobsEndsWithoutReplies) {
    auto module = makeModule();
    m_bus->holdPublishing(L"KORVANE_PROPERTY_SET");
    ASSERT_EQ(m_bus->deliver(L"KORVANE_SET_PROPERTY", LR"({"name":"ran","value":"v"})"), 0u);
    ASSERT_TRUE(m_bus->waitUntilHeld());
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(m_bus->deliver(L"KORVANE_SET_PROPERTY", LR"({"name":"queued","value":"v"})"), 0u);
    }
    std::atomic<pid_t> destroyer{0};
    std::thread destruction([&] {
        destroyer = ::gettid();
        module.reset();
    });
    // The destructor unsubscribes the six requests, stops the queue and then
    // joins the executor: asleep after the unsubscriptions, it waits for that.
    ASSERT_TRUE(m_bus->waitForUnsubscribes(6));
    const bool joining = Testing::pollUntil([&] { return blockedInFutex(destroyer); });
    m_bus->release();
    destruction.join();
    ASSERT_TRUE(joining);
    const std::wstring result = LR"({"name":"ran","value":"v","volatile":false,"status":true})";
    EXPECT_EQ(m_bus->published(), (std::vector<Published>{{L"KORVANE_PROPERTY_SET", L"", result},
                                                          {L"Korvane.Notify.Set.ran", L"", result}}));
}

// A request that cannot be subscribed fails initialize with its status and a
// log line naming it; the requests after it are not subscribed.
TEST_F(KorvaneImplTest, RefusedSubscriptionFailsInitializeAndStopsTheSubscribing) {
    const std::vector<std::wstring> names{
        L"KORVANE_SET_PROPERTY",          L"KORVANE_GET_PROPERTY",
        L"KORVANE_REMOVE_PROPERTY",       L"Korvane.SetProperties.Request",
        L"Korvane.GetProperties.Request", L"Korvane.RemoveProperties.Request"};
    for (size_t refused : {size_t{0}, size_t{2}, names.size() - 1}) {
        SCOPED_TRACE(Platform::toUtf8(names[refused]));
        m_bus = std::make_shared<RecordingBus>();
        m_bus->refuseSubscribing(names[refused]);
        Testing::LogCapture log;
        auto module = std::make_unique<KorvaneImpl>(std::make_shared<Brevant::Sqlite3DB>(nullptr, nullptr));
        ASSERT_EQ(module->baseInitialize(L"Korvane", L"", {}, m_shim, m_bus), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(module->initialize(), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(log.contains(L"Failed to subscribe to message: " + names[refused] + L"."));
        EXPECT_EQ(m_bus->subscribed(), std::vector<std::wstring>(names.begin(), names.begin() + refused));
        module.reset();
        EXPECT_EQ(m_shim->m_unloads.value(), 0);
    }
}

// A write the database refuses is answered with "status" false in the
// request's own reply, and announces no change: a removal whose delete from
// the setting's table fails is not taken for done because the delete from
// the other table, which finds nothing, succeeded. The library cannot be
// made to refuse a chosen write on demand: the seam fails it.
TEST_F(KorvaneImplTest, RefusedWriteIsAnsweredWithStatusFalseAndNoNotification) {
    using SettingsTesting::FailingSqlite3API;
    using Call = FailingSqlite3API::Call;
    const std::wstring stored = LR"({"name":"a","value":"1","volatile":false,"status":true})";
    const std::wstring storedVolatile = LR"({"name":"a","value":"1","volatile":true,"status":true})";
    const std::wstring absent = LR"({"name":"a","status":false})";
    const std::wstring kept = LR"({"name":"a","value":"1","status":true})";
    struct Case {
        const char* name;
        const char* statement;
        // Requests (name, body) in order; a get of "a" follows them.
        std::vector<std::pair<std::wstring, std::wstring>> requests;
        std::vector<Published> expected;
        // The notification whose skipping is logged, if any.
        const wchar_t* skipped;
    };
    const Case cases[] = {
        {"a set",
         "INSERT OR REPLACE INTO settings(",
         {{L"KORVANE_SET_PROPERTY", LR"({"name":"a","value":"1"})"}},
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"a","value":"1","volatile":false,"status":false})"},
          {L"KORVANE_GET_PROPERTY_RESPONSE", L"", absent}},
         L"Korvane.Notify.Set."},
        {"a volatile set",
         "INSERT OR REPLACE INTO volatileSettings(",
         {{L"KORVANE_SET_PROPERTY", LR"({"name":"a","value":"1","volatile":true})"}},
         {{L"KORVANE_PROPERTY_SET", L"", LR"({"name":"a","value":"1","volatile":true,"status":false})"},
          {L"KORVANE_GET_PROPERTY_RESPONSE", L"", absent}},
         L"Korvane.Notify.Set."},
        {"a list set",
         "INSERT OR REPLACE INTO settings(",
         {{L"Korvane.SetProperties.Request", LR"({"properties":[{"name":"a","value":"1"}]})"}},
         {{L"Korvane.SetProperties.Result", L"",
           LR"({"responses":[{"name":"a","value":"1","volatile":false,"status":false}]})"},
          {L"KORVANE_GET_PROPERTY_RESPONSE", L"", absent}},
         L"Korvane.Notify.Set."},
        {"a remove",
         "DELETE FROM settings ",
         {{L"KORVANE_SET_PROPERTY", LR"({"name":"a","value":"1"})"},
          {L"KORVANE_REMOVE_PROPERTY", LR"({"name":"a"})"}},
         {{L"KORVANE_PROPERTY_SET", L"", stored},
          {L"Korvane.Notify.Set.a", L"", stored},
          {L"KORVANE_PROPERTY_REMOVED", L"", absent},
          {L"KORVANE_GET_PROPERTY_RESPONSE", L"", kept}},
         nullptr},
        {"a volatile remove",
         "DELETE FROM volatileSettings ",
         {{L"KORVANE_SET_PROPERTY", LR"({"name":"a","value":"1","volatile":true})"},
          {L"KORVANE_REMOVE_PROPERTY", LR"({"name":"a"})"}},
         {{L"KORVANE_PROPERTY_SET", L"", storedVolatile},
          {L"Korvane.Notify.Set.a", L"", storedVolatile},
          {L"KORVANE_PROPERTY_REMOVED", L"", absent},
          {L"KORVANE_GET_PROPERTY_RESPONSE", L"", kept}},
         nullptr},
        {"a remove by prefix",
         "DELETE FROM settings ",
         {{L"KORVANE_SET_PROPERTY", LR"({"name":"a","value":"1"})"},
          {L"Korvane.RemoveProperties.Request", LR"({"properties":[{"name":"a","isPrefix":true}]})"}},
         {{L"KORVANE_PROPERTY_SET", L"", stored},
          {L"Korvane.Notify.Set.a", L"", stored},
          {L"Korvane.RemoveProperties.Result", L"", L"{\"responses\":[" + absent + L"]}"},
          {L"KORVANE_GET_PROPERTY_RESPONSE", L"", kept}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        m_bus = std::make_shared<RecordingBus>();
        auto sqlite = std::make_shared<FailingSqlite3API>();
        sqlite->arm({Call::Step, c.statement, 1, false});
        Testing::LogCapture log;
        auto module = makeModule(sqlite);
        for (const auto& [request, body] : c.requests) {
            ASSERT_EQ(m_bus->deliver(request, body), 0u);
        }
        // A get after them: its answer shows the refused write's job is over.
        ASSERT_EQ(m_bus->deliver(L"KORVANE_GET_PROPERTY", LR"({"name":"a"})"), 0u);
        ASSERT_TRUE(m_bus->waitForCount(static_cast<int>(c.expected.size())));
        module.reset();
        EXPECT_EQ(m_bus->published(), c.expected);
        if (c.skipped != nullptr) {
            EXPECT_TRUE(
                log.contains(std::wstring(L"Changes to property a unsuccessful. Skipping notification ") +
                             c.skipped + L"."));
        }
    }
}

// A direct message the module's bus client cannot deliver fails with the
// client's status, logged with the module's name.
TEST_F(KorvaneImplTest, UndeliverableDirectMessageIsLoggedWithTheModulesName) {
    auto module = std::make_unique<KorvaneImpl>(std::make_shared<Brevant::Sqlite3DB>(nullptr, nullptr));
    ASSERT_EQ(module->baseInitialize(L"Korvane", L"", {}, m_shim, std::make_shared<Brevant::StanlowClient>()),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(module->initialize(), MODULE_STATUS_SUCCESS);
    Testing::LogCapture log;
    EXPECT_EQ(module->directMessage(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains(L"Failed to process direct message. Module: Korvane. Module Status: "
                             L"MODULE_STATUS_INVALID_PARAMETER(2147483656)"));
}

} // namespace

namespace {

// The shared log folder of the test root.
std::string logRoot() {
    ETWLogging::CLogging logger;
    wchar_t folder[4096];
    if (logger.GetCommonDataFolder(folder, 4096) != 0) {
        return {};
    }
    return Platform::nativePath(std::wstring(folder) + L"\\Ostrel\\QVLOGS");
}

// The log files below `folder` whose text holds `line`, relative to `folder`.
std::vector<std::string> logFilesWith(const std::string& folder, const std::wstring& line) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        std::string bytes = content.str();
        if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE", 2) == 0) {
            bytes.erase(0, 2);
        }
        if (Platform::fromUtf16Le(bytes).find(line) != std::wstring::npos) {
            found.push_back(std::filesystem::relative(entry.path(), folder).string());
        }
    }
    return found;
}

// Once a host has made a module with NewModule, the library's log lines go
// to the log group of the module's name, not to the host program's.
TEST(KorvaneModuleTest, LogLinesAfterNewModuleGoToTheModulesGroup) {
    Halvard::CObfuscatedRegKey logging;
    ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging"), 0u);
    ASSERT_EQ(logging.SetDWORDValue(L"Logging Mechanism", 1), 0u);
    const std::string root = logRoot();
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 01777);
    std::ofstream(root + "/log.ini") << "[Config]\nSeverity=1\nOptions=48\n";

    const Testing::ProgramRun run = Testing::runProgram(Testing::binFolder() + "/KorvaneLoadProbe",
                                                        {Testing::binFolder() + "/Korvane.dll"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    ASSERT_EQ(run.out, "00000000\nunmapped\n");
    for (const wchar_t* line : {L"Created Korvane Module.", L"Destroyed Korvane Module."}) {
        SCOPED_TRACE(Platform::toUtf8(line));
        const std::vector<std::string> files = logFilesWith(root, line);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].substr(0, files[0].find('/')), "Korvane") << files[0];
    }
}

// A host stand-in loads Korvane.dll, makes and destroys one module and
// closes the library: nothing of it or of SQLCipher stays mapped.
TEST(KorvaneModuleTest, ModuleIsRefusedBesidePlainSqliteAndLeavesNothingMapped) {
    const std::string probe = Testing::binFolder() + "/KorvaneLoadProbe";
    const std::string module = Testing::binFolder() + "/Korvane.dll";
    const char* plain = "libsqlite3.so.0";
    std::filesystem::remove_all(folderPath());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string status;
    };
    const Case cases[] = {
        {"alone", {module}, "00000000\nunmapped\n"},
        {"beside libsqlite3", {module, plain}, "80000002\nunmapped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::ProgramRun run = Testing::runProgram(probe, c.args);
        if (run.exitCode == 3) {
            GTEST_SKIP() << "libsqlite3.so.0 is not installed";
        }
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(run.out, c.status);
    }
}

} // namespace
