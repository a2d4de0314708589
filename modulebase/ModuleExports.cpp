// The outer face of every module library: the four exports its host binds
// and the eight-entry function table. This file is compiled into each module
// library as an object of its own (not taken from an archive), so its four
// exports survive --exclude-libs; the library adds Brevant::createModule and
// Brevant::destroyModule (modulebase/Module.h).
//
// No exception leaves an entry: each body runs inside a guard that turns one
// into MODULE_STATUS_UNKNOWN_EXCEPTION without a log line of its own. The
// host passes strings that may be empty; a null one counts as empty here, so
// a careless host cannot crash the module.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "abi/ModuleFunctions.h"
#include "busclient/StanlowClient.h"
#include "busclient/StanlowShimImpl.h"
#include "diagnostics/Logging.h"
#include "ipc/Message.h"
#include "modulebase/BaseModule.h"
#include "modulebase/PellrowShim.h"

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// One module made by NewModule. Valid for every entry but DestroyModule when
// its module is there; DestroyModule only needs the handle.
struct ModuleHandle {
    std::function<void(Brevant::Module*)> destroy;
    Brevant::Module* module = nullptr;
};

namespace {

constexpr const wchar_t* kLogSource = L"ModuleExports";
constexpr uint32_t kVersionNumber = 2001000;
constexpr const char kVersionText[] = "2.1.0";

template <typename Body> MODULE_STATUS guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

std::wstring textOf(const wchar_t* text) {
    return text != nullptr ? std::wstring(text) : std::wstring();
}

bool validHandle(const ModuleHandle* handle) {
    if (handle == nullptr || handle->module == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid handle.");
        return false;
    }
    return true;
}

// The host's parameters; a key given twice keeps its first value.
Brevant::BaseModule::Parameters parametersOf(uint32_t count, const wchar_t* const* keys,
                                             const wchar_t* const* values) {
    Brevant::BaseModule::Parameters parameters;
    for (uint32_t i = 0; i < count; ++i) {
        parameters.emplace(textOf(keys[i]), textOf(values[i]));
    }
    return parameters;
}

// Both initialize entries: a BaseModule first gets what the host gave and a
// bus client (made by `makeBusClient`, which may throw when the bus cannot be
// used), then its own initialize; any other module only its initialize.
MODULE_STATUS initializeWith(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                             uint32_t parameterCount, const wchar_t* const* keys,
                             const wchar_t* const* values, void* hostContext,
                             PellrowUnloadCallback hostCallback,
                             const std::function<std::shared_ptr<Brevant::Stanlow>()>& makeBusClient) {
    if (!validHandle(handle)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (parameterCount > 0 && (keys == nullptr || values == nullptr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid parameters: %lu expected, but no keys or no values given.",
                            parameterCount);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] {
        auto* base = dynamic_cast<Brevant::BaseModule*>(handle->module);
        if (base == nullptr) {
            return handle->module->initialize();
        }
        const Brevant::BaseModule::Parameters parameters = parametersOf(parameterCount, keys, values);
        auto shim = std::make_shared<Brevant::internal::PellrowShim>(hostContext, hostCallback);
        std::shared_ptr<Brevant::Stanlow> busClient = makeBusClient();
        const MODULE_STATUS status =
            base->baseInitialize(textOf(moduleName), textOf(configFile), parameters, shim, busClient);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to initialize base module. Error code %lu.", status);
            return status;
        }
        return base->initialize();
    });
}

MODULE_STATUS newModule(ModuleHandle** out, const wchar_t* moduleName) {
    if (out == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid handle address.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (moduleName != nullptr && *moduleName != L'\0') {
        // From here on this library's log lines carry the module's name.
        ETWLogging::InitLoggingContext(moduleName);
    }
    return guarded([&] {
        Brevant::Module* module = nullptr;
        const MODULE_STATUS status = Brevant::createModule(&module);
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        auto handle = std::make_unique<ModuleHandle>();
        handle->destroy = [](Brevant::Module* made) {
            if (made != nullptr) {
                Brevant::destroyModule(made);
            }
        };
        handle->module = module;
        *out = handle.release();
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS destroyModule(ModuleHandle* handle) {
    if (handle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid handle.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] {
        const std::unique_ptr<ModuleHandle> owned(handle);
        if (owned->module != nullptr) {
            owned->destroy(owned->module);
        }
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS initializeModule(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                               uint32_t parameterCount, const wchar_t* const* keys,
                               const wchar_t* const* values, void* hostContext,
                               PellrowUnloadCallback hostCallback) {
    // The module binds the bus library itself.
    return initializeWith(handle, moduleName, configFile, parameterCount, keys, values, hostContext,
                          hostCallback, [] { return std::make_shared<Brevant::StanlowClient>(); });
}

MODULE_STATUS initializeModuleV2(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                                 uint32_t parameterCount, const wchar_t* const* keys,
                                 const wchar_t* const* values, void* hostContext,
                                 PellrowUnloadCallback hostCallback, void* busHandle,
                                 const StanlowFunctions* busTable) {
    // Every bus call goes through the table the host gave; the module never
    // loads the bus library. A null handle or table throws, hence 0x8000000F.
    return initializeWith(
        handle, moduleName, configFile, parameterCount, keys, values, hostContext, hostCallback, [&] {
            return std::make_shared<Brevant::StanlowClient>(
                std::make_shared<Brevant::StanlowShimImpl>(static_cast<StanlowHandle*>(busHandle), busTable));
        });
}

template <MODULE_STATUS (Brevant::Module::*Step)()> MODULE_STATUS lifecycle(ModuleHandle* handle) {
    if (!validHandle(handle)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] { return (handle->module->*Step)(); });
}

MODULE_STATUS directMessage(ModuleHandle* handle, const Brevant::MessageHeader* header,
                            const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData) {
    if (!validHandle(handle)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (header == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid message header.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] {
        // An empty publisher becomes this library's file name.
        const std::shared_ptr<Brevant::Message> message =
            Brevant::Message::create(textOf(messageName), textOf(publisher), textOf(userData));
        message->getHeader()->assign(header);
        auto* base = dynamic_cast<Brevant::BaseModule*>(handle->module);
        return base != nullptr ? base->directMessage(message) : MODULE_STATUS_SUCCESS;
    });
}

constexpr ModuleFunctions kFunctions = {
    newModule,
    destroyModule,
    initializeModule,
    lifecycle<&Brevant::Module::start>,
    lifecycle<&Brevant::Module::stop>,
    lifecycle<&Brevant::Module::uninitialize>,
    directMessage,
    initializeModuleV2,
};

} // namespace

MODULE_EXPORT const ModuleFunctions* CreateObject(uint32_t) {
    return &kFunctions;
}

MODULE_EXPORT void ReleaseObject() {}

MODULE_EXPORT uint32_t GetVersionNum() {
    return kVersionNumber;
}

MODULE_EXPORT const char* GetVersionStr() {
    return kVersionText;
}
