// The platform's module libraries refusing to make a module, each through
// its own table as a host calls it. Each case runs in a fresh copy of this
// program in a folder of the test root, with only the libraries the case
// puts beside it: a library's own folder is where it looks for what it loads
// (the app-service shim), and a case that loads plain SQLite first leaves
// its process unfit for anything else.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ModuleFunctions.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTableVersion = 2001000;
// What the child case does: the library, what it loads before it (or ""),
// whether it passes a handle address, the status it must get.
constexpr const char* kLibrary = "TESSARIL_TEST_MODULE_LIBRARY";
constexpr const char* kPreload = "TESSARIL_TEST_MODULE_PRELOAD";
constexpr const char* kNoHandle = "TESSARIL_TEST_MODULE_NO_HANDLE";
constexpr const char* kExpected = "TESSARIL_TEST_MODULE_EXPECTED";

TEST(ModuleLibrariesProcessTest, EachRefusalOfNewModuleGivesItsStatus) {
    const std::vector<std::string> libraries = {"Korvane.dll", "Hethra.dll", "Gorsey.dll", "Faskett.dll"};
    std::vector<std::string> files = {"tessaril_modulebase_tests"};
    files.insert(files.end(), libraries.begin(), libraries.end());
    const std::string folder = Testing::copyForAnyUser(files);
    // Nothing beside the copy nor in an install folder offers the shim.
    ASSERT_FALSE(fs::exists(fs::path(folder) / "FaskettShim.dll"));
    struct Case {
        const char* name;
        const char* library;
        const char* preload;
        bool handle;
        MODULE_STATUS expected;
    };
    const Case cases[] = {
        {"Korvane without a handle address", "Korvane.dll", "", false, MODULE_STATUS_INVALID_PARAMETER},
        {"Hethra without a handle address", "Hethra.dll", "", false, MODULE_STATUS_INVALID_PARAMETER},
        {"Gorsey without a handle address", "Gorsey.dll", "", false, MODULE_STATUS_INVALID_PARAMETER},
        {"Faskett without a handle address", "Faskett.dll", "", false, MODULE_STATUS_INVALID_PARAMETER},
        // Its SQLite calls would bind to the plain library the process holds.
        {"Korvane after plain SQLite", "Korvane.dll", "libsqlite3.so.0", true, MODULE_STATUS_UNSUCCESSFUL},
        // The module's constructor throws when it finds no shim library.
        {"Faskett without its shim", "Faskett.dll", "", true, MODULE_STATUS_UNKNOWN_EXCEPTION},
        {"Korvane", "Korvane.dll", "", true, MODULE_STATUS_SUCCESS},
        {"Hethra", "Hethra.dll", "", true, MODULE_STATUS_SUCCESS},
        {"Gorsey", "Gorsey.dll", "", true, MODULE_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv(kLibrary, (folder + "/" + c.library).c_str(), 1);
        ::setenv(kPreload, c.preload, 1);
        ::setenv(kNoHandle, c.handle ? "0" : "1", 1);
        ::setenv(kExpected, std::to_string(c.expected).c_str(), 1);
        const Testing::ProgramRun child =
            Testing::runProgram(folder + "/tessaril_modulebase_tests",
                                {"--gtest_filter=ModuleLibrariesChildProcessTest.MakesTheRequestedModule"});
        for (const char* name : {kLibrary, kPreload, kNoHandle, kExpected}) {
            ::unsetenv(name);
        }
        EXPECT_EQ(child.exitCode, 0) << child.out;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
    }
}

// Run by the test above in a copy of this program.
TEST(ModuleLibrariesChildProcessTest, MakesTheRequestedModule) {
    const char* library = std::getenv(kLibrary);
    if (library == nullptr) {
        GTEST_SKIP() << "runs only in a copy of this program that ModuleLibrariesProcessTest starts";
    }
    const std::string preload = std::getenv(kPreload);
    if (!preload.empty()) {
        ASSERT_NE(::dlopen(preload.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    }
    void* loaded = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(loaded, nullptr) << ::dlerror();
    const auto create = reinterpret_cast<ModuleCreateObjectFunction>(::dlsym(loaded, "CreateObject"));
    ASSERT_NE(create, nullptr);
    const ModuleFunctions* table = create(kTableVersion);
    ASSERT_NE(table, nullptr);
    ModuleHandle* handle = nullptr;
    const bool noHandle = std::string(std::getenv(kNoHandle)) == "1";
    const MODULE_STATUS status = table->NewModule(noHandle ? nullptr : &handle, L"Group");
    EXPECT_EQ(status, static_cast<MODULE_STATUS>(std::stoul(std::getenv(kExpected))));
    EXPECT_EQ(handle != nullptr, status == MODULE_STATUS_SUCCESS);
    if (handle != nullptr) {
        EXPECT_EQ(table->DestroyModule(handle), MODULE_STATUS_SUCCESS);
    }
}

} // namespace
