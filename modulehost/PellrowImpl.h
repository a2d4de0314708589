#pragma once
// The module supervisor of one host process: keeps the host's configuration,
// makes one ModuleLib per module definition and drives each module through
// load, initialize, start, stop, uninitialize and unload. In on-demand mode a
// module with trigger subscriptions is only registered for its triggers when
// it is added, and loaded when one of them is published. Every step on the
// module tables runs under one main lock; every call into a module also under
// that module's own lock. Lock order: main lock, then one trigger-table lock,
// then a module's lock; the unload-request lock and the trigger queue's lock
// are taken alone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "busclient/AppConfig.h"
#include "diagnostics/ETWLogger.h"
#include "foundation/BlockingQueue.h"
#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "foundation/PathHelpers.h"
#include "foundation/PathSearch.h"
#include "foundation/Semaphore.h"
#include "ipc/Message.h"
#include "moduledef/ModuleDefinition.h"
#include "modulehost/LibraryFactory.h"
#include "modulehost/ModuleLib.h"
#include "modulehost/PellrowETWLogger.h"
#include "modulehost/PellrowHandle.h"

namespace Brevant {

// One module's outcome in a list operation: its status, its name, and the
// position of its definition in the list that was handed over, so that a
// refused duplicate never takes the result of the first module of its name.
struct ModuleListResult {
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    std::wstring name;
    std::size_t index = 0;
};
using ModuleListResults = std::vector<ModuleListResult>;

class PellrowImpl {
public:
    using Parameters = std::unordered_map<std::wstring, std::wstring>;

    // Null collaborators are replaced by default ones. Starts no thread.
    PellrowImpl(bool onDemand, std::shared_ptr<LibraryFactory> libraryFactory = nullptr,
                std::shared_ptr<PathSearch> pathSearch = nullptr,
                std::shared_ptr<PathHelpers> pathHelpers = nullptr);
    // Stops first (an exception there is swallowed).
    virtual ~PellrowImpl();
    PellrowImpl(const PellrowImpl&) = delete;
    PellrowImpl& operator=(const PellrowImpl&) = delete;

    virtual MODULE_STATUS initialize(std::shared_ptr<AppConfig> config, Parameters parameters);
    virtual MODULE_STATUS start();
    virtual MODULE_STATUS stop();
    virtual MODULE_STATUS wait();
    // One result per definition at most, tagged with the definition's index.
    virtual MODULE_STATUS addModuleList(std::vector<ModuleDefinition> definitions,
                                        ModuleListResults& results);
    virtual MODULE_STATUS loadModuleList(std::vector<ModuleDefinition> definitions,
                                         ModuleListResults& results);
    virtual MODULE_STATUS unloadModule(const std::wstring& name, bool synchronous);
    virtual MODULE_STATUS purgeModule(const std::wstring& name, bool synchronous);

    // The state record: "loadedModuleCount", "triggerMessageList", "moduleList".
    ETWLogger::Record getStateProperties();

private:
    using ModulePtr = std::shared_ptr<ModuleLib>;
    using ModuleTable = std::unordered_map<std::wstring, ModulePtr>;
    using TriggerTable = std::unordered_map<std::wstring, std::vector<ModulePtr>>;

    // A lock on the main mutex that notes its owning thread while it owns the
    // mutex, so that a synchronous unload or purge asked for on a thread that
    // already holds it (a module calling back from inside a supervisor call)
    // is queued instead of deadlocking.
    class MainLock : public std::unique_lock<std::mutex> {
    public:
        explicit MainLock(PellrowImpl& owner);
        ~MainLock();
        MainLock(const MainLock&) = delete;
        MainLock& operator=(const MainLock&) = delete;

    private:
        PellrowImpl& m_owner;
    };

    // A module of a list operation with the position of its definition.
    struct ListEntry {
        ModulePtr module;
        std::size_t index = 0;
    };

    struct UnloadRequest {
        std::wstring name;
        bool purge = false;
    };

    struct TriggerItem {
        std::wstring trigger;
        bool isRegex = false;
        std::shared_ptr<Message> message;
    };

