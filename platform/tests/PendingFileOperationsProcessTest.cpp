// Renames and deletions put off to the next start: MoveFileExW records them
// where Windows keeps them, and the runner tessaril-pending-ops carries them
// out once per boot id, which a test sets through the root's own
// <root>/proc/sys/kernel/random/boot_id.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kValue = L"PendingFileRenameOperations";

std::vector<std::wstring> recorded() {
    HKEY key = nullptr;
    std::vector<std::wstring> items;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return items;
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
        size_t start = 0;
        for (size_t i = 0; i < size / sizeof(wchar_t); ++i) {
            if (data[i] == L'\0') {
                items.emplace_back(data.data() + start, i - start);
                start = i + 1;
            }
        }
        if (items.size() % 2 == 1 && items.back().empty()) {
            items.pop_back();
        }
    }
    RegCloseKey(key);
    return items;
}

class PendingFileOperationsProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = fs::path(Testing::rootFolder()) / "pending";
        fs::remove_all(m_base);
        fs::create_directories(m_base);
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
        std::ofstream(fs::path(Testing::rootFolder()) / "proc/sys/kernel/random/boot_id") << id << "\n";
    }
    static int runner() {
        return Testing::runProgram(Testing::binFolder() + "/tessaril-pending-ops", {}).exitCode;
    }
    static BOOL later(const fs::path& from, const fs::path& to = {}, DWORD flags = 0) {
        const std::wstring source = Platform::fromUtf8(from.string());
        const std::wstring target = Platform::fromUtf8(to.string());
        return MoveFileExW(source.c_str(), to.empty() ? nullptr : target.c_str(),
                           MOVEFILE_DELAY_UNTIL_REBOOT | flags);
    }
    static std::wstring entry(const fs::path& path) { return L"\\??\\" + Platform::fromUtf8(path.string()); }

    fs::path m_base;
};

TEST_F(PendingFileOperationsProcessTest, RunsOncePerBootAndRemovesFoldersOnlyWhenEmpty) {
    // The runner meets boot 1 first with nothing to do.
    setBootId("boot-1");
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

    ASSERT_TRUE(later(emptied / "file"));
    ASSERT_TRUE(later(emptied));
    ASSERT_TRUE(later(kept));
    ASSERT_TRUE(later(m_base / "old", m_base / "renamed"));
    ASSERT_TRUE(later(m_base / "new", m_base / "replaced", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(recorded(),
              (std::vector<std::wstring>{entry(emptied / "file"), L"", entry(emptied), L"", entry(kept), L"",
                                         entry(m_base / "old"), entry(m_base / "renamed"),
                                         entry(m_base / "new"), L"!" + entry(m_base / "replaced")}));
    // Nothing moves before the next boot, also when the runner runs again.
    EXPECT_TRUE(fs::exists(emptied / "file"));
    ASSERT_EQ(runner(), 0);
    EXPECT_TRUE(fs::exists(emptied / "file"));
    EXPECT_TRUE(fs::exists(m_base / "old"));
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
    EXPECT_TRUE(recorded().empty());

    // What is recorded during boot 2 waits for boot 3.
    ASSERT_TRUE(later(kept / "other"));
    ASSERT_EQ(runner(), 0);
    EXPECT_TRUE(fs::exists(kept / "other"));
    setBootId("boot-3");
    ASSERT_EQ(runner(), 0);
    EXPECT_FALSE(fs::exists(kept / "other"));
}

TEST_F(PendingFileOperationsProcessTest, OnlyTheAdministratorRecordsOrRuns) {
    setBootId("boot-admin");
    const std::string program = Testing::copyForAnyUser({"tessaril-pending-ops"}) + "/tessaril-pending-ops";
    const fs::path file = m_base / "file";
    std::ofstream(file) << "x";
    const int recordedAsNobody = Testing::runAsNobody([&] {
        const std::wstring path = Platform::fromUtf8(file.string());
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
    EXPECT_EQ(ranAsNobody, 3);
    EXPECT_TRUE(fs::exists(file));
}

} // namespace
