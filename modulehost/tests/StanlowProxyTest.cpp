// The per-module bus proxy against the real bus library running in this
// process: subscriptions through the module table, on-demand arming, resume
// and suspension, the session filter, callback timing and its reports,
// requests and their reply guards, and a module that subscribes and
// unsubscribes from inside its own callbacks while the supervisor suspends
// it.
//
// Seeing that something did not happen: a plain bus client (a witness)
// subscribes to the same name after the proxy has; the bus calls the
// subscribers of one message one after another in the order they subscribed,
// so once the witness has a message, the proxy has finished with it.
#include "modulehost/StanlowProxy.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "busclient/StanlowClient.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/CRegKey.h"
#include "foundation/ModuleStatus.h"
#include "foundation/ProcessAPI.h"
#include "ipc/JSONFormatter.h"
#include "ipc/Message.h"
#include "ipc/MessageHeader.h"
#include "abi/ModuleFunctions.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/SessionProcess.h"
#include "testing/TestSupport.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::Message;
using Brevant::StanlowClient;
using Brevant::StanlowProxy;
using Brevant::StanlowProxyFunctions;
using Brevant::SubscriptionDefinition;

constexpr const wchar_t* kModuleName = L"ProxyTestModule";

// What the module's callbacks saw, in the order they ran: "tag:body".
class Journal {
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

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_entries;
    Testing::Counter m_count;
};

// The context of one module callback: its tag in the journal, and what it
// does before it returns (its result is the callback's).
struct Inbox {
    Journal* journal = nullptr;
    std::wstring tag;
    std::function<uint32_t(const std::wstring& body)> action;
};

uint32_t moduleCallback(void* context, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                        const wchar_t* userData) {
    auto* inbox = static_cast<Inbox*>(context);
    const std::wstring body = userData != nullptr ? userData : L"(null)";
    const uint32_t result = inbox->action ? inbox->action(body) : 0u;
    inbox->journal->add(inbox->tag + L":" + body);
    return result;
}

// What one reply callback was called with.
struct ReplyCall {
    void* context = nullptr;
    uint64_t key = 0;
    bool headerNull = false;
    bool stringsNull = false;
    std::wstring userData;
    std::wstring publisher;
    uint32_t status = 0;
};

struct ReplyBox {
    std::mutex mutex;
    std::vector<ReplyCall> calls;
    Testing::Counter count;
    std::vector<ReplyCall> all() {
        const std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

uint32_t replyCallback(void* context, uint64_t key, const StanlowMessageHeader* header,
                       const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                       uint32_t status) {
    auto* box = static_cast<ReplyBox*>(context);
    ReplyCall call;
    call.context = context;
    call.key = key;
    call.headerNull = header == nullptr;
    call.stringsNull = messageName == nullptr && publisher == nullptr && userData == nullptr;
    call.userData = userData != nullptr ? userData : L"";
    call.publisher = publisher != nullptr ? publisher : L"";
    call.status = status;
    {
        const std::lock_guard<std::mutex> lock(box->mutex);
        box->calls.push_back(call);
    }
    box->count.add();
    return 0;
}

// The supervisor's side of on-demand loading: every trigger reported.
class Triggers {
public:
    Brevant::TriggerHandler handler() {
        return [this](const std::wstring& name, bool isRegex, std::shared_ptr<Message> message) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.emplace_back(name, isRegex, message != nullptr ? message->getUserData() : L"(null)");
            }
            m_count.add();
        };
    }
    std::vector<std::tuple<std::wstring, bool, std::wstring>> seen() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    int count() const { return m_count.value(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::tuple<std::wstring, bool, std::wstring>> m_seen;
    Testing::Counter m_count;
};

// A plain bus client subscribed to a name or an expression after the proxy.
class Witness {
public:
    explicit Witness(const std::wstring& nameOrExpression, bool regex = false) {
        auto record = [this](std::shared_ptr<Message> message) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_bodies.push_back(message->getUserData());
            }
            m_count.add();
            return 0u;
        };
        const MODULE_STATUS status = regex ? m_client.subscribeFilter(nameOrExpression, record)
                                           : m_client.subscribe(nameOrExpression, record);
        EXPECT_EQ(status, 0u);
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    std::vector<std::wstring> bodies() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_bodies;
    Testing::Counter m_count;
    // Last: it ends its subscriptions before the members above go.
    StanlowClient m_client;
};

enum class Stamp { Unstamped, Session0, Session2, Session3, NoSessionBlock };

std::string narrow(const std::wstring& text) {
    return Platform::toUtf8(text);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every normal audit file of the run (a writer that does not own the folder
// writes a file of its own).
std::string normalAudit() {
    const std::string folder = Testing::rootFolder() + "/var/lib/Ostrel/VekLogs";
    std::string all;
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return all;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.rfind("ModuleVerificationNormalLog", 0) == 0) {
            all += readAll(folder + "/" + name);
        }
    }
    ::closedir(directory);
    return all;
}

// The file name of this program, which holds the test's module callbacks.
std::wstring programFileName() {
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string full(path, length > 0 ? static_cast<size_t>(length) : 0);
    return Platform::fromUtf8(full.substr(full.find_last_of('/') + 1));
}

// Moves the manual clock on by `milliseconds` until `arrived` reaches
// `count`: a timer thread that read the clock just before an advance may
// start its wait after it, counting from the new time, and only a further
// advance ends that wait.
bool advanceUntil(uint64_t milliseconds, const Testing::Counter& arrived, int count = 1) {
    for (int round = 0; round < 100; ++round) {
        if (!PlatformClockAdvance(milliseconds)) {
            return false;
        }
        if (arrived.waitFor(count, std::chrono::milliseconds(100))) {
            return true;
        }
    }
    return false;
}

void switchProxyAuditOn() {
    Halvard::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\ModuleVerification"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(L"ModuleVerificationMode", 1), ERROR_SUCCESS);
    // The audit creates its own folder, not the ones above it.
    for (const char* level : {"/var", "/var/lib", "/var/lib/Ostrel"}) {
        ::mkdir((Testing::rootFolder() + level).c_str(), 0755);
    }
}

class StanlowProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        switchProxyAuditOn();
        m_prefix = L"Test.Proxy." +
                   Platform::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()) + L".";
        m_proxy = makeProxy(0);
    }
    void TearDown() override {
        // Before the inboxes and journals its callbacks reach.
        m_proxy.reset();
        PlatformClockSetManual(FALSE);
    }

    std::shared_ptr<StanlowProxy> makeProxy(std::optional<DWORD> session) {
        return std::make_shared<StanlowProxy>(std::make_shared<StanlowClient>(), kModuleName,
                                              std::make_shared<Testing::SessionProcess>(session));
    }

    std::wstring name(const std::wstring& suffix) const { return m_prefix + suffix; }

    // The module's bus handle: the address of the proxy's owner.
    StanlowHandle* handle() { return reinterpret_cast<StanlowHandle*>(&m_proxy); }

    Inbox& inbox(const std::wstring& tag, std::function<uint32_t(const std::wstring&)> action = nullptr) {
        m_inboxes.push_back(Inbox{&m_journal, tag, std::move(action)});
        return m_inboxes.back();
    }

    int32_t subscribe(const std::wstring& messageName, Inbox& box) {
        return static_cast<int32_t>(
            StanlowProxyFunctions.Subscribe(handle(), &box, &moduleCallback, messageName.c_str()));
    }
    int32_t subscribeFilter(const std::wstring& expression, Inbox& box) {
        return static_cast<int32_t>(
            StanlowProxyFunctions.SubscribeFilter(handle(), &box, &moduleCallback, expression.c_str()));
    }
    uint32_t unsubscribe(int32_t id) { return StanlowProxyFunctions.Unsubscribe(handle(), id); }
    uint32_t request(const std::wstring& messageName, ReplyBox& box, uint64_t key, uint32_t timeoutMs) {
        return StanlowProxyFunctions.Request(handle(), key, &box, &replyCallback, nullptr,
                                             messageName.c_str(), L"module", L"{}", timeoutMs);
    }

    // Publishes from another client. A stamped message is published as one
    // that came from another process, which keeps the session it carries;
    // the bus raises a header without the session block to one stamped 0.
    void publish(const std::wstring& messageName, const std::wstring& body, Stamp stamp = Stamp::Unstamped) {
        std::shared_ptr<Message> message = Message::create(messageName, L"tester", body);
        ASSERT_NE(message, nullptr);
        Brevant::MessageHeader& header = *message->getHeader();
        if (stamp != Stamp::Unstamped) {
            header.setFlag(Brevant::kForwardedFlag);
        }
        switch (stamp) {
        case Stamp::Session2:
            header.sessionId = 2;
            break;
        case Stamp::Session3:
            header.sessionId = 3;
            break;
        case Stamp::NoSessionBlock:
            header.extensionType = Brevant::kNoExtensionType;
            header.size -= Brevant::kMessageHeaderSize - Brevant::kMessageHeaderBaseSize;
            break;
        default:
            header.sessionId = 0;
            break;
        }
        ASSERT_EQ(m_bus.publish(message), 0u);
    }

    std::wstring m_prefix;
    Journal m_journal;
    std::list<Journal> m_journals;
    std::list<Inbox> m_inboxes;
    Triggers m_triggers;
    std::list<Triggers> m_triggerSets;
    StanlowClient m_bus;
    std::shared_ptr<StanlowProxy> m_proxy;
};

