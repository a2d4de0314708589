#pragma once
// The machine's first-run phase (the three entries the "kernel32.dll"
// pseudo-module offers by name). The phase is pending while the DWORD
// "Pending" under HKLM "Software\Ostrel\Tessaril\FirstRun" is not 0; an absent
// value or key means it is over (docs/first-run.md). Whoever finishes the first
// run (a setup program, an administrator with tessaril-registry) sets it to 0
// or deletes it.
#include "win32/WinTypes.h"

#define TESSARIL_FIRST_RUN_KEY L"Software\\Ostrel\\Tessaril\\FirstRun"
#define TESSARIL_FIRST_RUN_VALUE L"Pending"

#ifndef ERROR_POSSIBLE_DEADLOCK
#define ERROR_POSSIBLE_DEADLOCK 1131u
#endif

typedef VOID (*OOBE_COMPLETED_CALLBACK)(PVOID callbackContext);

// *isOOBEComplete = whether the phase is over. FALSE with the last error when
// the marker cannot be read (13 for a value that is not a DWORD).
TESSARIL_PLATFORM_API BOOL OOBEComplete(PBOOL isOOBEComplete) noexcept;

// While the phase is pending: watches the marker and calls `callback` once,
// with `callbackContext`, on a thread of its own when the phase is over.
// FALSE with 5023 when it is over already, 87 for a null callback or handle
// pointer, or the error that kept the watch from starting.
TESSARIL_PLATFORM_API BOOL RegisterWaitUntilOOBECompleted(OOBE_COMPLETED_CALLBACK callback,
                                                          PVOID callbackContext, PVOID* waitHandle) noexcept;

// Ends the watch: returns when its thread has ended, so the callback is not
// running and will not run. FALSE with 1131 when called from the callback
// itself, 87 for a null handle.
TESSARIL_PLATFORM_API BOOL UnregisterWaitUntilOOBECompleted(PVOID waitHandle) noexcept;
