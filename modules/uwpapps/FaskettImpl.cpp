#include "modules/uwpapps/FaskettImpl.h"

// A registration lives under the name of its setting, and every trigger
// subscription's handler carries that name: a registration whose app is gone
// is removed from the store by that very name. A name rebuilt from its
// pieces would miss settings the store still delivers under the prefix
// ("uwpapplicationconfig/P/S", "UWPApplicationConfigX/P/S"), and such a
// registration would stay, failing every trigger.
//
// Sends take as long as the app and the shim's time limits let them, and the
// worker runs them one at a time. uninitialize waits for the queue to drain,
// so the trigger messages still queued when it starts are dropped rather
// than sent: behind an app that never answers, each would hold the host's
// stop for the shim's whole time limit. Registration changes still queued
// are done; they take no app.
//
// The store's announcements are followed before its registrations are
// listed, so a change made while the list is on its way is heard too; its
// announcement may even be queued before the list. The list is the older
// word then: a setting announced while listing is left to its announcements,
// which are queued in their order, and the listed value is dropped.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "diagnostics/Logging.h"
#include "ipc/JSONFormatter.h"
#include "modules/uwpapps/FaskettShimLib.h"
#include "modules/uwpapps/KorvaneClient.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"FaskettImpl";
constexpr DWORD kWindows10 = 11;
constexpr uint32_t kMultithreaded = 1;

std::vector<std::wstring> splitKey(const std::wstring& key) {
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (;;) {
        const size_t slash = key.find(L'/', start);
        pieces.push_back(key.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) {
            return pieces;
        }
        start = slash + 1;
    }
}

bool contains(const std::vector<std::wstring>& list, const std::wstring& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Each name of `list` once, at its first place: a name listed twice is still
// one subscription, so its message reaches the app once.
std::vector<std::wstring> distinct(const std::vector<std::wstring>& list) {
    std::unordered_set<std::wstring> seen;
    std::vector<std::wstring> names;
    for (const std::wstring& name : list) {
        if (seen.insert(name).second) {
            names.push_back(name);
        }
    }
    return names;
}

// The alias of a registration's subscription to `name`. The setting name
// holds exactly two slashes, so the slash after it tells where the message
// name begins: two registrations of one package whose service and message
// names join to the same text ("Svc" with "X.Y", "SvcX" with ".Y") each
// keep subscriptions of their own, and ending one leaves the other's.
std::wstring aliasOf(const std::wstring& key, const std::wstring& name) {
    return key + L"/" + name;
}

std::wstring labelOf(const std::wstring& appServiceName, const std::wstring& packageFamilyName) {
    return appServiceName + L"/" + packageFamilyName;
}

} // namespace

FaskettImpl::FaskettImpl(std::shared_ptr<Worker> worker, std::shared_ptr<FaskettShim> shim,
                         std::shared_ptr<Korvane> settings, std::shared_ptr<RuntimeFunctions> runtime,
                         std::shared_ptr<OSInfo> osInfo, std::shared_ptr<AnalyticsWrapper> analytics)
    : m_worker(worker ? std::move(worker) : std::make_shared<Worker>()),
      m_shim(shim ? std::move(shim) : std::make_shared<FaskettShimLib>()),
      m_settings(settings ? std::move(settings) : std::make_shared<KorvaneClient>()),
      m_runtime(runtime ? std::move(runtime) : std::make_shared<RuntimeFunctions>()),
      m_osInfo(osInfo ? std::move(osInfo) : std::make_shared<OSInfo>()),
      m_analytics(analytics ? std::move(analytics) : std::make_shared<AnalyticsWrapper>()) {}

FaskettImpl::~FaskettImpl() {
    try {
        m_worker->stop();
    } catch (...) {
    }
}

