// Apartments, the global interface table and its proxies, and the threads a
// program starts: calls cross into a single-threaded apartment only while
// its thread pumps, references go home, and a gone apartment disconnects.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/ScriptHost.h"
#include "win32/Com.h"
#include "win32/Kernel.h"

namespace {

using Testing::ScriptFunction;
using Testing::ScriptThread;

// Creates the global interface table on the calling thread; the call only works where that thread
// is in an apartment or an implicit MTA exists, and on failure the mismatch is recorded by EXPECT
// and nullptr is returned instead of ending the test.
IGlobalInterfaceTable* table() {
    IGlobalInterfaceTable* git = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, 23, IID_IGlobalInterfaceTable,
                               reinterpret_cast<void**>(&git)),
              S_OK);
    return git;
}

// Calls a script function with one text, as a bridge's worker does.
HRESULT callWithText(IDispatch* function, const wchar_t* text, VARIANT* result = nullptr,
                     EXCEPINFO* exception = nullptr) {
    // The argument owns the BSTR allocated here, and VariantClear after Invoke frees it, so the
    // callee must copy the text if it wants to keep it.
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = SysAllocString(text);
    // One positional argument and no named ones: the fields are the argument array, the named-id
    // array, the argument count and the named count.
    DISPPARAMS params{&argument, nullptr, 1, 0};
    UINT argumentError = 0;
    // DISPID_VALUE asks for the object's default member; argumentError would receive the index of
    // a rejected argument but is never read.
    const HRESULT hr = function->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, result,
                                        exception, &argumentError);
    VariantClear(&argument);
    return hr;
}

// A thread in the multi-threaded apartment for as long as it lives.
class MtaThread {
public:
    // m_thread is declared after both promises, so they exist before body starts; the constructor
    // returns only after the thread is in the MTA, which is what makes other uninitialised threads
    // see an implicit MTA from then on.
    MtaThread() : m_thread([this] { body(); }) { m_entered.get_future().wait(); }
    // Lets the thread call CoUninitialize and joins it, so the implicit MTA lasts exactly as long
    // as this object.
    ~MtaThread() {
        m_leave.set_value();
        m_thread.join();
    }

private:
    void body() {
        // The thread stays in the MTA until m_leave is set by the destructor.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_entered.set_value();
        m_leave.get_future().wait();
        CoUninitialize();
    }
    std::promise<void> m_entered;
    std::promise<void> m_leave;
    std::thread m_thread;
};

// A script thread with one function registered in the table from it.
struct Registered {
    ScriptThread script;
    ScriptFunction* function = nullptr;
    DWORD cookie = 0;
    IGlobalInterfaceTable* git = nullptr; // the process's, usable from any apartment

    // The object is made and registered on the script thread, so that thread's apartment becomes
    // its home; it starts with the test's one reference and the table adds a second.
    Registered() {
        script.run([&] {
            git = table();
            function = new ScriptFunction;
            EXPECT_EQ(git->RegisterInterfaceInGlobal(function, IID_IDispatch, &cookie), S_OK);
        });
    }
    // The count is read on the script thread, where all of the object's counting happens.
    ULONG refs() {
        return script.run([&] { return function->refs(); });
    }
    // Releases the test's own reference on the script thread.
    void drop() {
        // Run on the home thread like every other call on the object itself.
        script.run([&] { function->Release(); });
    }
};

