/*
 * These tests exercise the file logger end to end: literal lines from CLogging::FormatLine, plus
 * paths, rotation, log.ini settings and error codes through Initialize and LogText, and the
 * logging front end and its mechanism choice, all checked through the files they write. Most tests
 * build a logger with make(), write lines, read the UTF-16LE file back with readLogLines and
 * compare the text after the time stamp, which afterStamp strips because local time cannot be
 * fixed. Each test logs in a group named after itself, so its folders do not mix with other
 * tests'. Many tests plant links, FIFOs, files or folders, some as uid 65534 and only when running
 * as root, and check that the logger neither writes through them nor stops logging. The process
 * tests spawn the FileLogWriter program to check writers across processes and users.
 */
#include "diagnostics/CLogging.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/LogBuilder.h"
#include "diagnostics/LogManager.h"
#include "diagnostics/Logging.h"
#include "foundation/CLogger.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/IniReader.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/LogFiles.h"
#include "win32/Modules.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

// environ is passed to posix_spawn so that writer processes inherit the test's environment.
extern char** environ;

namespace {

using ETWLogging::CLogging;
using ETWLogging::LogLineFields;

// The logger and the expected paths use backslashes. This turns such a path into the form that the
// POSIX calls in these tests are given.
std::string native(const std::wstring& path) {
    return Platform::nativePath(path);
}

// Reads the whole file as bytes. It answers false only when the file cannot be opened, so an empty
// file gives true with an empty string.
bool readBytes(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    out = content.str();
    return true;
}

// Truncates and replaces the file; it plants settings, victim and blocker files.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The lines of a log file (byte-order mark checked and dropped), each with
// its "\r\n".
std::vector<std::wstring> readLogLines(const std::string& path) {
    std::string bytes;
    if (!readBytes(path, bytes)) {
        return {};
    }
    EXPECT_GE(bytes.size(), 2u);
    // Every log file must begin with the two-byte UTF-16LE byte-order mark. The EXPECTs record a
    // failure, but parsing still goes on.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2)) << path;
    const std::wstring text = Platform::fromUtf16Le(bytes.substr(2));
    std::vector<std::wstring> lines;
    size_t start = 0;
    // Splits after each "\r\n" and keeps it with the line. A final piece without one is kept as it
    // is, so "a\r\nb\n" gives "a\r\n" and "b\n".
    while (start < text.size()) {
        size_t end = text.find(L"\r\n", start);
        end = end == std::wstring::npos ? text.size() : end + 2;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The line after its local-time stamp ("MM/DD/YYYY hh:mm:ss AM$"), which the
// test cannot fix; empty when the stamp has another shape.
std::wstring afterStamp(const std::wstring& line) {
    // The pattern requires a two-digit month and day, a four-digit year, a 12-hour clock from 01
    // to 12, AM or PM, and the "$" that closes the stamp. It is static so it is compiled only
    // once.
    static const std::wregex stamp(L"^\\d\\d/\\d\\d/\\d{4} (0[1-9]|1[0-2]):[0-5]\\d:[0-5]\\d (AM|PM)\\$");
    std::wsmatch match;
    if (!std::regex_search(line, match, stamp)) {
        return {};
    }
    // What remains starts with the blank after "$", for example " -- (Information)$  hello\r\n".
    return line.substr(static_cast<size_t>(match.length(0)));
}

// The first `words` blank-separated words of a line's text (after the level
// part and its two blanks); empty when the line has another shape.
std::wstring textWords(const std::wstring& line, int words) {
    const std::wstring rest = afterStamp(line);
    // ")$  " closes the level part, so the text begins 4 units after its start.
    const size_t start = rest.find(L")$  ");
    if (start == std::wstring::npos) {
        return {};
    }
    size_t end = start + 4;
    // Each step finds the next blank after the previous one. For " -- (Information)$  t3 n17 qqq"
    // with 2 words, the result is "t3 n17". If the line has fewer words, npos keeps the rest of
    // the line.
    for (int w = 0; w < words && end != std::wstring::npos; ++w) {
        end = rest.find(L' ', end + 1);
    }
    return rest.substr(start + 4, end == std::wstring::npos ? std::wstring::npos : end - start - 4);
}

// A nonzero answer from GetCommonDataFolder records a failure, but the buffer is returned anyway.
std::wstring programData() {
    CLogging logger;
    wchar_t folder[4096];
    EXPECT_EQ(logger.GetCommonDataFolder(folder, 4096), 0u);
    return folder;
}

// Expected paths are built under this root with backslashes, and native() converts them only when
// a file is touched.
std::wstring logRoot() {
    return programData() + L"\\Ostrel\\QVLOGS\\";
}

// The test executable's file name is taken from the module path after its last slash or backslash,
// and computed only once. The logger names its folder and its files after it.
const std::wstring& testBaseName() {
    static const std::wstring name = [] {
        wchar_t path[4096];
        const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
        std::wstring file(path, length);
        return file.substr(file.find_last_of(L"\\/") + 1);
    }();
    return name;
}

// Answers a folder of the test's choice as ProgramData: the real lookup
// cannot be made to name an uncreatable folder.
class FixedFolder : public Halvard::ShlObjAPI {
public:
    explicit FixedFolder(std::wstring folder) : m_folder(std::move(folder)) {}
    // Returns a CoTaskMemAlloc copy of the fixed folder, including its terminating zero, since
    // callers of SHGetKnownFolderPath free the result with CoTaskMemFree. The folder id and flags
    // are ignored.
    HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) override {
        *path = static_cast<PWSTR>(CoTaskMemAlloc((m_folder.size() + 1) * sizeof(wchar_t)));
        std::wmemcpy(*path, m_folder.c_str(), m_folder.size() + 1);
        return S_OK;
    }

private:
    std::wstring m_folder;
};

using Testing::runAsNobody;

// Writes a file as user 65534 (its owner then is that user).
bool writeAsNobody(const std::string& path, const std::string& text) {
    // O_EXCL makes creation fail if the name already exists, so the file is new and owned by that
    // user. The answer is true only when the whole text was written.
    return runAsNobody([&] {
               const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
               return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                          ? 0
                          : 1;
           }) == 0;
}

// A fixture whose names all derive from the running test, so that tests sharing the log root keep
// apart.
class CLoggingTest : public ::testing::Test {
protected:
    // A logger of the test program's module in a group of this test's own.
    std::unique_ptr<CLogging> make() {
        auto logger = std::make_unique<CLogging>();
        // The test's own group, the main module and no host; 0 means success.
        EXPECT_EQ(logger->Initialize(group().c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
        return logger;
    }

    // The group is "CLoggingTest_" plus the test's name.
    std::wstring group() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return Platform::fromUtf8(std::string("CLoggingTest_") + info->name());
    }

    // Mirrors the logger's layout: the root, then the group, then the module's name.
    std::string folder() const { return native(logRoot() + group() + L"\\" + testBaseName()); }

    // A file name is the module name plus a zero-padded three-digit index, so index 7 gives
    // "<module>007.log". %03u still prints every digit above 999.
    std::string file(DWORD index) const {
        char name[32];
        std::snprintf(name, sizeof name, "%03u.log", index);
        return folder() + "/" + Platform::toUtf8(testBaseName()) + name;
    }
};

// A line is "stamp$ -- (Level)$ ", then optional bracketed parts each followed by "$ ", then the
// text and "\r\n". Levels map as 1 Normal, 2 Warning, 3 Information, 4 Error, 5 Critical, with 6
// also shown as Information; levels 0 and 7 give an empty line. Hour 0 prints as 12 AM, 12 as 12
// PM and 13 as 01 PM.
TEST_F(CLoggingTest, FormatLinePutsEachPartInItsPlace) {
    // SYSTEMTIME initializers run year, month, weekday, day, hour, minute, second, milliseconds,
    // so morning is hour 0, minute 5, second 9.
    const SYSTEMTIME morning{2026, 1, 1, 5, 0, 5, 9, 0};
    const SYSTEMTIME noon{2026, 12, 3, 24, 12, 0, 0, 0};
    const SYSTEMTIME afternoon{2026, 7, 2, 14, 13, 7, 30, 0};
    const SYSTEMTIME night{2026, 7, 2, 14, 23, 59, 59, 0};
    // This name is longer than 40 characters, so the cut case keeps only its first 40 before "()".
    const std::wstring function40 = L"Brevant::IPCServer::startTheServerOfTheBusNow";
    struct Case {
        const char* name;
        SYSTEMTIME time;
        DWORD level;
        DWORD options;
        const wchar_t* image;
        const wchar_t* file;
        const wchar_t* function;
        const wchar_t* text;
        std::wstring expected;
    };
    // Option 0x10 adds the image name (two blanks when none is given), 0x04 the ids, 0x08 the
    // source file after its last backslash with the line number, and 0x20 the function with "()".
    // 0x3D holds all four bits, and the parts appear in that order. Image names are right-aligned
    // in 15 characters or cut to 15, files to 20, functions to 40. A text already ending in "\n"
    // keeps that single break.
    const Case cases[] = {
        {"midnight hour is 12 AM", morning, 3, 0, nullptr, nullptr, nullptr, L"hi",
         L"01/05/2026 12:05:09 AM$ -- (Information)$ hi\r\n"},
        {"noon is 12 PM", noon, 1, 0, nullptr, nullptr, nullptr, L"hi",
         L"12/24/2026 12:00:00 PM$ -- (Normal)$ hi\r\n"},
        {"afternoon counts from 1 PM", afternoon, 2, 0, nullptr, nullptr, nullptr, L"hi",
         L"07/14/2026 01:07:30 PM$ -- (Warning)$ hi\r\n"},
        {"last second of the day", night, 4, 0, nullptr, nullptr, nullptr, L"x",
         L"07/14/2026 11:59:59 PM$ -- (Error)$ x\r\n"},
        {"level 5 and 6", night, 6, 0, nullptr, nullptr, nullptr, L"x",
         L"07/14/2026 11:59:59 PM$ -- (Information)$ x\r\n"},
        {"default options without image name give two blanks", morning, 3, 0x10, nullptr, nullptr, nullptr,
         L"text", L"01/05/2026 12:05:09 AM$ -- (Information)$  text\r\n"},
        {"short image name right-aligned in 15", morning, 5, 0x10, L"svc.exe", nullptr, nullptr, L"t",
         L"01/05/2026 12:05:09 AM$ -- (Critical)$ [        svc.exe]$ t\r\n"},
        {"long image name cut to 15", morning, 3, 0x10, L"TessarilServiceHost.exe", nullptr, nullptr, L"t",
         L"01/05/2026 12:05:09 AM$ -- (Information)$ [TessarilService]$ t\r\n"},
        {"process and thread ids", morning, 3, 0x04, nullptr, nullptr, nullptr, L"t",
         L"01/05/2026 12:05:09 AM$ -- (Information)$ [PID:   42 TID:    7]$ t\r\n"},
        {"source file after its last backslash", morning, 3, 0x08, nullptr, L"Logging\\internal_logging",
         nullptr, L"t", L"01/05/2026 12:05:09 AM$ -- (Information)$ [    internal_logging:   62]$ t\r\n"},
        {"long source file cut to 20", morning, 3, 0x08, nullptr, L"ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr,
         L"t", L"01/05/2026 12:05:09 AM$ -- (Information)$ [ABCDEFGHIJKLMNOPQRST:   62]$ t\r\n"},
        {"no source file leaves the blank", morning, 3, 0x08, nullptr, nullptr, nullptr, L"t",
         L"01/05/2026 12:05:09 AM$ -- (Information)$  t\r\n"},
        {"function cut to 40", morning, 3, 0x20, nullptr, nullptr, function40.c_str(), L"t",
         L"01/05/2026 12:05:09 AM$ -- (Information)$ [Brevant::IPCServer::startTheServerOfTheB()]$ t\r\n"},
        {"short function right-aligned in 40", morning, 3, 0x20, nullptr, nullptr, L"f", L"t",
         L"01/05/2026 12:05:09 AM$ -- (Information)$ [                                       f()]$ t\r\n"},
        {"every part in order", morning, 3, 0x3D, L"a.exe", L"x\\File", L"F", L"t",
         L"01/05/2026 12:05:09 AM$ -- (Information)$ [          a.exe]$ [PID:   42 TID:    7]$ "
         L"[                File:   62]$ [                                       F()]$ t\r\n"},
        {"a text ending in a line feed gets no second break", morning, 3, 0, nullptr, nullptr, nullptr,
         L"t\n", L"01/05/2026 12:05:09 AM$ -- (Information)$ t\n"},
        {"level 0 gives no line", morning, 0, 0, nullptr, nullptr, nullptr, L"t", L""},
        {"level 7 gives no line", morning, 7, 0, nullptr, nullptr, nullptr, L"t", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLineFields fields;
        fields.level = c.level;
        fields.options = c.options;
        fields.imageName = c.image;
        fields.processId = 42;
        fields.threadId = 7;
        fields.file = c.file;
        fields.line = 62;
        fields.function = c.function;
        fields.text = c.text;
        EXPECT_EQ(CLogging::FormatLine(c.time, fields), c.expected);
    }
}

// The folder is root, group and module name, or root and module name when there is no group. The
// file name adds "_host" when a host is given, then the index; for example, host "h" with index 7
// gives "<module>_h007.log". The own log.ini sits in that folder and the common one in the root.
TEST_F(CLoggingTest, PathsFollowGroupModuleHostAndIndex) {
    const std::wstring base = testBaseName();
    const std::wstring root = logRoot();
    struct Case {
        const char* name;
        const wchar_t* group;
        const wchar_t* host;
        DWORD index;
        std::wstring folder;
        std::wstring file;
    };
    const Case cases[] = {
        {"group, no host", L"G", nullptr, 0, root + L"G\\" + base, base + L"000.log"},
        {"host joined with an underscore", L"G", L"h", 7, root + L"G\\" + base, base + L"_h007.log"},
        {"index above three digits", L"G", nullptr, 1234, root + L"G\\" + base, base + L"1234.log"},
        {"no group", nullptr, nullptr, 2, root + base, base + L"002.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogging logger;
        ASSERT_EQ(logger.Initialize(c.group, GetModuleHandleW(nullptr), c.host, nullptr), 0u);
        EXPECT_EQ(logger.LogFolder(), c.folder);
        EXPECT_EQ(logger.OwnIniPath(), c.folder + L"\\log.ini");
        EXPECT_EQ(logger.CommonIniPath(), root + L"log.ini");
        EXPECT_EQ(logger.LogFilePath(c.index), c.folder + L"\\" + c.file);
    }
}

// Level 3 prints as Information and level 4 as Error. With the default options the text follows
// two blanks.
TEST_F(CLoggingTest, FirstLineStartsFileZeroWithByteOrderMarkAndExactText) {
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"File", L"Func", 1, 3, L"hello"), 0u);
    ASSERT_EQ(logger->LogText(L"File", L"Func", 2, 4, L"second\n"), 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Information)$  hello\r\n");
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Error)$  second\n");
    std::string bytes;
    ASSERT_TRUE(readBytes(file(0), bytes));
    // "second\n" is 7 UTF-16LE units of 2 bytes, 14 bytes in all, so the file must end with
    // exactly that line feed.
    EXPECT_EQ(bytes.substr(bytes.size() - 14), std::string("s\0e\0c\0o\0n\0d\0\n\0", 14));
    // Appending writes no second byte-order mark.
    EXPECT_EQ(bytes.find(std::string("\xFF\xFE", 2), 2), std::string::npos);
}

// A 10-byte cut ends between two units and an 11-byte cut ends inside one. After either cut, the
// next LogText must leave the torn line ended by "\r\n" and write its own line whole, so the file
// reads back as exactly two lines.
TEST_F(CLoggingTest, LineAfterOneTornByAKilledWriterStartsALineOfItsOwn) {
    // What a writer killed in the middle of its append leaves: its line cut
    // short, between two UTF-16 units or inside one.
    for (const size_t cut : {10u, 11u}) {
        ::unlink(file(0).c_str());
        auto logger = make();
        ASSERT_EQ(logger->LogText(L"File", L"Func", 1, 3, L"first"), 0u);
        std::string bytes;
        ASSERT_TRUE(readBytes(file(0), bytes));
        // Cutting the tail stands for a writer that was killed in the middle of its append.
        ASSERT_EQ(::truncate(file(0).c_str(), static_cast<off_t>(bytes.size() - cut)), 0);
        ASSERT_EQ(logger->LogText(L"File", L"Func", 1, 3, L"second"), 0u);
        const std::vector<std::wstring> lines = readLogLines(file(0));
        ASSERT_EQ(lines.size(), 2u) << cut;
        EXPECT_EQ(lines[0].substr(lines[0].size() - 2), L"\r\n") << cut;
        EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  second\r\n") << cut;
    }
}

// Uninitialize before Initialize answers 20002. LogText before Initialize, and an empty group or
// host, answer 87 (ERROR_INVALID_PARAMETER). A second Initialize answers 20001, and a second
// Uninitialize answers 20002 again.
TEST_F(CLoggingTest, InvalidCallsAnswerTheirCodes) {
    CLogging logger;
    EXPECT_EQ(logger.Uninitialize(), 20002u);
    EXPECT_EQ(logger.LogText(L"f", L"g", 1, 3, L"t"), 87u);
    EXPECT_EQ(logger.Initialize(L"", nullptr, nullptr, nullptr), 87u);
    EXPECT_EQ(logger.Initialize(nullptr, nullptr, L"", nullptr), 87u);
    ASSERT_EQ(logger.Initialize(group().c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
    EXPECT_EQ(logger.Initialize(group().c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 20001u);
    struct Case {
        const char* name;
        DWORD level;
        const wchar_t* text;
    };
    // Empty or null text and levels outside 1 to 6 are refused with 87 before any file is created,
    // as the access check after the loop shows.
    const Case cases[] = {
        {"empty text", 3, L""}, {"null text", 3, nullptr}, {"level 0", 0, L"t"}, {"level 7", 7, L"t"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logger.LogText(L"f", L"g", 1, c.level, c.text), 87u);
    }
    EXPECT_EQ(::access(file(0).c_str(), F_OK), -1) << "an invalid line creates no file";
    EXPECT_EQ(logger.Uninitialize(), 0u);
    EXPECT_EQ(logger.Uninitialize(), 20002u);
}

// The setters clamp entries to 2 to 100, size to 262144 (256 KiB) to 0xA00000 (10 MiB), and
// severity to 1 to 6. IsLevelEnabled is level >= severity, so severity 3 enables levels 3 to 6.
TEST_F(CLoggingTest, SettersClampAndThresholdComparesNumbers) {
    CLogging logger;
    struct Case {
        const char* name;
        // Member pointers let one table drive all three setter and getter pairs.
        void (CLogging::*set)(DWORD);
        DWORD (CLogging::*get)();
        DWORD given;
        DWORD kept;
    };
    const Case cases[] = {
        {"entries below 2", &CLogging::SetMaxEntries, &CLogging::GetMaxEntries, 1, 2},
        {"entries above 100", &CLogging::SetMaxEntries, &CLogging::GetMaxEntries, 101, 100},
        {"entries inside", &CLogging::SetMaxEntries, &CLogging::GetMaxEntries, 50, 50},
        {"size below 256 KiB", &CLogging::SetMaxSize, &CLogging::GetMaxSize, 100, 262144},
        {"size above 10 MiB", &CLogging::SetMaxSize, &CLogging::GetMaxSize, 0xA00001, 0xA00000},
        {"size inside", &CLogging::SetMaxSize, &CLogging::GetMaxSize, 300000, 300000},
        {"severity 0 becomes 1", &CLogging::SetSeverity, &CLogging::GetSeverity, 0, 1},
        {"severity 7 becomes 6", &CLogging::SetSeverity, &CLogging::GetSeverity, 7, 6},
        {"severity 4 stays", &CLogging::SetSeverity, &CLogging::GetSeverity, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (logger.*c.set)(c.given);
        EXPECT_EQ((logger.*c.get)(), c.kept);
    }
    logger.SetSeverity(3);
    for (DWORD level = 1; level <= 6; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(logger.IsLevelEnabled(level), level >= 3);
    }
}

// LogV drops level 2 under the starting threshold, which keeps level 3, and drops everything while
// the logger is disabled. LogText writes level 1 regardless of both, so the file holds only
// "direct" and "kept 3".
TEST_F(CLoggingTest, LogVHonoursEnabledFlagAndThresholdWhileLogTextDoesNot) {
    auto logger = make();
    EXPECT_EQ(logger->LogV(2, L"f", L"g", 1, L"dropped %d", Halvard::MakeFormatArgs(2)), 0u);
    logger->SetEnabled(false);
    EXPECT_EQ(logger->LogV(4, L"f", L"g", 1, L"dropped %d", Halvard::MakeFormatArgs(4)), 0u);
    EXPECT_EQ(logger->LogText(L"f", L"g", 1, 1, L"direct"), 0u);
    logger->SetEnabled(true);
    EXPECT_EQ(logger->LogV(3, L"f", L"g", 1, L"kept %d", Halvard::MakeFormatArgs(3)), 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Normal)$  direct\r\n");
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  kept 3\r\n");
}

TEST_F(CLoggingTest, FilesRotateInTurnAndTheOldestIsEmptiedForReuse) {
    auto logger = make();
    ASSERT_EQ(logger->GetMaxEntries(), 3u);
    ASSERT_EQ(logger->GetMaxSize(), 262144u);
    // Each line is about 8 KB, so 33 lines pass the 256 KiB limit and the
    // 34th line opens the next file.
    const std::wstring padding(4000, L'p');
    for (int n = 0; n < 100; ++n) {
        const std::wstring text = Halvard::FormatString(L"n%03d %ls", n, padding);
        ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, text.c_str()), 0u) << n;
    }
    struct Case {
        DWORD index;
        size_t lines;
        int first;
    };
    const Case cases[] = {{0, 1, 99}, {1, 33, 33}, {2, 33, 66}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const std::vector<std::wstring> lines = readLogLines(file(c.index));
        ASSERT_EQ(lines.size(), c.lines);
        // 24 units cover " -- (Information)$  " (20) plus "n" and three digits.
        EXPECT_EQ(afterStamp(lines[0]).substr(0, 24),
                  Halvard::FormatString(L" -- (Information)$  n%03d", c.first));
    }
    EXPECT_EQ(::access(file(3).c_str(), F_OK), -1);

    // The index is kept in log.ini: a new logger goes on in file 000.
    logger.reset();
    auto next = make();
    ASSERT_EQ(next->LogText(L"f", L"g", 1, 3, L"next process"), 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  next process\r\n");
}

// LastLogIdx=5 is at or above the 3 allowed entries, so the next logger restarts at file 000 and
// empties it, and "old line" is gone.
TEST_F(CLoggingTest, StoredIndexAtOrAboveMaxEntriesRestartsWithAnEmptiedFileZero) {
    auto first = make();
    ASSERT_EQ(first->LogText(L"f", L"g", 1, 3, L"old line"), 0u);
    writeText(folder() + "/log.ini", "[Config]\nLastLogIdx=5\n");
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, L"new line"), 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Information)$  new line\r\n");
}

// The own log.ini has MaxSize 100 (below the 262144 floor), MaxEntries 7 and Options 4; the common
// one has 524288, 9 and Severity 0. The invalid own MaxSize gives way to the common 524288, the
// valid own 7 beats the common 9, and Severity 0 from a file is kept unclamped, unlike with
// SetSeverity, so level 1 is enabled. Loading also rewrites the own MaxSize with the default, so
// the next logger takes 262144.
TEST_F(CLoggingTest, OwnSettingsWinInvalidOnesAreRewrittenAndCommonOnesFillIn) {
    ASSERT_EQ(make()->LogText(L"f", L"g", 1, 3, L"creates the folder"), 0u);
    const std::string common = native(logRoot() + L"log.ini");
    writeText(folder() + "/log.ini", "[Config]\nMaxSize=100\nMaxEntries=7\nOptions=4\n");
    writeText(common, "[Config]\nMaxSize=524288\nMaxEntries=9\nSeverity=0\n");
    // The common log.ini lies in the shared root that every group reads. Restore deletes it at
    // scope exit, even after a failed check, so later tests see no common settings.
    struct Restore {
        std::string path;
        ~Restore() { ::unlink(path.c_str()); }
    } restore{common};

    auto logger = make();
    EXPECT_EQ(logger->GetMaxSize(), 524288u) << "invalid own value: the common one applies";
    EXPECT_EQ(logger->GetMaxEntries(), 7u) << "a valid own value wins";
    EXPECT_EQ(logger->GetSeverity(), 0u) << "stored without clamping";
    EXPECT_TRUE(logger->IsLevelEnabled(1));
    EXPECT_TRUE(logger->IsEnabled());

    // The invalid own value was replaced by the default, which now wins.
    auto again = make();
    EXPECT_EQ(again->GetMaxSize(), 262144u);
    EXPECT_EQ(again->GetMaxEntries(), 7u);
}

// The data folder lies below a regular file, so no log folder can be created. Level 6 is still
// enabled before the first write. The first LogText fails with 87 and switches the logger off,
// after which no level is enabled and later lines fail the same way.
TEST_F(CLoggingTest, UncreatableFolderDisablesTheLoggerForGood) {
    const std::string blocker = Testing::rootFolder() + "/not-a-folder";
    writeText(blocker, "x");
    // CLogging takes an injected ShlObjAPI for its data-folder lookup.
    CLogging logger(std::make_shared<FixedFolder>(Platform::fromUtf8(blocker + "/data")));
    ASSERT_EQ(logger.Initialize(group().c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
    EXPECT_TRUE(logger.IsLevelEnabled(6));
    EXPECT_EQ(logger.LogText(L"f", L"g", 1, 4, L"first"), 87u);
    EXPECT_EQ(logger.LogText(L"f", L"g", 1, 4, L"second"), 87u);
    EXPECT_FALSE(logger.IsEnabled());
    for (DWORD level = 1; level <= 6; ++level) {
        SCOPED_TRACE(level);
        EXPECT_FALSE(logger.IsLevelEnabled(level));
    }
}

// Each case removes file 000 and puts a symlink, a hard link, another user's file or a FIFO at its
// name. LogText must replace it with a regular file of the current user with a single link, while
// the victim keeps its content. The other-user case runs only as root.
TEST_F(CLoggingTest, PlantedNamesAreReplacedAndNeverWrittenThrough) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& at, const std::string& victim);
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"symbolic link",
         [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
         }},
        {"hard link", [](const std::string& at,
                         const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); }},
        {"another user's file",
         [](const std::string& at, const std::string&) {
             writeText(at, "theirs");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         true},
        {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    };
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, L"creates the folder"), 0u);
    const std::string victim = Testing::rootFolder() + "/victim";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // giving a file to another user needs root
        }
        writeText(victim, "precious");
        // File 000 exists from the first LogText, or from the previous case, so the unlink frees
        // the name for the plant.
        ASSERT_EQ(::unlink(file(0).c_str()), 0);
        c.plant(file(0), victim);
        EXPECT_EQ(logger->LogText(L"f", L"g", 1, 3, L"line"), 0u);
        std::string content;
        ASSERT_TRUE(readBytes(victim, content));
        EXPECT_EQ(content, "precious");
        struct stat st;
        ASSERT_EQ(::lstat(file(0).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A link count of 1 shows the hard link was not kept as the log file.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        const std::vector<std::wstring> lines = readLogLines(file(0));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(afterStamp(lines[0]), L" -- (Information)$  line\r\n");
    }
}

