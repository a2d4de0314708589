// The module registry on real module folders with its real monitor; a
// file-system seam that fails the folder listing only where a folder cannot.
#include "registration/ModuleRegistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registration/Helpers.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "registration/tests/DefinitionTesting.h"
#include "registration/tests/PlantedFifo.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace Brevant::internal {
namespace {

namespace fs = std::filesystem;

// Drives a ModuleRegistry against real temporary module folders and its real directory monitor,
// and checks what it hands to its owner and what it logs. Owner records, under one mutex, the
// names in each register call and each unregistered name, and a condition variable lets the test
// thread wait for them. The fixture's settle() moves a fresh marker definition into the folder and
// waits for its register call, so every change made before it has been handled.
// ListingFailsPathAPI makes the folder listing fail with a chosen code. Each test starts the
// monitor with Owner's callbacks and stops it before its registry goes; kPatience bounds every
// wait.
constexpr auto kPatience = std::chrono::seconds(20);

std::wstring registryWide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// A minimal definition whose binary is the name plus ".so" in "$(App.Folder)";
// ChangesWhileWatching passes "disabled" as the start type so that a rewrite differs in content
// from the first write.
ModuleDefinition definitionOf(const std::wstring& name, const std::wstring& startType = L"delayed") {
    ModuleDefinition definition;
    definition.name = name;
    definition.binaryFile = name + L".so";
    definition.binaryPath = L"$(App.Folder)";
    definition.startType = startType;
    return definition;
}

// Serializes through the same parser class the registry reads with, so a file written from this
// text parses back to the definition.
std::string textOf(const ModuleDefinition& definition) {
    std::wstring text;
    ModuleDefinitionXMLParser().stringify(definition, text);
    return Platform::toUtf8(text);
}

// The temporary stream flushes and closes at the end of the statement, so the file is complete
// when this returns; an existing file is truncated and overwritten.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// What the registry handed to its owner, for the test thread to wait on.
class Owner {
public:
    // Records one entry per call, holding only the names: a call with a and b is kept as {a, b},
    // and a call with no definitions as {}. It answers with whatever status answer() last set,
    // success by default.
    MODULE_STATUS registerModules(std::vector<ModuleDefinition>& definitions) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::wstring> names;
        for (const ModuleDefinition& d : definitions) {
            names.push_back(d.name);
        }
        m_registered.push_back(names);
        m_changed.notify_all();
        return m_registerStatus;
    }
    // Records the name and wakes waiters; answers with the unregister status from answer().
    MODULE_STATUS unregisterModule(const std::wstring& name) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_unregistered.push_back(name);
        m_changed.notify_all();
        return m_unregisterStatus;
    }
    // Both callbacks capture this, so any monitor holding them must be stopped before this Owner
    // is destroyed; the registries here are locals of the test bodies and end before the fixture
    // does.
    ModuleRegistry::RegisterCallback registerCallback() {
        return [this](std::vector<ModuleDefinition>& d) { return registerModules(d); };
    }
    ModuleRegistry::UnregisterCallback unregisterCallback() {
        return [this](const std::wstring& name) { return unregisterModule(name); };
    }
    // Applies to every later call until it is called again; the unregister status defaults to
    // success, so answer(x) also resets it.
    void answer(MODULE_STATUS registerStatus, MODULE_STATUS unregisterStatus = MODULE_STATUS_SUCCESS) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_registerStatus = registerStatus;
        m_unregisterStatus = unregisterStatus;
    }
    // Waits until a register call with `marker` alone arrives; the register
    // calls and the unregistered names before it, then forgets them.
    bool takeUntil(const std::wstring& marker, std::vector<std::vector<std::wstring>>& registered,
                   std::vector<std::wstring>& unregistered) {
        // The call to look for holds the marker alone. wait_for with a predicate checks before it
        // sleeps, so a marker that arrived earlier is not missed. On a timeout nothing is
        // consumed. Example: with recorded calls {x}, {marker0}, {y}, the caller gets {x}, and {y}
        // stays for the next take.
        std::unique_lock<std::mutex> lock(m_mutex);
        const std::vector<std::wstring> markerCall{marker};
        auto arrived = [&] {
            return std::find(m_registered.begin(), m_registered.end(), markerCall) != m_registered.end();
        };
        if (!m_changed.wait_for(lock, kPatience, arrived)) {
            return false;
        }
        auto at = std::find(m_registered.begin(), m_registered.end(), markerCall);
        registered.assign(m_registered.begin(), at);
        // Every unregistered name goes to the caller, including any recorded after the marker.
        unregistered = m_unregistered;
        // at + 1 drops the marker call itself, so a later take never matches an old marker.
        m_registered.erase(m_registered.begin(), at + 1);
        m_unregistered.clear();
        return true;
    }
    // A copy taken under the lock; unlike takeUntil it consumes nothing.
    std::vector<std::vector<std::wstring>> registered() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_registered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::wstring>> m_registered;
    std::vector<std::wstring> m_unregistered;
    MODULE_STATUS m_registerStatus = MODULE_STATUS_SUCCESS;
    MODULE_STATUS m_unregisterStatus = MODULE_STATUS_SUCCESS;
};