// Three phases: before any MTA thread exists, while one lives, and after it has gone; only the
// middle phase gives an uninitialised thread the implicit MTA.
TEST(ApartmentsTest, ImplicitMtaOnlyWhileAnotherThreadIsInIt) {
    auto typeOf = [] {
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        const HRESULT hr = CoGetApartmentType(&type, &qualifier);
        return std::tuple(hr, type, qualifier);
    };
    // With no thread in the MTA, an uninitialised thread has no apartment at all.
    std::thread([&] {
        EXPECT_EQ(typeOf(), std::tuple(CO_E_NOTINITIALIZED, APTTYPE_CURRENT, APTTYPEQUALIFIER_NONE));
    }).join();
    {
        MtaThread mta;
        // While mta lives, this uninitialised thread is placed in the implicit MTA and can create
        // the table.
        std::thread([&] {
            EXPECT_EQ(typeOf(), std::tuple(S_OK, APTTYPE_MTA, APTTYPEQUALIFIER_IMPLICIT_MTA));
            IGlobalInterfaceTable* git = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, 23, IID_IGlobalInterfaceTable,
                                       reinterpret_cast<void**>(&git)),
                      S_OK);
        }).join();
    }
    // Once mta's destructor has run, the implicit MTA is gone again and creating the table fails.
    std::thread([&] {
        EXPECT_EQ(typeOf(), std::tuple(CO_E_NOTINITIALIZED, APTTYPE_CURRENT, APTTYPEQUALIFIER_NONE));
        void* git = nullptr;
        EXPECT_EQ(
            CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, 23, IID_IGlobalInterfaceTable, &git),
            CO_E_NOTINITIALIZED);
    }).join();
}

TEST(ApartmentsTest, TableRefusesBadArgumentsAndThreadsOutsideApartments) {
    Registered entry;
    EXPECT_NE(entry.cookie, 0u);
    entry.script.run([&] {
        IGlobalInterfaceTable* git = table();
        // Preset to a non-zero value so the next check proves a refused registration writes 0.
        DWORD cookie = 7;
        EXPECT_EQ(git->RegisterInterfaceInGlobal(nullptr, IID_IDispatch, &cookie), E_INVALIDARG);
        EXPECT_EQ(cookie, 0u);
        EXPECT_EQ(git->RegisterInterfaceInGlobal(entry.function, IID_IDispatch, nullptr), E_INVALIDARG);
        // Preset to a non-null pointer so the check after it proves a refused lookup clears the
        // output.
        void* object = &cookie;
        // A cookie next to the registered one, which the code expects the table not to know.
        EXPECT_EQ(git->GetInterfaceFromGlobal(entry.cookie + 1, IID_IDispatch, &object), E_INVALIDARG);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie + 1), E_INVALIDARG);
        // Its own apartment gets the object itself.
        EXPECT_EQ(git->GetInterfaceFromGlobal(entry.cookie, IID_IDispatch, &object), S_OK);
        // From its home apartment the lookup yields the raw object rather than a proxy, with an
        // added reference that the next line gives back.
        EXPECT_EQ(object, static_cast<IDispatch*>(entry.function));
        static_cast<IDispatch*>(object)->Release();
    });
    IGlobalInterfaceTable* git = entry.git;
    // No MtaThread exists in this test, so this plain thread is in no apartment and the table
    // refuses both lookup and revoke.
    std::thread([&] {
        void* object = nullptr;
        EXPECT_EQ(git->GetInterfaceFromGlobal(entry.cookie, IID_IDispatch, &object), CO_E_NOTINITIALIZED);
        EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie), CO_E_NOTINITIALIZED);
    }).join();
    // Revoking at home drops the table's reference, leaving only the test's, so the count below is
    // 1.
    entry.script.run([&] { EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie), S_OK); });
    EXPECT_EQ(entry.refs(), 1u);
    entry.drop();
}

TEST(ApartmentsTest, CallbackRunsOnItsThreadOnlyWhileItPumps) {
    Registered entry;
    // Keeps the implicit MTA alive so the uninitialised worker thread can use the table.
    MtaThread mta;
    IGlobalInterfaceTable* git = table();
    std::promise<HRESULT> called;
    std::promise<void> go;
    std::thread worker([&] { // the implicit MTA, as a bridge's worker
        IDispatch* callback = nullptr;
        EXPECT_EQ(
            git->GetInterfaceFromGlobal(entry.cookie, IID_IDispatch, reinterpret_cast<void**>(&callback)),
            S_OK);
        // The worker lives in another apartment, so it gets a proxy and never the object itself.
        EXPECT_NE(callback, static_cast<IDispatch*>(entry.function));
        // The worker holds off its call until go is set, which happens only once the script thread
        // is being held.
        go.get_future().wait();
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = callWithText(callback, L"first", &result);
        EXPECT_EQ(result.vt, VT_I4);
        EXPECT_EQ(result.lVal, 1);
        callback->Release();
        called.set_value(hr);
    });
    auto outcome = called.get_future();
    // Blocked without pumping, the script thread gets the call's message but
    // not the call.
    auto held = entry.script.holdUntilPosted([&] {
        EXPECT_TRUE(entry.function->calls().empty());
        EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    });
    // Releasing the worker now queues its call while the script thread is not pumping, so the
    // checks in the hold see no call and no result yet.
    go.set_value();
    held.wait();
    // Pumping again, it runs the call.
    EXPECT_EQ(outcome.get(), S_OK);
    worker.join();
    const auto calls = entry.function->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, L"first");
    // The call ran on the script thread, not on the worker that made it.
    EXPECT_EQ(calls[0].threadId, entry.script.threadId());
    EXPECT_FALSE(entry.function->wrongThread());
    entry.script.run([&] { EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie), S_OK); });
    EXPECT_EQ(entry.refs(), 1u);
    entry.drop();
}

