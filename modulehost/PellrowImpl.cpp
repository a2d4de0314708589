/*
 * Supervises module libraries. It makes, loads, initializes, starts and removes them, keeping two
 * tables: every known module in moduleLibs and the loaded subset in loadedModules, with an atomic
 * count mirroring the latter. start runs three phases under one main lock over the configured
 * modules, and only afterwards starts the unload worker, the on-demand worker (in on-demand mode)
 * and the state logger. stop undoes this in reverse: logger, workers, then every loaded module.
 * Lists passed in by a host go through doLoadModuleList, which runs the same phases per list. Each
 * call into a module goes through invokeModuleLibMethod under that module's token. initialize
 * should come first, because it supplies the search paths and the parameters modules receive.
 */
#include "modulehost/PellrowImpl.h"

// Locking. The main mutex serialises every change of the module tables and
// every call into a module: a list operation, start, stop, a synchronous
// unload or purge and the handling of one trigger each hold it throughout.
// Lock order: the main mutex, then one trigger-table mutex (held briefly, no
// module call under it), then a module's own lock (its token). The unload
// request mutex and the trigger queue's lock are taken alone, so the module
// unload callback and the trigger handler never wait for a module call.
//
// The internal steps take the caller's lock and check that it holds this
// supervisor's main mutex; a step called without it logs and does nothing.
// The number of loaded modules is mirrored in an atomic for the readers that
// do not take the main mutex (wait and the state record).
//
// The main mutex is taken through MainLock, which notes the owning thread: a
// module that asks for a synchronous unload from inside a call the supervisor
// made into it would otherwise wait on the mutex its own thread holds.

#include <algorithm>
#include <exception>
#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/PerfTimer.h"
#include "ipc/JSONFormatter.h"
#include "modulehost/PellrowEntries.h"

namespace Brevant {

namespace {

// Source tag attached to every log message written here.
constexpr const wchar_t* kLogSource = L"PellrowImpl";
// Period in milliseconds handed to the state logger along with getStateProperties as its record
// source.
constexpr int32_t kStatePeriodMs = 5000;

} // namespace

// The thread id is stored only after the base class has locked the mutex, so the recorded owner is
// always the thread actually holding it.
PellrowImpl::MainLock::MainLock(PellrowImpl& owner)
    : std::unique_lock<std::mutex>(owner.mutex), m_owner(owner) {
    m_owner.mainLockOwner.store(std::this_thread::get_id());
}

// The derived destructor body runs before the base unique_lock unlocks, so the id is cleared while
// the mutex is still held and never overwrites the id of a thread that takes it next.
PellrowImpl::MainLock::~MainLock() {
    if (owns_lock()) {
        m_owner.mainLockOwner.store(std::thread::id{});
    }
}

// A null collaborator is replaced by a fresh default instance. ownHandle wraps this object without
// owning it, and initializeStep gives it to every module as the context of its unload callback.
PellrowImpl::PellrowImpl(bool onDemand, std::shared_ptr<LibraryFactory> libraryFactory,
                         std::shared_ptr<PathSearch> pathSearch, std::shared_ptr<PathHelpers> pathHelpers)
    : stateLogger(
          std::make_unique<PellrowETWLogger>([this] { return getStateProperties(); }, kStatePeriodMs)),
      onDemand(onDemand),
      libraryFactory(libraryFactory ? std::move(libraryFactory) : std::make_shared<LibraryFactory>()),
      pathSearch(pathSearch ? std::move(pathSearch) : std::make_shared<PathSearch>()),
      pathHelpers(pathHelpers ? std::move(pathHelpers) : std::make_shared<PathHelpers>()), ownHandle(this) {}

// Exceptions from stop are swallowed so the tables are still emptied. Each table is swapped out
// under its own mutex and cleared only after the lock is released, so module teardown never runs
// with a supervisor mutex held.
PellrowImpl::~PellrowImpl() {
    try {
        stop();
    } catch (...) {
        // Destruction goes on whatever stop met.
    }
    // The modules go first, while the trigger queue their proxies report to
    // still exists: a proxy ends its bus subscriptions when it goes.
    ModuleTable modules;
    ModuleTable loaded;
    TriggerTable names;
    TriggerTable expressions;
    {
        std::lock_guard<std::mutex> lock(mutex);
        modules.swap(moduleLibs);
        loaded.swap(loadedModules);
        // Zeroed together with the swap so readers of the atomic never see modules that are no
        // longer in the table.
        loadedModuleCount = 0;
    }
    {
        std::lock_guard<std::mutex> lock(nameTriggerMutex);
        names.swap(nameTriggers);
    }
    {
        std::lock_guard<std::mutex> lock(regexTriggerMutex);
        expressions.swap(regexTriggers);
    }
    // A module may be referenced from several of these tables; it is released when the last of
    // them lets go, with the trigger tables dropped first and the known-module table last.
    names.clear();
    expressions.clear();
    loaded.clear();
    modules.clear();
}

// A null config is rejected before any state changes. The parameters stored here are what
// initializeStep later passes to every module.
MODULE_STATUS PellrowImpl::initialize(std::shared_ptr<AppConfig> config, Parameters parameters) {
    internal::PerfTimer timer(L"Pellrow::Initialize");
    if (!config) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to initialize Pellrow. Null AppConfig. Returning");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    appConfig = std::move(config);
    this->parameters = std::move(parameters);
    // The folders may hold path macros, and the search looks for files by
    // plain path: they are expanded once, here; one that cannot be stays as
    // written (it then finds nothing).
    std::vector<std::wstring> folders = appConfig->searchPaths;
    for (std::wstring& folder : folders) {
        if (!pathHelpers->replace(folder)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to resolve search path %ls.",
                                folder);
        }
    }
    // Every folder is added, including ones whose expansion failed.
    pathSearch->addPaths(folders);
    return MODULE_STATUS_SUCCESS;
}

