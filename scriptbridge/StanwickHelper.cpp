// The engine of a script hook.
//
// Script references. The record a script call arrives with holds the
// script's functions; they belong to the script's apartment and must be
// added to and released there. So the script's thread registers them in the
// global interface table and queues a copy of the record without them: the
// worker sees only names, values, ids and cookies, and fetches a callback
// (a proxy whose calls and release go home) when it calls one. What goes into
// the table is the engine's counted form of the function, which notes while
// a call of the worker runs in it: a release of the hook made from inside
// such a call cannot wait for the worker.
//
// The worker. It starts with the first queued item, joins the process's
// multi-threaded apartment (its fetches from the interface table need one,
// also in a host whose only apartment is the script's) and handles one item
// at a time in queue order. A call to a script function blocks it until the
// function returned on the script's thread. It stops once the running flag
// is cleared, after draining: the flag is read on each wake-up before the
// drain, so what was queued before it was cleared is handled. No worker starts after the
// flag is cleared (both under the thread mutex).
//
// Lifetime. Bus pool threads reach the engine through the subscriptions'
// functions, so the destructor stops the worker, then releases the bus
// client, whose destruction ends the subscriptions (no function runs after
// it), and only then revokes the callbacks and drops the queue. Items queued
// after the worker ended are dropped unhandled.
//
// Locks: the queue mutex, the thread mutex and the counter mutex are leaves;
// none is held while calling the bus, COM or script.
#include "scriptbridge/StanwickHelper.h"

#include <algorithm>
#include <climits>
#include <cwctype>
#include <utility>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "scriptbridge/HResultText.h"
#include "scriptbridge/Responses.h"
#include "win32/Messages.h"

namespace QvStanwickHookImpl {
namespace {

constexpr const wchar_t* kLogSource = L"Orrimel";
constexpr const wchar_t* kPublisher = L"ORRIMEL";
constexpr const wchar_t* kSuccess = L"success";
constexpr const wchar_t* kError = L"error";
constexpr const wchar_t* kOnMessage = L"onmsg";
constexpr const wchar_t* kInput = L"INPUT";
constexpr const wchar_t* kTimeout = L"TIMEOUT";

BusClientFactory defaultBusFactory() {
    return [] { return std::shared_ptr<Brevant::Stanlow>(Brevant::StanlowClient::getInstance()); };
}

// A value of the record, empty when absent.
std::wstring valueOf(const Msg_Arguments& arguments, const wchar_t* key) {
    const auto found = arguments.values.find(key);
    return found != arguments.values.end() ? found->second : std::wstring();
}

ATL::CComPtr<IDispatch> callbackOf(const Msg_Arguments& arguments, const wchar_t* key) {
    const auto found = arguments.callbacks.find(key);
    return found != arguments.callbacks.end() ? found->second : ATL::CComPtr<IDispatch>();
}

// The record as the worker may see it: everything but the script's
// functions.
std::shared_ptr<const Msg_Arguments> withoutCallbacks(const Msg_Arguments& arguments) {
    auto copy = std::make_shared<Msg_Arguments>();
    copy->name = arguments.name;
    copy->methodType = arguments.methodType;
    copy->values = arguments.values;
    return copy;
}

// Leading blanks and a sign, then digits up to the first other character; 0
// when no digit is read. Values beyond 32 bits stop at the nearest bound.
int32_t readSignedDecimal(const std::wstring& text) {
    size_t at = 0;
    while (at < text.size() && std::iswspace(static_cast<wint_t>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) {
        negative = text[at] == L'-';
        ++at;
    }
    int64_t value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        value = std::min<int64_t>(value * 10 + (text[at] - L'0'), int64_t{INT32_MAX} + 1);
    }
    value = negative ? -value : std::min<int64_t>(value, INT32_MAX);
    return static_cast<int32_t>(value);
}

std::unique_ptr<WorkItem> makeItem(int32_t kind, CQvStanwickHelper* engine) {
    auto item = std::make_unique<WorkItem>();
    item->kind = kind;
    item->engine = engine;
    return item;
}

} // namespace

// The identity of the engine's own dispatch objects: IUnknown and IDispatch
// only; each counts its references as its apartment needs.
class DispatchObject : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch)) {
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
};

