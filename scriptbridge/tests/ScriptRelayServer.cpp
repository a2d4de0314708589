// ScriptRelay.dll: a test COM server with one late-bound class, for the tests
// of the script host. Its object answers two methods through IDispatch:
//   Echo(value)            the value back, as Invoke received it
//   TypeOf(value)          the value's VARIANT type, a number
//   CallLater(fn, text)    returns at once; a thread of the multithreaded
//                          apartment fetches `fn` from the global interface
//                          table and calls it with `text`, as a bus
//                          callback reaches a script
// The object joins its threads when it goes.
#include <mutex>
#include <thread>
#include <vector>

#include "testing/TestClassFactory.h"
#include "win32/Com.h"
#include "win32/Strings.h"

namespace {

constexpr DISPID kEcho = 1;
constexpr DISPID kCallLater = 2;
constexpr DISPID kTypeOf = 3;

class Relay final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            AddRef();
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // When the count reaches zero the object deletes itself, and its destructor joins every
    // CallLater thread, so the last Release blocks until all queued callbacks have run.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // A count of zero tells the caller there is no type information, so each name must be resolved
    // through GetIDsOfNames.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Only one name per call is accepted, so requests for named arguments fail with E_INVALIDARG;
    // matching is exact and case-sensitive.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr || count != 1) {
            return E_INVALIDARG;
        }
        const std::wstring name = names[0];
        if (name == L"Echo") {
            *ids = kEcho;
        } else if (name == L"CallLater") {
            *ids = kCallLater;
        } else if (name == L"TypeOf") {
            *ids = kTypeOf;
        } else {
            *ids = DISPID_UNKNOWN;
            // The host turns this into the script error "no such method (0x80020006)".
            return DISP_E_UNKNOWNNAME;
        }
        return S_OK;
    }
    // Flags and named arguments are ignored, so a property get on any of the three ids runs the
    // method. Arguments sit in rgvarg in reverse order.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT* argumentError) override {
        if (params == nullptr) {
            return E_INVALIDARG;
        }
        switch (member) {
        case kEcho:
            if (params->cArgs != 1) {
                return DISP_E_BADPARAMCOUNT;
            }
            // VariantCopy makes the caller the owner of its own copy of the value. When no result
            // is wanted, the value is not copied and the call still succeeds.
            return result != nullptr ? VariantCopy(result, &params->rgvarg[0]) : S_OK;
        case kTypeOf:
            if (params->cArgs != 1) {
                return DISP_E_BADPARAMCOUNT;
            }
            if (result != nullptr) {
                VariantInit(result);
                result->vt = VT_I4;
                // The VARTYPE is returned as a number: a string gives 8, a 32-bit integer 3, a
                // boolean 11, null 1 and empty 0.
                result->lVal = params->rgvarg[0].vt;
            }
            return S_OK;
        case kCallLater: {
            if (params->cArgs != 2) {
                return DISP_E_BADPARAMCOUNT;
            }
            // Because arguments are reversed, CallLater(fn, text) puts fn at index 1 and text at
            // index 0.
            const VARIANT& function = params->rgvarg[1];
            const VARIANT& text = params->rgvarg[0];
            if (function.vt != VT_DISPATCH || function.pdispVal == nullptr) {
                *argumentError = 0;
                return DISP_E_TYPEMISMATCH;
            }
            if (text.vt != VT_BSTR) {
                *argumentError = 1;
                return DISP_E_TYPEMISMATCH;
            }
            return callLater(function.pdispVal, text.bstrVal);
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    ~Relay() {
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }

    // Registering fn in the global interface table lets a thread of the multithreaded apartment
    // fetch a proxy to it. The call then waits to run on the script's thread until that thread
    // pumps. The BSTR is copied because the caller's argument is gone once Invoke returns. The new
    // thread takes over the table pointer, the cookie and the copy, and releases each of them.
    HRESULT callLater(IDispatch* function, BSTR text) {
        IGlobalInterfaceTable* table = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table));
        if (FAILED(hr)) {
            return hr;
        }
        DWORD cookie = 0;
        hr = table->RegisterInterfaceInGlobal(function, IID_IDispatch, &cookie);
        if (FAILED(hr)) {
            table->Release();
            return hr;
        }
        BSTR copy = SysAllocStringLen(text, SysStringLen(text));
        m_threads.emplace_back([table, cookie, copy] {
            (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IDispatch* proxy = nullptr;
            if (SUCCEEDED(
                    table->GetInterfaceFromGlobal(cookie, IID_IDispatch, reinterpret_cast<void**>(&proxy)))) {
                VARIANT argument;
                VariantInit(&argument);
                argument.vt = VT_BSTR;
                argument.bstrVal = copy;
                // The fields are one positional argument, the BSTR copy, and no named arguments.
                DISPPARAMS params{&argument, nullptr, 1, 0};
                VARIANT result;
                VariantInit(&result);
                (void)proxy->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                                    nullptr);
                VariantClear(&result);
                proxy->Release();
            }
            SysFreeString(copy);
            (void)table->RevokeInterfaceFromGlobal(cookie);
            table->Release();
            CoUninitialize();
        });
        return S_OK;
    }

    ULONG m_refs = 0; // the script's apartment only
    // One thread is added per CallLater, and none is joined before the destructor runs.
    std::vector<std::thread> m_threads;
};

// The object starts at one reference, so a failed QueryInterface's Release deletes it. On success,
// the reference handed out is the only one left.
HRESULT createRelay(REFIID iid, void** object) {
    auto* relay = new Relay;
    relay->AddRef();
    const HRESULT hr = relay->QueryInterface(iid, object);
    relay->Release();
    return hr;
}

} // namespace

// The requested class id is ignored. Every request is passed to Testing::getClassObject with
// createRelay as the maker.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID iid,
                                                                            void** object) {
    return Testing::getClassObject<createRelay>(iid, object);
}
