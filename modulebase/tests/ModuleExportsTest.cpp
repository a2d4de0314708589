// The module table as every module library carries it. This program is built
// like a module library (the table compiled in, createModule defined below),
// so each entry is driven with the arguments a host may pass and the module
// object it reached is seen from inside. The end of the file loads a real
// module library built on the base.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/StanlowClient.h"
#include "modulebase/BaseModule.h"
#include "abi/ModuleFunctions.h"
#include "abi/StanlowFunctions.h"
#include "testing/ElfSymbols.h"
#include "modulebase/tests/RecordingHost.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"

// These entry points are declared here because the module table is compiled into this program, so
// the tests call the same functions a host would find by dlsym in a module library.
extern "C" const ModuleFunctions* CreateObject(uint32_t version);
extern "C" void ReleaseObject();
extern "C" uint32_t GetVersionNum();
extern "C" const char* GetVersionStr();

namespace {

using Brevant::BaseModule;
using Brevant::Message;

// What the next createModule makes.
enum class Make { Base, Plain, Fail, Throw };
// Selects which branch the next createModule takes; SetUp resets it to Base, and made() sets it
// just before calling NewModule.
Make g_make = Make::Base;

// Lets the tests see from outside which module methods the table reached: how many times
// initialize ran, and the order of the start, stop and uninitialize calls.
struct Steps {
    int initialize = 0;
    std::vector<std::string> lifecycle;
};

// The host's parameters drive this module: "initialize" set to "throw" or "unload" changes
// initialize, and "throwIn" set to a step name makes that step throw after it has been recorded.
class ProbeModule : public BaseModule {
public:
    explicit ProbeModule(Steps& steps) : m_steps(steps) {}
    MODULE_STATUS initialize() override {
        ++m_steps.initialize;
        // The parameters are read here, inside initialize, so the base has already stored the
        // host's keys; with no "initialize" key, what is empty and initialize succeeds.
        const auto found = getParameters().find(L"initialize");
        const std::wstring what = found == getParameters().end() ? L"" : found->second;
        if (what == L"throw") {
            throw std::runtime_error("initialize failed");
        }
        if (what == L"unload") {
            // unload() goes to the host's unload callback, and its answer becomes initialize's
            // status; AnUnloadAskedFromInitializeReturnsTheHostsAnswerAtOnce checks that this
            // answer comes back unchanged.
            return unload();
        }
        return MODULE_STATUS_SUCCESS;
    }
    MODULE_STATUS start() override { return step("start"); }
    MODULE_STATUS stop() override { return step("stop"); }
    MODULE_STATUS uninitialize() override { return step("uninitialize"); }

private:
    // The name is recorded before the throw, so a step that throws still shows in lifecycle; for
    // example, "throwIn"="stop" yields start, stop, uninitialize.
    MODULE_STATUS step(const char* name) {
        m_steps.lifecycle.emplace_back(name);
        // The narrow step name is widened one char at a time to compare with the wide parameter
        // value, which works for the ASCII names used here.
        if (getParameters().count(L"throwIn") != 0 &&
            getParameters().at(L"throwIn") == std::wstring(name, name + std::strlen(name))) {
            throw std::runtime_error(name);
        }
        return MODULE_STATUS_SUCCESS;
    }
    Steps& m_steps;
};

// Derives from Module directly rather than BaseModule, so the table has no base behind it;
// initialize returns a distinctive status so the test can check it is passed through as it is.
class PlainModule : public Brevant::Module {
public:
    explicit PlainModule(Steps& steps) : m_steps(steps) {}
    MODULE_STATUS initialize() override {
        ++m_steps.initialize;
        return 0x42;
    }
    MODULE_STATUS start() override { return 0; }
    MODULE_STATUS stop() override { return 0; }
    MODULE_STATUS uninitialize() override { return 0; }

private:
    Steps& m_steps;
};

// These are globals because createModule has a fixed signature and cannot take test state.
// g_lastMade gives tests the object behind the latest handle. g_destroyed is never reset, so tests
// compare it with a value read before the call.
Steps g_steps;
Brevant::Module* g_lastMade = nullptr;
std::atomic<int> g_destroyed{0};

} // namespace