// A deferred shutdown: an object of the script's apartment whose last
// release runs it. Registered in the interface table on the script's thread
// and revoked from the worker once its call to script has returned, so the
// release (and the shutdown) runs at home from the next dispatch of
// messages there.
class DeferredShutDown final : public DispatchObject {
public:
    explicit DeferredShutDown(std::function<void()> run) : m_run(std::move(run)) {}
    // Its release runs nothing from now on.
    void Cancel() { m_run = nullptr; }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            const std::function<void()> run = std::move(m_run);
            delete this;
            if (run) {
                run();
            }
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
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    ~DeferredShutDown() = default;

    ULONG m_refs = 1; // the apartment's own object: counted on its thread
    std::function<void()> m_run;
};

// A script function as the engine lends it: each call counted while it
// runs. Made and released in the script's apartment (the interface table
// sends releases home), its count atomic all the same.
class CountedCallback final : public DispatchObject {
public:
    CountedCallback(ATL::CComPtr<IDispatch> function, std::shared_ptr<std::atomic<int>> depth)
        : m_function(std::move(function)), m_depth(std::move(depth)) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        return m_function->GetTypeInfoCount(count);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
        return m_function->GetTypeInfo(index, locale, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override {
        return m_function->GetIDsOfNames(iid, names, count, locale, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        ++*m_depth;
        const HRESULT hr =
            m_function->Invoke(member, iid, locale, flags, params, result, exception, argumentError);
        --*m_depth;
        return hr;
    }

private:
    ~CountedCallback() = default;

    const ATL::CComPtr<IDispatch> m_function;
    const std::shared_ptr<std::atomic<int>> m_depth;
    std::atomic<ULONG> m_refs{1};
};

HANDLE CQvStanwickHelperUtils::CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                            LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                                            LPDWORD threadId) {
    return ::CreateThread(attributes, stackSize, start, argument, flags, threadId);
}

BOOL CQvStanwickHelperUtils::SetEvent(HANDLE event) {
    return ::SetEvent(event);
}

CQvStanwickHelper::CQvStanwickHelper(std::shared_ptr<CCallbackInfoContainer> registry,
                                     BusClientFactory busFactory)
    : m_busFactory(busFactory ? std::move(busFactory) : defaultBusFactory()),
      m_registry(registry ? std::move(registry) : std::make_shared<CCallbackInfoContainer>()) {
    InitializeStanlowObj();
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_event == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper, cannot create the wake-up event (%lu).", GetLastError());
    }
}

CQvStanwickHelper::~CQvStanwickHelper() {
    if (m_deferred != nullptr) { // destroyed by another way: the deferred shut-down must not run
        m_deferred->Cancel();
        if (const DWORD cookie = m_finishCookie.exchange(0); cookie != 0) {
            m_registry->RevokeIndividualCallbackFromGit(cookie, &processMarshaller());
        }
    }
    ShutDown(true); // at once when the hook has stopped the worker already
    m_bus.reset();  // ends the subscriptions: no OnMsgReceived from here on
    m_registry->DeleteAllSubscribeCallbackInfo();
    m_registry->DeleteAllRequestCallbackInfo();
    HANDLE thread = nullptr;
    {
        const std::lock_guard<std::mutex> guard(m_threadMutex);
        thread = std::exchange(m_thread, nullptr);
    }
    if (thread != nullptr) {
        CloseHandle(thread);
    }
    if (m_event != nullptr) {
        CloseHandle(m_event);
    }
    const std::lock_guard<std::mutex> guard(m_queueMutex);
    m_queue.clear();
}

// ---- script thread ---------------------------------------------------------

