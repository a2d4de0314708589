/*
 * Computes the message hash. hash serialises the set to text and converts it to UTF-16LE bytes,
 * then uses the key source's text as the PBKDF2 password. deriveKey combines that password with
 * the process-wide salt, and computeHmac returns the hex HMAC of the bytes under the derived key.
 * The salt is read once from the registry, or built from three fixed words when the value is
 * absent, and is kept in a function-local static behind a mutex. Any failing step yields an empty
 * buffer or text, and secrets are held in ZeroingBuffer.
 */
#include "uwpshim/ValueSetHasher.h"

#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "foundation/CRegKey.h"
#include "uwpshim/CQvCryptoHMACWin.h"
#include "uwpshim/CQvCryptoPBKDF2Win.h"
#include "uwpshim/InitializeOnce.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Brevant::internal {
namespace {

using QvCryptoLib::ZeroingBuffer;

// PBKDF2 round count passed to DeriveKey.
constexpr ULONGLONG kIterations = 10000;

// The built-in salt: three 32-bit words, each stored little-endian.
constexpr uint32_t kBuiltInSaltWords[3] = {0x7E3A91C5u, 0x2D64B80Fu, 0xA15C3E97u};

// FILETIME of 1970-01-01 00:00 UTC, and its units per second.
constexpr int64_t kUnixEpoch = 116444736000000000LL;
// FILETIME counts 100-nanosecond units, so ten million make one second.
constexpr int64_t kTicksPerSecond = 10000000LL;

// Reads the salt setting into `salt`; false when it is there but unusable.
bool readSalt(ZeroingBuffer& salt) {
    // The buffer is sized to kSaltLength first, which gives QueryBinaryValue exactly that much
    // room; size then reports how many bytes were written.
    salt = ZeroingBuffer(ValueSetHasher::kSaltLength);
    Halvard::CRegKey key;
    DWORD result = key.Open(HKEY_LOCAL_MACHINE, ValueSetHasher::kSaltKeyPath, KEY_READ);
    ULONG size = static_cast<ULONG>(salt.size());
    if (result == ERROR_SUCCESS) {
        result = key.QueryBinaryValue(ValueSetHasher::kSaltValue, salt.data(), &size);
    }
    // Only an absent setting falls back to the built-in salt; any other error makes this return
    // false.
    if (result == ERROR_FILE_NOT_FOUND) {
        for (size_t word = 0; word < 3; ++word) {
            for (size_t byte = 0; byte < 4; ++byte) {
                // Little-endian: the low byte of each word comes first, at offset word * 4.
                salt.data()[word * 4 + byte] = static_cast<BYTE>(kBuiltInSaltWords[word] >> (8 * byte));
            }
        }
        return true;
    }
    // The stored value must be exactly kSaltLength bytes; a value of any other size is rejected.
    return result == ERROR_SUCCESS && size == ValueSetHasher::kSaltLength;
}

// The salt of the process, made on the first call that can make it; null
// while the setting is unusable. Zeroed at exit with its buffer.
const ZeroingBuffer* messageSalt() {
    // One mutex guards all three statics, so concurrent first calls read the setting once and
    // later calls return the same buffer.
    static std::mutex mutex;
    static ZeroingBuffer salt;
    static bool ready = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!ready) {
        ZeroingBuffer read;
        // A failed read leaves ready false, so the next call reads the setting again and picks it
        // up once it is fixed.
        if (!readSalt(read)) {
            return nullptr;
        }
        salt = std::move(read);
        ready = true;
    }
    return &salt;
}

} // namespace

// A null serializer or key source is replaced by a new serializer or defaultKeySource.
ValueSetHasher::ValueSetHasher(std::shared_ptr<ValueSetSerializer> serializer, KeySource keySource)
    : m_serializer(serializer ? std::move(serializer) : std::make_shared<ValueSetSerializer>()),
      m_keySource(keySource ? std::move(keySource) : KeySource(&ValueSetHasher::defaultKeySource)) {}

ValueSetHasher::~ValueSetHasher() = default;

