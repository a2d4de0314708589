/*
 * Tests the module library in two halves. The first half loads the probe module with dlopen and
 * drives its export table directly, handing it a recording bus table. It checks that the probe
 * journals each call and obeys its control file. The second half runs ModuleLib over copies of
 * built probe libraries, using the default library factory and bus proxies that share one
 * suite-wide bus client. It checks version gating, refused definitions, config lookup, token
 * checks, audit records, telemetry events and a crash. Each test takes a fresh log group, so its
 * journal and control file never mix with another test's.
 */
#include "modulehost/ModuleLib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ModuleFunctions.h"
#include "abi/StanlowFunctions.h"
#include "busclient/StanlowClient.h"
#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/Logging.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/PathSearch.h"
#include "foundation/ProcessAPI.h"
#include "ipc/JSONFormatter.h"
#include "ipc/Message.h"
#include "modulehost/LibraryFactory.h"
#include "modulehost/SharedLibraryFactory.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

// Handed to posix_spawn so the signing tool runs with this process's environment.
extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The probe module itself, driven through its table without a host, so the
// fixture the supervisor's tests rely on is checked on its own.

// A bus table that records what the probe asks of it. The probe's bus use is
// what is checked here, so a recording table stands in for the bus.
struct RecordingBus {
    // Each record function below takes this lock before writing. The tests read the fields only
    // after the probe's calls have returned.
    std::mutex mutex;
    // Names in call order. Subscribe and SubscribeFilter both land here, so filter expressions
    // appear among the names.
    std::vector<std::wstring> subscribed;
    std::vector<int32_t> unsubscribed;
    void* context = nullptr;
    // Only the latest subscription's context and callback are kept. Tests that subscribe several
    // names can call back through the last one only.
    StanlowMessageCallback callback = nullptr;
    std::wstring requested;
    uint32_t requestTimeout = 0;
    void* replyContext = nullptr;
    StanlowReplyCallback replyCallback = nullptr;
    std::vector<std::wstring> unloadRequests; // names the probe gave the host callback
};
// Points at the running fixture's bus only between SetUp and TearDown. The record functions
// dereference it unchecked, so the probe must only reach them inside that window.
RecordingBus* g_bus = nullptr;

// Keeps only the latest request. A test can then call the stored reply callback with the context
// the probe passed.
uint32_t recordRequest(StanlowHandle*, uint64_t, void* context, StanlowReplyCallback callback,
                       const StanlowMessageHeader*, const wchar_t* name, const wchar_t*, const wchar_t*,
                       uint32_t timeoutMs) {
    const std::lock_guard<std::mutex> held(g_bus->mutex);
    g_bus->requested = name;
    g_bus->requestTimeout = timeoutMs;
    g_bus->replyContext = context;
    g_bus->replyCallback = callback;
    return 0;
}

// Records the name with "|sync" or "|async" by the flag. For example, the probe named "Probe"
// asking without waiting gives "Probe|async".
MODULE_STATUS recordUnloadRequest(PellrowHandle*, const wchar_t* moduleName, uint8_t synchronous) {
    const std::lock_guard<std::mutex> held(g_bus->mutex);
    g_bus->unloadRequests.push_back(std::wstring(moduleName) + (synchronous != 0 ? L"|sync" : L"|async"));
    return 0;
}

// The id returned is the 1-based count of subscriptions so far. The probe's subscriptions
// therefore get ids 1, 2, 3 in order, which the unsubscribe checks rely on.
uint32_t recordSubscribe(StanlowHandle*, void* context, StanlowMessageCallback callback,
                         const wchar_t* name) {
    const std::lock_guard<std::mutex> held(g_bus->mutex);
    g_bus->subscribed.emplace_back(name);
    g_bus->context = context;
    g_bus->callback = callback;
    return static_cast<uint32_t>(g_bus->subscribed.size());
}

uint32_t recordUnsubscribe(StanlowHandle*, int32_t id) {
    const std::lock_guard<std::mutex> held(g_bus->mutex);
    g_bus->unsubscribed.push_back(id);
    return 0;
}

// Value-initialized, so every entry other than these four stays null.
StanlowFunctions recordingTable() {
    StanlowFunctions table{};
    table.Subscribe = &recordSubscribe;
    table.SubscribeFilter = &recordSubscribe;
    table.Unsubscribe = &recordUnsubscribe;
    table.Request = &recordRequest;
    return table;
}

