/*
 * Checks the Windows random source against a provider wrapper that counts calls and can be made to
 * fail them. A null buffer is refused before any provider opens. One open provider serves repeated
 * calls until Close or destruction, a failed open is reported and tried again on the next call,
 * and a failed generation comes back as its mapped status code. Reports go to a recording sink
 * that SetUp installs and TearDown removes. The last test checks the table that maps provider
 * statuses to DWORD codes and their names.
 */
#include "foundation/CQvCryptoRandomWin.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace QvCryptoLib;

// Counts the provider calls and forwards them to the platform; fails the
// next opens or generations on request, which the kernel source never does.
class CountingCngAPI : public CngAPI {
public:
    // Counts every attempt, including the ones it fails, so a test can see that a failed open is
    // tried again on the next call.
    NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR id, LPCWSTR implementation,
                                         ULONG flags) override {
        ++opens;
        // Each pending failure is used up by one open, so failOpens = 1 fails only the first
        // attempt and lets the retry reach the platform.
        if (failOpens > 0) {
            --failOpens;
            return STATUS_NO_MEMORY;
        }
        return CngAPI::BCryptOpenAlgorithmProvider(algorithm, id, implementation, flags);
    }
    NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG size, ULONG flags) override {
        // Recorded before the failure check, so the size the caller asked for is visible even when
        // generation is made to fail.
        lastSize = size;
        if (failGenerate) {
            return STATUS_ACCESS_DENIED_FOR_TEST;
        }
        return CngAPI::BCryptGenRandom(algorithm, buffer, size, flags);
    }
    NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) override {
        // Keeps the platform's status for each close, so a test can count closes and check that
        // each one succeeded.
        const NTSTATUS status = CngAPI::BCryptCloseAlgorithmProvider(algorithm, flags);
        closeResults.push_back(status);
        return status;
    }

    // Returned when failGenerate is set; the status table at the end of this file maps this value
    // to STATUS_INVALID_STATE.
    static constexpr NTSTATUS STATUS_ACCESS_DENIED_FOR_TEST = static_cast<NTSTATUS>(0xC0000022u);
    int opens = 0;
    int failOpens = 0;
    bool failGenerate = false;
    ULONG lastSize = 0;
    std::vector<NTSTATUS> closeResults;
};

class RecordingSink : public IReportSink {
public:
    // Takes the lock before appending, so reports that arrive together do not race on the vector.
    void Report(DWORD level, const wchar_t* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(level, text);
    }
    std::mutex mutex;
    std::vector<std::pair<DWORD, std::wstring>> reports;
};

class CQvCryptoRandomWinTest : public ::testing::Test {
protected:
    void SetUp() override { SetReportSink(&m_sink); }
    void TearDown() override { SetReportSink(nullptr); }
    // True when any level-2 report contains text as a substring; reports at other levels never
    // match.
    bool reported(const std::wstring& text) {
        for (const auto& [level, line] : m_sink.reports) {
            if (level == 2 && line.find(text) != std::wstring::npos) {
                return true;
            }
        }
        return false;
    }
    RecordingSink m_sink;
};

// 0x8000000A is the code the table below names STATUS_INVALID_PARAMETER. The report must carry
// both a source-file prefix and the method-qualified message.
TEST_F(CQvCryptoRandomWinTest, NullBufferFailsWithoutOpening) {
    auto cng = std::make_shared<CountingCngAPI>();
    CQvCryptoRandomWin random(64, cng);
    EXPECT_EQ(random.GetRandomBytes(nullptr), 0x8000000Au);
    EXPECT_EQ(cng->opens, 0);
    EXPECT_TRUE(reported(L"[CQvCryptoRandomWin.cpp:("));
    EXPECT_TRUE(
        reported(L"[QvCryptoLib::CQvCryptoRandomWin::GetRandomBytes] STATUS_INVALID_PARAMETER: Wrong input "
                 L"params for GetRandomBytes()"));
}

// Both calls run in the inner scope, so the destructor has already closed the provider when the
// counts are checked: one open, one close, 64 bytes asked for.
TEST_F(CQvCryptoRandomWinTest, TwoCallsOpenOnceAndDiffer) {
    auto cng = std::make_shared<CountingCngAPI>();
    std::array<BYTE, 64> first{};
    std::array<BYTE, 64> second{};
    {
        CQvCryptoRandomWin random(64, cng);
        ASSERT_EQ(random.GetRandomBytes(first.data()), 0u);
        ASSERT_EQ(random.GetRandomBytes(second.data()), 0u);
    }
    EXPECT_EQ(cng->opens, 1);
    EXPECT_EQ(cng->lastSize, 64u);
    // Two 64-byte draws from a working provider are expected to differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(cng->closeResults, std::vector<NTSTATUS>{STATUS_SUCCESS}) << "the destructor closed it once";
}

TEST_F(CQvCryptoRandomWinTest, CallerGivesTheByteCount) {
    auto cng = std::make_shared<CountingCngAPI>();
    // Guard bytes around the two asked for stay untouched.
    std::array<BYTE, 6> buffer{0xAA, 0xAA, 0, 0, 0xAA, 0xAA};
    // The byte count comes from the constructor, not from the buffer: with 2, only buffer[2] and
    // buffer[3] may change.
    CQvCryptoRandomWin random(2, cng);
    ASSERT_EQ(random.GetRandomBytes(buffer.data() + 2), 0u);
    EXPECT_EQ(cng->lastSize, 2u);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[1], 0xAA);
    EXPECT_EQ(buffer[4], 0xAA);
    EXPECT_EQ(buffer[5], 0xAA);
}

