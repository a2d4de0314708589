// Starting a process as a session's user and controlling it: real programs
// launched into sessions of the session table and checked from the outside
// through /proc (ids, groups, session leadership, descriptors, environment,
// command line), exit codes and termination, launch failures, the process
// snapshot, another process's command line, tokens and privileges.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/AppService.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Process.h"
#include "win32/Sessions.h"
#include "win32/Strings.h"
#include "win32/UserEnv.h"

extern char** environ;

namespace {

constexpr DWORD kLogindOwn = 0x40000000u;
// The launch flags a service uses for a session's host.
constexpr DWORD kHostFlags =
    CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A "Key:\tvalue" line of /proc/PID/status, without the key.
std::string statusLine(pid_t pid, const std::string& key) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return {};
}

std::set<std::string> environmentOf(pid_t pid) {
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::set<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        const size_t end = raw.find('\0', start);
        out.insert(raw.substr(start, end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    return out;
}

std::set<std::string> blockOf(const wchar_t* block) {
    std::set<std::string> out;
    while (*block != L'\0') {
        const std::wstring variable(block);
        out.insert(Platform::toUtf8(variable));
        block += variable.size() + 1;
    }
    return out;
}

using Testing::ownUserName;

bool holdsCapabilities(uint64_t wanted) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const uint64_t effective = uint64_t{data[0].effective} | (uint64_t{data[1].effective} << 32);
    return (effective & wanted) == wanted;
}

// A started process whose handles are closed (and which is killed) at the end.
struct Started {
    PROCESS_INFORMATION info{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, 0, 0};
    bool ok = false;
    DWORD error = 0;

    ~Started() {
        if (ok) {
            TerminateProcess(info.hProcess, 0);
            WaitForSingleObject(info.hProcess, 10000);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
    }
    pid_t pid() const { return static_cast<pid_t>(info.dwProcessId); }
};

void start(Started& started, HANDLE token, std::wstring commandLine, LPVOID environment = nullptr,
           LPCWSTR applicationName = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = 104;
    wchar_t desktop[] = L"winsta0\\default";
    startup.lpDesktop = desktop;
    SetLastError(0);
    started.ok = CreateProcessAsUserW(token, applicationName, commandLine.data(), nullptr, nullptr, FALSE,
                                      kHostFlags, environment, nullptr, &startup, &started.info) != FALSE;
    started.error = GetLastError();
}

HANDLE ownToken() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    return token;
}

// The exit code once the process has ended; 0xDEAD when it did not end in time.
DWORD exitCodeAfterEnd(HANDLE process) {
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
        return 0xDEAD;
    }
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

class ProcessTest : public ::testing::Test {
protected:
    Testing::TableSessions table;
};

// The user a session of the table gets: "nobody" as root, so the ids really
// change; else the test's own user, whom the runtime does not switch to.
TEST_F(ProcessTest, SleepRunsInATableSessionAsItsUser) {
    const bool root = ::geteuid() == 0;
    const std::string user = root ? "nobody" : ownUserName();
    ASSERT_FALSE(user.empty());
    const passwd* account = ::getpwnam(user.c_str());
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string home = account->pw_dir;
    const std::string shell = account->pw_shell;
    std::vector<gid_t> groups(64);
    int groupCount = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist(user.c_str(), gid, groups.data(), &groupCount), 0);
    groups.resize(static_cast<size_t>(groupCount));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string groupText;
    for (const gid_t g : groups) {
        groupText += (groupText.empty() ? "" : " ") + std::to_string(g);
    }

    // The user's runtime folder under the root, with a session bus socket.
    const std::string runtimeFolder = Testing::rootFolder() + "/run/user/" + std::to_string(uid);
    ::mkdir((Testing::rootFolder() + "/run").c_str(), 0755);
    ::mkdir((Testing::rootFolder() + "/run/user").c_str(), 0755);
    ASSERT_EQ(::mkdir(runtimeFolder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtimeFolder.c_str(), uid, gid), 0);
    const int busSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busSocket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string busPath = runtimeFolder + "/bus";
    std::strncpy(address.sun_path, busPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(busSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    struct Case {
        const char* file;
        DWORD id;
        const char* display;
        const char* desktop; // the session's bus, X authority and Wayland keys
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"7",
         7,
         ":5",
         "bus=unix:path=/elsewhere/bus\nxauthority=/home/u/.Xauthority\nwayland=wayland-1\n",
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/elsewhere/bus", "XAUTHORITY=/home/u/.Xauthority",
          "WAYLAND_DISPLAY=wayland-1"}},
        // Without a bus of its own the session's is the runtime folder's.
        {"c3", kLogindOwn + 3, nullptr, "", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(table.write(
            c.file, "user=" + user + "\nstate=active\n" +
                        (c.display != nullptr ? std::string("display=") + c.display + "\n" : std::string()) +
                        c.desktop));
        HANDLE token = nullptr;
        ASSERT_TRUE(WTSQueryUserToken(c.id, &token)) << GetLastError();
        LPVOID environment = nullptr;
        ASSERT_TRUE(CreateEnvironmentBlock(&environment, token, FALSE)) << GetLastError();
        const std::set<std::string> block = blockOf(static_cast<const wchar_t*>(environment));

        // A descriptor the child would inherit if the launch let it.
        const int inheritable = ::open("/dev/zero", O_RDONLY);
        ASSERT_GE(inheritable, 0);
        Started sleep;
        start(sleep, token, L"/bin/sleep 30", environment);
        ::close(inheritable);
        ASSERT_TRUE(sleep.ok) << sleep.error;
        EXPECT_TRUE(DestroyEnvironmentBlock(environment));
        EXPECT_TRUE(CloseHandle(token));
        const pid_t pid = sleep.pid();
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeProcess(sleep.info.hProcess, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(GetProcessId(sleep.info.hProcess), sleep.info.dwProcessId);

        // The command line, from /proc, through the runtime.
        LPWSTR commandLine = nullptr;
        ASSERT_TRUE(PlatformQueryProcessCommandLineW(sleep.info.hProcess, &commandLine));
        EXPECT_STREQ(commandLine, L"/bin/sleep 30");
        LocalFree(commandLine);

        // Ids and groups.
        const std::string u = std::to_string(uid);
        const std::string g = std::to_string(gid);
        EXPECT_EQ(statusLine(pid, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
        EXPECT_EQ(statusLine(pid, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
        if (root) {
            std::istringstream listed(statusLine(pid, "Groups"));
            std::vector<gid_t> seen;
            for (gid_t one; listed >> one;) {
                seen.push_back(one);
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, groups) << "expected " << groupText;
        }

        // It leads a session of its own.
        EXPECT_EQ(::getsid(pid), pid);

        // Only the standard streams, all on /dev/null.
        EXPECT_EQ(Testing::waitForOnlyNullStreams(pid), "0:/dev/null 1:/dev/null 2:/dev/null");

        // Its environment is the user's block and nothing else of ours.
        std::set<std::string> expected = {"HOME=" + home,
                                          "USER=" + user,
                                          "LOGNAME=" + user,
                                          "SHELL=" + shell,
                                          "PATH=/usr/local/bin:/usr/bin:/bin",
                                          "TESSARIL_ROOT=" + Testing::rootFolder(),
                                          std::string("XDG_SESSION_ID=") + c.file};
        if (c.display != nullptr) {
            expected.insert(std::string("DISPLAY=") + c.display);
        }
        expected.insert("XDG_RUNTIME_DIR=" + runtimeFolder);
        // Under the test root the user's folders are there too, and the
        // system bus is the starter's (the table's stand-in for none).
        const std::string userHome = Testing::rootFolder() + "/home/" + std::to_string(uid);
        expected.insert("XDG_CONFIG_HOME=" + userHome + "/.config");
        expected.insert("XDG_DATA_HOME=" + userHome + "/.local/share");
        expected.insert(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
        // And a sanitizer build's options of ours (ctest sets the TSan tree's).
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name); value != nullptr) {
                expected.insert(std::string(name) + "=" + value);
            }
        }
        expected.insert(c.expected.begin(), c.expected.end());
        EXPECT_EQ(block, expected);
        EXPECT_EQ(environmentOf(pid), expected);

        // Its session, as the runtime sees it.
        DWORD session = 0;
        ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(pid), &session));
        EXPECT_EQ(session, c.id);

        // The snapshot lists it as our child.
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        bool listed = false;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
                listed = true;
                EXPECT_STREQ(entry.szExeFile, L"sleep");
                EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
                EXPECT_EQ(entry.cntThreads, 1u);
            }
        }
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(listed);
        EXPECT_TRUE(CloseHandle(snapshot));
    }
    ::close(busSocket);
    if (!root) {
        GTEST_SKIP()
            << "not root: launched as the test's own user; switching users and groups is not checked";
    }
}

