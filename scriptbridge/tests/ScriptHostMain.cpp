// tessaril-scripthost SCRIPT.js: a JavaScript host that calls COM objects as
// a script engine of a host application does, for the tests of what scripts
// reach through IDispatch. Not installed.
//
// The script runs on the main thread, in a single-threaded apartment.
//   host.createObject("{CLSID}")         CoCreateInstance, IDispatch asked
//                                        (the server's signature checked as
//                                        activation checks it)
//   host.createTrustedObject("{CLSID}")  the same through the secure factory
//                                        (the caller's code and the server's
//                                        file checked); both throw an Error
//                                        whose message holds the HRESULT
//   host.run(ms)    pumps the thread's messages until host.quit() (one made
//                   since the last run counts) or `ms`;
//                   true when quit was called
//   host.quit(code) ends the pump; `code` becomes the exit status
//   host.block(ms)  waits without pumping
//   host.release(o) releases the object now; later calls on it throw
//   host.gc()       collects garbage (releases what became unreachable)
//   host.pid()      this process's id
//   print(...)      one line on stdout
// An IDispatch is a script object: `o.Name(a, b)` asks GetIDsOfNames for
// "Name" and calls Invoke (DISPATCH_METHOD, the arguments in reverse order,
// none named). Values convert as in the classic engines: string -> VT_BSTR,
// an integer in the int32 range -> VT_I4, another number -> VT_R8, boolean ->
// VT_BOOL, null -> VT_NULL, undefined -> VT_EMPTY, a function -> VT_DISPATCH
// (an IDispatch of this thread, Invoke(DISPID_VALUE) calls it), a COM object
// -> its VT_DISPATCH. The script's functions are apartment-bound: any AddRef,
// Release or Invoke from another thread is reported on stderr and the exit
// status becomes 71. Releases that the collector finds are deferred to the
// pump, as a collector does, never run inside a call.
//
// Exit status: the code given to host.quit (0 if none); 70 when the script
// threw; 71 when a script function was reached from another thread; 64 for a
// bad command line or a script that cannot be read.
#include <duktape.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CodeTrust.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Locale.h"
#include "win32/Messages.h"
#include "win32/Strings.h"

