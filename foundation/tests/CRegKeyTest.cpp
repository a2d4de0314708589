/*
 * Exercises the registry key wrapper against the run's registry store. Each test works in its own
 * key under HKEY_LOCAL_MACHINE, named after the test and deleted from both the default and the
 * 32-bit view in TearDown. Fixture helpers call the registry API directly, so tests can check the
 * stored type and bytes and can give the typed queries malformed data. The cases cover open and
 * create results, typed setters and queries with their size and shape checks, deletion in the
 * right view, delete-on-close and handle ownership. A recording implementation subclass shows
 * which raw slot each typed operation goes through.
 */
#include "foundation/CRegKey.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Halvard::CRegKey;
using Halvard::internal::CRegKeyImpl;

// Status EnumKey returns once the index passes the last subkey.
constexpr DWORD kNoMoreItems = 259;

// Gives the UTF-16LE bytes a string value is stored as, so expected raw bytes can be written as
// wide literals. Callers build the wstring with an explicit length wherever the bytes need
// embedded NULs.
std::string utf16(const std::wstring& text) {
    return Platform::toUtf16Le(text);
}

// Each test works in its own key of the run's registry store, in both views.
class CRegKeyTest : public ::testing::Test {
protected:
    // The key is named after the current test, so no two tests share a key. Create must succeed or
    // the test stops before its body runs.
    void SetUp() override {
        m_path = std::wstring(L"SOFTWARE\\TessarilTests\\") +
                 Platform::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(m_key.Create(HKEY_LOCAL_MACHINE, m_path.c_str()), 0u);
    }

    // Closes the fixture's handle before deleting its subtree.
    void TearDown() override {
        m_key.Close();
        // Deletes through both views because some tests create keys in the 32-bit view too. A view
        // whose shared parent cannot be opened is skipped.
        for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) {
            HKEY parent = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TessarilTests", 0, KEY_ALL_ACCESS | view,
                              &parent) == 0) {
                // The last path component, the test's name, is the subtree to delete under the
                // shared parent.
                std::wstring name = m_path.substr(m_path.rfind(L'\\') + 1);
                RegDeleteTreeW(parent, name.c_str());
                RegCloseKey(parent);
            }
        }
    }

    // Writes a value as raw bytes, bypassing the wrapper.
    void setRaw(const wchar_t* name, DWORD type, const std::string& bytes) {
        // An ASSERT inside a void helper returns only from the helper, so a failed write is
        // recorded and the calling test goes on.
        ASSERT_EQ(RegSetValueExW(m_key.GetHandle(), name, 0, type,
                                 reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  0);
    }

    // Reads a value's type and raw bytes, bypassing the wrapper.
    std::string getRaw(const wchar_t* name, DWORD& type) {
        DWORD size = 0;
        // A first query with no buffer gets the size; the second fills the buffer, and the resize
        // keeps only the bytes actually returned.
        EXPECT_EQ(RegQueryValueExW(m_key.GetHandle(), name, nullptr, &type, nullptr, &size), 0);
        std::string bytes(size, '\0');
        EXPECT_EQ(RegQueryValueExW(m_key.GetHandle(), name, nullptr, &type,
                                   reinterpret_cast<BYTE*>(bytes.data()), &size),
                  0);
        bytes.resize(size);
        return bytes;
    }

    // Any failure to open the path for reading in the given view counts as absent; a key that
    // opens is closed again at once.
    bool exists(const std::wstring& subKey, REGSAM view = 0) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_READ | view, &key) != 0) {
            return false;
        }
        RegCloseKey(key);
        return true;
    }

    std::wstring m_path;
    CRegKey m_key;
};

// Close on a key that was never opened, and a second Close on an opened one, both return 0 and
// leave a null handle.
TEST_F(CRegKeyTest, CloseOfAClosedKeyReturnsZero) {
    CRegKey key;
    EXPECT_EQ(key.Close(), 0u);
    EXPECT_EQ(m_key.Close(), 0u);
    EXPECT_EQ(m_key.Close(), 0u);
    EXPECT_EQ(m_key.GetHandle(), nullptr);
}

// A failed Open or Create on a key that is already open must leave its handle and its values in
// place. The Open case passes the key's own handle as the parent.
TEST_F(CRegKeyTest, FailedOpenOrCreateKeepsTheOldKeyOpen) {
    ASSERT_EQ(m_key.SetDWORDValue(L"before", 7), 0u);
    CRegKey readOnly;
    ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, m_path.c_str(), KEY_READ), 0u);
    struct Case {
        const char* name;
        std::function<DWORD(CRegKey&)> call;
        DWORD expected;
    };
    const Case cases[] = {
        {"open of a missing subkey",
         [](CRegKey& key) { return key.Open(key.GetHandle(), L"Missing\\Deeper", KEY_READ); },
         ERROR_FILE_NOT_FOUND},
        {"create under a read-only parent",
         [&](CRegKey& key) { return key.Create(readOnly.GetHandle(), L"Child"); }, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call and compared after it, to show the wrapper neither replaced nor
        // closed the handle.
        const HKEY before = m_key.GetHandle();
        EXPECT_EQ(c.call(m_key), c.expected);
        EXPECT_EQ(m_key.GetHandle(), before);
        DWORD value = 0;
        EXPECT_EQ(m_key.QueryDWORDValue(L"before", value), 0u);
        EXPECT_EQ(value, 7u);
    }
}

