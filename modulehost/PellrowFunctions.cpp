/*
 * Turns the supervisor's C table into calls on PellrowImpl. Each entry resolves its handle to the
 * supervisor through managerOf, converts the caller's records into ModuleDefinition, app config
 * and parameter values, and makes one supervisor call: create, release, initialize, start, stop,
 * wait, add, load, unload or purge. Single-module entries run as one-element lists through the
 * same list calls, and their own outcome is then picked out of the list's results. The table at
 * the end binds the twenty entries in the member order of PellrowFunctions.
 */
#include "modulehost/PellrowEntries.h"

// The supervisor library's twenty entries. Each checks its handle first (a
// failed check is an Error line and MODULE_STATUS_INVALID_PARAMETER), then
// runs its body in a guard: an exception that escapes becomes
// MODULE_STATUS_UNKNOWN_EXCEPTION without a line, so none leaves the library.
// The older entries convert their records into current values and end in the
// same supervisor calls as the current ones; the second generation's entries
// first rewrite the layout field of the records they are given to 0, even
// when the handle turns out to be bad.
//
// List results are written by position: the supervisor tags every outcome
// with the index of its definition, so a definition refused as a duplicate
// keeps its own refusal instead of taking the first module's status.
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "diagnostics/Logging.h"
#include "modulehost/PellrowHandle.h"
#include "modulehost/PellrowImpl.h"
#include "modulehost/PellrowRecords.h"

namespace Brevant {

namespace {

// Source name given to every Error line this file writes.
constexpr const wchar_t* kFile = L"PellrowFunctions";

// The supervisor behind a handle; null (after the Error line) when there is none.
PellrowImpl* managerOf(PellrowHandle* handle, ETWLogging::LoggedAs entry, const std::source_location& where) {
    // A null handle and a handle whose impl is null both count as invalid. `where` is the caller's
    // location, so the Error line points at the entry that was called rather than at this helper.
    if (handle == nullptr || handle->impl == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, entry, {L"Invalid handle.", where});
        return nullptr;
    }
    return handle->impl;
}

// The body's own status passes through unchanged, so only a throw changes what the entry returns.
template <typename Body> MODULE_STATUS guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

// Chooses between the supervisor's two list operations; the definitions are moved in, so the
// vector passed here is consumed.
MODULE_STATUS runList(PellrowImpl* manager, bool load, std::vector<ModuleDefinition> definitions,
                      ModuleListResults& outcomes) {
    return load ? manager->loadModuleList(std::move(definitions), outcomes)
                : manager->addModuleList(std::move(definitions), outcomes);
}

// The list entries' common body: the caller's slots get the outcomes by position.
MODULE_STATUS moduleList(PellrowHandle* handle, ETWLogging::LoggedAs entry, bool load,
                         const ModuleDefinitionRecord* records, uint32_t* results, uint64_t count,
                         std::source_location where = std::source_location::current()) noexcept {
    // The handle is checked before the records are read, so a bad handle returns
    // MODULE_STATUS_INVALID_PARAMETER without reading records or writing results.
    PellrowImpl* manager = managerOf(handle, entry, where);
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> MODULE_STATUS {
        ModuleListResults outcomes;
        // The conversion runs inside the guard, so a throw while copying the records ends as
        // MODULE_STATUS_UNKNOWN_EXCEPTION. The same count sizes both the conversion and
        // writeResults, so records and results must each hold count items.
        const MODULE_STATUS status = runList(manager, load, toModuleDefinitions(records, count), outcomes);
        // Written whatever status the list call returned, so the caller gets the per-module
        // outcomes alongside the list's overall status.
        writeResults(outcomes, results, count);
        return status;
    });
}

