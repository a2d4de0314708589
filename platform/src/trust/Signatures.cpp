#include "win32/Signatures.h"

// Reading an appended signature (docs/signature-format.md).
//
// The file is untrusted until this code says otherwise, so it is only ever
// read with pread: nothing of it is mapped (a file truncated underneath a
// mapping would kill the reader with SIGBUS). A sealed memory copy (what a
// trust file holds) is read the same way: reading it in chunks into one
// buffer costs a third of hashing it through a mapping, whose page faults
// and page-table updates cost more than the copy (bench/README.md). The
// trailer's lengths are checked against the file size before anything is
// read, the CMS block is capped, and the DER decoder must consume exactly
// the block. The content goes through each digest the signers ask for once
// per algorithm, in chunks.
//
// Trust anchors are only ever the certificates the caller passes: the
// X509_STORE is built empty and never given the default paths, so the
// system's TLS bundle plays no part. Chains are checked at the time of a
// verified counter-signature, or now; a counter-signature's time is used only
// after its own signature over the signer's signature value and its own chain
// (to a time-stamping root, with the time-stamping usage, at that time) have
// verified, so nobody holding an expired or stolen key can back-date a
// signature by writing a time of their choosing. OpenSSL 3.0 offers no
// code-signing purpose, so the usages are checked by hand on the built chain.
//
// A check of one version of a file (a trust file's sealed copy, a file a
// process maps) is kept with that version, per set of anchors, so the same
// content is read and verified once however often it is checked. Only
// results that do not depend on the current time are kept: every signer's
// chain was checked at its verified time stamp (or it has no certificate).
//
// Everything that can fail maps to a status; no exception leaves an entry.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kernel/Calendar.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "trust/TrustInternal.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/OpenSslOwners.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Thumbprint = std::array<unsigned char, PLATFORM_SHA1_SIZE>;

constexpr size_t kChunk = 64 * 1024;

using namespace Platform::OpenSsl;

DWORD asError(HRESULT status) {
    return static_cast<DWORD>(status);
}

// A failure with its status; the entry that gets it logs and sets the last error.
struct Failure {
    DWORD code;
    std::wstring text;
};

struct SignerRecord {
    std::wstring name;
    Bytes serial;
    bool hasCertificate = false;
    Thumbprint thumbprint{};
    HRESULT timeStampStatus = CRYPT_E_NOT_FOUND;
    FILETIME signingTime{};
    HRESULT chainStatus = TRUST_E_NO_SIGNER_CERT;
    FILETIME chainTime{};
    Bytes roots;
    HRESULT contentStatus = TRUST_E_NO_SIGNER_CERT;
};

class SignatureObject : public Platform::KernelObject {
public:
    uint64_t contentSize = 0;
    std::vector<SignerRecord> signers;
};

// ---- time ---------------------------------------------------------------

constexpr int64_t kEpochDifference = 11644473600LL; // 1601-01-01 to 1970-01-01, seconds

FILETIME toFileTime(int64_t unixSeconds) {
    const int64_t ticks = (unixSeconds + kEpochDifference) * 10000000LL;
    const auto value = static_cast<uint64_t>(ticks < 0 ? 0 : ticks);
    FILETIME out;
    out.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return out;
}

int64_t nowUnixSeconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ULL) - kEpochDifference;
}

// Exactly `n` decimal digits at `p`.
bool digits(const unsigned char* p, size_t n, unsigned& out) {
    const std::optional<unsigned> value =
        Platform::parseNumber<unsigned>(std::string_view(reinterpret_cast<const char*>(p), n));
    if (value) {
        out = *value;
    }
    return value.has_value();
}

// A signing-time value: a 13-character UTCTime "YYMMDDHHMMSSZ" (two-digit
// years below 70 are 20xx, the others 19xx) or, for times a UTCTime cannot
// hold, a 15-character GeneralizedTime "YYYYMMDDHHMMSSZ".
std::optional<int64_t> parseSigningTime(const ASN1_TYPE* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    const ASN1_STRING* text = nullptr;
    size_t yearDigits = 0;
    if (value->type == V_ASN1_UTCTIME) {
        text = value->value.utctime;
        yearDigits = 2;
    } else if (value->type == V_ASN1_GENERALIZEDTIME) {
        text = value->value.generalizedtime;
        yearDigits = 4;
    } else {
        return std::nullopt;
    }
    if (text == nullptr || static_cast<size_t>(ASN1_STRING_length(text)) != yearDigits + 11) {
        return std::nullopt;
    }
    const unsigned char* p = ASN1_STRING_get0_data(text);
    unsigned year, month, day, hour, minute, second;
    if (!digits(p, yearDigits, year) || !digits(p + yearDigits, 2, month) ||
        !digits(p + yearDigits + 2, 2, day) || !digits(p + yearDigits + 4, 2, hour) ||
        !digits(p + yearDigits + 6, 2, minute) || !digits(p + yearDigits + 8, 2, second) ||
        p[yearDigits + 10] != 'Z') {
        return std::nullopt;
    }
    if (yearDigits == 2) {
        year += year < 70 ? 2000 : 1900;
    }
    if (month < 1 || month > 12 || day < 1 || day > Platform::Calendar::daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return Platform::Calendar::daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// ---- certificates -------------------------------------------------------

Thumbprint thumbprintOf(const X509* cert) {
    Thumbprint out{};
    unsigned int size = 0;
    if (X509_digest(cert, EVP_sha1(), out.data(), &size) != 1 || size != out.size()) {
        out.fill(0);
    }
    return out;
}

std::wstring nameEntry(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return {};
    }
    std::wstring out = Platform::fromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), length));
    OPENSSL_free(utf8);
    return out;
}