// The probe module library, loaded and driven through its table as the
// supervisor drives a module of the current version, with the proxy's bus
// table.
class ProbeModule {
public:
    explicit ProbeModule(std::string logGroup) : m_logGroup(std::move(logGroup)) {
        ProbeJournal::clear(m_logGroup);
    }
    ~ProbeModule() {
        if (m_library != nullptr) {
            ::dlclose(m_library);
        }
    }
    ProbeModule(const ProbeModule&) = delete;
    ProbeModule& operator=(const ProbeModule&) = delete;

    const std::string& logGroup() const { return m_logGroup; }
    std::string path() const { return Testing::binFolder() + "/" + ProbeJournal::kProbe; }

    // Loads the library, creates the instance, initializes it with the bus
    // handle and starts it; false when a step fails.
    bool start(const std::vector<std::string>& control, std::shared_ptr<StanlowProxy>* proxy) {
        if (!ProbeJournal::writeControl(m_logGroup, control)) {
            return false;
        }
        m_library = ::dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) {
            return false;
        }
        auto create = reinterpret_cast<ModuleCreateObjectFunction>(::dlsym(m_library, "CreateObject"));
        m_table = create != nullptr ? create(2001000) : nullptr;
        const std::wstring group = Platform::fromUtf8(m_logGroup);
        return m_table != nullptr && m_table->NewModule(&m_handle, group.c_str()) == 0 &&
               m_table->InitializeModuleV2(m_handle, L"Probe", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                           proxy, &StanlowProxyFunctions) == 0 &&
               m_table->StartModule(m_handle) == 0;
    }
    // Stop, uninitialize and destroy, as the supervisor does before it
    // suspends the proxy.
    void stop() {
        m_table->StopModule(m_handle);
        m_table->UninitializeModule(m_handle);
        m_table->DestroyModule(m_handle);
        m_handle = nullptr;
    }
    // Unloads the library; true when it is gone from the process.
    bool unload() {
        ::dlclose(m_library);
        m_library = nullptr;
        void* still = ::dlopen(path().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (still != nullptr) {
            ::dlclose(still);
        }
        return still == nullptr;
    }
    size_t count(const std::string& line) const { return ProbeJournal::countLines(m_logGroup, line); }
    bool waitFor(const std::string& line) const { return ProbeJournal::waitForLine(m_logGroup, line); }

private:
    std::string m_logGroup;
    void* m_library = nullptr;
    const ModuleFunctions* m_table = nullptr;
    ModuleHandle* m_handle = nullptr;
};

std::vector<SubscriptionDefinition> triggerOn(const std::wstring& nameOrExpression,
                                              bool sessionFilter = false) {
    return {SubscriptionDefinition{nameOrExpression, true, sessionFilter}};
}