class ModuleLibProbeTest : public ::testing::Test {
protected:
    // RTLD_NOW resolves every symbol at open, so a broken probe fails here rather than mid-test.
    // RTLD_LOCAL keeps its symbols out of the global namespace. The version passed to CreateObject
    // is the one the current probe reports in the version-gate test.
    void SetUp() override {
        library =
            ::dlopen((Testing::binFolder() + "/" + ProbeJournal::kProbe).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        auto create = reinterpret_cast<ModuleCreateObjectFunction>(::dlsym(library, "CreateObject"));
        ASSERT_NE(create, nullptr);
        table = create(2001000);
        ASSERT_NE(table, nullptr);
        // Set last, so a failed assertion above leaves no bus for the probe to reach.
        g_bus = &bus;
    }
    // The bus pointer is cleared before the probe is unmapped, so nothing can reach a stale
    // fixture.
    void TearDown() override {
        g_bus = nullptr;
        if (library != nullptr) {
            ::dlclose(library);
        }
    }

    void* library = nullptr;
    const ModuleFunctions* table = nullptr;
    RecordingBus bus;
};

// The parameters are passed as zeta, alpha and journaled as alpha=1;zeta=2, in key order. The
// plain InitializeModule with an empty config path journals as "InitializeModule|Probe||".
TEST_F(ModuleLibProbeTest, JournalsEveryEntryWithItsArguments) {
    const std::string group = ProbeJournal::uniqueLogGroup();
    const std::wstring wideGroup(group.begin(), group.end());
    ModuleHandle* handle = nullptr;
    ASSERT_EQ(table->NewModule(&handle, wideGroup.c_str()), MODULE_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    const wchar_t* keys[] = {L"zeta", L"alpha"};
    const wchar_t* values[] = {L"2", L"1"};
    const StanlowFunctions busTable = recordingTable();
    EXPECT_EQ(table->InitializeModuleV2(handle, L"Probe", L"/cfg/probe.xml", 2, keys, values, nullptr,
                                        nullptr, nullptr, &busTable),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->InitializeModule(handle, L"Probe", L"", 0, nullptr, nullptr, nullptr, nullptr),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->StartModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->DirectMessage(handle, nullptr, L"Direct.Name", L"Pub", L"data"), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->StopModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->UninitializeModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->DestroyModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::readJournal(group),
              (std::vector<std::string>{
                  "NewModule|" + group, "InitializeModuleV2|Probe|/cfg/probe.xml|alpha=1;zeta=2",
                  "InitializeModule|Probe||", "StartModule", "DirectMessage|Direct.Name|data", "StopModule",
                  "UninitializeModule", "DestroyModule"}));
    // A null handle is refused the way modules refuse it.
    EXPECT_EQ(table->StartModule(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    // A null out-pointer for the new handle is refused like a null handle.
    EXPECT_EQ(table->NewModule(nullptr, L"x"), MODULE_STATUS_INVALID_PARAMETER);
}

// Control lines set the probe's behaviour per entry. fail.X makes entry X return the given value:
// 0x80000002 yields MODULE_STATUS_UNSUCCESSFUL, and 7 comes back as 7 unchanged. advance.X moves
// the manual clock by that many milliseconds.
TEST_F(ModuleLibProbeTest, ControlFileDrivesStatusesClockAndSubscriptions) {
    const std::string group = ProbeJournal::uniqueLogGroup();
    const std::wstring wideGroup(group.begin(), group.end());
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"fail.StopModule=0x80000002", "fail.DirectMessage=7",
                                                   "advance.StartModule=1500", "subscribe=A.B;C.D",
                                                   "subscribeFilter=E.*"}));
    ModuleHandle* handle = nullptr;
    ASSERT_EQ(table->NewModule(&handle, wideGroup.c_str()), MODULE_STATUS_SUCCESS);
    const StanlowFunctions busTable = recordingTable();
    ASSERT_EQ(table->InitializeModuleV2(handle, L"Probe", L"", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        &busTable),
              MODULE_STATUS_SUCCESS);
    // With the clock manual, only the probe's advance moves it. 1500 ms is 1500 × 10000 units of
    // 100 ns. The clock is set back to real time before any check can stop the test.
    PlatformClockSetManual(TRUE);
    ULONGLONG before = 0;
    ULONGLONG after = 0;
    QueryUnbiasedInterruptTime(&before);
    EXPECT_EQ(table->StartModule(handle), MODULE_STATUS_SUCCESS);
    QueryUnbiasedInterruptTime(&after);
    PlatformClockSetManual(FALSE);
    EXPECT_EQ(after - before, 1500u * 10000u);
    // All three subscriptions arrive in order, the filter expression E.* included, because both
    // subscribe entries record here.
    EXPECT_EQ(bus.subscribed, (std::vector<std::wstring>{L"A.B", L"C.D", L"E.*"}));
    ASSERT_NE(bus.callback, nullptr);
    // The captured callback is the last subscription's. The probe journals whatever message it
    // gets, so calling it with "A.B" still gives the one "Message|A.B|payload" line.
    EXPECT_EQ(bus.callback(bus.context, nullptr, L"A.B", L"Pub", L"payload"), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table->DirectMessage(handle, nullptr, L"N", L"P", L""), 7u);
    EXPECT_EQ(table->StopModule(handle), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(table->DestroyModule(handle), MODULE_STATUS_SUCCESS);
    // Without keepSubscriptions, DestroyModule unsubscribes ids 1 to 3, even after StopModule
    // failed.
    EXPECT_EQ(bus.unsubscribed, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(ProbeJournal::countLines(group, "Message|A.B|payload"), 1u);
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule"));
}

// request=Asked;250 makes StartModule send one request with that name and timeout. The reply
// callback journals the status it is given, printed in decimal, and the reply name, which is empty
// when the strings are null.
TEST_F(ModuleLibProbeTest, MessageCallbackControlsAndRequest) {
    const std::string group = ProbeJournal::uniqueLogGroup();
    const std::wstring wideGroup(group.begin(), group.end());
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribe=First", "request=Asked;250",
                                                   "unloadOnMessage=Unload.Me", "subscribeOnMessage=Later",
                                                   "keepSubscriptions=1"}));
    ModuleHandle* handle = nullptr;
    ASSERT_EQ(table->NewModule(&handle, wideGroup.c_str()), MODULE_STATUS_SUCCESS);
    const StanlowFunctions busTable = recordingTable();
    ASSERT_EQ(table->InitializeModuleV2(handle, L"Probe", L"", 0, nullptr, nullptr, nullptr,
                                        &recordUnloadRequest, nullptr, &busTable),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(table->StartModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.requested, L"Asked");
    EXPECT_EQ(bus.requestTimeout, 250u);
    ASSERT_NE(bus.replyCallback, nullptr);
    EXPECT_EQ(bus.replyCallback(bus.replyContext, 1, nullptr, L"Answer", L"Pub", L"", 0),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(
        bus.replyCallback(bus.replyContext, 1, nullptr, nullptr, nullptr, nullptr, MODULE_STATUS_TIMEOUT),
        MODULE_STATUS_SUCCESS);

    // Any message subscribes "Later", once; the named one asks for the unload.
    ASSERT_NE(bus.callback, nullptr);
    // subscribeOnMessage adds "Later" only once, though two messages arrive. Only the message
    // named by unloadOnMessage asks the host to unload, and it asks without waiting.
    EXPECT_EQ(bus.callback(bus.context, nullptr, L"First", L"Pub", L"1"), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.callback(bus.context, nullptr, L"Unload.Me", L"Pub", L"2"), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.subscribed, (std::vector<std::wstring>{L"First", L"Later"}));
    EXPECT_EQ(bus.unloadRequests, (std::vector<std::wstring>{L"Probe|async"}));

    // A callback that throws lets the exception out, for the host's guard to catch.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"throw.Message=1", "keepSubscriptions=1"}));
    // The journal below still holds "Message|First|3", so the probe journals a message before it
    // throws.
    EXPECT_THROW(bus.callback(bus.context, nullptr, L"First", L"Pub", L"3"), std::runtime_error);
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"unsubscribeOnMessage=1", "keepSubscriptions=1"}));
    // unsubscribeOnMessage drops both subscriptions, First (id 1) and Later (id 2).
    EXPECT_EQ(bus.callback(bus.context, nullptr, L"First", L"Pub", L"4"), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.unsubscribed, (std::vector<int32_t>{1, 2}));
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"keepSubscriptions=1"}));
    EXPECT_EQ(table->DestroyModule(handle), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.unsubscribed.size(), 2u);
    EXPECT_EQ(ProbeJournal::readJournal(group),
              (std::vector<std::string>{"NewModule|" + group, "InitializeModuleV2|Probe||", "StartModule",
                                        "Reply|0|Answer", "Reply|2147483661|", "Message|First|1",
                                        "Message|Unload.Me|2", "Message|First|3", "Message|First|4",
                                        "DestroyModule"}));
}

