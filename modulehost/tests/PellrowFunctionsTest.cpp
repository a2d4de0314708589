// The supervisor library's exports and entries. The exports are checked on
// the real "Pellrow.dll" loaded with dlopen; the entries through the same
// table compiled into this program, so their log lines reach the capture.
// What the entries hand the supervisor is seen through a recording
// supervisor: the real one keeps converted definitions to itself and cannot
// be told to throw or to answer in a chosen order.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ModuleStatus.h"
#include "modulehost/PellrowEntries.h"
#include "modulehost/PellrowHandle.h"
#include "modulehost/PellrowImpl.h"
#include "modulehost/PellrowRecords.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

using Brevant::ModuleDefinition;
using Brevant::ModuleListResult;
using Brevant::ModuleListResults;
using Brevant::SubscriptionDefinition;

// Every entry test calls through this reference to the table compiled into this program. Calls
// stay in the program's own code, so their log lines reach the capture and the fixture's recording
// supervisor can stand behind a handle.
const PellrowFunctions& table() {
    return Brevant::kPellrowFunctions;
}

// A supervisor that records what the entries hand it and answers as told.
class RecordingPellrow : public Brevant::PellrowImpl {
public:
    // The base is built with false. Every operation the entries reach is overridden below, so a
    // call records itself and answers from this object's fields.
    RecordingPellrow() : PellrowImpl(false) {}

    // Keeps the configuration and parameter map as the entry converted them, so tests can compare
    // them field by field. The call is recorded before answer(), so a throwing supervisor still
    // shows up in calls.
    MODULE_STATUS initialize(std::shared_ptr<Brevant::AppConfig> config, Parameters parameters) override {
        calls.push_back(L"initialize");
        this->config = std::move(config);
        this->parameters = std::move(parameters);
        return answer();
    }
    // Each simple operation appends its name first and then answers, so calls gives the order the
    // entries reached the supervisor even when throws is set.
    MODULE_STATUS start() override {
        calls.push_back(L"start");
        return answer();
    }
    MODULE_STATUS stop() override {
        calls.push_back(L"stop");
        return answer();
    }
    MODULE_STATUS wait() override {
        calls.push_back(L"wait");
        return answer();
    }
    // Add and load share list(): the converted definitions are kept and the prepared outcomes are
    // handed back as this call's per-definition results.
    MODULE_STATUS addModuleList(std::vector<ModuleDefinition> definitions,
                                ModuleListResults& results) override {
        calls.push_back(L"addModuleList");
        return list(std::move(definitions), results);
    }
    MODULE_STATUS loadModuleList(std::vector<ModuleDefinition> definitions,
                                 ModuleListResults& results) override {
        calls.push_back(L"loadModuleList");
        return list(std::move(definitions), results);
    }
    // The name and the synchronous flag are folded into the recorded text, e.g.
    // "unloadModule(A,0)". A null name from the entry arrives as an empty name:
    // "unloadModule(,1)".
    MODULE_STATUS unloadModule(const std::wstring& name, bool synchronous) override {
        calls.push_back(L"unloadModule(" + name + (synchronous ? L",1)" : L",0)"));
        return answer();
    }
    MODULE_STATUS purgeModule(const std::wstring& name, bool synchronous) override {
        calls.push_back(L"purgeModule(" + name + (synchronous ? L",1)" : L",0)"));
        return answer();
    }

    // Operation names in call order. Tests clear it between cases that share one fixture.
    std::vector<std::wstring> calls;
    // Configuration from the last initialize. It stays null when the entry passed no record.
    std::shared_ptr<Brevant::AppConfig> config;
    Parameters parameters;
    // Definitions from the last add or load list call, replaced on each one.
    std::vector<ModuleDefinition> definitions;
    // Handed back by every operation.
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    // Copied into the results of every list call. Each entry holds a status, a module name and the
    // position of the definition it answers.
    ModuleListResults outcomes;
    // When set, every operation throws std::runtime_error after recording its call, which is how
    // the entries' exception handling is driven.
    bool throws = false;

private:
    // The single answer path for all operations: throw if told to, otherwise return status.
    MODULE_STATUS answer() {
        if (throws) {
            throw std::runtime_error("supervisor fails");
        }
        return status;
    }
    // Results are assigned before answer() runs. Whether the entry writes them to the caller's
    // array is up to the entry, and the exception tests check that it does not.
    MODULE_STATUS list(std::vector<ModuleDefinition> given, ModuleListResults& results) {
        definitions = std::move(given);
        results = outcomes;
        return answer();
    }
};

// Each test gets a fresh recorder and a handle that points at it. manager is declared first, so it
// exists before handle takes its address.
class PellrowFunctionsTest : public ::testing::Test {
protected:
    RecordingPellrow manager;
    PellrowHandle handle{&manager};
};

// ---- Exports of the built library ----