MODULE_STATUS FaskettImpl::initialize() {
    if (m_osInfo->getProduct() < kWindows10) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"The Caldrin does not support operating systems before Windows 10. The module "
                            L"will be unloaded.");
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    m_worker->start([this] { setup(); }, [runtime = m_runtime] { runtime->roUninitialize(); });
    if (!m_settings->subscribeNotifySetByPrefix(
            [this](const std::wstring& name, const std::wstring& value) { onRegistrationSet(name, value); },
            kRegistrationPrefix)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to subscribe for register events. New registrations will not be processed.");
    }
    if (!m_settings->subscribeNotifyDeleteByPrefix(
            [this](const std::wstring& name) { onRegistrationDeleted(name); }, kRegistrationPrefix)) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to subscribe for unregister events. Deleted registrations will be cleanup when "
            L"the connection fails.");
    }
    {
        std::lock_guard<std::mutex> lock(m_listingMutex);
        m_listing = true;
    }
    KorvaneProperties existing;
    const bool listed = m_settings->getPropertiesByPrefix(kRegistrationPrefix, existing, kStoreTimeout);
    {
        std::lock_guard<std::mutex> lock(m_listingMutex);
        if (listed) {
            for (const auto& [name, value] : existing) {
                if (m_announced.count(name) == 0) {
                    m_worker->post([this, name = name, value = value] { processRegistration(name, value); });
                }
            }
        }
        m_listing = false;
        m_announced.clear();
    }
    if (!listed) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to get existing registrations from korvane.");
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS FaskettImpl::uninitialize() {
    m_stopping = true;
    m_settings->unsubscribeNotifySetByPrefix(kRegistrationPrefix);
    m_settings->unsubscribeNotifyDeleteByPrefix(kRegistrationPrefix);
    m_worker->stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [key, registration] : m_registrations) {
        unsubscribeAll(key, registration);
    }
    return MODULE_STATUS_SUCCESS;
}

std::unordered_map<std::wstring, FaskettRegistration> FaskettImpl::registrations() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations;
}

void FaskettImpl::setup() {
    if (m_runtime->roInitialize(kMultithreaded) != S_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize the windows runtime. Unloading the Caldrin.");
        unload();
    }
}

void FaskettImpl::onRegistrationSet(const std::wstring& name, const std::wstring& value) {
    std::lock_guard<std::mutex> listing(m_listingMutex);
    if (m_listing) {
        m_announced.insert(name);
    }
    m_worker->post([this, name, value] { processRegistration(name, value); });
}

void FaskettImpl::onRegistrationDeleted(const std::wstring& name) {
    std::lock_guard<std::mutex> listing(m_listingMutex);
    if (m_listing) {
        m_announced.insert(name);
    }
    m_worker->post([this, name] {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto entry = m_registrations.find(name);
        if (entry != m_registrations.end()) {
            unsubscribeAll(entry->first, entry->second);
            m_registrations.erase(entry);
        }
    });
}

uint32_t FaskettImpl::onTriggerMessage(const std::wstring& key, const std::wstring& appServiceName,
                                       const std::wstring& packageFamilyName,
                                       std::shared_ptr<Message> message) {
    if (m_queuedSends.fetch_add(1) >= kMaxQueuedSends) {
        m_queuedSends.fetch_sub(1);
        const uint64_t dropped = m_droppedSends.fetch_add(1) + 1;
        if (!m_droppingSends.exchange(true)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"%llu trigger messages wait for their sends; later ones are dropped until "
                                L"the apps catch up. Dropped so far: %llu",
                                static_cast<unsigned long long>(kMaxQueuedSends),
                                static_cast<unsigned long long>(dropped));
        }
        return MODULE_STATUS_SUCCESS;
    }
    m_droppingSends.store(false);
    m_worker->post([this, key, appServiceName, packageFamilyName, message = std::move(message)] {
        m_queuedSends.fetch_sub(1);
        processMessage(key, appServiceName, packageFamilyName, message);
    });
    return MODULE_STATUS_SUCCESS;
}

