// The registry store against real folders under the run's root: exact codes,
// case rules, value types, views, volatile keys, deleted keys, permissions
// (from a helper dropped to another uid) and concurrent writers in several
// processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

// Data in REG_SZ form: the text as UTF-16LE followed by a two-byte NUL. For example, L"ab" gives 4
// bytes plus 2, 6 in all.
std::string utf16(const std::wstring& text) {
    std::string bytes = Platform::toUtf16Le(text);
    bytes.append(2, '\0');
    return bytes;
}

// Copies every byte, NULs included, since these strings carry binary data.
std::vector<BYTE> bytesOf(const std::string& s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

// The whole file as bytes, or an empty string when it cannot be opened. Callers that need content
// check for that with ASSERT_FALSE(empty).
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link to a directory does not count as a directory.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folder of the persistent machine hive under the run's root. The tests below name keys in it by
// their lower-cased paths.
std::string hklmFolder() {
    return Testing::rootFolder() + "/var/lib/tessaril/registry/HKLM";
}

// Runs `body` in a forked child and returns its exit code (-1 when it did
// not end within the deadline, after killing it).
int runChild(const std::function<int()>& body, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    // The child leaves through _exit, so the copied test state and static objects are not
    // destroyed in it. Only the low eight bits of body's result reach the parent, so small codes
    // such as 0 to 7 or ERROR_ACCESS_DENIED arrive unchanged. A child killed by a signal also
    // gives -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    const bool ended = Testing::waitForExit(pid, status, deadline);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A helper process that drops to uid 65534 (setresuid, no exec) and runs
// `body`, which talks to the test over two pipes: it says lines and waits
// for the test's go-ahead. After `body` it keeps what it opened until the
// test lets it go; the test reaps it with a deadline.
class OtherUser {
public:
    // Two pipes: down carries the test's go-ahead to the helper, and up carries the helper's lines
    // back. Both are close-on-exec, so no program started later inherits them.
    explicit OtherUser(const std::function<void(OtherUser&)>& body) {
        int down[2];
        int up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        m_pid = ::fork();
        // In the helper: keep only down's read end and up's write end, then drop the group before
        // the user, since after dropping the user the process may no longer change its group.
        if (m_pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            m_in = down[0];
            m_out = up[1];
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                say("cannot become uid 65534");
                ::_exit(100);
            }
            // After body, the helper blocks in waitForGo and keeps every descriptor body opened,
            // until the test sends a byte or closes its end.
            body(*this);
            waitForGo();
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        // In the test, m_in reads the helper's lines and m_out sends go-aheads; the helper's
        // process has the opposite assignment.
        m_in = up[0];
        m_out = down[1];
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    ~OtherUser() { finish(); }

    // In the helper.
    void say(const std::string& line) { (void)!::write(m_out, (line + "\n").data(), line.size() + 1); }
    // say() writes the line and its newline in one call, and hear() reads up to that newline.
    // waitForGo returns true when a byte arrived and false on end of file, which is how finish()
    // releases a helper waiting here.
    bool waitForGo() {
        char go = 0;
        return ::read(m_in, &go, 1) == 1;
    }

    // In the test: the helper's next line ("" when it said none in time).
    std::string hear() {
        // Reads one byte at a time until the newline, so nothing past this line is consumed. It
        // stops on end of file, an error or 30 seconds of silence and returns what it has, which
        // is "" when the helper said nothing.
        std::string line;
        char c = 0;
        while (Testing::waitForInput(m_in, std::chrono::seconds(30)) && ::read(m_in, &c, 1) == 1 &&
               c != '\n') {
            line.push_back(c);
        }
        return line;
    }
    // The byte's value does not matter; waitForGo only checks that one arrived.
    void go() { (void)!::write(m_out, "g", 1); }
    // Lets the helper go and reaps it; true when it ended well in time.
    bool finish() {
        // Closing m_out gives the helper end of file in waitForGo, so it leaves with 0. A helper
        // still running after 30 seconds is killed and reaped. m_pid is reset so the destructor's
        // later call returns false at once.
        if (m_pid <= 0) {
            return false;
        }
        ::close(m_out);
        ::close(m_in);
        int status = 0;
        const bool ended = Testing::waitForExit(m_pid, status, std::chrono::seconds(30));
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid = 0;
    int m_in = -1;
    int m_out = -1;
};

// The administrator's writes to the machine key `path`: a value set, a
// subkey made (with `options`) and deleted. 0 when all went through, else
// the step that failed.
int writeMachineKey(const std::wstring& path, DWORD options) {
    // Return codes: 1 for the open, 2 for setting the value, 3 for creating Sub, 4 for deleting
    // Sub. options is passed to the create, so under a volatile key Sub is volatile too, as the
    // store requires of a volatile key's children.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != 0) {
        return 1;
    }
    const DWORD one = 1;
    if (RegSetValueExW(key, L"Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) != 0) {
        return 2;
    }
    HKEY sub = nullptr;
    if (RegCreateKeyExW(key, L"Sub", 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != 0) {
        return 3;
    }
    RegCloseKey(sub);
    if (RegDeleteKeyW(key, L"Sub") != 0) {
        return 4;
    }
    RegCloseKey(key);
    return 0;
}

// What a helper running as another user gets trying to hold the key lock
// in `folder`: the folder and the lock file, opened and flock'ed, each with
// 0 or the errno.
std::string tryHolding(const std::string& folder) {
    std::string said;
    // Locks the folder itself. Opening a directory read-only needs only read permission, so any
    // reader of the key gets this far.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    said += "folder " + std::to_string(dir < 0 ? errno : (::flock(dir, LOCK_EX | LOCK_NB) == 0 ? 0 : errno));
    // Both opens carry O_CREAT, so where the lock file is missing the helper also tries to make
    // it, which needs write permission on the folder.
    const struct {
        const char* name;
        int flags;
    } ways[] = {{"lock for reading", O_RDONLY | O_CREAT}, {"lock for writing", O_WRONLY | O_CREAT}};
    for (const auto& way : ways) {
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO there from blocking the
        // open. The result reads, for example, "folder 0, lock for reading 13, lock for writing
        // 13" when the folder locks and both opens fail with EACCES.
        const int fd =
            ::open((folder + "/.lock").c_str(), way.flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        said += std::string(", ") + way.name + " " +
                std::to_string(fd < 0 ? errno : (::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : errno));
    }
    return said; // what it opened stays open: the helper holds it
}

class RegistryTest : public ::testing::Test {
protected:
    // The key is named after the suite and the test, for example
    // RegistryTest.ValuesFileHasTheDocumentedBytes. Tests that look at the store's folders spell
    // it lower-cased, registrytest.valuesfilehasthedocumentedbytes. Leftovers of an earlier run
    // are deleted before the key is made again, persistent (options 0).
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = L"Software\\TessarilTest\\" + Platform::fromUtf8(info->test_suite_name()) + L"." +
                 Platform::fromUtf8(info->name());
        SHDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &m_key, nullptr),
                  0);
    }
    // The handle is closed first, so the test no longer holds the key that the delete removes;
    // every subkey the test left behind goes with it.
    void TearDown() override {
        RegCloseKey(m_key);
        SHDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str());
    }

    // Returns the handle even after a failed create, having recorded the failure together with the
    // path in UTF-8.
    HKEY create(HKEY parent, const std::wstring& sub, REGSAM access = KEY_ALL_ACCESS, DWORD options = 0) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, sub.c_str(), 0, nullptr, options, access, nullptr, &key, nullptr),
                  0)
            << Platform::toUtf8(sub);
        return key;
    }
    // key is cleared first, so after a failure it holds only what the call left there, and tests
    // can check that it stayed null.
    LSTATUS open(HKEY parent, const std::wstring& sub, REGSAM access, HKEY& key) {
        key = nullptr;
        return RegOpenKeyExW(parent, sub.c_str(), 0, access, &key);
    }
    // Lists subkeys by index until a non-zero code, which must be ERROR_NO_MORE_ITEMS. size comes
    // back as the name's length without its NUL, so each name is built from exactly that many
    // characters. The order is the store's own.
    std::vector<std::wstring> subkeys(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD size = 256;
            LSTATUS rc = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
            if (rc != 0) {
                EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, size);
        }
    }

    std::wstring m_path;
    HKEY m_key = nullptr;
};