// The single-module entries' common body: the module's own outcome, or the
// list's status when the list ended without one.
MODULE_STATUS singleModule(PellrowImpl* manager, bool load, ModuleDefinition definition) {
    // The one definition is wrapped as a list of one so single entries share the list path; its
    // outcome is then looked up by index 0, the position it had in that list.
    std::vector<ModuleDefinition> definitions;
    definitions.push_back(std::move(definition));
    ModuleListResults outcomes;
    const MODULE_STATUS status = runList(manager, load, std::move(definitions), outcomes);
    const ModuleListResult* outcome = findResult(outcomes, 0);
    // Example: if the list step stops before reaching the definition, findResult finds no outcome
    // for index 0 and the list's own status is returned instead.
    return outcome != nullptr ? outcome->status : status;
}

MODULE_STATUS currentModule(PellrowHandle* handle, ETWLogging::LoggedAs entry, bool load,
                            const ModuleDefinitionRecord* module,
                            std::source_location where = std::source_location::current()) noexcept {
    PellrowImpl* manager = managerOf(handle, entry, where);
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> MODULE_STATUS {
        // The null check sits inside the guard and after the handle check, so a null module
        // together with a bad handle logs only the handle error.
        if (module == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kFile, entry, {L"Invalid module definition.", where});
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return singleModule(manager, load, toModuleDefinition(*module));
    });
}

// Differs from currentModule only in the record type, which selects the legacy overload of
// toModuleDefinition.
MODULE_STATUS legacyModule(PellrowHandle* handle, ETWLogging::LoggedAs entry, bool load,
                           const LegacyModuleDefinitionRecord* module,
                           std::source_location where = std::source_location::current()) noexcept {
    PellrowImpl* manager = managerOf(handle, entry, where);
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> MODULE_STATUS {
        if (module == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kFile, entry, {L"Invalid module definition.", where});
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return singleModule(manager, load, toModuleDefinition(*module));
    });
}

// Templated on the config record so the legacy and current initialize entries share one body;
// Config selects the matching toAppConfig overload. Config and parameters are both converted
// inside the guard, so a conversion that throws ends as MODULE_STATUS_UNKNOWN_EXCEPTION.
template <typename Config>
MODULE_STATUS initializeWith(PellrowHandle* handle, ETWLogging::LoggedAs entry, const Config* config,
                             uint64_t parameterCount, const ParameterRecord* parameters,
                             std::source_location where = std::source_location::current()) noexcept {
    PellrowImpl* manager = managerOf(handle, entry, where);
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> MODULE_STATUS {
        return manager->initialize(toAppConfig(config), toParameters(parameters, parameterCount));
    });
}

// A null array is skipped, so callers need not check it; otherwise exactly count records are
// written, which the caller must have allocated.
void clearLayouts(ModuleDefinitionRecord* records, uint64_t count) noexcept {
    if (records == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        records[i].layout = 0;
    }
}

// ---- The table's entries ----

MODULE_STATUS pellrowCreate(PellrowHandle** out, uint8_t onDemand) noexcept {
    // Only a null out-pointer is refused here, as there is no handle yet to check. *out is
    // assigned only on success, so every failure leaves it untouched.
    if (out == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{L"PellrowCreate"},
                            L"Invalid handle address.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> MODULE_STATUS {
        // onDemand arrives as a C byte, so any non-zero value means true.
        auto manager = std::make_unique<PellrowImpl>(onDemand != 0);
        // Until manager.release() the unique_ptr still owns the supervisor, so a throw while
        // building the handle frees it rather than leaking it. Once released, the handle, through
        // its deleter, is the only owner.
        auto handle = std::make_unique<OwningPellrowHandle>(manager.get(), [](PellrowImpl* held) {
            // Its destructor stops it first.
            delete held;
        });
        (void)manager.release();
        *out = handle.release();
        return MODULE_STATUS_SUCCESS;
    });
}

// The handle must be one that pellrowCreate returned; it must not be used after this call.
MODULE_STATUS pellrowRelease(PellrowHandle* handle) noexcept {
    if (handle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{L"PellrowRelease"},
                            L"Invalid handle.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> MODULE_STATUS {
        delete handle;
        return MODULE_STATUS_SUCCESS;
    });
}

