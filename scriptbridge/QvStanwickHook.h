#pragma once
// The object script code holds and calls: the dual interface
// IQvStanwickHook, its IDispatch served from the registered type library,
// made only by a COrrimel (one hook per COrrimel). This is its COM identity
// so far; its five methods are not built yet and answer E_NOTIMPL. Used from
// the apartment that created it (plain counts).
#include "scriptbridge/OrrimelInterfaces.h"
#include "win32/Atl.h"

class CQvStanwickHook
    : public ATL::IDispatchImpl<IQvStanwickHook, &IID_IQvStanwickHook, &LIBID_OrrimelLib, 1, 0>,
      public ATL::CComObjectRootEx<ATL::CComSingleThreadModel> {
public:
    BEGIN_COM_MAP(CQvStanwickHook)
    COM_INTERFACE_ENTRY_IID(IID_IQvStanwickHook, IQvStanwickHook)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, IQvStanwickHook)
    END_COM_MAP()

    // The hook's creator: a new hook with the caller's one reference on
    // IQvStanwickHook; E_OUTOFMEMORY (nothing made) on failure.
    static HRESULT create(IQvStanwickHook** hook) noexcept;

    // Not built yet: each answers E_NOTIMPL and leaves pRetVal alone.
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
};
