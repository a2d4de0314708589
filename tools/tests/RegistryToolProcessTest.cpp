// tessaril-registry, run as a program against the run's root, read back and
// prepared through the Win32 calls.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Files.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using RegistryToolRun = Testing::ProgramRun;

// Runs the registry tool built into binFolder with `args` and returns the finished run. The tests
// read the run's exitCode and its standard output (`out`), and expect nothing else from it.
RegistryToolRun runRegistryTool(const std::vector<std::string>& args) {
    return Testing::runProgram(Testing::binFolder() + "/tessaril-registry", args);
}

// Reads one value straight through the Win32 calls, bypassing the tool, and returns its raw bytes
// with `type` set. A missing key and a failed query come back as distinct marker strings, so each
// expectation is a single string comparison. For example, a value that was deleted yields "<error
// 2>".
std::string query(const wchar_t* path, const wchar_t* name, DWORD& type) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != 0) {
        return "<no key>";
    }
    BYTE data[256];
    DWORD size = sizeof(data);
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    // The key is closed before the result is built; everything needed afterwards (`rc`, `data`,
    // `size`) is local.
    RegCloseKey(key);
    // `size` now holds the byte count the query wrote. The string is built with that explicit
    // length so embedded zero bytes of UTF-16 and integer data are kept. Without it, comparisons
    // would stop at the first NUL.
    return rc == 0 ? std::string(reinterpret_cast<char*>(data), size) : "<error " + std::to_string(rc) + ">";
}

// Expected stored form of a registry string: UTF-16LE followed by one two-byte NUL unit. For
// example, L"one" becomes 6 bytes plus 2, which is 8 bytes.
std::string registryUtf16z(const std::wstring& text) {
    return Platform::toUtf16Le(text) + std::string(2, '\0');
}

// Key as the tool takes it, with the hive prefix. kKeyPath is the same key relative to
// HKEY_CURRENT_USER, used for the direct Win32 reads.
const char kKey[] = "HKCU\\Software\\TessarilTool\\Values";
const wchar_t kKeyPath[] = L"Software\\TessarilTool\\Values";