// Every file below `folder` (links not followed), recursively.
void filesBelow(const std::string& folder, std::vector<std::string>& files) {
    // lstat reports a link as itself, so links are never followed and only regular files are
    // collected.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            filesBelow(path, files);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
    ::closedir(dir);
}

// Another user (uid 65534) makes first whatever names it can where the
// administrator's log goes: the group's folder and the name beside it, the
// module's folder, the files in the administrator's own folder; as folders,
// links, files and FIFOs. The administrator still logs, to a file of its own
// in a folder of its own (its private folder beside QVLOGS when the shared
// path is not its), and nothing it writes goes into what the other user made.
TEST_F(CLoggingTest, AnotherUserCannotKeepTheAdministratorFromLogging) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    // What the other user makes at a name. FolderWithFile counts as made only when the folder and
    // its "keep" file were both created.
    enum class Kind { Folder, FolderWithFile, Link, File, Fifo };
    struct Planted {
        const char* at; // below QVLOGS; {G} the group, {B} the module's name
        Kind kind;
        // A link's: {V} a file of the administrator's, {T} a folder of the other user's.
        const char* target = "";
    };
    struct Case {
        const char* name;
        int adminLevels; // the levels the administrator made before: 1 the group's, 2 the module's too
        std::vector<Planted> planted;
        bool privateFolder; // where the line must land
    };
    // In the first eight cases the other user holds part of the shared path, so the line must go
    // to the private folder named with ".u0" beside the log root, after a Warning. Names with
    // ".u0" beside the group or module are planted too. In the last case the administrator's
    // folders stand and only its files are contested, so logging stays in the shared folder.
    const Case cases[] = {
        {"group folder and the name beside it",
         0,
         {{"{G}", Kind::Folder},
          {"{G}/{B}", Kind::Folder},
          {"{G}/{B}/{B}000.log", Kind::File},
          {"{G}/{B}/log.ini", Kind::File},
          {"{G}.u0", Kind::Folder}},
         true},
        {"group folder, beside it a link", 0, {{"{G}", Kind::Folder}, {"{G}.u0", Kind::Link, "{T}"}}, true},
        {"group name a link, beside it a file",
         0,
         {{"{G}", Kind::Link, "{T}"}, {"{G}.u0", Kind::File}},
         true},
        {"group name a file, beside it a FIFO", 0, {{"{G}", Kind::File}, {"{G}.u0", Kind::Fifo}}, true},
        {"group name a FIFO, beside it a link",
         0,
         {{"{G}", Kind::Fifo}, {"{G}.u0", Kind::Link, "{V}"}},
         true},
        {"module folder in the administrator's group",
         1,
         {{"{G}/{B}", Kind::Folder}, {"{G}/{B}.u0", Kind::Folder}},
         true},
        {"module name a link in the administrator's group",
         1,
         {{"{G}/{B}", Kind::Link, "{T}"}, {"{G}/{B}.u0", Kind::Fifo}},
         true},
        {"folders at the names of the administrator's files",
         2,
         {{"{G}/{B}/{B}000.log", Kind::FolderWithFile}, {"{G}/{B}/log.ini", Kind::FolderWithFile}},
         true},
        {"links, a FIFO and a folder among the administrator's files",
         2,
         {{"{G}/{B}/{B}000.log", Kind::Link, "{V}"},
          {"{G}/{B}/log.ini", Kind::Fifo},
          {"{G}/{B}/u0", Kind::Folder}},
         false},
    };
    {
        // A first logger in its own group creates the shared log root as the administrator, before
        // any case plants below it. The scope ends that logger before the cases run.
        CLogging first; // makes the shared log root as the administrator would
        ASSERT_EQ(
            first.Initialize((group() + L"_First").c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
        ASSERT_EQ(first.LogText(L"File", L"Func", 1, 3, L"first"), 0u);
    }
    const std::string base = Platform::toUtf8(testBaseName());
    const std::string root = native(logRoot());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own group, suffixed with its index, so what one case plants cannot
        // reach another.
        const std::wstring wideGroup = group() + L"_" + std::to_wstring(index++);
        const std::string groupName = Platform::toUtf8(wideGroup);
        const std::string victim = Testing::rootFolder() + "/" + groupName + ".victim";
        const std::string theirs = Testing::rootFolder() + "/" + groupName + ".theirs";
        writeText(victim, "precious");
        // A sticky, world-writable folder owned by uid 65534 serves as the target of the {T}
        // links.
        ASSERT_EQ(::mkdir(theirs.c_str(), 01777), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        // Every {G}, {B}, {V} and {T} in a planted name or link target is replaced. The inner loop
        // searches again from the start after each replacement.
        auto expand = [&](std::string text) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{G}", groupName},
                                             {"{B}", base},
                                             {"{V}", victim},
                                             {"{T}", theirs}}) {
                for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
                    text.replace(at, key.size(), value);
                }
            }
            return text;
        };
        // adminLevels 1 creates the group folder as the administrator, and 2 also the module
        // folder. chmod follows mkdir because mkdir's mode is reduced by the umask.
        for (int level = 1; level <= c.adminLevels; ++level) {
            const std::string folder = root + expand(level == 1 ? "{G}" : "{G}/{B}");
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        }
        // All plants run in one child as uid 65534. The child returns the 1-based number of the
        // first plant that could not be made, or 0, so a failure names the step.
        ASSERT_EQ(runAsNobody([&] {
                      int step = 0;
                      for (const Planted& p : c.planted) {
                          ++step;
                          const std::string at = root + expand(p.at);
                          bool made = false;
                          switch (p.kind) {
                          case Kind::Folder:
                              made = ::mkdir(at.c_str(), 01777) == 0;
                              break;
                          case Kind::FolderWithFile: {
                              made = ::mkdir(at.c_str(), 0755) == 0;
                              const int fd =
                                  ::open((at + "/keep").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                              made = made && fd >= 0 && ::write(fd, "theirs", 6) == 6;
                              ::close(fd);
                              break;
                          }
                          case Kind::Link:
                              made = ::symlink(expand(p.target).c_str(), at.c_str()) == 0;
                              break;
                          case Kind::File: {
                              const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                              made = fd >= 0 && ::write(fd, "theirs", 6) == 6;
                              ::close(fd);
                              break;
                          }
                          case Kind::Fifo:
                              made = ::mkfifo(at.c_str(), 0666) == 0;
                              break;
                          }
                          if (!made) {
                              return step;
                          }
                      }
                      return 0;
                  }),
                  0);

        CLogging logger;
        ASSERT_EQ(logger.Initialize(wideGroup.c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
        ASSERT_EQ(logger.LogText(L"File", L"Func", 1, 3, L"hello"), 0u);
        ASSERT_EQ(logger.LogText(L"File", L"Func", 1, 3, L"again"), 0u);

        // The expected folder is either the private one under the ".u0" root or the shared one.
        const std::wstring folder =
            c.privateFolder ? programData() + L"\\Ostrel\\QVLOGS.u0\\" + wideGroup + L"\\" + testBaseName()
                            : logRoot() + wideGroup + L"\\" + testBaseName();
        EXPECT_EQ(logger.LogFolder(), folder);
        // Every level from the log roots down is a real folder of the administrator's.
        std::string level = native(programData() + L"\\Ostrel");
        // below is the path after the data folder's first level. The loop checks each prefix that
        // ends at a slash or at the end, so every level down to the module's folder must be a real
        // folder owned by uid 0.
        const std::string below = native(folder).substr(level.size());
        for (size_t at = 1; at <= below.size(); ++at) {
            if (at < below.size() && below[at] != '/') {
                continue;
            }
            struct stat st;
            ASSERT_EQ(::lstat((level + below.substr(0, at)).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << below.substr(0, at);
            EXPECT_EQ(st.st_uid, 0u) << below.substr(0, at);
        }
        const std::string logFile = native(folder) + "/" + base + "000.log";
        struct stat st;
        ASSERT_EQ(::lstat(logFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        const std::vector<std::wstring> lines = readLogLines(logFile);
        // In the private case a Warning line comes first and names the folder actually used;
        // "hello" and "again" follow.
        ASSERT_EQ(lines.size(), c.privateFolder ? 3u : 2u);
        if (c.privateFolder) {
            EXPECT_EQ(afterStamp(lines[0]).substr(0, 16), L" -- (Warning)$  ");
            EXPECT_NE(lines[0].find(L"held by another user. Logging to " + folder + L" instead."),
                      std::wstring::npos);
        }
        EXPECT_EQ(afterStamp(lines[lines.size() - 2]), L" -- (Information)$  hello\r\n");
        EXPECT_EQ(afterStamp(lines.back()), L" -- (Information)$  again\r\n");

        // Nothing was written through what the other user made.
        std::string content;
        ASSERT_TRUE(readBytes(victim, content));
        EXPECT_EQ(content, "precious");
        std::vector<std::string> files;
        // In the group folder, the ".u0" name beside it and the other user's folder, every file
        // must be an untouched "theirs", one of the two empty 0600 lock files, or the log file
        // itself. Only the log file may contain "hello" in UTF-16LE.
        for (const std::string& top : {root + groupName, root + groupName + ".u0", theirs}) {
            filesBelow(top, files);
        }
        const std::string hello = Platform::toUtf16Le(L"hello");
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(readBytes(file, content));
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            if (st.st_uid == 65534) {
                EXPECT_EQ(content, "theirs");
            } else if (const std::string name = file.substr(file.rfind('/') + 1);
                       name == ".writers.lock" || name == ".log.ini.lock") {
                // The writers' locks: the writer's own, empty, and closed to others.
                EXPECT_EQ(content, "");
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(st.st_nlink, 1u);
            } else {
                EXPECT_EQ(file, logFile);
            }
            EXPECT_TRUE(content.find(hello) == std::string::npos || file == logFile);
        }
    }
}

// A group name is one folder level. One that is not a plain name stays out
// of every path: the logger writes as one without a group, and says so once.
TEST_F(CLoggingTest, GroupThatIsNotAPlainNameStaysOutOfEveryPath) {
    // Each name is refused as a group. The logger falls back to root plus module name, writes a
    // Warning that quotes the name with its line feed shown as "\n", and then the lines.
    struct Case {
        const char* name;
        std::wstring group;
        std::wstring shown; // as the Warning line shows it
    };
    const Case cases[] = {
        {"parent", L"..", L".."},
        {"itself", L".", L"."},
        {"slash", L"a/b", L"a/b"},
        {"backslash", L"a\\b", L"a\\b"},
        {"leading up", L"..\\..\\escaped", L"..\\..\\escaped"},
        {"leading up with slashes", L"../../escaped\nforged", L"../../escaped\\nforged"},
    };
    const std::wstring folder = logRoot() + testBaseName();
    const std::string file = native(folder) + "/" + Platform::toUtf8(testBaseName()) + "000.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogging logger;
        ASSERT_EQ(logger.Initialize(c.group.c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
        EXPECT_EQ(logger.LogFolder(), folder);
        ASSERT_EQ(logger.LogText(L"File", L"Func", 1, 3, L"hello"), 0u);
        ASSERT_EQ(logger.LogText(L"File", L"Func", 1, 3, L"again"), 0u);
        const std::vector<std::wstring> lines = readLogLines(file);
        // Every case appends to the same file, so its lines are read from the end.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(afterStamp(lines[lines.size() - 3]), L" -- (Warning)$  The log group name \"" + c.shown +
                                                           L"\" is not a plain folder name. Logging to " +
                                                           folder + L" instead.\r\n");
        EXPECT_EQ(afterStamp(lines[lines.size() - 2]), L" -- (Information)$  hello\r\n");
        EXPECT_EQ(afterStamp(lines.back()), L" -- (Information)$  again\r\n");
    }
    struct stat st;
    // None of the places a ".." or a slash in a group name could reach exists after the cases.
    for (const std::wstring& outside :
         {programData() + L"\\escaped", programData() + L"\\Ostrel\\escaped", logRoot() + L"a",
          Platform::fromUtf8(Testing::rootFolder()) + L"\\escaped"}) {
        SCOPED_TRACE(Platform::toUtf8(outside));
        EXPECT_NE(::lstat(native(outside).c_str(), &st), 0);
    }
}

// A name from outside in a log line's argument (a module's name, a message's
// name from a peer) cannot forge a line of its own or fill the file.
TEST_F(CLoggingTest, StringArgumentsCannotForgeOrBloatLines) {
    // The front end is switched to the file mechanism (override 1) with this test's group, no host
    // and no process builder, then rebuilt. Reset restores the default context and rebuilds at
    // scope exit, even after a failed ASSERT.
    ETWLogging::LoggingContext context;
    context.group = group();
    context.host.reset();
    context.mechanismOverride = 1;
    ETWLogging::SetLoggingContext(context);
    ETWLogging::SetProcessLogBuilder(nullptr);
    ETWLogging::RebuildForTesting();
    struct Reset {
        ~Reset() {
            ETWLogging::ResetLoggingContextForTesting();
            ETWLogging::RebuildForTesting();
        }
    } reset;

    // One value carries "\r\n" and a fake stamp, and another is 100000 units long. String
    // arguments have CR and LF written as "\r" and "\n" and are cut to 1024 units followed by
    // "...(100000 characters)", whether they go through ETWLogging::Log, CLogger::Log or
    // CLogging::LogV.
    const std::wstring forged = L"Settings\r\n01/01/2026 09:00:00 AM$ -- (Critical)$  forged";
    const std::wstring huge(100000, L'n');
    ASSERT_EQ(ETWLogging::Log(ETWLogging::Error, L"F", L"G", 1, L"Module %ls stopped (%lu).", forged, 5u),
              0u);
    ASSERT_EQ(ETWLogging::Log(ETWLogging::Error, L"F", L"G", 1, L"Module %ls stopped (%lu).", huge, 5u), 0u);
    // CLogger::Log with level 2 is expected to land as an Error line.
    ASSERT_EQ(Halvard::CLogger::Log(2, L"F", L"G", 1, L"Message %ls refused.", forged), 0u);
    CLogging direct;
    ASSERT_EQ(direct.Initialize(group().c_str(), GetModuleHandleW(nullptr), nullptr, nullptr), 0u);
    ASSERT_EQ(direct.LogV(3, L"F", L"G", 1, L"Message %ls refused.", Halvard::MakeFormatArgs(huge)), 0u);

    const std::wstring escaped = L"Settings\\r\\n01/01/2026 09:00:00 AM$ -- (Critical)$  forged";
    const std::wstring cut = std::wstring(1024, L'n') + L"...(100000 characters)";
    const std::vector<std::wstring> lines = readLogLines(file(0));
    // The front end and the directly built logger share this group's file 000, so all four lines
    // are in it.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Error)$  Module " + escaped + L" stopped (5).\r\n");
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Error)$  Module " + cut + L" stopped (5).\r\n");
    EXPECT_EQ(afterStamp(lines[2]), L" -- (Error)$  Message " + escaped + L" refused.\r\n");
    EXPECT_EQ(afterStamp(lines[3]), L" -- (Information)$  Message " + cut + L" refused.\r\n");
}

// A log.ini planted as a FIFO, as a link to a decoy, or as another user's file, in the own or the
// common place, is not read. The logger keeps the default entries and severity (the decoy would
// set 7 and 1), does not block on a FIFO, still logs, and never writes the decoy.
TEST_F(CLoggingTest, PlantedSettingsFilesAreNotUsedAndDoNotHang) {
    struct Case {
        const char* name;
        bool common; // planted as the common file instead of the own one
        bool (*plant)(const std::string& at, const std::string& decoy);
        bool needsRoot;
    };
    static const std::string kSettings = "[Config]\nMaxEntries=7\nSeverity=1\n";
    const Case cases[] = {
        {"fifo", false,
         [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; }, false},
        {"link to settings", false,
         [](const std::string& at, const std::string& decoy) {
             return ::symlink(decoy.c_str(), at.c_str()) == 0;
         },
         false},
        {"another user's file", false,
         [](const std::string& at, const std::string&) { return writeAsNobody(at, kSettings); }, true},
        {"common fifo", true,
         [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; }, false},
        {"another user's common file", true,
         [](const std::string& at, const std::string&) { return writeAsNobody(at, kSettings); }, true},
    };
    ASSERT_EQ(make()->LogText(L"f", L"g", 1, 3, L"creates the folder"), 0u);
    const std::string decoy = Testing::rootFolder() + "/decoy.ini";
    writeText(decoy, kSettings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // creating a file as another user needs root
        }
        // The own log.ini already exists from the first make(), so it is removed before the plant
        // takes its name.
        const std::string at = c.common ? native(logRoot() + L"log.ini") : folder() + "/log.ini";
        ::unlink(at.c_str());
        ASSERT_TRUE(c.plant(at, decoy));
        auto logger = make(); // returns: a FIFO is never waited on
        EXPECT_EQ(logger->GetMaxEntries(), CLogging::kDefaultMaxEntries);
        EXPECT_EQ(logger->GetSeverity(), CLogging::kDefaultSeverity);
        EXPECT_EQ(logger->LogText(L"f", L"g", 1, 3, L"still logs"), 0u);
        ::unlink(at.c_str());
    }
    std::string content;
    ASSERT_TRUE(readBytes(decoy, content));
    EXPECT_EQ(content, kSettings) << "the link's target is never written";
}

// After the first line the folder is renamed and a symlink to an empty folder takes its name.
// Later lines go to file 000 in the renamed folder and the link's target stays empty, so the
// logger keeps the folder it opened instead of following the name.
TEST_F(CLoggingTest, FolderSwappedForALinkAfterTheFirstLineRedirectsNothing) {
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, L"first"), 0u);
    const std::string moved = folder() + ".moved";
    const std::string target = Testing::rootFolder() + "/" + Platform::toUtf8(group()) + ".target";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::rename(folder().c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), folder().c_str()), 0);

    EXPECT_EQ(logger->LogText(L"f", L"g", 1, 3, L"second"), 0u);
    EXPECT_EQ(logger->LogText(L"f", L"g", 1, 3, L"third"), 0u);

    DIR* dir = ::opendir(target.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // Streamed messages are evaluated only when the check fails, so names.front() is reached only
    // when names is not empty.
    EXPECT_TRUE(names.empty()) << names.front();
    const std::vector<std::wstring> lines =
        readLogLines(moved + "/" + Platform::toUtf8(testBaseName()) + "000.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  second\r\n");
}