ATL::CComPtr<IDispatch> CQvStanwickHelper::counted(const ATL::CComPtr<IDispatch>& function) const {
    ATL::CComPtr<IDispatch> made;
    if (function != nullptr) {
        made.Attach(new CountedCallback(function, m_callbackDepth));
    }
    return made;
}

uint32_t CQvStanwickHelper::ProcessStanwickRequest(const std::shared_ptr<Msg_Arguments>& arguments) {
    HRESULT hr = E_FAIL;
    switch (arguments->methodType) {
    case kMethodPublish:
        hr = MakePublishRequest(arguments);
        break;
    case kMethodSubscribe:
    case kMethodSubscribeSession:
        hr = MakeSubscribeRequest(arguments);
        break;
    case kMethodRequest:
        hr = MakeRequestRequest(arguments);
        break;
    case kMethodUnsubscribe:
        hr = MakeUnSubscribeRequest(arguments);
        break;
    default:
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return SUCCEEDED(hr) ? 0 : MODULE_STATUS_UNSUCCESSFUL;
}

HRESULT CQvStanwickHelper::MakePublishRequest(const std::shared_ptr<Msg_Arguments>& arguments) {
    const HRESULT hr = CreateDataAndExecute(arguments, std::wstring());
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"CQvStanwickHelper::MakePublishRequest, %s",
                            HResultText(hr));
    }
    return hr;
}

HRESULT CQvStanwickHelper::MakeUnSubscribeRequest(const std::shared_ptr<Msg_Arguments>& arguments) {
    const HRESULT hr = CreateDataAndExecute(arguments, std::wstring());
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"CQvStanwickHelper::UnSubscribe, %s",
                            HResultText(hr));
    }
    return hr;
}

HRESULT CQvStanwickHelper::MakeSubscribeRequest(const std::shared_ptr<Msg_Arguments>& arguments) {
    std::wstring subscriptionId;
    // Pending until the worker has subscribed at the bus: what the other
    // subscriptions of the name bring meanwhile was sent before it existed.
    HRESULT hr = m_registry->AddSubscribeCallbackInfo(
        arguments->name, counted(callbackOf(*arguments, kOnMessage)), subscriptionId,
        arguments->methodType == kMethodSubscribeSession, true);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::MakeSubscribeRequest, Failed to add OnMsg Callback Info %s",
                            HResultText(hr));
        return hr;
    }
    hr = CreateDataAndExecute(arguments, subscriptionId);
    if (FAILED(hr)) {
        const HRESULT deleted = m_registry->DeleteSubscribeCallbackInfo(subscriptionId);
        if (FAILED(deleted)) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"CQvStanwickHelper::MakeSubscribeRequest, DeleteSubscribeCallbackInfo failed. %s",
                HResultText(deleted));
        }
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"CQvStanwickHelper::MakeSubscribeRequest, %s",
                            HResultText(hr));
    }
    return hr;
}

HRESULT CQvStanwickHelper::MakeRequestRequest(const std::shared_ptr<Msg_Arguments>& arguments) {
    const std::wstring promiseId = arguments->name + L"_" + std::to_wstring(GetNextRequestId());
    HRESULT hr = m_registry->AddRequestCallbackInfo(
        arguments->name, promiseId,
        {counted(callbackOf(*arguments, kSuccess)), counted(callbackOf(*arguments, kError))});
    if (FAILED(hr)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"CQvStanwickHelper::MakeRequestRequest, failed to register callbacks with GIT. %s",
            HResultText(hr));
        return hr;
    }
    auto item = makeItem(kWorkScriptRequest, this);
    item->request = std::make_unique<RequestData>(RequestData{promiseId, withoutCallbacks(*arguments), {}});
    hr = CreateAsyncCall(item);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"CQvStanwickHelper::MakeRequestRequest, %s",
                            HResultText(hr));
        m_registry->DeleteRequestCallbackInfo(promiseId);
    }
    return hr;
}

