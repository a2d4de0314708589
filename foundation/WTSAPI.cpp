/*
 * Forwards each terminal-services call to the global platform function of the same name, with
 * arguments and result unchanged; the methods are virtual, so a derived class can stand in for the
 * platform.
 */
#include "foundation/WTSAPI.h"

namespace Brevant {

BOOL WTSAPI::WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
    return ::WTSQueryUserToken(sessionId, token);
}

HANDLE WTSAPI::WTSOpenServerW(LPWSTR serverName) {
    return ::WTSOpenServerW(serverName);
}

BOOL WTSAPI::WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                   PWTS_SESSION_INFOW* sessionInfo, DWORD* count) {
    return ::WTSEnumerateSessionsW(server, reserved, version, sessionInfo, count);
}

DWORD WTSAPI::WTSGetActiveConsoleSessionId() {
    return ::WTSGetActiveConsoleSessionId();
}

// Buffers that WTSEnumerateSessionsW and WTSQuerySessionInformationW hand back must be released
// through here.
void WTSAPI::WTSFreeMemory(PVOID memory) {
    ::WTSFreeMemory(memory);
}

// Read it straight after the failed call, before another platform call overwrites the thread's
// last error.
DWORD WTSAPI::GetLastError() {
    return ::GetLastError();
}

BOOL WTSAPI::WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                         LPWSTR* buffer, DWORD* bytesReturned) {
    return ::WTSQuerySessionInformationW(server, sessionId, infoClass, buffer, bytesReturned);
}

} // namespace Brevant
