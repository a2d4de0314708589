#pragma once
// Processes and tokens: creating a process in a user's session, opening,
// waiting on and ending processes, token privileges and process snapshots.
// Process handles are table handles (win32/Kernel.h), signalled when the
// process ends; a child of ours stays readable (exit code, /proc entry)
// until its handle is closed after it ended.
#include "win32/Kernel.h"
#include "win32/Sessions.h"

#define CREATE_BREAKAWAY_FROM_JOB 0x01000000u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_NO_WINDOW 0x08000000u
#define CREATE_SUSPENDED 0x00000004u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define DETACHED_PROCESS 0x00000008u
#define NORMAL_PRIORITY_CLASS 0x00000020u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

#define SYNCHRONIZE 0x00100000u
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu
#define PROCESS_NAME_NATIVE 0x00000001u

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_DEBUG_NAME L"SeDebugPrivilege"
#define SE_TCB_NAME L"SeTcbPrivilege"
#define SE_ASSIGNPRIMARYTOKEN_NAME L"SeAssignPrimaryTokenPrivilege"
#define SE_INCREASE_QUOTA_NAME L"SeIncreaseQuotaPrivilege"

#define TH32CS_SNAPPROCESS 0x00000002u

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct tagPROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

// Starts `commandLine` (its first word names the program; `applicationName`,
// when given, names it instead) as the token's user (a token from
// WTSQueryUserToken or OpenProcessToken). A bare program name is looked up
// in the caller's own folder only, never along PATH. The child leads a
// session of its own, starts with default signals, has stdin, stdout and
// stderr on /dev/null and no other inherited descriptor; groups, group and
// user change only when the token's user differs from the caller's.
// `environment` is a block from CreateEnvironmentBlock (win32/UserEnv.h) or
// null for none. The process handle is signalled when the child ends; the
// thread handle only stands for the first thread. A program that cannot be
// started fails the call with its reason (2 for a missing image, 5 when it
// may not be run, 1314 when the user cannot be taken on). `inheritHandles`,
// the attributes and the desktop have nothing to apply to; a block of 8-bit
// strings (no CREATE_UNICODE_ENVIRONMENT) is refused with 87.
TESSARIL_PLATFORM_API BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                                LPSECURITY_ATTRIBUTES processAttributes,
                                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                                DWORD creationFlags, LPVOID environment,
                                                LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                                LPPROCESS_INFORMATION processInformation) noexcept;
// Starts `commandLine` as CreateProcessAsUserW does, as the caller's own
// user: the same credentials, the caller's environment when `environment`
// is null and its folder when `currentDirectory` is null. The words of the
// command line become the argument vector as they are; no shell reads them.
// The process handle is signalled when the child ends and then gives its
// exit code through GetExitCodeProcess.
TESSARIL_PLATFORM_API BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                          LPSECURITY_ATTRIBUTES processAttributes,
                                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                          LPSTARTUPINFOW startupInfo,
                                          LPPROCESS_INFORMATION processInformation) noexcept;
// Starts a program that only root or the administrator (PlatformRootOwner)
// can have put in place, as CreateProcessW starts `commandLine` (the
// caller's user, environment and folder): `applicationName`, an absolute
// path, must name a regular file of root's or the administrator's that
// neither its group nor others may write, in a folder that
// PlatformIsAdministratorFolder accepts, and every folder above that one,
// from the root of the file system down, must be root's or the
// administrator's and writable by nobody else unless sticky (where nobody
// else may rename or remove their entries). Links are resolved first and
// the folders of the resolved path are checked. The child then runs the very
// file that was checked, through the descriptor opened for the check,
// whatever the path names by the time it starts, so a script cannot run
// (193, as for any file that is no program). FALSE with 5 when the file or a
// folder on its way fails, 87 for a relative path, else as CreateProcessW.
TESSARIL_PLATFORM_API BOOL
PlatformCreateAdministratorProcess(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                                   LPPROCESS_INFORMATION processInformation) noexcept;
// A token for the caller's own credentials (the pseudo handle; 5 for
// another process).
TESSARIL_PLATFORM_API BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) noexcept;
// Privileges are capabilities: SeTcbPrivilege and
// SeAssignPrimaryTokenPrivilege stand for CAP_SETUID with CAP_SETGID,
// SeIncreaseQuotaPrivilege for CAP_SYS_RESOURCE. Enabling one the token's
// process does not hold (a session's token holds none) answers TRUE with
// 1300, as Windows does; an unknown LUID fails with 1313. Nothing is switched
// on or off: capabilities are held or not.
TESSARIL_PLATFORM_API BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges,
                                                 PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                                                 PTOKEN_PRIVILEGES previousState,
                                                 PDWORD returnLength) noexcept;
