#pragma once
// Loaded modules: DLL loading, export lookup, module file names and "which
// module holds this address". A system DLL name ("kernel32.dll",
// "advapi32.dll", ...) gives a pseudo-module of the platform runtime whose
// GetProcAddress answers the platform entry of that name or fails with 127;
// any other name is loaded with dlopen(RTLD_NOW | RTLD_LOCAL).
//
// An HMODULE is a record of this runtime, one per loaded object, counting the
// references taken through these entries (each one a dlopen reference).
// Unknown or freed records fail with 126. Load failures, told from the file
// itself: 126 for a missing file or folder, 193 for a file that is no library
// this process can load (an ELF shared object of its machine), 5 when it may
// not be read; a file that is one but still does not load fails with 127 for
// a missing symbol it needs, else 126 (a missing library it needs).
// A name without a folder is looked for in the System folder only (the
// search policy SetDefaultDllDirectories sets, here always in force), never
// through the dynamic linker's own search. GetProcAddress answers only the
// module's own exports, as on Windows: a symbol that a library it depends on
// defines is not found (127); ordinals are not supported (127).
#include "win32/WinTypes.h"

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

TESSARIL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName) noexcept;
// The file name in the process's code page (UTF-8), as LoadLibraryW.
TESSARIL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName) noexcept;
// `reserved` must be null (87). The search flags change nothing; the flags
// that ask for a data, resource or unresolved mapping, or for a signed
// target, are not supported (120): trusted loading is the code-trust
// library's task.
TESSARIL_PLATFORM_API HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) noexcept;
TESSARIL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName) noexcept;
TESSARIL_PLATFORM_API BOOL FreeLibrary(HMODULE module) noexcept;
// By name (null: the program; a name without a folder matches a loaded
// object by file name, case-blind) or, with FROM_ADDRESS, by an address inside
// the object. Takes a reference unless UNCHANGED_REFCOUNT or PIN (PIN keeps
// the object loaded for good). An address in no object fails with 126.
TESSARIL_PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) noexcept;
TESSARIL_PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName) noexcept;
// Full path of a loaded module (null: the program). Win32 truncation rules:
// a name that does not fit is cut, terminated, and the call returns size with
// error 122.
TESSARIL_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept;
// Only the System-folder policy exists: TRUE for LOAD_LIBRARY_SEARCH_SYSTEM32,
// FALSE with 87 for anything else.
TESSARIL_PLATFORM_API BOOL SetDefaultDllDirectories(DWORD flags) noexcept;

// The file that holds a code or data address: the path the trusted loader
// recorded for it, else what the dynamic linker knows, else the program's own
// file. Writes the NUL-terminated full path; FALSE with 87 for an address in
// no module, 122 when the buffer is too small, 2 for an address in the
// program when the program's image was removed or replaced since it started
// (GetModuleFileNameW of the program fails the same way).
TESSARIL_PLATFORM_API BOOL PlatformModulePathFromAddress(const void* address, LPWSTR path,
                                                         DWORD size) noexcept;
// The module that holds an address, with a reference that FreeLibrary drops.
TESSARIL_PLATFORM_API HMODULE PlatformModuleFromAddress(const void* address) noexcept;
// Loads a library from an already-open descriptor (the verified file) and
// records it under its verified real path for every later lookup. The
// descriptor stays the caller's. `verifiedPath` must be an absolute path that
// names the descriptor's file (same device and inode), else 87. The library
// is loaded as /proc/self/fd/N, so its $ORIGIN is no help in finding its own
// dependencies: they must be loaded already or found by the system.
TESSARIL_PLATFORM_API HMODULE PlatformLoadLibraryFromFd(int fd, LPCWSTR verifiedPath) noexcept;

namespace Platform {
// The alignment of every thread_local variable in code that may sit in a
// library loaded at run time. Such a library's thread_local block is taken
// from malloc on each thread's first use. The address sanitizer's leak check
// takes a block that starts 16 bytes into a page for one with a C library
// header before it, reads its extent from there (the allocator's own header
// under the sanitizer) and crashes scanning it at exit. The loader places a
// block aligned to more than 16 bytes at that alignment inside a larger
// allocation, so it never starts there. (This runtime's own block is in the
// static area: it has an initial-exec variable.)
inline constexpr unsigned kLoadedLibraryTlsAlignment = 64;

// GetProcAddress with the entry's real type. A direct cast from FARPROC to
// another function type warns (-Wcast-function-type); void (*)() is the type
// that casts to every other.
template <typename F> F procAddress(HMODULE module, LPCSTR procName) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, procName)));
}
} // namespace Platform
