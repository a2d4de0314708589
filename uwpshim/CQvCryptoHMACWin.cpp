/*
 * Keys an HMAC once, then hashes either in one Calculate call or in pieces through AddToHash and
 * GetFinalHash. Initialize picks traits for the id, keeps a zeroing copy of the key, opens the
 * provider through the base and starts the first hash. The key copy is kept because every finished
 * or reset hash is rebuilt from it. m_dataAdded ties the steps together: AddToHash sets it,
 * GetFinalHash refuses without it, and Reset, or a Calculate that calls it, clears it by starting
 * a fresh hash. Before Initialize, Calculate, AddToHash and GetFinalHash return
 * kStatusInvalidState.
 */
#include "uwpshim/CQvCryptoHMACWin.h"

#include <new>

namespace QvCryptoLib {
namespace {

constexpr DWORD kErrorLevel = 2;
constexpr const char* kSourceFile = SourceFileName(__FILE__);

// The traits of `algorithmId`, or null for an id without them.
std::unique_ptr<IQvCryptoTraitsWin> makeTraits(DWORD algorithmId) {
    switch (algorithmId) {
    case CRYPTO_HMAC_SHA256:
        return std::unique_ptr<IQvCryptoTraitsWin>(new (std::nothrow) QvCryptoHmacWinTraits_sha256);
    case CRYPTO_HMAC_SHA384:
        return std::unique_ptr<IQvCryptoTraitsWin>(new (std::nothrow) QvCryptoHmacWinTraits_sha384);
    case CRYPTO_HMAC_SHA512:
        return std::unique_ptr<IQvCryptoTraitsWin>(new (std::nothrow) QvCryptoHmacWinTraits_sha512);
    default:
        return nullptr;
    }
}

} // namespace

CQvCryptoHMACWin::CQvCryptoHMACWin(std::shared_ptr<CngAPI> cng) : CQvCryptoHashBaseWin(std::move(cng)) {}

// The key (zeroed by its buffer) and the traits go first, then the base
// destroys the hash and closes the provider.
CQvCryptoHMACWin::~CQvCryptoHMACWin() = default;

DWORD CQvCryptoHMACWin::Initialize(DWORD algorithmId, const BYTE* key, DWORD keyLength) {
    static constexpr const char* kFunction = "QvCryptoLib::CQvCryptoHMACWin::Initialize";
    // Checked before the id, so a null key with an unknown id gives kStatusInvalidParameter.
    if (key == nullptr || keyLength == 0) {
        return kStatusInvalidParameter;
    }
    // The range check alone decides support, so makeTraits fails only when allocation does; for
    // example, id 4 stops here with kStatusNotSupported.
    if (algorithmId < CRYPTO_HMAC_SHA256 || algorithmId > CRYPTO_HMAC_SHA512) {
        return kStatusNotSupported;
    }
    std::unique_ptr<IQvCryptoTraitsWin> traits = makeTraits(algorithmId);
    if (!traits) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] Failed to create HMAC traits.", kSourceFile, __LINE__,
                    kFunction);
        return kStatusNoMemory;
    }
    m_traits = std::move(traits);
    try {
        m_key = ZeroingBuffer(key, keyLength);
    } catch (const std::bad_alloc&) {
        return kStatusNoMemory;
    }
    const DWORD status = CWinError(OpenAlgorithm(m_traits->GetAlgorithmName())).GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] Error trying to BCryptOpenAlgorithmProvider: %ls",
                    kSourceFile, __LINE__, kFunction, m_traits->GetAlgorithmName());
        return status;
    }
    // The copy in m_key keys the hash, not the caller's buffer, so that buffer is not used again
    // once Initialize returns.
    return CreateHashHandle(m_key.data(), static_cast<DWORD>(m_key.size()));
}

DWORD CQvCryptoHMACWin::GetHashLength(DWORD& length) {
    if (!m_traits) {
        return kStatusNoMemory;
    }
    length = m_traits->GetHashLength();
    return kStatusSuccess;
}

