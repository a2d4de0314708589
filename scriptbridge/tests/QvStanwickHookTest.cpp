// The hook's five methods as a script engine calls them, late bound: names
// to DISPIDs, then Invoke with VARIANT arguments, on a script thread (a
// single-threaded apartment that pumps) of this signed program, with
// Orrimel.dll loaded, its type library registered in the test root and
// COrrimel made through the secure factory. The hook's bus is the bus
// library running in this process: its own subscribers get its messages,
// and a request nobody serves fails at once. Every script function must be
// back at its one reference at the end, and must never have been touched
// from another thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CodeTrust.h"
#include "scriptbridge/OrrimelInterfaces.h"
#include "testing/ScriptHost.h"
#include "testing/TestSupport.h"
#include "win32/Atl.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

// Named: the test sources are compiled in batches.
namespace HookDispatchTesting {

using ATL::CComPtr;
using Testing::ScriptFunction;
using Testing::ScriptThread;

const std::wstring kDone = LR"({"status":"success","statuscode":"0"})";
const std::wstring kFailed = LR"({"status":"error","statuscode":"2147483650"})";

struct Library {
    HMODULE module = nullptr;
    HRESULT (*canUnloadNow)() = nullptr;
    HRESULT (*getClassObject)(REFCLSID, REFIID, LPVOID*) = nullptr;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;
};

// One argument as script passes it.
enum class Arg {
    Empty,         // VT_EMPTY (undefined)
    Null,          // VT_NULL
    NullText,      // VT_BSTR, null
    EmptyText,     // VT_BSTR ""
    Text,          // VT_BSTR "Hook.Test"
    NullCallback,  // VT_DISPATCH, null
    Callback,      // VT_DISPATCH, the case's own function
    Int,           // VT_I4 1000
    Double,        // VT_R8 1000.0
    TextByRef,     // VT_BYREF | VT_BSTR "Hook.Test"
    CallbackByRef, // VT_BYREF | VT_DISPATCH
    IntByRef,      // VT_BYREF | VT_I4
    VariantByRef,  // VT_BYREF | VT_VARIANT holding VT_BSTR "Hook.Test"
};

// The VARIANTs of one call, in parameter order, and what they point at.
class Arguments {
public:
    Arguments(const std::vector<Arg>& args, IDispatch* callback) : m_callback(callback) {
        m_inner.vt = VT_BSTR;
        m_inner.bstrVal = m_text;
        for (const Arg arg : args) {
            m_values.push_back(make(arg));
        }
    }
    ~Arguments() {
        SysFreeString(m_text);
        SysFreeString(m_empty);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // Last first, as Invoke takes them.
    std::vector<VARIANT> reversed() const { return {m_values.rbegin(), m_values.rend()}; }

private:
    VARIANT make(Arg arg) {
        VARIANT v;
        VariantInit(&v);
        switch (arg) {
        case Arg::Empty:
            break;
        case Arg::Null:
            v.vt = VT_NULL;
            break;
        case Arg::NullText:
            v.vt = VT_BSTR;
            v.bstrVal = nullptr;
            break;
        case Arg::EmptyText:
            v.vt = VT_BSTR;
            v.bstrVal = m_empty;
            break;
        case Arg::Text:
            v.vt = VT_BSTR;
            v.bstrVal = m_text;
            break;
        case Arg::NullCallback:
            v.vt = VT_DISPATCH;
            v.pdispVal = nullptr;
            break;
        case Arg::Callback:
            v.vt = VT_DISPATCH;
            v.pdispVal = m_callback;
            break;
        case Arg::Int:
            v.vt = VT_I4;
            v.lVal = 1000;
            break;
        case Arg::Double:
            v.vt = VT_R8;
            v.dblVal = 1000.0;
            break;
        case Arg::TextByRef:
            v.vt = VT_BYREF | VT_BSTR;
            v.byref = &m_text;
            break;
        case Arg::CallbackByRef:
            v.vt = VT_BYREF | VT_DISPATCH;
            v.byref = &m_callback;
            break;
        case Arg::IntByRef:
            v.vt = VT_BYREF | VT_I4;
            v.byref = &m_number;
            break;
        case Arg::VariantByRef:
            v.vt = VT_BYREF | VT_VARIANT;
            v.pvarVal = &m_inner;
            break;
        }
        return v;
    }

    BSTR m_text = SysAllocString(L"Hook.Test");
    BSTR m_empty = SysAllocString(L"");
    IDispatch* m_callback;
    LONG m_number = 1000;
    VARIANT m_inner;
    std::vector<VARIANT> m_values;
};

class QvStanwickHookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_library.module = LoadLibraryW(Platform::fromUtf8(Testing::binFolder() + "/Orrimel.dll").c_str());
        ASSERT_NE(s_library.module, nullptr);
        s_library.canUnloadNow = Platform::procAddress<HRESULT (*)()>(s_library.module, "DllCanUnloadNow");
        s_library.getClassObject = Platform::procAddress<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(
            s_library.module, "DllGetClassObject");
        s_library.registerServer =
            Platform::procAddress<HRESULT (*)()>(s_library.module, "DllRegisterServer");
        s_library.unregisterServer =
            Platform::procAddress<HRESULT (*)()>(s_library.module, "DllUnregisterServer");
    }

