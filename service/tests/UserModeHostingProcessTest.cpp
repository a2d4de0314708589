// A real host process: launched with the platform's process calls into a
// session of the test root's session table, seen from /proc, found by the
// snapshot, adopted by a second host object and restarted after it was
// killed. The launch looks for "TessarilService" beside the program that
// launches, so this test and the stand-in host share a folder of their own.
#include "service/UserModeHosting.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ModuleStatus.h"
#include "service/ProcessCommandLine.h"
#include "service/SnapShotWrapper.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Process.h"
#include "win32/WinError.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kSession = 7;
constexpr DWORD kWaitMs = 10000;

// Returns the whole file as bytes, NULs included; a file that cannot be opened gives an empty
// string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of a "Name:\t..." line of /proc/PID/status.
std::string statusField(DWORD pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            // Keeps what follows the colon, leading tab included: for "Uid:\t1000\t1000" the
            // result is "\t1000\t1000", whose tab the stream readers below skip. A field that is
            // not found gives an empty string.
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

// Splits on NUL, each part ending at its NUL: "a\0b\0" gives {"a", "b"}, while text after the last
// NUL is dropped, so "a\0b" gives {"a"}. Each entry of /proc cmdline and environ ends with a NUL.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\0') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

struct Expected {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::vector<gid_t> groups; // sorted
};

// As root the host runs as "nobody"; otherwise as the test's own user.
// The host starts from this program's folder. As root it runs as "nobody",
// who must be able to reach that folder: a build tree in a folder only its
// owner may enter (as CI clones it) keeps the host as the test's own user.
bool switchesUser() {
    if (geteuid() != 0) {
        return false;
    }
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // Walks from the program's folder up to /, requiring search permission for others at each
    // step; a folder that cannot be stat'ed counts as closed.
    for (; !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return false;
        }
        // The parent_path of / is / itself, so the loop ends here rather than on an empty path.
        if (folder == folder.root_path()) {
            break;
        }
    }
    return true;
}

Expected expectedUser() {
    const bool other = switchesUser();
    const passwd* user = other ? getpwnam("nobody") : getpwuid(geteuid());
    std::vector<gid_t> groups;
    if (other) {
        // getgrouplist fails when the buffer is too small and sets count to the size it needs, so
        // the second call fits; the last resize trims to the count actually filled.
        int count = 64;
        groups.resize(count);
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
            groups.resize(count);
            getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count);
        }
        groups.resize(count);
    } else {
        // Without a switch of user the host keeps the test's own groups.
        std::istringstream own(statusField(static_cast<DWORD>(getpid()), "Groups"));
        groups.assign(std::istream_iterator<gid_t>(own), std::istream_iterator<gid_t>());
    }
    // Both sides sort and deduplicate, so neither the order the groups are listed in nor a repeat
    // of the primary group affects the comparison.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return {user->pw_uid, user->pw_gid, user->pw_name, groups};
}

DWORD pidOf(Brevant::UserModeHosting& host) {
    return GetProcessId(host.getProcessHandle());
}

void checkHostProcess(DWORD pid, const Expected& user) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // The 7 in the argument is kSession, the same number as the table entry the test writes.
    const std::vector<std::string> argv = {"TessarilService", "/startUserModeHosting=7_TIME_TO_DIE"};
    EXPECT_EQ(splitNul(readFile(proc + "/cmdline")), argv);
    std::wstring commandLine = L"unchanged";
    HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(Brevant::getProcessCommandLine(opened, commandLine));
    EXPECT_EQ(commandLine, L"TessarilService /startUserModeHosting=7_TIME_TO_DIE");
    CloseHandle(opened);

    // The Uid line lists real, effective, saved and filesystem ids; only the first two are read
    // here, and only the real one from the Gid line.
    std::istringstream uids(statusField(pid, "Uid"));
    uid_t real = 0, effective = 0;
    uids >> real >> effective;
    EXPECT_EQ(real, user.uid);
    EXPECT_EQ(effective, user.uid);
    std::istringstream gids(statusField(pid, "Gid"));
    gid_t group = 0;
    gids >> group;
    EXPECT_EQ(group, user.gid);
    std::istringstream groupLine(statusField(pid, "Groups"));
    std::vector<gid_t> groups{std::istream_iterator<gid_t>(groupLine), std::istream_iterator<gid_t>()};
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    EXPECT_EQ(groups, user.groups);
    // The host leads its own session: its session id equals its pid.
    EXPECT_EQ(getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

    EXPECT_EQ(Testing::waitForOnlyNullStreams(static_cast<pid_t>(pid)),
              "0:/dev/null 1:/dev/null 2:/dev/null");

    const std::vector<std::string> environment = splitNul(readFile(proc + "/environ"));
    // Each entry is looked up as an exact string among the NUL-separated variables.
    EXPECT_NE(std::find(environment.begin(), environment.end(), "XDG_SESSION_ID=7"), environment.end());
    EXPECT_NE(std::find(environment.begin(), environment.end(), "USER=" + user.name), environment.end());
    DWORD session = 0;
    EXPECT_TRUE(ProcessIdToSessionId(pid, &session));
    EXPECT_EQ(session, kSession);

    std::vector<Vek::SnapShotWrapper::SessionProcess> listed;
    ASSERT_TRUE(Vek::SnapShotWrapper().getSessionsWithProcess(listed));
    EXPECT_NE(std::find(listed.begin(), listed.end(), Vek::SnapShotWrapper::SessionProcess{kSession, pid}),
              listed.end());
}

