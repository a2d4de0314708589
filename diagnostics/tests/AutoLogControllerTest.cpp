// The log controller over real files: the signed stand-in "Quillet.dll"
// (which records its calls in the test root), copies of it that are
// unsigned, signed by a signer outside the allowed set or tampered with, and
// the real registry store and known folders of the test root.
#include "diagnostics/AutoLogController.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/LogControllerHelper.h"
#include "foundation/CRegKey.h"
#include "foundation/tests/TrustFixtures.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Trust.h"

namespace {

using ETWLogging::AutoLogController;
using ETWLogging::LogControllerHelper;
using TrustFixtures::wide;

std::string callsFile() {
    return Testing::rootFolder() + "/quillet-calls.txt";
}

// When the file does not exist the stream fails at once and the list is empty, which is how tests
// assert that nothing was called.
std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(callsFile());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Whether this process has the file at `path` loaded (the very file, not
// one that merely has its name).
bool loaded(const std::string& path) {
    const HANDLE file = PlatformOpenFileForTrust(wide(path).c_str());
    // A file that cannot be opened counts as not loaded.
    if (file == nullptr) {
        return false;
    }
    const HMODULE module = PlatformGetLoadedModuleForHandle(file);
    // The handle is closed before the lookup result is checked, so it is released on both paths.
    CloseHandle(file);
    if (module == nullptr) {
        return false;
    }
    // The module handle the lookup returned is given back with FreeLibrary before answering true.
    FreeLibrary(module);
    return true;
}

// The test program lives in the build's bin folder, which cannot be chosen
// per test: this finder takes a test folder as the program's folder and is
// otherwise the real one.
class FinderWithProgramFolder : public LogControllerHelper {
public:
    explicit FinderWithProgramFolder(std::string folder) : m_folder(std::move(folder)) {}
    // Only the folder changes: the candidate still has to pass the inherited Verify, and when it
    // fails the path is left untouched and false lets the search go on to its other places.
    bool FindNextToProgram(std::wstring& path) override {
        const std::wstring candidate = wide(m_folder + "/Quillet.dll");
        if (!Verify(candidate)) {
            return false;
        }
        path = candidate;
        return true;
    }

private:
    std::string m_folder;
};

class AutoLogControllerTest : public ::testing::Test {
protected:
    // Each test starts without the logging and common-files keys, without a calls file and without
    // a forced start status; the fresh folder must exist or the test stops.
    void SetUp() override {
        clearKeys();
        std::remove(callsFile().c_str());
        ::unsetenv("QUILLET_START_STATUS");
        folder = TrustFixtures::makeFolder("controller");
        ASSERT_FALSE(folder.empty());
    }
    // Registry keys and the environment variable belong to the process, not the test, so they are
    // cleared again here.
    void TearDown() override {
        clearKeys();
        ::unsetenv("QUILLET_START_STATUS");
    }

    // Also removes the copy placed in the known common-files folder, which lies outside the
    // per-test folder; the search test calls this before every case so one case's keys and files
    // cannot answer for the next.
    static void clearKeys() {
        Halvard::CRegKey software;
        if (software.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE") == ERROR_SUCCESS) {
            software.RecurseDeleteKey(L"Ostrel.logging");
            software.RecurseDeleteKey(L"Ostrel\\Plov");
        }
        std::remove((commonFilesTorvane() + "/Quillet.dll").c_str());
    }
    static std::string standIn() { return TrustFixtures::binDir() + "/quillet/Quillet.dll"; }
    static std::string standInWithoutFlush() {
        return TrustFixtures::binDir() + "/quillet-noflush/Quillet.dll";
    }
    static std::string commonFilesTorvane() {
        return Testing::rootFolder() + "/opt/common/Ostrel/Platform/Torvane";
    }

    enum class Copy { Signed, Unsigned, OtherSigner, Tampered };
    // A copy of the stand-in in `dir` (made when missing) as "Quillet.dll".
    static std::string place(const std::string& dir, Copy kind, const std::string& from = standIn()) {
        ::mkdir(dir.c_str(), 0755);
        const std::string path = dir + "/Quillet.dll";
        bool ok = TrustFixtures::copyFile(from, path);
        switch (kind) {
        case Copy::Signed:
            break;
        case Copy::Unsigned:
            ok = ok && TrustFixtures::strip(path);
            break;
        case Copy::OtherSigner:
            ok = ok && TrustFixtures::strip(path) && TrustFixtures::sign(path, "other-signer");
            break;
        case Copy::Tampered:
            ok = ok && TrustFixtures::tamper(path);
            break;
        }
        // A failed copy or alteration is reported, but the path is still returned, so the test
        // carries on and fails at its own checks.
        EXPECT_TRUE(ok) << path;
        return path;
    }
    // The default application's key; `complete` false leaves out the
    // provider GUID so that its properties cannot be loaded.
    static void writeApplicationKey(const std::string& controllerPath, bool complete = true) {
        const std::wstring app = L"SOFTWARE\\Ostrel.logging\\Marrick";
        // ASSERT_EQ inside the lambda returns only from the lambda, so a failed write is reported
        // and the remaining values are still written.
        auto put = [&](const wchar_t* sub, const wchar_t* name, const std::wstring& value) {
            Halvard::CRegKey key;
            ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, (app + sub).c_str()), 0u);
            ASSERT_EQ(key.SetStringValue(name, value.c_str()), 0u);
        };
        put(L"\\Controller", L"Controller Path", wide(controllerPath));
        put(L"\\Controller", L"Owner Mutex Name", L"Global\\Test");
        put(L"\\Session", L"Session ID Guid", L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
        put(L"\\Session", L"Session Name", L"Test session");
        // An incomplete key still names a controller path, which lets the search test show that
        // with unloadable properties the named file is passed over for the common-files places.
        if (complete) {
            put(L"\\Provider", L"Provider Guid", L"{11223344-5566-7788-99AA-BBCCDDEEFF00}");
        } else {
            put(L"\\Provider", L"Unrelated", L"x");
        }
    }
    // The 64-bit common-files folder the search looks in; the search test places the controller in
    // its Torvane subfolder.
    static void writeCommonFilesDir(const std::string& dir) {
        Halvard::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Plov"), 0u);
        ASSERT_EQ(key.SetStringValue(L"CommonFiles Dir64", wide(dir).c_str()), 0u);
    }

    std::string folder;
};

// The expected order is reference then start on construction, then stop with 0 and release on
// destruction, after which the file is no longer loaded.
TEST_F(AutoLogControllerTest, SignedControllerIsStartedAndStoppedAroundItsOwner) {
    const std::string path = place(folder + "/named", Copy::Signed);
    writeApplicationKey(path);
    {
        AutoLogController controller;
        EXPECT_EQ(controller.Status(), 0u);
        EXPECT_TRUE(loaded(path));
        EXPECT_EQ(calls(), (std::vector<std::string>{"DllAddRef", "Start Marrick"}));
    }
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"DllAddRef", "Start Marrick", "Stop 0 Marrick", "DllRelease"}));
    EXPECT_FALSE(loaded(path));
}

