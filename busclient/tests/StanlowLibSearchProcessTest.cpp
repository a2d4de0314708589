// Where programs find the bus library: a probe program copied into a folder of the test's choosing
// binds it with the default search list, so the program folder can lack the library.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

// Removes the install folder value after the test so that it does not reach later tests. It only
// tries when the key opens with a zero result.
class StanlowLibSearchProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        Halvard::CRegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN") == 0) {
            key.DeleteValue(L"Install Dir");
        }
    }
};

// Each case is judged by the probe's exit code and its whole standard output. Exit code 1 with "no
// client" means no library was found in either folder.
TEST_F(StanlowLibSearchProcessTest, ProgramFolderComesFirstThenTheInstallFolderElseNoClient) {
    struct Case {
        const char* name;
        bool inProgramFolder;
        bool inInstallFolder;
        int exitCode;
        std::string out;
    };
    const Case cases[] = {
        {"only in the install folder", false, true, 0, "delivered\nbound the expected file\n"},
        {"in both folders", true, true, 0, "delivered\nbound another file\n"},
        {"in neither folder", false, false, 1, "no client\n"},
    };
    const fs::path bin = Testing::binFolder();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own numbered folder (1, 2, 3), so copies from an earlier case cannot
        // satisfy a later one. remove_all clears leftovers from a previous run, because copy_file
        // with default options fails when the target already exists.
        const fs::path base = fs::path(Testing::rootFolder()) / "search" / std::to_string(++index);
        const fs::path app = base / "app";
        const fs::path install = base / "install";
        fs::remove_all(base);
        fs::create_directories(app);
        fs::create_directories(install);
        // Only the probe and the platform library always sit in the program folder. Stanlow.dll is
        // placed only where the case asks for it.
        for (const char* file : {"BusClientProbe", "libtessaril-platform.so"}) {
            fs::copy_file(bin / file, app / file);
        }
        if (c.inInstallFolder) {
            fs::copy_file(bin / "Stanlow.dll", install / "Stanlow.dll");
        }
        if (c.inProgramFolder) {
            fs::copy_file(bin / "Stanlow.dll", app / "Stanlow.dll");
        }
        Halvard::CRegKey key;
        // The install folder value points at this case's own install folder. An ASSERT failure
        // here stops the whole test, not just the case.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN"), 0u);
        ASSERT_EQ(key.SetStringValue(L"Install Dir", Platform::fromUtf8(install.string()).c_str()), 0u);

        // The install copy's path is passed so the probe can report whether it bound that file. In
        // the "in both folders" case, the expected "bound another file" shows that the program
        // folder copy won.
        const Testing::ProgramRun run =
            Testing::runProgram((app / "BusClientProbe").string(), {(install / "Stanlow.dll").string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_EQ(run.out, c.out);
    }
}

} // namespace
