/*
 * Exercises the log-file calls on the real file system. Each test uses POSIX calls to lay out
 * files, links, fifos and folders in a folder of its own, then checks what the Platform calls
 * make, open, refuse and leave in GetLastError. Paths go in as wide strings from wide(), and a
 * folder handle from an open call feeds the At calls. Cases that give folders to another user run
 * only as root. Calls made as another user run in a child forked by runChild, which drops its ids
 * first so the test process keeps its own; the child answers with an exit code, 0 when all held.
 */
#include "win32/LogFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Profile.h"
#include "win32/Strings.h"

namespace {

// Converts a UTF-8 path into the wide string that every Platform call here takes.
std::wstring wide(const std::string& path) {
    return Platform::fromUtf8(path);
}

// Reads the whole file as raw bytes, so embedded NULs and line ends come back unchanged.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Truncates and writes in binary, so the bytes given are exactly the file's content.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs `body` in a forked child (without exec) and returns its exit code; -1
// when it died of a signal or did not end in time.
int runChild(const std::function<int()>& body) {
    // The child runs body and leaves with _exit, which skips the exit handlers and stream flushes
    // it shares with the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    // Waits up to 120 seconds. pid is negative only when fork failed, and then there is no child
    // to wait on.
    if (pid < 0 || !Testing::waitForExit(pid, status, std::chrono::seconds(120))) {
        // A child that overran is killed and reaped, so it leaves no zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        return -1;
    }
    // A child ended by a signal reports -1, like one that never ended.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test works in a folder of its own below the run's root.
class LogFilesTest : public ::testing::Test {
protected:
    // The folder is named after the test, and mkdir must succeed, so a folder left by an earlier
    // run under the same root fails setup instead of mixing old files into the test.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = Testing::rootFolder() + "/logfiles-" + info->name();
        ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
    }

    std::string m_folder;
};

TEST_F(LogFilesTest, SharedLevelsAreCreatedStickyAndNeverThroughALink) {
    const std::string shared = m_folder + "/base/one/two";
    // With 2, the last two levels, one and two, are the shared ones; the loop below checks that
    // both are folders with mode 01777, sticky and open to all.
    ASSERT_TRUE(PlatformCreateSharedFolder(wide(shared).c_str(), 2));
    // The levels above the shared ones are ordinary folders.
    for (const std::string& level : {m_folder + "/base/one", shared}) {
        SCOPED_TRACE(level);
        struct stat st;
        ASSERT_EQ(::lstat(level.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 01777u);
    }
    struct stat base;
    ASSERT_EQ(::lstat((m_folder + "/base").c_str(), &base), 0);
    // base, above the shared levels, is neither sticky nor writable by others (mask 01002).
    EXPECT_EQ(base.st_mode & 01002, 0u);

    // A link planted at a shared level is refused, and nothing is made where it leads.
    const std::string elsewhere = m_folder + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (m_folder + "/base/linked").c_str()), 0);
    // The link stands where a shared level would be made below base, so the call fails with
    // ERROR_ACCESS_DENIED and the folder it points to gets no inner.
    EXPECT_FALSE(PlatformCreateSharedFolder(wide(m_folder + "/base/linked/inner").c_str(), 2));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_NE(::access((elsewhere + "/inner").c_str(), F_OK), 0);

    writeText(m_folder + "/base/file", "x");
    // A regular file standing where a level should be fails the call with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(PlatformCreateSharedFolder(wide(m_folder + "/base/file/inner").c_str(), 2));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(LogFilesTest, AnotherUsersFolderLeadsToTheCallersOwnSubFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    wchar_t out[4096];
    const std::wstring own = wide(m_folder);
    // The returned count is the answer's length in characters, without the terminator. For a
    // folder the caller owns, the answer is the folder itself.
    ASSERT_EQ(PlatformOwnFolder(own.c_str(), TRUE, out, 4096), own.size());
    EXPECT_EQ(std::wstring(out), own);

