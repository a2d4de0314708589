// The registration tools run as programs, the way installers run them: each
// command line is judged by the exit code a shell sees, the files it leaves
// (byte for byte), its log lines in the log files and silence on the console.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "foundation/FileVersionInfo.h"
#include "win32/Paths.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/LogFiles.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

// Declared here so that posix_spawn can hand each tool the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which the
// tests use for "never written".
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The console text is read only after a normal end, so it is empty whenever exitCode is -1.
struct ProgramRun {
    int exitCode = -1;   // -1: died of a signal or did not end in time
    std::string console; // stdout and stderr together
};

// Runs `program` with `args`, its stdout and stderr into one file of the
// root; a program that has not ended within 30 s is killed.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
    // One fixed file serves every run, and each run truncates it. The console text therefore
    // belongs only to the run just made.
    const std::string consolePath = Testing::rootFolder() + "/console.out";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        // posix_spawn needs mutable char pointers. They point into `all`, which lives until the
        // spawn has copied them.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file becomes fd 1 in the child and is then duplicated onto fd 2. Both streams land in
    // one file in the order they were written.
    posix_spawn_file_actions_addopen(&actions, 1, consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    ProgramRun run;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure returns with exitCode -1 and nothing read.
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    // On timeout the child is killed and reaped, so no zombie outlives the test. The result keeps
    // -1 and the console file is not read.
    if (!Testing::waitForExit(pid, status, 30s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    // A run that died of a signal also reports -1, so no expected exit code can match it by
    // chance.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.console = readBytes(consolePath);
    return run;
}

// The machine's log folder under the test root, with the file logger on and
// every level written.
class LogFolder {
public:
    // The registry value turns the file logger on, and log.ini in the log folder sets what it
    // writes. Building the fixture is therefore enough to make every test's runs log.
    LogFolder() : m_root(fs::path(Testing::rootFolder()) / "var/lib/Ostrel/QVLOGS") {
        Halvard::CObfuscatedRegKey logging;
        EXPECT_EQ(logging.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging"), 0u);
        EXPECT_EQ(logging.SetDWORDValue(L"Logging Mechanism", 1), 0u);
        fs::create_directories(m_root);
        // 01777 lets any user add log files, as runs under another user's rights must, while the
        // sticky bit keeps users from removing each other's files.
        fs::permissions(m_root, static_cast<fs::perms>(01777));
        std::ofstream(m_root / "log.ini") << "[Config]\nSeverity=1\nOptions=48\n";
    }

    // Removes every log file written so far.
    void clear() const {
        // Only .log files go, so log.ini and the folder survive between cases and logging stays
        // configured.
        for (const fs::path& file : logFiles()) {
            fs::remove(file);
        }
    }

    // Every line of every log file, without its line end.
    std::vector<std::wstring> lines() const {
        std::vector<std::wstring> all;
        for (const fs::path& file : logFiles()) {
            std::string bytes = readBytes(file);
            // Strips the UTF-16LE byte-order mark when a file begins with one.
            if (bytes.rfind("\xFF\xFE", 0) == 0) {
                bytes.erase(0, 2);
            }
            const std::wstring text = Platform::fromUtf16Le(bytes);
            size_t start = 0;
            // Splits at CRLF. A last line without CRLF is kept, and a trailing CRLF adds no empty
            // line: L"a\r\nb" and L"a\r\nb\r\n" both give "a" and "b".
            while (start < text.size()) {
                size_t end = text.find(L"\r\n", start);
                if (end == std::wstring::npos) {
                    end = text.size();
                }
                all.push_back(text.substr(start, end - start));
                start = end + 2;
            }
        }
        return all;
    }

private:
    std::vector<fs::path> logFiles() const {
        std::vector<fs::path> files;
        // Walks the folder recursively, so .log files in its subfolders count too.
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            if (entry.is_regular_file() && entry.path().extension() == ".log") {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    fs::path m_root;
};

// The lines that hold `text`.
size_t countLines(const std::vector<std::wstring>& lines, const std::wstring& text) {
    // Matches substrings, so a test can look for a fragment of a line without knowing the rest of
    // it.
    size_t n = 0;
    for (const std::wstring& line : lines) {
        n += line.find(text) != std::wstring::npos ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Lintoff

constexpr char kRegisteredM[] =
    "<Module name=\"M\" binary_file=\"m.so\" binary_path=\"@B\" config_file=\"\" config_path=\"\" "
    "log_group_name=\"\" start_type=\"delayed\" factory_enabled=\"false\"/>\n\n";

// Replaces every "@B" with the folder. Each search resumes after the inserted text, so an "@B"
// inside the folder's own name is not replaced again.
std::string withBinaries(std::string text, const std::string& binaries) {
    for (size_t at = text.find("@B"); at != std::string::npos; at = text.find("@B", at)) {
        text.replace(at, 2, binaries);
        at += binaries.size();
    }
    return text;
}

class LintoffProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder the tool writes module definitions into, under the test root. Each case
        // removes it to start unregistered.
        m_modules = fs::path(Testing::rootFolder()) / "var/lib/Ostrel/Tessaril/UserModules";
        m_binaries = fs::path(Testing::rootFolder()) / "lintoff-binaries";
        fs::create_directories(m_binaries);
        std::ofstream(m_binaries / "m.so") << "module";
        const std::string definition = withBinaries(kRegisteredM, binaries());
        std::ofstream(m_binaries / "m.xml") << definition;
        // substr(16) drops `<Module name="M"`, exactly 16 characters. bar.xml is thus the same
        // definition with the name Bar, used to test a definition whose name differs from the one
        // asked for.
        std::ofstream(m_binaries / "bar.xml") << "<Module name=\"Bar\"" << definition.substr(16);
        fs::remove_all(m_modules);
        // Earlier tests' log lines would otherwise count against this test's expectations.
        m_logs.clear();
    }
    void TearDown() override { fs::remove_all(m_modules); }

    static std::string program() { return Testing::binFolder() + "/Lintoff"; }
    std::string binaries() const { return m_binaries.string(); }

    fs::path m_modules;
    fs::path m_binaries;
    // A fixture member, so every test constructs it and turns the logger on before its first run.
    LogFolder m_logs;
};

TEST_F(LintoffProcessTest, CommandLinesGiveTheirExitCodesFilesAndLogLines) {
    const std::string reg = "/register=M";
    const std::string file = "/binaryFile=m.so";
    const std::string path = "/binaryPath=@B";
    // Codes are given as a shell sees them, which is the low eight bits of the exit status. The
    // statuses 1001 to 1005 logged here pair with 233 to 237, since 1001 & 0xFF = 233.
    const struct Case {
        const char* name;
        bool registeredBefore;              // M.xml made by an earlier run
        std::vector<std::string> arguments; // "@B" stands for the binaries' folder
        int exitCode;                       // as a shell sees it
        std::optional<std::string> mXml;    // M.xml afterwards; none: absent
        std::vector<std::wstring> logLines; // each in some line; none at all when empty
    } cases[] = {
        {"no argument", false, {}, 1, std::nullopt, {L"Invalid command line arguments. Returning."}},
        {"help", false, {"/?"}, 0, std::nullopt, {}},
        {"help with a dash", false, {"-?"}, 0, std::nullopt, {}},
        {"unknown option", false, {"/bogus"}, 1, std::nullopt, {L"Invalid parameters. Returning."}},
        {"names keep their case",
         false,
         {"/Register=M", file, path},
         1,
         std::nullopt,
         {L"Invalid parameters. Returning."}},
        {"no command",
         false,
         {"/startType=ondemand"},
         1,
         std::nullopt,
         {L"Invalid command line arguments. Returning."}},
        {"register", false, {reg, file, path}, 0, kRegisteredM, {}},
        {"register again",
         true,
         {reg, file, path},
         233,
         kRegisteredM,
         {L"Module already exists. Name: M. Returning.",
          L"Failed to register module. Name: M. Status:1001 Returning."}},
        {"register without a binary path",
         false,
         {reg, file},
         234,
         std::nullopt,
         {L"Invalid parameters. Binary file and binary path are required. Returning."}},
        {"register of a missing binary",
         false,
         {reg, "/binaryFile=nope.so", path},
         234,
         std::nullopt,
         {L"Could not find binary file. Full Path: @B\\nope.so.",
          L"Failed to register module. Name: M. Status:1002 Returning."}},
        {"register with a missing config file",
         false,
         {reg, file, path, "/configFile=c.ini", "/configPath=@B"},
         235,
         std::nullopt,
         {L"Failed to register module. Name: M. Status:1003 Returning."}},
        {"config file without its path is ignored",
         false,
         {reg, file, path, "/configFile=c.ini"},
         0,
         kRegisteredM,
         {}},
        {"triggers without a start type",
         false,
         {reg, file, path, "/messageTriggers=A,B"},
         236,
         std::nullopt,
         {L"Failed to register module. Name: M. Status:1004 Returning."}},
        {"triggers on demand",
         false,
         {reg, file, path, "/messageTriggers=A,B", "/startType=ondemand"},
         0,
         "<Module name=\"M\" binary_file=\"m.so\" binary_path=\"@B\" config_file=\"\" config_path=\"\" "
         "log_group_name=\"\" start_type=\"ondemand\" factory_enabled=\"false\">\n"
         "\t<Subscription name=\"A\" trigger_load=\"true\" session_filter=\"false\"/>\n"
         "\t<Subscription name=\"B\" trigger_load=\"true\" session_filter=\"false\"/>\n"
         "</Module>\n\n",
         {}},
        {"register of an empty name",
         false,
         {"/register=", file, path},
         237,
         std::nullopt,
         {L"Failed to register module. Name: . Status:1005 Returning."}},
        {"register of a path",
         false,
         {"/register=../M", file, path},
         237,
         std::nullopt,
         {L"Failed to register module. Name: ../M. Status:1005 Returning."}},
        {"register from a missing definition file",
         false,
         {reg, "/moduleConfigFile=/nonexistent.xml"},
         236,
         std::nullopt,
         {}},
        {"register from a definition file", false, {reg, "/moduleConfigFile=@B/m.xml"}, 0, kRegisteredM, {}},
        {"register from a definition of another name",
         false,
         {reg, "/moduleConfigFile=@B/bar.xml"},
         237,
         std::nullopt,
         {L"Failed to register module. Name: M. Status:1005 Returning."}},
        {"unregister", true, {"/unregister=M"}, 0, std::nullopt, {}},
        {"unregister of a module without a file",
         false,
         {"/unregister=Nope"},
         209,
         std::nullopt,
         {L"Module not registered. Name: Nope. Returning."}},
        {"unregister of a path",
         true,
         {"/unregister=../UserModules/M"},
         209,
         kRegisteredM,
         {L"Module not registered. Name: ../UserModules/M. Returning."}},
        {"status of a registered module", true, {"/moduleStatus=M"}, 0, kRegisteredM, {}},
        {"status of a module without a file", false, {"/moduleStatus=Nope"}, 185, std::nullopt, {}},
        {"status of a path", true, {"/moduleStatus=../UserModules/M"}, 185, kRegisteredM, {}},
        {"register wins over unregister", false, {reg, file, path, "/unregister=M"}, 0, kRegisteredM, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_modules);
        if (c.registeredBefore) {
            // The earlier registration passes the real folder directly, so it needs no "@B"
            // substitution.
            ASSERT_EQ(runProgram(program(), {reg, file, "/binaryPath=" + binaries()}).exitCode, 0);
        }
        // Cleared after the earlier registration, so only this case's run is judged by its log
        // lines.
        m_logs.clear();
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            // "@B" in the arguments, in M.xml and in the log texts all stands for the same folder.
            arguments.push_back(withBinaries(argument, binaries()));
        }
        const ProgramRun run = runProgram(program(), arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Nothing may reach stdout or stderr in any case, help included.
        EXPECT_EQ(run.console, "");
        if (c.mXml) {
            // M.xml is compared byte for byte, down to the blank line that ends it.
            EXPECT_EQ(readBytes(m_modules / "M.xml"), withBinaries(*c.mXml, binaries()));
        } else {
            EXPECT_FALSE(fs::exists(m_modules / "M.xml"));
        }
        const std::vector<std::wstring> lines = m_logs.lines();
        if (c.logLines.empty()) {
            // An empty list means the run logged no line holding "wmain".
            EXPECT_EQ(countLines(lines, L"wmain"), 0u);
        }
        for (const std::wstring& text : c.logLines) {
            const std::wstring expected =
                Platform::fromUtf8(withBinaries(Platform::toUtf8(text), binaries()));
            // Each fragment must appear in exactly one line, so a message logged twice also fails.
            EXPECT_EQ(countLines(lines, expected), 1u) << Platform::toUtf8(expected);
        }
        // Nothing else lands in the tool's folder.
        if (fs::exists(m_modules)) {
            // Only M.xml may be there. A leftover temporary file, or a file for another name,
            // fails the case.
            for (const auto& entry : fs::directory_iterator(m_modules)) {
                EXPECT_EQ(entry.path().filename(), "M.xml");
            }
        }
    }
}

// A caller without the rights to the module folder: the tool runs with its
// caller's rights and reports what the file system refused.
TEST_F(LintoffProcessTest, ACallerWithoutRightsToTheFolderGetsItsExitCodes) {
    // A copy any user can run. It is started below under another user's rights, so the file system
    // decides what that run may change.
    const std::string copy = Testing::copyForAnyUser({"Lintoff"}) + "/Lintoff";
    const fs::path tessaril = m_modules.parent_path();
    fs::create_directories(tessaril);
    // The parent folder belongs to the test's user and others may not write in it. The other
    // user's run therefore cannot create the module folder inside it.
    fs::permissions(tessaril, static_cast<fs::perms>(0755));
    const struct {
        const char* name;
        bool registeredBefore;
        std::vector<std::string> arguments;
        int exitCode;
        bool mXmlAfter;
        std::wstring logLine;
    } cases[] = {
        {"the folder cannot be created",
         false,
         {"/moduleStatus=M"},
         236,
         false,
         L"Failed to initialize module registry. Returning."},
        {"the file cannot be deleted",
         true,
         {"/unregister=M"},
         210,
         true,
         L"Failed to unregister module. Name: M. Returning."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_modules);
        if (c.registeredBefore) {
            // This registration runs as the test's own user, so M.xml and its folder are not the
            // other user's to delete.
            ASSERT_EQ(runProgram(program(), {"/register=M", "/binaryFile=m.so", "/binaryPath=" + binaries()})
                          .exitCode,
                      0);
        }
        m_logs.clear();
        std::vector<std::string> all{copy};
        all.insert(all.end(), c.arguments.begin(), c.arguments.end());
        // The lambda runs as the other user. execv replaces it with the tool, so 99 comes back
        // only when exec itself fails.
        const int exitCode = Testing::runAsNobody(
            [&] {
                std::vector<char*> argv;
                for (std::string& argument : all) {
                    argv.push_back(argument.data());
                }
                argv.push_back(nullptr);
                ::execv(copy.c_str(), argv.data());
                return 99;
            },
            30s);
        EXPECT_EQ(exitCode, c.exitCode);
        // A refused deletion must leave M.xml in place, and a refused creation must leave no file.
        EXPECT_EQ(fs::exists(m_modules / "M.xml"), c.mXmlAfter);
        EXPECT_EQ(countLines(m_logs.lines(), c.logLine), 1u);
    }
}

// A definition that cannot be written whole (a full disk, a quota; here a
// file size limit on the run) leaves no file: a part of one would count as
// registered, so the installer's retry would be refused as a second
// registration and the status would say registered.
TEST_F(LintoffProcessTest, ADefinitionThatCannotBeWrittenWholeLeavesNoFile) {
    // Made beforehand, so the run only has to write the definition file itself.
    fs::create_directories(m_modules);
    std::vector<std::string> all{program(), "/register=M", "/binaryFile=m.so", "/binaryPath=" + binaries()};
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // fork is used instead of runProgram so that the file-size limit is set only in the child,
    // before exec. The tool inherits the limit.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
        const rlimit limit{64, 64};
        ::signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is shorter than M's definition, so the write stops partway. If setrlimit fails,
        // the child exits 99 without running the tool.
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            ::execv(argv[0], argv.data());
        }
        ::_exit(99);
    }
    // On timeout the child is killed and reaped before the assertion ends the test.
    int status = 0;
    const bool ended = Testing::waitForExit(pid, status, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        Testing::waitForExit(pid, status);
    }
    ASSERT_TRUE(ended);
    // The failed write must give exit status 1, not 0 and not a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_FALSE(fs::exists(m_modules / "M.xml"));
    // With no file left, the status reports the module as unregistered (185), and a second
    // registration succeeds and writes the whole definition.
    EXPECT_EQ(runProgram(program(), {"/moduleStatus=M"}).exitCode, 185);
    EXPECT_EQ(
        runProgram(program(), {"/register=M", "/binaryFile=m.so", "/binaryPath=" + binaries()}).exitCode, 0);
    EXPECT_EQ(readBytes(m_modules / "M.xml"), withBinaries(kRegisteredM, binaries()));
}

// ---------------------------------------------------------------------------
// TessarilReg

// FF FE and the UTF-8 `text` in UTF-16LE.
std::string utf16File(const std::string& text) {
    // Builds bytes the way the tool saves the list: the mark FF FE, then each character as
    // UTF-16LE code units.
    std::string bytes = "\xFF\xFE";
    auto unit = [&](uint32_t u) {
        // Low byte first, as little-endian requires.
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    };
    for (const wchar_t c : Platform::fromUtf8(text)) {
        const auto value = static_cast<uint32_t>(c);
        // A value above 0xFFFF, possible with a 32-bit wchar_t, becomes a surrogate pair. U+10000
        // gives D800 then DC00.
        if (value > 0xFFFF) {
            unit(0xD800 + ((value - 0x10000) >> 10));
            unit(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            unit(value);
        }
    }
    return bytes;
}

// Reads the file operations put off to the next start as a flat list of source and target pairs.
// In these tests every target is empty, which marks a deletion.
std::vector<std::wstring> pendingOperations() {
    HKEY key = nullptr;
    std::vector<std::wstring> items;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return items;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and learns only the size and type. A value that is not
    // REG_MULTI_SZ is left unread.
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        // Text in the store is UTF-16LE.
        std::string bytes(size, '\0');
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<LPBYTE>(bytes.data()), &size);
        // Trimmed to the size the second query actually returned.
        bytes.resize(size);
        const std::wstring data = Platform::fromUtf16Le(bytes);
        size_t start = 0;
        // Each NUL ends one string, so the multi-string's closing NUL yields one extra empty item.
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] == L'\0') {
                items.emplace_back(data.data() + start, i - start);
                start = i + 1;
            }
        }
        // Items come in pairs, so an odd count ending in "" is that extra item. For example,
        // "a\0\0b\0\0\0" splits into a, "", b, "", "", and dropping the last leaves two pairs.
        if (items.size() % 2 == 1 && items.back().empty()) {
            items.pop_back();
        }
    }
    RegCloseKey(key);
    return items;
}

