// Unloading, purging and loading on demand: the operations behind the module
// unload callback and the registration side's purge, the trigger tables, and
// the supervisor's two workers.
//
// An asynchronous request only queues (name, purge) and releases the unload
// signal once; the unload worker takes one request per release and handles
// it under the main mutex. A trigger handler call (a bus thread, through a
// module's proxy) only pushes onto the trigger queue; the on-demand worker
// handles one trigger at a time under the main mutex. Neither the callback
// nor the handler ever waits for a module call.
#include "modulehost/PellrowImpl.h"

#include "callguard/ExportWrapper.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "diagnostics/Logging.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"PellrowImpl";

} // namespace

MODULE_STATUS PellrowImpl::unloadModule(const std::wstring& name, bool synchronous) {
    if (synchronous && insideModuleCode()) {
        // A module asked from inside a call this supervisor made into it, or
        // from inside one of its callbacks: waiting for the main mutex, or
        // unloading the code the thread returns into, would never end well.
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Synchronous unload of module %ls requested while a supervisor operation runs on this thread. "
            L"The request is queued.",
            name);
        synchronous = false;
    }
    if (!synchronous) {
        // Not looked up here: an unknown name fails on the worker.
        queueUnloadRequest(name, false);
        return MODULE_STATUS_SUCCESS;
    }
    MainLock lock(*this);
    const MODULE_STATUS status = removeModule(lock, name);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to unload module %ls.", name);
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS PellrowImpl::purgeModule(const std::wstring& name, bool synchronous) {
    if (synchronous && insideModuleCode()) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Synchronous purge of module %ls requested while a supervisor operation runs on this thread. "
            L"The request is queued.",
            name);
        synchronous = false;
    }
    if (!synchronous) {
        queueUnloadRequest(name, true);
        return MODULE_STATUS_SUCCESS;
    }
    MainLock lock(*this);
    const ModulePtr module = getModuleLibByName(lock, name);
    if (!module) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not find module %ls for purge.", name);
        return MODULE_STATUS_NOT_FOUND;
    }
    MODULE_STATUS status = removeModule(lock, name);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to unload module %ls for purge: %lu.  Continuing.", name, status);
    }
    if (onDemand && module->hasTriggerSubscriptions()) {
        removeTriggers(module);
    }
    status = dropModuleLib(lock, name);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Module %ls already removed: %lu.", name, status);
    }
    return MODULE_STATUS_SUCCESS;
}

void PellrowImpl::queueUnloadRequest(const std::wstring& name, bool purge) {
    {
        std::lock_guard<std::mutex> lock(unloadRequestMutex);
        unloadRequests.push_back({name, purge});
    }
    unloadSignal.notify(1);
}

bool PellrowImpl::heldByThisThread() const {
    return mainLockOwner.load() == std::this_thread::get_id();
}

bool PellrowImpl::insideModuleCode() const {
    return heldByThisThread() || vek::internal::exportwrapper::insideAnyCall();
}

void PellrowImpl::registerOnDemand(const ModulePtr& module, bool armProxy) {
    addTriggers(module);
    if (!armProxy) {
        return;
    }
    StanlowProxy* proxy = module->getProxy();
    if (proxy == nullptr) {
        return;
    }
    const ModuleDefinition& definition = module->getDefinition();
    proxy->startQueue(definition.subscriptions, definition.regexSubscriptions,
                      [this](const std::wstring& trigger, bool isRegex, std::shared_ptr<Message> message) {
                          onTrigger(trigger, isRegex, std::move(message));
                      });
}

void PellrowImpl::addTriggers(const ModulePtr& module) {
    const ModuleDefinition& definition = module->getDefinition();
    {
        std::lock_guard<std::mutex> lock(nameTriggerMutex);
        for (const SubscriptionDefinition& subscription : definition.subscriptions) {
            if (subscription.triggerLoad) {
                nameTriggers[subscription.name].push_back(module);
            }
        }
    }
    std::lock_guard<std::mutex> lock(regexTriggerMutex);
    for (const SubscriptionDefinition& subscription : definition.regexSubscriptions) {
        if (subscription.triggerLoad) {
            regexTriggers[subscription.name].push_back(module);
        }
    }
}

namespace {

// Takes the module's first registration under `key` out of `table`; a key
// left without modules goes too.
void eraseTrigger(std::unordered_map<std::wstring, std::vector<std::shared_ptr<ModuleLib>>>& table,
                  const std::wstring& key, const std::shared_ptr<ModuleLib>& module) {
    const auto found = table.find(key);
    if (found == table.end()) {
        return;
    }
    auto& modules = found->second;
    const auto position = std::find(modules.begin(), modules.end(), module);
    if (position != modules.end()) {
        modules.erase(position);
    }
    if (modules.empty()) {
        table.erase(found);
    }
}

} // namespace

