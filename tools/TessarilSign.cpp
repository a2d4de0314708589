// tessaril-sign: makes a build's test PKI, appends (or replaces) the code
// signature of a file, removes it, and shows what the platform runtime reads
// from it. docs/signature-format.md gives the format and the commands.
//
// Signing writes the signed file beside the original and renames it over
// the original, so a process that has the old file mapped (the build signs
// the runtime library this tool itself runs on) keeps its old pages.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tools/SignatureTexts.h"
#include "tools/ToolExit.h"
#include "tools/ToolFiles.h"
#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/OpenSslOwners.h"
#include "win32/Signatures.h"
#include "win32/Strings.h"

namespace {

using Bytes = std::vector<unsigned char>;

using namespace Platform::OpenSsl;

using Tools::hex;
using Tools::unixSeconds;

using Tools::kFailed;
using Tools::kNotFound;
using Tools::kRefused;
using Tools::kUsageError;

// A failure the command reports on stderr before exiting with `code`.
struct ToolError {
    // The message main prints after the tool's name.
    std::string text;
    // The exit status main returns for this failure.
    int code = kFailed;
};

// The exit code for a failed file system call.
int exitFor(int error) {
    // ENOENT maps to kNotFound, EACCES and EPERM map to kRefused, and every other error maps to
    // kFailed.
    return error == ENOENT ? kNotFound : error == EACCES || error == EPERM ? kRefused : kFailed;
}

// Adds the oldest queued OpenSSL error, when there is one, then clears the whole queue so that a
// later failure does not report this stale error. It always throws; main catches it.
[[noreturn]] void fail(const std::string& text, int code = kFailed) {
    std::string detail;
    if (const unsigned long error = ERR_get_error(); error != 0) {
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        detail = std::string(" (") + buffer + ")";
    }
    ERR_clear_error();
    throw ToolError{text + detail, code};
}

// ---- files --------------------------------------------------------------

// Opens a regular file for reading without blocking, so that a FIFO under
// the name is refused at once (and no signal can interrupt a wait); `fail`s
// with the reason otherwise. `followLinks` false refuses a symbolic link too,
// for the files that are replaced afterwards.
Tools::Descriptor openForReading(const std::string& path, bool followLinks, const char* verb) {
    Tools::Descriptor fd(PlatformOpenFileForReading(path.c_str(), followLinks ? TRUE : FALSE));
    if (!fd) {
        // errno is saved first, because the calls below could change it.
        const int error = errno;
        // The non-blocking open reports a FIFO, a device or a folder as ERROR_BAD_FILE_TYPE; this
        // check comes before the errno checks.
        if (GetLastError() == ERROR_BAD_FILE_TYPE) {
            fail("refusing " + path + ": not a regular file", kRefused);
        }
        // When links are not followed, ELOOP means the name itself is a symbolic link.
        if (error == ELOOP && !followLinks) {
            fail("refusing " + path + ": it is a symbolic link; name the file it points to", kRefused);
        }
        // `verb` tells reading the whole file ("cannot read") apart from opening it for the
        // runtime in verify ("cannot open").
        fail(std::string(verb) + " " + path + ": " + std::strerror(error), exitFor(error));
    }
    return fd;
}

// Reads a regular file whole. Anything else (a FIFO, a device, a folder) is
// refused before a read could block.
Bytes readFile(const std::string& path, bool followLinks = true) {
    const Tools::Descriptor fd = openForReading(path, followLinks, "cannot read");
    std::string data;
    if (!Tools::readAll(fd.get(), data)) {
        // The descriptor closes itself when fd goes out of scope, including on this throwing path.
        fail("cannot read " + path + ": " + std::strerror(errno));
    }
    // Copied as one block: an element-wise copy of a test program (tens of
    // MB) took a second under the sanitizers, and every built file is signed.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    return Bytes(bytes, bytes + data.size());
}

// How a replaced file's mode is chosen.
enum class ModeOf {
    Replaced, // the mode of the file it replaces, `mode` for a new one
    Given,    // always `mode`: a private key never takes over a looser mode
};

// Writes `data` beside `path` and renames it over `path`. The file beside
// it is made 0600 and gets its final mode only once it is written whole.
void replaceFile(const std::string& path, const unsigned char* data, size_t size, DWORD mode = 0644,
                 ModeOf modeOf = ModeOf::Replaced) {
    BOOL regularFile = FALSE;
    DWORD existingMode = 0;
    // When `path` does not exist yet, the check fails and `mode` keeps its argument value.
    if (PlatformGetFileMode(path.c_str(), &regularFile, &existingMode)) {
        if (!regularFile) {
            fail("refusing to replace " + path + ": not a regular file", kRefused);
        }
        if (modeOf == ModeOf::Replaced) {
            mode = existingMode;
        }
    }
    // The template is passed writable, so `temporary` holds the created file's real name
    // afterwards, for the rename or the deletion.
    std::string temporary = path + ".XXXXXX";
    Tools::Descriptor fd(PlatformCreateTemporaryFile(temporary.data()));
    if (!fd) {
        fail("cannot create a file beside " + path + ": " + std::strerror(errno));
    }
    // errno is saved before close, which could overwrite it, and the partial file beside `path` is
    // deleted before failing.
    if (!Tools::writeAll(fd.get(), data, size)) {
        const int err = errno;
        fd.close();
        DeleteFileW(Platform::fromUtf8(temporary).c_str());
        fail("cannot write " + temporary + ": " + std::strerror(err));
    }
    // The mode is set only once the data is written whole, and the original is touched only by the
    // final rename; if any step fails, the file beside it is deleted and the original stays as it
    // was.
    if (!PlatformSetFdMode(fd.get(), mode) || !fd.close() ||
        !PlatformRenameFile(temporary.c_str(), path.c_str())) {
        const int err = errno;
        fd.close();
        DeleteFileW(Platform::fromUtf8(temporary).c_str());
        fail("cannot replace " + path + ": " + std::strerror(err));
    }
}

// The same replacement for text such as PEM files and markers.
void replaceFile(const std::string& path, const std::string& text, DWORD mode = 0644,
                 ModeOf modeOf = ModeOf::Replaced) {
    replaceFile(path, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mode, modeOf);
}

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void appendU32Le(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// The size of the content of a file's bytes: all of them when it carries no
// signature, the part before the signature when it does. A trailer that
// does not describe a signature that fits is an error, never content.
std::optional<size_t> contentSizeOf(const Bytes& file, std::string& problem) {
    const size_t trailerSize = PLATFORM_SIGNATURE_TRAILER_SIZE;
    // A file shorter than a trailer passes a null pointer, and the trailer reader decides what
    // that means.
    const unsigned char* lastBytes = file.size() >= trailerSize ? &file[file.size() - trailerSize] : nullptr;
    PLATFORM_SIGNATURE_TRAILER trailer{};
    switch (PlatformReadSignatureTrailer(lastBytes, file.size(), &trailer)) {
    case S_OK:
        return static_cast<size_t>(trailer.ContentSize);
    case TRUST_E_NOSIGNATURE:
        return file.size();
    default:
        // The version is checked first, so a trailer from another format version is reported as
        // such rather than as damaged.
        problem = trailer.Version != PLATFORM_SIGNATURE_FORMAT_VERSION
                      ? "unknown signature format version " + std::to_string(trailer.Version)
                      : "damaged signature trailer (length " + std::to_string(trailer.CmsSize) + ")";
        return std::nullopt;
    }
}

// ---- certificates and keys ----------------------------------------------

std::vector<X509Ptr> readCertificates(const std::string& path) {
    // Reads every PEM certificate in file order; sign() takes the first one as the signer and the
    // rest as extra certificates.
    const Bytes pem = readFile(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::vector<X509Ptr> out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.emplace_back(cert);
    }
    // The loop ends on the read error at the end of the data; it is cleared here so that a later
    // fail() does not attach it.
    ERR_clear_error();
    if (out.empty()) {
        fail("no certificate in " + path);
    }
    return out;
}

// Takes the first private key in the file.
KeyPtr readKey(const std::string& path) {
    const Bytes pem = readFile(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        fail("no private key in " + path);
    }
    return key;
}

std::string pemOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        fail("cannot encode a certificate");
    }
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied into the string before `bio` frees it.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Written without a cipher, so the key file is plain PEM; its 0600 mode is set by writeIssued.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot encode a key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer, which is freed after copying.
    const int size = i2d_X509(cert, &der);
    if (size <= 0) {
        fail("cannot encode a certificate");
    }
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return out;
}

