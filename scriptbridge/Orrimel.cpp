/*
 * Gives each COrrimel one hook made by CQvStanwickHook::create, held from FinalConstruct to
 * FinalRelease, and hands script code counted references to it.
 */
#include "scriptbridge/Orrimel.h"

#include "scriptbridge/QvStanwickHook.h"

HRESULT COrrimel::FinalConstruct() noexcept {
    if (m_hook != nullptr) {
        return S_OK;
    }
    IQvStanwickHook* hook = nullptr;
    const HRESULT hr = CQvStanwickHook::create(&hook);
    if (FAILED(hr)) {
        return hr;
    }
    // Attach takes over the reference create returned, so the COrrimel holds exactly one.
    m_hook.Attach(hook);
    return S_OK;
}

void COrrimel::FinalRelease() noexcept {
    m_hook.Release();
}

HRESULT COrrimel::GetQvStanwickHook(VARIANT* pStanwick) {
    if (pStanwick == nullptr) {
        return E_POINTER;
    }
    m_hook->AddRef();
    pStanwick->vt = VT_DISPATCH;
    pStanwick->pdispVal = m_hook.p;
    return S_OK;
}
