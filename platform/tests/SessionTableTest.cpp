// The session table: what its files list, which files and folders it
// refuses, the active console session, one session's facts, listings taken
// while writers change the table, and the watcher's events from it. The
// files are real, in the test root's runtime folder; a file of another owner
// is made by a helper running as uid 65534.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Sessions.h"

namespace {

using SessionTests::ChangeRecorder;
using SessionTests::Listed;
using SessionTests::listSessions;
using SessionTests::sessionText;

// Ids that the table spells "cN" are listed as this value plus N: "c2" becomes 0x40000002. A plain
// decimal name at or above this value is refused, so each id has only one spelling.
constexpr DWORD kLogindOwn = 0x40000000u;

// Runs `body` in a forked child and returns its exit code. It returns -1 if the child died by a
// signal or had to be killed. `_exit` keeps the child from running the parent's exit handlers or
// flushing its stdio buffers a second time.
int runChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    // If the wait gives up, the child is killed and reaped here, so no zombie is left for later
    // tests.
    if (!Testing::waitForExit(pid, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Linear search by id. The pointer it returns points into `sessions` and is only valid while that
// vector lives; nullptr means the id is not listed.
const Listed* find(const std::vector<Listed>& sessions, DWORD id) {
    for (const Listed& session : sessions) {
        if (session.id == id) {
            return &session;
        }
    }
    return nullptr;
}

class SessionTableTest : public ::testing::Test {
protected:
    // The folder holding the files that `table.write` creates, so tests can rename, chmod or link
    // entries by path beside it.
    std::string folder() const { return Testing::sessionTableFolder(); }

    // Built fresh for every test by gtest, so each test starts from its own table.
    Testing::TableSessions table;
};

TEST_F(SessionTableTest, EntriesBecomeTheSessionList) {
    // The order matters: entry 10+i is written with state kStates[i], and the listing's state
    // value is later checked to equal i.
    const char* const kStates[] = {"active", "connected", "connectquery", "shadow", "disconnected",
                                   "idle",   "listen",    "reset",        "down",   "init"};
    // Gives ten well-formed entries, 10 to 19, one per state, so every state name is checked
    // against its enum value.
    for (DWORD i = 0; i < 10; ++i) {
        ASSERT_TRUE(table.write(std::to_string(10 + i),
                                "user=u" + std::to_string(i) + "\nstate=" + kStates[i] + "\n"));
    }
    // Listed or not, and as what.
    struct Case {
        const char* name;
        const char* file;
        // Only the content differs between most refused cases and a listed one, so each case
        // isolates one rule of the parser.
        std::string content;
        DWORD id;
        // When false, `state`, `user` and `station` are unused; the entry must simply be absent
        // from the listing.
        bool listed;
        WTS_CONNECTSTATE_CLASS state;
        const wchar_t* user;
        const wchar_t* station;
    };
    // Worked ids: "c2" gives 0x40000002, while "1073741827" (0x40000003 as a plain decimal) is
    // refused. "c3221225471" would be 0x40000000 + 0xBFFFFFFF = 0xFFFFFFFF, the current-session
    // value, so it is refused too. The "too large" file is 13 bytes of content plus 4097 newlines.
    const Case cases[] = {
        {"console session", "3", "user=alice\nstate=active\nconsole=1\nremote=0\nlocked=0\n", 3, true,
         WTSActive, L"alice", L"Console"},
        {"logind's own spelling", "c2", "state=connected\n", kLogindOwn + 2, true, WTSConnected, L"", L""},
        {"display names the station", "30", "user=dan\nstate=disconnected\ndisplay=:1\n", 30, true,
         WTSDisconnected, L"dan", L":1"},
        {"newer keys are skipped", "31", "user=eve\nstate=idle\nseat=seat1\n", 31, true, WTSIdle, L"eve",
         L""},
        {"unknown state", "40", "user=x\nstate=sleeping\n", 40, false, WTSActive, nullptr, nullptr},
        {"no state", "41", "user=x\n", 41, false, WTSActive, nullptr, nullptr},
        {"torn write", "42", "user=x\nstate=act", 42, false, WTSActive, nullptr, nullptr},
        {"line without equals", "43", "user=x\nstate=active\nconsole\n", 43, false, WTSActive, nullptr,
         nullptr},
        {"bad flag", "44", "state=active\nlocked=yes\n", 44, false, WTSActive, nullptr, nullptr},
        {"user name too long", "45", "user=" + std::string(257, 'a') + "\nstate=active\n", 45, false,
         WTSActive, nullptr, nullptr},
        {"control character", "46", "user=a\tb\nstate=active\n", 46, false, WTSActive, nullptr, nullptr},
        {"display too long", "47", "display=" + std::string(300, 'd') + "\nstate=active\n", 47, false,
         WTSActive, nullptr, nullptr},
        {"leading zero", "048", "state=active\n", 48, false, WTSActive, nullptr, nullptr},
        {"not an id", "seat0", "state=active\n", 0, false, WTSActive, nullptr, nullptr},
        {"plain number in logind's own range", "1073741827", "state=active\n", kLogindOwn + 3, false,
         WTSActive, nullptr, nullptr},
        {"the current session's number", "4294967295", "state=active\n", WTS_CURRENT_SESSION, false,
         WTSActive, nullptr, nullptr},
        {"the current session's number, logind's spelling", "c3221225471", "state=active\n",
         WTS_CURRENT_SESSION, false, WTSActive, nullptr, nullptr},
        {"too large", "49", "state=active\n" + std::string(4097, '\n'), 49, false, WTSActive, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(table.write(c.file, c.content)) << c.name;
    }
    // The content would be listed from an ordinary file, so each refusal in entries 50 to 55 comes
    // from the file itself, not from what it says.
    const std::string good = "user=mallory\nstate=active\nconsole=1\n";
    // A writer's temporary is never an entry.
    const std::string temporary = folder() + "/.50.tmp";
    ASSERT_TRUE(table.write("50", good));
    // After the rename no file named "50" exists. Entry 50 can then appear only if the
    // dot-prefixed temporary were read as an entry.
    ASSERT_EQ(::rename((folder() + "/50").c_str(), temporary.c_str()), 0);
    // Files that others could have written or planted.
    ASSERT_TRUE(table.write("51", good));
    // 0646 leaves the file writable by others.
    ASSERT_EQ(::chmod((folder() + "/51").c_str(), 0646), 0);
    ASSERT_TRUE(table.write("52", good));
    // 0664 leaves it writable by its group.
    ASSERT_EQ(::chmod((folder() + "/52").c_str(), 0664), 0);
    const std::string elsewhere = Testing::rootFolder() + "/session-elsewhere";
    {
        FILE* file = std::fopen(elsewhere.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(good.c_str(), file);
        std::fclose(file);
    }
    // Entry 53 is a symlink to a well-formed file outside the folder, so following links would
    // list it.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder() + "/53").c_str()), 0);
    // A directory named like an id must not be read as an entry.
    ASSERT_EQ(::mkdir((folder() + "/54").c_str(), 0755), 0);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // A user's own file moved into the folder (a link or rename by a
        // careless administrator): it keeps the user as its owner.
        const std::string drop = Testing::rootFolder() + "/session-drop";
        ::mkdir(drop.c_str(), 01777);
        ::chmod(drop.c_str(), 01777);
        // The group ids are dropped before the user ids, because after setresuid the child no
        // longer has the right to change its groups. The codes 1, 2 and 3 show which step failed.
        const int rc = runChild([&] {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                return 1;
            }
            // O_EXCL makes the child fail rather than reuse a file left by an earlier run.
            const int fd = ::open((drop + "/55").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) {
                return 2;
            }
            const bool ok = ::write(fd, good.data(), good.size()) == static_cast<ssize_t>(good.size());
            ::close(fd);
            return ok ? 0 : 3;
        });
        ASSERT_EQ(rc, 0);
        // rename keeps the file's owner, so entry 55 ends up in the folder owned by uid 65534.
        ASSERT_EQ(::rename((drop + "/55").c_str(), (folder() + "/55").c_str()), 0);
    }

    const auto sessions = listSessions();
    ASSERT_TRUE(sessions.has_value());
    // The comparison is on the whole vector, so the listing must be in ascending id order. Session
    // 0 comes first, and kLogindOwn + 2 comes last as the largest id.
    std::vector<DWORD> expected = {0, 3};
    for (DWORD i = 0; i < 10; ++i) {
        expected.push_back(10 + i);
    }
    expected.insert(expected.end(), {30, 31, kLogindOwn + 2});
    EXPECT_EQ(SessionTests::ids(*sessions), expected);

    // Session 0 is listed even though no file names it. It is disconnected, has the station
    // "Services" and an empty user.
    const Listed& services = sessions->front();
    EXPECT_EQ(services.state, WTSDisconnected);
    EXPECT_EQ(services.station, L"Services");
    EXPECT_EQ(sessionText(0, WTSUserName), std::wstring());
    for (DWORD i = 0; i < 10; ++i) {
        SCOPED_TRACE(kStates[i]);
        const Listed* listed = find(*sessions, 10 + i);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(static_cast<DWORD>(listed->state), i);
        EXPECT_EQ(sessionText(10 + i, WTSUserName), L"u" + std::to_wstring(i));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed* listed = find(*sessions, c.id);
        if (!c.listed) {
            // Id 0 is allowed here because the "not an id" case maps to 0, and session 0 is always
            // listed.
            EXPECT_TRUE(listed == nullptr || c.id == 0);
            continue;
        }
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->state, c.state);
        EXPECT_EQ(listed->station, c.station);
        // `sessionText` returns an optional, so a failed query compares unequal to any expected
        // string.
        EXPECT_EQ(sessionText(c.id, WTSUserName), std::wstring(c.user));
        EXPECT_EQ(sessionText(c.id, WTSWinStationName), std::wstring(c.station));
    }
    for (DWORD refused : {50u, 51u, 52u, 53u, 54u, 55u}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(find(*sessions, refused), nullptr);
    }
    // The skip comes last so that every other check still runs without root; only entry 55 goes
    // untested.
    if (!asRoot) {
        GTEST_SKIP() << "the file of another owner needs root to make";
    }
}

TEST_F(SessionTableTest, FolderOthersCouldChangeHidesEveryEntry) {
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\nconsole=1\n"));
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool trusted;
    };
    // Only the owner's own folder, writable by no one else, is read. A sticky bit does not make a
    // world-writable folder acceptable.
    const Case cases[] = {
        {"owner's folder", 0755, ::geteuid(), true},
        {"group-writable", 0775, ::geteuid(), false},
        {"writable by all", 0777, ::geteuid(), false},
        {"sticky and writable by all", 01777, ::geteuid(), false},
        {"another owner's folder", 0755, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            continue; // changing the owner needs root
        }
        // A gid of -1 leaves the folder's group as it is.
        ASSERT_EQ(::chown(folder().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(folder().c_str(), c.mode), 0);
        const auto sessions = listSessions();
        ASSERT_TRUE(sessions.has_value());
        // An untrusted folder is not an error: the listing still succeeds, holding only session 0.
        EXPECT_EQ(SessionTests::ids(*sessions),
                  (c.trusted ? std::vector<DWORD>{0, 3} : std::vector<DWORD>{0}));
        EXPECT_EQ(WTSGetActiveConsoleSessionId(), c.trusted ? 3u : WTS_NO_ACTIVE_SESSION);
    }
    // Puts the folder back to the owner and mode the other tests expect.
    ASSERT_EQ(::chown(folder().c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
}

TEST_F(SessionTableTest, ActiveConsoleSessionIsTheConsoleEntryInStateActive) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> entries;
        DWORD expected;
    };
    // The greeter entry has no user, yet it counts as the active console; its id is kLogindOwn +
    // 1.
    const Case cases[] = {
        {"empty table", {}, WTS_NO_ACTIVE_SESSION},
        {"active console beside a disconnected session",
         {{"3", "user=a\nstate=active\nconsole=1\n"}, {"5", "user=b\nstate=disconnected\n"}},
         3},
        {"active but not on the console",
         {{"3", "user=a\nstate=active\nconsole=0\n"}},
         WTS_NO_ACTIVE_SESSION},
        {"console but disconnected",
         {{"3", "user=a\nstate=disconnected\nconsole=1\n"}},
         WTS_NO_ACTIVE_SESSION},
        {"console greeter", {{"c1", "state=active\nconsole=1\n"}}, kLogindOwn + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, content] : c.entries) {
            ASSERT_TRUE(table.write(name, content));
        }
        EXPECT_EQ(WTSGetActiveConsoleSessionId(), c.expected);
        // Each case removes its entries so the next starts from an empty table. This also leaves
        // the folder empty for the rmdir below.
        for (const auto& [name, content] : c.entries) {
            ASSERT_TRUE(table.remove(name));
        }
    }
    // No table folder at all is a machine without sessions.
    ASSERT_EQ(::rmdir(folder().c_str()), 0);
    // With the folder gone, there is still no error: no active console, and a listing with session
    // 0 alone.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), WTS_NO_ACTIVE_SESSION);
    const auto sessions = listSessions();
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ(SessionTests::ids(*sessions), std::vector<DWORD>{0});
}

TEST_F(SessionTableTest, SessionInformationComesInBlocksSizedInBytes) {
    ASSERT_TRUE(table.write("3", "user=alice\nstate=disconnected\n"));
    struct TextCase {
        const char* name;
        DWORD id;
        WTS_INFO_CLASS infoClass;
        std::wstring expected;
    };
    const TextCase texts[] = {
        {"user", 3, WTSUserName, L"alice"},
        {"services' user", 0, WTSUserName, L""},
        {"station", 0, WTSWinStationName, L"Services"},
    };
    for (const TextCase& c : texts) {
        SCOPED_TRACE(c.name);
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(
            WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, c.id, c.infoClass, &buffer, &bytes));
        // The size counts the terminating null: "alice" gives 6 × sizeof(wchar_t) bytes, and the
        // empty user of session 0 gives sizeof(wchar_t).
        EXPECT_EQ(bytes, (c.expected.size() + 1) * sizeof(wchar_t));
        // Building the string from the full byte count takes in the final character as well, so
        // the check proves it is a null.
        EXPECT_EQ(std::wstring(buffer, bytes / sizeof(wchar_t)), c.expected + L'\0');
        WTSFreeMemory(buffer);
    }
    struct NumberCase {
        const char* name;
        WTS_INFO_CLASS infoClass;
        DWORD expected;
    };
    const NumberCase numbers[] = {{"id", WTSSessionId, 3}, {"state", WTSConnectState, WTSDisconnected}};
    for (const NumberCase& c : numbers) {
        SCOPED_TRACE(c.name);
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 3, c.infoClass, &buffer, &bytes));
        // Number classes come back as one DWORD-sized block, read through the same string pointer.
        EXPECT_EQ(bytes, sizeof(DWORD));
        EXPECT_EQ(*reinterpret_cast<DWORD*>(buffer), c.expected);
        WTSFreeMemory(buffer);
    }
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    // Its address is a non-null handle other than WTS_CURRENT_SERVER_HANDLE, which stands for
    // another server.
    int serverToken = 0;
    struct ErrorCase {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    };
    // The output arguments are shared by every error case, so the checks after each call show that
    // no failure wrote one.
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    const ErrorCase errors[] = {
        {"no such session",
         [&] { return WTSQuerySessionInformationW(nullptr, 4, WTSUserName, &buffer, &bytes); },
         ERROR_FILE_NOT_FOUND},
        {"class not offered",
         [&] { return WTSQuerySessionInformationW(nullptr, 3, WTSClientName, &buffer, &bytes); },
         ERROR_NOT_SUPPORTED},
        {"no buffer", [&] { return WTSQuerySessionInformationW(nullptr, 3, WTSUserName, nullptr, &bytes); },
         ERROR_INVALID_PARAMETER},
        {"another server",
         [&] { return WTSQuerySessionInformationW(&serverToken, 3, WTSUserName, &buffer, &bytes); },
         ERROR_INVALID_PARAMETER},
        {"list version 2", [&] { return WTSEnumerateSessionsW(nullptr, 0, 2, &info, &count); },
         ERROR_INVALID_PARAMETER},
        {"list reserved set", [&] { return WTSEnumerateSessionsW(nullptr, 1, 1, &info, &count); },
         ERROR_INVALID_PARAMETER},
        {"list without count", [&] { return WTSEnumerateSessionsW(nullptr, 0, 1, &info, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.name);
        // Clearing the error first keeps a value left over from an earlier call from passing the
        // check.
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(info, nullptr);
    }
}

// Writers rename whole files into place while listings run: every listing
// holds each id once, and the entry that is always there is always listed
// with one of the users it was written with.
TEST_F(SessionTableTest, ListingWhileEntriesChangeIsOneConsistentSnapshot) {
    ASSERT_TRUE(table.write("4", "user=first\nstate=active\n"));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // The writer alternates entry 4 between two full contents and adds or removes entry 6 in each
    // round. The results for entry 6 are ignored because round 0 removes a 6 that was never
    // written.
    std::thread writer([&] {
        for (int round = 0; !done.load(); ++round) {
            const bool odd = (round % 2) != 0;
            if (!table.write("4", odd ? "user=second\nstate=idle\n" : "user=first\nstate=active\n")) {
                failures.fetch_add(1);
            }
            if (odd) {
                (void)table.write("6", "user=guest\nstate=connected\n");
            } else {
                (void)table.remove("6");
            }
        }
    });
    // The user query below is a call separate from the listing, so it may see the other version of
    // entry 4; both users are accepted.
    for (int i = 0; i < 300; ++i) {
        const auto sessions = listSessions();
        ASSERT_TRUE(sessions.has_value());
        const std::vector<DWORD> seen = SessionTests::ids(*sessions);
        ASSERT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // A set of the same size proves no id was listed twice, not even entry 6 while it was
        // being replaced.
        ASSERT_EQ(std::set<DWORD>(seen.begin(), seen.end()).size(), seen.size());
        const Listed* always = find(*sessions, 4);
        ASSERT_NE(always, nullptr);
        ASSERT_TRUE(always->state == WTSActive || always->state == WTSIdle);
        const auto user = sessionText(4, WTSUserName);
        ASSERT_TRUE(user == L"first" || user == L"second");
    }
    // The writer is stopped only after all listings, so every listing raced with writes.
    done.store(true);
    writer.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SessionTableTest, AddingLockingAndRemovingEntriesReachTheWatcherInOrder) {
    ChangeRecorder recorder;
    ASSERT_TRUE(recorder.start());
    // Each step waits for its events before the next, since the watcher
    // compares what it lists and two quick steps may read as one.
    struct Step {
        const char* name;
        std::function<bool()> change;
        std::vector<ChangeRecorder::Change> events;
    };
    // The events of one write come in the order given: a remote connect that is already locked
    // gives REMOTE_CONNECT, then LOCK. A new user on the same id gives LOGOFF, then LOGON.
    const Step steps[] = {
        {"logon",
         [&] { return table.write("7", "user=eve\nstate=active\nconsole=1\n"); },
         {{WTS_SESSION_LOGON, 7}}},
        {"lock",
         [&] { return table.write("7", "user=eve\nstate=active\nconsole=1\nlocked=1\n"); },
         {{WTS_SESSION_LOCK, 7}}},
        {"unlock",
         [&] { return table.write("7", "user=eve\nstate=active\nconsole=1\nlocked=0\n"); },
         {{WTS_SESSION_UNLOCK, 7}}},
        {"console disconnect",
         [&] { return table.write("7", "user=eve\nstate=disconnected\n"); },
         {{WTS_CONSOLE_DISCONNECT, 7}}},
        {"remote connect, locked",
         [&] { return table.write("7", "user=eve\nstate=active\nremote=1\nlocked=1\n"); },
         {{WTS_REMOTE_CONNECT, 7}, {WTS_SESSION_LOCK, 7}}},
        {"a second logon",
         [&] { return table.write("8", "user=bob\nstate=disconnected\n"); },
         {{WTS_SESSION_LOGON, 8}}},
        {"its id taken by another user in one write",
         [&] { return table.write("8", "user=dave\nstate=disconnected\n"); },
         {{WTS_SESSION_LOGOFF, 8}, {WTS_SESSION_LOGON, 8}}},
        {"planted entry is no logon",
         [&] {
             // Made writable by others before it takes its name.
             return table.write("9.planted", "user=mallory\nstate=active\n") &&
                    ::chmod((folder() + "/9.planted").c_str(), 0666) == 0 &&
                    ::rename((folder() + "/9.planted").c_str(), (folder() + "/9").c_str()) == 0 &&
                    table.write("10", "user=carol\nstate=idle\n");
         },
         {{WTS_SESSION_LOGON, 10}}},
        {"logoff", [&] { return table.remove("7"); }, {{WTS_SESSION_LOGOFF, 7}}},
        {"folder made writable by all",
         [&] { return ::chmod(folder().c_str(), 0777) == 0; },
         {{WTS_SESSION_LOGOFF, 8}, {WTS_SESSION_LOGOFF, 10}}},
    };
    std::vector<ChangeRecorder::Change> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.change());
        expected.insert(expected.end(), step.events.begin(), step.events.end());
        // `expected` holds every event so far, so waiting for its size waits only for this step's
        // new events.
        ASSERT_TRUE(recorder.waitFor(expected.size()));
        // A late extra event shows up with the next step's comparison.
        EXPECT_EQ(recorder.changes(), std::vector<ChangeRecorder::Change>(expected.begin(), expected.end()));
    }
    // Restores the mode changed by the last step.
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
}

