/*
 * Derives keys from a password and salt with PBKDF2 over an HMAC provider. Initialize picks traits
 * by id and opens the provider with the HMAC flag, which the platform's PBKDF2 call needs for its
 * pseudo-random function. DeriveKey then checks its arguments, warns on an unusual iteration count
 * and hands everything to BCryptDeriveKeyPBKDF2. GetKeyLength gives the traits' suggested output
 * length, but DeriveKey takes any non-zero length.
 */
#include "uwpshim/CQvCryptoPBKDF2Win.h"

#include <new>

namespace QvCryptoLib {
namespace {

constexpr DWORD kWarningLevel = 1;
constexpr DWORD kErrorLevel = 2;
constexpr const char* kSourceFile = SourceFileName(__FILE__);
// These bound only the warning, and both ends are inclusive: 10000 and 100000 pass silently, while
// 9999 is reported and still used.
constexpr ULONGLONG kFewestIterations = 10000;
constexpr ULONGLONG kMostIterations = 100000;

} // namespace

CQvCryptoPBKDF2Win::CQvCryptoPBKDF2Win(std::shared_ptr<CngAPI> cng)
    : m_cng(cng ? std::move(cng) : std::make_shared<CngAPI>()) {}

CQvCryptoPBKDF2Win::~CQvCryptoPBKDF2Win() {
    // The traits are dropped first, then the provider is closed; both may be absent when
    // Initialize never ran or failed.
    m_traits.reset();
    if (m_algorithm != nullptr) {
        m_cng->BCryptCloseAlgorithmProvider(m_algorithm, 0);
    }
}

CRYPTO_PBKDF2_ALG_ID CQvCryptoPBKDF2Win::GetAlgorithmId() const {
    return m_traits ? m_traits->GetAlgorithmId() : CRYPTO_PBKDF2_NONE;
}

const wchar_t* CQvCryptoPBKDF2Win::GetAlgorithmName() const {
    return m_traits ? m_traits->GetAlgorithmName() : L"";
}

DWORD CQvCryptoPBKDF2Win::GetKeyLength(DWORD& length) {
    if (!m_traits) {
        return kStatusInvalidState;
    }
    length = m_traits->GetKeyLength();
    return kStatusSuccess;
}

DWORD CQvCryptoPBKDF2Win::Initialize(DWORD algorithmId) {
    static constexpr const char* kFunction = "QvCryptoLib::CQvCryptoPBKDF2Win::Initialize";
    std::unique_ptr<IQvCryptoPBKDF2TraitsWin> traits;
    switch (algorithmId) {
    case CRYPTO_PBKDF2_HMAC_SHA256:
        traits.reset(new (std::nothrow) QvCryptoPBKDF2WinTraits_HMAC_SHA256);
        break;
    case CRYPTO_PBKDF2_HMAC_SHA512:
        traits.reset(new (std::nothrow) QvCryptoPBKDF2WinTraits_HMAC_SHA512);
        break;
    default:
        // An unknown id returns before any member changes, so the traits and provider from an
        // earlier Initialize stay.
        return kStatusNotSupported;
    }
    if (!traits) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] Failed to create PBKDF2 traits.", kSourceFile, __LINE__,
                    kFunction);
        // An allocation failure also leaves the earlier traits and provider in place.
        return kStatusNoMemory;
    }
    m_traits = std::move(traits);
    BCRYPT_ALG_HANDLE opened = nullptr;
    // The new provider is opened before the old one is closed; on failure the new traits stay set
    // while m_algorithm becomes null.
    const DWORD status = CWinError(m_cng->BCryptOpenAlgorithmProvider(&opened, m_traits->GetAlgorithmName(),
                                                                      nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG))
                             .GetStatus();
    if (m_algorithm != nullptr) {
        m_cng->BCryptCloseAlgorithmProvider(m_algorithm, 0);
    }
    // A failed open leaves no provider: the one before served other traits.
    m_algorithm = status == kStatusSuccess ? opened : nullptr;
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: Error opening BCrypt Algorithm Provider", kSourceFile,
                    __LINE__, kFunction, StatusToString(status));
    }
    return status;
}

DWORD CQvCryptoPBKDF2Win::DeriveKey(const BYTE* password, DWORD passwordLength, const BYTE* salt,
                                    DWORD saltLength, ULONGLONG iterations, DWORD derivedKeyLength,
                                    BYTE* derivedKey) {
    static constexpr const char* kFunction = "QvCryptoLib::CQvCryptoPBKDF2Win::DeriveKey";
    if (!m_traits) {
        return kStatusInvalidState;
    }
    if (password == nullptr || passwordLength == 0 || salt == nullptr || saltLength == 0 || iterations == 0 ||
        derivedKeyLength == 0 || derivedKey == nullptr) {
        return kStatusInvalidParameter;
    }
    // For example, 5000 iterations are reported at the warning level and derived anyway; only 0 is
    // refused, by the check above.
    if (iterations < kFewestIterations || iterations > kMostIterations) {
        ReportError(kWarningLevel,
                    L"[%S:(%d)][%S] Warning: Iteration number (%ld) for PKCS5_PBKDF2 is out of range.",
                    kSourceFile, __LINE__, kFunction, iterations);
    }
    // The output length is the caller's, not GetKeyLength's: 20 bytes from HMAC-SHA512 is allowed.
    const DWORD status =
        CWinError(m_cng->BCryptDeriveKeyPBKDF2(m_algorithm, const_cast<BYTE*>(password), passwordLength,
                                               const_cast<BYTE*>(salt), saltLength, iterations, derivedKey,
                                               derivedKeyLength, 0))
            .GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: Error trying to derive the password-based key",
                    kSourceFile, __LINE__, kFunction, StatusToString(status));
    }
    return status;
}

} // namespace QvCryptoLib