// Two Close calls and the end of scope still give one close. The second block opens, closes,
// reopens on the next draw and is closed by the destructor, so the totals are 3 opens and 3
// successful closes.
TEST_F(CQvCryptoRandomWinTest, ExplicitCloseThenDestructorClosesOnce) {
    auto cng = std::make_shared<CountingCngAPI>();
    std::array<BYTE, 64> buffer{};
    {
        CQvCryptoRandomWin random(64, cng);
        ASSERT_EQ(random.GetRandomBytes(buffer.data()), 0u);
        random.Close();
        random.Close();
    }
    EXPECT_EQ(cng->closeResults, std::vector<NTSTATUS>{STATUS_SUCCESS});
    {
        CQvCryptoRandomWin random(64, cng);
        ASSERT_EQ(random.GetRandomBytes(buffer.data()), 0u);
        random.Close();
        ASSERT_EQ(random.GetRandomBytes(buffer.data()), 0u) << "a closed source opens again";
    }
    EXPECT_EQ(cng->opens, 3);
    EXPECT_EQ(cng->closeResults, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS}));
}

TEST_F(CQvCryptoRandomWinTest, FailedOpenIsReportedAndRetried) {
    auto cng = std::make_shared<CountingCngAPI>();
    cng->failOpens = 1;
    std::array<BYTE, 64> buffer{};
    CQvCryptoRandomWin random(64, cng);
    // STATUS_NO_MEMORY from the failed open maps to 0x8000000B. Two reports follow, one from the
    // provider open and one from the default initialization.
    EXPECT_EQ(random.GetRandomBytes(buffer.data()), 0x8000000Bu);
    EXPECT_TRUE(reported(L"[QvCryptoLib::CQvCryptoRandomWin::Initialize] STATUS_NO_MEMORY: Error trying to "
                         L"Initialize BCryptOpenAlgorithmProvider"));
    EXPECT_TRUE(reported(L"STATUS_NO_MEMORY: Error trying to Initialize default CQvCryptoRandomWin"));
    // The failure was used up, so this call opens again and succeeds, which brings opens to 2.
    EXPECT_EQ(random.GetRandomBytes(buffer.data()), 0u);
    EXPECT_EQ(cng->opens, 2);
}

TEST_F(CQvCryptoRandomWinTest, FailedGenerationGivesItsStatus) {
    auto cng = std::make_shared<CountingCngAPI>();
    cng->failGenerate = true;
    std::array<BYTE, 64> buffer{};
    CQvCryptoRandomWin random(64, cng);
    // The access-denied status from generation maps to 0x8000000D, which the report names
    // STATUS_INVALID_STATE.
    EXPECT_EQ(random.GetRandomBytes(buffer.data()), 0x8000000Du);
    EXPECT_TRUE(reported(L"STATUS_INVALID_STATE: Error trying to BCryptGenRandom"));
}

TEST_F(CQvCryptoRandomWinTest, ReportsWithoutSinkGoNowhere) {
    // Removes the sink that SetUp installed. The null-buffer failure must still return its code
    // while m_sink receives nothing.
    SetReportSink(nullptr);
    CQvCryptoRandomWin random;
    EXPECT_EQ(random.GetRandomBytes(nullptr), 0x8000000Au);
    EXPECT_TRUE(m_sink.reports.empty());
}

// Known NTSTATUS values map one to one onto codes counting up from 0x80000001. The two statuses
// given only by number, access denied and pending, both fall to 0x8000000D. Any code outside the
// table, including 0x8000000E and 0x80000000, is named STATUS_UNKNOWN.
TEST(CQvCryptoStatusTest, NamesAndMappingFollowTheTable) {
    struct Case {
        NTSTATUS ntStatus;
        DWORD status;
        const wchar_t* name;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 0, L"STATUS_SUCCESS"},
        {STATUS_NOT_SUPPORTED, 0x80000001u, L"STATUS_NOT_SUPPORTED"},
        {STATUS_UNSUCCESSFUL, 0x80000002u, L"STATUS_UNSUCCESSFUL"},
        {STATUS_HMAC_NOT_SUPPORTED, 0x80000003u, L"STATUS_HMAC_NOT_SUPPORTED"},
        {STATUS_BUFFER_TOO_SMALL, 0x80000004u, L"STATUS_BUFFER_TOO_SMALL"},
        {STATUS_NOT_IMPLEMENTED, 0x80000005u, L"STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_BUFFER_SIZE, 0x80000006u, L"STATUS_INVALID_BUFFER_SIZE"},
        {STATUS_AUTH_TAG_MISMATCH, 0x80000007u, L"STATUS_AUTH_TAG_MISMATCH"},
        {STATUS_DATA_ERROR, 0x80000008u, L"STATUS_DATA_ERROR"},
        {STATUS_INVALID_HANDLE, 0x80000009u, L"STATUS_INVALID_HANDLE"},
        {STATUS_INVALID_PARAMETER, 0x8000000Au, L"STATUS_INVALID_PARAMETER"},
        {STATUS_NO_MEMORY, 0x8000000Bu, L"STATUS_NO_MEMORY"},
        {STATUS_NOT_FOUND, 0x8000000Cu, L"STATUS_NOT_FOUND"},
        {static_cast<NTSTATUS>(0xC0000022u) /* access denied */, 0x8000000Du, L"STATUS_INVALID_STATE"},
        {static_cast<NTSTATUS>(0x00000103u) /* pending */, 0x8000000Du, L"STATUS_INVALID_STATE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(CWinError(c.ntStatus).GetStatus(), c.status);
        EXPECT_STREQ(StatusToString(c.status), c.name);
    }
    for (const DWORD unknown : {0x8000000Eu, 0x80000000u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(unknown);
        EXPECT_STREQ(StatusToString(unknown), L"STATUS_UNKNOWN");
    }
}

} // namespace