// ---- time ---------------------------------------------------------------

// Whether `text` starts with `c`, which it then moves past.
bool takeChar(std::string_view& text, char c) {
    if (!text.starts_with(c)) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// "2020-06-01T12:00:00Z", "2020-06-01" or seconds since 1970. The runtime's
// calendar counts the days; a day past the month's end counts on into the
// next month, and a date before 1601 has no time.
std::optional<int64_t> parseTime(const std::string& text) {
    // An all-digit text counts as epoch seconds, so "2020" is 2020 seconds after 1970, not a year;
    // more than 12 digits is refused.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 12) {
            return std::nullopt;
        }
        return Platform::parseNumber<int64_t>(text);
    }
    std::string_view rest = text;
    std::optional<unsigned> year, month, day;
    // The time of day defaults to 0, so a bare date means midnight.
    std::optional<unsigned> hour = 0, minute = 0, second = 0;
    if (!(year = Platform::takeDigits<unsigned>(rest, 4)) || !takeChar(rest, '-') ||
        !(month = Platform::takeDigits<unsigned>(rest, 2)) || !takeChar(rest, '-') ||
        !(day = Platform::takeDigits<unsigned>(rest, 2))) {
        return std::nullopt;
    }
    // A time part is optional; when present it is "THH:MM:SS", followed by nothing or "Z" and
    // nothing else.
    if (!rest.empty()) {
        if (!takeChar(rest, 'T') || !(hour = Platform::takeDigits<unsigned>(rest, 2)) ||
            !takeChar(rest, ':') || !(minute = Platform::takeDigits<unsigned>(rest, 2)) ||
            !takeChar(rest, ':') || !(second = Platform::takeDigits<unsigned>(rest, 2))) {
            return std::nullopt;
        }
        if (rest != "" && rest != "Z") {
            return std::nullopt;
        }
    }
    // A day of up to 31 passes for every month; the days are counted on from the first of the
    // month below.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Only the first of the month goes through the calendar, and the day adds 86400 seconds per
    // day: "2021-02-30" is 1 February plus 29 days, which is 2 March.
    SYSTEMTIME firstOfMonth{};
    firstOfMonth.wYear = static_cast<WORD>(*year);
    firstOfMonth.wMonth = static_cast<WORD>(*month);
    firstOfMonth.wDay = 1;
    firstOfMonth.wHour = static_cast<WORD>(*hour);
    firstOfMonth.wMinute = static_cast<WORD>(*minute);
    firstOfMonth.wSecond = static_cast<WORD>(*second);
    FILETIME time{};
    if (!SystemTimeToFileTime(&firstOfMonth, &time)) {
        return std::nullopt;
    }
    // A date before 1970 gives a negative result; run() refuses a negative --time.
    return unixSeconds(time) + (static_cast<int64_t>(*day) - 1) * 86400;
}