    void SetUp() override {
        ASSERT_NE(s_library.registerServer, nullptr);
        ASSERT_EQ(s_library.registerServer(), S_OK);
        script.run([&] {
            CComPtr<IQvClassFactory> factory;
            ASSERT_EQ(s_library.getClassObject(CLSID_Orrimel, IID_IQvClassFactory,
                                               reinterpret_cast<void**>(&factory)),
                      S_OK);
            CComPtr<IOrrimel> orrimel;
            ASSERT_EQ(factory->CreateInstance(IID_IOrrimel, reinterpret_cast<void**>(&orrimel)), S_OK);
            VARIANT made;
            ASSERT_EQ(orrimel->GetQvStanwickHook(&made), S_OK);
            ASSERT_EQ(made.vt, VT_DISPATCH);
            hook.Attach(made.pdispVal);
            // From here on the script's reference is the hook's last.
        });
        ASSERT_NE(hook, nullptr);
    }

    void TearDown() override {
        script.run([&] { hook.Release(); });
        script.run([&] {
            for (ScriptFunction* function : functions) {
                EXPECT_EQ(function->refs(), 1u);
                EXPECT_FALSE(function->wrongThread());
                for (const ScriptFunction::Call& call : function->calls()) {
                    EXPECT_EQ(call.threadId, script.threadId());
                }
                function->Release();
            }
        });
        // Nothing of the library is left alive: no hook, engine or object.
        EXPECT_EQ(s_library.canUnloadNow(), S_OK);
        EXPECT_EQ(s_library.unregisterServer(), S_OK);
    }

    ScriptFunction* function() {
        ScriptFunction* made = script.run([] { return new ScriptFunction; });
        functions.push_back(made);
        return made;
    }

    // Calls `method` on the script thread as a script engine does; its
    // HRESULT, and pRetVal as Invoke hands it back in `result`.
    HRESULT call(const wchar_t* method, const std::vector<Arg>& args, ScriptFunction* callback,
                 ULONG& result) {
        return script.run([&]() -> HRESULT {
            std::wstring name(method);
            LPOLESTR names[] = {name.data()};
            DISPID id = 0;
            if (const HRESULT hr = hook->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id); FAILED(hr)) {
                return hr;
            }
            const Arguments arguments(args, callback);
            std::vector<VARIANT> values = arguments.reversed();
            DISPPARAMS params{values.data(), nullptr, static_cast<UINT>(values.size()), 0};
            VARIANT out;
            VariantInit(&out);
            EXCEPINFO exception{};
            UINT argumentError = 0;
            const HRESULT hr =
                hook->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &params, &out, &exception, &argumentError);
            EXPECT_EQ(out.vt, SUCCEEDED(hr) ? VT_UI4 : VT_EMPTY);
            result = out.ulVal;
            VariantClear(&out);
            return hr;
        });
    }
    // pRetVal of a call that must succeed.
    ULONG retVal(const wchar_t* method, const std::vector<Arg>& args, ScriptFunction* callback) {
        ULONG result = 9999;
        EXPECT_EQ(call(method, args, callback, result), S_OK);
        return result;
    }

    // Calls `method` on this thread, which must be the script thread, with
    // the VARIANTs given (in parameter order, all but pRetVal); pRetVal.
    ULONG invokeHere(const wchar_t* method, std::vector<VARIANT> args) {
        std::wstring name(method);
        LPOLESTR names[] = {name.data()};
        DISPID id = 0;
        EXPECT_EQ(hook->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), S_OK);
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(hook->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &params, &out, nullptr, nullptr), S_OK);
        EXPECT_EQ(out.vt, VT_UI4);
        return out.ulVal;
    }
    // The same from the test's thread.
    ULONG callWith(const wchar_t* method, std::vector<VARIANT> args) {
        return script.run([&] { return invokeHere(method, std::move(args)); });
    }

    static Library s_library;
    ScriptThread script;
    CComPtr<IDispatch> hook; // the script thread's
    std::vector<ScriptFunction*> functions;
};