std::string ValueSetHasher::defaultKeySource() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The two 32-bit halves form a 64-bit count since 1601; subtracting kUnixEpoch moves its
    // origin to 1970.
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
        kUnixEpoch;
    int64_t seconds = ticks / kTicksPerSecond;
    // Division truncates toward zero, so negative values are floored by hand: -15000000 ticks
    // gives -1 from the division and -2 after.
    if (ticks < 0 && ticks % kTicksPerSecond != 0) {
        --seconds; // whole seconds: the second that has begun, also before 1970
    }
    return std::to_string(seconds);
}

std::wstring ValueSetHasher::hash(const ValueSet& set) const {
    std::wstring text;
    if (!m_serializer->serialize(set, text)) {
        return std::wstring();
    }
    // The first call, with no output buffer, gives the byte length that sizes data; the second
    // call writes the bytes.
    ZeroingBuffer data(PlatformWideToUtf16Le(text.data(), text.size(), nullptr, 0));
    PlatformWideToUtf16Le(text.data(), text.size(), data.data(), data.size());

    std::string source = m_keySource();
    // The password is copied into a zeroing buffer and the string's own bytes are cleansed, since
    // std::string does not zero its storage when freed.
    const ZeroingBuffer password(reinterpret_cast<const BYTE*>(source.data()), source.size());
    OPENSSL_cleanse(source.data(), source.size());

    const ZeroingBuffer key = deriveKey(password);
    return computeHmac(key, data);
}

ZeroingBuffer ValueSetHasher::deriveKey(const ZeroingBuffer& password) const {
    using namespace QvCryptoLib;
    // An unusable salt setting or a failed initialisation both give an empty key.
    const ZeroingBuffer* salt = messageSalt();
    if (salt == nullptr || InitializeOnce() != kStatusSuccess) {
        return ZeroingBuffer();
    }
    CQvCryptoPBKDF2Win pbkdf2;
    DWORD length = 0;
    // The key length comes from the algorithm object, not from a constant here.
    if (pbkdf2.Initialize(CRYPTO_PBKDF2_HMAC_SHA256) != kStatusSuccess ||
        pbkdf2.GetKeyLength(length) != kStatusSuccess) {
        return ZeroingBuffer();
    }
    ZeroingBuffer key(length);
    if (pbkdf2.DeriveKey(password.data(), static_cast<DWORD>(password.size()), salt->data(),
                         static_cast<DWORD>(salt->size()), kIterations, length,
                         key.data()) != kStatusSuccess) {
        // On failure the partly written key is zeroed and emptied, so the caller gets an empty
        // buffer rather than partial bytes.
        key.clear();
    }
    return key;
}

std::wstring ValueSetHasher::computeHmac(const ZeroingBuffer& key, const ZeroingBuffer& data) const {
    using namespace QvCryptoLib;
    if (InitializeOnce() != kStatusSuccess) {
        return std::wstring();
    }
    CQvCryptoHMACWin hmac;
    DWORD length = 0;
    if (hmac.Initialize(CRYPTO_HMAC_SHA256, key.data(), static_cast<DWORD>(key.size())) != kStatusSuccess ||
        hmac.GetAlgorithmId() == CRYPTO_HMAC_NONE || hmac.GetHashLength(length) != kStatusSuccess) {
        return std::wstring();
    }
    ZeroingBuffer mac(length);
    // The text of an empty set is no bytes, given as no buffer: the HMAC of
    // nothing, which a zero-length buffer would not get.
    if (hmac.Calculate(data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), mac.data()) !=
        kStatusSuccess) {
        return std::wstring();
    }
    return toHex(mac);
}

std::wstring ValueSetHasher::toHex(const ZeroingBuffer& bytes) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring hex;
    hex.reserve(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first, so an n-byte mac gives 2n digits.
        hex += kDigits[bytes.data()[i] >> 4];
        hex += kDigits[bytes.data()[i] & 0x0F];
    }
    return hex;
}

} // namespace Brevant::internal