// ---------------------------------------------------------------------------
// The module library over real probe module files, its real default library
// factory and a real bus proxy on the in-process bus library.

namespace fs = std::filesystem;
using Brevant::ModuleDefinition;
using Brevant::ModuleLib;

// The death test's expected line carries this value in decimal, 3221225477.
constexpr uint32_t kAccessViolation = 0xC0000005u;

std::wstring wide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// Requires an exact match of both level and text. A line that only contains the text does not
// count.
bool loggedAt(const Testing::LogCapture& capture, DWORD level, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

// Lines the module library itself wrote.
std::vector<Testing::LogLine> moduleLibLines(const Testing::LogCapture& capture) {
    std::vector<Testing::LogLine> own;
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.file == L"ModuleLib") {
            own.push_back(line);
        }
    }
    return own;
}

// Whether any object mapped in the process covers `address`.
bool isMapped(const void* address) {
    struct Search {
        uintptr_t address;
        bool found;
    } search{reinterpret_cast<uintptr_t>(address), false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s->address >= start &&
                    s->address < start + segment.p_memsz) {
                    s->found = true;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.found;
}

std::string auditFolder() {
    return Testing::rootFolder() + "/var/lib/Ostrel/VekLogs";
}

// Concatenates every file whose name starts with ModuleVerificationNormalLog, in directory order.
// A missing folder gives an empty string, so counts against it come out 0.
std::string readNormalAudit() {
    std::string all;
    DIR* folder = ::opendir(auditFolder().c_str());
    if (folder == nullptr) {
        return all;
    }
    while (dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("ModuleVerificationNormalLog", 0) == 0) {
            std::ifstream in(auditFolder() + "/" + name, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            all += content.str();
        }
    }
    ::closedir(folder);
    return all;
}

// Searching again from one past each hit counts overlapping matches. For example, "aa" occurs
// twice in "aaa".
size_t countOccurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Switches the audit on in the registry store of the test root; false when
// this process already read the switch as off.
bool switchAuditOn() {
    // Errors from mkdir, such as a level that already exists, are ignored.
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
    // Writing the value is not enough. The process log reports Off when it read the switch before
    // this ran, and then the audit tests skip.
    return status == ERROR_SUCCESS && Vek::internal::ModuleVerificationLog::process().mode() !=
                                          Vek::internal::ModuleVerificationMode::Off;
}

// One analytics event as the telemetry stand-in received it.
using EventFields = std::map<std::wstring, std::wstring>;

// Keeps only records that parse and carry the given UniqueIdentifier, and only four fields of
// each. A field absent from a record is absent from its map, so comparing whole maps checks
// exactly what was sent.
std::vector<EventFields> receivedEvents(const std::string& recordFile, const std::wstring& identifier) {
    std::vector<EventFields> events;
    for (const TelemetryTesting::ReceivedCall& call : TelemetryTesting::readCalls(recordFile)) {
        Brevant::JSONFormatter record;
        std::wstring name;
        if (!record.parse(Platform::fromUtf8(call.record)) || !record.getString(L"UniqueIdentifier", name) ||
            name != identifier) {
            continue;
        }
        EventFields fields;
        for (const wchar_t* field : {L"Event.Label", L"Hit.Session.Id", L"Hit.Result", L"Hit.Label.1"}) {
            std::wstring value;
            if (record.getString(field, value)) {
                fields[field] = value;
            }
        }
        events.push_back(fields);
    }
    return events;
}

using TelemetryTesting::TelemetryRecorder;

class ModuleLibTest : public ::testing::Test {
protected:
    // The audit reads its switch once per process, on the first record: on
    // before any test of the suite writes one.
    static void SetUpTestSuite() {
        auditOn = switchAuditOn();
        // One client serves every proxy of makeLib, so the bus library is bound once for the
        // suite. Reset after the last test.
        busClient = std::make_shared<Brevant::StanlowClient>();
    }
    static void TearDownTestSuite() { busClient.reset(); }

    // Each test gets a folder named after it, wiped first so files from an earlier run cannot
    // satisfy a check.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_base = fs::path(Testing::rootFolder()) / "modulelib" / info->name();
        fs::remove_all(m_base);
        fs::create_directories(m_base);
    }

    // A folder below the test's with copies of built probe files (built
    // name, name of the copy).
    std::string folderWith(const std::string& folder,
                           const std::vector<std::pair<std::string, std::string>>& files) {
        // Copies overwrite earlier ones, so a rerun or a second call with the same folder
        // succeeds.
        const fs::path target = m_base / folder;
        fs::create_directories(target);
        for (const auto& [built, copy] : files) {
            fs::copy_file(Testing::binFolder() + "/" + built, target / copy,
                          fs::copy_options::overwrite_existing);
        }
        return target.string();
    }

    // A definition of `fileName` whose name and log group are the log group
    // `group`.
    static ModuleDefinition definitionFor(const std::string& fileName, const std::string& group,
                                          const std::wstring& configFile = L"",
                                          const std::wstring& configPath = L"") {
        // The module's name is "Module." plus the group. Expected log lines and audit records are
        // built the same way.
        ModuleDefinition definition;
        definition.name = L"Module." + wide(group);
        definition.binaryFile = wide(fileName);
        definition.logGroupName = wide(group);
        definition.configFile = configFile;
        definition.configPath = configPath;
        return definition;
    }

    // A module library over the real default library factory and a real
    // proxy. The proxies share one bus client, so the bus library is bound
    // once for the suite rather than once per module.
    static std::unique_ptr<ModuleLib> makeLib(const ModuleDefinition& definition, const std::string& folder) {
        return std::make_unique<ModuleLib>(
            definition, wide(folder), nullptr,
            std::make_shared<Brevant::StanlowProxy>(busClient, definition.name));
    }
    // The same with the default proxy, which binds the bus library itself.
    static std::unique_ptr<ModuleLib> makeDefaultLib(const ModuleDefinition& definition,
                                                     const std::string& folder) {
        return std::make_unique<ModuleLib>(definition, wide(folder));
    }

    fs::path m_base;
    static bool auditOn;
    static std::shared_ptr<Brevant::StanlowClient> busClient;
};

