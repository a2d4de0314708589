// The cryptography providers: random numbers, HMAC over SHA-2 against the
// published vectors of RFC 4231, PBKDF2 against RFC 7914, and handles that
// are closed, stale or of another kind.
#include "win32/Crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Kernel.h"

namespace {

// Reads two hex digits per byte and ignores an odd trailing digit; for example, "0a0b" gives
// {0x0a, 0x0b}. std::stoul throws on a non-hex pair.
std::vector<UCHAR> fromHex(const std::string& hex) {
    std::vector<UCHAR> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<UCHAR>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One byte per character, with no terminator, so "Jefe" gives four bytes.
std::vector<UCHAR> bytesOf(const std::string& text) {
    return std::vector<UCHAR>(text.begin(), text.end());
}

std::vector<UCHAR> repeated(UCHAR byte, size_t count) {
    return std::vector<UCHAR>(count, byte);
}

// Lower case, high nibble first: 0xa5 gives "a5". The expected strings are written in lower case,
// so the comparison depends on this.
std::string toHex(const std::vector<UCHAR>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (UCHAR b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// An HMAC provider that the test closes at its end.
class Provider {
public:
    // Opens the algorithm as an HMAC provider. If the open fails, the failure is recorded and the
    // handle stays null, which close then skips.
    explicit Provider(const wchar_t* algorithm) {
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&m_handle, algorithm, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
                  STATUS_SUCCESS);
    }
    ~Provider() { close(); }
    // Nulls the handle after closing, so the destructor does not close a provider that was already
    // closed explicitly. A second close would report STATUS_INVALID_HANDLE.
    void close() {
        if (m_handle != nullptr) {
            EXPECT_EQ(BCryptCloseAlgorithmProvider(m_handle, 0), STATUS_SUCCESS);
            m_handle = nullptr;
        }
    }
    BCRYPT_ALG_HANDLE get() const { return m_handle; }

private:
    BCRYPT_ALG_HANDLE m_handle = nullptr;
};

// The HMAC of `data` under `key`, fed in two pieces; empty on any failure.
std::vector<UCHAR> hmac(BCRYPT_ALG_HANDLE provider, std::vector<UCHAR> key, std::vector<UCHAR> data) {
    DWORD length = 0;
    ULONG size = 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&length), sizeof(length),
                          &size, 0) != STATUS_SUCCESS ||
        BCryptCreateHash(provider, &hash, nullptr, 0, key.empty() ? nullptr : key.data(),
                         static_cast<ULONG>(key.size()), 0) != STATUS_SUCCESS) {
        return {};
    }
    std::vector<UCHAR> out(length);
    // Splits the data so the test also shows that feeding it in pieces gives the same digest. A
    // 50-byte input goes in as 25 + 25, and an odd 55 bytes as 27 + 28.
    const ULONG half = static_cast<ULONG>(data.size() / 2);
    const bool done = BCryptHashData(hash, data.data(), half, 0) == STATUS_SUCCESS &&
                      BCryptHashData(hash, data.data() + half, static_cast<ULONG>(data.size()) - half, 0) ==
                          STATUS_SUCCESS &&
                      BCryptFinishHash(hash, out.data(), length, 0) == STATUS_SUCCESS;
    // Destroys the hash whether or not feeding it succeeded.
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    return done ? out : std::vector<UCHAR>{};
}

// Algorithm names are matched without regard to case, so "rng" opens the random provider. Two
// 4096-byte draws must differ from each other and from all zeros.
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
    // A second close finds the handle stale. It reports STATUS_INVALID_HANDLE and also sets the
    // last error.
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(provider, first.data(), 1, 0), STATUS_INVALID_HANDLE) << "closed";
}

