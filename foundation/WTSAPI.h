#pragma once
// The seam of terminal-services session calls: each operation forwards to the
// platform entry of its name, arguments and result unchanged. Stateless; any
// thread.
#include "win32/Kernel.h"
#include "win32/Sessions.h"

namespace Brevant {

class WTSAPI {
public:
    WTSAPI() = default;
    virtual ~WTSAPI() = default;

    virtual BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);
    virtual HANDLE WTSOpenServerW(LPWSTR serverName);
    virtual BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                       PWTS_SESSION_INFOW* sessionInfo, DWORD* count);
    virtual DWORD WTSGetActiveConsoleSessionId();
    virtual void WTSFreeMemory(PVOID memory);
    virtual DWORD GetLastError();
    virtual BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                             LPWSTR* buffer, DWORD* bytesReturned);
};

} // namespace Brevant
