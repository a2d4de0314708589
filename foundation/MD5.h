#pragma once
// MD5 digests (RFC 1321) for integrity checks of stored values and for ids
// derived from names. MD5 guards against corruption and casual editing, not
// against a deliberate forger: nothing here is a security boundary.
#include <cstddef>
#include <cstdint>

namespace Halvard {

inline constexpr size_t kMD5DigestSize = 16;

// Writes the 16-byte digest of `length` bytes at `data`. Returns 0, or -1
// with nothing written when `data` or `digest` is null, `length` is 0 or
// `digestSize` is not 16.
int CalculateMD5(const void* data, size_t length, uint8_t* digest, size_t digestSize);

// 0 when the digest of the data equals the 16 bytes at `expected`; -1 when it
// differs, and for the argument errors of CalculateMD5.
int VerifyMD5(const void* data, size_t length, const uint8_t* expected, size_t digestSize);

} // namespace Halvard
