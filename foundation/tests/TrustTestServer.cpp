// Test COM class server: serves one object for whatever class it is
// registered under, through a classic class factory and through the maker's
// secure class factory. The object answers 42 at its fourth slot.
#include <atomic>

#include "TrustTestServer.h"
#include "foundation/CodeTrust.h"
#include "testing/TestClassFactory.h"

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

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID iid,
                                                                            void** object) {
    return Testing::getClassObject<create>(iid, object);
}