// uid 65534 takes both names first. The logger still writes, so its lock uses neither name; the
// lock files it does use appear in the check after
// AnotherUserCannotKeepTheAdministratorFromLogging.
TEST_F(CLoggingTest, LockFileNamesPlantedByAnotherUserChangeNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "creating a file as another user needs root";
    }
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, L"first"), 0u);
    // The names an older writer kept its lock in, taken by another user who
    // also holds a lock on them.
    for (const char* name : {"/log.ini.lock", "/.lock"}) {
        ASSERT_TRUE(writeAsNobody(folder() + name, "theirs"));
    }
    EXPECT_EQ(logger->LogText(L"f", L"g", 1, 3, L"second"), 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  second\r\n");
}

TEST_F(CLoggingTest, ScrambledLimitsFromTheSettingsFileDriveRotation) {
    ASSERT_EQ(make()->LogText(L"f", L"g", 1, 3, L"creates the folder"), 0u);
    {
        Halvard::CObfuscatedIniReader ini;
        ini.Load(Platform::fromUtf8(folder() + "/log.ini"));
        ASSERT_TRUE(ini.SetInt(L"Config", L"MaxSize", 0x40000 + 4096));
        ASSERT_TRUE(ini.SetInt(L"Config", L"MaxEntries", 4));
    }
    // Removing file 000 makes the first file start empty, so its size reflects only these lines.
    ASSERT_EQ(::unlink(file(0).c_str()), 0);
    auto logger = make();
    ASSERT_EQ(logger->GetMaxSize(), 0x40000u + 4096u);
    ASSERT_EQ(logger->GetMaxEntries(), 4u);
    // Lines of about 8 KiB: each file takes the limit's worth, and the fifth
    // file wraps to number 0.
    const std::wstring padding(4000, L'p');
    std::map<DWORD, size_t> biggest;
    for (int n = 0; n < 200; ++n) {
        ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, padding.c_str()), 0u);
        for (DWORD index = 0; index < 5; ++index) {
            struct stat st;
            // Sizes are sampled after every line because wrapping empties a file, and its final
            // size alone would not show its peak.
            if (::stat(file(index).c_str(), &st) == 0) {
                biggest[index] = std::max(biggest[index], static_cast<size_t>(st.st_size));
            }
        }
    }
    EXPECT_EQ(biggest.count(4), 0u) << "no fifth file with MaxEntries 4";
    for (DWORD index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        EXPECT_GE(biggest[index], 0x40000u + 4096u);
        EXPECT_LT(biggest[index], 0x40000u + 4096u + 9000u);
    }
}

