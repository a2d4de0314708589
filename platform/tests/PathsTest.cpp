/*
 * Tests the layer that maps Windows known folders and Windows-shaped paths onto folders under a
 * configurable root, and converts between wide and native paths. root() gives the test run's root
 * without trailing slashes, and every expected path is built by appending to it. knownFolder()
 * wraps SHGetKnownFolderPath, owns the buffer it returns, and turns failures into text, so table
 * cases can compare strings directly. Table tests label each failing case with SCOPED_TRACE. The
 * death tests set TESSARIL_ROOT inside a forked child, because the root is read once per process.
 */
#include "win32/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <memory>
#include <string>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

// Strips trailing slashes but keeps a lone "/", so "/tmp/r//" becomes "/tmp/r" and "/" stays "/".
// That keeps root() + "/var/lib" free of a doubled separator for any other root.
std::string root() {
    std::string r = Testing::rootFolder();
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

// The deleter frees the string SHGetKnownFolderPath allocates with CoTaskMemFree. The unique_ptr
// then releases it on every return path of knownFolder.
struct TaskString {
    void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

// The folder SHGetKnownFolderPath reports, or the HRESULT as text.
std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    // The buffer is owned before hr is checked, so it is released even on failure. unique_ptr
    // calls no deleter when raw is null.
    std::unique_ptr<wchar_t, TaskString> path(raw);
    if (hr != S_OK) {
        // The cast prints a failing HRESULT as an unsigned number. Such text never matches an
        // expected path, so the EXPECT_EQ fails and shows the code.
        return "hr " + std::to_string(static_cast<uint32_t>(hr));
    }
    return Platform::toUtf8(path.get());
}

TEST(PathsTest, RootIsTheRunsRootWithoutTrailingSeparator) {
    // The runtime folder is fixed at root + "/run/tessaril", with no trailing separator in either
    // value.
    EXPECT_EQ(std::string(PlatformRootFolder()), root());
    EXPECT_EQ(std::string(PlatformRuntimeFolder()), root() + "/run/tessaril");
}

TEST(PathsTest, KnownFoldersLieUnderTheRoot) {
    // The profile sits under the root's home folder named by the effective uid, so the expectation
    // follows whichever user runs the tests.
    const std::string home = root() + "/home/" + std::to_string(::geteuid());
    struct Case {
        const char* name;
        const KNOWNFOLDERID* id;
        std::string expected;
    } const cases[] = {
        {"ProgramData", &FOLDERID_ProgramData, root() + "/var/lib"},
        {"ProgramFiles", &FOLDERID_ProgramFiles, root() + "/opt"},
        {"ProgramFilesX64", &FOLDERID_ProgramFilesX64, root() + "/opt"},
        {"ProgramFilesX86", &FOLDERID_ProgramFilesX86, root() + "/opt"},
        {"ProgramFilesCommon", &FOLDERID_ProgramFilesCommon, root() + "/opt/common"},
        {"ProgramFilesCommonX64", &FOLDERID_ProgramFilesCommonX64, root() + "/opt/common"},
        {"ProgramFilesCommonX86", &FOLDERID_ProgramFilesCommonX86, root() + "/opt/common"},
        {"System", &FOLDERID_System, root() + "/opt/system"},
        {"SystemX86", &FOLDERID_SystemX86, root() + "/opt/system"},
        {"Profile", &FOLDERID_Profile, home},
        {"LocalAppData", &FOLDERID_LocalAppData, home + "/.local/share"},
        {"LocalAppDataLow", &FOLDERID_LocalAppDataLow, home + "/.local/share/low"},
        {"RoamingAppData", &FOLDERID_RoamingAppData, home + "/.config"},
        {"Desktop", &FOLDERID_Desktop, home + "/Desktop"},
        {"Documents", &FOLDERID_Documents, home + "/Documents"},
    };
    // Each identifier is looked up independently. The trace names the folder in a failure message,
    // because the table shares one assertion line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(knownFolder(*c.id), c.expected);
    }
}

