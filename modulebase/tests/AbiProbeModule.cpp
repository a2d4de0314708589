// A module library for tests: every table entry checks its handle the way a
// module must, then reports what reached it (entry name and arguments) to the
// host through the unload callback it was given, so the host side sees the
// order and the argument lists exactly as this separately built library
// received them.
#include <cstdint>
#include <string>
#include <type_traits>

#include "abi/ModuleFunctions.h"

// Uses the same default visibility as the real exports, so the host finds these four symbols in
// the built library.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// The probe's whole module state is the name from NewModule plus the context and callback kept by
// the last initialize entry; there is no module object behind it.
struct ModuleHandle {
    std::wstring name;
    void* hostContext = nullptr;
    PellrowUnloadCallback hostCallback = nullptr;
};

namespace {

// A null string is reported as the text (null), so the host can tell it from an empty string,
// which leaves nothing between the bars.
std::wstring text(const wchar_t* s) {
    return s != nullptr ? s : L"(null)";
}
// Pointers are reported as decimal integers, for the host to compare with the addresses it passed.
std::wstring address(const void* p) {
    return std::to_wstring(reinterpret_cast<uintptr_t>(p));
}

// Until an initialize entry has stored a callback every report fails with
// MODULE_STATUS_INVALID_STATE, e.g. StartModule straight after NewModule.
MODULE_STATUS report(ModuleHandle* handle, const std::wstring& call) {
    if (handle->hostCallback == nullptr) {
        return MODULE_STATUS_INVALID_STATE;
    }
    return handle->hostCallback(static_cast<PellrowHandle*>(handle->hostContext), call.c_str(), 0);
}

// Builds entry|name|config| followed by key=value; for each pair in the host's order, e.g.
// InitializeModule|M|c.xml|a=1;b=2; for two parameters; a count of 0 reads neither array.
std::wstring initializeCall(const wchar_t* entry, const wchar_t* moduleName, const wchar_t* configFile,
                            uint32_t count, const wchar_t* const* keys, const wchar_t* const* values) {
    std::wstring call = std::wstring(entry) + L"|" + text(moduleName) + L"|" + text(configFile) + L"|";
    for (uint32_t i = 0; i < count; ++i) {
        call += text(keys[i]) + L"=" + text(values[i]) + L";";
    }
    return call;
}

// The new handle has a null context and callback, so it cannot report until an initialize entry
// runs.
MODULE_STATUS newModule(ModuleHandle** handle, const wchar_t* moduleName) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    *handle = new ModuleHandle{text(moduleName)};
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS destroyModule(ModuleHandle* handle) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The report is made before the delete, while name and callback are still there; its status
    // becomes the entry's result.
    const MODULE_STATUS status = report(handle, L"DestroyModule|" + handle->name);
    delete handle;
    return status;
}

MODULE_STATUS initializeModule(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                               uint32_t parameterCount, const wchar_t* const* keys,
                               const wchar_t* const* values, void* hostContext,
                               PellrowUnloadCallback hostCallback) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // These are stored before reporting, so the initialize report itself reaches the host and
    // later entries use the same callback; a second initialize replaces them.
    handle->hostContext = hostContext;
    handle->hostCallback = hostCallback;
    return report(handle,
                  initializeCall(L"InitializeModule", moduleName, configFile, parameterCount, keys, values));
}

MODULE_STATUS initializeModuleV2(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                                 uint32_t parameterCount, const wchar_t* const* keys,
                                 const wchar_t* const* values, void* hostContext,
                                 PellrowUnloadCallback hostCallback, void* busHandle,
                                 const StanlowFunctions* busTable) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    handle->hostContext = hostContext;
    handle->hostCallback = hostCallback;
    // Appends the bus handle and table addresses, giving
    // InitializeModuleV2|M|c.xml|a=1;|handle|table.
    return report(
        handle, initializeCall(L"InitializeModuleV2", moduleName, configFile, parameterCount, keys, values) +
                    L"|" + address(busHandle) + L"|" + address(busTable));
}

// The three lifecycle entries report only their entry name and the module name, e.g.
// StartModule|M.
MODULE_STATUS startModule(ModuleHandle* handle) {
    return handle == nullptr ? MODULE_STATUS_INVALID_PARAMETER
                             : report(handle, L"StartModule|" + handle->name);
}

MODULE_STATUS stopModule(ModuleHandle* handle) {
    return handle == nullptr ? MODULE_STATUS_INVALID_PARAMETER
                             : report(handle, L"StopModule|" + handle->name);
}

MODULE_STATUS uninitializeModule(ModuleHandle* handle) {
    return handle == nullptr ? MODULE_STATUS_INVALID_PARAMETER
                             : report(handle, L"UninitializeModule|" + handle->name);
}

MODULE_STATUS directMessage(ModuleHandle* handle, const Brevant::MessageHeader* header,
                            const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The header is reported by address only; none of its fields are read.
    return report(handle, L"DirectMessage|" + address(header) + L"|" + text(messageName) + L"|" +
                              text(publisher) + L"|" + text(userData));
}

// The positions follow ModuleFunctions in the same order ModuleExports uses for kFunctions, so the
// host calls each probe entry from the slot it would call the real one from.
const ModuleFunctions kTable = {
    newModule,  destroyModule,      initializeModule, startModule,
    stopModule, uninitializeModule, directMessage,    initializeModuleV2,
};

} // namespace

// The requested version is ignored; every caller gets the same table.
PROBE_EXPORT const ModuleFunctions* CreateObject(uint32_t /*version*/) {
    return &kTable;
}
PROBE_EXPORT void ReleaseObject() {}
// Same number and text as ModuleExports reports, so the probe presents itself as a library built
// from the module base.
PROBE_EXPORT uint32_t GetVersionNum() {
    return 2001000;
}
PROBE_EXPORT const char* GetVersionStr() {
    return "2.1.0";
}

// The exports keep the shapes the host binds them with.
static_assert(std::is_same_v<decltype(&CreateObject), ModuleCreateObjectFunction>);
static_assert(std::is_same_v<decltype(&ReleaseObject), ModuleReleaseObjectFunction>);
static_assert(std::is_same_v<decltype(&GetVersionNum), ModuleGetVersionNumFunction>);
static_assert(std::is_same_v<decltype(&GetVersionStr), ModuleGetVersionStrFunction>);