TEST(ApartmentsTest, ExceptionsAndResultsComeBackToTheCaller) {
    Registered entry;
    // Set on the home thread, so the next call on the function reports an exception.
    entry.script.run([&] { entry.function->throwOnCall(); });
    // A second STA: its call reaches the function through a proxy and it keeps pumping while it
    // waits for the reply.
    ScriptThread other; // another STA: it pumps its own calls while it waits
    IGlobalInterfaceTable* git = entry.git;
    other.run([&] {
        IDispatch* callback = nullptr;
        ASSERT_EQ(
            git->GetInterfaceFromGlobal(entry.cookie, IID_IDispatch, reinterpret_cast<void**>(&callback)),
            S_OK);
        EXCEPINFO exception{};
        // The exception comes back through the proxy with its code and description; the
        // description belongs to the caller, hence the SysFreeString below.
        EXPECT_EQ(callWithText(callback, L"boom", nullptr, &exception), DISP_E_EXCEPTION);
        EXPECT_EQ(exception.scode, E_FAIL);
        EXPECT_STREQ(exception.bstrDescription, L"thrown by script");
        SysFreeString(exception.bstrDescription);
        VARIANT byReference;
        VariantInit(&byReference);
        LONG value = 3;
        // A by-reference integer argument is refused with DISP_E_BADVARTYPE; the count of one call
        // checked after this shows the refusal happened before the function was reached.
        byReference.vt = VT_I4 | VT_BYREF;
        byReference.byref = &value;
        DISPPARAMS params{&byReference, nullptr, 1, 0};
        EXPECT_EQ(
            callback->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_BADVARTYPE);
        callback->Release();
        EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie), S_OK);
    });
    EXPECT_EQ(entry.function->calls().size(), 1u);
    EXPECT_FALSE(entry.function->wrongThread());
    EXPECT_EQ(entry.refs(), 1u);
    entry.drop();
}

TEST(ApartmentsTest, CountsReturnToTheirStartAfterRelease) {
    Registered entry;
    // One reference held by the test and one by the table, as set up by Registered.
    EXPECT_EQ(entry.refs(), 2u); // the test's and the table's
    MtaThread mta;
    IGlobalInterfaceTable* git = table();
    std::thread worker([&] {
        // Three rounds each take a proxy, query IUnknown through it and release both; any
        // reference kept by a proxy would leave the count above 1 at the end.
        for (int i = 0; i < 3; ++i) {
            IDispatch* callback = nullptr;
            ASSERT_EQ(
                git->GetInterfaceFromGlobal(entry.cookie, IID_IDispatch, reinterpret_cast<void**>(&callback)),
                S_OK);
            IUnknown* unknown = nullptr;
            EXPECT_EQ(callback->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
            unknown->Release();
            callback->Release();
        }
        // Revoked from another apartment: the release goes home.
        EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie), S_OK);
    });
    worker.join();
    // Queued before this, the release has run once the script thread gets here.
    EXPECT_EQ(entry.refs(), 1u);
    EXPECT_FALSE(entry.function->wrongThread());
    entry.drop();
}

// An object of the script thread that answers IUnknown only; its count is
// read on that thread.
class PlainObject final : public IUnknown {
public:
    // Answers IUnknown alone; any other interface gets a cleared pointer and E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!IsEqualIID(iid, IID_IUnknown)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Release only counts down and never deletes, since the object lives on the test's stack; the
    // count starting at 1 stands for the test's own hold.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    // A plain counter, not atomic, because it is only touched on the script thread.
    ULONG refs = 1;
};