namespace {

// ---- the host's state (the main thread's) ---------------------------------

duk_context* g_ctx = nullptr;
DWORD g_scriptThread = 0;
bool g_quit = false;
int g_exitCode = 0;
std::atomic<bool> g_foreignCall{false};
std::vector<IDispatch*> g_deferredReleases; // the collector's finds, released by the pump
uint64_t g_nextFunctionKey = 1;

constexpr const char* kPointer = "\xFF"
                                 "ptr"; // hidden property: the IDispatch* of a handle

std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

void reportForeign(const char* what) {
    g_foreignCall = true;
    std::fprintf(stderr, "script function %s from thread %lu, not the script's\n", what,
                 static_cast<unsigned long>(GetCurrentThreadId()));
}

void releaseDeferred() {
    std::vector<IDispatch*> pending;
    pending.swap(g_deferredReleases);
    for (IDispatch* object : pending) {
        object->Release();
    }
}

bool pushVariant(duk_context* ctx, const VARIANT& value);
HRESULT toVariant(duk_context* ctx, duk_idx_t index, VARIANT& out);

// ---- script functions as IDispatch -----------------------------------------

// A script function lent to COM: kept in the heap's stash under a key of its
// own while COM holds it. Its count is plain, as a script engine's is.
class ScriptFunction final : public IDispatch {
public:
    // Takes the function at `index`; one reference for the caller.
    ScriptFunction(duk_context* ctx, duk_idx_t index) : m_key(std::to_string(g_nextFunctionKey++)) {
        duk_push_heap_stash(ctx);
        duk_dup(ctx, index < 0 ? index - 1 : index);
        duk_put_prop_string(ctx, -2, m_key.c_str());
        duk_pop(ctx);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (!onOwner("QueryInterface")) {
            *object = nullptr;
            return RPC_E_WRONG_THREAD;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            ++m_refs;
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        (void)onOwner("AddRef");
        return ++m_refs;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        if (!onOwner("Release")) {
            return --m_refs; // the stash is the script thread's: what is left leaks
        }
        const ULONG left = --m_refs;
        if (left == 0) {
            if (g_ctx != nullptr) { // else the heap, and the function with it, is gone
                duk_push_heap_stash(g_ctx);
                duk_del_prop_string(g_ctx, -1, m_key.c_str());
                duk_pop(g_ctx);
            }
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT*) override {
        if (!onOwner("Invoke")) {
            return RPC_E_WRONG_THREAD;
        }
        if (member != DISPID_VALUE || (flags & DISPATCH_METHOD) == 0) {
            return DISP_E_MEMBERNOTFOUND;
        }
        if (params != nullptr && params->cNamedArgs != 0) {
            return DISP_E_NONAMEDARGS;
        }
        duk_context* ctx = g_ctx;
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, m_key.c_str());
        duk_remove(ctx, -2);
        const UINT count = params != nullptr ? params->cArgs : 0;
        bool converted = true;
        for (UINT i = count; i > 0; --i) {
            converted = pushVariant(ctx, params->rgvarg[i - 1]) && converted;
        }
        if (!converted) {
            duk_pop_n(ctx, static_cast<duk_idx_t>(count) + 1);
            return DISP_E_TYPEMISMATCH;
        }
        const HRESULT hr = finishCall(ctx, duk_pcall(ctx, static_cast<duk_idx_t>(count)), result, exception);
        duk_pop(ctx);
        return hr;
    }

    // With the call's outcome on the stack top.
    static HRESULT finishCall(duk_context* ctx, duk_int_t called, VARIANT* result, EXCEPINFO* exception) {
        if (called != DUK_EXEC_SUCCESS) {
            const std::wstring text = Platform::fromUtf8(duk_safe_to_string(ctx, -1));
            if (exception != nullptr) {
                *exception = EXCEPINFO{};
                exception->scode = E_FAIL;
                exception->bstrSource = SysAllocString(L"script");
                exception->bstrDescription = SysAllocString(text.c_str());
            }
            return DISP_E_EXCEPTION;
        }
        if (result != nullptr) {
            VariantInit(result);
            return toVariant(ctx, -1, *result);
        }
        return S_OK;
    }

private:
    ~ScriptFunction() = default;
    bool onOwner(const char* what) {
        if (GetCurrentThreadId() == g_scriptThread) {
            return true;
        }
        reportForeign(what);
        return false;
    }

    const std::string m_key;
    ULONG m_refs = 1;
};

// ---- COM objects as script objects -----------------------------------------

IDispatch* handlePointer(duk_context* ctx, duk_idx_t index) {
    if (!duk_is_object(ctx, index)) {
        return nullptr;
    }
    duk_get_prop_string(ctx, index, kPointer);
    auto* object = static_cast<IDispatch*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return object;
}

duk_ret_t finalizeHandle(duk_context* ctx) {
    if (IDispatch* object = handlePointer(ctx, 0); object != nullptr) {
        g_deferredReleases.push_back(object);
        duk_push_pointer(ctx, nullptr);
        duk_put_prop_string(ctx, 0, kPointer);
    }
    return 0;
}

// Pushes the script object of `object`, which takes over one reference.
void pushObject(duk_context* ctx, IDispatch* object) {
    duk_get_global_string(ctx, "__wrap");
    duk_push_object(ctx); // the handle
    duk_push_pointer(ctx, object);
    duk_put_prop_string(ctx, -2, kPointer);
    duk_push_c_function(ctx, finalizeHandle, 1);
    duk_set_finalizer(ctx, -2);
    duk_call(ctx, 1);
}

// False, with undefined pushed, for a type that has no script form.
bool pushVariant(duk_context* ctx, const VARIANT& value) {
    const VARIANT* v = &value;
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) {
        v = v->pvarVal;
    }
    switch (v->vt) {
    case VT_EMPTY:
        duk_push_undefined(ctx);
        break;
    case VT_NULL:
        duk_push_null(ctx);
        break;
    case VT_BSTR:
        duk_push_string(
            ctx, Platform::toUtf8(std::wstring_view(v->bstrVal != nullptr ? v->bstrVal : L"",
                                                    v->bstrVal != nullptr ? SysStringLen(v->bstrVal) : 0))
                     .c_str());
        break;
    case VT_BOOL:
        duk_push_boolean(ctx, v->boolVal != VARIANT_FALSE);
        break;
    case VT_I4:
    case VT_INT:
        duk_push_number(ctx, v->lVal);
        break;
    case VT_UI4:
    case VT_UINT:
        duk_push_number(ctx, v->ulVal);
        break;
    case VT_I2:
        duk_push_number(ctx, v->iVal);
        break;
    case VT_R8:
        duk_push_number(ctx, v->dblVal);
        break;
    case VT_DISPATCH:
        if (v->pdispVal == nullptr) {
            duk_push_null(ctx);
        } else {
            v->pdispVal->AddRef();
            pushObject(ctx, v->pdispVal);
        }
        break;
    default:
        duk_push_undefined(ctx);
        return false;
    }
    return true;
}

HRESULT toVariant(duk_context* ctx, duk_idx_t index, VARIANT& out) {
    VariantInit(&out);
    if (duk_is_undefined(ctx, index)) {
        return S_OK;
    }
    if (duk_is_null(ctx, index)) {
        out.vt = VT_NULL;
        return S_OK;
    }
    if (duk_is_boolean(ctx, index)) {
        out.vt = VT_BOOL;
        out.boolVal = duk_get_boolean(ctx, index) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    if (duk_is_number(ctx, index)) {
        const double number = duk_get_number(ctx, index);
        if (std::trunc(number) == number && number >= std::numeric_limits<int32_t>::min() &&
            number <= std::numeric_limits<int32_t>::max() && !(number == 0 && std::signbit(number))) {
            out.vt = VT_I4;
            out.lVal = static_cast<LONG>(number);
        } else {
            out.vt = VT_R8;
            out.dblVal = number;
        }
        return S_OK;
    }
    if (duk_is_string(ctx, index)) {
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, index, &length);
        const std::wstring wide = Platform::fromUtf8(std::string_view(text, length));
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        return out.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (duk_is_function(ctx, index)) {
        out.vt = VT_DISPATCH;
        out.pdispVal = new ScriptFunction(ctx, index);
        return S_OK;
    }
    if (duk_is_object(ctx, index)) {
        duk_get_prop_string(ctx, index, "__handle");
        IDispatch* object = handlePointer(ctx, -1);
        duk_pop(ctx);
        if (object != nullptr) {
            object->AddRef();
            out.vt = VT_DISPATCH;
            out.pdispVal = object;
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

// Duktape throws with longjmp, which skips C++ destructors: the native
// functions below do their C++ work in a helper that writes what failed into
// `error`, and throw only once its objects are gone.
using ErrorText = char[512];

void setError(ErrorText& error, const std::string& text) {
    std::snprintf(error, sizeof error, "%s", text.c_str());
}

// The method call of a COM object: pushes its result, or sets `error`.
void invokeMethod(duk_context* ctx, ErrorText& error) {
    IDispatch* object = handlePointer(ctx, 0);
    const char* narrowName = duk_get_string(ctx, 1);
    const std::string name = narrowName != nullptr ? narrowName : "";
    if (object == nullptr) {
        setError(error, name + " called on a released object");
        return;
    }
    const std::wstring wide = Platform::fromUtf8(name);
    LPOLESTR names[] = {const_cast<LPOLESTR>(wide.c_str())};
    DISPID member = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &member);
    if (FAILED(hr)) {
        setError(error, name + ": no such method (" + hresultText(hr) + ")");
        return;
    }
    const auto count = static_cast<UINT>(duk_get_length(ctx, 2));
    std::vector<VARIANT> arguments(count);
    for (UINT i = 0; i < count && SUCCEEDED(hr); ++i) {
        duk_get_prop_index(ctx, 2, i);
        hr = toVariant(ctx, -1, arguments[count - 1 - i]);
        duk_pop(ctx);
        if (FAILED(hr)) {
            setError(error, name + ": argument " + std::to_string(i + 1) + " has no VARIANT form");
        }
    }
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    if (SUCCEEDED(hr)) {
        DISPPARAMS params{};
        params.rgvarg = arguments.empty() ? nullptr : arguments.data();
        params.cArgs = count;
        UINT argumentError = 0;
        hr = object->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                            &exception, &argumentError);
        if (FAILED(hr)) {
            setError(error, name + " failed with " + hresultText(hr) +
                                (exception.bstrDescription != nullptr
                                     ? ": " + Platform::toUtf8(exception.bstrDescription)
                                     : std::string()));
        } else if (!pushVariant(ctx, result)) {
            duk_pop(ctx);
            setError(error, name + " answered a VARIANT of type " + std::to_string(result.vt) +
                                ", which has no script form");
        }
    }
    for (VARIANT& argument : arguments) {
        VariantClear(&argument);
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    VariantClear(&result);
}

// __invoke(handle, name, args)
duk_ret_t invokeMethod(duk_context* ctx) {
    ErrorText error = {};
    invokeMethod(ctx, error);
    if (error[0] != 0) {
        return duk_error(ctx, DUK_ERR_ERROR, "%s", error);
    }
    return 1;
}

// ---- host.* ---------------------------------------------------------------

void create(duk_context* ctx, bool trusted, ErrorText& error) {
    const char* given = duk_get_string(ctx, 0);
    const std::wstring text = Platform::fromUtf8(given != nullptr ? given : "");
    CLSID clsid{};
    if (given == nullptr || FAILED(CLSIDFromString(text.c_str(), &clsid))) {
        setError(error, std::string("not a class id: ") + (given != nullptr ? given : "(none)"));
        return;
    }
    IDispatch* object = nullptr;
    // Without the check this is CoCreateInstance, with the product's signers
    // as the process's code-signing anchors.
    const HRESULT hr = TrustedCoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                               reinterpret_cast<void**>(&object), trusted ? TRUE : FALSE);
    if (FAILED(hr) || object == nullptr) {
        setError(error, "creation failed with " + hresultText(FAILED(hr) ? hr : E_FAIL));
        return;
    }
    pushObject(ctx, object);
}

duk_ret_t create(duk_context* ctx, bool trusted) {
    ErrorText error = {};
    create(ctx, trusted, error);
    if (error[0] != 0) {
        return duk_error(ctx, DUK_ERR_ERROR, "%s", error);
    }
    return 1;
}

duk_ret_t createObject(duk_context* ctx) {
    return create(ctx, false);
}

duk_ret_t createTrustedObject(duk_context* ctx) {
    return create(ctx, true);
}

// Pumps until host.quit() or the deadline; deferred releases run between
// messages. A quit from a callback that a call's own wait dispatched, before
// this run began, ends it at once: it answers the step the run waits for.
duk_ret_t run(duk_context* ctx) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(duk_require_number(ctx, 0)));
    while (!g_quit) {
        releaseDeferred();
        MSG msg{};
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        (void)MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms), QS_ALLINPUT,
                                          MWMO_INPUTAVAILABLE);
    }
    releaseDeferred();
    duk_push_boolean(ctx, g_quit);
    g_quit = false;
    return 1;
}

