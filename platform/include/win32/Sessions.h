#pragma once
// User sessions. Session ids are numbers: a decimal logind session id is that
// number and a logind "cN" id is 0x40000000 + N. A process's session comes
// from logind, else from XDG_SESSION_ID in its environment where that session
// (logind's or the table's) is of the process's own user, else it is 0 (the
// services session). Every other answer (the session list, a session's
// information, the active console session, session changes) comes from
// logind over the system D-Bus when its bus name has an owner, else from the
// session table under the runtime folder (docs/sessions.md). The active
// console session is seat0's active logind session, or the table's console
// entry in state active; with none it is 0xFFFFFFFF.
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

// The primary token of the session's user, for CreateProcessAsUserW: the
// administrator only (1314 otherwise); 1008 for a session without a user
// (session 0, a greeter), 2 for one that is not listed, 1332 for a user the
// account database does not know.
TESSARIL_PLATFORM_API BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) noexcept;
// Other servers are not offered: null with 120.
TESSARIL_PLATFORM_API HANDLE WTSOpenServerW(LPWSTR serverName) noexcept;

// The sessions of this machine, session 0 first, the others by id, in one
// block the caller frees with WTSFreeMemory. Only the local server
// (WTS_CURRENT_SERVER_HANDLE) and version 1 are known: else FALSE with 87. A
// failed logind query fails with its mapped error and one log line.
TESSARIL_PLATFORM_API BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                                 PWTS_SESSION_INFOW* sessionInfo, DWORD* count) noexcept;
// One fact about one session, in memory the caller frees with WTSFreeMemory.
// WTSUserName and WTSWinStationName give a terminated wide string,
// WTSSessionId and WTSConnectState a DWORD; `bytesReturned` counts the bytes
// of what the buffer holds (a string's terminator included, in this
// platform's wchar_t). Another class fails with 50; a session that is not
// listed with 2.
TESSARIL_PLATFORM_API BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId,
                                                       WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                                       DWORD* bytesReturned) noexcept;
// Frees what the WTS queries return; null is ignored.
TESSARIL_PLATFORM_API void WTSFreeMemory(PVOID memory) noexcept;

// Session changes: `callback` gets one of the codes WTS_CONSOLE_CONNECT to
// WTS_SESSION_UNLOCK with the session's id, on the runtime's one session
// watcher thread, one call at a time and in the order the changes were seen.
// The thread starts with the first subscription and ends with the last.
// A watcher that cannot start fails the subscription with the reason and
// one log line. After PlatformUnsubscribeSessionChanges returns, the
// callback is not running and is never called again (a callback may
// unsubscribe itself). A forked child inherits no subscription.
typedef void (*PLATFORM_SESSION_CHANGE_CALLBACK)(DWORD eventType, DWORD sessionId, void* context);
TESSARIL_PLATFORM_API BOOL PlatformSubscribeSessionChanges(PLATFORM_SESSION_CHANGE_CALLBACK callback,
                                                           void* context, DWORD* cookie) noexcept;
// FALSE with 87 for a cookie that names no subscription.
TESSARIL_PLATFORM_API BOOL PlatformUnsubscribeSessionChanges(DWORD cookie) noexcept;