HRESULT CQvStanwickHelper::CreateDataAndExecute(const std::shared_ptr<Msg_Arguments>& arguments,
                                                const std::wstring& id) {
    CookieMap cookies;
    HRESULT hr = RegisterSuccessErrorCallbacks(*arguments, cookies);
    if (FAILED(hr)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"CQvStanwickHelper::CreateDataAndExecute, Failed to register success-error callbacks. %s",
            HResultText(hr));
        return hr;
    }
    auto item = makeItem(kWorkScriptRequest, this);
    item->request = std::make_unique<RequestData>(RequestData{id, withoutCallbacks(*arguments), cookies});
    hr = CreateAsyncCall(item);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::CreateDataAndExecute, Failed to create async call. %s",
                            HResultText(hr));
        RevokeSuccessErrorCallbacks(cookies);
    }
    return hr;
}

HRESULT CQvStanwickHelper::CreateAsyncCall(std::unique_ptr<WorkItem>& item) {
    WorkItem* const pushed = item.get();
    {
        const std::lock_guard<std::mutex> guard(m_queueMutex);
        m_queue.push_back(std::move(item));
    }
    bool started = true;
    {
        const std::lock_guard<std::mutex> guard(m_threadMutex);
        if (m_thread == nullptr && m_running.load() && m_event != nullptr) {
            auto* cell = new CQvStanwickHelper*(this);
            m_thread =
                CreateThread(nullptr, 0, &CQvStanwickHelper::MessageProcessThreadProcEx, cell, 0, nullptr);
            if (m_thread == nullptr) {
                delete cell;
                started = false;
            }
        } else if (m_event == nullptr) {
            started = false;
        }
    }
    if (!started) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::CreateAsyncCall, Failed to create the thread.");
        // Exactly the item pushed above: another thread may have pushed
        // behind it meanwhile.
        const std::lock_guard<std::mutex> guard(m_queueMutex);
        const auto found =
            std::find_if(m_queue.rbegin(), m_queue.rend(), [pushed](const std::unique_ptr<WorkItem>& queued) {
                return queued.get() == pushed;
            });
        if (found != m_queue.rend()) {
            item = std::move(*found);
            m_queue.erase(std::next(found).base());
        }
        return E_FAIL;
    }
    SetEvent(m_event);
    return S_OK;
}

void CQvStanwickHelper::ShutDown(bool stop) {
    HANDLE thread = nullptr;
    {
        const std::lock_guard<std::mutex> guard(m_threadMutex);
        if (stop) {
            m_running.store(false);
        }
        thread = m_thread;
    }
    if (stop && m_event != nullptr) {
        SetEvent(m_event);
    }
    bool quit = false;
    WPARAM quitCode = 0;
    for (;;) {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true; // the host's; handed back after the wait
                quitCode = msg.wParam;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (thread != nullptr) {
            // Wakes for the next message as well as for the worker's end.
            MsgWaitForMultipleObjectsEx(1, &thread, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        const DWORD result = WaitForSingleObject(thread, 0);
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"WaitForSingleObject returned %ld", result);
        if (result != WAIT_TIMEOUT) {
            break;
        }
    }
    if (quit) {
        PostQuitMessage(static_cast<int>(quitCode));
    }
}

HRESULT CQvStanwickHelper::ShutDownAfterCallback(std::function<void()> finish) {
    if (m_deferred != nullptr) {
        return S_OK; // one is pending already
    }
    auto* deferred = new DeferredShutDown([this, finish = std::move(finish)] {
        m_deferred = nullptr;
        ShutDown(true);
        if (finish) {
            finish();
        }
    });
    DWORD cookie = 0;
    const HRESULT hr = m_registry->RegisterIndividualCallbackWithGit(ATL::CComPtr<IDispatch>(deferred),
                                                                     &processMarshaller(), cookie);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::ShutDownAfterCallback, cannot defer the shut-down. %s",
                            HResultText(hr));
        deferred->Cancel(); // the caller still owns the shut-down
        deferred->Release();
        return hr;
    }
    m_deferred = deferred;
    m_finishCookie.store(cookie);
    deferred->Release(); // the table keeps it; the revocation's release is the last
    if (!IsCallbackInFlight() && m_finishCookie.exchange(0) == cookie) {
        // The call ended before the cookie was there to see: nothing is in
        // the way any more, so the shut-down runs now, from the revocation.
        m_registry->RevokeIndividualCallbackFromGit(cookie, &processMarshaller());
    }
    return S_OK;
}