// Shown in the same ISO form that parseTime reads, or "?" when the time cannot be converted.
std::string formatTime(const FILETIME& time) {
    SYSTEMTIME parts{};
    if (!FileTimeToSystemTime(&time, &parts)) {
        return "?";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{parts.wYear},
                  unsigned{parts.wMonth}, unsigned{parts.wDay}, unsigned{parts.wHour},
                  unsigned{parts.wMinute}, unsigned{parts.wSecond});
    return text;
}

// ---- the test PKI -------------------------------------------------------

struct Issued {
    // The certificate issued.
    X509Ptr cert;
    // The new private key belonging to the certificate.
    KeyPtr key;
};

KeyPtr newKey() {
    // Every test certificate gets its own P-256 key.
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("cannot make a key");
    }
    return key;
}

// The context carries both issuer and subject, which "hash" and "keyid" values need; X509_add_ext
// adds a copy, so the extension is freed on both paths.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        fail(std::string("cannot add extension ") + value);
    }
    X509_EXTENSION_free(extension);
}

// commonName may be null for a subject with an organization only; serial may be null for a random
// one.
struct CertProfile {
    const char* commonName;
    const char* organization;
    bool authority;
    const char* usage;  // extendedKeyUsage value, or null
    const char* serial; // hexadecimal, or null for a random one
    int64_t notBefore;
    int64_t notAfter;
};

// With no issuer the certificate is self-signed: its own subject becomes the issuer name and its
// own new key signs it.
Issued issue(const CertProfile& profile, const Issued* issuer) {
    Issued out{X509Ptr(X509_new()), newKey()};
    X509* cert = out.cert.get();
    // The value 2 stands for X.509 version 3, which extensions need.
    if (cert == nullptr || X509_set_version(cert, 2) != 1) {
        fail("cannot make a certificate");
    }
    Owned<BIGNUM, BN_free> serial(BN_new());
    if (profile.serial != nullptr) {
        // BN_hex2bn takes a pointer to the BIGNUM pointer, so ownership is released for the call
        // and taken back afterwards.
        BIGNUM* raw = serial.release();
        if (BN_hex2bn(&raw, profile.serial) == 0) {
            fail("bad serial number");
        }
        serial.reset(raw);
    } else if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
        fail("cannot make a serial number");
    }
    // The serial is written into the certificate's own serial number field.
    if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
        fail("cannot set a serial number");
    }
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.organization), -1, -1, 0);
    if (profile.commonName != nullptr) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.commonName), -1, -1, 0);
    }
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
    EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key.get() : out.key.get();
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(profile.notBefore)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(profile.notAfter)) == nullptr ||
        X509_set_pubkey(cert, out.key.get()) != 1) {
        fail("cannot fill a certificate");
    }
    // Added before the authority key identifier, so that for a root, whose issuer is itself, that
    // identifier can be taken from this one.
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (profile.authority) {
        // A root has no path length limit; an issued authority gets pathlen:0, so it can issue
        // only end certificates.
        addExtension(cert, issuerCert, NID_basic_constraints,
                     issuer == nullptr ? "critical,CA:TRUE" : "critical,CA:TRUE,pathlen:0");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    }
    if (profile.usage != nullptr) {
        addExtension(cert, issuerCert, NID_ext_key_usage, profile.usage);
    }
    if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) {
        fail("cannot sign a certificate");
    }
    return out;
}

// Writes <name>.pem and <name>.key, the key always with mode 0600, and a DER copy of the
// certificate when asked.
void writeIssued(const std::string& dir, const std::string& name, Issued& issued, bool withDer = false) {
    replaceFile(dir + "/" + name + ".pem", pemOf(issued.cert.get()));
    replaceFile(dir + "/" + name + ".key", pemOf(issued.key.get()), 0600, ModeOf::Given);
    if (withDer) {
        replaceFile(dir + "/" + name + ".der", derOf(issued.cert.get()));
    }
}

// Written last by makePki; when it exists, every other file of the test PKI has been written.
constexpr char kCompleteMarker[] = "/pki.complete";
constexpr char kAllowedName[] = "Ostrel Test Code Signing";
constexpr char kParentAllowedName[] = "Ostrel Group Test Code Signing";
constexpr char kRefusedSerial[] = "7E575E410BAD";