// Set once per suite in SetUpTestSuite and read by the audit tests to decide whether to skip.
bool ModuleLibTest::auditOn = false;
std::shared_ptr<Brevant::StanlowClient> ModuleLibTest::busClient;

// The loaded copy's address of the probe's test export, found by the copy's path.
const void* probeExport(const std::string& path) {
    HMODULE module = GetModuleHandleW(wide(path).c_str());
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const void*>(GetProcAddress(module, "ProbeCreateObjectVersion"));
}

// Calls the export to read the version the loaded copy reports, or gives 0 when the copy is not
// mapped.
uint32_t createObjectVersionOf(const std::string& path) {
    const void* function = probeExport(path);
    return function == nullptr ? 0 : reinterpret_cast<uint32_t (*)()>(const_cast<void*>(function))();
}

// Each case loads a probe built for a different version. A newer one is refused before NewModule.
// The current one (2001000) is initialized through InitializeModuleV2, and an older one (2000999)
// through InitializeModule.
TEST_F(ModuleLibTest, VersionGateDecidesCreationAndInitializeEntry) {
    struct Case {
        const char* name;
        const char* file;
        MODULE_STATUS load;
        uint32_t createObjectVersion;
        const char* initializeEntry;
    };
    const Case cases[] = {
        {"newer than the host", ProbeJournal::kProbeNew, MODULE_STATUS_UNSUCCESSFUL, 0, nullptr},
        {"current", ProbeJournal::kProbe, MODULE_STATUS_SUCCESS, 2001000, "InitializeModuleV2"},
        {"older", ProbeJournal::kProbeOld, MODULE_STATUS_SUCCESS, 2000999, "InitializeModule"},
    };
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbeNew, ProbeJournal::kProbeNew},
                                                      {ProbeJournal::kProbe, ProbeJournal::kProbe},
                                                      {ProbeJournal::kProbeOld, ProbeJournal::kProbeOld}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = ProbeJournal::uniqueLogGroup();
        const ModuleDefinition definition = definitionFor(c.file, group);
        Testing::LogCapture capture;
        auto lib = makeLib(definition, folder);
        // Each operation below takes this token. The checks on foreign and empty tokens are
        // further down.
        auto token = lib->lock();
        ASSERT_EQ(lib->load(token), c.load);
        if (c.load != MODULE_STATUS_SUCCESS) {
            EXPECT_TRUE(loggedAt(capture, ETWLogging::Warning,
                                 L"Failed to load module " + wide(c.file) +
                                     L" because of Tessaril version mismatch"));
            EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_NOT_LOADED);
            // Refused before CreateObject's instance was made, so the journal was never written.
            EXPECT_TRUE(ProbeJournal::readJournal(group).empty());
            lib->unlock(token);
            continue;
        }
        EXPECT_EQ(createObjectVersionOf(folder + "/" + c.file), c.createObjectVersion);
        EXPECT_EQ(lib->getVersionNum(), c.createObjectVersion);
        EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_LOADED);
        Brevant::PathSearch search;
        ASSERT_EQ(lib->initialize(token, search, {}, nullptr, nullptr), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_INITIALIZED);
        EXPECT_EQ(ProbeJournal::readJournal(group),
                  (std::vector<std::string>{"NewModule|" + group,
                                            std::string(c.initializeEntry) + "|Module." + group + "||"}));
        lib->unlock(token);
    }
}

// A module of the current version reaches the bus through its proxy: what it
// subscribes at start arrives at its callback.
TEST_F(ModuleLibTest, CurrentModuleSubscribesThroughItsProxy) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    const std::string messageName = "ModuleLibTest.Proxy." + group;
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribe=" + messageName}));
    // The default proxy binds the bus library itself instead of using the suite's client.
    auto lib = makeDefaultLib(definitionFor(ProbeJournal::kProbe, group), folder);
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    Brevant::PathSearch search;
    ASSERT_EQ(lib->initialize(token, search, {}, nullptr, nullptr), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(lib->start(token), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_STARTED);
    auto message = Brevant::Message::create(wide(messageName), L"ModuleLibTest", L"payload");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(lib->getProxy()->publish(message, false), MODULE_STATUS_SUCCESS);
    // Waits instead of reading once, because delivery to the module's callback is not known to
    // have happened when publish returns.
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "Message|" + messageName + "|payload"));
    ASSERT_EQ(lib->unload(token), MODULE_STATUS_SUCCESS);
    lib->unlock(token);
}

TEST_F(ModuleLibTest, SecondLoadKeepsTheFirstInstance) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group), folder);
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    ModuleHandle* const first = lib->getHandle(token);
    Testing::LogCapture capture;
    // A second load succeeds but only warns. It keeps the first handle and makes no second
    // instance: the count of NewModule lines stays 1.
    EXPECT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Warning, L"Module already loaded. Module: ProbeModule.dll."));
    EXPECT_EQ(lib->getHandle(token), first);
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
    lib->unlock(token);
}