TEST_F(StanlowProxyTest, TwoCallbacksOnOneNameShareOneBusSubscriptionAndRunInOrder) {
    const std::wstring topic = name(L"Topic");
    const int32_t first = subscribe(topic, inbox(L"first"));
    const int32_t second = subscribe(topic, inbox(L"second"));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    Witness witness(topic);

    publish(topic, L"1");
    ASSERT_TRUE(witness.waitFor(1));
    publish(topic, L"2");
    ASSERT_TRUE(witness.waitFor(2));
    EXPECT_EQ(m_journal.entries(),
              (std::vector<std::wstring>{L"first:1", L"second:1", L"first:2", L"second:2"}));

    EXPECT_EQ(unsubscribe(first), 0u);
    publish(topic, L"3");
    ASSERT_TRUE(witness.waitFor(3));
    EXPECT_EQ(m_journal.entries().back(), L"second:3");
    EXPECT_EQ(m_journal.entries().size(), 5u);

    // The bus subscription is the proxy's client's, under its alias.
    Testing::LogCapture capture;
    StanlowClient other;
    EXPECT_EQ(other.unsubscribe(L"Subscription_" + topic), 0u);
    EXPECT_TRUE(capture.contains(L"Subscription not found. Alias: Subscription_" + topic));
}

TEST_F(StanlowProxyTest, PublishThroughTheTableReachesTheBusWithTheModulesStrings) {
    const std::wstring topic = name(L"Out");
    Witness witness(topic);
    EXPECT_EQ(StanlowProxyFunctions.Publish(handle(), nullptr, topic.c_str(), L"module", L"{\"n\":1}"), 0u);
    ASSERT_TRUE(witness.waitFor(1));
    EXPECT_EQ(witness.bodies(), (std::vector<std::wstring>{L"{\"n\":1}"}));
    EXPECT_EQ(StanlowProxyFunctions.StanlowCreate(nullptr), 0u);
    EXPECT_EQ(StanlowProxyFunctions.StanlowRelease(nullptr), 0u);
}

TEST_F(StanlowProxyTest, EntriesRefuseANullHandle) {
    Testing::LogCapture capture;
    StanlowHandle* none = nullptr;
    const wchar_t* topic = L"Test.Proxy.NullHandle";
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    const Case cases[] = {
        {"Publish", [&] { return StanlowProxyFunctions.Publish(none, nullptr, topic, L"", L""); },
         MODULE_STATUS_INVALID_PARAMETER},
        {"Request",
         [&] {
             return StanlowProxyFunctions.Request(none, 1, nullptr, &replyCallback, nullptr, topic, L"", L"",
                                                  10);
         },
         MODULE_STATUS_INVALID_PARAMETER},
        {"Subscribe", [&] { return StanlowProxyFunctions.Subscribe(none, nullptr, &moduleCallback, topic); },
         0u},
        {"SubscribeFilter",
         [&] { return StanlowProxyFunctions.SubscribeFilter(none, nullptr, &moduleCallback, topic); }, 0u},
        {"Unsubscribe", [&] { return StanlowProxyFunctions.Unsubscribe(none, 1); },
         MODULE_STATUS_INVALID_PARAMETER},
        {"ReleaseReplyCallback",
         [&] { return StanlowProxyFunctions.ReleaseReplyCallback(none, &replyCallback); },
         MODULE_STATUS_INVALID_PARAMETER},
        {"PublishAsActiveSession",
         [&] { return StanlowProxyFunctions.PublishAsActiveSession(none, nullptr, topic, L"", L""); },
         MODULE_STATUS_INVALID_PARAMETER},
        {"RequestAsActiveSession",
         [&] {
             return StanlowProxyFunctions.RequestAsActiveSession(none, 1, nullptr, &replyCallback, nullptr,
                                                                 topic, L"", L"", 10);
         },
         MODULE_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_TRUE(capture.contains(L"Invalid handle."));
    }
}

// As the bus library's own table: no callback, no subscription or request;
// an id that is not the module's is no error.
TEST_F(StanlowProxyTest, EntriesRefuseANullCallbackAndIgnoreUnknownIds) {
    Testing::LogCapture capture;
    const std::wstring topic = name(L"Topic");
    EXPECT_EQ(StanlowProxyFunctions.Subscribe(handle(), nullptr, nullptr, topic.c_str()), 0u);
    EXPECT_EQ(StanlowProxyFunctions.SubscribeFilter(handle(), nullptr, nullptr, topic.c_str()), 0u);
    EXPECT_EQ(
        StanlowProxyFunctions.Request(handle(), 1, nullptr, nullptr, nullptr, topic.c_str(), L"", L"", 10),
        MODULE_STATUS_INVALID_PARAMETER);
    int refusals = 0;
    for (const Testing::LogLine& line : capture.lines()) {
        refusals += line.text == L"Invalid callback." ? 1 : 0;
    }
    EXPECT_EQ(refusals, 3);
    EXPECT_EQ(unsubscribe(12345), 0u);
    EXPECT_EQ(subscribe(topic, inbox(L"first")), 1);
}

TEST_F(StanlowProxyTest, ArmedProxyHoldsTriggersAndResumeDeliversThemOnceBeforeLaterOnes) {
    const std::wstring topic = name(L"Load");
    const std::wstring expression = name(L"Rx\\..*");
    m_proxy->startQueue(triggerOn(topic), triggerOn(expression), m_triggers.handler());
    Witness witness(topic);
    Witness regexWitness(expression, true);

    publish(topic, L"1");
    ASSERT_TRUE(m_triggers.waitFor(1));
    publish(name(L"Rx.a"), L"r1");
    ASSERT_TRUE(m_triggers.waitFor(2));
    EXPECT_EQ(m_triggers.seen(), (std::vector<std::tuple<std::wstring, bool, std::wstring>>{
                                     {topic, false, L"1"}, {expression, true, L"r1"}}));

    // The module loads and registers its callbacks; nothing reaches them
    // until the supervisor resumes the proxy.
    subscribe(topic, inbox(L"module"));
    subscribeFilter(expression, inbox(L"regex"));
    ASSERT_TRUE(witness.waitFor(1));
    ASSERT_TRUE(regexWitness.waitFor(1));
    EXPECT_TRUE(m_journal.entries().empty());

    m_proxy->resume();
    ASSERT_TRUE(m_journal.waitFor(2));
    publish(topic, L"2");
    ASSERT_TRUE(witness.waitFor(2));
    ASSERT_TRUE(m_journal.waitFor(3));
    const std::vector<std::wstring> entries = m_journal.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(std::find(entries.begin(), entries.end(), L"regex:r1"), entries.end());
    std::vector<std::wstring> byName;
    for (const std::wstring& entry : entries) {
        if (entry.rfind(L"module:", 0) == 0) {
            byName.push_back(entry);
        }
    }
    EXPECT_EQ(byName, (std::vector<std::wstring>{L"module:1", L"module:2"}));
    // Running: later messages are not reported as triggers.
    EXPECT_EQ(m_triggers.count(), 2);
}

// A load that failed: what was held before its mark goes, with one log line;
// what came in after the mark waits, in order, for the next load.
TEST_F(StanlowProxyTest, DropHeldKeepsOnlyWhatCameInAfterTheMark) {
    const std::wstring topic = name(L"Failed");
    const std::wstring expression = name(L"Fx\\..*");
    m_proxy->startQueue(triggerOn(topic), triggerOn(expression), m_triggers.handler());
    Witness witness(topic);
    Witness regexWitness(expression, true);
    Testing::LogCapture log;

    publish(topic, L"1");
    publish(name(L"Fx.a"), L"r1");
    ASSERT_TRUE(m_triggers.waitFor(2));
    const uint64_t mark = m_proxy->heldMark();
    // The bus delivers each message as a job of its own: one at a time, so
    // that they are held in the order published.
    publish(topic, L"2");
    ASSERT_TRUE(m_triggers.waitFor(3));
    publish(name(L"Fx.b"), L"r2");
    ASSERT_TRUE(m_triggers.waitFor(4));
    publish(topic, L"3");
    ASSERT_TRUE(m_triggers.waitFor(5));
    m_proxy->dropHeld(mark);
    EXPECT_TRUE(log.contains(L"Dropped 2 message(s) held for it."));

    subscribe(topic, inbox(L"module"));
    subscribeFilter(expression, inbox(L"regex"));
    m_proxy->resume();
    ASSERT_TRUE(m_journal.waitFor(3));
    publish(topic, L"4");
    ASSERT_TRUE(witness.waitFor(4));
    ASSERT_TRUE(regexWitness.waitFor(2));
    ASSERT_TRUE(m_journal.waitFor(4));
    std::vector<std::wstring> entries = m_journal.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::wstring>{L"module:2", L"module:3", L"module:4", L"regex:r2"}));
    std::vector<std::wstring> byName;
    for (const std::wstring& entry : m_journal.entries()) {
        if (entry.rfind(L"module:", 0) == 0) {
            byName.push_back(entry);
        }
    }
    EXPECT_EQ(byName, (std::vector<std::wstring>{L"module:2", L"module:3", L"module:4"}));
}

