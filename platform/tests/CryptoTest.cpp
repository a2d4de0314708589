// The random-number provider entries.
#include "win32/Crypto.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Kernel.h"

namespace {

TEST(CryptoTest, OpenGenerateCloseOnce) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, L"rng", nullptr, 0), STATUS_SUCCESS);
    ASSERT_NE(provider, nullptr);
    std::vector<UCHAR> first(4096, 0);
    std::vector<UCHAR> second(4096, 0);
    EXPECT_EQ(BCryptGenRandom(provider, first.data(), static_cast<ULONG>(first.size()), 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(provider, second.data(), static_cast<ULONG>(second.size()), 0), STATUS_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<UCHAR>(first.size(), 0));
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(provider, first.data(), 1, 0), STATUS_INVALID_HANDLE) << "closed";
}

TEST(CryptoTest, BadArgumentsGiveTheirStatus) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    UCHAR byte = 0;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct Case {
        const char* name;
        NTSTATUS status;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"null out handle", BCryptOpenAlgorithmProvider(nullptr, L"RNG", nullptr, 0),
         STATUS_INVALID_PARAMETER},
        {"null algorithm", BCryptOpenAlgorithmProvider(&provider, nullptr, nullptr, 0),
         STATUS_INVALID_PARAMETER},
        {"other algorithm", BCryptOpenAlgorithmProvider(&provider, L"SHA256", nullptr, 0), STATUS_NOT_FOUND},
        {"implementation", BCryptOpenAlgorithmProvider(&provider, L"RNG", L"Other", 0), STATUS_NOT_FOUND},
        {"open flags", BCryptOpenAlgorithmProvider(&provider, L"RNG", nullptr, 8), STATUS_INVALID_PARAMETER},
        {"null handle", BCryptGenRandom(nullptr, &byte, 1, 0), STATUS_INVALID_HANDLE},
        {"an event handle", BCryptGenRandom(event, &byte, 1, 0), STATUS_INVALID_HANDLE},
        {"null buffer", BCryptGenRandom(nullptr, nullptr, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
         STATUS_INVALID_PARAMETER},
        {"system source", BCryptGenRandom(nullptr, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
         STATUS_SUCCESS},
        {"close an event", BCryptCloseAlgorithmProvider(event, 0), STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.expected);
    }
    EXPECT_EQ(provider, nullptr) << "failed opens write no handle";
    EXPECT_TRUE(CloseHandle(event)) << "closing it as a provider left the event open";
}

} // namespace