// Everything under the lock covers only configured modules: make and load, then initialize every
// loaded module, then start every loaded module, with each phase removing its failures. The
// workers and the logger start after the lock is released.
MODULE_STATUS PellrowImpl::start() {
    internal::PerfTimer timer(L"Pellrow::start");
    if (started) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Pellrow has already been started. Returning.");
        return MODULE_STATUS_SUCCESS;
    }
    {
        MainLock lock(*this);
        initializeModuleLibsFromAppConfig(lock);
        initializeLoadedModules(lock);
        startInitializedModules(lock);
    }
    // Set before the threads start: should one fail to start, stop still
    // joins what did.
    started = true;
    // The unload worker is woken through unloadSignal; stop sets stopUnloadWorker before
    // signalling it.
    unloadWorker.start([this] { unloadModuleWorker(); });
    if (onDemand) {
        onDemandWorker.start([this] { onDemandLoadModuleWorker(); });
    }
    stateLogger->start();
    return MODULE_STATUS_SUCCESS;
}

// The logger is stopped before the started check, so a call from the destructor on a supervisor
// that never started still stops it.
MODULE_STATUS PellrowImpl::stop() {
    internal::PerfTimer timer(L"Pellrow::stop");
    // Its logging thread reads the tables under the main mutex, which is not
    // held here.
    stateLogger->stop();
    if (!started) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Pellrow has already been stopped. Returning.");
        return MODULE_STATUS_SUCCESS;
    }
    // Requests still queued are not handled.
    stopUnloadWorker = true;
    // The flag is set before the wake-up so the worker sees it as soon as it runs.
    unloadSignal.notify(1);
    unloadWorker.join();
    if (onDemand) {
        // Queued and later trigger items are dropped.
        triggerQueue.close();
        // Joined before the main lock is taken below, so no trigger handling can run into modules
        // while they are being removed.
        onDemandWorker.join();
    }
    {
        MainLock lock(*this);
        // Names are copied first because removeModuleLib erases entries from loadedModules, which
        // would invalidate an iterator over the table itself.
        std::vector<std::wstring> names;
        names.reserve(loadedModules.size());
        for (const auto& entry : loadedModules) {
            names.push_back(entry.first);
        }
        for (const std::wstring& name : names) {
            internal::PerfTimer removeTimer(L"Remove module: " + name);
            removeModule(lock, name);
        }
    }
    // Cleared only after every loaded module has been removed.
    started = false;
    return MODULE_STATUS_SUCCESS;
}

// Reads only the atomic count, so it waits without holding the main mutex. In on-demand mode it
// returns at once with MODULE_STATUS_ON_DEMAND_ENABLED.
MODULE_STATUS PellrowImpl::wait() {
    if (onDemand) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Pellrow wait called when on demand mode is enabled. Returning.");
        return MODULE_STATUS_ON_DEMAND_ENABLED;
    }
    // The signal may hold a release from an earlier emptying: check again.
    while (loadedModuleCount.load() != 0) {
        allUnloadedSignal.wait();
    }
    return MODULE_STATUS_SUCCESS;
}

