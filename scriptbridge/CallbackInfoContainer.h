#pragma once
// The callback registry of one script-bridge engine: script functions are
// kept in the process's global interface table, registered on the script's
// thread, and only their cookies are kept here, by subscription (message
// name, subscription id) and by request (promise id). The worker fetches a
// usable pointer by cookie when it calls back; cookies are revoked when a
// callback is no longer needed.
//
// Threads: the Add operations run on the script's thread, the Get operations
// on the worker, the Delete operations on either. Each table has its own
// mutex, taken for each lookup, insertion or removal and released before any
// call into the interface table; no two are held at once. A walk over a range
// copies the range under the mutex and fetches afterwards.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scriptbridge/GitWrapper.h"
#include "win32/Atl.h"
#include "win32/Com.h"

namespace QvStanwickHookImpl {

struct SubscriptionEntry {
    std::wstring id;
    DWORD cookie = 0;
    // A session subscription's: its function takes only what passed the
    // session filter.
    bool sessionOnly = false;
    // Not subscribed at the bus yet: its function takes nothing that came
    // through the other subscriptions of its name meanwhile.
    bool pending = false;
};

struct RequestEntry {
    DWORD errorCookie = 0;
    DWORD successCookie = 0;
    std::wstring name;
};

using DispatchList = std::vector<ATL::CComPtr<IDispatch>>;

class CCallbackInfoContainer {
public:
    // The marshaller and wrapper the registry uses; null means the process's
    // (processMarshaller, processGitWrapper). Asks the marshaller to
    // initialise the wrapper (the result is not used).
    explicit CCallbackInfoContainer(std::shared_ptr<CMarshaller> marshaller = nullptr,
                                    std::shared_ptr<CGitWrapper> wrapper = nullptr);
    // Empties the tables without revoking anything: the engine revokes first.
    virtual ~CCallbackInfoContainer();
    CCallbackInfoContainer(const CCallbackInfoContainer&) = delete;
    CCallbackInfoContainer& operator=(const CCallbackInfoContainer&) = delete;

    // Registers `callback`, keeps its cookie under `name` and returns the
    // subscription id (name, "_", the cookie in decimal). A `pending` one is
    // left out of the walks by name until ActivateSubscribeCallbackInfo.
    virtual HRESULT AddSubscribeCallbackInfo(const std::wstring& name,
                                             const ATL::CComPtr<IDispatch>& callback,
                                             std::wstring& subscriptionId, bool sessionOnly = false,
                                             bool pending = false);
    // A pending subscription is subscribed now; E_FAIL for an unknown id.
    virtual HRESULT ActivateSubscribeCallbackInfo(const std::wstring& subscriptionId);
    // The callbacks of every subscription of `name` that is not pending, in
    // the order they were added, those of session subscriptions only
    // `withSessionOnly`; stops at the first fetch that fails. E_FAIL when
    // none came.
    virtual HRESULT GetSubscribeCallbackDispFromMsgName(const std::wstring& name, DispatchList& callbacks,
                                                        bool withSessionOnly = true);
    // The callback of one subscription; E_FAIL when none came.
    virtual HRESULT GetSubscribeCallbackDispFromId(const std::wstring& subscriptionId,
                                                   DispatchList& callbacks);
    // Revokes and removes one subscription (the others of its name stay).
    virtual HRESULT DeleteSubscribeCallbackInfo(const std::wstring& subscriptionId);
    // Revokes every subscription's callback and empties both tables; 0.
    virtual HRESULT DeleteAllSubscribeCallbackInfo();
    // Registers both callbacks and keeps them under `promiseId`; when the
    // error callback cannot be registered the success callback is revoked.
    virtual HRESULT
    AddRequestCallbackInfo(const std::wstring& name, const std::wstring& promiseId,
                           const std::pair<ATL::CComPtr<IDispatch>, ATL::CComPtr<IDispatch>>& callbacks);
    // The "success" callback, or for any other key the error callback, of a
    // request of `name`.
    virtual HRESULT GetRequestSuccessOrErrorCallback(const std::wstring& name, const std::wstring& promiseId,
                                                     const std::wstring& key,
                                                     ATL::CComPtr<IDispatch>& callback);
    // Revokes both callbacks and removes the request; the error callback's
    // revocation gives the result.
    virtual HRESULT DeleteRequestCallbackInfo(const std::wstring& promiseId);
    // Revokes every request's callbacks and empties the table; the last
    // revocation gives the result.
    virtual HRESULT DeleteAllRequestCallbackInfo();

    virtual HRESULT RegisterIndividualCallbackWithGit(const ATL::CComPtr<IDispatch>& callback,
                                                      CMarshaller* marshaller, DWORD& cookie);
    virtual HRESULT GetIndividualCallbackFromGit(DWORD cookie, CMarshaller* marshaller,
                                                 ATL::CComPtr<IDispatch>& callback);
    virtual HRESULT RevokeIndividualCallbackFromGit(DWORD cookie, CMarshaller* marshaller);
    virtual std::wstring MakeSubscriptionId(const std::wstring& name, DWORD cookie);

private:
    // The message name of a subscription id; false for an unknown id.
    bool nameOf(const std::wstring& subscriptionId, std::wstring& name);
    // Fetches the callbacks of `entries` in order into `callbacks`, stopping
    // at the first failure.
    void fetchAll(const std::vector<SubscriptionEntry>& entries, DispatchList& callbacks);
    // Revokes both cookies of a request (logging each failure); the error
    // cookie's result.
    HRESULT revokeRequest(const RequestEntry& entry);

    const std::shared_ptr<CMarshaller> m_marshaller;
    const std::shared_ptr<CGitWrapper> m_wrapper;

    std::mutex m_subscriptionsMutex;
    std::multimap<std::wstring, SubscriptionEntry> m_subscriptions; // under m_subscriptionsMutex
    std::mutex m_indexMutex;
    std::unordered_map<std::wstring, std::wstring> m_index; // under m_indexMutex
    std::mutex m_requestsMutex;
    std::map<std::wstring, RequestEntry> m_requests; // under m_requestsMutex
};

} // namespace QvStanwickHookImpl
