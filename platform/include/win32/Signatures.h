#pragma once
// Appended code signatures: what a file's signature says about each of its
// signers, read from an open descriptor so that the caller can go on to load
// exactly the file it checked. docs/signature-format.md gives the byte layout
// (the file content, a DER CMS SignedData detached over it, a fixed trailer)
// and how the tool `tessaril-sign` makes and checks it.
//
// These entries report facts, they decide nothing: which names, serial
// numbers and roots a caller accepts is the caller's policy. Chains are built
// only against the trust anchors the caller passes (never the system CA
// bundle); no anchors means nothing chains. A signature handle is immutable
// once open and may be queried from any thread; CloseHandle frees it.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

// Status values beside those of win32/WinError.h.
#ifndef TRUST_E_SUBJECT_FORM_UNKNOWN
#define TRUST_E_SUBJECT_FORM_UNKNOWN (static_cast<HRESULT>(0x800B0003u))
#endif
#ifndef TRUST_E_NO_SIGNER_CERT
#define TRUST_E_NO_SIGNER_CERT (static_cast<HRESULT>(0x80096002u))
#endif
#ifndef TRUST_E_CERT_SIGNATURE
#define TRUST_E_CERT_SIGNATURE (static_cast<HRESULT>(0x80096004u))
#endif
#ifndef TRUST_E_TIME_STAMP
#define TRUST_E_TIME_STAMP (static_cast<HRESULT>(0x80096005u))
#endif
#ifndef TRUST_E_BASIC_CONSTRAINTS
#define TRUST_E_BASIC_CONSTRAINTS (static_cast<HRESULT>(0x80096019u))
#endif
#ifndef CERT_E_UNTRUSTEDROOT
#define CERT_E_UNTRUSTEDROOT (static_cast<HRESULT>(0x800B0109u))
#endif
#ifndef CERT_E_CHAINING
#define CERT_E_CHAINING (static_cast<HRESULT>(0x800B010Au))
#endif
#ifndef CERT_E_WRONG_USAGE
#define CERT_E_WRONG_USAGE (static_cast<HRESULT>(0x800B0110u))
#endif
#ifndef CRYPT_E_NOT_FOUND
#define CRYPT_E_NOT_FOUND (static_cast<HRESULT>(0x80092004u))
#endif
#ifndef CRYPT_E_BAD_MSG
#define CRYPT_E_BAD_MSG (static_cast<HRESULT>(0x8009200Du))
#endif
#ifndef NTE_BAD_ALGID
#define NTE_BAD_ALGID (static_cast<HRESULT>(0x80090008u))
#endif
#ifndef NTE_BAD_SIGNATURE
#define NTE_BAD_SIGNATURE (static_cast<HRESULT>(0x80090006u))
#endif

// The trailer that ends a signed file: u32 little-endian length of the CMS
// block that precedes it, u32 little-endian format version, then the magic
// text (30 bytes, no NUL).
#define PLATFORM_SIGNATURE_MAGIC "~Tessaril signature appended~\n"
#define PLATFORM_SIGNATURE_MAGIC_SIZE 30u
#define PLATFORM_SIGNATURE_TRAILER_SIZE 38u
#define PLATFORM_SIGNATURE_FORMAT_VERSION 1u
// The largest CMS block a reader accepts.
#define PLATFORM_SIGNATURE_MAX_CMS_SIZE (1u << 20)

// What a file's trailer gives: the CMS block's size and the format version,
// and so the size of the content the signature covers.
typedef struct _PLATFORM_SIGNATURE_TRAILER {
    ULONGLONG ContentSize; // bytes before the CMS block
    DWORD CmsSize;
    DWORD Version;
} PLATFORM_SIGNATURE_TRAILER, *PPLATFORM_SIGNATURE_TRAILER;
// The largest file a trust check reads (content, signature and trailer): a
// larger file is refused before any of it is copied or hashed, so nobody can
// make a checker read gigabytes (a sparse file costs its maker nothing).
#define PLATFORM_SIGNED_FILE_MAX_SIZE (512ull << 20)
#define PLATFORM_SHA1_SIZE 20u

// Trust anchors, each a run of PEM "CERTIFICATE" blocks (other PEM blocks are
// skipped). Code-signing roots anchor the signers' chains, time-stamping
// roots the counter-signers' chains. A null pointer or size 0: no anchors.
typedef struct _PLATFORM_TRUST_ANCHORS {
    const char* CodeSigningRootsPem;
    SIZE_T CodeSigningRootsPemSize;
    const char* TimeStampRootsPem;
    SIZE_T TimeStampRootsPemSize;
} PLATFORM_TRUST_ANCHORS, *PPLATFORM_TRUST_ANCHORS;

typedef struct _PLATFORM_SIGNATURE_INFO {
    ULONGLONG ContentSize; // bytes from the start of the file that the signature covers
    DWORD SignerCount;     // at least 1
} PLATFORM_SIGNATURE_INFO, *PPLATFORM_SIGNATURE_INFO;