void CQvStanwickHelper::releaseDeferredShutDown() {
    if (const DWORD cookie = m_finishCookie.exchange(0); cookie != 0) {
        m_registry->RevokeIndividualCallbackFromGit(cookie, &processMarshaller());
    }
}

int32_t CQvStanwickHelper::GetNextRequestId() {
    const std::lock_guard<std::mutex> guard(m_requestCounterMutex);
    return static_cast<int32_t>(++m_requestCounter);
}

// ---- worker ----------------------------------------------------------------

DWORD WINAPI CQvStanwickHelper::MessageProcessThreadProcEx(LPVOID raw) {
    std::unique_ptr<CQvStanwickHelper*> cell(static_cast<CQvStanwickHelper**>(raw));
    if (cell == nullptr || *cell == nullptr) {
        return 0;
    }
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (*cell)->MessageProcessThreadProc();
    if (SUCCEEDED(joined)) {
        CoUninitialize();
    }
    return 0;
}

void CQvStanwickHelper::MessageProcessThreadProc() {
    for (bool last = false; !last;) {
        if (WaitForSingleObject(m_event, INFINITE) != WAIT_OBJECT_0) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"CQvStanwickHelper::MessageProcessThreadProc, the wait failed (%lu).",
                                GetLastError());
            return;
        }
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Thread got signalled. Process further...");
        // Read before the drain: what was queued before the flag was
        // cleared is in the queue now, and this drain handles it.
        last = !m_running.load();
        for (;;) {
            std::unique_ptr<WorkItem> item;
            {
                const std::lock_guard<std::mutex> guard(m_queueMutex);
                if (m_queue.empty()) {
                    break;
                }
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Data available in the data Q");
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Process the input request of type %d",
                                item->kind);
            Handle(std::move(item));
        }
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Wait for next signal to happen to process next request");
    }
}

void CQvStanwickHelper::Handle(std::unique_ptr<WorkItem> item) {
    switch (item->kind) {
    case kWorkScriptRequest:
        SendRequestToStanwick(std::move(item->request));
        break;
    case kWorkReceivedMessage:
        OnMsgCallbackHandler(std::move(item->message), item->sessionFiltered);
        break;
    case kWorkPendingReply:
        RequestReplyHandler(std::move(item->reply));
        break;
    default:
        break;
    }
}

void CQvStanwickHelper::SendRequestToStanwick(std::unique_ptr<RequestData> data) {
    const Msg_Arguments& arguments = *data->arguments;
    const std::wstring input = valueOf(arguments, kInput);
    uint32_t status = MODULE_STATUS_UNSUCCESSFUL;
    switch (arguments.methodType) {
    case kMethodPublish:
        status = Publish(arguments.name, input);
        break;
    case kMethodSubscribe:
    case kMethodSubscribeSession:
        status = Subscribe(arguments.name, arguments.methodType == kMethodSubscribeSession, data->id);
        // Before anything the new subscription brought is handled: it is
        // queued behind this item.
        if (status == 0 && FAILED(m_registry->ActivateSubscribeCallbackInfo(data->id))) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to activate callback info for subscription id \"%s\"", data->id);
        }
        break;
    case kMethodRequest:
        status = Request(arguments.name, input, data->id, readSignedDecimal(valueOf(arguments, kTimeout)));
        break;
    case kMethodUnsubscribe:
        status = UnSubscribe(arguments.name);
        break;
    default:
        break;
    }
    if (!data->cookies.empty()) {
        InvokeSuccessOrErrorCallback(status, data->id, data->cookies);
        data->cookies.clear();
        // Script was told the subscription failed and has no id to end it:
        // its message function must not get that name's messages later.
        if (status != 0 &&
            (arguments.methodType == kMethodSubscribe || arguments.methodType == kMethodSubscribeSession)) {
            m_registry->DeleteSubscribeCallbackInfo(data->id);
        }
    }
}