// A proxy in session 2 with a session-filtered trigger: a message stamped for
// another session is dropped in every state; one stamped 0 or for its own
// session, or without a session block, goes through.
TEST_F(StanlowProxyTest, SessionFilteredTriggerDropsMessagesOfAnotherSessionInEveryState) {
    enum class State { Running, Armed, SuspendedArmed };
    struct Case {
        const char* name;
        State state;
        Stamp stamp;
        bool passes;
    };
    const Case cases[] = {
        {"running, session 3", State::Running, Stamp::Session3, false},
        {"running, session 0", State::Running, Stamp::Session0, true},
        {"running, no session block", State::Running, Stamp::NoSessionBlock, true},
        {"armed, session 3", State::Armed, Stamp::Session3, false},
        {"armed, session 2", State::Armed, Stamp::Session2, true},
        {"armed, session 0", State::Armed, Stamp::Session0, true},
        {"armed, no session block", State::Armed, Stamp::NoSessionBlock, true},
        {"suspended and armed, session 3", State::SuspendedArmed, Stamp::Session3, false},
        {"suspended and armed, session 0", State::SuspendedArmed, Stamp::Session0, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        m_proxy = makeProxy(2);
        EXPECT_TRUE(capture.contains(L"Found session id 2 for process "));
        const std::wstring topic = name(L"Session" + std::to_wstring(index++));
        Journal& journal = m_journals.emplace_back();
        Inbox& module = inbox(L"module");
        module.journal = &journal;
        Triggers& triggers = m_triggerSets.emplace_back();
        m_proxy->startQueue(triggerOn(topic, true), {}, triggers.handler());
        Witness witness(topic);
        if (c.state != State::Armed) {
            subscribe(topic, module);
            m_proxy->resume();
        }
        if (c.state == State::SuspendedArmed) {
            m_proxy->suspend(true);
        }

        publish(topic, L"stamped", c.stamp);
        ASSERT_TRUE(witness.waitFor(1));
        switch (c.state) {
        case State::Running:
            EXPECT_EQ(journal.entries().size(), c.passes ? 1u : 0u);
            break;
        case State::Armed:
            EXPECT_EQ(triggers.count(), c.passes ? 1 : 0);
            break;
        case State::SuspendedArmed:
            EXPECT_EQ(triggers.count(), 0);
            m_proxy->endSuspend();
            EXPECT_EQ(triggers.count(), c.passes ? 1 : 0);
            break;
        }
        if (c.state != State::Running) {
            // Held or not: after a (re)load, a message published now comes
            // after whatever was held.
            subscribe(topic, module);
            m_proxy->resume();
            publish(topic, L"later");
            ASSERT_TRUE(witness.waitFor(2));
            ASSERT_TRUE(journal.waitFor(c.passes ? 2 : 1));
            EXPECT_EQ(journal.entries(), c.passes
                                             ? (std::vector<std::wstring>{L"module:stamped", L"module:later"})
                                             : (std::vector<std::wstring>{L"module:later"}));
        }
        m_proxy.reset();
    }
}

TEST_F(StanlowProxyTest, SuspendedAndRearmedProxyFiresTheFirstOfTwoTriggersAtEndSuspend) {
    const std::wstring topic = name(L"Load");
    m_proxy->startQueue(triggerOn(topic), {}, m_triggers.handler());
    Witness witness(topic);
    subscribe(topic, inbox(L"old"));
    m_proxy->resume();
    m_proxy->suspend(true);

    publish(topic, L"1");
    ASSERT_TRUE(witness.waitFor(1));
    publish(topic, L"2");
    ASSERT_TRUE(witness.waitFor(2));
    EXPECT_EQ(m_triggers.count(), 0);

    m_proxy->endSuspend();
    EXPECT_EQ(m_triggers.seen(),
              (std::vector<std::tuple<std::wstring, bool, std::wstring>>{{topic, false, L"1"}}));
    m_proxy->endSuspend();
    EXPECT_EQ(m_triggers.count(), 1);

    // The module loads again: both held messages reach its new callback, and
    // nothing reaches the callback of the module that was unloaded.
    subscribe(topic, inbox(L"new"));
    m_proxy->resume();
    ASSERT_TRUE(m_journal.waitFor(2));
    EXPECT_EQ(m_journal.entries(), (std::vector<std::wstring>{L"new:1", L"new:2"}));
}

TEST_F(StanlowProxyTest, SuspendRemovesCallbacksLeftOnTriggerSubscriptions) {
    const std::wstring topic = name(L"Load");
    m_proxy->startQueue(triggerOn(topic), {}, m_triggers.handler());
    Witness witness(topic);
    // The first load: this module never unsubscribes.
    subscribe(topic, inbox(L"stale"));
    m_proxy->resume();
    publish(topic, L"1");
    ASSERT_TRUE(witness.waitFor(1));
    ASSERT_TRUE(m_journal.waitFor(1));

    m_proxy->suspend(true);
    m_proxy->endSuspend();
    publish(topic, L"2");
    ASSERT_TRUE(m_triggers.waitFor(1));
    subscribe(topic, inbox(L"reloaded"));
    m_proxy->resume();
    publish(topic, L"3");
    ASSERT_TRUE(witness.waitFor(3));
    ASSERT_TRUE(m_journal.waitFor(3));
    EXPECT_EQ(m_journal.entries(), (std::vector<std::wstring>{L"stale:1", L"reloaded:2", L"reloaded:3"}));
}

TEST_F(StanlowProxyTest, DuringASuspensionSubscriptionsAreIgnoredAndRequestsRefused) {
    const std::wstring topic = name(L"Late");
    const std::wstring expression = name(L"Late.*");
    const int32_t before = subscribe(name(L"Before"), inbox(L"before"));
    m_proxy->suspend(false);
    Testing::LogCapture capture;

    const int32_t byName = subscribe(topic, inbox(L"name"));
    const int32_t byExpression = subscribeFilter(expression, inbox(L"regex"));
    EXPECT_EQ(byName, before + 1);
    EXPECT_EQ(byExpression, before + 2);
    EXPECT_TRUE(capture.contains(L"Subscribing during stanlow proxy suspension. Ignored. Name: " + topic));
    EXPECT_TRUE(
        capture.contains(L"Subscribing during stanlow proxy suspension. Ignored. Regex: " + expression));

    ReplyBox replies;
    Witness server(topic);
    EXPECT_EQ(request(topic, replies, 1, 1000), MODULE_STATUS_INVALID_STATE);
    EXPECT_TRUE(capture.contains(L"Request during stanlow proxy suspension. Request dropped. Message Name: " +
                                 topic));

    m_proxy->endSuspend();
    publish(topic, L"1");
    ASSERT_TRUE(server.waitFor(1));
    EXPECT_TRUE(m_journal.entries().empty());
    EXPECT_EQ(replies.count.value(), 0);
}

TEST_F(StanlowProxyTest, ProlongedCallbacksAreAuditedAndReportedOnTheProcessClock) {
    struct Case {
        const char* name;
        uint64_t takes;
        bool audited;
        bool reported;
    };
    const Case cases[] = {
        {"999 ms", 999, false, false},
        {"1000 ms", 1000, true, false},
        {"5000 ms", 5000, true, false},
        {"6000 ms", 6000, true, true},
    };
    const std::string recordFile = Testing::rootFolder() + "/telemetry-proxy-prolonged.bin";
    std::remove(recordFile.c_str());
    ::setenv(kRecordFileVariable, recordFile.c_str(), 1);
    ASSERT_EQ(ERROR_SUCCESS,
              TelemetryTesting::registerServer(CLSID_TelemetryServer, TelemetryTesting::standInPath()));
    PlatformClockSetManual(TRUE);
    const std::wstring module = programFileName();
    Testing::LogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An expression subscription: its record names the expression, which
        // tells it apart from the bus's own record of the proxy's handler.
        const std::wstring expression = name(L"Slow" + std::to_wstring(c.takes) + L"\\..*");
        const std::wstring topic = name(L"Slow" + std::to_wstring(c.takes) + L".call");
        const uint64_t takes = c.takes;
        subscribeFilter(expression, inbox(L"slow", [takes](const std::wstring&) {
                            PlatformClockAdvance(takes); // the callback "takes" this long
                            return 0u;
                        }));
        Witness witness(expression, true);
        publish(topic, L"{}");
        ASSERT_TRUE(witness.waitFor(1));

        const std::string record = "Prolonged callback," + narrow(module) + ",," + narrow(expression) + ",," +
                                   std::to_string(c.takes) + ",";
        EXPECT_EQ(normalAudit().find(record) != std::string::npos, c.audited) << normalAudit();
        EXPECT_EQ(normalAudit().find(narrow(expression)) != std::string::npos, c.audited);
        const std::wstring warning = L"Callback took longer than 5s. Message Name: " + topic + L" Module: " +
                                     module + L" Time: " + std::to_wstring(c.takes) + L" ms";
        EXPECT_EQ(capture.contains(warning), c.reported);

        std::vector<std::wstring> values;
        for (const TelemetryTesting::ReceivedCall& call : TelemetryTesting::readCalls(recordFile)) {
            Brevant::JSONFormatter event;
            std::wstring id;
            std::wstring label;
            if (event.parse(Platform::fromUtf8(call.record)) && event.getString(L"UniqueIdentifier", id) &&
                id == L"Vek.StanlowProxy.ProlongedCallback" && event.getString(L"Event.Label", label) &&
                label == topic) {
                std::wstring value;
                std::wstring callbackModule;
                std::wstring publisher;
                EXPECT_TRUE(event.getString(L"Event.Value", value));
                EXPECT_TRUE(event.getString(L"Hit.Label.1", callbackModule));
                EXPECT_TRUE(event.getString(L"Hit.Label.2", publisher));
                EXPECT_EQ(callbackModule, module);
                EXPECT_EQ(publisher, L"tester");
                values.push_back(value);
            }
        }
        EXPECT_EQ(values, c.reported ? std::vector<std::wstring>{std::to_wstring(c.takes)}
                                     : std::vector<std::wstring>{});
    }
    TelemetryTesting::unregisterServer(CLSID_TelemetryServer);
}