// Does nothing when the marker exists. Otherwise it issues eleven certificates under two roots and
// writes them with their keys and the lists the tests read.
int makePki(const std::string& dir) {
    if (GetFileAttributesW(Platform::fromUtf8(dir + kCompleteMarker).c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::printf("test PKI already in %s\n", dir.c_str());
        return 0;
    }
    // A folder that already exists is accepted; any other error ends the command.
    if (!CreateDirectoryW(Platform::fromUtf8(dir).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        fail("cannot create " + dir + ": " + Tools::errorText(GetLastError()));
    }
    // The authorities are valid from 2015 until twenty years from now; the leaf certificates from
    // one day ago until ten years from now, a year being 365 days.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t year = 365 * 86400;
    const int64_t caFrom = *parseTime("2015-01-01");
    const int64_t caUntil = now + 20 * year;
    const int64_t leafFrom = now - 86400;
    const int64_t leafUntil = now + 10 * year;
    const char* codeSigning = "codeSigning";

    Issued root = issue({"Tessaril Test Root", "Ostrel", true, nullptr, nullptr, caFrom, caUntil}, nullptr);
    Issued intermediate =
        issue({"Tessaril Test Code Signing CA", "Ostrel", true, nullptr, nullptr, caFrom, caUntil}, &root);
    Issued signer =
        issue({kAllowedName, "Ostrel", false, codeSigning, nullptr, leafFrom, leafUntil}, &intermediate);
    // Same usage as the signer but a different allowed name and organization, for the second entry
    // of names.txt.
    Issued parent =
        issue({kParentAllowedName, "Ostrel Group", false, codeSigning, nullptr, leafFrom, leafUntil},
              &intermediate);
    // A name and organization that appear in neither list.
    Issued other =
        issue({"Unlisted Test Signer", "Elsewhere", false, codeSigning, nullptr, leafFrom, leafUntil},
              &intermediate);
    // No common name; the allowed name appears only as the organization.
    Issued organization =
        issue({nullptr, kAllowedName, false, codeSigning, nullptr, leafFrom, leafUntil}, &intermediate);
    // The allowed name again, but with the fixed serial written to refused-serial.txt.
    Issued refused = issue({kAllowedName, "Ostrel", false, codeSigning, kRefusedSerial, leafFrom, leafUntil},
                           &intermediate);
    // Its validity ended in 2021, so it is expired at any current signing time.
    Issued expired = issue({kAllowedName, "Ostrel", false, codeSigning, nullptr, *parseTime("2020-01-01"),
                            *parseTime("2021-01-01")},
                           &intermediate);
    Issued list =
        issue({"Ostrel Test List Signing", "Ostrel", false, codeSigning, nullptr, leafFrom, leafUntil},
              &intermediate);
    // A second, separate root, so the time stamps chain to anchors other than the code signatures.
    Issued tsaRoot = issue(
        {"Tessaril Test Time Stamping Root", "Ostrel", true, nullptr, nullptr, caFrom, caUntil}, nullptr);
    // Critical time-stamping usage, which addTimeStampToken requires of the authority; it is valid
    // for as long as the authorities are.
    Issued tsa = issue({"Tessaril Test Time Stamping Authority", "Ostrel", false, "critical,timeStamping",
                        nullptr, caFrom, caUntil},
                       &tsaRoot);

    // Only root, list-signer and tsa-root also get a DER copy.
    writeIssued(dir, "root", root, true);
    writeIssued(dir, "intermediate", intermediate);
    writeIssued(dir, "signer", signer);
    writeIssued(dir, "parent-signer", parent);
    writeIssued(dir, "other-signer", other);
    writeIssued(dir, "organization-signer", organization);
    writeIssued(dir, "refused-signer", refused);
    writeIssued(dir, "expired-signer", expired);
    writeIssued(dir, "list-signer", list, true);
    writeIssued(dir, "tsa-root", tsaRoot, true);
    writeIssued(dir, "tsa", tsa);
    // chain.pem holds the intermediate alone, the file sign's --chain takes; roots.pem and
    // tsa-roots.pem are the anchors for verify.
    replaceFile(dir + "/chain.pem", pemOf(intermediate.cert.get()));
    replaceFile(dir + "/roots.pem", pemOf(root.cert.get()));
    replaceFile(dir + "/tsa-roots.pem", pemOf(tsaRoot.cert.get()));
    replaceFile(dir + "/refused-serial.txt", std::string(kRefusedSerial) + "\n");
    replaceFile(dir + "/names.txt", std::string(kAllowedName) + "\n" + kParentAllowedName + "\n");
    // If the run stops before this line, the next run makes every certificate and key again and
    // replaces the files.
    replaceFile(dir + kCompleteMarker, "");
    std::printf("test PKI made in %s\n", dir.c_str());
    return 0;
}

// ---- signing ------------------------------------------------------------

struct SignOptions {
    std::string file;
    std::string cert;
    std::string key;
    std::vector<std::string> chain;
    // The signing time for the time stamp and for the validity warning; when absent, the current
    // time.
    std::optional<int64_t> time;
    // Empty means no time stamp; run() requires this and tsaKey to be given together.
    std::string tsaCert;
    std::string tsaKey;
    bool timeStampToken = false; // an RFC 3161 token instead of a PKCS #9 counter-signature
};

// The SHA-256 digest of `si`'s signature value, which a time stamp covers.
Bytes signatureValueDigest(CMS_SignerInfo* si) {
    // The digest covers the raw bytes of the signer's signature value, not the signed content.
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (value == nullptr || EVP_Digest(ASN1_STRING_get0_data(value), ASN1_STRING_length(value), digest,
                                       &digestSize, EVP_sha256(), nullptr) != 1) {
        fail("cannot digest the signature value");
    }
    return Bytes(digest, digest + digestSize);
}

// A PKCS #9 counter-signature over `si`'s signature value, by the time
// stamping key, carrying `when` as its signing time.
void counterSign(CMS_SignerInfo* si, X509* tsaCert, EVP_PKEY* tsaKey, int64_t when) {
    const Bytes digest = signatureValueDigest(si);
    // The counter-signer is identified by the time-stamping certificate and signs with its key
    // using SHA-256.
    SignerInfoPtr counter(PKCS7_SIGNER_INFO_new());
    if (!counter || PKCS7_SIGNER_INFO_set(counter.get(), tsaCert, tsaKey, EVP_sha256()) != 1) {
        fail("cannot start the counter-signature");
    }
    // UTCTime up to 2049 and GeneralizedTime after, as the readers expect.
    ASN1_TIME* time = ASN1_TIME_set(nullptr, static_cast<time_t>(when));
    if (time == nullptr) {
        fail("cannot encode the signing time");
    }
    // On success the attribute takes `time` over; only the failure path frees it.
    if (PKCS7_add_signed_attribute(counter.get(), NID_pkcs9_signingTime, ASN1_STRING_type(time), time) != 1) {
        ASN1_TIME_free(time);
        fail("cannot add the signing time");
    }
    // The message digest attribute holds the digest of the signature value, and the
    // counter-signature is signed over its signed attributes.
    if (PKCS7_add1_attrib_digest(counter.get(), digest.data(), static_cast<int>(digest.size())) != 1 ||
        PKCS7_SIGNER_INFO_sign(counter.get()) != 1) {
        fail("cannot sign the counter-signature");
    }
    unsigned char* der = nullptr;
    const int size = i2d_PKCS7_SIGNER_INFO(counter.get(), &der);
    if (size <= 0) {
        fail("cannot encode the counter-signature");
    }
    // The add1 call copies the DER, so the buffer is freed whether or not attaching succeeded.
    const int added =
        CMS_unsigned_add1_attr_by_NID(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, der, size);
    OPENSSL_free(der);
    if (added != 1) {
        fail("cannot attach the counter-signature");
    }
}

// An RFC 3161 time-stamp token over `si`'s signature value, issued by the
// time-stamping key as its authority at `when`, in the unsigned attribute
// 1.3.6.1.4.1.311.3.3.1.
void addTimeStampToken(CMS_SignerInfo* si, X509* tsaCert, EVP_PKEY* tsaKey, int64_t when) {
    // Builds a request for the digest, answers it with a local response context acting as the
    // authority, checks that the response was granted, and attaches the token it holds.
    Bytes digest = signatureValueDigest(si);
    using RequestPtr = Owned<TS_REQ, TS_REQ_free>;
    using ImprintPtr = Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
    using AlgorithmPtr = Owned<X509_ALGOR, X509_ALGOR_free>;
    using AuthorityPtr = Owned<TS_RESP_CTX, TS_RESP_CTX_free>;
    using ResponsePtr = Owned<TS_RESP, TS_RESP_free>;
    RequestPtr request(TS_REQ_new());
    ImprintPtr imprint(TS_MSG_IMPRINT_new());
    AlgorithmPtr algorithm(X509_ALGOR_new());
    if (!request || !imprint || !algorithm ||
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), digest.data(), static_cast<int>(digest.size())) != 1 ||
        TS_REQ_set_version(request.get(), 1) != 1 ||
        TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
        TS_REQ_set_cert_req(request.get(), 1) != 1) {
        fail("cannot make the time-stamp request");
    }
    // The response context reads the request from a BIO, so it is encoded into memory first.
    BioPtr requestBytes(BIO_new(BIO_s_mem()));
    if (!requestBytes || i2d_TS_REQ_bio(requestBytes.get(), request.get()) != 1) {
        fail("cannot encode the time-stamp request");
    }

    AuthorityPtr authority(TS_RESP_CTX_new());
    // The object ID given by number is set as the authority's default policy for the tokens it
    // issues.
    Owned<ASN1_OBJECT, ASN1_OBJECT_free> anyPolicy(OBJ_txt2obj("2.5.29.32.0", 1));
    if (!authority || !anyPolicy || TS_RESP_CTX_set_signer_cert(authority.get(), tsaCert) != 1 ||
        TS_RESP_CTX_set_signer_key(authority.get(), tsaKey) != 1 ||
        TS_RESP_CTX_set_signer_digest(authority.get(), EVP_sha256()) != 1 ||
        TS_RESP_CTX_set_ess_cert_id_digest(authority.get(), EVP_sha256()) != 1 ||
        TS_RESP_CTX_set_def_policy(authority.get(), anyPolicy.get()) != 1 ||
        TS_RESP_CTX_add_md(authority.get(), EVP_sha256()) != 1) {
        fail("the time-stamping certificate cannot issue time-stamp tokens "
             "(it needs the critical time-stamping usage and its key)");
    }
    // The callback reports `when` instead of the clock, so the token carries --time; the lambda
    // captures nothing so it can act as a C callback, and `when` lives until the response is made.
    TS_RESP_CTX_set_time_cb(
        authority.get(),
        [](TS_RESP_CTX*, void* data, long* seconds, long* microseconds) {
            *seconds = static_cast<long>(*static_cast<const int64_t*>(data));
            *microseconds = 0;
            return 1;
        },
        &when);
    ResponsePtr response(TS_RESP_create_response(authority.get(), requestBytes.get()));
    const TS_STATUS_INFO* status = response ? TS_RESP_get_status_info(response.get()) : nullptr;
    // The token belongs to the response and is encoded before the response is freed.
    PKCS7* token = response ? TS_RESP_get_token(response.get()) : nullptr;
    if (status == nullptr || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status)) != TS_STATUS_GRANTED ||
        token == nullptr) {
        fail("cannot issue the time-stamp token");
    }
    unsigned char* der = nullptr;
    const int size = i2d_PKCS7(token, &der);
    if (size <= 0) {
        fail("cannot encode the time-stamp token");
    }
    const int added = CMS_unsigned_add1_attr_by_txt(si, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE, der, size);
    OPENSSL_free(der);
    if (added != 1) {
        fail("cannot attach the time-stamp token");
    }
}