// With load false, a trigger-subscribing module in on-demand mode is only registered, with its
// proxy armed, and reported as success. Every other module is loaded, initialized and started.
MODULE_STATUS PellrowImpl::addModuleList(std::vector<ModuleDefinition> definitions,
                                         ModuleListResults& results) {
    return doLoadModuleList(definitions, results, false);
}

// With load true, a trigger-subscribing module in on-demand mode is registered without arming its
// proxy and then goes through load, initialize and start like the rest.
MODULE_STATUS PellrowImpl::loadModuleList(std::vector<ModuleDefinition> definitions,
                                          ModuleListResults& results) {
    return doLoadModuleList(definitions, results, true);
}

// Builds the periodic state record: the loaded count from the atomic, the name-trigger keys and a
// JSON module list. Only the table copy is taken under the main mutex, so a module call in
// progress elsewhere delays this only briefly.
ETWLogger::Record PellrowImpl::getStateProperties() {
    ETWLogger::Record record;
    record[PellrowETWLogger::kLoadedModuleCount] = std::to_wstring(loadedModuleCount.load());

    std::wstring triggers;
    {
        std::lock_guard<std::mutex> lock(nameTriggerMutex);
        for (const auto& entry : nameTriggers) {
            // For triggers named A and B the text becomes "{A;B}"; with none it is replaced by
            // "Empty" below.
            triggers += triggers.empty() ? L"{" : L";";
            triggers += entry.first;
        }
    }
    record[PellrowETWLogger::kTriggerMessageList] =
        triggers.empty() ? std::wstring(L"Empty") : triggers + L"}";

    ModuleTable modules;
    {
        // No module call under it: the modules are asked below, without it.
        std::lock_guard<std::mutex> lock(mutex);
        // The copy holds its own references, so each module stays valid for the queries below even
        // if it is removed meanwhile.
        modules = moduleLibs;
    }
    if (modules.empty()) {
        // An empty module list is recorded as "{}" rather than as a JSON array.
        record[PellrowETWLogger::kModuleList] = L"{}";
        return record;
    }
    std::vector<JSONFormatter> entries;
    entries.reserve(modules.size());
    for (const auto& [name, module] : modules) {
        const ModuleDefinition& definition = module->getDefinition();
        JSONFormatter entry;
        entry.setString(L"moduleName", name);
        entry.setString(L"isLoaded", module->isLoadedWithoutLock() ? L"1" : L"0");
        entry.setString(L"isOnDemandLoaded", module->hasTriggerSubscriptions() ? L"1" : L"0");
        entry.setString(L"configFileName", definition.configFile);
        entry.setString(L"binaryFileName", definition.binaryFile);
        entry.setString(L"moduleStartType", definition.startType);
        entries.push_back(std::move(entry));
    }
    JSONFormatter list;
    list.setObjectArray(L"moduleList", entries);
    record[PellrowETWLogger::kModuleList] = list.toString();
    return record;
}

// The whole list is handled under one main lock. Results are appended after any already in
// results, and firstResult marks where this call's results begin. Each definition yields exactly
// one result, from whichever step decided it: make, on-demand registration, load, initialize or
// start. Definitions are taken by reference because makeModuleLib rewrites their paths in place.
MODULE_STATUS PellrowImpl::doLoadModuleList(std::vector<ModuleDefinition>& definitions,
                                            ModuleListResults& results, bool load) {
    MainLock lock(*this);
    const std::size_t firstResult = results.size();
    std::vector<ListEntry> working;
    for (std::size_t index = 0; index < definitions.size(); ++index) {
        ModuleDefinition& definition = definitions[index];
        MODULE_STATUS status = MODULE_STATUS_SUCCESS;
        // A failure here covers a duplicate name, a binary that cannot be found, or a factory that
        // returns nothing. The status set by makeModuleLib goes into the result with the
        // definition's position.
        ModulePtr module = makeModuleLib(lock, definition, status);
        if (!module) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to make modulelib for: %ls",
                                definition.name);
            results.push_back({status, definition.name, index});
            continue;
        }
        if (onDemand && module->hasTriggerSubscriptions()) {
            // Loaded at once, such a module is registered for its triggers
            // but its proxy is not armed.
            registerOnDemand(module, !load);
            if (!load) {
                results.push_back({MODULE_STATUS_SUCCESS, definition.name, index});
                continue;
            }
        }
        // Each entry keeps its position in definitions, so results reported out of order can still
        // be matched to the input.
        working.push_back({std::move(module), index});
    }
    const MODULE_STATUS status = loadInitializeStartModuleList(lock, working, results);
    // Only this call's results count. For example, with three definitions where the second is a
    // duplicate, results hold DUPLICATE_MODULE at index 1 and two successes, so PARTIAL_SUCCESS is
    // returned.
    for (std::size_t i = firstResult; i < results.size(); ++i) {
        if (results[i].status != MODULE_STATUS_SUCCESS) {
            return MODULE_STATUS_PARTIAL_SUCCESS;
        }
    }
    return status;
}

