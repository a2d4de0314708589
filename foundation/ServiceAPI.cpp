/*
 * Forwards each service-manager call and GetLastError to the global platform function. The methods
 * are virtual, so a subclass can replace them.
 */
#include "foundation/ServiceAPI.h"

namespace Brevant {

SC_HANDLE ServiceAPI::OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    return ::OpenSCManagerW(machineName, databaseName, desiredAccess);
}

SC_HANDLE ServiceAPI::OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    return ::OpenServiceW(manager, serviceName, desiredAccess);
}

BOOL ServiceAPI::QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    return ::QueryServiceStatus(service, status);
}

BOOL ServiceAPI::CloseServiceHandle(SC_HANDLE object) {
    return ::CloseServiceHandle(object);
}

// Only meaningful straight after the failing call on the same thread, since later system calls may
// overwrite it.
DWORD ServiceAPI::GetLastError() {
    return ::GetLastError();
}

} // namespace Brevant
