#include "scriptbridge/QvStanwickHook.h"

HRESULT CQvStanwickHook::create(IQvStanwickHook** hook) noexcept {
    if (hook == nullptr) {
        return E_POINTER;
    }
    *hook = nullptr;
    ATL::CComObject<CQvStanwickHook>* made = nullptr;
    const HRESULT hr = ATL::CComObject<CQvStanwickHook>::CreateInstance(&made);
    if (FAILED(hr)) {
        return hr;
    }
    made->AddRef();
    *hook = made;
    return S_OK;
}

HRESULT CQvStanwickHook::Publish(VARIANT, VARIANT, VARIANT, VARIANT, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CQvStanwickHook::Subscribe(VARIANT, VARIANT, VARIANT, VARIANT, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CQvStanwickHook::Request(VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CQvStanwickHook::SubscribeSession(VARIANT, VARIANT, VARIANT, VARIANT, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CQvStanwickHook::Unsubscribe(VARIANT, VARIANT, VARIANT, ULONG*) {
    return E_NOTIMPL;
}
