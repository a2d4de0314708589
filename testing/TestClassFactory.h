#pragma once
// The class-factory side of a test COM server plug-in: a classic and a secure
// class factory over one creation function, and the DllGetClassObject body
// that hands them out for whatever class the server is registered under.
// Header-only, so each plug-in gets its own static factories.
#include "foundation/CodeTrust.h"
#include "win32/Com.h"

namespace Testing {

// Creates the server's object and queries it for `iid`.
using CreateObjectFunction = HRESULT (*)(REFIID iid, void** object);

template <CreateObjectFunction Create> class ClassicFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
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
        return outer != nullptr ? CLASS_E_NOAGGREGATION : Create(iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

template <CreateObjectFunction Create> class SecureFactory final : public IQvClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        return Create(iid, object);
    }
};

// The body of a test server's DllGetClassObject.
template <CreateObjectFunction Create> HRESULT getClassObject(REFIID iid, void** object) {
    static ClassicFactory<Create> classic;
    static SecureFactory<Create> secure;
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid == IID_IClassFactory || iid == IID_IUnknown) {
        *object = static_cast<IClassFactory*>(&classic);
        return S_OK;
    }
    if (iid == IID_IQvClassFactory || iid == IID_IQvClassFactory_PreComponentization) {
        *object = static_cast<IQvClassFactory*>(&secure);
        return S_OK;
    }
    return E_NOINTERFACE;
}

} // namespace Testing
