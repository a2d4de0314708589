#pragma once
// The binary face of a module library as its host sees it: the four exported
// entry points, the eight-entry function table that CreateObject returns and
// the opaque handle the table's entries create, take and free. Modules and
// hosts are built separately, so the layout and the argument lists are a
// contract: entries never move. Strings are NUL-terminated wchar_t texts that
// belong to the caller; an entry copies what it keeps before it returns. Every
// entry returns a MODULE_STATUS.
//
// This header only declares: the bus table, the message header and the
// supervisor's handle are defined by their owners, and the exported functions
// themselves are not declared here, because the bus and supervisor libraries
// export functions of the same names with their own tables.
#include <cstddef>
#include <cstdint>

#include "foundation/ModuleStatus.h"

// A module instance inside its library; only the library knows its layout.
struct ModuleHandle;
// The bus library's function table, handed to a module by InitializeModuleV2.
struct StanlowFunctions;
// The supervisor's own handle, the context of its unload callback.
class PellrowHandle;

namespace Brevant {
struct MessageHeader;
}

extern "C" {

// The host's unload function: a module calls it with the context it was given
// and its name to ask to be unloaded; synchronous is 0 or 1.
typedef MODULE_STATUS (*PellrowUnloadCallback)(PellrowHandle* hostContext, const wchar_t* moduleName,
                                               uint8_t synchronous);

typedef MODULE_STATUS (*NewModuleFunction)(ModuleHandle** handle, const wchar_t* moduleName);
typedef MODULE_STATUS (*DestroyModuleFunction)(ModuleHandle* handle);
// keys and values are parallel arrays of parameterCount texts.
typedef MODULE_STATUS (*InitializeModuleFunction)(ModuleHandle* handle, const wchar_t* moduleName,
                                                  const wchar_t* configFile, uint32_t parameterCount,
                                                  const wchar_t* const* keys, const wchar_t* const* values,
                                                  void* hostContext, PellrowUnloadCallback hostCallback);
typedef MODULE_STATUS (*StartModuleFunction)(ModuleHandle* handle);
typedef MODULE_STATUS (*StopModuleFunction)(ModuleHandle* handle);
typedef MODULE_STATUS (*UninitializeModuleFunction)(ModuleHandle* handle);
typedef MODULE_STATUS (*DirectMessageFunction)(ModuleHandle* handle, const Brevant::MessageHeader* header,
                                               const wchar_t* messageName, const wchar_t* publisher,
                                               const wchar_t* userData);
// InitializeModule's arguments, then the module's bus: a handle and its table.
typedef MODULE_STATUS (*InitializeModuleV2Function)(ModuleHandle* handle, const wchar_t* moduleName,
                                                    const wchar_t* configFile, uint32_t parameterCount,
                                                    const wchar_t* const* keys, const wchar_t* const* values,
                                                    void* hostContext, PellrowUnloadCallback hostCallback,
                                                    void* busHandle, const StanlowFunctions* busTable);

// The module library's exports, bound by name.
struct ModuleFunctions;
// Returns the library's static table whatever the version; never freed.
typedef const ModuleFunctions* (*ModuleCreateObjectFunction)(uint32_t version);
typedef void (*ModuleReleaseObjectFunction)();
typedef uint32_t (*ModuleGetVersionNumFunction)();
// A static narrow text, e.g. "2.1.0".
typedef const char* (*ModuleGetVersionStrFunction)();

} // extern "C"

struct ModuleFunctions {
    NewModuleFunction NewModule;
    DestroyModuleFunction DestroyModule;
    InitializeModuleFunction InitializeModule;
    StartModuleFunction StartModule;
    StopModuleFunction StopModule;
    UninitializeModuleFunction UninitializeModule;
    DirectMessageFunction DirectMessage;
    InitializeModuleV2Function InitializeModuleV2;
};

static_assert(sizeof(ModuleFunctions) == 8 * sizeof(void*), "eight function pointers, no padding");
static_assert(offsetof(ModuleFunctions, NewModule) == 0 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, DestroyModule) == 1 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, InitializeModule) == 2 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, StartModule) == 3 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, StopModule) == 4 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, UninitializeModule) == 5 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, DirectMessage) == 6 * sizeof(void*));
static_assert(offsetof(ModuleFunctions, InitializeModuleV2) == 7 * sizeof(void*));