bool CQvStanwickHelper::InitializeStanlowObj() {
    if (m_bus) {
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                        L"CQvStanwickHelper::InitializeStanlowObj(), Get the Stanlow cleint object.");
    m_bus = m_busFactory();
    return m_bus != nullptr;
}

std::shared_ptr<Brevant::Message> CQvStanwickHelper::CreateMessage(const std::wstring& name,
                                                                   const std::wstring& data) {
    return Brevant::Message::create(name, kPublisher, data);
}

uint32_t CQvStanwickHelper::Publish(const std::wstring& name, const std::wstring& data) {
    if (!InitializeStanlowObj()) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const std::shared_ptr<Brevant::Message> message = CreateMessage(name, data);
    return message ? m_bus->publish(message) : MODULE_STATUS_UNSUCCESSFUL;
}

uint32_t CQvStanwickHelper::Subscribe(const std::wstring& name, bool sessionFilter,
                                      const std::wstring& alias) {
    if (!InitializeStanlowObj()) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    Brevant::MessageFunction function = [this, sessionFilter](std::shared_ptr<Brevant::Message> message) {
        return OnMsgReceived(std::move(message), sessionFilter);
    };
    return sessionFilter ? m_bus->subscribeSession(name, alias, std::move(function))
                         : m_bus->subscribe(name, alias, std::move(function));
}

uint32_t CQvStanwickHelper::UnSubscribe(const std::wstring& subscriptionId) {
    if (!InitializeStanlowObj()) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const uint32_t status = m_bus->unsubscribe(subscriptionId);
    if (status == 0 && FAILED(m_registry->DeleteSubscribeCallbackInfo(subscriptionId))) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to delete callback info for subscription id \"%s\"", subscriptionId);
    }
    return status;
}

uint32_t CQvStanwickHelper::Request(const std::wstring& name, const std::wstring& data,
                                    const std::wstring& promiseId, int32_t timeoutMs) {
    // A request that cannot reach the bus still tells script, and its
    // callbacks leave the table.
    const auto fail = [&](uint32_t status) {
        const HRESULT hr = ProcessRequestCallback(status, name, promiseId, nullptr);
        if (FAILED(hr)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"CQvStanwickHelper::Request, ProcessRequestCallback failed. %s",
                                HResultText(hr));
        }
        return status;
    };
    if (!InitializeStanlowObj()) {
        return fail(MODULE_STATUS_UNSUCCESSFUL);
    }
    const std::shared_ptr<Brevant::Message> message = CreateMessage(name, data);
    if (!message) {
        return fail(MODULE_STATUS_UNSUCCESSFUL);
    }
    // A negative time-out means no wait, not a wait of 49 days.
    const int32_t timeout = std::max<int32_t>(0, timeoutMs);
    std::shared_ptr<Brevant::Reply> reply;
    const uint32_t status = m_bus->request(message, reply, Brevant::StanlowTimeout(timeout));
    if (status != 0) {
        return fail(status);
    }
    auto item = makeItem(kWorkPendingReply, this);
    item->reply = std::make_unique<PendingReply>(PendingReply{std::move(reply), name, promiseId, timeout});
    const HRESULT hr = CreateAsyncCall(item);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create async call to process the reply call. %s", HResultText(hr));
    }
    return status;
}

