/*
 * Tests a registry key wrapper that stores every value as a REG_BINARY record: a 32-byte header (a
 * 4-byte magic, then little-endian version, payload length and original type, then a 16-byte MD5
 * digest of the whole record taken with the digest field zeroed), followed by the scrambled
 * payload. Each test writes through m_key and reads or forges the raw bytes through m_plain, a
 * plain key open on the same path, one per test, under HKEY_LOCAL_MACHINE. le32, putLe32 and
 * reseal let a forged record carry a valid digest, so header checks are tested apart from the
 * digest check. A refused read returns ERROR_INVALID_DATA and leaves the output as it was.
 */
#include "foundation/CObfuscatedRegKey.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/MD5.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Halvard::CObfuscatedRegKey;
using Halvard::CRegKey;

using Bytes = std::vector<uint8_t>;

// Little-endian: bytes 2a 00 00 00 at the offset give 42.
uint32_t le32(const Bytes& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// The reverse of le32, lowest byte first: 5 at offset 8 becomes 05 00 00 00.
void putLe32(Bytes& bytes, size_t offset, uint32_t value) {
    for (size_t n = 0; n < 4; ++n) {
        bytes[offset + n] = static_cast<uint8_t>(value >> (8 * n));
    }
}

// Recomputes the digest the way a writer does: over all bytes, digest field zeroed.
void reseal(Bytes& value) {
    // The digest cannot cover itself, so bytes 16 to 31 are zeroed before hashing and then filled
    // with the result. A failed ASSERT here leaves only this helper, not the calling test.
    std::memset(value.data() + 16, 0, 16);
    uint8_t digest[16];
    ASSERT_EQ(Halvard::CalculateMD5(value.data(), value.size(), digest, sizeof(digest)), 0);
    std::memcpy(value.data() + 16, digest, sizeof(digest));
}

// Scrambled values are written through a CObfuscatedRegKey and inspected or
// forged through a plain key on the same registry key of the run's store.
class CObfuscatedRegKeyTest : public ::testing::Test {
protected:
    // The test name in the path gives each test its own key. The plain key creates the key first,
    // so that m_key.Open finds it.
    void SetUp() override {
        m_path = std::wstring(L"SOFTWARE\\TessarilTests\\Scrambled\\") +
                 Platform::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(m_plain.Create(HKEY_LOCAL_MACHINE, m_path.c_str()), 0u);
        ASSERT_EQ(m_key.Open(HKEY_LOCAL_MACHINE, m_path.c_str()), 0u);
    }

    // Both handles are closed before the tree is deleted.
    void TearDown() override {
        m_key.Close();
        m_plain.Close();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str());
    }

    // Queries twice: first without a buffer to learn the size, then into a buffer of that size. It
    // uses EXPECT rather than ASSERT because it returns a value.
    Bytes stored(const wchar_t* name, DWORD* type = nullptr) {
        DWORD storedType = REG_NONE;
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(m_plain.GetHandle(), name, nullptr, &storedType, nullptr, &size), 0);
        Bytes bytes(size);
        EXPECT_EQ(RegQueryValueExW(m_plain.GetHandle(), name, nullptr, &storedType, bytes.data(), &size), 0);
        if (type != nullptr) {
            *type = storedType;
        }
        return bytes;
    }

    // Writes the bytes exactly as given, with the given type, past the scrambling.
    void store(const wchar_t* name, DWORD type, const Bytes& bytes) {
        ASSERT_EQ(RegSetValueExW(m_plain.GetHandle(), name, 0, type, bytes.data(),
                                 static_cast<DWORD>(bytes.size())),
                  0);
    }

    std::wstring m_path;
    CRegKey m_plain;
    CObfuscatedRegKey m_key;
};

// 36 bytes are the 32-byte header plus the 4-byte DWORD; the stored type is binary even though the
// value is a DWORD.
TEST_F(CObfuscatedRegKeyTest, DwordIsStoredAs36BinaryBytesAndReadsBack) {
    ASSERT_EQ(m_key.SetDWORDValue(L"answer", 42), 0u);
    DWORD type = REG_NONE;
    EXPECT_EQ(stored(L"answer", &type).size(), 36u);
    EXPECT_EQ(type, REG_BINARY);
    DWORD value = 0;
    EXPECT_EQ(m_key.QueryDWORDValue(L"answer", value), 0u);
    EXPECT_EQ(value, 42u);
}