TEST(PathsTest, KnownFolderIdentifiersHaveTheirWindowsValues) {
    struct Case {
        const KNOWNFOLDERID* id;
        const wchar_t* text;
    } const cases[] = {
        {&FOLDERID_Profile, L"{5E6C858F-0E22-4760-9AFE-EA3317B67173}"},
        {&FOLDERID_Desktop, L"{B4BFCC3A-DB2C-424C-B029-7FE99A87C641}"},
        {&FOLDERID_Documents, L"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}"},
        {&FOLDERID_LocalAppDataLow, L"{A520A1A4-1780-4FF6-BD18-167343C5AF16}"},
        {&FOLDERID_LocalAppData, L"{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}"},
        {&FOLDERID_RoamingAppData, L"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}"},
        {&FOLDERID_ProgramData, L"{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}"},
        {&FOLDERID_ProgramFiles, L"{905E63B6-C1BF-494E-B29C-65B732D3D21A}"},
        {&FOLDERID_ProgramFilesX64, L"{6D809377-6AF0-444B-8957-A3773F02200E}"},
        {&FOLDERID_ProgramFilesX86, L"{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}"},
        {&FOLDERID_ProgramFilesCommon, L"{F7F1ED05-9F6D-47A2-AAAE-29D317C6F066}"},
        {&FOLDERID_ProgramFilesCommonX64, L"{6365D5A7-0F0D-45E5-87F6-0DA56B6A4F7D}"},
        {&FOLDERID_ProgramFilesCommonX86, L"{DE974D24-D9C6-4D3E-BF91-F4455120B917}"},
        {&FOLDERID_System, L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}"},
        {&FOLDERID_SystemX86, L"{D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.text));
        wchar_t text[39] = {};
        // StringFromGUID2 returns the characters written including the terminator. A braced GUID
        // is 38 characters, plus the NUL makes 39, so a 39-element buffer fits exactly.
        ASSERT_EQ(StringFromGUID2(*c.id, text, 39), 39);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(PathsTest, KnownFoldersAreReportedNotCreated) {
    // Asking for the Desktop must leave it absent in the fresh root. A nonzero stat result proves
    // the lookup only reports the path and does not create the folder.
    const std::string desktop = knownFolder(FOLDERID_Desktop);
    struct stat st {};
    EXPECT_NE(::stat(desktop.c_str(), &st), 0) << desktop;
}

TEST(PathsTest, KnownFolderRefusesWhatItCannotAnswer) {
    // An identifier absent from the known-folder table, used to get a refusal.
    const KNOWNFOLDERID unknown = {0x12345678u, 0x1234u, 0x1234u, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The out pointer is preset to a non-null sentinel, so the test can see it reset to null on
    // failure.
    PWSTR path = reinterpret_cast<PWSTR>(0x1);
    EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &path), E_INVALIDARG);
    EXPECT_EQ(path, nullptr) << "the out pointer is cleared on failure";

    path = reinterpret_cast<PWSTR>(0x1);
    // A non-null user token is refused as well, even for a folder the lookup can otherwise answer.
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, reinterpret_cast<HANDLE>(0x4), &path),
              E_INVALIDARG);
    EXPECT_EQ(path, nullptr);

    // A null out pointer is rejected with E_INVALIDARG rather than dereferenced.
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, nullptr), E_INVALIDARG);
}

