#pragma once
// Resources: (type, name) -> bytes carried in a program or library as ELF
// notes (docs/resource-note.md), so they are read from the file without
// loading it, or from a loaded module's memory. Types are texts ("REGISTRY",
// "TYPELIB"; compared without regard to ASCII case); names are numbers,
// given as MAKEINTRESOURCEW(n) or as the text "#n".
#include "win32/Version.h"
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
#endif

typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

// The resource of a loaded module (null: the program). Null with 126 for an
// unknown module, 1813 when the module has no resource of that type, 1814
// when it has the type but not the name, 87 for a null type or a name that
// is no number. The handle, and the memory LoadResource and LockResource
// give for it, stay valid while the module stays loaded.
TESSARIL_PLATFORM_API HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) noexcept;
// The resource's size in bytes; 0 with 87 for a null handle.
TESSARIL_PLATFORM_API DWORD SizeofResource(HMODULE module, HRSRC resource) noexcept;
TESSARIL_PLATFORM_API HGLOBAL LoadResource(HMODULE module, HRSRC resource) noexcept;
// The first byte of the resource's data (read-only).
TESSARIL_PLATFORM_API LPVOID LockResource(HGLOBAL data) noexcept;

// The resource of a file, read without loading or running it (the file need
// not be checked yet). `*size` gives the buffer's size in bytes and receives
// the resource's; FALSE with 122 (and the size) when the buffer is null or
// too small; with 2/3 for a missing file, 1812 for a file that is no
// readable ELF64 image or whose notes are malformed, 1813/1814/87 as above.
TESSARIL_PLATFORM_API BOOL PlatformGetFileResource(LPCWSTR fileName, LPCWSTR name, LPCWSTR type, LPVOID data,
                                                   LPDWORD size) noexcept;
