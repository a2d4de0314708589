// The shim binding over stand-ins of the shim library (ShimStandIn.cpp),
// loaded for real through the signature-checked loader: the real shim
// cannot be made to return no table, fail its create or destroy, or answer
// a send with a chosen status.
#include "modules/uwpapps/FaskettShimLib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/CRegKey.h"
#include "foundation/ModuleException.h"
#include "modules/uwpapps/tests/ShimStandIn.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kInstallKey = L"SOFTWARE\\OSTREL\\TESRIN";

std::shared_ptr<Brevant::SharedLibrary> standIn(const wchar_t* fileName) {
    return std::make_shared<Brevant::SharedLibrary>(
        Brevant::LibraryDescriptor{fileName, {Platform::fromUtf8(Testing::binFolder())}});
}

ShimStandIn::State& stateOf(const std::shared_ptr<Brevant::SharedLibrary>& library) {
    return *static_cast<ShimStandIn::State*>(
        library->getFunctions()->CreateObject(Brevant::kFaskettShimVersion));
}

// The file that holds the code at `address`.
std::string fileHolding(const void* address) {
    // FROM_ADDRESS makes the call find the module containing the address, and UNCHANGED_REFCOUNT
    // means the handle is not counted and needs no release.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &module)) {
        // An address inside no loaded module yields an empty string, which the child test's
        // expected path never equals.
        return "";
    }
    wchar_t name[4096] = {};
    // GetModuleFileNameW returns the number of characters copied, so the string below is built
    // from exactly that many; a longer path would be cut at the buffer size.
    const DWORD length = GetModuleFileNameW(module, name, 4096);
    return Platform::toUtf8(std::wstring(name, length));
}

// The path of the shim library that the copy of this program running
// FaskettShimLibChildProcessTest must load.
constexpr const char* kExpectedShim = "TESSARIL_TEST_EXPECTED_SHIM";

// The first two checks pin the search order: the program's own folder, then the install folder.
// The rest runs a copy of this program twice and asks its child test which file it actually
// loaded.
TEST(FaskettShimLibProcessTest, TheLibraryIsLookedForInTheProgramsFolderThenTheInstallFolder) {
    EXPECT_EQ(Brevant::FaskettShimLib::libraryDescriptor().fileName, L"FaskettShim.dll");
    EXPECT_EQ(Brevant::FaskettShimLib::libraryDescriptor().folders,
              (std::vector<std::wstring>{L"$(App.Folder)", L"$(Tessaril.InstallDir)"}));

    const fs::path install = fs::path(Testing::rootFolder()) / "opt/common/Ostrel/Tessaril";
    fs::create_directories(install);
    fs::copy_file(fs::path(Testing::binFolder()) / "FaskettShimStandIn.dll", install / "FaskettShim.dll",
                  fs::copy_options::overwrite_existing);
    Halvard::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kInstallKey), 0u);
    // The child is expected to fall back to the folder written here when its own folder holds no
    // shim.
    ASSERT_EQ(key.SetStringValue(L"Install Dir", Platform::fromUtf8(install.string()).c_str()), 0u);

    // A copy of this program in a folder of the test root, with and without
    // a shim library beside it, whether or not the build made one in bin/:
    // the program's folder wins over the install folder when it holds one.
    const fs::path program =
        fs::path(Testing::copyForAnyUser({"tessaril_uwpapps_tests"})) / "tessaril_uwpapps_tests";
    const fs::path beside = program.parent_path() / "FaskettShim.dll";
    const struct {
        const char* name;
        bool shimBeside;
        fs::path expected;
    } cases[] = {
        {"a shim beside the program", true, beside},
        {"none beside the program", false, install / "FaskettShim.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first gives each case a known start, even when an earlier case or run left a
        // copy beside the program.
        fs::remove(beside);
        if (c.shimBeside) {
            fs::copy_file(fs::path(Testing::binFolder()) / "FaskettShimStandIn.dll", beside);
        }
        ::setenv(kExpectedShim, fs::canonical(c.expected).c_str(), 1);
        const Testing::ProgramRun child = Testing::runProgram(
            program.string(),
            {"--gtest_filter=FaskettShimLibChildProcessTest.LoadsTheShimFromTheExpectedFolder"});
        ::unsetenv(kExpectedShim);
        EXPECT_EQ(child.exitCode, 0) << child.out;
        // Exit code zero alone would also hold if the child skipped, so the output must show one
        // passed test.
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
    }
    fs::remove(beside);
    key.DeleteValue(L"Install Dir");
}

