#pragma once
// The seam of the service control manager calls: each operation forwards to
// the platform entry of its name, arguments and result unchanged. Stateless;
// any thread.
#include "win32/Kernel.h"
#include "win32/Services.h"

namespace Brevant {

class ServiceAPI {
public:
    ServiceAPI() = default;
    virtual ~ServiceAPI() = default;

    virtual SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
    virtual SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
    virtual BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
    virtual BOOL CloseServiceHandle(SC_HANDLE object);
    virtual DWORD GetLastError();
};

} // namespace Brevant
