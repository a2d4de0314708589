// Renames and deletions put off to the next start: MoveFileExW records them
// where Windows keeps them, and the runner tessaril-pending-ops carries them
// out once per boot id, which a test sets through the root's own
// <root>/proc/sys/kernel/random/boot_id.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

// The delayed operations are read from and cleared under this HKLM key and value.
constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kValue = L"PendingFileRenameOperations";

// The list's bytes as the store keeps them.
std::string storedList() {
    // Returns an empty string when the key cannot be opened, the value is missing, or the value is
    // not REG_MULTI_SZ. Callers treat all three as an empty list.
    HKEY key = nullptr;
    std::string bytes;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return bytes;
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        // The first query only learns the size. The second reads into a buffer of that size, and
        // resize keeps just the bytes it reports.
        bytes.assign(size, '\0');
        RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<LPBYTE>(bytes.data()), &size);
        bytes.resize(size);
    }
    RegCloseKey(key);
    return bytes;
}

// The list's strings, read as the UTF-16LE the store keeps text in.
std::vector<std::wstring> recorded() {
    // Splits at every NUL, and text after the last NUL is dropped. "A\0\0\0", a deletion of A,
    // yields "A", "", "".
    const std::wstring data = Platform::fromUtf16Le(storedList());
    std::vector<std::wstring> items;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == L'\0') {
            items.emplace_back(data.data() + start, i - start);
            start = i + 1;
        }
    }
    // Only the list's closing empty string is removed, and only when the count is odd. The example
    // above becomes the pair "A", "", while a well-formed list of pairs keeps its even count.
    if (items.size() % 2 == 1 && items.back().empty()) {
        items.pop_back();
    }
    return items;
}

// The strings with their NULs and the list's closing NUL.
std::wstring multiString(const std::vector<std::wstring>& items) {
    std::wstring data;
    for (const std::wstring& item : items) {
        data += item + L'\0';
    }
    // The extra NUL closes the list: {"a", "b"} becomes "a\0b\0\0".
    return data + L'\0';
}

// Text in the 4-byte units that earlier builds stored.
std::string fourByteUnits(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        // Each wide unit becomes four bytes, lowest first, so L'A' is written as 0x41, 0, 0, 0.
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<char>((static_cast<uint32_t>(c) >> shift) & 0xFF));
        }
    }
    return out;
}

void setRaw(const wchar_t* path, const wchar_t* name, DWORD type, const std::string& bytes) {
    HKEY key = nullptr;
    // The key is created if missing, and the bytes are stored exactly as given under the chosen
    // type. This lets tests plant encodings that MoveFileExW would not write.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read in binary, so stored UTF-16 bytes including NULs survive for the
    // search.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PendingFileOperationsProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = fs::path(Testing::rootFolder()) / "pending";
        fs::remove_all(m_base);
        fs::create_directories(m_base);
        // The root's proc folder is created so setBootId can write boot_id. clear() then empties
        // the list left by other tests.
        fs::create_directories(fs::path(Testing::rootFolder()) / "proc/sys/kernel/random");
        clear();
    }
    // Another test of the program may have left pairs in the list.
    static void clear() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ | KEY_WRITE, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(key, kValue);
            RegCloseKey(key);
        }
    }
    void TearDown() override { fs::remove_all(m_base); }

    static void setBootId(const std::string& id) {
        // The id is written with a trailing newline, in the layout of the kernel's boot_id file.
        std::ofstream(fs::path(Testing::rootFolder()) / "proc/sys/kernel/random/boot_id") << id << "\n";
    }
    static int runner() {
        return Testing::runProgram(Testing::binFolder() + "/tessaril-pending-ops", {}).exitCode;
    }
    static BOOL later(const fs::path& from, const fs::path& to = {}, DWORD flags = 0) {
        const std::wstring source = Platform::fromUtf8(from.string());
        const std::wstring target = Platform::fromUtf8(to.string());
        // An empty target passes null, which records a deletion. Extra flags are combined with
        // MOVEFILE_DELAY_UNTIL_REBOOT.
        return MoveFileExW(source.c_str(), to.empty() ? nullptr : target.c_str(),
                           MOVEFILE_DELAY_UNTIL_REBOOT | flags);
    }
    static std::wstring entry(const fs::path& path) { return L"\\??\\" + Platform::fromUtf8(path.string()); }
    static Testing::ProgramRun registryTool(const std::vector<std::string>& args) {
        return Testing::runProgram(Testing::binFolder() + "/tessaril-registry", args);
    }

    fs::path m_base;
};

