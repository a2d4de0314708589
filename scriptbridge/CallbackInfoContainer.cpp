/*
 * Keeps scripting callbacks (IDispatch) registered in a global interface table through a
 * CMarshaller, storing only the cookies the table returns. Subscriptions are held in a map keyed
 * by message name, with several entries per name, each holding an id, a cookie, a sessionOnly flag
 * and a pending flag. An index maps each subscription id back to its name. Requests are kept per
 * promise id with a success cookie and an error cookie. Each map has its own mutex, and methods
 * copy entries out under the lock and call the marshaller with no lock held.
 */
#include "scriptbridge/CallbackInfoContainer.h"

#include "diagnostics/Logging.h"
#include "scriptbridge/HResultText.h"

namespace QvStanwickHookImpl {
namespace {

constexpr const wchar_t* kLogSource = L"Orrimel";

// A process-wide instance held without ownership.
template <class T> std::shared_ptr<T> unowned(T& instance) {
    // The no-op deleter means the shared_ptr never deletes the process-wide instance, which lets
    // it sit in the same member type as injected, owned collaborators.
    return std::shared_ptr<T>(&instance, [](T*) {});
}

} // namespace

// A null argument falls back to the process-wide marshaller or wrapper. The marshaller is
// initialised with the wrapper here, and a failure of that call is not reported.
CCallbackInfoContainer::CCallbackInfoContainer(std::shared_ptr<CMarshaller> marshaller,
                                               std::shared_ptr<CGitWrapper> wrapper)
    : m_marshaller(marshaller ? std::move(marshaller) : unowned(processMarshaller())),
      m_wrapper(wrapper ? std::move(wrapper) : unowned(processGitWrapper())) {
    (void)m_marshaller->Initialize(m_wrapper.get());
}

// Each map is emptied under its own mutex, one lock at a time, so no two locks are held together.
// The stored cookies are dropped without any call to the marshaller.
CCallbackInfoContainer::~CCallbackInfoContainer() {
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        m_subscriptions.clear();
    }
    {
        const std::lock_guard<std::mutex> guard(m_indexMutex);
        m_index.clear();
    }
    const std::lock_guard<std::mutex> guard(m_requestsMutex);
    m_requests.clear();
}

// Every table operation goes through the given marshaller with this container's wrapper. A null
// marshaller is logged and gives E_POINTER; on success the marshaller writes the new cookie into
// cookie.
HRESULT CCallbackInfoContainer::RegisterIndividualCallbackWithGit(const ATL::CComPtr<IDispatch>& callback,
                                                                  CMarshaller* marshaller, DWORD& cookie) {
    if (marshaller == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid pMarshallerObj");
        return E_POINTER;
    }
    const HRESULT hr = marshaller->RegisterInterface(callback, m_wrapper.get(), cookie);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to register the callback with GIT. %s",
                            HResultText(hr));
    }
    return hr;
}

// Same null check and logging as registration; callback receives the interface stored under
// cookie.
HRESULT CCallbackInfoContainer::GetIndividualCallbackFromGit(DWORD cookie, CMarshaller* marshaller,
                                                             ATL::CComPtr<IDispatch>& callback) {
    if (marshaller == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid pMarshallerObj");
        return E_POINTER;
    }
    const HRESULT hr = marshaller->GetInterface(cookie, m_wrapper.get(), callback);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get the callback from GIT. %s",
                            HResultText(hr));
    }
    return hr;
}

// Removes the interface stored under cookie from the table only; entries in this container's maps
// are left to the caller.
HRESULT CCallbackInfoContainer::RevokeIndividualCallbackFromGit(DWORD cookie, CMarshaller* marshaller) {
    if (marshaller == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid pMarshallerObj");
        return E_POINTER;
    }
    const HRESULT hr = marshaller->RevokeInterface(cookie, m_wrapper.get());
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to remove the callback from GIT. %s",
                            HResultText(hr));
    }
    return hr;
}

// Builds the subscription id from the message name and the cookie: "Tessaril.Ping" with cookie 42
// gives "Tessaril.Ping_42".
std::wstring CCallbackInfoContainer::MakeSubscriptionId(const std::wstring& name, DWORD cookie) {
    return name + L"_" + std::to_wstring(cookie);
}

// The callback is registered before anything is stored, so a failed registration leaves both maps
// unchanged. The id goes into the index before the entry goes into the subscriptions. A pending
// entry is skipped by GetSubscribeCallbackDispFromMsgName until ActivateSubscribeCallbackInfo
// clears its flag.
HRESULT CCallbackInfoContainer::AddSubscribeCallbackInfo(const std::wstring& name,
                                                         const ATL::CComPtr<IDispatch>& callback,
                                                         std::wstring& subscriptionId, bool sessionOnly,
                                                         bool pending) {
    DWORD cookie = 0;
    const HRESULT hr = RegisterIndividualCallbackWithGit(callback, m_marshaller.get(), cookie);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to register the input callback with GIT. %s", HResultText(hr));
        return hr;
    }
    std::wstring id = MakeSubscriptionId(name, cookie);
    {
        const std::lock_guard<std::mutex> guard(m_indexMutex);
        m_index[id] = name;
    }
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        m_subscriptions.emplace(name, SubscriptionEntry{id, cookie, sessionOnly, pending});
    }
    subscriptionId = std::move(id);
    return S_OK;
}