// A proxy of an object's IDispatch answers IDispatch itself; a proxy of its
// IUnknown asks the object at home and answers with a new proxy, or with
// the object's refusal. Neither answers anything else, and each is freed
// when its count reaches zero, so the object's count returns to its start.
TEST(ApartmentsTest, ProxiesAnswerWhatTheyStandForAndNothingElse) {
    // {9B2E64D0-1C7F-4A35-B8E9-03D5F1A72C46}
    constexpr IID kNobody = {0x9B2E64D0u, 0x1C7Fu, 0x4A35u, {0xB8, 0xE9, 0x03, 0xD5, 0xF1, 0xA7, 0x2C, 0x46}};
    Registered entry;
    PlainObject plain;
    DWORD plainCookie = 0;
    // Registered on the script thread so that thread is its home; the table's AddRef raises refs
    // from 1 to 2.
    entry.script.run(
        [&] { EXPECT_EQ(entry.git->RegisterInterfaceInGlobal(&plain, IID_IUnknown, &plainCookie), S_OK); });
    MtaThread mta;
    struct Case {
        const char* name;
        DWORD cookie;
        // References into IIDs that outlive the array: the system's globals and kNobody above.
        const IID& registeredAs;
        const IID& asked;
        HRESULT expected;
        // True when a successful query answers with the very proxy it was asked on.
        bool sameProxy;
    };
    const Case cases[] = {
        {"a dispatch proxy asked IUnknown", entry.cookie, IID_IDispatch, IID_IUnknown, S_OK, true},
        {"a dispatch proxy asked IDispatch", entry.cookie, IID_IDispatch, IID_IDispatch, S_OK, true},
        {"a dispatch proxy asked another interface", entry.cookie, IID_IDispatch, kNobody, E_NOINTERFACE,
         false},
        {"an unknown proxy asked IUnknown", entry.cookie, IID_IUnknown, IID_IUnknown, S_OK, true},
        {"an unknown proxy asked IDispatch", entry.cookie, IID_IUnknown, IID_IDispatch, S_OK, false},
        {"an unknown proxy asked another interface", entry.cookie, IID_IUnknown, kNobody, E_NOINTERFACE,
         false},
        {"an unknown proxy of an object without IDispatch", plainCookie, IID_IUnknown, IID_IDispatch,
         E_NOINTERFACE, false},
    };
    // A plain thread, which runs in the implicit MTA that mta keeps alive.
    std::thread([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            IUnknown* proxy = nullptr;
            ASSERT_EQ(
                entry.git->GetInterfaceFromGlobal(c.cookie, c.registeredAs, reinterpret_cast<void**>(&proxy)),
                S_OK);
            // A non-null marker so that a refused query can be seen to write nullptr.
            void* answer = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(proxy->QueryInterface(c.asked, &answer), c.expected);
            if (FAILED(c.expected)) {
                EXPECT_EQ(answer, nullptr);
            } else if (c.sameProxy) {
                EXPECT_EQ(answer, proxy);
            } else {
                // Another proxy, which reaches the object at home.
                ASSERT_NE(answer, proxy);
                UINT count = 7;
                // This call crosses to the object at home and must succeed, proving the new proxy
                // is connected; the function reports no type information.
                EXPECT_EQ(static_cast<IDispatch*>(answer)->GetTypeInfoCount(&count), S_OK);
                EXPECT_EQ(count, 0u);
                // Dropping to 0 shows the new proxy held only the reference the query gave it.
                EXPECT_EQ(static_cast<IUnknown*>(answer)->Release(), 0u);
                answer = nullptr;
            }
            if (answer != nullptr) {
                // The query added a reference to the same proxy; giving it back returns the proxy
                // to 1.
                EXPECT_EQ(static_cast<IUnknown*>(answer)->Release(), 1u);
            }
            // A proxy fresh from the table holds one reference; the final release to 0 frees it.
            EXPECT_EQ(proxy->AddRef(), 2u);
            EXPECT_EQ(proxy->Release(), 1u);
            EXPECT_EQ(proxy->Release(), 0u);
        }
        // Revoked from another apartment: the releases go home.
        EXPECT_EQ(entry.git->RevokeInterfaceFromGlobal(entry.cookie), S_OK);
        EXPECT_EQ(entry.git->RevokeInterfaceFromGlobal(plainCookie), S_OK);
    }).join();
    // Queued before this, the releases have run once the script thread gets here.
    EXPECT_EQ(entry.refs(), 1u);
    // Both objects are back to the count they had before registration: 1, the test's own.
    EXPECT_EQ(entry.script.run([&] { return plain.refs; }), 1u);
    entry.drop();
}