// True only when the lock is held and its mutex is this supervisor's own; a held lock on another
// instance's mutex fails.
bool PellrowImpl::ownsMainLock(const std::unique_lock<std::mutex>& lock) const {
    return lock.owns_lock() && lock.mutex() == &mutex;
}

// On success the new module is entered into moduleLibs only: it is known but not loaded. On
// failure nothing is added, and status tells why.
PellrowImpl::ModulePtr PellrowImpl::makeModuleLib(std::unique_lock<std::mutex>& lock,
                                                  ModuleDefinition& definition, MODULE_STATUS& status) {
    internal::PerfTimer timer(L"Pellrow::makeModuleLib");
    status = MODULE_STATUS_SUCCESS;
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to make module lib. Function called without owning lock. Returning.");
        status = MODULE_STATUS_INVALID_STATE;
        return nullptr;
    }
    // moduleLibs also keeps modules whose load failed and on-demand modules that were unloaded, so
    // adding either again counts as a duplicate.
    if (moduleLibs.find(definition.name) != moduleLibs.end()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Module %ls already added, skipping",
                            definition.name);
        status = MODULE_STATUS_DUPLICATE_MODULE;
        return nullptr;
    }

    // An expansion that fails leaves the text as it was written.
    std::wstring binaryPath = definition.binaryPath;
    std::wstring configPath = definition.configPath;
    // The config path is tried only when the binary path expands; either failure leaves that field
    // as written.
    if (pathHelpers->replace(binaryPath)) {
        definition.binaryPath = std::move(binaryPath);
        if (pathHelpers->replace(configPath)) {
            definition.configPath = std::move(configPath);
        } else {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to resolve paths in module definition.");
        }
    } else {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to resolve paths in module definition.");
    }

    std::wstring folder;
    if (!definition.binaryPath.empty()) {
        // An explicit binary path must contain the file itself; only when binaryPath is empty are
        // the search paths consulted, and they supply the folder.
        if (!pathSearch->checkIfExists(definition.binaryPath + L"\\" + definition.binaryFile)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to find module dll in specified path. Module name: %ls.",
                                definition.name);
            status = MODULE_STATUS_UNSUCCESSFUL;
            return nullptr;
        }
        folder = definition.binaryPath;
    } else if (!pathSearch->findFilePath(definition.binaryFile, folder)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to find module dll in search paths. Module name: %ls.", definition.name);
        status = MODULE_STATUS_UNSUCCESSFUL;
        return nullptr;
    }

    ModulePtr module = libraryFactory->create(definition, folder);
    if (!module) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to create module lib. Module name: %ls.", definition.name);
        status = MODULE_STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    // Inserted only after every check has passed.
    moduleLibs.emplace(definition.name, module);
    return module;
}

// Each module is loaded under its own token. Successes go into loadedModules, and the list is
// narrowed to them in their original order. Failures get a result but stay in moduleLibs. It
// returns success whenever the lock is owned.
MODULE_STATUS PellrowImpl::loadModuleLibList(std::unique_lock<std::mutex>& lock,
                                             std::vector<ListEntry>& modules, ModuleListResults& results) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to load module lib list. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    std::vector<ListEntry> loaded;
    loaded.reserve(modules.size());
    for (ListEntry& entry : modules) {
        const MODULE_STATUS status =
            invokeModuleLibMethod(entry.module, [this](ModuleLib& module, ModuleLib::Token& token) {
                return loadStep(module, token);
            });
        if (status == MODULE_STATUS_SUCCESS) {
            insertLoaded(entry.module);
            loaded.push_back(std::move(entry));
        } else {
            // It stays known: adding it again is a duplicate until a purge.
            results.push_back({status, entry.module->getName(), entry.index});
        }
    }
    modules.swap(loaded);
    return MODULE_STATUS_SUCCESS;
}