std::wstring displayNameOf(const X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    std::wstring name = nameEntry(subject, NID_commonName);
    return name.empty() ? nameEntry(subject, NID_organizationName) : name;
}

// The DER content octets of an INTEGER (what its encoding holds after the
// tag and length).
Bytes integerOctets(const ASN1_INTEGER* value) {
    if (value == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    const int size = i2d_ASN1_INTEGER(value, &der);
    Bytes out;
    if (size > 2) {
        const unsigned char* p = der;
        long length = 0;
        int tag = 0, cls = 0;
        const int flags = ASN1_get_object(&p, &length, &tag, &cls, size);
        if ((flags & 0x80) == 0 && length > 0 && p + length <= der + size) {
            out.assign(p, p + length);
        }
    }
    OPENSSL_free(der);
    return out;
}

// Whether a certificate may serve `usage`: the leaf must name it; a CA may
// also leave usages unrestricted (no extension) or allow any usage.
bool allowsUsage(X509* cert, int usage, bool leaf) {
    int critical = -1;
    EkuPtr eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
    if (!eku) {
        return critical == -1 && !leaf;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i));
        if (nid == usage || (!leaf && nid == NID_anyExtendedKeyUsage)) {
            return true;
        }
    }
    return false;
}

HRESULT chainStatusOf(int error) {
    switch (error) {
    case X509_V_OK:
        return S_OK;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_E_CHAINING;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return TRUST_E_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_E_WRONG_USAGE;
    default:
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    }
}

// One set of trust anchors, usable as a whole or one certificate at a time.
struct Anchors {
    std::vector<X509Ptr> certificates;
};

// Parses the PEM certificates of an anchor set; false for a damaged block or
// a non-empty text without any certificate.
bool parseAnchors(const char* pem, SIZE_T size, Anchors& out) {
    if (pem == nullptr || size == 0) {
        return true;
    }
    if (size > static_cast<SIZE_T>(INT32_MAX)) {
        return false;
    }
    BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(size)));
    if (!bio) {
        throw std::bad_alloc();
    }
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            const unsigned long error = ERR_peek_last_error();
            const bool ended =
                ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            return ended && !out.certificates.empty();
        }
        out.certificates.emplace_back(cert);
    }
}

struct ChainResult {
    HRESULT status = CERT_E_CHAINING;
    Bytes roots;
};

// Builds one chain from `leaf` through `untrusted` to one of `anchors` at
// `when`; on success `root` is the anchor it ended at.
HRESULT buildChain(X509* leaf, STACK_OF(X509) * untrusted, const std::vector<X509*>& anchors, int usage,
                   int64_t when, Thumbprint* root) {
    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx) {
        throw std::bad_alloc();
    }
    for (X509* anchor : anchors) {
        if (X509_STORE_add_cert(store.get(), anchor) != 1) {
            ERR_clear_error(); // the same certificate twice
        }
    }
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) {
        throw std::bad_alloc();
    }
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(when));
    const int verified = X509_verify_cert(ctx.get());
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (verified != 1) {
        const HRESULT status = chainStatusOf(error);
        return status == S_OK ? TRUST_E_SUBJECT_NOT_TRUSTED : status;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int depth = sk_X509_num(chain);
    for (int i = 0; i < depth; ++i) {
        if (!allowsUsage(sk_X509_value(chain, i), usage, i == 0)) {
            return CERT_E_WRONG_USAGE;
        }
    }
    if (root != nullptr) {
        *root = thumbprintOf(sk_X509_value(chain, depth - 1));
    }
    return S_OK;
}

