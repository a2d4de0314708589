// The process's global interface table: cookies to stubs (Apartments.h).
// An entry holds its stub; proxies made from it share that stub, so the
// object's reference goes home once the entry is revoked and the last proxy
// released. Cookies count up in steps of 256 from 256, skip 0 and those
// still in use.
#include <map>
#include <memory>
#include <mutex>

#include "com/Apartments.h"
#include "com/ComBuiltIns.h"

namespace Platform::Com {
namespace {

// The one table is a member of its class object (a singleton factory),
// which the built-in classes keep for the life of the process: it is never
// destroyed, since entries may be revoked while the process exits, and its
// count is the runtime's lock count.
class GlobalInterfaceTable : public IGlobalInterfaceTable,
                             public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                             public ATL::CComCoClass<GlobalInterfaceTable, &CLSID_StdGlobalInterfaceTable> {
public:
    DECLARE_CLASSFACTORY_SINGLETON(GlobalInterfaceTable)

    BEGIN_COM_MAP(GlobalInterfaceTable)
    COM_INTERFACE_ENTRY_IID(IID_IGlobalInterfaceTable, IGlobalInterfaceTable)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID iid,
                                                        DWORD* cookie) override {
        if (cookie == nullptr) {
            return E_INVALIDARG;
        }
        *cookie = 0;
        if (object == nullptr) {
            return E_INVALIDARG;
        }
        try {
            const std::shared_ptr<Apartment> apartment = current();
            if (!apartment) {
                return CO_E_NOTINITIALIZED;
            }
            // A proxy is registered as the object it stands for.
            std::shared_ptr<Stub> stub = stubOf(object);
            if (!stub) {
                void* asked = nullptr;
                if (const HRESULT hr = object->QueryInterface(iid, &asked); FAILED(hr) || asked == nullptr) {
                    return FAILED(hr) ? hr : E_NOINTERFACE;
                }
                stub = Stub::make(apartment, static_cast<IUnknown*>(asked), iid);
                if (!stub) {
                    static_cast<IUnknown*>(asked)->Release();
                    return E_OUTOFMEMORY;
                }
            }
            const std::lock_guard<std::mutex> guard(m_mutex);
            DWORD next = m_next;
            while (next == 0 || m_entries.count(next) != 0) {
                next += 256;
            }
            m_entries.emplace(next, std::move(stub));
            m_next = next + 256;
            *cookie = next;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) override {
        try {
            if (!current()) {
                return CO_E_NOTINITIALIZED;
            }
            std::shared_ptr<Stub> revoked;
            {
                const std::lock_guard<std::mutex> guard(m_mutex);
                const auto found = m_entries.find(cookie);
                if (found == m_entries.end()) {
                    return E_INVALIDARG;
                }
                revoked = std::move(found->second);
                m_entries.erase(found);
            }
            return S_OK; // the last owner of the stub sends the reference home
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_INVALIDARG;
        }
        *object = nullptr;
        try {
            const std::shared_ptr<Apartment> apartment = current();
            if (!apartment) {
                return CO_E_NOTINITIALIZED;
            }
            std::shared_ptr<Stub> stub;
            {
                const std::lock_guard<std::mutex> guard(m_mutex);
                const auto found = m_entries.find(cookie);
                if (found == m_entries.end()) {
                    return E_INVALIDARG;
                }
                stub = found->second;
            }
            const std::shared_ptr<Apartment>& home = stub->home();
            if (home->isDisconnected()) {
                return RPC_E_DISCONNECTED;
            }
            const bool proxied = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch);
            if (home == apartment || (!home->sta() && !proxied)) {
                IUnknown* real = stub->acquire();
                if (real == nullptr) {
                    return RPC_E_DISCONNECTED;
                }
                const HRESULT hr = real->QueryInterface(iid, object);
                real->Release();
                return hr;
            }
            if (!proxied) {
                return E_NOINTERFACE;
            }
            if (IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(stub->iid(), IID_IDispatch)) {
                // Asked for more than was registered: the object decides at home.
                IUnknown* proxy = makeProxy(stub, IID_IUnknown);
                if (proxy == nullptr) {
                    return E_OUTOFMEMORY;
                }
                const HRESULT hr = proxy->QueryInterface(IID_IDispatch, object);
                proxy->Release();
                return hr;
            }
            IUnknown* proxy = makeProxy(stub, iid);
            if (proxy == nullptr) {
                return E_OUTOFMEMORY;
            }
            *object = proxy;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

private:
    std::mutex m_mutex;
    std::map<DWORD, std::shared_ptr<Stub>> m_entries; // under m_mutex
    DWORD m_next = 256;                               // under m_mutex
};

const BuiltInClass g_globalInterfaceTableClass(OBJECT_ENTRY(CLSID_StdGlobalInterfaceTable,
                                                            GlobalInterfaceTable));

} // namespace

} // namespace Platform::Com
