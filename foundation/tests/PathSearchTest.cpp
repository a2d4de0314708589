/*
 * Tests Brevant::PathSearch against a folder tree built fresh for each test under the testing root
 * folder. Folders are kept in the order they are added. findFilePath reports the first listed
 * folder that holds a regular file of the given name, and checkIfExists accepts files only. Each
 * case runs under its own LogCapture, so the log lines a call writes are checked along with its
 * result.
 */
#include "foundation/PathSearch.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

class PathSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a folder named after itself, so tests never share files; remove_all
        // clears whatever an earlier run of the same test left behind.
        m_base = fs::path(Testing::rootFolder()) / "pathsearch" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_base);
        // "Second/Sub.dll" is a folder whose name looks like a file, so a later case can show that
        // a folder of that name does not count as a match.
        for (const char* folder : {"First", "Second", "Empty", "Second/Sub.dll"}) {
            fs::create_directories(m_base / folder);
        }
        // Both.dll lies in First and Second, so only the search order decides which folder wins;
        // Late.dll lies only in Second; Empty holds nothing.
        std::ofstream(m_base / "First" / "Both.dll") << "x";
        std::ofstream(m_base / "Second" / "Both.dll") << "x";
        std::ofstream(m_base / "Second" / "Late.dll") << "x";
    }

    // Converts a tree path through UTF-8 to the wide string that PathSearch takes and returns, so
    // expected folders compare exactly.
    std::wstring folder(const char* name) const { return Platform::fromUtf8((m_base / name).string()); }

    fs::path m_base;
};

TEST_F(PathSearchTest, FoldersKeepTheOrderTheyWereAddedIn) {
    Brevant::PathSearch search;
    search.addPath(L"a");
    search.addPaths({L"b", L"c"});
    search.addPath(std::wstring(L"d"));
    // A null pointer is dropped rather than stored, which is why getPaths lists only the four real
    // entries.
    search.addPath(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(search.getPaths(), (std::vector<std::wstring>{L"a", L"b", L"c", L"d"}));
}

TEST_F(PathSearchTest, FindsTheFirstFolderThatHoldsTheFile) {
    struct Case {
        const char* name;
        std::vector<std::wstring> folders;
        std::wstring fileName;
        bool found;
        std::wstring expectedFolder;
    };
    // In the trailing-separator cases the found folder is expected without its final separator,
    // e.g. "...\\Second\\" comes back as "...\\Second".
    const Case cases[] = {
        {"in both: the first", {folder("First"), folder("Second")}, L"Both.dll", true, folder("First")},
        {"only in the second", {folder("Empty"), folder("Second")}, L"Late.dll", true, folder("Second")},
        {"trailing backslash dropped", {folder("Second") + L"\\"}, L"Late.dll", true, folder("Second")},
        {"trailing slash dropped", {folder("Second") + L"/"}, L"Late.dll", true, folder("Second")},
        {"a folder of that name is no file", {folder("Second")}, L"Sub.dll", false, L""},
        {"in none", {folder("Empty"), folder("First")}, L"Late.dll", false, L""},
        {"no folders", {}, L"Both.dll", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        Brevant::PathSearch search;
        search.addPaths(c.folders);
        // The sentinel shows that a failed search leaves the output exactly as it was.
        std::wstring found = L"untouched";
        ASSERT_EQ(search.findFilePath(c.fileName, found), c.found);
        // The entry line is expected for every call, whether or not the file is found.
        EXPECT_TRUE(capture.contains(L"Entering findFilePath for file " + c.fileName));
        if (c.found) {
            EXPECT_EQ(found, c.expectedFolder);
            EXPECT_TRUE(
                capture.contains(L"File found at path " + c.expectedFolder + L". Returning success."));
        } else {
            EXPECT_EQ(found, L"untouched");
            EXPECT_TRUE(capture.contains(L"File not found."));
        }
    }
}

TEST_F(PathSearchTest, CheckIfExistsAcceptsFilesOnly) {
    struct Case {
        const char* name;
        std::wstring path;
        bool exists;
    };
    const Case cases[] = {
        {"file", folder("First") + L"\\Both.dll", true},
        {"doubled separator", folder("First") + L"\\\\Both.dll", true},
        {"folder", folder("First"), false},
        {"missing", folder("First") + L"\\Late.dll", false},
        {"empty", L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        Brevant::PathSearch search;
        EXPECT_EQ(search.checkIfExists(c.path), c.exists);
        EXPECT_TRUE(capture.contains(L"Entering checkIfExists for " + c.path));
        // Success is expected at Normal level and failure at Warning; the loop ORs over all
        // captured lines, so any one line with the right text and level is enough.
        const std::wstring answer = c.exists ? L"File exists" : L"File does not exist.";
        bool logged = false;
        for (const Testing::LogLine& line : capture.lines()) {
            logged = logged ||
                     (line.text == answer &&
                      line.level == static_cast<DWORD>(c.exists ? ETWLogging::Normal : ETWLogging::Warning));
        }
        EXPECT_TRUE(logged);
    }
}

} // namespace
