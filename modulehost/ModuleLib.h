#pragma once
// One module of a host: its definition, the folder of its library, the loaded
// library, the instance the library created, the module's bus proxy and the
// state the module is in. The supervisor decides when each step happens and
// calls the operations with the module's own lock held: operations that take
// a token check that it is a lock on this module's mutex. Every call into the
// module's table is timed, checked for a COM state left behind, audited and,
// when it fails, logged and reported; a fault inside the module is logged and
// reported and then left to the process's crash handling.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "abi/ModuleFunctions.h"
#include "foundation/ModuleStatus.h"
#include "foundation/PathSearch.h"
#include "foundation/SharedLibrary.h"
#include "ipc/Message.h"
#include "moduledef/ModuleDefinition.h"
#include "modulehost/ModuleShim.h"
#include "modulehost/SharedLibraryFactory.h"
#include "modulehost/StanlowProxy.h"

namespace Brevant {

// States 1 to 4 count as loaded.
enum ModuleState : uint32_t {
    MODULE_STATE_NOT_LOADED = 0,
    MODULE_STATE_LOADED = 1,
    MODULE_STATE_INITIALIZED = 2,
    MODULE_STATE_STARTED = 3,
    MODULE_STATE_STOPPED = 4,
    MODULE_STATE_UNINITIALIZED = 5,
};

// Returned by getState for a bad token.
inline constexpr uint32_t kInvalidModuleState = 0xFFFFFFFFu;
// The newest module version a host loads.
inline constexpr uint32_t kModuleInterfaceVersion = 2001000;

class ModuleLib {
public:
    // A lock on the module's mutex, taken with lock() and given back with unlock().
    using Token = std::unique_lock<std::mutex>;
    using Parameters = std::unordered_map<std::wstring, std::wstring>;

    // Null factory: a default SharedLibraryFactory. Null proxy: a new proxy
    // with its own default bus client, named after the definition.
    ModuleLib(const ModuleDefinition& definition, const std::wstring& modulePath,
              std::shared_ptr<SharedLibraryFactory> libraryFactory = nullptr,
              std::shared_ptr<StanlowProxy> proxy = nullptr);
    // Suspends the proxy without re-arming, destroys the instance, then
    // releases the shim, the library (unloading it), the proxy and the factory.
    virtual ~ModuleLib();
    ModuleLib(const ModuleLib&) = delete;
    ModuleLib& operator=(const ModuleLib&) = delete;

    virtual Token lock();
    virtual void unlock(Token& token);
    // Maps the library and creates the module, handing it the definition's
    // log group. A log group that breaks the module-name rule would lead the
    // module's log files out of its log folder: refused before the library
    // is mapped, MODULE_STATUS_INVALID_PARAMETER with an Error line; so is a
    // module file that names one of the platform's own libraries
    // ("Pellrow.dll", "Stanlow.dll", "FaskettShim.dll", in any case), whose
    // tables are not module tables.
    virtual MODULE_STATUS load(Token& token);
    virtual MODULE_STATUS unload(Token& token);
    virtual MODULE_STATUS initialize(Token& token, PathSearch& pathSearch, const Parameters& parameters,
                                     PellrowHandle* hostContext, PellrowUnloadCallback hostCallback);
    virtual MODULE_STATUS start(Token& token);
    virtual MODULE_STATUS stop(Token& token);
    virtual MODULE_STATUS uninitialize(Token& token);
    // The message stays the caller's.
    virtual MODULE_STATUS directMessage(Token& token, Message* message);
    virtual ModuleHandle* getHandle(Token& token);
    virtual uint32_t getState(Token& token);
    // The loaded library's GetVersionNum; needs a loaded library.
    virtual uint32_t getVersionNum();
    virtual const ModuleDefinition& getDefinition();
    virtual bool hasTriggerSubscriptions();
    virtual std::wstring getName();
    virtual StanlowProxy* getProxy();
    virtual bool isLoaded(Token& token);
    // False while another thread holds the token.
    virtual bool isLoadedWithoutLock();
    virtual MODULE_STATUS createInstance();
    virtual MODULE_STATUS destroyInstance();
    virtual MODULE_STATUS checkToken(Token& token);

    // The fault filter of module calls: logs, reports "Vek.Module.Crash" and
    // leaves the fault to the process's crash handling.
    int handleSEHException(uint32_t exceptionCode);

private:
    ModuleDefinition definition;
    std::wstring modulePath;
    std::shared_ptr<SharedLibraryFactory> libraryFactory;
    // Modules reach the proxy through this field's address for as long as
    // they live, so it never moves.
    std::shared_ptr<StanlowProxy> proxy;
    std::shared_ptr<SharedLibrary> library;
    bool hasTriggers = false;
    ModuleHandle* handle = nullptr;
    const ModuleFunctions* table = nullptr;
    std::shared_ptr<ModuleShim> shim;
    // Read without the lock by isLoadedWithoutLock.
    std::atomic<uint32_t> state{MODULE_STATE_NOT_LOADED};
    std::mutex mutex;
    std::atomic<bool> busy{false};
};

} // namespace Brevant
