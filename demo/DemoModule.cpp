// DemoModule.dll: the module that scripts/run registers with the service. It
// subscribes to "Demo.Module.Hello" when it starts and answers each such
// message by publishing "Demo.Module.Greeting" through the bus it was given;
// a hello whose data is "bye" also asks the host to unload the module. It
// prints each call it gets on its host's standard output (which a service
// has on /dev/null).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "abi/ModuleFunctions.h"
#include "abi/StanlowFunctions.h"
#include "ipc/MessageHeader.h"

// Gives each entry point below C linkage and default visibility, so the host can find it by its
// plain name in the shared library even when the rest is built with hidden visibility.
#define DEMO_EXPORT extern "C" __attribute__((visibility("default")))

// One instance's state, held by the host between newModule and destroyModule; initializeModuleV2
// fills the name and the host and bus pointers, startModule and stopModule use the bus ones, and
// onHello gets the whole handle back as its subscription context.
struct ModuleHandle {
    std::wstring logGroup;
    std::wstring moduleName;
    void* hostContext = nullptr;
    PellrowUnloadCallback hostCallback = nullptr;
    void* busHandle = nullptr;
    const StanlowFunctions* busTable = nullptr;
    // Guards only subscriptions, which startModule appends to and stopModule empties.
    std::mutex mutex;
    std::vector<int32_t> subscriptions;
};

namespace {

constexpr uint32_t kVersion = 2001000;
constexpr const wchar_t* kHello = L"Demo.Module.Hello";
constexpr const wchar_t* kGreeting = L"Demo.Module.Greeting";

// Narrows by hand: each character below 0x80 is kept and any other becomes '?', so L"héllo" prints
// "h?llo"; the flush makes each line appear at once, in order with the host's own output.
void say(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t c : text) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    std::printf("  [DemoModule] %s\n", narrow.c_str());
    std::fflush(stdout);
}

// Entries that allocate or call the bus run their body here, so an exception becomes
// MODULE_STATUS_UNKNOWN_EXCEPTION instead of crossing the C boundary into the host.
template <typename Work> MODULE_STATUS guarded(Work&& work) {
    try {
        return work();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

// Runs for each "Demo.Module.Hello" delivered, with the handle as context. The greeting is
// published before any unload request, so even a "bye" is answered, and the callback returns the
// publish status. Only the exact data "bye" unloads: "Bye" or "bye " does not.
uint32_t onHello(void* context, const StanlowMessageHeader*, const wchar_t* messageName,
                 const wchar_t* publisher, const wchar_t* userData) {
    return guarded([&]() -> MODULE_STATUS {
        auto* handle = static_cast<ModuleHandle*>(context);
        const std::wstring data = userData != nullptr ? userData : L"";
        say(L"got " + std::wstring(messageName) + L" \"" + data + L"\" from " + publisher);
        const Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
        const std::wstring greeting = L"hello back from " + handle->moduleName;
        const MODULE_STATUS published =
            handle->busTable->Publish(static_cast<StanlowHandle*>(handle->busHandle), &header, kGreeting,
                                      handle->moduleName.c_str(), greeting.c_str());
        if (data == L"bye" && handle->hostCallback != nullptr) {
            say(L"asking the host to unload me");
            handle->hostCallback(static_cast<PellrowHandle*>(handle->hostContext), handle->moduleName.c_str(),
                                 0);
        }
        return published;
    });
}

// The host gets the new handle through the out-parameter and keeps it until destroyModule; a null
// log group is stored as an empty one.
MODULE_STATUS newModule(ModuleHandle** handle, const wchar_t* logGroup) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        *handle = new ModuleHandle;
        (*handle)->logGroup = logGroup != nullptr ? logGroup : L"";
        say(L"NewModule (log group " + (*handle)->logGroup + L")");
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS destroyModule(ModuleHandle* handle) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    say(L"DestroyModule");
    delete handle;
    return MODULE_STATUS_SUCCESS;
}

// Keeps the host's context, unload callback, bus handle and bus table for later calls, ignoring
// the configuration file and the key/value pairs; it has to run before startModule, which refuses
// a handle whose bus table is still null.
MODULE_STATUS initializeModuleV2(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t*, uint32_t,
                                 const wchar_t* const*, const wchar_t* const*, void* hostContext,
                                 PellrowUnloadCallback hostCallback, void* busHandle,
                                 const StanlowFunctions* busTable) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        handle->moduleName = moduleName != nullptr ? moduleName : L"";
        handle->hostContext = hostContext;
        handle->hostCallback = hostCallback;
        handle->busHandle = busHandle;
        handle->busTable = busTable;
        say(L"InitializeModuleV2 as " + handle->moduleName);
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS initializeModule(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                               uint32_t count, const wchar_t* const* keys, const wchar_t* const* values,
                               void* hostContext, PellrowUnloadCallback hostCallback) {
    // This module needs the bus its host gives it.
    (void)handle, (void)moduleName, (void)configFile, (void)count, (void)keys, (void)values,
        (void)hostContext, (void)hostCallback;
    return MODULE_STATUS_NOT_SUPPORTED;
}

// Subscribe answers 0 when it fails, so 0 is never stored; each stored id is handed back to
// Unsubscribe by stopModule. A second start subscribes again and keeps both ids.
MODULE_STATUS startModule(ModuleHandle* handle) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr || handle->busTable == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const uint32_t id = handle->busTable->Subscribe(static_cast<StanlowHandle*>(handle->busHandle),
                                                        handle, &onHello, kHello);
        if (id == 0) {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        const std::lock_guard<std::mutex> lock(handle->mutex);
        handle->subscriptions.push_back(static_cast<int32_t>(id));
        say(L"StartModule: subscribed to " + std::wstring(kHello));
        return MODULE_STATUS_SUCCESS;
    });
}

// The ids are swapped out under the lock and unsubscribed after it is released, so a second stop
// finds the list empty and unsubscribes nothing twice.
MODULE_STATUS stopModule(ModuleHandle* handle) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        std::vector<int32_t> ids;
        {
            const std::lock_guard<std::mutex> lock(handle->mutex);
            ids.swap(handle->subscriptions);
        }
        for (const int32_t id : ids) {
            handle->busTable->Unsubscribe(static_cast<StanlowHandle*>(handle->busHandle), id);
        }
        say(L"StopModule");
        return MODULE_STATUS_SUCCESS;
    });
}

// Nothing is released here; the handle lives on until destroyModule deletes it.
MODULE_STATUS uninitializeModule(ModuleHandle* handle) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    say(L"UninitializeModule");
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS directMessage(ModuleHandle* handle, const Brevant::MessageHeader*, const wchar_t* messageName,
                            const wchar_t*, const wchar_t*) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    say(L"DirectMessage " + std::wstring(messageName != nullptr ? messageName : L""));
    return MODULE_STATUS_SUCCESS;
}

// Positional initialisation: the order must match the fields of ModuleFunctions, or the host would
// call the wrong function through a slot.
const ModuleFunctions kTable = {
    newModule,  destroyModule,      initializeModule, startModule,
    stopModule, uninitializeModule, directMessage,    initializeModuleV2,
};

} // namespace

// The argument is ignored and the table is static, so every call returns the same pointer and
// ReleaseObject has nothing to free.
DEMO_EXPORT const ModuleFunctions* CreateObject(uint32_t) {
    return &kTable;
}
DEMO_EXPORT void ReleaseObject() {}
DEMO_EXPORT uint32_t GetVersionNum() {
    return kVersion;
}
DEMO_EXPORT const char* GetVersionStr() {
    return "2.1.0";
}
