/*
 * Maps provider results to the library's status codes, names those codes for reports, and forwards
 * reports to the optional sink. It also passes the seam's calls straight to the platform functions
 * and supplies the random source. Every provider call goes through the CngAPI seam; its NTSTATUS
 * is wrapped in CWinError, and the library status that results is what callers and reports see.
 * CQvCryptoRandomWin opens its RNG provider lazily under its mutex, through Initialize or the
 * first GetRandomBytes. Close releases the provider, and a later call opens a new one.
 */
#include "foundation/CQvCryptoRandomWin.h"

#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "win32/WinError.h"

namespace QvCryptoLib {
namespace {

// The level of every report made in this file, including ReportErrorV's fixed text for an
// allocation failure.
constexpr DWORD kReportLevel = 2;

// Atomic so a sink installed on one thread is seen whole by reports on others; the pointer owns
// nothing, so the sink's lifetime stays with whoever installed it.
std::atomic<IReportSink*> g_sink{nullptr};

// Evaluated at compile time: SourceFileName keeps what follows the last slash or backslash, so
// "a/b\\c.cpp" yields "c.cpp".
constexpr const char* kSourceFile = SourceFileName(__FILE__);

} // namespace

// The cases mirror the constants in the header; a new constant without a case here is reported as
// "STATUS_UNKNOWN".
const wchar_t* StatusToString(DWORD status) {
    switch (status) {
    case kStatusSuccess:
        return L"STATUS_SUCCESS";
    case kStatusNotSupported:
        return L"STATUS_NOT_SUPPORTED";
    case kStatusUnsuccessful:
        return L"STATUS_UNSUCCESSFUL";
    case kStatusHmacNotSupported:
        return L"STATUS_HMAC_NOT_SUPPORTED";
    case kStatusBufferTooSmall:
        return L"STATUS_BUFFER_TOO_SMALL";
    case kStatusNotImplemented:
        return L"STATUS_NOT_IMPLEMENTED";
    case kStatusInvalidBufferSize:
        return L"STATUS_INVALID_BUFFER_SIZE";
    case kStatusAuthTagMismatch:
        return L"STATUS_AUTH_TAG_MISMATCH";
    case kStatusDataError:
        return L"STATUS_DATA_ERROR";
    case kStatusInvalidHandle:
        return L"STATUS_INVALID_HANDLE";
    case kStatusInvalidParameter:
        return L"STATUS_INVALID_PARAMETER";
    case kStatusNoMemory:
        return L"STATUS_NO_MEMORY";
    case kStatusNotFound:
        return L"STATUS_NOT_FOUND";
    case kStatusInvalidState:
        return L"STATUS_INVALID_STATE";
    default:
        return L"STATUS_UNKNOWN";
    }
}

// Only the listed provider codes keep a meaning of their own. Any other NTSTATUS, failure or
// informational, falls to the default and becomes kStatusInvalidState.
DWORD CWinError::GetStatus() const {
    // NTSTATUS is signed and the failure codes have the high bit set, so both sides are compared
    // as DWORD to keep one unsigned type.
    switch (static_cast<DWORD>(m_status)) {
    case static_cast<DWORD>(STATUS_SUCCESS):
        return kStatusSuccess;
    case static_cast<DWORD>(STATUS_NOT_SUPPORTED):
        return kStatusNotSupported;
    case static_cast<DWORD>(STATUS_UNSUCCESSFUL):
        return kStatusUnsuccessful;
    case static_cast<DWORD>(STATUS_HMAC_NOT_SUPPORTED):
        return kStatusHmacNotSupported;
    case static_cast<DWORD>(STATUS_BUFFER_TOO_SMALL):
        return kStatusBufferTooSmall;
    case static_cast<DWORD>(STATUS_NOT_IMPLEMENTED):
        return kStatusNotImplemented;
    case static_cast<DWORD>(STATUS_INVALID_BUFFER_SIZE):
        return kStatusInvalidBufferSize;
    case static_cast<DWORD>(STATUS_AUTH_TAG_MISMATCH):
        return kStatusAuthTagMismatch;
    case static_cast<DWORD>(STATUS_DATA_ERROR):
        return kStatusDataError;
    case static_cast<DWORD>(STATUS_INVALID_HANDLE):
        return kStatusInvalidHandle;
    case static_cast<DWORD>(STATUS_INVALID_PARAMETER):
        return kStatusInvalidParameter;
    case static_cast<DWORD>(STATUS_NO_MEMORY):
        return kStatusNoMemory;
    case static_cast<DWORD>(STATUS_NOT_FOUND):
        return kStatusNotFound;
    default:
        return kStatusInvalidState;
    }
}

void SetReportSink(IReportSink* sink) {
    g_sink.store(sink);
}

void ReportErrorV(DWORD level, const wchar_t* format, const Halvard::FormatArgs& arguments) {
    // Read once, so the null check and the Report call use the same sink even if another thread
    // swaps it meanwhile.
    IReportSink* sink = g_sink.load();
    if (sink == nullptr) {
        return;
    }
    std::wstring text;
    try {
        // Formatting allocates; only bad_alloc is handled, and the fallback report passes static
        // text that needs no new string.
        text = Halvard::FormatStringV(format, arguments);
    } catch (const std::bad_alloc&) {
        sink->Report(kReportLevel, L"General memory-allocation failure in QvCrypto logger.");
        return;
    }
    sink->Report(level, text.c_str());
}

NTSTATUS CngAPI::BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                             LPCWSTR implementation, ULONG flags) {
    return ::BCryptOpenAlgorithmProvider(algorithm, algorithmId, implementation, flags);
}