TEST_F(StanlowProxyTest, FailingCallbacksAreLoggedAndTheNextOneStillRuns) {
    const std::wstring topic = name(L"Fails");
    // Handlers given to the proxy directly: one throws, one fails.
    m_proxy->subscribe(topic, [](std::shared_ptr<Message>) -> uint32_t {
        throw std::runtime_error("probe callback throws");
    });
    m_proxy->subscribe(topic, [](std::shared_ptr<Message>) -> uint32_t { return 5u; });
    subscribe(topic, inbox(L"after"));
    Witness witness(topic);
    Testing::LogCapture capture;
    publish(topic, L"1");
    ASSERT_TRUE(witness.waitFor(1));
    EXPECT_EQ(m_journal.entries(), std::vector<std::wstring>{L"after:1"});
    const std::wstring prefix =
        L"Callback returned error. Message Name: " + topic + L" Module: " + kModuleName;
    EXPECT_TRUE(capture.contains(prefix + L" Error code: 2147483663 Id "));
    EXPECT_TRUE(capture.contains(prefix + L" Error code: 5 Id "));
    EXPECT_TRUE(capture.contains(
        L"[CRASH] ExportWrapper has caught an unhandled C++ exception (probe callback throws)"));
}

TEST_F(StanlowProxyTest, RequestsGetTheirReplyOrTheirTimeOut) {
    PlatformClockSetManual(TRUE);
    const std::wstring asked = name(L"Asked");
    const std::wstring silent = name(L"Silent");
    StanlowClient server;
    ASSERT_EQ(server.subscribe(asked,
                               [&server](std::shared_ptr<Message> question) {
                                   return server.publish(
                                       question->createReply(L"Answer", L"server", L"{\"a\":1}"));
                               }),
              0u);
    Witness nobodyAnswers(silent);

    ReplyBox answered;
    ASSERT_EQ(request(asked, answered, 7, 60000), 0u);
    ASSERT_TRUE(answered.count.waitFor(1));
    ReplyBox timedOut;
    ASSERT_EQ(request(silent, timedOut, 9, 1000), 0u);
    ASSERT_TRUE(nobodyAnswers.waitFor(1));
    ASSERT_TRUE(advanceUntil(1001, timedOut.count));

    const ReplyCall reply = answered.all().at(0);
    EXPECT_EQ(reply.context, &answered);
    EXPECT_EQ(reply.key, 7u);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_FALSE(reply.headerNull);
    EXPECT_EQ(reply.userData, L"{\"a\":1}");
    EXPECT_EQ(reply.publisher, L"server");
    const ReplyCall timeout = timedOut.all().at(0);
    EXPECT_EQ(timeout.context, &timedOut);
    EXPECT_EQ(timeout.key, 9u);
    EXPECT_EQ(timeout.status, MODULE_STATUS_TIMEOUT);
    EXPECT_TRUE(timeout.headerNull);
    EXPECT_TRUE(timeout.stringsNull);
}