TEST(PellrowExportsTest, BuiltLibraryAnswersItsVersionAndTable) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with dlerror's
    // text. RTLD_LOCAL keeps the library's symbols out of the global scope, so they cannot be
    // mixed with the table compiled into this program.
    void* library = dlopen(TESSARIL_BIN_DIR "/Pellrow.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym returns void*, so each export is cast to its function type. The four checks that
    // follow fail the test before any null is called.
    auto createObject = reinterpret_cast<PellrowCreateObjectFunction>(dlsym(library, "CreateObject"));
    auto releaseObject = reinterpret_cast<void (*)()>(dlsym(library, "ReleaseObject"));
    auto versionNum = reinterpret_cast<uint32_t (*)()>(dlsym(library, "GetVersionNum"));
    auto versionStr = reinterpret_cast<const char* (*)()>(dlsym(library, "GetVersionStr"));
    ASSERT_NE(createObject, nullptr);
    ASSERT_NE(releaseObject, nullptr);
    ASSERT_NE(versionNum, nullptr);
    ASSERT_NE(versionStr, nullptr);

    // The table comes back for any requested number up to the library's own and null above it.
    // Every accepted request yields the same table pointer.
    const PellrowFunctions* current = createObject(2001000);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(createObject(0), current);
    EXPECT_EQ(createObject(2000999), current);
    EXPECT_EQ(createObject(2001001), nullptr);
    EXPECT_EQ(createObject(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(versionNum(), 2001000u);
    EXPECT_STREQ(versionStr(), "2.1.0");
    // The table is read after ReleaseObject. The loop below still expects every slot to be filled.
    releaseObject();
    // Treats the table as an array of pointer-sized slots, one per entry. memcpy reads each slot
    // without going through a mistyped pointer. The count assumes every member is a pointer-sized
    // function pointer.
    for (size_t i = 0; i < sizeof(PellrowFunctions) / sizeof(void*); ++i) {
        void* entry = nullptr;
        std::memcpy(&entry, reinterpret_cast<const char*>(current) + i * sizeof(void*), sizeof(void*));
        EXPECT_NE(entry, nullptr) << "entry " << i;
    }
    // Only the four exports are visible.
    EXPECT_EQ(dlsym(library, "_ZN7Brevant17kPellrowFunctionsE"), nullptr);
    // Closed only after the table's slots are read, since they point into the loaded library.
    dlclose(library);
}

// Runs once with the flag clear and once with it set. A freshly created supervisor answers Wait
// without being initialized or started: ON_DEMAND_ENABLED when created on demand, success
// otherwise.
TEST(PellrowExportsTest, BuiltLibraryCreatesAndReleasesASupervisor) {
    void* library = dlopen(TESSARIL_BIN_DIR "/Pellrow.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto createObject = reinterpret_cast<PellrowCreateObjectFunction>(dlsym(library, "CreateObject"));
    ASSERT_NE(createObject, nullptr);
    const PellrowFunctions* functions = createObject(2001000);
    ASSERT_NE(functions, nullptr);
    for (uint8_t onDemand : {uint8_t{0}, uint8_t{1}}) {
        PellrowHandle* created = nullptr;
        ASSERT_EQ(functions->PellrowCreate(&created, onDemand), MODULE_STATUS_SUCCESS);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(functions->PellrowWait(created),
                  onDemand != 0 ? MODULE_STATUS_ON_DEMAND_ENABLED : MODULE_STATUS_SUCCESS);
        EXPECT_EQ(functions->PellrowRelease(created), MODULE_STATUS_SUCCESS);
    }
    // A null out-pointer is refused with INVALID_PARAMETER.
    EXPECT_EQ(functions->PellrowCreate(nullptr, 0), MODULE_STATUS_INVALID_PARAMETER);
    dlclose(library);
}

// ---- Record conversion ----

struct DefinitionStrings {
    // The seven strings of a definition record, in record order, so a test case can state them in
    // one brace list.
    const wchar_t* name;
    const wchar_t* configFile;
    const wchar_t* configPath;
    const wchar_t* binaryFile;
    const wchar_t* binaryPath;
    const wchar_t* logGroupName;
    const wchar_t* startType;
};

// The record is value-initialized, so any field not set here starts at zero. Counts and array
// pointers are set independently, which lets a case pair a nonzero count with a null array.
ModuleDefinitionRecord makeRecord(uint32_t layout, const DefinitionStrings& s, const void* subscriptions,
                                  uint64_t subscriptionCount, const void* patterns, uint64_t patternCount) {
    ModuleDefinitionRecord record{};
    record.layout = layout;
    record.name = s.name;
    record.configFile = s.configFile;
    record.configPath = s.configPath;
    record.binaryFile = s.binaryFile;
    record.binaryPath = s.binaryPath;
    record.logGroupName = s.logGroupName;
    record.startType = s.startType;
    record.subscriptionCount = subscriptionCount;
    record.subscriptions = subscriptions;
    record.regexSubscriptionCount = patternCount;
    record.regexSubscriptions = patterns;
    return record;
}

// One "name/flags;" item per subscription: T for triggerLoad, S for sessionFilter, '-' for each
// flag that is off. For example {Alpha, trigger, filter} gives "Alpha/TS;". No subscriptions give
// empty text.
std::wstring describe(const std::vector<SubscriptionDefinition>& subscriptions) {
    std::wstring text;
    for (const SubscriptionDefinition& s : subscriptions) {
        text += s.name + L"/" + (s.triggerLoad ? L"T" : L"-") + (s.sessionFilter ? L"S" : L"-") + L";";
    }
    return text;
}

// Ten fields joined by nine '|', ending with "factory" or "-". A definition with every string
// empty and no subscriptions describes as "|||||||||-".
std::wstring describe(const ModuleDefinition& d) {
    return d.name + L"|" + d.configFile + L"|" + d.configPath + L"|" + d.binaryFile + L"|" + d.binaryPath +
           L"|" + d.logGroupName + L"|" + d.startType + L"|" + describe(d.subscriptions) + L"|" +
           describe(d.regexSubscriptions) + L"|" + (d.factoryEnabled ? L"factory" : L"-");
}

// The subscription arrays are read as SubscriptionRecord entries for any nonzero layout and as
// LegacySubscriptionRecord entries for layout 0. Legacy entries carry no session filter, so their
// S flag is always '-'. Null strings and null arrays read as empty whatever the count says. No
// record sets factoryEnabled, so every description ends in "-".
TEST(PellrowRecordsTest, ModuleRecordsConvertAsTheirLayoutSays) {
    // Fields after the leading 1 are name, triggerLoad, sessionFilter. Beta {0,1} therefore
    // describes as "Beta/-S;".
    const SubscriptionRecord current[] = {{1, L"Alpha", 1, 1}, {1, L"Beta", 0, 1}, {1, L"Gamma", 1, 0}};
    const SubscriptionRecord currentPatterns[] = {{1, L"Al.*", 1, 1}, {1, L"B[a-z]+", 0, 0}};
    const LegacySubscriptionRecord legacy[] = {{L"Alpha", 1}, {L"Beta", 0}};
    const LegacySubscriptionRecord legacyPatterns[] = {{L"Al.*", 1}};
    const SubscriptionRecord nullName[] = {{1, nullptr, 1, 0}};
    const DefinitionStrings full{L"Mod",      L"mod.ini", L"$(App.Folder)\\cfg", L"Mod.dll", L"C:\\mods",
                                 L"ModGroup", L"ondemand"};
    const DefinitionStrings empty{L"", L"", L"", L"", L"", L"", L""};
    // Every string pointer is null. The "null strings" case expects the same empty fields as the
    // all-empty case.
    const DefinitionStrings null{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    struct Case {
        const char* name;
        ModuleDefinitionRecord record;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"layout 1 reads 12-byte entries", makeRecord(1, full, current, 3, currentPatterns, 2),
         L"Mod|mod.ini|$(App.Folder)\\cfg|Mod.dll|C:\\mods|ModGroup|ondemand|Alpha/TS;Beta/-S;Gamma/T-;|"
         L"Al.*/TS;B[a-z]+/--;|-"},
        {"any nonzero layout reads 12-byte entries", makeRecord(7, full, current, 1, nullptr, 0),
         L"Mod|mod.ini|$(App.Folder)\\cfg|Mod.dll|C:\\mods|ModGroup|ondemand|Alpha/TS;||-"},
        {"layout 0 reads 9-byte entries without session filter",
         makeRecord(0, full, legacy, 2, legacyPatterns, 1),
         L"Mod|mod.ini|$(App.Folder)\\cfg|Mod.dll|C:\\mods|ModGroup|ondemand|Alpha/T-;Beta/--;|Al.*/T-;|-"},
        {"empty strings and no subscriptions", makeRecord(1, empty, nullptr, 0, nullptr, 0), L"|||||||||-"},
        {"null strings read as empty", makeRecord(1, null, nullName, 1, nullptr, 0), L"|||||||/T-;||-"},
        {"null arrays read as empty", makeRecord(1, full, nullptr, 4, nullptr, 2),
         L"Mod|mod.ini|$(App.Folder)\\cfg|Mod.dll|C:\\mods|ModGroup|ondemand|||-"},
    };
    // SCOPED_TRACE tags any failure with the case name, since every case runs through the same
    // expectation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(Brevant::toModuleDefinition(c.record)), c.expected);
    }
}

// A first-generation record has no log group or start type fields. The conversion leaves the group
// empty and sets "delayed". Its subscriptions keep only the trigger flag, e.g. Wake/T-. An
// all-null record still gets "delayed".
TEST(PellrowRecordsTest, LegacyModuleRecordGetsTheFirstGenerationDefaults) {
    const LegacySubscriptionRecord subscriptions[] = {{L"Wake", 1}, {L"Note", 0}};
    const LegacyModuleDefinitionRecord record{L"Old", L"old.ini", L"cfg", L"Old.dll", L"", 2, subscriptions};
    EXPECT_EQ(describe(Brevant::toModuleDefinition(record)), L"Old|old.ini|cfg|Old.dll||"
                                                             L"|delayed|Wake/T-;Note/--;||-");
    const LegacyModuleDefinitionRecord nulls{nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EQ(describe(Brevant::toModuleDefinition(nulls)), L"||||||delayed|||-");
}

// Records in an array are stepped by sizeof(ModuleDefinitionRecord), and each record's strings and
// subscriptions are read from the right one.
TEST(PellrowRecordsTest, RecordsInAnArrayAreReadNinetyTwoBytesApart) {
    const SubscriptionRecord first[] = {{1, L"One", 1, 0}};
    const DefinitionStrings a{L"A", L"", L"", L"A.dll", L"", L"", L"delayed"};
    const DefinitionStrings b{L"B", L"", L"", L"B.dll", L"", L"", L"disabled"};
    // Unaligned on purpose: records of an array need not sit on any boundary.
    alignas(8) unsigned char buffer[1 + 2 * sizeof(ModuleDefinitionRecord)];
    const ModuleDefinitionRecord records[] = {makeRecord(1, a, first, 1, nullptr, 0),
                                              makeRecord(1, b, nullptr, 0, nullptr, 0)};
    // Copies both records byte for byte. Their string and array pointers still point at the
    // literals and the array above.
    std::memcpy(buffer + 1, records, sizeof(records));
    const auto* unaligned = reinterpret_cast<const ModuleDefinitionRecord*>(buffer + 1);
    // Two records: the first carries one subscription, the second none and start type "disabled".
    const std::vector<ModuleDefinition> definitions = Brevant::toModuleDefinitions(unaligned, 2);
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(describe(definitions[0]), L"A|||A.dll||"
                                        L"|delayed|One/T-;||-");
    EXPECT_EQ(describe(definitions[1]), L"B|||B.dll||"
                                        L"|disabled|||-");
}

// Four entries give three keys. The repeated "mode" keeps "first", and the null key with its null
// value becomes an empty key mapped to an empty value.
TEST(PellrowRecordsTest, ParametersKeepTheFirstValueOfAKey) {
    const ParameterRecord parameters[] = {
        {L"mode", L"first"}, {L"level", L"3"}, {L"mode", L"second"}, {nullptr, nullptr}};
    const Brevant::PellrowImpl::Parameters map = Brevant::toParameters(parameters, 4);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(L"mode"), L"first");
    EXPECT_EQ(map.at(L"level"), L"3");
    EXPECT_EQ(map.at(L""), L"");
}

// writeResults uses each outcome's position as the index into the caller's array. The first
// outcome for a slot wins, later ones for the same slot and positions at or past the count are
// ignored, and untouched slots keep their old value. Case one: DUP at 1, then SUCCESS at 0, gives
// [SUCCESS, DUP, kept].
TEST(PellrowRecordsTest, ResultsAreWrittenByPosition) {
    struct Case {
        const char* name;
        ModuleListResults outcomes;
        std::vector<uint32_t> expected;
    };
    const uint32_t kept = 0xABCDu;
    const Case cases[] = {
        {"a refused duplicate keeps its refusal",
         {{MODULE_STATUS_DUPLICATE_MODULE, L"A", 1}, {MODULE_STATUS_SUCCESS, L"A", 0}},
         {MODULE_STATUS_SUCCESS, MODULE_STATUS_DUPLICATE_MODULE, kept}},
        {"the first outcome of a position wins",
         {{MODULE_STATUS_UNSUCCESSFUL, L"A", 0}, {MODULE_STATUS_SUCCESS, L"A", 0}},
         {MODULE_STATUS_UNSUCCESSFUL, kept, kept}},
        {"positions past the list are ignored", {{MODULE_STATUS_SUCCESS, L"Z", 3}}, {kept, kept, kept}},
        {"no outcomes leave every slot", {}, {kept, kept, kept}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> results(3, kept);
        Brevant::writeResults(c.outcomes, results.data(), results.size());
        EXPECT_EQ(results, c.expected);
    }
    // A null results array with a nonzero count is accepted. The test only needs this call to
    // return.
    Brevant::writeResults({{MODULE_STATUS_SUCCESS, L"A", 0}}, nullptr, 1);
}

// ---- Entries ----

TEST_F(PellrowFunctionsTest, EveryEntryRefusesAMissingHandle) {
    // A handle that carries no supervisor, the second kind of bad handle besides null.
    PellrowHandle empty(nullptr);
    // Each entry alone, so its one log line is read back.
    using Call = MODULE_STATUS (*)(PellrowHandle*);
    struct Entry {
        const wchar_t* function;
        Call call;
    };
    // The lambdas capture nothing so they convert to plain function pointers. The records they
    // pass must therefore be statics rather than locals.
    static ModuleDefinitionRecord s_record{};
    static uint32_t s_result = 0;
    static AppConfigRecord s_config{};
    static const LegacyAppConfigRecord s_legacyConfig{};
    static const LegacyModuleDefinitionRecord s_legacy{};
    // The expected function is the name on the logged line, which is not always the entry called.
    // Every add and load entry logs as PellrowAddModuleListV2 or PellrowLoadModuleListV2, and both
    // PellrowInitializeV2 and V3 log as PellrowInitializeV3.
    const Entry entries[] = {
        {L"PellrowRelease", [](PellrowHandle* h) { return table().PellrowRelease(h); }},
        {L"PellrowInitialize",
         [](PellrowHandle* h) { return table().PellrowInitialize(h, &s_legacyConfig, 0, nullptr); }},
        {L"PellrowStart", [](PellrowHandle* h) { return table().PellrowStart(h); }},
        {L"PellrowStop", [](PellrowHandle* h) { return table().PellrowStop(h); }},
        {L"PellrowWait", [](PellrowHandle* h) { return table().PellrowWait(h); }},
        {L"PellrowAddModuleListV2", [](PellrowHandle* h) { return table().PellrowAddModule(h, &s_legacy); }},
        {L"PellrowLoadModuleListV2",
         [](PellrowHandle* h) { return table().PellrowLoadModule(h, &s_legacy); }},
        {L"PellrowUnloadModule", [](PellrowHandle* h) { return table().PellrowUnloadModule(h, L"A", 0); }},
        {L"PellrowPurgeModule", [](PellrowHandle* h) { return table().PellrowPurgeModule(h, L"A", 1); }},
        {L"PellrowAddModuleListV2",
         [](PellrowHandle* h) { return table().PellrowAddModuleList(h, &s_record, &s_result, 1); }},
        {L"PellrowLoadModuleListV2",
         [](PellrowHandle* h) { return table().PellrowLoadModuleList(h, &s_record, &s_result, 1); }},
        {L"PellrowInitializeV3",
         [](PellrowHandle* h) { return table().PellrowInitializeV2(h, &s_config, 0, nullptr); }},
        {L"PellrowAddModuleListV2",
         [](PellrowHandle* h) { return table().PellrowAddModuleV2(h, &s_record); }},
        {L"PellrowLoadModuleListV2",
         [](PellrowHandle* h) { return table().PellrowLoadModuleV2(h, &s_record); }},
        {L"PellrowAddModuleListV2",
         [](PellrowHandle* h) { return table().PellrowAddModuleListV2(h, &s_record, &s_result, 1); }},
        {L"PellrowLoadModuleListV2",
         [](PellrowHandle* h) { return table().PellrowLoadModuleListV2(h, &s_record, &s_result, 1); }},
        {L"PellrowInitializeV3",
         [](PellrowHandle* h) { return table().PellrowInitializeV3(h, &s_config, 0, nullptr); }},
        {L"PellrowAddModuleListV2",
         [](PellrowHandle* h) { return table().PellrowAddModuleV3(h, &s_record); }},
        {L"PellrowLoadModuleListV2",
         [](PellrowHandle* h) { return table().PellrowLoadModuleV3(h, &s_record); }},
    };
    for (const Entry& entry : entries) {
        // Release checks only the pointer: a handle without a supervisor is freed, so it gets null only.
        const bool releaseEntry = std::wstring(entry.function) == L"PellrowRelease";
        // Each entry is tried with a null handle and with a handle without a supervisor. Release
        // gets only the first.
        for (PellrowHandle* bad : {static_cast<PellrowHandle*>(nullptr), &empty}) {
            if (releaseEntry && bad != nullptr) {
                continue;
            }
            SCOPED_TRACE(::testing::Message()
                         << std::string(entry.function, entry.function + wcslen(entry.function))
                         << (bad == nullptr ? " null handle" : " handle without supervisor"));
            // Reset before every call, so a write by any list entry into its result slot would
            // show.
            s_result = 0x1234u;
            // A fresh capture per call, so exactly this entry's lines are counted.
            Testing::LogCapture capture;
            EXPECT_EQ(entry.call(bad), MODULE_STATUS_INVALID_PARAMETER);
            const std::vector<Testing::LogLine> lines = capture.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Error));
            EXPECT_EQ(lines[0].file, L"PellrowFunctions");
            EXPECT_EQ(lines[0].function, entry.function);
            EXPECT_EQ(lines[0].text, L"Invalid handle.");
            EXPECT_EQ(s_result, 0x1234u);
        }
    }
    // Neither bad handle leads to the fixture's supervisor, so no call was recorded.
    EXPECT_TRUE(manager.calls.empty());
}

// The out-pointer is checked with its own message, distinct from the one logged for a bad handle.
TEST_F(PellrowFunctionsTest, CreateRefusesAMissingOutPointer) {
    Testing::LogCapture capture;
    EXPECT_EQ(table().PellrowCreate(nullptr, 1), MODULE_STATUS_INVALID_PARAMETER);
    const std::vector<Testing::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Error));
    EXPECT_EQ(lines[0].function, L"PellrowCreate");
    EXPECT_EQ(lines[0].text, L"Invalid handle address.");
}

