/*
 * Tests how StanlowLib binds, fails and lets go of the bus library, using small test libraries
 * from the bin folder that each act one way: returning no table, failing to create a handle,
 * failing to release, or recording counts. Each load goes through a SharedLibrary whose only
 * search folder is the bin folder. Each check combines a thrown ModuleException, log lines
 * collected by LogCapture, and whether the module is still mapped. The registry cases write the
 * install values under the TESRIN key, and TearDown removes both values again.
 */
#include "busclient/StanlowLib.h"

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "foundation/ModuleException.h"
#include "foundation/ShlObjAPI.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Com.h"
#include "win32/Modules.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

// The test bus libraries' table and the counters behind it (StanlowTestPlugin.cpp).
struct StanlowTestState {
    // The test reads this struct straight out of the pointer that CreateObject returns, so its
    // field order must match what the recorder library fills in.
    StanlowFunctions table;
    // The tests never rely on absolute counter values. They compare against counts read before a
    // StanlowLib object exists.
    uint32_t creates;
    uint32_t releases;
    uint32_t replyCallbackReleases;
};

// Needs an exact match of both level and full text. Elsewhere, capture.contains is used for
// substring checks.
bool libLogged(const Testing::LogCapture& capture, DWORD level, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

// Counts what reaches it; stands for a shim given by the caller.
class CountingShim : public Brevant::StanlowShim {
public:
    // Returns 77 here and 9 from subscribe, values the bus would not give, so the tests can see
    // that a call was forwarded to this shim.
    MODULE_STATUS publish(const std::shared_ptr<Brevant::Message>&, bool) override {
        ++publishes;
        return 77;
    }
    MODULE_STATUS request(const std::shared_ptr<Brevant::Message>&, uint64_t, Brevant::ReplyFunction*,
                          uint64_t, bool) override {
        return 0;
    }
    MODULE_STATUS releaseReplyCallback() override { return 0; }
    int32_t subscribe(const std::wstring&, Brevant::MessageFunction*) override { return 9; }
    int32_t subscribeFilter(const std::wstring&, Brevant::MessageFunction*) override { return 0; }
    MODULE_STATUS unsubscribe(int32_t) override { return 0; }
    int publishes = 0;
};

class StanlowLibTest : public ::testing::Test {
protected:
    // Deletes both install values, including "Install Dir32", which only the WOW64 registry case
    // writes.
    void TearDown() override {
        Halvard::CRegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN") == 0) {
            key.DeleteValue(L"Install Dir");
            key.DeleteValue(L"Install Dir32");
        }
    }

    static std::wstring bin() { return Platform::fromUtf8(Testing::binFolder()); }
    static std::shared_ptr<Brevant::SharedLibrary> library(const std::wstring& fileName) {
        // The bin folder is the only search folder, so the named test library is bound from there.
        return std::make_shared<Brevant::SharedLibrary>(Brevant::LibraryDescriptor{fileName, {bin()}});
    }
    // Trusted loads map a sealed copy, so ask the platform's module records.
    static bool isLoaded(const std::wstring& fileName) {
        return GetModuleHandleW((bin() + L"/" + fileName).c_str()) != nullptr;
    }
};

TEST_F(StanlowLibTest, DefaultSearchListIsTheProgramFolderThenTheInstallFolder) {
    const Brevant::LibraryDescriptor& descriptor = Brevant::StanlowLib::defaultDescriptor();
    EXPECT_EQ(descriptor.fileName, L"Stanlow.dll");
    // The vector comparison also checks order: the program folder is searched before the install
    // folder.
    EXPECT_EQ(descriptor.folders, (std::vector<std::wstring>{L"$(App.Folder)", L"$(Tessaril.InstallDir)"}));
}