Library QvStanwickHookTest::s_library;

// VARIANT helpers for callWith: texts are freed by the caller's Text owner.
class Text {
public:
    explicit Text(const wchar_t* text) : m_text(SysAllocString(text)) {}
    ~Text() { SysFreeString(m_text); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    VARIANT variant() const {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = m_text;
        return v;
    }

private:
    BSTR m_text;
};

VARIANT dispatch(IDispatch* object) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    return v;
}

VARIANT number(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// Every check, in the order the methods make them: name, success and error
// callbacks (the first failure gives the code); then the data, the message
// callback or the time-out, whose failure replaces any code. Nothing is
// queued for a wrong call: a call accepted after all of them is the first
// the worker handles, and none of their functions is ever called.
TEST_F(QvStanwickHookTest, WrongArgumentsGiveTheirCodesAndQueueNothing) {
    using A = Arg;
    struct Case {
        const char* name;
        const wchar_t* method;
        std::vector<Arg> args; // all but pRetVal
        ULONG expected;
    };
    const Case cases[] = {
        // Publish (name, data, success, error)
        {"publish: empty name, numeric data",
         L"Publish",
         {A::EmptyText, A::Int, A::Callback, A::Callback},
         106},
        {"publish: no name", L"Publish", {A::Empty, A::Text, A::Callback, A::Callback}, 105},
        {"publish: null name", L"Publish", {A::NullText, A::Text, A::Callback, A::Callback}, 105},
        {"publish: name by reference", L"Publish", {A::TextByRef, A::Text, A::Callback, A::Callback}, 105},
        {"publish: name in a VARIANT by reference",
         L"Publish",
         {A::VariantByRef, A::Text, A::Callback, A::Callback},
         105},
        {"publish: name wrong before success", L"Publish", {A::EmptyText, A::Text, A::Null, A::Null}, 105},
        {"publish: null success", L"Publish", {A::Text, A::Text, A::NullCallback, A::Callback}, 101},
        {"publish: success by reference", L"Publish", {A::Text, A::Text, A::CallbackByRef, A::Callback}, 101},
        {"publish: success wrong before error", L"Publish", {A::Text, A::Text, A::Null, A::Empty}, 101},
        {"publish: no error", L"Publish", {A::Text, A::Text, A::Callback, A::Empty}, 102},
        {"publish: null data passes, then error",
         L"Publish",
         {A::Text, A::NullText, A::Callback, A::Null},
         102},
        {"publish: data by reference", L"Publish", {A::Text, A::TextByRef, A::Callback, A::Callback}, 106},
        {"publish: no data replaces all", L"Publish", {A::Empty, A::Empty, A::Empty, A::Empty}, 106},
        // Subscribe and SubscribeSession (name, message, success, error)
        {"subscribe: null message, no success",
         L"Subscribe",
         {A::Text, A::NullCallback, A::Empty, A::Callback},
         103},
        {"subscribe: empty name", L"Subscribe", {A::EmptyText, A::Callback, A::Callback, A::Callback}, 105},
        {"subscribe: numeric error", L"Subscribe", {A::Text, A::Callback, A::Callback, A::Int}, 102},
        {"subscribe: no message callback", L"Subscribe", {A::Text, A::Empty, A::Callback, A::Callback}, 103},
        {"subscribe: message by reference",
         L"Subscribe",
         {A::Text, A::CallbackByRef, A::Callback, A::Callback},
         103},
        {"session: null message, no name",
         L"SubscribeSession",
         {A::Null, A::NullCallback, A::Callback, A::Callback},
         103},
        {"session: null success",
         L"SubscribeSession",
         {A::Text, A::Callback, A::NullCallback, A::Callback},
         101},
        {"session: text as error", L"SubscribeSession", {A::Text, A::Callback, A::Callback, A::Text}, 102},
        // Request (name, data, time-out, success, error)
        {"request: double time-out, all else wrong",
         L"Request",
         {A::EmptyText, A::Int, A::Double, A::Null, A::Null},
         104},
        {"request: double time-out",
         L"Request",
         {A::Text, A::Text, A::Double, A::Callback, A::Callback},
         104},
        {"request: no time-out", L"Request", {A::Text, A::Text, A::Empty, A::Callback, A::Callback}, 104},
        {"request: time-out by reference",
         L"Request",
         {A::Text, A::Text, A::IntByRef, A::Callback, A::Callback},
         104},
        {"request: numeric data", L"Request", {A::Text, A::Int, A::Int, A::Callback, A::Callback}, 106},
        {"request: empty name", L"Request", {A::EmptyText, A::Text, A::Int, A::Callback, A::Callback}, 105},
        {"request: null error", L"Request", {A::Text, A::Text, A::Int, A::Callback, A::NullCallback}, 102},
        // Unsubscribe (id, success, error)
        {"unsubscribe: empty id", L"Unsubscribe", {A::EmptyText, A::Callback, A::Callback}, 105},
        {"unsubscribe: numeric id", L"Unsubscribe", {A::Int, A::Callback, A::Callback}, 105},
        {"unsubscribe: no success", L"Unsubscribe", {A::Text, A::Empty, A::Callback}, 101},
        {"unsubscribe: null error", L"Unsubscribe", {A::Text, A::Callback, A::Null}, 102},
    };
    std::vector<ScriptFunction*> wrong;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wrong.push_back(function());
        EXPECT_EQ(retVal(c.method, c.args, wrong.back()), c.expected);
    }

    ScriptFunction* success = function();
    ScriptFunction* error = function();
    const Text name(L"Hook.Test");
    const Text empty(L"");
    // An empty message is a message.
    EXPECT_EQ(callWith(L"Publish", {name.variant(), empty.variant(), dispatch(success), dispatch(error)}),
              1u);
    ASSERT_TRUE(success->waitForCalls(1));
    EXPECT_EQ(success->calls()[0].text, kDone);
    EXPECT_TRUE(error->calls().empty());
    for (ScriptFunction* function : wrong) {
        EXPECT_TRUE(function->calls().empty());
    }
    // A call's parameters must all be there.
    ULONG result = 0;
    EXPECT_EQ(call(L"Publish", {Arg::Text, Arg::Text, Arg::Callback}, success, result), DISP_E_BADPARAMCOUNT);
}