// All three levels the logger creates are sticky and world-writable (01777). Other users may add
// their own entries there, but cannot remove or rename those of others.
TEST_F(CLoggingTest, SharedFoldersAreStickyAndWorldWritable) {
    ASSERT_EQ(make()->LogText(L"f", L"g", 1, 3, L"creates the folders"), 0u);
    const std::string levels[] = {native(logRoot()), native(logRoot() + group()), folder()};
    for (const std::string& level : levels) {
        SCOPED_TRACE(level);
        struct stat st;
        ASSERT_EQ(::lstat(level.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 01777u);
    }
}

// 8 threads write 60 lines of about 2 KB each, 480 lines in about 1 MB, far below 20 files of 256
// KiB, so nothing wraps. Each "tN nM" key must appear exactly once across files 000 to 019, so no
// line is lost, duplicated or split.
TEST_F(CLoggingTest, ManyThreadsLoseNoLine) {
    auto logger = make();
    logger->SetMaxEntries(20);
    constexpr int kThreads = 8;
    constexpr int kLines = 60;
    const std::wstring padding(1000, L'q');
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                const std::wstring text = Halvard::FormatString(L"t%d n%d %ls", t, n, padding);
                if (logger->LogText(L"f", L"g", 1, 3, text.c_str()) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    std::map<std::wstring, int> seen;
    for (DWORD index = 0; index < 20; ++index) {
        for (const std::wstring& line : readLogLines(file(index))) {
            ASSERT_EQ(afterStamp(line).substr(0, 20), L" -- (Information)$  ");
            ++seen[textWords(line, 2)];
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 1) << Platform::toUtf8(key);
    }
}

// Another holder keeps the folder lock through the platform calls. The manual clock lets the
// logger's wait expire only as the polling below advances it by 1000 ms at a time. LogText must
// then still write its whole line and answer 0.
TEST_F(CLoggingTest, WriterThatTimesOutOnTheFolderLockStillWritesItsWholeLine) {
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, L"before"), 0u);
    // Another writer holds the folder lock and never lets go; the clock is
    // manual so that the time-out passes only when the test moves it.
    HANDLE opened = PlatformOpenOwnLogFolder(Platform::fromUtf8(folder()).c_str(), 0, FALSE, nullptr);
    ASSERT_NE(opened, nullptr);
    HANDLE held = PlatformLockOwnLogFolder(opened, INFINITE);
    // The lock lives in held, so the folder handle is no longer needed.
    CloseHandle(opened);
    ASSERT_NE(held, nullptr);
    PlatformClockSetManual(TRUE);
    std::atomic<bool> done{false};
    std::atomic<DWORD> result{0xFFFFFFFFu};
    std::thread writer([&] {
        result = logger->LogText(L"f", L"g", 1, 3, L"after the time-out");
        done = true;
    });
    // Each poll moves the clock until the writer thread reports that it is done.
    EXPECT_TRUE(Testing::waitUntil([&] {
        PlatformClockAdvance(1000);
        return done.load();
    }));
    writer.join();
    PlatformClockSetManual(FALSE);
    CloseHandle(held);
    EXPECT_EQ(result, 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  after the time-out\r\n");
}

// Any user may open the log folder and flock it; that keeps no line
// waiting, as the writers' lock is a file only they can open. Under the
// manual clock a wait on the lock would end only when the test moves it.
TEST_F(CLoggingTest, ALockAnotherUserHoldsOnTheLogFolderKeepsNoLineWaiting) {
    // A flock that uid 65534 holds on the log folder itself must not make the writer wait, so done
    // has to be set without the clock ever moving.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "holding a lock as another user needs root";
    }
    auto logger = make();
    ASSERT_EQ(logger->LogText(L"f", L"g", 1, 3, L"before"), 0u);
    Testing::LockHeldByNobody onFolder(folder());
    ASSERT_TRUE(onFolder.held());
    PlatformClockSetManual(TRUE);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        logger->LogText(L"f", L"g", 1, 3, L"while another user holds the folder");
        done = true;
    });
    EXPECT_TRUE(Testing::waitUntil([&] { return done.load(); }));
    if (!done) { // only to end the wait of a writer that should not have waited
        Testing::waitUntil([&] {
            PlatformClockAdvance(1000);
            return done.load();
        });
    }
    writer.join();
    PlatformClockSetManual(FALSE);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(afterStamp(lines[1]), L" -- (Information)$  while another user holds the folder\r\n");
}

