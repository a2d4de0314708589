// The host side of the module supervisor. The records the host builds and
// the entries it calls are read through a recording table: the real library
// copies the records and keeps nothing to look at, and cannot be told to
// fail its create or release on demand. The end-to-end cases bind the real
// "Pellrow.dll", which loads the real probe modules and reaches the real bus
// library in this process.
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/PellrowClient.h"
#include "busclient/PellrowLib.h"
#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "foundation/ModuleStatus.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using Brevant::AppConfig;
using Brevant::ModuleDefinition;
using Brevant::PellrowModuleResult;
using Brevant::SubscriptionDefinition;

std::wstring wide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// The lines the host's supervisor binding wrote (loading the library logs its own).
std::vector<Testing::LogLine> libLines(const Testing::LogCapture& capture) {
    std::vector<Testing::LogLine> lines;
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.file == L"PellrowLib") {
            lines.push_back(line);
        }
    }
    return lines;
}

// ---- A recording supervisor table ----

struct Recorder {
    // Scripted answers.
    bool noTable = false;
    MODULE_STATUS createStatus = MODULE_STATUS_SUCCESS;
    MODULE_STATUS releaseStatus = MODULE_STATUS_SUCCESS;
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    std::vector<uint32_t> write; // written into the result slots when not empty
    bool throws = false;

    // What the entries got, copied during the call.
    std::vector<std::string> calls;
    uint32_t versionAsked = 0;
    uint8_t onDemand = 0xFF;
    const PellrowHandle* handle = nullptr;
    std::string record;                     // the records' raw bytes
    std::vector<std::string> subscriptions; // per record: name array, then regex array
    std::string config;                     // the configuration record's raw bytes
    std::string searchPaths;                // the pointer array's raw bytes
    std::string parameters;                 // the parameter records' raw bytes
    std::vector<uint32_t> resultsIn;
    std::wstring moduleName;
    uint8_t synchronous = 0xFF;
};

Recorder g_recorder;
// Sixteen bytes aligned for a pointer serve as the supervisor handle; only the address matters,
// since the recording entries just store it and compare it.
alignas(8) unsigned char g_handleStorage[16];
PellrowHandle* fakeHandle() {
    return reinterpret_cast<PellrowHandle*>(g_handleStorage);
}

