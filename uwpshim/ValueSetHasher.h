#pragma once
// The keyed hash of a value set, by which an app tells that a message comes
// from the platform: PBKDF2-HMAC-SHA256 of the key source's text (by default
// the current UTC time in whole seconds) with the message salt, 10000
// rounds, 32 bytes; then HMAC-SHA256 under that key of the set's canonical
// text as UTF-16LE; as 64 lower-case hex digits. Every buffer of key
// material or hashed text is zeroed before it is freed. No state between
// calls; safe from any thread.
//
// The salt is the REG_BINARY "MessageHashSalt" (exactly 12 bytes) under HKLM
// "Software\Ostrel\Tessaril\FaskettShim", or the built-in salt when the value
// is absent; read on the first hash and kept for the life of the process.
// A value of another type or size makes every hash fail until it is fixed.
#include <functional>
#include <memory>
#include <string>

#include "uwpshim/ValueSet.h"
#include "uwpshim/ValueSetSerializer.h"
#include "uwpshim/ZeroingBuffer.h"

namespace Brevant::internal {

class ValueSetHasher {
public:
    using KeySource = std::function<std::string()>;

    // Null parts are replaced by the defaults: a new serializer, and
    // defaultKeySource.
    explicit ValueSetHasher(std::shared_ptr<ValueSetSerializer> serializer = nullptr,
                            KeySource keySource = nullptr);
    virtual ~ValueSetHasher();

    // The 64 hex digits, or an empty text when the set cannot be serialised
    // or a cryptographic step fails. A failing platform call while the set is
    // read raises RuntimeError.
    std::wstring hash(const ValueSet& set) const;

    // The current time as whole seconds since 1970-01-01 00:00 UTC, in
    // decimal ("-" first before 1970), from the process clock.
    static std::string defaultKeySource();

    // Where the salt setting lives, and the salt used without it.
    static constexpr const wchar_t* kSaltKeyPath = L"Software\\Ostrel\\Tessaril\\FaskettShim";
    static constexpr const wchar_t* kSaltValue = L"MessageHashSalt";
    static constexpr size_t kSaltLength = 12;

private:
    // The derived key, empty on any failure.
    QvCryptoLib::ZeroingBuffer deriveKey(const QvCryptoLib::ZeroingBuffer& password) const;
    // The hex HMAC of `data` under `key`, empty on any failure.
    std::wstring computeHmac(const QvCryptoLib::ZeroingBuffer& key,
                             const QvCryptoLib::ZeroingBuffer& data) const;
    static std::wstring toHex(const QvCryptoLib::ZeroingBuffer& bytes);

    std::shared_ptr<ValueSetSerializer> m_serializer;
    KeySource m_keySource;
};

} // namespace Brevant::internal