// Oldest initialize entry: the legacy config record is converted by the LegacyAppConfigRecord
// overload of toAppConfig.
MODULE_STATUS pellrowInitialize(PellrowHandle* handle, const LegacyAppConfigRecord* config,
                                uint64_t parameterCount, const ParameterRecord* parameters) noexcept {
    return initializeWith(handle, ETWLogging::LoggedAs{L"PellrowInitialize"}, config, parameterCount,
                          parameters);
}

// Start, stop and wait share one pattern: the handle check runs outside the guard, then a single
// supervisor call runs inside it and its status is returned as is.
MODULE_STATUS pellrowStart(PellrowHandle* handle) noexcept {
    PellrowImpl* manager =
        managerOf(handle, ETWLogging::LoggedAs{L"PellrowStart"}, std::source_location::current());
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] { return manager->start(); });
}

MODULE_STATUS pellrowStop(PellrowHandle* handle) noexcept {
    PellrowImpl* manager =
        managerOf(handle, ETWLogging::LoggedAs{L"PellrowStop"}, std::source_location::current());
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] { return manager->stop(); });
}

MODULE_STATUS pellrowWait(PellrowHandle* handle) noexcept {
    PellrowImpl* manager =
        managerOf(handle, ETWLogging::LoggedAs{L"PellrowWait"}, std::source_location::current());
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] { return manager->wait(); });
}

// Add and load differ only in the flag passed down: false leads to addModuleList, true to
// loadModuleList.
MODULE_STATUS pellrowAddModule(PellrowHandle* handle, const LegacyModuleDefinitionRecord* module) noexcept {
    return legacyModule(handle, ETWLogging::LoggedAs{L"PellrowAddModuleListV2"}, false, module);
}

MODULE_STATUS pellrowLoadModule(PellrowHandle* handle, const LegacyModuleDefinitionRecord* module) noexcept {
    return legacyModule(handle, ETWLogging::LoggedAs{L"PellrowLoadModuleListV2"}, true, module);
}

MODULE_STATUS pellrowUnloadModule(PellrowHandle* handle, const wchar_t* moduleName,
                                  uint8_t synchronous) noexcept {
    PellrowImpl* manager =
        managerOf(handle, ETWLogging::LoggedAs{L"PellrowUnloadModule"}, std::source_location::current());
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // A null name becomes an empty string rather than being refused, leaving the supervisor to
    // decide what an empty name means; synchronous is a C byte in which any non-zero value means
    // true.
    return guarded([&] {
        return manager->unloadModule(moduleName == nullptr ? std::wstring() : std::wstring(moduleName),
                                     synchronous != 0);
    });
}

// Handles a null name and the synchronous byte the same way as pellrowUnloadModule; only the
// supervisor call differs.
MODULE_STATUS pellrowPurgeModule(PellrowHandle* handle, const wchar_t* moduleName,
                                 uint8_t synchronous) noexcept {
    PellrowImpl* manager =
        managerOf(handle, ETWLogging::LoggedAs{L"PellrowPurgeModule"}, std::source_location::current());
    if (manager == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] {
        return manager->purgeModule(moduleName == nullptr ? std::wstring() : std::wstring(moduleName),
                                    synchronous != 0);
    });
}

// The records are taken non-const because this entry zeroes their layout fields before they are
// converted, so the conversion sees layout 0 whatever the caller wrote.
MODULE_STATUS pellrowAddModuleList(PellrowHandle* handle, ModuleDefinitionRecord* records, uint32_t* results,
                                   uint64_t count) noexcept {
    clearLayouts(records, count);
    return moduleList(handle, ETWLogging::LoggedAs{L"PellrowAddModuleListV2"}, false, records, results,
                      count);
}

MODULE_STATUS pellrowLoadModuleList(PellrowHandle* handle, ModuleDefinitionRecord* records, uint32_t* results,
                                    uint64_t count) noexcept {
    clearLayouts(records, count);
    return moduleList(handle, ETWLogging::LoggedAs{L"PellrowLoadModuleListV2"}, true, records, results,
                      count);
}

