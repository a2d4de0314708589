#pragma once
// What a script host is to COM, for tests: a thread in a single-threaded
// apartment that runs a message loop, and script functions that live on it.
//
//   ScriptThread    a thread (CreateThread) in its own STA: run() hands it a
//                   closure and waits for its result; between closures it
//                   pumps, so calls from other apartments reach it.
//                   holdUntilPosted() blocks it without pumping until a
//                   message arrives.
//   ScriptFunction  an apartment-bound IDispatch whose count is plain (not
//                   atomic): AddRef, Release and Invoke note a call from any
//                   other thread, and Invoke(DISPID_VALUE, one VT_BSTR)
//                   records the text and the thread it ran on; a test waits
//                   for calls with a deadline and may run code of its own
//                   inside a call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Messages.h"

namespace Testing {

class ScriptThread {
public:
    explicit ScriptThread(DWORD coInit = COINIT_APARTMENTTHREADED) : m_coInit(coInit) {
        m_thread = CreateThread(nullptr, 0, &ScriptThread::main, this, 0, &m_threadId);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready; });
    }
    ~ScriptThread() {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    ScriptThread(const ScriptThread&) = delete;
    ScriptThread& operator=(const ScriptThread&) = delete;

    DWORD threadId() const { return m_threadId; }
    HRESULT initResult() const { return m_initResult; }

    // Runs `body` on the thread, after what its queue already holds, and
    // returns its result.
    template <class Body> auto run(Body body) -> decltype(body()) {
        using Result = decltype(body());
        std::packaged_task<Result()> task(std::move(body));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    // Hands `body` to the thread without waiting.
    void post(std::function<void()> body) {
        auto* owned = new std::function<void()>(std::move(body));
        PostThreadMessageW(m_threadId, kRun, 0, reinterpret_cast<LPARAM>(owned));
    }

    // Blocks the thread without pumping until a message arrives in its
    // queue (left there), then runs `then` on it, still without pumping.
    // Returns once the thread is blocked, its queue empty; the future is
    // ready once `then` has run.
    std::future<void> holdUntilPosted(std::function<void()> then) {
        auto held = std::make_shared<std::promise<void>>();
        auto done = std::make_shared<std::promise<void>>();
        post([held, done, then = std::move(then)] {
            held->set_value();
            MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLPOSTMESSAGE, MWMO_INPUTAVAILABLE);
            then();
            done->set_value();
        });
        held->get_future().wait();
        return done->get_future();
    }

private:
    static constexpr UINT kRun = WM_APP + 0x51;

    static DWORD WINAPI main(LPVOID raw) {
        auto* self = static_cast<ScriptThread*>(raw);
        MSG msg{};
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue, before anyone posts
        self->m_initResult = CoInitializeEx(nullptr, self->m_coInit);
        {
            const std::lock_guard<std::mutex> guard(self->m_mutex);
            self->m_ready = true;
        }
        self->m_changed.notify_all();
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == kRun) {
                std::unique_ptr<std::function<void()>> body(
                    reinterpret_cast<std::function<void()>*>(msg.lParam));
                (*body)();
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (SUCCEEDED(self->m_initResult)) {
            CoUninitialize();
        }
        return 0;
    }

    const DWORD m_coInit;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    HRESULT m_initResult = E_UNEXPECTED;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false; // under m_mutex
};

class ScriptFunction final : public IDispatch {
public:
    struct Call {
        std::wstring text;
        DWORD threadId = 0;
    };

    // Lives on the calling thread, with one reference for the caller.
    ScriptFunction() : m_owner(GetCurrentThreadId()) {}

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
    ULONG STDMETHODCALLTYPE AddRef() override {
        checkThread();
        return ++m_refs;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        checkThread();
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT*) override {
        checkThread();
        if (member != DISPID_VALUE || (flags & DISPATCH_METHOD) == 0) {
            return DISP_E_MEMBERNOTFOUND;
        }
        if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) {
            return DISP_E_BADPARAMCOUNT;
        }
        if (m_onCall) {
            m_onCall();
        }
        LONG count = 0;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_calls.push_back(
                {std::wstring(params->rgvarg[0].bstrVal, SysStringLen(params->rgvarg[0].bstrVal)),
                 GetCurrentThreadId()});
            count = static_cast<LONG>(m_calls.size());
        }
        m_called.notify_all();
        if (m_throws && exception != nullptr) {
            *exception = EXCEPINFO{};
            exception->scode = E_FAIL;
            exception->bstrDescription = SysAllocString(L"thrown by script");
            return DISP_E_EXCEPTION;
        }
        if (result != nullptr) {
            VariantInit(result);
            result->vt = VT_I4;
            result->lVal = count;
        }
        return S_OK;
    }

    // On the owner thread.
    ULONG refs() const { return m_refs; }
    void throwOnCall() { m_throws = true; }
    // Runs inside every call, before it is recorded.
    void onCall(std::function<void()> body) { m_onCall = std::move(body); }

    // Any thread.
    std::vector<Call> calls() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    // Waits until at least `count` calls were recorded or `timeout` passed;
    // whether they were.
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_called.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
    }
    bool wrongThread() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_wrongThread;
    }

private:
    ~ScriptFunction() = default;
    void checkThread() {
        if (GetCurrentThreadId() != m_owner) {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_wrongThread = true;
        }
    }

    const DWORD m_owner;
    ULONG m_refs = 1; // plain: used on the owner thread only
    bool m_throws = false;
    std::function<void()> m_onCall;
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::vector<Call> m_calls;  // under m_mutex
    bool m_wrongThread = false; // under m_mutex
};

} // namespace Testing
