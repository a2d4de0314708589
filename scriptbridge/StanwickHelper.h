#pragma once
// The engine behind one script hook: script calls (publish, subscribe,
// request, unsubscribe) arrive on the script's thread, get their callbacks
// registered in the callback registry and are queued; one worker thread per
// engine makes the bus calls, waits for replies, turns received messages
// into work and has the script callbacks called with JSON texts. Script code
// runs only on its own thread: the worker reaches callbacks through the
// global interface table, and the worker never holds a script reference of
// its own.
//
// Threads: the script's thread (ProcessStanwickRequest, ShutDown, creation
// and destruction), the worker (everything that calls the bus or script),
// the bus's pool threads (OnMsgReceived only, which queues).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "busclient/Stanlow.h"
#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"
#include "scriptbridge/CallbackInfoContainer.h"
#include "win32/Atl.h"
#include "win32/Com.h"
#include "win32/Kernel.h"

namespace QvStanwickHookImpl {

// The method types of a script call.
enum MethodType : int32_t {
    kMethodPublish = 1,
    kMethodSubscribe = 2,
    kMethodSubscribeSession = 3,
    kMethodRequest = 4,
    kMethodUnsubscribe = 5,
};

// One accepted script call, as the hook packs it.
struct Msg_Arguments {
    // The message name; for an unsubscribe, the subscription id.
    std::wstring name;
    // "success" and "error" always; "onmsg" for the two subscribe kinds.
    std::unordered_map<std::wstring, ATL::CComPtr<IDispatch>> callbacks;
    int32_t methodType = 0;
    // "INPUT": the message data (publish, request); "TIMEOUT": the request's
    // time-out in milliseconds as signed decimal text.
    std::unordered_map<std::wstring, std::wstring> values;
};

// Cookies of a call's callbacks in the global interface table: "success"
// and "error".
using CookieMap = std::unordered_map<std::wstring, DWORD>;

// Kinds of queued work.
enum WorkKind : int32_t {
    kWorkScriptRequest = 1,
    kWorkReceivedMessage = 2,
    kWorkPendingReply = 3,
};

// A script call as the worker sees it: the record without its script
// references, the id (empty, a subscription id or a promise id) and the
// callbacks' cookies (empty for a request, whose callbacks the registry
// keeps under its promise id).
struct RequestData {
    std::wstring id;
    std::shared_ptr<const Msg_Arguments> arguments;
    CookieMap cookies;
};

// A request the bus took, waiting for its reply.
struct PendingReply {
    std::shared_ptr<Brevant::Reply> reply;
    std::wstring name;
    std::wstring promiseId;
    int32_t timeoutMs = 0;
};

class CQvStanwickHelper;
class DeferredShutDown;

// One queued item: its kind says which data it carries.
struct WorkItem {
    int32_t kind = 0;
    CQvStanwickHelper* engine = nullptr;
    std::unique_ptr<RequestData> request;                       // kWorkScriptRequest
    std::unique_ptr<std::shared_ptr<Brevant::Message>> message; // kWorkReceivedMessage
    bool sessionFiltered = false;                               // kWorkReceivedMessage
    std::unique_ptr<PendingReply> reply;                        // kWorkPendingReply
};

// The engine's way to the operating system.
class CQvStanwickHelperUtils {
public:
    virtual ~CQvStanwickHelperUtils() = default;
    // A thread with a waitable handle, signalled when it ends; null on
    // failure.
    virtual HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags, LPDWORD threadId);
    virtual BOOL SetEvent(HANDLE event);
};

// Makes the engine's bus client; empty when none can be had.
using BusClientFactory = std::function<std::shared_ptr<Brevant::Stanlow>()>;

class CQvStanwickHelper : public CQvStanwickHelperUtils {
public:
    // Obtains a bus client at once (null factory: a new StanlowClient bound
    // to the bus library; the engine works without one and then fails every
    // bus call). A null registry means a new one.
    explicit CQvStanwickHelper(std::shared_ptr<CCallbackInfoContainer> registry = nullptr,
                               BusClientFactory busFactory = nullptr);
    // Stops the worker after it handled what is queued (pumping this
    // thread's messages meanwhile), releases the bus client (which ends its
    // subscriptions) before anything a subscription reaches goes, revokes
    // every callback still registered, then drops what is left queued.
    ~CQvStanwickHelper() override;
    CQvStanwickHelper(const CQvStanwickHelper&) = delete;
    CQvStanwickHelper& operator=(const CQvStanwickHelper&) = delete;

    // Script thread: registers the call's callbacks and queues it. 0, or
    // MODULE_STATUS_UNSUCCESSFUL when it was refused (then no callback will
    // be called for it and its callbacks are revoked).
    uint32_t ProcessStanwickRequest(const std::shared_ptr<Msg_Arguments>& arguments);

    // Script thread. With stop, the worker ends once it has handled every
    // item queued before; either way this thread dispatches its messages
    // (so callbacks made meanwhile reach script) until the worker has ended
    // or none was started. A WM_QUIT taken meanwhile is posted again after.
    void ShutDown(bool stop);

    // True while the worker waits in a call to a script function. A thread
    // inside such a call must not wait for the worker (ShutDown): the
    // worker cannot go on until that call returns.
    bool IsCallbackInFlight() const { return m_callbacksInFlight.load() != 0; }
    // True while a call of the worker runs in one of this engine's script
    // functions (on the script's thread, in a single-threaded apartment):
    // code there that waits for the worker would wait for itself.
    bool IsInsideCallback() const { return m_callbackDepth->load() != 0; }
    // Script thread, while IsCallbackInFlight (a release of the hook from
    // inside one of its callbacks): ShutDown(true), then `finish`, run on
    // this thread from its first dispatch of messages after the worker's
    // call has returned (before this returns, when it has returned already).
    // E_FAIL (logged) when that cannot be arranged.
    HRESULT ShutDownAfterCallback(std::function<void()> finish);