TEST_F(StanlowProxyTest, ReleasingAReplyCallbackTwiceFindsItOnlyOnce) {
    PlatformClockSetManual(TRUE);
    const std::wstring silent = name(L"Silent");
    Witness nobodyAnswers(silent);
    ReplyBox box;
    EXPECT_EQ(StanlowProxyFunctions.ReleaseReplyCallback(handle(), &replyCallback), MODULE_STATUS_NOT_FOUND);
    ASSERT_EQ(request(silent, box, 1, 1000), 0u);
    EXPECT_EQ(StanlowProxyFunctions.ReleaseReplyCallback(handle(), &replyCallback), 0u);
    EXPECT_EQ(StanlowProxyFunctions.ReleaseReplyCallback(handle(), &replyCallback), MODULE_STATUS_NOT_FOUND);

    // The released callback is not called for the request still pending.
    ReplyBox sentinel;
    StanlowClient other;
    ASSERT_EQ(other.request(
                  Message::create(silent, L"tester", L"{}"),
                  [&sentinel](std::shared_ptr<Brevant::Reply>) { sentinel.count.add(); },
                  Brevant::StanlowTimeout(2000)),
              0u);
    ASSERT_TRUE(advanceUntil(2001, sentinel.count));
    EXPECT_EQ(box.count.value(), 0);
}