// The probe journals under its log group as a module logs under it: a group
// that reaches out of the folder would put the journal (a module's log files)
// outside it. Such a definition is refused before its library is mapped.
TEST_F(ModuleLibTest, ALogGroupBreakingTheNameRuleNeverReachesTheModule) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    // Covers parent references, separators of both kinds, an absolute path and a name 33
    // characters long. Each must be refused.
    const std::string groups[] = {"../x", "a/b", "..", "/etc/x", "a\\b", std::string(33, 'g')};
    for (const std::string& group : groups) {
        SCOPED_TRACE(group);
        auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group), folder);
        auto token = lib->lock();
        Testing::LogCapture capture;

        EXPECT_EQ(lib->load(token), MODULE_STATUS_INVALID_PARAMETER);

        EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                             L"Refused to load module. Invalid log group name. Module: Module." +
                                 wide(group) + L". Log Group Name: " + wide(group) + L"."));
        EXPECT_FALSE(lib->isLoaded(token));
        // The copy was never mapped, so the refusal came before the library was opened.
        EXPECT_EQ(probeExport(folder + "/" + ProbeJournal::kProbe), nullptr) << "the library was mapped";
        EXPECT_FALSE(fs::exists(ProbeJournal::journalPath(group)));
        lib->unlock(token);
    }
}

// The bus and supervisor libraries export the same four entries as a module,
// with tables of another kind: called as a module, the host would crash. A
// definition naming one (or the app-service shim, whose table is no module
// table either), in any case, is refused before anything is called.
TEST_F(ModuleLibTest, APlatformLibraryIsRefusedAsAModuleFile) {
    // The mixed-case "sTANLOW.DLL" is refused too, so the file-name match ignores case.
    const std::string files[] = {"Pellrow.dll", "Stanlow.dll", "sTANLOW.DLL", "FaskettShim.dll"};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string group = ProbeJournal::uniqueLogGroup();
        // The folder is the build folder, where the platform libraries lie.
        auto lib = makeLib(definitionFor(file, group), Testing::binFolder());
        auto token = lib->lock();
        Testing::LogCapture capture;

        EXPECT_EQ(lib->load(token), MODULE_STATUS_INVALID_PARAMETER);

        EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                             L"Refused to load module. Module file is a platform library. Module: Module." +
                                 wide(group) + L". Module File: " + wide(file) + L"."));
        EXPECT_FALSE(lib->isLoaded(token));
        EXPECT_EQ(lib->getHandle(token), nullptr);
        lib->unlock(token);
    }
}

// Each case gives a config file and folder. An empty folder means the search paths are used. A
// named file that is not found must stop initialization before the module is called.
TEST_F(ModuleLibTest, ConfigFileIsFoundOrTheModuleIsNotCalled) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const fs::path configs = m_base / "Config";
    const fs::path second = m_base / "Second";
    fs::create_directories(configs);
    fs::create_directories(second);
    std::ofstream(configs / "probe.xml") << "<config/>";
    std::ofstream(second / "searched.xml") << "<config/>";
    const std::string configFolder = configs.string();
    const std::string secondFolder = second.string();
    struct Case {
        const char* name;
        std::wstring configFile;
        std::wstring configPath;
        MODULE_STATUS expected;
        std::string receivedPath; // when initialized
    };
    const Case cases[] = {
        {"file in the given folder", L"probe.xml", wide(configFolder), MODULE_STATUS_SUCCESS,
         configFolder + "/probe.xml"},
        {"file missing from the given folder", L"missing.xml", wide(configFolder), MODULE_STATUS_NOT_FOUND,
         ""},
        {"no folder: the search folders", L"searched.xml", L"", MODULE_STATUS_SUCCESS,
         secondFolder + "/searched.xml"},
        {"no folder, in no search folder", L"missing.xml", L"", MODULE_STATUS_NOT_FOUND, ""},
        {"no file", L"", wide(configFolder), MODULE_STATUS_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = ProbeJournal::uniqueLogGroup();
        auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group, c.configFile, c.configPath), folder);
        auto token = lib->lock();
        ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
        Brevant::PathSearch search;
        // The first search folder is never created, so a search must pass over it to find
        // searched.xml in the second.
        search.addPath(wide(configFolder + "/Empty"));
        search.addPath(wide(secondFolder));
        const ModuleLib::Parameters parameters = {{L"b", L"2"}, {L"a", L"1"}};
        Testing::LogCapture capture;
        EXPECT_EQ(lib->initialize(token, search, parameters, nullptr, nullptr), c.expected);
        if (c.expected == MODULE_STATUS_SUCCESS) {
            // The parameters were given as b, a and arrive as a=1;b=2. The path the module
            // receives is the folder joined with the file name.
            EXPECT_EQ(ProbeJournal::readJournal(group).back(),
                      "InitializeModuleV2|Module." + group + "|" + c.receivedPath + "|a=1;b=2");
            EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_INITIALIZED);
        } else {
            EXPECT_EQ(ProbeJournal::readJournal(group), (std::vector<std::string>{"NewModule|" + group}));
            EXPECT_TRUE(
                loggedAt(capture, ETWLogging::Error, L"Failed to get config file. Error code: 2147483658."));
            EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_LOADED);
        }
        lib->unlock(token);
    }
}

TEST_F(ModuleLibTest, InitializeDeclinedLeavesTheModuleLoadedSilently) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    // The probe returns this status from InitializeModule. The library turns it into
    // MODULE_STATUS_NOT_SUPPORTED, leaves the module loaded and writes no line of its own.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"fail.InitializeModule=0x80000001"}));
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group), folder);
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    Brevant::PathSearch search;
    Testing::LogCapture capture;
    EXPECT_EQ(lib->initialize(token, search, {}, nullptr, nullptr), MODULE_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_LOADED);
    EXPECT_TRUE(moduleLibLines(capture).empty());
    lib->unlock(token);
}

