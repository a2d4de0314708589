#pragma once
// The crypto library's random source, status codes, reports and provider seam. The library's
// results are its own status space (not MODULE_STATUS), mapped from the
// NTSTATUS values of the provider; failures are reported through an optional
// process-wide sink that no program installs. Free of the logging library:
// shims link it alone. One random source belongs to one owner; its calls are
// serialised, so a close never meets a generation in progress.
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/FormatString.h"
#include "win32/Crypto.h"
#include "win32/WinTypes.h"

namespace QvCryptoLib {

// Status codes of the library.
inline constexpr DWORD kStatusSuccess = 0;
inline constexpr DWORD kStatusNotSupported = 0x80000001u;
inline constexpr DWORD kStatusUnsuccessful = 0x80000002u;
inline constexpr DWORD kStatusHmacNotSupported = 0x80000003u;
inline constexpr DWORD kStatusBufferTooSmall = 0x80000004u;
inline constexpr DWORD kStatusNotImplemented = 0x80000005u;
inline constexpr DWORD kStatusInvalidBufferSize = 0x80000006u;
inline constexpr DWORD kStatusAuthTagMismatch = 0x80000007u;
inline constexpr DWORD kStatusDataError = 0x80000008u;
inline constexpr DWORD kStatusInvalidHandle = 0x80000009u;
inline constexpr DWORD kStatusInvalidParameter = 0x8000000Au;
inline constexpr DWORD kStatusNoMemory = 0x8000000Bu;
inline constexpr DWORD kStatusNotFound = 0x8000000Cu;
inline constexpr DWORD kStatusInvalidState = 0x8000000Du;

// The name of a status; "STATUS_UNKNOWN" outside the table. Static text.
const wchar_t* StatusToString(DWORD status);

class CErrorBase {
public:
    virtual ~CErrorBase() = default;
    virtual DWORD GetStatus() const = 0;
};

// A provider result (NTSTATUS) and its library status.
class CWinError : public CErrorBase {
public:
    explicit CWinError(NTSTATUS status) : m_status(status) {}
    DWORD GetStatus() const override;

private:
    NTSTATUS m_status;
};

// Where reports go. Set by a program that wants them; none by default.
class IReportSink {
public:
    virtual void Report(DWORD level, const wchar_t* text) = 0;

protected:
    ~IReportSink() = default;
};

// Installs the process-wide sink (null removes it). The sink must outlive
// every report; reports may come from any thread.
void SetReportSink(IReportSink* sink);

// Formats (Windows conventions, foundation/FormatString.h) and hands the text
// to the sink; nothing without a sink. When the text cannot be made, the sink
// receives level 2 and a fixed text instead.
void ReportErrorV(DWORD level, const wchar_t* format, const Halvard::FormatArgs& arguments);
template <typename... Args> void ReportError(DWORD level, const wchar_t* format, const Args&... arguments) {
    ReportErrorV(level, format, Halvard::MakeFormatArgs(arguments...));
}

// The file name of a source path, as the reports give it ("[%S:(%d)][%S] ").
constexpr const char* SourceFileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

// The provider calls of the library (random numbers, HMAC, PBKDF2): the
// platform's by default; a test replaces one to produce failures the real
// providers never give.
class CngAPI {
public:
    virtual ~CngAPI() = default;
    virtual NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                                 LPCWSTR implementation, ULONG flags);
    virtual NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG bufferSize,
                                     ULONG flags);
    virtual NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
    virtual NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output,
                                       ULONG outputSize, ULONG* resultSize, ULONG flags);
    virtual NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash,
                                      UCHAR* hashObject, ULONG hashObjectSize, UCHAR* secret,
                                      ULONG secretSize, ULONG flags);
    virtual NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG inputSize, ULONG flags);
    virtual NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputSize, ULONG flags);
    virtual NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
    virtual NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password, ULONG passwordSize,
                                           UCHAR* salt, ULONG saltSize, ULONGLONG iterations,
                                           UCHAR* derivedKey, ULONG derivedKeySize, ULONG flags);
};

class CQvCryptoRandomWin {
public:
    // Each GetRandomBytes fills `byteCount` bytes (64 for pipe names, 2 for
    // the shim's sequence ids). A null seam means the platform's provider.
    explicit CQvCryptoRandomWin(ULONG byteCount = 64, std::shared_ptr<CngAPI> cng = nullptr);
    ~CQvCryptoRandomWin();
    CQvCryptoRandomWin(const CQvCryptoRandomWin&) = delete;
    CQvCryptoRandomWin& operator=(const CQvCryptoRandomWin&) = delete;

    // Opens the provider unless it is open; a failed open leaves it closed so
    // the next call tries again.
    DWORD Initialize();
    // Fills the buffer, which must hold the byte count given at construction.
    // A null buffer gives kStatusInvalidParameter and opens nothing.
    DWORD GetRandomBytes(BYTE* buffer);
    // Closes the provider when open; the destructor closes it otherwise. The
    // provider is closed once, whoever comes first; a later GetRandomBytes
    // opens a new one.
    void Close();

private:
    DWORD initializeLocked();

    const ULONG m_byteCount;
    std::shared_ptr<CngAPI> m_cng;
    std::mutex m_mutex;
    BCRYPT_ALG_HANDLE m_provider = nullptr; // guarded by m_mutex
};

} // namespace QvCryptoLib