HRESULT CQvStanwickHelper::RequestReplyHandler(std::unique_ptr<PendingReply> pending) {
    uint32_t status = pending->reply ? pending->reply->waitFor(std::chrono::milliseconds(pending->timeoutMs))
                                     : Brevant::ReplyStatus::Invalid;
    std::shared_ptr<Brevant::Message> message;
    if (status == Brevant::ReplyStatus::Arrived) {
        message = pending->reply->getMessage();
    }
    const HRESULT hr = ProcessRequestCallback(status, pending->name, pending->promiseId, message);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::RequestReplyHandler, ProcessRequestCallback failed. %s",
                            HResultText(hr));
    }
    return hr;
}

uint32_t CQvStanwickHelper::OnMsgReceived(std::shared_ptr<Brevant::Message> message, bool sessionFiltered) {
    auto item = makeItem(kWorkReceivedMessage, this);
    item->message = std::make_unique<std::shared_ptr<Brevant::Message>>(std::move(message));
    item->sessionFiltered = sessionFiltered;
    return SUCCEEDED(CreateAsyncCall(item)) ? 0 : MODULE_STATUS_UNSUCCESSFUL;
}

HRESULT CQvStanwickHelper::OnMsgCallbackHandler(std::unique_ptr<std::shared_ptr<Brevant::Message>> holder,
                                                bool sessionFiltered) {
    if (holder == nullptr || *holder == nullptr) {
        return E_FAIL;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                        L"CQvStanwickHelper::OnMsgCallbackHandler, callback message recieved for \"%s\"",
                        (*holder)->getMessageName());
    return ProcessOnMsgCallback(*holder, sessionFiltered);
}

// ---- script callbacks (worker, but registration on the script thread) ------

HRESULT CQvStanwickHelper::RegisterSuccessErrorCallbacks(const Msg_Arguments& arguments, CookieMap& cookies) {
    DWORD success = 0;
    HRESULT hr = m_registry->RegisterIndividualCallbackWithGit(counted(callbackOf(arguments, kSuccess)),
                                                               &processMarshaller(), success);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to register sucess callback. %s",
                            HResultText(hr));
        return hr;
    }
    DWORD error = 0;
    hr = m_registry->RegisterIndividualCallbackWithGit(counted(callbackOf(arguments, kError)),
                                                       &processMarshaller(), error);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to register error callback. %s",
                            HResultText(hr));
        m_registry->RevokeIndividualCallbackFromGit(success, &processMarshaller());
        return hr;
    }
    cookies[kSuccess] = success;
    cookies[kError] = error;
    return S_OK;
}

HRESULT CQvStanwickHelper::RevokeSuccessErrorCallbacks(const CookieMap& cookies) {
    for (const auto& [key, cookie] : cookies) {
        if (cookie != 0 &&
            FAILED(m_registry->RevokeIndividualCallbackFromGit(cookie, &processMarshaller()))) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"CQvStanwickHelper::RevokeSuccessErrorCallbacks, failed to revoke callback "
                                L"from GIT for callback type %s",
                                key);
        }
    }
    return S_OK;
}

HRESULT CQvStanwickHelper::GetSuccessOrErrorCallabck(uint32_t status, const CookieMap& cookies,
                                                     ATL::CComPtr<IDispatch>& callback) {
    const auto found = cookies.find(status == 0 ? kSuccess : kError);
    const DWORD cookie = found != cookies.end() ? found->second : 0;
    const HRESULT hr = m_registry->GetIndividualCallbackFromGit(cookie, &processMarshaller(), callback);
    if (FAILED(hr)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"CQvStanwickHelper::GetSuccessOrErrorCallabck GetIndividualCallbackFromGit failed. %s",
            HResultText(hr));
    }
    return hr;
}

