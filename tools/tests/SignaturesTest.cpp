// Appended signatures, end to end: fixtures are made by the built
// tessaril-sign (a test PKI of its own in a temporary folder, copies of a
// real plug-in signed, stripped and tampered with), then read back through
// the runtime from open descriptors. The build's own files are checked
// against the built-in signer set. Forged counter-signatures that the tool
// refuses to make are assembled here with OpenSSL.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "signing/BuiltinSignerSet.h"
#include "testing/TestSupport.h"
#include "tools/SignatureTexts.h"
#include "win32/Kernel.h"
#include "win32/OpenSslOwners.h"
#include "win32/Signatures.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Unix seconds of the --time text used in the 2020 cases, compared with the signing and chain
// times the runtime reports.
constexpr int64_t kStampTime2020 = 1591012800; // 2020-06-01T12:00:00Z
// The 2022 cases pass this same number as plain text to --time, so they also check that --time
// accepts Unix seconds.
constexpr int64_t kStampTime2022 = 1641038400; // 2022-01-01T12:00:00Z

// Reads the whole file. A file that cannot be opened gives an empty vector, because the stream
// iterators start at end.
Bytes readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so a shorter rewrite leaves no old tail behind.
void writeBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using Tools::hex;
using Tools::unixSeconds;

// exitCode stays -1 unless the run sets it.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Runs the built tessaril-sign and collects its output (stdout, then stderr).
ToolRun runTool(const std::vector<std::string>& args) {
    // Standard output and standard error are joined so that one search finds both results and
    // warnings.
    const Testing::ProgramRun run =
        Testing::runProgramCapturing(Testing::binFolder() + "/tessaril-sign", args);
    return {run.exitCode, run.out + run.err};
}

// Hex SHA-1 of the certificate's DER, the form the runtime reports as a signer's thumbprint. An
// unreadable file gives an empty string, which matches no real thumbprint.
std::string certThumbprint(const std::string& pemPath) {
    const Bytes pem = readFileBytes(pemPath);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char digest[PLATFORM_SHA1_SIZE];
    unsigned int size = 0;
    const bool ok = cert != nullptr && X509_digest(cert, EVP_sha1(), digest, &size) == 1;
    X509_free(cert);
    return ok ? hex(digest, size) : std::string();
}

// What the runtime reports for one signer, copied out of the handle.
struct SeenSigner {
    // Display name of the signer as reported by the runtime.
    std::wstring name;
    std::string serial;
    bool hasCertificate = false;
    std::string thumbprint;
    // Status of the time stamp check. signingTime is filled only when this is S_OK.
    HRESULT timeStamp = S_OK;
    int64_t signingTime = 0;
    HRESULT chain = S_OK;
    // Time the chain was evaluated at: the stamp time when the stamp verified, otherwise the time
    // of the check itself, as the cases below expect.
    int64_t chainTime = 0;
    // Hex thumbprints of the roots the chain ended at. It is empty whenever the chain failed.
    std::vector<std::string> roots;
    HRESULT content = S_OK;
};

struct Seen {
    // Nonzero when the signature could not be opened or read. `signers` is then empty.
    DWORD openError = 0;
    uint64_t contentSize = 0;
    std::vector<SeenSigner> signers;
};

// Copies the handle's summary, then each signer by index. A signer that cannot be read is reported
// as a test failure and skipped, so signers.size() falls short of SignerCount and the size
// assertions catch it.
Seen examine(HANDLE signature) {
    Seen seen;
    PLATFORM_SIGNATURE_INFO info{};
    if (!PlatformGetSignatureInfo(signature, &info)) {
        seen.openError = GetLastError();
        return seen;
    }
    seen.contentSize = info.ContentSize;
    for (DWORD i = 0; i < info.SignerCount; ++i) {
        PLATFORM_SIGNER_INFO raw{};
        if (!PlatformGetSignatureSigner(signature, i, &raw)) {
            ADD_FAILURE() << "signer " << i << " error " << GetLastError();
            continue;
        }
        SeenSigner signer;
        signer.name = raw.DisplayName;
        signer.serial = hex(raw.SerialNumber, raw.SerialNumberSize);
        signer.hasCertificate = raw.HasCertificate != FALSE;
        signer.thumbprint = hex(raw.Thumbprint, sizeof raw.Thumbprint);
        signer.timeStamp = raw.TimeStampStatus;
        // A failed or missing stamp yields 0 here, whatever SigningTime holds.
        signer.signingTime = raw.TimeStampStatus == S_OK ? unixSeconds(raw.SigningTime) : 0;
        signer.chain = raw.ChainStatus;
        signer.chainTime = unixSeconds(raw.ChainTime);
        for (DWORD r = 0; r < raw.RootCount; ++r) {
            // RootThumbprints is RootCount SHA-1 digests packed back to back. Root r starts at
            // byte r*20.
            signer.roots.push_back(hex(raw.RootThumbprints + r * PLATFORM_SHA1_SIZE, PLATFORM_SHA1_SIZE));
        }
        signer.content = raw.ContentStatus;
        seen.signers.push_back(signer);
    }
    return seen;
}

// Opens `path`, reads its signature from the descriptor and closes both.
Seen verifyFile(const std::string& path, const PLATFORM_TRUST_ANCHORS* anchors) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    HANDLE signature = PlatformOpenSignatureFromFd(fd, anchors);
    // The error is taken before close(), so that the close cannot overwrite it.
    const DWORD error = GetLastError();
    ::close(fd);
    if (signature == nullptr) {
        Seen seen;
        seen.openError = error;
        return seen;
    }
    Seen seen = examine(signature);
    EXPECT_TRUE(CloseHandle(signature));
    return seen;
}

// The appended signature's parts, for tests that rewrite them.
struct SignedParts {
    Bytes content;
    Bytes cms;
};

// Reverses joinSigned. The first 4 trailer bytes are the little-endian CMS length, and everything
// before the CMS is content. For example, with a 1000-byte file, a 38-byte trailer and a CMS
// length of 600, the content is bytes 0..361 and the CMS is bytes 362..961. Callers pass only
// files the tool signed.
SignedParts splitSigned(const Bytes& file) {
    const size_t trailer = PLATFORM_SIGNATURE_TRAILER_SIZE;
    const unsigned char* p = &file[file.size() - trailer];
    // p[3] is widened before the 24-bit shift.
    const uint32_t cmsSize = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    const size_t contentSize = file.size() - trailer - cmsSize;
    return {Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(contentSize)),
            Bytes(file.begin() + static_cast<std::ptrdiff_t>(contentSize), file.end() - trailer)};
}

