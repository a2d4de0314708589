/*
 * These tests drive the Win32-style file helpers (directory creation and deletion, pattern
 * deletion, existence checks and module-path splitting) against real files on a POSIX host. The
 * fixture makes a fresh scratch folder for each test and hands out two forms of every name: a
 * slash path for checking results through std::filesystem, and a backslash wide path for the
 * helpers. Cases check each helper's result and the DWORD error it writes back. For bad input they
 * also check the single log line it writes.
 */
#include "foundation/FileHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, so tests never see one another's files.
class FileHelpersTest : public ::testing::Test {
protected:
    // mkdtemp replaces the six X's in place, so templ's buffer becomes the created folder's name.
    // If it fails, the fatal assertion skips the test body.
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/helpers-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override {
        std::error_code ignored;
        // Tests leave read-only files and folders behind, so owner write is added to every entry
        // before remove_all. Symlinks are skipped because permissions follows them and would
        // change files outside the tree. The error_code overloads keep teardown from throwing.
        for (const auto& entry : fs::recursive_directory_iterator(m_dir, ignored)) {
            if (!entry.is_symlink()) {
                fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(m_dir, ignored);
    }

    // Slash form of a name, used only for checks through std::filesystem.
    std::string native(const std::string& name) const { return m_dir + "/" + name; }
    // Backslash form handed to the helpers. For example, path("a\\b") is the scratch folder, a
    // backslash, then "a\\b", all as wide text.
    std::wstring path(const std::string& name) const {
        return Platform::fromUtf8(m_dir) + L"\\" + Platform::fromUtf8(name);
    }
    // Creates or truncates the file with one byte of content.
    void touch(const std::string& name) const { std::ofstream(native(name)) << "x"; }

    std::string m_dir;
};

// error starts at 99 to prove the helper always writes it. Creating an existing path still
// succeeds but reports ERROR_ALREADY_EXISTS. An empty path fails with ERROR_INVALID_PARAMETER, and
// a null path with a null error pointer must just return false.
TEST_F(FileHelpersTest, CreateDirectoryPathMakesMissingLevels) {
    DWORD error = 99;
    EXPECT_TRUE(Halvard::CreateDirectoryPath(path("a\\b\\c").c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(fs::is_directory(native("a/b/c")));
    EXPECT_TRUE(Halvard::CreateDirectoryPath(path("a\\b\\c").c_str(), &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(Halvard::CreateDirectoryPath(L"", &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Halvard::CreateDirectoryPath(nullptr, nullptr));
}

// A regular file at the target fails with ERROR_ALREADY_EXISTS. A file used as a middle level also
// fails, but only a nonzero code is required there.
TEST_F(FileHelpersTest, FileInTheWayIsNotAFolder) {
    touch("f");
    DWORD error = 0;
    EXPECT_FALSE(Halvard::CreateDirectoryPath(path("f").c_str(), &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(Halvard::CreateDirectoryPath(path("f\\sub").c_str(), &error));
    EXPECT_NE(error, 0u);
}

// Relative paths resolve against the process's current folder, and GetCurrentFolder must report
// that same folder. EXPECT failures do not return early, so the previous folder is always restored
// for later tests.
TEST_F(FileHelpersTest, RelativePathIsCreatedUnderTheCurrentFolder) {
    const fs::path previous = fs::current_path();
    fs::current_path(m_dir);
    EXPECT_EQ(Halvard::GetCurrentFolder(), Platform::fromUtf8(fs::current_path().string()));
    DWORD error = 99;
    EXPECT_TRUE(Halvard::CreateDirectoryPath(L"rel\\sub", &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Halvard::CreateDirectoryPath(L"single", &error));
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_directory(native("rel/sub")));
    EXPECT_TRUE(fs::is_directory(native("single")));
}

TEST_F(FileHelpersTest, LongPrefixedPathIsCreatedLevelByLevel) {
    std::wstring longPath = L"\\\\?\\" + path("long");
    while (longPath.size() < 300) {
        longPath += L"\\level0123456789";
    }
    DWORD error = 99;
    EXPECT_TRUE(Halvard::CreateDirectoryPath(longPath.c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Halvard::IsDirectory(longPath.c_str()));
}

// Read-only is set on a file, on a subfolder and on the root folder itself. DeleteDirectory must
// clear all of them to remove the tree. The dotless Makefile name checks that files without an
// extension are deleted too.
TEST_F(FileHelpersTest, DeleteDirectoryRemovesReadOnlyContent) {
    fs::create_directories(native("tree/sub"));
    touch("tree/ro.txt");
    touch("tree/sub/Makefile");
    ASSERT_TRUE(SetFileAttributesW(path("tree\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(path("tree\\sub").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(path("tree").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(Halvard::DeleteDirectory(path("tree").c_str()));
    EXPECT_FALSE(fs::exists(native("tree")));
}

// Null, empty, ".", "..", a regular file and a missing path must all be refused. The last check
// proves that refusing the file case left the file in place.
TEST_F(FileHelpersTest, DeleteDirectoryRefusesWhatIsNoFolder) {
    touch("f");
    struct Case {
        const char* name;
        const wchar_t* path;
    };
    const std::wstring file = path("f"), missing = path("none");
    const Case cases[] = {
        {"null", nullptr},  {"empty", L""},         {"dot", L"."},
        {"dot dot", L".."}, {"file", file.c_str()}, {"missing", missing.c_str()},
    };
    // SCOPED_TRACE tags any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Halvard::DeleteDirectory(c.path));
    }
    EXPECT_TRUE(fs::exists(native("f")));
}

// Every bad input must produce exactly one line from the helpers' own log source, naming the
// function and quoting the value. The folder d in the no-file-part case never exists, yet the
// logged reason is only about the pattern's shape.
TEST_F(FileHelpersTest, BadInputIsLoggedWithTheFunctionAndTheValue) {
    touch("f");
    const std::wstring file = path("f");
    const std::wstring missing = path("none");
    struct Case {
        const char* name;
        std::function<bool()> call;
        const wchar_t* function;
        std::wstring text;
    };
    const Case cases[] = {
        {"DeleteFiles null", [] { return Halvard::DeleteFiles(nullptr, true); }, L"Halvard::DeleteFiles",
         L"Empty pattern."},
        {"DeleteFiles empty", [] { return Halvard::DeleteFiles(L"", false); }, L"Halvard::DeleteFiles",
         L"Empty pattern."},
        {"DeleteFiles dot dot", [] { return Halvard::DeleteFiles(L"..", true); }, L"Halvard::DeleteFiles",
         L"Invalid pattern \"..\"."},
        {"DeleteFiles without folder", [] { return Halvard::DeleteFiles(L"*.log", false); },
         L"Halvard::DeleteFiles", L"Pattern \"*.log\" has no folder part or no file part."},
        {"DeleteFiles without file part", [&] { return Halvard::DeleteFiles(path("d\\").c_str(), false); },
         L"Halvard::DeleteFiles", L"Pattern \"" + path("d\\") + L"\" has no folder part or no file part."},
        {"DeleteDirectory empty", [] { return Halvard::DeleteDirectory(L""); }, L"Halvard::DeleteDirectory",
         L"Empty path."},
        {"DeleteDirectory dot", [] { return Halvard::DeleteDirectory(L"."); }, L"Halvard::DeleteDirectory",
         L"Invalid path \".\"."},
        {"DeleteDirectory of a file", [&] { return Halvard::DeleteDirectory(file.c_str()); },
         L"Halvard::DeleteDirectory", L"\"" + file + L"\" is not a folder."},
        {"DeleteDirectory of nothing", [&] { return Halvard::DeleteDirectory(missing.c_str()); },
         L"Halvard::DeleteDirectory", L"\"" + missing + L"\" is not a folder."},
        {"CreateDirectoryPath empty", [] { return Halvard::CreateDirectoryPath(L"", nullptr); },
         L"Halvard::CreateDirectoryPath", L"Empty path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // LogCapture collects log lines only while it is in scope, so each case sees just its own
        // lines.
        Testing::LogCapture capture;
        EXPECT_FALSE(c.call());
        std::vector<Testing::LogLine> lines;
        for (auto& line : capture.lines()) {
            // Lines from other sources are dropped before counting.
            if (line.file == L"Foundation\\FileHelpers") {
                lines.push_back(line);
            }
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4u) << "level 2 of the helpers reaches the process log as Error";
        EXPECT_EQ(lines[0].function, c.function);
        EXPECT_EQ(lines[0].text, c.text);
    }
    EXPECT_TRUE(fs::exists(native("f")));
}

// "*.*" without recursion removes both files in d, including the dotless one, and leaves sub and
// its file alone. A pattern that matches nothing returns false. So do a pattern without a folder
// and one without a file part.
TEST_F(FileHelpersTest, DeleteFilesWithoutRecursionLeavesSubFolders) {
    fs::create_directories(native("d/sub"));
    touch("d/a.txt");
    touch("d/Makefile");
    touch("d/sub/inner.txt");
    EXPECT_TRUE(Halvard::DeleteFiles(path("d\\*.*").c_str(), false));
    EXPECT_FALSE(fs::exists(native("d/a.txt")));
    EXPECT_FALSE(fs::exists(native("d/Makefile"))) << "\"*.*\" matches names without a dot";
    EXPECT_TRUE(fs::exists(native("d/sub/inner.txt")));
    EXPECT_FALSE(Halvard::DeleteFiles(path("d\\*.txt").c_str(), false)) << "nothing matches any more";
    EXPECT_FALSE(Halvard::DeleteFiles(L"*.*", false));
    EXPECT_FALSE(Halvard::DeleteFiles(path("d\\").c_str(), false));
}

// The cases run in order on one layout. The first removes tree/filelink through the "*link"
// pattern, the second removes the top-level directory link itself, and the third removes the tree
// with its two remaining directory links.
TEST_F(FileHelpersTest, LinksToOutsideFoldersAreNeverFollowed) {
    // A folder outside the tree, linked from inside it; it and its read-only
    // file must survive every deletion of the tree.
    std::string outside = Testing::rootFolder() + "/outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside.data()), nullptr);
    std::ofstream(outside + "/precious.txt") << "keep";
    ASSERT_EQ(::chmod((outside + "/precious.txt").c_str(), 0444), 0);
    fs::create_directories(native("tree/sub"));
    fs::create_directory_symlink(outside, native("tree/link"));
    fs::create_directory_symlink(outside, native("tree/sub/link"));
    fs::create_symlink(outside + "/precious.txt", native("tree/filelink"));
    fs::create_directory_symlink(outside, native("toplink"));

    struct Case {
        const char* name;
        std::function<bool()> remove;
        std::string gone;
    };
    const Case cases[] = {
        {"DeleteFiles without recursion",
         [&] { return Halvard::DeleteFiles(path("tree\\*link").c_str(), false); }, "tree/filelink"},
        {"the link itself", [&] { return Halvard::DeleteDirectory(path("toplink").c_str()); }, "toplink"},
        {"a tree holding links", [&] { return Halvard::DeleteDirectory(path("tree").c_str()); }, "tree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.remove());
        // symlink_status checks the link itself. Plain exists would follow the link and find the
        // outside folder.
        EXPECT_FALSE(fs::exists(fs::symlink_status(native(c.gone))));
        EXPECT_TRUE(fs::exists(outside + "/precious.txt"));
        struct stat st;
        ASSERT_EQ(::stat((outside + "/precious.txt").c_str(), &st), 0);
        // An unchanged 0444 mode shows that no read-only clearing reached the target through a
        // link.
        EXPECT_EQ(st.st_mode & 0777, 0444u);
    }
    // Removing a 0444 file needs write access only on its folder, which the mkdtemp folder has.
    fs::remove_all(outside);
}

// IsDirectory is true only for folders. IsFile is true for anything that exists and is not a
// folder, including a FIFO. IsRegularFile is true only for ordinary files. Missing, empty and null
// paths give false from all three.
TEST_F(FileHelpersTest, ExistenceTestsFollowTheAttributes) {
    touch("f");
    fs::create_directory(native("d"));
    // The FIFO is only created, never opened, so nothing blocks.
    ASSERT_EQ(::mkfifo(native("p").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::wstring path;
        bool directory;
        bool file;
        bool regular;
    };
    const Case cases[] = {
        {"file", path("f"), false, true, true},  {"folder", path("d"), true, false, false},
        {"fifo", path("p"), false, true, false}, {"missing", path("x"), false, false, false},
        {"empty", L"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Halvard::IsDirectory(c.path.c_str()), c.directory);
        EXPECT_EQ(Halvard::IsFile(c.path.c_str()), c.file);
        EXPECT_EQ(Halvard::IsRegularFile(c.path.c_str()), c.regular);
    }
    EXPECT_FALSE(Halvard::IsDirectory(nullptr));
    EXPECT_FALSE(Halvard::IsFile(nullptr));
    EXPECT_FALSE(Halvard::IsRegularFile(nullptr));
}

// The expected path comes from /proc/self/exe, split at its last '/'. For example, "/b/t/run"
// gives folder "/b/t" and file "run". Passing true keeps the trailing separator: "/b/t/". A null
// module stands for the running executable.
TEST_F(FileHelpersTest, ModulePathSplitsAtTheLastSeparator) {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::wstring folder = Platform::fromUtf8(exe.substr(0, exe.rfind('/')));
    const std::wstring file = Platform::fromUtf8(exe.substr(exe.rfind('/') + 1));
    std::wstring gotFolder, gotFile;
    ASSERT_TRUE(Halvard::SplitModulePath(nullptr, gotFolder, true, gotFile));
    EXPECT_EQ(gotFolder, folder + L"/");
    EXPECT_EQ(gotFile, file);
    ASSERT_TRUE(Halvard::SplitModulePath(nullptr, gotFolder, false, gotFile));
    EXPECT_EQ(gotFolder, folder);
    ASSERT_TRUE(Halvard::GetModuleFolder(gotFolder, true));
    EXPECT_EQ(gotFolder, folder + L"/");
}

} // namespace