// Copies `size` raw bytes, or nothing when `data` is null, so a zero count or a missing array both
// come out as an empty string; two 92-byte module records give 184 bytes.
std::string bytesOf(const void* data, size_t size) {
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

// Records the call and its handle before any scripted throw, so a call that throws still shows up
// in `calls`; otherwise it returns the scripted `status` unchanged.
MODULE_STATUS answer(const char* call, PellrowHandle* handle) {
    g_recorder.calls.push_back(call);
    g_recorder.handle = handle;
    if (g_recorder.throws) {
        throw std::runtime_error("recording table throws");
    }
    return g_recorder.status;
}

// Keeps the records' bytes and each record's two subscription arrays, because the caller's buffers
// need not outlive the call. `subscriptions` holds two entries per record: index 2i is the name
// array and 2i+1 the expression array, so two records give four strings. Each call replaces what
// an earlier call kept.
void copyModules(const ModuleDefinitionRecord* records, uint64_t count) {
    g_recorder.record = bytesOf(records, count * sizeof(ModuleDefinitionRecord));
    g_recorder.subscriptions.clear();
    for (uint64_t i = 0; i < count; ++i) {
        ModuleDefinitionRecord r;
        // The record is copied out by memcpy before its pointer and count fields are read.
        std::memcpy(&r, reinterpret_cast<const char*>(records) + i * sizeof(r), sizeof(r));
        g_recorder.subscriptions.push_back(
            bytesOf(r.subscriptions, r.subscriptionCount * sizeof(SubscriptionRecord)));
        g_recorder.subscriptions.push_back(
            bytesOf(r.regexSubscriptions, r.regexSubscriptionCount * sizeof(SubscriptionRecord)));
    }
}

// Shared by both list entries. The result slots are snapshotted before any are written, so a test
// can see what the caller pre-filled. Only the first min(count, write.size()) slots are
// overwritten, and the others keep the caller's values.
MODULE_STATUS recList(const char* call, PellrowHandle* handle, const ModuleDefinitionRecord* records,
                      uint32_t* results, uint64_t count) {
    copyModules(records, count);
    g_recorder.resultsIn.assign(results, results + count);
    for (uint64_t i = 0; i < count && i < g_recorder.write.size(); ++i) {
        results[i] = g_recorder.write[i];
    }
    return answer(call, handle);
}

// The handle is written only on success, so a failed create leaves the caller's pointer as it was.
MODULE_STATUS recCreate(PellrowHandle** out, uint8_t onDemand) {
    g_recorder.calls.push_back("PellrowCreate");
    g_recorder.onDemand = onDemand;
    if (g_recorder.createStatus == MODULE_STATUS_SUCCESS) {
        *out = fakeHandle();
    }
    return g_recorder.createStatus;
}
MODULE_STATUS recRelease(PellrowHandle* handle) {
    g_recorder.calls.push_back("PellrowRelease");
    g_recorder.handle = handle;
    return g_recorder.releaseStatus;
}
// Every older-generation entry ends here under one call name, so any use of one shows up in
// `calls` as "older generation".
MODULE_STATUS recForbidden(PellrowHandle* handle) {
    return answer("older generation", handle);
}
MODULE_STATUS recInitializeV1(PellrowHandle* h, const LegacyAppConfigRecord*, uint64_t,
                              const ParameterRecord*) {
    return recForbidden(h);
}
MODULE_STATUS recLegacyModule(PellrowHandle* h, const LegacyModuleDefinitionRecord*) {
    return recForbidden(h);
}
MODULE_STATUS recListV1(PellrowHandle* h, ModuleDefinitionRecord*, uint32_t*, uint64_t) {
    return recForbidden(h);
}
MODULE_STATUS recInitializeV2(PellrowHandle* h, AppConfigRecord*, uint64_t, const ParameterRecord*) {
    return recForbidden(h);
}
MODULE_STATUS recModuleV2(PellrowHandle* h, ModuleDefinitionRecord*) {
    return recForbidden(h);
}
MODULE_STATUS recStart(PellrowHandle* h) {
    return answer("PellrowStart", h);
}
MODULE_STATUS recStop(PellrowHandle* h) {
    return answer("PellrowStop", h);
}
MODULE_STATUS recWait(PellrowHandle* h) {
    return answer("PellrowWait", h);
}
// Unload and purge keep the name and the synchronous byte, so tests can check how the bool was
// passed: false arrives as 0, true as 1.
MODULE_STATUS recUnload(PellrowHandle* h, const wchar_t* name, uint8_t synchronous) {
    g_recorder.moduleName = name;
    g_recorder.synchronous = synchronous;
    return answer("PellrowUnloadModule", h);
}
MODULE_STATUS recPurge(PellrowHandle* h, const wchar_t* name, uint8_t synchronous) {
    g_recorder.moduleName = name;
    g_recorder.synchronous = synchronous;
    return answer("PellrowPurgeModule", h);
}
MODULE_STATUS recAddList(PellrowHandle* h, const ModuleDefinitionRecord* r, uint32_t* results, uint64_t n) {
    return recList("PellrowAddModuleListV2", h, r, results, n);
}
MODULE_STATUS recLoadList(PellrowHandle* h, const ModuleDefinitionRecord* r, uint32_t* results, uint64_t n) {
    return recList("PellrowLoadModuleListV2", h, r, results, n);
}
// Copies the configuration record, then its array of search-path pointers (count × pointer size),
// then its modules through copyModules, and last the parameter records (16 bytes each on this
// build). A null configuration leaves the path and module copies as they were.
MODULE_STATUS recInitialize(PellrowHandle* h, const AppConfigRecord* config, uint64_t count,
                            const ParameterRecord* parameters) {
    g_recorder.config = bytesOf(config, sizeof(AppConfigRecord));
    g_recorder.searchPaths.clear();
    if (config != nullptr) {
        AppConfigRecord c;
        std::memcpy(&c, config, sizeof(c));
        g_recorder.searchPaths = bytesOf(c.searchPaths, c.searchPathCount * sizeof(void*));
        copyModules(c.modules, c.moduleCount);
    }
    g_recorder.parameters = bytesOf(parameters, count * sizeof(ParameterRecord));
    return answer("PellrowInitializeV3", h);
}
MODULE_STATUS recAdd(PellrowHandle* h, const ModuleDefinitionRecord* module) {
    copyModules(module, 1);
    return answer("PellrowAddModuleV3", h);
}
MODULE_STATUS recLoad(PellrowHandle* h, const ModuleDefinitionRecord* module) {
    copyModules(module, 1);
    return answer("PellrowLoadModuleV3", h);
}

// Aggregate initialisation is positional, so each function fills the table field at its position;
// the twenty entries must follow the field order of PellrowFunctions.
const PellrowFunctions kRecordingTable = {
    recCreate,       recRelease, recInitializeV1, recStart,      recStop,   recWait,         recLegacyModule,
    recLegacyModule, recUnload,  recPurge,        recListV1,     recListV1, recInitializeV2, recModuleV2,
    recModuleV2,     recAddList, recLoadList,     recInitialize, recAdd,    recLoad,
};

// Records the interface version the host asks for, then hands out the recording table, or null
// when a test scripts that no table is found.
void* recordingCreateObject(uint32_t version) {
    g_recorder.versionAsked = version;
    return g_recorder.noTable ? nullptr : const_cast<PellrowFunctions*>(&kRecordingTable);
}

// The real supervisor library, loaded and checked as a host loads it, whose
// CreateObject is replaced by the recording one.
class RecordingLibrary : public Brevant::SharedLibrary {
public:
    // Loads and checks the real Pellrow.dll from the bin folder as a host would, copies its
    // function table and replaces only CreateObject, so the library's other entries stay real.
    RecordingLibrary()
        : SharedLibrary(Brevant::LibraryDescriptor{L"Pellrow.dll", {wide(Testing::binFolder())}}) {
        m_functions = *SharedLibrary::getFunctions();
        m_functions.CreateObject = recordingCreateObject;
    }
    // PellrowLib reads entries through this override, so it reaches the recording CreateObject and
    // never the real one.
    const Brevant::LibraryFunctions* getFunctions() const override { return &m_functions; }

private:
    Brevant::LibraryFunctions m_functions;
};

class PellrowLibTest : public ::testing::Test {
protected:
    // The recorder is global because table entries are plain function pointers with no context, so
    // it is reset on both sides of every test.
    void SetUp() override { g_recorder = Recorder(); }
    void TearDown() override { g_recorder = Recorder(); }

    std::shared_ptr<Brevant::PellrowLib> makeLib(bool onDemand = false) {
        return std::make_shared<Brevant::PellrowLib>(onDemand, std::make_shared<RecordingLibrary>());
    }
};

// Reads a T at a byte offset through memcpy, since the records pack 8-byte pointers at offsets
// like 4 that are not aligned. A read past the end fails the test and yields a zero T; for
// example, at<uint64_t>(bytes, 52) takes bytes 52 to 59.
template <typename T> T at(const std::string& bytes, size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof(T), bytes.size());
    if (offset + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

// Returns the pointer itself; EXPECT_EQ on two pointers compares addresses, so these checks prove
// a record points into the definition's own string buffers rather than at copies.
const wchar_t* textAt(const std::string& bytes, size_t offset) {
    return at<const wchar_t*>(bytes, offset);
}

// Every string field is non-empty, and the two name subscriptions carry opposite flag pairs, so
// the flag bytes in each 12-byte subscription record can be told apart.
ModuleDefinition fullDefinition() {
    return ModuleDefinition(L"Full", L"full.ini", L"$(App.Folder)\\cfg", L"Full.dll", L"C:\\mods",
                            L"FullGroup", {{L"First", true, false}, {L"Second", false, true}},
                            {{L"Re.*", true, true}}, L"ondemand", true);
}

TEST_F(PellrowLibTest, ConstructionCreatesOneSupervisorAndDestructionReleasesIt) {
    {
        auto lib = makeLib(true);
        // The interface version asked for, and the on-demand flag passed to create as the byte 1.
        EXPECT_EQ(g_recorder.versionAsked, 2001000u);
        EXPECT_EQ(g_recorder.onDemand, 1u);
        EXPECT_EQ(g_recorder.calls, std::vector<std::string>{"PellrowCreate"});
    }
    // Destruction releases the handle that create returned, once.
    EXPECT_EQ(g_recorder.calls, (std::vector<std::string>{"PellrowCreate", "PellrowRelease"}));
    EXPECT_EQ(g_recorder.handle, fakeHandle());
}

TEST_F(PellrowLibTest, ConstructionFailuresThrowAfterTheirLines) {
    struct Case {
        const char* name;
        bool noTable;
        MODULE_STATUS createStatus;
        std::wstring firstLine;
    };
    // The number in parentheses is the status value printed in decimal next to its name.
    const Case cases[] = {
        {"no table", true, MODULE_STATUS_SUCCESS, L"Failed to create object."},
        {"create fails", false, MODULE_STATUS_NO_MEMORY,
         L"Failed to create instance of Pellrow. Error code: MODULE_STATUS_NO_MEMORY(2147483657)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_recorder = Recorder();
        g_recorder.noTable = c.noTable;
        g_recorder.createStatus = c.createStatus;
        Testing::LogCapture capture;
        // A missing table and a failing create both throw after their two error lines.
        EXPECT_THROW(makeLib(), Brevant::ModuleException);
        const auto lines = libLines(capture);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Error));
        EXPECT_EQ(lines[0].text, c.firstLine);
        EXPECT_EQ(lines[1].level, static_cast<DWORD>(ETWLogging::Error));
        EXPECT_EQ(lines[1].text, L"Failed to create pellrow instance.");
        // Nothing was created, so nothing is released.
        EXPECT_EQ(std::count(g_recorder.calls.begin(), g_recorder.calls.end(), "PellrowRelease"), 0);
    }
}

TEST_F(PellrowLibTest, ReleaseFailureIsOnlyLogged) {
    g_recorder.releaseStatus = MODULE_STATUS_INVALID_PARAMETER;
    Testing::LogCapture capture;
    // Resetting the only owner destroys the library; a failed release gives one warning line and
    // no exception.
    makeLib().reset();
    const auto lines = libLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Warning));
    EXPECT_EQ(
        lines[0].text,
        L"Failed to destroy pellrow instance. Error code: MODULE_STATUS_INVALID_PARAMETER(2147483656).");
}