// A missing key or value is simply ignored.
void clearPendingOperations() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"PendingFileRenameOperations");
        RegCloseKey(key);
    }
}

class TessarilRegProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = Testing::rootFolder();
        // Run from a copy, as installed: the pending deletions name the
        // program's own file.
        m_program = Testing::copyForAnyUser({"TessarilReg"}) + "/TessarilReg";
        m_install = root / "tessarilreg-install";
        m_installer = root / "tessarilreg-qvinst";
        // 0755 leaves both folders writable only by their owner, the state in which the tool
        // accepts the installer's folder.
        for (const fs::path& folder : {m_install, m_installer}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            fs::permissions(folder, static_cast<fs::perms>(0755));
        }
        fs::copy_file(Testing::binFolder() + "/qvinst-standin", m_installer / "QvInst.exe");
        setInstallDir(L"Software\\Ostrel\\Tesrin", m_install.string());
        setInstallDir(L"Software\\Ostrel\\QvInst\\InstallSettings", m_installer.string());
        // Leftovers from another test would break the checks that nothing is pending.
        clearPendingOperations();
        m_logs.clear();
    }
    void TearDown() override {
        fs::remove_all(m_install);
        fs::remove_all(m_installer);
        clearPendingOperations();
    }

    // Creates the key if needed. An ASSERT in this void helper ends only the helper, so the
    // calling test goes on after such a failure.
    static void setInstallDir(const wchar_t* key, const std::string& folder) {
        Halvard::CRegKey reg;
        ASSERT_EQ(reg.Create(HKEY_LOCAL_MACHINE, key), 0u);
        ASSERT_EQ(reg.SetStringValue(L"Install Dir", Platform::fromUtf8(folder).c_str()), 0u);
    }

    fs::path list() const { return m_install / "appregistry.dat"; }
    // The runs' lock, beside the install folder.
    fs::path lockFile() const { return m_install.string() + ".lock"; }
    // The list's path as the tool logs it, with a backslash between the folder and the file name.
    std::wstring listText() const { return Platform::fromUtf8(m_install.string()) + L"\\appregistry.dat"; }
    std::string installerArguments() const { return readBytes(m_installer / "qvinst-arguments"); }

    std::string m_program;
    fs::path m_install;
    fs::path m_installer;
    LogFolder m_logs;
};

