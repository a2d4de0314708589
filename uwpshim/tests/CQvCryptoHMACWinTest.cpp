// The crypto library's HMAC: its status table, the published vectors of
// RFC 4231 through every algorithm, reuse after each final hash, and the
// reports of provider failures, which the real providers give only through a
// failing seam.
#include "uwpshim/CQvCryptoHMACWin.h"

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

// Copies each character of text as one byte with no terminator, so "Jefe" gives the 4-byte key of
// RFC 4231 test case 2.
std::vector<BYTE> bytesOf(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

// Writes two lowercase hex digits per byte, high nibble first: 0x3c gives digits[3] then
// digits[12], "3c". An empty vector gives an empty string.
std::string toHex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The HMAC by Calculate; "failed: <status>" when it fails.
std::string calculate(CQvCryptoHMACWin& hmac, const std::vector<BYTE>& data) {
    // GetHashLength sizes the output buffer, so the same helper serves 32-, 48- and 64-byte
    // digests. EXPECT_EQ is used rather than ASSERT_EQ because gtest's fatal assertions need a
    // function that returns void.
    DWORD length = 0;
    EXPECT_EQ(hmac.GetHashLength(length), kStatusSuccess);
    std::vector<BYTE> out(length);
    const DWORD status =
        hmac.Calculate(data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), out.data());
    // A failure still yields a string, so the caller's comparison against a hex digest fails and
    // shows the status number.
    return status == kStatusSuccess ? toHex(out) : "failed: " + std::to_string(status);
}

// Every call in the table runs while the array is built, in the listed order, because elements of
// a braced initializer are evaluated left to right. The calls on ready are therefore sequenced:
// the refused adds leave nothing added, and the checks after the loop rely on that.
TEST(CQvCryptoHMACWinTest, StatusesFollowTheTable) {
    const BYTE key[] = {'k'};
    const BYTE data[] = {'d'};
    // Holds 64 bytes, enough for the largest digest (SHA-512), though ready only writes 32.
    BYTE out[64] = {};
    // Starts at 99 so that reading 0 afterwards proves a failed call wrote zero rather than
    // leaving the value alone.
    DWORD length = 99;
    CQvCryptoHMACWin fresh;
    CQvCryptoHMACWin ready;
    ASSERT_EQ(ready.Initialize(CRYPTO_HMAC_SHA256, key, sizeof(key)), kStatusSuccess);
    struct Case {
        const char* name;
        DWORD status;
        DWORD expected;
    };
    const Case cases[] = {
        {"unknown id 4", CQvCryptoHMACWin().Initialize(4, key, sizeof(key)), kStatusNotSupported},
        {"unknown id 0", CQvCryptoHMACWin().Initialize(0, key, sizeof(key)), kStatusNotSupported},
        {"null key", CQvCryptoHMACWin().Initialize(CRYPTO_HMAC_SHA256, nullptr, 1), kStatusInvalidParameter},
        {"empty key", CQvCryptoHMACWin().Initialize(CRYPTO_HMAC_SHA256, key, 0), kStatusInvalidParameter},
        {"length without traits", fresh.GetHashLength(length), kStatusNoMemory},
        {"block length without provider", fresh.GetHashBlockLength(length), kStatusInvalidState},
        {"add without provider", fresh.AddToHash(data, sizeof(data)), kStatusInvalidState},
        {"calculate without provider", fresh.Calculate(data, sizeof(data), out), kStatusInvalidState},
        {"final with nothing added", ready.GetFinalHash(out), kStatusInvalidState},
        {"add null data with a length", ready.AddToHash(nullptr, 1), kStatusInvalidParameter},
        {"add data of length 0", ready.AddToHash(data, 0), kStatusInvalidParameter},
        {"calculate data of length 0", ready.Calculate(data, 0, out), kStatusInvalidParameter},
        {"calculate into nothing", ready.Calculate(data, sizeof(data), nullptr), kStatusInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.expected);
    }
    // Both failed length calls on fresh wrote into length. The final value is the one left by the
    // block-length call.
    EXPECT_EQ(length, 0u) << "a failed block length gives 0";
    EXPECT_EQ(fresh.GetAlgorithmId(), CRYPTO_HMAC_NONE);
    EXPECT_EQ(std::wstring(fresh.GetAlgorithmName()), L"");
    ASSERT_EQ(ready.AddToHash(data, sizeof(data)), kStatusSuccess);
    // A null output is refused. The next line shows that this refusal kept the byte added on the
    // line above.
    EXPECT_EQ(ready.GetFinalHash(nullptr), kStatusInvalidParameter);
    EXPECT_EQ(ready.GetFinalHash(out), kStatusSuccess) << "the refused final left the added data";
}

