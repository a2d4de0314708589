#pragma once
// The app bridge module: reads from the settings store which app services
// want which bus messages (settings "UWPApplicationConfig/<package family
// name>/<app service>" whose value is {"triggerMessages":[...]}), subscribes
// to those messages and sends each one to its app through the shim. A
// registration whose app or app service is gone is removed from the store
// and from the module.
//
// Threads: the host's thread runs initialize, uninitialize and the
// destructor; bus pool threads only post tasks; the worker runs every
// registration change and every send, one at a time. The mutex guards the
// registration table; while it is held the module calls only the bus's
// subscribe and unsubscribe and the analytics sender.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/OSInfoProxy.h"
#include "ipc/Message.h"
#include "modulebase/BaseModule.h"
#include "modules/uwpapps/AnalyticsWrapper.h"
#include "modules/uwpapps/FaskettShim.h"
#include "modules/uwpapps/Korvane.h"
#include "modules/uwpapps/RuntimeFunctions.h"
#include "modules/uwpapps/Worker.h"

namespace Brevant {

// One registration, kept under its setting's name.
struct FaskettRegistration {
    std::wstring packageFamilyName;
    std::wstring appServiceName;
    std::vector<std::wstring> triggerMessages; // in the setting's order, duplicates kept
};

class FaskettImpl : public BaseModule {
public:
    using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;

    static constexpr const wchar_t* kRegistrationPrefix = L"UWPApplicationConfig";
    // How long the store may take to list or remove registrations.
    static constexpr KorvaneTimeout kStoreTimeout{5000};
    // Trigger messages waiting for their sends, at most: behind an app that
    // never answers each send takes the shim's whole time limit, while the
    // bus may deliver many messages a second. Past it a trigger message is
    // dropped, with one Warning for each run of drops.
    static constexpr size_t kMaxQueuedSends = 1024;

    // Each empty collaborator gets its default, in this order: a worker, the
    // shim library's binding (which loads the library at once and throws
    // ModuleException when it cannot), a settings client with a bus client of
    // its own, the app runtime's calls, the OS information, the analytics
    // sender.
    FaskettImpl(std::shared_ptr<Worker> worker = nullptr, std::shared_ptr<FaskettShim> shim = nullptr,
                std::shared_ptr<Korvane> settings = nullptr,
                std::shared_ptr<RuntimeFunctions> runtime = nullptr, std::shared_ptr<OSInfo> osInfo = nullptr,
                std::shared_ptr<AnalyticsWrapper> analytics = nullptr);
    // Stops the worker first.
    ~FaskettImpl() override;

    // Before Windows 10: MODULE_STATUS_NOT_SUPPORTED and nothing else.
    // Otherwise starts the worker, follows the store's changes of
    // registrations and queues the registrations it holds (failures are
    // logged, not returned); a setting announced while the store lists them
    // is taken from its announcements alone. Blocks while the store lists
    // them.
    MODULE_STATUS initialize() override;
    // Ends the store's notifications, lets the worker finish what is queued
    // and stop, and ends every trigger subscription. Trigger messages still
    // queued are not sent any more: only a send already under way is waited
    // for, within the shim's time limits.
    MODULE_STATUS uninitialize() override;

    // The registrations held now (a copy).
    std::unordered_map<std::wstring, FaskettRegistration> registrations();

    // On the worker.
    void setup();
    void processRegistration(const std::wstring& key, const std::wstring& value);
    void processMessage(const std::wstring& key, const std::wstring& appServiceName,
                        const std::wstring& packageFamilyName, const std::shared_ptr<Message>& message);
    // Removes the setting `key` from the store, then the registration and its
    // subscriptions.
    void removeRegistration(const std::wstring& key, const std::wstring& appServiceName,
                            const std::wstring& packageFamilyName);

    // Callbacks; each only posts a task.
    void onRegistrationSet(const std::wstring& name, const std::wstring& value);
    void onRegistrationDeleted(const std::wstring& name);
    uint32_t onTriggerMessage(const std::wstring& key, const std::wstring& appServiceName,
                              const std::wstring& packageFamilyName, std::shared_ptr<Message> message);

private:
    // With the mutex held.
    void subscribeTrigger(const std::wstring& key, const FaskettRegistration& registration,
                          const std::wstring& name);
    void unsubscribeAll(const std::wstring& key, const FaskettRegistration& registration);

    std::shared_ptr<Worker> m_worker;
    std::shared_ptr<FaskettShim> m_shim;
    std::shared_ptr<Korvane> m_settings;
    std::shared_ptr<RuntimeFunctions> m_runtime;
    std::shared_ptr<OSInfo> m_osInfo;
    std::shared_ptr<AnalyticsWrapper> m_analytics;
    // Set by uninitialize: queued sends are dropped.
    std::atomic<bool> m_stopping{false};
    // Trigger messages posted and not yet taken by the worker; whether the
    // last one that came was dropped, and how many were in all.
    std::atomic<size_t> m_queuedSends{0};
    std::atomic<bool> m_droppingSends{false};
    std::atomic<uint64_t> m_droppedSends{0};
    // Held while an announcement posts its task, and while initialize posts
    // what the store listed. Never held around a bus call.
    std::mutex m_listingMutex;
    bool m_listing = false;                       // guarded by m_listingMutex
    std::unordered_set<std::wstring> m_announced; // guarded by m_listingMutex: names heard while listing
    std::mutex m_mutex;
    std::unordered_map<std::wstring, FaskettRegistration> m_registrations; // by setting name
};

} // namespace Brevant
