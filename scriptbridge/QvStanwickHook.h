#pragma once
// The object script code holds and calls: the dual interface
// IQvStanwickHook, its IDispatch served from the registered type library,
// made only by a COrrimel (one hook per COrrimel). Each of its five methods
// checks its VARIANT arguments, packs them into one call record and hands it
// to the hook's engine, which queues it for its worker; the method returns at
// once with a number in pRetVal, and the outcome reaches script later through
// the functions passed as callbacks. Used from the apartment that created it
// (plain counts): every method, the creation and the final release run on
// the script's thread.
#include <cstdint>
#include <memory>

#include "scriptbridge/OrrimelInterfaces.h"
#include "scriptbridge/StanwickHookImpl.h"
#include "win32/Atl.h"

class CQvStanwickHook
    : public ATL::IDispatchImpl<IQvStanwickHook, &IID_IQvStanwickHook, &LIBID_OrrimelLib, 1, 0>,
      public ATL::CComObjectRootEx<ATL::CComSingleThreadModel> {
public:
    BEGIN_COM_MAP(CQvStanwickHook)
    COM_INTERFACE_ENTRY_IID(IID_IQvStanwickHook, IQvStanwickHook)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, IQvStanwickHook)
    END_COM_MAP()

    // What pRetVal says when every argument passed and the engine took the
    // call, or refused it; otherwise it holds the code of the failed check.
    enum Result : ULONG {
        kRefused = 0,
        kAccepted = 1,
        kBadSuccessCallback = 101,
        kBadErrorCallback = 102,
        kBadMessageCallback = 103,
        kBadTimeout = 104,
        kBadName = 105,
        kBadData = 106,
        kArgumentsValid = 107, // never handed to script
    };

    // The hook's creator: a new hook (with its engine, which obtains its bus
    // client at once) with the caller's one reference on IQvStanwickHook;
    // E_OUTOFMEMORY (nothing made) on failure.
    static HRESULT create(IQvStanwickHook** hook) noexcept;

    // Builds the engine.
    HRESULT FinalConstruct() noexcept;
    // Stops the engine once its worker has handled every queued call (this
    // thread dispatches its messages meanwhile, so their callbacks reach
    // script) and destroys it. A release made while the worker is in a call
    // to a script function (from inside that function, say) cannot wait for
    // the worker: the engine then stops, and goes, from this thread's first
    // dispatch of messages after that call returned, and keeps the library
    // loaded until then.
    void FinalRelease() noexcept;

    // Each returns S_OK and writes pRetVal (E_POINTER, nothing done, for a
    // null pRetVal).
    HRESULT STDMETHODCALLTYPE Publish(VARIANT strMsgName, VARIANT strMsgData, VARIANT pDispSuccessCallback,
                                      VARIANT pDispErrorCallback, ULONG* pRetVal) override;
    HRESULT STDMETHODCALLTYPE Subscribe(VARIANT strMsgName, VARIANT pDispOnMsgCallback,
                                        VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                        ULONG* pRetVal) override;
    HRESULT STDMETHODCALLTYPE Request(VARIANT strMsgName, VARIANT strMsgData, VARIANT lTimeoutMs,
                                      VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                      ULONG* pRetVal) override;
    HRESULT STDMETHODCALLTYPE SubscribeSession(VARIANT strMsgName, VARIANT pDispOnMsgCallback,
                                               VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                               ULONG* pRetVal) override;
    HRESULT STDMETHODCALLTYPE Unsubscribe(VARIANT strSubscriptionId, VARIANT pDispSuccessCallback,
                                          VARIANT pDispErrorCallback, ULONG* pRetVal) override;

private:
    // Subscribe and SubscribeSession: the same checks, another method type.
    HRESULT SubscribeAs(int32_t methodType, const VARIANT& strMsgName, const VARIANT& pDispOnMsgCallback,
                        const VARIANT& pDispSuccessCallback, const VARIANT& pDispErrorCallback,
                        ULONG* pRetVal);
    // Packs a call whose arguments passed and hands it to the engine; true
    // when the engine took it. `data` and `timeout` only for the method types
    // that carry them.
    bool MakeStanwickRequest(int32_t methodType, const VARIANT& name, IDispatch* success, IDispatch* error,
                             IDispatch* onMessage, const VARIANT* data, const VARIANT* timeout);
    // Hands a checked call to the engine and writes pRetVal.
    void Submit(int32_t methodType, const VARIANT& name, const VARIANT& success, const VARIANT& error,
                const VARIANT* onMessage, const VARIANT* data, const VARIANT* timeout, ULONG* pRetVal);

    // Held through a pointer so that a release from inside a callback can
    // hand it over to run on after the hook is gone.
    std::unique_ptr<QvStanwickHookImpl::CQvStanwickHookImpl> m_impl;
};