// Looks up the name through the index, then clears pending on the entry with this id among that
// name's entries. An unknown id, or an entry that was already removed, gives E_FAIL.
HRESULT CCallbackInfoContainer::ActivateSubscribeCallbackInfo(const std::wstring& subscriptionId) {
    std::wstring name;
    if (!nameOf(subscriptionId, name)) {
        return E_FAIL;
    }
    const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
    const auto [first, last] = m_subscriptions.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (it->second.id == subscriptionId) {
            it->second.pending = false;
            return S_OK;
        }
    }
    return E_FAIL;
}

// Copies the name out under the index mutex, so callers can take the subscriptions mutex
// afterwards without holding both.
bool CCallbackInfoContainer::nameOf(const std::wstring& subscriptionId, std::wstring& name) {
    const std::lock_guard<std::mutex> guard(m_indexMutex);
    const auto found = m_index.find(subscriptionId);
    if (found == m_index.end()) {
        return false;
    }
    name = found->second;
    return true;
}

// Appends to callbacks without clearing it, and stops at the first cookie the table cannot
// resolve. The callbacks fetched before that cookie are kept, so the caller may receive a partial
// list.
void CCallbackInfoContainer::fetchAll(const std::vector<SubscriptionEntry>& entries,
                                      DispatchList& callbacks) {
    for (const SubscriptionEntry& entry : entries) {
        ATL::CComPtr<IDispatch> callback;
        const HRESULT hr = GetIndividualCallbackFromGit(entry.cookie, m_marshaller.get(), callback);
        if (FAILED(hr)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to get the callback interface from GIT. %s", HResultText(hr));
            return;
        }
        callbacks.push_back(std::move(callback));
    }
}

// An entry is taken when it is not pending and either withSessionOnly is true or the entry is not
// session-only. For example, a session-only entry is skipped when withSessionOnly is false.
// Entries are copied under the lock and resolved after the lock is released.
HRESULT CCallbackInfoContainer::GetSubscribeCallbackDispFromMsgName(const std::wstring& name,
                                                                    DispatchList& callbacks,
                                                                    bool withSessionOnly) {
    std::vector<SubscriptionEntry> entries;
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        const auto [first, last] = m_subscriptions.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (!it->second.pending && (withSessionOnly || !it->second.sessionOnly)) {
                entries.push_back(it->second);
            }
        }
    }
    fetchAll(entries, callbacks);
    // The result looks at the whole list, so callbacks the caller already held also count toward
    // S_OK.
    return callbacks.empty() ? E_FAIL : S_OK;
}

// Resolves the callback of one subscription: the index gives the name, and only the entries under
// that name with this id are fetched.
HRESULT CCallbackInfoContainer::GetSubscribeCallbackDispFromId(const std::wstring& subscriptionId,
                                                               DispatchList& callbacks) {
    std::wstring name;
    if (!nameOf(subscriptionId, name)) {
        return E_FAIL;
    }
    std::vector<SubscriptionEntry> entries;
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        const auto [first, last] = m_subscriptions.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (it->second.id == subscriptionId) {
                entries.push_back(it->second);
            }
        }
    }
    fetchAll(entries, callbacks);
    return callbacks.empty() ? E_FAIL : S_OK;
}

HRESULT CCallbackInfoContainer::DeleteSubscribeCallbackInfo(const std::wstring& subscriptionId) {
    std::wstring name;
    if (!nameOf(subscriptionId, name)) {
        return E_FAIL;
    }
    // Matching entries are copied out so that revocation runs without the subscriptions lock.
    std::vector<SubscriptionEntry> entries;
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        const auto [first, last] = m_subscriptions.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (it->second.id == subscriptionId) {
                entries.push_back(it->second);
            }
        }
    }
    // An entry whose revocation fails counts as not found.
    const SubscriptionEntry* revoked = nullptr;
    for (const SubscriptionEntry& entry : entries) {
        if (SUCCEEDED(RevokeIndividualCallbackFromGit(entry.cookie, m_marshaller.get()))) {
            // The pointer refers into the local vector, which is not changed after this point.
            revoked = &entry;
            break;
        }
    }
    if (revoked == nullptr) {
        return E_FAIL;
    }
    {
        // The lock was released during revocation, so the entry is found again by id and cookie
        // before it is erased. If the entry disappeared in the meantime, nothing is erased here,
        // but the index entry is still removed and S_OK is returned.
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        const auto [first, last] = m_subscriptions.equal_range(name);
        for (auto it = first; it != last; ++it) {
            if (it->second.id == revoked->id && it->second.cookie == revoked->cookie) {
                m_subscriptions.erase(it);
                break;
            }
        }
    }
    const std::lock_guard<std::mutex> guard(m_indexMutex);
    m_index.erase(subscriptionId);
    return S_OK;
}