TEST_F(PellrowLibTest, ModuleRecordsCarryTheDefinitionByteForByte) {
    auto lib = makeLib();
    const std::vector<ModuleDefinition> definitions = {
        fullDefinition(), ModuleDefinition(L"", L"", L"", L"", L"", L"", {}, {}, L"", false)};
    std::vector<PellrowModuleResult> results;
    ASSERT_EQ(lib->addModuleList(definitions, results), MODULE_STATUS_SUCCESS);
    const std::string& bytes = g_recorder.record;
    // Two records of 92 bytes each.
    ASSERT_EQ(bytes.size(), 2u * 92u);

    // The first record, field by field at its offsets.
    const ModuleDefinition& full = definitions[0];
    // A 32-bit 1 at offset 0, six string pointers 8 bytes apart from offset 4, the two
    // subscription counts as 64-bit values at 52 and 68, and the start type at 84, which ends the
    // record at 84 + 8 = 92.
    EXPECT_EQ(at<uint32_t>(bytes, 0), 1u);
    EXPECT_EQ(textAt(bytes, 4), full.name.c_str());
    EXPECT_EQ(textAt(bytes, 12), full.configFile.c_str());
    EXPECT_EQ(textAt(bytes, 20), full.configPath.c_str());
    EXPECT_EQ(textAt(bytes, 28), full.binaryFile.c_str());
    EXPECT_EQ(textAt(bytes, 36), full.binaryPath.c_str());
    EXPECT_EQ(textAt(bytes, 44), full.logGroupName.c_str());
    EXPECT_EQ(at<uint64_t>(bytes, 52), 2u);
    EXPECT_EQ(at<uint64_t>(bytes, 68), 1u);
    EXPECT_EQ(textAt(bytes, 84), full.startType.c_str());
    // The name subscriptions, then the expressions: 12 bytes each.
    const std::string& names = g_recorder.subscriptions[0];
    // Two name subscriptions of 12 bytes each: a 16-bit 1 at 0, the name pointer at 2, and the two
    // flags as bytes at 10 and 11, in the order the definition lists them, so {First, true, false}
    // gives 1 then 0.
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(at<uint16_t>(names, 0), 1u);
    EXPECT_EQ(textAt(names, 2), full.subscriptions[0].name.c_str());
    EXPECT_EQ(at<uint8_t>(names, 10), 1u);
    EXPECT_EQ(at<uint8_t>(names, 11), 0u);
    EXPECT_EQ(at<uint16_t>(names, 12), 1u);
    EXPECT_EQ(textAt(names, 14), full.subscriptions[1].name.c_str());
    EXPECT_EQ(at<uint8_t>(names, 22), 0u);
    EXPECT_EQ(at<uint8_t>(names, 23), 1u);
    const std::string& patterns = g_recorder.subscriptions[1];
    ASSERT_EQ(patterns.size(), 12u);
    EXPECT_EQ(at<uint16_t>(patterns, 0), 1u);
    EXPECT_EQ(textAt(patterns, 2), full.regexSubscriptions[0].name.c_str());
    EXPECT_EQ(at<uint8_t>(patterns, 10), 1u);
    EXPECT_EQ(at<uint8_t>(patterns, 11), 1u);

    // The second record, 92 bytes on: "" in every string, zero counts.
    EXPECT_EQ(at<uint32_t>(bytes, 92), 1u);
    // Empty strings arrive as pointers to an empty string, never as null.
    for (size_t offset : {4u, 12u, 20u, 28u, 36u, 44u, 84u}) {
        SCOPED_TRACE(offset);
        const wchar_t* text = textAt(bytes, 92 + offset);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text[0], L'\0');
    }
    EXPECT_EQ(at<uint64_t>(bytes, 92 + 52), 0u);
    EXPECT_EQ(at<uint64_t>(bytes, 92 + 68), 0u);
    // Zero counts give empty copies of both subscription arrays.
    EXPECT_TRUE(g_recorder.subscriptions[2].empty());
    EXPECT_TRUE(g_recorder.subscriptions[3].empty());
}

