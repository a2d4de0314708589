// Process creation, process control, tokens and process snapshots. The
// identity entries live with the handle table (Handles.cpp) and the session
// queries in Sessions.cpp; what follows is not built yet and fails with 120
// (or the failure value of its shape), so callers take their failure paths.
#include "win32/Process.h"

namespace {
template <class T> T notImplemented(T value) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return value;
}
} // namespace

BOOL CreateProcessAsUserW(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                          LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL AdjustTokenPrivileges(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR, PLUID) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL GetExitCodeProcess(HANDLE, LPDWORD) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL TerminateProcess(HANDLE, UINT) noexcept {
    return notImplemented<BOOL>(FALSE);
}

HANDLE CreateToolhelp32Snapshot(DWORD, DWORD) noexcept {
    return notImplemented<HANDLE>(INVALID_HANDLE_VALUE);
}

BOOL Process32FirstW(HANDLE, LPPROCESSENTRY32W) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL Process32NextW(HANDLE, LPPROCESSENTRY32W) noexcept {
    return notImplemented<BOOL>(FALSE);
}

BOOL PlatformQueryProcessCommandLineW(HANDLE, LPWSTR*) noexcept {
    return notImplemented<BOOL>(FALSE);
}