// Revocation failures are only logged. The method always returns S_OK and empties both maps
// afterwards.
HRESULT CCallbackInfoContainer::DeleteAllSubscribeCallbackInfo() {
    std::vector<std::pair<std::wstring, DWORD>> all;
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        for (const auto& [name, entry] : m_subscriptions) {
            all.emplace_back(name, entry.cookie);
        }
    }
    for (const auto& [name, cookie] : all) {
        if (FAILED(RevokeIndividualCallbackFromGit(cookie, m_marshaller.get()))) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to delete the callback information for %s", name);
        }
    }
    {
        const std::lock_guard<std::mutex> guard(m_subscriptionsMutex);
        m_subscriptions.clear();
    }
    const std::lock_guard<std::mutex> guard(m_indexMutex);
    m_index.clear();
    return S_OK;
}

// Registers the success callback, then the error callback; if the second fails, the first is
// revoked again so the failed call leaves no table entry behind. The entry is stored only after
// both succeed, and it replaces any entry with the same promise id.
HRESULT CCallbackInfoContainer::AddRequestCallbackInfo(
    const std::wstring& name, const std::wstring& promiseId,
    const std::pair<ATL::CComPtr<IDispatch>, ATL::CComPtr<IDispatch>>& callbacks) {
    RequestEntry entry{0, 0, name};
    HRESULT hr = RegisterIndividualCallbackWithGit(callbacks.first, m_marshaller.get(), entry.successCookie);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to register the success callback.");
        return hr;
    }
    hr = RegisterIndividualCallbackWithGit(callbacks.second, m_marshaller.get(), entry.errorCookie);
    if (FAILED(hr)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to register the error callback. Remove the success callback info from GIT.");
        RevokeIndividualCallbackFromGit(entry.successCookie, m_marshaller.get());
        return hr;
    }
    const std::lock_guard<std::mutex> guard(m_requestsMutex);
    m_requests[promiseId] = std::move(entry);
    return S_OK;
}

HRESULT CCallbackInfoContainer::GetRequestSuccessOrErrorCallback(const std::wstring& name,
                                                                 const std::wstring& promiseId,
                                                                 const std::wstring& key,
                                                                 ATL::CComPtr<IDispatch>& callback) {
    DWORD cookie = 0;
    {
        const std::lock_guard<std::mutex> guard(m_requestsMutex);
        const auto found = m_requests.find(promiseId);
        // Both the promise id and the message name must match the stored entry.
        if (found == m_requests.end() || found->second.name != name) {
            return E_FAIL;
        }
        // Only the exact key "success" selects the success cookie; any other key, such as "error",
        // selects the error cookie.
        cookie = key == L"success" ? found->second.successCookie : found->second.errorCookie;
    }
    // A zero cookie gives E_FAIL without asking the table.
    if (cookie == 0) {
        return E_FAIL;
    }
    const HRESULT hr = GetIndividualCallbackFromGit(cookie, m_marshaller.get(), callback);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get callback interface from GIT for the cookie \"%ld\"", cookie);
    }
    return hr;
}

// Tries both revocations even when the first one fails. Only the error callback's result is
// returned, so a failed success revocation shows up in the log alone.
HRESULT CCallbackInfoContainer::revokeRequest(const RequestEntry& entry) {
    if (FAILED(RevokeIndividualCallbackFromGit(entry.successCookie, m_marshaller.get()))) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to delete the success callback interface");
    }
    const HRESULT hr = RevokeIndividualCallbackFromGit(entry.errorCookie, m_marshaller.get());
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to delete the error callback interface");
    }
    return hr;
}

HRESULT CCallbackInfoContainer::DeleteRequestCallbackInfo(const std::wstring& promiseId) {
    RequestEntry entry;
    {
        const std::lock_guard<std::mutex> guard(m_requestsMutex);
        const auto found = m_requests.find(promiseId);
        if (found == m_requests.end()) {
            return E_FAIL;
        }
        entry = found->second;
    }
    // The entry is revoked outside the lock and erased even when revocation fails; the caller
    // receives that failure.
    const HRESULT hr = revokeRequest(entry);
    const std::lock_guard<std::mutex> guard(m_requestsMutex);
    m_requests.erase(promiseId);
    return hr;
}

HRESULT CCallbackInfoContainer::DeleteAllRequestCallbackInfo() {
    std::vector<RequestEntry> all;
    {
        const std::lock_guard<std::mutex> guard(m_requestsMutex);
        for (const auto& [id, entry] : m_requests) {
            all.push_back(entry);
        }
    }
    HRESULT hr = S_OK;
    for (const RequestEntry& entry : all) {
        // Each entry is revoked in turn, and hr keeps only the last entry's result. An empty map
        // gives S_OK.
        hr = revokeRequest(entry);
    }
    const std::lock_guard<std::mutex> guard(m_requestsMutex);
    m_requests.clear();
    return hr;
}

} // namespace QvStanwickHookImpl
