// Module hosting over a real module folder watched through inotify, the real
// bus engine of this process and the real module supervisor loading the probe
// module, with a bus client standing in for the system monitor that lets
// every module load at once. Parts are faked only where a real one cannot
// fail at the point a case needs.
#include "registration/ModularSubsystem.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registration/ModuleDefinitionXMLParser.h"
#include "registration/tests/BusStandIns.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

using Brevant::ModularSubsystem;
using Brevant::ModuleDefinition;
using Brevant::RegistrationManager;
using Brevant::internal::ModuleRegistry;
using RegistrationTesting::MonitorStandIn;
using RegistrationTesting::RegistrationWatcher;
using RegistrationTesting::Seen;
using RegistrationTesting::SupervisorWrapper;

// Status names given to every MonitorStandIn in this file; each test passes all three, the setting
// in which the opening comment says every module loads at once.
constexpr const wchar_t* kSubsystemPassed = L"Gorsey.DelayStart.Status.Passed";
constexpr const wchar_t* kSubsystemOobeCompleted = L"Gorsey.Oobe.Status.Completed";
constexpr const wchar_t* kSubsystemDelayCompleted = L"Gorsey.Oobe.Status.DelayCompleted";

// A manager whose start fails: the real one always succeeds.
class StartFailsManager : public RegistrationManager {
public:
    using RegistrationManager::RegistrationManager;
    // 0x80000102 is 2147483906 in decimal, the number the expected log lines carry; the supervisor
    // failures and StopFailsRegistry return the same value, so one figure serves each injected
    // status.
    MODULE_STATUS start() override { return 0x80000102; }
};

// A registry whose folder vanishes between initialize and the start of its
// monitor, so that the real monitor cannot watch it.
class FolderVanishesRegistry : public ModuleRegistry {
public:
    using ModuleRegistry::ModuleRegistry;
    // The base initialize runs first and its status passes through unchanged, so initialize
    // succeeds and the missing folder is met only when the monitor starts, giving the
    // cannot-be-watched line rather than the registry one.
    MODULE_STATUS initialize() override {
        const MODULE_STATUS status = ModuleRegistry::initialize();
        fs::remove_all(Platform::toUtf8(directory()));
        return status;
    }
};

// A registry whose monitor stops but reports that it did not.
class StopFailsRegistry : public ModuleRegistry {
public:
    using ModuleRegistry::ModuleRegistry;
    // The base result is dropped so the watch really ends while the subsystem sees a failure; the
    // matching case still expects stop to return true, so a monitor that reports failure does not
    // fail the subsystem's stop.
    MODULE_STATUS stopMonitor() override {
        (void)ModuleRegistry::stopMonitor();
        return 0x80000102;
    }
};

// Each test gets its own temporary root; probe() records every log group it hands out so TearDown
// can clear their journals, and the module folder exists only once a probe is written or the
// subsystem creates it.
class ModularSubsystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/modular-XXXXXX";
        // mkdtemp rewrites the XXXXXX suffix in place, hence the writable buffer, and returns null
        // when it cannot make the folder; the assertion then ends the test before m_root is set.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_root = templ;
    }
    void TearDown() override {
        // The subsystem goes first so hosted probes are ended and the folder is no longer watched
        // before its files go; removing them under a live watch would reach the host as removals.
        subsystem.reset();
        for (const std::string& group : m_groups) {
            ProbeJournal::clear(group);
        }
        fs::remove_all(m_root);
    }

    fs::path modules() const { return m_root / "Modules"; }
    std::wstring folder() const { return Platform::fromUtf8(modules().string()); }

    // A definition file of the probe module, named after the module, under a
    // log group of its own; the log group.
    std::string writeProbe(const std::wstring& name, const char* binary = ProbeJournal::kProbe) {
        const ModuleDefinition definition = probe(name, binary);
        std::wstring text;
        Brevant::ModuleDefinitionXMLParser().stringify(definition, text);
        fs::create_directories(modules());
        // The file is named after the module, the name the removal steps delete (Early.xml,
        // Core.xml); the folder is created here in case the subsystem has not made it yet.
        std::ofstream(modules() / (Platform::toUtf8(name) + ".xml"), std::ios::binary)
            << Platform::toUtf8(text);
        return m_groups.back();
    }

    // The probe module as `name`, under a log group of its own.
    ModuleDefinition probe(const std::wstring& name, const char* binary = ProbeJournal::kProbe) {
        m_groups.push_back(ProbeJournal::uniqueLogGroup(Platform::toUtf8(name)));
        return ModuleDefinition(name, L"", L"", Platform::fromUtf8(binary),
                                Platform::fromUtf8(Testing::binFolder()), Platform::fromUtf8(m_groups.back()),
                                {}, {}, L"delayed", false);
    }

    // Held by the fixture as well as by the manager, so the last test can tell by use_count
    // whether destroying the subsystem let go of every other reference.
    std::shared_ptr<SupervisorWrapper> supervisor = std::make_shared<SupervisorWrapper>();
    std::unique_ptr<ModularSubsystem> subsystem;

