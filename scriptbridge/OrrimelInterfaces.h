#pragma once
// The script bridge's COM identity: the ids of its type library, classes and
// interfaces, and the two dual interfaces script code calls. The registry
// script and the type library take their ids from here.
#include "win32/Com.h"

// {A84E2D17-5C93-4F0B-9E6A-1B7C3D5F8E92}
inline constexpr GUID LIBID_OrrimelLib = {
    0xA84E2D17u, 0x5C93u, 0x4F0Bu, {0x9E, 0x6A, 0x1B, 0x7C, 0x3D, 0x5F, 0x8E, 0x92}};
// {6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}
inline constexpr CLSID CLSID_Orrimel = {
    0x6F1A3C52u, 0x8E47u, 0x4B9Du, {0xA2, 0xC6, 0x3D, 0x5E, 0x7F, 0x90, 0x1B, 0x24}};
// {2D7B9E41-6A35-4C8F-B1D2-9E4F6A3C7B58}
inline constexpr IID IID_IOrrimel = {
    0x2D7B9E41u, 0x6A35u, 0x4C8Fu, {0xB1, 0xD2, 0x9E, 0x4F, 0x6A, 0x3C, 0x7B, 0x58}};
// {C3E58A29-7F14-4D6B-8A9C-5B2E1D7F4A63}: in the type library only, never registered.
inline constexpr CLSID CLSID_QvStanwickHook = {
    0xC3E58A29u, 0x7F14u, 0x4D6Bu, {0x8A, 0x9C, 0x5B, 0x2E, 0x1D, 0x7F, 0x4A, 0x63}};
// {E9B4716C-3D82-4A5F-9C1E-7A6B2D8F3E45}
inline constexpr IID IID_IQvStanwickHook = {
    0xE9B4716Cu, 0x3D82u, 0x4A5Fu, {0x9C, 0x1E, 0x7A, 0x6B, 0x2D, 0x8F, 0x3E, 0x45}};

// The texts the registry script takes in place of %CLSID% and %LIBID%.
inline constexpr wchar_t kOrrimelClsidText[] = L"{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}";
inline constexpr wchar_t kOrrimelLibidText[] = L"{A84E2D17-5C93-4F0B-9E6A-1B7C3D5F8E92}";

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