TEST_F(ProcessTest, ExitCodesAndTermination) {
    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    struct Case {
        const char* name;
        const wchar_t* commandLine;
        bool terminate;
        UINT terminateCode;
        DWORD expected;
    };
    const Case cases[] = {
        {"own exit code, quoted argument", L"/bin/sh -c \"exit 3\"", false, 0, 3},
        {"escaped quote inside", L"/bin/sh -c \"test \\\"a b\\\" = 'a b' && exit 4\"", false, 0, 4},
        {"ended by a signal", L"/bin/sh -c \"kill -TERM $$\"", false, 0, 128 + SIGTERM},
        {"terminated with a code", L"/bin/sleep 30", true, 42, 42},
        {"terminated with 0", L"/bin/sleep 30", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started child;
        start(child, token, c.commandLine);
        ASSERT_TRUE(child.ok) << child.error;
        if (c.terminate) {
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
            EXPECT_EQ(code, STILL_ACTIVE);
            EXPECT_TRUE(TerminateProcess(child.info.hProcess, c.terminateCode));
        }
        EXPECT_EQ(exitCodeAfterEnd(child.info.hProcess), c.expected);
        // The thread handle is signalled with the process.
        EXPECT_EQ(WaitForSingleObject(child.info.hThread, 0), WAIT_OBJECT_0);
        // Ended: a second termination is refused and the code stays.
        SetLastError(0);
        EXPECT_FALSE(TerminateProcess(child.info.hProcess, 99));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(exitCodeAfterEnd(child.info.hProcess), c.expected);
        // The zombie stays while the handle is open; closing reaps it.
        const pid_t pid = child.pid();
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        EXPECT_EQ(info.si_pid, pid);
        EXPECT_TRUE(CloseHandle(child.info.hThread));
        EXPECT_TRUE(CloseHandle(child.info.hProcess));
        child.ok = false;
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_TRUE(CloseHandle(token));
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    const std::string folder = Testing::rootFolder() + "/launch";
    ::mkdir(folder.c_str(), 0755);
    const std::string plain = folder + "/plain";
    { std::ofstream(plain) << "#!/bin/sh\nexit 0\n"; }
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    const std::wstring plainWide = Platform::fromUtf8(plain);
    const std::wstring missing = Platform::fromUtf8(folder + "/missing");
    struct Case {
        const char* name;
        std::wstring commandLine;
        DWORD error;
    };
    const Case cases[] = {
        {"missing image", missing + L" 1", ERROR_FILE_NOT_FOUND},
        {"missing folder", Platform::fromUtf8(folder) + L"/none/x", ERROR_PATH_NOT_FOUND},
        // A bare name is looked for beside the test program only, not along PATH.
        {"bare name not beside the caller", L"sleep 30", ERROR_FILE_NOT_FOUND},
        {"not executable", plainWide, ERROR_ACCESS_DENIED},
        {"empty command line", L"  ", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started child;
        start(child, token, c.commandLine);
        EXPECT_FALSE(child.ok);
        EXPECT_EQ(child.error, c.error);
    }
    // A bare name beside the caller runs.
    Started helper;
    start(helper, token, L"tessaril-command-line-helper a");
    ASSERT_TRUE(helper.ok) << helper.error;
    EXPECT_EQ(exitCodeAfterEnd(helper.info.hProcess), 0u);

    // Argument checks.
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    wchar_t line[] = L"/bin/true";
    wchar_t narrowBlock[] = L"A=1\0";
    SetLastError(0);
    EXPECT_FALSE(CreateProcessAsUserW(token, nullptr, line, nullptr, nullptr, FALSE, 0, narrowBlock, nullptr,
                                      &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateProcessAsUserW(token, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      nullptr, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(CreateProcessAsUserW(event, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(token));
}

TEST_F(ProcessTest, AnotherProcessCommandLine) {
    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    Started child;
    // It stops itself, so it is still there to be read.
    start(child, token, L"/bin/sh -c \"kill -STOP $$\" \"two words\"  \"\"");
    ASSERT_TRUE(child.ok) << child.error;
    LPWSTR text = nullptr;
    ASSERT_TRUE(PlatformQueryProcessCommandLineW(child.info.hProcess, &text));
    // Joined with blanks as the kernel keeps the arguments: no quoting.
    EXPECT_STREQ(text, L"/bin/sh -c kill -STOP $$ two words ");
    LocalFree(text);
    ASSERT_TRUE(TerminateProcess(child.info.hProcess, 0));
    ASSERT_EQ(exitCodeAfterEnd(child.info.hProcess), 0u);
    SetLastError(0);
    text = nullptr;
    EXPECT_FALSE(PlatformQueryProcessCommandLineW(child.info.hProcess, &text));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(text, nullptr);

    // A kernel thread has no arguments.
    if (readFile("/proc/2/comm") == "kthreadd\n") {
        HANDLE kthreadd = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 2);
        ASSERT_NE(kthreadd, nullptr);
        ASSERT_TRUE(PlatformQueryProcessCommandLineW(kthreadd, &text));
        EXPECT_STREQ(text, L"");
        LocalFree(text);
        EXPECT_TRUE(CloseHandle(kthreadd));
    } else {
        std::fprintf(stderr,
                     "process 2 is not kthreadd here (a pid namespace): kernel thread case skipped\n");
    }
    // Our own, through the pseudo handle.
    ASSERT_TRUE(PlatformQueryProcessCommandLineW(GetCurrentProcess(), &text));
    std::string self = readFile("/proc/self/cmdline");
    self.pop_back();
    std::replace(self.begin(), self.end(), '\0', ' ');
    EXPECT_EQ(std::wstring(text), Platform::fromUtf8(self));
    LocalFree(text);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(PlatformQueryProcessCommandLineW(event, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PlatformQueryProcessCommandLineW(GetCurrentProcess(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(token));
}

// A child started with an environment block of its caller's still runs
// under this root, whatever the block says of the root: it belongs to the
// machine that started it, and this root's snapshots list it.
TEST_F(ProcessTest, ChildStartedWithABlockRunsUnderThisRoot) {
    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    struct Case {
        const char* name;
        std::vector<std::wstring> block;
    } const cases[] = {
        {"no root in the block", {L"A=1"}},
        {"another root in the block", {L"TESSARIL_ROOT=/tmp", L"A=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring block;
        for (const std::wstring& variable : c.block) {
            block += variable;
            block.push_back(L'\0');
        }
        block.push_back(L'\0');
        Started child;
        start(child, token, L"/bin/sleep 30", block.data());
        ASSERT_TRUE(child.ok) << child.error;
        EXPECT_EQ(environmentOf(child.pid()),
                  (std::set<std::string>{"A=1", "TESSARIL_ROOT=" + Testing::rootFolder()}));
    }
    EXPECT_TRUE(CloseHandle(token));
}

// A user's session bus in a runtime folder whose path holds a space, a comma
// and a character outside ASCII, under a root of that name: the block's
// DBUS_SESSION_BUS_ADDRESS names it with those bytes escaped, and a client
// that parses addresses strictly (dbus-send) reaches the bus with it; the
// runtime's own connection, found through XDG_RUNTIME_DIR, reaches it too.
// The root is read once per process, so the checks run in a copy of this
// program started under that root.
constexpr char kOddRoot[] = "/a root, \xC3\xA9";
constexpr char kOddRootEscaped[] = "/a%20root%2c%20%c3%a9";
constexpr char kOddRootChild[] = "TESSARIL_PROCESS_TEST_ODD_ROOT";

TEST(ProcessChildProcessTest, SessionBusInAnOddlyNamedRuntimeFolder) {
    const char* parentRoot = std::getenv(kOddRootChild);
    if (parentRoot == nullptr) {
        GTEST_SKIP() << "runs as the child of ARuntimeFolderOfAnyNameReachesItsSessionBus";
    }
    ASSERT_EQ(Testing::rootFolder(), std::string(parentRoot) + kOddRoot);
    // The parent's root is a folder the test main made: no byte to escape.
    ASSERT_EQ(std::string(parentRoot)
                  .find_first_not_of("/-_.abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    const std::string uid = std::to_string(::getuid());
    const std::string runtime = Testing::rootFolder() + "/run/user/" + uid;
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    const std::string address =
        std::string("unix:path=") + parentRoot + kOddRootEscaped + "/run/user/" + uid + "/bus";

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    std::vector<std::string> args = {"/usr/bin/dbus-daemon", "--session",
                                     "--address=" + address, "--nofork",
                                     "--nopidfile",          "--print-address=1"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t daemon = -1;
    const int spawned = ::posix_spawn(&daemon, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    struct EndDaemon {
        pid_t pid;
        ~EndDaemon() {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                int status = 0;
                if (!Testing::waitForExit(pid, status)) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                }
            }
        }
    } endDaemon{spawned == 0 ? daemon : -1};
    // The daemon prints its address once it listens.
    const bool listening = spawned == 0 && Testing::waitForInput(ready[0]);
    ::close(ready[0]);
    ASSERT_TRUE(listening) << "dbus-daemon did not start";

    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    LPVOID environment = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&environment, token, FALSE)) << GetLastError();
    const std::set<std::string> block = blockOf(static_cast<const wchar_t*>(environment));
    EXPECT_TRUE(DestroyEnvironmentBlock(environment));
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_EQ(block.count("DBUS_SESSION_BUS_ADDRESS=" + address), 1u);
    std::string given;
    for (const std::string& variable : block) {
        if (variable.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
            given = variable.substr(std::strlen("DBUS_SESSION_BUS_ADDRESS="));
        }
    }
    const Testing::ProgramRun ping = Testing::runProgram(
        "/usr/bin/dbus-send", {"--bus=" + given, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
    EXPECT_EQ(ping.exitCode, 0) << given;

    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    HRESULT opened = E_FAIL;
    std::thread([&] {
        opened = RoInitialize(RO_INIT_MULTITHREADED);
        RoUninitialize();
    }).join();
    EXPECT_EQ(opened, S_OK);
}

TEST_F(ProcessTest, ARuntimeFolderOfAnyNameReachesItsSessionBus) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-send", X_OK) != 0) {
        GTEST_SKIP() << "dbus-daemon or dbus-send is missing (scripts/setup installs them)";
    }
    const std::string ownRoot = Testing::rootFolder();
    const std::string root = ownRoot + kOddRoot;
    std::filesystem::create_directories(root);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    ::setenv("TESSARIL_ROOT", root.c_str(), 1);
    ::setenv(kOddRootChild, ownRoot.c_str(), 1);
    const Testing::ProgramRun run = Testing::runProgram(
        self, {"--gtest_filter=ProcessChildProcessTest.SessionBusInAnOddlyNamedRuntimeFolder"});
    ::setenv("TESSARIL_ROOT", ownRoot.c_str(), 1);
    ::unsetenv(kOddRootChild);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// A run of the snapshot helper with this process's environment, except that
// TESSARIL_ROOT is `root` (left out when null), as uid and gid 65534 when
// `asNobody`; its output is read through a pipe and its input is a pipe that
// ends it when closed.
class SnapshotHelperRun {
public:
    SnapshotHelperRun(const std::vector<std::string>& args, const char* root, bool asNobody = false) {
        std::vector<std::string> environment;
        for (char** at = environ; *at != nullptr; ++at) {
            if (std::strncmp(*at, "TESSARIL_ROOT=", 14) != 0) {
                environment.push_back(*at);
            }
        }
        if (root != nullptr) {
            environment.push_back(std::string("TESSARIL_ROOT=") + root);
        }
        const std::string program =
            (asNobody ? Testing::copyForAnyUser({"tessaril-snapshot-helper"}) : Testing::binFolder()) +
            "/tessaril-snapshot-helper";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        if (asNobody) {
            // Only system calls between fork and exec: other threads may hold
            // the heap's locks.
            m_pid = ::fork();
            if (m_pid == 0) {
                if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                    ::setresuid(65534, 65534, 65534) != 0) {
                    ::_exit(126);
                }
                ::execve(program.c_str(), argv.data(), envp.data());
                ::_exit(127);
            }
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
                m_pid = -1;
            }
            posix_spawn_file_actions_destroy(&actions);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    SnapshotHelperRun(const SnapshotHelperRun&) = delete;
    SnapshotHelperRun& operator=(const SnapshotHelperRun&) = delete;
    ~SnapshotHelperRun() { end(); }

    pid_t pid() const { return m_pid; }

    // Its first line, "" when none came in time.
    std::string firstLine() {
        std::string line;
        char byte = 0;
        while (Testing::waitForInput(m_out) && ::read(m_out, &byte, 1) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        return line;
    }

    // Ends its input, then reaps it; true when it exited with 0.
    bool end() {
        if (m_in >= 0) {
            ::close(m_in);
            m_in = -1;
        }
        if (m_out >= 0) {
            ::close(m_out);
            m_out = -1;
        }
        int status = -1;
        if (m_pid > 0 && !Testing::waitForExit(m_pid, status)) {
            ::kill(m_pid, SIGKILL);
            Testing::waitForExit(m_pid, status);
        }
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

TEST_F(ProcessTest, SnapshotListsThisProcessAndChecksItsArguments) {
    // A second process of this root, so the walk has more than one entry.
    SnapshotHelperRun other({"wait"}, Testing::rootFolder().c_str());
    ASSERT_EQ(other.firstLine(), "ready");
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    SetLastError(0);
    EXPECT_FALSE(Process32FirstW(snapshot, &entry)); // dwSize not set
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    entry.dwSize = sizeof entry;
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string selfPath = self;
    const std::wstring selfName = Platform::fromUtf8(selfPath.substr(selfPath.find_last_of('/') + 1));
    int found = 0;
    DWORD previous = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        EXPECT_GT(entry.th32ProcessID, previous);
        previous = entry.th32ProcessID;
        EXPECT_EQ(entry.dwSize, sizeof entry);
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            ++found;
            EXPECT_EQ(std::wstring(entry.szExeFile), selfName);
            EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getppid()));
            EXPECT_GE(entry.cntThreads, 1u);
        }
    }
    EXPECT_EQ(found, 1);
    // The walk starts again from the first entry.
    ASSERT_TRUE(Process32FirstW(snapshot, &entry));
    EXPECT_LT(entry.th32ProcessID, previous);
    EXPECT_TRUE(CloseHandle(snapshot));

    SetLastError(0);
    EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Process32NextW(snapshot, &entry)); // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Under a root, a snapshot lists only the processes started under that same
// root, however its folder is written: a root is a machine of its own, so
// nothing of one root ends or adopts another's processes by name. A process
// whose environment the snapshot's taker cannot read cannot show its root
// and is left out; that case is seen by a helper that cannot read it (one
// that runs as another user when this process is root, whom nothing keeps
// out). Without a root, a snapshot still lists the whole machine.
TEST_F(ProcessTest, SnapshotUnderARootListsOnlyTheProcessesOfThatRoot) {
    const bool root = ::geteuid() == 0;
    std::string other = "/tmp/tessaril-other-root-XXXXXX";
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    const std::string ours = Testing::rootFolder();
    const std::string oursWithSlash = ours + "/";
    struct Case {
        const char* name;
        const char* processRoot;
        bool unreadable;
        bool listedUnderTheRoot;
    } const cases[] = {
        {"the same root", ours.c_str(), false, true},
        {"the same root with a trailing slash", oursWithSlash.c_str(), false, true},
        {"another root", other.c_str(), false, false},
        {"no root", nullptr, false, false},
        {"the same root, its environment unreadable", ours.c_str(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotHelperRun process({c.unreadable && !root ? "wait-closed" : "wait"}, c.processRoot);
        ASSERT_GT(process.pid(), 0);
        ASSERT_EQ(process.firstLine(), "ready");
        const std::string pid = std::to_string(process.pid());

        bool listed = false;
        if (c.unreadable) {
            SnapshotHelperRun viewer({"lists", pid}, ours.c_str(), root);
            const std::string seen = viewer.firstLine();
            ASSERT_TRUE(seen == "listed" || seen == "not listed") << seen;
            listed = seen == "listed";
            EXPECT_TRUE(viewer.end());
        } else {
            HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof entry;
            for (BOOL more = Process32FirstW(snapshot, &entry); more;
                 more = Process32NextW(snapshot, &entry)) {
                listed = listed || entry.th32ProcessID == static_cast<DWORD>(process.pid());
            }
            EXPECT_TRUE(CloseHandle(snapshot));
        }
        EXPECT_EQ(listed, c.listedUnderTheRoot);

        SnapshotHelperRun underNoRoot({"lists", pid}, nullptr);
        EXPECT_EQ(underNoRoot.firstLine(), "listed");
        EXPECT_TRUE(underNoRoot.end());
        EXPECT_TRUE(process.end());
    }
    ::rmdir(other.c_str());
}

TEST_F(ProcessTest, UserTokensOfSessions) {
    ASSERT_TRUE(table.write("21", "user=" + ownUserName() + "\nstate=active\n"));
    ASSERT_TRUE(table.write("22", "state=connected\n"));
    ASSERT_TRUE(table.write("23", "user=no-such-user-here\nstate=active\n"));
    if (::geteuid() != static_cast<uid_t>(PlatformRootOwner())) {
        GTEST_SKIP() << "the test root is not the caller's: the administrator's cases cannot run";
    }
    struct Case {
        const char* name;
        DWORD session;
        DWORD error; // 0: a token
    };
    const Case cases[] = {
        {"a user's session", 21, 0},
        {"the services' session", 0, ERROR_NO_TOKEN},
        {"a session without a user", 22, ERROR_NO_TOKEN},
        {"an unknown account", 23, ERROR_NONE_MAPPED},
        {"a session that is not listed", 99, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE token = nullptr;
        SetLastError(0);
        const BOOL ok = WTSQueryUserToken(c.session, &token);
        EXPECT_EQ(ok != FALSE, c.error == 0);
        if (ok) {
            EXPECT_TRUE(CloseHandle(token));
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(token, nullptr);
        }
    }
    EXPECT_FALSE(WTSQueryUserToken(21, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Anyone but the administrator is refused.
    if (::geteuid() != 0) {
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        HANDLE token = nullptr;
        const bool refused = ::setresuid(65534, 65534, 0) == 0 && !WTSQueryUserToken(21, &token) &&
                             GetLastError() == ERROR_PRIVILEGE_NOT_HELD;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(pid, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProcessTest, PrivilegesAndTheirErrors) {
    struct Lookup {
        const wchar_t* system;
        const wchar_t* name;
        DWORD luid; // 0: fails
        DWORD error;
    };
    const Lookup lookups[] = {
        {nullptr, SE_ASSIGNPRIMARYTOKEN_NAME, 3, 0},
        {nullptr, SE_INCREASE_QUOTA_NAME, 5, 0},
        {L"", SE_TCB_NAME, 7, 0},
        {nullptr, L"setcbprivilege", 7, 0},
        {nullptr, SE_DEBUG_NAME, 0, ERROR_NO_SUCH_PRIVILEGE},
        {nullptr, L"SeNothingPrivilege", 0, ERROR_NO_SUCH_PRIVILEGE},
        {L"elsewhere", SE_TCB_NAME, 0, ERROR_INVALID_PARAMETER},
        {nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.name != nullptr ? Platform::toUtf8(l.name) : "null");
        LUID luid{99, 99};
        SetLastError(0);
        const BOOL ok = LookupPrivilegeValueW(l.system, l.name, &luid);
        EXPECT_EQ(ok != FALSE, l.luid != 0);
        if (ok) {
            EXPECT_EQ(luid.LowPart, l.luid);
            EXPECT_EQ(luid.HighPart, 0);
        } else {
            EXPECT_EQ(GetLastError(), l.error);
        }
    }

    ASSERT_TRUE(table.write("24", "user=" + ownUserName() + "\nstate=active\n"));
    HANDLE own = ownToken();
    HANDLE session = nullptr;
    const bool admin = ::geteuid() == static_cast<uid_t>(PlatformRootOwner());
    if (admin) {
        ASSERT_TRUE(WTSQueryUserToken(24, &session));
    }
    const DWORD setIds =
        holdsCapabilities((1ull << CAP_SETUID) | (1ull << CAP_SETGID)) ? 0 : ERROR_NOT_ALL_ASSIGNED;
    const DWORD resource = holdsCapabilities(1ull << CAP_SYS_RESOURCE) ? 0 : ERROR_NOT_ALL_ASSIGNED;
    struct Adjust {
        const char* name;
        HANDLE token;
        DWORD luid;
        BOOL result;
        DWORD error;
    };
    const Adjust adjusts[] = {
        {"own: assign primary token", own, 3, TRUE, setIds},
        {"own: increase quota", own, 5, TRUE, resource},
        {"own: tcb", own, 7, TRUE, setIds},
        {"session's token holds none", session, 7, TRUE, ERROR_NOT_ALL_ASSIGNED},
        {"unknown LUID", own, 20, FALSE, ERROR_NO_SUCH_PRIVILEGE},
        {"not a token", GetCurrentProcess(), 7, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const Adjust& a : adjusts) {
        SCOPED_TRACE(a.name);
        if (a.token == nullptr) {
            continue; // the session's token needs the administrator
        }
        TOKEN_PRIVILEGES privileges{1, {{{a.luid, 0}, SE_PRIVILEGE_ENABLED}}};
        SetLastError(12345);
        EXPECT_EQ(AdjustTokenPrivileges(a.token, FALSE, &privileges, 0, nullptr, nullptr), a.result);
        EXPECT_EQ(GetLastError(), a.error);
    }
    // The previous state is reported when asked for, with the size it needs.
    TOKEN_PRIVILEGES privileges{1, {{{7, 0}, SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    EXPECT_TRUE(AdjustTokenPrivileges(own, FALSE, &privileges, sizeof previous, &previous, &length));
    EXPECT_EQ(length, sizeof previous);
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Luid.LowPart, 7u);
    EXPECT_EQ(previous.Privileges[0].Attributes, setIds == 0 ? SE_PRIVILEGE_ENABLED : 0u);
    EXPECT_FALSE(AdjustTokenPrivileges(own, FALSE, &privileges, 1, &previous, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // Other processes' tokens are not offered.
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(::getppid()));
    ASSERT_NE(parent, nullptr);
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(parent, TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(parent));

    // Environment blocks need a token and are never inherited.
    LPVOID block = nullptr;
    EXPECT_FALSE(CreateEnvironmentBlock(&block, own, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateEnvironmentBlock(&block, GetCurrentProcess(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DestroyEnvironmentBlock(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(CloseHandle(own));
    if (session != nullptr) {
        EXPECT_TRUE(CloseHandle(session));
    }
}

// A host that will not stop is killed and its handles closed at once: the
// child is reaped then, not left a zombie for the starter's lifetime.
TEST_F(ProcessTest, HandlesClosedRightAfterTerminationLeaveNoZombie) {
    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    Started child;
    start(child, token, L"/bin/sleep 30");
    ASSERT_TRUE(child.ok) << child.error;
    const pid_t pid = child.pid();
    EXPECT_TRUE(TerminateProcess(child.info.hProcess, 7));
    EXPECT_TRUE(CloseHandle(child.info.hThread));
    EXPECT_TRUE(CloseHandle(child.info.hProcess));
    child.ok = false;
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    const int error = errno;
    EXPECT_EQ(waited, -1) << "the child was still ours to reap";
    EXPECT_EQ(error, ECHILD);
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    }
    EXPECT_TRUE(CloseHandle(token));
}

// Launches from several threads at once (a service starts its session hosts
// in parallel and ends them in parallel): each child gets its own arguments
// and reports its own code, while another thread reads and ends a shared one.
TEST(ProcessLaunchTest, ThreadsLaunchAndEndChildrenTogether) {
    HANDLE token = ownToken();
    ASSERT_NE(token, nullptr);
    Started shared;
    start(shared, token, L"/bin/sleep 30");
    ASSERT_TRUE(shared.ok) << shared.error;
    constexpr int kThreads = 4;
    std::vector<DWORD> codes(kThreads, 0xDEAD);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Started child;
            start(child, token, L"/bin/sh -c \"exit " + std::to_wstring(10 + i) + L"\"");
            if (child.ok) {
                codes[static_cast<size_t>(i)] = exitCodeAfterEnd(child.info.hProcess);
            }
        });
    }
    DWORD seenByReader = 0;
    std::thread reader([&] {
        DWORD code = 0;
        GetExitCodeProcess(shared.info.hProcess, &code);
        seenByReader = exitCodeAfterEnd(shared.info.hProcess);
    });
    EXPECT_TRUE(TerminateProcess(shared.info.hProcess, 5));
    reader.join();
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(codes[static_cast<size_t>(i)], static_cast<DWORD>(10 + i));
    }
    EXPECT_EQ(seenByReader, 5u);
    EXPECT_EQ(exitCodeAfterEnd(shared.info.hProcess), 5u);
    EXPECT_TRUE(CloseHandle(token));
}

// A program that only the administrator can have put in place is started;
// one whose file others may write, whose folder others may write, or that
// lies below a folder of another user's (who could swap the folders below
// it) is refused with 5, as a relative path is with 87.
TEST(AdministratorProcessTest, OnlyAProgramOnAPathOfTheAdministratorsStarts) {
    if (::geteuid() != 0 || PlatformRootOwner() != 0) {
        GTEST_SKIP() << "a folder of another user needs root, and a root the administrator is root of";
    }
    const std::string base = Testing::rootFolder() + "/administrator-process";
    struct Case {
        const char* name;
        std::string folder; // made 0755, the program copied into it
        mode_t folderMode;
        mode_t fileMode;
        bool nobodyOwnsTheFirstLevel;
        DWORD expected; // 0: started
    } const cases[] = {
        {"the administrator's", base + "/own/bin", 0755, 0755, false, 0},
        {"a file others may write", base + "/open-file/bin", 0755, 0757, false, ERROR_ACCESS_DENIED},
        {"a folder others may write", base + "/open-folder/bin", 0777, 0755, false, ERROR_ACCESS_DENIED},
        {"below a folder of another user's", base + "/theirs/bin", 0755, 0755, true, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(c.folder);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.folderMode), 0);
        if (c.nobodyOwnsTheFirstLevel) {
            const std::string first = c.folder.substr(0, c.folder.rfind('/'));
            ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);
        }
        const std::string program = c.folder + "/true";
        std::filesystem::copy_file("/bin/true", program, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod(program.c_str(), c.fileMode), 0);
        std::wstring commandLine = L"true";
        PROCESS_INFORMATION info{};
        const BOOL started = PlatformCreateAdministratorProcess(Platform::fromUtf8(program).c_str(),
                                                                commandLine.data(), 0, &info);
        if (c.expected != 0) {
            EXPECT_FALSE(started);
            EXPECT_EQ(GetLastError(), c.expected);
            continue;
        }
        ASSERT_TRUE(started) << GetLastError();
        EXPECT_EQ(exitCodeAfterEnd(info.hProcess), 0u);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    std::wstring commandLine = L"true";
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(PlatformCreateAdministratorProcess(L"relative/true", commandLine.data(), 0, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::filesystem::remove_all(base);
}

// Who besides root and the administrator could steer a process, judged by
// what the kernel shows of it: a process of another user that made itself
// non-dumpable is closed to that user; one that did not, or whose prctl a
// seccomp filter of its user answered without doing it, is not; nor one in a
// user namespace of its own, whose owner may attach to it however closed it
// made itself, nor one under any filter that its user installed. Root's own
// process under a filter (a service unit's hardening) is closed.
TEST(ProcessExposureTest, ProcessesOfAnotherUserAreJudgedByWhatTheKernelShows) {
    if (::geteuid() != 0 || PlatformRootOwner() != 0) {
        GTEST_SKIP() << "processes of another user need root, and a root the administrator is root of";
    }
    // Changing its user leaves a process non-dumpable; an exec, or its own
    // prctl, makes it dumpable again.
    enum Step : unsigned {
        AsNobody = 1,
        Dumpable = 2,
        OwnNamespace = 4,
        Filter = 8,
        FakeFilter = 16,
        NonDumpable = 32
    };
    struct Case {
        const char* name;
        unsigned steps;
        DWORD expected;
    } const cases[] = {
        {"another user's, non-dumpable", AsNobody | NonDumpable, PLATFORM_PROCESS_CLOSED},
        {"another user's, dumpable", AsNobody | Dumpable, PLATFORM_PROCESS_DUMPABLE},
        {"another user's, its prctl answered by a filter", AsNobody | Dumpable | FakeFilter | NonDumpable,
         PLATFORM_PROCESS_DUMPABLE},
        {"another user's, in a user namespace of its own", AsNobody | OwnNamespace | NonDumpable,
         PLATFORM_PROCESS_OTHER_USER_NAMESPACE},
        {"another user's, under a filter of its own", AsNobody | Filter | NonDumpable,
         PLATFORM_PROCESS_UNPRIVILEGED_FILTER},
        {"root's, under a filter, dumpable", Filter, PLATFORM_PROCESS_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer starts its thread again in a forked child, and the
        // kernel lets only a process of one thread leave its user namespace:
        // the ASan tree runs this case.
        if ((c.steps & OwnNamespace) != 0) {
            continue;
        }
#endif
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const bool set = ((c.steps & AsNobody) == 0 || (::setresgid(65534, 65534, 65534) == 0 &&
                                                            ::setresuid(65534, 65534, 65534) == 0)) &&
                             ((c.steps & Dumpable) == 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0) &&
                             ((c.steps & OwnNamespace) == 0 || ::unshare(CLONE_NEWUSER) == 0) &&
                             ((c.steps & Filter) == 0 ||
                              Testing::installSeccompFilter(Testing::SeccompFilter::AllowEverything)) &&
                             ((c.steps & FakeFilter) == 0 ||
                              Testing::installSeccompFilter(Testing::SeccompFilter::FakeSetDumpable)) &&
                             ((c.steps & NonDumpable) == 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0);
            const char state = set ? 'r' : 'f';
            char byte = 0;
            ::_exit(::write(ready[1], &state, 1) == 1 && ::read(go[0], &byte, 1) >= 0 ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ASSERT_GT(child, 0);
        char state = 0;
        EXPECT_EQ(::read(ready[0], &state, 1), 1);
        ::close(ready[0]);
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
        DWORD exposure = 0xFFFFu;
        const BOOL answered = process != nullptr && PlatformGetProcessExposure(process, &exposure);
        ::close(go[1]);
        int status = 0;
        EXPECT_TRUE(Testing::waitForExit(child, status));
        if (process != nullptr) {
            CloseHandle(process);
        }
        ASSERT_EQ(state, 'r') << "the child could not take its steps";
        ASSERT_TRUE(answered) << GetLastError();
        EXPECT_EQ(exposure, c.expected);
    }
    DWORD own = 0xFFFFu;
    ASSERT_TRUE(PlatformGetProcessExposure(PLATFORM_CURRENT_PROCESS_HANDLE, &own));
    EXPECT_EQ(own, PLATFORM_PROCESS_CLOSED);
}

} // namespace

namespace {

// CreateProcessW runs the words of its command line as the argument vector,
// with no shell between: quoted blanks, "$(...)" and ";" reach the program as
// they are; the child works in the caller's folder and its exit code is read
// once it has ended.
TEST(CreateProcessW, RunsTheCommandLineWordsAsTheCallersChild) {
    const std::string folder = Testing::rootFolder() + "/create-process";
    ::mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/marker") << "x";
    char previous[4096] = {};
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    const struct {
        const char* name;
        std::wstring commandLine;
        DWORD exitCode;
    } cases[] = {
        {"an exit code", L"/bin/false", 1},
        {"a quoted blank stays in its word", L"/usr/bin/test \"a b\" = \"a b\"", 0},
        {"no shell expands or splits", L"/usr/bin/test \"$(touch pwned);\" = \"$(touch pwned);\"", 0},
        {"the caller's folder", L"/usr/bin/test -f marker", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring commandLine = c.commandLine;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                   nullptr, nullptr, &startup, &process));
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
        EXPECT_EQ(code, c.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    EXPECT_NE(::access((folder + "/pwned").c_str(), F_OK), 0);
    std::wstring missing = L"/bin/tessaril-no-such-program";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(::chdir(previous), 0);
}

} // namespace