TEST_F(ModuleLibTest, LongStartIsAuditedOnce) {
    if (!auditOn) {
        GTEST_SKIP() << "the audit switch was read as off earlier in this process";
    }
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    // An advance of 1500 ms under the manual clock makes the start take exactly that long on the
    // library's clock.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"advance.StartModule=1500"}));
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group), folder);
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    Brevant::PathSearch search;
    ASSERT_EQ(lib->initialize(token, search, {}, nullptr, nullptr), MODULE_STATUS_SUCCESS);
    PlatformClockSetManual(TRUE);
    const MODULE_STATUS started = lib->start(token);
    PlatformClockSetManual(FALSE);
    EXPECT_EQ(started, MODULE_STATUS_SUCCESS);
    EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_STARTED);
    const std::string audit = readNormalAudit();
    // The second count shows that no other record names this module, so the start was audited just
    // once.
    EXPECT_EQ(countOccurrences(audit, "Long start,Module." + group + ",,,,1500,"), 1u) << audit;
    EXPECT_EQ(countOccurrences(audit, "Module." + group + ","), 1u) << audit;
    lib->unlock(token);
}

// A thread left in a single-threaded apartment is reported after the first
// module step it runs, and only once per thread.
TEST_F(ModuleLibTest, ComLeftInitializedIsReportedOncePerThread) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group), folder);
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    Brevant::PathSearch search;
    ASSERT_EQ(lib->initialize(token, search, {}, nullptr, nullptr), MODULE_STATUS_SUCCESS);
    Testing::LogCapture capture;
    // The steps run on a thread of their own, whose apartment this test sets.
    std::thread([&] {
        // A failed assertion here only leaves the lambda. The thread enters a single-threaded
        // apartment and stays in it across both steps.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        EXPECT_EQ(lib->start(token), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(lib->stop(token), MODULE_STATUS_SUCCESS);
        CoUninitialize();
    }).join();
    const std::wstring name = L"Module." + wide(group);
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Error, L"COM not uninitialized after start Module: " + name));
    // The thread is still in its apartment at stop, yet nothing is logged: each thread is reported
    // only once.
    EXPECT_FALSE(loggedAt(capture, ETWLogging::Error, L"COM not uninitialized after stop Module: " + name));
    if (auditOn) {
        EXPECT_EQ(countOccurrences(readNormalAudit(),
                                   "COM Not Uninitialized after module start,Module." + group + ","),
                  1u);
    }
    EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_STOPPED);
    lib->unlock(token);
}

// Every operation that takes a token refuses one taken on another module's
// lock, and one that holds no lock.
TEST_F(ModuleLibTest, ForeignOrEmptyTokenIsRefused) {
    // Skipped when the audit is off, because the record counts below need it.
    if (!auditOn) {
        GTEST_SKIP() << "the audit switch was read as off earlier in this process";
    }
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, group), folder);
    // The other module is never loaded. It only supplies a token taken on another module's lock.
    auto other = makeLib(definitionFor(ProbeJournal::kProbe, ProbeJournal::uniqueLogGroup("other")), folder);
    {
        auto own = lib->lock();
        ASSERT_EQ(lib->load(own), MODULE_STATUS_SUCCESS);
        lib->unlock(own);
    }
    struct Case {
        const char* name;
        std::function<MODULE_STATUS(ModuleLib::Token&)> operation;
        const wchar_t* warning;
        const char* record; // audit record, or null
    };
    Brevant::PathSearch search;
    const Case cases[] = {
        {"load", [&](ModuleLib::Token& t) { return lib->load(t); }, L"Tried to load without a valid token.",
         nullptr},
        {"initialize", [&](ModuleLib::Token& t) { return lib->initialize(t, search, {}, nullptr, nullptr); },
         L"Tried to initialize without a valid token", "Attempted initialization without valid token"},
        {"start", [&](ModuleLib::Token& t) { return lib->start(t); },
         L"Tried to start() without a valid token", "Attempted start without valid token"},
        {"stop", [&](ModuleLib::Token& t) { return lib->stop(t); }, L"Tried to stop without a valid token",
         "Attempted stop without valid token"},
        {"uninitialize", [&](ModuleLib::Token& t) { return lib->uninitialize(t); },
         L"Tried to uninitialize without a valid token", "Attempted uninitialize without valid token"},
        {"directMessage", [&](ModuleLib::Token& t) { return lib->directMessage(t, nullptr); },
         L"Tried to send a directMessage without a valid token", nullptr},
        {"unload", [&](ModuleLib::Token& t) { return lib->unload(t); },
         L"Tried to unload without a valid token.", nullptr},
    };
    auto foreign = other->lock();
    ModuleLib::Token empty;
    // Each operation runs once with each bad token.
    for (ModuleLib::Token* token : {&foreign, &empty}) {
        SCOPED_TRACE(token == &empty ? "no lock" : "another module's lock");
        EXPECT_EQ(lib->getState(*token), Brevant::kInvalidModuleState);
        EXPECT_EQ(lib->checkToken(*token), MODULE_STATUS_INVALID_STATE);
        EXPECT_FALSE(lib->isLoaded(*token));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Testing::LogCapture capture;
            EXPECT_EQ(c.operation(*token), MODULE_STATUS_INVALID_STATE);
            EXPECT_TRUE(loggedAt(capture, ETWLogging::Warning, c.warning));
        }
    }
    other->unlock(foreign);
    const std::string audit = readNormalAudit();
    for (const Case& c : cases) {
        if (c.record != nullptr) {
            // Only four operations write a record. Each is refused twice, once per bad token, so
            // each record appears exactly twice.
            EXPECT_EQ(countOccurrences(audit, std::string(c.record) + ",Module." + group + ",2147483903,"),
                      2u)
                << c.name;
        }
    }
    // Nothing reached the module, which is still loaded.
    EXPECT_EQ(ProbeJournal::readJournal(group), (std::vector<std::string>{"NewModule|" + group}));
    auto own = lib->lock();
    EXPECT_EQ(lib->getState(own), Brevant::MODULE_STATE_LOADED);
    lib->unlock(own);
}

TEST_F(ModuleLibTest, LoadedWithoutLockIsFalseWhileTheTokenIsHeld) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, ProbeJournal::uniqueLogGroup()), folder);
    EXPECT_FALSE(lib->isLoadedWithoutLock());
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(lib->isLoaded(token));
    // Asked from another thread while this one holds the token.
    bool seenFromOtherThread = true;
    // The other thread sees false while this thread holds the token, though the module is loaded.
    std::thread([&] { seenFromOtherThread = lib->isLoadedWithoutLock(); }).join();
    EXPECT_FALSE(seenFromOtherThread);
    lib->unlock(token);
    EXPECT_FALSE(token.owns_lock());
    EXPECT_TRUE(lib->isLoadedWithoutLock());
    // A token that is not this module's is left alone.
    ModuleLib::Token empty;
    // Unlocking a token that holds no lock of this module changes nothing.
    lib->unlock(empty);
    EXPECT_TRUE(lib->isLoadedWithoutLock());
}