// A request the bus refuses drops its callback's guard only when it made the
// guard itself: the module's pending requests share that guard, and suspend
// must still find it to switch it off before the module goes.
TEST_F(StanlowProxyTest, ARefusedRequestKeepsTheGuardThatPendingRequestsShare) {
    PlatformClockSetManual(TRUE);
    const std::wstring silent = name(L"Silent");
    const std::wstring nobody = name(L"Nobody");
    Witness nobodyAnswers(silent);
    ReplyBox box;

    // Alone: the refused request's own guard goes.
    EXPECT_EQ(request(nobody, box, 1, 1000), MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(StanlowProxyFunctions.ReleaseReplyCallback(handle(), &replyCallback), MODULE_STATUS_NOT_FOUND);

    // Behind a pending request: the guard stays, and suspend switches it off.
    ASSERT_EQ(request(silent, box, 2, 1000), 0u);
    EXPECT_EQ(request(nobody, box, 3, 1000), MODULE_STATUS_NO_SUBSCRIBERS);
    m_proxy->suspend(false);

    // The time-outs come in deadline order: the sentinel's after the module's.
    ReplyBox sentinel;
    StanlowClient other;
    ASSERT_EQ(other.request(
                  Message::create(silent, L"tester", L"{}"),
                  [&sentinel](std::shared_ptr<Brevant::Reply>) { sentinel.count.add(); },
                  Brevant::StanlowTimeout(2000)),
              0u);
    ASSERT_TRUE(advanceUntil(2001, sentinel.count));
    EXPECT_EQ(box.count.value(), 0);
}

// A callback on a bus thread subscribes to the name it is delivering and to a
// new one, unsubscribes another subscription and then itself.
TEST_F(StanlowProxyTest, CallbacksSubscribeAndUnsubscribeFromInside) {
    const std::wstring topic = name(L"Topic");
    const std::wstring other = name(L"Other");
    const std::wstring added = name(L"Added");
    const int32_t otherId = subscribe(other, inbox(L"other"));
    std::atomic<int32_t> selfId{0};
    std::atomic<bool> done{false};
    Inbox& fresh = inbox(L"fresh");
    Inbox& addedBox = inbox(L"added");
    selfId = subscribe(topic, inbox(L"self", [&](const std::wstring&) {
                           if (!done.exchange(true)) {
                               EXPECT_GT(subscribe(topic, fresh), 0);
                               EXPECT_GT(subscribe(added, addedBox), 0);
                               EXPECT_EQ(unsubscribe(otherId), 0u);
                               EXPECT_EQ(unsubscribe(selfId.load()), 0u);
                           }
                           return 0u;
                       }));
    Witness topicWitness(topic);
    Witness otherWitness(other);
    publish(topic, L"1");
    ASSERT_TRUE(topicWitness.waitFor(1));
    Witness addedWitness(added);

    publish(topic, L"2");
    publish(other, L"o");
    publish(added, L"a");
    ASSERT_TRUE(topicWitness.waitFor(2));
    ASSERT_TRUE(otherWitness.waitFor(1));
    ASSERT_TRUE(addedWitness.waitFor(1));
    std::vector<std::wstring> entries = m_journal.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::wstring>{L"added:a", L"fresh:2", L"self:1"}));
}

// The same from the resume thread, which delivers what an armed proxy held.
TEST_F(StanlowProxyTest, ResumeThreadCallbacksSubscribeAndUnsubscribe) {
    const std::wstring topic = name(L"Load");
    const std::wstring other = name(L"Other");
    const std::wstring added = name(L"Added");
    m_proxy->startQueue(triggerOn(topic), {}, m_triggers.handler());
    Witness topicWitness(topic);
    publish(topic, L"1");
    ASSERT_TRUE(m_triggers.waitFor(1));

    const int32_t otherId = subscribe(other, inbox(L"other"));
    std::atomic<int32_t> selfId{0};
    std::atomic<bool> done{false};
    Inbox& fresh = inbox(L"fresh");
    Inbox& addedBox = inbox(L"added");
    selfId = subscribe(topic, inbox(L"self", [&](const std::wstring&) {
                           if (!done.exchange(true)) {
                               EXPECT_GT(subscribe(topic, fresh), 0);
                               EXPECT_GT(subscribe(added, addedBox), 0);
                               EXPECT_EQ(unsubscribe(otherId), 0u);
                               EXPECT_EQ(unsubscribe(selfId.load()), 0u);
                           }
                           return 0u;
                       }));
    m_proxy->resume();
    ASSERT_TRUE(m_journal.waitFor(1));
    EXPECT_EQ(m_journal.entries(), std::vector<std::wstring>{L"self:1"});

    Witness otherWitness(other);
    Witness addedWitness(added);
    publish(topic, L"2");
    publish(other, L"o");
    publish(added, L"a");
    ASSERT_TRUE(topicWitness.waitFor(2));
    ASSERT_TRUE(otherWitness.waitFor(1));
    ASSERT_TRUE(addedWitness.waitFor(1));
    std::vector<std::wstring> entries = m_journal.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::wstring>{L"added:a", L"fresh:2", L"self:1"}));
}

// The supervisor suspends the proxy while a module callback is running and
// is about to subscribe and unsubscribe: both finish, and nothing the
// callback registers survives the suspension.
TEST_F(StanlowProxyTest, SuspendWhileACallbackSubscribesFinishes) {
    const std::wstring topic = name(L"Busy");
    const std::wstring added = name(L"Added");
    Testing::Counter inside;
    Testing::Counter release;
    std::atomic<int32_t> selfId{0};
    std::atomic<int32_t> addedId{-1};
    Inbox& addedBox = inbox(L"added");
    selfId = subscribe(topic, inbox(L"busy", [&](const std::wstring&) {
                           inside.add();
                           EXPECT_TRUE(release.waitFor(1));
                           addedId = subscribe(added, addedBox);
                           subscribe(topic, addedBox);
                           unsubscribe(selfId.load());
                           return 0u;
                       }));
    Witness witness(topic);
    Testing::LogCapture capture;
    publish(topic, L"1");
    ASSERT_TRUE(inside.waitFor(1));

    Testing::Counter suspended;
    std::thread supervisor([&] {
        m_proxy->suspend(false);
        suspended.add();
    });
    // The suspension has begun once the module's subscriptions are ignored.
    EXPECT_TRUE(Testing::waitUntil([&] {
        subscribe(name(L"Probe"), addedBox);
        return capture.contains(L"Subscribing during stanlow proxy suspension. Ignored. Name: " +
                                name(L"Probe"));
    }));
    release.add();
    EXPECT_TRUE(suspended.waitFor(1));
    supervisor.join();
    EXPECT_GT(addedId.load(), 0);
    ASSERT_TRUE(witness.waitFor(1));

    m_proxy->endSuspend();
    Witness addedWitness(added);
    publish(topic, L"2");
    publish(added, L"a");
    ASSERT_TRUE(witness.waitFor(2));
    ASSERT_TRUE(addedWitness.waitFor(1));
    EXPECT_EQ(m_journal.entries(), std::vector<std::wstring>{L"busy:1"});
}