// Run by the test above in a copy of this program.
TEST(FaskettShimLibChildProcessTest, LoadsTheShimFromTheExpectedFolder) {
    // Without the variable this is an ordinary run of the suite, not a child started by the test
    // above.
    const char* expected = std::getenv(kExpectedShim);
    if (expected == nullptr) {
        GTEST_SKIP() << "runs only in a copy of this program that FaskettShimLibProcessTest starts";
    }
    auto shim = std::make_unique<Brevant::FaskettShimLib>();
    Brevant::SharedLibrary library(Brevant::FaskettShimLib::libraryDescriptor());
    // A second load with the same descriptor returns the module the binding already loaded, so the
    // file holding its table is the one the binding chose.
    const void* table = library.getFunctions()->CreateObject(Brevant::kFaskettShimVersion);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fileHolding(table), expected);
}

// Two failures in the constructor: the library returns no table, or the table's create fails. Each
// must log its own line and throw the same ModuleException.
TEST(FaskettShimLibTest, ALibraryWithoutTableOrInstanceLeavesTheConstructor) {
    const struct {
        const wchar_t* file;
        const wchar_t* line;
    } cases[] = {
        {L"FaskettShimNoTable.dll", L"Failed to retrieve CaldrinShim functions."},
        {L"FaskettShimCreateFails.dll",
         L"Failed to create CaldrinShim. Error code MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.file));
        Testing::LogCapture log;
        std::shared_ptr<Brevant::SharedLibrary> library = standIn(c.file);
        try {
            Brevant::FaskettShimLib shim(library);
            // Reached only if the constructor returned instead of throwing.
            ADD_FAILURE() << "no exception";
        } catch (const Brevant::ModuleException& e) {
            EXPECT_STREQ(e.what(), "Failed to create FaskettShim instance.");
        }
        EXPECT_TRUE(log.contains(c.line));
        // A count of one shows the failed constructor gave back its copy of the library.
        EXPECT_EQ(library.use_count(), 1);
        if (library->getFunctions()->CreateObject(Brevant::kFaskettShimVersion) != nullptr) {
            EXPECT_EQ(stateOf(library).creates, 1u);
            EXPECT_EQ(stateOf(library).destroys, 0u);
        }
    }
}

TEST(FaskettShimLibTest, SendsPassThroughUnchanged) {
    std::shared_ptr<Brevant::SharedLibrary> library = standIn(L"FaskettShimStandIn.dll");
    ShimStandIn::State& state = stateOf(library);
    // The first two sends answer these statuses in turn; the third, with no result set, answers
    // MODULE_STATUS_SUCCESS.
    state.sendResults[0] = MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
    state.sendResults[1] = MODULE_STATUS_UWP_APP_NOT_INSTALLED;
    Brevant::FaskettShimLib shim(library);
    EXPECT_EQ(state.creates, 1u);
    EXPECT_EQ(shim.send(L"Svc", L"Pkg", L"Test.Trigger", L"Publisher", L"{\"a\":1}"),
              MODULE_STATUS_APP_SERVICE_UNAUTHORIZED);
    EXPECT_EQ(shim.send(L"Svc", L"Pkg", L"Test.Trigger", L"Publisher", L"{\"a\":1}"),
              MODULE_STATUS_UWP_APP_NOT_INSTALLED);
    EXPECT_EQ(shim.send(L"S", L"P", L"M", L"", L""), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(state.sends, 3u);
    const std::wstring texts[5] = {state.lastSend[0], state.lastSend[1], state.lastSend[2], state.lastSend[3],
                                   state.lastSend[4]};
    // lastSend holds the arguments of the most recent send, so these are the third call's.
    EXPECT_EQ(texts[0], L"S");
    EXPECT_EQ(texts[1], L"P");
    EXPECT_EQ(texts[2], L"M");
}

TEST(FaskettShimLibTest, AFailedDestroyStillLetsTheLibraryGo) {
    Testing::LogCapture log;
    std::shared_ptr<Brevant::SharedLibrary> library = standIn(L"FaskettShimStandIn.dll");
    ShimStandIn::State& state = stateOf(library);
    state.destroyResult = MODULE_STATUS_UNSUCCESSFUL;
    auto shim = std::make_unique<Brevant::FaskettShimLib>(library);
    // The failed destroy is logged, yet destroyInstance still answers MODULE_STATUS_SUCCESS.
    EXPECT_EQ(shim->destroyInstance(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(state.destroys, 1u);
    EXPECT_TRUE(
        log.contains(L"Failed to destroy CaldrinShim. Error code MODULE_STATUS_UNSUCCESSFUL(2147483650)"));
    // Destroyed once: the binding holds no instance any more.
    shim.reset();
    // The destructor does not destroy a second time after an explicit destroyInstance.
    EXPECT_EQ(state.destroys, 1u);
    EXPECT_EQ(library.use_count(), 1);
    library.reset();
    EXPECT_EQ(GetModuleHandleW(L"FaskettShimStandIn.dll"), nullptr);
}

} // namespace