HRESULT CQvStanwickHelper::InvokeSuccessOrErrorCallback(uint32_t status, const std::wstring& id,
                                                        CookieMap& cookies) {
    ATL::CComPtr<IDispatch> callback;
    HRESULT hr = GetSuccessOrErrorCallabck(status, cookies, callback);
    if (FAILED(hr)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"CQvStanwickHelper::InvokeSuccessOrErrorCallback, GetSuccessOrErrorCallabck failed. %s",
            HResultText(hr));
        // The call's callbacks are done with on this path too.
        RevokeSuccessErrorCallbacks(cookies);
        return hr;
    }
    std::wstring text;
    if (status != 0) {
        text = CResponse(kError, std::to_wstring(status)).ToText();
    } else if (!id.empty()) {
        text = CResponseData(kSuccess, L"0", id).ToText();
    } else {
        text = CResponse(kSuccess, L"0").ToText();
    }
    hr = ExecuteJSCallback(text, callback);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::InvokeSuccessOrErrorCallback, ExecuteJSCallback failed. %s",
                            HResultText(hr));
    }
    callback.Release();
    RevokeSuccessErrorCallbacks(cookies);
    return hr;
}

HRESULT CQvStanwickHelper::ExecuteJSCallback(const std::wstring& text, IDispatch* callback) {
    if (callback == nullptr) {
        return E_POINTER;
    }
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (argument.bstrVal == nullptr) {
        return E_OUTOFMEMORY;
    }
    DISPPARAMS params{&argument, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT argumentError = 0;
    ++m_callbacksInFlight;
    const HRESULT hr = callback->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                                        &exception, &argumentError);
    --m_callbacksInFlight;
    releaseDeferredShutDown();
    VariantClear(&result);
    // What a function that raised reports is the caller's to free.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    VariantClear(&argument);
    return hr;
}

HRESULT CQvStanwickHelper::ProcessOnMsgCallback(const std::shared_ptr<Brevant::Message>& message,
                                                bool sessionFiltered) {
    // Every subscription of the name made at the bus gets what one of them
    // brought, but what a plain one brought may be another session's, which
    // a session subscription was promised it would never see.
    DispatchList callbacks;
    const HRESULT found = m_registry->GetSubscribeCallbackDispFromMsgName(message->getMessageName(),
                                                                          callbacks, sessionFiltered);
    if (FAILED(found)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"CQvStanwickHelper::ProcessOnMsgCallback, GetSubscribeCallbackDispFromMsgName failed. %s",
            HResultText(found));
        return found;
    }
    const std::wstring text = CRequestResponse(message->getMessageName(), message->getUserData()).ToText();
    HRESULT hr = S_OK;
    for (const ATL::CComPtr<IDispatch>& callback : callbacks) {
        hr = ExecuteJSCallback(text, callback);
        if (FAILED(hr)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"CQvStanwickHelper::ProcessOnMsgCallback, ExecuteJSCallback failed. %s",
                                HResultText(hr));
        }
    }
    return hr;
}

HRESULT CQvStanwickHelper::ProcessRequestCallback(uint32_t status, const std::wstring& name,
                                                  const std::wstring& promiseId,
                                                  const std::shared_ptr<Brevant::Message>& reply) {
    const wchar_t* const key = status != 0 ? kError : kSuccess;
    const std::wstring text = status != 0
                                  ? CResponse(kError, std::to_wstring(MODULE_STATUS_UNSUCCESSFUL)).ToText()
                                  : (reply ? reply->getUserData() : std::wstring());
    ATL::CComPtr<IDispatch> callback;
    HRESULT hr = m_registry->GetRequestSuccessOrErrorCallback(name, promiseId, key, callback);
    if (FAILED(hr)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"CQvStanwickHelper::ProcessRequestCallback, failed to get callback for \"%s\" "
                            L"message and \"%s\" subscription id",
                            name, promiseId);
    } else {
        hr = ExecuteJSCallback(text, callback);
        if (FAILED(hr)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"CQvStanwickHelper::ProcessRequestCallback, ExecuteJSCallback failed. %s",
                                HResultText(hr));
        }
    }
    callback.Release();
    m_registry->DeleteRequestCallbackInfo(promiseId);
    return hr;
}

} // namespace QvStanwickHookImpl