TEST_F(PellrowLibTest, SingleModuleOperationsSendOneRecord) {
    auto lib = makeLib();
    const ModuleDefinition definition = fullDefinition();
    // An arbitrary status that is neither success nor a named failure, to show single operations
    // pass the table's status through unchanged.
    g_recorder.status = 0x8000ABCDu;
    EXPECT_EQ(lib->addModule(definition), 0x8000ABCDu);
    EXPECT_EQ(g_recorder.calls.back(), "PellrowAddModuleV3");
    ASSERT_EQ(g_recorder.record.size(), 92u);
    EXPECT_EQ(textAt(g_recorder.record, 4), definition.name.c_str());
    EXPECT_EQ(lib->loadModule(definition), 0x8000ABCDu);
    EXPECT_EQ(g_recorder.calls.back(), "PellrowLoadModuleV3");
    ASSERT_EQ(g_recorder.record.size(), 92u);
    EXPECT_EQ(at<uint64_t>(g_recorder.record, 52), 2u);
    EXPECT_EQ(g_recorder.handle, fakeHandle());
}

TEST_F(PellrowLibTest, InitializeSendsTheConfigurationAndParameters) {
    auto lib = makeLib();
    auto config = std::make_shared<AppConfig>();
    config->name = L"Host";
    config->searchPaths.push_back(L"/opt/extra");
    config->modules = {fullDefinition(),
                       ModuleDefinition(L"B", L"", L"", L"B.dll", L"", L"", {}, {}, L"delayed", false)};
    const Brevant::PellrowParameters parameters = {{L"alpha", L"1"}, {L"beta", L""}};
    ASSERT_EQ(lib->initialize(config, parameters), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(g_recorder.calls.back(), "PellrowInitializeV3");
    // The configuration record was copied first; copyModules then kept the modules.
    const std::string modules = g_recorder.record;
    ASSERT_EQ(modules.size(), 2u * 92u);
    EXPECT_EQ(textAt(modules, 4), config->modules[0].name.c_str());
    EXPECT_EQ(textAt(modules, 92 + 4), config->modules[1].name.c_str());
    EXPECT_EQ(textAt(modules, 92 + 28), config->modules[1].binaryFile.c_str());

    const std::string& paths = g_recorder.searchPaths;
    // Three path pointers although the test added one: the configuration's list holds two further
    // entries, checked by text below. The offset 8 is the second pointer on a 64-bit build.
    ASSERT_EQ(paths.size(), 3u * sizeof(void*));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(textAt(paths, i * sizeof(void*)), config->searchPaths[i].c_str());
    }
    EXPECT_EQ(std::wstring(textAt(paths, 0)), L"$(App.Folder)");
    EXPECT_EQ(std::wstring(textAt(paths, 8)), L"$(Tessaril.InstallDir)");

    const std::string& records = g_recorder.parameters;
    // Two parameter records of 16 bytes: key pointer at 0, value pointer at 8.
    ASSERT_EQ(records.size(), 2u * 16u);
    // In the map's iteration order.
    size_t i = 0;
    for (const auto& [key, value] : parameters) {
        EXPECT_EQ(textAt(records, i * 16), key.c_str());
        EXPECT_EQ(textAt(records, i * 16 + 8), value.c_str());
        ++i;
    }
}