NTSTATUS CngAPI::BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG bufferSize, ULONG flags) {
    return ::BCryptGenRandom(algorithm, buffer, bufferSize, flags);
}

NTSTATUS CngAPI::BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    return ::BCryptCloseAlgorithmProvider(algorithm, flags);
}

NTSTATUS CngAPI::BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG outputSize,
                                   ULONG* resultSize, ULONG flags) {
    return ::BCryptGetProperty(object, property, output, outputSize, resultSize, flags);
}

NTSTATUS CngAPI::BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* hashObject,
                                  ULONG hashObjectSize, UCHAR* secret, ULONG secretSize, ULONG flags) {
    return ::BCryptCreateHash(algorithm, hash, hashObject, hashObjectSize, secret, secretSize, flags);
}

NTSTATUS CngAPI::BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG inputSize, ULONG flags) {
    return ::BCryptHashData(hash, input, inputSize, flags);
}

NTSTATUS CngAPI::BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputSize, ULONG flags) {
    return ::BCryptFinishHash(hash, output, outputSize, flags);
}

NTSTATUS CngAPI::BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    return ::BCryptDestroyHash(hash);
}

NTSTATUS CngAPI::BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password, ULONG passwordSize,
                                       UCHAR* salt, ULONG saltSize, ULONGLONG iterations, UCHAR* derivedKey,
                                       ULONG derivedKeySize, ULONG flags) {
    return ::BCryptDeriveKeyPBKDF2(prf, password, passwordSize, salt, saltSize, iterations, derivedKey,
                                   derivedKeySize, flags);
}

// A null seam is replaced by a platform-backed CngAPI. Sharing ownership lets a test keep its seam
// alive and inspect it after handing it over.
CQvCryptoRandomWin::CQvCryptoRandomWin(ULONG byteCount, std::shared_ptr<CngAPI> cng)
    : m_byteCount(byteCount), m_cng(cng ? std::move(cng) : std::make_shared<CngAPI>()) {}

CQvCryptoRandomWin::~CQvCryptoRandomWin() {
    // Close takes the mutex, so destruction must not race with calls on other threads that still
    // use this object.
    Close();
}

void CQvCryptoRandomWin::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The null check makes a second Close a no-op; resetting to null is what lets initializeLocked
    // open a fresh provider later.
    if (m_provider != nullptr) {
        m_cng->BCryptCloseAlgorithmProvider(m_provider, 0);
        m_provider = nullptr;
    }
}

DWORD CQvCryptoRandomWin::Initialize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return initializeLocked();
}

// The caller must hold m_mutex. The handle is opened into a local and stored only on success, so a
// failed open leaves m_provider null and the next call retries.
DWORD CQvCryptoRandomWin::initializeLocked() {
    if (m_provider != nullptr) {
        return kStatusSuccess;
    }
    BCRYPT_ALG_HANDLE provider = nullptr;
    // A null implementation selects the system's default RNG provider, with no flags.
    const DWORD status =
        CWinError(m_cng->BCryptOpenAlgorithmProvider(&provider, BCRYPT_RNG_ALGORITHM, nullptr, 0))
            .GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kReportLevel, L"[%S:(%d)][%S] %s: Error trying to Initialize BCryptOpenAlgorithmProvider",
                    kSourceFile, __LINE__, "QvCryptoLib::CQvCryptoRandomWin::Initialize",
                    StatusToString(status));
        return status;
    }
    m_provider = provider;
    return kStatusSuccess;
}

DWORD CQvCryptoRandomWin::GetRandomBytes(BYTE* buffer) {
    static constexpr const char* kFunction = "QvCryptoLib::CQvCryptoRandomWin::GetRandomBytes";
    // Checked before locking, so a bad argument neither waits on the mutex nor opens a provider.
    if (buffer == nullptr) {
        ReportError(kReportLevel, L"[%S:(%d)][%S] %s: Wrong input params for GetRandomBytes()", kSourceFile,
                    __LINE__, kFunction, StatusToString(kStatusInvalidParameter));
        return kStatusInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Opening and generating under one lock keeps a concurrent Close from releasing the handle
    // between the two steps.
    DWORD status = initializeLocked();
    if (status != kStatusSuccess) {
        ReportError(kReportLevel, L"[%S:(%d)][%S] %s: Error trying to Initialize default CQvCryptoRandomWin",
                    kSourceFile, __LINE__, kFunction, StatusToString(status));
        return status;
    }
    // Writes exactly m_byteCount bytes, 2 for a source built with byteCount 2; the provider stays
    // open whether generation succeeds or fails.
    status = CWinError(m_cng->BCryptGenRandom(m_provider, buffer, m_byteCount, 0)).GetStatus();
    if (status != kStatusSuccess) {
        ReportError(kReportLevel, L"[%S:(%d)][%S] %s: Error trying to BCryptGenRandom", kSourceFile, __LINE__,
                    kFunction, StatusToString(status));
    }
    return status;
}

} // namespace QvCryptoLib