// Writes content, CMS, the size field and the version (each as 4 little-endian bytes), then the
// magic. The size field is a parameter so tests can write a length that does not match the CMS.
// Version 1 is the format the layout test expects.
Bytes joinSigned(const SignedParts& parts, uint32_t cmsSizeField, uint32_t version = 1) {
    Bytes out = parts.content;
    out.insert(out.end(), parts.cms.begin(), parts.cms.end());
    for (uint32_t value : {cmsSizeField, version}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    }
    out.insert(out.end(), PLATFORM_SIGNATURE_MAGIC, PLATFORM_SIGNATURE_MAGIC + PLATFORM_SIGNATURE_MAGIC_SIZE);
    return out;
}

// PKCS#9 counter-signature attribute type, which the tool writes by default.
constexpr const char* kCounterSignatureOid = "1.2.840.113549.1.9.6";
// Attribute type that carries an RFC 3161 time-stamp token, which the tool writes with --stamp
// rfc3161.
constexpr const char* kTimeStampTokenOid = "1.3.6.1.4.1.311.3.3.1";

// Moves the first time stamp of kind `oid` (a counter-signature or a token)
// of `donor` into `target`'s signer: a genuine time stamp, but over another
// signature value.
Bytes transplantTimeStamp(const Bytes& donor, const Bytes& target, const char* oid) {
    // Both CMS messages are decoded from the split files. A failure in either leaves `out` empty,
    // and the callers check for that.
    SignedParts donorParts = splitSigned(donor);
    SignedParts targetParts = splitSigned(target);
    const unsigned char* p = donorParts.cms.data();
    CMS_ContentInfo* donorCms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(donorParts.cms.size()));
    p = targetParts.cms.data();
    CMS_ContentInfo* targetCms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(targetParts.cms.size()));
    Bytes out;
    if (donorCms != nullptr && targetCms != nullptr) {
        CMS_SignerInfo* from = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(donorCms), 0);
        CMS_SignerInfo* to = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(targetCms), 0);
        ASN1_OBJECT* kind = OBJ_txt2obj(oid, 1);
        const int at = CMS_unsigned_get_attr_by_OBJ(from, kind, -1);
        ASN1_OBJECT_free(kind);
        // Every donor certificate is copied, so the target carries the time-stamping certificate
        // needed to check the moved stamp. Certificates both already hold may leave errors queued,
        // which the next line clears.
        STACK_OF(X509)* certs = CMS_get1_certs(donorCms);
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            CMS_add1_cert(targetCms, sk_X509_value(certs, i)); // the time-stamping certificate
        }
        sk_X509_pop_free(certs, X509_free);
        ERR_clear_error();
        // Only the first attribute of the requested kind moves. The result is re-encoded and
        // rejoined with its new, correct length, so only the stamp's mismatch with the signature
        // remains to be found.
        if (at >= 0 && CMS_unsigned_add1_attr(to, CMS_unsigned_get_attr(from, at)) == 1) {
            unsigned char* der = nullptr;
            const int size = i2d_CMS_ContentInfo(targetCms, &der);
            targetParts.cms.assign(der, der + size);
            OPENSSL_free(der);
            out = joinSigned(targetParts, static_cast<uint32_t>(targetParts.cms.size()));
        }
    }
    CMS_ContentInfo_free(donorCms);
    CMS_ContentInfo_free(targetCms);
    return out;
}

// Adds to `target`'s signer an unsigned attribute of type `oid` whose value
// is the DER `value` (a SEQUENCE).
Bytes withUnsignedAttribute(const Bytes& target, const char* oid, const Bytes& value) {
    SignedParts parts = splitSigned(target);
    const unsigned char* p = parts.cms.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(parts.cms.size()));
    Bytes out;
    // The attribute is added to the first signer only. Callers pass an empty SEQUENCE (0x30 0x00)
    // as a token that is no signed message.
    CMS_SignerInfo* si = cms != nullptr ? sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0) : nullptr;
    if (si != nullptr && CMS_unsigned_add1_attr_by_txt(si, oid, V_ASN1_SEQUENCE, value.data(),
                                                       static_cast<int>(value.size())) == 1) {
        unsigned char* der = nullptr;
        const int size = i2d_CMS_ContentInfo(cms, &der);
        parts.cms.assign(der, der + size);
        OPENSSL_free(der);
        out = joinSigned(parts, static_cast<uint32_t>(parts.cms.size()));
    }
    CMS_ContentInfo_free(cms);
    return out;
}