// With override 1, the front end writes to this group's file. Information is enabled and Warning
// is not, and the Error line lands in file 000.
TEST_F(CLoggingTest, FrontEndWithMechanismOverrideWritesThroughTheFileLogger) {
    ETWLogging::LoggingContext context;
    context.group = group();
    context.host.reset();
    context.mechanismOverride = 1;
    ETWLogging::SetLoggingContext(context);
    ETWLogging::SetProcessLogBuilder(nullptr);
    ETWLogging::RebuildForTesting();
    struct Reset {
        ~Reset() {
            ETWLogging::ResetLoggingContextForTesting();
            ETWLogging::RebuildForTesting();
        }
    } reset;

    ASSERT_TRUE(ETWLogging::IsLogLevelEnabled(ETWLogging::Information));
    EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(ETWLogging::Warning));
    EXPECT_EQ(ETWLogging::Log(ETWLogging::Error, L"CLoggingTest", L"Test::run", 1, L"status %lu", 5u), 0u);
    const std::vector<std::wstring> lines = readLogLines(file(0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Error)$  status 5\r\n");
}

// A library loaded with dlopen logs with no context set: group "_no_group", host "_no_host", and
// its own module name for its folder and file prefix rather than the test program's.
TEST_F(CLoggingTest, LoadedLibraryLogsUnderItsOwnName) {
    void* library = ::dlopen((Testing::binFolder() + "/FileLogProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto run = reinterpret_cast<DWORD (*)(const wchar_t*)>(::dlsym(library, "FileLogProbeRun"));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run(L"from the probe"), 0u);
    ::dlclose(library);
    // Never given a context: the default group and host, its own module name.
    const std::vector<std::wstring> lines =
        readLogLines(native(logRoot() + L"_no_group\\FileLogProbe\\FileLogProbe__no_host000.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Information)$  from the probe\r\n");
}

// The machine's logging key, read through the scrambled-value key.
TEST(LoggingMechanismTest, RegistryValueChoosesTheFileLogger) {
    using ETWLogging::LoggingMechanism;
    // Only value 1 in the logging key, or override 1, gives File; no key, no value, or any other
    // value gives Etw.
    enum class Key { Absent, WithoutValue, WithValue };
    struct Case {
        const char* name;
        Key key;
        DWORD value;
        DWORD mechanismOverride;
        LoggingMechanism expected;
    };
    const Case cases[] = {
        {"no key", Key::Absent, 0, 0, LoggingMechanism::Etw},
        {"no key, override 1", Key::Absent, 0, 1, LoggingMechanism::File},
        {"key without the value", Key::WithoutValue, 0, 0, LoggingMechanism::Etw},
        {"value 1", Key::WithValue, 1, 0, LoggingMechanism::File},
        {"value 2", Key::WithValue, 2, 0, LoggingMechanism::Etw},
        {"value 0, override 1", Key::WithValue, 0, 1, LoggingMechanism::File},
    };
    ETWLogging::CDefaultLogBuilder builder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The Logging key is deleted before each case, and ERROR_FILE_NOT_FOUND is accepted
            // when it is already gone.
            Halvard::CRegKey ostrel;
            ASSERT_EQ(ostrel.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel"), 0u);
            const DWORD deleted = ostrel.RecurseDeleteKey(L"Logging");
            ASSERT_TRUE(deleted == 0 || deleted == ERROR_FILE_NOT_FOUND) << deleted;
        }
        if (c.key != Key::Absent) {
            Halvard::CObfuscatedRegKey logging;
            ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging"), 0u);
            if (c.key == Key::WithValue) {
                ASSERT_EQ(logging.SetDWORDValue(L"Logging Mechanism", c.value), 0u);
            }
        }
        EXPECT_EQ(builder.ChooseMechanism(c.mechanismOverride, nullptr), c.expected);
    }
    // The key is removed at the end so later tests see no logging value.
    Halvard::CRegKey ostrel;
    ASSERT_EQ(ostrel.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel"), 0u);
    ostrel.RecurseDeleteKey(L"Logging");
}

// Runs the writer program and more processes; helpers reaped with a deadline.
class CLoggingProcessTest : public CLoggingTest {
protected:
    // A writer process; with `user`, the writer runs as that user, started
    // from a copy that user can reach.
    static pid_t spawnWriter(const std::string& group, const std::string& tag, int threads, int lines,
                             int padding, uid_t user = 0) {
        // As root, the writer is spawned directly from the bin folder. For another user, a copy
        // that user can reach is run.
        const std::string program = user == 0 ? Testing::binFolder() + "/FileLogWriter"
                                              : Testing::copyForAnyUser({"FileLogWriter"}) + "/FileLogWriter";
        std::vector<std::string> args = {
            program, group, tag, std::to_string(threads), std::to_string(lines), std::to_string(padding)};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (user == 0) {
            pid_t pid = -1;
            EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
            return pid;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Group ids are dropped before the user id, since after setresuid the process may no
            // longer change its groups. Exit codes 10 and 11 tell a failed drop from a failed
            // exec.
            if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
                ::_exit(10);
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(11);
        }
        return pid;
    }

    // The exit status, or -1 when the process did not end in time.
    static int reap(pid_t pid) {
        int status = 0;
        // After a 120-second deadline the child is killed and reaped, so no zombie is left, and -1
        // is returned.
        const bool ended = Testing::waitForExit(pid, status, std::chrono::seconds(120));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        // Death by signal maps to 128 plus the signal number; for example, SIGKILL gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Two processes of three threads each write 150 lines with padding 1500, with MaxEntries 30 set
// beforehand in the writer's folder. All 900 keys "tag tN nM" must appear exactly once, and more
// than 3 files must exist.
TEST_F(CLoggingProcessTest, TwoWriterProcessesLoseNoLineAcrossRotation) {
    const std::string groupName = Platform::toUtf8(group());
    const std::string writerFolder = native(logRoot() + group() + L"\\FileLogWriter");
    // The folder and its log.ini are made before the writers start, so both processes read
    // MaxEntries 30.
    ASSERT_EQ(PlatformCreateSharedFolder(Platform::fromUtf8(writerFolder).c_str(), 3), TRUE);
    writeText(writerFolder + "/log.ini", "[Config]\nMaxEntries=30\n");
    constexpr int kThreads = 3;
    constexpr int kLines = 150;
    const pid_t a = spawnWriter(groupName, "A", kThreads, kLines, 1500);
    const pid_t b = spawnWriter(groupName, "B", kThreads, kLines, 1500);
    EXPECT_EQ(reap(a), 0);
    EXPECT_EQ(reap(b), 0);

    std::map<std::wstring, int> seen;
    size_t files = 0;
    for (DWORD index = 0; index < 30; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "/FileLogWriter%03u.log", index);
        const std::string path = writerFolder + name;
        if (::access(path.c_str(), F_OK) != 0) {
            continue;
        }
        ++files;
        for (const std::wstring& line : readLogLines(path)) {
            ASSERT_EQ(afterStamp(line).substr(0, 20), L" -- (Information)$  ")
                << Platform::toUtf8(line.substr(0, 80));
            // Three words take in the process tag as well, for example "A t0 n0".
            ++seen[textWords(line, 3)];
        }
    }
    EXPECT_GT(files, 3u) << "the writers rotated through several files";
    EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kThreads * kLines));
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 1) << Platform::toUtf8(key);
    }
}

// A root writer and then a uid 65534 writer each log one line. The second lands in a "u65534"
// subfolder that it owns, and the module folder's file keeps only the first writer's line.
TEST_F(CLoggingProcessTest, AnotherUserWritesInItsOwnSubFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    const std::string groupName = Platform::toUtf8(group());
    const std::string writerFolder = native(logRoot() + group() + L"\\FileLogWriter");
    EXPECT_EQ(reap(spawnWriter(groupName, "owner", 1, 1, 0)), 0);
    EXPECT_EQ(reap(spawnWriter(groupName, "nobody", 1, 1, 0, 65534)), 0);

    const std::string own = writerFolder + "/u65534";
    struct stat st;
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    const std::vector<std::wstring> lines = readLogLines(own + "/FileLogWriter000.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(afterStamp(lines[0]), L" -- (Information)$  nobody t0 n0 \r\n");
    const std::vector<std::wstring> ownerLines = readLogLines(writerFolder + "/FileLogWriter000.log");
    ASSERT_EQ(ownerLines.size(), 1u);
    EXPECT_EQ(afterStamp(ownerLines[0]), L" -- (Information)$  owner t0 n0 \r\n");
}

} // namespace
