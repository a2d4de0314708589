/*
 * Tests how a shared library object finds a plug-in among its folders, checks it against a
 * blocked-version list in the registry, binds its exports and frees it again. The fixture gives
 * each test its own folder, clears the list before and after, and reads the built plug-in's
 * FileVersion so cases can list exactly that version. bindOutcome turns a construction into the
 * exception text or an empty string, and loggedAt matches a captured log line by level and full
 * text, so most cases assert both. A swapping loader replaces the file between the version check
 * and the load, and a derived fixture runs the build's registry and signing tools as separate
 * processes.
 */
#include "foundation/SharedLibrary.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "TrustFixtures.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "foundation/FileVersionInfo.h"
#include "foundation/ModuleException.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

// posix_spawn takes the environment as a parameter; declaring environ lets the tools inherit this
// process's own.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The table the test plug-in's CreateObject(1) returns.
struct BindingTestTable {
    // The only entry the tests call; the plug-in's function is expected to return 42.
    uint32_t (*answer)();
};

// The number GetVersionNum must return for the built plug-in; bindOutcome checks it on every
// successful bind.
constexpr uint32_t kTestVersionNum = 2001000;

class SharedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named after the running test so no two tests share files.
        m_base = fs::path(Testing::rootFolder()) / "binding" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removed first so files left by an earlier, interrupted run cannot change the result.
        fs::remove_all(m_base);
        fs::create_directories(m_base);
        // Starts from an empty list so an entry left by another test cannot block this one.
        clearList();
        Halvard::FileVersionInfo info;
        // The version is read from the built file itself, so the cases follow whatever version the
        // build stamps.
        ASSERT_TRUE(info.Load(Platform::fromUtf8(Testing::binFolder() + "/Test.dll")));
        m_version = info.GetString(L"FileVersion");
        ASSERT_FALSE(m_version.empty());
    }

    void TearDown() override { clearList(); }

    static void clearList() {
        Halvard::CRegKey tesrin;
        // Create opens the key or makes it, so the delete below has a parent even where the key
        // never existed.
        ASSERT_EQ(tesrin.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Tesrin"), 0u);
        const DWORD deleted = tesrin.RecurseDeleteKey(L"List");
        // ERROR_FILE_NOT_FOUND means no list existed, which is the state wanted, so it counts as
        // success.
        ASSERT_TRUE(deleted == 0 || deleted == ERROR_FILE_NOT_FOUND) << deleted;
    }

    // A fresh folder below this test's folder, with a copy of a built plug-in.
    fs::path copyPlugin(const std::string& folder, const std::string& builtName, const std::string& asName) {
        const fs::path target = m_base / folder;
        fs::create_directories(target);
        // Overwrite lets a folder take several copies under different names and lets a case reuse
        // a folder.
        fs::copy_file(Testing::binFolder() + "/" + builtName, target / asName,
                      fs::copy_options::overwrite_existing);
        return target;
    }

    static std::wstring wide(const fs::path& path) { return Platform::fromUtf8(path.string()); }

    static void listValue(const std::wstring& keyName, const std::wstring& valueName,
                          const std::wstring& data, bool scrambled) {
        // The key is the list's root followed by the library name, which the cases pass in lower
        // case.
        const std::wstring key = std::wstring(Brevant::kBlockedLibraryListKey) + keyName;
        std::unique_ptr<Halvard::CRegKey> reg =
            scrambled ? std::make_unique<Halvard::CObfuscatedRegKey>() : std::make_unique<Halvard::CRegKey>();
        ASSERT_EQ(reg->Create(HKEY_LOCAL_MACHINE, key.c_str()), 0u);
        ASSERT_EQ(reg->SetStringValue(valueName.c_str(), data.c_str()), 0u);
    }

    // Trusted loads map a sealed copy, so ask the platform's module records.
    static bool isLoaded(const fs::path& file) {
        // GetModuleHandleW finds a module only while it is mapped, so this shows whether a library
        // object still holds it.
        return GetModuleHandleW(Platform::fromUtf8(file.string()).c_str()) != nullptr;
    }

    // Builds the library and returns the exception's text, or "" when it
    // was built (and then destroyed again).
    static std::string bindOutcome(const Brevant::LibraryDescriptor& descriptor) {
        try {
            // The library lives only inside the try, so a successful bind also runs its destructor
            // before returning.
            Brevant::SharedLibrary library(descriptor);
            // Every plug-in bound here is a copy of the same build, so this check holds for each
            // success.
            EXPECT_EQ(library.getFunctions()->GetVersionNum(), kTestVersionNum);
            return "";
        } catch (const Brevant::ModuleException& e) {
            return e.what();
        }
    }

    static bool loggedAt(const Testing::LogCapture& capture, DWORD level, const std::wstring& text) {
        for (const Testing::LogLine& line : capture.lines()) {
            // The text must match in full, so each expected message is built with its trailing
            // period.
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }

    fs::path m_base;
    std::wstring m_version;
};

TEST_F(SharedLibraryTest, BindsTheFourExportsWhileItLives) {
    const fs::path folder = copyPlugin("Plugins", "Test.dll", "Test.dll");
    {
        // The braces end the library's life, which the check after them relies on.
        Brevant::SharedLibrary library({L"Test.dll", {wide(folder)}});
        const Brevant::LibraryFunctions* functions = library.getFunctions();
        ASSERT_NE(functions, nullptr);
        ASSERT_NE(functions->CreateObject, nullptr);
        // CreateObject(1) hands out the table; ReleaseObject is called once the table is no longer
        // used.
        const auto* table = static_cast<const BindingTestTable*>(functions->CreateObject(1));
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->answer(), 42u);
        functions->ReleaseObject();
        EXPECT_STREQ(functions->GetVersionStr(), "2.1.0");
        EXPECT_EQ(functions->GetVersionNum(), kTestVersionNum);
        EXPECT_TRUE(isLoaded(folder / "Test.dll"));
    }
    // Destroying the library unloads the plug-in.
    EXPECT_FALSE(isLoaded(folder / "Test.dll"));
}

