#pragma once
// The classes and type libraries the runtime answers itself: activation
// finds the classes before it looks for a registration, in any apartment,
// with no server to load; LoadRegTypeLib finds the libraries before it looks
// for a registration, as those Windows registers itself.
#include <memory>
#include <new>

#include "com/TypeLibFormat.h"
#include "win32/Com.h"

namespace Platform::Com {

// The class object of a built-in class (it lives as long as the process and
// ignores its reference count), or null.
IClassFactory* builtInClassFactory(REFCLSID clsid) noexcept;

// The built-in type library `libid` when its version answers a request for
// major.minor (the same major, a minor at least `minor`), else null.
std::shared_ptr<const TypeLib::Library> builtInTypeLibrary(REFGUID libid, WORD major, WORD minor);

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

// The type library of the logon events (LIBID_SensEvents,
// win32/SystemEvents.h).
std::shared_ptr<const TypeLib::Library> sensEventsTypeLibrary();

} // namespace Platform::Desktop

namespace Platform::Network {

// The class object of CLSID_NetworkListManager.
IClassFactory* managerFactory() noexcept;

} // namespace Platform::Network