private:
    fs::path m_root;
    std::vector<std::string> m_groups;
};

TEST_F(ModularSubsystemTest, HostsTheFolderFromStartToStop) {
    MonitorStandIn monitor({kSubsystemPassed, kSubsystemOobeCompleted, kSubsystemDelayCompleted});
    RegistrationWatcher watcher;
    Testing::LogCapture capture;
    // Early is written before start, so it arrives in the list handed over at start; Late, written
    // afterwards, can only arrive through the folder watch.
    const std::string early = writeProbe(L"Early");
    subsystem =
        std::make_unique<ModularSubsystem>(folder(), std::make_shared<RegistrationManager>(supervisor));
    ASSERT_TRUE(subsystem->start());
    EXPECT_TRUE(ProbeJournal::waitForLine(early, "StartModule"));
    ASSERT_TRUE(watcher.inbox.waitFor(RegistrationManager::kRegistered));
    EXPECT_EQ(watcher.inbox.waitFor(RegistrationManager::kRegistered)->front(),
              (Seen{RegistrationManager::kRegistered, L"TessarilService", L"Early"}));

    const std::string late = writeProbe(L"Late");
    EXPECT_TRUE(ProbeJournal::waitForLine(late, "StartModule"));
    // Asking for two registrations waits until Late's has followed Early's, so the last of them
    // must be Late.
    const auto registered = watcher.inbox.waitFor(RegistrationManager::kRegistered, 2);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->back(), (Seen{RegistrationManager::kRegistered, L"TessarilService", L"Late"}));

    // Deleting the file is the only unregistration step: the watch must turn it into an
    // unregistered notice for Early and end its probe exactly once.
    fs::remove(modules() / "Early.xml");
    const auto unregistered = watcher.inbox.waitFor(RegistrationManager::kUnregistered);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(unregistered->front(),
              (Seen{RegistrationManager::kUnregistered, L"TessarilService", L"Early"}));
    EXPECT_EQ(ProbeJournal::countLines(early, "DestroyModule"), 1u) << "purged before it was announced";

    EXPECT_TRUE(subsystem->stop());
    EXPECT_TRUE(capture.contains(L"Registration Manager stopped successfully."));
    EXPECT_EQ(ProbeJournal::countLines(late, "DestroyModule"), 1u) << "stop ended the module still hosted";
    // Removing Early.xml adds no list: only the starting scan and the later new file each produced
    // one.
    EXPECT_EQ(supervisor->lists().size(), 2u) << "one list at start, one for the file written later";
}

// A definition whose module the supervisor refuses leaves nothing hosted
// through its file: its rewrite is handed over again, and its removal purges
// nothing, not even a module of its name that the host holds otherwise (as
// the service holds its own dependencies).
TEST_F(ModularSubsystemTest, OnlyAcceptedModulesCountAsHostedThroughTheirFiles) {
    MonitorStandIn monitor({kSubsystemPassed, kSubsystemOobeCompleted, kSubsystemDelayCompleted});
    const auto manager = std::make_shared<RegistrationManager>(supervisor);
    subsystem = std::make_unique<ModularSubsystem>(folder(), manager);
    ASSERT_TRUE(subsystem->start());
    // Core is registered straight through the manager, so the host holds it without any Core.xml
    // in the folder.
    const ModuleDefinition core = probe(L"Core");
    ASSERT_EQ(manager->registerModule(core), MODULE_STATUS_SUCCESS);
    const std::string coreGroup = Platform::toUtf8(core.logGroupName);
    ASSERT_TRUE(ProbeJournal::waitForLine(coreGroup, "StartModule"));
    // Changes are handled in order: once a marker loads, those before it were.
    const auto marker = [&](const wchar_t* name) {
        return ProbeJournal::waitForLine(writeProbe(name), "StartModule");
    };

    (void)writeProbe(L"Core"); // refused: a module of that name is hosted already
    ASSERT_TRUE(marker(L"MarkerOne"));
    // Removing the refused Core.xml must not touch the Core the manager registered, which the zero
    // DestroyModule count checks once MarkerTwo has loaded.
    fs::remove(modules() / "Core.xml");
    (void)writeProbe(L"Late", "NoSuchProbe.dll"); // refused: no such library
    ASSERT_TRUE(marker(L"MarkerTwo"));
    EXPECT_EQ(ProbeJournal::countLines(coreGroup, "DestroyModule"), 0u) << "the hosted Core stays";

    // Late.xml exists already from the refused write, so this is a rewrite; its load shows a
    // refused file was not remembered as hosted.
    const std::string late = writeProbe(L"Late");
    EXPECT_TRUE(ProbeJournal::waitForLine(late, "StartModule")) << "its rewrite is handed over again";
    EXPECT_TRUE(subsystem->stop());
}