TEST_F(SharedLibraryTest, LoadsFromTheFirstFolderThatHoldsTheFile) {
    const fs::path first = copyPlugin("First", "Test.dll", "Test.dll");
    const fs::path second = copyPlugin("Second", "Test.dll", "Test.dll");
    // The second folder also holds a file the first lacks, showing that the search moves on to
    // later folders.
    copyPlugin("Second", "Test.dll", "OnlyInSecond.dll");
    // An existing but empty folder, showing that a folder without the file is skipped.
    fs::create_directories(m_base / "Empty");
    const fs::path install = copyPlugin("Install Dir", "Test.dll", "OnlyInstalled.dll");
    copyPlugin("Install Dir", "Test.dll", "Test.dll");
    {
        Halvard::CRegKey tesrin;
        // Written in upper case while clearList opens the key in mixed case; registry key names
        // match without case, so both reach the same key.
        ASSERT_EQ(tesrin.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN"), 0u);
        // The folder the last two cases expect the install-folder placeholder to reach.
        ASSERT_EQ(tesrin.SetStringValue(L"Install Dir", wide(install).c_str()), 0u);
    }
    const std::wstring app = Platform::fromUtf8(Testing::binFolder());
    struct Case {
        const char* name;
        std::wstring fileName;
        std::vector<std::wstring> folders;
        std::wstring expectedFolder;
    };
    // Worked order: when both folders hold Test.dll the first wins; a folder given with a trailing
    // backslash is logged without it; the program-folder placeholder reaches the build folder,
    // which holds the built Test.dll, ahead of the install folder; a file only in the install
    // folder is found there.
    const Case cases[] = {
        {"in both", L"Test.dll", {wide(first), wide(second)}, wide(first)},
        {"only in the second", L"OnlyInSecond.dll", {wide(first), wide(second)}, wide(second)},
        {"trailing backslash", L"Test.dll", {wide(m_base / "Empty"), wide(second) + L"\\"}, wide(second)},
        {"program folder first", L"Test.dll", {L"$(App.Folder)", L"$(Tessaril.InstallDir)"}, app},
        {"then the install folder",
         L"OnlyInstalled.dll",
         {L"$(App.Folder)", L"$(Tessaril.InstallDir)"},
         wide(install)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        // The log line names the folder the file came from, which is how each case tells which
        // copy was loaded.
        EXPECT_EQ(bindOutcome({c.fileName, c.folders}), "");
        EXPECT_TRUE(loggedAt(capture, ETWLogging::Normal,
                             L"Loading " + c.fileName + L" from " + c.expectedFolder + L"."));
    }
}

TEST_F(SharedLibraryTest, MissingFileOrBadNameIsNotFound) {
    const fs::path folder = copyPlugin("Plugins", "Test.dll", "Test.dll");
    struct Case {
        const char* name;
        std::wstring fileName;
    };
    // The name must match a file exactly: a difference only in case, a folder part in either
    // separator style, or an empty name counts as a missing file.
    const Case cases[] = {
        {"in no folder", L"Absent.dll"},
        {"other case", L"test.dll"},
        {"folder part", L"..\\Plugins\\Test.dll"},
        {"native folder part", L"../Plugins/Test.dll"},
        {"empty", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        // Each refusal raises the same exception text and logs two errors, one for the search and
        // one for the load.
        EXPECT_EQ(bindOutcome({c.fileName, {wide(folder)}}), "Failed to load library");
        EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                             L"Failed to find valid path for library: " + c.fileName + L"."));
        EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                             L"Failed to load library: " + c.fileName + L". Throwing ModuleException."));
    }
}

