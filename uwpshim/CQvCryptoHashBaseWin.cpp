/*
 * Owns the two provider handles behind the keyed hashes. Derived classes open the algorithm
 * provider with OpenAlgorithm, then make, replace and destroy the hash in progress through
 * CreateHashHandle and DestroyHashHandle, and read provider properties with GetProperty. Every
 * provider call goes through the CngAPI seam, so a supplied seam replaces the platform calls.
 */
#include "uwpshim/CQvCryptoHashBaseWin.h"

namespace QvCryptoLib {
namespace {

constexpr DWORD kErrorLevel = 2;
constexpr const char* kSourceFile = SourceFileName(__FILE__);

} // namespace

CQvCryptoHashBaseWin::CQvCryptoHashBaseWin(std::shared_ptr<CngAPI> cng)
    : m_cng(cng ? std::move(cng) : std::make_shared<CngAPI>()) {}

CQvCryptoHashBaseWin::~CQvCryptoHashBaseWin() {
    // The hash was made from the provider, so it is destroyed before the provider is closed.
    DestroyHashHandle();
    if (m_algorithm != nullptr) {
        m_cng->BCryptCloseAlgorithmProvider(m_algorithm, 0);
    }
}

DWORD CQvCryptoHashBaseWin::CreateHashHandle(const BYTE* secret, DWORD secretLength) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // A null object buffer of size 0 lets the provider allocate the hash object itself.
    const DWORD status = CWinError(m_cng->BCryptCreateHash(m_algorithm, &hash, nullptr, 0,
                                                           const_cast<BYTE*>(secret), secretLength, 0))
                             .GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: Error trying to BCryptCreateHash", kSourceFile, __LINE__,
                    "QvCryptoLib::CQvCryptoHashBaseWin::CreateHashHandle", StatusToString(status));
        return status;
    }
    // The old hash is dropped only after the new one exists, so a failed create keeps the hash
    // held before.
    DestroyHashHandle();
    m_hash = hash;
    return kStatusSuccess;
}

DWORD CQvCryptoHashBaseWin::GetProperty(LPCWSTR name, DWORD& value) {
    value = 0;
    if (m_algorithm == nullptr) {
        return kStatusInvalidState;
    }
    DWORD read = 0;
    ULONG size = 0;
    // Reads at most 4 bytes into `read`; for example, the block length of SHA-256 is 64.
    const DWORD status =
        CWinError(m_cng->BCryptGetProperty(m_algorithm, name, reinterpret_cast<UCHAR*>(&read), sizeof(read),
                                           &size, 0))
            .GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: Error trying to BCryptGetProperty :: %ls", kSourceFile,
                    __LINE__, "QvCryptoLib::CQvCryptoHashBaseWin::GetProperty", StatusToString(status), name);
        return status;
    }
    value = read;
    return kStatusSuccess;
}

NTSTATUS CQvCryptoHashBaseWin::OpenAlgorithm(LPCWSTR algorithm) {
    BCRYPT_ALG_HANDLE opened = nullptr;
    const NTSTATUS status =
        m_cng->BCryptOpenAlgorithmProvider(&opened, algorithm, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (m_algorithm != nullptr) {
        m_cng->BCryptCloseAlgorithmProvider(m_algorithm, 0);
    }
    // A failed open leaves no provider: the one before served other traits.
    m_algorithm = BCRYPT_SUCCESS(status) ? opened : nullptr;
    return status;
}

void CQvCryptoHashBaseWin::DestroyHashHandle() {
    if (m_hash != nullptr) {
        m_cng->BCryptDestroyHash(m_hash);
        // Nulled so that a second call, as when Reset is followed by CreateHashHandle or the
        // destructor, does nothing.
        m_hash = nullptr;
    }
}

} // namespace QvCryptoLib
