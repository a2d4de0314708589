#pragma once
// The service control manager: service records, their start, status and
// controls, and the dispatcher inside a service program.
//
// Data model. A service is a record under
// HKLM\SYSTEM\CurrentControlSet\Services\<name> with the Windows value names
// (Type, Start, ErrorControl, ImagePath, DisplayName, ObjectName, Description,
// DelayedAutostart, FailureActions, Security, DeleteFlag; docs/
// service-control.md gives their layouts). A running service has one
// supervisor, tessaril-svcmon, which holds the lock of
// <runtime>/scm/<name>/, keeps the last status in its world-readable "status"
// file and listens on its administrator-only "control" socket; the service
// program reaches it through the one socket it inherits (the dispatcher).
// No supervisor means the service is stopped. SC_HANDLEs are handle-table
// handles; the rights asked for are checked against the record's access list
// when a service is opened.
#include "win32/Kernel.h"
// The event types of SERVICE_CONTROL_POWEREVENT (PBT_*) and their data.
#include "win32/Power.h"
#include "win32/Registry.h"
#include "win32/Security.h"

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0x000F01FFu

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u

#define SERVICE_NO_CHANGE 0xFFFFFFFFu
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u
#define SERVICE_CONTROL_POWEREVENT 0x0000000Du
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000Eu
#define SERVICE_CONTROL_PRESHUTDOWN 0x0000000Fu

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_POWEREVENT 0x00000040u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010u
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020u
#define SERVICE_ACCEPT_PRESHUTDOWN 0x00000100u

#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_FAILURE_ACTIONS 2u
#define SERVICE_CONFIG_DELAYED_AUTO_START_INFO 3u
#define SERVICE_CONFIG_LAUNCH_PROTECTED 12u

// How a service's program is launched (the record's LaunchProtected). Any
// value but none makes the supervisor launch it protected: only an image that
// passes the code-trust check of the built-in signer set, owned by the
// administrator and closed to others' writes, and not dumpable (no core
// dumps, no ptrace by other users) from its first instruction on.
#define SERVICE_LAUNCH_PROTECTED_NONE 0u
#define SERVICE_LAUNCH_PROTECTED_WINDOWS 1u
#define SERVICE_LAUNCH_PROTECTED_WINDOWS_LIGHT 2u
#define SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT 3u

typedef enum _SC_ACTION_TYPE {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,
    SC_ACTION_RUN_COMMAND = 3,
} SC_ACTION_TYPE;

typedef struct _SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay; // milliseconds
} SC_ACTION, *LPSC_ACTION;

typedef struct _SERVICE_FAILURE_ACTIONSW {
    DWORD dwResetPeriod; // seconds
    LPWSTR lpRebootMsg;
    LPWSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
} SERVICE_FAILURE_ACTIONSW, *LPSERVICE_FAILURE_ACTIONSW;

typedef struct _SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

typedef struct _SERVICE_DELAYED_AUTO_START_INFO {
    BOOL fDelayedAutostart;
} SERVICE_DELAYED_AUTO_START_INFO, *LPSERVICE_DELAYED_AUTO_START_INFO;

typedef struct _SERVICE_LAUNCH_PROTECTED_INFO {
    DWORD dwLaunchProtected;
} SERVICE_LAUNCH_PROTECTED_INFO, *PSERVICE_LAUNCH_PROTECTED_INFO;

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

typedef struct _SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// Opening. Null with the last error on failure: 5 when the caller's rights
// do not cover the access asked for (the root folder's owner counts as
// LocalSystem and Administrators, anyone else as Authenticated and
// Interactive Users; a matching deny entry refuses first), 1060 for no such
// record, 1072 for one marked for deletion, 123 for a name that cannot be a
// service's (empty, longer than 256, "/" or "\").
TESSARIL_PLATFORM_API SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName,
                                               DWORD desiredAccess) noexcept;