// For each algorithm, checks the id, the name, the digest and block lengths, and the HMAC of the
// published data.
TEST(CQvCryptoHMACWinTest, MatchesThePublishedVectors) {
    // RFC 4231, test cases 1 and 2.
    struct Case {
        const char* name;
        DWORD id;
        // A byte vector rather than text, because the key of test case 1 is twenty 0x0b bytes.
        std::vector<BYTE> key;
        std::string data;
        const wchar_t* algorithm;
        DWORD length;
        DWORD blockLength;
        const char* expected;
    };
    const Case cases[] = {
        {"1 sha256", CRYPTO_HMAC_SHA256, std::vector<BYTE>(20, 0x0b), "Hi There", L"SHA256", 32, 64,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2 sha256", CRYPTO_HMAC_SHA256, bytesOf("Jefe"), "what do ya want for nothing?", L"SHA256", 32, 64,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"1 sha384", CRYPTO_HMAC_SHA384, std::vector<BYTE>(20, 0x0b), "Hi There", L"SHA384", 48, 128,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"2 sha512", CRYPTO_HMAC_SHA512, bytesOf("Jefe"), "what do ya want for nothing?", L"SHA512", 64, 128,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQvCryptoHMACWin hmac;
        ASSERT_EQ(hmac.Initialize(c.id, c.key.data(), static_cast<DWORD>(c.key.size())), kStatusSuccess);
        EXPECT_EQ(hmac.GetAlgorithmId(), static_cast<CRYPTO_HMAC_ALG_ID>(c.id));
        EXPECT_EQ(std::wstring(hmac.GetAlgorithmName()), c.algorithm);
        DWORD length = 0;
        EXPECT_EQ(hmac.GetHashLength(length), kStatusSuccess);
        EXPECT_EQ(length, c.length);
        // length is reused, and the successful GetHashLength above has already overwritten it, so
        // this checks the block length alone: 64 for SHA-256 and 128 for SHA-384 and SHA-512.
        EXPECT_EQ(hmac.GetHashBlockLength(length), kStatusSuccess);
        EXPECT_EQ(length, c.blockLength);
        EXPECT_EQ(calculate(hmac, bytesOf(c.data)), c.expected);
    }
}

// One object is run through repeated Calculate calls, piecewise adds, a rejected second final,
// leftover data and a re-Initialize, with the same key and expected digests throughout.
TEST(CQvCryptoHMACWinTest, EachFinalHashLeavesTheKeyReady) {
    const std::vector<BYTE> key = bytesOf("key");
    CQvCryptoHMACWin hmac;
    ASSERT_EQ(hmac.Initialize(CRYPTO_HMAC_SHA256, key.data(), static_cast<DWORD>(key.size())),
              kStatusSuccess);
    // Python's hmac module, key "key".
    const std::string fox = "203d1e5cedd2d18f8c5a3beff0bd9c1ebcb97097dfcb288c46b00c9227fde2c0";
    const std::string nothing = "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0";
    EXPECT_EQ(calculate(hmac, bytesOf("The quick brown fox")), fox);
    // The same digest a second time shows that Calculate leaves the key in place and no data
    // behind.
    EXPECT_EQ(calculate(hmac, bytesOf("The quick brown fox")), fox) << "twice in a row";
    // The empty vector takes the null-pointer, length-0 path of calculate.
    EXPECT_EQ(calculate(hmac, {}), nothing) << "no data at all";

    // In pieces, with data left over from an unfinished hash before a Calculate.
    std::vector<BYTE> out(32);
    // The pieces are 10 + 9 = 19 bytes, exactly "The quick brown fox", so the finished hash must
    // equal fox.
    ASSERT_EQ(hmac.AddToHash(reinterpret_cast<const BYTE*>("The quick "), 10), kStatusSuccess);
    ASSERT_EQ(hmac.AddToHash(reinterpret_cast<const BYTE*>("brown fox"), 9), kStatusSuccess);
    ASSERT_EQ(hmac.GetFinalHash(out.data()), kStatusSuccess);
    EXPECT_EQ(toHex(out), fox);
    // After a final hash the object counts as having nothing added, as it did right after
    // Initialize.
    EXPECT_EQ(hmac.GetFinalHash(out.data()), kStatusInvalidState) << "the final hash reset the object";
    // These five bytes are left pending on purpose. The Calculate below must not include them.
    ASSERT_EQ(hmac.AddToHash(reinterpret_cast<const BYTE*>("stale"), 5), kStatusSuccess);
    EXPECT_EQ(calculate(hmac, bytesOf("The quick brown fox")), fox) << "Calculate starts afresh";

    // A second Initialize takes another algorithm and key.
    ASSERT_EQ(hmac.Initialize(CRYPTO_HMAC_SHA384, std::vector<BYTE>(20, 0x0b).data(), 20), kStatusSuccess);
    // calculate now sizes its buffer by the new 48-byte length. The expected digest is RFC 4231
    // case 1 under SHA-384, as in the vector test.
    EXPECT_EQ(
        calculate(hmac, bytesOf("Hi There")),
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6");
}

// Each case builds the object over a seam that fails one provider call. It then checks the
// returned status, which maps from the injected NTSTATUS, and the first report's level, file,
// function and text.
TEST(CQvCryptoHMACWinTest, ProviderFailuresAreReportedWithTheirStatus) {
    const BYTE key[] = {'k'};
    const BYTE data[] = {'d'};
    // Reports for CreateHash and GetProperty are expected from the shared base class's file, and
    // the others from the HMAC file.
    const std::wstring file = L"CQvCryptoHMACWin.cpp";
    const std::wstring base = L"CQvCryptoHashBaseWin.cpp";
    struct Case {
        const char* name;
        FailingCng::Call call;
        NTSTATUS status;
        DWORD expected;
        std::wstring file;
        std::wstring function;
        std::wstring text;
    };
    // The open report names the algorithm and has no status prefix. An unmapped NTSTATUS is
    // expected to come back, and be reported, as invalid state.
    const Case cases[] = {
        {"open", FailingCng::Call::Open, STATUS_NO_MEMORY, kStatusNoMemory, file,
         L"QvCryptoLib::CQvCryptoHMACWin::Initialize",
         L"Error trying to BCryptOpenAlgorithmProvider: SHA256"},
        {"create hash", FailingCng::Call::CreateHash, STATUS_INVALID_PARAMETER, kStatusInvalidParameter, base,
         L"QvCryptoLib::CQvCryptoHashBaseWin::CreateHashHandle",
         L"STATUS_INVALID_PARAMETER: Error trying to BCryptCreateHash"},
        {"hash data", FailingCng::Call::HashData, STATUS_INVALID_HANDLE, kStatusInvalidHandle, file,
         L"QvCryptoLib::CQvCryptoHMACWin::AddToHash", L"STATUS_INVALID_HANDLE: Error trying to encrypt data"},
        {"finish hash", FailingCng::Call::FinishHash, STATUS_UNSUCCESSFUL, kStatusUnsuccessful, file,
         L"QvCryptoLib::CQvCryptoHMACWin::GetFinalHash",
         L"STATUS_UNSUCCESSFUL: Error trying to BCryptFinishHash"},
        {"property", FailingCng::Call::GetProperty, STATUS_NOT_SUPPORTED, kStatusNotSupported, base,
         L"QvCryptoLib::CQvCryptoHashBaseWin::GetProperty",
         L"STATUS_NOT_SUPPORTED: Error trying to BCryptGetProperty :: HashBlockLength"},
        {"unmapped status", FailingCng::Call::HashData, static_cast<NTSTATUS>(0xC0000034u),
         kStatusInvalidState, file, L"QvCryptoLib::CQvCryptoHMACWin::AddToHash",
         L"STATUS_INVALID_STATE: Error trying to encrypt data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture is made for each case, before the object, so reports from Initialize
        // onward are collected.
        ReportCapture capture;
        CQvCryptoHMACWin hmac(std::make_shared<FailingCng>(c.call, c.status));
        DWORD status = hmac.Initialize(CRYPTO_HMAC_SHA256, key, sizeof(key));
        // Initialize may already fail (as for open), and then its status is the one checked.
        // Otherwise the failing call is reached through GetHashBlockLength for the property case
        // and through Calculate for the rest.
        if (status == kStatusSuccess) {
            DWORD blockLength = 7;
            status = c.call == FailingCng::Call::GetProperty
                         ? hmac.GetHashBlockLength(blockLength)
                         : hmac.Calculate(data, sizeof(data), std::vector<BYTE>(32).data());
        }
        EXPECT_EQ(status, c.expected);
        const auto reports = capture.reports();
        ASSERT_FALSE(reports.empty());
        // Error reports carry level 2, while the PBKDF2 iteration warning carries 1.
        EXPECT_EQ(reports.front().first, 2u);
        // PrintToString puts the whole report in the failure message when it does not match.
        EXPECT_TRUE(ReportCapture::matches(reports.front().second, c.file, c.function, c.text))
            << testing::PrintToString(reports.front().second);
    }
}

// The first final runs before the capture exists, so exactly one report, from the second call,
// shows that each refused final is reported on its own.
TEST(CQvCryptoHMACWinTest, AFinalHashOfNothingIsReported) {
    CQvCryptoHMACWin hmac;
    BYTE out[32];
    EXPECT_EQ(hmac.GetFinalHash(out), kStatusInvalidState);
    ReportCapture capture;
    EXPECT_EQ(hmac.GetFinalHash(out), kStatusInvalidState);
    ASSERT_EQ(capture.reports().size(), 1u);
    EXPECT_TRUE(ReportCapture::matches(capture.reports()[0].second, L"CQvCryptoHMACWin.cpp",
                                       L"QvCryptoLib::CQvCryptoHMACWin::GetFinalHash",
                                       L"STATUS_INVALID_STATE: No data was added to hash"));
}

} // namespace