// The chain status against the whole anchor set, and on success every
// anchor the certificate chains to (each one tried on its own, so a
// certificate cross-signed under two roots reports both).
ChainResult checkChain(X509* leaf, STACK_OF(X509) * untrusted, const Anchors& anchors, int usage,
                       int64_t when) {
    ChainResult result;
    if (anchors.certificates.empty()) {
        result.status = CERT_E_UNTRUSTEDROOT;
        return result;
    }
    std::vector<X509*> all;
    for (const auto& cert : anchors.certificates) {
        all.push_back(cert.get());
    }
    Thumbprint root{};
    result.status = buildChain(leaf, untrusted, all, usage, when, &root);
    if (result.status != S_OK) {
        return result;
    }
    if (all.size() == 1) {
        result.roots.assign(root.begin(), root.end());
        return result;
    }
    for (X509* anchor : all) {
        Thumbprint found{};
        if (buildChain(leaf, untrusted, {anchor}, usage, when, &found) != S_OK) {
            continue;
        }
        bool known = false;
        for (size_t at = 0; at < result.roots.size(); at += found.size()) {
            known = known || std::memcmp(&result.roots[at], found.data(), found.size()) == 0;
        }
        if (!known) {
            result.roots.insert(result.roots.end(), found.begin(), found.end());
        }
    }
    if (result.roots.empty()) { // only reachable through the whole set together
        result.roots.assign(root.begin(), root.end());
    }
    return result;
}

// ---- the file -----------------------------------------------------------

class FileReader {
public:
    FileReader(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

    bool read(uint64_t offset, size_t length, unsigned char* out) const {
        if (offset > m_size || length > m_size - offset) {
            return false;
        }
        return Platform::SysCalls::readExactlyAt(m_fd, out, length, offset);
    }

private:
    int m_fd;
    uint64_t m_size;
};

uint32_t readU32Le(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The read buffer of one digest: a mapping of its own, unmapped when the
// digest is done. Checks run on whichever thread loads a library or admits a
// peer; from the heap, each of those threads' arenas would keep the freed
// buffer for the life of the process.
class ChunkBuffer {
public:
    ChunkBuffer() {
        void* view = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (view == MAP_FAILED) {
            throw std::bad_alloc();
        }
        m_data = static_cast<unsigned char*>(view);
    }
    ~ChunkBuffer() { ::munmap(m_data, kChunk); }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    unsigned char* data() const { return m_data; }

private:
    unsigned char* m_data = nullptr;
};

// Digests of the content, computed once per algorithm.
class ContentDigests {
public:
    ContentDigests(const FileReader& file, uint64_t size) : m_file(file), m_size(size) {}

    // Empty when the algorithm is unknown or the file cannot be read.
    const Bytes& of(const EVP_MD* md) {
        const int nid = EVP_MD_get_type(md);
        auto found = m_digests.find(nid);
        if (found != m_digests.end()) {
            return found->second;
        }
        Bytes digest;
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) {
            throw std::bad_alloc();
        }
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1) {
            const ChunkBuffer chunk;
            bool ok = true;
            for (uint64_t at = 0; ok && at < m_size; at += kChunk) {
                const auto length = static_cast<size_t>(std::min<uint64_t>(kChunk, m_size - at));
                ok = m_file.read(at, length, chunk.data()) &&
                     EVP_DigestUpdate(ctx.get(), chunk.data(), length) == 1;
            }
            unsigned int size = 0;
            digest.resize(EVP_MAX_MD_SIZE);
            if (ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1) {
                digest.resize(size);
            } else {
                digest.clear();
            }
        }
        ERR_clear_error();
        return m_digests.emplace(nid, std::move(digest)).first->second;
    }

private:
    const FileReader& m_file;
    uint64_t m_size;
    std::map<int, Bytes> m_digests;
};

// Digests whose collisions can be made: a signature over one of them (as the
// message digest, or inside the signature algorithm) proves nothing about
// which content was signed.
bool weakDigest(int nid) {
    switch (nid) {
    case NID_md2:
    case NID_md4:
    case NID_md5:
    case NID_md5_sha1:
    case NID_sha1:
        return true;
    default:
        return false;
    }
}

// Whether an algorithm identifier (a digest, or a signature algorithm that
// names its digest) rests on a weak digest. An absent identifier is not weak:
// its absence fails elsewhere.
bool weakAlgorithm(const X509_ALGOR* identifier) {
    if (identifier == nullptr) {
        return false;
    }
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, identifier);
    const int nid = object != nullptr ? OBJ_obj2nid(object) : NID_undef;
    if (weakDigest(nid)) {
        return true;
    }
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    return OBJ_find_sigid_algs(nid, &digestNid, &keyNid) == 1 && weakDigest(digestNid);
}

