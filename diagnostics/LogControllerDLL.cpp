/*
 * Loads the log-controller DLL through the base wrapper, then looks up its four exports by name
 * into typed pointers; Start and Stop call through a pointer only when it is bound.
 */
#include "diagnostics/LogControllerDLL.h"

#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace {

template <typename Function> DWORD bind(HMODULE module, const char* name, Function& out) {
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        const DWORD error = GetLastError();
        // A failed lookup that leaves the last error at zero still reports ERROR_PROC_NOT_FOUND,
        // so Load never returns success with an entry unbound.
        return error == ERROR_SUCCESS ? ERROR_PROC_NOT_FOUND : error;
    }
    out = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
    return ERROR_SUCCESS;
}

} // namespace

DWORD LogControllerDLL::Load(const std::wstring& path) {
    DWORD result = CDllWrapperBase::Load(path);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The chain stops at the first failure, so the pointers after it stay null.
    if ((result = bind(m_module, "Start", m_start)) != ERROR_SUCCESS ||
        (result = bind(m_module, "Stop", m_stop)) != ERROR_SUCCESS ||
        (result = bind(m_module, "RestartSession", m_restartSession)) != ERROR_SUCCESS ||
        (result = bind(m_module, "FlushBuffers", m_flushBuffers)) != ERROR_SUCCESS) {
        return result;
    }
    return ERROR_SUCCESS;
}

DWORD LogControllerDLL::Start(const wchar_t* applicationName) {
    return m_start != nullptr ? m_start(applicationName) : ERROR_SUCCESS;
}

void LogControllerDLL::Stop(DWORD flag, const wchar_t* applicationName) {
    if (m_stop != nullptr) {
        m_stop(flag, applicationName);
    }
}
