// The crypto library's PBKDF2: its status table, the published vectors of
// RFC 7914, the warning for an iteration count out of range, and the report
// of a provider failure, which the real provider gives only through a
// failing seam.
#include "uwpshim/CQvCryptoPBKDF2Win.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uwpshim/tests/FailingCng.h"
#include "uwpshim/tests/ReportCapture.h"

namespace {

using namespace QvCryptoLib;
using Testing::FailingCng;
using Testing::ReportCapture;

// File and function names shared by the warning check and the provider-failure check of DeriveKey.
const std::wstring kFile = L"CQvCryptoPBKDF2Win.cpp";
const std::wstring kDeriveKey = L"QvCryptoLib::CQvCryptoPBKDF2Win::DeriveKey";

// Same lowercase hex encoding as toHex in the HMAC test: two digits per byte, high nibble first.
std::string pbkdf2Hex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Each case breaks one argument of an otherwise valid call (1-byte password and salt, 10000
// rounds, 32-byte key) or calls an object with no algorithm set. The statuses are evaluated in
// order as the array is built.
TEST(CQvCryptoPBKDF2WinTest, StatusesFollowTheTable) {
    const BYTE password[] = {'p'};
    const BYTE salt[] = {'s'};
    BYTE key[32] = {};
    DWORD length = 99;
    CQvCryptoPBKDF2Win fresh;
    CQvCryptoPBKDF2Win ready;
    ASSERT_EQ(ready.Initialize(CRYPTO_PBKDF2_HMAC_SHA256), kStatusSuccess);
    struct Case {
        const char* name;
        DWORD status;
        DWORD expected;
    };
    // Id 3 is refused outright, so PBKDF2 is offered only for the other ids the tests use.
    const Case cases[] = {
        {"no PBKDF2 over SHA-384", CQvCryptoPBKDF2Win().Initialize(3), kStatusNotSupported},
        {"unknown id 0", CQvCryptoPBKDF2Win().Initialize(0), kStatusNotSupported},
        {"length without traits", fresh.GetKeyLength(length), kStatusInvalidState},
        {"derive without traits", fresh.DeriveKey(password, 1, salt, 1, 10000, 32, key), kStatusInvalidState},
        {"0 iterations", ready.DeriveKey(password, 1, salt, 1, 0, 32, key), kStatusInvalidParameter},
        {"null password", ready.DeriveKey(nullptr, 1, salt, 1, 10000, 32, key), kStatusInvalidParameter},
        {"empty password", ready.DeriveKey(password, 0, salt, 1, 10000, 32, key), kStatusInvalidParameter},
        {"null salt", ready.DeriveKey(password, 1, nullptr, 1, 10000, 32, key), kStatusInvalidParameter},
        {"empty salt", ready.DeriveKey(password, 1, salt, 0, 10000, 32, key), kStatusInvalidParameter},
        {"no key length", ready.DeriveKey(password, 1, salt, 1, 10000, 0, key), kStatusInvalidParameter},
        {"no key buffer", ready.DeriveKey(password, 1, salt, 1, 10000, 32, nullptr), kStatusInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.expected);
    }
    // Unlike the HMAC's failed block length, which writes 0, a failed GetKeyLength leaves the 99
    // in place.
    EXPECT_EQ(length, 99u) << "a failed length writes nothing";
    EXPECT_EQ(fresh.GetAlgorithmId(), CRYPTO_PBKDF2_NONE);
    EXPECT_EQ(ready.GetAlgorithmId(), CRYPTO_PBKDF2_HMAC_SHA256);
    EXPECT_EQ(std::wstring(ready.GetAlgorithmName()), L"SHA256");
    EXPECT_EQ(ready.GetKeyLength(length), kStatusSuccess);
    // The key length for SHA-256 is its 32-byte digest size.
    EXPECT_EQ(length, 32u);
}

// Each vector is derived under its own capture. Rounds of 1 and 1000 fall below the range and must
// give exactly one warning while still deriving the right key. 10000, the low end, must give none.
TEST(CQvCryptoPBKDF2WinTest, DerivesThePublishedVectorsWarningOutsideTheRange) {
    struct Case {
        const char* name;
        DWORD id;
        std::string password;
        std::string salt;
        ULONGLONG iterations;
        // The 64-byte request in the RFC case exceeds SHA-256's 32-byte output, so PBKDF2 has to
        // produce and join two blocks.
        size_t length;
        bool warns;
        const char* expected;
    };
    const Case cases[] = {
        // RFC 7914, section 11.
        {"rfc 7914 c=1", CRYPTO_PBKDF2_HMAC_SHA256, "passwd", "salt", 1, 64, true,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef31"
         "7c71b845b1e30bd509112041d3a19783"},
        // Python's hashlib; 10000 and 100000 are the ends of the range.
        {"sha256 10000 rounds, 12-byte salt", CRYPTO_PBKDF2_HMAC_SHA256, "1700000000",
         std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12), 10000, 32, false,
         "915a4c6bd8cb7db418258d4d519f2121fa79ee9a21db824bd096b3d83b4b4fca"},
        {"sha512 1000 rounds", CRYPTO_PBKDF2_HMAC_SHA512, "passwd", "salt", 1000, 64, true,
         "9b24b69e88dfa45d31e06a6dd20bc963268c0a94924677f76d4b2f02e5a105a7f65fca857a354cb2e5069580b8b8457c"
         "b5b40da49084e4d75c39b31ac1f356d5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportCapture capture;
        CQvCryptoPBKDF2Win pbkdf2;
        ASSERT_EQ(pbkdf2.Initialize(c.id), kStatusSuccess);
        std::vector<BYTE> key(c.length);
        EXPECT_EQ(pbkdf2.DeriveKey(
                      reinterpret_cast<const BYTE*>(c.password.data()), static_cast<DWORD>(c.password.size()),
                      reinterpret_cast<const BYTE*>(c.salt.data()), static_cast<DWORD>(c.salt.size()),
                      c.iterations, static_cast<DWORD>(key.size()), key.data()),
                  kStatusSuccess);
        EXPECT_EQ(pbkdf2Hex(key), c.expected);
        const auto reports = capture.reports();
        if (!c.warns) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        // Level 1 marks a warning. The derivation still succeeded above.
        EXPECT_EQ(reports[0].first, 1u) << "a warning";
        // The count goes into the text in decimal, so 1000 gives "Iteration number (1000)".
        EXPECT_TRUE(ReportCapture::matches(reports[0].second, kFile, kDeriveKey,
                                           L"Warning: Iteration number (" + std::to_wstring(c.iterations) +
                                               L") for PKCS5_PBKDF2 is out of range."))
            << testing::PrintToString(reports[0].second);
    }
}

// Each block has its own capture and object. One fails the provider open, the other fails the
// derivation itself.
TEST(CQvCryptoPBKDF2WinTest, ProviderFailuresAreReportedWithTheirStatus) {
    const BYTE password[] = {'p'};
    const BYTE salt[] = {'s'};
    std::vector<BYTE> key(32);
    {
        ReportCapture capture;
        CQvCryptoPBKDF2Win pbkdf2(std::make_shared<FailingCng>(FailingCng::Call::Open, STATUS_NOT_FOUND));
        EXPECT_EQ(pbkdf2.Initialize(CRYPTO_PBKDF2_HMAC_SHA512), kStatusNotFound);
        ASSERT_EQ(capture.reports().size(), 1u);
        EXPECT_TRUE(ReportCapture::matches(capture.reports()[0].second, kFile,
                                           L"QvCryptoLib::CQvCryptoPBKDF2Win::Initialize",
                                           L"STATUS_NOT_FOUND: Error opening BCrypt Algorithm Provider"));
        // After the failed open, a fully valid derive is expected to get invalid handle, not the
        // invalid state of a never-initialized object.
        EXPECT_EQ(pbkdf2.DeriveKey(password, 1, salt, 1, 10000, 32, key.data()), kStatusInvalidHandle)
            << "no provider is left after a failed open";
    }
    {
        ReportCapture capture;
        CQvCryptoPBKDF2Win pbkdf2(
            std::make_shared<FailingCng>(FailingCng::Call::DeriveKey, STATUS_NO_MEMORY));
        ASSERT_EQ(pbkdf2.Initialize(CRYPTO_PBKDF2_HMAC_SHA256), kStatusSuccess);
        EXPECT_EQ(pbkdf2.DeriveKey(password, 1, salt, 1, 10000, 32, key.data()), kStatusNoMemory);
        ASSERT_EQ(capture.reports().size(), 1u);
        // The derive failure is an error report, level 2, carrying the mapped status name.
        EXPECT_EQ(capture.reports()[0].first, 2u);
        EXPECT_TRUE(
            ReportCapture::matches(capture.reports()[0].second, kFile, kDeriveKey,
                                   L"STATUS_NO_MEMORY: Error trying to derive the password-based key"));
    }
}

} // namespace
