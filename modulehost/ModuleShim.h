#pragma once
// The calls into a created module instance that take its handle: one member
// per table entry, the handle first. Copies of the handle and table made when
// the instance was created; valid until the instance is destroyed.
#include <cstdint>
#include <string>

#include "abi/ModuleFunctions.h"
#include "abi/StanlowFunctions.h"
#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"

namespace Brevant {

class ModuleShim {
public:
    ModuleShim(const ModuleFunctions* table, ModuleHandle* handle) : table(table), handle(handle) {}
    virtual ~ModuleShim() = default;

    // keys and values: parallel arrays of count texts (null when count is 0).
    virtual MODULE_STATUS initializeModule(const wchar_t* moduleName, const wchar_t* configFile,
                                           uint32_t count, const wchar_t* const* keys,
                                           const wchar_t* const* values, void* hostContext,
                                           PellrowUnloadCallback hostCallback);
    virtual MODULE_STATUS initializeModuleV2(const wchar_t* moduleName, const wchar_t* configFile,
                                             uint32_t count, const wchar_t* const* keys,
                                             const wchar_t* const* values, void* hostContext,
                                             PellrowUnloadCallback hostCallback, void* busHandle,
                                             const StanlowFunctions* busTable);
    virtual MODULE_STATUS startModule();
    virtual MODULE_STATUS stopModule();
    virtual MODULE_STATUS uninitializeModule();
    // The pointers point into `message`, the caller's, during the call.
    virtual MODULE_STATUS directMessage(const Message* message);

private:
    const ModuleFunctions* table;
    ModuleHandle* handle;
};

} // namespace Brevant