// The payload lengths come out as follows. "Tessaril" is 8 bytes plus NUL, giving 9. "Grüße" in
// UTF-8 is 7 bytes plus NUL, giving 8. The list literal with its implicit final NUL is 6 units,
// stored as 6 bytes. "%A%" is kept as UTF-16: 4 units, 8 bytes.
TEST_F(CObfuscatedRegKeyTest, StoredValuesFollowTheDocumentedLayout) {
    const BYTE blob[] = {0xde, 0xad, 0xbe};
    struct Case {
        const char* name;
        std::function<DWORD(CRegKey&)> set;
        uint32_t type;
        uint32_t payloadLength;
    };
    const Case cases[] = {
        {"DWORD", [](CRegKey& k) { return k.SetDWORDValue(L"v", 7); }, REG_DWORD, 4},
        {"QWORD", [](CRegKey& k) { return k.SetQWORDValue(L"v", 7); }, REG_QWORD, 8},
        {"ASCII text", [](CRegKey& k) { return k.SetStringValue(L"v", L"Tessaril"); }, REG_SZ, 9},
        {"text stored as UTF-8", [](CRegKey& k) { return k.SetStringValue(L"v", L"Gr\u00fc\u00dfe"); },
         REG_SZ, 8},
        {"string list", [](CRegKey& k) { return k.SetMultiStringValue(L"v", L"a\0bc\0"); }, REG_MULTI_SZ, 6},
        {"binary", [&](CRegKey& k) { return k.SetBinaryValue(L"v", blob, sizeof(blob)); }, REG_BINARY, 3},
        {"expandable text stays UTF-16",
         [](CRegKey& k) { return k.SetStringValue(L"v", L"%A%", REG_EXPAND_SZ); }, REG_EXPAND_SZ, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.set(m_key), 0u);
        DWORD type = REG_NONE;
        Bytes value = stored(L"v", &type);
        EXPECT_EQ(type, REG_BINARY);
        // The header is always 32 bytes, so the record size fixes the payload length.
        ASSERT_EQ(value.size(), 32u + c.payloadLength);
        EXPECT_EQ(std::string(value.begin(), value.begin() + 4), "QVRG");
        EXPECT_EQ(le32(value, 4), 1u);
        EXPECT_EQ(le32(value, 8), c.payloadLength);
        EXPECT_EQ(le32(value, 12), c.type);
        // The digest is recomputed the way reseal does it, to confirm the stored one covers every
        // byte.
        const Bytes digest(value.begin() + 16, value.begin() + 32);
        std::fill(value.begin() + 16, value.begin() + 32, 0);
        uint8_t expected[16];
        ASSERT_EQ(Halvard::CalculateMD5(value.data(), value.size(), expected, sizeof(expected)), 0);
        EXPECT_EQ(digest, Bytes(expected, expected + 16));
    }
}

// 41 bytes are the 32-byte header plus the 9 payload bytes; the payload is compared with fixed
// bytes, so any change to the scrambling shows up.
TEST_F(CObfuscatedRegKeyTest, PayloadIsScrambledWithTheRegistryKey) {
    ASSERT_EQ(m_key.SetStringValue(L"v", L"Tessaril"), 0u);
    const Bytes value = stored(L"v");
    ASSERT_EQ(value.size(), 41u);
    EXPECT_EQ(Bytes(value.begin() + 32, value.end()),
              (Bytes{0x22, 0xc4, 0xb7, 0xc3, 0x33, 0x01, 0x92, 0x70, 0x2f}));
}