TEST(UserModeHostingProcessTest, AHostRunsInItsSessionIsAdoptedAndComesBackAfterItWasKilled) {
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }
    if (!switchesUser()) {
        std::cout
            << "[   NOTE   ] not root, or the build folder is closed to other users: the host runs as the "
               "test's own user, no switch of user\n";
    }
    const Expected user = expectedUser();
    Testing::TableSessions table;
    // Gives session 7 of the table to the expected user as active, matching the XDG_SESSION_ID and
    // session id checks on the host.
    ASSERT_TRUE(table.write("7", "user=" + user.name + "\nstate=active\n"));

    Brevant::UserModeHosting host;
    ASSERT_EQ(host.start(kSession), MODULE_STATUS_SUCCESS);
    const DWORD first = pidOf(host);
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(host.isRunning());
    checkHostProcess(first, user);

    // A service started anew adopts the running host.
    HANDLE adopted = OpenProcess(PROCESS_ALL_ACCESS, FALSE, first);
    ASSERT_NE(adopted, nullptr);
    Brevant::UserModeHosting adopter;
    ASSERT_EQ(adopter.attach(kSession, adopted), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(adopter.isRunning());
    EXPECT_EQ(adopter.getTerminationMessageName(), L"7_TIME_TO_DIE");

    // SIGKILL gives the host no chance to react; both objects must then report it gone, and
    // stopping the original object still succeeds.
    ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_EQ(WaitForSingleObject(adopted, kWaitMs), WAIT_OBJECT_0);
    EXPECT_FALSE(adopter.isRunning());
    EXPECT_FALSE(host.isRunning());
    EXPECT_EQ(host.stop(), MODULE_STATUS_SUCCESS);

    // restart launches a new host through the adopting object; a different pid shows it is a new
    // process, checked like the first.
    ASSERT_EQ(adopter.restart(), MODULE_STATUS_SUCCESS);
    const DWORD second = pidOf(adopter);
    ASSERT_NE(second, first);
    EXPECT_TRUE(adopter.isRunning());
    checkHostProcess(second, user);

    // A host that ends within the stop's wait is not terminated.
    HANDLE process = adopter.getProcessHandle();
    ASSERT_EQ(kill(static_cast<pid_t>(second), SIGTERM), 0);
    ASSERT_EQ(WaitForSingleObject(process, kWaitMs), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &exitCode));
    EXPECT_NE(exitCode, STILL_ACTIVE);
    EXPECT_EQ(adopter.stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(adopter.getProcessHandle(), INVALID_HANDLE_VALUE);
}

TEST(UserModeHostingProcessTest, ACommandLineThatCannotBeReadLeavesTheTextAsItWas) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child closes its own write end so its read sees end of file once the parent closes
        // its end; otherwise the read would block for ever.
        close(gate[1]);
        char byte;
        (void)read(gate[0], &byte, 1);
        _exit(0);
    }
    close(gate[0]);
    HANDLE ended = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(ended, nullptr);
    std::wstring commandLine = L"unchanged";
    // While the child lives, its command line is that of the forked test program.
    EXPECT_TRUE(Brevant::getProcessCommandLine(ended, commandLine));
    EXPECT_NE(commandLine.find(L"tessaril_usermode_process_tests"), std::wstring::npos);
    close(gate[1]);
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(child, status));

    // Reset so the following checks show that both failing calls leave the text untouched.
    commandLine = L"unchanged";
    EXPECT_FALSE(Brevant::getProcessCommandLine(ended, commandLine));
    EXPECT_FALSE(Brevant::getProcessCommandLine(nullptr, commandLine));
    EXPECT_EQ(commandLine, L"unchanged");
    CloseHandle(ended);
}

} // namespace