void PellrowImpl::removeTriggers(const ModulePtr& module) {
    const ModuleDefinition& definition = module->getDefinition();
    {
        std::lock_guard<std::mutex> lock(nameTriggerMutex);
        for (const SubscriptionDefinition& subscription : definition.subscriptions) {
            if (subscription.triggerLoad) {
                eraseTrigger(nameTriggers, subscription.name, module);
            }
        }
    }
    std::lock_guard<std::mutex> lock(regexTriggerMutex);
    for (const SubscriptionDefinition& subscription : definition.regexSubscriptions) {
        if (subscription.triggerLoad) {
            eraseTrigger(regexTriggers, subscription.name, module);
        }
    }
}

void PellrowImpl::onTrigger(const std::wstring& trigger, bool isRegex, std::shared_ptr<Message> message) {
    // Dropped once the queue is closed (after stop).
    triggerQueue.push({trigger, isRegex, std::move(message)});
}

void PellrowImpl::unloadModuleWorker() {
    while (!stopUnloadWorker) {
        std::optional<UnloadRequest> request;
        {
            std::lock_guard<std::mutex> lock(unloadRequestMutex);
            if (!unloadRequests.empty()) {
                request = std::move(unloadRequests.front());
                unloadRequests.pop_front();
            }
        }
        if (request) {
            try {
                if (request->purge) {
                    const MODULE_STATUS status = purgeModule(request->name, true);
                    if (status != MODULE_STATUS_SUCCESS) {
                        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                            L"Unload worker thread unable to purge module %ls: %lu",
                                            request->name, status);
                    }
                } else {
                    const MODULE_STATUS status = unloadModule(request->name, true);
                    if (status != MODULE_STATUS_SUCCESS) {
                        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                            L"Unload worker thread unable to unload module %ls: %lu",
                                            request->name, status);
                    }
                }
            } catch (const std::exception& error) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Unload request for module %ls failed: %hs", request->name,
                                    error.what());
            }
        }
        // One release per request, and one more from stop.
        unloadSignal.wait();
    }
}

void PellrowImpl::onDemandLoadModuleWorker() {
    TriggerItem item;
    // Ends once stop has closed the queue.
    while (triggerQueue.pop(item)) {
        try {
            handleTrigger(item);
        } catch (const std::exception& error) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Loading on trigger %ls failed: %hs",
                                item.trigger, error.what());
        }
        item = TriggerItem{};
    }
}

void PellrowImpl::handleTrigger(const TriggerItem& item) {
    static constexpr const wchar_t* kFunction = L"Brevant::PellrowImpl::onDemandLoadModuleWorker";
    MainLock lock(*this);
    std::vector<ModulePtr> registered;
    {
        // A name that loads nothing leaves no entry behind.
        std::mutex& tableMutex = item.isRegex ? regexTriggerMutex : nameTriggerMutex;
        const TriggerTable& table = item.isRegex ? regexTriggers : nameTriggers;
        std::lock_guard<std::mutex> tableLock(tableMutex);
        const auto found = table.find(item.trigger);
        if (found != table.end()) {
            registered = found->second;
        }
    }

    std::vector<ListEntry> toLoad;
    for (const ModulePtr& module : registered) {
        const bool listed = std::any_of(toLoad.begin(), toLoad.end(),
                                        [&](const ListEntry& entry) { return entry.module == module; });
        if (listed) {
            continue;
        }
        bool loaded = false;
        invokeModuleLibMethod(module, [&loaded](ModuleLib& lib, ModuleLib::Token& token) {
            loaded = lib.isLoaded(token);
            return MODULE_STATUS_SUCCESS;
        });
        if (!loaded) {
            toLoad.push_back({module, 0});
        }
    }
    if (toLoad.empty()) {
        return;
    }

    // What each proxy held before this load: dropped if the load fails, so
    // a module that cannot start does not gather its trigger messages.
    std::vector<std::pair<ModulePtr, uint64_t>> marks;
    for (const ListEntry& entry : toLoad) {
        StanlowProxy* proxy = entry.module->getProxy();
        marks.emplace_back(entry.module, proxy != nullptr ? proxy->heldMark() : 0);
    }

    ModuleListResults statuses;
    const MODULE_STATUS status = loadInitializeStartModuleList(lock, toLoad, statuses);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Failed to load module list. Status: %lu ", status);
    }
    // toLoad now lists the started modules only.
    for (const auto& [module, mark] : marks) {
        const bool started = std::any_of(toLoad.begin(), toLoad.end(),
                                         [&](const ListEntry& entry) { return entry.module == module; });
        StanlowProxy* proxy = module->getProxy();
        if (!started && proxy != nullptr) {
            proxy->dropHeld(mark);
        }
    }

    for (const ListEntry& entry : toLoad) {
        StanlowProxy* proxy = entry.module->getProxy();
        if (entry.module->getVersionNum() < kModuleInterfaceVersion && item.message) {
            // Such a module has no callbacks on its proxy: it gets the trigger
            // directly.
            invokeModuleLibMethod(entry.module, [&item](ModuleLib& lib, ModuleLib::Token& token) {
                return lib.directMessage(token, item.message.get());
            });
        }
        // For an older module this discards what the proxy held and stops the
        // holding, which would otherwise grow until the module is unloaded.
        if (proxy != nullptr) {
            proxy->resume();
        }
    }
}

} // namespace Brevant