// Writes every case first and reads them back only after all writes, so each value must survive
// the later writes to the same key. Data that does not fit its type must also come back byte for
// byte: without NUL, odd-length, empty, or of an unknown type number.
TEST_F(RegistryTest, ValuesOfEveryTypeComeBackUnchanged) {
    struct Case {
        const char* name;
        const wchar_t* valueName;
        DWORD type;
        std::string data;
    };
    const Case cases[] = {
        {"string", L"Text", REG_SZ, utf16(L"hello world")},
        {"expandable string", L"Path", REG_EXPAND_SZ, utf16(L"%ProgramData%\\x")},
        {"multi string", L"List", REG_MULTI_SZ, utf16(L"a") + utf16(L"bc") + std::string(2, '\0')},
        {"string without its NUL", L"Bare", REG_SZ, Platform::toUtf16Le(L"abc")},
        {"odd byte count", L"Odd", REG_SZ, std::string("abc", 3)},
        {"dword", L"Count", REG_DWORD, std::string("\x2a\x00\x00\x00", 4)},
        {"qword", L"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"binary with NULs", L"Blob", REG_BINARY, std::string("\x00\xff\x00\x10", 4)},
        {"empty binary", L"Empty", REG_BINARY, std::string()},
        {"unknown type number", L"Odd type", 0x12345u, std::string("xyz")},
        {"default value", L"", REG_SZ, utf16(L"default")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = bytesOf(c.data);
        ASSERT_EQ(RegSetValueExW(m_key, c.valueName, 0, c.type, data.data(), static_cast<DWORD>(data.size())),
                  0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0;
        DWORD size = 0;
        // Null data asks for the type and size only; the size must equal the number of bytes
        // written.
        ASSERT_EQ(RegQueryValueExW(m_key, c.valueName, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.data.size());
        // The buffer is one byte larger than needed and filled with 0xEE; only the first size
        // bytes are compared.
        std::vector<BYTE> out(size + 1, 0xEE);
        ASSERT_EQ(RegQueryValueExW(m_key, c.valueName, nullptr, &type, out.data(), &size), 0);
        EXPECT_EQ(std::string(out.begin(), out.begin() + size), c.data);
    }
    // The null name is the default value.
    DWORD size = 0;
    // Type and data may both be null when only the size is wanted. utf16(L"default") is 16 bytes:
    // seven characters and the NUL, two bytes each.
    EXPECT_EQ(RegQueryValueExW(m_key, nullptr, nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, utf16(L"default").size());
}

// Each case sets up the pointers for one call. A reserved pointer, data without a size, too small
// a buffer and bad handles must each give the listed code, and size, where passed, must read as
// listed afterwards.
TEST_F(RegistryTest, QueryValueGivesTheExactCodes) {
    const DWORD value = 7;
    ASSERT_EQ(RegSetValueExW(m_key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    HKEY closed = create(m_key, L"Closed");
    ASSERT_EQ(RegCloseKey(closed), 0);

    struct Case {
        const char* name;
        HKEY key;
        const wchar_t* valueName;
        bool reserved;
        bool withData;
        DWORD bufferSize;
        bool withSize;
        LSTATUS expected;
        DWORD expectedSize;
    };
    const Case cases[] = {
        {"value present", m_key, L"Number", false, true, 4, true, 0, 4},
        {"case-blind name", m_key, L"NUMBER", false, true, 4, true, 0, 4},
        {"size only", m_key, L"Number", false, false, 0, true, 0, 4},
        {"existence only", m_key, L"Number", false, false, 0, false, 0, 0},
        {"buffer too small", m_key, L"Number", false, true, 3, true, ERROR_MORE_DATA, 4},
        {"missing value", m_key, L"Nothing", false, true, 4, true, ERROR_FILE_NOT_FOUND, 4},
        {"data without a size", m_key, L"Number", false, true, 4, false, ERROR_INVALID_PARAMETER, 0},
        {"reserved pointer", m_key, L"Number", true, true, 4, true, ERROR_INVALID_PARAMETER, 4},
        {"closed handle", closed, L"Number", false, true, 4, true, ERROR_INVALID_HANDLE, 4},
        {"made-up handle", reinterpret_cast<HKEY>(static_cast<intptr_t>(0x7770)), L"Number", false, true, 4,
         true, ERROR_INVALID_HANDLE, 4},
        {"null handle", nullptr, L"Number", false, true, 4, true, ERROR_INVALID_HANDLE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE data[8] = {};
        // size starts at the case's buffer size. A call that fails early must leave it alone, for
        // example 4 for a missing value, while a buffer of 3 must come back as the 4 needed.
        DWORD size = c.bufferSize;
        DWORD reserved = 0;
        // Cleared so a stale error cannot match; the call must set the last error to its own
        // result, 0 included.
        SetLastError(0);
        EXPECT_EQ(RegQueryValueExW(c.key, c.valueName, c.reserved ? &reserved : nullptr, nullptr,
                                   c.withData ? data : nullptr, c.withSize ? &size : nullptr),
                  c.expected);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expected));
        if (c.withSize) {
            EXPECT_EQ(size, c.expectedSize);
        }
    }
    // Null data with a non-zero size is refused.
    EXPECT_EQ(RegSetValueExW(m_key, L"X", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // The handle was closed above, so a second close reports ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
}

// Narrow entry points take UTF-8 names and fold case as the wide ones do. They store REG_SZ data
// as given, without conversion: the bytes read back through the wide call equal the narrow bytes
// written.
TEST_F(RegistryTest, NarrowEntriesTakeUtf8NamesAndMoveDataUnchanged) {
    const std::string data = "\xC3\xA4 raw bytes";
    // The literal is split after an escape that a letter follows, because a following hex digit
    // such as e would otherwise continue the escape.
    ASSERT_EQ(RegSetValueExA(m_key,
                             "Gr\xC3\x96\xC3\x9F"
                             "e",
                             0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              0);
    BYTE out[64] = {};
    DWORD size = sizeof(out);
    DWORD type = 0;
    // Ö folds to ö, so the wide name in another case finds the same value.
    ASSERT_EQ(RegQueryValueExW(m_key, L"gr\u00f6\u00dfE", nullptr, &type, out, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), data);
    size = sizeof(out);
    ASSERT_EQ(RegQueryValueExA(m_key,
                               "GR\xC3\x96\xC3\x9F"
                               "E",
                               nullptr, nullptr, out, &size),
              0);
    EXPECT_EQ(size, data.size());

    RegCloseKey(create(m_key, L"Gr\u00f6\u00dfer Schl\u00fcssel"));
    HKEY narrow = nullptr;
    ASSERT_EQ(RegOpenKeyExA(m_key,
                            "GR\xC3\x96\xC3\x9F"
                            "ER Schl\xC3\xBCssel",
                            0, KEY_READ, &narrow),
              0);
    RegCloseKey(narrow);
    // A missing key gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegOpenKeyExA(m_key, "Missing", 0, KEY_READ, &narrow), ERROR_FILE_NOT_FOUND);
    // With a null out-pointer, even an existing key gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegOpenKeyExA(m_key,
                            "Gr\xC3\xB6\xC3\x9F"
                            "er Schl\xC3\xBCssel",
                            0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
}

// Creating MixedCase\Inner makes both levels. Any spelling that differs only in case opens the
// key, a trailing separator is accepted, and / and % are ordinary name characters.
TEST_F(RegistryTest, KeyNamesAreCaseBlindAndKeepTheirCase) {
    RegCloseKey(create(m_key, L"MixedCase\\Inner"));
    RegCloseKey(create(m_key, L"with/slash and %percent"));
    RegCloseKey(create(m_key, L".dotted"));
    struct Case {
        const char* name;
        const wchar_t* spelling;
    };
    const Case cases[] = {
        {"as created", L"MixedCase\\Inner"},
        {"lower", L"mixedcase\\inner"},
        {"upper", L"MIXEDCASE\\INNER"},
        {"trailing separator", L"mixedCASE\\Inner\\"},
        {"slash is part of a name", L"WITH/SLASH AND %PERCENT"},
        {"leading dot", L".Dotted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        EXPECT_EQ(open(m_key, c.spelling, KEY_READ, key), 0);
        RegCloseKey(key);
    }
    // The listing keeps each name as first created, not as later spelled.
    EXPECT_EQ(subkeys(m_key),
              (std::vector<std::wstring>{L".dotted", L"MixedCase", L"with/slash and %percent"}));

    // Creating under another spelling opens the existing key.
    HKEY again = nullptr;
    DWORD disposition = 0;
    // Asked for by another spelling, the create reports REG_OPENED_EXISTING_KEY, and the handle
    // sees the Inner subkey made earlier.
    ASSERT_EQ(RegCreateKeyExW(m_key, L"MIXEDCASE", 0, nullptr, 0, KEY_READ, nullptr, &again, &disposition),
              0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(subkeys(again), std::vector<std::wstring>{L"Inner"});
    RegCloseKey(again);

    struct BadCase {
        const char* name;
        std::wstring path;
        LSTATUS expected;
    };
    // A doubled separator, a leading separator and a 256-character name are malformed, so names
    // stop at 255 characters. Each failure must leave the out handle null.
    const BadCase bad[] = {
        {"missing", L"Nope", ERROR_FILE_NOT_FOUND},
        {"empty component", L"MixedCase\\\\Inner", ERROR_INVALID_PARAMETER},
        {"leading separator", L"\\MixedCase", ERROR_INVALID_PARAMETER},
        {"256 characters", std::wstring(256, L'k'), ERROR_INVALID_PARAMETER},
    };
    for (const BadCase& c : bad) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        EXPECT_EQ(open(m_key, c.path, KEY_READ, key), c.expected);
        EXPECT_EQ(key, nullptr);
    }
}

// Two subkeys and two values. Names are read into an 8-character buffer whose size goes in as a
// capacity and comes back as the name's length.
TEST_F(RegistryTest, EnumerationEndsWith259AndReportsSizes) {
    RegCloseKey(create(m_key, L"Alpha"));
    RegCloseKey(create(m_key, L"beta"));
    const DWORD one = 1;
    RegSetValueExW(m_key, L"First", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegSetValueExW(m_key, L"Second", 0, REG_BINARY, reinterpret_cast<const BYTE*>("abcdef"), 6);

    wchar_t name[8];
    DWORD size = 8;
    FILETIME written{};
    ASSERT_EQ(RegEnumKeyExW(m_key, 0, name, &size, nullptr, nullptr, nullptr, &written), 0);
    EXPECT_EQ(std::wstring(name, size), L"Alpha");
    // A real timestamp in FILETIME units has a non-zero high half, so zero here would mean the
    // time was not filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);
    size = 8;
    // Index 2 is past the two subkeys: ERROR_NO_MORE_ITEMS, the 259 of the test's name.
    EXPECT_EQ(RegEnumKeyExW(m_key, 2, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    size = 5; // "Alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExW(m_key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD type = 0;
    BYTE data[16];
    DWORD dataSize = sizeof(data);
    size = 8;
    // Index 1 is Second in the store's value order.
    ASSERT_EQ(RegEnumValueW(m_key, 1, name, &size, nullptr, &type, data, &dataSize), 0);
    EXPECT_EQ(std::wstring(name, size), L"Second");
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(dataSize, 6u);
    // A 2-byte buffer for 6 bytes of data gives ERROR_MORE_DATA, with dataSize set to the 6
    // needed.
    dataSize = 2;
    size = 8;
    EXPECT_EQ(RegEnumValueW(m_key, 1, name, &size, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 6u);
    size = 8;
    EXPECT_EQ(RegEnumValueW(m_key, 2, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    DWORD keys = 0, maxKey = 0, values = 0, maxName = 0, maxData = 0, security = 0;
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &keys, &maxKey, nullptr, &values, &maxName,
                               &maxData, &security, nullptr),
              0);
    // The maxima are the longest entries: subkey Alpha with 5 characters over beta's 4, value name
    // Second with 6 over First's 5, and 6 data bytes of abcdef over the dword's 4. The security
    // size is one REGISTRY_KEY_SECURITY.
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(maxKey, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 6u);
    EXPECT_EQ(security, sizeof(REGISTRY_KEY_SECURITY));
}

// Opens the test's key read-only. Every write through this handle, narrow or wide, must be refused
// with ERROR_ACCESS_DENIED.
TEST_F(RegistryTest, ReadHandleRefusesEveryWrite) {
    HKEY readOnly = nullptr;
    ASSERT_EQ(open(HKEY_CURRENT_USER, m_path, KEY_READ, readOnly), 0);
    const DWORD one = 1;
    HKEY sub = nullptr;
    REGISTRY_KEY_SECURITY security{REGISTRY_KEY_SECURITY_MAGIC, REGISTRY_KEY_SECURITY_VERSION, 0, 0, 0700};
    struct Case {
        const char* name;
        std::function<LSTATUS()> call;
    };
    const Case cases[] = {
        {"set value",
         [&] {
             return RegSetValueExW(readOnly, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
         }},
        {"set value (narrow)",
         [&] { return RegSetValueExA(readOnly, "A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4); }},
        {"delete value", [&] { return RegDeleteValueW(readOnly, L"A"); }},
        {"create subkey",
         [&] { return RegCreateKeyExW(readOnly, L"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr); }},
        {"set security", [&] { return RegSetKeySecurity(readOnly, DACL_SECURITY_INFORMATION, &security); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ERROR_ACCESS_DENIED);
    }
    DWORD type = 0;
    // Value A is still missing, so none of the refused calls wrote anything.
    EXPECT_EQ(RegQueryValueExW(readOnly, L"A", nullptr, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(readOnly);
}

// Keys made in the 32-bit view of HKLM\SOFTWARE live below SOFTWARE\WOW6432Node. HKLM is not
// covered by SetUp, so the test clears its own key first.
TEST_F(RegistryTest, ThirtyTwoBitViewLivesUnderWow6432Node) {
    const std::wstring path = L"SOFTWARE\\TessarilTest\\View";
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\TessarilTest");
    HKEY key = create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    // Folder names are the key names in lower case.
    EXPECT_TRUE(isDirectory(hklmFolder() + "/software/wow6432node/tessariltest/view"));

    struct Case {
        const char* name;
        std::wstring path;
        REGSAM view;
        LSTATUS expected;
    };
    // Through the redirected path, the key is found only in the 32-bit view. The literal
    // WOW6432Node path reaches it in any view, without being redirected a second time.
    const Case cases[] = {
        {"32-bit view", path, KEY_WOW64_32KEY, 0},
        {"64-bit view", path, KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND},
        {"default view", path, 0, ERROR_FILE_NOT_FOUND},
        {"literal path", L"Software\\Wow6432Node\\TessarilTest\\View", 0, 0},
        {"literal path in the 32-bit view", L"Software\\Wow6432Node\\TessarilTest\\View", KEY_WOW64_32KEY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(HKEY_LOCAL_MACHINE, c.path, KEY_READ | c.view, key), c.expected);
        RegCloseKey(key);
    }
    // Relative to SOFTWARE opened plainly, the view still applies.
    HKEY software = nullptr;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, L"Software", KEY_READ, software), 0);
    // The view flag still applies to a path opened relative to a SOFTWARE handle that was opened
    // without it.
    EXPECT_EQ(open(software, L"TessarilTest\\View", KEY_READ | KEY_WOW64_32KEY, key), 0);
    RegCloseKey(key);
    RegCloseKey(software);

    // Deletion honours the view too: the 64-bit view finds nothing, and the 32-bit one deletes the
    // key and its folder.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_32KEY, 0), 0);
    EXPECT_FALSE(isDirectory(hklmFolder() + "/software/wow6432node/tessariltest/view"));
}

// A volatile key below a persistent one is stored under the runtime folder of the caller's uid, at
// the same lower-cased path.
TEST_F(RegistryTest, VolatileKeysLiveInTheRuntimeFolder) {
    HKEY persistent = create(m_key, L"Persistent");
    HKEY vol = create(persistent, L"Volatile", KEY_ALL_ACCESS, REG_OPTION_VOLATILE);
    ASSERT_NE(vol, nullptr);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(vol, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);

    const std::string runtime =
        Testing::rootFolder() + "/run/tessaril/registry/HKCU-" + std::to_string(::geteuid());
    const std::string folded =
        Platform::toUtf8(L"/software/tessariltest/registrytest.volatilekeysliveintheruntimefolder");
    EXPECT_TRUE(isDirectory(runtime + folded + "/persistent/volatile"));

    HKEY sub = nullptr;
    // A volatile key's children must be volatile: a persistent create is refused, and a volatile
    // one succeeds.
    EXPECT_EQ(RegCreateKeyExW(vol, L"Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(
        RegCreateKeyExW(vol, L"Child", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, &sub, nullptr), 0);
    RegCloseKey(sub);

    // The persistent parent lists its volatile subkey and cannot be deleted around it.
    EXPECT_EQ(subkeys(persistent), std::vector<std::wstring>{L"Volatile"});
    // The same code that a persistent key with subkeys gets in the deletion test further down.
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Persistent"), ERROR_ACCESS_DENIED);
    HKEY reopened = nullptr;
    // Lookup ignores case across the persistent-to-volatile step, and for value names too.
    ASSERT_EQ(open(m_key, L"persistent\\VOLATILE", KEY_READ, reopened), 0);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(reopened, L"v", nullptr, nullptr, nullptr, &size), 0);
    RegCloseKey(reopened);

    // SHDeleteKeyW deletes recursively, the volatile part and its runtime folder included; vol's
    // handle is closed only afterwards.
    EXPECT_EQ(SHDeleteKeyW(m_key, L"Persistent"), 0u);
    EXPECT_FALSE(isDirectory(runtime + folded + "/persistent/volatile"));
    RegCloseKey(vol);
    RegCloseKey(persistent);
}

// Deletes the key through another spelling and makes a new key of the same name. Every call
// through the old handle must then give ERROR_KEY_DELETED (1018), while closing it still succeeds.
TEST_F(RegistryTest, DeletedKeyFailsOnOpenHandlesWith1018) {
    HKEY victim = create(m_key, L"Victim");
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(victim, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    ASSERT_EQ(RegDeleteKeyW(m_key, L"VICTIM"), 0);
    // A new key of the same name is another key: the old handle stays dead.
    RegCloseKey(create(m_key, L"Victim"));

    wchar_t name[16];
    DWORD nameSize = 16;
    DWORD size = 4;
    BYTE data[4];
    HKEY sub = nullptr;
    struct Case {
        const char* name;
        std::function<LSTATUS()> call;
    };
    const Case cases[] = {
        {"query", [&] { return RegQueryValueExW(victim, L"A", nullptr, nullptr, data, &size); }},
        {"set", [&] { return RegSetValueExW(victim, L"A", 0, REG_DWORD, data, 4); }},
        {"delete value", [&] { return RegDeleteValueW(victim, L"A"); }},
        {"enumerate",
         [&] { return RegEnumKeyExW(victim, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr); }},
        {"create subkey",
         [&] { return RegCreateKeyExW(victim, L"S", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr); }},
        {"open subkey", [&] { return RegOpenKeyExW(victim, L"S", 0, KEY_READ, &sub); }},
        {"query info",
         [&] {
             return RegQueryInfoKeyW(victim, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ERROR_KEY_DELETED);
    }
    EXPECT_EQ(RegCloseKey(victim), 0);
}

// RegDeleteKeyW refuses a key with subkeys with ERROR_ACCESS_DENIED, and an empty name on a
// predefined root the same way. A null name is a parameter error, and a second delete finds
// nothing.
TEST_F(RegistryTest, DeletionRulesFollowWindows) {
    RegCloseKey(create(m_key, L"Tree\\Level1\\Level2\\Level3"));
    RegCloseKey(create(m_key, L"Tree\\Other"));
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Tree"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Tree\\Other"), 0);
    EXPECT_EQ(RegDeleteKeyW(m_key, L"Tree\\Other"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(m_key, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);

    // Tree still exists, holding Level1, so this create opens it.
    HKEY tree = create(m_key, L"Tree");
    const DWORD one = 1;
    RegSetValueExW(tree, L"Kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    // RegDeleteTreeW without a subkey empties the key and keeps it.
    ASSERT_EQ(RegDeleteTreeW(tree, nullptr), 0);
    EXPECT_TRUE(subkeys(tree).empty());
    EXPECT_EQ(RegQueryValueExW(tree, L"Kept", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(create(tree, L"A\\B"));
    // With a subkey name, the tree goes as a whole, the key included; the earlier handle on it now
    // answers ERROR_KEY_DELETED.
    ASSERT_EQ(RegDeleteTreeW(m_key, L"Tree"), 0);
    HKEY gone = nullptr;
    EXPECT_EQ(open(m_key, L"Tree", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(tree, L"Kept", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    RegCloseKey(tree);

    // SHDeleteKeyW with an empty subkey deletes the handle's own key.
    HKEY self = create(m_key, L"Self\\Child");
    HKEY parent = nullptr;
    ASSERT_EQ(open(m_key, L"Self", KEY_ALL_ACCESS, parent), 0);
    // parent is Self, which still has Child open through self. The empty name deletes Self and its
    // subtree all the same.
    EXPECT_EQ(SHDeleteKeyW(parent, L""), 0u);
    EXPECT_EQ(open(m_key, L"Self", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
    RegCloseKey(parent);
    RegCloseKey(self);
}

// Checks the exact bytes of the key's .values and .key files after one write. The literals state
// their lengths, 32 and 28, because they contain NUL bytes that would otherwise end them, and they
// are split wherever a letter follows a hex escape.
TEST_F(RegistryTest, ValuesFileHasTheDocumentedBytes) {
    const DWORD value = 0x01020304;
    HKEY key = create(m_key, L"Layout");
    ASSERT_EQ(RegSetValueExW(key, L"Ab", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    const std::string folder = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                               "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                               "registrytest.valuesfilehasthedocumentedbytes/layout";
    const std::string expected("TRGV\x01\x00\x00\x00\x01\x00\x00\x00"
                               "\x04\x00\x00\x00\x04\x00\x00\x00\x04\x00\x00\x00"
                               "A\x00"
                               "b\x00"
                               "\x04\x03\x02\x01",
                               32);
    // The files already hold these bytes before the RegFlushKey below, so the set itself writes
    // them to disk.
    EXPECT_EQ(readAll(folder + "/.values"), expected);
    EXPECT_EQ(readAll(folder + "/.key"), std::string("TRGK\x01\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00"
                                                     "L\x00"
                                                     "a\x00"
                                                     "y\x00"
                                                     "o\x00"
                                                     "u\x00"
                                                     "t\x00",
                                                     28));
    RegFlushKey(key);
    RegCloseKey(key);
}

// Cuts the last byte off the key's .values file behind the store's back. Reads and writes of the
// key must then both report ERROR_BADDB.
TEST_F(RegistryTest, DamagedValuesFileReadsAsCorrupt) {
    HKEY key = create(m_key, L"Damaged");
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    const std::string file = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                             "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                             "registrytest.damagedvaluesfilereadsascorrupt/damaged/.values";
    std::string bytes = readAll(file);
    ASSERT_FALSE(bytes.empty());
    // The ofstream is a temporary that closes at the end of the statement, so the shorter file is
    // on disk before the query.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
    DWORD size = 4;
    BYTE out[4];
    EXPECT_EQ(RegQueryValueExW(key, L"A", nullptr, nullptr, out, &size), ERROR_BADDB);
    // A write fails too, instead of replacing the damaged file.
    EXPECT_EQ(RegSetValueExW(key, L"B", 0, REG_DWORD, out, 4), ERROR_BADDB);
    RegCloseKey(key);
}

// A FIFO where a store file belongs reads as a damaged key at once: no call
// waits for a writer to open it, and a key whose record is one is left out
// of the listing. Each call runs in a child, so one that blocks ends with
// the deadline, not the test.
TEST_F(RegistryTest, FifosWhereStoreFilesBelongReadAsCorruptWithoutBlocking) {
    const std::string base = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                             "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                             "registrytest.fifoswherestorefilesbelongreadascorruptwithoutblocking";
    const DWORD one = 1;
    HKEY values = create(m_key, L"Values");
    ASSERT_EQ(RegSetValueExW(values, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    RegCloseKey(create(m_key, L"Record"));
    const std::string valuesFile = base + "/values/.values";
    const std::string recordFile = base + "/record/.key";
    const std::string record = readAll(recordFile);
    ASSERT_FALSE(record.empty());
    // Replaces Values' .values file and Record's .key file with FIFOs of the same names; the
    // record's bytes were saved first so they can be put back.
    for (const std::string& file : {valuesFile, recordFile}) {
        ASSERT_EQ(::unlink(file.c_str()), 0);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    REGISTRY_KEY_SECURITY security{};
    DWORD securitySize = sizeof security;
    ASSERT_EQ(RegGetKeySecurity(values, DACL_SECURITY_INFORMATION, &security, &securitySize), 0);

    struct Case {
        const char* name;
        std::function<LSTATUS()> call;
        LSTATUS expected;
    };
    const Case cases[] = {
        {"query a value",
         [&] {
             DWORD data = 0;
             DWORD size = sizeof data;
             return RegQueryValueExW(values, L"A", nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
         },
         ERROR_BADDB},
        {"enumerate the values",
         [&] {
             wchar_t name[16];
             DWORD chars = 16;
             return RegEnumValueW(values, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_BADDB},
        {"set a value",
         [&] { return RegSetValueExW(values, L"B", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4); },
         ERROR_BADDB},
        {"flush the key", [&] { return RegFlushKey(values); }, ERROR_BADDB},
        {"set the key's security",
         [&] { return RegSetKeySecurity(values, DACL_SECURITY_INFORMATION, &security); }, ERROR_BADDB},
        {"open the key whose record is a FIFO",
         [&] {
             HKEY key = nullptr;
             return open(m_key, L"Record", KEY_READ, key);
         },
         ERROR_BADDB},
        {"list the subkeys",
         [&] {
             // Succeeds only when the listing is exactly Values: Record left out, and the
             // enumeration itself not failing.
             return subkeys(m_key) == std::vector<std::wstring>{L"Values"} ? ERROR_SUCCESS
                                                                           : ERROR_GEN_FAILURE;
         },
         ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // An exit status carries only the low eight bits of the code, so both sides compare that
        // byte.
        if (child == 0) {
            ::_exit(static_cast<int>(c.call()) & 0xFF);
        }
        int status = 0;
        const bool ended = Testing::waitForExit(child, status, std::chrono::seconds(10));
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the call waited for a writer of the FIFO";
        // A child that did not end within 10 seconds was killed and fails both checks.
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == (c.expected & 0xFF))
            << WEXITSTATUS(status);
    }
    RegCloseKey(values);
    // Removes both FIFOs and writes the saved record back, so Record reads as a key again; the
    // values file is simply gone.
    for (const std::string& file : {valuesFile, recordFile}) {
        ::unlink(file.c_str());
    }
    std::ofstream(recordFile, std::ios::binary) << record;
}

// Writes each case's record over a fresh key's own record and opens the key. The record with the
// even name length opens, while those with odd lengths read as corrupt. The original record is
// written back after each case.
TEST_F(RegistryTest, KeyRecordWithAnOddNameLengthReadsAsCorrupt) {
    const std::string base = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                             "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                             "registrytest.keyrecordwithanoddnamelengthreadsascorrupt";
    struct Case {
        const char* key;
        std::string record; // the ".key" file written over the key's own
        LSTATUS expected;
    };
    // The twelve bytes shared by all three records; the cases differ only in what follows them.
    const std::string header("TRGK\x01\x00\x00\x00\x00\x00\x00\x00", 12);
    const Case cases[] = {
        {"ab",
         header + std::string("\x04\x00\x00\x00"
                              "A\x00"
                              "B\x00",
                              8),
         ERROR_SUCCESS},
        {"cd",
         header + std::string("\x03\x00\x00\x00"
                              "c\x00"
                              "d",
                              7),
         ERROR_BADDB},
        {"e",
         header + std::string("\x01\x00\x00\x00"
                              "e",
                              5),
         ERROR_BADDB},
    };
    for (const Case& c : cases) {
        RegCloseKey(create(m_key, Platform::fromUtf8(c.key)));
        const std::string record = base + "/" + c.key + "/.key";
        const std::string original = readAll(record);
        std::ofstream(record, std::ios::binary | std::ios::trunc) << c.record;
        HKEY key = nullptr;
        EXPECT_EQ(open(m_key, Platform::fromUtf8(c.key), KEY_READ, key), c.expected) << c.key;
        if (key != nullptr) {
            RegCloseKey(key);
        }
        std::ofstream(record, std::ios::binary | std::ios::trunc) << original;
    }
}

// Rewrites the record of Parent\ab so that it names a different key than its folder does.
// RegDeleteTreeW on Parent must then stop with ERROR_BADDB.
TEST_F(RegistryTest, DeletingATreeWhoseSubkeyRecordNamesAnotherFolderFailsInsteadOfLooping) {
    const std::string base =
        Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
        "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
        "registrytest.deletingatreewhosesubkeyrecordnamesanotherfolderfailsinsteadoflooping";
    RegCloseKey(create(m_key, L"Parent\\ab"));
    const std::string record = base + "/parent/ab/.key";
    const std::string original = readAll(record);
    ASSERT_FALSE(original.empty());
    std::ofstream(record, std::ios::binary | std::ios::trunc)
        << std::string("TRGK\x01\x00\x00\x00\x00\x00\x00\x00", 12)
        << std::string("\x04\x00\x00\x00"
                       "X\x00"
                       "Y\x00",
                       8);
    // In a child, so a delete that loops ends with the deadline, not the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(RegDeleteTreeW(m_key, L"Parent") == ERROR_BADDB ? 0 : 1);
    }
    int status = 0;
    const bool ended = Testing::waitForExit(child, status, std::chrono::seconds(20));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the delete went on for ever";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Restores the record so the tree can be read and deleted again.
    std::ofstream(record, std::ios::binary | std::ios::trunc) << original;
}

// A delete cut short after its first step (the record unlinked, the process
// killed) leaves the key's folder with its values file; a key made again by
// that name is a new key and starts without the deleted key's values.
TEST_F(RegistryTest, KeyMadeAgainWhereADeleteWasCutShortStartsWithoutValues) {
    const std::string base = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                             "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                             "registrytest.keymadeagainwhereadeletewascutshortstartswithoutvalues";
    HKEY old = create(m_key, L"Reborn");
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(old, L"Old", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    RegCloseKey(old);
    // Removing the record is the delete's first step, done by hand here; the folder and its values
    // file stay.
    ASSERT_EQ(::unlink((base + "/reborn/.key").c_str()), 0);
    HKEY key = nullptr;
    ASSERT_EQ(open(m_key, L"Reborn", KEY_READ, key), ERROR_FILE_NOT_FOUND);

    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(m_key, L"Reborn", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              0);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(RegQueryValueExW(key, L"Old", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // Starts at 99, so a call that leaves it unset cannot pass as 0.
    DWORD values = 99;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(values, 0u);
    RegCloseKey(key);
}

// Makes link a symbolic link to target's folder inside the store. Opening it as a key is refused,
// and the listing leaves it out.
TEST_F(RegistryTest, StoreNeverFollowsSymbolicLinks) {
    RegCloseKey(create(m_key, L"Target"));
    const std::string base = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                             "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                             "registrytest.storeneverfollowssymboliclinks";
    ASSERT_EQ(::symlink((base + "/target").c_str(), (base + "/link").c_str()), 0);
    HKEY key = nullptr;
    EXPECT_EQ(open(m_key, L"Link", KEY_READ, key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(subkeys(m_key), std::vector<std::wstring>{L"Target"});
    ::unlink((base + "/link").c_str());
}

// Security is a fixed-size REGISTRY_KEY_SECURITY. A size query with a null buffer gives
// ERROR_INSUFFICIENT_BUFFER and the size, a null size is a parameter error, and a new key belongs
// to the caller with mode 0700.
TEST_F(RegistryTest, KeySecurityIsOwnerGroupAndMode) {
    HKEY key = create(m_key, L"Secured");
    DWORD size = 0;
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, sizeof(REGISTRY_KEY_SECURITY));
    EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    REGISTRY_KEY_SECURITY security{};
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &security, &size), 0);
    EXPECT_EQ(security.owner, ::geteuid());
    EXPECT_EQ(security.mode, 0700u);

    security.mode = 0750;
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &security), 0);
    REGISTRY_KEY_SECURITY after{};
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &after, &size), 0);
    EXPECT_EQ(after.mode, 0750u);
    // New subkeys take the mode of the key they are made in.
    HKEY child = create(key, L"Child");
    ASSERT_EQ(RegGetKeySecurity(child, DACL_SECURITY_INFORMATION, &after, &size), 0);
    EXPECT_EQ(after.mode, 0750u);

    // 0x1234 stands where REGISTRY_KEY_SECURITY_MAGIC goes, and such a structure is refused, as is
    // a null one.
    REGISTRY_KEY_SECURITY foreign{0x1234, 1, 0, 0, 0777};
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &foreign), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(child);
    RegCloseKey(key);
}

// The lock file opens for the key's owner, and for its group and others only
// where they may write the key's folder; each change of the key's security
// puts a fresh lock file in place.
TEST_F(RegistryTest, KeyLockOpensOnlyForThoseWhoMayWriteTheKey) {
    HKEY key = create(m_key, L"Shared");
    const std::string lock = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                             "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                             "registrytest.keylockopensonlyforthosewhomaywritethekey/shared/.lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A new key's lock file is a plain file owned by the key's owner, with mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    struct Case {
        mode_t folder;
        mode_t lock;
    };
    // Each folder mode and the lock mode it must give. Group and others get read and write on the
    // lock only where they may write the folder: 0775 gives 0660, 0757 gives 0606, and 0755 or
    // 0750 give 0600.
    const Case cases[] = {{0755, 0600}, {0775, 0660}, {0757, 0606}, {0777, 0666}, {0750, 0600}, {0700, 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "folder mode " << std::oct << c.folder);
        const ino_t before = st.st_ino;
        REGISTRY_KEY_SECURITY security{};
        DWORD size = sizeof security;
        ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &security, &size), 0);
        security.mode = c.folder;
        ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &security), 0);
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.lock);
        // A different inode shows that a new file was put in place, rather than the old file's
        // mode being changed.
        EXPECT_NE(st.st_ino, before);
        const DWORD one = 1;
        // The key still takes writes under each mode.
        EXPECT_EQ(RegSetValueExW(key, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    }
    RegCloseKey(key);
}

// HKEY_CLASSES_ROOT shows HKCU's Software\Classes over HKLM's. A value present in both reads as
// the user's, and one present only in the machine's still shows.
TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
    HKEY machine = create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TessarilTest.Merge");
    HKEY user = create(HKEY_CURRENT_USER, L"Software\\Classes\\TessarilTest.Merge");
    const std::string both = utf16(L"machine");
    const std::string mine = utf16(L"user");
    RegSetValueExW(machine, L"Both", 0, REG_SZ, reinterpret_cast<const BYTE*>(both.data()),
                   static_cast<DWORD>(both.size()));
    RegSetValueExW(machine, L"MachineOnly", 0, REG_SZ, reinterpret_cast<const BYTE*>(both.data()),
                   static_cast<DWORD>(both.size()));
    RegSetValueExW(user, L"Both", 0, REG_SZ, reinterpret_cast<const BYTE*>(mine.data()),
                   static_cast<DWORD>(mine.size()));

    HKEY merged = nullptr;
    ASSERT_EQ(open(HKEY_CLASSES_ROOT, L"TessarilTest.Merge", KEY_READ, merged), 0);
    BYTE data[64];
    DWORD size = sizeof(data);
    ASSERT_EQ(RegQueryValueExW(merged, L"Both", nullptr, nullptr, data, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), mine);
    size = sizeof(data);
    EXPECT_EQ(RegQueryValueExW(merged, L"MachineOnly", nullptr, nullptr, data, &size), 0);
    RegCloseKey(merged);

    // A new key under HKEY_CLASSES_ROOT is made in HKLM's classes.
    HKEY made = create(HKEY_CLASSES_ROOT, L"TessarilTest.New");
    HKEY check = nullptr;
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TessarilTest.New", KEY_READ, check), 0);
    RegCloseKey(check);
    RegCloseKey(made);
    RegCloseKey(machine);
    RegCloseKey(user);
    // These keys lie outside the test's key, so the test removes them itself.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TessarilTest.Merge");
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TessarilTest.New");
    SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Classes\\TessarilTest.Merge");
    // HKEY_USERS is not served: an open below it gives ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(open(HKEY_USERS, L"x", KEY_READ, check), ERROR_CALL_NOT_IMPLEMENTED);
}

// Two threads each write 40 distinct names through the one shared handle, and the key must end
// with all 80.
TEST_F(RegistryTest, ThreadsSharingOneHandleLoseNoValue) {
    constexpr int kPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::wstring name = std::to_wstring(t) + L"." + std::to_wstring(i);
                const DWORD value = static_cast<DWORD>(i);
                EXPECT_EQ(RegSetValueExW(m_key, name.c_str(), 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&value), 4),
                          0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(values, 2u * kPerThread);
}

// Same fixture under its own suite name, for the tests that fork.
class RegistryProcessTest : public RegistryTest {};

// Two forked writers each add 100 values to one machine key under distinct prefixes, while the
// parent keeps reading the key's info.
TEST_F(RegistryProcessTest, TwoWritersOfOneKeyLoseNoValue) {
    constexpr int kPerWriter = 100;
    HKEY shared = create(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Concurrent");
    // Empties the shared machine key of anything an earlier run left, keeping the key itself.
    RegDeleteTreeW(shared, nullptr);
    auto writer = [](const char* prefix) {
        // Runs in the child and returns 10 when the open fails, 11 when a set fails, and otherwise
        // 0.
        return [prefix]() -> int {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Concurrent", 0, KEY_SET_VALUE,
                              &key) != 0) {
                return 10;
            }
            for (int i = 0; i < kPerWriter; ++i) {
                const std::string name = prefix + std::to_string(i);
                const DWORD value = static_cast<DWORD>(i);
                if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   4) != 0) {
                    return 11;
                }
            }
            return 0;
        };
    };
    std::vector<pid_t> pids;
    for (const char* prefix : {"a", "b"}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(writer(prefix)());
        }
        pids.push_back(pid);
    }
    // Meanwhile the file is never seen torn: every read parses.
    int reads = 0;
    bool running = true;
    while (running) {
        DWORD values = 0;
        ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                   nullptr, nullptr, nullptr, nullptr),
                  0);
        ++reads;
        // Stops once all 200 values are seen, or after a million reads if the count never gets
        // there.
        running = values < 2 * kPerWriter && reads < 1000000;
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_TRUE(Testing::waitForExit(pid, status, std::chrono::seconds(120)));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every name must hold its own index.
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kPerWriter; ++i) {
            DWORD value = 0;
            DWORD size = 4;
            const std::string name = prefix + std::to_string(i);
            ASSERT_EQ(RegQueryValueExA(shared, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      0)
                << name;
            EXPECT_EQ(value, static_cast<DWORD>(i));
        }
    }
    RegCloseKey(shared);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Concurrent");
}

// A writer killed in the middle of a write leaves a .tmp.<pid>.<n> file, and the next write must
// remove it. The cases below pin which other leftovers that write removes and which it keeps.
TEST_F(RegistryProcessTest, TemporariesOfWritersThatNoLongerRunGoWithTheNextWrite) {
    const std::string folder = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                               "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                               "registryprocesstest.temporariesofwritersthatnolongerrungowiththenextwrite";
    // Names in the key's folder that begin with .tmp.<pid>., for example .tmp.1234. for pid 1234.
    auto temporariesOf = [&](pid_t pid) {
        const std::string prefix = ".tmp." + std::to_string(pid) + ".";
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (struct dirent* entry = ::readdir(dir)) {
                if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                    names.emplace_back(entry->d_name);
                }
            }
            ::closedir(dir);
        }
        return names;
    };

    // A writer killed with SIGKILL while it writes a large values file leaves
    // its temporary file (retried when the kill fell between two writes).
    pid_t killed = 0;
    for (int attempt = 0; attempt < 50 && killed == 0; ++attempt) {
        // The watch on new files in the folder is handed to pollUntil along with the check for the
        // writer's temporary.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // 4 MiB of data (1 << 22 bytes), so each write runs long enough for a kill to land
            // inside it.
            const std::string big(1 << 22, 'x');
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, KEY_SET_VALUE, &key) != 0) {
                ::_exit(10);
            }
            for (;;) {
                RegSetValueExW(key, L"Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                               static_cast<DWORD>(big.size()));
            }
        }
        const bool seen =
            Testing::pollUntil([&] { return !temporariesOf(pid).empty(); }, std::chrono::seconds(60), watch);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(Testing::waitForExit(pid, status, std::chrono::seconds(60)));
        ::close(watch);
        ASSERT_TRUE(seen);
        // Only a kill that left a temporary behind counts; otherwise the loop tries again.
        if (!temporariesOf(pid).empty()) {
            killed = pid;
        }
    }
    ASSERT_NE(killed, 0) << "no kill fell inside a write";

    // Other processes: one that still runs, one that has ended.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    // running blocks reading the pipe until the test closes the write end, then exits, so it stays
    // alive through the write below.
    const pid_t running = ::fork();
    if (running == 0) {
        ::close(hold[1]);
        char byte;
        ::_exit(static_cast<int>(::read(hold[0], &byte, 1)));
    }
    ::close(hold[0]);
    // ended exits at once and is reaped, so no process runs under its pid afterwards.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(ended, status));

    struct Case {
        std::string name;
        bool folder;  // a new key's folder (with its record) rather than a file
        bool longAgo; // last changed an hour ago rather than now
        bool removed;
    };
    // removed marks what the next write must delete: the hour-old file under the running pid and
    // the ended writer's folder. The other three must stay.
    const Case cases[] = {
        {".tmp." + std::to_string(running) + ".1", false, false, false}, // its writer may still write it
        {".tmp." + std::to_string(running) + ".2", false, true, true}, // older than the process with that pid
        {".tmp." + std::to_string(::getpid()) + ".999999", false, true, false}, // this process's own
        {".tmp." + std::to_string(ended) + ".3", true, true, true},
        {".tmp.unknown", false, true, false}, // no pid: not a temporary of this store's writers
    };
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        if (c.folder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            std::ofstream(path + "/.key", std::ios::binary) << "TRGK";
        } else {
            std::ofstream(path, std::ios::binary) << "left over";
        }
        if (c.longAgo) {
            struct timespec times[2];
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            // Sets both access and modification times an hour back, on the entry itself rather
            // than any link target.
            times[0].tv_sec -= 3600;
            times[1] = times[0];
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }

    const DWORD one = 1;
    // One ordinary write to the key triggers the clean-up.
    ASSERT_EQ(RegSetValueExW(m_key, L"Next", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    EXPECT_EQ(temporariesOf(killed), std::vector<std::string>{});
    for (const Case& c : cases) {
        struct stat st {};
        EXPECT_EQ(::lstat((folder + "/" + c.name).c_str(), &st) != 0, c.removed) << c.name;
    }
    ::close(hold[1]);
    // Closing hold's write end gave running end of file, so it exits.
    ASSERT_TRUE(Testing::waitForExit(running, status));
    for (const Case& c : cases) {
        ::unlink((folder + "/" + c.name).c_str());
    }
}

// A child deletes Shared by its full path. This process's earlier handle must then fail with
// ERROR_KEY_DELETED, so a deletion is seen across processes.
TEST_F(RegistryProcessTest, KeyDeletedByAnotherProcessFailsWith1018) {
    HKEY key = create(m_key, L"Shared");
    const std::wstring path = m_path + L"\\Shared";
    EXPECT_EQ(runChild([&] { return static_cast<int>(RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str())); }), 0);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_KEY_DELETED);
    RegCloseKey(key);
}

// A key created while another process is still deleting it (its record
// already gone, the folder not yet) is made: the create never fails with
// "not found" because that deleter took the creator's temporary file or the
// folder from under it. Here the deleter is this test, following the store's
// rules for a delete step by step, and it removes the creator's temporary
// as soon as it appears, as any deleter may.
TEST_F(RegistryProcessTest, KeyCreatedWhileAnotherProcessDeletesItIsMade) {
    const std::string folder = Testing::rootFolder() + "/home/" + std::to_string(::geteuid()) +
                               "/.local/share/tessaril/registry/HKCU/software/tessariltest/"
                               "registryprocesstest.keycreatedwhileanotherprocessdeletesitismade/doomed";
    RegCloseKey(create(m_key, L"Doomed"));
    // Takes the key's lock exclusively and removes its record, leaving the state a deleter is in
    // between its first steps.
    const int lock = ::open((folder + "/.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ASSERT_EQ(::unlink((folder + "/.key").c_str()), 0);
    // Non-blocking, so a read with no events queued returns -1, the loop below does not run, and
    // the check reports nothing yet.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);

    const pid_t creator = ::fork();
    if (creator == 0) {
        HKEY key = nullptr;
        const LSTATUS created =
            RegCreateKeyExW(m_key, L"Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        ::_exit(created == ERROR_SUCCESS ? 0 : 100 + static_cast<int>(created));
    }
    // The deleter's next steps: the temporaries in the folder, the lock, the
    // folder (which stays when the creator got its record in first).
    std::string temporary;
    const bool seen = Testing::pollUntil(
        [&] {
            // Aligned for inotify_event. Each record is the header plus its name length, and the
            // loop steps by that amount.
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n && temporary.empty();) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // Removes the creator's temporary the moment it appears, as a deleter clearing
                // temporaries would.
                if (event->len > 0 && std::strncmp(event->name, ".tmp.", 5) == 0) {
                    temporary = event->name;
                    ::unlink((folder + "/" + temporary).c_str());
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            return !temporary.empty();
        },
        std::chrono::seconds(20), watch);
    ::close(watch);
    ::unlink((folder + "/.lock").c_str());
    ::rmdir(folder.c_str());
    ::close(lock);
    // The rmdir above fails when the creator's record is already in the folder, and the lock is
    // released last. The creator must succeed whichever way the race went.
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(creator, status, std::chrono::seconds(20)));
    EXPECT_TRUE(seen) << "the creator made no temporary file in the folder";
    EXPECT_TRUE(WIFEXITED(status));
    // A failed create exits with 100 plus its code, for example 102 for ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100 + the create's code";
    HKEY key = nullptr;
    EXPECT_EQ(open(m_key, L"Doomed", KEY_READ, key), 0);
    RegCloseKey(key);
}

// Machine keys are readable by everyone but writable only by the administrator: the folder is 0755
// and the values file 0644.
TEST_F(RegistryProcessTest, OtherUsersReadMachineKeysButCannotWrite) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    HKEY machine = create(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Guarded");
    const DWORD seven = 7;
    ASSERT_EQ(RegSetValueExW(machine, L"Setting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4), 0);
    struct stat st {};
    ASSERT_EQ(::stat((hklmFolder() + "/software/tessariltest/guarded").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((hklmFolder() + "/software/tessariltest/guarded/.values").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Each check is one exit code of the helper: 0 all well, else the failing step.
    const int rc = runChild([] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return 1;
        }
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Guarded", 0, KEY_READ, &key) != 0) {
            return 2;
        }
        DWORD value = 0;
        DWORD size = 4;
        if (RegQueryValueExW(key, L"Setting", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
                0 ||
            value != 7) {
            return 3;
        }
        HKEY writer = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Guarded", 0, KEY_WRITE, &writer) !=
            ERROR_ACCESS_DENIED) {
            return 4;
        }
        // Writing a value straight into the predefined HKEY_LOCAL_MACHINE root is refused too.
        HKEY root = HKEY_LOCAL_MACHINE;
        if (RegSetValueExW(root, L"Planted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
            ERROR_ACCESS_DENIED) {
            return 5;
        }
        HKEY created = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Guarded\\Sub", 0, nullptr, 0,
                            KEY_READ, nullptr, &created, nullptr) != ERROR_ACCESS_DENIED) {
            return 6;
        }
        if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Guarded") != ERROR_ACCESS_DENIED) {
            return 7;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
    RegCloseKey(machine);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\TessarilTest\\Guarded");
}

// Another user holds a lock on a machine key's folder (any reader can) and
// tries to open the key's lock file: it cannot, and the administrator's
// writes to the key go through. The writes run in a child with a deadline,
// so a writer that waits for the other user fails the test instead of
// hanging it.
TEST_F(RegistryProcessTest, AnotherUserHoldingAMachineKeysFolderKeepsNoWriterWaiting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    const std::string volatileHklm = Testing::rootFolder() + "/run/tessaril/registry/HKLM";
    struct Case {
        const char* name;
        const wchar_t* key;
        std::string folder;
        DWORD options;
        bool withoutLockFile; // made by an older version: its first writer makes it
    };
    // Three keys: a persistent one, a volatile one under the runtime HKLM folder, and a persistent
    // one whose lock file is removed.
    const Case cases[] = {
        {"a machine key", L"Software\\TessarilTest\\Held", hklmFolder() + "/software/tessariltest/held", 0,
         false},
        {"a volatile machine key", L"Software\\TessarilTest\\HeldVolatile",
         volatileHklm + "/software/tessariltest/heldvolatile", REG_OPTION_VOLATILE, false},
        {"a machine key without a lock file yet", L"Software\\TessarilTest\\HeldOlder",
         hklmFolder() + "/software/tessariltest/heldolder", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, c.key);
        RegCloseKey(create(HKEY_LOCAL_MACHINE, c.key, KEY_ALL_ACCESS, c.options));
        const std::string lock = c.folder + "/.lock";
        struct stat st {};
        // A machine key's folder is 0755 whatever the kind of key.
        ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        if (c.withoutLockFile) {
            ::unlink(lock.c_str());
        }

        OtherUser other([&](OtherUser& self) { self.say(tryHolding(c.folder)); });
        // 13 is EACCES. The helper may lock the folder, but it can neither open the lock file nor,
        // where the file is missing, create it in a folder it cannot write.
        EXPECT_EQ(other.hear(), "folder 0, lock for reading 13, lock for writing 13");
        // The writes run while the helper still holds the folder lock and everything it opened.
        EXPECT_EQ(runChild([&] { return writeMachineKey(c.key, c.options); }, std::chrono::seconds(20)), 0);
        EXPECT_TRUE(other.finish());

        // Afterwards the lock file exists, mode 0600 and owned by the administrator, so in the
        // third case the write made it.
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, c.key), 0u);
    }
}

// A user who could write a machine key opened its lock file then; the
// administrator takes that access away. The old lock file is no longer the
// key's lock, so holding it keeps no writer waiting.
TEST_F(RegistryProcessTest, UserWhoseWriteAccessIsTakenKeepsNoHoldOnTheKey) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    const wchar_t* path = L"Software\\TessarilTest\\Revoked";
    const std::string lock = hklmFolder() + "/software/tessariltest/revoked/.lock";
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    HKEY key = create(HKEY_LOCAL_MACHINE, path);
    REGISTRY_KEY_SECURITY security{};
    DWORD size = sizeof security;
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &security, &size), 0);
    // Mode 0777 gives a 0666 lock file, as in KeyLockOpensOnlyForThoseWhoMayWriteTheKey, so the
    // helper can open it.
    security.mode = 0777;
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &security), 0);

    OtherUser other([&](OtherUser& self) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        self.say("opened " + std::to_string(fd < 0 ? errno : 0));
        self.waitForGo();
        self.say("locked " + std::to_string(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno));
    });
    ASSERT_EQ(other.hear(), "opened 0");
    // Taking write access away puts a fresh lock file in place, while the helper's descriptor
    // still points at the old one.
    security.mode = 0755;
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &security), 0);
    other.go();
    // The helper gets an exclusive lock on the old file at once, since the key's writers now use
    // the new file.
    EXPECT_EQ(other.hear(), "locked 0");
    EXPECT_EQ(runChild([&] { return writeMachineKey(path, 0); }, std::chrono::seconds(20)), 0);
    EXPECT_TRUE(other.finish());
    RegCloseKey(key);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, path);
}

// A lock file opened up to everyone by hand is never waited on: held by
// another user, a write fails with 5 at once; free, the next write puts a
// closed lock file in its place.
TEST_F(RegistryProcessTest, LockFileOpenedUpByHandIsNeverWaitedOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    const wchar_t* path = L"Software\\TessarilTest\\OpenedUp";
    const std::string lock = hklmFolder() + "/software/tessariltest/openedup/.lock";
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    HKEY key = create(HKEY_LOCAL_MACHINE, path);
    // Opens the lock file to reading by others by hand, a mode that none of the key security cases
    // above produce.
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    const DWORD one = 1;

    OtherUser other([&](OtherUser& self) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        self.say("held " +
                 std::to_string(fd < 0 ? errno : (::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : errno)));
    });
    ASSERT_EQ(other.hear(), "held 0");
    // With the other user holding the lock, the write fails with ERROR_ACCESS_DENIED within the
    // deadline instead of waiting.
    EXPECT_EQ(runChild(
                  [&] {
                      return static_cast<int>(
                          RegSetValueExW(key, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
                  },
                  std::chrono::seconds(20)),
              ERROR_ACCESS_DENIED);
    EXPECT_TRUE(other.finish());

    // Once the helper is gone, a write succeeds and replaces the lock file with one of mode 0600
    // and a new inode.
    EXPECT_EQ(RegSetValueExW(key, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino);
    RegCloseKey(key);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, path);
}

// A store where nothing exists yet: the first key made below SOFTWARE is the
// service's volatile pipe key. SOFTWARE and WOW6432Node must come out as
// ordinary keys, or no ordinary key could be made below SOFTWARE until the
// volatile tree is gone. Runs this program again under a fresh root, since the
// test root's SOFTWARE exists by now.
TEST(RegistryFreshStoreProcessTest, VolatileKeyLeavesTheStandardKeysOrdinary) {
    // Set only in the re-run below; then this body checks the fresh store and returns.
    if (std::getenv("TESSARIL_REGISTRY_FRESH_STORE") != nullptr) {
        HKEY pipeKey = nullptr;
        // The first create in the empty store makes every missing level of this path in one call.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432NODE\\OSTREL\\TESRIN\\NPSERVICE", 0,
                                  nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &pipeKey, nullptr),
                  0);
        RegCloseKey(pipeKey);
        for (const wchar_t* path :
             {L"SOFTWARE\\Ordinary", L"SOFTWARE\\Classes\\CLSID", L"SOFTWARE\\WOW6432Node\\Ordinary",
              L"SOFTWARE\\WOW6432NODE\\OSTREL\\Volatile\\Child"}) {
            SCOPED_TRACE(Platform::toUtf8(path));
            HKEY key = nullptr;
            // Only the path below OSTREL lies in the volatile tree, so only it must refuse an
            // ordinary child with ERROR_CHILD_MUST_BE_VOLATILE.
            const bool underVolatile = std::wstring(path).find(L"OSTREL") != std::wstring::npos;
            EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                      nullptr),
                      underVolatile ? static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE) : 0);
            if (key != nullptr) {
                RegCloseKey(key);
            }
        }
        return;
    }
    // mkdtemp makes the folder with mode 0700; the chmod below opens it to 0755.
    char folder[] = "/tmp/tessaril-fresh-store-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::chmod(folder, 0755);
    char self[4096] = {};
    // The program's own path. The buffer is zeroed with one byte kept spare, since readlink does
    // not end the path with a NUL.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Re-runs this program through env with the marker variable set and the root variable pointing
    // at the new folder, filtered to this suite. It must pass, and its output is shown on failure.
    const Testing::ProgramRun run = Testing::runProgram(
        "/usr/bin/env", {"TESSARIL_REGISTRY_FRESH_STORE=1", std::string("TESSARIL_ROOT=") + folder, self,
                         "--gtest_filter=RegistryFreshStoreProcessTest.*"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // Removes the temporary root afterwards.
    Testing::runProgram("/bin/rm", {"-rf", folder});
}

// Another user comes first in a store where the administrator has used the
// volatile registry folder once: it tries to make the administrator's
// volatile hive folders itself, which would have made every later volatile
// key of the administrator fail with 5. Runs this program again under a
// fresh root, so the administrator's hives are not there yet.
TEST(RegistryFreshStoreProcessTest, AnotherUserCannotMakeTheAdministratorsVolatileHivesFirst) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    if (std::getenv("TESSARIL_REGISTRY_SQUAT_STORE") != nullptr) {
        HKEY machine = nullptr;
        // The administrator's first volatile machine key creates the runtime registry folder.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TessarilTest\\FirstVolatile", 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &machine, nullptr),
                  0);
        RegCloseKey(machine);
        const std::string registry = Testing::rootFolder() + "/run/tessaril/registry";
        const std::string mine = registry + "/HKCU-" + std::to_string(::geteuid());
        // A helper running as uid 65534 tries to make the administrator's HKCU-<euid> folder and
        // another folder beside it, and returns 2 if either attempt succeeds.
        const int rc = runChild([&] {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                return 1;
            }
            // || stops at the first success, so the second mkdir runs only when the first fails.
            return ::mkdir(mine.c_str(), 0777) == 0 || ::mkdir((registry + "/squat").c_str(), 0777) == 0 ? 2
                                                                                                         : 0;
        });
        EXPECT_EQ(rc, 0);
        HKEY user = nullptr;
        // The administrator's own volatile user key must still be made.
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\TessarilTest\\Volatile", 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &user, nullptr),
                  0);
        RegCloseKey(user);
        struct stat st {};
        ASSERT_EQ(::stat(registry.c_str(), &st), 0);
        // The runtime registry folder stays 0755: readable by others, writable only by its owner.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        return;
    }
    char folder[] = "/tmp/tessaril-squat-store-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::chmod(folder, 0755);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const Testing::ProgramRun run = Testing::runProgram(
        "/usr/bin/env", {"TESSARIL_REGISTRY_SQUAT_STORE=1", std::string("TESSARIL_ROOT=") + folder, self,
                         "--gtest_filter=RegistryFreshStoreProcessTest.AnotherUserCannot*"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    Testing::runProgram("/bin/rm", {"-rf", folder});
}

} // namespace
