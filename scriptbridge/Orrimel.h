#pragma once
// COrrimel, the bridge's one creatable class: each instance makes its own
// hook when it is built and hands it to script code; its IDispatch is
// served from the registered type library. Used from the apartment that
// created it (plain counts).
#include "scriptbridge/OrrimelInterfaces.h"
#include "win32/Atl.h"

class COrrimel : public ATL::IDispatchImpl<IOrrimel, &IID_IOrrimel, &LIBID_OrrimelLib, 1, 0>,
                 public ATL::CComObjectRootEx<ATL::CComSingleThreadModel> {
public:
    BEGIN_COM_MAP(COrrimel)
    COM_INTERFACE_ENTRY_IID(IID_IOrrimel, IOrrimel)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, IOrrimel)
    END_COM_MAP()

    // Makes the hook (unless one is held already); its failure fails the
    // COrrimel with that HRESULT.
    HRESULT FinalConstruct() noexcept;
    // Releases the hook.
    void FinalRelease() noexcept;

    // The hook as VT_DISPATCH with a reference for the caller; the VARIANT
    // is taken as uninitialised. E_POINTER for null.
    HRESULT STDMETHODCALLTYPE GetQvStanwickHook(VARIANT* pStanwick) override;

private:
    ATL::CComPtr<IQvStanwickHook> m_hook;
};
