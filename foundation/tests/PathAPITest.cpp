/*
 * Tests PathAPI on a fresh temporary folder per test that holds one file and one folder. Paths
 * given to the API join the native folder to a name with a backslash, while setup and readNative
 * use native slash paths directly. The tests cover existence checks, wildcard deletion, creating
 * and removing folders, a byte-exact text round trip, and named file operations that report
 * through the last error.
 */
#include "foundation/PathAPI.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

class PathAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/pathapi-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the template has to be a writable buffer.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        std::ofstream(m_dir + "/file.txt") << "x";
        std::filesystem::create_directory(m_dir + "/folder");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::wstring path(const std::string& name) const {
        return Platform::fromUtf8(m_dir) + L"\\" + Platform::fromUtf8(name);
    }
    std::string readNative(const std::string& name) const {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Brevant::PathAPI m_api;
    std::string m_dir;
};

TEST_F(PathAPITest, ExistenceTestsTellFilesFromFolders) {
    struct Case {
        const char* name;
        std::wstring path;
        bool file;
        bool folder;
    };
    // An empty path counts as neither a file nor a folder.
    const Case cases[] = {
        {"file", path("file.txt"), true, false},
        {"folder", path("folder"), false, true},
        {"missing", path("none"), false, false},
        {"empty", L"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_api.fileExists(c.path), c.file);
        EXPECT_EQ(m_api.isRegularFile(c.path), c.file);
        EXPECT_EQ(m_api.directoryExists(c.path), c.folder);
    }
}

TEST_F(PathAPITest, DeleteFilesNeedsAFolderPartAndAMatch) {
    // Deletion fails when nothing matches, when the pattern has no folder part, or when nothing
    // follows the folder part; it succeeds once a match is deleted.
    EXPECT_FALSE(m_api.deleteFiles(path("*.none"), false));
    EXPECT_FALSE(m_api.deleteFiles(L"file.txt", false));
    EXPECT_FALSE(m_api.deleteFiles(path(""), false)) << "a folder part with nothing after it";
    EXPECT_TRUE(m_api.fileExists(path("file.txt")));
    EXPECT_TRUE(m_api.deleteFiles(path("*.txt"), false));
    EXPECT_FALSE(m_api.fileExists(path("file.txt")));
}

TEST_F(PathAPITest, FoldersAreCreatedAndRemovedWithTheirContent) {
    // Creating an existing folder succeeds, both with createDirectories and with createDirectory.
    EXPECT_TRUE(m_api.createDirectories(path("a\\b\\c")));
    EXPECT_TRUE(m_api.createDirectories(path("a\\b\\c")));
    EXPECT_TRUE(m_api.createDirectory(path("a\\b\\c")));
    EXPECT_FALSE(m_api.createDirectories(L""));
    EXPECT_FALSE(m_api.createDirectories(path("file.txt"))) << "a file stands there";
    ASSERT_TRUE(m_api.writeFile(path("a\\b\\c\\x.txt"), L"x"));
    // Removal takes the folder's content with it; it fails on a file and on ".".
    EXPECT_TRUE(m_api.removeDirectory(path("a")));
    EXPECT_FALSE(m_api.directoryExists(path("a")));
    EXPECT_FALSE(m_api.removeDirectory(path("file.txt")));
    EXPECT_FALSE(m_api.removeDirectory(L"."));
}

TEST_F(PathAPITest, TextRoundTripsByteForByte) {
    // UTF-8 text with one byte that is not UTF-8 (0xFF): it must come back.
    const std::string bytes = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF end\r\n";
    std::ofstream(m_dir + "/in.txt", std::ios::binary) << bytes;
    std::wstring text;
    // Reading decodes the UTF-8 into wide text, and writing it back must reproduce every original
    // byte, including the 0xFF and the CRLF.
    ASSERT_TRUE(m_api.readFile(path("in.txt"), text));
    EXPECT_EQ(text.substr(0, 4), L"caf\u00E9");
    EXPECT_NE(text.find(L'\U0001F600'), std::wstring::npos);
    ASSERT_TRUE(m_api.writeFile(path("out.txt"), text));
    EXPECT_EQ(readNative("out.txt"), bytes);

    ASSERT_TRUE(m_api.writeFile(path("out.txt"), L"short"));
    EXPECT_EQ(readNative("out.txt"), "short") << "writing truncates";
    EXPECT_FALSE(m_api.readFile(path("none.txt"), text));
    // Writing fails when the parent folder does not exist.
    EXPECT_FALSE(m_api.writeFile(path("none\\out.txt"), L"x"));
}

TEST_F(PathAPITest, NamedFileOperationsReportThroughTheLastError) {
    // moveFile and deleteFile return nonzero on success and zero on failure, with the reason
    // available from both getLastError and GetLastError.
    EXPECT_NE(m_api.moveFile(path("file.txt"), path("moved.txt")), 0);
    EXPECT_TRUE(m_api.fileExists(path("moved.txt")));
    EXPECT_NE(m_api.deleteFile(path("moved.txt")), 0);
    EXPECT_EQ(m_api.deleteFile(path("moved.txt")), 0);
    EXPECT_EQ(m_api.getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_api.GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
