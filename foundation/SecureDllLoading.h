#pragma once
// Safe DLL loading: the search policy programs set first thing at start, and
// loads that never search: a system DLL from the System folder, any other
// DLL by its absolute path only.
#include "win32/WinTypes.h"

namespace Brevant {

// Binds SetDefaultDllDirectories by name from the loaded "kernel32.dll" and
// asks for the System folder only (0x800). False when the module or the entry
// is missing or the call does not return exactly 1.
bool initializeSecureDllLoading();

// Loads "<System folder>\<fileName>" with `flags` minus
// LOAD_WITH_ALTERED_SEARCH_PATH. Null for a null name, when the System folder
// is unknown or the load fails (the last error tells why).
HMODULE loadSystemLibrary(LPCWSTR fileName, DWORD flags);
HMODULE loadSystemLibrary(LPCWSTR fileName);

// Loads a DLL by absolute path. Null for a null or relative path: absolute is
// the native "/..." form, or a Windows-shaped path with a drive ("C:\...") or
// a server share ("\\server\share\..."); "\..." without a drive is relative
// to a drive and refused, as are bare names and "dir\name" forms.
HMODULE loadLibraryAbsolute(LPCWSTR path, DWORD flags);
HMODULE loadLibraryAbsolute(LPCWSTR path);

} // namespace Brevant