// Every case lies in a mixed-case folder: the version is read from the file
// as found, whatever the case of its folder.
TEST_F(SharedLibraryTest, BlockedListNamesVersionsOfOrdinaryLibrariesOnly) {
    const std::wstring other = L"9.9.9.9";
    struct Case {
        const char* name;
        std::string fileName;
        std::wstring keyName;
        std::wstring valueName;
        std::wstring data;
        bool scrambled;
        bool blocked;
    };
    // An entry blocks only when its value name and data both equal the file's version, it sits
    // under the lower-cased file name, and it was written scrambled; the core library is not
    // blocked even when listed.
    const Case cases[] = {
        {"listed version", "Test.dll", L"test.dll", m_version, m_version, true, true},
        {"listed with other data", "Test.dll", L"test.dll", m_version, other, true, false},
        {"other version listed", "Test.dll", L"test.dll", other, other, true, false},
        {"capitals use the lower-case key", "TEST.DLL", L"test.dll", m_version, m_version, true, true},
        {"key of another library", "Test.dll", L"other.dll", m_version, m_version, true, false},
        {"plain value is no list entry", "Test.dll", L"test.dll", m_version, m_version, false, false},
        {"core library", "Stanlow.dll", L"stanlow.dll", m_version, m_version, true, false},
        {"core library in capitals", "STANLOW.DLL", L"stanlow.dll", m_version, m_version, true, false},
    };
    // Each case gets its own folder so no earlier copy or loaded module carries over.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with exactly one list entry.
        clearList();
        listValue(c.keyName, c.valueName, c.data, c.scrambled);
        const fs::path folder =
            copyPlugin("Mixed Case/Plugins " + std::to_string(++index), "Test.dll", c.fileName);
        const std::wstring fileName = Platform::fromUtf8(c.fileName);
        // The log names the folder and file joined by a backslash, which the expected text copies.
        const std::wstring path = wide(folder) + L"\\" + fileName;
        Testing::LogCapture capture;
        const std::string outcome = bindOutcome({fileName, {wide(folder)}});
        EXPECT_EQ(outcome, c.blocked ? "Failed to load library" : "");
        EXPECT_EQ(loggedAt(capture, ETWLogging::Information, L"Blocked library: " + path + L"."), c.blocked);
        if (c.blocked) {
            EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                                 L"Failed to load library: " + fileName + L". Throwing ModuleException."));
            // A blocked file is refused before any load is tried, so no loader failure is logged.
            EXPECT_FALSE(capture.contains(L"LoadLibrary Failed")) << "refused before any load";
        }
        // Neither a blocked copy nor a bound one stays loaded after bindOutcome returns.
        EXPECT_FALSE(isLoaded(folder / c.fileName));
    }
}