namespace Brevant {

// Fail returns an error without writing *module. Throw lets the exception leave createModule, and
// NewModule must turn it into MODULE_STATUS_UNKNOWN_EXCEPTION with the out handle left unchanged.
MODULE_STATUS createModule(Module** module) {
    switch (g_make) {
    case Make::Fail:
        return MODULE_STATUS_NO_MEMORY;
    case Make::Throw:
        throw std::runtime_error("no module");
    case Make::Plain:
        *module = g_lastMade = new PlainModule(g_steps);
        return MODULE_STATUS_SUCCESS;
    case Make::Base:
        break;
    }
    *module = g_lastMade = new ProbeModule(g_steps);
    return MODULE_STATUS_SUCCESS;
}

// Counts before deleting, so a test can check that DestroyModule reached this function exactly
// once per handle.
void destroyModule(Module* module) {
    ++g_destroyed;
    delete module;
}

} // namespace Brevant

namespace {

using ModuleBaseTesting::Host;
using ModuleBaseTesting::hostUnload;

class ModuleExportsTest : public ::testing::Test {
protected:
    // The globals outlive each test, so they are reset here; otherwise counts and the last-made
    // pointer would carry over between tests.
    void SetUp() override {
        g_make = Make::Base;
        g_steps = Steps{};
        g_lastMade = nullptr;
    }
    // Destroys every handle made through made(), ignoring the statuses. A test that destroys a
    // handle itself must first remove it from m_handles, as VersionTwoUsesTheHostsBusTable does.
    void TearDown() override {
        for (ModuleHandle* handle : m_handles) {
            (void)table->DestroyModule(handle);
        }
    }
    ModuleHandle* made(Make kind) {
        g_make = kind;
        ModuleHandle* handle = nullptr;
        EXPECT_EQ(table->NewModule(&handle, L"ProbeGroup"), MODULE_STATUS_SUCCESS);
        m_handles.push_back(handle);
        return handle;
    }
    // The count comes from keys.size(), and values is read to the same length. m_host as context
    // and hostUnload as callback send any unload request to the recording host.
    MODULE_STATUS initialize(ModuleHandle* handle, std::vector<const wchar_t*> keys,
                             std::vector<const wchar_t*> values, const wchar_t* name = L"Probe",
                             const wchar_t* config = L"probe.xml") {
        return table->InitializeModule(handle, name, config, static_cast<uint32_t>(keys.size()), keys.data(),
                                       values.data(), &m_host, hostUnload);
    }
    // Null when the last module made was a PlainModule, or when none has been made since SetUp.
    ProbeModule* base() const { return dynamic_cast<ProbeModule*>(g_lastMade); }

