#pragma once
// User sessions. Session ids are numbers: a decimal logind session id is that
// number and a logind "cN" id is 0x40000000 + N. A process's session comes
// from logind, else from XDG_SESSION_ID in its environment, else it is 0 (the
// services session). The active console session is seat0's active logind
// session; without logind there is none (0xFFFFFFFF).
#include "win32/WinTypes.h"

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
#define WTS_CURRENT_SESSION 0xFFFFFFFFu
// What WTSGetActiveConsoleSessionId answers when no session is attached.
#define WTS_NO_ACTIVE_SESSION 0xFFFFFFFFu

// Session-change event codes delivered to a service's control handler.
#define WTS_CONSOLE_CONNECT 0x1u
#define WTS_CONSOLE_DISCONNECT 0x2u
#define WTS_REMOTE_CONNECT 0x3u
#define WTS_REMOTE_DISCONNECT 0x4u
#define WTS_SESSION_LOGON 0x5u
#define WTS_SESSION_LOGOFF 0x6u
#define WTS_SESSION_LOCK 0x7u
#define WTS_SESSION_UNLOCK 0x8u
#define WTS_SESSION_REMOTE_CONTROL 0x9u

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
    WTSClientBuildNumber,
    WTSClientName,
    WTSClientDirectory,
    WTSClientProductId,
    WTSClientHardwareId,
    WTSClientAddress,
    WTSClientDisplay,
    WTSClientProtocolType,
    WTSIdleTime,
    WTSLogonTime,
    WTSIncomingBytes,
    WTSOutgoingBytes,
    WTSIncomingFrames,
    WTSOutgoingFrames,
    WTSClientInfo,
    WTSSessionInfo,
    WTSSessionInfoEx,
    WTSConfigInfo,
    WTSValidationInfo,
    WTSSessionAddressV4,
    WTSIsRemoteSession
} WTS_INFO_CLASS;

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef struct tagWTSSESSION_NOTIFICATION {
    DWORD cbSize;
    DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

// FALSE with 87 for a null out pointer or a pid that names no process.
TESSARIL_PLATFORM_API BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) noexcept;
TESSARIL_PLATFORM_API DWORD WTSGetActiveConsoleSessionId(void) noexcept;

// Terminal-services session queries. Not built yet: FALSE (or null) with 120.
TESSARIL_PLATFORM_API BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) noexcept;
TESSARIL_PLATFORM_API HANDLE WTSOpenServerW(LPWSTR serverName) noexcept;
TESSARIL_PLATFORM_API BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                                 PWTS_SESSION_INFOW* sessionInfo, DWORD* count) noexcept;
TESSARIL_PLATFORM_API BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId,
                                                       WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                                       DWORD* bytesReturned) noexcept;
// Frees what the WTS queries return; null is ignored.
TESSARIL_PLATFORM_API void WTSFreeMemory(PVOID memory) noexcept;
