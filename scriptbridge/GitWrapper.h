#pragma once
// The script bridge's way into the process's global interface table: a seam
// that creates COM objects, the wrapper that holds the table, and the
// forwarder that the callback registries call it through. One wrapper and one
// forwarder serve the whole process (processGitWrapper, processMarshaller).
//
// Threads: any. The wrapper's table pointer is set once and read under its
// lock, so registries of several hooks may reach it at once.
#include <mutex>

#include "win32/Atl.h"
#include "win32/Com.h"

namespace QvStanwickHookImpl {

class CGitWrapperUtils {
public:
    virtual ~CGitWrapperUtils() = default;
    // CoCreateInstance.
    virtual HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
};

class CGitWrapper : public CGitWrapperUtils {
public:
    // Releases the table when it was set.
    ~CGitWrapper() override = default;

    // 0 when the table is set; else creates it (CLSID_StdGlobalInterfaceTable,
    // context 23, IID_IGlobalInterfaceTable). A failure leaves it unset and is
    // returned; a success without a table gives E_FAIL.
    virtual HRESULT Initialize();
    // 0 when the table is set, else Initialize.
    virtual HRESULT EnsureInitialized();
    // E_FAIL without a table or a callback; else RegisterInterfaceInGlobal
    // under IID_IDispatch, whose failure leaves `cookie` 0.
    virtual HRESULT RegisterInterface(const ATL::CComPtr<IDispatch>& callback, DWORD& cookie);
    // E_FAIL without a table, for cookie 0, or when the table gave no
    // pointer; else GetInterfaceFromGlobal's result, with one reference
    // for the caller in `object`.
    virtual HRESULT GetInterface(DWORD cookie, IDispatch** object);
    // E_FAIL without a table or for cookie 0; else RevokeInterfaceFromGlobal.
    virtual HRESULT RevokeInterface(DWORD cookie);

private:
    // The table, or null.
    ATL::CComPtr<IGlobalInterfaceTable> table();

    std::mutex m_mutex;
    ATL::CComPtr<IGlobalInterfaceTable> m_table; // under m_mutex
};

// Forwards to a given wrapper; E_POINTER without one.
class CMarshaller {
public:
    virtual ~CMarshaller() = default;
    virtual HRESULT Initialize(CGitWrapper* wrapper);
    virtual HRESULT EnsureInitialized(CGitWrapper* wrapper);
    virtual HRESULT RegisterInterface(const ATL::CComPtr<IDispatch>& callback, CGitWrapper* wrapper,
                                      DWORD& cookie);
    // A fetched pointer replaces the reference `object` held.
    virtual HRESULT GetInterface(DWORD cookie, CGitWrapper* wrapper, ATL::CComPtr<IDispatch>& object);
    virtual HRESULT RevokeInterface(DWORD cookie, CGitWrapper* wrapper);
};

// The process's instances, built when the library loads (the wrapper with
// no table).
CGitWrapper& processGitWrapper();
CMarshaller& processMarshaller();

} // namespace QvStanwickHookImpl
