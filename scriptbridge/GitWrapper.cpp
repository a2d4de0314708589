/*
 * Creates the process's global interface table on first use and runs register, fetch and revoke
 * through it, with the forwarder passing each call to the wrapper it is given. Each of the three
 * table operations first calls EnsureInitialized, so whichever thread gets there first creates the
 * table. Reads hold the mutex only long enough to copy the pointer out, and the COM call then runs
 * on that copy without the lock.
 */
#include "scriptbridge/GitWrapper.h"

namespace QvStanwickHookImpl {

HRESULT CGitWrapperUtils::CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                         void** object) {
    return CoCreateInstance(clsid, outer, context, iid, object);
}

// The counted copy keeps the table alive after the lock is released, so callers can make their COM
// call outside the mutex.
ATL::CComPtr<IGlobalInterfaceTable> CGitWrapper::table() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_table;
}

HRESULT CGitWrapper::Initialize() {
    if (table() != nullptr) {
        return S_OK;
    }
    // Created without the lock held, so two threads may each create one; the lock below decides
    // which is kept.
    IGlobalInterfaceTable* made = nullptr;
    const HRESULT hr = CreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, 23, IID_IGlobalInterfaceTable,
                                      reinterpret_cast<void**>(&made));
    if (FAILED(hr) || made == nullptr) {
        if (made != nullptr) {
            made->Release();
        }
        return FAILED(hr) ? hr : E_FAIL;
    }
    // Checked again under the lock: only the first creation is attached, taking over the reference
    // CreateInstance gave without adding one, and a later one is released.
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (m_table == nullptr) {
        m_table.Attach(made);
    } else {
        made->Release(); // another thread set it meanwhile
    }
    return S_OK;
}

HRESULT CGitWrapper::EnsureInitialized() {
    return table() != nullptr ? S_OK : Initialize();
}

HRESULT CGitWrapper::RegisterInterface(const ATL::CComPtr<IDispatch>& callback, DWORD& cookie) {
    if (FAILED(EnsureInitialized()) || callback == nullptr) {
        return E_FAIL;
    }
    const HRESULT hr = table()->RegisterInterfaceInGlobal(callback, IID_IDispatch, &cookie);
    if (FAILED(hr)) {
        cookie = 0;
    }
    return hr;
}

HRESULT CGitWrapper::GetInterface(DWORD cookie, IDispatch** object) {
    if (FAILED(EnsureInitialized()) || cookie == 0) {
        return E_FAIL;
    }
    const HRESULT hr =
        table()->GetInterfaceFromGlobal(cookie, IID_IDispatch, reinterpret_cast<void**>(object));
    if (FAILED(hr)) {
        return hr;
    }
    return *object != nullptr ? hr : E_FAIL;
}

HRESULT CGitWrapper::RevokeInterface(DWORD cookie) {
    if (FAILED(EnsureInitialized()) || cookie == 0) {
        return E_FAIL;
    }
    return table()->RevokeInterfaceFromGlobal(cookie);
}

HRESULT CMarshaller::Initialize(CGitWrapper* wrapper) {
    return wrapper != nullptr ? wrapper->Initialize() : E_POINTER;
}

HRESULT CMarshaller::EnsureInitialized(CGitWrapper* wrapper) {
    return wrapper != nullptr ? wrapper->EnsureInitialized() : E_POINTER;
}

HRESULT CMarshaller::RegisterInterface(const ATL::CComPtr<IDispatch>& callback, CGitWrapper* wrapper,
                                       DWORD& cookie) {
    return wrapper != nullptr ? wrapper->RegisterInterface(callback, cookie) : E_POINTER;
}

HRESULT CMarshaller::GetInterface(DWORD cookie, CGitWrapper* wrapper, ATL::CComPtr<IDispatch>& object) {
    if (wrapper == nullptr) {
        return E_POINTER;
    }
    IDispatch* fetched = nullptr;
    const HRESULT hr = wrapper->GetInterface(cookie, &fetched);
    // Attach takes the fetched reference without adding one, so the caller ends with exactly one;
    // a fetch that gave nothing leaves `object` untouched.
    if (fetched != nullptr) {
        object.Attach(fetched);
    }
    return hr;
}

HRESULT CMarshaller::RevokeInterface(DWORD cookie, CGitWrapper* wrapper) {
    return wrapper != nullptr ? wrapper->RevokeInterface(cookie) : E_POINTER;
}

namespace {
// Built before any table exists; every registry that defaults to these shares one table and one
// set of cookies.
CGitWrapper g_wrapper;
CMarshaller g_marshaller;
} // namespace

CGitWrapper& processGitWrapper() {
    return g_wrapper;
}

CMarshaller& processMarshaller() {
    return g_marshaller;
}

} // namespace QvStanwickHookImpl