// What one signer of a file amounts to. Pointers point into the signature
// handle's memory and stay valid until the handle is closed.
typedef struct _PLATFORM_SIGNER_INFO {
    // Subject common name, else the first organisation name; "" when the
    // certificate has neither or was not found.
    LPCWSTR DisplayName;
    // The certificate's serial number as its DER content octets, most
    // significant byte first (a leading 00 stays when the certificate has it).
    const BYTE* SerialNumber;
    DWORD SerialNumberSize;
    // FALSE when no embedded certificate matches the signer (ChainStatus and
    // ContentStatus are then TRUST_E_NO_SIGNER_CERT).
    BOOL HasCertificate;
    BYTE Thumbprint[PLATFORM_SHA1_SIZE]; // SHA-1 of the certificate's DER
    // The first counter-signature, a PKCS #9 counter-signature or an RFC 3161
    // time-stamp token: 0 when it verified (its signature over this signer's
    // signature value, and its chain, at its own time, to a time-stamping
    // root with the time-stamping usage) and SigningTime holds its time;
    // CRYPT_E_NOT_FOUND when there is none; CRYPT_E_BAD_MSG when it or its
    // signing-time attribute cannot be decoded; TRUST_E_TIME_STAMP when it
    // does not verify. SigningTime is zero unless the status is 0.
    HRESULT TimeStampStatus;
    FILETIME SigningTime;
    // The chain from the certificate through the embedded certificates to a
    // code-signing root, checked at ChainTime (the verified signing time,
    // else the current time) for the code-signing usage: 0, CERT_E_EXPIRED,
    // CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING, CERT_E_WRONG_USAGE,
    // TRUST_E_CERT_SIGNATURE, TRUST_E_BASIC_CONSTRAINTS or
    // TRUST_E_SUBJECT_NOT_TRUSTED.
    HRESULT ChainStatus;
    FILETIME ChainTime;
    // SHA-1 thumbprints of every anchor the certificate chains to
    // (RootCount * 20 bytes); none unless ChainStatus is 0.
    DWORD RootCount;
    const BYTE* RootThumbprints;
    // 0 when this signer's signature over the file content verifies;
    // TRUST_E_BAD_DIGEST when the content does not match; NTE_BAD_SIGNATURE
    // when the signature itself is wrong; CRYPT_E_BAD_MSG when it lacks the
    // signed attributes that bind it to the content; NTE_BAD_ALGID when its
    // digest or signature algorithm rests on MD5 or SHA-1 (or older), which
    // is refused whatever it would verify to. A counter-signature over such
    // a digest counts as not verified (TRUST_E_TIME_STAMP).
    HRESULT ContentStatus;
} PLATFORM_SIGNER_INFO, *PPLATFORM_SIGNER_INFO;

// Reads the appended signature of the open file `fd` (positioned reads only;
// the descriptor's offset is left alone and it stays the caller's) and
// checks every signer against `anchors` (may be null). Returns a handle, or
// null with the last error: 6 for a descriptor that cannot be read, 87 for
// a bad anchor PEM, TRUST_E_SUBJECT_FORM_UNKNOWN for something other than a
// regular file, TRUST_E_NOSIGNATURE for a file without a trailer or without
// signers, CRYPT_E_BAD_MSG for a damaged trailer or CMS block (each logged
// to the debug sink), 8 when memory runs out. The last error carries the
// HRESULT bits as a DWORD.
TESSARIL_PLATFORM_API HANDLE PlatformOpenSignatureFromFd(int fd,
                                                         const PLATFORM_TRUST_ANCHORS* anchors) noexcept;
// The one reader of the trailer, for the signature checks and the signing
// tool alike: `lastBytes` holds the last PLATFORM_SIGNATURE_TRAILER_SIZE
// bytes of a file of `fileSize` bytes (not read for a shorter file, which
// has no trailer). S_OK with `trailer` filled when the trailer describes a
// signature that fits the file; TRUST_E_NOSIGNATURE, with nothing written,
// when the file ends in no trailer; CRYPT_E_BAD_MSG for a trailer of another
// format version, or whose CMS block is empty, larger than
// PLATFORM_SIGNATURE_MAX_CMS_SIZE or longer than the file: `trailer` then
// holds the version and size it gives, with ContentSize 0; E_INVALIDARG for
// a null pointer. The last error carries the result as a DWORD.
TESSARIL_PLATFORM_API HRESULT PlatformReadSignatureTrailer(const BYTE* lastBytes, ULONGLONG fileSize,
                                                           PLATFORM_SIGNATURE_TRAILER* trailer) noexcept;
// The same for a path (opened read-only); 2/3 for a missing file.
TESSARIL_PLATFORM_API HANDLE PlatformOpenFileSignatureW(LPCWSTR fileName,
                                                        const PLATFORM_TRUST_ANCHORS* anchors) noexcept;
// FALSE with 6 for a handle that is no signature, 87 for a null out pointer.
TESSARIL_PLATFORM_API BOOL PlatformGetSignatureInfo(HANDLE signature, PLATFORM_SIGNATURE_INFO* info) noexcept;
// Signers in the order the signature lists them; FALSE with 87 for an index
// past the last one or a null out pointer, 6 as above.
TESSARIL_PLATFORM_API BOOL PlatformGetSignatureSigner(HANDLE signature, DWORD index,
                                                      PLATFORM_SIGNER_INFO* info) noexcept;
