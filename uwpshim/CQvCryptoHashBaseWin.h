#pragma once
// The provider handles of a keyed hash: the algorithm provider and the hash
// in progress, each replaced (the old one closed) when a new one is made and
// closed with the object. One thread at a time.
#include <memory>

#include "foundation/CQvCryptoRandomWin.h"
#include "win32/Crypto.h"
#include "win32/WinTypes.h"

namespace QvCryptoLib {

class CQvCryptoHashBaseWin {
public:
    virtual ~CQvCryptoHashBaseWin();
    CQvCryptoHashBaseWin(const CQvCryptoHashBaseWin&) = delete;
    CQvCryptoHashBaseWin& operator=(const CQvCryptoHashBaseWin&) = delete;

    virtual DWORD GetHashLength(DWORD& length) = 0;
    virtual DWORD GetHashBlockLength(DWORD& length) = 0;
    virtual DWORD Calculate(const BYTE* data, DWORD dataLength, BYTE* output) = 0;
    virtual DWORD AddToHash(const BYTE* data, DWORD dataLength) = 0;
    virtual DWORD GetFinalHash(BYTE* output) = 0;
    virtual bool Reset() = 0;
    // Starts a new hash keyed with `secret` on the algorithm provider; it
    // replaces (and destroys) the hash held before. A provider failure is
    // reported and returned as its status.
    virtual DWORD CreateHashHandle(const BYTE* secret, DWORD secretLength);

protected:
    // A null seam means the platform's providers.
    explicit CQvCryptoHashBaseWin(std::shared_ptr<CngAPI> cng);

    // A DWORD property of the algorithm provider: kStatusInvalidState without
    // one, a reported provider failure's status otherwise; `value` is 0 on
    // any failure.
    DWORD GetProperty(LPCWSTR name, DWORD& value);
    // Opens the provider of `algorithm` with the HMAC flag in place of (and
    // closing) the one held before, also when the open fails; the provider's
    // result, unreported.
    NTSTATUS OpenAlgorithm(LPCWSTR algorithm);
    void DestroyHashHandle();

    const std::shared_ptr<CngAPI> m_cng;
    BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    BCRYPT_HASH_HANDLE m_hash = nullptr;
};

} // namespace QvCryptoLib