    MODULE_STATUS doLoadModuleList(std::vector<ModuleDefinition>& definitions, ModuleListResults& results,
                                   bool load);
    // Each takes the caller's lock on the main mutex and checks it.
    bool ownsMainLock(const std::unique_lock<std::mutex>& lock) const;
    ModulePtr makeModuleLib(std::unique_lock<std::mutex>& lock, ModuleDefinition& definition,
                            MODULE_STATUS& status);
    // Leaves in `modules` the ones that started; the others are unloaded.
    MODULE_STATUS loadInitializeStartModuleList(std::unique_lock<std::mutex>& lock,
                                                std::vector<ListEntry>& modules, ModuleListResults& results);
    MODULE_STATUS loadModuleLibList(std::unique_lock<std::mutex>& lock, std::vector<ListEntry>& modules,
                                    ModuleListResults& results);
    MODULE_STATUS initializeModuleLibsFromAppConfig(std::unique_lock<std::mutex>& lock);
    MODULE_STATUS initializeLoadedModules(std::unique_lock<std::mutex>& lock);
    MODULE_STATUS startInitializedModules(std::unique_lock<std::mutex>& lock);
    MODULE_STATUS removeModule(std::unique_lock<std::mutex>& lock, const std::wstring& name);
    MODULE_STATUS removeModuleLib(std::unique_lock<std::mutex>& lock, const ModulePtr& module,
                                  ModuleLib::Token& moduleLock);
    ModulePtr getModuleLibByName(std::unique_lock<std::mutex>& lock, const std::wstring& name);
    MODULE_STATUS dropModuleLib(std::unique_lock<std::mutex>& lock, const std::wstring& name);
    // Registers an on-demand module for its triggers and arms its proxy.
    void registerOnDemand(const ModulePtr& module, bool armProxy);

    // Runs `operation` with the module's token held.
    MODULE_STATUS
    invokeModuleLibMethod(const ModulePtr& module,
                          const std::function<MODULE_STATUS(ModuleLib&, ModuleLib::Token&)>& operation);
    // The steps into a module, the token held; each logs its own failure.
    MODULE_STATUS loadStep(ModuleLib& module, ModuleLib::Token& token);
    MODULE_STATUS initializeStep(ModuleLib& module, ModuleLib::Token& token);
    MODULE_STATUS startStep(ModuleLib& module, ModuleLib::Token& token);
    MODULE_STATUS stopStep(ModuleLib& module, ModuleLib::Token& token);
    MODULE_STATUS uninitializeStep(ModuleLib& module, ModuleLib::Token& token);

    // Erases a loaded module, keeping the lock-free count in step.
    void eraseLoaded(ModuleTable::iterator position);
    void insertLoaded(const ModulePtr& module);

    // Unload, purge and on-demand loading.
    void queueUnloadRequest(const std::wstring& name, bool purge);
    bool heldByThisThread() const;
    // Whether the calling thread runs inside a call into a module: a call
    // this supervisor made (it holds the main mutex) or a module callback
    // called through one of its proxies' guards.
    bool insideModuleCode() const;
    void addTriggers(const ModulePtr& module);
    void removeTriggers(const ModulePtr& module);
    void onTrigger(const std::wstring& trigger, bool isRegex, std::shared_ptr<Message> message);
    void unloadModuleWorker();
    void onDemandLoadModuleWorker();
    void handleTrigger(const TriggerItem& item);

    std::unique_ptr<PellrowETWLogger> stateLogger;
    const bool onDemand;
    std::shared_ptr<LibraryFactory> libraryFactory;
    std::shared_ptr<PathSearch> pathSearch;
    std::shared_ptr<PathHelpers> pathHelpers;
    std::shared_ptr<AppConfig> appConfig;
    Parameters parameters;
    PellrowHandle ownHandle;

    ModuleTable loadedModules;
    // The size of loadedModules, for readers that do not take the main lock.
    std::atomic<std::size_t> loadedModuleCount{0};
    std::mutex mutex;
    // The thread that holds `mutex` through a MainLock, if any.
    std::atomic<std::thread::id> mainLockOwner{};

    TriggerTable nameTriggers;
    std::mutex nameTriggerMutex;
    TriggerTable regexTriggers;
    std::mutex regexTriggerMutex;

    ModuleTable moduleLibs;

    std::deque<UnloadRequest> unloadRequests;
    std::mutex unloadRequestMutex;
    Vek::BlockingQueue<TriggerItem> triggerQueue;

    Halvard::OwnedThread unloadWorker;
    std::atomic<bool> stopUnloadWorker{false};
    Halvard::OwnedThread onDemandWorker;
    Halvard::Semaphore unloadSignal{0, 0};
    Halvard::Semaphore allUnloadedSignal{0, 1};
    std::atomic<bool> started{false};
};

} // namespace Brevant