// A table folder that appears after the watcher started is watched from the
// moment it appears; a subscriber removed stops hearing at once, and one
// that removes itself from its own callback ends cleanly.
TEST_F(SessionTableTest, WatcherFollowsAFolderMadeLaterAndLetsSubscribersGo) {
    // The folder is removed before either recorder subscribes, so the watcher starts without it.
    ASSERT_EQ(::rmdir(folder().c_str()), 0);
    ChangeRecorder staying;
    ChangeRecorder leaving;
    ASSERT_TRUE(staying.start());
    ASSERT_TRUE(leaving.start());
    // The folder is made under another name and renamed into place, so it appears in one step with
    // its mode already set.
    const std::string temporary = Testing::rootFolder() + "/run/tessaril/.sessions.new";
    ASSERT_EQ(::mkdir(temporary.c_str(), 0755), 0);
    ASSERT_EQ(::rename(temporary.c_str(), folder().c_str()), 0);
    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\n"));
    ASSERT_TRUE(staying.waitFor(1));
    ASSERT_TRUE(leaving.waitFor(1));
    // Both recorders heard the logon before `leaving` stops, so any difference afterwards comes
    // from the unsubscribe alone.
    leaving.stop();
    ASSERT_TRUE(table.remove("3"));
    ASSERT_TRUE(staying.waitFor(2));
    const std::vector<ChangeRecorder::Change> both = {{WTS_SESSION_LOGON, 3}, {WTS_SESSION_LOGOFF, 3}};
    EXPECT_EQ(staying.changes(), both);
    // `staying` heard the logoff, so `leaving` would have heard it too.
    EXPECT_EQ(leaving.changes(), std::vector<ChangeRecorder::Change>({{WTS_SESSION_LOGON, 3}}));
    staying.stop();

    // Its callback unsubscribes itself from inside the delivery and counts each call.
    struct SelfRemoving {
        DWORD cookie = 0;
        Testing::Counter calls;
        static void onChange(DWORD, DWORD, void* context) {
            auto* self = static_cast<SelfRemoving*>(context);
            EXPECT_TRUE(PlatformUnsubscribeSessionChanges(self->cookie));
            self->calls.add();
        }
    } self;
    ASSERT_TRUE(PlatformSubscribeSessionChanges(&SelfRemoving::onChange, &self, &self.cookie));
    ASSERT_TRUE(table.write("4", "user=bob\nstate=active\n"));
    ASSERT_TRUE(self.calls.waitFor(1));
    // A subscriber added after the self-removal shows the watcher still delivers. The count check
    // that follows shows that `self` heard nothing of session 5.
    ChangeRecorder after;
    ASSERT_TRUE(after.start());
    ASSERT_TRUE(table.write("5", "user=carol\nstate=active\n"));
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_EQ(after.changes(), std::vector<ChangeRecorder::Change>({{WTS_SESSION_LOGON, 5}}));
    EXPECT_EQ(self.calls.value(), 1);
    SetLastError(0);
    // The cookie was already used by the callback's own unsubscribe, so a second use is refused
    // with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(PlatformUnsubscribeSessionChanges(self.cookie));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