// Signs `content` the way the tool does (detached CMS, signed attributes,
// the chain embedded, no counter-signature) but with the message digest
// `md`. `signatureAlgorithm` and `digestAlgorithm`, when not NID_undef, are
// written over the signer's algorithm identifiers afterwards: the test PKI's
// keys are EC keys, for which no MD5 signature exists, so an MD5 signer is
// one that names MD5. The tool only signs with SHA-256, so signatures over
// weak digests are made here.
Bytes signWithDigest(const Bytes& content, const std::string& certPem, const std::string& keyPem,
                     const std::string& chainPem, const EVP_MD* md, int signatureAlgorithm = NID_undef,
                     int digestAlgorithm = NID_undef) {
    const auto readPem = [](const std::string& path) {
        return Platform::OpenSsl::BioPtr(BIO_new_file(path.c_str(), "r"));
    };
    auto certBio = readPem(certPem);
    auto keyBio = readPem(keyPem);
    auto chainBio = readPem(chainPem);
    if (!certBio || !keyBio || !chainBio) {
        return {};
    }
    Platform::OpenSsl::X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Platform::OpenSsl::KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    Platform::OpenSsl::CertStackPtr chain(sk_X509_new_null());
    // The loop ends when no further certificate can be read, which leaves a PEM error queued.
    // ERR_clear_error below drops it, so it cannot be mistaken for a later failure.
    while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
        sk_X509_push(chain.get(), extra);
    }
    ERR_clear_error();
    Platform::OpenSsl::BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    constexpr unsigned int flags = CMS_BINARY | CMS_DETACHED;
    // With no certificate or key, CMS_PARTIAL gives an empty signed message. The signer is added
    // next with the chosen digest, and CMS_final then hashes the content. The chain goes in as
    // extra certificates.
    Platform::OpenSsl::CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags | CMS_PARTIAL));
    if (!cert || !key || !data || !cms) {
        return {};
    }
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert.get(), key.get(), md, flags);
    if (si == nullptr || CMS_final(cms.get(), data.get(), nullptr, flags) != 1) {
        ERR_clear_error();
        return {};
    }
    X509_ALGOR* digestIdentifier = nullptr;
    X509_ALGOR* signatureIdentifier = nullptr;
    // The identifiers are rewritten after CMS_final. The signature bytes stay those made over the
    // real digest; only the algorithm names change.
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestIdentifier, &signatureIdentifier);
    if (signatureAlgorithm != NID_undef) {
        // V_ASN1_UNDEF writes the identifier with no parameters.
        X509_ALGOR_set0(signatureIdentifier, OBJ_nid2obj(signatureAlgorithm), V_ASN1_UNDEF, nullptr);
    }
    if (digestAlgorithm != NID_undef) {
        X509_ALGOR_set0(digestIdentifier, OBJ_nid2obj(digestAlgorithm), V_ASN1_UNDEF, nullptr);
    }
    unsigned char* der = nullptr;
    const int size = i2d_CMS_ContentInfo(cms.get(), &der);
    if (size <= 0) {
        return {};
    }
    // The output has the same layout as the tool's: the unchanged content, the DER message, then
    // the trailer.
    SignedParts parts{content, Bytes(der, der + size)};
    OPENSSL_free(der);
    return joinSigned(parts, static_cast<uint32_t>(parts.cms.size()));
}

// Public: the case tables below make fixtures from lambdas.
class SignaturesTest : public ::testing::Test {
public:
    // Runs once for the suite. It makes a temporary folder, the test PKI and an unsigned sample.
    // s_anchors points into s_roots and s_tsaRoots, so those strings must stay unchanged while
    // tests run.
    static void SetUpTestSuite() {
        char templ[] = "/tmp/tessaril-signatures-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        s_dir = templ;
        const ToolRun pki = runTool({"pki", s_dir + "/pki"});
        ASSERT_EQ(pki.exitCode, 0) << pki.output;
        s_roots = readText(s_dir + "/pki/roots.pem");
        s_tsaRoots = readText(s_dir + "/pki/tsa-roots.pem");
        s_anchors = {s_roots.data(), s_roots.size(), s_tsaRoots.data(), s_tsaRoots.size()};
        // The sample content: a real plug-in, its build signature removed.
        fs::copy_file(Testing::binFolder() + "/ModuleProbe.dll", s_dir + "/sample.dll");
        // The copied plug-in carries the build's signature, so it is stripped before it is used as
        // the sample.
        const ToolRun strip = runTool({"strip", s_dir + "/sample.dll"});
        ASSERT_EQ(strip.exitCode, 0) << strip.output;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(s_dir, ignored);
    }
    // Stops each test when the suite never got its temporary folder.
    void SetUp() override { ASSERT_FALSE(s_dir.empty()); }