TEST_F(StanlowProxyTest, AnUnknownSessionIsLoggedAndFiltersNothing) {
    Testing::LogCapture capture;
    m_proxy = makeProxy(std::nullopt);
    EXPECT_EQ(m_proxy->sessionId(), 0u);
    EXPECT_TRUE(capture.contains(L"Failed to get the session id for process " + std::to_wstring(::getpid()) +
                                 L" - defaulting to 0"));
    const std::wstring topic = name(L"Load");
    m_proxy->startQueue(triggerOn(topic, true), {}, m_triggers.handler());
    publish(topic, L"elsewhere", Stamp::Session3);
    ASSERT_TRUE(m_triggers.waitFor(1));
}

// The COM check after each callback fires once per thread; here the thread
// is the resume thread, which ends after it has delivered what was held.
TEST_F(StanlowProxyTest, ACallbackLeavingCOMInitializedIsReportedOncePerThread) {
    const std::wstring topic = name(L"Com");
    m_proxy->startQueue(triggerOn(topic), {}, m_triggers.handler());
    Witness witness(topic);
    publish(topic, L"1");
    publish(topic, L"2");
    ASSERT_TRUE(witness.waitFor(2));
    subscribe(topic, inbox(L"com", [](const std::wstring& body) {
                  if (body != L"3") {
                      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                  }
                  return 0u;
              }));
    Testing::LogCapture capture;
    m_proxy->resume();
    // Delivered behind the held ones, once the resume thread is done with them.
    publish(topic, L"3");
    ASSERT_TRUE(m_journal.waitFor(3));
    const std::wstring module = programFileName();
    const std::wstring line =
        L"COM not uninitialized after callback. Message: " + topic + L" Module: " + module;
    int lines = 0;
    for (const Testing::LogLine& logged : capture.lines()) {
        lines += logged.text.find(line) != std::wstring::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_NE(normalAudit().find("COM Not Uninitialized," + narrow(module) + ",," + narrow(topic) + ","),
              std::string::npos);
}

// The trace switch is read once per process, so the trace point is checked
// in a process of its own that finds the switch on from its start.
class StanlowProxyDeathTest : public StanlowProxyTest {};

TEST_F(StanlowProxyDeathTest, TracePointNamesTheCallbacksModule) {
    const std::wstring topic = name(L"Traced");
    EXPECT_EXIT(
        {
            HKEY key = nullptr;
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\LogEnabled", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
            RegCloseKey(key);
            const bool enabled = Brevant::isTraceEnabled();
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\LogEnabled");
            if (!enabled) {
                _exit(2);
            }
            Testing::LogCapture capture;
            subscribe(topic, inbox(L"traced"));
            Witness witness(topic);
            publish(topic, L"1");
            if (!witness.waitFor(1)) {
                _exit(3);
            }
            _exit(capture.contains(L"TOVIKTrace|Stanlow::" + programFileName() + L"callbackInvoked|") ? 0
                                                                                                      : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// A module that leaves its subscription on a trigger name when it is
// unloaded: the next load gets the trigger messages, and nothing calls into
// the library that is gone.
TEST_F(StanlowProxyTest, AnUnloadedModulesLeftoverSubscriptionIsNeverCalled) {
    const std::wstring topic = name(L"Load");
    const std::string narrowTopic = narrow(topic);
    m_proxy->startQueue(triggerOn(topic), {}, m_triggers.handler());
    Witness witness(topic);
    publish(topic, L"1");
    ASSERT_TRUE(m_triggers.waitFor(1));

    ProbeModule first(ProbeJournal::uniqueLogGroup("first"));
    ASSERT_TRUE(first.start({"subscribe=" + narrowTopic, "keepSubscriptions=1"}, &m_proxy));
    m_proxy->resume();
    ASSERT_TRUE(first.waitFor("Message|" + narrowTopic + "|1"));
    first.stop();
    m_proxy->suspend(true);
    EXPECT_TRUE(first.unload());
    m_proxy->endSuspend();

    publish(topic, L"2");
    ASSERT_TRUE(m_triggers.waitFor(2));
    ProbeModule second(ProbeJournal::uniqueLogGroup("second"));
    ASSERT_TRUE(second.start({"subscribe=" + narrowTopic}, &m_proxy));
    m_proxy->resume();
    ASSERT_TRUE(second.waitFor("Message|" + narrowTopic + "|2"));
    publish(topic, L"3");
    ASSERT_TRUE(second.waitFor("Message|" + narrowTopic + "|3"));
    EXPECT_EQ(first.count("Message|" + narrowTopic + "|2"), 0u);
    EXPECT_EQ(first.count("Message|" + narrowTopic + "|3"), 0u);
    second.stop();
    m_proxy->suspend(false);
}

// Callbacks of a separately built module: a slow one is recorded under the
// module's library and the message's name; one that throws is logged.
TEST_F(StanlowProxyTest, AModulesSlowOrThrowingCallbackIsRecordedUnderItsLibrary) {
    PlatformClockSetManual(TRUE);
    const std::wstring topic = name(L"Probe");
    const std::string narrowTopic = narrow(topic);
    ProbeModule probe(ProbeJournal::uniqueLogGroup());
    ASSERT_TRUE(probe.start({"subscribe=" + narrowTopic, "advance.Message=1500"}, &m_proxy));
    Witness witness(topic);
    Testing::LogCapture capture;

    publish(topic, L"slow");
    ASSERT_TRUE(witness.waitFor(1));
    EXPECT_NE(normalAudit().find("Prolonged callback," + std::string(ProbeJournal::kProbe) + ",," +
                                 narrowTopic + ",,1500,"),
              std::string::npos)
        << normalAudit();

    ASSERT_TRUE(ProbeJournal::writeControl(probe.logGroup(), {"throw.Message=1"}));
    publish(topic, L"throws");
    ASSERT_TRUE(witness.waitFor(2));
    EXPECT_EQ(probe.count("Message|" + narrowTopic + "|throws"), 1u);
    EXPECT_TRUE(capture.contains(L"Callback returned error. Message Name: " + topic + L" Module: " +
                                 kModuleName + L" Error code: 2147483663 Id "));
    probe.stop();
    m_proxy->suspend(false);
}

} // namespace