// The local system only; an unknown name fails with 1313.
TESSARIL_PLATFORM_API BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) noexcept;
// STILL_ACTIVE (259) while the process runs; then a child's exit status, the
// code TerminateProcess gave when it died of that, or 128 + the signal that
// ended it; a process that is not our child reports 1 (its status is its
// parent's).
TESSARIL_PLATFORM_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) noexcept;
// Kills the process; a child of ours that dies of it reports `exitCode`
// through this handle. 5 for a process that has ended. The pseudo handle
// ends the caller.
TESSARIL_PLATFORM_API BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept;
// The arguments of a process as the kernel keeps them, joined with blanks,
// in a LocalAlloc'ed text the caller frees with LocalFree. A process without
// arguments (a kernel thread) gives the empty text and TRUE. 6 for a handle
// that names no process, 5 when the arguments may not be read, 31 for a
// process that has ended.
TESSARIL_PLATFORM_API BOOL PlatformQueryProcessCommandLineW(HANDLE process, LPWSTR* commandLine) noexcept;
// A handle over a pidfd (the access mask is not enforced: the caller's
// credentials decide what it may do); 87 for an id that names no process.
TESSARIL_PLATFORM_API HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) noexcept;
// The path of a process's image as the kernel reports it (/proc/PID/exe; the
// same text for both flag values). `size` is in characters, in and out: the
// length without the NUL on success, 122 when it does not fit; 31 for a
// process that has ended, 5 for one whose image may not be read. A text is
// no proof of identity: a check opens the image (win32/Trust.h).
TESSARIL_PLATFORM_API BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName,
                                                      PDWORD size) noexcept;
// The id of the process that traces `process` or any of its threads (a
// debugger, strace: any ptrace tracer; ptrace attaches thread by thread), 0
// when none does, as the kernel reports it (/proc/PID/task/TID/status). 6 for a handle that names no process,
// 5 when it may not be read, 31 for a process that has ended.
TESSARIL_PLATFORM_API BOOL PlatformGetProcessTracerId(HANDLE process, PDWORD tracerProcessId) noexcept;
// What PlatformGetProcessExposure finds: how someone other than root and the
// administrator (PlatformRootOwner) could come to steer a process.
#define PLATFORM_PROCESS_CLOSED 0u   // nobody else can: it runs as either of them, or is closed as below
#define PLATFORM_PROCESS_DUMPABLE 1u // its user may attach to it (it has not made itself non-dumpable)
#define PLATFORM_PROCESS_OTHER_USER_NAMESPACE                                                                \
    2u // it runs in a user namespace other than the caller's, whose owner may attach to it regardless
#define PLATFORM_PROCESS_UNPRIVILEGED_FILTER                                                                 \
    3u // a seccomp filter that an unprivileged process installed (NoNewPrivs) answers its system calls
// Whether a process that runs as another user than root and the
// administrator is closed to that user, as the kernel shows it (not what the
// process says of itself): its /proc files belong to root (it is not
// dumpable), it runs in the caller's user namespace, and no seccomp filter
// that an unprivileged process could have installed stands between it and
// the kernel in any of its threads (a filter without NoNewPrivs came from a
// privileged one, such as a service manager's hardening). The first of those that fails is answered.
// 6 for a handle that names no process, 5 when it may not be read, 31 for a
// process that has ended.
TESSARIL_PLATFORM_API BOOL PlatformGetProcessExposure(HANDLE process, PDWORD exposure) noexcept;
// Every process of the machine at the time of the call (TH32CS_SNAPPROCESS
// only): its id, parent, thread count and image file name (the name of its
// running image, else the kernel's short name). Failure value
// INVALID_HANDLE_VALUE. The walk fills the entry whole (24 for a dwSize
// below the file name's offset) and ends with 18.
TESSARIL_PLATFORM_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) noexcept;
TESSARIL_PLATFORM_API BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept;
TESSARIL_PLATFORM_API BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept;