TESSARIL_PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName,
                                             DWORD desiredAccess) noexcept;
// Writes a new record (1073 when one exists; 1072 when it is marked for
// deletion). Only own- and share-process services; load order group, tag and
// dependencies are not kept; the account is always LocalSystem (87 for
// another); password ignored.
TESSARIL_PLATFORM_API SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName,
                                               DWORD desiredAccess, DWORD serviceType, DWORD startType,
                                               DWORD errorControl, LPCWSTR binaryPathName,
                                               LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                                               LPCWSTR serviceStartName, LPCWSTR password) noexcept;
// SERVICE_NO_CHANGE and null leave a setting as it is.
TESSARIL_PLATFORM_API BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType,
                                                DWORD errorControl, LPCWSTR binaryPathName,
                                                LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                                                LPCWSTR serviceStartName, LPCWSTR password,
                                                LPCWSTR displayName) noexcept;
// Levels 1 (description), 2 (failure actions: reboot and command actions are
// kept but the supervisor only restarts), 3 (delayed start) and 12 (launch
// protection, 0 to 3, else 87); others 124.
TESSARIL_PLATFORM_API BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) noexcept;
// Removes a stopped service's record at once; a running service's record is
// marked (1072 from then on) and goes when it stops.
TESSARIL_PLATFORM_API BOOL DeleteService(SC_HANDLE service) noexcept;
// Without a supervisor the service is stopped.
TESSARIL_PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) noexcept;
// Starts the supervisor, which starts the service program, and returns once
// the program's dispatcher has connected: 1056 when a supervisor runs
// already, 1058 for start type disabled, 1053 when the dispatcher has not
// connected within 30 s on the process clock (or the program ended first).
// Arguments are not passed on.
TESSARIL_PLATFORM_API BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) noexcept;
// Hands a control to the service's handler and returns the status after it:
// 1062 when the service does not run, 1061 while it is start or stop
// pending, 1052 for a control outside the accepted mask, 1053 when the
// handler has not answered within 30 s; a handler's own non-zero result is
// the error.
TESSARIL_PLATFORM_API BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) noexcept;
TESSARIL_PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE object) noexcept;
// The service's access list as a self-relative descriptor (READ_CONTROL);
// only DACL_SECURITY_INFORMATION (87 for the other parts); 122 with the size
// in *bytesNeeded when the buffer is short.
TESSARIL_PLATFORM_API BOOL QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                                      PSECURITY_DESCRIPTOR securityDescriptor,
                                                      DWORD bufferSize, LPDWORD bytesNeeded) noexcept;
// Replaces the access list (WRITE_DAC) with the descriptor's DACL, absolute
// or self-relative; only DACL_SECURITY_INFORMATION (120 for other parts).
TESSARIL_PLATFORM_API BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                                    PSECURITY_DESCRIPTOR securityDescriptor) noexcept;

// Inside the service program. The dispatcher fails at once with 1063 when
// the program was not started by the supervisor. Otherwise it runs the first
// entry's service main on a thread of its own, calls the handler on the
// calling thread, and returns TRUE once the service has reported stopped.
// SIGTERM, on any thread, arrives as SERVICE_CONTROL_SHUTDOWN.
TESSARIL_PLATFORM_API BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) noexcept;
// Null with 1083 outside a running dispatcher, 87 without a handler.
TESSARIL_PLATFORM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                                          LPHANDLER_FUNCTION_EX handler,
                                                                          LPVOID context) noexcept;
TESSARIL_PLATFORM_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle,
                                            LPSERVICE_STATUS status) noexcept;

typedef enum _SC_STATUS_TYPE {
    SC_STATUS_PROCESS_INFO = 0,
} SC_STATUS_TYPE;
// The status with the service's process (SERVICE_STATUS_PROCESS) into `buffer`.
TESSARIL_PLATFORM_API BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                                                DWORD bufferSize, LPDWORD bytesNeeded) noexcept;
