#pragma once
// Core entries of the platform runtime: the thread's last error, the
// process-wide handle table, events and waits, process and thread ids, the
// debug sink and system error texts.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

// The calling thread's last error (Win32 code).
TESSARIL_PLATFORM_API DWORD GetLastError(void) noexcept;
TESSARIL_PLATFORM_API void SetLastError(DWORD code) noexcept;
// Maps an errno value to the Win32 code the platform reports for it.
TESSARIL_PLATFORM_API DWORD PlatformErrnoToWin32(int err) noexcept;