duk_ret_t quit(duk_context* ctx) {
    g_exitCode = duk_is_number(ctx, 0) ? duk_get_int(ctx, 0) : 0;
    g_quit = true;
    return 0;
}

duk_ret_t block(duk_context* ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(duk_require_number(ctx, 0))));
    return 0;
}

duk_ret_t release(duk_context* ctx) {
    duk_get_prop_string(ctx, 0, "__handle");
    if (IDispatch* object = handlePointer(ctx, -1); object != nullptr) {
        duk_push_pointer(ctx, nullptr);
        duk_put_prop_string(ctx, -2, kPointer);
        object->Release();
    }
    return 0;
}

duk_ret_t collect(duk_context* ctx) {
    duk_gc(ctx, 0);
    duk_gc(ctx, 0); // the second pass frees what the first one's finalizers left
    releaseDeferred();
    return 0;
}

duk_ret_t processId(duk_context* ctx) {
    duk_push_number(ctx, GetCurrentProcessId());
    return 1;
}

duk_ret_t print(duk_context* ctx) {
    const duk_idx_t count = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < count; ++i) {
        line += (i > 0 ? " " : "");
        line += duk_safe_to_string(ctx, i);
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

// A COM object's script form: each property read is a method of that name.
constexpr const char* kPrelude = R"(
function __wrap(handle) {
    return new Proxy({}, {
        get: function (target, name) {
            if (name === '__handle') { return handle; }
            if (typeof name !== 'string') { return undefined; }
            return function () { return __invoke(handle, name, Array.prototype.slice.call(arguments)); };
        }
    });
}
)";