TEST_F(CRegKeyTest, CreateReportsTheDisposition) {
    const DWORD kUnset = 0xFFFFFFFF;
    struct Case {
        const char* name;
        HKEY parent;
        const wchar_t* subKey;
        DWORD result;
        DWORD disposition;
    };
    // The cases run in order, so the same name is first created new and then opened as existing.
    // An invalid parent handle must write 0 over the kUnset marker.
    const Case cases[] = {
        {"new key", m_key.GetHandle(), L"Fresh", 0, REG_CREATED_NEW_KEY},
        {"existing key", m_key.GetHandle(), L"Fresh", 0, REG_OPENED_EXISTING_KEY},
        {"failure writes zero", reinterpret_cast<HKEY>(0x1234), L"Fresh", ERROR_INVALID_HANDLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRegKey key;
        DWORD disposition = kUnset;
        EXPECT_EQ(key.Create(c.parent, c.subKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                             nullptr, &disposition),
                  c.result);
        EXPECT_EQ(disposition, c.disposition);
    }
}

TEST_F(CRegKeyTest, QueriesCopyBeforeTheyCheckTheType) {
    // One character and its NUL: exactly the 4 bytes of a DWORD.
    ASSERT_EQ(m_key.SetStringValue(L"text", L"A"), 0u);
    DWORD value = 0;
    EXPECT_EQ(m_key.QueryDWORDValue(L"text", value), ERROR_INVALID_DATA);
    // The four bytes 41 00 00 00 are copied into value before the type check refuses the string,
    // so value reads 0x41.
    EXPECT_EQ(value, 0x00000041u);

    ASSERT_EQ(m_key.SetStringValue(L"longer", L"ABC"), 0u);
    ULONGLONG wide = 0;
    // "ABC" with its NUL is eight bytes, 41 00 42 00 43 00 00 00. Read little-endian before the
    // type error, they give 0x0000004300420041.
    EXPECT_EQ(m_key.QueryQWORDValue(L"longer", wide), ERROR_INVALID_DATA);
    EXPECT_EQ(wide, 0x0000004300420041ull);
}

TEST_F(CRegKeyTest, TypedQueriesAcceptOnlyTheirType) {
    setRaw(L"dword", REG_DWORD, std::string("\x2a\0\0\0", 4));
    setRaw(L"qword", REG_QWORD, std::string("\x2a\0\0\0\0\0\0\0", 8));
    setRaw(L"binary", REG_BINARY, std::string("\x01\x02\x03", 3));
    setRaw(L"short dword", REG_DWORD, std::string("\x2a\0", 2));
    setRaw(L"expand", REG_EXPAND_SZ, utf16(std::wstring(L"%X%\0", 4)));
    ASSERT_EQ(m_key.SetStringValue(L"string", L"text"), 0u);
    enum Query { Dword, Qword, Binary, String };
    struct Case {
        const char* name;
        const wchar_t* value;
        Query query;
        DWORD expected;
    };
    // REG_EXPAND_SZ is read as a string too. A QWORD read as a DWORD reports ERROR_MORE_DATA,
    // since its 8 bytes do not fit 4 before the type is checked, and a 2-byte REG_DWORD counts as
    // invalid data.
    const Case cases[] = {
        {"DWORD as DWORD", L"dword", Dword, 0},
        {"QWORD as QWORD", L"qword", Qword, 0},
        {"binary as binary", L"binary", Binary, 0},
        {"string as string", L"string", String, 0},
        {"expandable string as string", L"expand", String, 0},
        {"DWORD as QWORD", L"dword", Qword, ERROR_INVALID_DATA},
        {"QWORD as DWORD", L"qword", Dword, ERROR_MORE_DATA},
        {"DWORD as binary", L"dword", Binary, ERROR_INVALID_DATA},
        {"binary as string", L"binary", String, ERROR_INVALID_DATA},
        {"DWORD as string", L"dword", String, ERROR_INVALID_DATA},
        {"two-byte DWORD", L"short dword", Dword, ERROR_INVALID_DATA},
        {"missing as DWORD", L"missing", Dword, ERROR_FILE_NOT_FOUND},
        {"missing as string", L"missing", String, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD dword = 0;
        ULONGLONG qword = 0;
        BYTE binary[16] = {};
        ULONG binarySize = sizeof(binary);
        std::wstring text;
        DWORD result = 0;
        switch (c.query) {
        case Dword:
            result = m_key.QueryDWORDValue(c.value, dword);
            break;
        case Qword:
            result = m_key.QueryQWORDValue(c.value, qword);
            break;
        case Binary:
            result = m_key.QueryBinaryValue(c.value, binary, &binarySize);
            break;
        case String:
            result = m_key.QueryStringValue(c.value, text);
            break;
        }
        EXPECT_EQ(result, c.expected);
    }
}

// Reads back each setter's type and bytes without the wrapper. Integers are stored little-endian
// and strings as UTF-16 with their NUL. A list gets one extra final NUL, and an empty list is a
// single 2-byte NUL. A GUID is stored as 38 upper-case characters in braces plus the NUL.
TEST_F(CRegKeyTest, SettersStoreTypeAndSize) {
    const BYTE blob[] = {9, 8, 7};
    const GUID guid = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    struct Case {
        const char* name;
        std::function<DWORD(CRegKey&)> set;
        DWORD type;
        std::string bytes;
        // Name that getRaw reads back; the default-value case sets it to nullptr, the key's
        // unnamed value.
        const wchar_t* valueName = L"v";
    };
    const Case cases[] = {
        {"DWORD", [](CRegKey& k) { return k.SetDWORDValue(L"v", 0x01020304); }, REG_DWORD,
         std::string("\x04\x03\x02\x01", 4)},
        {"QWORD", [](CRegKey& k) { return k.SetQWORDValue(L"v", 0x0102030405060708ull); }, REG_QWORD,
         std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        {"binary", [&](CRegKey& k) { return k.SetBinaryValue(L"v", blob, sizeof(blob)); }, REG_BINARY,
         std::string("\x09\x08\x07", 3)},
        {"string with its NUL", [](CRegKey& k) { return k.SetStringValue(L"v", L"ab"); }, REG_SZ,
         std::string("a\0b\0\0\0", 6)},
        {"empty string", [](CRegKey& k) { return k.SetStringValue(L"v", L""); }, REG_SZ,
         std::string("\0\0", 2)},
        {"expandable string", [](CRegKey& k) { return k.SetStringValue(L"v", L"%A%", REG_EXPAND_SZ); },
         REG_EXPAND_SZ, utf16(std::wstring(L"%A%\0", 4))},
        {"surrogate pair", [](CRegKey& k) { return k.SetStringValue(L"v", L"\U0001F600"); }, REG_SZ,
         std::string("\x3d\xd8\x00\xde\0\0", 6)},
        {"string list", [](CRegKey& k) { return k.SetMultiStringValue(L"v", L"ab\0c\0"); }, REG_MULTI_SZ,
         utf16(std::wstring(L"ab\0c\0\0", 6))},
        {"empty string list", [](CRegKey& k) { return k.SetMultiStringValue(L"v", L""); }, REG_MULTI_SZ,
         std::string("\0\0", 2)},
        {"GUID as braced text", [&](CRegKey& k) { return k.SetGUIDValue(L"v", guid); }, REG_SZ,
         utf16(std::wstring(L"{12345678-9ABC-DEF0-0123-456789ABCDEF}", 39))},
        {"default value", [](CRegKey& k) { return k.SetDWORDValue(nullptr, 5); }, REG_DWORD,
         std::string("\x05\0\0\0", 4), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases write the same name v, so each one overwrites the value the case before it
        // stored.
        ASSERT_EQ(c.set(m_key), 0u);
        DWORD type = REG_NONE;
        EXPECT_EQ(getRaw(c.valueName, type), c.bytes);
        EXPECT_EQ(type, c.type);
    }
}

// Null data, a zero size or null text is refused with the listed code. The raw query of v then
// gets ERROR_FILE_NOT_FOUND, which shows nothing was written.
TEST_F(CRegKeyTest, SettersRefuseMissingData) {
    const BYTE blob[] = {1};
    struct Case {
        const char* name;
        std::function<DWORD(CRegKey&)> set;
        DWORD expected;
    };
    const Case cases[] = {
        {"raw null data", [](CRegKey& k) { return k.SetValue(L"v", REG_BINARY, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"raw size 0", [&](CRegKey& k) { return k.SetValue(L"v", REG_BINARY, blob, 0); },
         ERROR_INVALID_PARAMETER},
        {"binary size 0", [&](CRegKey& k) { return k.SetBinaryValue(L"v", blob, 0); },
         ERROR_INVALID_PARAMETER},
        {"null text", [](CRegKey& k) { return k.SetStringValue(L"v", nullptr); }, ERROR_INVALID_DATA},
        {"null list", [](CRegKey& k) { return k.SetMultiStringValue(L"v", nullptr); }, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(m_key), c.expected);
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExW(m_key.GetHandle(), L"v", nullptr, &type, nullptr, nullptr),
                  static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(CRegKeyTest, QueryGUIDValueReadsBracedText) {
    const GUID expected = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    struct Case {
        const char* name;
        std::wstring text;
        DWORD result;
        bool parsed;
    };
    // "{" plus 62 characters is 63, and 64 units with the NUL; it still fits and merely fails to
    // parse. One more character overflows into ERROR_MORE_DATA.
    const Case cases[] = {
        {"upper case", L"{12345678-9ABC-DEF0-0123-456789ABCDEF}", 0, true},
        {"lower case", L"{12345678-9abc-def0-0123-456789abcdef}", 0, true},
        {"no opening brace", L"12345678-9ABC-DEF0-0123-456789ABCDEF", ERROR_INVALID_DATA, false},
        {"not a GUID", L"{not a guid}", ERROR_INVALID_DATA, false},
        {"63 characters", L"{" + std::wstring(62, L'x'), ERROR_INVALID_DATA, false},
        {"64 characters", L"{" + std::wstring(63, L'x'), ERROR_MORE_DATA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_key.SetStringValue(L"guid", c.text.c_str()), 0u);
        GUID guid;
        // Filled with 0xA5 beforehand, so a failed query that left the GUID untouched cannot pass
        // as having zeroed it.
        std::memset(&guid, 0xA5, sizeof(guid));
        EXPECT_EQ(m_key.QueryGUIDValue(L"guid", guid), c.result);
        // A parse failure must leave the GUID all zero, not as it was.
        EXPECT_EQ(guid, c.parsed ? expected : GUID{});
    }
}

// The count is in and out in UTF-16 units including the NUL: the capacity on input, the units
// written on success. "hello" needs 6, so a capacity of 5 fails with ERROR_MORE_DATA and count 0.
// With no buffer, the needed 6 comes back whatever the input count was.
TEST_F(CRegKeyTest, QueryStringValueIntoABuffer) {
    ASSERT_EQ(m_key.SetStringValue(L"hello", L"hello"), 0u);
    ASSERT_EQ(m_key.SetStringValue(L"emoji", L"a\U0001F600"), 0u);
    setRaw(L"unterminated", REG_SZ, utf16(L"hi"));
    // Five bytes: a whole UTF-16 string with its NUL plus a stray byte, so the byte count is odd.
    setRaw(L"odd", REG_SZ, std::string("h\0i\0\0", 5));
    setRaw(L"empty", REG_SZ, std::string());
    setRaw(L"dword", REG_DWORD, std::string("\0\0\0\0", 4));
    struct Case {
        const char* name;
        const wchar_t* value;
        bool withBuffer;
        ULONG capacity;
        DWORD result;
        ULONG count;
        std::wstring text;
    };
    // "a" plus an emoji is four units: one for a, two for the surrogate pair and one for the NUL.
    // An empty value succeeds with count 0.
    const Case cases[] = {
        {"fits", L"hello", true, 6, 0, 6, L"hello"},
        {"larger buffer", L"hello", true, 32, 0, 6, L"hello"},
        {"one too small", L"hello", true, 5, ERROR_MORE_DATA, 0, L""},
        {"size only", L"hello", false, 0, 0, 6, L""},
        {"size only ignores the capacity", L"hello", false, 2, 0, 6, L""},
        {"counts UTF-16 units", L"emoji", true, 4, 0, 4, L"a\U0001F600"},
        {"no terminating NUL", L"unterminated", true, 16, ERROR_INVALID_DATA, 0, L""},
        {"odd byte count", L"odd", true, 16, ERROR_INVALID_DATA, 0, L""},
        {"empty value", L"empty", true, 16, 0, 0, L""},
        {"wrong type", L"dword", true, 16, ERROR_INVALID_DATA, 0, L""},
        {"missing value", L"missing", true, 16, ERROR_FILE_NOT_FOUND, 0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with '#' beforehand, so text written without its NUL would show in the comparison
        // below.
        std::vector<wchar_t> buffer(64, L'#');
        ULONG count = c.capacity;
        EXPECT_EQ(m_key.QueryStringValue(c.value, c.withBuffer ? buffer.data() : nullptr, &count), c.result);
        EXPECT_EQ(count, c.count);
        if (c.withBuffer && c.result == 0) {
            EXPECT_EQ(std::wstring(buffer.data()), c.text);
        }
    }
}

// The string-object query replaces stale content for empty, non-BMP and 5000-character text. For a
// missing value it returns ERROR_FILE_NOT_FOUND and leaves the string as it was.
TEST_F(CRegKeyTest, QueryStringValueIntoAStringObject) {
    struct Case {
        const char* name;
        std::wstring text;
    };
    const Case cases[] = {
        {"plain", L"C:\\Program Files\\Tessaril"},
        {"empty", L""},
        {"outside the basic plane", L"\U0001F600 x \U00010400"},
        {"long", std::wstring(5000, L'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_key.SetStringValue(L"s", c.text.c_str()), 0u);
        std::wstring read = L"stale";
        EXPECT_EQ(m_key.QueryStringValue(L"s", read), 0u);
        EXPECT_EQ(read, c.text);
    }
    std::wstring untouched = L"untouched";
    EXPECT_EQ(m_key.QueryStringValue(L"missing", untouched), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(untouched, L"untouched");
}

// An empty or one-byte value and an odd byte count are invalid, and a single NUL unit is accepted
// as an empty list. Any longer list must end in two NULs; "a\0" fails on the next-to-last unit and
// "a\0b" on the last.
TEST_F(CRegKeyTest, QueryMultiStringValueChecksShapeAndSize) {
    ASSERT_EQ(m_key.SetMultiStringValue(L"list", L"ab\0c\0"), 0u);
    setRaw(L"only NUL", REG_MULTI_SZ, std::string("\0\0", 2));
    setRaw(L"no bytes", REG_MULTI_SZ, std::string());
    setRaw(L"one byte", REG_MULTI_SZ, std::string("\0", 1));
    setRaw(L"odd", REG_MULTI_SZ, std::string("a\0\0\0\0", 5));
    setRaw(L"single end", REG_MULTI_SZ, utf16(std::wstring(L"a\0", 2)));
    setRaw(L"no final NUL", REG_MULTI_SZ, utf16(std::wstring(L"a\0b", 3)));
    setRaw(L"string", REG_SZ, utf16(std::wstring(L"a\0", 2)));
    struct Case {
        const char* name;
        const wchar_t* value;
        bool withBuffer;
        ULONG capacity;
        DWORD result;
        ULONG count;
    };
    // "ab\0c\0" is stored as six units. A capacity of 1, under 2 characters, gets
    // ERROR_INSUFFICIENT_BUFFER with count still 1, while a capacity of 5 gets ERROR_MORE_DATA and
    // count 0.
    const Case cases[] = {
        {"fits", L"list", true, 6, 0, 6},
        {"size only", L"list", false, 0, 0, 6},
        {"too small", L"list", true, 5, ERROR_MORE_DATA, 0},
        {"buffer under 2 characters", L"list", true, 1, ERROR_INSUFFICIENT_BUFFER, 1},
        {"empty list", L"only NUL", true, 2, 0, 1},
        {"no bytes", L"no bytes", true, 2, ERROR_INVALID_DATA, 0},
        {"one byte", L"one byte", true, 2, ERROR_INVALID_DATA, 0},
        {"odd byte count", L"odd", true, 8, ERROR_INVALID_DATA, 0},
        {"next-to-last not NUL", L"single end", true, 8, ERROR_INVALID_DATA, 0},
        {"last not NUL", L"no final NUL", true, 8, ERROR_INVALID_DATA, 0},
        {"wrong type", L"string", true, 8, ERROR_INVALID_DATA, 0},
        {"missing", L"missing", true, 8, ERROR_FILE_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<wchar_t> buffer(16, L'#');
        ULONG count = c.capacity;
        EXPECT_EQ(m_key.QueryMultiStringValue(c.value, c.withBuffer ? buffer.data() : nullptr, &count),
                  c.result);
        EXPECT_EQ(count, c.count);
        // Only the "list" case compares content, over a fixed six units, because constructing from
        // the pointer alone would stop at the first embedded NUL.
        if (c.withBuffer && c.result == 0 && std::wstring(c.value) == L"list") {
            EXPECT_EQ(std::wstring(buffer.data(), 6), std::wstring(L"ab\0c\0\0", 6));
        }
    }
}

// Every call on a key that was never opened, and every required pointer left null on an open key,
// returns ERROR_INVALID_PARAMETER.
TEST_F(CRegKeyTest, OperationsNeedAnOpenKeyAndTheirPointers) {
    CRegKey closed;
    DWORD size = 0;
    REGISTRY_KEY_SECURITY descriptor{};
    wchar_t name[8];
    DWORD chars = 8;
    struct Case {
        const char* name;
        CRegKey* key;
        std::function<DWORD(CRegKey&)> call;
    };
    const Case cases[] = {
        {"binary query", &closed,
         [](CRegKey& k) {
             BYTE b[4];
             ULONG s = 4;
             return k.QueryBinaryValue(L"v", b, &s);
         }},
        {"DWORD query", &closed,
         [](CRegKey& k) {
             DWORD v;
             return k.QueryDWORDValue(L"v", v);
         }},
        {"QWORD query", &closed,
         [](CRegKey& k) {
             ULONGLONG v;
             return k.QueryQWORDValue(L"v", v);
         }},
        {"string query", &closed,
         [](CRegKey& k) {
             ULONG n = 0;
             return k.QueryStringValue(L"v", nullptr, &n);
         }},
        {"string list query", &closed,
         [](CRegKey& k) {
             ULONG n = 0;
             return k.QueryMultiStringValue(L"v", nullptr, &n);
         }},
        {"get security", &closed,
         [&](CRegKey& k) { return k.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, &size); }},
        {"set security", &closed,
         [&](CRegKey& k) { return k.SetKeySecurity(DACL_SECURITY_INFORMATION, &descriptor); }},
        {"flush", &closed, [](CRegKey& k) { return k.Flush(); }},
        {"enumerate", &closed, [&](CRegKey& k) { return k.EnumKey(0, name, &chars); }},
        {"notify", &closed,
         [](CRegKey& k) { return k.NotifyChangeKeyValue(FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr); }},
        {"delete subkey", &closed, [](CRegKey& k) { return k.DeleteSubKey(L"x"); }},
        {"recursive delete", &closed, [](CRegKey& k) { return k.RecurseDeleteKey(L"x"); }},
        {"delete value", &closed, [](CRegKey& k) { return k.DeleteValue(L"v"); }},
        {"grant access", &closed, [](CRegKey& k) { return k.GrantEveryoneFullAccess(false); }},
        {"null security size", &m_key,
         [](CRegKey& k) { return k.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, nullptr); }},
        {"null descriptor", &m_key,
         [](CRegKey& k) { return k.SetKeySecurity(DACL_SECURITY_INFORMATION, nullptr); }},
        {"null subkey to delete", &m_key, [](CRegKey& k) { return k.DeleteSubKey(nullptr); }},
        {"null subkey to delete recursively", &m_key, [](CRegKey& k) { return k.RecurseDeleteKey(nullptr); }},
        {"null value name to delete", &m_key, [](CRegKey& k) { return k.DeleteValue(nullptr); }},
        {"null string count", &m_key, [](CRegKey& k) { return k.QueryStringValue(L"v", nullptr, nullptr); }},
        {"null list count", &m_key,
         [](CRegKey& k) { return k.QueryMultiStringValue(L"v", nullptr, nullptr); }},
    };
    ASSERT_EQ(m_key.SetDWORDValue(L"v", 1), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(*c.key), ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0;
    // v still reads back afterwards, so none of the refused calls on m_key removed it.
    EXPECT_EQ(m_key.QueryDWORDValue(L"v", value), 0u);
}

// Creating each leaf path also creates its parents, so Tree holds keys three levels deep. The
// recursive delete removes all of them and leaves the sibling Keep, and a second delete finds
// nothing.
TEST_F(CRegKeyTest, RecurseDeleteKeyRemovesAThreeLevelSubtree) {
    const wchar_t* const tree[] = {L"Tree\\A\\One", L"Tree\\A\\Two", L"Tree\\B\\Three\\Four", L"Tree\\C",
                                   L"Keep"};
    for (const wchar_t* path : tree) {
        CRegKey child;
        ASSERT_EQ(child.Create(m_key.GetHandle(), path), 0u);
        ASSERT_EQ(child.SetStringValue(L"name", path), 0u);
    }
    EXPECT_EQ(m_key.RecurseDeleteKey(L"Tree"), 0u);
    EXPECT_FALSE(exists(m_path + L"\\Tree"));
    EXPECT_TRUE(exists(m_path + L"\\Keep"));
    EXPECT_EQ(m_key.RecurseDeleteKey(L"Tree"), ERROR_FILE_NOT_FOUND);
}

// DeleteSubKey removes only a key with no subkeys: Parent fails while Child exists and succeeds
// once Child is gone.
TEST_F(CRegKeyTest, DeleteSubKeyRefusesAKeyWithSubkeys) {
    CRegKey child;
    ASSERT_EQ(child.Create(m_key.GetHandle(), L"Parent\\Child"), 0u);
    child.Close();
    EXPECT_NE(m_key.DeleteSubKey(L"Parent"), 0u);
    EXPECT_TRUE(exists(m_path + L"\\Parent\\Child"));
    EXPECT_EQ(m_key.DeleteSubKey(L"Parent\\Child"), 0u);
    EXPECT_EQ(m_key.DeleteSubKey(L"Parent"), 0u);
    EXPECT_FALSE(exists(m_path + L"\\Parent"));
}

TEST_F(CRegKeyTest, RecurseDeleteKeyDeletesInTheViewTheKeyWasOpenedIn) {
    // Path at which the 32-bit view's copy of the test key is reached from the default view.
    const std::wstring wowPath =
        L"SOFTWARE\\WOW6432Node\\TessarilTests\\" + m_path.substr(m_path.rfind(L'\\') + 1);
    // Builds the same Tree\Branch\Leaf in the default view and in the 32-bit view.
    for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) {
        CRegKey leaf;
        ASSERT_EQ(leaf.Create(HKEY_LOCAL_MACHINE, (m_path + L"\\Tree\\Branch\\Leaf").c_str(), nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view),
                  0u);
    }
    ASSERT_TRUE(exists(wowPath + L"\\Tree\\Branch\\Leaf"));

    CRegKey view32;
    ASSERT_EQ(view32.Open(HKEY_LOCAL_MACHINE, m_path.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY), 0u);
    // The delete goes through a key opened in the 32-bit view, so only the WOW6432Node copy may
    // disappear, while the default-view tree must survive.
    EXPECT_EQ(view32.RecurseDeleteKey(L"Tree"), 0u);

    EXPECT_FALSE(exists(wowPath + L"\\Tree"));
    EXPECT_TRUE(exists(m_path + L"\\Tree\\Branch\\Leaf"));
}

// A KEY_READ handle gets ERROR_ACCESS_DENIED for each write or delete, and the value still reads 1
// afterwards.
TEST_F(CRegKeyTest, WritingThroughAReadOnlyKeyIsDenied) {
    ASSERT_EQ(m_key.SetDWORDValue(L"v", 1), 0u);
    CRegKey readOnly;
    ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, m_path.c_str(), KEY_READ), 0u);
    struct Case {
        const char* name;
        std::function<DWORD(CRegKey&)> call;
    };
    const Case cases[] = {
        {"DWORD", [](CRegKey& k) { return k.SetDWORDValue(L"v", 2); }},
        {"string", [](CRegKey& k) { return k.SetStringValue(L"v", L"x"); }},
        {"delete value", [](CRegKey& k) { return k.DeleteValue(L"v"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(readOnly), ERROR_ACCESS_DENIED);
    }
    DWORD value = 0;
    EXPECT_EQ(readOnly.QueryDWORDValue(L"v", value), 0u);
    EXPECT_EQ(value, 1u);
}

// Key and value names match in any case, while enumeration returns the subkey's name with the case
// it was created in.
TEST_F(CRegKeyTest, KeyAndValueNamesIgnoreCase) {
    CRegKey created;
    ASSERT_EQ(created.Create(m_key.GetHandle(), L"OSTREL\\TESRIN"), 0u);
    ASSERT_EQ(created.SetStringValue(L"Install Dir", L"/opt/tessaril"), 0u);
    for (const wchar_t* spelling : {L"OSTREL\\TESRIN", L"Ostrel\\Tesrin", L"ostrel\\tesrin"}) {
        SCOPED_TRACE(Platform::toUtf8(spelling));
        CRegKey opened;
        ASSERT_EQ(opened.Open(m_key.GetHandle(), spelling, KEY_READ), 0u);
        std::wstring text;
        EXPECT_EQ(opened.QueryStringValue(L"INSTALL DIR", text), 0u);
        EXPECT_EQ(text, L"/opt/tessaril");
    }
    wchar_t name[256];
    DWORD chars = 256;
    ASSERT_EQ(m_key.EnumKey(0, name, &chars), 0u);
    EXPECT_EQ(std::wstring(name), L"OSTREL");
}

TEST_F(CRegKeyTest, EnumKeyListsSubkeysUntilNoMoreItems) {
    for (const wchar_t* child : {L"First", L"Second"}) {
        CRegKey key;
        ASSERT_EQ(key.Create(m_key.GetHandle(), child), 0u);
    }
    std::vector<std::wstring> names;
    DWORD result = 0;
    // Runs until the first nonzero result, which must be kNoMoreItems after the two subkeys. Only
    // index 0 passes a FILETIME, so calls with and without one are both covered.
    for (DWORD index = 0; result == 0; ++index) {
        wchar_t name[256];
        DWORD chars = 256;
        FILETIME written{};
        result = m_key.EnumKey(index, name, &chars, index == 0 ? &written : nullptr);
        if (result == 0) {
            // chars comes back as the name's length without its NUL, which is how the string is
            // sized.
            names.emplace_back(name, chars);
        }
    }
    EXPECT_EQ(result, kNoMoreItems);
    // Sorted, because the order of enumeration is not part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"First", L"Second"}));
}

TEST_F(CRegKeyTest, DeleteOnCloseRemovesTheKeyAndItsSubtree) {
    // Giving the wrapper an implementation object lets the test reach its delete-on-close flag
    // directly.
    auto impl = std::make_shared<CRegKeyImpl>();
    CRegKey key(impl);
    ASSERT_EQ(key.Create(m_key.GetHandle(), L"Temporary"), 0u);
    CRegKey child;
    ASSERT_EQ(child.Create(key.GetHandle(), L"Child"), 0u);
    child.Close();
    EXPECT_FALSE(impl->GetDeleteOnClose());
    impl->SetDeleteOnClose(TRUE);
    EXPECT_TRUE(impl->GetDeleteOnClose());
    // Close deletes Temporary together with its Child and clears the flag, while the test key
    // above it stays.
    EXPECT_EQ(key.Close(), 0u);
    EXPECT_FALSE(impl->GetDeleteOnClose());
    EXPECT_FALSE(exists(m_path + L"\\Temporary"));
    EXPECT_TRUE(exists(m_path));
}

TEST_F(CRegKeyTest, OpenCreateAttachAndDetachClearDeleteOnClose) {
    auto impl = std::make_shared<CRegKeyImpl>();
    CRegKey key(impl);
    struct Case {
        const char* name;
        bool openFirst; // else the flag is set on a closed object, so nothing is deleted on the way
        std::function<void()> act;
    };
    // The open case opens the test key itself through an empty subkey name. A flag that outlived
    // the open would delete the whole test key at the next Close.
    const Case cases[] = {
        {"open", false, [&] { EXPECT_EQ(key.Open(m_key.GetHandle(), L"", KEY_READ), 0u); }},
        {"create", false, [&] { EXPECT_EQ(key.Create(m_key.GetHandle(), L"Made"), 0u); }},
        {"detach", true,
         [&] {
             HKEY handle = key.Detach();
             EXPECT_NE(handle, nullptr);
             EXPECT_EQ(key.GetHandle(), nullptr);
             // After Detach the handle is no longer the wrapper's to close, so the test closes it.
             RegCloseKey(handle);
         }},
        {"attach", false,
         [&] {
             HKEY handle = nullptr;
             ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_READ, &handle), 0);
             key.Attach(handle);
             EXPECT_EQ(key.GetHandle(), handle);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key.Close();
        if (c.openFirst) {
            ASSERT_EQ(key.Open(m_key.GetHandle(), L"Made", KEY_READ), 0u);
        }
        // Set after the preparing Close, so only the action under test can clear it.
        impl->SetDeleteOnClose(TRUE);
        c.act();
        EXPECT_FALSE(impl->GetDeleteOnClose());
    }
    key.Close();
    EXPECT_TRUE(exists(m_path + L"\\Made"));
    EXPECT_TRUE(exists(m_path));
}

TEST_F(CRegKeyTest, DetachedHandleStaysOpenForItsNewOwner) {
    ASSERT_EQ(m_key.SetDWORDValue(L"v", 11), 0u);
    // Detach hands over the handle: m_key forgets it and its Close does nothing. The new owner
    // reads through the handle and closes it when it goes out of scope.
    HKEY handle = m_key.Detach();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(m_key.GetHandle(), nullptr);
    EXPECT_EQ(m_key.Close(), 0u);
    {
        CRegKey owner;
        owner.Attach(handle);
        DWORD value = 0;
        EXPECT_EQ(owner.QueryDWORDValue(L"v", value), 0u);
        EXPECT_EQ(value, 11u);
    }
    // The owner closed the handle when it went.
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(handle, L"v", nullptr, &type, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

// Each Create takes the view bits from its own access mask and replaces the previous ones, and
// Close resets them to 0. Every case creates the same key again through one wrapper.
TEST_F(CRegKeyTest, ViewBitsFollowTheAccessMask) {
    auto impl = std::make_shared<CRegKeyImpl>();
    CRegKey key(impl);
    struct Case {
        const char* name;
        REGSAM access;
        DWORD viewBits;
    };
    const Case cases[] = {
        {"default view", KEY_READ, 0},
        {"32-bit view", KEY_READ | KEY_WOW64_32KEY, KEY_WOW64_32KEY},
        {"64-bit view", KEY_READ | KEY_WOW64_64KEY, KEY_WOW64_64KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, m_path.c_str(), nullptr, REG_OPTION_NON_VOLATILE, c.access),
                  0u);
        EXPECT_EQ(impl->GetViewBits(), c.viewBits);
    }
    key.Close();
    EXPECT_EQ(impl->GetViewBits(), 0u);
}

// Refused both with and without recursion, each call giving ERROR_ACCESS_DENIED and exactly one
// warning that mentions "not supported". The capture is cleared first, so each pass counts only
// its own lines.
TEST_F(CRegKeyTest, GrantEveryoneFullAccessIsRefusedWithAWarning) {
    Testing::LogCapture capture;
    for (bool recurse : {false, true}) {
        SCOPED_TRACE(recurse);
        capture.clear();
        EXPECT_EQ(m_key.GrantEveryoneFullAccess(recurse), ERROR_ACCESS_DENIED);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, static_cast<DWORD>(ETWLogging::Warning));
        EXPECT_NE(lines[0].text.find(L"not supported"), std::wstring::npos);
    }
}

TEST_F(CRegKeyTest, KeySecurityReachesTheStore) {
    DWORD size = 0;
    // A null descriptor with a size pointer gets ERROR_INSUFFICIENT_BUFFER and the size needed.
    ASSERT_EQ(m_key.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(size, sizeof(REGISTRY_KEY_SECURITY));
    REGISTRY_KEY_SECURITY descriptor{};
    ASSERT_EQ(m_key.GetKeySecurity(DACL_SECURITY_INFORMATION, &descriptor, &size), 0u);
    // The magic field shows the store filled in a real descriptor.
    EXPECT_EQ(descriptor.magic, REGISTRY_KEY_SECURITY_MAGIC);
    // Changing the access list needs WRITE_DAC, which KEY_WRITE does not hold.
    EXPECT_EQ(m_key.SetKeySecurity(DACL_SECURITY_INFORMATION, &descriptor), ERROR_ACCESS_DENIED);
    CRegKey owner;
    // Reopened with KEY_ALL_ACCESS, the same key accepts the descriptor it returned.
    ASSERT_EQ(owner.Open(HKEY_LOCAL_MACHINE, m_path.c_str(), KEY_ALL_ACCESS), 0u);
    EXPECT_EQ(owner.SetKeySecurity(DACL_SECURITY_INFORMATION, &descriptor), 0u);
}

TEST_F(CRegKeyTest, FlushAndDeleteValueReachTheStore) {
    ASSERT_EQ(m_key.SetDWORDValue(L"v", 1), 0u);
    EXPECT_EQ(m_key.Flush(), 0u);
    EXPECT_EQ(m_key.DeleteValue(L"v"), 0u);
    // The second delete of the same value finds nothing.
    EXPECT_EQ(m_key.DeleteValue(L"v"), ERROR_FILE_NOT_FOUND);
}

TEST_F(CRegKeyTest, NotifyChangeKeyValueSignalsOnAChange) {
    // A manual-reset event that starts unsignaled. The value is written through a second handle,
    // and the wait gives up after 10 seconds.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(m_key.NotifyChangeKeyValue(FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), 0u);
    CRegKey writer;
    ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, m_path.c_str()), 0u);
    ASSERT_EQ(writer.SetDWORDValue(L"changed", 1), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
}

// Counts the calls that reach the raw slots; the store below is real. A
// recording subclass is the only way to see which slot an operation used.
class RecordingImpl : public CRegKeyImpl {
public:
    DWORD QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* size) override {
        ++queries;
        return CRegKeyImpl::QueryValue(name, type, data, size);
    }
    DWORD SetValue(LPCWSTR name, DWORD type, const void* data, ULONG size) override {
        ++sets;
        return CRegKeyImpl::SetValue(name, type, data, size);
    }
    DWORD DeleteSubKey(LPCWSTR subKey) override {
        ++deletes;
        return CRegKeyImpl::DeleteSubKey(subKey);
    }
    int queries = 0;
    int sets = 0;
    int deletes = 0;
};

// Each typed setter reaches SetValue once and each typed query reaches QueryValue once, except the
// string-object query, which calls it twice. The cases run in order, so each query reads the value
// its matching setter wrote.
TEST_F(CRegKeyTest, TypedOperationsReachStorageThroughTheRawSlots) {
    auto impl = std::make_shared<RecordingImpl>();
    CRegKey key(impl);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, m_path.c_str()), 0u);
    const BYTE blob[] = {1, 2};
    const GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    struct Case {
        const char* name;
        std::function<DWORD()> call;
        int queries;
        int sets;
    };
    const Case cases[] = {
        {"set GUID", [&] { return key.SetGUIDValue(L"guid", guid); }, 0, 1},
        {"set binary", [&] { return key.SetBinaryValue(L"binary", blob, 2); }, 0, 1},
        {"set DWORD", [&] { return key.SetDWORDValue(L"dword", 1); }, 0, 1},
        {"set QWORD", [&] { return key.SetQWORDValue(L"qword", 1); }, 0, 1},
        {"set string", [&] { return key.SetStringValue(L"string", L"x"); }, 0, 1},
        {"set string list", [&] { return key.SetMultiStringValue(L"list", L"x\0"); }, 0, 1},
        {"query GUID",
         [&] {
             GUID g;
             return key.QueryGUIDValue(L"guid", g);
         },
         1, 0},
        {"query binary",
         [&] {
             BYTE b[2];
             ULONG s = 2;
             return key.QueryBinaryValue(L"binary", b, &s);
         },
         1, 0},
        {"query DWORD",
         [&] {
             DWORD v;
             return key.QueryDWORDValue(L"dword", v);
         },
         1, 0},
        {"query QWORD",
         [&] {
             ULONGLONG v;
             return key.QueryQWORDValue(L"qword", v);
         },
         1, 0},
        {"query string object",
         [&] {
             std::wstring s;
             return key.QueryStringValue(L"string", s);
         },
         2, 0},
        {"query string buffer",
         [&] {
             wchar_t b[4];
             ULONG n = 4;
             return key.QueryStringValue(L"string", b, &n);
         },
         1, 0},
        {"query string list",
         [&] {
             wchar_t b[4];
             ULONG n = 4;
             return key.QueryMultiStringValue(L"list", b, &n);
         },
         1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case; deletes is not reset and is checked only once, at the end.
        impl->queries = 0;
        impl->sets = 0;
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(impl->queries, c.queries);
        EXPECT_EQ(impl->sets, c.sets);
    }

    CRegKey child;
    ASSERT_EQ(child.Create(key.GetHandle(), L"Doomed"), 0u);
    child.Close();
    // Removing a key that has no subkeys recursively goes through DeleteSubKey exactly once.
    EXPECT_EQ(key.RecurseDeleteKey(L"Doomed"), 0u);
    EXPECT_EQ(impl->deletes, 1);
}

TEST_F(CRegKeyTest, NullImplementationGetsAFreshOne) {
    // A null implementation still yields a closed key that can open and write.
    CRegKey key(nullptr);
    EXPECT_EQ(key.GetHandle(), nullptr);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, m_path.c_str()), 0u);
    EXPECT_EQ(key.SetDWORDValue(L"v", 3), 0u);
}

} // namespace