TEST_F(TessarilRegProcessTest, CommandLinesGiveTheirExitCodesListsAndLogLines) {
    const std::string app1 = R"({"registry":[{"appcode":"APP1"}]})";
    const std::string both = R"({"registry":[{"appcode":"APP1"},{"appcode":"app1"}]})";
    const std::string onlyLower = R"({"registry":[{"appcode":"app1"}]})";
    enum Installer { NotRun, Ran, RanAndFailed };
    // Each value breaks one part of the environment, and the loop applies it before the run.
    enum class Setup {
        Normal,
        NoInstaller,
        InstallerFolderOpen,
        InstallerFileOpen,
        InstallerScript,
        NoInstallDir,
        InstallDirTooLong,
        LockUnavailable // a folder stands where the runs' lock file belongs
    };
    // From the cases, the tool keeps codes sorted by UTF-16 code units, case-sensitively, with a
    // prefix before longer codes. A duplicate or an empty code gives 1, and removing the last code
    // leaves "{}" and runs the installer.
    const struct Case {
        const char* name;
        std::optional<std::string> listBefore; // none: no file
        std::vector<std::string> arguments;
        int exitCode;
        std::optional<std::string> listAfter; // none: no file
        Installer installer;
        // "@F" stands for the list's path, "@D" for its folder, "@I" for the
        // installer's; none at all when empty
        std::vector<std::wstring> logLines;
        // Most cases need no change to the installer, the install folder or the lock.
        Setup setup = Setup::Normal;
    } cases[] = {
        {"no argument", std::nullopt, {}, 1, std::nullopt, NotRun, {}},
        {"two commands", std::nullopt, {"/register=A", "/register=B"}, 1, std::nullopt, NotRun, {}},
        {"a second word", std::nullopt, {"/register=A", "x"}, 1, std::nullopt, NotRun, {}},
        {"help", utf16File(app1), {"/?"}, 1, utf16File(app1), NotRun, {}},
        {"unknown option",
         utf16File(app1),
         {"/bogus"},
         1,
         utf16File(app1),
         NotRun,
         {L"Found an unrecognized command line switch - exiting."}},
        {"first registration",
         std::nullopt,
         {"/register=APP1"},
         0,
         utf16File(app1),
         NotRun,
         {L"Saved registration of APP1 to @F"}},
        {"the same again",
         utf16File(app1),
         {"/register=APP1"},
         1,
         utf16File(app1),
         NotRun,
         {L"Registration of APP1 failed (file: @F)"}},
        {"codes differing in case, dash prefix",
         utf16File(app1),
         {"-register=app1"},
         0,
         utf16File(both),
         NotRun,
         {L"Saved registration of app1 to @F"}},
        {"code order",
         utf16File(onlyLower),
         {"/register=APP1"},
         0,
         utf16File(both),
         NotRun,
         {L"Saved registration of APP1 to @F"}},
        {"prefix first",
         utf16File(R"({"registry":[{"appcode":"AB"}]})"),
         {"/register=A"},
         0,
         utf16File(R"({"registry":[{"appcode":"A"},{"appcode":"AB"}]})"),
         NotRun,
         {L"Saved registration of A to @F"}},
        // By code units a character above U+FFFF (its surrogates start at
        // D800) comes before U+E000, by code points after it.
        {"order by UTF-16 code units",
         utf16File("{\"registry\":[{\"appcode\":\"\uE000\"}]}"),
         {"/register=\U00010000"},
         0,
         utf16File("{\"registry\":[{\"appcode\":\"\U00010000\"},{\"appcode\":\"\uE000\"}]}"),
         NotRun,
         {L"Saved registration of \U00010000 to @F"}},
        // A byte that is not UTF-8 becomes a lone surrogate, kept as its
        // unit in the list; the next run reads the list with it.
        {"a code with a byte that is not UTF-8",
         utf16File(app1),
         {"/register=A\xff"},
         0,
         utf16File("{\"registry\":[{\"appcode\":\"APP1\"},{\"appcode\":\"A\xff\"}]}"),
         NotRun,
         {L"Saved registration of A"}},
        {"a list holding a lone surrogate, then register",
         utf16File("{\"registry\":[{\"appcode\":\"APP1\"},{\"appcode\":\"A\xff\"}]}"),
         {"/register=B"},
         0,
         utf16File("{\"registry\":[{\"appcode\":\"APP1\"},{\"appcode\":\"A\xff\"},{\"appcode\":\"B\"}]}"),
         NotRun,
         {L"Saved registration of B to @F"}},
        {"empty code",
         utf16File(app1),
         {"/register="},
         1,
         utf16File(app1),
         NotRun,
         {L"Registration of  failed (file: @F)"}},
        {"no prefix", utf16File(app1), {"register=X"}, 1, utf16File(app1), NotRun, {}},
        {"unregister of an unknown code",
         utf16File(app1),
         {"/unregister=NOPE"},
         1,
         utf16File(app1),
         NotRun,
         {}},
        {"unregister with a code left",
         utf16File(both),
         {"/unregister=APP1"},
         0,
         utf16File(onlyLower),
         NotRun,
         {}},
        {"unregister of the last code",
         utf16File(onlyLower),
         {"/unregister=app1"},
         0,
         utf16File("{}"),
         Ran,
         {}},
        {"the installer's exit code does not count",
         utf16File(onlyLower),
         {"/unregister=app1"},
         0,
         utf16File("{}"),
         RanAndFailed,
         {}},
        {"unregister without a list",
         std::nullopt,
         {"/unregister=X"},
         0,
         std::nullopt,
         Ran,
         {L"Could not find @F or could not initialize referenceManager - uninstalling"}},
        {"a list that is no list, then unregister",
         utf16File(R"({"registry":5})"),
         {"/unregister=X"},
         0,
         utf16File(R"({"registry":5})"),
         Ran,
         {L"Could not loadReferences in the referenceManager.",
          L"Could not find @F or could not initialize referenceManager - uninstalling"}},
        {"a list that is no list, then register",
         utf16File(R"({"registry":5})"),
         {"/register=X"},
         0,
         utf16File(R"({"registry":[{"appcode":"X"}]})"),
         NotRun,
         {L"Could not loadReferences in the referenceManager.", L"Saved registration of X to @F"}},
        {"a list that is no JSON, then register",
         utf16File("{\"registry\":["),
         {"/register=X"},
         0,
         utf16File(R"({"registry":[{"appcode":"X"}]})"),
         NotRun,
         {L"Could not setup the referenceProvider.", L"Saved registration of X to @F"}},
        // Read as any list that is no JSON, with the reason; its depth
        // would otherwise exhaust the parser's stack.
        {"a list nested a million levels, then register",
         utf16File(std::string(1000000, '[')),
         {"/register=X"},
         0,
         utf16File(R"({"registry":[{"appcode":"X"}]})"),
         NotRun,
         {L"JSON text refused: nested deeper than 256 levels.", L"Could not setup the referenceProvider.",
          L"Saved registration of X to @F"}},
        {"an object without a list is unreadable",
         utf16File(R"({"x":1})"),
         {"/unregister=X"},
         0,
         utf16File(R"({"x":1})"),
         Ran,
         {L"Could not loadReferences in the referenceManager."}},
        {"a list without its byte-order mark",
         std::string("{\0}\0", 4),
         {"/register=B"},
         0,
         utf16File(R"({"registry":[{"appcode":"B"}]})"),
         NotRun,
         {L"Saved registration of B to @F"}},
        {"the last code without an installer",
         utf16File(onlyLower),
         {"/unregister=app1"},
         1,
         utf16File("{}"),
         NotRun,
         {L"Uninstall of @F failed after last reference removed",
          L"Not running the installer @I: it is missing (error 2)."},
         Setup::NoInstaller},
        {"no list and no installer",
         std::nullopt,
         {"/unregister=X"},
         1,
         std::nullopt,
         NotRun,
         {L"Could not find @F or could not initialize referenceManager - uninstalling",
          L"Uninstall of @F failed", L"Not running the installer @I: it is missing (error 2)."},
         Setup::NoInstaller},
        {"an installer others may replace",
         utf16File(onlyLower),
         {"/unregister=app1"},
         1,
         utf16File("{}"),
         NotRun,
         {L"Uninstall of @F failed after last reference removed",
          L"Not running the installer @I: its folder is not one only the administrator can write "
          L"in (error 5)."},
         Setup::InstallerFolderOpen},
        {"an installer file others may write",
         utf16File(onlyLower),
         {"/unregister=app1"},
         1,
         utf16File("{}"),
         NotRun,
         {L"Uninstall of @F failed after last reference removed",
          L"Not running the installer @I: it, or a folder above its own, may be changed by others than the "
          L"administrator (error 5)."},
         Setup::InstallerFileOpen},
        {"an installer that is a script",
         utf16File(onlyLower),
         {"/unregister=app1"},
         1,
         utf16File("{}"),
         NotRun,
         {L"Uninstall of @F failed after last reference removed",
          L"Not running the installer @I: it is not a regular executable program (error 193)."},
         Setup::InstallerScript},
        {"no install folder named",
         utf16File(app1),
         {"/register=B"},
         1,
         utf16File(app1),
         NotRun,
         {},
         Setup::NoInstallDir},
        {"an install folder too long for its buffer",
         utf16File(app1),
         {"/register=B"},
         1,
         utf16File(app1),
         NotRun,
         {},
         Setup::InstallDirTooLong},
        // Without its lock a run could lose another's code: it refuses.
        {"the lock cannot be taken",
         utf16File(app1),
         {"/register=B"},
         1,
         utf16File(app1),
         NotRun,
         {L"Could not lock @D (error "},
         Setup::LockUnavailable},
        {"the lock cannot be taken, last code",
         utf16File(app1),
         {"/unregister=APP1"},
         1,
         utf16File(app1),
         NotRun,
         {L"Could not lock @D (error "},
         Setup::LockUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files, pending operations and lock left by the previous case are reset here, because
        // SetUp runs once for the whole loop.
        fs::remove(list());
        fs::remove(m_installer / "qvinst-arguments");
        fs::remove(m_installer / "qvinst-exit-code");
        clearPendingOperations();
        if (c.listBefore) {
            // Written in binary mode, so the exact bytes, including a missing byte-order mark,
            // reach the tool.
            std::ofstream(list(), std::ios::binary) << *c.listBefore;
        }
        // The installer folder persists across cases, so its mode is set on every pass and not
        // only for the case that opens it.
        fs::permissions(m_installer,
                        static_cast<fs::perms>(c.setup == Setup::InstallerFolderOpen ? 0777 : 0755));
        // The installer is removed and made again each time, so a script or a mode from the
        // previous case does not carry over.
        fs::remove(m_installer / "QvInst.exe");
        // If the tool ran the script, it would create qvinst-arguments, and the check for NotRun
        // would catch it.
        if (c.setup == Setup::InstallerScript) {
            // It would run if started: the shell and the commands are there.
            std::ofstream(m_installer / "QvInst.exe")
                << "#!/bin/sh\necho ran > \"" << (m_installer / "qvinst-arguments").string() << "\"\n";
        } else if (c.setup != Setup::NoInstaller) {
            fs::copy_file(Testing::binFolder() + "/qvinst-standin", m_installer / "QvInst.exe");
        }
        if (c.setup != Setup::NoInstaller) {
            // Only InstallerFileOpen leaves the installer file writable by anyone.
            fs::permissions(m_installer / "QvInst.exe",
                            static_cast<fs::perms>(c.setup == Setup::InstallerFileOpen ? 0777 : 0755));
        }
        // NoInstallDir deletes the value. InstallDirTooLong appends a 260-character name. Every
        // other case restores the real folder, because the value persists across cases.
        if (c.setup == Setup::NoInstallDir) {
            Halvard::CRegKey reg;
            ASSERT_EQ(reg.Open(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin"), 0u);
            ASSERT_EQ(reg.DeleteValue(L"Install Dir"), 0u);
        } else if (c.setup == Setup::InstallDirTooLong) {
            setInstallDir(L"Software\\Ostrel\\Tesrin", m_install.string() + "/" + std::string(260, 'x'));
        } else {
            setInstallDir(L"Software\\Ostrel\\Tesrin", m_install.string());
        }
        if (c.installer == RanAndFailed) {
            std::ofstream(m_installer / "qvinst-exit-code") << 7;
        }
        // A non-empty folder takes the lock file's place, so the tool can neither open it as a
        // file nor remove it.
        fs::remove_all(lockFile());
        if (c.setup == Setup::LockUnavailable) {
            fs::create_directories(lockFile() / "content");
        }
        m_logs.clear();
        // The installed copy is run, because the expected pending deletions name its own path.
        const ProgramRun run = runProgram(m_program, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.console, "");
        if (c.listAfter) {
            EXPECT_EQ(readBytes(list()), *c.listAfter);
        } else {
            EXPECT_FALSE(fs::exists(list()));
        }
        // A run that must not uninstall may neither start the installer nor put off any deletion.
        if (c.installer == NotRun) {
            EXPECT_FALSE(fs::exists(m_installer / "qvinst-arguments"));
            EXPECT_TRUE(pendingOperations().empty());
        } else {
            EXPECT_EQ(installerArguments(),
                      "/uninstall\n" + m_install.string() + "/tessaril64.inf\n/longpath\n");
            const std::wstring prefix = L"\\??\\";
            EXPECT_EQ(pendingOperations(),
                      (std::vector<std::wstring>{prefix + Platform::fromUtf8(m_program), L"",
                                                 prefix + Platform::fromUtf8(list().string()), L"",
                                                 prefix + Platform::fromUtf8(m_install.string()), L""}));
        }
        const std::vector<std::wstring> lines = m_logs.lines();
        if (c.logLines.empty()) {
            // An empty list means no line naming CollectiveRegistrar::execute was logged at all.
            EXPECT_EQ(countLines(lines, L"CollectiveRegistrar::execute"), 0u);
        }
        for (const std::wstring& text : c.logLines) {
            std::wstring expected = text;
            // Only the first "@F", "@D" or "@I" in a text is replaced, and no expected text holds
            // any of them twice.
            if (const size_t at = expected.find(L"@F"); at != std::wstring::npos) {
                expected.replace(at, 2, listText());
            }
            if (const size_t at = expected.find(L"@D"); at != std::wstring::npos) {
                expected.replace(at, 2, Platform::fromUtf8(m_install.string()));
            }
            if (const size_t at = expected.find(L"@I"); at != std::wstring::npos) {
                // The installer's path is joined with "/", unlike the list's path in listText().
                expected.replace(at, 2, Platform::fromUtf8(m_installer.string()) + L"/QvInst.exe");
            }
            EXPECT_EQ(countLines(lines, expected), 1u) << Platform::toUtf8(expected);
        }
        // Nothing but the list is left in the install folder.
        for (const auto& entry : fs::directory_iterator(m_install)) {
            // Only the list may remain. The lock lives beside the folder, and no temporary save
            // file may be left.
            EXPECT_EQ(entry.path().filename(), "appregistry.dat");
        }
        // Removed after each case, so the next case's run creates its lock afresh.
        fs::remove_all(lockFile());
    }
}

// Installers may run at once: a run holds the list's lock from reading the
// list to saving it, so a save in between (here the test's own, made while
// it holds the lock) is read, not overwritten. The save replaces
// the file whole (a new file renamed over it, the owner's alone), so a reader
// never meets a file cut short.
TEST_F(TessarilRegProcessTest, ARunWaitsForTheListsLockAndReplacesTheListWhole) {
    std::ofstream(list(), std::ios::binary) << utf16File(R"({"registry":[{"appcode":"A"}]})");
    struct stat before {};
    ASSERT_EQ(::stat(list().c_str(), &before), 0);
    // The test takes the runs' lock itself, waiting as long as needed, before it starts the tool.
    HANDLE lock = PlatformLockFolder(Platform::fromUtf8(lockFile().string()).c_str(), INFINITE);
    ASSERT_NE(lock, nullptr);
    std::string program = m_program;
    std::string argument = "/register=B";
    char* const argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // The run may not read the list while another holds the lock.
    const bool endedWhileLocked = Testing::waitForExit(pid, status, 2s);
    // The run has not ended within two seconds, which shows it is waiting for the lock instead of
    // reading the list.
    EXPECT_FALSE(endedWhileLocked);
    // Saved while the test still holds the lock. The run must read this version, with C, and not
    // the one present when it started.
    std::ofstream(list(), std::ios::binary) << utf16File(R"({"registry":[{"appcode":"A"},{"appcode":"C"}]})");
    // Taken again, so `before` describes the file the run will find once the lock is released.
    ASSERT_EQ(::stat(list().c_str(), &before), 0);
    CloseHandle(lock);
    // If the run ended early, its status was already collected. The check of the list's contents
    // below then fails.
    if (!endedWhileLocked) {
        ASSERT_TRUE(Testing::waitForExit(pid, status, 30s));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // B is merged between A and C, which proves the run read the list saved during the wait.
    EXPECT_EQ(readBytes(list()),
              utf16File(R"({"registry":[{"appcode":"A"},{"appcode":"B"},{"appcode":"C"}]})"));
    struct stat after {};
    ASSERT_EQ(::stat(list().c_str(), &after), 0);
    // A new inode shows that the save renamed a new file over the old one instead of rewriting it
    // in place.
    EXPECT_NE(after.st_ino, before.st_ino); // a new file, not the old one rewritten
    // Read and write for its owner only, with no set-id or sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    // The temporary file used for the rename must be gone.
    for (const auto& entry : fs::directory_iterator(m_install)) {
        EXPECT_EQ(entry.path().filename(), "appregistry.dat");
    }
}

// Installers often name their folder with a separator at its end. The runs'
// lock stays beside the folder all the same: inside it, it would keep the
// folder from ever being empty, so the deletion put off to the next start
// after the last code goes would leave it behind.
TEST_F(TessarilRegProcessTest, AnInstallFolderNamedWithASeparatorAtItsEndKeepsTheLockBesideIt) {
    const struct Case {
        const char* name;
        const char* separator;
    } cases[] = {
        {"a slash", "/"},
        {"a backslash", "\\"},
        {"two slashes", "//"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(list());
        fs::remove_all(lockFile());
        // A trailing separator in the Install Dir value must not move the lock into the folder.
        setInstallDir(L"Software\\Ostrel\\Tesrin", m_install.string() + c.separator);
        const ProgramRun run = runProgram(m_program, {"/register=A"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(readBytes(list()), utf16File(R"({"registry":[{"appcode":"A"}]})"));
        // The lock file stays after the run, beside the folder and not inside it.
        EXPECT_TRUE(fs::exists(lockFile()));
        for (const auto& entry : fs::directory_iterator(m_install)) {
            EXPECT_EQ(entry.path().filename(), "appregistry.dat");
        }
        // Removes a lock that wrongly landed inside the folder, so one failing case does not also
        // fail the next ones.
        fs::remove_all(m_install / ".lock");
    }
}

// Any user may open the install folder and flock it, which keeps no run
// waiting: the runs' lock is a file beside the folder that nobody but the
// administrator can open, and so nobody else can hold.
TEST_F(TessarilRegProcessTest, ALockAnotherUserHoldsOnTheInstallFolderKeepsNoRunWaiting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "holding a lock as another user needs root";
    }
    std::ofstream(list(), std::ios::binary) << utf16File(R"({"registry":[{"appcode":"A"}]})");
    // Another user holds a lock on the install folder itself for as long as this object lives.
    Testing::LockHeldByNobody onFolder(m_install.string());
    ASSERT_TRUE(onFolder.held());
    std::string program = m_program;
    std::string argument = "/register=B";
    char* const argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // On timeout the run is killed and reaped before the assertion reports that it waited.
    const bool ended = Testing::waitForExit(pid, status, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        Testing::waitForExit(pid, status);
    }
    ASSERT_TRUE(ended) << "the run waited on the other user's lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readBytes(list()), utf16File(R"({"registry":[{"appcode":"A"},{"appcode":"B"}]})"));
    // The other user cannot take the runs' lock file, because that user cannot open it.
    Testing::LockHeldByNobody onLock(lockFile().string());
    EXPECT_FALSE(onLock.held());
}

// The installer runs with the tool's rights, so every folder on its way
// counts, not only the last: one of another user's above the installer's
// folder lets that user swap the folder below it (here it is theirs for
// good) and have their own program run. The installer is not run.
TEST_F(TessarilRegProcessTest, AnInstallerBelowAnotherUsersFolderIsNotRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user needs root";
    }
    // The installer's own folder stays root's with mode 0755. Only the folder above it belongs to
    // another user.
    const fs::path theirs = fs::path(Testing::rootFolder()) / "tessarilreg-theirs";
    const fs::path installer = theirs / "qvinst";
    fs::remove_all(theirs);
    fs::create_directories(installer);
    fs::permissions(theirs, static_cast<fs::perms>(0755));
    fs::permissions(installer, static_cast<fs::perms>(0755));
    // Hands the upper folder to another user id.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::copy_file(Testing::binFolder() + "/qvinst-standin", installer / "QvInst.exe");
    setInstallDir(L"Software\\Ostrel\\QvInst\\InstallSettings", installer.string());
    std::ofstream(list(), std::ios::binary) << utf16File(R"({"registry":[{"appcode":"A"}]})");
    // Removing the last code would start the installer, but the tool must refuse first.
    const ProgramRun run = runProgram(m_program, {"/unregister=A"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(fs::exists(installer / "qvinst-arguments"));
    EXPECT_TRUE(pendingOperations().empty());
    fs::remove_all(theirs);
}

// The installer's command line is split at quotes: a quote in a folder's name
// would hand the installer arguments of the folder's making.
TEST_F(TessarilRegProcessTest, AQuoteInAFolderCannotAddInstallerArguments) {
    // If the tool split a quoted path at these quotes, the installer would receive "/injected" as
    // an argument of its own.
    const fs::path quoted = fs::path(Testing::rootFolder()) / "inst\" /injected \"x";
    fs::create_directories(quoted);
    fs::permissions(quoted, static_cast<fs::perms>(0755));
    setInstallDir(L"Software\\Ostrel\\Tesrin", quoted.string());
    const ProgramRun run = runProgram(m_program, {"/unregister=X"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(fs::exists(m_installer / "qvinst-arguments"));
    EXPECT_TRUE(pendingOperations().empty());
    fs::remove_all(quoted);
}

// The installer script named is the one for the Windows the platform
// presents: "tessaril64.inf" on the emulated 64-bit Windows 10, else
// "tessaril32.inf". Another Windows comes from a real kernel32.dll in the
// System folder, which wins over the emulated one.
TEST_F(TessarilRegProcessTest, TheInstallerScriptIsTheOneOfTheSystemsBitness) {
    // The emulated System32 folder, as a path on the host's file system.
    const fs::path system = Platform::nativePath(L"C:\\Windows\\System32");
    const fs::path kernel = system / "kernel32.dll";
    // The test creates and removes kernel32.dll here, so it must not replace one that already
    // exists.
    ASSERT_FALSE(fs::exists(kernel)) << "the root's System folder already has a kernel32.dll";
    // Emulated puts no file in place. ThisBuildsVersion copies the tool's own program, whose
    // version resource is this build's. NoVersion writes a file that is not an image.
    enum class Kernel { Emulated, ThisBuildsVersion, NoVersion };
    const struct Case {
        const char* name;
        Kernel kernel;
        const char* script;
    } cases[] = {
        {"the emulated Windows 10 is 64-bit", Kernel::Emulated, "tessaril64.inf"},
        {"a Windows of this build's version number is older than any 64-bit one", Kernel::ThisBuildsVersion,
         "tessaril32.inf"},
        {"a Windows whose version cannot be read counts as 32-bit", Kernel::NoVersion, "tessaril32.inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(kernel);
        fs::remove(m_installer / "qvinst-arguments");
        if (c.kernel != Kernel::Emulated) {
            // The folder is created only for the cases that put a file in it.
            fs::create_directories(system);
        }
        if (c.kernel == Kernel::ThisBuildsVersion) {
            fs::copy_file(m_program, kernel);
            Halvard::FileVersionInfo version;
            ASSERT_TRUE(version.Load(Platform::fromUtf8(kernel.string())));
            // stoul reads the leading number of the product version, so "1.0" gives 1. The case
            // needs it below 5 to stand for a 32-bit Windows.
            ASSERT_LT(std::stoul(Platform::toUtf8(version.GetString(L"ProductVersion"))), 5u)
                << "NT 4 and older are 32-bit";
        } else if (c.kernel == Kernel::NoVersion) {
            std::ofstream(kernel) << "not an image";
        }
        fs::remove(list());
        // With no list, the unregistration goes straight to the installer, which records the
        // chosen script in its arguments.
        const ProgramRun run = runProgram(m_program, {"/unregister=APP1"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(installerArguments(),
                  "/uninstall\n" + m_install.string() + "/" + c.script + "\n/longpath\n");
        // Each case expects its own pending deletions, so those of the previous case are cleared.
        clearPendingOperations();
    }
    // Removed after the loop as well, so later tests see the emulated Windows again.
    fs::remove(kernel);
}

} // namespace