void install(duk_context* ctx) {
    duk_push_c_function(ctx, invokeMethod, 3);
    duk_put_global_string(ctx, "__invoke");
    duk_push_c_function(ctx, print, DUK_VARARGS);
    duk_put_global_string(ctx, "print");
    duk_push_object(ctx);
    const struct {
        const char* name;
        duk_c_function function;
        duk_idx_t arguments;
    } entries[] = {
        {"createObject", createObject, 1},
        {"createTrustedObject", createTrustedObject, 1},
        {"run", run, 1},
        {"quit", quit, 1},
        {"block", block, 1},
        {"release", release, 1},
        {"gc", collect, 0},
        {"pid", processId, 0},
    };
    for (const auto& entry : entries) {
        duk_push_c_function(ctx, entry.function, entry.arguments);
        duk_put_prop_string(ctx, -2, entry.name);
    }
    duk_put_global_string(ctx, "host");
    (void)duk_peval_string_noresult(ctx, kPrelude);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tessaril-scripthost SCRIPT.js\n");
        return 64;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream source;
    source << file.rdbuf();
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 64;
    }
    g_scriptThread = GetCurrentThreadId();
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue, before anyone posts
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(apartment)) {
        std::fprintf(stderr, "CoInitializeEx failed with %s\n", hresultText(apartment).c_str());
        return 70;
    }
    g_ctx = duk_create_heap_default();
    install(g_ctx);
    int status = 0;
    duk_push_string(g_ctx, source.str().c_str());
    duk_push_string(g_ctx, argv[1]);
    if (duk_pcompile(g_ctx, 0) != 0 || duk_pcall(g_ctx, 0) != DUK_EXEC_SUCCESS) {
        duk_get_prop_string(g_ctx, -1, "stack");
        std::fprintf(stderr, "%s\n", duk_safe_to_string(g_ctx, duk_is_undefined(g_ctx, -1) ? -2 : -1));
        duk_pop(g_ctx);
        status = 70;
    }
    duk_pop(g_ctx);
    releaseDeferred();
    duk_destroy_heap(g_ctx); // finalizers defer the last releases
    g_ctx = nullptr;
    releaseDeferred();
    CoUninitialize();
    if (g_foreignCall) {
        return 71;
    }
    return status != 0 ? status : g_exitCode;
}
