#pragma once
// A network list manager with its connection point, and a COM seam that hands
// it out. The runtime's own manager cannot be made to refuse an interface, a
// connection point or an advise, nor be asked to raise an event on demand;
// these tests need exactly that. Every reference taken is counted, so a test
// can see that all were given back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "modules/system/ComAPI.h"
#include "win32/NetworkList.h"

namespace NetworkFakes {

class FakeNetworkList : public INetworkListManager,
                        public IConnectionPointContainer,
                        public IConnectionPoint {
public:
    // Answers set before use.
    bool refuseManager = false;
    bool refuseContainer = false;
    bool noConnectionPoint = false;
    bool refuseAdvise = false;
    std::atomic<HRESULT> internetResult{S_OK};
    std::atomic<bool> internet{false};

    // Raises ConnectivityChanged on the advised sink, as the runtime would on
    // one of its threads; false when none is advised.
    bool fire() {
        std::lock_guard lock(m_sinkMutex);
        if (m_sink == nullptr) {
            return false;
        }
        m_sink->ConnectivityChanged(NLM_CONNECTIVITY_DISCONNECTED);
        return true;
    }
    bool waitAdvised(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_sinkMutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_advises > 0; });
    }
    int advises() {
        std::lock_guard lock(m_sinkMutex);
        return m_advises;
    }
    int unadvises() {
        std::lock_guard lock(m_sinkMutex);
        return m_unadvises;
    }
    // References held by others than the test's own.
    long outstanding() const { return m_references.load() - 1; }

    // IUnknown, shared by the three interfaces.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *object = static_cast<INetworkListManager*>(this);
        } else if (IsEqualIID(iid, IID_INetworkListManager) && !refuseManager) {
            *object = static_cast<INetworkListManager*>(this);
        } else if (IsEqualIID(iid, IID_IConnectionPointContainer) && !refuseContainer) {
            *object = static_cast<IConnectionPointContainer*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_references; }

    // IDispatch and the manager: only the Internet question is answered.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, tagDISPPARAMS*, VARIANT*, tagEXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK, IEnumNetworks**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* connected) override {
        const HRESULT result = internetResult.load();
        if (SUCCEEDED(result)) {
            *connected = internet.load() ? VARIANT_TRUE : VARIANT_FALSE;
        }
        return result;
    }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ClearSimulatedProfileInfo() override { return E_NOTIMPL; }

    // The container.
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        *point = nullptr;
        if (noConnectionPoint || !IsEqualIID(iid, IID_INetworkListManagerEvents)) {
            return CONNECT_E_NOCONNECTION;
        }
        *point = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }

    // The connection point: one sink at a time, called under the sink mutex,
    // so no event reaches a sink once Unadvise has returned.
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        if (refuseAdvise) {
            return CONNECT_E_CANNOTCONNECT;
        }
        INetworkListManagerEvents* events = nullptr;
        if (FAILED(sink->QueryInterface(IID_INetworkListManagerEvents, reinterpret_cast<void**>(&events)))) {
            return CONNECT_E_CANNOTCONNECT;
        }
        std::lock_guard lock(m_sinkMutex);
        m_sink = events;
        ++m_advises;
        *cookie = 0x51u;
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        std::lock_guard lock(m_sinkMutex);
        if (cookie != 0x51u || m_sink == nullptr) {
            return CONNECT_E_NOCONNECTION;
        }
        m_sink = nullptr;
        ++m_unadvises;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

private:
    std::atomic<long> m_references{1};
    std::mutex m_sinkMutex;
    std::condition_variable m_changed;
    INetworkListManagerEvents* m_sink = nullptr;
    int m_advises = 0;
    int m_unadvises = 0;
};

// Enters the apartment for real unless told to answer otherwise; creates the
// fake manager, or fails as told.
class FakeCom : public Vek::ComAPI {
public:
    explicit FakeCom(FakeNetworkList& list) : m_list(list) {}

    // Answered in place of a real entry when not S_OK.
    std::atomic<HRESULT> initializeResult{S_OK};
    std::atomic<HRESULT> createResult{S_OK};
    std::atomic<int> creations{0};

    HRESULT initialize(Brevant::Analytics::internal::CComInitializer& holder, DWORD apartment) override {
        const HRESULT forced = initializeResult.load();
        return forced != S_OK ? forced : Vek::ComAPI::initialize(holder, apartment);
    }
    HRESULT createInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID iid, void** object) override {
        ++creations;
        *object = nullptr;
        if (!IsEqualCLSID(clsid, CLSID_NetworkListManager)) {
            return REGDB_E_CLASSNOTREG;
        }
        const HRESULT result = createResult.load();
        if (FAILED(result)) {
            return result;
        }
        return m_list.QueryInterface(iid, object);
    }

private:
    FakeNetworkList& m_list;
};

} // namespace NetworkFakes