TEST_F(PellrowLibTest, ConfigurationRecordCarriesItsFieldsAtTheirOffsets) {
    auto lib = makeLib();
    auto config = std::make_shared<AppConfig>();
    config->name = L"Host";
    config->modules = {fullDefinition()};
    ASSERT_EQ(lib->initialize(config, {}), MODULE_STATUS_SUCCESS);
    const std::string& bytes = g_recorder.config;
    // A 44-byte record: 32-bit 1 at 0, name pointer at 4, search-path count at 12 with its array
    // pointer at 20, module count at 28 with its array pointer at 36, ending at 36 + 8 = 44.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(at<uint32_t>(bytes, 0), 1u);
    EXPECT_EQ(textAt(bytes, 4), config->name.c_str());
    // Two search paths even though this test added none.
    EXPECT_EQ(at<uint64_t>(bytes, 12), 2u);
    EXPECT_NE(at<const void*>(bytes, 20), nullptr);
    EXPECT_EQ(at<uint64_t>(bytes, 28), 1u);
    EXPECT_NE(at<const void*>(bytes, 36), nullptr);
    EXPECT_EQ(g_recorder.record.size(), 92u);
    EXPECT_EQ(at<uint32_t>(g_recorder.record, 0), 1u);
    // No parameters give an empty copy.
    EXPECT_TRUE(g_recorder.parameters.empty());
}

TEST_F(PellrowLibTest, ListsAppendOneResultPerDefinitionInOrder) {
    auto lib = makeLib();
    const std::vector<ModuleDefinition> definitions = {
        ModuleDefinition(L"A", L"", L"", L"A.dll", L"", L"", {}, {}, L"delayed", false),
        ModuleDefinition(L"B", L"", L"", L"B.dll", L"", L"", {}, {}, L"delayed", false)};
    struct Case {
        const char* name;
        bool load;
        std::vector<uint32_t> write;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"add, every slot written", false, {0u, 0x80000123u}, {0u, 0x80000123u}},
        {"load, every slot written", true, {0u, 0x80000123u}, {0u, 0x80000123u}},
        {"add, nothing written", false, {}, {MODULE_STATUS_UNSUCCESSFUL, MODULE_STATUS_UNSUCCESSFUL}},
        {"load, nothing written", true, {}, {MODULE_STATUS_UNSUCCESSFUL, MODULE_STATUS_UNSUCCESSFUL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_recorder.write = c.write;
        // The list status is passed through as well; PARTIAL_SUCCESS here comes from the table,
        // not the lib.
        g_recorder.status = MODULE_STATUS_PARTIAL_SUCCESS;
        // A result already in the vector must survive: lists append and never clear.
        std::vector<PellrowModuleResult> results = {{0x1u, L"earlier"}};
        const MODULE_STATUS status =
            c.load ? lib->loadModuleList(definitions, results) : lib->addModuleList(definitions, results);
        EXPECT_EQ(status, MODULE_STATUS_PARTIAL_SUCCESS);
        EXPECT_EQ(g_recorder.calls.back(), c.load ? "PellrowLoadModuleListV2" : "PellrowAddModuleListV2");
        // Every slot is pre-filled with UNSUCCESSFUL, so a slot the supervisor leaves alone reads
        // as failed, as the "nothing written" cases expect.
        EXPECT_EQ(g_recorder.resultsIn,
                  (std::vector<uint32_t>{MODULE_STATUS_UNSUCCESSFUL, MODULE_STATUS_UNSUCCESSFUL}));
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0], (PellrowModuleResult{0x1u, L"earlier"}));
        // Appended results pair each slot's status with its definition's name, in list order.
        EXPECT_EQ(results[1], (PellrowModuleResult{c.expected[0], L"A"}));
        EXPECT_EQ(results[2], (PellrowModuleResult{c.expected[1], L"B"}));
    }
    g_recorder.write.clear();
    std::vector<PellrowModuleResult> none;
    // An empty list still reaches the table entry: its status is the scripted one, and record,
    // left at 184 bytes by the last case, is now empty, which only a zero-count copy can make.
    EXPECT_EQ(lib->addModuleList({}, none), MODULE_STATUS_PARTIAL_SUCCESS);
    EXPECT_TRUE(g_recorder.record.empty());
    EXPECT_TRUE(none.empty());
}

TEST_F(PellrowLibTest, OperationsUseOnlyTheCurrentEntries) {
    auto lib = makeLib();
    std::vector<PellrowModuleResult> results;
    const ModuleDefinition definition = fullDefinition();
    // Each operation once, with its return ignored; only the order of entries reached matters
    // here, and none of the older-generation entries may appear.
    lib->initialize(std::make_shared<AppConfig>(), {});
    lib->start();
    lib->wait();
    lib->addModule(definition);
    lib->addModuleList({definition}, results);
    lib->loadModule(definition);
    lib->loadModuleList({definition}, results);
    lib->unloadModule(L"Mod", false);
    EXPECT_EQ(g_recorder.moduleName, L"Mod");
    EXPECT_EQ(g_recorder.synchronous, 0u);
    lib->purgeModule(L"Other", true);
    EXPECT_EQ(g_recorder.moduleName, L"Other");
    EXPECT_EQ(g_recorder.synchronous, 1u);
    lib->stop();
    EXPECT_EQ(g_recorder.calls,
              (std::vector<std::string>{"PellrowCreate", "PellrowInitializeV3", "PellrowStart", "PellrowWait",
                                        "PellrowAddModuleV3", "PellrowAddModuleListV2", "PellrowLoadModuleV3",
                                        "PellrowLoadModuleListV2", "PellrowUnloadModule",
                                        "PellrowPurgeModule", "PellrowStop"}));
}

// ---- The client's log lines ----