// Fails the folder listing at its first or second step with a Win32 code.
class ListingFailsPathAPI : public PathAPI {
public:
    // With failFirst set, FindFirstFileW fails at once; otherwise the real first entry is returned
    // and the next step fails.
    ListingFailsPathAPI(bool failFirst, DWORD error) : m_failFirst(failFirst), m_error(error) {}
    HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW data) override {
        if (m_failFirst) {
            // Set before returning so that the caller's GetLastError reads m_error;
            // ERROR_ACCESS_DENIED shows up as "Windows error code: 5." in the log.
            SetLastError(m_error);
            return INVALID_HANDLE_VALUE;
        }
        return PathAPI::FindFirstFileW(fileName, data);
    }
    // Fails every time regardless of m_failFirst, but is only reached after a FindFirstFileW that
    // succeeded.
    BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW) override {
        (void)search;
        SetLastError(m_error);
        return FALSE;
    }

private:
    bool m_failFirst;
    DWORD m_error;
};

// Each test gets its own mkdtemp folder under Testing::rootFolder(), holding the watched Modules
// folder and a staging folder; TearDown removes the whole tree.
class ModuleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/registry-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, hence the writable buffer from data(); a null
        // result stops SetUp before m_dir is set.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        fs::create_directories(m_dir / "Modules");
        // staging sits outside the watched folder, so files written there are unseen until they
        // are renamed into Modules.
        fs::create_directories(m_dir / "staging");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path modules() const { return m_dir / "Modules"; }
    std::wstring folder() const { return registryWide(modules().string()); }
    // Built with "/" the same way the registry's log lines show file paths, so expected log text
    // can be compared whole.
    std::wstring pathOf(const std::string& name) const { return folder() + L"/" + registryWide(name); }
    // A definition moved in whole, after whatever the test did before it: once
    // it is registered, every earlier change has been handled.
    bool settle(std::vector<std::vector<std::wstring>>& registered, std::vector<std::wstring>& unregistered) {
        // m_markers gives every call a new name (marker0, marker1, ...), so a marker is never one
        // the registry already remembers. The file is written in full in staging and then renamed
        // in, so the monitor sees one complete file arrive. Returns false if its register call
        // does not come within kPatience.
        const std::wstring marker = L"marker" + std::to_wstring(m_markers++);
        const fs::path staged = m_dir / "staging" / (Platform::toUtf8(marker) + ".xml");
        writeFile(staged, textOf(definitionOf(marker)));
        fs::rename(staged, modules() / staged.filename());
        return m_owner.takeUntil(marker, registered, unregistered);
    }

    // Collects the log lines that the tests look for with contains() and waitFor().
    Testing::LogCapture m_log;
    Owner m_owner;
    fs::path m_dir;
    int m_markers = 0;
};