TEST_F(AutoLogControllerTest, StartStatusBecomesTheStatus) {
    writeApplicationKey(place(folder + "/named", Copy::Signed));
    ::setenv("QUILLET_START_STATUS", "1234", 1);
    AutoLogController controller;
    EXPECT_EQ(controller.Status(), 1234u);
}

TEST_F(AutoLogControllerTest, WithoutKeyOrControllerNextToTheProgramStatusIsFive) {
    // The test program's own folder holds no "Quillet.dll"; the defaults of
    // the default application name no controller.
    AutoLogController controller;
    EXPECT_EQ(controller.Status(), 5u);
    EXPECT_TRUE(calls().empty());
}

TEST_F(AutoLogControllerTest, SearchOrderFindsTheFirstSignedPlace) {
    struct Case {
        const char* name;
        bool nextToProgram;
        Copy nextToProgramKind;
        int applicationKey; // 0 none, 1 complete, 2 incomplete
        Copy namedKind;
        bool commonFilesByKey;
        bool commonFilesByFolder;
        const char* expected; // "program", "named", "common", "known", "" for none
    };
    // Each row turns on a set of places and names the one the search must return; the fourth row,
    // for example, writes an incomplete key and a common-files key, so the named copy is passed
    // over and the copy under common/Torvane is found.
    const Case cases[] = {
        {"next to the program wins over the key", true, Copy::Signed, 1, Copy::Signed, true, false,
         "program"},
        {"the key's controller path", false, Copy::Signed, 1, Copy::Signed, true, false, "named"},
        {"an unsigned named file ends the search", false, Copy::Signed, 1, Copy::Unsigned, true, false, ""},
        {"unloadable properties: common files by key", false, Copy::Signed, 2, Copy::Signed, true, false,
         "common"},
        {"unloadable properties: known common files", false, Copy::Signed, 2, Copy::Signed, false, true,
         "known"},
        {"defaults name no controller", false, Copy::Signed, 0, Copy::Signed, true, true, ""},
        {"other signer next to the program", true, Copy::OtherSigner, 0, Copy::Signed, false, false, ""},
        {"tampered next to the program, key names signed", true, Copy::Tampered, 1, Copy::Signed, false,
         false, "named"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        // Each case gets its own numbered folder, so files from an earlier round of the loop stay
        // out of this one's places.
        const std::string dir = folder + "/" + std::to_string(round++);
        ::mkdir(dir.c_str(), 0755);
        std::map<std::string, std::string> where;
        if (c.nextToProgram) {
            where["program"] = place(dir + "/program", c.nextToProgramKind);
        }
        if (c.applicationKey != 0) {
            where["named"] = place(dir + "/named", c.namedKind);
            writeApplicationKey(where["named"], c.applicationKey == 1);
        }
        if (c.commonFilesByKey) {
            writeCommonFilesDir(dir + "/common");
            ::mkdir((dir + "/common").c_str(), 0755);
            where["common"] = place(dir + "/common/Torvane", Copy::Signed);
        }
        if (c.commonFilesByFolder) {
            // The known common-files folder is a fixed path in the test root, so it is made with
            // all its parents and its copy is removed again by clearKeys.
            ASSERT_EQ(std::system(("mkdir -p '" + commonFilesTorvane() + "'").c_str()), 0);
            where["known"] = place(commonFilesTorvane(), Copy::Signed);
        }
        // Find is called on the finder directly, so only the search is exercised and nothing is
        // loaded or started.
        FinderWithProgramFolder finder(dir + "/program");
        std::wstring found;
        const bool wasFound = finder.Find(L"Marrick", found);
        // A row with an empty expected name wants no result: the path must come back empty and
        // Find must answer false; the check also keeps an empty key out of the map.
        const std::string expected = *c.expected ? where[c.expected] : "";
        EXPECT_EQ(wasFound, !expected.empty());
        // The folder part may come back in either separator style.
        std::wstring normalised = found;
        for (wchar_t& ch : normalised) {
            ch = ch == L'\\' ? L'/' : ch;
        }
        EXPECT_EQ(normalised, wide(expected));
    }
}

TEST_F(AutoLogControllerTest, UntrustedControllerIsNeverLoaded) {
    struct Case {
        const char* name;
        Copy kind;
    };
    const Case cases[] = {{"unsigned", Copy::Unsigned},
                          {"signed by another signer", Copy::OtherSigner},
                          {"tampered", Copy::Tampered}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        // Each untrusted kind is named by a complete key, so only the trust check stands between
        // it and being loaded and called.
        const std::string dir = folder + "/untrusted" + std::to_string(round++);
        const std::string path = place(dir, c.kind);
        writeApplicationKey(path);
        AutoLogController controller;
        EXPECT_EQ(controller.Status(), 5u);
        EXPECT_FALSE(loaded(path));
        EXPECT_TRUE(calls().empty());
    }
}

// The file found and checked is replaced by an unsigned one before it is
// loaded: the load checks the file it maps and refuses it.
TEST_F(AutoLogControllerTest, FileSwappedAfterTheSearchIsNotLoaded) {
    class SwappingFinder : public LogControllerHelper {
    public:
        explicit SwappingFinder(std::string unsignedCopy) : m_unsigned(std::move(unsignedCopy)) {}
        // Runs the real search, then renames the unsigned copy over the found path, turned to
        // forward slashes for rename, before the controller loads it.
        bool Find(const wchar_t* application, std::wstring& path) override {
            const bool found = LogControllerHelper::Find(application, path);
            std::string native(path.begin(), path.end());
            for (char& ch : native) {
                ch = ch == '\\' ? '/' : ch;
            }
            EXPECT_EQ(::rename(m_unsigned.c_str(), native.c_str()), 0);
            return found;
        }

    private:
        std::string m_unsigned;
    };
    const std::string path = place(folder + "/named", Copy::Signed);
    const std::string unsignedCopy = place(folder + "/swap", Copy::Unsigned);
    writeApplicationKey(path);
    // The controller is given this finder as its search for Marrick in place of the default one.
    AutoLogController controller(L"Marrick", std::make_unique<SwappingFinder>(unsignedCopy));
    EXPECT_EQ(controller.Status(), 5u);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(loaded(path)); // the unsigned file now at the path
}

TEST_F(AutoLogControllerTest, MissingFlushBuffersLeavesItUnstartedButStopsAndReleases) {
    writeApplicationKey(place(folder + "/noflush", Copy::Signed, standInWithoutFlush()));
    {
        AutoLogController controller;
        EXPECT_EQ(controller.Status(), 127u);
        EXPECT_EQ(calls(), (std::vector<std::string>{"DllAddRef"}));
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"DllAddRef", "Stop 0 Marrick", "DllRelease"}));
}

TEST_F(AutoLogControllerTest, OwnerMayStartAndStopAgain) {
    writeApplicationKey(place(folder + "/named", Copy::Signed));
    {
        AutoLogController controller(L"Widgets");
        ASSERT_EQ(controller.Status(), 5u); // no key and no defaults for this application
    }
    AutoLogController controller;
    ASSERT_EQ(controller.Status(), 0u);
    // Stop and Start may be called again on a live controller; the list shows the given stop value
    // and a second start, and no release yet because the controller is still alive.
    controller.Stop(1, L"Marrick");
    EXPECT_EQ(controller.Start(L"Marrick"), 0u);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"DllAddRef", "Start Marrick", "Stop 1 Marrick", "Start Marrick"}));
}

} // namespace