TEST_F(PendingFileOperationsProcessTest, RunsOncePerBootAndRemovesFoldersOnlyWhenEmpty) {
    // The runner meets boot 1 first with nothing to do.
    setBootId("boot-1");
    // Running on boot-1 first marks that boot handled. Everything recorded afterwards must then
    // wait for a new boot id.
    ASSERT_EQ(runner(), 0);

    const fs::path emptied = m_base / "emptied";
    const fs::path kept = m_base / "kept";
    fs::create_directories(emptied);
    fs::create_directories(kept);
    std::ofstream(emptied / "file") << "x";
    std::ofstream(kept / "other") << "y";
    std::ofstream(m_base / "old") << "renamed";
    std::ofstream(m_base / "replaced") << "before";
    std::ofstream(m_base / "new") << "new";

    // The file is recorded before its folder, so when the folder's deletion runs it is already
    // empty.
    ASSERT_TRUE(later(emptied / "file"));
    ASSERT_TRUE(later(emptied));
    ASSERT_TRUE(later(kept));
    ASSERT_TRUE(later(m_base / "old", m_base / "renamed"));
    ASSERT_TRUE(later(m_base / "new", m_base / "replaced", MOVEFILE_REPLACE_EXISTING));
    // Deletions pair the path with an empty string. A replacing rename marks its target with a
    // leading "!".
    EXPECT_EQ(recorded(),
              (std::vector<std::wstring>{entry(emptied / "file"), L"", entry(emptied), L"", entry(kept), L"",
                                         entry(m_base / "old"), entry(m_base / "renamed"),
                                         entry(m_base / "new"), L"!" + entry(m_base / "replaced")}));
    // Nothing moves before the next boot, also when the runner runs again.
    EXPECT_TRUE(fs::exists(emptied / "file"));
    ASSERT_EQ(runner(), 0);
    EXPECT_TRUE(fs::exists(emptied / "file"));
    EXPECT_TRUE(fs::exists(m_base / "old"));
    // A second run in the same boot leaves all ten strings untouched.
    EXPECT_EQ(recorded().size(), 10u);

    setBootId("boot-2");
    ASSERT_EQ(runner(), 0);
    EXPECT_FALSE(fs::exists(emptied / "file"));
    EXPECT_FALSE(fs::exists(emptied));
    EXPECT_TRUE(fs::exists(kept / "other")); // a folder with content stays
    EXPECT_FALSE(fs::exists(m_base / "old"));
    EXPECT_TRUE(fs::exists(m_base / "renamed"));
    EXPECT_FALSE(fs::exists(m_base / "new"));
    std::string replaced;
    std::ifstream(m_base / "replaced") >> replaced;
    EXPECT_EQ(replaced, "new");
    // Running in the new boot empties the list, including the failed deletion of the non-empty
    // folder.
    EXPECT_TRUE(recorded().empty());

    // What is recorded during boot 2 waits for boot 3.
    ASSERT_TRUE(later(kept / "other"));
    ASSERT_EQ(runner(), 0);
    EXPECT_TRUE(fs::exists(kept / "other"));
    setBootId("boot-3");
    ASSERT_EQ(runner(), 0);
    EXPECT_FALSE(fs::exists(kept / "other"));
}