// A null config is not refused here: it skips the rewrite and is passed on for toAppConfig to
// handle.
MODULE_STATUS pellrowInitializeV2(PellrowHandle* handle, AppConfigRecord* config, uint64_t parameterCount,
                                  const ParameterRecord* parameters) noexcept {
    if (config != nullptr) {
        config->layout = 0;
        // The records are the caller's, handed to an entry that rewrites them.
        clearLayouts(const_cast<ModuleDefinitionRecord*>(config->modules), config->moduleCount);
    }
    // Passed as const so that the same AppConfigRecord overload as in pellrowInitializeV3 converts
    // it; from here on the two entries behave alike.
    return initializeWith(handle, ETWLogging::LoggedAs{L"PellrowInitializeV3"},
                          static_cast<const AppConfigRecord*>(config), parameterCount, parameters);
}

// The single record is treated as a list of one for the layout rewrite; a null module is skipped
// there and refused later by currentModule.
MODULE_STATUS pellrowAddModuleV2(PellrowHandle* handle, ModuleDefinitionRecord* module) noexcept {
    clearLayouts(module, 1);
    return currentModule(handle, ETWLogging::LoggedAs{L"PellrowAddModuleListV2"}, false, module);
}

MODULE_STATUS pellrowLoadModuleV2(PellrowHandle* handle, ModuleDefinitionRecord* module) noexcept {
    clearLayouts(module, 1);
    return currentModule(handle, ETWLogging::LoggedAs{L"PellrowLoadModuleListV2"}, true, module);
}

// The third generation takes const records and changes none of the caller's records; only results
// is written.
MODULE_STATUS pellrowAddModuleListV2(PellrowHandle* handle, const ModuleDefinitionRecord* records,
                                     uint32_t* results, uint64_t count) noexcept {
    return moduleList(handle, ETWLogging::LoggedAs{L"PellrowAddModuleListV2"}, false, records, results,
                      count);
}

MODULE_STATUS pellrowLoadModuleListV2(PellrowHandle* handle, const ModuleDefinitionRecord* records,
                                      uint32_t* results, uint64_t count) noexcept {
    return moduleList(handle, ETWLogging::LoggedAs{L"PellrowLoadModuleListV2"}, true, records, results,
                      count);
}

MODULE_STATUS pellrowInitializeV3(PellrowHandle* handle, const AppConfigRecord* config,
                                  uint64_t parameterCount, const ParameterRecord* parameters) noexcept {
    return initializeWith(handle, ETWLogging::LoggedAs{L"PellrowInitializeV3"}, config, parameterCount,
                          parameters);
}

// Identical to pellrowAddModuleV2 except that the caller's record is left untouched.
MODULE_STATUS pellrowAddModuleV3(PellrowHandle* handle, const ModuleDefinitionRecord* module) noexcept {
    return currentModule(handle, ETWLogging::LoggedAs{L"PellrowAddModuleListV2"}, false, module);
}

MODULE_STATUS pellrowLoadModuleV3(PellrowHandle* handle, const ModuleDefinitionRecord* module) noexcept {
    return currentModule(handle, ETWLogging::LoggedAs{L"PellrowLoadModuleListV2"}, true, module);
}

} // namespace

// Aggregate initialization binds these functions to PellrowFunctions' members by position, so the
// order here must match that struct. Entries with the same signature, such as start, stop and
// wait, or the two V2 list entries, would swap without a compile error if reordered.
const PellrowFunctions kPellrowFunctions = {
    pellrowCreate,
    pellrowRelease,
    pellrowInitialize,
    pellrowStart,
    pellrowStop,
    pellrowWait,
    pellrowAddModule,
    pellrowLoadModule,
    pellrowUnloadModule,
    pellrowPurgeModule,
    pellrowAddModuleList,
    pellrowLoadModuleList,
    pellrowInitializeV2,
    pellrowAddModuleV2,
    pellrowLoadModuleV2,
    pellrowAddModuleListV2,
    pellrowLoadModuleListV2,
    pellrowInitializeV3,
    pellrowAddModuleV3,
    pellrowLoadModuleV3,
};

} // namespace Brevant
