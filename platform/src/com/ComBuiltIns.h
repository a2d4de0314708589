#pragma once
// The classes the runtime answers itself: activation finds them before it
// looks for a registration, in any apartment, with no server to load.
#include <new>

#include "win32/Com.h"

namespace Platform::Com {

// The class object of a built-in class (it lives as long as the process and
// ignores its reference count), or null.
IClassFactory* builtInClassFactory(REFCLSID clsid) noexcept;

// The class object of a built-in class whose objects are `Object`, made
// with one reference on `Interface`. It lives as long as the process and
// ignores its count.
template <class Object, class Interface> class BuiltInFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* made = new (std::nothrow) Object;
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = made->QueryInterface(iid, object);
        static_cast<Interface*>(made)->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

} // namespace Platform::Com

namespace Platform::Desktop {

// The class objects of CLSID_CEventSystem, CLSID_CEventSubscription and
// CLSID_AppVisibility (win32/SystemEvents.h).
IClassFactory* eventSystemFactory() noexcept;
IClassFactory* eventSubscriptionFactory() noexcept;
IClassFactory* appVisibilityFactory() noexcept;

} // namespace Platform::Desktop

namespace Platform::Network {

// The class object of CLSID_NetworkListManager.
IClassFactory* managerFactory() noexcept;

} // namespace Platform::Network
