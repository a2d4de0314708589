#pragma once
// Waits on a value in memory: a thread sleeps while a 32-bit word still holds
// the value it last saw, and another thread wakes it after changing the word.
// Nothing else is involved (no mutex is taken again on the way out of the
// sleep), so a hand-off between two threads costs one system call on each
// side. Only 4-byte values are supported.
//
// The time-out runs on the process clock (Clock.h): under the manual clock
// an advance past it ends the wait.
#include "win32/WinTypes.h"

// Sleeps while the `size` bytes at `address` equal those at `compareAddress`,
// until a wake for the address or `milliseconds` (INFINITE: no limit). TRUE
// when the value differed or a wake (or a spurious return) ended the wait:
// the caller looks at its value again. FALSE with 1460 when the time ran out,
// with 87 for a null address or a size other than 4.
TESSARIL_PLATFORM_API BOOL WaitOnAddress(volatile VOID* address, PVOID compareAddress, SIZE_T size,
                                         DWORD milliseconds) noexcept;
// Wakes one, or every, thread waiting on `address`.
TESSARIL_PLATFORM_API void WakeByAddressSingle(PVOID address) noexcept;
TESSARIL_PLATFORM_API void WakeByAddressAll(PVOID address) noexcept;