// Each case writes with one setter and reads back with the matching query. An empty text must
// overwrite "stale". A null name addresses the key's default value. The text case includes a
// character outside the basic plane.
TEST_F(CObfuscatedRegKeyTest, TypedValuesRoundTrip) {
    const GUID guid = {0x0badf00d, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    const BYTE blob[] = {0, 1, 2, 0xff};
    struct Case {
        const char* name;
        std::function<DWORD(CRegKey&)> set;
        std::function<void(CRegKey&)> check;
    };
    const Case cases[] = {
        {"DWORD", [](CRegKey& k) { return k.SetDWORDValue(L"v", 0xfeedbeef); },
         [](CRegKey& k) {
             DWORD v = 0;
             EXPECT_EQ(k.QueryDWORDValue(L"v", v), 0u);
             EXPECT_EQ(v, 0xfeedbeefu);
         }},
        {"QWORD", [](CRegKey& k) { return k.SetQWORDValue(L"v", 0x0123456789abcdefull); },
         [](CRegKey& k) {
             ULONGLONG v = 0;
             EXPECT_EQ(k.QueryQWORDValue(L"v", v), 0u);
             EXPECT_EQ(v, 0x0123456789abcdefull);
         }},
        {"binary", [&](CRegKey& k) { return k.SetBinaryValue(L"v", blob, sizeof(blob)); },
         [&](CRegKey& k) {
             BYTE read[8] = {};
             ULONG size = sizeof(read);
             EXPECT_EQ(k.QueryBinaryValue(L"v", read, &size), 0u);
             EXPECT_EQ(Bytes(read, read + size), Bytes(blob, blob + sizeof(blob)));
         }},
        {"text outside ASCII and the basic plane",
         [](CRegKey& k) { return k.SetStringValue(L"v", L"\u00e9\U0001F600!"); },
         [](CRegKey& k) {
             std::wstring text;
             EXPECT_EQ(k.QueryStringValue(L"v", text), 0u);
             EXPECT_EQ(text, L"\u00e9\U0001F600!");
         }},
        {"empty text", [](CRegKey& k) { return k.SetStringValue(L"v", L""); },
         [](CRegKey& k) {
             std::wstring text = L"stale";
             EXPECT_EQ(k.QueryStringValue(L"v", text), 0u);
             EXPECT_EQ(text, L"");
         }},
        {"default value", [](CRegKey& k) { return k.SetStringValue(nullptr, L"default"); },
         [](CRegKey& k) {
             std::wstring text;
             EXPECT_EQ(k.QueryStringValue(nullptr, text), 0u);
             EXPECT_EQ(text, L"default");
         }},
        {"string list", [](CRegKey& k) { return k.SetMultiStringValue(L"v", L"one\0\u00fc\0"); },
         [](CRegKey& k) {
             wchar_t buffer[16];
             ULONG count = 16;
             EXPECT_EQ(k.QueryMultiStringValue(L"v", buffer, &count), 0u);
             // "one", NUL, "ü", NUL and the literal's final NUL make 7 units.
             EXPECT_EQ(count, 7u);
             EXPECT_EQ(std::wstring(buffer, 7), std::wstring(L"one\0\u00fc\0\0", 7));
         }},
        {"GUID", [&](CRegKey& k) { return k.SetGUIDValue(L"v", guid); },
         [&](CRegKey& k) {
             GUID read{};
             EXPECT_EQ(k.QueryGUIDValue(L"v", read), 0u);
             EXPECT_EQ(read, guid);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.set(m_key), 0u);
        c.check(m_key);
    }
}

// Equal text under different names gives equal records, so neither the digest nor the scramble
// depends on the value name.
TEST_F(CObfuscatedRegKeyTest, SameTextUnderTwoNamesGivesIdenticalBytes) {
    ASSERT_EQ(m_key.SetStringValue(L"first", L"same text"), 0u);
    ASSERT_EQ(m_key.SetStringValue(L"second", L"same text"), 0u);
    EXPECT_EQ(stored(L"first"), stored(L"second"));
}

// Flips the lowest bit of each byte in turn, in the header, the digest and the payload alike;
// every change must be refused, and the output must keep its 0x55555555 sentinel.
TEST_F(CObfuscatedRegKeyTest, ChangingAnyStoredByteIsRefused) {
    ASSERT_EQ(m_key.SetDWORDValue(L"v", 42), 0u);
    const Bytes original = stored(L"v");
    for (size_t position = 0; position < original.size(); ++position) {
        SCOPED_TRACE(position);
        Bytes changed = original;
        changed[position] ^= 0x01;
        store(L"v", REG_BINARY, changed);
        DWORD value = 0x55555555;
        EXPECT_EQ(m_key.QueryDWORDValue(L"v", value), ERROR_INVALID_DATA);
        EXPECT_EQ(value, 0x55555555u);
    }
}

// A version-2 record with a valid digest is read normally. Junk, a record shorter than the 32-byte
// header, a length of 5 where the payload is 4, a wrong magic, a trailing byte and a non-binary
// type are all refused, even with a resealed digest.
TEST_F(CObfuscatedRegKeyTest, ReadChecksTheHeader) {
    ASSERT_EQ(m_key.SetDWORDValue(L"v", 42), 0u);
    const Bytes valid = stored(L"v");
    struct Case {
        const char* name;
        DWORD type;
        std::function<void(Bytes&)> forge;
        DWORD expected;
    };
    const Case cases[] = {
        {"version 2 with its digest", REG_BINARY,
         [](Bytes& v) {
             putLe32(v, 4, 2);
             reseal(v);
         },
         0},
        {"plain binary junk", REG_BINARY, [](Bytes& v) { v.assign(40, 0x11); }, ERROR_INVALID_DATA},
        {"shorter than the header", REG_BINARY, [](Bytes& v) { v.resize(31); }, ERROR_INVALID_DATA},
        {"length field off by one", REG_BINARY,
         [](Bytes& v) {
             putLe32(v, 8, 5);
             reseal(v);
         },
         ERROR_INVALID_DATA},
        {"wrong magic", REG_BINARY,
         [](Bytes& v) {
             v[0] = 'X';
             reseal(v);
         },
         ERROR_INVALID_DATA},
        {"extra byte", REG_BINARY,
         [](Bytes& v) {
             v.push_back(0);
             reseal(v);
         },
         ERROR_INVALID_DATA},
        {"not binary", REG_DWORD, [](Bytes& v) { v.resize(4); }, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes forged = valid;
        c.forge(forged);
        store(L"v", c.type, forged);
        DWORD value = 0x55555555;
        EXPECT_EQ(m_key.QueryDWORDValue(L"v", value), c.expected);
        // On success the original 42 comes back; on refusal the sentinel stays.
        EXPECT_EQ(value, c.expected == 0 ? 42u : 0x55555555u);
    }
}

// A plain REG_SZ lacking the record layout is refused, and the output string is left alone.
TEST_F(CObfuscatedRegKeyTest, PlainStringUnderAScrambledKeyIsRefused) {
    ASSERT_EQ(m_plain.SetStringValue(L"plain", L"readable"), 0u);
    std::wstring text = L"untouched";
    EXPECT_EQ(m_key.QueryStringValue(L"plain", text), ERROR_INVALID_DATA);
    EXPECT_EQ(text, L"untouched");
}

// The count is in UTF-16 units, including the NUL, while QueryValue reports bytes (6 × 2 = 12) and
// the original type, REG_SZ rather than REG_BINARY.
TEST_F(CObfuscatedRegKeyTest, SizeQueryReportsUtf16SizeOfUtf8Text) {
    // Five characters, seven bytes of UTF-8, six UTF-16 units with the NUL.
    ASSERT_EQ(m_key.SetStringValue(L"v", L"Gr\u00fc\u00dfe"), 0u);
    ULONG count = 0;
    EXPECT_EQ(m_key.QueryStringValue(L"v", nullptr, &count), 0u);
    EXPECT_EQ(count, 6u);
    DWORD type = REG_NONE;
    ULONG size = 0;
    EXPECT_EQ(m_key.QueryValue(L"v", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 12u);
}

// QueryValue follows RegQueryValueEx. "abc" with its NUL takes 8 bytes, and the list with its
// final NUL takes 12. A buffer that is too small gives ERROR_MORE_DATA along with the required
// size. A buffer with neither a size nor a type pointer is refused. A missing value leaves the
// size as passed in and the type unset.
TEST_F(CObfuscatedRegKeyTest, RawQueryHandsBackBySizeAndType) {
    ASSERT_EQ(m_key.SetStringValue(L"text", L"abc"), 0u);
    ASSERT_EQ(m_key.SetMultiStringValue(L"list", L"ab\0c\0"), 0u);
    ASSERT_EQ(m_key.SetQWORDValue(L"qword", 1), 0u);
    struct Case {
        const char* name;
        const wchar_t* value;
        bool withType;
        bool withSize;
        bool withBuffer;
        ULONG size;
        DWORD result;
        DWORD type;
        ULONG reported;
    };
    const Case cases[] = {
        {"text fits", L"text", true, true, true, 8, 0, REG_SZ, 8},
        {"text one unit short", L"text", true, true, true, 6, ERROR_MORE_DATA, REG_SZ, 8},
        {"text size only", L"text", true, true, false, 0, 0, REG_SZ, 8},
        {"list fits", L"list", true, true, true, 12, 0, REG_MULTI_SZ, 12},
        {"list too small", L"list", true, true, true, 10, ERROR_MORE_DATA, REG_MULTI_SZ, 12},
        {"QWORD too small", L"qword", true, true, true, 4, ERROR_MORE_DATA, REG_QWORD, 8},
        {"QWORD size only", L"qword", false, true, false, 0, 0, REG_NONE, 8},
        {"type only", L"qword", true, false, false, 0, 0, REG_QWORD, 0},
        {"neither size nor type", L"qword", false, false, true, 0, ERROR_INVALID_PARAMETER, REG_NONE, 0},
        {"missing value", L"missing", true, true, true, 8, ERROR_FILE_NOT_FOUND, REG_NONE, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xEE marks bytes the query never touched.
        uint8_t buffer[32];
        std::memset(buffer, 0xEE, sizeof(buffer));
        DWORD type = REG_NONE;
        ULONG size = c.size;
        EXPECT_EQ(m_key.QueryValue(c.value, c.withType ? &type : nullptr, c.withBuffer ? buffer : nullptr,
                                   c.withSize ? &size : nullptr),
                  c.result);
        EXPECT_EQ(type, c.type);
        if (c.withSize) {
            EXPECT_EQ(size, c.reported);
        }
    }
}

// A list that does not fit comes back as a zeroed buffer, never a partly filled one, along with
// the 12 bytes it needs.
TEST_F(CObfuscatedRegKeyTest, TooSmallListBufferIsZeroed) {
    ASSERT_EQ(m_key.SetMultiStringValue(L"list", L"ab\0c\0"), 0u);
    uint8_t buffer[10];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ULONG size = sizeof(buffer);
    DWORD type = REG_NONE;
    EXPECT_EQ(m_key.QueryValue(L"list", &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(Bytes(buffer, buffer + sizeof(buffer)), Bytes(sizeof(buffer), 0));
}

// The name is neither scrambled nor converted: the non-ASCII name is found as it is through the
// plain key.
TEST_F(CObfuscatedRegKeyTest, ValueNamesReachTheStoreAsTheyAre) {
    ASSERT_EQ(m_key.SetDWORDValue(L"Gr\u00f6\u00dfe", 3), 0u);
    DWORD type = REG_NONE;
    EXPECT_EQ(stored(L"Gr\u00f6\u00dfe", &type).size(), 36u);
    EXPECT_EQ(type, REG_BINARY);
}

// Null data or a size of zero gives ERROR_INVALID_PARAMETER, and a null string gives
// ERROR_INVALID_DATA; the final query confirms nothing was written.
TEST_F(CObfuscatedRegKeyTest, WritesRefuseMissingData) {
    const BYTE blob[] = {1};
    EXPECT_EQ(m_key.SetValue(L"v", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_key.SetValue(L"v", REG_BINARY, blob, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_key.SetStringValue(L"v", nullptr), ERROR_INVALID_DATA);
    DWORD type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(m_plain.GetHandle(), L"v", nullptr, &type, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// Six bytes of UTF-16LE are three units, "abc"; the bytes for "def" lie past the given size and
// are not stored.
TEST_F(CObfuscatedRegKeyTest, UnterminatedTextEndsWithItsBytes) {
    // Raw string data without a NUL: the text ends at the given size.
    const std::string bytes = Platform::toUtf16Le(L"abcdef");
    ASSERT_EQ(m_key.SetValue(L"v", REG_SZ, bytes.data(), 6), 0u);
    std::wstring text;
    EXPECT_EQ(m_key.QueryStringValue(L"v", text), 0u);
    EXPECT_EQ(text, L"abc");
}

} // namespace