// Expects exactly one register call at start, holding every valid definition: for the empty folder
// that is one call with no names, not zero calls.
TEST_F(ModuleRegistryTest, StartHandsOverTheFolderInOneCall) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        MODULE_STATUS answer;
        std::vector<std::wstring> handedOver;
        std::vector<std::string> remaining;
        std::vector<std::wstring> logged;
    };
    const Case cases[] = {
        {"empty folder", {}, MODULE_STATUS_SUCCESS, {}, {}, {}},
        {"good, not XML and not a definition",
         {{"a.xml", textOf(definitionOf(L"a"))}, {"b.xml", "not xml"}, {"c.txt", "text"}},
         MODULE_STATUS_SUCCESS,
         {L"a"},
         {"a.xml", "b.xml", "c.txt"},
         {L"Failed to parse module xml. XML: not xml. Error code: 2147483654."}},
        {"upper-case extension", {{"D.XML", textOf(definitionOf(L"D"))}}, MODULE_STATUS_SUCCESS, {}, {}, {}},
        {"owner refuses",
         {{"a.xml", textOf(definitionOf(L"a"))}},
         MODULE_STATUS_UNSUCCESSFUL,
         {L"a"},
         {"a.xml"},
         {}},
    };
    // Each case rebuilds the folder and creates its own registry, which is stopped at the end of
    // the iteration before it is destroyed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(modules());
        fs::create_directories(modules());
        for (const auto& [name, bytes] : c.files) {
            writeFile(modules() / name, bytes);
        }
        m_log.clear();
        m_owner.answer(c.answer);
        ModuleRegistry registry(folder());
        ASSERT_EQ(registry.initialize(), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(registry.startMonitor(m_owner.registerCallback(), m_owner.unregisterCallback()),
                  MODULE_STATUS_SUCCESS);
        // D.XML, whose extension is upper case, is neither handed over nor left in the folder;
        // b.xml, which is not XML, stays and logs its parse failure.
        EXPECT_EQ(m_owner.registered(), (std::vector<std::vector<std::wstring>>{c.handedOver}));
        std::vector<std::string> remaining;
        for (const auto& entry : fs::directory_iterator(modules())) {
            remaining.push_back(entry.path().filename().string());
        }
        std::sort(remaining.begin(), remaining.end());
        EXPECT_EQ(remaining, c.remaining);
        for (const std::wstring& line : c.logged) {
            EXPECT_TRUE(m_log.contains(line)) << Platform::toUtf8(line);
        }
        // Later calls succeed, so the rewrite below shows only what the registry remembers from
        // start.
        m_owner.answer(MODULE_STATUS_SUCCESS);
        // A module remembered at start is not handed over again when its
        // file is written; one the owner refused is.
        std::vector<std::vector<std::wstring>> registered;
        std::vector<std::wstring> unregistered;
        // The start-up call is still in Owner's record; this settle hands it back before the
        // marker and so clears it.
        ASSERT_TRUE(settle(registered, unregistered)); // forgets the start-up call
        for (const std::wstring& module : c.handedOver) {
            writeFile(modules() / (Platform::toUtf8(module) + ".xml"), textOf(definitionOf(module)));
        }
        // Tracing both results: with success, a is remembered, so its rewrite hands nothing over
        // and expected stays empty; with refusal, a is not remembered, so the rewrite hands it
        // over once and expected is {{a}}.
        ASSERT_TRUE(settle(registered, unregistered));
        std::vector<std::vector<std::wstring>> expected;
        for (const std::wstring& module : c.handedOver) {
            if (c.answer != MODULE_STATUS_SUCCESS) {
                expected.push_back({module});
            }
        }
        EXPECT_EQ(registered, expected);
        EXPECT_EQ(registry.stopMonitor(), MODULE_STATUS_SUCCESS);
    }
}

