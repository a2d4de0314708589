#pragma once
// The random-number provider of the cryptography interface: an "RNG"
// algorithm handle and the generation of random bytes from the kernel's
// random source (getrandom). Results are NTSTATUS values (win32/WinError.h);
// the last error is set as well (0 on success). Only the random-number
// algorithm is offered: hashes, MACs and ciphers use OpenSSL directly.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#define BCRYPT_RNG_ALGORITHM L"RNG"
// BCryptGenRandom with a null algorithm handle: the system's preferred source.
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u

#ifndef BCRYPT_SUCCESS
#define BCRYPT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

// Opens the provider of `algorithm` (only "RNG", compared without case).
// STATUS_INVALID_PARAMETER for a null out pointer or algorithm, or flags
// other than 0; STATUS_NOT_FOUND for another algorithm or an implementation
// name; STATUS_NO_MEMORY when no handle can be made. The handle is closed
// with BCryptCloseAlgorithmProvider, once.
TESSARIL_PLATFORM_API NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                                           LPCWSTR implementation, ULONG flags) noexcept;
// Fills `buffer` with `bufferSize` random bytes. STATUS_INVALID_HANDLE for a
// handle that is not an open provider (null is accepted only with
// BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER for a null
// buffer with a size or unknown flags; a failing kernel source gives
// STATUS_NOT_SUPPORTED (no getrandom) or STATUS_UNSUCCESSFUL, and the
// buffer's content is then undefined.
TESSARIL_PLATFORM_API NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG bufferSize,
                                               ULONG flags) noexcept;
// STATUS_INVALID_HANDLE for a handle that is not an open provider (also a
// second close), STATUS_INVALID_PARAMETER for flags other than 0.
TESSARIL_PLATFORM_API NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm,
                                                            ULONG flags) noexcept;