// Accepted calls answer 1 and their callbacks follow on the script thread:
// a subscription's id, its messages as JSON with the data as a string, the
// end of it; a request nobody serves and one with a negative time-out fail
// at once; an unsubscribe of an id never given succeeds.
TEST_F(QvStanwickHookTest, AcceptedCallsReachTheBusAndCallBack) {
    ScriptFunction* subscribed = function();
    ScriptFunction* refused = function();
    ScriptFunction* message = function();
    const Text name(L"Hook.Test");
    ASSERT_EQ(
        callWith(L"Subscribe", {name.variant(), dispatch(message), dispatch(subscribed), dispatch(refused)}),
        1u);
    ASSERT_TRUE(subscribed->waitForCalls(1));
    const std::wstring text = subscribed->calls()[0].text;
    const std::wstring prefix = LR"({"status":"success","statuscode":"0","subscriptionid":"Hook.Test_)";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << Platform::toUtf8(text);
    const std::wstring id = L"Hook.Test_" + text.substr(prefix.size(), text.size() - prefix.size() - 2);
    EXPECT_EQ(text.substr(text.size() - 2), L"\"}");

    ScriptFunction* published = function();
    ScriptFunction* unpublished = function();
    const Text data(LR"({"a":1})");
    EXPECT_EQ(
        callWith(L"Publish", {name.variant(), data.variant(), dispatch(published), dispatch(unpublished)}),
        1u);
    ASSERT_TRUE(message->waitForCalls(1));
    EXPECT_EQ(message->calls()[0].text, LR"({"name":"Hook.Test","data":"{\"a\":1}"})");
    ASSERT_TRUE(published->waitForCalls(1));
    EXPECT_EQ(published->calls()[0].text, kDone);

    struct Case {
        const char* name;
        const wchar_t* method;
        const wchar_t* target;
        LONG timeout; // requests only
        bool succeeds;
        std::wstring text;
    };
    const Case cases[] = {
        {"request nobody serves", L"Request", L"Hook.Nobody", 600000, false, kFailed},
        {"request with a negative time-out", L"Request", L"Hook.Nobody", -5, false, kFailed},
        {"unsubscribe", L"Unsubscribe", id.c_str(), 0, true, kDone},
        {"unsubscribe again", L"Unsubscribe", id.c_str(), 0, true, kDone},
        {"unsubscribe an id never given", L"Unsubscribe", L"Hook.Test_4242", 0, true, kDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptFunction* success = function();
        ScriptFunction* error = function();
        const Text target(c.target);
        const Text empty(L"");
        const ULONG accepted =
            std::wstring(c.method) == L"Request"
                ? callWith(c.method, {target.variant(), empty.variant(), number(c.timeout), dispatch(success),
                                      dispatch(error)})
                : callWith(c.method, {target.variant(), dispatch(success), dispatch(error)});
        EXPECT_EQ(accepted, 1u);
        ScriptFunction* called = c.succeeds ? success : error;
        ASSERT_TRUE(called->waitForCalls(1));
        EXPECT_EQ(called->calls()[0].text, c.text);
    }
    // No more messages after the subscription ended: a later subscription's
    // function gets the next one, the ended one's does not.
    ScriptFunction* later = function();
    ScriptFunction* laterDone = function();
    ASSERT_EQ(callWith(L"SubscribeSession",
                       {name.variant(), dispatch(later), dispatch(laterDone), dispatch(refused)}),
              1u);
    ASSERT_TRUE(laterDone->waitForCalls(1));
    EXPECT_EQ(
        callWith(L"Publish", {name.variant(), data.variant(), dispatch(published), dispatch(unpublished)}),
        1u);
    ASSERT_TRUE(later->waitForCalls(1));
    ASSERT_TRUE(published->waitForCalls(2));
    EXPECT_EQ(message->calls().size(), 1u);
    EXPECT_TRUE(refused->calls().empty());
    EXPECT_TRUE(unpublished->calls().empty());
    // Each function was called at most once per call it was given to.
    EXPECT_EQ(subscribed->calls().size(), 1u);
}