// These entries set layout to 0 in the caller's records before any handle check, so the null
// handle shows the same rewrite as the valid one. Only records within the count are touched.
// Layouts are set back to 1 between calls so each entry's rewrite is seen on its own.
TEST_F(PellrowFunctionsTest, SecondGenerationEntriesResetLayoutsEvenWithABadHandle) {
    for (PellrowHandle* target : {static_cast<PellrowHandle*>(nullptr), &handle}) {
        SCOPED_TRACE(target == nullptr ? "null handle" : "valid handle");
        ModuleDefinitionRecord records[3] = {};
        for (ModuleDefinitionRecord& r : records) {
            r.layout = 1;
            r.name = L"M";
        }
        uint32_t results[3] = {};
        AppConfigRecord config{};
        config.layout = 1;
        // With moduleCount 2, InitializeV2 resets the configuration's layout and the first two
        // modules' layouts. records[2] keeps 1.
        config.moduleCount = 2;
        config.modules = records;

        table().PellrowAddModuleList(target, records, results, 2);
        EXPECT_EQ(records[0].layout, 0u);
        EXPECT_EQ(records[1].layout, 0u);
        EXPECT_EQ(records[2].layout, 1u) << "past the count";
        records[0].layout = records[1].layout = 1;
        table().PellrowLoadModuleList(target, records, results, 1);
        EXPECT_EQ(records[0].layout, 0u);
        EXPECT_EQ(records[1].layout, 1u);
        records[0].layout = 1;
        table().PellrowInitializeV2(target, &config, 0, nullptr);
        EXPECT_EQ(config.layout, 0u);
        EXPECT_EQ(records[0].layout, 0u);
        EXPECT_EQ(records[1].layout, 0u);
        EXPECT_EQ(records[2].layout, 1u);
        records[2].layout = 1;
        table().PellrowAddModuleV2(target, &records[2]);
        EXPECT_EQ(records[2].layout, 0u);
        records[2].layout = 1;
        table().PellrowLoadModuleV2(target, &records[2]);
        EXPECT_EQ(records[2].layout, 0u);
    }
}

