#pragma once
// Owns one reference on a network list manager and forwards to it. The
// network monitor's thread releases it when it ends while bus threads may
// still ask it through the network API, so each call takes its own reference
// under the wrapper's mutex and calls outside it; once released, every call
// answers E_POINTER.
#include <mutex>

#include "win32/NetworkList.h"

namespace Vek {

class NLMWrapper {
public:
    // Takes over the caller's reference on `manager` (may be null).
    explicit NLMWrapper(INetworkListManager* manager);
    // Releases the interface when one is still held.
    virtual ~NLMWrapper();
    NLMWrapper(const NLMWrapper&) = delete;
    NLMWrapper& operator=(const NLMWrapper&) = delete;

    virtual HRESULT clearSimulatedProfileInfo();
    virtual HRESULT getConnectivity(NLM_CONNECTIVITY* connectivity);
    virtual HRESULT getNetwork(GUID networkId, INetwork** network);
    virtual HRESULT getNetworkConnection(GUID connectionId, INetworkConnection** connection);
    virtual HRESULT getNetworkConnections(IEnumNetworkConnections** connections);
    virtual HRESULT getNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** networks);
    virtual HRESULT setSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO* profile);
    virtual HRESULT isConnected(VARIANT_BOOL* connected);
    virtual HRESULT isConnectedToInternet(VARIANT_BOOL* connected);
    virtual HRESULT getIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids);
    virtual HRESULT getTypeInfo(UINT index, LCID locale, ITypeInfo** info);
    virtual HRESULT getTypeInfoCount(UINT* count);
    virtual HRESULT invoke(DISPID member, REFIID iid, LCID locale, WORD flags, tagDISPPARAMS* params,
                           VARIANT* result, tagEXCEPINFO* exception, UINT* argumentError);
    virtual HRESULT queryInterface(REFIID iid, void** object);
    // Releases the interface and forgets it; nothing when none is held.
    virtual void release();

private:
    template <typename Call> HRESULT forward(Call&& call);

    std::mutex m_mutex;
    INetworkListManager* m_manager = nullptr;
};

} // namespace Vek
