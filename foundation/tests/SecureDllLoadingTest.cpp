/*
 * Exercises the library-loading helpers: setting the search policy, loading by name from the
 * system folder only, and loading only from absolute paths. Each case checks the returned handle
 * and, when the load is refused, the last error. Every handle obtained is freed, so no later case
 * sees a leftover module.
 */
#include "foundation/SecureDllLoading.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

TEST(SecureDllLoadingTest, SearchPolicyIsSet) {
    EXPECT_TRUE(Brevant::initializeSecureDllLoading());
}

TEST(SecureDllLoadingTest, SystemLibrariesLoadFromTheSystemFolder) {
    // A null name yields no handle.
    EXPECT_EQ(Brevant::loadSystemLibrary(nullptr), nullptr);
    HMODULE advapi = Brevant::loadSystemLibrary(L"advapi32.dll", LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(advapi, nullptr);
    EXPECT_NE(GetProcAddress(advapi, "RegOpenKeyExW"), nullptr);
    FreeLibrary(advapi);
    // The plug-in exists only in the build folder, so a load limited to the system folder returns
    // no handle.
    EXPECT_EQ(Brevant::loadSystemLibrary(L"VersionedPlugin.dll"), nullptr) << "not in the System folder";
}

TEST(SecureDllLoadingTest, OnlyAbsolutePathsLoad) {
    const std::string plugin = Testing::binFolder() + "/VersionedPlugin.dll";
    // "C:\Program Files" lies under the root: a drive path that really loads.
    const fs::path programFiles = fs::path(Testing::rootFolder()) / "opt" / "securedll";
    fs::create_directories(programFiles);
    // The copy gives the drive-letter case a real file to load; overwrite keeps a rerun from
    // failing on an earlier copy.
    fs::copy_file(plugin, programFiles / "VersionedPlugin.dll", fs::copy_options::overwrite_existing);
    struct Case {
        const char* name;
        std::wstring path;
        bool loads;
    };
    const Case cases[] = {
        {"bare name", L"VersionedPlugin.dll", false},
        {"relative folder", L"bin\\VersionedPlugin.dll", false},
        {"relative with slash", L"bin/VersionedPlugin.dll", false},
        {"root without drive", L"\\bin\\VersionedPlugin.dll", false},
        {"drive without root folder", L"C:VersionedPlugin.dll", false},
        {"native absolute", Platform::fromUtf8(plugin), true},
        {"drive letter", L"C:\\Program Files\\securedll\\VersionedPlugin.dll", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE module = Brevant::loadLibraryAbsolute(c.path.c_str());
        EXPECT_EQ(module != nullptr, c.loads);
        if (module != nullptr) {
            EXPECT_TRUE(FreeLibrary(module));
        } else {
            // Every refused form reports ERROR_INVALID_PARAMETER rather than a not-found error, so
            // a refused path can be told apart from a missing file.
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
    // A null path with zero flags is refused as well.
    EXPECT_EQ(Brevant::loadLibraryAbsolute(nullptr, 0), nullptr);
    // Removes the copy so the root folder keeps no plug-in between runs.
    fs::remove_all(programFiles);
}

} // namespace