// Readers that never take the lock race a thread that loads and unloads.
TEST_F(ModuleLibTest, LoadedWithoutLockRacesLoadAndUnload) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    auto lib = makeLib(definitionFor(ProbeJournal::kProbe, ProbeJournal::uniqueLogGroup()), folder);
    std::atomic<bool> done{false};
    // The reader spins on isLoadedWithoutLock while the main thread takes the lock, loads and
    // unloads five times.
    std::thread reader([&] {
        while (!done) {
            (void)lib->isLoadedWithoutLock();
        }
    });
    for (int round = 0; round < 5; ++round) {
        auto token = lib->lock();
        EXPECT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(lib->unload(token), MODULE_STATUS_SUCCESS);
        lib->unlock(token);
    }
    done = true;
    reader.join();
    EXPECT_FALSE(lib->isLoadedWithoutLock());
}

TEST_F(ModuleLibTest, FailedDestroyStillUnloadsTheLibrary) {
    // The copy has its own file name, so the path lookup finds only this copy and can tell whether
    // it is still mapped.
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, "UnloadProbe.dll"}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"fail.DestroyModule=0x80000002"}));
    auto lib = makeLib(definitionFor("UnloadProbe.dll", group), folder);
    auto token = lib->lock();
    ASSERT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    const void* code = probeExport(folder + "/UnloadProbe.dll");
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(isMapped(code));
    Testing::LogCapture capture;
    EXPECT_EQ(lib->unload(token), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Warning,
                         L"Failed to destroy module instance. Module: UnloadProbe.dll. Error code "
                         L"MODULE_STATUS_UNSUCCESSFUL(2147483650)."));
    EXPECT_EQ(lib->getState(token), Brevant::MODULE_STATE_NOT_LOADED);
    EXPECT_EQ(lib->getHandle(token), nullptr);
    EXPECT_EQ(ProbeJournal::readJournal(group).back(), "DestroyModule");
    // The library is unmapped although DestroyModule failed.
    EXPECT_FALSE(isMapped(code));
    // Steps that need an instance find none and leave the module alone.
    EXPECT_EQ(lib->start(token), MODULE_STATUS_INVALID_STATE);
    // It loads again, as a fresh library and instance.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {}));
    EXPECT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 2u);
    lib->unlock(token);
}

TEST_F(ModuleLibTest, LibraryThatCannotBeLoadedIsReported) {
    const std::string unsignedFolder = folderWith("Unsigned", {{ProbeJournal::kProbe, "Unsigned.dll"}});
    int status = -1;
    {
        std::string tool = Testing::binFolder() + "/tessaril-sign";
        std::string command = "strip";
        std::string file = unsignedFolder + "/Unsigned.dll";
        // The signing tool's strip command writes the unsigned copy. It must exit with status 0
        // before the cases run.
        char* argv[] = {tool.data(), command.data(), file.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(Testing::waitForExit(pid, status));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct Case {
        const char* name;
        std::string file;
        std::string folder;
    };
    const Case cases[] = {
        {"missing", "Missing.dll", (m_base / "Nowhere").string()},
        {"unsigned", "Unsigned.dll", unsignedFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = ProbeJournal::uniqueLogGroup();
        auto lib = makeLib(definitionFor(c.file, group), c.folder);
        auto token = lib->lock();
        Testing::LogCapture capture;
        // A missing file and an unsigned one fail the same way, with the same two Error lines and
        // no journal.
        EXPECT_EQ(lib->load(token), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(loggedAt(
            capture, ETWLogging::Error,
            L"Failed to create shared library instance. Caught ModuleException - what: Failed to load "
            L"library."));
        EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                             L"Failed to create shared library instance. Module not loaded. Module: " +
                                 wide(c.file) + L"."));
        EXPECT_FALSE(lib->isLoaded(token));
        EXPECT_TRUE(ProbeJournal::readJournal(group).empty());
        lib->unlock(token);
    }
}

TEST_F(ModuleLibTest, LibraryFactoryMakesModulesWithDefaults) {
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    const std::string group = ProbeJournal::uniqueLogGroup();
    ModuleDefinition definition = definitionFor(ProbeJournal::kProbe, group);
    definition.regexSubscriptions = {Brevant::SubscriptionDefinition{}};
    definition.regexSubscriptions[0].name = L"Trigger.*";
    // One subscription with triggerLoad makes hasTriggerSubscriptions true. A definition with
    // none, below, makes it false.
    definition.regexSubscriptions[0].triggerLoad = true;
    Brevant::LibraryFactory factory;
    auto lib = factory.create(definition, wide(folder));
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->getName(), definition.name);
    EXPECT_TRUE(lib->hasTriggerSubscriptions());
    EXPECT_NE(lib->getProxy(), nullptr);
    auto token = lib->lock();
    EXPECT_EQ(lib->load(token), MODULE_STATUS_SUCCESS);
    lib->unlock(token);
    auto plain =
        factory.create(definitionFor(ProbeJournal::kProbe, ProbeJournal::uniqueLogGroup()), wide(folder));
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->hasTriggerSubscriptions());
}