// This signer's signature over the content: its signed attributes must
// carry the content's digest, and its signature over them must verify.
HRESULT checkContent(CMS_SignerInfo* si, ContentDigests& digests) {
    if (CMS_signed_get_attr_count(si) <= 0) {
        return CRYPT_E_BAD_MSG;
    }
    X509_ALGOR* digestAlgorithm = nullptr;
    X509_ALGOR* signatureAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlgorithm, &signatureAlgorithm);
    if (weakAlgorithm(digestAlgorithm) || weakAlgorithm(signatureAlgorithm)) {
        return NTE_BAD_ALGID;
    }
    const ASN1_OBJECT* algorithm = nullptr;
    if (digestAlgorithm != nullptr) {
        X509_ALGOR_get0(&algorithm, nullptr, nullptr, digestAlgorithm);
    }
    const EVP_MD* md = algorithm != nullptr ? EVP_get_digestbyobj(algorithm) : nullptr;
    auto* expected = static_cast<ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    if (md == nullptr || expected == nullptr) {
        ERR_clear_error();
        return CRYPT_E_BAD_MSG;
    }
    const int verified = CMS_SignerInfo_verify(si);
    ERR_clear_error();
    if (verified != 1) {
        return NTE_BAD_SIGNATURE;
    }
    const Bytes& actual = digests.of(md);
    if (actual.empty() || static_cast<size_t>(ASN1_STRING_length(expected)) != actual.size() ||
        std::memcmp(ASN1_STRING_get0_data(expected), actual.data(), actual.size()) != 0) {
        return TRUST_E_BAD_DIGEST;
    }
    return S_OK;
}

// The DER bytes of an attribute's first value, which must be a SEQUENCE;
// false when it has no such value.
bool sequenceValue(X509_ATTRIBUTE* attribute, const unsigned char*& der, int& size) {
    const ASN1_TYPE* value =
        X509_ATTRIBUTE_count(attribute) > 0 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) {
        return false;
    }
    der = ASN1_STRING_get0_data(value->value.sequence);
    size = ASN1_STRING_length(value->value.sequence);
    return true;
}

// An RFC 3161 time-stamp token (a SignedData over a TSTInfo) in an unsigned
// attribute of `si`. OpenSSL's time-stamp verifier checks its version, its
// signature and signing-certificate attribute, its chain to a time-stamping
// root (with the time-stamping purpose, at the token's own time) and that its
// message imprint is over `si`'s signature value. The token's time is its
// genTime, the time its authority signed for.
HRESULT checkTimeStampToken(CMS_SignerInfo* si, X509_ATTRIBUTE* attribute, STACK_OF(X509) * certs,
                            const Anchors& timeStampRoots, int64_t& when) {
    const unsigned char* start = nullptr;
    int derSize = 0;
    if (!sequenceValue(attribute, start, derSize)) {
        return CRYPT_E_BAD_MSG;
    }
    const unsigned char* der = start;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &der, derSize));
    TimeStampInfoPtr info(token && der == start + derSize ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    std::tm genTime{};
    const ASN1_GENERALIZEDTIME* stamped = info ? TS_TST_INFO_get_time(info.get()) : nullptr;
    if (stamped == nullptr || ASN1_TIME_to_tm(stamped, &genTime) != 1) {
        ERR_clear_error();
        return CRYPT_E_BAD_MSG;
    }
    const int64_t time =
        Platform::Calendar::daysFromCivil(genTime.tm_year + 1900LL, static_cast<unsigned>(genTime.tm_mon + 1),
                                          static_cast<unsigned>(genTime.tm_mday)) *
            86400 +
        genTime.tm_hour * 3600LL + genTime.tm_min * 60LL + genTime.tm_sec;

    // A time over a weak digest could be moved to another signature.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token.get());
    const PKCS7_SIGNER_INFO* signer =
        sk_PKCS7_SIGNER_INFO_num(signers) == 1 ? sk_PKCS7_SIGNER_INFO_value(signers, 0) : nullptr;
    const X509_ALGOR* imprint = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    if (signer == nullptr || weakAlgorithm(imprint) || weakAlgorithm(signer->digest_alg) ||
        weakAlgorithm(signer->digest_enc_alg) || timeStampRoots.certificates.empty()) {
        ERR_clear_error();
        return TRUST_E_TIME_STAMP;
    }
    const ASN1_OCTET_STRING* signedValue = CMS_SignerInfo_get0_signature(si);
    if (signedValue == nullptr) {
        return TRUST_E_TIME_STAMP;
    }

    StorePtr store(X509_STORE_new());
    CertStackPtr untrusted(certs != nullptr ? X509_chain_up_ref(certs) : sk_X509_new_null());
    BioPtr data(BIO_new_mem_buf(ASN1_STRING_get0_data(signedValue), ASN1_STRING_length(signedValue)));
    TimeStampVerifyPtr verifier(TS_VERIFY_CTX_new());
    if (!store || !untrusted || !data || !verifier) {
        throw std::bad_alloc();
    }
    for (const X509Ptr& root : timeStampRoots.certificates) {
        if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
            ERR_clear_error(); // the same certificate twice
        }
    }
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(time));
    TS_VERIFY_CTX_set_flags(verifier.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    // The context owns what it is given from here on.
    TS_VERIFY_CTX_set_store(verifier.get(), store.release());
    TS_VERIFY_CTX_set_certs(verifier.get(), untrusted.release());
    TS_VERIFY_CTX_set_data(verifier.get(), data.release());
    const bool verified = TS_RESP_verify_token(verifier.get(), token.get()) == 1;
    ERR_clear_error();
    if (!verified) {
        return TRUST_E_TIME_STAMP;
    }
    when = time;
    return S_OK;
}