    const std::string theirs = m_folder + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // In another user's folder, the answer is a sub-folder named "u" plus the caller's uid, joined
    // with a backslash; the caller is root here, so it is "u0".
    const std::wstring expected = wide(theirs) + L"\\u0";
    // Without `create` the name is answered but nothing is made.
    ASSERT_EQ(PlatformOwnFolder(wide(theirs).c_str(), FALSE, out, 4096), expected.size());
    EXPECT_EQ(std::wstring(out), expected);
    EXPECT_NE(::access((theirs + "/u0").c_str(), F_OK), 0);
    ASSERT_EQ(PlatformOwnFolder(wide(theirs).c_str(), TRUE, out, 4096), expected.size());
    struct stat st;
    ASSERT_EQ(::lstat((theirs + "/u0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Made by the caller, so it is owned by uid 0.
    EXPECT_EQ(st.st_uid, 0u);

    // A sub-folder planted by someone else is refused.
    const std::string planted = m_folder + "/planted";
    ASSERT_EQ(::mkdir(planted.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir((planted + "/u0").c_str(), 0777), 0);
    ASSERT_EQ(::chown((planted + "/u0").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    // When u0 was made by another user inside that user's folder, the call returns 0 with
    // ERROR_ACCESS_DENIED instead of using it.
    EXPECT_EQ(PlatformOwnFolder(wide(planted).c_str(), TRUE, out, 4096), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A missing folder answers 0 with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(PlatformOwnFolder(wide(m_folder + "/missing").c_str(), FALSE, out, 4096), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(LogFilesTest, OnlyTheCallersOwnSingleLinkRegularFileIsAppendedTo) {
    const std::string victim = m_folder + "/victim";
    writeText(victim, "precious");
    struct Case {
        const char* name;
        // A plain function pointer, so each plant lambda must capture nothing; victim comes in as
        // an argument.
        void (*plant)(const std::string& at, const std::string& victim);
        DWORD expected;
    };
    const Case cases[] = {
        {"own file", [](const std::string& at, const std::string&) { writeText(at, "mine"); }, ERROR_SUCCESS},
        {"symbolic link",
         [](const std::string& at, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), at.c_str()), 0); },
         ERROR_ACCESS_DENIED},
        {"hard link",
         [](const std::string& at, const std::string& v) { ASSERT_EQ(::link(v.c_str(), at.c_str()), 0); },
         ERROR_ACCESS_DENIED},
        {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
         ERROR_ACCESS_DENIED},
        {"folder", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
         ERROR_ACCESS_DENIED},
        {"missing", [](const std::string&, const std::string&) {}, ERROR_FILE_NOT_FOUND},
    };
    // Each case gets its own name, file0 to file5, so one case's leftover cannot meet the next;
    // file0 is the own-file case.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = m_folder + "/file" + std::to_string(n++);
        c.plant(at, victim);
        ULONGLONG size = 0;
        // Query and append must agree: both succeed for the caller's own single-link regular file,
        // and both fail with the case's error otherwise.
        EXPECT_EQ(PlatformQueryOwnFile(wide(at).c_str(), &size) != FALSE, c.expected == ERROR_SUCCESS);
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), c.expected);
        }
        EXPECT_EQ(PlatformAppendToOwnFile(wide(at).c_str(), "+", 1) != FALSE, c.expected == ERROR_SUCCESS);
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), c.expected);
        }
    }
    // Neither the symbolic link nor the hard link let the append reach victim, and file0 gained
    // exactly one "+".
    EXPECT_EQ(readAll(victim), "precious");
    EXPECT_EQ(readAll(m_folder + "/file0"), "mine+");
}

TEST_F(LogFilesTest, CreationIsExclusiveAndReplacingRemovesTheNameOnly) {
    const std::string victim = m_folder + "/victim";
    writeText(victim, "precious");
    const std::string at = m_folder + "/log";
    ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    // A symbolic link at the name counts as an existing entry, even though it points elsewhere, so
    // creating without replace fails with ERROR_FILE_EXISTS.
    EXPECT_FALSE(PlatformCreateOwnFile(wide(at).c_str(), FALSE, "new", 3));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // Replacing removes the link itself and writes a new regular file at its name; the file it
    // pointed to keeps its content.
    ASSERT_TRUE(PlatformCreateOwnFile(wide(at).c_str(), TRUE, "new", 3));
    EXPECT_EQ(readAll(victim), "precious");
    struct stat st;
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readAll(at), "new");
}