// The last reference to the hook released inside one of its callbacks: the
// release returns at once, the calls queued behind still get their
// callbacks, and the engine then goes, with the library's lock.
TEST_F(QvStanwickHookTest, ReleasedInsideItsOwnCallbackItStopsAfterTheCall) {
    ScriptFunction* first = function();
    ScriptFunction* second = function();
    ScriptFunction* error = function();
    bool released = false; // script thread
    first->onCall([&] {
        hook.Release();
        released = true;
    });
    const Text name(L"Hook.Test");
    const Text data(L"x");
    script.run([&] {
        // Both queued before the worker can call back: the first callback
        // runs only when this thread pumps again.
        EXPECT_EQ(invokeHere(L"Publish", {name.variant(), data.variant(), dispatch(first), dispatch(error)}),
                  1u);
        EXPECT_EQ(invokeHere(L"Publish", {name.variant(), data.variant(), dispatch(second), dispatch(error)}),
                  1u);
    });
    ASSERT_TRUE(first->waitForCalls(1));
    ASSERT_TRUE(second->waitForCalls(1));
    EXPECT_EQ(second->calls()[0].text, kDone);
    // The engine goes from the script thread's pump after the calls (which
    // dispatches what reaches the thread meanwhile: nothing is handed to it
    // before).
    EXPECT_TRUE(Testing::pollUntil([&] { return s_library.canUnloadNow() == S_OK; }));
    EXPECT_TRUE(script.run([&] { return released; }));
    EXPECT_TRUE(error->calls().empty());
}

} // namespace HookDispatchTesting