DWORD CQvCryptoHMACWin::GetHashBlockLength(DWORD& length) {
    return GetProperty(BCRYPT_HASH_BLOCK_LENGTH, length);
}

DWORD CQvCryptoHMACWin::Calculate(const BYTE* data, DWORD dataLength, BYTE* output) {
    if (m_algorithm == nullptr || m_hash == nullptr) {
        return kStatusInvalidState;
    }
    if ((data == nullptr && dataLength != 0) || (data != nullptr && dataLength == 0) || output == nullptr) {
        return kStatusInvalidParameter;
    }
    // Data left by an earlier AddToHash without GetFinalHash is discarded here, so the result
    // covers only `data`.
    if (m_dataAdded && !Reset()) {
        return kStatusNoMemory;
    }
    // Also called for null data of length 0, which sets m_dataAdded so GetFinalHash accepts the
    // empty input.
    if (const DWORD status = AddToHash(data, dataLength); status != kStatusSuccess) {
        return status;
    }
    return GetFinalHash(output);
}

DWORD CQvCryptoHMACWin::AddToHash(const BYTE* data, DWORD dataLength) {
    if (m_algorithm == nullptr || m_hash == nullptr) {
        return kStatusInvalidState;
    }
    if ((data == nullptr && dataLength != 0) || (data != nullptr && dataLength == 0)) {
        return kStatusInvalidParameter;
    }
    const DWORD status =
        CWinError(m_cng->BCryptHashData(m_hash, const_cast<BYTE*>(data), dataLength, 0)).GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: Error trying to encrypt data", kSourceFile, __LINE__,
                    "QvCryptoLib::CQvCryptoHMACWin::AddToHash", StatusToString(status));
        return status;
    }
    m_dataAdded = true;
    return kStatusSuccess;
}

DWORD CQvCryptoHMACWin::GetFinalHash(BYTE* output) {
    static constexpr const char* kFunction = "QvCryptoLib::CQvCryptoHMACWin::GetFinalHash";
    if (!m_dataAdded) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: No data was added to hash", kSourceFile, __LINE__,
                    kFunction, StatusToString(kStatusInvalidState));
        return kStatusInvalidState;
    }
    if (output == nullptr) {
        return kStatusInvalidParameter;
    }
    DWORD length = 0;
    DWORD status = GetHashLength(length);
    if (status == kStatusSuccess) {
        // Writes exactly the traits' length, for example 48 bytes for SHA-384, so `output` must
        // hold that many.
        status = CWinError(m_cng->BCryptFinishHash(m_hash, output, length, 0)).GetStatus();
    }
    // Runs on success and failure alike: a finished hash takes no more data, so a new one is
    // started with the kept key; if that fails, m_hash stays null and later calls return
    // kStatusInvalidState.
    Reset();
    if (status != kStatusSuccess) {
        ReportError(kErrorLevel, L"[%S:(%d)][%S] %s: Error trying to BCryptFinishHash", kSourceFile, __LINE__,
                    kFunction, StatusToString(status));
    }
    return status;
}

bool CQvCryptoHMACWin::Reset() {
    // The old hash is destroyed before the new one is made, so a failed create leaves no hash
    // rather than the used one.
    DestroyHashHandle();
    m_dataAdded = false;
    return CreateHashHandle(m_key.data(), static_cast<DWORD>(m_key.size())) == kStatusSuccess;
}

CRYPTO_HMAC_ALG_ID CQvCryptoHMACWin::GetAlgorithmId() const {
    return m_traits ? m_traits->GetAlgorithmId() : CRYPTO_HMAC_NONE;
}

const wchar_t* CQvCryptoHMACWin::GetAlgorithmName() const {
    return m_traits ? m_traits->GetAlgorithmName() : L"";
}

} // namespace QvCryptoLib
