/*
 * Each forwarding method hands one lambda to forward, which either calls the held manager with the
 * caller's arguments or, once the manager has been let go, returns E_POINTER without calling it,
 * so out-parameters such as `connected` or `network` are then left unwritten. release and forward
 * meet only on m_mutex, which guards the pointer and not the calls.
 */
#include "modules/system/NLMWrapper.h"

namespace Vek {

// No AddRef here: the caller's reference becomes the wrapper's, and release or the destructor
// gives it back.
NLMWrapper::NLMWrapper(INetworkListManager* manager) : m_manager(manager) {}

NLMWrapper::~NLMWrapper() {
    release();
}

template <typename Call> HRESULT NLMWrapper::forward(Call&& call) {
    // The pointer is copied and AddRef'd while the lock is held, so a release that runs right
    // after the unlock cannot drop the last reference while this call still uses the manager.
    INetworkListManager* manager = nullptr;
    {
        std::lock_guard lock(m_mutex);
        manager = m_manager;
        if (manager == nullptr) {
            return E_POINTER;
        }
        manager->AddRef();
    }
    // Called outside the lock, so a long COM call does not hold up release or other callers; the
    // Release below balances the AddRef above.
    const HRESULT result = call(manager);
    manager->Release();
    return result;
}

HRESULT NLMWrapper::clearSimulatedProfileInfo() {
    return forward([](INetworkListManager* m) { return m->ClearSimulatedProfileInfo(); });
}

HRESULT NLMWrapper::getConnectivity(NLM_CONNECTIVITY* connectivity) {
    return forward([&](INetworkListManager* m) { return m->GetConnectivity(connectivity); });
}

HRESULT NLMWrapper::getNetwork(GUID networkId, INetwork** network) {
    return forward([&](INetworkListManager* m) { return m->GetNetwork(networkId, network); });
}

HRESULT NLMWrapper::getNetworkConnection(GUID connectionId, INetworkConnection** connection) {
    return forward([&](INetworkListManager* m) { return m->GetNetworkConnection(connectionId, connection); });
}

HRESULT NLMWrapper::getNetworkConnections(IEnumNetworkConnections** connections) {
    return forward([&](INetworkListManager* m) { return m->GetNetworkConnections(connections); });
}

HRESULT NLMWrapper::getNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** networks) {
    return forward([&](INetworkListManager* m) { return m->GetNetworks(flags, networks); });
}

HRESULT NLMWrapper::setSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO* profile) {
    return forward([&](INetworkListManager* m) { return m->SetSimulatedProfileInfo(profile); });
}

HRESULT NLMWrapper::isConnected(VARIANT_BOOL* connected) {
    return forward([&](INetworkListManager* m) { return m->get_IsConnected(connected); });
}

HRESULT NLMWrapper::isConnectedToInternet(VARIANT_BOOL* connected) {
    return forward([&](INetworkListManager* m) { return m->get_IsConnectedToInternet(connected); });
}

HRESULT NLMWrapper::getIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) {
    return forward([&](INetworkListManager* m) { return m->GetIDsOfNames(iid, names, count, locale, ids); });
}

HRESULT NLMWrapper::getTypeInfo(UINT index, LCID locale, ITypeInfo** info) {
    return forward([&](INetworkListManager* m) { return m->GetTypeInfo(index, locale, info); });
}

HRESULT NLMWrapper::getTypeInfoCount(UINT* count) {
    return forward([&](INetworkListManager* m) { return m->GetTypeInfoCount(count); });
}

HRESULT NLMWrapper::invoke(DISPID member, REFIID iid, LCID locale, WORD flags, tagDISPPARAMS* params,
                           VARIANT* result, tagEXCEPINFO* exception, UINT* argumentError) {
    return forward([&](INetworkListManager* m) {
        return m->Invoke(member, iid, locale, flags, params, result, exception, argumentError);
    });
}

HRESULT NLMWrapper::queryInterface(REFIID iid, void** object) {
    return forward([&](INetworkListManager* m) { return m->QueryInterface(iid, object); });
}

// Nulling the pointer under the lock first makes a second release, or the destructor after an
// explicit release, find null and do nothing.
void NLMWrapper::release() {
    INetworkListManager* manager = nullptr;
    {
        std::lock_guard lock(m_mutex);
        manager = m_manager;
        m_manager = nullptr;
    }
    // Released outside the lock, so a final Release that runs the manager's teardown does not
    // happen while m_mutex is held.
    if (manager != nullptr) {
        manager->Release();
    }
}

} // namespace Vek
