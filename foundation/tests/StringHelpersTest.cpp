/*
 * Checks two string helpers: splitting wide text at a one-character delimiter, with and without
 * dropping empty pieces, and reading a loaded module's file path, both for the running program and
 * for a library whose path is longer than 510 characters.
 */
#include "foundation/StringHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

// Each case pins down where empty pieces come from. A delimiter at either end, or two in a row,
// yields an empty piece unless skipEmpty drops it. Empty text yields no pieces at all, not one
// empty piece.
TEST(StringHelpersTest, SplitStringCutsAtEveryDelimiter) {
    struct Case {
        const char* name;
        std::wstring text;
        bool skipEmpty;
        std::vector<std::wstring> pieces;
    };
    const Case cases[] = {
        {"empty middle kept", L"a,,b", false, {L"a", L"", L"b"}},
        {"empty middle skipped", L"a,,b", true, {L"a", L"b"}},
        {"trailing delimiter kept", L"a,b,", false, {L"a", L"b", L""}},
        {"trailing delimiter skipped", L"a,b,", true, {L"a", L"b"}},
        {"leading delimiter", L",a", false, {L"", L"a"}},
        {"no delimiter", L"abc", false, {L"abc"}},
        {"only a delimiter", L",", false, {L"", L""}},
        {"only a delimiter skipped", L",", true, {}},
        {"empty text", L"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Brevant::Helpers::splitString(c.text, L',', c.skipEmpty), c.pieces);
    }
}

TEST(StringHelpersTest, ModuleFilePathOfTheProgramIsItsFile) {
    // The expected path is read from the kernel's link to the running executable and converted to
    // wide text, so a null module must name the program's own file.
    const std::wstring expected =
        Platform::fromUtf8(std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(Halvard::GetModuleFilePath(nullptr), expected);
}

TEST(StringHelpersTest, ModuleFilePathLongerThanTheFirstBufferComesWhole) {
    // A copy of a test plug-in loaded from a folder deep enough that its path
    // passes 255 characters, and 510 too.
    std::string folder = Testing::rootFolder() + "/long";
    // Each step adds 37 characters, and the loop stops once the folder passes 560, so the file
    // path inside it is well beyond 510 characters.
    while (folder.size() < 560) {
        folder += "/abcdefghijklmnopqrstuvwxyz0123456789";
    }
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/VersionedPlugin.dll";
    std::filesystem::copy_file(Testing::builtFile("VersionedPlugin.dll"), file,
                               std::filesystem::copy_options::overwrite_existing);

    HMODULE module = LoadLibraryW(Platform::fromUtf8(file).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    const std::wstring path = Halvard::GetModuleFilePath(module);
    // The length check shows that the path was not cut at a buffer size, and the equality check
    // shows that nothing in it was altered.
    EXPECT_GT(path.size(), 510u);
    EXPECT_EQ(path, Platform::fromUtf8(file));
    FreeLibrary(module);
    // Removes the tree from its top folder, because removing only the file would leave the deep
    // chain of folders behind.
    std::filesystem::remove_all(Testing::rootFolder() + "/long");
}

} // namespace