// The steps run in order on one registry and depend on each other: e is written, rewritten while
// remembered, and then deleted. perEvent covers a file that is never remembered, where one write
// may raise several change events and each one hands over a call with the same names, so any
// nonzero number of identical calls passes.
TEST_F(ModuleRegistryTest, ChangesWhileWatching) {
    ModuleRegistry registry(folder());
    ASSERT_EQ(registry.initialize(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(registry.startMonitor(m_owner.registerCallback(), m_owner.unregisterCallback()),
              MODULE_STATUS_SUCCESS);
    std::vector<std::vector<std::wstring>> registered;
    std::vector<std::wstring> unregistered;
    // Clears the start-up call so that the first step sees only its own calls.
    ASSERT_TRUE(settle(registered, unregistered)); // the start-up call
    struct Step {
        const char* name;
        std::function<void()> change;
        // Registered once, or (never remembered) once per change event.
        std::vector<std::wstring> registered;
        bool perEvent;
        std::vector<std::wstring> unregistered;
        std::wstring logged;
    };
    const Step steps[] = {
        {"written in place",
         [&] { writeFile(modules() / "e.xml", textOf(definitionOf(L"e"))); },
         {L"e"},
         false,
         {},
         L""},
        {"rewritten while remembered",
         [&] { writeFile(modules() / "e.xml", textOf(definitionOf(L"e", L"disabled"))); },
         {},
         false,
         {},
         L"File " + pathOf("e.xml") + L" already loaded."},
        {"deleted", [&] { fs::remove(modules() / "e.xml"); }, {}, false, {L"e"}, L""},
        {"renamed into a definition",
         [&] {
             writeFile(m_dir / "staging" / "f.tmp", textOf(definitionOf(L"f")));
             // The file enters under a name that is not a definition and only becomes f.xml by a
             // rename inside the watched folder; the registry logs that action as unhandled and
             // registers nothing.
             fs::rename(m_dir / "staging" / "f.tmp", modules() / "f.tmp");
             fs::rename(modules() / "f.tmp", modules() / "f.xml");
         },
         {},
         false,
         {},
         L"Unhandled directory monitor action."},
        {"file naming another module",
         [&] { writeFile(modules() / "g.xml", textOf(definitionOf(L"h"))); },
         {L"h"},
         true,
         {},
         L""},
        {"its rewrite registers again",
         [&] { writeFile(modules() / "g.xml", textOf(definitionOf(L"h"))); },
         {L"h"},
         true,
         {},
         L""},
        {"its deletion unregisters nothing",
         [&] { fs::remove(modules() / "g.xml"); },
         {},
         false,
         {},
         L"No file " + pathOf("g.xml") + L" loaded by process."},
        {"not a definition", [&] { writeFile(modules() / "notes.txt", "x"); }, {}, false, {}, L""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared for each step so that the expected line must come from this step's change.
        m_log.clear();
        step.change();
        ASSERT_TRUE(settle(registered, unregistered));
        // With no names expected there must be no calls at all; otherwise either all calls match
        // (per event) or there is exactly one.
        if (step.registered.empty()) {
            EXPECT_TRUE(registered.empty());
        } else if (step.perEvent) {
            ASSERT_FALSE(registered.empty());
            for (const auto& call : registered) {
                EXPECT_EQ(call, step.registered);
            }
        } else {
            EXPECT_EQ(registered, std::vector<std::vector<std::wstring>>{step.registered});
        }
        EXPECT_EQ(unregistered, step.unregistered);
        if (!step.logged.empty()) {
            EXPECT_TRUE(m_log.contains(step.logged)) << Platform::toUtf8(step.logged);
        }
    }
    EXPECT_TRUE(fs::exists(modules() / "notes.txt")); // only deleted at start
    EXPECT_EQ(registry.stopMonitor(), MODULE_STATUS_SUCCESS);
}

TEST_F(ModuleRegistryTest, ARefusedUnregisterStillForgetsTheModule) {
    writeFile(modules() / "k.xml", textOf(definitionOf(L"k")));
    ModuleRegistry registry(folder());
    ASSERT_EQ(registry.startMonitor(m_owner.registerCallback(), m_owner.unregisterCallback()),
              MODULE_STATUS_SUCCESS);
    // Set after the start-up call has returned, so only the unregister below is refused.
    m_owner.answer(MODULE_STATUS_SUCCESS, MODULE_STATUS_UNSUCCESSFUL);
    fs::remove(modules() / "k.xml");
    std::vector<std::vector<std::wstring>> registered;
    std::vector<std::wstring> unregistered;
    ASSERT_TRUE(settle(registered, unregistered));
    EXPECT_EQ(unregistered, std::vector<std::wstring>{L"k"});
    // The refusal is logged with the file's path, but the registry still forgets the module, as
    // the next write shows.
    EXPECT_TRUE(m_log.contains(L"Failed to handle unregister. File Path: " + pathOf("k.xml") +
                               L". Error code: 2147483650."));
    // Forgotten: a new file of the module registers it again.
    writeFile(modules() / "k.xml", textOf(definitionOf(L"k")));
    ASSERT_TRUE(settle(registered, unregistered));
    // Handed over again as a new module, which would not happen if k were still remembered.
    EXPECT_EQ(registered, (std::vector<std::vector<std::wstring>>{{L"k"}}));
    EXPECT_EQ(registry.stopMonitor(), MODULE_STATUS_SUCCESS);
}

// Handing the start-up list over loads every module of the folder and may take
// long; a definition deleted meanwhile (an uninstall, an unregistration) must
// still unload its module once that call has returned.
TEST_F(ModuleRegistryTest, DefinitionDeletedWhileTheStartUpListIsHandedOverUnregistersItsModule) {
    writeFile(modules() / "a.xml", textOf(definitionOf(L"a")));
    ModuleRegistry registry(folder());
    // exchange returns true only on the first call, so the file is removed inside the start-up
    // call and never in a later one.
    std::atomic<bool> startUpCall{true};
    auto registerCallback = [&](std::vector<ModuleDefinition>& definitions) {
        if (startUpCall.exchange(false)) {
            fs::remove(modules() / "a.xml");
            // The monitor has the removal in hand before this call returns.
            EXPECT_TRUE(m_log.waitFor(L"Notified of File Removed " + pathOf("a.xml")));
        }
        return m_owner.registerModules(definitions);
    };
    ASSERT_EQ(registry.startMonitor(registerCallback, m_owner.unregisterCallback()), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(m_owner.registered(), (std::vector<std::vector<std::wstring>>{{L"a"}}));
    std::vector<std::vector<std::wstring>> registered;
    std::vector<std::wstring> unregistered;
    ASSERT_TRUE(settle(registered, unregistered));
    EXPECT_EQ(unregistered, std::vector<std::wstring>{L"a"});
    // Had the registry handled the removal without knowing that a was loaded, it would have logged
    // this line instead of unregistering a.
    EXPECT_FALSE(m_log.contains(L"No file " + pathOf("a.xml") + L" loaded by process."));
    EXPECT_EQ(registry.stopMonitor(), MODULE_STATUS_SUCCESS);
}

TEST_F(ModuleRegistryTest, FailuresToStart) {
    struct Case {
        const char* name;
        bool createFolder;
        std::shared_ptr<PathAPI> pathAPI;
        MODULE_STATUS expected;
        std::wstring logged;
        bool monitorRuns;
    };
    const Case cases[] = {
        {"missing folder", false, nullptr, MODULE_STATUS_UNSUCCESSFUL,
         L"Failed to start directory monitor. Directory: " + folder() + L". Error code: 2147483650.", false},
        {"listing fails", true, std::make_shared<ListingFailsPathAPI>(true, ERROR_ACCESS_DENIED),
         MODULE_STATUS_UNSUCCESSFUL,
         L"Failed to retrieve list of xml files from module directory (FindFirstFile). Windows error code: "
         L"5.",
         true},
        {"listing breaks off", true, std::make_shared<ListingFailsPathAPI>(false, ERROR_ACCESS_DENIED),
         MODULE_STATUS_UNSUCCESSFUL,
         L"Failure retrieving list of xml files from module directory (FindNextFile). Windows error code: 5.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(modules());
        if (c.createFolder) {
            fs::create_directories(modules());
            // a.xml gives the listing a first entry, so in the "breaks off" case the failure
            // happens at FindNextFileW, after FindFirstFileW has succeeded.
            writeFile(modules() / "a.xml", textOf(definitionOf(L"a")));
        }
        m_log.clear();
        auto monitor = std::make_shared<DirectoryMonitor>();
        ModuleRegistry registry(folder(), monitor, nullptr, c.pathAPI);
        EXPECT_EQ(registry.startMonitor(m_owner.registerCallback(), m_owner.unregisterCallback()),
                  c.expected);
        EXPECT_TRUE(m_log.contains(c.logged)) << Platform::toUtf8(c.logged);
        // In every case no register call is made, even when the first entry was listed before the
        // failure.
        EXPECT_TRUE(m_owner.registered().empty());
        if (c.monitorRuns) {
            EXPECT_TRUE(m_log.contains(L"Failed to retrieve module xml files. Error code: 2147483650."));
            // Still watching: a file moved in is handed over.
            std::vector<std::vector<std::wstring>> registered;
            std::vector<std::wstring> unregistered;
            // When the listing fails, startMonitor reports failure but the monitor keeps running,
            // so a marker moved in is still handed over.
            EXPECT_TRUE(settle(registered, unregistered));
        }
        // stopMonitor returns success even in the case where the monitor never started.
        EXPECT_EQ(registry.stopMonitor(), MODULE_STATUS_SUCCESS);
    }
}

TEST_F(ModuleRegistryTest, DestroyingTheRegistryStopsItsMonitor) {
    auto monitor = std::make_shared<DirectoryMonitor>();
    auto registry = std::make_unique<ModuleRegistry>(folder(), monitor);
    ASSERT_EQ(registry->startMonitor(m_owner.registerCallback(), m_owner.unregisterCallback()),
              MODULE_STATUS_SUCCESS);
    // Destroys the registry while its monitor is running, without calling stopMonitor.
    registry.reset();
    // Stopped: a running monitor would refuse to start, and would call into
    // the registry that is gone at the next change.
    EXPECT_EQ(monitor->start(folder(), [](DirectoryMonitor::Action, const std::wstring&) {}),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(monitor->stop(), MODULE_STATUS_SUCCESS);
}

// What cannot be a definition, found in the folder at start or put there while
// it is watched: a FIFO (whose reader must not wait for a writer), a file past
// the size limit, elements nested past the parser's limit, and log groups that
// would lead the module's log files out of the log folder. Each is refused
// with its line; the good definition still loads and the watch goes on.
TEST_F(ModuleRegistryTest, WhatCannotBeADefinitionIsRefusedAndTheRestLoads) {
    // Each of these log group names must be refused, including a name 33 characters long; the test
    // checks one refusal line per name.
    const std::wstring escapes[] = {L"../x", L"a/b", L"..", L"/etc/x", L"a\\b", std::wstring(33, L'g')};
    writeFile(modules() / "a.xml", textOf(definitionOf(L"a")));
    RegistrationTesting::PlantedFifo fifo(modules() / "Pipe.xml");
    std::ofstream(modules() / "Big.xml").close();
    // truncate makes the file one byte larger than Helpers::kMaxDefinitionFileSize without writing
    // its bytes.
    ASSERT_EQ(::truncate((modules() / "Big.xml").c_str(), Helpers::kMaxDefinitionFileSize + 1), 0);
    std::string deep = R"x(<Module name="Deep" binary_file="d.so" binary_path="$(App.Folder)">)x";
    // 200000 open elements, none of them closed, far past the nesting limit named in the expected
    // log line.
    for (int level = 0; level < 200000; ++level) {
        deep += "<a>";
    }
    writeFile(modules() / "Deep.xml", deep);
    for (size_t i = 0; i < std::size(escapes); ++i) {
        ModuleDefinition escaping = definitionOf(L"Escape" + std::to_wstring(i));
        escaping.logGroupName = escapes[i];
        writeFile(modules() / ("Escape" + std::to_string(i) + ".xml"), textOf(escaping));
    }
    // Declared before the registry, so it is destroyed after the registry and its monitor.
    std::optional<RegistrationTesting::PlantedFifo> late; // outlives the registry's monitor
    ModuleRegistry registry(folder());

    // startMonitor must return within the bound of finishesInTime; an open of Pipe.xml that waited
    // for a writer would hold it there.
    EXPECT_TRUE(RegistrationTesting::finishesInTime(
        [&] {
            EXPECT_EQ(registry.startMonitor(m_owner.registerCallback(), m_owner.unregisterCallback()),
                      MODULE_STATUS_SUCCESS);
        },
        fifo));

    // Only a is handed over at start; every refused file is left out of the single call.
    EXPECT_EQ(m_owner.registered(), (std::vector<std::vector<std::wstring>>{{L"a"}}));
    const std::wstring noFile = L"Failed to read file. Not a regular file. File Path: ";
    EXPECT_TRUE(m_log.contains(noFile + pathOf("Pipe.xml") + L"."));
    EXPECT_TRUE(m_log.contains(L"Failed to read file. Larger than 1048576 bytes. File Path: " +
                               pathOf("Big.xml") + L"."));
    EXPECT_TRUE(m_log.contains(L"Invalid ModuleDefinition XML. Elements nested deeper than 64 levels."));
    for (size_t i = 0; i < std::size(escapes); ++i) {
        const std::wstring name = L"Escape" + std::to_wstring(i);
        EXPECT_TRUE(m_log.contains(L"Refused module definition. Invalid log group name. Module Name: " +
                                   name + L". Log Group Name: " + escapes[i] + L". File Path: " +
                                   pathOf(Platform::toUtf8(name) + ".xml") + L"."))
            << Platform::toUtf8(escapes[i]);
    }

    // While watching: a FIFO made and a definition written in place.
    std::vector<std::vector<std::wstring>> registered;
    std::vector<std::wstring> unregistered;
    ASSERT_TRUE(settle(registered, unregistered)); // the start-up call
    m_log.clear();
    // Both the FIFO and the escaping definition appear while the folder is watched, so they are
    // handled by the monitor and not by the start-up listing.
    late.emplace(modules() / "Late.xml");
    ModuleDefinition escaping = definitionOf(L"LateEscape");
    escaping.logGroupName = L"../late";
    writeFile(modules() / "LateEscape.xml", textOf(escaping));
    const bool settled = settle(registered, unregistered);
    if (!settled) {
        // If the monitor's thread is stuck on the FIFO, releasing its readers lets stopMonitor
        // below finish instead of hanging.
        late->releaseReaders();
    }
    EXPECT_TRUE(settled) << "the monitor's thread waits on the FIFO";
    // Both late files are refused, so nothing but the marker was handed over.
    EXPECT_TRUE(registered.empty());
    EXPECT_TRUE(m_log.contains(noFile + pathOf("Late.xml") + L"."));
    EXPECT_TRUE(m_log.contains(L"Log Group Name: ../late. File Path: " + pathOf("LateEscape.xml") + L"."));
    EXPECT_EQ(registry.stopMonitor(), MODULE_STATUS_SUCCESS);
}

TEST_F(ModuleRegistryTest, InitializeExpandsAndCreatesTheFolder) {
    ::umask(022);
    struct Case {
        const char* name;
        std::wstring configured;
        std::string expected;
    };
    const Case cases[] = {
        {"nested missing folders", registryWide((m_dir / "a" / "b" / "Modules").string()),
         (m_dir / "a" / "b" / "Modules").string()},
        {"user-session hosts' folder", L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\Modules",
         Testing::rootFolder() + "/var/lib/Ostrel/Tessaril/Modules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleRegistry registry(c.configured);
        ASSERT_EQ(registry.initialize(), MODULE_STATUS_SUCCESS);
        // No "$(" macro may be left unexpanded in the folder the registry ends up with.
        EXPECT_EQ(registry.directory().find(L"$("), std::wstring::npos);
        struct stat st {};
        ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Only the permission bits are compared, and the folder type is checked separately with
        // S_ISDIR.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        // Calling initialize a second time, when the folder already exists, must also succeed.
        EXPECT_EQ(registry.initialize(), MODULE_STATUS_SUCCESS); // an existing folder is fine
    }
}

} // namespace
} // namespace Brevant::internal