TEST_F(StanlowLibTest, RefusedTableOrHandleThrowsAndUnloadsTheLibrary) {
    struct Case {
        const char* name;
        std::wstring fileName;
        std::string what;
        std::wstring text;
    };
    const Case cases[] = {
        {"no table for the version", L"StanlowNullObject.dll", "Failed to get stanlow functions object",
         L"Failed to get stanlow functions object. Throwing ModuleException."},
        {"no handle", L"StanlowCreateFails.dll", "Failed to get stanlow handle",
         L"Failed to get stanlow handle. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650). Throwing "
         L"ModuleException."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Brevant::SharedLibrary> bound = library(c.fileName);
        // This confirms the module is mapped before construction, so the later isLoaded false can
        // only come from the failed constructor.
        ASSERT_TRUE(isLoaded(c.fileName));
        Testing::LogCapture capture;
        try {
            // The pointer is moved in, so the constructor holds the only owner. When it throws,
            // nothing keeps the library loaded.
            Brevant::StanlowLib lib(std::move(bound));
            ADD_FAILURE() << "constructed";
        } catch (const Brevant::ModuleException& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        EXPECT_TRUE(libLogged(capture, ETWLogging::Error, c.text));
        // The timer line is expected even when construction fails.
        EXPECT_TRUE(capture.contains(L"TOVIKPerfTimer|StanlowLib::StanlowLib|"));
        EXPECT_FALSE(isLoaded(c.fileName));
    }
}

TEST_F(StanlowLibTest, FailedReleaseIsLoggedAndTheLibraryStillUnloads) {
    Testing::LogCapture capture;
    {
        // The temporary pointer makes lib the only owner, so leaving the scope must unload the
        // library even though its release reports failure.
        Brevant::StanlowLib lib(library(L"StanlowReleaseFails.dll"));
        EXPECT_TRUE(isLoaded(L"StanlowReleaseFails.dll"));
    }
    EXPECT_TRUE(libLogged(capture, ETWLogging::Warning,
                          L"Failed to release stanlow. Error code MODULE_STATUS_UNSUCCESSFUL(2147483650)."));
    EXPECT_FALSE(isLoaded(L"StanlowReleaseFails.dll"));
}

TEST_F(StanlowLibTest, GivenShimIsUsedAsIsAndTheHandleStillComesAndGoes) {
    std::shared_ptr<Brevant::SharedLibrary> bound = library(L"StanlowRecorder.dll");
    // Calling CreateObject directly returns the recorder's state. The test keeps bound, which
    // holds the module loaded, so state stays readable after lib is gone.
    const auto* state =
        static_cast<const StanlowTestState*>(bound->getFunctions()->CreateObject(STANLOW_INTERFACE_VERSION));
    ASSERT_NE(state, nullptr);
    const uint32_t createsBefore = state->creates;
    const uint32_t releasesBefore = state->releases;
    auto shim = std::make_shared<CountingShim>();
    {
        Brevant::StanlowLib lib(bound, shim);
        EXPECT_EQ(state->creates, createsBefore + 1);
        // 77, 9 and a publish count of 1 come from CountingShim, which shows the calls went to the
        // given shim and not the bus.
        EXPECT_EQ(lib.publish(Brevant::Message::create(L"Test.Name", L"p", L"{}"), false), 77u);
        EXPECT_EQ(lib.subscribe(L"Test.Name", nullptr), 9);
        EXPECT_EQ(shim->publishes, 1);
    }
    EXPECT_EQ(state->releases, releasesBefore + 1);
    // The given shim is not this library's own shim: nothing released a reply callback.
    EXPECT_EQ(state->replyCallbackReleases, 0u);
}

TEST_F(StanlowLibTest, OwnShimReleasesItsReplyCallbackBeforeTheHandle) {
    std::shared_ptr<Brevant::SharedLibrary> bound = library(L"StanlowRecorder.dll");
    const auto* state =
        static_cast<const StanlowTestState*>(bound->getFunctions()->CreateObject(STANLOW_INTERFACE_VERSION));
    ASSERT_NE(state, nullptr);
    const uint32_t before = state->replyCallbackReleases;
    { Brevant::StanlowLib lib(bound); }
    EXPECT_EQ(state->replyCallbackReleases, before + 1);
}

// The process cannot run under WOW64 here; this answers that it does.
class Wow64OSInfo : public Brevant::StanlowLib::OSInfo {
public:
    bool isWow64Process() override { return true; }
};

TEST_F(StanlowLibTest, RegistryFallbackReadsTheInstallFolderOrUsesTheCommonFolder) {
    // The fallback folder is the common Program Files folder plus \Ostrel\Tessaril. CoTaskMemFree
    // frees the string that SHGetKnownFolderPath allocated.
    PWSTR common = nullptr;
    ASSERT_TRUE(SUCCEEDED(
        Halvard::ShlObjAPI().SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common)));
    const std::wstring commonDefault = std::wstring(common) + L"\\Ostrel\\Tessaril";
    CoTaskMemFree(common);
    struct Case {
        const char* name;
        bool wow64;
        const wchar_t* valueName; // null: no value
        std::wstring value;
        std::wstring expected;
        const wchar_t* error;
    };
    // "empty value" falls back to the common folder without logging an error. "WOW64 without its
    // value" writes only "Install Dir", which the WOW64 path does not read, so it falls back and
    // logs the WoW64 error.
    const Case cases[] = {
        {"install folder", false, L"Install Dir", L"/opt/tessaril", L"/opt/tessaril", nullptr},
        {"no value", false, nullptr, L"", commonDefault, L"Failed to retrieve Tesrin path from registry"},
        {"empty value", false, L"Install Dir", L"", commonDefault, nullptr},
        {"WOW64 reads its own value", true, L"Install Dir32", L"/opt/tessaril32", L"/opt/tessaril32",
         nullptr},
        {"WOW64 without its value", true, L"Install Dir", L"/opt/tessaril", commonDefault,
         L"Failed to retrieve Tesrin WoW64 path from registry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling TearDown here clears the values from the previous case. The fixture's own
        // TearDown runs only once, after the last case.
        TearDown();
        if (c.valueName != nullptr) {
            Halvard::CRegKey key;
            ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN"), 0u);
            ASSERT_EQ(key.SetStringValue(c.valueName, c.value.c_str()), 0u);
        }
        Testing::LogCapture capture;
        const Brevant::LibraryDescriptor descriptor = Brevant::StanlowLib::loadFromRegistry(
            nullptr, c.wow64 ? std::make_shared<Wow64OSInfo>() : nullptr);
        EXPECT_EQ(descriptor.fileName, L"Stanlow.dll");
        // The search list holds exactly one folder: the one read from the registry, or the
        // fallback.
        EXPECT_EQ(descriptor.folders, std::vector<std::wstring>{c.expected});
        EXPECT_TRUE(libLogged(capture, ETWLogging::Information,
                              L"Loading StanloLib by force from path: " + c.expected));
        if (c.error != nullptr) {
            EXPECT_TRUE(libLogged(capture, ETWLogging::Error, c.error));
        } else {
            // Cases that succeed must log no retrieval failure of any kind.
            EXPECT_FALSE(capture.contains(L"Failed to retrieve"));
        }
    }
}

} // namespace