// Each status is taken while the array is built, so every call runs once, in order, before the
// loop checks it.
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
        {"other algorithm",
         BCryptOpenAlgorithmProvider(&provider, L"MD5", nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
         STATUS_NOT_FOUND},
        {"a plain hash", BCryptOpenAlgorithmProvider(&provider, L"SHA256", nullptr, 0), STATUS_NOT_SUPPORTED},
        {"random numbers as an HMAC",
         BCryptOpenAlgorithmProvider(&provider, L"RNG", nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
         STATUS_NOT_FOUND},
        {"implementation", BCryptOpenAlgorithmProvider(&provider, L"RNG", L"Other", 0), STATUS_NOT_FOUND},
        {"open flags", BCryptOpenAlgorithmProvider(&provider, L"RNG", nullptr, 4), STATUS_INVALID_PARAMETER},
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
    // None of the refused opens wrote to provider.
    EXPECT_EQ(provider, nullptr) << "failed opens write no handle";
    EXPECT_TRUE(CloseHandle(event)) << "closing it as a provider left the event open";
}

TEST(CryptoTest, HmacMatchesThePublishedVectors) {
    // RFC 4231, test cases 1 to 4, 6 and 7 (case 5 truncates its output).
    const std::vector<UCHAR> longKey = repeated(0xaa, 131);
    const std::string longData =
        "This is a test using a larger than block-size key and a larger than block-size "
        "data. The key needs to be hashed before being used by the HMAC algorithm.";
    struct Case {
        const char* name;
        const wchar_t* algorithm;
        std::vector<UCHAR> key;
        std::vector<UCHAR> data;
        const char* expected;
    };
    // Keys longer than the block (131 bytes, against a block of 64 or 128) must be hashed before
    // use. Each case opens a provider of its own.
    const Case cases[] = {
        {"1 sha256", L"SHA256", repeated(0x0b, 20), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"1 sha384", L"SHA384", repeated(0x0b, 20), bytesOf("Hi There"),
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"1 sha512", L"sha512", repeated(0x0b, 20), bytesOf("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {"2 sha256", L"SHA256", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"2 sha384", L"SHA384", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"2 sha512", L"SHA512", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {"3 sha256", L"SHA256", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4 sha384", L"SHA384", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         repeated(0xcd, 50),
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        {"6 sha256", L"SHA256", longKey, bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"6 sha512", L"SHA512", longKey, bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
        {"7 sha384", L"SHA384", longKey, bytesOf(longData),
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
        {"7 sha512", L"SHA512", longKey, bytesOf(longData),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
         "134676fb6de0446065c97440fa8c6a58"},
        // Python's hmac module: an empty key over no data.
        {"empty key and data",
         L"SHA256",
         {},
         {},
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Provider provider(c.algorithm);
        EXPECT_EQ(toHex(hmac(provider.get(), c.key, c.data)), c.expected);
    }
}

// Queries both properties on the provider and on a hash made from it. Both give the block and
// digest lengths: 64/32, 128/48 and 128/64 bytes.
TEST(CryptoTest, PropertiesGiveTheDigestsLengths) {
    struct Case {
        const wchar_t* algorithm;
        DWORD block;
        DWORD digest;
    };
    const Case cases[] = {{L"SHA256", 64, 32}, {L"SHA384", 128, 48}, {L"SHA512", 128, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.algorithm)));
        Provider provider(c.algorithm);
        BCRYPT_HASH_HANDLE hash = nullptr;
        ASSERT_EQ(BCryptCreateHash(provider.get(), &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
        for (BCRYPT_HANDLE object :
             {static_cast<BCRYPT_HANDLE>(provider.get()), static_cast<BCRYPT_HANDLE>(hash)}) {
            DWORD value = 0;
            ULONG size = 0;
            EXPECT_EQ(BCryptGetProperty(object, L"HashBlockLength", reinterpret_cast<UCHAR*>(&value),
                                        sizeof(value), &size, 0),
                      STATUS_SUCCESS);
            EXPECT_EQ(value, c.block);
            EXPECT_EQ(size, sizeof(DWORD));
            EXPECT_EQ(BCryptGetProperty(object, BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&value),
                                        sizeof(value), &size, 0),
                      STATUS_SUCCESS);
            EXPECT_EQ(value, c.digest);
        }
        EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    }

    Provider provider(L"SHA256");
    DWORD value = 7;
    ULONG size = 0;
    UCHAR small[3] = {};
    struct Failure {
        const char* name;
        NTSTATUS status;
        NTSTATUS expected;
    };
    // A null buffer with length 0 is a size query: it succeeds and sets size to 4. A 3-byte buffer
    // is too small, and an unknown property, a null size pointer or nonzero flags are refused.
    const Failure failures[] = {
        {"size only", BCryptGetProperty(provider.get(), BCRYPT_HASH_BLOCK_LENGTH, nullptr, 0, &size, 0),
         STATUS_SUCCESS},
        {"small buffer",
         BCryptGetProperty(provider.get(), BCRYPT_HASH_BLOCK_LENGTH, small, sizeof(small), &size, 0),
         STATUS_BUFFER_TOO_SMALL},
        {"other property",
         BCryptGetProperty(provider.get(), L"ObjectLength", reinterpret_cast<UCHAR*>(&value), 4, &size, 0),
         STATUS_NOT_SUPPORTED},
        {"no result size",
         BCryptGetProperty(provider.get(), BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&value), 4, nullptr,
                           0),
         STATUS_INVALID_PARAMETER},
        {"flags",
         BCryptGetProperty(provider.get(), BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&value), 4, &size, 1),
         STATUS_INVALID_PARAMETER},
        {"null handle",
         BCryptGetProperty(nullptr, BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&value), 4, &size, 0),
         STATUS_INVALID_HANDLE},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.status, f.expected);
    }
    // The size query left size at 4. No refused call wrote the value or the small buffer.
    EXPECT_EQ(size, sizeof(DWORD));
    EXPECT_EQ(value, 7u) << "failed calls write no value";
    EXPECT_EQ(small[0], 0);
}

TEST(CryptoTest, FinishedHashTakesNothingMore) {
    Provider provider(L"SHA256");
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR key[] = {'k'};
    // The hash copies the key, so changing key afterwards does not alter the digest.
    ASSERT_EQ(BCryptCreateHash(provider.get(), &hash, nullptr, 0, key, sizeof(key), 0), STATUS_SUCCESS);
    key[0] = 'x'; // the hash keeps its own copy of the key
    UCHAR data[] = {'d'};
    std::vector<UCHAR> out(32, 0xee);
    EXPECT_EQ(BCryptHashData(hash, data, sizeof(data), 0), STATUS_SUCCESS);
    // A null buffer is accepted only with length 0.
    EXPECT_EQ(BCryptHashData(hash, nullptr, 0, 0), STATUS_SUCCESS) << "nothing to add";
    EXPECT_EQ(BCryptHashData(hash, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
    // The output length must equal the digest length, 32 bytes for SHA256, not merely be at least
    // that.
    EXPECT_EQ(BCryptFinishHash(hash, out.data(), 31, 0), STATUS_INVALID_PARAMETER) << "not the hash length";
    EXPECT_EQ(BCryptFinishHash(hash, nullptr, 32, 0), STATUS_INVALID_PARAMETER);
    provider.close(); // the hash outlives its provider
    // The hash keeps working after its provider is closed.
    ASSERT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_SUCCESS) << "the refused calls left it open";
    // Python's hmac module: key "k", data "d".
    EXPECT_EQ(toHex(out), "e7ea21c3bcb63a4da3ad78503168d36bdca0be622382ea60a108fad4e4966679");
    // A finished hash refuses more data and a second finish, but it must still be destroyed,
    // exactly once.
    EXPECT_EQ(BCryptHashData(hash, data, sizeof(data), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(hash, data, sizeof(data), 0), STATUS_INVALID_HANDLE) << "destroyed";
}

// A handle of the wrong kind is refused as STATUS_INVALID_HANDLE, and so are a closed provider and
// a value no call returned. Afterwards each valid handle still works.
TEST(CryptoTest, HandlesOfAnotherKindAreRefusedAndKept) {
    BCRYPT_ALG_HANDLE rng = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, L"RNG", nullptr, 0), STATUS_SUCCESS);
    Provider provider(L"SHA512");
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(provider.get(), &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    BCRYPT_ALG_HANDLE closed = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&closed, L"SHA256", nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_SUCCESS);
    ASSERT_EQ(BCryptCloseAlgorithmProvider(closed, 0), STATUS_SUCCESS);
    // A made-up value that was not obtained from any open or create call.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777000000000104ull));

    UCHAR byte = 0;
    UCHAR key[32] = {};
    BCRYPT_HASH_HANDLE made = nullptr;
    struct Case {
        const char* name;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"hash from random numbers", BCryptCreateHash(rng, &made, nullptr, 0, nullptr, 0, 0)},
        {"hash from a hash", BCryptCreateHash(hash, &made, nullptr, 0, nullptr, 0, 0)},
        {"hash from a closed provider", BCryptCreateHash(closed, &made, nullptr, 0, nullptr, 0, 0)},
        {"hash from a bogus handle", BCryptCreateHash(bogus, &made, nullptr, 0, nullptr, 0, 0)},
        {"random numbers from an HMAC", BCryptGenRandom(provider.get(), &byte, 1, 0)},
        {"data into a provider", BCryptHashData(provider.get(), &byte, 1, 0)},
        {"data into an event", BCryptHashData(event, &byte, 1, 0)},
        {"data into a bogus handle", BCryptHashData(bogus, &byte, 1, 0)},
        {"close a hash as a provider", BCryptCloseAlgorithmProvider(hash, 0)},
        {"destroy a provider as a hash", BCryptDestroyHash(provider.get())},
        {"destroy an event", BCryptDestroyHash(event)},
        {"key from random numbers", BCryptDeriveKeyPBKDF2(rng, key, 1, key, 1, 1, key, 32, 0)},
        {"key from a hash", BCryptDeriveKeyPBKDF2(hash, key, 1, key, 1, 1, key, 32, 0)},
        {"key from a closed provider", BCryptDeriveKeyPBKDF2(closed, key, 1, key, 1, 1, key, 32, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, STATUS_INVALID_HANDLE);
    }
    // No refused create wrote a hash handle.
    EXPECT_EQ(made, nullptr);
    ULONG size = 0;
    EXPECT_EQ(BCryptGetProperty(rng, BCRYPT_HASH_LENGTH, key, 4, &size, 0), STATUS_INVALID_HANDLE)
        << "property of random numbers";

    // Every handle refused above is still what it was.
    std::vector<UCHAR> out(64);
    // The SHA512 hash takes 64 bytes, showing the refused calls left it open.
    EXPECT_EQ(BCryptFinishHash(hash, out.data(), 64, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(rng, &byte, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_SUCCESS);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(CryptoTest, Pbkdf2MatchesThePublishedVectors) {
    struct Case {
        const char* name;
        const wchar_t* algorithm;
        std::string password;
        std::vector<UCHAR> salt;
        ULONGLONG iterations;
        size_t length;
        const char* expected;
    };
    // A 64-byte key from SHA256 spans two 32-byte blocks. The 16-byte SHA512 key uses only part of
    // one block.
    const Case cases[] = {
        // RFC 7914, section 11.
        {"rfc 7914 c=1", L"SHA256", "passwd", bytesOf("salt"), 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef31"
         "7c71b845b1e30bd509112041d3a19783"},
        {"rfc 7914 c=80000", L"SHA256", "Password", bytesOf("NaCl"), 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b317"
         "6a272bdebba1d078478f62b397f33c8d"},
        // Python's hashlib: a 12-byte salt, which SP 800-132 minimums would refuse.
        {"12-byte salt", L"SHA256", "1700000000", fromHex("0102030405060708090a0b0c"), 10000, 32,
         "915a4c6bd8cb7db418258d4d519f2121fa79ee9a21db824bd096b3d83b4b4fca"},
        {"empty password and salt", L"SHA512", "", {}, 1, 16, "6df466483b32f8222060c909a15d1e4c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Provider provider(c.algorithm);
        std::vector<UCHAR> password = bytesOf(c.password);
        std::vector<UCHAR> salt = c.salt;
        std::vector<UCHAR> key(c.length);
        // An empty password or salt is passed as null with length 0, which is accepted. A null
        // pointer with a nonzero length is refused.
        EXPECT_EQ(BCryptDeriveKeyPBKDF2(provider.get(), password.empty() ? nullptr : password.data(),
                                        static_cast<ULONG>(password.size()),
                                        salt.empty() ? nullptr : salt.data(), static_cast<ULONG>(salt.size()),
                                        c.iterations, key.data(), static_cast<ULONG>(key.size()), 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(toHex(key), c.expected);
    }
}

// Each refusal reports STATUS_INVALID_PARAMETER and leaves the 0xee fill in key untouched. The
// cases are zero iterations, a null or empty output, a null password or salt with length 1, and
// nonzero flags.
TEST(CryptoTest, Pbkdf2RefusesWhatCannotBeDerived) {
    Provider provider(L"SHA256");
    UCHAR password[] = {'p'};
    UCHAR salt[] = {'s'};
    std::vector<UCHAR> key(32, 0xee);
    struct Case {
        const char* name;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no rounds", BCryptDeriveKeyPBKDF2(provider.get(), password, 1, salt, 1, 0, key.data(), 32, 0)},
        {"no output", BCryptDeriveKeyPBKDF2(provider.get(), password, 1, salt, 1, 1, nullptr, 32, 0)},
        {"empty output", BCryptDeriveKeyPBKDF2(provider.get(), password, 1, salt, 1, 1, key.data(), 0, 0)},
        {"null password", BCryptDeriveKeyPBKDF2(provider.get(), nullptr, 1, salt, 1, 1, key.data(), 32, 0)},
        {"null salt", BCryptDeriveKeyPBKDF2(provider.get(), password, 1, nullptr, 1, 1, key.data(), 32, 0)},
        {"flags", BCryptDeriveKeyPBKDF2(provider.get(), password, 1, salt, 1, 1, key.data(), 32, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(key, std::vector<UCHAR>(32, 0xee)) << "refused calls write nothing";
}

} // namespace