TEST(ApartmentsTest, CallsAfterTheOwnersUninitializeAreDisconnected) {
    // Held by pointer so the script thread can be destroyed at a chosen point, after the
    // disconnected calls have been checked.
    auto script = std::make_unique<ScriptThread>();
    ScriptFunction* function = nullptr;
    DWORD cookie = 0;
    script->run([&] {
        function = new ScriptFunction;
        EXPECT_EQ(table()->RegisterInterfaceInGlobal(function, IID_IDispatch, &cookie), S_OK);
    });
    MtaThread mta;
    IGlobalInterfaceTable* git = table();
    IDispatch* callback = nullptr;
    std::promise<HRESULT> queuedCall;
    std::promise<void> go;
    std::thread worker([&] {
        // callback outlives the worker and is used again by the MTA thread further down.
        EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, reinterpret_cast<void**>(&callback)),
                  S_OK);
        go.get_future().wait();
        queuedCall.set_value(callWithText(callback, L"never"));
    });
    ULONG refsAfter = 0;
    // The call is queued once the owner is held; it leaves its apartment
    // before it pumps.
    auto held = script->holdUntilPosted([&] {
        // Runs while the worker's call is queued: the owner leaves its apartment before pumping,
        // so that call is answered with RPC_E_DISCONNECTED.
        CoUninitialize();
        // Read after the uninitialize; 1 shows the table's reference was dropped there and only
        // the test's remains, which the next line releases.
        refsAfter = function->refs();
        function->Release();
    });
    go.set_value();
    held.wait();
    EXPECT_EQ(queuedCall.get_future().get(), RPC_E_DISCONNECTED);
    worker.join();
    EXPECT_EQ(refsAfter, 1u); // the table's reference went at the uninitialize
    // An explicit MTA thread: the old proxy stays disconnected for every method, the table lookup
    // fails the same way, yet revoking the dead cookie still succeeds.
    std::thread([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(callWithText(callback, L"later"), RPC_E_DISCONNECTED);
        UINT count = 0;
        EXPECT_EQ(callback->GetTypeInfoCount(&count), RPC_E_DISCONNECTED);
        void* again = nullptr;
        EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &again), RPC_E_DISCONNECTED);
        EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
        callback->Release();
        CoUninitialize();
    }).join();
    script.reset(); // its loop still ends normally
}