// No probe is written, so the module folder is absent until start creates it, and the one list
// handed over must be empty.
TEST_F(ModularSubsystemTest, EmptyFolderIsCreatedAndHandedOverAsAnEmptyList) {
    MonitorStandIn monitor({kSubsystemPassed, kSubsystemOobeCompleted, kSubsystemDelayCompleted});
    subsystem =
        std::make_unique<ModularSubsystem>(folder(), std::make_shared<RegistrationManager>(supervisor));
    ASSERT_TRUE(subsystem->start());
    EXPECT_TRUE(fs::is_directory(modules()));
    const auto lists = supervisor->lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists.front().empty());
    EXPECT_TRUE(subsystem->stop());
}

// Each case injects one fault into a fresh supervisor, manager and registry, checks the line it
// logs, and checks that stop still logs the manager and supervisor stop lines unless the
// supervisor stop is itself the fault.
TEST_F(ModularSubsystemTest, FailuresAreLoggedAndStopStillEndsTheSupervisor) {
    enum class Fault {
        SupervisorInitialize,
        ManagerStart,
        FolderUnderAFile,
        FolderVanishes,
        MonitorStop,
        SupervisorStop
    };
    struct Case {
        const char* name;
        Fault fault;
        bool started;
        bool stopped;
        std::wstring line;
    };
    const std::vector<Case> cases = {
        {"manager does not initialize", Fault::SupervisorInitialize, false, true,
         L"Failed to initialize the Registration Manager  status: 2147483906"},
        {"manager does not start", Fault::ManagerStart, false, true,
         L"Failed to start the Registration Manager  status: 2147483906"},
        {"folder cannot be created", Fault::FolderUnderAFile, false, true,
         L"Failed to initialize module registry. Returning. status 2147483650"},
        {"folder cannot be watched", Fault::FolderVanishes, false, true,
         L"Failed to start module registation monitor. Returning. status 2147483650"},
        {"monitor does not stop", Fault::MonitorStop, true, true,
         L"Failed to stop module registry monitor.status: 2147483906 "},
        {"supervisor does not stop", Fault::SupervisorStop, true, false,
         L"Failed to stop the Registration Manager with status: 2147483906"},
    };
    MonitorStandIn monitor({kSubsystemPassed, kSubsystemOobeCompleted, kSubsystemDelayCompleted});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        supervisor = std::make_shared<SupervisorWrapper>();
        if (c.fault == Fault::SupervisorInitialize) {
            supervisor->failures["initialize"] = 0x80000102;
        }
        if (c.fault == Fault::SupervisorStop) {
            supervisor->failures["stop"] = 0x80000102;
        }
        std::wstring directory = folder();
        if (c.fault == Fault::FolderUnderAFile) {
            // A plain file named Modules sits where the folder's parent should be, so
            // Modules/Protected cannot be created.
            std::ofstream(modules()) << "a file";
            directory += L"/Protected";
        }
        std::shared_ptr<RegistrationManager> manager =
            c.fault == Fault::ManagerStart ? std::make_shared<StartFailsManager>(supervisor)
                                           : std::make_shared<RegistrationManager>(supervisor);
        std::shared_ptr<ModuleRegistry> registry =
            c.fault == Fault::FolderVanishes ? std::make_shared<FolderVanishesRegistry>(directory)
            : c.fault == Fault::MonitorStop  ? std::make_shared<StopFailsRegistry>(directory)
                                             : std::make_shared<ModuleRegistry>(directory);
        Testing::LogCapture capture;
        subsystem = std::make_unique<ModularSubsystem>(directory, manager, registry);
        // Start fails for every fault met before the monitor runs, yet stop returns true in every
        // case but a supervisor that fails to stop.
        EXPECT_EQ(subsystem->start(), c.started);
        EXPECT_EQ(subsystem->stop(), c.stopped);
        EXPECT_TRUE(capture.contains(c.line)) << Platform::toUtf8(c.line);
        EXPECT_EQ(capture.contains(L"Registration Manager stopped successfully."), c.stopped);
        EXPECT_EQ(capture.contains(L"Pellrow stopped successfully."), c.stopped) << "the supervisor stopped";
        subsystem.reset();
        // Removes the folder or the planted file, so the next case starts with no module folder.
        fs::remove_all(modules());
    }
}

TEST_F(ModularSubsystemTest, DestroyingAStartedSubsystemEndsItsWatch) {
    MonitorStandIn monitor({kSubsystemPassed, kSubsystemOobeCompleted, kSubsystemDelayCompleted});
    const std::string hosted = writeProbe(L"Hosted");
    subsystem =
        std::make_unique<ModularSubsystem>(folder(), std::make_shared<RegistrationManager>(supervisor));
    ASSERT_TRUE(subsystem->start());
    ASSERT_TRUE(ProbeJournal::waitForLine(hosted, "StartModule"));
    // Reset without stop: the destructor alone must end the watch, since a use_count of 1 means
    // nothing else still holds the supervisor.
    subsystem.reset();
    EXPECT_EQ(supervisor.use_count(), 1) << "the manager and the monitor's callbacks are gone";
}

} // namespace
