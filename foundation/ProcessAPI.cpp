/*
 * Implements the ProcessAPI seam. Each method calls the global platform function through the ::
 * qualifier, which it needs because the member of the same name hides that function inside the
 * class; without it, each method would call itself. Nothing is checked, logged or kept, so results
 * and the thread's last-error value reach the caller exactly as the platform set them.
 */
#include "foundation/ProcessAPI.h"

namespace Brevant {

DWORD ProcessAPI::GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

DWORD ProcessAPI::GetProcessId(HANDLE process) {
    return ::GetProcessId(process);
}

BOOL ProcessAPI::ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    return ::ProcessIdToSessionId(processId, sessionId);
}

DWORD ProcessAPI::WTSGetActiveConsoleSessionId() {
    return ::WTSGetActiveConsoleSessionId();
}

// Returns a pseudo-handle that is valid only within this process and needs no CloseHandle.
HANDLE ProcessAPI::GetCurrentProcess() {
    return ::GetCurrentProcess();
}

// A null application name makes the platform take the executable from the first token of
// commandLine, and a null current directory gives the child this process's current folder.
// commandLine must be a writable buffer, because the platform may modify it.
BOOL ProcessAPI::CreateProcessAsUserW(HANDLE token, LPWSTR commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                      DWORD creationFlags, LPVOID environment, LPSTARTUPINFOW startupInfo,
                                      LPPROCESS_INFORMATION processInformation) {
    return ::CreateProcessAsUserW(token, nullptr, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, creationFlags, environment, nullptr, startupInfo,
                                  processInformation);
}

BOOL ProcessAPI::CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                      DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                      LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
    return ::CreateProcessAsUserW(token, applicationName, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                                  processInformation);
}

BOOL ProcessAPI::OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    return ::OpenProcessToken(process, desiredAccess, token);
}

// A TRUE result does not mean every privilege was set: the caller must still read GetLastError and
// check for ERROR_NOT_ALL_ASSIGNED.
BOOL ProcessAPI::AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                                       DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                                       PDWORD returnLength) {
    return ::AdjustTokenPrivileges(token, disableAllPrivileges, newState, bufferLength, previousState,
                                   returnLength);
}

BOOL ProcessAPI::LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
    return ::LookupPrivilegeValueW(systemName, name, luid);
}

BOOL ProcessAPI::GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    // While the process is still running, the exit code reads STILL_ACTIVE (259).
    return ::GetExitCodeProcess(process, exitCode);
}

BOOL ProcessAPI::TerminateProcess(HANDLE process, UINT exitCode) {
    return ::TerminateProcess(process, exitCode);
}

BOOL ProcessAPI::CloseHandle(HANDLE object) {
    return ::CloseHandle(object);
}

// Must be called right after the failing call, because any platform call made in between may
// overwrite the value.
DWORD ProcessAPI::GetLastError() {
    return ::GetLastError();
}

// The result is WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED; INFINITE as the timeout waits without
// limit.
DWORD ProcessAPI::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return ::WaitForSingleObject(object, milliseconds);
}

// Returns NULL on failure, whereas CreateToolhelp32Snapshot below returns INVALID_HANDLE_VALUE, so
// each result needs its own check.
HANDLE ProcessAPI::OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    return ::OpenProcess(desiredAccess, inheritHandle, processId);
}

HANDLE ProcessAPI::CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    return ::CreateToolhelp32Snapshot(flags, processId);
}

// The caller sets entry->dwSize to sizeof(PROCESSENTRY32W) before this call, or the platform
// rejects it.
BOOL ProcessAPI::Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    return ::Process32FirstW(snapshot, entry);
}

BOOL ProcessAPI::Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    return ::Process32NextW(snapshot, entry);
}

} // namespace Brevant
