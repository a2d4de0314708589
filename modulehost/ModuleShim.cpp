/*
 * Forwards each call to the matching entry of the module's table, passing the handle saved at
 * construction as the first argument and the caller's arguments unchanged. Before each call both
 * the table pointer and the entry are checked, so a shim built with a null table, or over a table
 * lacking that entry, answers MODULE_STATUS_NOT_IMPLEMENTED without entering the module. The
 * module's own status is returned as it stands. Nothing here times, logs or catches faults.
 */
#include "modulehost/ModuleShim.h"

namespace Brevant {

// A table without the entry (a module built against an older table) cannot be
// called: that is reported as not implemented rather than followed to null.

MODULE_STATUS ModuleShim::initializeModule(const wchar_t* moduleName, const wchar_t* configFile,
                                           uint32_t count, const wchar_t* const* keys,
                                           const wchar_t* const* values, void* hostContext,
                                           PellrowUnloadCallback hostCallback) {
    if (table == nullptr || table->InitializeModule == nullptr) {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    return table->InitializeModule(handle, moduleName, configFile, count, keys, values, hostContext,
                                   hostCallback);
}

// The same checks as initializeModule, made against the newer entry, which also receives the bus
// handle and the bus function table. Which of the two initialize entries is used is the caller's
// choice, not this shim's.
MODULE_STATUS ModuleShim::initializeModuleV2(const wchar_t* moduleName, const wchar_t* configFile,
                                             uint32_t count, const wchar_t* const* keys,
                                             const wchar_t* const* values, void* hostContext,
                                             PellrowUnloadCallback hostCallback, void* busHandle,
                                             const StanlowFunctions* busTable) {
    if (table == nullptr || table->InitializeModuleV2 == nullptr) {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    return table->InitializeModuleV2(handle, moduleName, configFile, count, keys, values, hostContext,
                                     hostCallback, busHandle, busTable);
}

MODULE_STATUS ModuleShim::startModule() {
    if (table == nullptr || table->StartModule == nullptr) {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    return table->StartModule(handle);
}

MODULE_STATUS ModuleShim::stopModule() {
    if (table == nullptr || table->StopModule == nullptr) {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    return table->StopModule(handle);
}

MODULE_STATUS ModuleShim::uninitializeModule() {
    if (table == nullptr || table->UninitializeModule == nullptr) {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    return table->UninitializeModule(handle);
}

// A null message is refused before the table is looked at, so it yields
// MODULE_STATUS_INVALID_PARAMETER even when the table has no DirectMessage entry.
MODULE_STATUS ModuleShim::directMessage(const Message* message) {
    if (message == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (table == nullptr || table->DirectMessage == nullptr) {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    return table->DirectMessage(handle, message->getHeader(), message->getMessageName().c_str(),
                                message->getPublisher().c_str(), message->getUserData().c_str());
}

} // namespace Brevant