// The first counter-signature of a signer (a PKCS #9 counter-signature or an
// RFC 3161 time-stamp token). Returns its status and, when it verified, its
// time.
HRESULT checkCounterSignature(CMS_SignerInfo* si, STACK_OF(X509) * certs, const Anchors& timeStampRoots,
                              int64_t& when) {
    Owned<ASN1_OBJECT, ASN1_OBJECT_free> rfc3161(OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1));
    if (!rfc3161) {
        throw std::bad_alloc();
    }
    const int count = CMS_unsigned_get_attr_count(si);
    X509_ATTRIBUTE* attribute = nullptr;
    for (int i = 0; i < count && attribute == nullptr; ++i) {
        X509_ATTRIBUTE* candidate = CMS_unsigned_get_attr(si, i);
        const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(candidate);
        if (OBJ_cmp(type, rfc3161.get()) == 0) {
            return checkTimeStampToken(si, candidate, certs, timeStampRoots, when);
        }
        if (OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
            attribute = candidate;
        }
    }
    if (attribute == nullptr) {
        return CRYPT_E_NOT_FOUND;
    }
    const unsigned char* start = nullptr;
    int derSize = 0;
    if (!sequenceValue(attribute, start, derSize)) {
        return CRYPT_E_BAD_MSG;
    }
    const unsigned char* der = start;
    SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &der, derSize));
    if (!counter || der != start + derSize) {
        ERR_clear_error();
        return CRYPT_E_BAD_MSG;
    }
    const std::optional<int64_t> time =
        parseSigningTime(PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime));
    if (!time) {
        return CRYPT_E_BAD_MSG;
    }

    // Its digest must be over this signer's signature value.
    const ASN1_OCTET_STRING* signedValue = CMS_SignerInfo_get0_signature(si);
    const ASN1_OCTET_STRING* digest = PKCS7_digest_from_attributes(counter->auth_attr);
    if (weakAlgorithm(counter->digest_alg) || weakAlgorithm(counter->digest_enc_alg)) {
        return TRUST_E_TIME_STAMP; // a time over a weak digest could be moved to another signature
    }
    const EVP_MD* md =
        counter->digest_alg != nullptr ? EVP_get_digestbyobj(counter->digest_alg->algorithm) : nullptr;
    if (signedValue == nullptr || digest == nullptr || md == nullptr ||
        counter->issuer_and_serial == nullptr || counter->enc_digest == nullptr) {
        ERR_clear_error();
        return TRUST_E_TIME_STAMP;
    }
    unsigned char actual[EVP_MAX_MD_SIZE];
    unsigned int actualSize = 0;
    if (EVP_Digest(ASN1_STRING_get0_data(signedValue), ASN1_STRING_length(signedValue), actual, &actualSize,
                   md, nullptr) != 1 ||
        static_cast<unsigned int>(ASN1_STRING_length(digest)) != actualSize ||
        std::memcmp(ASN1_STRING_get0_data(digest), actual, actualSize) != 0) {
        ERR_clear_error();
        return TRUST_E_TIME_STAMP;
    }

    // Its signature over its signed attributes, by an embedded certificate.
    X509* signer = X509_find_by_issuer_and_serial(certs, counter->issuer_and_serial->issuer,
                                                  counter->issuer_and_serial->serial);
    EVP_PKEY* key = signer != nullptr ? X509_get0_pubkey(signer) : nullptr;
    if (key == nullptr) {
        ERR_clear_error();
        return TRUST_E_TIME_STAMP;
    }
    unsigned char* attributes = nullptr;
    const int attributesSize = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(counter->auth_attr), &attributes,
                                             ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (attributesSize <= 0) {
        ERR_clear_error();
        return TRUST_E_TIME_STAMP;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool signatureOk =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(counter->enc_digest),
                         ASN1_STRING_length(counter->enc_digest), attributes, attributesSize) == 1;
    OPENSSL_free(attributes);
    ERR_clear_error();
    if (!signatureOk) {
        return TRUST_E_TIME_STAMP;
    }

    // Its certificate must be a time-stamping one, valid at that time.
    if (checkChain(signer, certs, timeStampRoots, NID_time_stamp, *time).status != S_OK) {
        return TRUST_E_TIME_STAMP;
    }
    when = *time;
    return S_OK;
}

