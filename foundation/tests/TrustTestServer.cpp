// Test COM class server: serves one object for whatever class it is
// registered under, through a classic class factory and through the maker's
// secure class factory. The object answers 42 at its fourth slot.
#include <atomic>

#include "TrustTestServer.h"
#include "foundation/CodeTrust.h"

namespace {

class TestObject final : public ITrustTestObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (iid != IID_IUnknown) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    DWORD STDMETHODCALLTYPE Answer() override { return 42; }

private:
    std::atomic<ULONG> m_refs{1};
};

HRESULT create(REFIID iid, void** object) {
    auto* created = new TestObject;
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
}

class ClassicFactory final : public IClassFactory {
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
        return outer != nullptr ? CLASS_E_NOAGGREGATION : create(iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class SecureFactory final : public IQvClassFactory {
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
        return create(iid, object);
    }
};

ClassicFactory g_classic;
SecureFactory g_secure;

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID iid,
                                                                            void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid == IID_IClassFactory || iid == IID_IUnknown) {
        *object = static_cast<IClassFactory*>(&g_classic);
        return S_OK;
    }
    if (iid == IID_IQvClassFactory || iid == IID_IQvClassFactory_PreComponentization) {
        *object = static_cast<IQvClassFactory*>(&g_secure);
        return S_OK;
    }
    return E_NOINTERFACE;
}