TEST_F(PendingFileOperationsProcessTest, TheListAndTheHandledBootAreStoredAsUtf16Text) {
    setBootId("boot-text-1");
    ASSERT_EQ(runner(), 0);
    std::ofstream(m_base / "a") << "a";
    std::ofstream(m_base / "b") << "b";
    ASSERT_TRUE(later(m_base / "a", m_base / "a2"));
    ASSERT_TRUE(later(m_base / "b", m_base / "b2"));
    const std::vector<std::wstring> items{entry(m_base / "a"), entry(m_base / "a2"), entry(m_base / "b"),
                                          entry(m_base / "b2")};
    // The stored value is exactly the UTF-16LE form of the multi-string, closing NUL included.
    EXPECT_EQ(storedList(), Platform::toUtf16Le(multiString(items)));
    const fs::path values =
        fs::path(Testing::rootFolder()) /
        "var/lib/tessaril/registry/HKLM/system/currentcontrolset/control/session manager/.values";
    // The same bytes must appear in the store's values file under the root.
    EXPECT_NE(fileText(values).find(Platform::toUtf16Le(multiString(items))), std::string::npos);

    const Testing::ProgramRun list = registryTool(
        {"get", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations"});
    EXPECT_EQ(list.exitCode, 0);
    std::string lines;
    for (const std::wstring& item : items) {
        lines += Platform::toUtf8(item) + "\n";
    }
    // The registry tool prints each string in UTF-8 on its own line. The list's closing empty
    // string produces no line.
    EXPECT_EQ(list.out, lines);

    setBootId("boot-text-2");
    ASSERT_EQ(runner(), 0);
    EXPECT_TRUE(fs::exists(m_base / "a2"));
    const Testing::ProgramRun handled =
        registryTool({"get", "HKLM\\SOFTWARE\\Ostrel\\Tessaril\\PendingFileOperations", "Handled Boot Id"});
    EXPECT_EQ(handled.exitCode, 0);
    EXPECT_EQ(handled.out, "boot-text-2\n");
}

TEST_F(PendingFileOperationsProcessTest, PairsWrittenByOthersAreCarriedOut) {
    struct Case {
        const char* name;
        // Writes the list: a rename of "from" to "to" and a deletion of "gone".
        std::function<void(const std::wstring& from, const std::wstring& to, const std::wstring& gone)> write;
    };
    const Case cases[] = {
        {"by the registry tool",
         [&](const std::wstring& from, const std::wstring& to, const std::wstring& gone) {
             const Testing::ProgramRun set =
                 registryTool({"set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                               "PendingFileRenameOperations", "multi_sz", Platform::toUtf8(from),
                               Platform::toUtf8(to), Platform::toUtf8(gone), ""});
             EXPECT_EQ(set.exitCode, 0);
         }},
        {"as UTF-16LE bytes",
         [&](const std::wstring& from, const std::wstring& to, const std::wstring& gone) {
             // The list {from, to, gone, ""} holds the pair from/to and the pair gone/"", which is
             // the deletion.
             setRaw(kSessionManager, kValue, REG_MULTI_SZ,
                    Platform::toUtf16Le(multiString({from, to, gone, L""})));
         }},
        {"in the 4-byte units of earlier builds",
         [&](const std::wstring& from, const std::wstring& to, const std::wstring& gone) {
             setRaw(kSessionManager, kValue, REG_MULTI_SZ, fourByteUnits(multiString({from, to, gone, L""})));
         }},
    };
    // The counter advances twice per case. One boot is marked handled with an empty list, and the
    // next carries out what c.write recorded.
    int boot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is reset, because the previous case left "to" behind.
        fs::remove_all(m_base);
        fs::create_directories(m_base);
        setBootId("boot-others-" + std::to_string(++boot));
        ASSERT_EQ(runner(), 0);
        std::ofstream(m_base / "from") << "x";
        std::ofstream(m_base / "gone") << "y";
        c.write(entry(m_base / "from"), entry(m_base / "to"), entry(m_base / "gone"));
        setBootId("boot-others-" + std::to_string(++boot));
        ASSERT_EQ(runner(), 0);
        EXPECT_FALSE(fs::exists(m_base / "from"));
        EXPECT_TRUE(fs::exists(m_base / "to"));
        EXPECT_FALSE(fs::exists(m_base / "gone"));
        EXPECT_TRUE(storedList().empty());
    }
}

TEST_F(PendingFileOperationsProcessTest, ABootHandledByAnEarlierBuildIsNotRunAgain) {
    setBootId("boot-earlier");
    // The handled id is planted in four-byte units and equals the current boot. The runner must
    // accept that form, so the recorded deletion stays and the list keeps its two strings.
    setRaw(L"SOFTWARE\\Ostrel\\Tessaril\\PendingFileOperations", L"Handled Boot Id", REG_SZ,
           fourByteUnits(std::wstring(L"boot-earlier") + L'\0'));
    std::ofstream(m_base / "kept") << "x";
    ASSERT_TRUE(later(m_base / "kept"));
    ASSERT_EQ(runner(), 0);
    EXPECT_TRUE(fs::exists(m_base / "kept"));
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(PendingFileOperationsProcessTest, OnlyTheAdministratorRecordsOrRuns) {
    setBootId("boot-admin");
    // The runner is copied to a place any user can execute, so the unprivileged run reaches it.
    const std::string program = Testing::copyForAnyUser({"tessaril-pending-ops"}) + "/tessaril-pending-ops";
    const fs::path file = m_base / "file";
    std::ofstream(file) << "x";
    const int recordedAsNobody = Testing::runAsNobody([&] {
        const std::wstring path = Platform::fromUtf8(file.string());
        // The lambda yields 0 on success or the last error. The test expects recording to fail
        // with 5.
        return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)
                   ? 0
                   : static_cast<int>(GetLastError());
    });
    EXPECT_EQ(recordedAsNobody, 5);
    const int ranAsNobody = Testing::runAsNobody([&] {
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        return 99;
    });
    // The runner must refuse with exit code 3, and the file must still exist afterwards.
    EXPECT_EQ(ranAsNobody, 3);
    EXPECT_TRUE(fs::exists(file));
}

} // namespace