SignerRecord examineSigner(CMS_SignerInfo* si, STACK_OF(X509) * certs, const Anchors& codeSigningRoots,
                           const Anchors& timeStampRoots, ContentDigests& digests) {
    SignerRecord record;
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) == 1 && serial != nullptr) {
        record.serial = integerOctets(serial);
    }
    X509* cert = nullptr;
    for (int i = 0; i < sk_X509_num(certs) && cert == nullptr; ++i) {
        if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs, i)) == 0) {
            cert = sk_X509_value(certs, i);
        }
    }
    ERR_clear_error();
    if (cert == nullptr) {
        return record;
    }
    record.hasCertificate = true;
    record.name = displayNameOf(cert);
    record.serial = integerOctets(X509_get0_serialNumber(cert));
    record.thumbprint = thumbprintOf(cert);
    CMS_SignerInfo_set1_signer_cert(si, cert);

    int64_t when = 0;
    record.timeStampStatus = checkCounterSignature(si, certs, timeStampRoots, when);
    if (record.timeStampStatus == S_OK) {
        record.signingTime = toFileTime(when);
    } else {
        when = nowUnixSeconds();
    }
    record.chainTime = toFileTime(when);
    ChainResult chain = checkChain(cert, certs, codeSigningRoots, NID_code_sign, when);
    record.chainStatus = chain.status;
    record.roots = std::move(chain.roots);
    record.contentStatus = checkContent(si, digests);
    return record;
}

std::atomic<uint64_t> g_checksRun{0};

// Reads and checks the whole signature of `fd`.
std::shared_ptr<SignatureObject> readSignature(int fd, const PLATFORM_TRUST_ANCHORS* anchors,
                                               std::optional<Failure>& failure) {
    g_checksRun.fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failure = Failure{ERROR_INVALID_HANDLE, L"the descriptor cannot be read"};
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = Failure{asError(TRUST_E_SUBJECT_FORM_UNKNOWN), L"not a regular file"};
        return nullptr;
    }
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    FileReader file(fd, fileSize);

    Anchors codeSigningRoots;
    Anchors timeStampRoots;
    if (anchors != nullptr &&
        (!parseAnchors(anchors->CodeSigningRootsPem, anchors->CodeSigningRootsPemSize, codeSigningRoots) ||
         !parseAnchors(anchors->TimeStampRootsPem, anchors->TimeStampRootsPemSize, timeStampRoots))) {
        failure = Failure{ERROR_INVALID_PARAMETER, L"the trust anchors are not PEM certificates"};
        return nullptr;
    }

    unsigned char lastBytes[PLATFORM_SIGNATURE_TRAILER_SIZE];
    if (fileSize >= sizeof lastBytes &&
        !file.read(fileSize - sizeof lastBytes, sizeof lastBytes, lastBytes)) {
        failure = Failure{ERROR_READ_FAULT, L"the file cannot be read"};
        return nullptr;
    }
    PLATFORM_SIGNATURE_TRAILER trailer{};
    switch (PlatformReadSignatureTrailer(lastBytes, fileSize, &trailer)) {
    case S_OK:
        break;
    case TRUST_E_NOSIGNATURE:
        failure = Failure{asError(TRUST_E_NOSIGNATURE), L"the file carries no signature"};
        return nullptr;
    default:
        failure = Failure{asError(CRYPT_E_BAD_MSG),
                          trailer.Version != PLATFORM_SIGNATURE_FORMAT_VERSION
                              ? L"unknown signature format version " + std::to_wstring(trailer.Version)
                              : L"the signature length " + std::to_wstring(trailer.CmsSize) +
                                    L" does not fit the file"};
        return nullptr;
    }
    const uint32_t cmsSize = trailer.CmsSize;
    const uint64_t contentSize = trailer.ContentSize;
    Bytes block(cmsSize);
    if (!file.read(contentSize, cmsSize, block.data())) {
        failure = Failure{ERROR_READ_FAULT, L"the file cannot be read"};
        return nullptr;
    }
    const unsigned char* p = block.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cmsSize)));
    if (!cms || p != block.data() + cmsSize) {
        ERR_clear_error();
        failure = Failure{asError(CRYPT_E_BAD_MSG), L"the signature block is not one DER CMS message"};
        return nullptr;
    }
    ASN1_OCTET_STRING** embedded = nullptr;
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data ||
        (embedded = CMS_get0_content(cms.get())) == nullptr || *embedded != nullptr) {
        ERR_clear_error();
        failure =
            Failure{asError(CRYPT_E_BAD_MSG), L"the signature block is no detached signed-data message"};
        return nullptr;
    }
    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
    if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) <= 0) {
        ERR_clear_error();
        failure = Failure{asError(TRUST_E_NOSIGNATURE), L"the signature has no signers"};
        return nullptr;
    }
    CertStackPtr certs(CMS_get1_certs(cms.get()));
    if (!certs) {
        certs.reset(sk_X509_new_null());
        if (!certs) {
            throw std::bad_alloc();
        }
    }

    auto object = std::make_shared<SignatureObject>();
    object->contentSize = contentSize;
    ContentDigests digests(file, contentSize);
    for (int i = 0; i < sk_CMS_SignerInfo_num(signerInfos); ++i) {
        object->signers.push_back(examineSigner(sk_CMS_SignerInfo_value(signerInfos, i), certs.get(),
                                                codeSigningRoots, timeStampRoots, digests));
    }
    ERR_clear_error();
    return object;
}

// ---- checks kept with a fixed content -----------------------------------

