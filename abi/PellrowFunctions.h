#pragma once
// The binary face of the supervisor library "Pellrow.dll": the twenty-entry
// table its CreateObject export returns and the packed records that carry a
// host's configuration and module definitions across it. Hosts and the
// library are built separately, so layouts and entry order are a contract:
// records are byte-packed (8-byte members may sit unaligned), pointers are 8
// bytes, counts unsigned 64-bit, flags one byte (nonzero is true). Strings are
// NUL-terminated wide texts; an absent value is "", never null. Records and
// what they point to stay the caller's; the library copies what it keeps.
//
// The table serves three generations of callers: entries 2, 6 and 7 take the
// first generation's records, entries 10 to 14 the second's (they rewrite the
// records' layout field to 0 first), entries 15 to 19 the current ones.
#include <cstddef>
#include <cstdint>

#include "abi/ModuleFunctions.h"
#include "foundation/ModuleStatus.h"

// The version CreateObject accepts at most, the one hosts pass and the one
// GetVersionNum answers.
inline constexpr uint32_t kPellrowInterfaceVersion = 2001000;
inline constexpr const char* kPellrowVersionText = "2.1.0";
// The file name hosts bind, and the name other libraries compare against.
inline constexpr const wchar_t* kPellrowFileName = L"Pellrow.dll";

#pragma pack(push, 1)

// One subscription of a module definition of layout 1.
struct SubscriptionRecord {
    uint16_t entryVersion; // always 1; not read
    const wchar_t* name;   // message name, or expression in the regex array
    uint8_t triggerLoad;
    uint8_t sessionFilter;
};

// One subscription of layout 0 and of the first generation; no session filter.
struct LegacySubscriptionRecord {
    const wchar_t* name;
    uint8_t triggerLoad;
};

// One module definition.
struct ModuleDefinitionRecord {
    // Nonzero: both arrays hold SubscriptionRecords; 0: LegacySubscriptionRecords.
    uint32_t layout;
    const wchar_t* name;
    const wchar_t* configFile;
    const wchar_t* configPath;
    const wchar_t* binaryFile;
    const wchar_t* binaryPath;
    const wchar_t* logGroupName;
    uint64_t subscriptionCount;
    const void* subscriptions;
    uint64_t regexSubscriptionCount;
    const void* regexSubscriptions;
    const wchar_t* startType;
};

// A first-generation module definition: no log group, no expressions, no start type.
struct LegacyModuleDefinitionRecord {
    const wchar_t* name;
    const wchar_t* configFile;
    const wchar_t* configPath;
    const wchar_t* binaryFile;
    const wchar_t* binaryPath;
    uint64_t subscriptionCount;
    const LegacySubscriptionRecord* subscriptions;
};

// A supervisor's configuration.
struct AppConfigRecord {
    uint32_t layout; // 1 from the current client; not otherwise read
    const wchar_t* name;
    uint64_t searchPathCount;
    const wchar_t* const* searchPaths;
    uint64_t moduleCount;
    const ModuleDefinitionRecord* modules; // 92 bytes apart
};

struct LegacyAppConfigRecord {
    const wchar_t* name;
    uint64_t searchPathCount;
    const wchar_t* const* searchPaths;
    uint64_t moduleCount;
    const LegacyModuleDefinitionRecord* modules; // 56 bytes apart
};

// One parameter handed to every module at its initialization.
struct ParameterRecord {
    const wchar_t* key;
    const wchar_t* value;
};

#pragma pack(pop)

static_assert(sizeof(SubscriptionRecord) == 12);
static_assert(offsetof(SubscriptionRecord, name) == 2);
static_assert(offsetof(SubscriptionRecord, triggerLoad) == 10);
static_assert(offsetof(SubscriptionRecord, sessionFilter) == 11);
static_assert(sizeof(LegacySubscriptionRecord) == 9);
static_assert(offsetof(LegacySubscriptionRecord, triggerLoad) == 8);
static_assert(sizeof(ModuleDefinitionRecord) == 92);
static_assert(offsetof(ModuleDefinitionRecord, name) == 4);
static_assert(offsetof(ModuleDefinitionRecord, configFile) == 12);
static_assert(offsetof(ModuleDefinitionRecord, configPath) == 20);
static_assert(offsetof(ModuleDefinitionRecord, binaryFile) == 28);
static_assert(offsetof(ModuleDefinitionRecord, binaryPath) == 36);
static_assert(offsetof(ModuleDefinitionRecord, logGroupName) == 44);
static_assert(offsetof(ModuleDefinitionRecord, subscriptionCount) == 52);
static_assert(offsetof(ModuleDefinitionRecord, subscriptions) == 60);
static_assert(offsetof(ModuleDefinitionRecord, regexSubscriptionCount) == 68);
static_assert(offsetof(ModuleDefinitionRecord, regexSubscriptions) == 76);
static_assert(offsetof(ModuleDefinitionRecord, startType) == 84);
static_assert(sizeof(LegacyModuleDefinitionRecord) == 56);
static_assert(offsetof(LegacyModuleDefinitionRecord, subscriptionCount) == 40);
static_assert(offsetof(LegacyModuleDefinitionRecord, subscriptions) == 48);
static_assert(sizeof(AppConfigRecord) == 44);
static_assert(offsetof(AppConfigRecord, name) == 4);
static_assert(offsetof(AppConfigRecord, searchPathCount) == 12);
static_assert(offsetof(AppConfigRecord, searchPaths) == 20);
static_assert(offsetof(AppConfigRecord, moduleCount) == 28);
static_assert(offsetof(AppConfigRecord, modules) == 36);
static_assert(sizeof(LegacyAppConfigRecord) == 40);
static_assert(offsetof(LegacyAppConfigRecord, searchPathCount) == 8);
static_assert(offsetof(LegacyAppConfigRecord, searchPaths) == 16);
static_assert(offsetof(LegacyAppConfigRecord, moduleCount) == 24);
static_assert(offsetof(LegacyAppConfigRecord, modules) == 32);
static_assert(sizeof(ParameterRecord) == 16);

