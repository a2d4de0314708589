/*
 * Each concrete traits class is a final, stateless set of answers. The HMAC and PBKDF2 classes
 * each hold one behind a unique_ptr to its interface, make it by id in their Initialize, and ask
 * it for the algorithm name to open and the output length. The two id enums number their
 * algorithms separately.
 */
#pragma once
// The algorithm traits of the crypto library's HMAC and PBKDF2 classes:
// constant answers (id, the provider's algorithm name, output length) that
// pick the provider and size the outputs.
#include "win32/Crypto.h"
#include "win32/WinTypes.h"

namespace QvCryptoLib {

// Ids 1 to 3 run without gaps, which the HMAC class's range check relies on; 0 is what its getters
// report before Initialize.
enum CRYPTO_HMAC_ALG_ID : DWORD {
    CRYPTO_HMAC_NONE = 0,
    CRYPTO_HMAC_SHA256 = 1,
    CRYPTO_HMAC_SHA384 = 2,
    CRYPTO_HMAC_SHA512 = 3,
};

// Numbered apart from the HMAC ids: 2 is SHA-512 here but SHA-384 there.
enum CRYPTO_PBKDF2_ALG_ID : DWORD {
    CRYPTO_PBKDF2_NONE = 0,
    CRYPTO_PBKDF2_HMAC_SHA256 = 1,
    CRYPTO_PBKDF2_HMAC_SHA512 = 2,
};

template <class AlgorithmId> class IQvCryptoAlgorithm {
public:
    virtual AlgorithmId GetAlgorithmId() const = 0;
    // The provider's algorithm name; a static text.
    virtual const wchar_t* GetAlgorithmName() const = 0;

protected:
    // Protected and non-virtual, so nothing is deleted through this base; the traits interfaces
    // below add virtual destructors for their unique_ptr owners.
    ~IQvCryptoAlgorithm() = default;
};

class IQvCryptoTraitsWin : public IQvCryptoAlgorithm<CRYPTO_HMAC_ALG_ID> {
public:
    virtual ~IQvCryptoTraitsWin() = default;
    virtual DWORD GetHashLength() const = 0;
};

class IQvCryptoPBKDF2TraitsWin : public IQvCryptoAlgorithm<CRYPTO_PBKDF2_ALG_ID> {
public:
    virtual ~IQvCryptoPBKDF2TraitsWin() = default;
    virtual DWORD GetKeyLength() const = 0;
};

class QvCryptoHmacWinTraits_sha256 final : public IQvCryptoTraitsWin {
public:
    CRYPTO_HMAC_ALG_ID GetAlgorithmId() const override { return CRYPTO_HMAC_SHA256; }
    const wchar_t* GetAlgorithmName() const override { return BCRYPT_SHA256_ALGORITHM; }
    // The byte length of a SHA-256 digest; 48 and 64 below are those of SHA-384 and SHA-512.
    DWORD GetHashLength() const override { return 32; }
};

class QvCryptoHmacWinTraits_sha384 final : public IQvCryptoTraitsWin {
public:
    CRYPTO_HMAC_ALG_ID GetAlgorithmId() const override { return CRYPTO_HMAC_SHA384; }
    const wchar_t* GetAlgorithmName() const override { return BCRYPT_SHA384_ALGORITHM; }
    DWORD GetHashLength() const override { return 48; }
};

class QvCryptoHmacWinTraits_sha512 final : public IQvCryptoTraitsWin {
public:
    CRYPTO_HMAC_ALG_ID GetAlgorithmId() const override { return CRYPTO_HMAC_SHA512; }
    const wchar_t* GetAlgorithmName() const override { return BCRYPT_SHA512_ALGORITHM; }
    DWORD GetHashLength() const override { return 64; }
};

class QvCryptoPBKDF2WinTraits_HMAC_SHA256 final : public IQvCryptoPBKDF2TraitsWin {
public:
    CRYPTO_PBKDF2_ALG_ID GetAlgorithmId() const override { return CRYPTO_PBKDF2_HMAC_SHA256; }
    const wchar_t* GetAlgorithmName() const override { return BCRYPT_SHA256_ALGORITHM; }
    // The digest length of the pseudo-random function, suggested by GetKeyLength; DeriveKey does
    // not enforce it.
    DWORD GetKeyLength() const override { return 32; }
};

class QvCryptoPBKDF2WinTraits_HMAC_SHA512 final : public IQvCryptoPBKDF2TraitsWin {
public:
    CRYPTO_PBKDF2_ALG_ID GetAlgorithmId() const override { return CRYPTO_PBKDF2_HMAC_SHA512; }
    const wchar_t* GetAlgorithmName() const override { return BCRYPT_SHA512_ALGORITHM; }
    DWORD GetKeyLength() const override { return 64; }
};

} // namespace QvCryptoLib