// Says on stderr why a signature about to be made will not verify: a signer
// certificate outside its validity at the signing time, or no chain to a root.
void warnIfUnverifiable(const SignOptions& options, X509* signer, size_t extraCerts) {
    // Checks at --time when given, else now, the same time sign() stamps with; it only warns and
    // signing goes on.
    time_t when = options.time ? static_cast<time_t>(*options.time) : std::time(nullptr);
    if (X509_cmp_time(X509_get0_notAfter(signer), &when) < 0 ||
        X509_cmp_time(X509_get0_notBefore(signer), &when) > 0) {
        std::fprintf(stderr,
                     "tessaril-sign: warning: the certificate in %s is not valid at the signing time; "
                     "the signature will not verify\n",
                     options.cert.c_str());
    }
    // Warns only when no extra certificate came from --cert or --chain and the signer is not
    // self-issued.
    if (extraCerts == 0 && X509_check_issued(signer, signer) != X509_V_OK) {
        std::fprintf(stderr,
                     "tessaril-sign: warning: no --chain given and %s holds no issuer certificates; "
                     "the signature will not verify unless a root issued the signer directly\n",
                     options.cert.c_str());
    }
}

int sign(const SignOptions& options) {
    // Links are not followed because the file is replaced. Cutting the file to its content size
    // drops any earlier signature, so signing again replaces it.
    Bytes file = readFile(options.file, false);
    std::string problem;
    const std::optional<size_t> contentSize = contentSizeOf(file, problem);
    if (!contentSize) {
        fail(options.file + ": " + problem);
    }
    // BIO_new_mem_buf takes an int length, so content beyond INT32_MAX bytes is refused.
    if (*contentSize > static_cast<size_t>(INT32_MAX)) {
        fail(options.file + " is too large to sign");
    }
    file.resize(*contentSize);

    std::vector<X509Ptr> certs = readCertificates(options.cert);
    KeyPtr key = readKey(options.key);
    // The stack borrows the pointers owned by `certs` and `chain`; those vectors must outlive it.
    CertStackPtr extra(sk_X509_new_null());
    std::vector<X509Ptr> chain;
    for (const std::string& path : options.chain) {
        for (X509Ptr& cert : readCertificates(path)) {
            chain.push_back(std::move(cert));
        }
    }
    for (size_t i = 1; i < certs.size(); ++i) {
        sk_X509_push(extra.get(), certs[i].get());
    }
    for (X509Ptr& cert : chain) {
        sk_X509_push(extra.get(), cert.get());
    }
    warnIfUnverifiable(options, certs[0].get(), static_cast<size_t>(sk_X509_num(extra.get())));
    BioPtr content(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
    // A detached, binary signature: the CMS holds only the digest, and the content stays in front
    // of it in the file.
    CmsPtr cms(CMS_sign(certs[0].get(), key.get(), extra.get(), content.get(),
                        CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    // The stack borrowed its certificates; CMS_sign took its own references.
    sk_X509_zero(extra.get());
    if (!cms) {
        fail("cannot sign " + options.file);
    }
    if (!options.tsaCert.empty()) {
        std::vector<X509Ptr> tsa = readCertificates(options.tsaCert);
        KeyPtr tsaKey = readKey(options.tsaKey);
        // The CMS already holds the signer's certificates; a time-stamping certificate is embedded
        // only when no equal one is present, so none appears twice.
        CertStackPtr present(CMS_get1_certs(cms.get()));
        for (X509Ptr& cert : tsa) {
            bool embedded = false;
            for (int i = 0; i < sk_X509_num(present.get()); ++i) {
                embedded = embedded || X509_cmp(sk_X509_value(present.get(), i), cert.get()) == 0;
            }
            if (!embedded && CMS_add1_cert(cms.get(), cert.get()) != 1) {
                fail("cannot embed the time-stamping certificate");
            }
        }
        const int64_t when = options.time ? *options.time : static_cast<int64_t>(std::time(nullptr));
        // The first signer info, the one CMS_sign just made.
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        if (options.timeStampToken) {
            addTimeStampToken(signer, tsa[0].get(), tsaKey.get(), when);
        } else {
            counterSign(signer, tsa[0].get(), tsaKey.get(), when);
        }
    }
    // The signed file is the content, the CMS DER, its length and the format version as
    // little-endian 32-bit words, then the magic: 1000 bytes of content with a 1500-byte DER give
    // 1000 + 1500 + 8 bytes plus the magic.
    unsigned char* der = nullptr;
    const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derSize <= 0 || static_cast<uint32_t>(derSize) > PLATFORM_SIGNATURE_MAX_CMS_SIZE) {
        OPENSSL_free(der);
        fail("cannot encode the signature");
    }
    file.insert(file.end(), der, der + derSize);
    OPENSSL_free(der);
    appendU32Le(file, static_cast<uint32_t>(derSize));
    appendU32Le(file, PLATFORM_SIGNATURE_FORMAT_VERSION);
    file.insert(file.end(), PLATFORM_SIGNATURE_MAGIC,
                PLATFORM_SIGNATURE_MAGIC + PLATFORM_SIGNATURE_MAGIC_SIZE);
    // Replaced keeps the mode of the file being signed.
    replaceFile(options.file, file.data(), file.size());
    return 0;
}

// An unsigned file is left untouched, reported and returns 0; a damaged trailer is an error, as in
// sign.
int strip(const std::string& path) {
    Bytes file = readFile(path, false);
    std::string problem;
    const std::optional<size_t> contentSize = contentSizeOf(file, problem);
    if (!contentSize) {
        fail(path + ": " + problem);
    }
    if (*contentSize == file.size()) {
        std::printf("%s is not signed\n", path.c_str());
        return 0;
    }
    // Keeps only the content bytes in front of the signature.
    replaceFile(path, file.data(), *contentSize);
    return 0;
}

// ---- verification -------------------------------------------------------

// The codes the runtime reports for a signature, with what each means.
struct TrustText {
    // The status code as the runtime reports it.
    HRESULT code;
    // The explanation printed after the code.
    const char* meaning;
};

// Looked up by status(); a code missing from the list is printed bare.
constexpr TrustText kTrustTexts[] = {
    {TRUST_E_NOSIGNATURE, "the file carries no signature"},
    {TRUST_E_SUBJECT_FORM_UNKNOWN, "not a file whose signature can be read"},
    {TRUST_E_SUBJECT_NOT_TRUSTED, "the signature is not trusted"},
    {TRUST_E_BAD_DIGEST, "the content does not match the signature: changed since signing"},
    {TRUST_E_NO_SIGNER_CERT, "the signer's certificate is missing"},
    {TRUST_E_CERT_SIGNATURE, "a certificate's signature does not verify"},
    {TRUST_E_TIME_STAMP, "the time stamp does not verify"},
    {TRUST_E_BASIC_CONSTRAINTS, "a certificate in the chain may not issue certificates"},
    {CERT_E_UNTRUSTEDROOT, "the chain ends in a root that is not among the trusted roots (--roots)"},
    {CERT_E_CHAINING, "no chain to a trusted root could be built (an intermediate missing?)"},
    {CERT_E_EXPIRED, "a certificate was expired or not yet valid at the time checked"},
    {CERT_E_WRONG_USAGE, "the signer's certificate is not for code signing"},
    {CERT_E_REVOCATION_FAILURE, "revocation could not be checked"},
    {CRYPT_E_NOT_FOUND, "not found"},
    {CRYPT_E_BAD_MSG, "the signature is damaged"},
    {CRYPT_E_SECURITY_SETTINGS, "refused by the security settings"},
    {E_OUTOFMEMORY, "out of memory"},
    {E_INVALIDARG, "invalid argument"},
};

// "0x800B0109 (the chain ends in ...)"; the bare code when it has no text.
std::string status(HRESULT value) {
    // "0x" and eight hex digits with the terminator need 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    for (const TrustText& known : kTrustTexts) {
        if (known.code == value) {
            return std::string(text) + " (" + known.meaning + ")";
        }
    }
    return text;
}

int verify(const std::string& path, const std::string& rootsPath, const std::string& tsaRootsPath) {
    // The anchors go to the runtime as PEM bytes; without --tsa-roots the time-stamp anchors are
    // empty.
    const Bytes roots = rootsPath.empty() ? Bytes() : readFile(rootsPath);
    const Bytes tsaRoots = tsaRootsPath.empty() ? Bytes() : readFile(tsaRootsPath);
    PLATFORM_TRUST_ANCHORS anchors{reinterpret_cast<const char*>(roots.data()), roots.size(),
                                   reinterpret_cast<const char*>(tsaRoots.data()), tsaRoots.size()};
    Tools::Descriptor fd = openForReading(path, true, "cannot open");
    HANDLE signature = PlatformOpenSignatureFromFd(fd.get(), &anchors);
    // The error is taken before fd.close(), which could change it.
    const DWORD error = GetLastError();
    fd.close();
    if (signature == nullptr) {
        std::printf("%s: no valid signature: %s\n", path.c_str(),
                    status(static_cast<HRESULT>(error)).c_str());
        // No signature that can be opened gives kRefused, the same as a signature whose signers
        // all fail.
        return kRefused;
    }
    PLATFORM_SIGNATURE_INFO info{};
    PlatformGetSignatureInfo(signature, &info);
    std::printf("%s: %u signer(s) over %llu bytes\n", path.c_str(), static_cast<unsigned>(info.SignerCount),
                static_cast<unsigned long long>(info.ContentSize));
    bool anyValid = false;
    for (DWORD i = 0; i < info.SignerCount; ++i) {
        PLATFORM_SIGNER_INFO signer{};
        // A signer that cannot be read is skipped silently, but the numbering of the later ones
        // still follows their index.
        if (!PlatformGetSignatureSigner(signature, i, &signer)) {
            continue;
        }
        std::printf("signer %u\n", static_cast<unsigned>(i + 1));
        std::printf("  name: %s\n", Platform::toUtf8(signer.DisplayName).c_str());
        std::printf("  serial: %s\n", hex(signer.SerialNumber, signer.SerialNumberSize).c_str());
        std::printf("  thumbprint: %s\n", signer.HasCertificate
                                              ? hex(signer.Thumbprint, sizeof signer.Thumbprint).c_str()
                                              : "(no certificate)");
        // S_OK means a verified time stamp, CRYPT_E_NOT_FOUND means there is none, and any other
        // code is a time stamp that failed.
        if (signer.TimeStampStatus == S_OK) {
            std::printf("  time stamp: %s (verified)\n", formatTime(signer.SigningTime).c_str());
        } else if (signer.TimeStampStatus == CRYPT_E_NOT_FOUND) {
            std::printf("  time stamp: none\n");
        } else {
            std::printf("  time stamp: not verified: %s\n", status(signer.TimeStampStatus).c_str());
        }
        if (signer.ChainStatus == S_OK) {
            std::string rootList;
            for (DWORD r = 0; r < signer.RootCount; ++r) {
                // RootThumbprints packs RootCount SHA-1 thumbprints one after another.
                rootList += (r == 0 ? "" : ", ") +
                            hex(signer.RootThumbprints + r * PLATFORM_SHA1_SIZE, PLATFORM_SHA1_SIZE);
            }
            std::printf("  chain: valid at %s, root %s\n", formatTime(signer.ChainTime).c_str(),
                        rootList.c_str());
        } else {
            std::printf("  chain: %s at %s\n", status(signer.ChainStatus).c_str(),
                        formatTime(signer.ChainTime).c_str());
        }
        std::printf("  content: %s\n",
                    signer.ContentStatus == S_OK ? "valid" : status(signer.ContentStatus).c_str());
        // The time stamp status does not count; a signer passes when its chain and its content
        // both verify.
        anyValid = anyValid || (signer.ChainStatus == S_OK && signer.ContentStatus == S_OK);
    }
    CloseHandle(signature);
    return anyValid ? 0 : kRefused;
}

// ---- command line -------------------------------------------------------

const char kUsageText[] =
    "usage: tessaril-sign <command> <file or folder> [options]\n"
    "  pki <dir>                     make a test PKI in <dir> (once; kept when complete)\n"
    "  sign <file> --cert <pem> --key <pem> [--chain <pem>]...\n"
    "              [--tsa-cert <pem> --tsa-key <pem> [--time <ISO time or epoch seconds>]\n"
    "               [--stamp counter-signature|rfc3161]]\n"
    "                                append (or replace) the signature of <file>\n"
    "  verify <file> --roots <pem> [--tsa-roots <pem>]\n"
    "                                show the signature as the runtime reads it; 0 when a\n"
    "                                signer's chain and content verify, 3 when none does\n"
    "  strip <file>                  remove the signature of <file>\n"
    "Options go anywhere after the command, as --name value or --name=value.\n";

// Prints the problem and both usage texts to stderr and returns kUsageError.
int usage(const std::string& problem) {
    std::fprintf(stderr, "tessaril-sign: %s\n", problem.c_str());
    std::fprintf(stderr, "%s%s", kUsageText, Tools::kCommonUsage);
    return kUsageError;
}

// The options each command takes.
bool takes(const std::string& command, const std::string& option) {
    // pki and strip take no options, so any option given to them is refused.
    if (command == "sign") {
        return option == "--cert" || option == "--key" || option == "--chain" || option == "--tsa-cert" ||
               option == "--tsa-key" || option == "--time" || option == "--stamp";
    }
    if (command == "verify") {
        return option == "--roots" || option == "--tsa-roots";
    }
    return false;
}

int run(int argc, char** argv) {
    // Help and version are answered first, before any other argument is checked.
    if (Tools::answeredHelpOrVersion(argc, argv, "tessaril-sign", kUsageText)) {
        return Tools::kDone;
    }
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only an argument that starts with "--" is an option; "-" and "-x" are plain words.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
            continue;
        }
        // "--time=2020-01-01" is split at the first '='; otherwise the next argument is the value,
        // even when it starts with "--".
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            options.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        } else if (i + 1 < argc) {
            options.emplace_back(arg, argv[++i]);
        } else {
            return usage("option " + arg + " needs a value");
        }
    }
    if (words.empty()) {
        return usage("no command given");
    }
    const std::string command = words[0];
    if (command != "pki" && command != "sign" && command != "verify" && command != "strip") {
        return usage("unknown command '" + command + "'");
    }
    // Exactly the command and one target; a third word is named in the message.
    if (words.size() != 2) {
        return usage(words.size() < 2 ? command + " needs a file" : "unexpected argument '" + words[2] + "'");
    }
    const std::string target = words[1];
    SignOptions sign;
    sign.file = target;
    std::string roots, tsaRoots;
    bool stampGiven = false;
    // Every option is checked against the command before any command runs; a repeated option keeps
    // its last value, except --chain, which collects them all.
    for (const auto& [option, value] : options) {
        if (!takes(command, option)) {
            return usage("unknown option " + option + " for " + command);
        }
        if (option == "--cert") {
            sign.cert = value;
        } else if (option == "--key") {
            sign.key = value;
        } else if (option == "--chain") {
            sign.chain.push_back(value);
        } else if (option == "--tsa-cert") {
            sign.tsaCert = value;
        } else if (option == "--tsa-key") {
            sign.tsaKey = value;
        } else if (option == "--time") {
            // parseTime gives a negative value for a date before 1970, and that is refused here
            // like an unreadable time.
            sign.time = parseTime(value);
            if (!sign.time || *sign.time < 0) {
                return usage("bad time '" + value + "'");
            }
        } else if (option == "--stamp") {
            if (value != "counter-signature" && value != "rfc3161") {
                return usage("bad --stamp '" + value + "' (counter-signature or rfc3161)");
            }
            sign.timeStampToken = value == "rfc3161";
            stampGiven = true;
        } else if (option == "--roots") {
            roots = value;
        } else if (option == "--tsa-roots") {
            tsaRoots = value;
        }
    }
    if (command == "pki") {
        return makePki(target);
    }
    if (command == "sign") {
        if (sign.cert.empty() || sign.key.empty()) {
            return usage("sign needs --cert and --key");
        }
        if (sign.tsaCert.empty() != sign.tsaKey.empty()) {
            return usage("--tsa-cert and --tsa-key go together");
        }
        // --time and --stamp affect only the time stamp, so each of them needs the time-stamping
        // certificate and key.
        if ((sign.time || stampGiven) && sign.tsaCert.empty()) {
            return usage(std::string(sign.time ? "--time" : "--stamp") + " needs --tsa-cert and --tsa-key");
        }
        // The local `sign` options object hides the function, so the function is named from the
        // global scope.
        return ::sign(sign);
    }
    if (command == "verify") {
        if (roots.empty()) {
            return usage("verify needs --roots: without trust anchors no signature verifies");
        }
        return verify(target, roots, tsaRoots);
    }
    // Only strip is left at this point.
    return strip(target);
}

} // namespace

// A ToolError exits with its own code; any other standard exception is printed and exits with
// kFailed.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const ToolError& error) {
        std::fprintf(stderr, "tessaril-sign: %s\n", error.text.c_str());
        return error.code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessaril-sign: %s\n", error.what());
        return kFailed;
    }
}