TEST_F(SharedLibraryTest, FileWithoutVersionIsNeverBlocked) {
    const fs::path folder = copyPlugin("Plugins", "Test.dll", "Test.dll");
    copyPlugin("Plugins", "PlainPlugin.dll", "PlainPlugin.dll");
    // Built before the entries are written, and the calls below still see them, so the list is
    // read when a check is made.
    Brevant::SharedLibrary library({L"Test.dll", {wide(folder)}});
    // Listed under its own key with an empty name and text, which is what a
    // file without a version would be compared with.
    listValue(L"plainplugin.dll", L"", L"", true);
    listValue(L"test.dll", m_version, m_version, true);
    // Even with an entry of empty name and text, a file without a version is blocked by neither
    // check.
    EXPECT_FALSE(library.isBlocked(wide(folder), L"PlainPlugin.dll"));
    EXPECT_FALSE(library.isBlockedByVersion(wide(folder), L"PlainPlugin.dll"));
    EXPECT_TRUE(library.isBlocked(wide(folder), L"Test.dll"));
    // An empty folder or an empty file name is not blocked.
    EXPECT_FALSE(library.isBlocked(L"", L"Test.dll"));
    EXPECT_FALSE(library.isBlocked(wide(folder), L""));
}

TEST_F(SharedLibraryTest, MissingExportFailsBindingAndFreesTheLibrary) {
    const fs::path folder = copyPlugin("Plugins", "TestMissingExport.dll", "TestMissingExport.dll");
    Testing::LogCapture capture;
    // The plug-in lacks one export, so binding fails after the file was found and loaded.
    EXPECT_EQ(bindOutcome({L"TestMissingExport.dll", {wide(folder)}}),
              "Failed to import functions from library");
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Warning,
                         L"getProcAddress was unsuccessful in finding the handle's address"));
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                         L"Failed to load GetVersionNum function from library: TestMissingExport.dll."));
    EXPECT_TRUE(loggedAt(
        capture, ETWLogging::Error,
        L"Failed to import functions from library: TestMissingExport.dll. Throwing ModuleException."));
    // A failed bind frees the library it loaded.
    EXPECT_FALSE(isLoaded(folder / "TestMissingExport.dll"));
}

// Replaces the file at `path` by `replacement` right before the load, after
// everything else was read: the moment a writer racing the loader would have
// to hit, which no real run produces on demand.
class SwappingLoader : public Brevant::DllLoader {
public:
    SwappingLoader(fs::path path, fs::path replacement)
        : m_path(std::move(path)), m_replacement(std::move(replacement)) {}
    using Brevant::DllLoader::loadDLL;
    // Renames over the path just before handing the base loader the handle that was opened
    // earlier.
    bool loadDLL(HANDLE file, HMODULE* module) override {
        // A rename replaces the directory entry; a handle already open still refers to the file
        // that was there before.
        fs::rename(m_replacement, m_path);
        return Brevant::DllLoader::loadDLL(file, module);
    }

private:
    fs::path m_path;
    fs::path m_replacement;
};

