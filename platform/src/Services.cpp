// Client side of the service control manager. Not built yet: every entry
// fails with 120, so callers take their "cannot reach the manager" path.
#include "win32/Services.h"

SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

SC_HANDLE OpenServiceW(SC_HANDLE, LPCWSTR, DWORD) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

BOOL QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