class PellrowClientLinesTest : public PellrowLibTest {};

TEST_F(PellrowClientLinesTest, EveryOperationLogsEntryAndOutcome) {
    Brevant::PellrowClient client(makeLib());
    const ModuleDefinition definition(L"Mod", L"", L"", L"Mod.dll", L"", L"", {}, {}, L"delayed", false);
    std::vector<PellrowModuleResult> results;
    using Operation = std::function<MODULE_STATUS()>;
    struct Case {
        const char* name;
        Operation call;
        std::wstring entry;
        // The failure line ends with the status text, and the throwing run swaps that tail for its
        // own status.
        std::wstring failure; // with MODULE_STATUS_NOT_FOUND(2147483658)
        std::wstring success; // empty: none
    };
    const std::wstring st = L"MODULE_STATUS_NOT_FOUND(2147483658)";
    const Case cases[] = {
        {"initialize", [&] { return client.initialize(std::make_shared<AppConfig>(), {}); },
         L"Entering Pellrow::initialize", L"Pellrow: initialize failed. Returning with Module Status: " + st,
         L"Pellrow::initialize succeeded. Returning."},
        {"start", [&] { return client.start(); }, L"Entering Pellrow::start",
         L"Pellrow: Failed to start. Returning with Module Status: " + st,
         L"Pellrow::start succeeded. Returning."},
        {"stop", [&] { return client.stop(); }, L"Entering Pellrow::stop",
         L"Pellrow: Failed to stop. Returning with Module Status: " + st,
         L"Pellrow::stop succeeded. Returning with Module Status: MODULE_STATUS_SUCCESS(0)"},
        {"wait", [&] { return client.wait(); }, L"Entering Pellrow::wait",
         L"Pellrow: Failed to wait. Returning with Module Status: " + st,
         L"Pellrow::wait succeeded. Returning"},
        {"addModule", [&] { return client.addModule(definition); }, L"Entering Pellrow::addModule(Mod)",
         L"Pellrow: Failed to add module Mod. Returning with Module Status: " + st,
         L"Pellrow::addModule(Mod) succeeded. Returning."},
        {"addModuleList", [&] { return client.addModuleList({definition}, results); },
         L"Entering Pellrow::addModuleList",
         L"Pellrow: Failed to add module List. Returning with Module Status: " + st, L""},
        {"loadModule", [&] { return client.loadModule(definition); }, L"Entering Pellrow::loadModule(Mod)",
         L"Pellrow: Failed to load module Mod. Returning with Module Status: " + st,
         L"Pellrow::loadModule(Mod) succeeded. Returning."},
        {"loadModuleList", [&] { return client.loadModuleList({definition}, results); },
         L"Entering Pellrow::loadModuleList",
         L"Pellrow: Failed to load module. Returning with Module Status: " + st, L""},
        {"unloadModule", [&] { return client.unloadModule(L"Mod", true); },
         L"Entering Pellrow::unloadModule(Mod)",
         L"Pellrow: Failed to unload module Mod. Returning with Module Status: " + st,
         L"Pellrow::unloadModule(Mod) succeeded. Returning."},
        {"purgeModule", [&] { return client.purgeModule(L"Mod", true); },
         L"Entering Pellrow::purgeModule(Mod)",
         L"Pellrow: Failed to purge module Mod. Returning with Module Status: " + st,
         L"Pellrow::purgeModule(Mod) succeeded. Returning."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            g_recorder.throws = false;
            g_recorder.status = MODULE_STATUS_SUCCESS;
            Testing::LogCapture capture;
            EXPECT_EQ(c.call(), MODULE_STATUS_SUCCESS);
            const auto lines = capture.lines();
            // On success the list operations log only their entry line, the others an entry line
            // and a success line.
            ASSERT_EQ(lines.size(), c.success.empty() ? 1u : 2u);
            EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Normal));
            EXPECT_EQ(lines[0].text, c.entry);
            if (!c.success.empty()) {
                EXPECT_EQ(lines[1].level, static_cast<DWORD>(ETWLogging::Normal));
                EXPECT_EQ(lines[1].text, c.success);
            }
        }
        {
            g_recorder.status = MODULE_STATUS_NOT_FOUND;
            Testing::LogCapture capture;
            EXPECT_EQ(c.call(), MODULE_STATUS_NOT_FOUND);
            const auto lines = capture.lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].text, c.entry);
            EXPECT_EQ(lines[1].level, static_cast<DWORD>(ETWLogging::Warning));
            EXPECT_EQ(lines[1].text, c.failure);
        }
        {
            // A table entry that throws comes back as MODULE_STATUS_UNKNOWN_EXCEPTION, logged with
            // the same failure text; the next case's first run sets `throws` back to false.
            g_recorder.throws = true;
            Testing::LogCapture capture;
            EXPECT_EQ(c.call(), MODULE_STATUS_UNKNOWN_EXCEPTION);
            const auto lines = capture.lines();
            ASSERT_EQ(lines.size(), 2u);
            // The failure text is kept, with only its trailing status name and number replaced.
            std::wstring expected = c.failure;
            expected.replace(expected.size() - st.size(), st.size(),
                             L"MODULE_STATUS_UNKNOWN_EXCEPTION(2147483663)");
            EXPECT_EQ(lines[1].text, expected);
        }
    }
}

