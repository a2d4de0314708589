#pragma once
// Version information of a file, read from its ".note.tessaril.version" ELF
// note without loading the file (docs/version-note.md gives the byte layout).
// The block that GetFileVersionInfoW fills is opaque: callers read it through
// VerQueryValueW only, and keep it aligned for wchar_t (any heap buffer is).
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#endif

// Size in bytes of the version block of a file, 0 with the last error when it
// has none: 2/3 for a missing file, 1812 when the file is not a readable ELF64
// image (truncated, garbage, not a regular file), 1813 when it is one but
// carries no valid version note. `handle` (may be null) receives 0.
TESSARIL_PLATFORM_API DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) noexcept;
// Fills `data` with the version block; FALSE with 122 when `length` is smaller
// than the size GetFileVersionInfoSizeW reports, otherwise as that call.
TESSARIL_PLATFORM_API BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length,
                                               LPVOID data) noexcept;
// The same over a trust file (win32/Trust.h): the version of exactly the
// bytes that file's signature check reads and its load maps, whatever is at
// its path by now. 6 for a handle that is no trust file; otherwise as above.
TESSARIL_PLATFORM_API DWORD PlatformGetFileVersionInfoSizeFromHandle(HANDLE file) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformGetFileVersionInfoFromHandle(HANDLE file, DWORD length,
                                                                LPVOID data) noexcept;
// Answers "\VarFileInfo\Translation" (WORD language, WORD code page pairs;
// length in bytes) and "\StringFileInfo\<language><code page as 8 hex
// digits>\<name>" (a wide string; length in characters with the NUL). Names
// compare case-insensitively. The pointer points into `block`. FALSE with
// 1813 when the block has no such value, 87 for null arguments or a block not
// made by GetFileVersionInfoW.
TESSARIL_PLATFORM_API BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer,
                                          UINT* length) noexcept;
