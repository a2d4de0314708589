/*
 * Tests RegistryAPI reads against a key that SetUp creates under HKEY_LOCAL_MACHINE. The key holds
 * a path string, a 259-character string, a 300-character string and a DWORD, and TearDown closes
 * and deletes it. Each read starts from a sentinel output, so the tests show that a failed read
 * leaves the output untouched.
 */
#include "foundation/RegistryAPI.h"

#include <string>

#include <gtest/gtest.h>

#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Ostrel\\RegistryAPITest";

class RegistryAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                                  nullptr),
                  0);
        setString(L"Text", std::wstring(L"C:\\Program Files\\Ostrel"));
        // A 259-character string reads back while a 300-character one fails, so readString has a
        // length limit between these two.
        setString(L"Longest", std::wstring(259, L'x'));
        setString(L"TooLong", std::wstring(300, L'x'));
        const DWORD number = 0xA1B2C3D4u;
        ASSERT_EQ(RegSetValueExW(m_key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                 sizeof number),
                  0);
    }
    void TearDown() override {
        RegCloseKey(m_key);
        // The key is deleted both recursively and directly, so no trace of it is left for the next
        // test.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    }
    void setString(const wchar_t* name, const std::wstring& text) {
        // REG_SZ data is stored as UTF-16LE bytes including the terminating null, with the size in
        // bytes; for example "ab" becomes 6 bytes.
        const std::string bytes = Platform::toUtf16Le(text + L'\0');
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  0);
    }

    HKEY m_key = nullptr;
};

TEST_F(RegistryAPITest, ReadsStringsAndLeavesTheOutputOnFailure) {
    Brevant::RegistryAPI registry;
    struct Case {
        const wchar_t* key;
        const wchar_t* name;
        MODULE_STATUS status;
        std::wstring value;
    };
    const Case cases[] = {
        {kKey, L"Text", MODULE_STATUS_SUCCESS, L"C:\\Program Files\\Ostrel"},
        {kKey, L"text", MODULE_STATUS_SUCCESS, L"C:\\Program Files\\Ostrel"},
        {kKey, L"Longest", MODULE_STATUS_SUCCESS, std::wstring(259, L'x')},
        {kKey, L"TooLong", MODULE_STATUS_UNSUCCESSFUL, L"untouched"},
        {kKey, L"Missing", MODULE_STATUS_UNSUCCESSFUL, L"untouched"},
        {kKey, L"Number", MODULE_STATUS_UNSUCCESSFUL, L"untouched"},
        {L"SOFTWARE\\Ostrel\\NoSuchKey", L"Text", MODULE_STATUS_UNSUCCESSFUL, L"untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        std::wstring value = L"untouched";
        EXPECT_EQ(registry.readString(c.key, c.name, value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(RegistryAPITest, ReadsDwordsAndLeavesTheOutputOnFailure) {
    Brevant::RegistryAPI registry;
    DWORD value = 7;
    EXPECT_EQ(registry.readDWORD(kKey, L"Number", value), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(value, 0xA1B2C3D4u);
    // Reading a string value as a DWORD fails, and so does reading a missing value; in both cases
    // the output keeps its 7.
    for (const wchar_t* name : {L"Text", L"Missing"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        value = 7;
        EXPECT_EQ(registry.readDWORD(kKey, name, value), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(value, 7u);
    }
}

} // namespace