// Load, then initialize, then start the list. A module that fails initialization or start is
// removed only after both loops, so removal never runs while the lists are being walked. Removal
// stops or uninitializes it according to its state. The list ends up holding only the started
// modules.
MODULE_STATUS PellrowImpl::loadInitializeStartModuleList(std::unique_lock<std::mutex>& lock,
                                                         std::vector<ListEntry>& modules,
                                                         ModuleListResults& results) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to load, initialize and start modules. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // Its status is not checked: it fails only when the lock is not owned, which was tested just
    // above.
    loadModuleLibList(lock, modules, results);

    std::vector<ListEntry> failed;
    std::vector<ListEntry> initialized;
    initialized.reserve(modules.size());
    for (ListEntry& entry : modules) {
        const MODULE_STATUS status =
            invokeModuleLibMethod(entry.module, [this](ModuleLib& module, ModuleLib::Token& token) {
                return initializeStep(module, token);
            });
        if (status == MODULE_STATUS_SUCCESS) {
            initialized.push_back(std::move(entry));
        } else {
            results.push_back({status, entry.module->getName(), entry.index});
            failed.push_back(std::move(entry));
        }
    }

    std::vector<ListEntry> startedModules;
    startedModules.reserve(initialized.size());
    for (ListEntry& entry : initialized) {
        const MODULE_STATUS status =
            invokeModuleLibMethod(entry.module, [this](ModuleLib& module, ModuleLib::Token& token) {
                return startStep(module, token);
            });
        // Every module that reaches the start phase gets its single result here, success or
        // failure; earlier failures were reported by their own phases.
        results.push_back({status, entry.module->getName(), entry.index});
        if (status == MODULE_STATUS_SUCCESS) {
            startedModules.push_back(std::move(entry));
        } else {
            failed.push_back(std::move(entry));
        }
    }
    modules.swap(startedModules);

    for (const ListEntry& entry : failed) {
        removeModule(lock, entry.module->getName());
    }
    return MODULE_STATUS_SUCCESS;
}

// Modules that fail to be made or loaded are logged and skipped, so start goes on with the rest.
// Trigger-subscribing modules in on-demand mode are registered and left unloaded. Nothing is
// initialized here.
MODULE_STATUS PellrowImpl::initializeModuleLibsFromAppConfig(std::unique_lock<std::mutex>& lock) {
    internal::PerfTimer timer(L"Pellrow::initializeModuleLibs");
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to initialize modules from app config. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // Started without a configuration: nothing to load.
    if (!appConfig) {
        return MODULE_STATUS_SUCCESS;
    }
    for (const ModuleDefinition& configured : appConfig->modules) {
        // Copied because makeModuleLib rewrites paths in the definition, which would otherwise
        // change appConfig.
        ModuleDefinition definition = configured;
        internal::PerfTimer moduleTimer(L"Initialize module lib: " + definition.name);
        MODULE_STATUS status = MODULE_STATUS_SUCCESS;
        ModulePtr module = makeModuleLib(lock, definition, status);
        if (!module) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to initialize module library: %ls.",
                                definition.name);
            continue;
        }
        if (onDemand && module->hasTriggerSubscriptions()) {
            registerOnDemand(module, true);
            continue;
        }
        status = invokeModuleLibMethod(
            module, [this](ModuleLib& lib, ModuleLib::Token& token) { return loadStep(lib, token); });
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to import module. Module name: %ls. Error code: %lu.",
                                definition.name, status);
            continue;
        }
        insertLoaded(module);
    }
    return MODULE_STATUS_SUCCESS;
}

// Failed names are collected and removed after the loop, because removeModule erases entries from
// the table being walked.
MODULE_STATUS PellrowImpl::initializeLoadedModules(std::unique_lock<std::mutex>& lock) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to initialize loaded modules. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    std::vector<std::wstring> failed;
    for (const auto& [name, module] : loadedModules) {
        const MODULE_STATUS status = invokeModuleLibMethod(
            module, [this](ModuleLib& lib, ModuleLib::Token& token) { return initializeStep(lib, token); });
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to initialize module. Unloading. Module name: %ls. Error code: %lu.",
                                name, status);
            failed.push_back(name);
        }
    }
    for (const std::wstring& name : failed) {
        removeModule(lock, name);
    }
    return MODULE_STATUS_SUCCESS;
}