    // Queueing and the worker's steps; virtual so that each can be watched.
    virtual HRESULT MakePublishRequest(const std::shared_ptr<Msg_Arguments>& arguments);
    virtual HRESULT MakeSubscribeRequest(const std::shared_ptr<Msg_Arguments>& arguments);
    virtual HRESULT MakeRequestRequest(const std::shared_ptr<Msg_Arguments>& arguments);
    virtual HRESULT MakeUnSubscribeRequest(const std::shared_ptr<Msg_Arguments>& arguments);
    // Registers the call's success and error callbacks and queues it under
    // `id`; on failure the callbacks are revoked again.
    virtual HRESULT CreateDataAndExecute(const std::shared_ptr<Msg_Arguments>& arguments,
                                         const std::wstring& id);
    // Queues `item` (taken on success, left with the caller on failure) and
    // starts the worker when there is none yet. E_FAIL when the worker
    // cannot be started.
    virtual HRESULT CreateAsyncCall(std::unique_ptr<WorkItem>& item);
    virtual void SendRequestToStanwick(std::unique_ptr<RequestData> data);

    // Script callbacks.
    virtual HRESULT ExecuteJSCallback(const std::wstring& text, IDispatch* callback);
    virtual HRESULT InvokeSuccessOrErrorCallback(uint32_t status, const std::wstring& id, CookieMap& cookies);
    virtual HRESULT RegisterSuccessErrorCallbacks(const Msg_Arguments& arguments, CookieMap& cookies);
    virtual HRESULT RevokeSuccessErrorCallbacks(const CookieMap& cookies);
    virtual HRESULT GetSuccessOrErrorCallabck(uint32_t status, const CookieMap& cookies,
                                              ATL::CComPtr<IDispatch>& callback);

    // Bus calls (worker).
    virtual uint32_t Publish(const std::wstring& name, const std::wstring& data);
    virtual uint32_t Subscribe(const std::wstring& name, bool sessionFilter, const std::wstring& alias);
    virtual uint32_t Request(const std::wstring& name, const std::wstring& data,
                             const std::wstring& promiseId, int32_t timeoutMs);
    virtual uint32_t UnSubscribe(const std::wstring& subscriptionId);

    // A subscription's function (bus pool threads): queues the message.
    // `sessionFiltered` when it came through a session subscription; one
    // that did not never reaches the functions of session subscriptions.
    virtual uint32_t OnMsgReceived(std::shared_ptr<Brevant::Message> message, bool sessionFiltered = false);
    virtual HRESULT OnMsgCallbackHandler(std::unique_ptr<std::shared_ptr<Brevant::Message>> holder,
                                         bool sessionFiltered = false);
    virtual HRESULT ProcessOnMsgCallback(const std::shared_ptr<Brevant::Message>& message,
                                         bool sessionFiltered = false);
    virtual HRESULT RequestReplyHandler(std::unique_ptr<PendingReply> pending);
    virtual HRESULT ProcessRequestCallback(uint32_t status, const std::wstring& name,
                                           const std::wstring& promiseId,
                                           const std::shared_ptr<Brevant::Message>& reply);
    // The request counter after adding one (it wraps).
    virtual int32_t GetNextRequestId();

    // True when a bus client is held, making one when none is.
    bool InitializeStanlowObj();
    // A message from the script bridge's publisher; empty on failure.
    std::shared_ptr<Brevant::Message> CreateMessage(const std::wstring& name, const std::wstring& data);

    const std::shared_ptr<CCallbackInfoContainer>& Registry() const { return m_registry; }

private:
    static DWORD WINAPI MessageProcessThreadProcEx(LPVOID cell);
    void MessageProcessThreadProc();
    void Handle(std::unique_ptr<WorkItem> item);
    // Worker, after a call to script: hands a deferred shutdown to the
    // script's thread.
    void releaseDeferredShutDown();

    // The engine's own form of a script function before it goes into the
    // interface table: its calls counted in m_callbackDepth. Null for null.
    ATL::CComPtr<IDispatch> counted(const ATL::CComPtr<IDispatch>& function) const;

    const BusClientFactory m_busFactory;
    std::shared_ptr<Brevant::Stanlow> m_bus; // the worker's once the worker runs
    const std::shared_ptr<CCallbackInfoContainer> m_registry;

    std::mutex m_queueMutex;
    std::deque<std::unique_ptr<WorkItem>> m_queue; // under m_queueMutex

    HANDLE m_event = nullptr; // auto-reset: work was queued, or stop

    std::mutex m_requestCounterMutex;
    uint32_t m_requestCounter = 0; // under m_requestCounterMutex

    std::mutex m_threadMutex;
    HANDLE m_thread = nullptr; // under m_threadMutex
    // Cleared under m_threadMutex, so no worker starts after it; the worker
    // reads it between drains.
    std::atomic<bool> m_running{true};

    // Both sequentially consistent: the script thread stores the cookie
    // and then reads the count, the worker lowers the count and then takes
    // the cookie, so one of them always sees the other.
    std::atomic<int> m_callbacksInFlight{0};
    std::atomic<DWORD> m_finishCookie{0}; // a deferred shutdown, registered in the interface table
    // Calls running in the script functions, shared with their counted
    // forms, which may outlive the engine by a release still on its way.
    const std::shared_ptr<std::atomic<int>> m_callbackDepth = std::make_shared<std::atomic<int>>(0);
    DeferredShutDown* m_deferred = nullptr; // script thread: the deferred shutdown not run yet
};

} // namespace QvStanwickHookImpl
