// Values cross between tessaril-registry (run as a program) and the key
// classes in both directions, plain and scrambled, and a damaged scrambled
// value fails its integrity check on both sides.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"

namespace {

using ToolRun = Testing::ProgramRun;

// Runs the tessaril-registry program from the bin folder and returns its exit code and standard
// output.
ToolRun runTool(const std::vector<std::string>& args) {
    return Testing::runProgram(Testing::binFolder() + "/tessaril-registry", args);
}

// The same key is written in two forms: the tool takes a hive prefix, while the key classes take a
// path under HKEY_CURRENT_USER.
const char kToolKey[] = "HKCU\\Software\\TessarilRoundTrip";
const wchar_t kKeyPath[] = L"Software\\TessarilRoundTrip";

class RegistryToolRoundTripProcessTest : public ::testing::Test {
protected:
    // Deletes the key through the tool after each test, so the next test starts without values
    // from the one before.
    void TearDown() override { runTool({"delete-key", kToolKey}); }
};

TEST_F(RegistryToolRoundTripProcessTest, ToolValuesReadBackThroughTheKeyClasses) {
    ASSERT_EQ(runTool({"set", kToolKey, "Plain", "sz", "caf\xC3\xA9"}).exitCode, 0);
    ASSERT_EQ(runTool({"set", kToolKey, "Count", "dword", "7"}).exitCode, 0);
    ASSERT_EQ(runTool({"--scrambled", "set", kToolKey, "Hidden", "sz", "secret text"}).exitCode, 0);
    ASSERT_EQ(runTool({"--scrambled", "set", kToolKey, "Level", "dword", "42"}).exitCode, 0);

    Halvard::CRegKey plain;
    ASSERT_EQ(plain.Open(HKEY_CURRENT_USER, kKeyPath, KEY_READ), 0u);
    std::wstring text;
    EXPECT_EQ(plain.QueryStringValue(L"Plain", text), 0u);
    EXPECT_EQ(text, L"caf\u00e9");
    DWORD count = 0;
    EXPECT_EQ(plain.QueryDWORDValue(L"Count", count), 0u);
    EXPECT_EQ(count, 7u);

    Halvard::CObfuscatedRegKey scrambled;
    ASSERT_EQ(scrambled.Open(HKEY_CURRENT_USER, kKeyPath, KEY_READ), 0u);
    EXPECT_EQ(scrambled.QueryStringValue(L"Hidden", text), 0u);
    EXPECT_EQ(text, L"secret text");
    DWORD level = 0;
    EXPECT_EQ(scrambled.QueryDWORDValue(L"Level", level), 0u);
    EXPECT_EQ(level, 42u);
}

TEST_F(RegistryToolRoundTripProcessTest, KeyClassValuesReadBackThroughTheTool) {
    {
        Halvard::CRegKey plain;
        ASSERT_EQ(plain.Create(HKEY_CURRENT_USER, kKeyPath), 0u);
        ASSERT_EQ(plain.SetStringValue(L"Plain", L"caf\u00e9"), 0u);
        ASSERT_EQ(plain.SetDWORDValue(L"Count", 7), 0u);
        Halvard::CObfuscatedRegKey scrambled;
        ASSERT_EQ(scrambled.Open(HKEY_CURRENT_USER, kKeyPath), 0u);
        ASSERT_EQ(scrambled.SetStringValue(L"Hidden", L"secret text"), 0u);
        ASSERT_EQ(scrambled.SetDWORDValue(L"Level", 42), 0u);
    }
    struct Case {
        const char* name;
        bool scrambled;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"plain string", false, "Plain", "caf\xC3\xA9\n"},
        {"plain dword", false, "Count", "7\n"},
        {"scrambled string", true, "Hidden", "secret text\n"},
        {"scrambled dword", true, "Level", "42\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.scrambled) {
            args.push_back("--scrambled");
        }
        args.insert(args.end(), {"get", kToolKey, c.value});
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, c.expected);
    }
}

TEST_F(RegistryToolRoundTripProcessTest, DamagedScrambledValueFailsItsIntegrityCheckOnBothSides) {
    ASSERT_EQ(runTool({"--scrambled", "set", kToolKey, "Level", "dword", "42"}).exitCode, 0);
    // Without --scrambled, get prints the raw stored bytes as hex; only the first line is kept.
    const ToolRun raw = runTool({"get", kToolKey, "Level"});
    ASSERT_EQ(raw.exitCode, 0);
    std::string hex = raw.out.substr(0, raw.out.find('\n'));
    // More than 60 hex digits means more than 30 stored bytes, far beyond the 8 digits a bare
    // DWORD would take.
    ASSERT_GT(hex.size(), 60u);
    // Flip the last payload byte's low bit.
    char& digit = hex[hex.size() - 1];
    digit = digit == '0' ? '1' : '0';
    // The changed hex is written back as a plain binary value, so only the stored bytes differ
    // from what the scrambled set wrote.
    ASSERT_EQ(runTool({"set", kToolKey, "Level", "binary", hex}).exitCode, 0);

    Halvard::CObfuscatedRegKey scrambled;
    ASSERT_EQ(scrambled.Open(HKEY_CURRENT_USER, kKeyPath, KEY_READ), 0u);
    DWORD level = 0;
    // Both readers reject the damaged value: the key class returns 13 and the tool exits with 4.
    EXPECT_EQ(scrambled.QueryDWORDValue(L"Level", level), 13u);
    EXPECT_EQ(runTool({"--scrambled", "get", kToolKey, "Level"}).exitCode, 4);
}

} // namespace