    static std::string readText(const std::string& path) {
        const Bytes bytes = readFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    static std::string pki(const std::string& name) { return s_dir + "/pki/" + name; }

    // A fresh unsigned copy of the sample, with `salt` appended so that
    // copies differ from each other.
    std::string unsignedCopy(const std::string& name, const std::string& salt = "") {
        const std::string path = s_dir + "/" + name;
        Bytes data = readFileBytes(s_dir + "/sample.dll");
        data.insert(data.end(), salt.begin(), salt.end());
        writeBytes(path, data);
        return path;
    }

    struct SignWith {
        std::string signer = "signer";
        // When unset, the time stamp uses the tool's own default time.
        std::optional<std::string> time; // with the test TSA
        bool timeStamped = true;
        std::string tsa = "tsa"; // the counter-signing key
        bool token = false;      // an RFC 3161 token instead of a counter-signature
    };

    // --time and --stamp are passed only with a time stamp; with timeStamped false the TSA options
    // are left out entirely. A failed signing is a nonfatal expectation, so the path is still
    // returned.
    std::string signedCopy(const std::string& name, const SignWith& with, const std::string& salt = "") {
        const std::string path = unsignedCopy(name, salt);
        std::vector<std::string> args{"sign",    path,
                                      "--cert",  pki(with.signer + ".pem"),
                                      "--key",   pki(with.signer + ".key"),
                                      "--chain", pki("chain.pem")};
        if (with.timeStamped) {
            args.insert(args.end(),
                        {"--tsa-cert", pki(with.tsa + ".pem"), "--tsa-key", pki(with.tsa + ".key")});
            if (with.time) {
                args.insert(args.end(), {"--time", *with.time});
            }
            if (with.token) {
                args.insert(args.end(), {"--stamp", "rfc3161"});
            }
        }
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return path;
    }

    // An unsigned copy signed here (see signWithDigest).
    std::string signedWithDigest(const std::string& name, const EVP_MD* md,
                                 int signatureAlgorithm = NID_undef, int digestAlgorithm = NID_undef) {
        // Signs an unsigned copy in this file, not with the tool, and writes the result over the
        // copy.
        const std::string path = unsignedCopy(name);
        const Bytes signedBytes = signWithDigest(readFileBytes(path), pki("signer.pem"), pki("signer.key"),
                                                 pki("chain.pem"), md, signatureAlgorithm, digestAlgorithm);
        EXPECT_FALSE(signedBytes.empty()) << "could not sign " << name;
        writeBytes(path, signedBytes);
        return path;
    }

    // Shared by all tests of the suite and set once in SetUpTestSuite.
    static inline std::string s_dir;
    static inline std::string s_roots;
    static inline std::string s_tsaRoots;
    static inline PLATFORM_TRUST_ANCHORS s_anchors{};
};

TEST_F(SignaturesTest, ReportsEachKindOfSignedFile) {
    // With a good chain, this root must be the only one reported.
    const std::string testRoot = certThumbprint(pki("root.pem"));
    // Taken before any fixture is made. Unstamped cases must report a chain time at or after it.
    const int64_t now = ::time(nullptr);
    // First 12 characters of the serial file, compared with the hex serial the runtime reports.
    const std::string refusedSerial = readText(pki("refused-serial.txt")).substr(0, 12);

    struct Case {
        const char* name;
        std::string (*make)(SignaturesTest&);
        std::wstring displayName;
        const char* certificate; // PKI file whose thumbprint the signer reports
        HRESULT timeStamp;
        int64_t signingTime; // 0: now (within the run), -1: none
        HRESULT chain;
        HRESULT content;
    };
    const Case cases[] = {
        {"signed and time-stamped now", [](SignaturesTest& t) { return t.signedCopy("signed.dll", {}); },
         L"Ostrel Test Code Signing", "signer.pem", S_OK, 0, S_OK, S_OK},
        {"signed without a time stamp",
         [](SignaturesTest& t) { return t.signedCopy("plain.dll", {.timeStamped = false}); },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_NOT_FOUND, -1, S_OK, S_OK},
        {"second allowed name",
         [](SignaturesTest& t) { return t.signedCopy("parent.dll", {.signer = "parent-signer"}); },
         L"Ostrel Group Test Code Signing", "parent-signer.pem", S_OK, 0, S_OK, S_OK},
        {"another name",
         [](SignaturesTest& t) { return t.signedCopy("other.dll", {.signer = "other-signer"}); },
         L"Unlisted Test Signer", "other-signer.pem", S_OK, 0, S_OK, S_OK},
        {"organisation when there is no common name",
         [](SignaturesTest& t) { return t.signedCopy("org.dll", {.signer = "organization-signer"}); },
         L"Ostrel Test Code Signing", "organization-signer.pem", S_OK, 0, S_OK, S_OK},
        {"refused serial (reported; refusing is the caller's)",
         [](SignaturesTest& t) { return t.signedCopy("refused.dll", {.signer = "refused-signer"}); },
         L"Ostrel Test Code Signing", "refused-signer.pem", S_OK, 0, S_OK, S_OK},
        {"tampered: one content byte changed",
         [](SignaturesTest& t) {
             const std::string path = t.signedCopy("tampered.dll", {});
             Bytes data = readFileBytes(path);
             // A flipped content byte changes only the content status. The stamp and the chain
             // belong to the signature, so they stay S_OK.
             data[100] ^= 0x01;
             writeBytes(path, data);
             return path;
         },
         L"Ostrel Test Code Signing", "signer.pem", S_OK, 0, S_OK, TRUST_E_BAD_DIGEST},
        {"expired, time-stamped inside its validity",
         [](SignaturesTest& t) {
             // The stamp falls inside the certificate's validity, so the chain is judged at the
             // stamp time and passes. The next case's later stamp judges it at that later time and
             // gives CERT_E_EXPIRED.
             return t.signedCopy("expired-stamped.dll",
                                 {.signer = "expired-signer", .time = std::string("2020-06-01T12:00:00Z")});
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", S_OK, kStampTime2020, S_OK, S_OK},
        {"expired, time-stamped after its validity",
         [](SignaturesTest& t) {
             return t.signedCopy("expired-late.dll",
                                 {.signer = "expired-signer", .time = std::string("1641038400")});
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", S_OK, kStampTime2022, CERT_E_EXPIRED, S_OK},
        {"expired, no time stamp",
         [](SignaturesTest& t) {
             return t.signedCopy("expired-plain.dll", {.signer = "expired-signer", .timeStamped = false});
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", CRYPT_E_NOT_FOUND, -1, CERT_E_EXPIRED, S_OK},
        {"forged time stamp: counter-signed by a key that is no time-stamping authority",
         [](SignaturesTest& t) {
             // The counter-signature is made with the signer's own key. That stamp fails, so the
             // chain is judged at the current time, where the certificate has expired.
             return t.signedCopy("forged-key.dll", {.signer = "expired-signer",
                                                    .time = std::string("2020-06-01T12:00:00Z"),
                                                    .tsa = "expired-signer"});
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", TRUST_E_TIME_STAMP, -1, CERT_E_EXPIRED, S_OK},
        {"forged time stamp: a genuine one over another signature",
         [](SignaturesTest& t) {
             // The donor is salted, so its genuine stamp covers a different signature value than
             // the target's. The target is signed with no stamp at all.
             const std::string donor = t.signedCopy(
                 "donor.dll", {.signer = "expired-signer", .time = std::string("2020-06-01T12:00:00Z")},
                 "donor");
             const std::string path =
                 t.signedCopy("forged-over.dll", {.signer = "expired-signer", .timeStamped = false});
             const Bytes forged =
                 transplantTimeStamp(readFileBytes(donor), readFileBytes(path), kCounterSignatureOid);
             EXPECT_FALSE(forged.empty());
             writeBytes(path, forged);
             return path;
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", TRUST_E_TIME_STAMP, -1, CERT_E_EXPIRED, S_OK},
        {"expired, with a time-stamp token from inside its validity",
         [](SignaturesTest& t) {
             return t.signedCopy(
                 "expired-token.dll",
                 {.signer = "expired-signer", .time = std::string("2020-06-01T12:00:00Z"), .token = true});
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", S_OK, kStampTime2020, S_OK, S_OK},
        {"expired, with a time-stamp token from after its validity",
         [](SignaturesTest& t) {
             return t.signedCopy(
                 "expired-token-late.dll",
                 {.signer = "expired-signer", .time = std::string("1641038400"), .token = true});
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", S_OK, kStampTime2022, CERT_E_EXPIRED, S_OK},
        {"forged time-stamp token: a genuine one over another signature",
         [](SignaturesTest& t) {
             const std::string donor = t.signedCopy(
                 "token-donor.dll",
                 {.signer = "expired-signer", .time = std::string("2020-06-01T12:00:00Z"), .token = true},
                 "donor");
             const std::string path =
                 t.signedCopy("forged-token-over.dll", {.signer = "expired-signer", .timeStamped = false});
             const Bytes forged =
                 transplantTimeStamp(readFileBytes(donor), readFileBytes(path), kTimeStampTokenOid);
             EXPECT_FALSE(forged.empty());
             writeBytes(path, forged);
             return path;
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", TRUST_E_TIME_STAMP, -1, CERT_E_EXPIRED, S_OK},
        {"forged time-stamp token: its time moved by a second",
         [](SignaturesTest& t) {
             const std::string path = t.signedCopy(
                 "moved-token.dll",
                 {.signer = "expired-signer", .time = std::string("2020-06-01T12:00:00Z"), .token = true});
             Bytes data = readFileBytes(path);
             // Index 13 is the last seconds digit of this GeneralizedTime text. Changing it moves
             // the token's time by one second, and the token's own signature then no longer covers
             // it.
             const std::string genTime = "20200601120000Z";
             auto at = std::search(data.begin(), data.end(), genTime.begin(), genTime.end());
             EXPECT_NE(at, data.end());
             if (at != data.end()) {
                 at[13] = '1';
             }
             writeBytes(path, data);
             return path;
         },
         L"Ostrel Test Code Signing", "expired-signer.pem", TRUST_E_TIME_STAMP, -1, CERT_E_EXPIRED, S_OK},
        {"a time-stamp token that is no signed message fails the signer",
         [](SignaturesTest& t) {
             const std::string path = t.signedCopy("bad-token.dll", {.timeStamped = false});
             // An empty SEQUENCE as token makes the stamp status CRYPT_E_BAD_MSG, while the chain
             // and content still pass.
             const Bytes forged =
                 withUnsignedAttribute(readFileBytes(path), kTimeStampTokenOid, {0x30, 0x00});
             EXPECT_FALSE(forged.empty());
             writeBytes(path, forged);
             return path;
         },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_BAD_MSG, -1, S_OK, S_OK},
        {"message digest SHA-1", [](SignaturesTest& t) { return t.signedWithDigest("sha1.dll", EVP_sha1()); },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_NOT_FOUND, -1, S_OK, NTE_BAD_ALGID},
        {"message digest MD5",
         [](SignaturesTest& t) { return t.signedWithDigest("md5.dll", EVP_sha256(), NID_undef, NID_md5); },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_NOT_FOUND, -1, S_OK, NTE_BAD_ALGID},
        {"signature algorithm on SHA-1 over a SHA-256 digest",
         [](SignaturesTest& t) {
             return t.signedWithDigest("sha1-ec.dll", EVP_sha256(), NID_ecdsa_with_SHA1);
         },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_NOT_FOUND, -1, S_OK, NTE_BAD_ALGID},
        {"signature algorithm on MD5 over a SHA-256 digest",
         [](SignaturesTest& t) {
             return t.signedWithDigest("md5-rsa.dll", EVP_sha256(), NID_md5WithRSAEncryption);
         },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_NOT_FOUND, -1, S_OK, NTE_BAD_ALGID},
        {"made here with SHA-256: the helper itself signs soundly",
         [](SignaturesTest& t) { return t.signedWithDigest("sha256.dll", EVP_sha256()); },
         L"Ostrel Test Code Signing", "signer.pem", CRYPT_E_NOT_FOUND, -1, S_OK, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(*this);
        const Seen seen = verifyFile(path, &s_anchors);
        ASSERT_EQ(seen.openError, 0u);
        ASSERT_EQ(seen.signers.size(), 1u);
        const SeenSigner& signer = seen.signers[0];
        // Every case here signs an unsalted copy, so the content size is always the sample's size.
        EXPECT_EQ(seen.contentSize, fs::file_size(s_dir + "/sample.dll"));
        EXPECT_EQ(signer.name, c.displayName);
        EXPECT_TRUE(signer.hasCertificate);
        EXPECT_EQ(signer.thumbprint, certThumbprint(pki(c.certificate)));
        EXPECT_EQ(signer.timeStamp, c.timeStamp);
        EXPECT_EQ(signer.chain, c.chain);
        EXPECT_EQ(signer.content, c.content);
        // A stamp that verified sets both the signing time and the chain time to the stamp time.
        if (c.signingTime > 0) {
            EXPECT_EQ(signer.signingTime, c.signingTime);
            EXPECT_EQ(signer.chainTime, c.signingTime);
        } else {
            // Checked now: at or after the start of this test.
            EXPECT_GE(signer.chainTime, now);
        }
        // Roots are reported only for a chain that was built.
        if (c.chain == S_OK) {
            EXPECT_EQ(signer.roots, std::vector<std::string>{testRoot});
        } else {
            EXPECT_TRUE(signer.roots.empty());
        }
        // A refused serial is still reported normally. Only its serial is checked here.
        if (std::string(c.certificate) == "refused-signer.pem") {
            EXPECT_EQ(signer.serial, refusedSerial);
        }
    }
}

TEST_F(SignaturesTest, ChainsOnlyToTheAnchorsGiven) {
    const std::string counterSigned = signedCopy("anchors.dll", {});
    const std::string tokenStamped = signedCopy("anchors-token.dll", {.token = true});
    // PEM markers around a body that is no certificate. Both this and the plain text without
    // markers make the open itself fail.
    const std::string junk =
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    const std::string notPem = "no certificate here";
    struct Case {
        const char* name;
        PLATFORM_TRUST_ANCHORS anchors;
        bool useNull;
        DWORD openError;
        HRESULT chain;
        HRESULT timeStamp;
    };
    // No anchors and empty anchors give CERT_E_UNTRUSTEDROOT. Anchors that do not fit this PKI
    // give CERT_E_CHAINING. In every case the stamp fails too, because its TSA chain is not
    // anchored either.
    const Case cases[] = {
        {"no anchors at all", {}, true, 0, CERT_E_UNTRUSTEDROOT, TRUST_E_TIME_STAMP},
        {"empty anchors", {}, false, 0, CERT_E_UNTRUSTEDROOT, TRUST_E_TIME_STAMP},
        {"roots swapped",
         {s_tsaRoots.data(), s_tsaRoots.size(), s_roots.data(), s_roots.size()},
         false,
         0,
         CERT_E_CHAINING,
         TRUST_E_TIME_STAMP},
        {"the built-in set of the build (another PKI)", BuiltinSignerSet::trustAnchors(), false, 0,
         CERT_E_CHAINING, TRUST_E_TIME_STAMP},
        {"damaged PEM", {junk.data(), junk.size(), nullptr, 0}, false, ERROR_INVALID_PARAMETER, S_OK, S_OK},
        {"text without a certificate",
         {notPem.data(), notPem.size(), nullptr, 0},
         false,
         ERROR_INVALID_PARAMETER,
         S_OK,
         S_OK},
    };
    // Both stamp kinds are checked against every anchor case.
    for (const std::string& path : {counterSigned, tokenStamped}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(path + ": " + c.name);
            const Seen seen = verifyFile(path, c.useNull ? nullptr : &c.anchors);
            ASSERT_EQ(seen.openError, c.openError);
            if (c.openError != 0) {
                continue;
            }
            ASSERT_EQ(seen.signers.size(), 1u);
            EXPECT_EQ(seen.signers[0].chain, c.chain);
            EXPECT_EQ(seen.signers[0].timeStamp, c.timeStamp);
            EXPECT_TRUE(seen.signers[0].roots.empty());
            EXPECT_EQ(seen.signers[0].content, S_OK); // the content check needs no anchor
        }
    }
}

TEST_F(SignaturesTest, DamagedOrMissingSignaturesFailCleanly) {
    const std::string signedPath = signedCopy("damage-source.dll", {});
    const Bytes good = readFileBytes(signedPath);
    const SignedParts parts = splitSigned(good);
    const uint32_t cmsSize = static_cast<uint32_t>(parts.cms.size());

    struct Case {
        const char* name;
        Bytes bytes;
        DWORD expected;
    };
    SignedParts truncated = parts;
    // Half of the DER message is kept, and the length field matches the cut message.
    truncated.cms.resize(truncated.cms.size() / 2);
    SignedParts garbage = parts;
    std::fill(garbage.cms.begin(), garbage.cms.end(), 0x5A);
    SignedParts attached = parts;
    // The length covers this extra byte, so the DER ends before the declared length.
    attached.cms.push_back(0x00); // one byte more than the DER message

    // A file holding only the magic is shorter than a whole trailer, so it counts as unsigned, not
    // damaged.
    const Bytes magicOnly(PLATFORM_SIGNATURE_MAGIC, PLATFORM_SIGNATURE_MAGIC + PLATFORM_SIGNATURE_MAGIC_SIZE);
    const Case cases[] = {
        {"empty file", {}, static_cast<DWORD>(TRUST_E_NOSIGNATURE)},
        {"unsigned", parts.content, static_cast<DWORD>(TRUST_E_NOSIGNATURE)},
        {"only the magic", magicOnly, static_cast<DWORD>(TRUST_E_NOSIGNATURE)},
        {"length beyond the file", joinSigned(parts, cmsSize + 1000000), static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"length of all ones", joinSigned(parts, 0xFFFFFFFFu), static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"length zero", joinSigned(parts, 0), static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"unknown format version", joinSigned(parts, cmsSize, 2), static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"truncated message", joinSigned(truncated, static_cast<uint32_t>(truncated.cms.size())),
         static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"garbage message", joinSigned(garbage, cmsSize), static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"bytes after the message", joinSigned(attached, cmsSize + 1), static_cast<DWORD>(CRYPT_E_BAD_MSG)},
        {"length one short (message split into the content)", joinSigned(parts, cmsSize - 1),
         static_cast<DWORD>(CRYPT_E_BAD_MSG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same file.
        const std::string path = s_dir + "/damaged.dll";
        writeBytes(path, c.bytes);
        const Seen seen = verifyFile(path, &s_anchors);
        EXPECT_EQ(seen.openError, c.expected);
        EXPECT_TRUE(seen.signers.empty());
    }
}

TEST_F(SignaturesTest, ReadsTheOpenDescriptorNotThePath) {
    const std::string path = signedCopy("swapped.dll", {});
    const std::string tampered = signedCopy("swap-in.dll", {});
    Bytes bytes = readFileBytes(tampered);
    // Byte 64 lies in the content, so this copy fails its digest check.
    bytes[64] ^= 0xFF;
    writeBytes(tampered, bytes);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The offset is moved away from 0 so that the check below shows whether the runtime changed
    // it.
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    ASSERT_EQ(::rename(tampered.c_str(), path.c_str()), 0); // the path now names the tampered file
    // The descriptor still refers to the original file, which was replaced by name only, so its
    // content must verify.
    HANDLE signature = PlatformOpenSignatureFromFd(fd, &s_anchors);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17); // positioned reads only
    const Seen seen = examine(signature);
    ASSERT_EQ(seen.signers.size(), 1u);
    EXPECT_EQ(seen.signers[0].content, S_OK);
    EXPECT_TRUE(CloseHandle(signature));
    ::close(fd);
    // Opening by path now reaches the tampered file.
    EXPECT_EQ(verifyFile(path, &s_anchors).signers.at(0).content, TRUST_E_BAD_DIGEST);
}

TEST_F(SignaturesTest, RefusesWhatIsNoRegularFileOrNoSignatureHandle) {
    const int dir = ::open(s_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // A directory and a pipe are both refused as TRUST_E_SUBJECT_FORM_UNKNOWN.
    EXPECT_EQ(PlatformOpenSignatureFromFd(dir, &s_anchors), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
    ::close(dir);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(PlatformOpenSignatureFromFd(pipeFds[0], &s_anchors), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // A FIFO named by path is refused at once: a writer opens it only when
    // the call has not returned within a second, to end a blocked open.
    const std::string fifo = s_dir + "/fifo.dll";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    HANDLE fromFifo = nullptr;
    DWORD fifoError = 0;
    EXPECT_TRUE(Testing::returnsWithoutAWriter(fifo, [&] {
        fromFifo = PlatformOpenFileSignatureW(Platform::fromUtf8(fifo).c_str(), &s_anchors);
        fifoError = GetLastError();
    }));
    EXPECT_EQ(fromFifo, nullptr);
    EXPECT_EQ(fifoError, static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
    ::unlink(fifo.c_str());
    // A negative descriptor fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(PlatformOpenSignatureFromFd(-1, &s_anchors), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    PLATFORM_SIGNATURE_INFO info{};
    // A handle of another kind is not accepted as a signature handle.
    EXPECT_FALSE(PlatformGetSignatureInfo(event, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);

    HANDLE signature =
        PlatformOpenFileSignatureW(Platform::fromUtf8(signedCopy("index.dll", {})).c_str(), &s_anchors);
    ASSERT_NE(signature, nullptr);
    PLATFORM_SIGNER_INFO signer{};
    // The file has one signer, so index 1 is out of range. A null output pointer is rejected the
    // same way.
    EXPECT_FALSE(PlatformGetSignatureSigner(signature, 1, &signer));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(PlatformGetSignatureSigner(signature, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(signature));
    // After CloseHandle the value no longer names a signature.
    EXPECT_FALSE(PlatformGetSignatureInfo(signature, &info)); // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(PlatformOpenFileSignatureW((Platform::fromUtf8(s_dir) + L"/missing.dll").c_str(), &s_anchors),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SignaturesTest, ToolReplacesStripsAndVerifies) {
    const std::string path = signedCopy("resign.dll", {});
    const uintmax_t unsignedSize = fs::file_size(s_dir + "/sample.dll");
    const std::vector<std::string> signArgs{
        "sign",          path, "--cert", pki("other-signer.pem"), "--key", pki("other-signer.key"), "--chain",
        pki("chain.pem")};
    // The re-sign uses a different signer and no time stamp.
    ASSERT_EQ(runTool(signArgs).exitCode, 0);
    const Seen resigned = verifyFile(path, &s_anchors);
    ASSERT_EQ(resigned.signers.size(), 1u); // replaced, not added
    EXPECT_EQ(resigned.signers[0].name, L"Unlisted Test Signer");
    // The content size is unchanged after re-signing, so the old signature was removed before the
    // new one was appended.
    EXPECT_EQ(resigned.contentSize, unsignedSize);
    EXPECT_EQ(resigned.signers[0].content, S_OK);

    const ToolRun verified = runTool({"verify", path, "--roots", pki("roots.pem")});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("name: Unlisted Test Signer"), std::string::npos) << verified.output;

    ASSERT_EQ(runTool({"strip", path}).exitCode, 0);
    EXPECT_EQ(fs::file_size(path), unsignedSize);
    EXPECT_EQ(readFileBytes(path), readFileBytes(s_dir + "/sample.dll"));
    EXPECT_EQ(runTool({"strip", path}).exitCode, 0);                               // nothing to strip
    // A file with no signature gives exit code 3, the same as an untrusted one.
    EXPECT_EQ(runTool({"verify", path, "--roots", pki("roots.pem")}).exitCode, 3); // not trusted

    // A damaged trailer is never signed over or cut at a guess.
    Bytes damaged = readFileBytes(signedCopy("damaged-trailer.dll", {}));
    // The byte at trailer+3 is the top byte of the little-endian length field. Setting it to 0x7F
    // makes the length far larger than the file, so sign and strip end with 4 and leave the file
    // unchanged.
    damaged[damaged.size() - PLATFORM_SIGNATURE_TRAILER_SIZE + 3] = 0x7F;
    writeBytes(path, damaged);
    EXPECT_EQ(runTool(signArgs).exitCode, 4);
    EXPECT_EQ(runTool({"strip", path}).exitCode, 4);
    EXPECT_EQ(readFileBytes(path), damaged);
    // This sign command has no --cert or --key and a date-only --time. It ends with 1, not the 4
    // the damaged file gives.
    EXPECT_EQ(runTool({"sign", path, "--time", "2020-01-01"}).exitCode, 1);
}

// A test PKI made again over an unfinished one (no completion marker) whose
// key was left readable by others: the new key is never readable by others,
// while a certificate keeps the mode it had and a signed program stays
// executable.
TEST_F(SignaturesTest, PkiMadeAgainKeepsPrivateKeysToTheOwner) {
    const std::string dir = s_dir + "/pki-again";
    ASSERT_EQ(runTool({"pki", dir}).exitCode, 0);
    // Removing pki.complete makes the folder count as unfinished, so the next pki run writes it
    // again.
    ASSERT_TRUE(fs::remove(dir + "/pki.complete"));
    fs::permissions(dir + "/signer.key", static_cast<fs::perms>(0644));
    fs::permissions(dir + "/signer.pem", static_cast<fs::perms>(0640));
    const Bytes oldKey = readFileBytes(dir + "/signer.key");

    const ToolRun again = runTool({"pki", dir});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    // A different key shows that the key was regenerated, and the later check shows it is no
    // longer readable by others.
    EXPECT_NE(readFileBytes(dir + "/signer.key"), oldKey); // made anew, not skipped
    EXPECT_EQ(fs::status(dir + "/signer.key").permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::status(dir + "/signer.pem").permissions(), static_cast<fs::perms>(0640));

    const std::string program = unsignedCopy("mode-kept.dll", "mode");
    // Signing writes the file anew, and the executable mode must survive it.
    fs::permissions(program, static_cast<fs::perms>(0755));
    const ToolRun signing = runTool({"sign", program, "--cert", pki("signer.pem"), "--key", pki("signer.key"),
                                     "--chain", pki("chain.pem")});
    ASSERT_EQ(signing.exitCode, 0) << signing.output;
    EXPECT_EQ(fs::status(program).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(SignaturesTest, SigningWarnsWhenTheSignatureWillNotVerify) {
    struct Case {
        const char* name;
        const char* signer;
        bool chain;
        const char* warning; // null: none
    };
    // Signing succeeds in every case. An expired signer or a missing chain only adds a warning,
    // and the valid case must print no "warning" at all.
    const Case cases[] = {
        {"valid signer with its chain", "signer", true, nullptr},
        {"expired signer", "expired-signer", true, "is not valid at the signing time"},
        {"no chain", "signer", false, "no --chain given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = unsignedCopy("warned.dll");
        std::vector<std::string> args{"sign",   path,
                                      "--cert", pki(std::string(c.signer) + ".pem"),
                                      "--key",  pki(std::string(c.signer) + ".key")};
        if (c.chain) {
            args.insert(args.end(), {"--chain", pki("chain.pem")});
        }
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        if (c.warning == nullptr) {
            EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
        } else {
            EXPECT_NE(run.output.find(c.warning), std::string::npos) << run.output;
        }
    }
}

TEST_F(SignaturesTest, VerifyPrintsWhatEachCodeMeans) {
    const std::string path = signedCopy("meaning.dll", {});
    // Verifying against the TSA roots cannot build the signer's chain. That gives exit code 3 and
    // the explained CERT_E_UNTRUSTEDROOT line.
    const ToolRun untrusted = runTool({"verify", path, "--roots", pki("tsa-roots.pem")});
    EXPECT_EQ(untrusted.exitCode, 3);
    EXPECT_NE(untrusted.output.find("chain: 0x800B010A (no chain to a trusted root could be built"),
              std::string::npos)
        << untrusted.output;
    Bytes changed = readFileBytes(path);
    // Byte 10 lies in the content, so the content line reports the mismatch.
    changed[10] ^= 1;
    writeBytes(path, changed);
    // --roots is also accepted in the --roots=value form.
    const ToolRun tampered = runTool({"verify", path, "--roots=" + pki("roots.pem")});
    EXPECT_EQ(tampered.exitCode, 3);
    EXPECT_NE(
        tampered.output.find("content: 0x80096010 (the content does not match the signature: changed since "
                             "signing)\n"),
        std::string::npos)
        << tampered.output;
}

TEST_F(SignaturesTest, SignedFileEndsWithTheDocumentedTrailer) {
    const std::string path = signedCopy("layout.dll", {});
    const Bytes file = readFileBytes(path);
    const Bytes content = readFileBytes(s_dir + "/sample.dll");
    // The trailer is 38 bytes: 4 for the length, 4 for the version, then 30 of magic. The check
    // requires a nonempty message before it.
    ASSERT_GT(file.size(), content.size() + 38);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), file.begin()));
    const size_t cmsSize = file.size() - content.size() - 38;
    const Bytes trailer(file.end() - 38, file.end());
    // The length field is little-endian. For example, a 1500-byte message is 0xDC 0x05 0x00 0x00.
    // Version 1 and the fixed magic follow.
    const Bytes expected{static_cast<unsigned char>(cmsSize),
                         static_cast<unsigned char>(cmsSize >> 8),
                         static_cast<unsigned char>(cmsSize >> 16),
                         static_cast<unsigned char>(cmsSize >> 24),
                         0x01,
                         0x00,
                         0x00,
                         0x00,
                         0x7e,
                         0x54,
                         0x65,
                         0x73,
                         0x73,
                         0x61,
                         0x72,
                         0x69,
                         0x6c,
                         0x20,
                         0x73,
                         0x69,
                         0x67,
                         0x6e,
                         0x61,
                         0x74,
                         0x75,
                         0x72,
                         0x65,
                         0x20,
                         0x61,
                         0x70,
                         0x70,
                         0x65,
                         0x6e,
                         0x64,
                         0x65,
                         0x64,
                         0x7e,
                         0x0a};
    EXPECT_EQ(trailer, expected);
    EXPECT_EQ(file[content.size()], 0x30); // a DER SEQUENCE starts the signature
}

// The build signs what it makes with its own PKI, which the built-in signer
// set names: this program and the runtime it runs on are accepted by it.
// Test programs and test plug-ins carry the test PKI's leaf even where a
// product signer signs the product, so a product's built-in set never
// accepts them; in a build without a product signer the two are the same.
TEST_F(SignaturesTest, BuildSignsTestFilesWithTheTestPkiLeaf) {
    const std::string leaf = certThumbprint(Testing::pathIn(TESSARIL_TEST_PKI_DIR, "signer.pem"));
    ASSERT_FALSE(leaf.empty());
    for (const std::string& file :
         {std::string("/proc/self/exe"), Testing::binFolder() + "/ModuleProbe.dll"}) {
        SCOPED_TRACE(file);
        // Null anchors: only the leaf thumbprint is checked here, not trust.
        const Seen seen = verifyFile(file, nullptr);
        ASSERT_EQ(seen.openError, 0u);
        ASSERT_EQ(seen.signers.size(), 1u);
        EXPECT_EQ(seen.signers[0].thumbprint, leaf);
    }
}

TEST_F(SignaturesTest, BuildSignsItsOwnFilesForTheBuiltInSet) {
    const PLATFORM_TRUST_ANCHORS anchors = BuiltinSignerSet::trustAnchors();
#ifdef TESSARIL_PRODUCT_SIGNER_CONFIGURED
    // With a product signer, this test program and the test plug-in carry the test PKI leaf, as
    // the test above expects. Only the platform library is checked against the built-in set.
    const std::vector<std::string> files{Testing::binFolder() + "/libtessaril-platform.so"};
#else
    const std::vector<std::string> files{std::string("/proc/self/exe"),
                                         Testing::binFolder() + "/libtessaril-platform.so",
                                         Testing::binFolder() + "/ModuleProbe.dll"};
#endif
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Seen seen = verifyFile(file, &anchors);
        ASSERT_EQ(seen.openError, 0u);
        ASSERT_EQ(seen.signers.size(), 1u);
        const SeenSigner& signer = seen.signers[0];
        bool allowedName = false;
        // kAllowedNames ends with a null entry. The reported name must equal one of the entries.
        for (const wchar_t* const* name = BuiltinSignerSet::kAllowedNames; *name != nullptr; ++name) {
            allowedName = allowedName || signer.name == *name;
        }
        EXPECT_TRUE(allowedName);
        EXPECT_EQ(signer.timeStamp, S_OK);
        EXPECT_EQ(signer.chain, S_OK);
        EXPECT_EQ(signer.content, S_OK);
        // The chain must end at exactly one root, and that root must be one of the built-in root
        // thumbprints.
        ASSERT_EQ(signer.roots.size(), 1u);
        bool allowedRoot = false;
        for (size_t i = 0; i < BuiltinSignerSet::kRootThumbprintCount; ++i) {
            allowedRoot = allowedRoot ||
                          signer.roots[0] == hex(BuiltinSignerSet::kRootThumbprints[i], PLATFORM_SHA1_SIZE);
        }
        EXPECT_TRUE(allowedRoot);
    }
}

} // namespace