TEST_F(PellrowFunctionsTest, SecondGenerationEntriesReadNineByteSubscriptions) {
    // The caller wrote layout 1 but, as that generation did, 9-byte entries.
    const LegacySubscriptionRecord subscriptions[] = {{L"Wake", 1}, {L"Note", 0}};
    // Because the V2 entry zeroes the layout first, the conversion reads the array as legacy
    // entries: Wake/T-;Note/--; with no session flag.
    ModuleDefinitionRecord record =
        makeRecord(1, {L"M", L"", L"", L"M.dll", L"", L"G", L"ondemand"}, subscriptions, 2, nullptr, 0);
    manager.outcomes = {{MODULE_STATUS_SUCCESS, L"M", 0}};
    EXPECT_EQ(table().PellrowAddModuleV2(&handle, &record), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(manager.definitions.size(), 1u);
    EXPECT_EQ(describe(manager.definitions[0]), L"M|||M.dll||G|ondemand|Wake/T-;Note/--;||-");
}

// The first-generation initialize and the single add and load force the first generation's
// defaults: no log group and start type "delayed", whatever the record held. Folders, name and
// parameters pass through unchanged.
TEST_F(PellrowFunctionsTest, FirstGenerationEntriesForceItsDefaults) {
    const LegacySubscriptionRecord subscriptions[] = {{L"Wake", 1}, {L"Note", 0}};
    const LegacyModuleDefinitionRecord modules[] = {
        {L"One", L"one.ini", L"cfg", L"One.dll", L"bin", 2, subscriptions},
        {L"Two", L"", L"", L"Two.dll", L"", 0, nullptr},
    };
    const wchar_t* const folders[] = {L"$(App.Folder)", L"/opt/mods"};
    // Fields in order: name, folder count, folders, module count, modules.
    const LegacyAppConfigRecord config{L"Host", 2, folders, 2, modules};
    const ParameterRecord parameters[] = {{L"k", L"v"}};

    EXPECT_EQ(table().PellrowInitialize(&handle, &config, 1, parameters), MODULE_STATUS_SUCCESS);
    ASSERT_NE(manager.config, nullptr);
    EXPECT_EQ(manager.config->name, L"Host");
    EXPECT_EQ(manager.config->searchPaths, (std::vector<std::wstring>{L"$(App.Folder)", L"/opt/mods"}));
    ASSERT_EQ(manager.config->modules.size(), 2u);
    EXPECT_EQ(describe(manager.config->modules[0]),
              L"One|one.ini|cfg|One.dll|bin||delayed|Wake/T-;Note/--;||-");
    EXPECT_EQ(describe(manager.config->modules[1]), L"Two|||Two.dll||"
                                                    L"|delayed|||-");
    EXPECT_EQ(manager.parameters.at(L"k"), L"v");

    struct Case {
        const char* name;
        MODULE_STATUS (*entry)(PellrowHandle*, const LegacyModuleDefinitionRecord*);
        const wchar_t* call;
    };
    // Each case holds the table's function pointer itself. Both must hand the same single legacy
    // record to the matching list operation.
    const Case cases[] = {{"add", table().PellrowAddModule, L"addModuleList"},
                          {"load", table().PellrowLoadModule, L"loadModuleList"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls are cleared so each case sees only its own operation. The earlier initialize left
        // one entry there.
        manager.calls.clear();
        manager.outcomes = {{MODULE_STATUS_SUCCESS, L"One", 0}};
        EXPECT_EQ(c.entry(&handle, &modules[0]), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(manager.calls, std::vector<std::wstring>{c.call});
        ASSERT_EQ(manager.definitions.size(), 1u);
        EXPECT_EQ(describe(manager.definitions[0]),
                  L"One|one.ini|cfg|One.dll|bin||delayed|Wake/T-;Note/--;||-");
    }
}

// The current initialize only reads its record. Layout stays 1, session flags survive as "TS",
// regex subscriptions land in their own list, and a repeated parameter key keeps its first value.
TEST_F(PellrowFunctionsTest, CurrentInitializeHandsOverConfigurationAndParameters) {
    const SubscriptionRecord subscriptions[] = {{1, L"Wake", 1, 1}};
    const ModuleDefinitionRecord modules[] = {
        makeRecord(1, {L"A", L"a.ini", L"", L"A.dll", L"", L"GA", L"delayed"}, subscriptions, 1, nullptr, 0),
        makeRecord(1, {L"B", L"", L"", L"B.dll", L"", L"GB", L"ondemand"}, nullptr, 0, subscriptions, 1)};
    const wchar_t* const folders[] = {L"one", L"two"};
    // Fields in order: layout, name, folder count, folders, module count, modules.
    AppConfigRecord config{1, L"Host", 2, folders, 2, modules};
    const ParameterRecord parameters[] = {{L"k", L"first"}, {L"k", L"second"}};
    EXPECT_EQ(table().PellrowInitializeV3(&handle, &config, 2, parameters), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(config.layout, 1u) << "the current entry only reads";
    ASSERT_NE(manager.config, nullptr);
    EXPECT_EQ(manager.config->name, L"Host");
    EXPECT_EQ(manager.config->searchPaths, (std::vector<std::wstring>{L"one", L"two"}));
    ASSERT_EQ(manager.config->modules.size(), 2u);
    EXPECT_EQ(describe(manager.config->modules[0]), L"A|a.ini||A.dll||GA|delayed|Wake/TS;||-");
    EXPECT_EQ(describe(manager.config->modules[1]), L"B|||B.dll||GB|ondemand||Wake/TS;|-");
    EXPECT_EQ(manager.parameters, (Brevant::PellrowImpl::Parameters{{L"k", L"first"}}));

    // No record: the supervisor gets no configuration and refuses it itself.
    EXPECT_EQ(table().PellrowInitializeV3(&handle, nullptr, 0, nullptr), MODULE_STATUS_SUCCESS);
    // With no record the recorder is handed a null configuration. Its success is what the entry
    // returns.
    EXPECT_EQ(manager.config, nullptr);
}

// Each simple entry returns the supervisor's status unchanged. The recorded calls show the names
// and synchronous flags passed through in order.
TEST_F(PellrowFunctionsTest, SimpleEntriesPassTheSupervisorsStatus) {
    manager.status = MODULE_STATUS_NOT_FOUND;
    EXPECT_EQ(table().PellrowStart(&handle), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(table().PellrowStop(&handle), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(table().PellrowWait(&handle), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(table().PellrowUnloadModule(&handle, L"A", 0), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(table().PellrowPurgeModule(&handle, L"B", 1), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(table().PellrowUnloadModule(&handle, nullptr, 1), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(manager.calls, (std::vector<std::wstring>{L"start", L"stop", L"wait", L"unloadModule(A,0)",
                                                        L"purgeModule(B,1)", L"unloadModule(,1)"}));
}

// The duplicate at position 1 is answered before A at position 0, yet each lands in its own slot.
// Position 2 has no outcome and keeps 0x77. The entry's own return value is the list status.
TEST_F(PellrowFunctionsTest, ListEntriesWriteEachDefinitionsOwnResult) {
    const ModuleDefinitionRecord records[] = {
        makeRecord(1, {L"A", L"", L"", L"A.dll", L"", L"", L"delayed"}, nullptr, 0, nullptr, 0),
        makeRecord(1, {L"A", L"", L"", L"A.dll", L"", L"", L"delayed"}, nullptr, 0, nullptr, 0),
        makeRecord(1, {L"C", L"", L"", L"C.dll", L"", L"", L"delayed"}, nullptr, 0, nullptr, 0)};
    using ListEntry = MODULE_STATUS (*)(PellrowHandle*, const ModuleDefinitionRecord*, uint32_t*, uint64_t);
    struct Case {
        const char* name;
        ListEntry entry;
        const wchar_t* call;
    };
    const Case cases[] = {{"add", table().PellrowAddModuleListV2, L"addModuleList"},
                          {"load", table().PellrowLoadModuleListV2, L"loadModuleList"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.calls.clear();
        // The duplicate is refused before the first is loaded; C gets no outcome.
        manager.outcomes = {{MODULE_STATUS_DUPLICATE_MODULE, L"A", 1}, {MODULE_STATUS_SUCCESS, L"A", 0}};
        // PARTIAL_SUCCESS is the whole list's answer and is what the entry must return.
        manager.status = MODULE_STATUS_PARTIAL_SUCCESS;
        uint32_t results[3] = {0x77u, 0x77u, 0x77u};
        EXPECT_EQ(c.entry(&handle, records, results, 3), MODULE_STATUS_PARTIAL_SUCCESS);
        EXPECT_EQ(manager.calls, std::vector<std::wstring>{c.call});
        // All three records are converted and handed over, including the duplicate and the one
        // with no outcome.
        EXPECT_EQ(manager.definitions.size(), 3u);
        EXPECT_EQ(results[0], MODULE_STATUS_SUCCESS);
        EXPECT_EQ(results[1], MODULE_STATUS_DUPLICATE_MODULE);
        EXPECT_EQ(results[2], 0x77u);
    }
}

// A zero count returns success even with a null record pointer. The supervisor is handed no
// definitions and the result slot keeps 0x55.
TEST_F(PellrowFunctionsTest, EmptyListReturnsZeroAndWritesNothing) {
    uint32_t results[1] = {0x55u};
    ModuleDefinitionRecord record{};
    EXPECT_EQ(table().PellrowAddModuleListV2(&handle, nullptr, results, 0), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table().PellrowLoadModuleListV2(&handle, &record, results, 0), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(table().PellrowAddModuleList(&handle, &record, results, 0), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(results[0], 0x55u);
    EXPECT_TRUE(manager.definitions.empty());
}

// With an outcome, a single-module entry returns that module's status, not the list's
// PARTIAL_SUCCESS. With no outcome it returns the list's status, and when the supervisor throws it
// returns UNKNOWN_EXCEPTION.
TEST_F(PellrowFunctionsTest, SingleModuleEntriesReturnTheModulesStatus) {
    ModuleDefinitionRecord record =
        makeRecord(1, {L"A", L"", L"", L"A.dll", L"", L"", L"delayed"}, nullptr, 0, nullptr, 0);
    const LegacyModuleDefinitionRecord legacy{L"A", L"", L"", L"A.dll", L"", 0, nullptr};
    struct Case {
        const char* name;
        MODULE_STATUS (*entry)(PellrowHandle*, ModuleDefinitionRecord*, const LegacyModuleDefinitionRecord*);
    };
    // The lambdas give every entry one signature. Each passes on the record its generation takes
    // and ignores the other.
    const Case entries[] = {
        {"AddModule", [](PellrowHandle* h, ModuleDefinitionRecord*,
                         const LegacyModuleDefinitionRecord* l) { return table().PellrowAddModule(h, l); }},
        {"LoadModule", [](PellrowHandle* h, ModuleDefinitionRecord*,
                          const LegacyModuleDefinitionRecord* l) { return table().PellrowLoadModule(h, l); }},
        {"AddModuleV2", [](PellrowHandle* h, ModuleDefinitionRecord* r,
                           const LegacyModuleDefinitionRecord*) { return table().PellrowAddModuleV2(h, r); }},
        {"LoadModuleV2",
         [](PellrowHandle* h, ModuleDefinitionRecord* r, const LegacyModuleDefinitionRecord*) {
             return table().PellrowLoadModuleV2(h, r);
         }},
        {"AddModuleV3", [](PellrowHandle* h, ModuleDefinitionRecord* r,
                           const LegacyModuleDefinitionRecord*) { return table().PellrowAddModuleV3(h, r); }},
        {"LoadModuleV3",
         [](PellrowHandle* h, ModuleDefinitionRecord* r, const LegacyModuleDefinitionRecord*) {
             return table().PellrowLoadModuleV3(h, r);
         }},
    };
    for (const Case& c : entries) {
        SCOPED_TRACE(c.name);
        // Cleared at the top of each case, since the previous case ends with throws set.
        manager.throws = false;
        manager.status = MODULE_STATUS_PARTIAL_SUCCESS;
        manager.outcomes = {{0x8000BEEFu, L"A", 0}};
        EXPECT_EQ(c.entry(&handle, &record, &legacy), 0x8000BEEFu) << "the module's own status";
        manager.outcomes = {};
        manager.status = MODULE_STATUS_INVALID_STATE;
        EXPECT_EQ(c.entry(&handle, &record, &legacy), MODULE_STATUS_INVALID_STATE)
            << "no outcome: the list's";
        manager.throws = true;
        EXPECT_EQ(c.entry(&handle, &record, &legacy), MODULE_STATUS_UNKNOWN_EXCEPTION);
    }
}

// Every entry that reaches the supervisor turns the exception into UNKNOWN_EXCEPTION and logs
// nothing.
TEST_F(PellrowFunctionsTest, AnExceptionBecomesUnknownExceptionWithoutALine) {
    manager.throws = true;
    const ModuleDefinitionRecord record{};
    uint32_t result = 0x66u;
    AppConfigRecord config{};
    Testing::LogCapture capture;
    EXPECT_EQ(table().PellrowStart(&handle), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table().PellrowStop(&handle), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table().PellrowWait(&handle), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table().PellrowInitializeV3(&handle, &config, 0, nullptr), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table().PellrowAddModuleListV2(&handle, &record, &result, 1), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table().PellrowUnloadModule(&handle, L"A", 0), MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(table().PellrowPurgeModule(&handle, L"A", 0), MODULE_STATUS_UNKNOWN_EXCEPTION);
    // The caller's result slot keeps 0x66: nothing is written when the supervisor throws.
    EXPECT_EQ(result, 0x66u);
    EXPECT_TRUE(capture.lines().empty());
}

// A null record is refused before the supervisor is reached, so no call is recorded.
TEST_F(PellrowFunctionsTest, MissingModuleRecordIsRefused) {
    EXPECT_EQ(table().PellrowAddModuleV3(&handle, nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(table().PellrowLoadModuleV2(&handle, nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(table().PellrowAddModule(&handle, nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(manager.calls.empty());
}

// Create wraps a new supervisor in an OwningPellrowHandle with impl set. Wait answers by the
// on-demand flag, and Release frees both.
TEST(PellrowEntriesTest, CreateAndReleaseASupervisorThroughTheTable) {
    for (uint8_t onDemand : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(onDemand);
        PellrowHandle* created = nullptr;
        ASSERT_EQ(table().PellrowCreate(&created, onDemand), MODULE_STATUS_SUCCESS);
        ASSERT_NE(created, nullptr);
        ASSERT_NE(created->impl, nullptr);
        EXPECT_NE(dynamic_cast<OwningPellrowHandle*>(created), nullptr);
        EXPECT_EQ(table().PellrowWait(created),
                  onDemand != 0 ? MODULE_STATUS_ON_DEMAND_ENABLED : MODULE_STATUS_SUCCESS);
        EXPECT_EQ(table().PellrowRelease(created), MODULE_STATUS_SUCCESS);
    }
}

// A real supervisor loads ProbeModule.dll. Each record gets its own unique log group, so its
// journal can be read apart from the others. The failing group's control file makes StartModule
// fail with the given status.
TEST(PellrowEntriesTest, RealSupervisorGivesEachDefinitionItsOwnResult) {
    const std::string first = ProbeJournal::uniqueLogGroup("first");
    const std::string duplicate = ProbeJournal::uniqueLogGroup("duplicate");
    const std::string failing = ProbeJournal::uniqueLogGroup("failing");
    ASSERT_TRUE(ProbeJournal::writeControl(failing, {"fail.StartModule=0x80000123"}));
    const std::wstring bin = Platform::fromUtf8(Testing::binFolder());
    // The group names are widened char by char for the wide record fields.
    const std::wstring firstGroup(first.begin(), first.end());
    const std::wstring duplicateGroup(duplicate.begin(), duplicate.end());
    const std::wstring failingGroup(failing.begin(), failing.end());

    PellrowHandle* created = nullptr;
    ASSERT_EQ(table().PellrowCreate(&created, 0), MODULE_STATUS_SUCCESS);
    // No folders and no modules. The supervisor is initialized and started before any module is
    // added.
    const AppConfigRecord config{1, L"Test", 0, nullptr, 0, nullptr};
    ASSERT_EQ(table().PellrowInitializeV3(created, &config, 0, nullptr), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(table().PellrowStart(created), MODULE_STATUS_SUCCESS);

    // Both records use the name "Twin" but different log groups, so the second is the duplicate
    // while its journal stays separate.
    const ModuleDefinitionRecord records[] = {
        makeRecord(1, {L"Twin", L"", L"", L"ProbeModule.dll", bin.c_str(), firstGroup.c_str(), L"delayed"},
                   nullptr, 0, nullptr, 0),
        makeRecord(1,
                   {L"Twin", L"", L"", L"ProbeModule.dll", bin.c_str(), duplicateGroup.c_str(), L"delayed"},
                   nullptr, 0, nullptr, 0)};
    uint32_t results[2] = {0x77u, 0x77u};
    // The first Twin is added and started once, and the second is refused as a duplicate. Its
    // journal stays empty and the list answers PARTIAL_SUCCESS.
    EXPECT_EQ(table().PellrowAddModuleListV2(created, records, results, 2), MODULE_STATUS_PARTIAL_SUCCESS);
    EXPECT_EQ(results[0], MODULE_STATUS_SUCCESS);
    EXPECT_EQ(results[1], MODULE_STATUS_DUPLICATE_MODULE) << "never the first module's success";
    EXPECT_EQ(ProbeJournal::countLines(first, "StartModule"), 1u);
    EXPECT_TRUE(ProbeJournal::readJournal(duplicate).empty());

    // A single-module entry answers the module's own status, not the list's.
    const ModuleDefinitionRecord failingRecord = makeRecord(
        1, {L"Failing", L"", L"", L"ProbeModule.dll", bin.c_str(), failingGroup.c_str(), L"delayed"}, nullptr,
        0, nullptr, 0);
    // The module's own StartModule failure comes back from the entry, and the failed module is
    // destroyed once.
    EXPECT_EQ(table().PellrowAddModuleV3(created, &failingRecord), 0x80000123u);
    EXPECT_EQ(ProbeJournal::countLines(failing, "DestroyModule"), 1u);

    // Stopping destroys the first Twin once, which is seen in its journal.
    EXPECT_EQ(table().PellrowStop(created), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(first, "DestroyModule"), 1u);
    EXPECT_EQ(table().PellrowRelease(created), MODULE_STATUS_SUCCESS);
    // Journals are cleared so the unique groups leave nothing behind for later runs.
    for (const std::string& group : {first, duplicate, failing}) {
        ProbeJournal::clear(group);
    }
}

} // namespace
