#pragma once
// Loaded modules: DLL loading, export lookup, module file names and "which
// module holds this address". A system DLL name ("kernel32.dll",
// "advapi32.dll", ...) gives a pseudo-module of the platform runtime whose
// GetProcAddress answers the platform entry of that name or fails with 127;
// any other name is loaded with dlopen(RTLD_NOW | RTLD_LOCAL).
#include "win32/WinTypes.h"

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

TESSARIL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName) noexcept;
TESSARIL_PLATFORM_API HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) noexcept;
TESSARIL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName) noexcept;
TESSARIL_PLATFORM_API BOOL FreeLibrary(HMODULE module) noexcept;
TESSARIL_PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) noexcept;
TESSARIL_PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName) noexcept;
// Full path of a loaded module (null: the program). Win32 truncation rules:
// a name that does not fit is cut, terminated, and the call returns size with
// error 122.
TESSARIL_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept;
TESSARIL_PLATFORM_API BOOL SetDefaultDllDirectories(DWORD flags) noexcept;

// The file that holds a code or data address: the path the trusted loader
// recorded for it, else what the dynamic linker knows, else the program's own
// file. Writes the NUL-terminated full path; FALSE with 87 for an address in
// no module, 122 when the buffer is too small.
TESSARIL_PLATFORM_API BOOL PlatformModulePathFromAddress(const void* address, LPWSTR path, DWORD size) noexcept;
// The module that holds an address, with a reference that FreeLibrary drops.
TESSARIL_PLATFORM_API HMODULE PlatformModuleFromAddress(const void* address) noexcept;
// Loads a library from an already-open descriptor (the verified file) and
// records it under its verified real path for every later lookup.
TESSARIL_PLATFORM_API HMODULE PlatformLoadLibraryFromFd(int fd, LPCWSTR verifiedPath) noexcept;