TEST_F(ModuleLibTest, FailedStepsSendTheFailureEvent) {
    TelemetryRecorder telemetry("modulelib-failures");
    ASSERT_TRUE(telemetry.registered());
    const std::string folder = folderWith("Modules", {{ProbeJournal::kProbe, ProbeJournal::kProbe}});
    Brevant::ProcessAPI processApi;
    DWORD session = 0;
    // The event is expected to carry this process's session id. 0 stands when the lookup fails.
    if (processApi.ProcessIdToSessionId(processApi.GetCurrentProcessId(), &session) == FALSE) {
        session = 0;
    }
    struct Case {
        const char* name;
        std::vector<std::string> control;
        std::wstring result;
        std::wstring step;
        std::wstring warning; // the failure's own line; empty when the case checks none
    };
    // Each case makes exactly one step fail. The load case names a missing file, and the others
    // set a failure status for one probe entry.
    const std::vector<Case> cases = {
        {"load", {}, L"Module Not Loaded", L"Load", L""},
        {"create", {"fail.NewModule=0x80000009"}, L"MODULE_STATUS_NO_MEMORY", L"Create Instance", L""},
        {"initialize",
         {"fail.InitializeModule=0x80000002"},
         L"MODULE_STATUS_UNSUCCESSFUL",
         L"Initialize",
         L"Failed to initialize module. Module Name: %N. Error code: 2147483650."},
        {"start",
         {"fail.StartModule=0x8000000F"},
         L"MODULE_STATUS_UNKNOWN_EXCEPTION",
         L"Start",
         L"Failed to start module. Module Name: %N. Error code: 2147483663."},
        {"stop",
         {"fail.StopModule=0x80000002"},
         L"MODULE_STATUS_UNSUCCESSFUL",
         L"Stop",
         L"Failed to stop module. Module Name: %N. Error code: 2147483650."},
        {"uninitialize",
         {"fail.UninitializeModule=0x80000002"},
         L"MODULE_STATUS_UNSUCCESSFUL",
         L"Uninitialize",
         L"Failed to uninitialize module. Module Name: %N. Error code: 2147483650."},
        {"direct message",
         {"fail.DirectMessage=0x8000000A"},
         L"MODULE_STATUS_NOT_FOUND",
         L"Direct Message",
         L"Failed to send direct message to module. Module Name: %N. Module Status: "
         L"MODULE_STATUS_NOT_FOUND(2147483658)."},
        {"destroy",
         {"fail.DestroyModule=0x80000002"},
         L"MODULE_STATUS_UNSUCCESSFUL",
         L"Destroy Instance",
         L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = ProbeJournal::uniqueLogGroup();
        ASSERT_TRUE(ProbeJournal::writeControl(group, c.control));
        const ModuleDefinition definition = definitionFor(
            c.step == L"Load" ? std::string("Missing.dll") : std::string(ProbeJournal::kProbe), group);
        auto lib = makeLib(definition, folder);
        Testing::LogCapture capture;
        auto token = lib->lock();
        MODULE_STATUS status = lib->load(token);
        Brevant::PathSearch search;
        if (status == MODULE_STATUS_SUCCESS) {
            status = lib->initialize(token, search, {}, nullptr, nullptr);
        }
        if (status == MODULE_STATUS_SUCCESS) {
            auto message = Brevant::Message::create(L"Direct.Name", L"ModuleLibTest", L"data");
            status = lib->directMessage(token, message.get());
        }
        // Later steps run only while every earlier one succeeded, so a case stops at its failing
        // step.
        for (auto step : {&ModuleLib::start, &ModuleLib::stop, &ModuleLib::uninitialize}) {
            if (status == MODULE_STATUS_SUCCESS) {
                status = (lib.get()->*step)(token);
            }
        }
        if (status == MODULE_STATUS_SUCCESS) {
            status = lib->unload(token);
        }
        lib->unlock(token);
        lib.reset();
        if (!c.warning.empty()) {
            std::wstring warning = c.warning;
            // The expected line names the module, put in place of %N.
            warning.replace(warning.find(L"%N"), 2, definition.name);
            EXPECT_TRUE(loggedAt(capture, ETWLogging::Warning, warning));
        }
        std::vector<EventFields> events;
        for (const EventFields& event :
             receivedEvents(telemetry.file(), L"Vek.Pellrow.Failed.ModuleFunction")) {
            if (event.count(L"Event.Label") != 0 && event.at(L"Event.Label") == definition.name) {
                events.push_back(event);
            }
        }
        // Events are filtered by this module's name, so events from earlier cases don't count.
        // Exactly one event shows that only the failing step sent one.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (EventFields{{L"Event.Label", definition.name},
                                          {L"Hit.Session.Id", std::to_wstring(session)},
                                          {L"Hit.Result", c.result},
                                          {L"Hit.Label.1", c.step}}));
    }
}

// A fault inside a module call: the line and the crash event, then the
// process's crash handling, and the process dies of the fault.
TEST(ModuleLibDeathTest, FaultInsideStartIsReportedAndEndsTheProcess) {
    const fs::path folder = fs::path(Testing::rootFolder()) / "modulelib" / "death";
    fs::create_directories(folder);
    fs::copy_file(Testing::binFolder() + "/" + ProbeJournal::kProbe, folder / ProbeJournal::kProbe,
                  fs::copy_options::overwrite_existing);
    const std::string group = "ModuleLibDeathTest_Crash";
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"crash.StartModule=1"}));
    TelemetryRecorder telemetry("modulelib-crash");
    ASSERT_TRUE(telemetry.registered());
    // Runs in the child process made by EXPECT_EXIT. Exiting with 3 or 4 instead of dying of
    // SIGSEGV fails the matcher.
    auto body = [&] {
        Testing::LogCapture capture(true);
        ModuleDefinition definition;
        definition.name = L"CrashingModule";
        definition.binaryFile = wide(ProbeJournal::kProbe);
        definition.logGroupName = wide(group);
        ModuleLib lib(definition, wide(folder.string()));
        auto token = lib.lock();
        Brevant::PathSearch search;
        if (lib.load(token) != MODULE_STATUS_SUCCESS ||
            lib.initialize(token, search, {}, nullptr, nullptr) != MODULE_STATUS_SUCCESS) {
            std::exit(3);
        }
        lib.start(token);
        std::exit(4); // not reached: the fault does not come back
    };
    // The expected line carries kAccessViolation in decimal.
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGSEGV),
                "A module has thrown an SEH exception\\. Module: CrashingModule\\. Exception: 3221225477");
    // Read in this process after the child died, so the event was recorded before the fault ended
    // the child.
    std::vector<EventFields> crashes = receivedEvents(telemetry.file(), L"Vek.Module.Crash");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].at(L"Event.Label"), L"CrashingModule");
    EXPECT_EQ(crashes[0].at(L"Hit.Result"), std::to_wstring(kAccessViolation));
}

} // namespace