TEST_F(SharedLibraryTest, TheVersionCheckedIsTheVersionLoaded) {
    // The file found first carries a version the list does not name; the
    // file swapped in before the load carries the listed one.
    const fs::path folder = copyPlugin("Plugins", "Test.dll", "Test.dll");
    copyPlugin("Plugins", "Test.dll", "Listed.dll");
    const fs::path path = folder / "Test.dll";
    // Rewrites the version note inside the file's bytes so that this copy carries a version the
    // list does not name.
    std::string bytes = TrustFixtures::readFile(path.string());
    const std::string listedNote = "FileVersion=" + Platform::toUtf8(m_version);
    std::string otherNote = listedNote;
    // Worked example: a note ending in 9 becomes one ending in 8, any other last character becomes
    // 9, so the note differs and keeps its length.
    otherNote.back() = otherNote.back() == '9' ? '8' : '9';
    // Matching the trailing NUL makes sure the whole note was found, not the start of a longer
    // one.
    const size_t at = bytes.find(listedNote + '\0');
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, otherNote.size(), otherNote);
    ASSERT_TRUE(TrustFixtures::writeFile(path.string(), bytes));
    // Editing the bytes breaks the signature, so it is stripped and the copy signed again to keep
    // it loadable.
    ASSERT_TRUE(TrustFixtures::strip(path.string()));
    ASSERT_TRUE(TrustFixtures::sign(path.string(), "signer"));
    // Lists the built version, which only Listed.dll still carries.
    listValue(L"test.dll", m_version, m_version, true);

    // Opened before the swap, this handle refers to the file whose version is checked.
    HANDLE found = PlatformOpenFileForTrust(wide(path).c_str());
    ASSERT_NE(found, nullptr);
    {
        Testing::LogCapture capture;
        Brevant::SharedLibrary library({L"Test.dll", {wide(folder)}},
                                       std::make_shared<SwappingLoader>(path, folder / "Listed.dll"), nullptr,
                                       nullptr, nullptr, nullptr);
        // The checked file carries the changed version, so nothing is blocked.
        EXPECT_FALSE(capture.contains(L"Blocked library"));
        EXPECT_EQ(library.getFunctions()->GetVersionNum(), kTestVersionNum);
        // Loaded: the file whose version was checked, not the one now at its path.
        HMODULE checked = PlatformGetLoadedModuleForHandle(found);
        EXPECT_NE(checked, nullptr);
        FreeLibrary(checked);
        HANDLE swapped = PlatformOpenFileForTrust(wide(path).c_str());
        ASSERT_NE(swapped, nullptr);
        // The file now at the path, the one swapped in, is not the module that was loaded.
        EXPECT_EQ(PlatformGetLoadedModuleForHandle(swapped), nullptr);
        CloseHandle(swapped);
    }
    CloseHandle(found);
    // The listed file, found as it is, stays blocked.
    EXPECT_EQ(bindOutcome({L"Test.dll", {wide(folder)}}), "Failed to load library");
}

// Runs the tree's tools, as an administrator would.
class SharedLibraryProcessTest : public SharedLibraryTest {
protected:
    // Returns the tool's exit code, or -1 when it cannot be started, does not finish, or ends
    // without exiting.
    static int run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // posix_spawn takes mutable char pointers, so they point into args, which outlives the
            // call.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        // argv[0] is the tool's full path because posix_spawn does no PATH search.
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            return -1;
        }
        int status = 0;
        if (!Testing::waitForExit(pid, status)) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string tool(const char* name) { return Testing::binFolder() + "/" + name; }
};

TEST_F(SharedLibraryProcessTest, RegistryToolEntryBlocksTheVersion) {
    const fs::path folder = copyPlugin("Plugins", "Test.dll", "Test.dll");
    const std::string key = "HKLM\\SOFTWARE\\Ostrel\\Tesrin\\List\\test.dll";
    const std::string version = Platform::toUtf8(m_version);
    // Writes the same scrambled entry listValue would: value name and data both the built version.
    ASSERT_EQ(run({tool("tessaril-registry"), "--scrambled", "set", key, version, "sz", version}), 0);
    {
        Testing::LogCapture capture;
        EXPECT_EQ(bindOutcome({L"Test.dll", {wide(folder)}}), "Failed to load library");
        EXPECT_TRUE(
            loggedAt(capture, ETWLogging::Information, L"Blocked library: " + wide(folder) + L"\\Test.dll."));
    }
    // Deleting the value lifts the block, as the bind that follows shows by succeeding.
    ASSERT_EQ(run({tool("tessaril-registry"), "--scrambled", "delete-value", key, version}), 0);
    EXPECT_EQ(bindOutcome({L"Test.dll", {wide(folder)}}), "");
}

TEST_F(SharedLibraryProcessTest, UnsignedCopyIsRefused) {
    const fs::path folder = copyPlugin("Plugins", "Test.dll", "Test.dll");
    // Stripping the signature leaves the list check passing, so the refusal comes from the load
    // itself.
    ASSERT_EQ(run({tool("tessaril-sign"), "strip", (folder / "Test.dll").string()}), 0);
    Testing::LogCapture capture;
    EXPECT_EQ(bindOutcome({L"Test.dll", {wide(folder)}}), "Failed to load library");
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Error, L"LoadLibrary Failed. GLE: 5"));
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Error,
                         L"Failed to load library. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650)."));
    EXPECT_TRUE(loggedAt(capture, ETWLogging::Error, L"Failed to load library: Test.dll."));
    // The refused file is not left loaded.
    EXPECT_FALSE(isLoaded(folder / "Test.dll"));
}

} // namespace