TEST_F(LogFilesTest, FolderLockExcludesASecondHolderUntilReleased) {
    const std::wstring lock = wide(m_folder + "/lock");
    // INFINITE waits for the lock; the 0 timeout below fails at once with ERROR_TIMEOUT while
    // first is held.
    HANDLE first = PlatformLockFolder(lock.c_str(), INFINITE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PlatformLockFolder(lock.c_str(), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Closing the handle releases the lock, so a fresh attempt with no wait succeeds.
    ASSERT_TRUE(CloseHandle(first));
    HANDLE second = PlatformLockFolder(lock.c_str(), 0);
    ASSERT_NE(second, nullptr);
    struct stat st;
    ASSERT_EQ(::lstat((m_folder + "/lock").c_str(), &st), 0);
    // The lock file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CloseHandle(second);
}

} // namespace

namespace {

// A shared level below the top one that another user made is not used. An
// ordinary user's folder goes beside it, unless that name is another user's
// too. Root and the administrator (the caller here) go to their private tree
// beside the top level whatever stands at the level or beside it, so no
// other user can keep them from logging.
TEST_F(LogFilesTest, OpenedFolderLeavesASharedLevelOfAnUntrustedOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    // Two uids other than root: kOther owns the folders in the way, and kUser is the caller in the
    // forked cases.
    constexpr uid_t kOther = 65533;
    constexpr uid_t kUser = 65534;
    struct Case {
        const char* name;
        uid_t caller;         // 0: this process; else a forked helper as that user
        uid_t middleOwner;    // a uid, or 1 for a link to a folder of the other user's at the level
        bool besideTaken;     // middle.u<caller> made first by the other user as well
        const char* expected; // the folder opened, "<top>" standing for the top level; null: refused with 5
    };
    // Root ends in its private tree "<top>.u0/..." when the middle level is another user's or a
    // link, and uses the middle level when it is root's. The ordinary user goes beside another
    // user's level as middle.u65534, uses root's level, and is refused when the name beside it is
    // taken.
    const Case cases[] = {
        {"another user's level", 0, kOther, false, "<top>.u0/middle/leaf"},
        {"the name beside it taken too", 0, kOther, true, "<top>.u0/middle/leaf"},
        {"a link at the level", 0, 1, true, "<top>.u0/middle/leaf"},
        {"root's level", 0, 0, false, "<top>/middle/leaf"},
        {"a user beside another user's level", kUser, kOther, false, "<top>/middle.u65534/leaf"},
        {"a user in root's level", kUser, 0, false, "<top>/middle/leaf"},
        {"a user whose name beside it is taken", kUser, kOther, true, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // top (shared, root's) / middle / leaf
        const std::string top = m_folder + "/top" + std::to_string(index++);
        // Makes top and middle the two shared levels, both root's; the case then changes the owner
        // of middle or swaps it for a link.
        ASSERT_TRUE(PlatformCreateSharedFolder(wide(top + "/middle").c_str(), 2));
        if (c.middleOwner == 1) {
            const std::string theirs = m_folder + "/theirs" + std::to_string(index);
            ASSERT_EQ(::mkdir(theirs.c_str(), 01777), 0);
            ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
            // The shared folder is removed, and a link to the other user's folder is put at its
            // name.
            ASSERT_EQ(::rmdir((top + "/middle").c_str()), 0);
            ASSERT_EQ(::symlink(theirs.c_str(), (top + "/middle").c_str()), 0);
        } else {
            ASSERT_EQ(::chown((top + "/middle").c_str(), c.middleOwner, c.middleOwner), 0);
        }
        const std::string beside = top + "/middle.u" + std::to_string(c.caller);
        if (c.besideTaken) {
            ASSERT_EQ(::mkdir(beside.c_str(), 01777), 0);
            ASSERT_EQ(::chown(beside.c_str(), kOther, kOther), 0);
        }
        std::string expected;
        if (c.expected != nullptr) {
            expected = c.expected;
            // "<top>" is five characters, so the first five are replaced: with top ".../top0",
            // "<top>.u0/middle/leaf" becomes ".../top0.u0/middle/leaf".
            expected.replace(0, 5, top);
        }
        const std::wstring path = wide(top + "/middle/leaf");
        // Each step is one exit code: 0 all as expected.
        const auto check = [&]() -> int {
            wchar_t answer[4096];
            // The path query and the open must agree: the folder opened is the one the answer
            // names, and 3 makes top, middle and leaf the levels.
            const DWORD length = PlatformOwnLogFolderPath(path.c_str(), 3, 0, answer, 4096);
            HANDLE folder = PlatformOpenOwnLogFolder(path.c_str(), 3, PLATFORM_LOG_FOLDER_CREATE, nullptr);
            if (c.expected == nullptr) {
                return folder == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
            }
            if (folder == nullptr) {
                return 2;
            }
            if (std::wstring(answer, length) != wide(expected)) {
                return 3;
            }
            // A probe written through the handle and then found by path shows that the handle
            // opened the folder the answer names.
            const bool created = PlatformCreateOwnFileAt(folder, L"probe", TRUE, "x", 1) != FALSE;
            CloseHandle(folder);
            struct stat opened;
            struct stat probe;
            if (!created || ::lstat((expected + "/probe").c_str(), &probe) != 0 ||
                ::lstat(expected.c_str(), &opened) != 0) {
                return 4;
            }
            // The opened folder and the probe must both belong to the caller.
            return S_ISDIR(opened.st_mode) && opened.st_uid == ::geteuid() && probe.st_uid == ::geteuid() ? 0
                                                                                                          : 5;
        };
        if (c.caller == 0) {
            EXPECT_EQ(check(), 0);
        } else {
            EXPECT_EQ(runChild([&] {
                          // The group is dropped first, since once the uid is no longer root the
                          // process can no longer change its group ids; 100 marks a failed drop.
                          if (::setresgid(c.caller, c.caller, c.caller) != 0 ||
                              ::setresuid(c.caller, c.caller, c.caller) != 0) {
                              return 100;
                          }
                          return check();
                      }),
                      0);
        }
        // rfind with position 0 tests for a prefix, so only outcomes in the private tree
        // "<top>.u..." are checked here.
        if (c.expected != nullptr && expected.rfind(top + ".u", 0) == 0) {
            // The private tree is closed to other users at every level.
            for (const std::string& level : {top + ".u0", top + ".u0/middle", expected}) {
                SCOPED_TRACE(level);
                struct stat st;
                ASSERT_EQ(::lstat(level.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                // Each of the three levels has no sticky bit and no write for group or others
                // (mask 01022).
                EXPECT_EQ(st.st_mode & 01022, 0u);
            }
        }
    }
}

// The private tree is asked for outright by a writer that meets a name it
// cannot replace in its own folder; only root and the administrator have one.
TEST_F(LogFilesTest, PrivateFolderIsTheirsWhoMayHaveOne) {
    const std::string top = m_folder + "/top";
    // top and leaf are the two shared levels.
    ASSERT_TRUE(PlatformCreateSharedFolder(wide(top + "/leaf").c_str(), 2));
    const std::wstring path = wide(top + "/leaf");
    wchar_t answer[4096];
    // PRIVATE asks for the private tree straight away, so the answer is top.u<euid>/leaf.
    const DWORD length = PlatformOwnLogFolderPath(path.c_str(), 2, PLATFORM_LOG_FOLDER_PRIVATE, answer, 4096);
    EXPECT_EQ(std::wstring(answer, length), wide(top + ".u" + std::to_string(::geteuid()) + "/leaf"));
    HANDLE folder = PlatformOpenOwnLogFolder(path.c_str(), 2, PLATFORM_LOG_FOLDER_PRIVATE, nullptr);
    EXPECT_EQ(folder, nullptr) << "nothing is made without PLATFORM_LOG_FOLDER_CREATE";
    // Without CREATE the private tree, which does not exist yet, is not made, so the open fails
    // with ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    folder = PlatformOpenOwnLogFolder(path.c_str(), 2,
                                      PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(PlatformCreateOwnFileAt(folder, L"a.log", FALSE, "x", 1));
    CloseHandle(folder);
    // The file made through the handle is found at the path the query answered.
    EXPECT_EQ(readAll(std::string(Platform::toUtf8(std::wstring(answer, length))) + "/a.log"), "x");
    // A flag outside CREATE and PRIVATE is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(PlatformOpenOwnLogFolder(path.c_str(), 2, 0x4, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the rest drops to another user, which needs root";
    }
    // As another user, both the path query and the open of the private tree fail with
    // ERROR_ACCESS_DENIED; codes 1 and 2 tell which of them did not.
    EXPECT_EQ(runChild([&] {
                  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                      return 100;
                  }
                  wchar_t out[4096];
                  if (PlatformOwnLogFolderPath(path.c_str(), 2, PLATFORM_LOG_FOLDER_PRIVATE, out, 4096) !=
                          0 ||
                      GetLastError() != ERROR_ACCESS_DENIED) {
                      return 1;
                  }
                  if (PlatformOpenOwnLogFolder(path.c_str(), 2,
                                               PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE,
                                               nullptr) != nullptr ||
                      GetLastError() != ERROR_ACCESS_DENIED) {
                      return 2;
                  }
                  return 0;
              }),
              0);
}

// A shared level never leads out of the shared folder, whatever the caller.
TEST_F(LogFilesTest, LevelLeadingUpIsRefused) {
    const std::string top = m_folder + "/top";
    ASSERT_TRUE(PlatformCreateSharedFolder(wide(top + "/leaf").c_str(), 2));
    // The parent step comes right after the top, after the leaf, and before the leaf, written with
    // forward slashes and with backslashes alike.
    const std::wstring paths[] = {wide(top + "/../escaped"), wide(top) + L"\\leaf\\..\\..\\escaped",
                                  wide(top) + L"\\..\\..\\escaped\\leaf"};
    for (const std::wstring& path : paths) {
        SCOPED_TRACE(Platform::toUtf8(path));
        wchar_t answer[4096];
        // Each of the three entry points refuses every path with ERROR_INVALID_PARAMETER.
        EXPECT_EQ(PlatformOwnLogFolderPath(path.c_str(), 3, 0, answer, 4096), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(PlatformOpenOwnLogFolder(path.c_str(), 3, PLATFORM_LOG_FOLDER_CREATE, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(PlatformOpenSharedLogFolder(path.c_str(), 3, TRUE, nullptr, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    struct stat st;
    // Nothing named escaped appeared beside the test folder or at the run's root.
    EXPECT_NE(::lstat((m_folder + "/escaped").c_str(), &st), 0);
    EXPECT_NE(::lstat((Testing::rootFolder() + "/escaped").c_str(), &st), 0);
}

TEST_F(LogFilesTest, TrustedReadRefusesWhatIsNotAPlainFileOfATrustedOwner) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& at, const std::string& other);
        DWORD trust;
        DWORD error; // 0: read
    };
    // Only the caller's own plain file is read. A fifo, a symbolic or hard link to other.ini, a
    // folder, or a missing name each fail with the case's error.
    const Case cases[] = {
        {"own file", [](const std::string& at, const std::string&) { writeText(at, "[S]\nK=1\n"); },
         PLATFORM_TRUST_CALLER, 0},
        {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
         PLATFORM_TRUST_CALLER, ERROR_ACCESS_DENIED},
        {"link",
         [](const std::string& at, const std::string& other) {
             ASSERT_EQ(::symlink(other.c_str(), at.c_str()), 0);
         },
         PLATFORM_TRUST_CALLER, ERROR_ACCESS_DENIED},
        {"hard link",
         [](const std::string& at, const std::string& other) {
             ASSERT_EQ(::link(other.c_str(), at.c_str()), 0);
         },
         PLATFORM_TRUST_CALLER, ERROR_ACCESS_DENIED},
        {"folder", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
         PLATFORM_TRUST_CALLER, ERROR_ACCESS_DENIED},
        {"missing", [](const std::string&, const std::string&) {}, PLATFORM_TRUST_CALLER,
         ERROR_FILE_NOT_FOUND},
    };
    const std::string other = m_folder + "/other.ini";
    writeText(other, "[S]\nK=2\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is reused for every case. unlink and rmdir clear whatever the previous
        // case left there; whichever one does not fit simply fails.
        const std::string at = m_folder + "/log.ini";
        ::unlink(at.c_str());
        ::rmdir(at.c_str());
        c.plant(at, other);
        char buffer[64];
        DWORD read = 0;
        const BOOL ok =
            PlatformReadTrustedFile(nullptr, wide(at).c_str(), c.trust, buffer, sizeof buffer, &read);
        if (c.error == 0) {
            ASSERT_TRUE(ok);
            // The content read is the planted file's, not other.ini's.
            EXPECT_EQ(std::string(buffer, read), "[S]\nK=1\n");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST_F(LogFilesTest, TrustedReadAsksForALargerBuffer) {
    writeText(m_folder + "/log.ini", "0123456789");
    DWORD read = 0;
    // A null buffer of size 0 fails with ERROR_MORE_DATA and reports the size needed: 10 bytes for
    // "0123456789".
    EXPECT_FALSE(PlatformReadTrustedFile(nullptr, wide(m_folder + "/log.ini").c_str(), PLATFORM_TRUST_CALLER,
                                         nullptr, 0, &read));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(read, 10u);
}

TEST_F(LogFilesTest, FolderLockExcludesASecondTakerUntilReleased) {
    // Opens the test folder itself, with 0 levels and no create flag.
    HANDLE folder = PlatformOpenOwnLogFolder(wide(m_folder).c_str(), 0, FALSE, nullptr);
    ASSERT_NE(folder, nullptr);
    HANDLE first = PlatformLockOwnLogFolder(folder, INFINITE);
    ASSERT_NE(first, nullptr);
    // While first is held, a second taker with no wait fails with ERROR_TIMEOUT; once first is
    // closed, it succeeds.
    EXPECT_EQ(PlatformLockOwnLogFolder(folder, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    CloseHandle(first);
    HANDLE second = PlatformLockOwnLogFolder(folder, 0);
    EXPECT_NE(second, nullptr);
    CloseHandle(second);
    CloseHandle(folder);
}

// Any user may open a log folder, or a file in it that others may read, and
// flock what it opened. The writers' lock is a file that only its owner can
// open: a lock another user holds on the folder keeps no writer waiting; a
// lock name another user took first, or a lock file of the writer's that
// others could open (left 0644), is made anew before it is locked, through
// the folder's handle and by path alike.
TEST_F(LogFilesTest, LocksThatOtherUsersHoldKeepNoWriterWaiting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "holding a lock as another user needs root";
    }
    // Opened to all with the sticky bit, so the other user can create its own file in the folder.
    ASSERT_EQ(::chmod(m_folder.c_str(), 01777), 0);
    HANDLE folder = PlatformOpenOwnLogFolder(wide(m_folder).c_str(), 0, FALSE, nullptr);
    ASSERT_NE(folder, nullptr);
    const std::string folderLock = m_folder + "/.writers.lock";
    const std::string pathLock = m_folder + "/writers.lock";
    // The writers' lock is taken two ways, through the folder handle (.writers.lock) and by the
    // path writers.lock, and both are checked the same way below.
    const auto lockThroughFolder = [&] { return PlatformLockOwnLogFolder(folder, 0); };
    const auto lockByPath = [&] { return PlatformLockFolder(wide(pathLock).c_str(), 0); };
    {
        // Another user's lock on the folder itself must not keep the writer from taking its lock.
        Testing::LockHeldByNobody onFolder(m_folder);
        ASSERT_TRUE(onFolder.held());
        HANDLE lock = lockThroughFolder();
        EXPECT_NE(lock, nullptr) << GetLastError();
        CloseHandle(lock);
    }
    struct Case {
        const char* name;
        std::string file;
        std::function<HANDLE()> take;
    } const cases[] = {
        {"through the folder", folderLock, lockThroughFolder},
        {"by path", pathLock, lockByPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name taken first by another user, who holds a lock on it.
        ::unlink(c.file.c_str());
        ASSERT_EQ(Testing::runAsNobody([&] {
                      const int fd = ::open(c.file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                      return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
                  }),
                  0);
        HANDLE lock = nullptr;
        {
            Testing::LockHeldByNobody planted(c.file);
            ASSERT_TRUE(planted.held());
            // Taken with no wait while the other user holds a lock on their file; success shows
            // that the name was made anew rather than waited on.
            lock = c.take();
        }
        ASSERT_NE(lock, nullptr);
        CloseHandle(lock);
        struct stat st {};
        ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
        // The lock file now at the name is the writer's, mode 0600, and the other user cannot open
        // it.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Testing::runAsNobody([&] { return ::open(c.file.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
        // Opens the writer's own lock file to others. With another user's lock on it, the take
        // still succeeds, and the file is back to 0600 afterwards.
        ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);
        Testing::LockHeldByNobody onFile(c.file);
        ASSERT_TRUE(onFile.held());
        lock = c.take();
        EXPECT_NE(lock, nullptr) << GetLastError();
        CloseHandle(lock);
        ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    CloseHandle(folder);
}

TEST_F(LogFilesTest, AppendedLineNeverJoinsALineTornByAKilledWriter) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string before; // the file as the last writer left it
        DWORD unit;
        std::string line;
        std::string after;
    };
    // "z\r\n" in UTF-16LE, each character followed by a zero byte; the s suffix keeps the embedded
    // NULs in the string.
    const std::string wideLine = "z\0\r\0\n\0"s;
    // The file gets "\r\n" before the line only when its last unit is not a line feed, and a
    // trailing lone byte is first padded with a zero to a whole unit. So wide "ab" gains "\r\n",
    // "a" plus a lone "b" byte gains a zero and then "\r\n", "a\r" gains another "\r\n", and the
    // bytes "\0\n" form one unit that is not a line feed. A byte-order mark alone, or an empty
    // file, gets nothing before the line.
    const Case cases[] = {
        {"whole line",
         "\xFF\xFE"
         "a\0\r\0\n\0"s,
         2, wideLine,
         "\xFF\xFE"
         "a\0\r\0\n\0"s +
             wideLine},
        {"line ending in a lone line feed",
         "\xFF\xFE"
         "a\0\n\0"s,
         2, wideLine,
         "\xFF\xFE"
         "a\0\n\0"s +
             wideLine},
        {"byte-order mark only", "\xFF\xFE"s, 2, wideLine, "\xFF\xFE"s + wideLine},
        {"empty file", ""s, 2, wideLine, wideLine},
        {"torn between units",
         "\xFF\xFE"
         "a\0b\0"s,
         2, wideLine,
         "\xFF\xFE"
         "a\0b\0\r\0\n\0"s +
             wideLine},
        {"torn inside a unit",
         "\xFF\xFE"
         "a\0b"s,
         2, wideLine,
         "\xFF\xFE"
         "a\0b\0\r\0\n\0"s +
             wideLine},
        {"torn after the carriage return",
         "\xFF\xFE"
         "a\0\r\0"s,
         2, wideLine,
         "\xFF\xFE"
         "a\0\r\0\r\0\n\0"s +
             wideLine},
        {"a unit that is not a line feed", "\xFF\xFE\0\n"s, 2, wideLine, "\xFF\xFE\0\n\r\0\n\0"s + wideLine},
        {"narrow whole line", "a\n"s, 1, "z\r\n"s, "a\nz\r\n"s},
        {"narrow torn line", "a\r\nbc"s, 1, "z\r\n"s, "a\r\nbc\r\nz\r\n"s},
        {"narrow byte-order mark only", "\xEF\xBB\xBF"s, 1, "z\r\n"s,
         "\xEF\xBB\xBF"
         "z\r\n"s},
    };
    HANDLE folder = PlatformOpenOwnLogFolder(wide(m_folder).c_str(), 0, FALSE, nullptr);
    ASSERT_NE(folder, nullptr);
    for (const Case& c : cases) {
        // Each case writes its own file, named after it, and the append reaches it through the
        // folder handle by that name.
        const std::string path = m_folder + "/" + c.name + ".log";
        writeText(path, c.before);
        EXPECT_TRUE(PlatformAppendLineToOwnFileAt(folder, wide(std::string(c.name) + ".log").c_str(),
                                                  c.line.data(), static_cast<DWORD>(c.line.size()), c.unit))
            << c.name;
        EXPECT_EQ(readAll(path), c.after) << c.name;
    }
    writeText(m_folder + "/any.log", "");
    // A unit size of 4 is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(PlatformAppendLineToOwnFileAt(folder, L"any.log", "z\n", 2, 4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(folder);
}

TEST_F(LogFilesTest, FilesOfAnOpenedFolderStayThereWhenItsNameIsSwapped) {
    const std::string logs = m_folder + "/logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    HANDLE folder = PlatformOpenOwnLogFolder(wide(logs).c_str(), 1, FALSE, nullptr);
    ASSERT_NE(folder, nullptr);
    const std::string elsewhere = m_folder + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    // After the open, the folder is moved and a link to elsewhere is put at its old name; writes
    // through the handle must still land in the moved folder.
    ASSERT_EQ(::rename(logs.c_str(), (m_folder + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), logs.c_str()), 0);

    EXPECT_TRUE(PlatformCreateOwnFileAt(folder, L"a.log", FALSE, "x", 1));
    EXPECT_TRUE(PlatformAppendToOwnFileAt(folder, L"a.log", "y", 1));
    EXPECT_TRUE(PlatformWriteProfileStringAt(folder, L"Config", L"K", L"1", L"log.ini"));
    // A name that steps up out of the folder is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(PlatformCreateOwnFileAt(folder, L"..\\a.log", FALSE, "x", 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(folder);

    EXPECT_EQ(readAll(m_folder + "/moved/a.log"), "xy");
    // The profile write made the section and key, with plain line feeds, in the moved folder.
    EXPECT_EQ(readAll(m_folder + "/moved/log.ini"), "[Config]\nK=1\n");
    struct stat st;
    // Nothing reached the folder the link points to.
    EXPECT_NE(::lstat((elsewhere + "/a.log").c_str(), &st), 0);
    EXPECT_NE(::lstat((elsewhere + "/log.ini").c_str(), &st), 0);
}

} // namespace

namespace {

TEST_F(LogFilesTest, SharedFolderIsMadeAtItsLastLevelOnlyAndWrittenInPlace) {
    const std::string audit = m_folder + "/audit";
    // Without `createLast` a missing folder stays missing.
    EXPECT_EQ(PlatformOpenSharedLogFolder(wide(audit).c_str(), 1, FALSE, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing level above the last one is never made.
    EXPECT_EQ(PlatformOpenSharedLogFolder(wide(m_folder + "/above/audit").c_str(), 1, TRUE, nullptr, nullptr),
              nullptr);
    // The open fails with ERROR_PATH_NOT_FOUND and leaves above unmade.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_NE(::access((m_folder + "/above").c_str(), F_OK), 0);

    BOOL owns = FALSE;
    // Preset so that an output the call does not write would show.
    DWORD uid = 12345;
    HANDLE folder = PlatformOpenSharedLogFolder(wide(audit).c_str(), 1, TRUE, &owns, &uid);
    ASSERT_NE(folder, nullptr);
    // The folder the call made belongs to the caller, so owns is TRUE and uid holds the caller's
    // euid.
    EXPECT_TRUE(owns);
    EXPECT_EQ(uid, static_cast<DWORD>(::geteuid()));
    struct stat st;
    ASSERT_EQ(::lstat(audit.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A folder the call makes is sticky and open to all (01777).
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(PlatformCreateOwnFileAt(folder, L"a.csv", FALSE, "x", 1));
    EXPECT_TRUE(PlatformAppendToOwnFileAt(folder, L"a.csv", "y", 1));
    CloseHandle(folder);
    EXPECT_EQ(readAll(audit + "/a.csv"), "xy");

    // An existing folder keeps its mode.
    const std::string kept = m_folder + "/kept";
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    folder = PlatformOpenSharedLogFolder(wide(kept).c_str(), 1, TRUE, nullptr, nullptr);
    ASSERT_NE(folder, nullptr);
    CloseHandle(folder);
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    // A folder that was already there keeps its 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LogFilesTest, SharedFolderThatIsALinkOrAFileIsRefused) {
    const std::string elsewhere = m_folder + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (m_folder + "/linked").c_str()), 0);
    writeText(m_folder + "/file", "x");
    struct Case {
        const char* name;
        std::string path;
        BOOL createLast;
    };
    const Case cases[] = {
        {"link", m_folder + "/linked", TRUE},
        {"link, not created", m_folder + "/linked", FALSE},
        {"file", m_folder + "/file", TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // owns starts TRUE, so the check below proves that each refusal sets it to FALSE.
        BOOL owns = TRUE;
        EXPECT_EQ(PlatformOpenSharedLogFolder(wide(c.path).c_str(), 1, c.createLast, &owns, nullptr),
                  nullptr);
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
        EXPECT_FALSE(owns);
    }
    struct stat st;
    ASSERT_EQ(::lstat(elsewhere.c_str(), &st), 0);
    // The link's target was not made shared: its mode is still 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A null path and an empty path are both refused; the error is checked after the empty one.
    EXPECT_EQ(PlatformOpenSharedLogFolder(nullptr, 1, TRUE, nullptr, nullptr), nullptr);
    EXPECT_EQ(PlatformOpenSharedLogFolder(L"", 1, TRUE, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Root and the administrator keep records that a name another user holds
// keeps out of the shared folder in their private folder beside it; nobody
// else has one.
TEST_F(LogFilesTest, SharedFolderHasAPrivateFolderForThemWhoMayHaveOne) {
    const std::string audit = m_folder + "/audit";
    // The private folder sits beside the shared one, named with ".u" and the caller's euid.
    const std::string own = audit + ".u" + std::to_string(::geteuid());
    BOOL owns = FALSE;
    DWORD uid = 12345;
    EXPECT_EQ(PlatformOpenSharedLogFolder(wide(audit).c_str(), 1, PLATFORM_LOG_FOLDER_PRIVATE, &owns, &uid),
              nullptr)
        << "nothing is made without PLATFORM_LOG_FOLDER_CREATE";
    // Without CREATE nothing is made, and the open fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE folder = PlatformOpenSharedLogFolder(
        wide(audit).c_str(), 1, PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE, &owns, &uid);
    ASSERT_NE(folder, nullptr) << GetLastError();
    EXPECT_TRUE(owns);
    EXPECT_EQ(uid, static_cast<DWORD>(::geteuid()));
    EXPECT_TRUE(PlatformCreateOwnFileAt(folder, L"a.csv", FALSE, "x", 1));
    CloseHandle(folder);
    EXPECT_EQ(readAll(own + "/a.csv"), "x");
    struct stat st;
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Owned by the caller, with no sticky, setuid or setgid bit and no write for group or others
    // (mask 07022).
    EXPECT_EQ(st.st_mode & 07022, 0u);
    EXPECT_NE(::lstat(audit.c_str(), &st), 0) << "the shared folder is not made for it";
    wchar_t answer[4096];
    const DWORD length =
        PlatformOwnLogFolderPath(wide(audit).c_str(), 1, PLATFORM_LOG_FOLDER_PRIVATE, answer, 4096);
    // The path query with PRIVATE answers the same folder.
    EXPECT_EQ(std::wstring(answer, length), wide(own));

    EXPECT_EQ(PlatformOpenSharedLogFolder(wide(audit).c_str(), 1, 0x4, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the rest drops to another user, which needs root";
    }
    EXPECT_EQ(runChild([&] {
                  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                      return 100;
                  }
                  // As another user, the private open with CREATE fails with ERROR_ACCESS_DENIED,
                  // and no audit.u65534 appears.
                  if (PlatformOpenSharedLogFolder(wide(audit).c_str(), 1,
                                                  PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE,
                                                  nullptr, nullptr) != nullptr ||
                      GetLastError() != ERROR_ACCESS_DENIED) {
                      return 1;
                  }
                  return 0;
              }),
              0);
    EXPECT_NE(::lstat((audit + ".u65534").c_str(), &st), 0);
}

TEST_F(LogFilesTest, AnotherUsersSharedFolderIsOpenedItselfNotASubFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const std::string theirs = m_folder + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    BOOL owns = TRUE;
    DWORD uid = 12345;
    // A shared folder that another user owns is opened itself: owns is FALSE, uid reports 0 (the
    // caller, root), and no u0 sub-folder is made, unlike with PlatformOwnFolder.
    HANDLE folder = PlatformOpenSharedLogFolder(wide(theirs).c_str(), 1, TRUE, &owns, &uid);
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(owns);
    EXPECT_EQ(uid, 0u);
    EXPECT_TRUE(PlatformCreateOwnFileAt(folder, L"a.0.csv", FALSE, "x", 1));
    CloseHandle(folder);
    EXPECT_EQ(readAll(theirs + "/a.0.csv"), "x");
    EXPECT_NE(::access((theirs + "/u0").c_str(), F_OK), 0);

    // A file the folder's owner planted under the caller's name is not written through.
    const std::string victim = m_folder + "/victim";
    writeText(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), (theirs + "/b.0.csv").c_str()), 0);
    // lchown gives the link itself, not victim, to the folder's owner.
    ASSERT_EQ(::lchown((theirs + "/b.0.csv").c_str(), 65534, 65534), 0);
    folder = PlatformOpenSharedLogFolder(wide(theirs).c_str(), 1, FALSE, nullptr, nullptr);
    ASSERT_NE(folder, nullptr);
    // Appending through a link that someone else owns fails with ERROR_ACCESS_DENIED, creating at
    // that name fails with ERROR_FILE_EXISTS, and victim keeps its content.
    EXPECT_FALSE(PlatformAppendToOwnFileAt(folder, L"b.0.csv", "+", 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(PlatformCreateOwnFileAt(folder, L"b.0.csv", FALSE, "+", 1));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    CloseHandle(folder);
    EXPECT_EQ(readAll(victim), "precious");
}

} // namespace
