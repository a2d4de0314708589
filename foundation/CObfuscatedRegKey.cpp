/*
 * Stores registry values scrambled inside a REG_BINARY value and reads them back. SetValue turns
 * REG_SZ and REG_MULTI_SZ data from UTF-16LE into a UTF-8 payload and scrambles it. It then writes
 * a header of magic, version, payload length, original type and an MD5 digest, taken over the
 * whole value with the digest field zeroed, and stores it all with RegSetValueExA. QueryValue
 * reads the raw value with retries, checks type, size, digest, length and magic in that order,
 * then unscrambles the payload and turns text back into UTF-16LE before applying the usual size
 * protocol. Both methods build the Scrambler with the same key and round count, so those must
 * change together.
 */
#include "foundation/CObfuscatedRegKey.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CLogger.h"
#include "foundation/MD5.h"
#include "foundation/Scrambler.h"
#include "win32/Strings.h"

// The raw layer below carries strings as UTF-16LE bytes (CRegKey.cpp); the
// scrambled payload carries them as UTF-8. Both directions walk the text
// within the sizes given and never past them: a string without its NUL ends
// where its bytes end.
namespace Halvard {

namespace {

constexpr const wchar_t* kLogSource = L"Registry\\CObfuscatedRegKey";
constexpr const wchar_t* kQueryFunction = L"Halvard::CObfuscatedRegKeyImpl::QueryValue";
// CLogger's level 2, shown as ERROR.
constexpr DWORD kErrorLevel = 2;
constexpr size_t kObfuscatedHeaderSize = sizeof(ObfuscatedValueHeader);
// The digest sits inside the header; both methods hold these bytes at zero while the MD5 is
// computed, so the digest covers the header and the payload but not itself.
constexpr size_t kDigestOffset = offsetof(ObfuscatedValueHeader, digest);
// Scramble and Unscramble must use the same round count, or the payload comes back wrong without
// any check noticing.
constexpr int kRounds = 1;
// Reads retry when the value grows between learning its size and reading it.
constexpr int kReadAttempts = 4;

// Little-endian: byte n holds bits 8n to 8n+7, so 0x01020304 is written as 04 03 02 01; getUint32
// reads it back the same way.
void putUint32(uint8_t* out, uint32_t value) {
    for (size_t n = 0; n < 4; ++n) {
        out[n] = static_cast<uint8_t>(value >> (8 * n));
    }
}

uint32_t getUint32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// The UTF-16 units of the string starting at unit `start` of `bytes`, up to
// its NUL or the end of the data.
std::wstring wideStringAt(const uint8_t* bytes, size_t units, size_t start, size_t& next) {
    // Only whole UTF-16 units are scanned, so an odd trailing byte is never read. `next` lands one
    // past the terminator, or at units+1 when none was found, which ends the caller's loop.
    size_t end = start;
    while (end < units && (bytes[2 * end] != 0 || bytes[2 * end + 1] != 0)) {
        ++end;
    }
    next = end + 1;
    return Platform::fromUtf16Le(
        std::string_view(reinterpret_cast<const char*>(bytes + 2 * start), 2 * (end - start)));
}

// The UTF-8 payload of a REG_SZ or REG_MULTI_SZ value given as UTF-16LE bytes.
std::string textPayload(DWORD type, const uint8_t* bytes, size_t size) {
    const size_t units = size / 2;
    std::string payload;
    size_t position = 0;
    // REG_SZ keeps only the first string, drops whatever follows its NUL, and always gets exactly
    // one NUL.
    if (type == REG_SZ) {
        payload = Platform::toUtf8(wideStringAt(bytes, units, 0, position));
        payload.push_back('\0');
        return payload;
    }
    // REG_MULTI_SZ: each non-empty string is copied with its NUL, the first empty string (the list
    // terminator) stops the walk, and one more NUL closes the list. For example, units a, NUL, b,
    // NUL, NUL give the 5-byte payload a, NUL, b, NUL, NUL.
    while (position < units) {
        const std::wstring text = wideStringAt(bytes, units, position, position);
        if (text.empty()) {
            break;
        }
        payload += Platform::toUtf8(text);
        payload.push_back('\0');
    }
    payload.push_back('\0');
    return payload;
}

// The string of `payload` starting at byte `start`, up to its NUL or the end.
std::string_view narrowStringAt(const std::vector<uint8_t>& payload, size_t start, size_t& next) {
    size_t end = start;
    while (end < payload.size() && payload[end] != 0) {
        ++end;
    }
    next = end + 1;
    // The view points into `payload` and is valid only while that vector lives; `next` follows the
    // same rule as in wideStringAt.
    return std::string_view(reinterpret_cast<const char*>(payload.data() + start), end - start);
}

// The UTF-16LE bytes handed back for a REG_SZ or REG_MULTI_SZ payload,
// terminators included.
std::string textResult(DWORD type, const std::vector<uint8_t>& payload) {
    size_t position = 0;
    std::string result;
    if (type == REG_SZ) {
        result = Platform::toUtf16Le(Platform::fromUtf8(narrowStringAt(payload, 0, position)));
        result.append(2, '\0');
        return result;
    }
    // The inverse of textPayload: each UTF-8 string becomes UTF-16LE with a two-byte NUL, and the
    // list gets one more. The payload a, NUL, b, NUL, NUL gives 4 + 4 + 2 = 10 bytes.
    while (position < payload.size()) {
        const std::string_view text = narrowStringAt(payload, position, position);
        if (text.empty()) {
            break;
        }
        result += Platform::toUtf16Le(Platform::fromUtf8(text));
        result.append(2, '\0');
    }
    result.append(2, '\0');
    return result;
}

// Logs the reason under QueryValue's function name; every integrity failure maps to
// ERROR_INVALID_DATA.
DWORD refuse(const std::string& name, const wchar_t* reason) {
    CLogger::LogHere(kErrorLevel, kLogSource, Halvard::LoggedAs{kQueryFunction},
                     L"Scrambled value \"%hs\" refused: %ls.", name.c_str(), reason);
    return ERROR_INVALID_DATA;
}

} // namespace

DWORD CObfuscatedRegKeyImpl::SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size) {
    // Zero-length data is refused, so even an empty REG_SZ must carry its terminator.
    if (data == nullptr || size == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        std::string text;
        const uint8_t* payload = bytes;
        size_t length = size;
        // Text types are replaced by their UTF-8 payload, so the stored length may differ from
        // `size`; all other types are scrambled byte for byte.
        if (type == REG_SZ || type == REG_MULTI_SZ) {
            text = textPayload(type, bytes, size);
            payload = reinterpret_cast<const uint8_t*>(text.data());
            length = text.size();
        }
        // The whole value, header included, must fit the DWORD size that RegSetValueExA takes;
        // subtracting from the maximum keeps the test itself from overflowing.
        if (length > std::numeric_limits<DWORD>::max() - kObfuscatedHeaderSize) {
            CLogger::LogHere(kErrorLevel, kLogSource, L"Value too large to store (%llu bytes).",
                             static_cast<uint64_t>(length));
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // Zero-filled, so the digest field is already zero when the MD5 is taken below.
        std::vector<uint8_t> value(kObfuscatedHeaderSize + length, 0);
        Scrambler scrambler(kRegistryScramblerKey, static_cast<int>(kScramblerKeyLength), kRounds);
        if (!scrambler.Scramble(payload, value.data() + kObfuscatedHeaderSize, length)) {
            return ERROR_ENCRYPTION_FAILED;
        }
        std::memcpy(value.data(), kObfuscatedValueMagic, sizeof(kObfuscatedValueMagic));
        putUint32(value.data() + offsetof(ObfuscatedValueHeader, version), kObfuscatedValueVersion);
        putUint32(value.data() + offsetof(ObfuscatedValueHeader, payloadLength),
                  static_cast<uint32_t>(length));
        putUint32(value.data() + offsetof(ObfuscatedValueHeader, originalType), type);
        uint8_t digest[kMD5DigestSize];
        // The digest covers magic, version, length, type and the scrambled payload; a failure of
        // CalculateMD5 is returned as ERROR_ENCRYPTION_FAILED.
        if (CalculateMD5(value.data(), value.size(), digest, sizeof(digest)) != 0) {
            return ERROR_ENCRYPTION_FAILED;
        }
        std::memcpy(value.data() + kDigestOffset, digest, sizeof(digest));
        // A null name stays null, which names the key's default value; other names are converted
        // to UTF-8 for the A-form call.
        const std::string narrowName = name == nullptr ? std::string() : Platform::toUtf8(name);
        // Always stored as REG_BINARY; the original type survives only in the header.
        return static_cast<DWORD>(RegSetValueExA(GetHandle(), name == nullptr ? nullptr : narrowName.c_str(),
                                                 0, REG_BINARY, value.data(),
                                                 static_cast<DWORD>(value.size())));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CObfuscatedRegKeyImpl::QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size) {
    // At least one of type or size is required; with only `type`, the call returns after the
    // integrity checks and never unscrambles.
    if (size == nullptr && type == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        const std::string narrowName = name == nullptr ? std::string() : Platform::toUtf8(name);
        const LPCSTR rawName = name == nullptr ? nullptr : narrowName.c_str();
        // The first read goes into 256 bytes. On ERROR_MORE_DATA, rawSize holds the needed size
        // and the buffer grows to it, for at most four reads in all; if the value still outgrows
        // the buffer after that, the last ERROR_MORE_DATA is returned as it is.
        std::vector<uint8_t> raw(256);
        DWORD rawType = REG_NONE;
        DWORD rawSize = static_cast<DWORD>(raw.size());
        LSTATUS result = RegQueryValueExA(GetHandle(), rawName, nullptr, &rawType, raw.data(), &rawSize);
        for (int attempt = 1; result == ERROR_MORE_DATA && attempt < kReadAttempts; ++attempt) {
            raw.resize(rawSize);
            rawSize = static_cast<DWORD>(raw.size());
            result = RegQueryValueExA(GetHandle(), rawName, nullptr, &rawType, raw.data(), &rawSize);
        }
        if (result != ERROR_SUCCESS) {
            return static_cast<DWORD>(result);
        }
        // Shrinks the buffer to the bytes actually read.
        raw.resize(rawSize);
        if (rawType != REG_BINARY) {
            return refuse(narrowName, L"not a scrambled value");
        }
        // Checked before any header field is read, so the offsets below stay inside the buffer.
        if (raw.size() < kObfuscatedHeaderSize) {
            return refuse(narrowName, L"shorter than its header");
        }
        uint8_t stored[kMD5DigestSize];
        std::memcpy(stored, raw.data() + kDigestOffset, sizeof(stored));
        // The digest field is zeroed in place, matching the zero it held when SetValue computed
        // the digest.
        std::memset(raw.data() + kDigestOffset, 0, sizeof(stored));
        if (VerifyMD5(raw.data(), raw.size(), stored, sizeof(stored)) != 0) {
            return refuse(narrowName, L"digest mismatch");
        }
        const uint32_t length = getUint32(raw.data() + offsetof(ObfuscatedValueHeader, payloadLength));
        // A value that passes the digest but whose length field disagrees with the stored size is
        // refused here.
        if (length != raw.size() - kObfuscatedHeaderSize) {
            return refuse(narrowName, L"length mismatch");
        }
        if (std::memcmp(raw.data(), kObfuscatedValueMagic, sizeof(kObfuscatedValueMagic)) != 0) {
            return refuse(narrowName, L"wrong magic");
        }
        const DWORD storedType = getUint32(raw.data() + offsetof(ObfuscatedValueHeader, originalType));
        if (type != nullptr) {
            *type = storedType;
        }
        if (size == nullptr) {
            return ERROR_SUCCESS;
        }

        std::vector<uint8_t> payload(length);
        Scrambler scrambler(kRegistryScramblerKey, static_cast<int>(kScramblerKeyLength), kRounds);
        if (!scrambler.Unscramble(raw.data() + kObfuscatedHeaderSize, payload.data(), payload.size())) {
            CLogger::LogHere(kErrorLevel, kLogSource,
                             L"Scrambled value \"%hs\" could not be unscrambled (%lu bytes).",
                             narrowName.c_str(), length);
            return ERROR_DECRYPTION_FAILED;
        }

        const uint8_t* source = payload.data();
        size_t needed = payload.size();
        std::string text;
        // Text comes back as UTF-16LE with terminators, so `needed` can differ from the payload
        // length.
        if (storedType == REG_SZ || storedType == REG_MULTI_SZ) {
            text = textResult(storedType, payload);
            source = reinterpret_cast<const uint8_t*>(text.data());
            needed = text.size();
        }
        if (needed > std::numeric_limits<ULONG>::max()) {
            return refuse(narrowName, L"too large to hand back");
        }
        // With data null, only the needed byte count is reported.
        if (data == nullptr) {
            *size = static_cast<ULONG>(needed);
            return ERROR_SUCCESS;
        }
        if (*size < needed) {
            // A buffer that is too small gets ERROR_MORE_DATA and the needed size; for
            // REG_MULTI_SZ the caller's buffer is zeroed first.
            if (storedType == REG_MULTI_SZ) {
                std::memset(data, 0, *size);
            }
            *size = static_cast<ULONG>(needed);
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, source, needed);
        *size = static_cast<ULONG>(needed);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        // Allocation failures anywhere, including inside the conversions, are returned as
        // ERROR_OUTOFMEMORY.
        return ERROR_OUTOFMEMORY;
    }
}

CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}

CObfuscatedRegKey::~CObfuscatedRegKey() = default;

} // namespace Halvard
