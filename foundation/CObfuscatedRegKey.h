#pragma once
// A registry key whose values are stored scrambled: each value is written as
// a REG_BINARY value made of an ObfuscatedValueHeader and the scrambled
// payload, and is read back, verified and unscrambled transparently. Because
// every typed operation of CRegKey goes through QueryValue and SetValue, the
// typed operations work unchanged on scrambled values.
//
// The scrambling obfuscates non-secret settings with a key built into every
// deliverable; the MD5 digest catches corruption and casual edits. What keeps
// such settings trustworthy is that only the administrator may write them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/CRegKey.h"

namespace Halvard {

// The stored value: this header, then `payloadLength` scrambled bytes.
// Integers are little-endian. The payload before scrambling is, for REG_SZ,
// the text in UTF-8 with its NUL; for REG_MULTI_SZ, every string in UTF-8
// with its NUL and one more NUL; for any other type, the caller's bytes.
struct ObfuscatedValueHeader {
    uint8_t magic[4]; // "QVRG"
    uint32_t version; // 1 when written; not examined when read
    uint32_t payloadLength;
    uint32_t originalType; // REG_SZ, REG_DWORD, ... before scrambling
    uint8_t digest[16];    // MD5 of header and payload, taken with this field zeroed
};
static_assert(sizeof(ObfuscatedValueHeader) == 32);
static_assert(offsetof(ObfuscatedValueHeader, version) == 4);
static_assert(offsetof(ObfuscatedValueHeader, payloadLength) == 8);
static_assert(offsetof(ObfuscatedValueHeader, originalType) == 12);
static_assert(offsetof(ObfuscatedValueHeader, digest) == 16);

inline constexpr uint8_t kObfuscatedValueMagic[4] = {'Q', 'V', 'R', 'G'};
inline constexpr uint32_t kObfuscatedValueVersion = 1;

// Replaces the raw value operations; value names reach the registry in UTF-8.
// Reading: 87 with neither a size nor a type pointer; 13 for a stored value
// that is not REG_BINARY or fails verification (too short, digest, length,
// magic: nothing is copied then); 234 with the needed size for a small
// buffer; 6001 when unscrambling fails. Writing: 87 for no data or size 0, 8
// when the buffer cannot be allocated, 6000 when scrambling or hashing fails.
// Registry errors pass through.
class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl {
public:
    DWORD QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size) override;
    DWORD SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size) override;
};

class CObfuscatedRegKey : public CRegKey {
public:
    CObfuscatedRegKey();
    ~CObfuscatedRegKey() override;
};

} // namespace Halvard
