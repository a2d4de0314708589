#pragma once
// The two dual interfaces of the script bridge that script code calls. Their
// ids, and those of the bridge's type library and classes (LIBID_OrrimelLib,
// IID_IOrrimel, IID_IQvStanwickHook, CLSID_Orrimel, CLSID_QvStanwickHook),
// come from the header the build makes of the type library's description
// (scriptbridge/OrrimelLib.json), so code, library and registration share
// them.
#include "OrrimelLib.h"
#include "win32/Com.h"

// The bridge's creatable class: hands out the hook script code calls.
struct IOrrimel : public IDispatch {
    // DISPID 1: the hook as VT_DISPATCH with a reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE GetQvStanwickHook(VARIANT* pStanwick) = 0;
};

// What script code calls to publish, subscribe and request on the bus
// (DISPIDs 1 to 5 in this order).
struct IQvStanwickHook : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Publish(VARIANT strMsgName, VARIANT strMsgData,
                                              VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                              ULONG* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Subscribe(VARIANT strMsgName, VARIANT pDispOnMsgCallback,
                                                VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                                ULONG* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Request(VARIANT strMsgName, VARIANT strMsgData, VARIANT lTimeoutMs,
                                              VARIANT pDispSuccessCallback, VARIANT pDispErrorCallback,
                                              ULONG* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE SubscribeSession(VARIANT strMsgName, VARIANT pDispOnMsgCallback,
                                                       VARIANT pDispSuccessCallback,
                                                       VARIANT pDispErrorCallback, ULONG* pRetVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unsubscribe(VARIANT strSubscriptionId, VARIANT pDispSuccessCallback,
                                                  VARIANT pDispErrorCallback, ULONG* pRetVal) = 0;
};