    // Taken once per fixture; OneTableWhateverTheVersionAskedFor shows that every call returns
    // this same pointer.
    const ModuleFunctions* table = CreateObject(GetVersionNum());
    Host m_host;
    std::vector<ModuleHandle*> m_handles;
};

// CreateObject ignores the version argument: 0, the current version and the largest value all give
// one table, and it is still the same table after ReleaseObject.
TEST_F(ModuleExportsTest, OneTableWhateverTheVersionAskedFor) {
    EXPECT_EQ(GetVersionNum(), 2001000u);
    EXPECT_STREQ(GetVersionStr(), "2.1.0");
    EXPECT_EQ(CreateObject(0), table);
    EXPECT_EQ(CreateObject(2001000), table);
    EXPECT_EQ(CreateObject(0xFFFFFFFF), table);
    ReleaseObject();
    EXPECT_EQ(CreateObject(0), table);
}

// Each case passes a null handle, a count without arrays, or no header. Every case must fail with
// MODULE_STATUS_INVALID_PARAMETER and log its own line, and the real handle's module must never be
// initialized.
TEST_F(ModuleExportsTest, EntriesRefuseMissingHandlesAndArguments) {
    Testing::LogCapture log;
    ModuleHandle* handle = made(Make::Base);
    const wchar_t* key = L"k";
    const Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
    struct Case {
        const char* name;
        std::function<MODULE_STATUS()> call;
        const wchar_t* line;
    };
    const Case cases[] = {
        {"NewModule without an out pointer", [&] { return table->NewModule(nullptr, L"x"); },
         L"Invalid handle address."},
        {"DestroyModule", [&] { return table->DestroyModule(nullptr); }, L"Invalid handle."},
        {"InitializeModule",
         [&] { return table->InitializeModule(nullptr, L"", L"", 0, nullptr, nullptr, nullptr, nullptr); },
         L"Invalid handle."},
        {"StartModule", [&] { return table->StartModule(nullptr); }, L"Invalid handle."},
        {"StopModule", [&] { return table->StopModule(nullptr); }, L"Invalid handle."},
        {"UninitializeModule", [&] { return table->UninitializeModule(nullptr); }, L"Invalid handle."},
        {"DirectMessage", [&] { return table->DirectMessage(nullptr, &header, L"a", L"b", L"c"); },
         L"Invalid handle."},
        {"InitializeModuleV2",
         [&] {
             return table->InitializeModuleV2(nullptr, L"", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
         },
         L"Invalid handle."},
        {"a parameter count without keys",
         [&] { return table->InitializeModule(handle, L"", L"", 1, nullptr, &key, nullptr, nullptr); },
         L"Invalid parameters: 1 expected, but no keys or no values given."},
        {"a parameter count without values",
         [&] { return table->InitializeModule(handle, L"", L"", 2, &key, nullptr, nullptr, nullptr); },
         L"Invalid parameters: 2 expected, but no keys or no values given."},
        {"a direct message without a header",
         [&] { return table->DirectMessage(handle, nullptr, L"a", L"b", L"c"); }, L"Invalid message header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared per case, so contains() can only match the line written by this case.
        log.clear();
        EXPECT_EQ(c.call(), MODULE_STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(g_steps.initialize, 0);
}

TEST_F(ModuleExportsTest, NewModuleGivesAHandleOnlyForAModule) {
    // A non-null sentinel that a failing NewModule must leave in place, showing the out pointer is
    // written only on success.
    ModuleHandle* const untouched = reinterpret_cast<ModuleHandle*>(0x1);
    struct Case {
        const char* name;
        Make make;
        const wchar_t* moduleName;
        MODULE_STATUS status;
    };
    const Case cases[] = {
        {"a module", Make::Base, L"Group", MODULE_STATUS_SUCCESS},
        {"an empty name", Make::Base, L"", MODULE_STATUS_SUCCESS},
        {"no name", Make::Base, nullptr, MODULE_STATUS_SUCCESS},
        {"createModule fails", Make::Fail, L"Group", MODULE_STATUS_NO_MEMORY},
        {"createModule throws", Make::Throw, L"Group", MODULE_STATUS_UNKNOWN_EXCEPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_make = c.make;
        ModuleHandle* handle = untouched;
        const int destroyedBefore = g_destroyed.load();
        EXPECT_EQ(table->NewModule(&handle, c.moduleName), c.status);
        // A failure gives no handle, so there is nothing to destroy.
        if (c.status != MODULE_STATUS_SUCCESS) {
            EXPECT_EQ(handle, untouched);
            continue;
        }
        ASSERT_NE(handle, untouched);
        // A successful handle is destroyed here rather than through m_handles, and destroyModule
        // must be counted exactly once.
        EXPECT_EQ(table->DestroyModule(handle), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(g_destroyed.load(), destroyedBefore + 1);
    }
}

TEST_F(ModuleExportsTest, InitializeHandsTheBaseWhatTheHostGave) {
    struct Case {
        const char* name;
        std::vector<const wchar_t*> keys;
        std::vector<const wchar_t*> values;
        const wchar_t* moduleName;
        const wchar_t* config;
        BaseModule::Parameters expected;
    };
    // With keys a, b, a and values 1, 2, 3, the map holds a=1 and b=2, so the first value wins. A
    // null key or value, name or config file is stored as an empty string.
    const Case cases[] = {
        {"no parameters", {}, {}, L"Probe", L"probe.xml", {}},
        {"a key given twice keeps its first value",
         {L"a", L"b", L"a"},
         {L"1", L"2", L"3"},
         L"Probe",
         L"probe.xml",
         {{L"a", L"1"}, {L"b", L"2"}}},
        {"null texts count as empty",
         {L"k", nullptr},
         {nullptr, L"v"},
         nullptr,
         nullptr,
         {{L"k", L""}, {L"", L"v"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so that the initialize count of 1 belongs to this case's module; each
        // case's handle stays in m_handles for TearDown.
        g_steps = Steps{};
        ModuleHandle* handle = made(Make::Base);
        ASSERT_EQ(initialize(handle, c.keys, c.values, c.moduleName, c.config), MODULE_STATUS_SUCCESS);
        ASSERT_NE(base(), nullptr);
        EXPECT_EQ(g_steps.initialize, 1);
        EXPECT_EQ(base()->getName(), c.moduleName != nullptr ? c.moduleName : L"");
        EXPECT_EQ(base()->getConfigFile(), c.config != nullptr ? c.config : L"");
        EXPECT_EQ(base()->getParameters(), c.expected);
        // The module's bus is a client of this process's bus engine, found in the container too.
        const auto bus = base()->getContainer()->resolve<Brevant::Stanlow>(BaseModule::kBusRegistration);
        ASSERT_NE(bus, nullptr);
        EXPECT_NE(dynamic_cast<Brevant::StanlowClient*>(bus->createInstance().get()), nullptr);
    }
}

TEST_F(ModuleExportsTest, AnUnloadAskedFromInitializeReturnsTheHostsAnswerAtOnce) {
    ModuleHandle* handle = made(Make::Base);
    // The host's answer is set before initialize, so the status can only have come from the host:
    // one unload request, named after the module, asked for not synchronously.
    m_host.answer = 0x80000011;
    EXPECT_EQ(initialize(handle, {L"initialize"}, {L"unload"}), 0x80000011u);
    EXPECT_EQ(m_host.names, std::vector<std::wstring>{L"Probe"});
    EXPECT_EQ(m_host.synchronous, std::vector<uint8_t>{0});
}

TEST_F(ModuleExportsTest, ExceptionsInAModuleBecomeUnknownException) {
    ModuleHandle* handle = made(Make::Base);
    // The first handle throws inside initialize. The second handle throws only in stop, and
    // uninitialize still reaches the module afterwards.
    EXPECT_EQ(initialize(handle, {L"initialize"}, {L"throw"}), MODULE_STATUS_UNKNOWN_EXCEPTION);
    handle = made(Make::Base);
    ASSERT_EQ(initialize(handle, {L"throwIn"}, {L"stop"}), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->StartModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->StopModule(handle), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table->UninitializeModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(g_steps.lifecycle, (std::vector<std::string>{"start", "stop", "uninitialize"}));
}

TEST_F(ModuleExportsTest, APlainModuleIsOnlyInitializedAndDropsDirectMessages) {
    ModuleHandle* handle = made(Make::Plain);
    // InitializeModule returns a non-base module's own initialize status, and a direct message to
    // it succeeds without any subscriber to receive it.
    EXPECT_EQ(initialize(handle, {}, {}), 0x42u) << "its own initialize's status";
    EXPECT_EQ(g_steps.initialize, 1);
    const Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
    EXPECT_EQ(table->DirectMessage(handle, &header, L"Any", L"", L""), MODULE_STATUS_SUCCESS);
}

TEST_F(ModuleExportsTest, VersionTwoUsesTheHostsBusTable) {
    // Without a bus the module's initialize is never called.
    ModuleHandle* handle = made(Make::Base);
    // With a null bus handle and null bus table, V2 fails as an unknown exception before the
    // module's initialize runs.
    EXPECT_EQ(table->InitializeModuleV2(handle, L"Probe", L"", 0, nullptr, nullptr, &m_host, hostUnload,
                                        nullptr, nullptr),
              MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(g_steps.initialize, 0);

    // The bus library's own table and a handle on this process's engine.
    void* library = ::dlopen((Testing::binFolder() + "/Stanlow.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto createBus = reinterpret_cast<StanlowCreateObjectFunction>(::dlsym(library, "CreateObject"));
    ASSERT_NE(createBus, nullptr);
    const StanlowFunctions* busTable = createBus(STANLOW_INTERFACE_VERSION);
    ASSERT_NE(busTable, nullptr);
    StanlowHandle* bus = nullptr;
    ASSERT_EQ(busTable->StanlowCreate(&bus), 0u);

    // What the module publishes through it reaches a subscriber of the engine.
    Brevant::StanlowClient listener;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::wstring> publishers;
    // Delivery is waited for with a condition variable and a timeout, so the callback records
    // under the mutex and then notifies.
    ASSERT_EQ(listener.subscribe(L"ModuleExports.Hello",
                                 [&](std::shared_ptr<Message> m) {
                                     const std::lock_guard<std::mutex> lock(mutex);
                                     publishers.push_back(m->getPublisher());
                                     arrived.notify_all();
                                     return 0u;
                                 }),
              0u);
    handle = made(Make::Base);
    ASSERT_EQ(table->InitializeModuleV2(handle, L"Probe", L"", 0, nullptr, nullptr, &m_host, hostUnload, bus,
                                        busTable),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(g_steps.initialize, 1);
    // Publishing through the module must reach the listener, which subscribed on the same engine.
    ASSERT_EQ(base()->publish(Message::create(L"ModuleExports.Hello", base()->getName(), L"")), 0u);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, Testing::kDefaultTimeout, [&] { return !publishers.empty(); }));
    }
    EXPECT_EQ(listener.unsubscribe(L"ModuleExports.Hello"), 0u);
    // The handle is destroyed here and popped so that TearDown does not destroy it again. The
    // module goes first, then the engine handle, and the bus library is closed last.
    EXPECT_EQ(table->DestroyModule(handle), 0u);
    m_handles.pop_back();
    EXPECT_EQ(busTable->StanlowRelease(bus), 0u);
    ::dlclose(library);
}

TEST_F(ModuleExportsTest, ADirectMessageKeepsTheHostsHeader) {
    ModuleHandle* handle = made(Make::Base);
    ASSERT_EQ(initialize(handle, {}, {}), MODULE_STATUS_SUCCESS);
    std::vector<std::shared_ptr<Message>> seen;
    ASSERT_EQ(base()->subscribe(L"Probe.Direct",
                                [&seen](std::shared_ptr<Message> m) {
                                    seen.push_back(m);
                                    return 0u;
                                }),
              0u);
    // Distinctive header values, so each field can be checked on the message that the subscriber
    // receives.
    Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
    header.sessionId = 7;
    header.publishTime = 1234500;
    // Only the first byte of the filled messageId is checked after delivery.
    std::memset(header.messageId, 0xAB, sizeof header.messageId);
    EXPECT_EQ(table->DirectMessage(handle, &header, L"Probe.Direct", L"Host", L"body"),
              MODULE_STATUS_SUCCESS);
    // Checked immediately after DirectMessage returns, with no waiting, so delivery to the
    // subscriber finishes within the call.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->getPublisher(), L"Host");
    EXPECT_EQ(seen[0]->getUserData(), L"body");
    // The header is packed: its fields are read by value.
    const uint32_t sessionId = seen[0]->getHeader()->sessionId;
    const uint64_t publishTime = seen[0]->getHeader()->publishTime;
    EXPECT_EQ(sessionId, 7u);
    EXPECT_EQ(publishTime, 1234500u);
    EXPECT_EQ(seen[0]->getHeader()->messageId[0], 0xAB);
    EXPECT_EQ(base()->unsubscribe(L"Probe.Direct"), 0u);
}

// A real module library built on the base: its only exports are the table's
// four, it reaches the host's engine by itself (InitializeModule), and a direct
// message with no publisher reaches it as published by the library's file.
TEST(ModuleBaseLibraryTest, ExportsFourEntriesAndNamesItselfAsADirectMessagesPublisher) {
    const std::string path = Testing::binFolder() + "/ModuleBaseProbe.dll";
    // The list must hold exactly these four names, with nothing else exported.
    EXPECT_EQ(Testing::definedDynamicSymbols(path),
              (std::vector<std::string>{"CreateObject", "GetVersionNum", "GetVersionStr", "ReleaseObject"}));

    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto create = reinterpret_cast<ModuleCreateObjectFunction>(::dlsym(library, "CreateObject"));
    ASSERT_NE(create, nullptr);
    const ModuleFunctions* probe = create(2001000);
    ASSERT_NE(probe, nullptr);
    // Each library carries its own table, so the loaded library's table differs from the one
    // compiled into this program.
    ASSERT_NE(probe, CreateObject(0)) << "the library's own table, not this program's";

    Brevant::StanlowClient listener;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::wstring> echoes;
    ASSERT_EQ(listener.subscribe(L"ModuleBaseProbe.Echo",
                                 [&](std::shared_ptr<Message> m) {
                                     const std::lock_guard<std::mutex> lock(mutex);
                                     echoes.push_back(m->getPublisher() + L"|" + m->getUserData());
                                     arrived.notify_all();
                                     return 0u;
                                 }),
              0u);
    Host host;
    ModuleHandle* handle = nullptr;
    ASSERT_EQ(probe->NewModule(&handle, L"ProbeGroup"), 0u);
    // Only the version-one entry is used, with no bus arguments.
    ASSERT_EQ(probe->InitializeModule(handle, L"Echoer", L"", 0, nullptr, nullptr, &host, hostUnload), 0u);
    const Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
    // The publisher is empty, so the echo's body carries the library's file name. The echo's
    // publisher is the module name given at initialize, giving "Echoer|ModuleBaseProbe.dll".
    EXPECT_EQ(probe->DirectMessage(handle, &header, L"ModuleBaseProbe.Direct", L"", L""), 0u);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, Testing::kDefaultTimeout, [&] { return !echoes.empty(); }));
        EXPECT_EQ(echoes, std::vector<std::wstring>{L"Echoer|ModuleBaseProbe.dll"});
    }
    EXPECT_EQ(listener.unsubscribe(L"ModuleBaseProbe.Echo"), 0u);
    // The module is uninitialized and destroyed before dlclose, since its code lives in the
    // library.
    EXPECT_EQ(probe->UninitializeModule(handle), 0u);
    EXPECT_EQ(probe->DestroyModule(handle), 0u);
    ::dlclose(library);
}

} // namespace