std::string anchorText(const char* pem, SIZE_T size) {
    return pem == nullptr ? std::string() : std::string(pem, size);
}

HANDLE insertSignature(std::shared_ptr<SignatureObject> object) {
    HANDLE handle = Platform::HandleTable::insert(std::move(object));
    if (handle != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return handle;
}

HANDLE openFromFd(const wchar_t* function, int fd, const PLATFORM_TRUST_ANCHORS* anchors,
                  Platform::KeptSignatures* kept = nullptr, const std::function<bool()>* unchanged = nullptr);

} // namespace

namespace Platform {

class KeptSignatures {
public:
    // A check: what it found, or the failure that its content alone decides.
    struct Check {
        std::string codeSigningRoots;
        std::string timeStampRoots;
        std::shared_ptr<const SignatureObject> found;
        std::optional<Failure> failure;
    };

    std::optional<Check> find(const PLATFORM_TRUST_ANCHORS* anchors) {
        const Check key = keyOf(anchors);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Check& check : m_checks) {
            if (check.codeSigningRoots == key.codeSigningRoots &&
                check.timeStampRoots == key.timeStampRoots) {
                return check;
            }
        }
        return std::nullopt;
    }

    // Keeps what a check found, unless it depends on the current time.
    void keep(const PLATFORM_TRUST_ANCHORS* anchors, const SignatureObject& object) {
        for (const SignerRecord& signer : object.signers) {
            if (signer.hasCertificate && signer.timeStampStatus != S_OK) {
                return; // its chain was checked at the current time
            }
        }
        Check check = keyOf(anchors);
        auto found = std::make_shared<SignatureObject>();
        found->contentSize = object.contentSize;
        found->signers = object.signers;
        check.found = std::move(found);
        add(std::move(check));
    }

    // Keeps a failure when the content decides it: no signature, or a
    // damaged one.
    void keep(const PLATFORM_TRUST_ANCHORS* anchors, const Failure& failure) {
        if (failure.code != asError(TRUST_E_NOSIGNATURE) && failure.code != asError(CRYPT_E_BAD_MSG)) {
            return;
        }
        Check check = keyOf(anchors);
        check.failure = failure;
        add(std::move(check));
    }

private:
    static constexpr size_t kMaxChecks = 4; // anchor sets a process checks one file against

    static Check keyOf(const PLATFORM_TRUST_ANCHORS* anchors) {
        Check key;
        if (anchors != nullptr) {
            key.codeSigningRoots = anchorText(anchors->CodeSigningRootsPem, anchors->CodeSigningRootsPemSize);
            key.timeStampRoots = anchorText(anchors->TimeStampRootsPem, anchors->TimeStampRootsPemSize);
        }
        return key;
    }

    void add(Check check) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_checks.size() < kMaxChecks) {
            m_checks.push_back(std::move(check));
        }
    }

    std::mutex m_mutex;
    std::vector<Check> m_checks;
};

} // namespace Platform

