#pragma once
// The cryptography interface: random numbers from the kernel's source
// (getrandom), and HMAC over SHA-256, SHA-384 and SHA-512 with PBKDF2 on top,
// over OpenSSL's MAC and KDF. Results are NTSTATUS values (win32/WinError.h);
// the last error is set as well (0 on success). Providers and hashes are
// objects of the handle table: a closed, stale or foreign handle fails with
// STATUS_INVALID_HANDLE and never reaches freed memory. Plain hashes and
// ciphers are not offered here: the platform's own signature code uses
// OpenSSL directly.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#define BCRYPT_RNG_ALGORITHM L"RNG"
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_SHA384_ALGORITHM L"SHA384"
#define BCRYPT_SHA512_ALGORITHM L"SHA512"
// BCryptOpenAlgorithmProvider: the provider computes HMACs of its hash.
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008u
// BCryptGenRandom with a null algorithm handle: the system's preferred source.
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
// Properties (BCryptGetProperty), each a DWORD.
#define BCRYPT_HASH_BLOCK_LENGTH L"HashBlockLength"
#define BCRYPT_HASH_LENGTH L"HashDigestLength"

#ifndef BCRYPT_SUCCESS
#define BCRYPT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

// Opens the provider of `algorithmId` (compared without case): "RNG" with
// flags 0, or "SHA256", "SHA384", "SHA512" with BCRYPT_ALG_HANDLE_HMAC_FLAG.
// STATUS_INVALID_PARAMETER for a null out pointer or algorithm, or flags
// other than 0 and the HMAC flag; STATUS_NOT_FOUND for another algorithm, an
// implementation name, or "RNG" with the HMAC flag; STATUS_NOT_SUPPORTED for
// a SHA-2 name without it (plain hashes are not offered); STATUS_NO_MEMORY
// when no handle can be made. The handle is closed with
// BCryptCloseAlgorithmProvider, once.
TESSARIL_PLATFORM_API NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                                           LPCWSTR implementation, ULONG flags) noexcept;
// Fills `buffer` with `bufferSize` random bytes. STATUS_INVALID_HANDLE for a
// handle that is not an open RNG provider (null is accepted only with
// BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER for a null
// buffer with a size or unknown flags; a failing kernel source gives
// STATUS_NOT_SUPPORTED (no getrandom) or STATUS_UNSUCCESSFUL, and the
// buffer's content is then undefined.
TESSARIL_PLATFORM_API NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG bufferSize,
                                               ULONG flags) noexcept;
// STATUS_INVALID_HANDLE for a handle that is not an open provider (also a
// second close), STATUS_INVALID_PARAMETER for flags other than 0. Hashes made
// from the provider stay usable after it is closed.
TESSARIL_PLATFORM_API NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm,
                                                            ULONG flags) noexcept;

// A DWORD property of an HMAC provider or of a hash made from one:
// BCRYPT_HASH_BLOCK_LENGTH (64, 128, 128 for SHA-256, -384, -512) or
// BCRYPT_HASH_LENGTH (32, 48, 64). A null `output` asks for the size only
// (4 in *resultSize). STATUS_INVALID_HANDLE for another handle,
// STATUS_INVALID_PARAMETER for a null property or result size or flags other
// than 0, STATUS_NOT_SUPPORTED for another property, STATUS_BUFFER_TOO_SMALL
// when `outputSize` is below 4. The output is written on success only.
TESSARIL_PLATFORM_API NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output,
                                                 ULONG outputSize, ULONG* resultSize, ULONG flags) noexcept;

// Starts an HMAC keyed with `secret` (copied by the call; an empty secret is a
// key of zero bytes) on an HMAC provider. The platform keeps the hash object
// itself: a caller's `hashObject` buffer is not used.
// STATUS_INVALID_HANDLE for another handle, STATUS_INVALID_PARAMETER for a
// null out pointer, a null secret with a size, or flags other than 0;
// STATUS_NO_MEMORY when the hash cannot be made.
TESSARIL_PLATFORM_API NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash,
                                                UCHAR* hashObject, ULONG hashObjectSize, UCHAR* secret,
                                                ULONG secretSize, ULONG flags) noexcept;
// Adds `inputSize` bytes to the hash (none for a size of 0).
// STATUS_INVALID_HANDLE for a handle that is not an open, unfinished hash,
// STATUS_INVALID_PARAMETER for a null input with a size or flags other than 0.
TESSARIL_PLATFORM_API NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG inputSize,
                                              ULONG flags) noexcept;
// Writes the HMAC, exactly the provider's hash length; the hash is finished
// and only BCryptDestroyHash may follow. STATUS_INVALID_HANDLE as
// BCryptHashData, STATUS_INVALID_PARAMETER for a null output, another size or
// flags other than 0 (the hash stays unfinished then). A failure leaves the
// output zeroed.
TESSARIL_PLATFORM_API NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputSize,
                                                ULONG flags) noexcept;
// Frees the hash and its key material. STATUS_INVALID_HANDLE for a handle that
// is not an open hash (also a second destroy).
TESSARIL_PLATFORM_API NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) noexcept;

// PBKDF2 (RFC 8018) with the HMAC of provider `prf`: derives `derivedKeySize`
// bytes from the password and salt (either may be empty, null with size 0)
// in `iterations` rounds. Salts of any length are taken, as the interface
// promises (no minimum salt or key length is imposed).
// STATUS_INVALID_HANDLE for a handle that is not an HMAC provider,
// STATUS_INVALID_PARAMETER for a null pointer with a size, no output, 0
// iterations or flags other than 0. A failure leaves the output zeroed.
TESSARIL_PLATFORM_API NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password,
                                                     ULONG passwordSize, UCHAR* salt, ULONG saltSize,
                                                     ULONGLONG iterations, UCHAR* derivedKey,
                                                     ULONG derivedKeySize, ULONG flags) noexcept;
