#pragma once
// PBKDF2 with HMAC-SHA256 or HMAC-SHA512 on the platform's providers. Used on
// the stack of one call; one thread at a time. Failures are the library's
// status codes, reported through its report sink.
#include <memory>

#include "foundation/CQvCryptoRandomWin.h"
#include "uwpshim/CQvCryptoTraitsWin.h"

namespace QvCryptoLib {

class CQvCryptoPBKDF2Win final : public IQvCryptoAlgorithm<CRYPTO_PBKDF2_ALG_ID> {
public:
    // A null seam means the platform's providers.
    explicit CQvCryptoPBKDF2Win(std::shared_ptr<CngAPI> cng = nullptr);
    ~CQvCryptoPBKDF2Win();
    CQvCryptoPBKDF2Win(const CQvCryptoPBKDF2Win&) = delete;
    CQvCryptoPBKDF2Win& operator=(const CQvCryptoPBKDF2Win&) = delete;

    CRYPTO_PBKDF2_ALG_ID GetAlgorithmId() const override;
    const wchar_t* GetAlgorithmName() const override;
    DWORD GetKeyLength(DWORD& length);
    // 1 HMAC-SHA256, 2 HMAC-SHA512, another id kStatusNotSupported; opens the
    // provider in place of (and closing) the one held before.
    DWORD Initialize(DWORD algorithmId);
    // Derives `derivedKeyLength` bytes into `derivedKey`. Every pointer and
    // length and the iteration count must be non-zero
    // (kStatusInvalidParameter); counts outside 10000-100000 are reported as
    // a warning and used.
    DWORD DeriveKey(const BYTE* password, DWORD passwordLength, const BYTE* salt, DWORD saltLength,
                    ULONGLONG iterations, DWORD derivedKeyLength, BYTE* derivedKey);

private:
    const std::shared_ptr<CngAPI> m_cng;
    BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    std::unique_ptr<IQvCryptoPBKDF2TraitsWin> m_traits;
};

} // namespace QvCryptoLib