// Same pattern as initializeLoadedModules: failures are removed after the walk over loadedModules,
// never during it.
MODULE_STATUS PellrowImpl::startInitializedModules(std::unique_lock<std::mutex>& lock) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to start initialized modules. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    std::vector<std::wstring> failed;
    for (const auto& [name, module] : loadedModules) {
        internal::PerfTimer timer(L"Start module: " + name);
        const MODULE_STATUS status = invokeModuleLibMethod(
            module, [this](ModuleLib& lib, ModuleLib::Token& token) { return startStep(lib, token); });
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to start module. Unloading. Module name: %ls. Error code: %lu.",
                                name, status);
            failed.push_back(name);
        }
    }
    for (const std::wstring& name : failed) {
        removeModule(lock, name);
    }
    return MODULE_STATUS_SUCCESS;
}

// Only loaded modules are found; a known but unloaded module yields NOT_FOUND. The module's token
// is held across the whole removal, following the main-then-module lock order.
MODULE_STATUS PellrowImpl::removeModule(std::unique_lock<std::mutex>& lock, const std::wstring& name) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to remove module. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    const auto found = loadedModules.find(name);
    if (found == loadedModules.end()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Module %ls not found.", name);
        return MODULE_STATUS_NOT_FOUND;
    }
    // A copy: removeModuleLib erases the table's entry.
    const ModulePtr module = found->second;
    ModuleLib::Token token = module->lock();
    const MODULE_STATUS status = removeModuleLib(lock, module, token);
    module->unlock(token);
    return status;
}

// Tears the module down from whatever state it is in, failures of the teardown steps
// notwithstanding. It then suspends the proxy, unloads the module and updates the tables. In
// on-demand mode a trigger-subscribing module stays in moduleLibs, so a later trigger can find it
// again. The caller must hold the module's token as well as the main lock.
MODULE_STATUS PellrowImpl::removeModuleLib(std::unique_lock<std::mutex>& lock, const ModulePtr& module,
                                           ModuleLib::Token& moduleLock) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to remove module lib. Function called without owning lock. Returning.");
        return MODULE_STATUS_INVALID_STATE;
    }
    if (!module) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid module instance.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // Failures of these steps are logged by the steps and go no further.
    switch (module->getState(moduleLock)) {
    case MODULE_STATE_STARTED:
        stopStep(*module, moduleLock);
        uninitializeStep(*module, moduleLock);
        break;
    case MODULE_STATE_INITIALIZED:
    case MODULE_STATE_STOPPED:
        uninitializeStep(*module, moduleLock);
        break;
    default:
        break;
    }

    const bool staysOnDemand = onDemand && module->hasTriggerSubscriptions();
    StanlowProxy* proxy = module->getProxy();
    if (proxy != nullptr) {
        proxy->suspend(staysOnDemand);
    }
    // Kept in a local for the table lookup and the log messages after unload.
    const std::wstring name = module->getName();
    const MODULE_STATUS status = module->unload(moduleLock);
    // On unload failure the module stays in both tables and the count is unchanged.
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to unload module %ls.", name);
        return status;
    }
    const auto found = loadedModules.find(name);
    if (found == loadedModules.end()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Could not find module %ls from ModuleLib - not holding lock?", name);
        return MODULE_STATUS_NOT_FOUND;
    }
    eraseLoaded(found);
    // The module is dropped from the known table only after leaving the loaded one, so it is never
    // in loadedModules without being in moduleLibs.
    if (!staysOnDemand) {
        dropModuleLib(lock, name);
    }
    if (proxy != nullptr) {
        proxy->endSuspend();
    }
    // Signalled each time the last loaded module goes; this is what releases wait.
    if (loadedModules.empty()) {
        allUnloadedSignal.notify(1);
    }
    return MODULE_STATUS_SUCCESS;
}

// Searches every known module, loaded or not. Null means either not found or lock not owned, and
// the caller cannot tell which.
PellrowImpl::ModulePtr PellrowImpl::getModuleLibByName(std::unique_lock<std::mutex>& lock,
                                                       const std::wstring& name) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to get module lib. Function called without owning lock. Returning.");
        return nullptr;
    }
    const auto found = moduleLibs.find(name);
    return found == moduleLibs.end() ? nullptr : found->second;
}

