#pragma once
// HMAC over SHA-256, SHA-384 or SHA-512 on the platform's providers, keyed
// once by Initialize and reusable: each final hash leaves a fresh hash with
// the same key. Used on the stack of one call; one thread at a time. Failures
// are the library's status codes, reported through its report sink.
#include <memory>

#include "uwpshim/CQvCryptoHashBaseWin.h"
#include "uwpshim/CQvCryptoTraitsWin.h"
#include "uwpshim/ZeroingBuffer.h"

namespace QvCryptoLib {

class CQvCryptoHMACWin : public CQvCryptoHashBaseWin, public IQvCryptoAlgorithm<CRYPTO_HMAC_ALG_ID> {
public:
    // A null seam means the platform's providers.
    explicit CQvCryptoHMACWin(std::shared_ptr<CngAPI> cng = nullptr);
    ~CQvCryptoHMACWin() override;

    // Chooses the algorithm (1 SHA-256, 2 SHA-384, 3 SHA-512; another id
    // kStatusNotSupported), copies the key (null or empty:
    // kStatusInvalidParameter), opens the provider and starts a hash. A step
    // that fails leaves the steps before it done.
    DWORD Initialize(DWORD algorithmId, const BYTE* key, DWORD keyLength);

    DWORD GetHashLength(DWORD& length) override;
    DWORD GetHashBlockLength(DWORD& length) override;
    // The HMAC of `data` into `output` (GetHashLength bytes) in one call; a
    // null `data` with length 0 is the HMAC of nothing. The object is ready
    // for the next one afterwards.
    DWORD Calculate(const BYTE* data, DWORD dataLength, BYTE* output) override;
    DWORD AddToHash(const BYTE* data, DWORD dataLength) override;
    DWORD GetFinalHash(BYTE* output) override;
    bool Reset() override;

    CRYPTO_HMAC_ALG_ID GetAlgorithmId() const override;
    const wchar_t* GetAlgorithmName() const override;

private:
    bool m_dataAdded = false;
    std::unique_ptr<IQvCryptoTraitsWin> m_traits;
    ZeroingBuffer m_key;
};

} // namespace QvCryptoLib