class RegistryToolProcessTest : public ::testing::Test {
protected:
    // The whole test tree is removed before and after each test, so no value or subkey carries
    // over between tests or from an earlier aborted run.
    void SetUp() override { SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\TessarilTool"); }
    void TearDown() override { SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\TessarilTool"); }
};

TEST_F(RegistryToolProcessTest, WritesEveryTypeThatTheWin32CallsReadBack) {
    struct Case {
        const char* type;
        std::vector<std::string> data;
        DWORD storedType;
        std::string stored;
        std::string printed;
    };
    // Each case gives the type word, the data arguments, the type and bytes the Win32 read must
    // return, and what `get` prints. multi_sz "one","two" is 8+8 bytes plus a final NUL unit,
    // which is 18 bytes. dword 0x2a is stored as 4 little-endian bytes and printed in decimal as
    // 42. qword 4294967296 is 2^32, so only byte 4 is 1. The binary hex pairs from two arguments,
    // with or without spaces, are joined into one byte run and printed as lowercase spaced pairs.
    const Case cases[] = {
        {"sz", {"h\xC3\xA9llo"}, REG_SZ, registryUtf16z(L"h\u00e9llo"), "h\xC3\xA9llo\n"},
        {"expand_sz", {"%TEMP%\\x"}, REG_EXPAND_SZ, registryUtf16z(L"%TEMP%\\x"), "%TEMP%\\x\n"},
        {"multi_sz",
         {"one", "two"},
         REG_MULTI_SZ,
         registryUtf16z(L"one") + registryUtf16z(L"two") + std::string(2, '\0'),
         "one\ntwo\n"},
        {"dword", {"0x2a"}, REG_DWORD, std::string("\x2a\0\0\0", 4), "42\n"},
        {"qword", {"4294967296"}, REG_QWORD, std::string("\0\0\0\0\1\0\0\0", 8), "4294967296\n"},
        {"binary", {"de ad", "BEEF"}, REG_BINARY, std::string("\xde\xad\xbe\xef"), "de ad be ef\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The value name is "V." plus the type, for example "V.dword", so all six values coexist
        // under one key for the listings at the end.
        std::vector<std::string> args{"set", kKey, std::string("V.") + c.type, c.type};
        args.insert(args.end(), c.data.begin(), c.data.end());
        ASSERT_EQ(runRegistryTool(args).exitCode, 0);
        DWORD type = 0;
        const std::wstring name = L"V." + Platform::fromUtf8(c.type);
        EXPECT_EQ(query(kKeyPath, name.c_str(), type), c.stored);
        EXPECT_EQ(type, c.storedType);
        // `get` asks for "v." in lowercase while the value was set as "V.": the lookup must not
        // depend on case.
        RegistryToolRun got = runRegistryTool({"get", kKey, std::string("v.") + c.type});
        EXPECT_EQ(got.exitCode, 0);
        EXPECT_EQ(got.out, c.printed);
    }
    // Listing the parent key prints only its subkeys in brackets. Values is the only one, and it
    // keeps the case it was created with.
    RegistryToolRun listed = runRegistryTool({"list", "HKCU\\Software\\TessarilTool"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, "[Values]\n");
    listed = runRegistryTool({"list", kKey});
    // In a key listing, a dword shows in decimal and hex, and a multi_sz shows its strings joined
    // with ", ".
    EXPECT_NE(listed.out.find("V.dword REG_DWORD = 42 (0x2a)\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("V.multi_sz REG_MULTI_SZ = one, two\n"), std::string::npos) << listed.out;
}

// The list of renames at the next start holds a deletion as its path and an
// empty string; every string up to the value's end is printed, the NUL that
// ends the list is none.
TEST_F(RegistryToolProcessTest, MultiStringsKeepTheirEmptyStrings) {
    // MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT records its pending operations in this
    // machine-hive key's PendingFileRenameOperations value.
    const char kSessionManager[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    // The mkdir result is not checked, so a folder left by an earlier run does not stop the test.
    const std::string base = Testing::rootFolder() + "/pending";
    ::mkdir(base.c_str(), 0755);
    const std::string paths[] = {base + "/one", base + "/two", base + "/three"};
    std::string lines;
    for (const std::string& path : paths) {
        ASSERT_TRUE(MoveFileExW(Platform::fromUtf8(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        lines += "\\??\\" + path + "\n\n";
    }
    RegistryToolRun got = runRegistryTool({"get", kSessionManager, "PendingFileRenameOperations"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out, lines);
    const RegistryToolRun listed = runRegistryTool({"list", kSessionManager});
    // The listing joins strings with ", ". An empty string between paths therefore shows as ", ,
    // ", and the last, empty string leaves ", " before the newline.
    EXPECT_NE(listed.out.find("PendingFileRenameOperations REG_MULTI_SZ = \\??\\" + paths[0] + ", , \\??\\" +
                              paths[1] + ", , \\??\\" + paths[2] + ", \n"),
              std::string::npos)
        << listed.out;
    // The pending operations are removed from the machine hive again so that later tests do not
    // see them. The delete's own result is not checked.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                            KEY_ALL_ACCESS, &key),
              0);
    RegDeleteValueW(key, L"PendingFileRenameOperations");
    RegCloseKey(key);

    struct Case {
        const char* name;
        std::vector<std::string> strings;
        std::string stored;
        std::string printed;
    };
    // An empty string is stored as a lone NUL unit before the list's final NUL unit. For example,
    // {"a",""} is the 4 bytes of "a", its NUL unit, 2 zero bytes for the empty string and 2 for
    // the end, so 4 zero bytes follow "a". {""} alone is 4 zero bytes.
    const Case cases[] = {
        {"an empty string inside",
         {"a", "", "b"},
         registryUtf16z(L"a") + std::string(2, '\0') + registryUtf16z(L"b") + std::string(2, '\0'),
         "a\n\nb\n"},
        {"an empty string last", {"a", ""}, registryUtf16z(L"a") + std::string(4, '\0'), "a\n\n"},
        {"only an empty string", {""}, std::string(4, '\0'), "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"set", kKey, "List", "multi_sz"};
        args.insert(args.end(), c.strings.begin(), c.strings.end());
        ASSERT_EQ(runRegistryTool(args).exitCode, 0);
        DWORD type = 0;
        EXPECT_EQ(query(kKeyPath, L"List", type), c.stored);
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        // `got` from the rename check is reused. Each case overwrites the same "List" value, so
        // only the last `set` is read.
        got = runRegistryTool({"get", kKey, "List"});
        EXPECT_EQ(got.exitCode, 0);
        EXPECT_EQ(got.out, c.printed);
    }
    // Scrambled, a multi-string ends at its first empty string.
    EXPECT_EQ(runRegistryTool({"set", kKey, "Secret", "multi_sz", "a", "", "b", "--scrambled"}).exitCode, 1);
}

TEST_F(RegistryToolProcessTest, DeletesValuesAndWholeTrees) {
    HKEY key = nullptr;
    // Nested subkeys under the test tree make the later delete-key remove a tree with children,
    // not an empty key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\TessarilTool\\Values\\Deep\\Deeper", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    ASSERT_EQ(runRegistryTool({"set", kKey, "Gone", "dword", "1"}).exitCode, 0);
    // "GONE" deletes the value set as "Gone": value names are matched without regard to case.
    EXPECT_EQ(runRegistryTool({"delete-value", kKey, "GONE"}).exitCode, 0);
    DWORD type = 0;
    // Code 2 is ERROR_FILE_NOT_FOUND, so the value is really gone, not just hidden from the tool.
    EXPECT_EQ(query(kKeyPath, L"Gone", type), "<error 2>");
    // A second delete of the same value gives 5, the not-found exit code also expected in
    // BadUseGivesUsageOrNotFoundCodes; likewise for the already deleted tree below.
    EXPECT_EQ(runRegistryTool({"delete-value", kKey, "Gone"}).exitCode, 5);
    EXPECT_EQ(runRegistryTool({"delete-key", "HKCU\\Software\\TessarilTool"}).exitCode, 0);
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\TessarilTool", 0, KEY_READ, &key), 0);
    EXPECT_EQ(runRegistryTool({"delete-key", "HKCU\\Software\\TessarilTool"}).exitCode, 5);
}

// A leading zero does not mean octal: "010" prints 10 and "0010" prints 10. Only the 0x prefix
// switches to hex, so "0x10" prints 16.
TEST_F(RegistryToolProcessTest, NumbersAreDecimalUnlessTheyStartWith0x) {
    struct Case {
        const char* type;
        const char* text;
        const char* printed;
    };
    const Case cases[] = {
        {"dword", "010", "10\n"},
        {"qword", "0010", "10\n"},
        {"dword", "0x10", "16\n"},
        {"dword", "0", "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        ASSERT_EQ(runRegistryTool({"set", kKey, "N", c.type, c.text}).exitCode, 0);
        EXPECT_EQ(runRegistryTool({"get", kKey, "N"}).out, c.printed);
    }
}

TEST_F(RegistryToolProcessTest, ScrambledMayFollowTheCommand) {
    // --scrambled is accepted after the command and its data. The stored bytes then start with the
    // scrambled header, not the UTF-16 text.
    ASSERT_EQ(runRegistryTool({"set", kKey, "Secret", "sz", "text", "--scrambled"}).exitCode, 0);
    DWORD type = 0;
    EXPECT_EQ(query(kKeyPath, L"Secret", type).substr(0, 4), "QVRG");
    // The option may also stand between the command and the key.
    RegistryToolRun got = runRegistryTool({"get", "--scrambled", kKey, "Secret"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out, "text\n");
}

TEST_F(RegistryToolProcessTest, ScrambledValuesAreStoredScrambledAndReadPlainly) {
    ASSERT_EQ(runRegistryTool({"--scrambled", "set", kKey, "Secret", "sz", "text"}).exitCode, 0);
    DWORD type = 0;
    const std::string stored = query(kKeyPath, L"Secret", type);
    // Whatever type is asked for, the scrambled form is stored as REG_BINARY.
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(stored.size(), 32u + 5u); // header and "text" in UTF-8 with its NUL
    EXPECT_EQ(stored.substr(0, 4), "QVRG");
    RegistryToolRun got = runRegistryTool({"--scrambled", "get", kKey, "Secret"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out, "text\n");
    // A scrambled dword reads back as decimal through `get --scrambled`, like an unscrambled one.
    ASSERT_EQ(runRegistryTool({"--scrambled", "set", kKey, "Number", "dword", "7"}).exitCode, 0);
    EXPECT_EQ(runRegistryTool({"--scrambled", "get", kKey, "Number"}).out, "7\n");
    // A plain read shows the stored bytes.
    EXPECT_EQ(runRegistryTool({"get", kKey, "Secret"}).out.substr(0, 11), "51 56 52 47");
}

// A FIFO where the key's values file belongs makes every command on the
// key fail as a damaged store (4) at once; none waits for a writer of it.
TEST_F(RegistryToolProcessTest, AFifoInTheStoreFailsTheCommandInsteadOfBlockingIt) {
    // The first `set` creates the key's on-disk store, so that its values file exists to be
    // replaced.
    ASSERT_EQ(runRegistryTool({"set", kKey, "N", "dword", "1"}).exitCode, 0);
    // Path of the key's values file under the run's root. It is built from the effective user id
    // and the key path in lowercase; the test depends on this layout.
    const std::string values = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                               "/.local/share/tessaril/registry/HKCU/software/tessariltool/values/.values";
    // The values file is swapped for a FIFO of the same name. Any open of it for reading would
    // wait for a writer.
    ASSERT_EQ(::unlink(values.c_str()), 0);
    ASSERT_EQ(::mkfifo(values.c_str(), 0600), 0);
    const std::vector<std::string> commands[] = {
        {"get", kKey, "N"}, {"list", kKey}, {"set", kKey, "M", "dword", "2"}, {"delete-value", kKey, "N"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        // The 10-second limit keeps a blocked tool from hanging the test. The failure message on
        // the exit-code check below names -1 for a tool that did not end.
        const RegistryToolRun run = Testing::runProgram(Testing::binFolder() + "/tessaril-registry", command,
                                                        std::chrono::seconds(10));
        EXPECT_EQ(run.exitCode, 4) << "-1: the tool did not end";
        // A failing command prints nothing to standard output.
        EXPECT_EQ(run.out, "");
    }
    ::unlink(values.c_str());
}

TEST_F(RegistryToolProcessTest, BadUseGivesUsageOrNotFoundCodes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    };
    // Usage errors end with 1, a missing key or value with 5, and --help with 0. 4294967296 is
    // 2^32, one past the largest dword. "12abc" fails on its trailing letters. "abc" has an odd
    // number of hex digits. The case with --scrambled after the command gives 5, not 1: the option
    // is parsed and the lookup then fails.
    const Case cases[] = {
        {"no arguments", {}, 1},
        {"unknown hive", {"get", "HKXX\\Software", "a"}, 1},
        {"unknown command", {"frob", kKey}, 1},
        {"unknown type", {"set", kKey, "a", "float", "1.5"}, 1},
        {"dword out of range", {"set", kKey, "a", "dword", "4294967296"}, 1},
        {"dword not a number", {"set", kKey, "a", "dword", "12abc"}, 1},
        {"odd hex digits", {"set", kKey, "a", "binary", "abc"}, 1},
        {"unknown option", {"get", "--frob", kKey, "a"}, 1},
        {"missing key", {"get", "HKCU\\Software\\TessarilTool\\Nothing", "a"}, 5},
        {"missing value", {"get", "HKCU\\Software", "NoSuchValue"}, 5},
        {"missing key, option after the command",
         {"get", "--scrambled", "HKCU\\Software\\TessarilTool\\No", "a"},
         5},
        {"help", {"--help"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runRegistryTool(c.args).exitCode, c.exitCode);
    }
}

} // namespace
