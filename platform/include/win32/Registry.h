#pragma once
// The registry: keys and typed values kept by the platform's registry store
// (docs/registry-store.md), with the Win32 calls, codes and change
// notification the programs expect. HKLM lives under the machine root and is
// writable by the root's owner only; HKCU lives in the user's folder; HKCR
// merges the Software\Classes keys of both.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003u))))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

// Options and dispositions of RegCreateKeyExW.
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_OPTION_CREATE_LINK 0x2u
#define REG_OPTION_BACKUP_RESTORE 0x4u
#define REG_OPTION_OPEN_LINK 0x8u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

// Notify filters of RegNotifyChangeKeyValue.
#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u

#ifndef ERROR_BADDB
#define ERROR_BADDB 1009u
#endif
#ifndef ERROR_CHILD_MUST_BE_VOLATILE
#define ERROR_CHILD_MUST_BE_VOLATILE 1021u
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

// Security information flags and an opaque descriptor of the store.
typedef DWORD SECURITY_INFORMATION;
typedef PVOID PSECURITY_DESCRIPTOR;
#define OWNER_SECURITY_INFORMATION 0x1u
#define GROUP_SECURITY_INFORMATION 0x2u
#define DACL_SECURITY_INFORMATION 0x4u
#define SACL_SECURITY_INFORMATION 0x8u

// The store's security descriptor as RegGetKeySecurity hands it out and
// RegSetKeySecurity takes it: the owner, group and POSIX mode of the key's
// folder (value files get the mode without execute bits). Set applies the
// owner with OWNER_SECURITY_INFORMATION, the group with GROUP_..., the mode
// with DACL_SECURITY_INFORMATION.
#define REGISTRY_KEY_SECURITY_MAGIC 0x44535254u /* "TRSD" */
#define REGISTRY_KEY_SECURITY_VERSION 1u
typedef struct _REGISTRY_KEY_SECURITY {
    DWORD magic;
    DWORD version;
    DWORD owner;
    DWORD group;
    DWORD mode;
} REGISTRY_KEY_SECURITY;

TESSARIL_PLATFORM_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired,
                                            PHKEY result) noexcept;
// The key's path in the process's code page (UTF-8), as RegOpenKeyExW.
TESSARIL_PLATFORM_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired,
                                            PHKEY result) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                              DWORD options, REGSAM desired,
                                              const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                                              LPDWORD disposition) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegCloseKey(HKEY key) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                               LPBYTE data, LPDWORD dataSize) noexcept;
// The narrow forms take value names in UTF-8 and move the data unchanged.
TESSARIL_PLATFORM_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                               LPBYTE data, LPDWORD dataSize) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                             const BYTE* data, DWORD dataSize) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                             const BYTE* data, DWORD dataSize) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired,
                                              DWORD reserved) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) noexcept;
TESSARIL_PLATFORM_API DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize,
                                            LPDWORD reserved, LPWSTR keyClass, LPDWORD classSize,
                                            PFILETIME lastWriteTime) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameSize,
                                            LPDWORD reserved, LPDWORD type, LPBYTE data,
                                            LPDWORD dataSize) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved,
                                               LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                                               LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                                               LPDWORD securityDescriptorSize,
                                               PFILETIME lastWriteTime) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegFlushKey(HKEY key) noexcept;
// One-shot per call: `event` is signalled once at the next matching change
// (of the key, or of its subtree), from this process or another.
TESSARIL_PLATFORM_API LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter,
                                                      HANDLE event, BOOL asynchronous) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                                PSECURITY_DESCRIPTOR descriptor, LPDWORD size) noexcept;
TESSARIL_PLATFORM_API LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                                PSECURITY_DESCRIPTOR descriptor) noexcept;