void FaskettImpl::processRegistration(const std::wstring& key, const std::wstring& value) {
    const std::vector<std::wstring> pieces = splitKey(key);
    JSONFormatter json;
    std::vector<std::wstring> triggers;
    if (pieces.size() != 3 || !json.parse(value) || !json.getStringArray(L"triggerMessages", triggers)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to parse registration information. Registration with key, %ls, will be skipped.", key);
        m_analytics->sendEvent(L"Caldrin.RegistrationFailed", L"Registration.Failed", key, L"");
        return;
    }
    FaskettRegistration registration{pieces[1], pieces[2], std::move(triggers)};
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_registrations.find(key);
    if (entry != m_registrations.end()) {
        for (const std::wstring& name : distinct(registration.triggerMessages)) {
            if (!contains(entry->second.triggerMessages, name)) {
                subscribeTrigger(key, registration, name);
            }
        }
        for (const std::wstring& name : distinct(entry->second.triggerMessages)) {
            if (!contains(registration.triggerMessages, name)) {
                unsubscribe(aliasOf(key, name));
            }
        }
    } else {
        for (const std::wstring& name : distinct(registration.triggerMessages)) {
            subscribeTrigger(key, registration, name);
        }
    }
    m_analytics->sendEvent(L"Caldrin.SubscriptionUpdate", L"Bridge.Subscription.Completed",
                           labelOf(registration.appServiceName, registration.packageFamilyName), L"");
    m_registrations[key] = std::move(registration);
}

void FaskettImpl::processMessage(const std::wstring& key, const std::wstring& appServiceName,
                                 const std::wstring& packageFamilyName,
                                 const std::shared_ptr<Message>& message) {
    if (m_stopping) {
        return;
    }
    const auto send = [&] {
        return m_shim->send(appServiceName.c_str(), packageFamilyName.c_str(),
                            message->getMessageName().c_str(), message->getPublisher().c_str(),
                            message->getUserData().c_str());
    };
    uint32_t status = send();
    if (status == MODULE_STATUS_APP_SERVICE_UNAUTHORIZED) {
        status = send();
    }
    const std::wstring label = labelOf(appServiceName, packageFamilyName);
    switch (status) {
    case MODULE_STATUS_SUCCESS:
        break;
    case MODULE_STATUS_UWP_APP_NOT_INSTALLED:
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to send message to UWP app. App not installed; removing registration. App: %ls/%ls",
            appServiceName, packageFamilyName);
        removeRegistration(key, appServiceName, packageFamilyName);
        break;
    case MODULE_STATUS_APP_SERVICE_UNAVAILABLE:
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to send message to UWP app. App service does not exist; removing "
                            L"registration. App: %ls/%ls",
                            appServiceName, packageFamilyName);
        removeRegistration(key, appServiceName, packageFamilyName);
        break;
    case MODULE_STATUS_APP_SERVICE_UNAUTHORIZED:
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to send message to UWP app. Could not authenticate with with app service after "
            L"retry attempts. App: %ls/%ls",
            appServiceName, packageFamilyName);
        break;
    default:
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to send message to UWP app. App: %ls/%ls, Status Code: %ls(%lu)",
                            appServiceName, packageFamilyName, moduleStatusToString(status), status);
        break;
    }
    if (status != MODULE_STATUS_SUCCESS) {
        m_analytics->sendEvent(L"Caldrin.AppService.ConnecitonFailed", L"Connection.Failed", label,
                               moduleStatusToString(status));
    }
    m_analytics->sendEvent(L"Caldrin.UpdateRequest", L"Update.Requested", label, L"");
}

void FaskettImpl::removeRegistration(const std::wstring& key, const std::wstring& appServiceName,
                                     const std::wstring& packageFamilyName) {
    if (!m_settings->removeProperty(key, kStoreTimeout)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to remove registration. App: %ls/%ls",
                            appServiceName, packageFamilyName);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_registrations.find(key);
    if (entry != m_registrations.end()) {
        unsubscribeAll(entry->first, entry->second);
        m_registrations.erase(entry);
    }
}

void FaskettImpl::subscribeTrigger(const std::wstring& key, const FaskettRegistration& registration,
                                   const std::wstring& name) {
    subscribe(name, aliasOf(key, name),
              [this, key, appServiceName = registration.appServiceName,
               packageFamilyName = registration.packageFamilyName](std::shared_ptr<Message> message) {
                  return onTriggerMessage(key, appServiceName, packageFamilyName, std::move(message));
              });
}

void FaskettImpl::unsubscribeAll(const std::wstring& key, const FaskettRegistration& registration) {
    for (const std::wstring& name : distinct(registration.triggerMessages)) {
        unsubscribe(aliasOf(key, name));
    }
}

} // namespace Brevant
