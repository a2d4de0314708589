// A library that carries a type library (typelib/TypeLibProbe.json) and
// makes objects of its dual interface, whose IDispatch part the small ATL
// serves from the registered library. The tests load it with dlopen.
#include <cwchar>
#include <string>

#include "TypeLibProbe.h"
#include "win32/Atl.h"

namespace {

// The members in the library's order, after IDispatch's slots.
struct ITypeLibProbe : public IDispatch {
    // The order fixes the vtable. IUnknown's three slots and IDispatch's four come first, so Echo
    // takes slot 7 and Split, the sixth member, takes slot 12. That is the offset the tests read
    // back from the type library.
    virtual HRESULT STDMETHODCALLTYPE Echo(VARIANT value, VARIANT* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Scale(double x, SHORT factor, ULONGLONG big, VARIANT_BOOL on,
                                            double* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Concat(BSTR a, BSTR b, BSTR* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fail(LONG hr) = 0;
    virtual HRESULT STDMETHODCALLTYPE Split(LONG value, LONG* high, LONG* low) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE Digits(VARIANT a, VARIANT b, VARIANT c, VARIANT d, VARIANT e,
                                             ULONG* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Self(IDispatch** self) = 0;
};

// IDispatchImpl answers the IDispatch calls from ITypeLibProbe's type information in the
// registered library, version 1.2. The COM map serves both interfaces from this one object.
class Probe : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
              public ATL::IDispatchImpl<ITypeLibProbe, &IID_ITypeLibProbe, &LIBID_TypeLibProbeLib, 1, 2> {
public:
    BEGIN_COM_MAP(Probe)
    COM_INTERFACE_ENTRY_IID(IID_ITypeLibProbe, ITypeLibProbe)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Echo(VARIANT value, VARIANT* result) override {
        // VariantCopy clears its destination first, so the out VARIANT is initialised before it,
        // whatever the caller left there.
        VariantInit(result);
        return VariantCopy(result, &value);
    }
    // The sum is formed in 64 bits so it cannot overflow, then cut back to LONG: 0x7FFFFFFF + 1
    // becomes -2147483648.
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        *sum = static_cast<LONG>(static_cast<int64_t>(a) + b);
        return S_OK;
    }
    // Only VARIANT_TRUE counts as on; any other value negates. With 1.5, 2, 10 and on the result
    // is (1.5 × 2 + 10) × 1 = 13; with off it is -13.
    HRESULT STDMETHODCALLTYPE Scale(double x, SHORT factor, ULONGLONG big, VARIANT_BOOL on,
                                    double* result) override {
        *result = (x * factor + static_cast<double>(big)) * (on == VARIANT_TRUE ? 1 : -1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Concat(BSTR a, BSTR b, BSTR* result) override {
        // Both lengths come from SysStringLen, so embedded NULs are kept; the new BSTR belongs to
        // the caller.
        const std::wstring joined = std::wstring(a, SysStringLen(a)) + std::wstring(b, SysStringLen(b));
        *result = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
        return *result != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Hands back whatever HRESULT it is given, so a test sees how Invoke reports a failing code or
    // a success code from a member.
    HRESULT STDMETHODCALLTYPE Fail(LONG hr) override { return hr; }
    // low is [in, out], so its old value moves up into the thousands. With value 1234 and low 7,
    // high becomes 12 and low becomes 7 × 1000 + 34 = 7034.
    HRESULT STDMETHODCALLTYPE Split(LONG value, LONG* high, LONG* low) override {
        *high = value / 100;
        *low = *low * 1000 + value % 100;
        return S_OK;
    }
    // Each call hands out a fresh copy of m_name that the caller frees.
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
        *name = SysAllocStringLen(m_name.data(), static_cast<UINT>(m_name.size()));
        return S_OK;
    }
    // The copy is taken by length, so embedded NULs are kept.
    HRESULT STDMETHODCALLTYPE put_Name(BSTR name) override {
        m_name.assign(name, SysStringLen(name));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Digits(VARIANT a, VARIANT b, VARIANT c, VARIANT d, VARIANT e,
                                     ULONG* result) override {
        // Each VT_I4 argument adds its last digit and any other type adds a 0, in the order a to
        // e. So 1, 2, 3, 4, 5 give 12345, and 9, a string, empty, a double, 7 give 90007.
        ULONG value = 0;
        for (const VARIANT* v : {&a, &b, &c, &d, &e}) {
            value = value * 10 + (v->vt == VT_I4 ? static_cast<ULONG>(v->lVal % 10) : 0);
        }
        *result = value;
        return S_OK;
    }
    // The cast picks ITypeLibProbe's IDispatch base. The AddRef gives the out pointer its own
    // reference for the caller to release.
    HRESULT STDMETHODCALLTYPE Self(IDispatch** self) override {
        *self = static_cast<ITypeLibProbe*>(this);
        AddRef();
        return S_OK;
    }

private:
    std::wstring m_name = L"probe";
};

} // namespace

// A new probe object answering `iid`, with one reference for the caller.
extern "C" __attribute__((visibility("default"))) HRESULT TypeLibProbeCreate(REFIID iid, void** object) {
    // No outer object is passed, so the probe is not aggregated; the new object is queried for
    // iid.
    return ATL::CComCreator<ATL::CComObject<Probe>>::CreateInstance(nullptr, iid, object);
}

// The library's live objects.
extern "C" __attribute__((visibility("default"))) LONG TypeLibProbeLockCount() {
    // The dispatch tests expect this to be zero once their only object is released.
    return ATL::moduleLockCount().load();
}
