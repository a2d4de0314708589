/*
 * Declares the process seam that production code calls through a pointer, so a test can subclass
 * it and override only the calls it needs. The names mirror the platform functions, so calling
 * code reads like direct platform use.
 */
#pragma once
// The seam of process, token and session-id calls: each operation forwards
// to the platform entry of its name, arguments and result unchanged.
// Stateless; any thread.
#include "win32/Kernel.h"
#include "win32/Process.h"
#include "win32/Sessions.h"

namespace Brevant {

// Every member is virtual and the destructor is virtual, so a test subclass deleted through a
// ProcessAPI pointer is destroyed fully.
class ProcessAPI {
public:
    ProcessAPI() = default;
    virtual ~ProcessAPI() = default;

    virtual DWORD GetCurrentProcessId();
    virtual DWORD GetProcessId(HANDLE process);
    // Comparing this result with WTSGetActiveConsoleSessionId tells whether a process runs in the
    // console session.
    virtual BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
    // Returns 0xFFFFFFFF while no session is attached to the console.
    virtual DWORD WTSGetActiveConsoleSessionId();
    virtual HANDLE GetCurrentProcess();
    // The short form: no application name, no current folder.
    virtual BOOL CreateProcessAsUserW(HANDLE token, LPWSTR commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                      DWORD creationFlags, LPVOID environment, LPSTARTUPINFOW startupInfo,
                                      LPPROCESS_INFORMATION processInformation);
    // The full form, passing an application name and a current folder through unchanged.
    virtual BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                      DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                      LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
    virtual BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
    virtual BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                                       DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                                       PDWORD returnLength);
    virtual BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
    virtual BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
    virtual BOOL TerminateProcess(HANDLE process, UINT exitCode);
    // Handles from OpenProcess, OpenProcessToken and CreateToolhelp32Snapshot, and the two handles
    // in PROCESS_INFORMATION, are closed through this call.
    virtual BOOL CloseHandle(HANDLE object);
    virtual DWORD GetLastError();
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
    virtual HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
    virtual HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
    // The enumeration starts with Process32FirstW and calls this until it returns FALSE.
    virtual BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
    virtual BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
};

} // namespace Brevant