TEST(ApartmentsTest, InterfaceArgumentsTravelAsProxiesOfTheCallersApartment) {
    // The script function's thread calls a function of another STA, passing
    // one of its own functions: the callee gets a proxy that calls back home.
    Registered callee;
    ScriptThread caller;
    IGlobalInterfaceTable* git = callee.git;
    // Made on the caller's thread, so the caller's STA is its home.
    ScriptFunction* own = nullptr;
    caller.run([&] {
        IDispatch* remote = nullptr;
        ASSERT_EQ(
            git->GetInterfaceFromGlobal(callee.cookie, IID_IDispatch, reinterpret_cast<void**>(&remote)),
            S_OK);
        own = new ScriptFunction;
        VARIANT argument;
        VariantInit(&argument);
        // Passing the caller's own object as VT_DISPATCH makes the callee receive a proxy that
        // calls back into the caller's apartment.
        argument.vt = VT_DISPATCH;
        argument.pdispVal = own;
        DISPPARAMS params{&argument, nullptr, 1, 0};
        // The callee wants a text, so it refuses; what matters is that the
        // proxy it was handed went back home and released there.
        EXPECT_EQ(
            remote->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
        remote->Release();
        EXPECT_EQ(git->RevokeInterfaceFromGlobal(callee.cookie), S_OK);
    });
    // The proxy's release, sent home during the call, has run by now.
    caller.run([&] {
        EXPECT_EQ(own->refs(), 1u);
        EXPECT_FALSE(own->wrongThread());
        own->Release();
    });
    EXPECT_EQ(callee.refs(), 1u);
    callee.drop();
}

TEST(ApartmentsTest, ManyWorkersCallOneScriptThreadConcurrently) {
    Registered entry;
    MtaThread mta;
    IGlobalInterfaceTable* git = table();
    constexpr int kWorkers = 4;
    constexpr int kCalls = 25;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // Every worker shares callback's table and entry by reference; w itself is not used
        // inside.
        workers.emplace_back([&] {
            IDispatch* callback = nullptr;
            ASSERT_EQ(
                git->GetInterfaceFromGlobal(entry.cookie, IID_IDispatch, reinterpret_cast<void**>(&callback)),
                S_OK);
            for (int i = 0; i < kCalls; ++i) {
                EXPECT_EQ(callWithText(callback, L"x"), S_OK);
            }
            callback->Release();
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // 4 workers times 25 calls gives 100 recorded calls, all run on the script thread because its
    // apartment serves them one at a time.
    EXPECT_EQ(entry.function->calls().size(), static_cast<size_t>(kWorkers * kCalls));
    EXPECT_FALSE(entry.function->wrongThread());
    entry.script.run([&] { EXPECT_EQ(git->RevokeInterfaceFromGlobal(entry.cookie), S_OK); });
    EXPECT_EQ(entry.refs(), 1u);
    entry.drop();
}

// ---- threads -----------------------------------------------------------------

DWORD WINAPI returnArgument(LPVOID argument) {
    // The pointer argument carries a small integer that becomes the exit code, so passing 7 makes
    // the thread exit with 7.
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(argument));
}

TEST(ThreadsTest, HandleIsSignalledWithTheExitCodeOnceTheRoutineReturns) {
    std::promise<void> go;
    auto gate = go.get_future().share();
    // The context lives on the test's stack; it outlives the thread because the test waits for the
    // thread's end before reading it.
    struct Context {
        std::shared_future<void> gate;
        DWORD seenId = 0;
    } context{gate};
    auto routine = [](LPVOID raw) -> DWORD {
        auto* c = static_cast<Context*>(raw);
        c->seenId = GetCurrentThreadId();
        // Blocks until go is set, so the thread is certain to be still running for the checks
        // before go.set_value.
        c->gate.wait();
        return 42;
    };
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, routine, &context, 0, &id);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    go.set_value();
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A finished thread's handle stays signalled, so a later zero-time wait still succeeds.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // Read after the wait ended, so the routine's write is complete.
    EXPECT_EQ(context.seenId, id);
    EXPECT_TRUE(CloseHandle(thread));

    unsigned beginId = 0;
    // The handle comes back as an integer, with 0 meaning failure, and is cast to HANDLE below.
    const uintptr_t begun =
        _beginthreadex(nullptr, 0, returnArgument, reinterpret_cast<void*>(7), 0, &beginId);
    ASSERT_NE(begun, 0u);
    EXPECT_NE(beginId, 0u);
    HANDLE handle = reinterpret_cast<HANDLE>(begun);
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(handle, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(handle);
}

TEST(ThreadsTest, RefusesWhatItCannotDo) {
    struct Case {
        const char* name;
        LPTHREAD_START_ROUTINE routine;
        DWORD flags;
    };
    // A missing routine, a request to start suspended and a flag bit outside the known ones are
    // each refused with ERROR_INVALID_PARAMETER.
    const Case cases[] = {
        {"no routine", nullptr, 0},
        {"suspended", returnArgument, CREATE_SUSPENDED},
        {"unknown flag", returnArgument, 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, 0, c.routine, nullptr, c.flags, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // _beginthreadex reports its refusal through errno rather than the last-error value.
    errno = 0;
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
    DWORD code = 0;
    // An event is not a thread, so asking for its exit code is refused with ERROR_INVALID_HANDLE.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetExitCodeThread(event, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

} // namespace
