/*
 * Overrides each of the six provider calls of the crypto library's CngAPI with one rule: return
 * the stored status if this is the chosen call, else call CngAPI's own version. Tests hand an
 * instance as a shared pointer to the HMAC or PBKDF2 constructor. A failing call returns the
 * status every time it is made, not only once. Call::None matches no call, so it forwards
 * everything.
 */
#pragma once
// A provider seam that fails one chosen call with a chosen status and
// forwards every other call to the platform: the real providers never fail
// on demand.
#include <cstring>

#include "foundation/CQvCryptoRandomWin.h"

namespace Testing {

class FailingCng : public QvCryptoLib::CngAPI {
public:
    enum class Call { None, Open, GetProperty, CreateHash, HashData, FinishHash, DeriveKey };

    FailingCng(Call failing, NTSTATUS status) : m_failing(failing), m_status(status) {}

    NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR id, LPCWSTR implementation,
                                         ULONG flags) override {
        // On the failing path the out parameter is never touched, so no algorithm handle is
        // written.
        return m_failing == Call::Open
                   ? m_status
                   : CngAPI::BCryptOpenAlgorithmProvider(algorithm, id, implementation, flags);
    }
    NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG size,
                               ULONG* result, ULONG flags) override {
        return m_failing == Call::GetProperty
                   ? m_status
                   : CngAPI::BCryptGetProperty(object, property, output, size, result, flags);
    }
    NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* object,
                              ULONG objectSize, UCHAR* secret, ULONG secretSize, ULONG flags) override {
        return m_failing == Call::CreateHash
                   ? m_status
                   : CngAPI::BCryptCreateHash(algorithm, hash, object, objectSize, secret, secretSize, flags);
    }
    // Failing here makes AddToHash, and Calculate through it, return the mapped status.
    NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG size, ULONG flags) override {
        return m_failing == Call::HashData ? m_status : CngAPI::BCryptHashData(hash, input, size, flags);
    }
    NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG size, ULONG flags) override {
        return m_failing == Call::FinishHash ? m_status : CngAPI::BCryptFinishHash(hash, output, size, flags);
    }
    NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password, ULONG passwordSize, UCHAR* salt,
                                   ULONG saltSize, ULONGLONG iterations, UCHAR* key, ULONG keySize,
                                   ULONG flags) override {
        return m_failing == Call::DeriveKey
                   ? m_status
                   : CngAPI::BCryptDeriveKeyPBKDF2(prf, password, passwordSize, salt, saltSize, iterations,
                                                   key, keySize, flags);
    }

private:
    // Both fields are const, so the failing call and its status are fixed for the object's
    // lifetime.
    const Call m_failing;
    const NTSTATUS m_status;
};

} // namespace Testing