TEST(PathsTest, WindowsShapedPathsBecomeNativePaths) {
    struct Case {
        const char* name;
        std::wstring path;
        // A case that expects failure also checks the last error against the error field.
        // Successful cases leave the error unchecked.
        std::string expected; // empty: fails
        DWORD error;
    } const cases[] = {
        {"ProgramData", L"C:\\ProgramData\\Ostrel\\x.log", root() + "/var/lib/Ostrel/x.log", 0},
        {"case and slashes", L"c:/PROGRAMDATA/a", root() + "/var/lib/a", 0},
        {"folder alone", L"C:\\ProgramData", root() + "/var/lib", 0},
        {"Program Files", L"C:\\Program Files\\Ostrel\\Svc", root() + "/opt/Ostrel/Svc", 0},
        {"Common Files", L"C:\\Program Files\\Common Files\\Ostrel", root() + "/opt/common/Ostrel", 0},
        {"System32", L"C:\\Windows\\System32\\kernel32.dll", root() + "/opt/system/kernel32.dll", 0},
        {"long-path prefix", L"\\\\?\\C:\\ProgramData\\a", root() + "/var/lib/a", 0},
        {"native path with a backslash", L"/tmp/a\\b", "/tmp/a/b", 0},
        {"doubled separator kept", L"/p/\\Modules", "/p//Modules", 0},
        {"relative", L"sub\\x.dll", "sub/x.dll", 0},
        {"escaped byte", std::wstring{L'/', L'x', wchar_t(0xDC80 + 0xFF)}, "/x\xFF", 0},
        {"prefix of a longer name", L"C:\\ProgramDataX\\a", "", ERROR_PATH_NOT_FOUND},
        {"other drive", L"D:\\data", "", ERROR_PATH_NOT_FOUND},
        {"Windows folder itself", L"C:\\Windows\\notepad.exe", "", ERROR_PATH_NOT_FOUND},
        {"network path", L"\\\\server\\share\\x", "", ERROR_PATH_NOT_FOUND},
        // "." and ".." are resolved on the Windows path first, as Windows does,
        // so no path reaches past the root through a literal folder.
        {"climbing out of the root", L"C:\\ProgramData\\..\\..\\..\\etc\\passwd", "", ERROR_PATH_NOT_FOUND},
        {"climbing out with slashes", L"c:/programdata/../../../../etc", "", ERROR_PATH_NOT_FOUND},
        {"climbing out behind the long-path prefix", L"\\\\?\\C:\\ProgramData\\..\\..\\etc", "",
         ERROR_PATH_NOT_FOUND},
        {"climbing to the drive's top", L"C:\\ProgramData\\..", "", ERROR_PATH_NOT_FOUND},
        {"climbing out of System32", L"C:\\Windows\\System32\\..\\notepad.exe", "", ERROR_PATH_NOT_FOUND},
        {"climbing out and back in", L"C:\\ProgramData\\..\\ProgramData\\a", root() + "/var/lib/a", 0},
        {"climbing into another literal folder", L"C:\\ProgramData\\..\\Program Files\\Ostrel",
         root() + "/opt/Ostrel", 0},
        {"from Common Files up to Program Files", L"C:\\Program Files\\Common Files\\..\\x.dll",
         root() + "/opt/x.dll", 0},
        {"dots inside a literal folder", L"C:\\ProgramData\\.\\a\\..\\b\\.\\c", root() + "/var/lib/b/c", 0},
        {"climbing above the drive's top stays there", L"C:\\..\\..\\ProgramData\\a", root() + "/var/lib/a",
         0},
        {"a trailing separator is kept", L"C:\\ProgramData\\a\\..\\", root() + "/var/lib/", 0},
        {"a name that starts with dots is a name", L"C:\\ProgramData\\..a", root() + "/var/lib/..a", 0},
        {"relative dots keep their meaning", L"..\\sub\\.\\x.dll", "../sub/./x.dll", 0},
        {"native dots are the OS's", L"/tmp/a/../b", "/tmp/a/../b", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last error is cleared before each call, so a stale error from the previous case
        // cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(Platform::nativePath(c.path), c.expected);
        if (c.expected.empty()) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(PathsTest, NativePathBufferRules) {
    SetLastError(0);
    // A null buffer with size zero queries the length: 3 for "a/b", not counting the terminator.
    EXPECT_EQ(PlatformToNativePath(L"a\\b", nullptr, 0), 3u);
    char small[3];
    // Three bytes cannot hold 3 characters plus a NUL, so the call returns 0 and sets
    // ERROR_INSUFFICIENT_BUFFER. Four bytes is the exact fit.
    EXPECT_EQ(PlatformToNativePath(L"a\\b", small, sizeof(small)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char exact[4];
    EXPECT_EQ(PlatformToNativePath(L"a\\b", exact, sizeof(exact)), 3u);
    EXPECT_STREQ(exact, "a/b");

    SetLastError(0);
    EXPECT_EQ(PlatformToNativePath(nullptr, exact, sizeof(exact)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The error is preset to a nonzero value. That proves an empty path actively sets
    // ERROR_SUCCESS instead of leaving the old error in place.
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_EQ(PlatformToNativePath(L"", exact, sizeof(exact)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "an empty path converts to an empty path";
}

TEST(PathsTest, NativePathsComeBackWide) {
    // Converting back reverses the escape nativePath uses: the invalid UTF-8 byte 0xFF becomes the
    // wide unit 0xDC80 + 0xFF.
    EXPECT_EQ(Platform::fromNativePath("/a/b\xFF"),
              (std::wstring{L'/', L'a', L'/', L'b', wchar_t(0xDC80 + 0xFF)}));
    wchar_t small[2];
    SetLastError(0);
    // "/ab" needs three wide units plus a terminator, so a two-unit buffer fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(PlatformFromNativePath("/ab", small, 2), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(PathsTest, WindowsDirectoryIsTheWindowsName) {
    wchar_t buffer[MAX_PATH] = {};
    // On success the function returns the 10 characters of "C:\Windows" without the terminator.
    // With a 10-unit buffer it returns 11 instead: the size needed.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
    EXPECT_STREQ(buffer, L"C:\\Windows");
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 10), 11u) << "too small: the size needed, terminator included";
}

// The root is read once per process, so each case runs in a child process
// of its own that sets TESSARIL_ROOT before anything reads it.
// Quotes go around a path with a blank, in place, when they fit in MAX_PATH.
TEST(PathsTest, QuoteSpacesQuotesPathsWithBlanks) {
    // A path of MAX_PATH - 3 units gains two quotes and a NUL and exactly fills 260 units. "just
    // fits" is that long, while "no room" is one unit longer and would need 261.
    const std::wstring longest(MAX_PATH - 3, L'a');
    const struct {
        const char* name;
        std::wstring path;
        BOOL quoted;
        std::wstring expected;
    } cases[] = {
        {"blank", L"/opt/Tessaril Files/Service", TRUE, L"\"/opt/Tessaril Files/Service\""},
        {"no blank", L"/opt/tessaril/Service", FALSE, L"/opt/tessaril/Service"},
        {"empty", L"", FALSE, L""},
        {"just fits", L" " + longest.substr(1), TRUE, L"\" " + longest.substr(1) + L"\""},
        {"no room", L" " + longest, FALSE, L" " + longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t buffer[MAX_PATH] = {};
        // Copying at most MAX_PATH - 1 units leaves the zeroed last element as the terminator for
        // every case.
        std::wcsncpy(buffer, c.path.c_str(), MAX_PATH - 1);
        EXPECT_EQ(PathQuoteSpacesW(buffer), c.quoted);
        EXPECT_EQ(std::wstring(buffer), c.expected);
    }
    // A null buffer is refused with FALSE instead of being written.
    EXPECT_FALSE(PathQuoteSpacesW(nullptr));
}

// Each EXPECT_EXIT forks a child that sets the variable before the root is first read. The child
// reaches _Exit(0) only if PlatformRootFolder accepts the value, which would fail the expected
// exit code 2.
TEST(RootFolderDeathTest, BadRootEndsTheProcessWithAClearMessage) {
    const std::string file = Testing::rootFolder() + "/not-a-folder";
    // The regular file is written in the parent before any child forks, so the "a file" case finds
    // an existing non-folder.
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::string value;
    } const cases[] = {
        {"relative", "relative/root"},
        {"missing", Testing::rootFolder() + "/no/such/folder"},
        {"a file", file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::setenv("TESSARIL_ROOT", c.value.c_str(), 1);
                PlatformRootFolder();
                std::_Exit(0);
            },
            testing::ExitedWithCode(2), "TESSARIL_ROOT must be an absolute path to an existing folder");
    }
}

// "/" is a valid root for the platform (only the test main refuses it): the
// machine folders are then the machine's own, and user folders stay with the
// user's home and XDG variables. Nothing is written.
TEST(RootFolderDeathTest, SlashRootKeepsUserFoldersAtHome) {
    // A private XDG config folder whose user-dirs.dirs names the desktop relative to $HOME. The
    // child expects "/home/someone/Schreibtisch", so $HOME in the file must be expanded.
    const std::string config = Testing::rootFolder() + "/xdg-config";
    ::mkdir(config.c_str(), 0755);
    std::ofstream(config + "/user-dirs.dirs") << "# written by the test\n"
                                              << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    // All checks run in one child, so the environment changes and the once-per-process root cannot
    // leak into other tests. The results fold into one exit code, and the empty regex accepts any
    // stderr. With XDG_DESKTOP_DIR unset, the desktop must come from the file. The relative
    // XDG_DOCUMENTS_DIR must be ignored in favour of $HOME/Documents.
    EXPECT_EXIT(
        {
            ::setenv("TESSARIL_ROOT", "/", 1);
            ::setenv("HOME", "/home/someone", 1);
            ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::unsetenv("XDG_DESKTOP_DIR");
            ::setenv("XDG_DOCUMENTS_DIR", "relative/ignored", 1);
            const bool ok = std::string(PlatformRootFolder()) == "/" &&
                            std::string(PlatformRuntimeFolder()) == "/run/tessaril" &&
                            knownFolder(FOLDERID_ProgramData) == "/var/lib" &&
                            knownFolder(FOLDERID_Profile) == "/home/someone" &&
                            knownFolder(FOLDERID_LocalAppData) == "/xdg/data" &&
                            knownFolder(FOLDERID_RoamingAppData) == config &&
                            knownFolder(FOLDERID_Desktop) == "/home/someone/Schreibtisch" &&
                            knownFolder(FOLDERID_Documents) == "/home/someone/Documents" &&
                            Platform::nativePath(L"C:\\ProgramData\\x") == "/var/lib/x";
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