namespace {

HANDLE openFromFd(const wchar_t* function, int fd, const PLATFORM_TRUST_ANCHORS* anchors,
                  Platform::KeptSignatures* kept, const std::function<bool()>* unchanged) {
    if (fd < 0) {
        return Platform::failWith(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
    }
    std::optional<Failure> failure;
    std::shared_ptr<SignatureObject> object;
    std::optional<Platform::KeptSignatures::Check> found =
        kept != nullptr ? kept->find(anchors) : std::nullopt;
    if (found && found->found) {
        object = std::make_shared<SignatureObject>();
        object->contentSize = found->found->contentSize;
        object->signers = found->found->signers;
    } else if (found) {
        failure = found->failure;
    } else {
        object = readSignature(fd, anchors, failure);
        if (kept != nullptr && (unchanged == nullptr || !*unchanged || (*unchanged)())) {
            if (object) {
                kept->keep(anchors, *object);
            } else {
                kept->keep(anchors, *failure);
            }
        }
    }
    if (!object) {
        // Every path without an object sets its failure; value() lets the optimiser see that too.
        const Failure& why = failure.value();
        Platform::logLine(std::wstring(function) + L": ", why.text);
        return Platform::failWith(why.code, static_cast<HANDLE>(nullptr));
    }
    return insertSignature(std::move(object));
}

} // namespace

namespace Platform {

std::shared_ptr<KeptSignatures> makeKeptSignatures() {
    return std::make_shared<KeptSignatures>();
}

HANDLE openSignatureKept(int fd, KeptSignatures& kept, const PLATFORM_TRUST_ANCHORS* anchors,
                         const std::function<bool()>& unchanged) {
    return SysCalls::guarded(
        static_cast<HANDLE>(nullptr),
        [&] { return openFromFd(L"PlatformOpenSignatureFromFd", fd, anchors, &kept, &unchanged); },
        ERR_clear_error);
}

uint64_t signatureChecksRun() noexcept {
    return g_checksRun.load(std::memory_order_relaxed);
}

} // namespace Platform

HRESULT PlatformReadSignatureTrailer(const BYTE* lastBytes, ULONGLONG fileSize,
                                     PLATFORM_SIGNATURE_TRAILER* trailer) noexcept {
    const auto finish = [](HRESULT result) {
        SetLastError(static_cast<DWORD>(result));
        return result;
    };
    if (trailer == nullptr || (lastBytes == nullptr && fileSize >= PLATFORM_SIGNATURE_TRAILER_SIZE)) {
        return finish(E_INVALIDARG);
    }
    if (fileSize < PLATFORM_SIGNATURE_TRAILER_SIZE ||
        std::memcmp(lastBytes + 8, PLATFORM_SIGNATURE_MAGIC, PLATFORM_SIGNATURE_MAGIC_SIZE) != 0) {
        return finish(TRUST_E_NOSIGNATURE);
    }
    const uint32_t cmsSize = readU32Le(lastBytes);
    const uint32_t version = readU32Le(lastBytes + 4);
    *trailer = PLATFORM_SIGNATURE_TRAILER{0, cmsSize, version};
    if (version != PLATFORM_SIGNATURE_FORMAT_VERSION || cmsSize == 0 ||
        cmsSize > PLATFORM_SIGNATURE_MAX_CMS_SIZE || cmsSize > fileSize - PLATFORM_SIGNATURE_TRAILER_SIZE) {
        return finish(CRYPT_E_BAD_MSG);
    }
    trailer->ContentSize = fileSize - PLATFORM_SIGNATURE_TRAILER_SIZE - cmsSize;
    return finish(S_OK);
}

HANDLE PlatformOpenSignatureFromFd(int fd, const PLATFORM_TRUST_ANCHORS* anchors) noexcept {
    return Platform::SysCalls::guarded(
        static_cast<HANDLE>(nullptr), [&] { return openFromFd(L"PlatformOpenSignatureFromFd", fd, anchors); },
        ERR_clear_error);
}

HANDLE PlatformOpenFileSignatureW(LPCWSTR fileName, const PLATFORM_TRUST_ANCHORS* anchors) noexcept {
    return Platform::SysCalls::guarded(
        static_cast<HANDLE>(nullptr),
        [&]() -> HANDLE {
            if (fileName == nullptr || *fileName == L'\0') {
                return Platform::failWith(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
            }
            const std::string path = Platform::nativePath(fileName);
            if (path.empty()) {
                return nullptr; // the conversion set the error
            }
            // O_NONBLOCK: a FIFO at the path is refused below, not waited on
            // for a writer.
            const Platform::Fd file(Platform::SysCalls::retry(
                [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
            if (!file) {
                const int err = errno;
                return Platform::failWith(err == ENOENT ? ERROR_FILE_NOT_FOUND : PlatformErrnoToWin32(err),
                                          static_cast<HANDLE>(nullptr));
            }
            return openFromFd(L"PlatformOpenFileSignatureW", file.get(), anchors);
        },
        ERR_clear_error);
}

BOOL PlatformGetSignatureInfo(HANDLE signature, PLATFORM_SIGNATURE_INFO* info) noexcept {
    return Platform::SysCalls::guarded(
        FALSE,
        [&]() -> BOOL {
            auto object = Platform::HandleTable::lookupAs<SignatureObject>(signature);
            if (!object) {
                return FALSE;
            }
            if (info == nullptr) {
                return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
            }
            info->ContentSize = object->contentSize;
            info->SignerCount = static_cast<DWORD>(object->signers.size());
            return TRUE;
        },
        ERR_clear_error);
}

BOOL PlatformGetSignatureSigner(HANDLE signature, DWORD index, PLATFORM_SIGNER_INFO* info) noexcept {
    return Platform::SysCalls::guarded(
        FALSE,
        [&]() -> BOOL {
            auto object = Platform::HandleTable::lookupAs<SignatureObject>(signature);
            if (!object) {
                return FALSE;
            }
            if (info == nullptr || index >= object->signers.size()) {
                return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
            }
            const SignerRecord& record = object->signers[index];
            info->DisplayName = record.name.c_str();
            info->SerialNumber = record.serial.data();
            info->SerialNumberSize = static_cast<DWORD>(record.serial.size());
            info->HasCertificate = record.hasCertificate ? TRUE : FALSE;
            std::memcpy(info->Thumbprint, record.thumbprint.data(), sizeof info->Thumbprint);
            info->TimeStampStatus = record.timeStampStatus;
            info->SigningTime = record.signingTime;
            info->ChainStatus = record.chainStatus;
            info->ChainTime = record.chainTime;
            info->RootCount = static_cast<DWORD>(record.roots.size() / PLATFORM_SHA1_SIZE);
            info->RootThumbprints = record.roots.data();
            info->ContentStatus = record.contentStatus;
            return TRUE;
        },
        ERR_clear_error);
}