extern "C" {

// PellrowHandle is declared by abi/ModuleFunctions.h; only the library
// knows its layout.
typedef MODULE_STATUS (*PellrowCreateFunction)(PellrowHandle** out, uint8_t onDemand);
typedef MODULE_STATUS (*PellrowReleaseFunction)(PellrowHandle* handle);
typedef MODULE_STATUS (*PellrowInitializeFunction)(PellrowHandle* handle, const LegacyAppConfigRecord* config,
                                                   uint64_t parameterCount,
                                                   const ParameterRecord* parameters);
typedef MODULE_STATUS (*PellrowHandleFunction)(PellrowHandle* handle);
typedef MODULE_STATUS (*PellrowLegacyModuleFunction)(PellrowHandle* handle,
                                                     const LegacyModuleDefinitionRecord* module);
typedef MODULE_STATUS (*PellrowModuleNameFunction)(PellrowHandle* handle, const wchar_t* moduleName,
                                                   uint8_t synchronous);
typedef MODULE_STATUS (*PellrowModuleListV1Function)(PellrowHandle* handle, ModuleDefinitionRecord* records,
                                                     uint32_t* results, uint64_t count);
typedef MODULE_STATUS (*PellrowInitializeV2Function)(PellrowHandle* handle, AppConfigRecord* config,
                                                     uint64_t parameterCount,
                                                     const ParameterRecord* parameters);
typedef MODULE_STATUS (*PellrowModuleV2Function)(PellrowHandle* handle, ModuleDefinitionRecord* module);
typedef MODULE_STATUS (*PellrowModuleListFunction)(PellrowHandle* handle,
                                                   const ModuleDefinitionRecord* records, uint32_t* results,
                                                   uint64_t count);
typedef MODULE_STATUS (*PellrowInitializeV3Function)(PellrowHandle* handle, const AppConfigRecord* config,
                                                     uint64_t parameterCount,
                                                     const ParameterRecord* parameters);
typedef MODULE_STATUS (*PellrowModuleFunction)(PellrowHandle* handle, const ModuleDefinitionRecord* module);

// The library's exports, bound by name.
struct PellrowFunctions;
typedef const PellrowFunctions* (*PellrowCreateObjectFunction)(uint32_t version);

} // extern "C"

struct PellrowFunctions {
    PellrowCreateFunction PellrowCreate;               // 0
    PellrowReleaseFunction PellrowRelease;             // 1
    PellrowInitializeFunction PellrowInitialize;       // 2
    PellrowHandleFunction PellrowStart;                // 3
    PellrowHandleFunction PellrowStop;                 // 4
    PellrowHandleFunction PellrowWait;                 // 5
    PellrowLegacyModuleFunction PellrowAddModule;      // 6
    PellrowLegacyModuleFunction PellrowLoadModule;     // 7
    PellrowModuleNameFunction PellrowUnloadModule;     // 8, also the modules' unload callback
    PellrowModuleNameFunction PellrowPurgeModule;      // 9
    PellrowModuleListV1Function PellrowAddModuleList;  // 10
    PellrowModuleListV1Function PellrowLoadModuleList; // 11
    PellrowInitializeV2Function PellrowInitializeV2;   // 12
    PellrowModuleV2Function PellrowAddModuleV2;        // 13
    PellrowModuleV2Function PellrowLoadModuleV2;       // 14
    PellrowModuleListFunction PellrowAddModuleListV2;  // 15
    PellrowModuleListFunction PellrowLoadModuleListV2; // 16
    PellrowInitializeV3Function PellrowInitializeV3;   // 17
    PellrowModuleFunction PellrowAddModuleV3;          // 18
    PellrowModuleFunction PellrowLoadModuleV3;         // 19
};

static_assert(sizeof(PellrowFunctions) == 20 * sizeof(void*), "twenty entries, no padding");
static_assert(offsetof(PellrowFunctions, PellrowUnloadModule) == 8 * sizeof(void*));
static_assert(offsetof(PellrowFunctions, PellrowAddModuleListV2) == 15 * sizeof(void*));
static_assert(offsetof(PellrowFunctions, PellrowLoadModuleV3) == 19 * sizeof(void*));
