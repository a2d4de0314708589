// INI writes against real files under the run's root.
#include "win32/Profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

// Each test gets a fresh directory made under the run's root, with `m_file` naming test.ini inside
// it; the file itself exists only once a test writes it.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/profile-XXXXXX";
        // mkdtemp fills in the XXXXXX suffix inside the string's own buffer, so `templ` holds the
        // created directory's name afterwards; a null return stops the test before any path is
        // used.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        m_file = m_dir + "/test.ini";
    }
    // Removes the whole directory, so lock files, links and leftover temporaries go with it; the
    // single quotes keep a path with blanks as one shell word.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::wstring wide() const { return Platform::fromUtf8(m_file); }
    // Binary mode keeps CR bytes visible to the comparisons; a missing file reads as an empty
    // string.
    std::string read() const {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Truncates the file and writes exactly the given bytes, with no line-end translation.
    void write(const std::string& text) const { std::ofstream(m_file, std::ios::binary) << text; }

    std::string m_dir;
    std::string m_file;
};

TEST_F(ProfileTest, EntriesLandWhereTheProfileRulesPutThem) {
    struct Case {
        const char* name;
        const char* before; // null: no file
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
        const char* after;
    };
    // The "before" and "after" columns show the rewriting rules: untouched lines keep their bytes
    // (the CRLF case), while a written line is re-emitted as "key=value" ending in a bare LF,
    // using the caller's case for the key and no blanks.
    const Case cases[] = {
        {"missing file is created", nullptr, L"Log", L"Level", L"3", "[Log]\nLevel=3\n"},
        {"empty file", "", L"Log", L"Level", L"3", "[Log]\nLevel=3\n"},
        {"value replaced in place, names without case", "[log]\n LEVEL = 1 \nOther=2\n", L"Log", L"Level",
         L"3", "[log]\nLevel=3\nOther=2\n"},
        {"key appended after the section's last line", "[Log]\nA=1\n\n[Next]\nB=2\n", L"Log", L"Level", L"3",
         "[Log]\nA=1\nLevel=3\n\n[Next]\nB=2\n"},
        {"section appended", "[Other]\nA=1\n", L"Log", L"Level", L"3", "[Other]\nA=1\n[Log]\nLevel=3\n"},
        {"a key of another section is not touched", "[Other]\nLevel=1\n[Log]\n", L"Log", L"Level", L"3",
         "[Other]\nLevel=1\n[Log]\nLevel=3\n"},
        {"comments and CRLF lines are kept", "; note\r\n[Log]\r\nA=1\r\n", L"Log", L"A", L"2",
         "; note\r\n[Log]\r\nA=2\n"},
        {"last line without line end", "[Log]\nA=1", L"Log", L"B", L"2", "[Log]\nA=1\nB=2\n"},
        {"UTF-8 names and values", "[Grüße]\n", L"Grüße", L"K", L"\u4e16", "[Grüße]\nK=\u4e16\n"},
        {"empty value", "", L"Log", L"Empty", L"", "[Log]\nEmpty=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_file.c_str());
        if (c.before != nullptr) {
            write(c.before);
        }
        // On failure, the Win32 error code is printed with the assertion.
        ASSERT_TRUE(WritePrivateProfileStringW(c.section, c.key, c.value, wide().c_str())) << GetLastError();
        // The expected text is passed through the same UTF-8 conversions the platform uses, so the
        // non-ASCII case is compared in the form those conversions give.
        EXPECT_EQ(read(), Platform::toUtf8(Platform::fromUtf8(c.after)));
    }
}

// The struct form writes two upper-case hex digits per byte, then one checksum byte that is the
// low byte of the byte sum.
TEST_F(ProfileTest, StructIsUpperCaseHexWithChecksum) {
    const unsigned char data[] = {0x00, 0x7F, 0xAB, 0xFF, 0x10};
    ASSERT_TRUE(WritePrivateProfileStructW(L"S", L"K", data, sizeof data, wide().c_str()));
    // 0x00+0x7F+0xAB+0xFF+0x10 = 0x239: checksum 0x39.
    EXPECT_EQ(read(), "[S]\nK=007FABFF1039\n");
    // With a size of zero, the sum is 0, so only the checksum "00" is left; it replaces the
    // earlier value rather than adding a key.
    ASSERT_TRUE(WritePrivateProfileStructW(L"S", L"K", data, 0, wide().c_str()));
    EXPECT_EQ(read(), "[S]\nK=00\n");
}

// Every case names section S, which the file lacks, so any call that wrote anything would append a
// section, and the final read would catch it.
TEST_F(ProfileTest, BadArgumentsFailWith87AndLeaveTheFile) {
    write("[Log]\nA=1\n");
    const unsigned char data[] = {1};
    struct Case {
        const char* name;
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
    };
    const Case cases[] = {
        {"null section", nullptr, L"K", L"v"},
        {"empty section", L"", L"K", L"v"},
        {"null key", L"S", nullptr, L"v"},
        {"empty key", L"S", L"", L"v"},
        {"null value", L"S", L"K", nullptr},
        {"line break in value", L"S", L"K", L"a\nB=evil"},
        {"line break in key", L"S", L"K\r\nX", L"v"},
        {"equals in key", L"S", L"K=1", L"v"},
        {"bracket in section", L"S]x", L"K", L"v"},
        {"key opening a section", L"S", L"[X", L"v"},
        {"comment key", L"S", L";K", L"v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the error first means a code left by an earlier case cannot satisfy the check
        // below.
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, wide().c_str()));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Null data with a nonzero size.
    EXPECT_FALSE(WritePrivateProfileStructW(L"S", L"K", nullptr, 1, wide().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"K", L"v", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // This call is checked only for failure; the final read proves that none of the calls above
    // touched the file.
    EXPECT_FALSE(WritePrivateProfileStructW(L"S", L"K", data, 1, nullptr));
    EXPECT_EQ(read(), "[Log]\nA=1\n");
}

// A symbolic link at the profile path, a directory as the path and a path whose folder is missing
// must each fail; only the last is held to a specific error code.
TEST_F(ProfileTest, LinksFoldersAndMissingFoldersAreRefused) {
    const std::string target = m_dir + "/target.ini";
    std::ofstream(target) << "[Log]\nA=1\n";
    ASSERT_EQ(::symlink(target.c_str(), m_file.c_str()), 0);
    EXPECT_FALSE(WritePrivateProfileStringW(L"Log", L"A", L"2", wide().c_str()));
    // Any error code passes here; the point is that the link's target keeps its old text.
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[Log]\nA=1\n")
        << "the link is not followed";

    EXPECT_FALSE(WritePrivateProfileStringW(L"Log", L"A", L"2", Platform::fromUtf8(m_dir).c_str()));
    EXPECT_FALSE(
        WritePrivateProfileStringW(L"Log", L"A", L"2", Platform::fromUtf8(m_dir + "/missing/x.ini").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The write replaces the file, so the new one must be given the old file's 0640 rather than
// whatever mode a fresh file would get.
TEST_F(ProfileTest, ReplacementKeepsTheFileMode) {
    write("[Log]\n");
    ASSERT_EQ(::chmod(m_file.c_str(), 0640), 0);
    ASSERT_TRUE(WritePrivateProfileStringW(L"Log", L"A", L"1", wide().c_str()));
    struct stat st {};
    ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Anyone who may read an INI file may flock it; that keeps no writer
// waiting, as the writers' lock is a file beside it that only they can open.
TEST_F(ProfileTest, ALockAnotherUserHoldsOnTheFileKeepsNoWriterWaiting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "holding a lock as another user needs root";
    }
    // The folder and the file are opened to others so that a lock holder running as another user
    // can reach the file.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    write("[Log]\n");
    ASSERT_EQ(::chmod(m_file.c_str(), 0644), 0);
    // Held in an optional so the lock can be dropped at a chosen point with reset(); it is taken
    // on the INI file itself, not on the writers' lock file.
    std::optional<Testing::LockHeldByNobody> held(std::in_place, m_file);
    ASSERT_TRUE(held->held());
    std::atomic<bool> done{false};
    // The write runs on its own thread, so a writer blocked by the foreign lock makes waitUntil
    // give up instead of hanging the test.
    std::thread writer([&] {
        WritePrivateProfileStringW(L"Log", L"A", L"1", wide().c_str());
        done = true;
    });
    EXPECT_TRUE(Testing::waitUntil([&] { return done.load(); }));
    held.reset(); // lets a writer that waited go
    writer.join();
    EXPECT_EQ(read(), "[Log]\nA=1\n");
    struct stat st {};
    // The writers' lock file is the hidden name beside the INI file, and it must be readable and
    // writable by its owner only.
    ASSERT_EQ(::stat((m_dir + "/.test.ini.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Writers in several processes each add their own keys to one file; the lock
// and the whole-file replacement must keep every one of them.
class ProfileProcessTest : public ProfileTest {};

// Four processes write 25 keys each into one section of a file that starts missing, giving 100
// distinct keys to find at the end.
TEST_F(ProfileProcessTest, WritersInSeveralProcessesLoseNoEntry) {
    constexpr int kProcesses = 4;
    constexpr int kKeysEach = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child counts its own failed writes and leaves with _exit, so it never returns into
        // the test body, where it would fork more children or run the fixture's TearDown.
        if (pid == 0) {
            int failures = 0;
            for (int k = 0; k < kKeysEach; ++k) {
                // Names such as P2K17 are unique per process and index, so a lost update shows up
                // as a missing line.
                const std::wstring key = L"P" + std::to_wstring(p) + L"K" + std::to_wstring(k);
                failures += WritePrivateProfileStringW(L"Log", key.c_str(), L"1", wide().c_str()) ? 0 : 1;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = -1;
        ASSERT_TRUE(Testing::waitForExit(pid, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every line except the header counts as a key; in a set, a repeated line counts once, so lost
    // or merged entries bring the size below 100.
    std::set<std::string> keys;
    std::istringstream in(read());
    for (std::string line; std::getline(in, line);) {
        if (line != "[Log]") {
            keys.insert(line);
        }
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(kProcesses * kKeysEach));
    // find equal to rfind means "[Log]" occurs at most once, so no writer added a second copy of
    // the section.
    EXPECT_EQ(read().find("[Log]"), read().rfind("[Log]")) << "one section";
}

TEST_F(ProfileProcessTest, TemporariesOfWritersThatNoLongerRunGoWithTheNextWrite) {
    // Lists the names that start with "test.ini."; rfind at position 0 is a prefix test. The lock
    // file ".test.ini.lock" starts with a dot and is not listed.
    auto temporaries = [&] {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(m_dir.c_str())) {
            while (struct dirent* entry = ::readdir(dir)) {
                if (std::string(entry->d_name).rfind("test.ini.", 0) == 0) {
                    names.emplace_back(entry->d_name);
                }
            }
            ::closedir(dir);
        }
        return names;
    };
    write("[Log]\n");

    // A writer killed with SIGKILL while it writes a large file leaves its
    // temporary (retried when the kill fell between two writes).
    std::vector<std::string> leftOver;
    // Killing the child does not always land inside a write, so the kill is repeated up to 50
    // times until a cut-off temporary is left behind.
    for (int attempt = 0; attempt < 50 && leftOver.empty(); ++attempt) {
        // A watch for files created in the folder is handed to pollUntil along with a 60-second
        // limit.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, m_dir.c_str(), IN_CREATE), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A value of 1 << 21 = 2,097,152 characters makes each rewrite slow enough for the
            // kill to land mid-write; the child writes until it is killed.
            const std::wstring big(1 << 21, L'x');
            for (;;) {
                WritePrivateProfileStringW(L"Log", L"Big", big.c_str(), wide().c_str());
            }
        }
        const bool seen =
            Testing::pollUntil([&] { return !temporaries().empty(); }, std::chrono::seconds(60), watch);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(Testing::waitForExit(pid, status, std::chrono::seconds(60)));
        ::close(watch);
        ASSERT_TRUE(seen);
        for (const std::string& name : temporaries()) {
            struct stat st {};
            // A temporary with no group or other bits is taken as cut off mid-write; one with any
            // of those bits had already received the file's final mode.
            if (::stat((m_dir + "/" + name).c_str(), &st) == 0 && (st.st_mode & 077) == 0) {
                leftOver.push_back(name);
            } else {
                ::unlink((m_dir + "/" + name).c_str()); // killed after it got its final mode
            }
        }
    }
    ASSERT_FALSE(leftOver.empty()) << "no kill fell inside a write";

    // The four planted names show which files the next write may delete: only an unlocked
    // owner-only file whose suffix is six mixed-case letters and digits.
    struct Case {
        const char* name;
        mode_t mode;
        bool lockedByAWriter; // a running writer holds it
        bool removed;
    };
    const Case cases[] = {
        {"test.ini.a1B2c3", 0600, false, true},
        {"test.ini.d4E5f6", 0600, true, false},
        {"test.ini.backup", 0644, false, false}, // a user's own copy, readable
        {"test.ini.abc", 0600, false, false},    // another name shape
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        const std::string path = m_dir + "/" + c.name;
        // O_EXCL makes each name a new file; fchmod follows because the process umask can clear
        // bits from the mode given to open.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, c.mode);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        if (c.lockedByAWriter) {
            // The descriptor stays open and locked through the write, as a running writer's would.
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }

    ASSERT_TRUE(WritePrivateProfileStringW(L"Log", L"Next", L"1", wide().c_str()));
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.removed) {
            expected.emplace_back(c.name);
        }
    }
    // The temporaries left by the killed writer are absent from `expected`, so this check also
    // requires the write to have removed them.
    std::vector<std::string> left = temporaries();
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // Closing the descriptors releases the locks only after the comparison.
    for (const int fd : held) {
        ::close(fd);
    }
}

} // namespace