// Removes a module from the known table only; removeModuleLib calls it after erasing the loaded
// entry.
MODULE_STATUS PellrowImpl::dropModuleLib(std::unique_lock<std::mutex>& lock, const std::wstring& name) {
    if (!ownsMainLock(lock)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to drop module %ls. Function called without owning lock. Returning.",
                            name);
        return MODULE_STATUS_INVALID_STATE;
    }
    const auto found = moduleLibs.find(name);
    if (found == moduleLibs.end()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Could not find module %ls in the list of monitored modules", name);
        return MODULE_STATUS_NOT_FOUND;
    }
    moduleLibs.erase(found);
    return MODULE_STATUS_SUCCESS;
}

// Keeps the atomic count in step with the table, for readers that do not take the main mutex.
void PellrowImpl::eraseLoaded(ModuleTable::iterator position) {
    loadedModules.erase(position);
    loadedModuleCount = loadedModules.size();
}

// Inserting a name that is already loaded replaces the entry and leaves the count unchanged.
// Otherwise, with two modules loaded the count becomes three.
void PellrowImpl::insertLoaded(const ModulePtr& module) {
    loadedModules[module->getName()] = module;
    loadedModuleCount = loadedModules.size();
}

// Takes the module's token, runs the operation and releases the token on both return and
// exception, rethrowing the latter. A null module returns INVALID_STATE without any call.
MODULE_STATUS PellrowImpl::invokeModuleLibMethod(
    const ModulePtr& module, const std::function<MODULE_STATUS(ModuleLib&, ModuleLib::Token&)>& operation) {
    if (!module) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid module instance.");
        return MODULE_STATUS_INVALID_STATE;
    }
    ModuleLib::Token token = module->lock();
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    try {
        status = operation(*module, token);
    } catch (...) {
        module->unlock(token);
        throw;
    }
    module->unlock(token);
    return status;
}

// Loads the module, logs a failure under a fixed function name, and returns the module's status
// unchanged.
MODULE_STATUS PellrowImpl::loadStep(ModuleLib& module, ModuleLib::Token& token) {
    const MODULE_STATUS status = module.load(token);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::PellrowImpl::loadModule"},
                            L"Failed to import module %ls. Error code: %lu", module.getName(), status);
    }
    return status;
}

// Refuses any module not in the LOADED state. The module receives the shared path search, the
// stored parameters, this supervisor's non-owning handle and the unload callback, so it can later
// ask this supervisor to unload it.
MODULE_STATUS PellrowImpl::initializeStep(ModuleLib& module, ModuleLib::Token& token) {
    static constexpr const wchar_t* kFunction = L"Brevant::PellrowImpl::initializeModule";
    const std::wstring name = module.getName();
    if (module.getState(token) != MODULE_STATE_LOADED) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Module: %ls is not in the LOADED state. Unable to initialize module.", name);
        return MODULE_STATUS_INVALID_STATE;
    }
    internal::PerfTimer timer(L"Initialize module: " + name);
    const MODULE_STATUS status =
        module.initialize(token, *pathSearch, parameters, &ownHandle, kPellrowFunctions.PellrowUnloadModule);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Failed to initialize module %ls. Error code: %lu.", name, status);
    }
    return status;
}

// Starts the module, logs a failure, and passes the status through unchanged.
MODULE_STATUS PellrowImpl::startStep(ModuleLib& module, ModuleLib::Token& token) {
    const MODULE_STATUS status = module.start(token);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::PellrowImpl::startModule"},
                            L"Failed to start module %ls. Error code: %lu.", module.getName(), status);
    }
    return status;
}

// Stops the module and logs a failure. removeModuleLib ignores this status and always goes on to
// uninitialize.
MODULE_STATUS PellrowImpl::stopStep(ModuleLib& module, ModuleLib::Token& token) {
    const MODULE_STATUS status = module.stop(token);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::PellrowImpl::stopModule"},
                            L"Failed to stop module %ls. Error code: %lu.", module.getName(), status);
    }
    return status;
}

// Uninitializes the module and logs a failure; the status is passed through, and the removal path
// does not act on it.
MODULE_STATUS PellrowImpl::uninitializeStep(ModuleLib& module, ModuleLib::Token& token) {
    const MODULE_STATUS status = module.uninitialize(token);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::PellrowImpl::uninitializeModule"},
                            L"Failed to uninitialize module. Error code: %lu.", status);
    }
    return status;
}

} // namespace Brevant