TEST_F(PellrowClientLinesTest, BridgeOverANewBusClient) {
    Brevant::PellrowClient client(makeLib());
    // A fresh container is passed in, and the bridge is created over a new bus client.
    auto container = std::make_shared<Halvard::IOCContainer>();
    Testing::LogCapture capture;
    const std::shared_ptr<Brevant::Stanlow> bridge = client.createStanlowBridge(L"HostBridge", container);
    ASSERT_NE(bridge, nullptr);
    EXPECT_TRUE(capture.contains(L"Entering Pellrow::createStanlowBridge with name HostBridge"));
    EXPECT_TRUE(capture.contains(L"Pellrow::createStanlowBridge succeeded. Returning new Stanlow Bridge"));
}

// ---- End to end: the real supervisor library ----

// Whether an object of the link map was loaded from a file whose path holds
// `pattern`. The trusted loader maps a verified copy of the file, so neither
// the link map nor the mappings name it: the platform's record of each
// loaded object, asked by an address inside it, does. The addresses are
// collected first: the platform takes its own lock, which must not nest
// inside the dynamic linker's.
bool isMapped(const std::wstring& pattern) {
    std::vector<uintptr_t> addresses;
    // Collects, for each loaded object, the address where its first loadable segment starts (base
    // plus that segment's virtual address); returning 0 keeps the walk going over every object.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    static_cast<std::vector<uintptr_t>*>(data)->push_back(info->dlpi_addr +
                                                                          info->dlpi_phdr[i].p_vaddr);
                    break;
                }
            }
            return 0;
        },
        &addresses);
    for (const uintptr_t address : addresses) {
        HMODULE module = nullptr;
        wchar_t path[MAX_PATH] = {};
        // The unchanged-refcount flag keeps the lookup from taking a reference, so asking never
        // keeps a library loaded that a later check expects gone. Paths longer than MAX_PATH come
        // back cut short, and the pattern is matched anywhere in them.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(address), &module) &&
            GetModuleFileNameW(module, path, MAX_PATH) != 0 &&
            std::wstring(path).find(pattern) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

// A delayed-start definition with no subscriptions whose library lies in `folder`, the bin folder
// by default.
ModuleDefinition probe(const std::wstring& name, const std::string& file, const std::string& logGroup,
                       const std::wstring& folder = wide(Testing::binFolder())) {
    return ModuleDefinition(name, L"", L"", wide(file), folder, wide(logGroup), {}, {}, L"delayed", false);
}

class PellrowClientEndToEndTest : public ::testing::Test {
protected:
    // Every log group a test named through group() has its journal cleared afterwards.
    void TearDown() override {
        for (const std::string& group : m_groups) {
            ProbeJournal::clear(group);
        }
    }
    std::string group(const std::string& tag) {
        // A fresh log group per tag, remembered so TearDown can clear its journal.
        m_groups.push_back(ProbeJournal::uniqueLogGroup(tag));
        return m_groups.back();
    }

private:
    std::vector<std::string> m_groups;
};

TEST_F(PellrowClientEndToEndTest, MixedListGetsEachModulesOwnStatusAndStopUnloadsAll) {
    // An unsigned copy of the probe in a folder of its own.
    const fs::path unsignedFolder =
        fs::path(Testing::rootFolder()) / ("unsigned-" + std::to_string(getpid()));
    fs::create_directories(unsignedFolder);
    const fs::path unsignedCopy = unsignedFolder / "ProbeModule.dll";
    fs::copy_file(fs::path(Testing::binFolder()) / ProbeJournal::kProbe, unsignedCopy,
                  fs::copy_options::overwrite_existing);
    // The signing tool in bin strips the copy's signature, and a non-zero exit stops the test
    // before any module is added.
    ASSERT_EQ(Testing::runProgram(Testing::binFolder() + "/tessaril-sign", {"strip", unsignedCopy.string()})
                  .exitCode,
              0);

    const std::string good = group("good");
    const std::string startFails = group("startFails");
    const std::string unsignedGroup = group("unsigned");
    const std::string newer = group("newer");
    // The control file makes this group's module fail its start with the status results[4] must
    // carry.
    ASSERT_TRUE(ProbeJournal::writeControl(startFails, {"fail.StartModule=0x80000123"}));

    auto client = std::make_unique<Brevant::PellrowClient>(false);
    ASSERT_EQ(client->initialize(std::make_shared<AppConfig>(), {{L"mode", L"test"}}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(client->start(), MODULE_STATUS_SUCCESS);
    // Six cases in one list: a good module, a missing library, an unsigned copy, a library of a
    // newer interface, one whose start fails, and a second "Good" whose name is a duplicate.
    const std::vector<ModuleDefinition> definitions = {
        probe(L"Good", ProbeJournal::kProbe, good),
        probe(L"Missing", "NoSuchProbe.dll", group("missing")),
        probe(L"Unsigned", ProbeJournal::kProbe, unsignedGroup, wide(unsignedFolder.string())),
        probe(L"Newer", ProbeJournal::kProbeNew, newer),
        probe(L"StartFails", ProbeJournal::kProbe, startFails),
        probe(L"Good", ProbeJournal::kProbe, group("duplicate")),
    };
    std::vector<PellrowModuleResult> results;
    Testing::LogCapture capture;
    EXPECT_EQ(client->addModuleList(definitions, results), MODULE_STATUS_PARTIAL_SUCCESS);
    // Any status other than success is logged as the list's failure line, partial success
    // included.
    EXPECT_TRUE(capture.contains(L"Pellrow: Failed to add module List. Returning with Module Status: "
                                 L"MODULE_STATUS_PARTIAL_SUCCESS(2147483665)"));
    ASSERT_EQ(results.size(), definitions.size());
    for (size_t i = 0; i < results.size(); ++i) {
        // One result per definition in list order, each named after its definition, the duplicate
        // too.
        EXPECT_EQ(results[i].second, definitions[i].name) << i;
    }
    EXPECT_EQ(results[0].first, MODULE_STATUS_SUCCESS);
    EXPECT_EQ(results[1].first, MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(results[2].first, MODULE_STATUS_UNSUCCESSFUL) << "an unsigned library is not loaded";
    EXPECT_EQ(results[3].first, MODULE_STATUS_UNSUCCESSFUL) << "a library of a newer interface is not loaded";
    EXPECT_EQ(results[4].first, 0x80000123u);
    EXPECT_EQ(results[5].first, MODULE_STATUS_DUPLICATE_MODULE);

    // The good module was created with its log group, initialized with its name, an empty field
    // and the parameters, then started.
    EXPECT_EQ(
        ProbeJournal::readJournal(good),
        (std::vector<std::string>{"NewModule|" + good, "InitializeModuleV2|Good||mode=test", "StartModule"}));
    EXPECT_TRUE(ProbeJournal::readJournal(unsignedGroup).empty());
    // A module whose start fails is uninitialized and destroyed without ever being stopped.
    EXPECT_EQ(ProbeJournal::countLines(startFails, "StartModule"), 1u);
    EXPECT_EQ(ProbeJournal::countLines(startFails, "UninitializeModule"), 1u);
    EXPECT_EQ(ProbeJournal::countLines(startFails, "DestroyModule"), 1u);
    EXPECT_EQ(ProbeJournal::countLines(startFails, "StopModule"), 0u);
    // The leading "/" anchors the pattern at a file name, so a longer name that merely ends with
    // it does not match.
    EXPECT_TRUE(isMapped(L"/" + wide(ProbeJournal::kProbe)));

    // Stop takes the good module through stop, uninitialize and destroy, and unmaps its library.
    EXPECT_EQ(client->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::readJournal(good),
              (std::vector<std::string>{"NewModule|" + good, "InitializeModuleV2|Good||mode=test",
                                        "StartModule", "StopModule", "UninitializeModule", "DestroyModule"}));
    EXPECT_FALSE(isMapped(L"/" + wide(ProbeJournal::kProbe)));
    EXPECT_FALSE(isMapped(wide(unsignedFolder.string())));
    // A library whose module refused to load stays with its definition, which
    // the supervisor keeps (a second add is a duplicate) until it goes away.
    EXPECT_TRUE(isMapped(L"/" + wide(ProbeJournal::kProbeNew)));
    // Releasing the supervisor drops the kept definitions, and with them the newer library.
    client.reset();
    EXPECT_FALSE(isMapped(L"/" + wide(ProbeJournal::kProbeNew)));
    EXPECT_FALSE(isMapped(L"/" + wide(ProbeJournal::kProbe)));
    fs::remove_all(unsignedFolder);
}

TEST_F(PellrowClientEndToEndTest, OnDemandModuleLoadsOnItsTriggerAndUnloadsItself) {
    const std::string logGroup = group("ondemand");
    const std::wstring trigger = L"Test.Pellrow.Trigger." + wide(logGroup);
    // Narrows each wide character by value, which reproduces the text only for characters below
    // 128.
    const std::string narrowTrigger(trigger.begin(), trigger.end());
    // The probe subscribes to the trigger itself and asks to be unloaded when the trigger reaches
    // it.
    ASSERT_TRUE(ProbeJournal::writeControl(
        logGroup, {"subscribe=" + narrowTrigger, "unloadOnMessage=" + narrowTrigger}));
    Brevant::StanlowClient bus;
    Brevant::PellrowClient client(true);
    ASSERT_EQ(client.initialize(std::make_shared<AppConfig>(), {}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(client.start(), MODULE_STATUS_SUCCESS);
    ModuleDefinition definition = probe(L"OnDemand", ProbeJournal::kProbe, logGroup);
    definition.subscriptions.push_back(SubscriptionDefinition{trigger, true, false});
    std::vector<PellrowModuleResult> results;
    // Adding an on-demand module succeeds without loading it, so its journal stays empty.
    ASSERT_EQ(client.addModuleList({definition}, results), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(results, (std::vector<PellrowModuleResult>{{MODULE_STATUS_SUCCESS, L"OnDemand"}}));
    EXPECT_TRUE(ProbeJournal::readJournal(logGroup).empty()) << "not loaded before its trigger";

    for (const std::string data : {"first", "second"}) {
        SCOPED_TRACE(data);
        // Each round is a fresh load: creation, message and stop counts grow by one per round.
        const size_t round = data == "first" ? 1 : 2;
        // Publishing the trigger on this process's bus is what loads the on-demand module.
        ASSERT_EQ(bus.publish(Brevant::Message::create(trigger, L"PellrowClientTest", wide(data))),
                  MODULE_STATUS_SUCCESS);
        ASSERT_TRUE(ProbeJournal::waitForLine(logGroup, "Message|" + narrowTrigger + "|" + data));
        // It asked to be unloaded from inside that call.
        ASSERT_TRUE(ProbeJournal::waitForLine(logGroup, "DestroyModule", round));
        EXPECT_EQ(ProbeJournal::countLines(logGroup, "NewModule|" + logGroup), round);
        EXPECT_EQ(ProbeJournal::countLines(logGroup, "Message|" + narrowTrigger + "|" + data), 1u);
        EXPECT_EQ(ProbeJournal::countLines(logGroup, "StopModule"), round);
    }
    // After two self-unloads, stop still succeeds with no module loaded.
    EXPECT_EQ(client.stop(), MODULE_STATUS_SUCCESS);
}

} // namespace
