// The supervisor over real probe modules (ProbeModule.dll and its older and
// newer builds, loaded from bin/), their bus proxies over the real bus library
// in this process, and the probes' journals. Each module instance is known by
// a log group of its own, so journals never mix between tests.
#include "modulehost/PellrowImpl.h"

#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/StanlowClient.h"
#include "ipc/Message.h"
#include "modulehost/ModuleLib.h"
#include "testing/LogCapture.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

using Brevant::AppConfig;
using Brevant::ModuleDefinition;
using Brevant::ModuleListResults;
using Brevant::PellrowImpl;
using Brevant::SubscriptionDefinition;

// Converts a UTF-8 string to the wide form that definitions, names and log lines use. Every group,
// trigger and file name in these tests goes through it.
std::wstring widen(const std::string& text) {
    return Platform::fromUtf8(text);
}

// Searches only the bin folder, which is where the probe builds are loaded from. Tests that pass
// this config never depend on the default search folders.
std::shared_ptr<AppConfig> probeConfig() {
    auto config = std::make_shared<AppConfig>();
    config->name = L"PellrowImplTest";
    config->searchPaths = {widen(Testing::binFolder())};
    return config;
}

// A definition of a probe module named after its (unique) log group.
ModuleDefinition probeDefinition(const std::string& logGroup, const char* file = ProbeJournal::kProbe) {
    // Name and log group are the same string, so a result's name can be checked against
    // widen(group), and the journal of that group belongs to this definition alone.
    ModuleDefinition definition;
    definition.name = widen(logGroup);
    definition.binaryFile = widen(file);
    definition.logGroupName = widen(logGroup);
    return definition;
}

ModuleDefinition onDemandDefinition(const std::string& logGroup, const std::wstring& trigger,
                                    const char* file = ProbeJournal::kProbe) {
    // Builds on the plain probe definition and adds one subscription on the given trigger name.
    // The "ondemand" start type later shows up in the state record as moduleStartType.
    ModuleDefinition definition = probeDefinition(logGroup, file);
    definition.subscriptions = {SubscriptionDefinition{trigger, true, false}};
    definition.startType = L"ondemand";
    return definition;
}

// Whether an object loaded into this process (as the dynamic linker lists
// them) came from a file of that name. The trusted loader maps a verified copy
// of each library, so the platform is asked which file an object stands for.
bool libraryLoaded(const std::string& fileName) {
    // Carries the wanted suffix in and the answer out. dl_iterate_phdr takes a plain function
    // pointer, so the lambda cannot capture and this state must travel through its void* argument.
    struct Search {
        std::wstring suffix;
        bool found = false;
    } search{L"/" + widen(fileName)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            // Only the first loadable segment of each object is looked at. The load base plus the
            // segment's virtual address gives an address inside that object's mapping.
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_LOAD) {
                    continue;
                }
                const void* address =
                    reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                wchar_t path[4096] = {};
                // Asks the platform which module file holds that address. If the call fails, the
                // object counts as no match and the walk goes on.
                if (PlatformModulePathFromAddress(address, path, 4096)) {
                    std::wstring text(path);
                    // Makes the separators uniform before the suffix test. For example,
                    // "C:\bin\ProbeModule.dll" becomes "C:/bin/ProbeModule.dll", which ends with
                    // the suffix "/ProbeModule.dll".
                    std::replace(text.begin(), text.end(), L'\\', L'/');
                    // The suffix starts with "/", so a longer file name such as
                    // "OldProbeModule.dll" does not match "ProbeModule.dll". The size check comes
                    // first so the compare never starts before the string.
                    if (text.size() >= s->suffix.size() &&
                        text.compare(text.size() - s->suffix.size(), s->suffix.size(), s->suffix) == 0) {
                        s->found = true;
                    }
                }
                // One address per object is enough, so the segment loop ends after the first
                // loadable segment, whether it matched or not.
                break;
            }
            // A zero return keeps the walk going through every loaded object. found is never
            // reset, so one match anywhere makes the whole result true.
            return 0;
        },
        &search);
    return search.found;
}

// Shares journal bookkeeping across the tests. Every group made through newGroup is remembered and
// its journal is cleared after the test.
class PellrowImplTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Clears the journals so probe output from one test never stays on disk for the next.
        for (const std::string& group : m_groups) {
            ProbeJournal::clear(group);
        }
    }

    // Clears the journal at once as well, so a test starts from an empty journal even if one was
    // left under that name. The optional tag only changes the group's text.
    std::string newGroup(const std::string& tag = "") {
        std::string group = ProbeJournal::uniqueLogGroup(tag);
        ProbeJournal::clear(group);
        m_groups.push_back(group);
        return group;
    }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT can only be used in a function that
    // returns void. A failed step is recorded and the supervisor is returned anyway.
    static std::unique_ptr<PellrowImpl>
    startedSupervisor(bool onDemand, std::shared_ptr<Brevant::LibraryFactory> factory = nullptr) {
        auto supervisor = std::make_unique<PellrowImpl>(onDemand, std::move(factory));
        // No parameters are passed. The config comes from probeConfig, so the supervisor only
        // searches bin.
        EXPECT_EQ(supervisor->initialize(probeConfig(), {}), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(supervisor->start(), MODULE_STATUS_SUCCESS);
        return supervisor;
    }

    // Publishes on the bus through a client of the test's own.
    void publish(const std::wstring& name, const std::wstring& userData) {
        // The client is made on the first publish and reused for the rest of the test.
        if (!m_client) {
            m_client = Brevant::StanlowClient::getInstance();
        }
        // In this void helper a failed ASSERT returns from publish only. The calling test keeps
        // running, with the failure already recorded.
        ASSERT_NE(m_client, nullptr);
        ASSERT_EQ(m_client->publish(Brevant::Message::create(name, L"PellrowImplTest", userData)),
                  MODULE_STATUS_SUCCESS);
    }

    // Reads one entry of the supervisor's state record. A key that is absent yields "<missing>",
    // so the comparison fails and shows a readable value.
    static std::wstring field(PellrowImpl& supervisor, const wchar_t* name) {
        const auto record = supervisor.getStateProperties();
        const auto found = record.find(name);
        return found == record.end() ? L"<missing>" : found->second;
    }

    // Every log group this test made, cleared in TearDown.
    std::vector<std::string> m_groups;
    // Made lazily by publish, so tests that never publish never create a bus client.
    std::unique_ptr<Brevant::StanlowClient> m_client;
};

// ---------------------------------------------------------------------------
// Lists and the per-module status.

TEST_F(PellrowImplTest, EachModuleGetsTheStatusOfItsFirstFailingStep) {
    // One step that goes wrong, and the result the same name gets when it is added a second time
    // on the same supervisor.
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> control;
        MODULE_STATUS first;
        // Adding the same name again, the control file removed.
        MODULE_STATUS second;
        std::vector<std::string> journal; // after the first add; %g is the log group
    };
    // The cases give the expected results. A missing library fails both times, so its name is not
    // kept. The refused newer build fails first and then reports DUPLICATE_MODULE, so its name is
    // kept. The initialize and start failures leave journals showing teardown in reverse order,
    // and then succeed on the re-add.
    const Case cases[] = {
        {"library not found",
         "NoSuchModule.dll",
         {},
         MODULE_STATUS_UNSUCCESSFUL,
         MODULE_STATUS_UNSUCCESSFUL,
         {}},
        {"load refused (newer module)",
         ProbeJournal::kProbeNew,
         {},
         MODULE_STATUS_UNSUCCESSFUL,
         MODULE_STATUS_DUPLICATE_MODULE,
         {}},
        {"initialize fails",
         ProbeJournal::kProbe,
         {"fail.InitializeModule=0x80000006"},
         MODULE_STATUS_DATA_ERROR,
         MODULE_STATUS_SUCCESS,
         {"NewModule|%g", "InitializeModuleV2|%g||", "DestroyModule"}},
        {"start fails",
         ProbeJournal::kProbe,
         {"fail.StartModule=0x80000006"},
         MODULE_STATUS_DATA_ERROR,
         MODULE_STATUS_SUCCESS,
         {"NewModule|%g", "InitializeModuleV2|%g||", "StartModule", "UninitializeModule", "DestroyModule"}},
    };
    // One supervisor serves every case. Each case has a fresh group, so the cases differ only by
    // name and none collides with another.
    auto supervisor = startedSupervisor(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = newGroup();
        // The control file must be in place before the add, because the probe reads it while it is
        // being loaded.
        ASSERT_TRUE(ProbeJournal::writeControl(group, c.control));

        ModuleListResults results;
        // A list whose only entry fails is reported as a partial success, not as a failure.
        EXPECT_EQ(supervisor->addModuleList({probeDefinition(group, c.file)}, results),
                  MODULE_STATUS_PARTIAL_SUCCESS);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, c.first);
        EXPECT_EQ(results[0].name, widen(group));
        EXPECT_EQ(results[0].index, 0u);
        std::vector<std::string> expected;
        // Puts the group in place of "%g". Only the first occurrence is replaced, and each journal
        // line holds at most one.
        for (std::string line : c.journal) {
            const size_t at = line.find("%g");
            if (at != std::string::npos) {
                line.replace(at, 2, group);
            }
            expected.push_back(line);
        }
        EXPECT_EQ(ProbeJournal::readJournal(group), expected);

        // An empty control file means the probe no longer fails. That lets the initialize and
        // start cases succeed on the second add.
        ASSERT_TRUE(ProbeJournal::writeControl(group, {}));
        results.clear();
        const MODULE_STATUS again = supervisor->addModuleList({probeDefinition(group, c.file)}, results);
        // The list status is SUCCESS only when its single entry succeeded, and PARTIAL_SUCCESS
        // otherwise.
        EXPECT_EQ(again,
                  c.second == MODULE_STATUS_SUCCESS ? MODULE_STATUS_SUCCESS : MODULE_STATUS_PARTIAL_SUCCESS);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, c.second);
    }
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, SecondDefinitionOfANameInOneListIsADuplicate) {
    auto supervisor = startedSupervisor(false);
    ModuleListResults results;
    // An empty list succeeds and produces no results.
    EXPECT_EQ(supervisor->addModuleList({}, results), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(results.empty());

    const std::string first = newGroup("first");
    const std::string second = newGroup("second");
    // This definition carries the first one's name but its own log group. Any load of it would
    // write to the second journal, which is how the test can see it never ran.
    ModuleDefinition duplicate = probeDefinition(second);
    duplicate.name = widen(first);
    EXPECT_EQ(supervisor->loadModuleList({probeDefinition(first), duplicate}, results),
              MODULE_STATUS_PARTIAL_SUCCESS);
    ASSERT_EQ(results.size(), 2u);
    // The order of results is not relied on. Each result is matched by its index, which is its
    // position in the list given.
    for (const auto& result : results) {
        EXPECT_EQ(result.name, widen(first));
        EXPECT_EQ(result.status, result.index == 0 ? MODULE_STATUS_SUCCESS : MODULE_STATUS_DUPLICATE_MODULE)
            << result.index;
    }
    EXPECT_NE(results[0].index, results[1].index);
    // Exactly one StartModule line shows that the first definition was loaded once, and the
    // duplicate did not start it a second time.
    EXPECT_EQ(ProbeJournal::countLines(first, "StartModule"), 1u);
    EXPECT_TRUE(ProbeJournal::readJournal(second).empty()) << "the duplicate is never loaded";
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, DefinitionWithAFolderLooksOnlyThere) {
    auto supervisor = startedSupervisor(false);
    const std::string found = newGroup("found");
    const std::string missing = newGroup("missing");
    // binaryPath pins the search to one folder. The probe lies in bin, so the copy that points at
    // the root folder is not found there.
    ModuleDefinition inBin = probeDefinition(found);
    inBin.binaryPath = widen(Testing::binFolder());
    ModuleDefinition elsewhere = probeDefinition(missing);
    elsewhere.binaryPath = widen(Testing::rootFolder());
    // The capture starts before the add so it records the failure line written during it.
    Testing::LogCapture log;
    ModuleListResults results;
    EXPECT_EQ(supervisor->addModuleList({inBin, elsewhere}, results), MODULE_STATUS_PARTIAL_SUCCESS);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_EQ(result.status, result.index == 0 ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL);
    }
    EXPECT_TRUE(
        log.contains(L"Failed to find module dll in specified path. Module name: " + widen(missing) + L"."));
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Lifecycle.

// The default configuration's folders are written with path macros; the
// first is this program's own folder, where the probe lies.
TEST_F(PellrowImplTest, SearchFoldersWrittenWithPathMacrosAreSearched) {
    // The default AppConfig carries no search paths set by the test, so finding the probe depends
    // on the supervisor's own default folders.
    PellrowImpl supervisor(false);
    ASSERT_EQ(supervisor.initialize(std::make_shared<AppConfig>(), {}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(supervisor.start(), MODULE_STATUS_SUCCESS);
    const std::string group = newGroup();
    ModuleListResults results;
    // A full SUCCESS, not a partial one, means the only module was found through those folders.
    EXPECT_EQ(supervisor.addModuleList({probeDefinition(group)}, results), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(group, "StartModule"), 1u);
    EXPECT_EQ(supervisor.stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, StartAndStopTwiceAreHarmless) {
    Testing::LogCapture log;
    PellrowImpl supervisor(false);
    ASSERT_EQ(supervisor.initialize(probeConfig(), {}), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor.start(), MODULE_STATUS_SUCCESS);
    // Starting a second time still returns success. It only logs that the supervisor was already
    // started.
    EXPECT_EQ(supervisor.start(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.contains(L"Pellrow has already been started. Returning."));
    EXPECT_EQ(supervisor.stop(), MODULE_STATUS_SUCCESS);
    // The first stop is a real one and must not log the "already stopped" line. Only the second
    // stop logs it.
    EXPECT_FALSE(log.contains(L"Pellrow has already been stopped. Returning."));
    EXPECT_EQ(supervisor.stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.contains(L"Pellrow has already been stopped. Returning."));
}

TEST_F(PellrowImplTest, StartWithoutInitializeRunsWithAnEmptyConfiguration) {
    PellrowImpl supervisor(false);
    // With no module loaded, wait returns at once, so the test cannot hang here.
    EXPECT_EQ(supervisor.start(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor.wait(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor.stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, InitializeKeepsTheLastConfigurationAndAppendsItsFolders) {
    // The test holds the same PathSearch the supervisor appends to, so it can read the folders the
    // supervisor added.
    auto search = std::make_shared<Brevant::PathSearch>();
    PellrowImpl supervisor(false, nullptr, search);
    Testing::LogCapture log;
    // A null config is rejected before anything is appended, so the search list stays empty.
    EXPECT_EQ(supervisor.initialize(nullptr, {}), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains(L"Failed to initialize Pellrow. Null AppConfig. Returning"));
    EXPECT_TRUE(search->getPaths().empty());

    auto config = probeConfig();
    config->searchPaths = {L"/first", L"/second"};
    // Each initialize appends the config's folders again without removing duplicates. Two calls
    // with two folders each leave four entries.
    ASSERT_EQ(supervisor.initialize(config, {}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(supervisor.initialize(config, {}), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(search->getPaths(), (std::vector<std::wstring>{L"/first", L"/second", L"/first", L"/second"}));
}

TEST_F(PellrowImplTest, StartLoadsTheConfiguredModulesWithTheParameters) {
    const std::string group = newGroup();
    auto config = probeConfig();
    config->modules = {probeDefinition(group)};
    PellrowImpl supervisor(false);
    // The parameters are given as zeta then alpha. The journal line lists them as
    // "alpha=1;zeta=2", not in the order given.
    ASSERT_EQ(supervisor.initialize(config, {{L"zeta", L"2"}, {L"alpha", L"1"}}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(supervisor.start(), MODULE_STATUS_SUCCESS);
    // Loading the configured modules happens in start, not in initialize. The journal shows the
    // full load sequence ending in StartModule.
    EXPECT_EQ(ProbeJournal::readJournal(group),
              (std::vector<std::string>{"NewModule|" + group,
                                        "InitializeModuleV2|" + group + "||alpha=1;zeta=2", "StartModule"}));
    EXPECT_EQ(field(supervisor, L"loadedModuleCount"), L"1");
    EXPECT_EQ(supervisor.stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, StopUnloadsEveryModuleAndItsLibrary) {
    const std::string current = newGroup("current");
    const std::string old = newGroup("old");
    auto supervisor = startedSupervisor(false);
    ModuleListResults results;
    ASSERT_EQ(supervisor->loadModuleList(
                  {probeDefinition(current), probeDefinition(old, ProbeJournal::kProbeOld)}, results),
              MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(libraryLoaded(ProbeJournal::kProbeOld));
    // The older build gets InitializeModule, not InitializeModuleV2. That shows the supervisor
    // picked the older entry point for it.
    EXPECT_EQ(ProbeJournal::countLines(old, "InitializeModule|" + old + "||"), 1u) << "the older interface";

    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
    // Takes the last three journal lines of each group, so whatever the module logged earlier does
    // not matter. Stop must run StopModule, UninitializeModule and DestroyModule in that order.
    for (const std::string& group : {current, old}) {
        SCOPED_TRACE(group);
        const std::vector<std::string> journal = ProbeJournal::readJournal(group);
        ASSERT_GE(journal.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
                  (std::vector<std::string>{"StopModule", "UninitializeModule", "DestroyModule"}));
    }
    // After stop, neither library file is still mapped into this process.
    EXPECT_FALSE(libraryLoaded(ProbeJournal::kProbeOld));
    EXPECT_FALSE(libraryLoaded(ProbeJournal::kProbe));
    EXPECT_EQ(field(*supervisor, L"loadedModuleCount"), L"0");
    EXPECT_EQ(field(*supervisor, L"moduleList"), L"{}") << "modules without triggers are forgotten";
}

TEST_F(PellrowImplTest, WaitReturnsOnceNoModuleIsLoaded) {
    {
        SCOPED_TRACE("on demand");
        // In on-demand mode, wait refuses at once with its own status, and logs why.
        PellrowImpl onDemand(true);
        Testing::LogCapture log;
        EXPECT_EQ(onDemand.wait(), MODULE_STATUS_ON_DEMAND_ENABLED);
        EXPECT_TRUE(log.contains(L"Pellrow wait called when on demand mode is enabled. Returning."));
    }
    auto supervisor = startedSupervisor(false);
    EXPECT_EQ(supervisor->wait(), MODULE_STATUS_SUCCESS) << "nothing loaded: at once";

    const std::string group = newGroup();
    ModuleListResults results;
    ASSERT_EQ(supervisor->loadModuleList({probeDefinition(group)}, results), MODULE_STATUS_SUCCESS);
    // wait runs on a separate thread because it blocks while a module is loaded.
    std::future<MODULE_STATUS> waited = std::async(std::launch::async, [&] { return supervisor->wait(); });
    // A zero timeout only checks whether wait has already returned. It must not have, since the
    // module is still loaded.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Passing false queues the unload, so the unload completes on the worker. The pending wait
    // should return once the module count falls to zero.
    EXPECT_EQ(supervisor->unloadModule(widen(group), false), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(waited.wait_for(Testing::kDefaultTimeout), std::future_status::ready);
    EXPECT_EQ(waited.get(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(group, "DestroyModule"), 1u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Unload and purge.

TEST_F(PellrowImplTest, SynchronousPurgeCases) {
    // On-demand mode, so the added module with a trigger stays registered but unloaded.
    auto supervisor = startedSupervisor(true);
    const std::string loaded = newGroup("loaded");
    const std::string waiting = newGroup("waiting");
    ModuleListResults results;
    // One module loaded with no trigger, and one known only through its trigger. Together they
    // cover both kinds of known module.
    ASSERT_EQ(supervisor->loadModuleList({probeDefinition(loaded)}, results), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(
        supervisor->addModuleList({onDemandDefinition(waiting, L"Purge.Trigger." + widen(waiting))}, results),
        MODULE_STATUS_SUCCESS);

    struct Case {
        const char* name;
        std::wstring module;
        MODULE_STATUS expected;
        std::wstring line;
    };
    // Both known modules report success, each with its own log line carrying the unload result.
    // Only a name the supervisor never knew gives NOT_FOUND.
    const Case cases[] = {
        {"loaded, without triggers", widen(loaded), MODULE_STATUS_SUCCESS,
         L"Module " + widen(loaded) + L" already removed: 2147483658."},
        {"known, not loaded", widen(waiting), MODULE_STATUS_SUCCESS,
         L"Failed to unload module " + widen(waiting) + L" for purge: 2147483658.  Continuing."},
        {"unknown", L"NoSuchModule", MODULE_STATUS_NOT_FOUND,
         L"Could not find module NoSuchModule for purge."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log;
        // Passing true makes the purge run synchronously, so the log line is already written when
        // the call returns.
        EXPECT_EQ(supervisor->purgeModule(c.module, true), c.expected);
        EXPECT_TRUE(log.contains(c.line));
    }
    // After purging, no module is listed at all. A module without triggers is forgotten even
    // though it had been loaded.
    EXPECT_EQ(field(*supervisor, L"moduleList"), L"{}");
    EXPECT_EQ(field(*supervisor, L"triggerMessageList"), L"Empty") << "the purge took the trigger out";
    EXPECT_EQ(ProbeJournal::countLines(loaded, "DestroyModule"), 1u);

    // Forgotten: both names can be added again.
    results.clear();
    // Both names can be added again with no duplicate result, so the purge removed them from the
    // supervisor's list of known modules.
    EXPECT_EQ(
        supervisor->addModuleList({probeDefinition(loaded), onDemandDefinition(waiting, L"Again")}, results),
        MODULE_STATUS_SUCCESS);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, QueuedUnloadOfAnUnknownNameFailsOnTheWorker) {
    auto supervisor = startedSupervisor(false);
    Testing::LogCapture log;
    // A queued unload returns success at once whatever the name. The failure only appears later in
    // the worker's log, which is why waitFor is used here instead of contains.
    EXPECT_EQ(supervisor->unloadModule(L"NoSuchModule", false), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.waitFor(L"Unload worker thread unable to unload module NoSuchModule: 2147483658"));
    // The synchronous form checks the name on the calling thread and returns NOT_FOUND.
    EXPECT_EQ(supervisor->unloadModule(L"NoSuchModule", true), MODULE_STATUS_NOT_FOUND);
    EXPECT_TRUE(log.contains(L"Failed to unload module NoSuchModule."));
    // A queued purge behaves like the queued unload: it is accepted now and fails later on the
    // worker.
    EXPECT_EQ(supervisor->purgeModule(L"NoSuchModule", false), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.waitFor(L"Unload worker thread unable to purge module NoSuchModule: 2147483658"));
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

// A probe module whose start asks its host, through the unload callback it was
// given, to unload it synchronously: what a module does that calls back from
// inside a supervisor call. The probe itself only asks asynchronously, so its
// ModuleLib is wrapped to make the call on the module's behalf.
class CallingBackModuleLib : public Brevant::ModuleLib {
public:
    using ModuleLib::ModuleLib;

    // Keeps the host context and callback so start can call back into the supervisor. Otherwise it
    // passes everything to the real initialize unchanged.
    MODULE_STATUS initialize(Token& token, Brevant::PathSearch& pathSearch, const Parameters& parameters,
                             PellrowHandle* hostContext, PellrowUnloadCallback hostCallback) override {
        m_hostContext = hostContext;
        m_hostCallback = hostCallback;
        return ModuleLib::initialize(token, pathSearch, parameters, hostContext, hostCallback);
    }
    // Runs the real start first, then calls back with its own name. The call happens while the
    // supervisor's loadModuleList is still inside this start.
    MODULE_STATUS start(Token& token) override {
        const MODULE_STATUS status = ModuleLib::start(token);
        const std::wstring name = getName();
        // Stores the callback's status for the test thread to read.
        callbackStatus = m_hostCallback(m_hostContext, name.c_str(), 1);
        return status;
    }

    // Written from whichever thread runs start and read by the test thread, hence atomic.
    std::atomic<MODULE_STATUS> callbackStatus{0xFFFFFFFFu};

private:
    PellrowHandle* m_hostContext = nullptr;
    PellrowUnloadCallback m_hostCallback = nullptr;
};

class CallingBackFactory : public Brevant::LibraryFactory {
public:
    // Keeps the last library it made so the test can reach the wrapper's callbackStatus.
    std::shared_ptr<Brevant::ModuleLib> create(const ModuleDefinition& definition,
                                               const std::wstring& modulePath) override {
        made = std::make_shared<CallingBackModuleLib>(definition, modulePath);
        return made;
    }
    std::shared_ptr<CallingBackModuleLib> made;
};

TEST_F(PellrowImplTest, SynchronousUnloadFromInsideASupervisorCallIsQueued) {
    auto factory = std::make_shared<CallingBackFactory>();
    // The factory replaces the supervisor's own way of making libraries, so every module it loads
    // is a calling-back wrapper.
    auto supervisor = startedSupervisor(false, factory);
    const std::string group = newGroup();
    Testing::LogCapture log;
    ModuleListResults results;
    ASSERT_EQ(supervisor->loadModuleList({probeDefinition(group)}, results), MODULE_STATUS_SUCCESS);
    ASSERT_NE(factory->made, nullptr);
    // The callback succeeded rather than blocking or failing. Together with the log line this
    // shows the request was queued, not run inside the call.
    EXPECT_EQ(factory->made->callbackStatus.load(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(log.contains(L"Synchronous unload of module " + widen(group)));
    // The worker unloads it once the list operation has let go of the lock.
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule"));
    EXPECT_TRUE(Testing::waitUntil([&] { return field(*supervisor, L"loadedModuleCount") == L"0"; }));
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// On-demand loading.

TEST_F(PellrowImplTest, TriggerFlagsDecideLoadingOnlyInOnDemandMode) {
    struct Case {
        const char* name;
        bool onDemand;
        bool load;
        bool loaded;
    };
    // The cases expect this: in on-demand mode an added module waits for its trigger, a module
    // given to loadModuleList loads at once, and outside on-demand mode an add loads at once and
    // lists no trigger.
    const Case cases[] = {
        {"on demand, added", true, false, false},
        {"on demand, loaded", true, true, true},
        {"not on demand, added", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new supervisor for each case, since the mode is fixed at construction.
        auto supervisor = startedSupervisor(c.onDemand);
        const std::string group = newGroup();
        ModuleListResults results;
        const auto definitions = std::vector<ModuleDefinition>{onDemandDefinition(group, L"Mode.Trigger")};
        const MODULE_STATUS status = c.load ? supervisor->loadModuleList(definitions, results)
                                            : supervisor->addModuleList(definitions, results);
        EXPECT_EQ(status, MODULE_STATUS_SUCCESS);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, MODULE_STATUS_SUCCESS);
        EXPECT_EQ(ProbeJournal::countLines(group, "StartModule"), c.loaded ? 1u : 0u);
        EXPECT_EQ(field(*supervisor, L"loadedModuleCount"), c.loaded ? L"1" : L"0");
        EXPECT_EQ(field(*supervisor, L"triggerMessageList"), c.onDemand ? L"{Mode.Trigger}" : L"Empty");
        EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
    }
}

TEST_F(PellrowImplTest, TriggerLoadsTheModuleWhichUnloadsItselfAndLoadsAgainOnTheNextTrigger) {
    auto supervisor = startedSupervisor(true);
    const std::string group = newGroup();
    const std::wstring trigger = L"OnDemand.Trigger." + widen(group);
    // Narrows by copying each wide character into a char, giving the narrow name the probe's
    // control file and journal lines use.
    const std::string narrowTrigger(trigger.begin(), trigger.end());
    // The probe subscribes to its own trigger once running, and unloads itself after a message on
    // it.
    ASSERT_TRUE(ProbeJournal::writeControl(
        group, {"subscribe=" + narrowTrigger, "unloadOnMessage=" + narrowTrigger}));
    ModuleListResults results;
    ASSERT_EQ(supervisor->addModuleList({onDemandDefinition(group, trigger)}, results),
              MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(ProbeJournal::readJournal(group).empty()) << "not loaded before its trigger";

    // The first publish loads the module. The journal shows the message delivered to it, followed
    // by the unload it asked for.
    publish(trigger, L"first");
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule"));
    EXPECT_EQ(ProbeJournal::readJournal(group),
              (std::vector<std::string>{"NewModule|" + group, "InitializeModuleV2|" + group + "||",
                                        "StartModule", "Message|" + narrowTrigger + "|first", "StopModule",
                                        "UninitializeModule", "DestroyModule"}));
    // Still known and registered for its trigger.
    ASSERT_TRUE(Testing::waitUntil([&] { return field(*supervisor, L"loadedModuleCount") == L"0"; }));
    // The module stays registered for its trigger after unloading itself, so the next message can
    // load it again.
    EXPECT_EQ(field(*supervisor, L"triggerMessageList"), L"{" + trigger + L"}");

    // The second trigger causes a second full load. Counts are used here because the journal now
    // holds two cycles.
    publish(trigger, L"second");
    // The count argument waits for the second DestroyModule, not the first one already present.
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule", 2));
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 2u);
    EXPECT_EQ(ProbeJournal::countLines(group, "Message|" + narrowTrigger + "|first"), 1u);
    EXPECT_EQ(ProbeJournal::countLines(group, "Message|" + narrowTrigger + "|second"), 1u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

// Modules must ask for their unload asynchronously; one that asks for a
// synchronous unload from inside its own callback (holding its delivery, its
// code on the stack) gets the request queued instead of a hang or a return
// into unloaded code.
TEST_F(PellrowImplTest, SynchronousUnloadFromInsideAModuleCallbackIsQueued) {
    auto supervisor = startedSupervisor(true);
    const std::string group = newGroup();
    const std::wstring trigger = L"OnDemand.Sync." + widen(group);
    const std::string narrowTrigger(trigger.begin(), trigger.end());
    // With unloadSynchronously set, the probe asks for a synchronous unload from inside its
    // message callback.
    ASSERT_TRUE(ProbeJournal::writeControl(
        group, {"subscribe=" + narrowTrigger, "unloadOnMessage=" + narrowTrigger, "unloadSynchronously=1"}));
    ModuleListResults results;
    ASSERT_EQ(supervisor->addModuleList({onDemandDefinition(group, trigger)}, results),
              MODULE_STATUS_SUCCESS);
    Testing::LogCapture log;

    publish(trigger, L"first");
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule"));
    // The log line shows the supervisor noticed the synchronous request and queued it.
    EXPECT_TRUE(log.contains(L"Synchronous unload of module " + widen(group)));
    ASSERT_TRUE(Testing::waitUntil([&] { return field(*supervisor, L"loadedModuleCount") == L"0"; }));

    // A second trigger still loads and delivers, so the queued unload left the module registered
    // and its trigger in place.
    publish(trigger, L"second");
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule", 2));
    EXPECT_EQ(ProbeJournal::countLines(group, "Message|" + narrowTrigger + "|second"), 1u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

// A module with a trigger that came in through loadModuleList was loaded at
// once and its proxy never armed: once unloaded, nothing listens for its
// trigger until it is purged and added again, though it stays registered.
TEST_F(PellrowImplTest, ModuleLoadedThroughTheLoadListIsNotLoadedAgainByItsTrigger) {
    auto supervisor = startedSupervisor(true);
    const std::string group = newGroup();
    const std::wstring trigger = L"Loaded.Trigger." + widen(group);
    ModuleListResults results;
    // Loaded through loadModuleList, so its trigger is registered but no trigger handler is
    // listening for it.
    ASSERT_EQ(supervisor->loadModuleList({onDemandDefinition(group, trigger)}, results),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(group, "StartModule"), 1u);
    // A synchronous unload. The trigger stays listed even though the module is no longer loaded.
    ASSERT_EQ(supervisor->unloadModule(widen(group), true), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(field(*supervisor, L"loadedModuleCount"), L"0");
    EXPECT_EQ(field(*supervisor, L"triggerMessageList"), L"{" + trigger + L"}");

    // Nobody subscribes to the trigger: a request for it is refused at once.
    auto client = Brevant::StanlowClient::getInstance();
    ASSERT_NE(client, nullptr);
    std::shared_ptr<Brevant::Reply> reply;
    // The request is refused at once with NO_SUBSCRIBERS. The 30 second timeout is only an upper
    // bound and is not expected to be reached.
    EXPECT_EQ(client->request(Brevant::Message::create(trigger, L"PellrowImplTest", L"{}"), reply,
                              Brevant::StanlowTimeout(30000)),
              MODULE_STATUS_NO_SUBSCRIBERS);
    // A single NewModule line shows that the request loaded nothing.
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, TwoTriggersBackToBackLoadTheModuleOnce) {
    auto supervisor = startedSupervisor(true);
    const std::string group = newGroup();
    const std::wstring trigger = L"Twice.Trigger." + widen(group);
    const std::string narrowTrigger(trigger.begin(), trigger.end());
    // The probe subscribes to its trigger once it is loaded. Only subscribe is set here, so
    // nothing makes it unload.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribe=" + narrowTrigger}));
    ModuleListResults results;
    ASSERT_EQ(supervisor->addModuleList({onDemandDefinition(group, trigger)}, results),
              MODULE_STATUS_SUCCESS);
    // Two publishes in a row. The second may arrive while the first one's load is still in
    // progress.
    publish(trigger, L"1");
    publish(trigger, L"2");
    // The bus delivers each message as a job of its own: the two may reach
    // the supervisor, and so the module, in either order.
    for (const char* body : {"1", "2"}) {
        ASSERT_TRUE(ProbeJournal::waitForLine(group, "Message|" + narrowTrigger + "|" + body)) << body;
    }
    // Both messages were delivered but the module was loaded and started only once.
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
    EXPECT_EQ(ProbeJournal::countLines(group, "StartModule"), 1u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
    // Counted after stop, once no delivery is pending. Each message arrived exactly once, with no
    // duplicates.
    for (const char* body : {"1", "2"}) {
        EXPECT_EQ(ProbeJournal::countLines(group, "Message|" + narrowTrigger + "|" + body), 1u) << body;
    }
}

// A module whose triggered load fails keeps no trigger message: the next
// load that succeeds delivers only what came in for it, not every message of
// the failed ones.
TEST_F(PellrowImplTest, MessagesHeldForAFailedTriggeredLoadAreDropped) {
    struct Case {
        const char* name;
        const char* failing; // the entry that fails
        const char* line;    // its journal line; %g is the log group
    };
    // Three points at which a triggered load can fail. Each control entry makes the named probe
    // entry fail, and each entry writes its journal line before it fails.
    const Case cases[] = {
        {"load fails", "NewModule", "NewModule|%g"},
        {"initialize fails", "InitializeModule", "InitializeModuleV2|%g||"},
        {"start fails", "StartModule", "StartModule"},
    };
    // One on-demand supervisor serves every case, each with a fresh group and its own trigger
    // name.
    auto supervisor = startedSupervisor(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = newGroup();
        const std::wstring trigger = L"Failing.Trigger." + widen(group);
        const std::string narrowTrigger(trigger.begin(), trigger.end());
        // Puts the group in place of "%g", giving the exact failing journal line to wait for.
        std::string failingLine = c.line;
        const size_t at = failingLine.find("%g");
        if (at != std::string::npos) {
            failingLine.replace(at, 2, group);
        }
        ASSERT_TRUE(ProbeJournal::writeControl(
            group, {"subscribe=" + narrowTrigger, "fail." + std::string(c.failing) + "=0x80000006"}));
        ModuleListResults results;
        ASSERT_EQ(supervisor->addModuleList({onDemandDefinition(group, trigger)}, results),
                  MODULE_STATUS_SUCCESS);
        Testing::LogCapture log;

        // Each message gets a load of its own, which fails; the control file
        // is read before the failing entry writes its journal line.
        publish(trigger, L"1");
        // Waiting for the first failure before the second publish makes each message trigger a
        // load of its own, instead of being held for a load already in progress.
        ASSERT_TRUE(ProbeJournal::waitForLine(group, failingLine));
        publish(trigger, L"2");
        ASSERT_TRUE(ProbeJournal::waitForLine(group, failingLine, 2));
        // Rewritten without the failure entry, so the next load succeeds.
        ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribe=" + narrowTrigger}));

        publish(trigger, L"3");
        ASSERT_TRUE(ProbeJournal::waitForLine(group, "Message|" + narrowTrigger + "|3"));
        // Three NewModule lines: two failed loads and the one that succeeded. Even the "load
        // fails" case writes its line before failing.
        EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 3u);
        // Neither message held by a failed load reaches the later successful load.
        EXPECT_EQ(ProbeJournal::countLines(group, "Message|" + narrowTrigger + "|1"), 0u);
        EXPECT_EQ(ProbeJournal::countLines(group, "Message|" + narrowTrigger + "|2"), 0u);
        EXPECT_TRUE(
            log.contains(L"Module " + widen(group) + L" failed to load. Dropped 1 message(s) held for it."));
        // Unloaded synchronously before the next case, so that case starts with this module
        // unloaded.
        ASSERT_EQ(supervisor->unloadModule(widen(group), true), MODULE_STATUS_SUCCESS);
    }
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, MessageMatchingATriggerExpressionLoadsTheModule) {
    auto supervisor = startedSupervisor(true);
    const std::string group = newGroup();
    const std::string expression = "Regex\\.Trigger\\.[0-9]+";
    // The probe subscribes to the same expression once loaded, so the matching message reaches it
    // after the triggered load.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribeFilter=" + expression}));
    ModuleDefinition definition = probeDefinition(group);
    // The trigger is a regular expression, given through regexSubscriptions instead of
    // subscriptions.
    definition.regexSubscriptions = {SubscriptionDefinition{widen(expression), true, false}};
    ModuleListResults results;
    ASSERT_EQ(supervisor->addModuleList({definition}, results), MODULE_STATUS_SUCCESS);
    // The state record lists plain trigger names only, so the expression does not appear.
    EXPECT_EQ(field(*supervisor, L"triggerMessageList"), L"Empty") << "expressions are not listed";

    // "Other" is not made of digits, so this message matches nothing and loads nothing. Only "42"
    // matches.
    publish(L"Regex.Trigger.Other", L"no");
    publish(L"Regex.Trigger.42", L"yes");
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "Message|Regex.Trigger.42|yes"));
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
    EXPECT_EQ(ProbeJournal::countLines(group, "Message|Regex.Trigger.Other|no"), 0u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(PellrowImplTest, OlderModuleGetsItsTriggerAsADirectMessage) {
    auto supervisor = startedSupervisor(true);
    const std::string group = newGroup();
    const std::wstring trigger = L"Old.Trigger." + widen(group);
    const std::string narrowTrigger(trigger.begin(), trigger.end());
    ModuleListResults results;
    ASSERT_EQ(
        supervisor->addModuleList({onDemandDefinition(group, trigger, ProbeJournal::kProbeOld)}, results),
        MODULE_STATUS_SUCCESS);
    // The older build gets the trigger through a direct message, not through a subscription. Its
    // control file is empty, so it subscribes to nothing.
    publish(trigger, L"payload");
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "DirectMessage|" + narrowTrigger + "|payload"));
    // The older interface shows in the journal as InitializeModule and DirectMessage lines.
    EXPECT_EQ(ProbeJournal::readJournal(group),
              (std::vector<std::string>{"NewModule|" + group, "InitializeModule|" + group + "||",
                                        "StartModule", "DirectMessage|" + narrowTrigger + "|payload"}));
    // Loaded: a later trigger message loads nothing and is not handed over.
    publish(trigger, L"later");
    // Counted after stop, once any delivery of "later" would have finished.
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
    EXPECT_EQ(ProbeJournal::countLines(group, "DirectMessage|" + narrowTrigger + "|later"), 0u);
}

// A proxy that also hands the test the trigger handler the supervisor arms it
// with: the real proxy reports only its trigger names, so a report of a name
// that loads nothing cannot be made through the bus.
class HandlerCapturingProxy : public Brevant::StanlowProxy {
public:
    using StanlowProxy::StanlowProxy;

    void startQueue(const std::vector<SubscriptionDefinition>& triggers,
                    const std::vector<SubscriptionDefinition>& regexTriggers,
                    Brevant::TriggerHandler onTrigger) override {
        // Keeps a copy of the handler before passing it on, so the real queue is still armed with
        // it.
        handler = onTrigger;
        StanlowProxy::startQueue(triggers, regexTriggers, std::move(onTrigger));
    }

    Brevant::TriggerHandler handler;
};

class HandlerCapturingFactory : public Brevant::LibraryFactory {
public:
    std::shared_ptr<Brevant::ModuleLib> create(const ModuleDefinition& definition,
                                               const std::wstring& modulePath) override {
        // No client is given to the proxy. It is named after the module's definition.
        proxy = std::make_shared<HandlerCapturingProxy>(nullptr, definition.name);
        // A plain ModuleLib built around the capturing proxy, so only the proxy differs from a
        // normal load.
        return std::make_shared<Brevant::ModuleLib>(definition, modulePath, nullptr, proxy);
    }

    std::shared_ptr<HandlerCapturingProxy> proxy;
};

TEST_F(PellrowImplTest, TriggerThatLoadsNothingLeavesNoEntryBehind) {
    auto factory = std::make_shared<HandlerCapturingFactory>();
    auto supervisor = startedSupervisor(true, factory);
    const std::string group = newGroup();
    const std::wstring trigger = L"Known.Trigger." + widen(group);
    ModuleListResults results;
    ASSERT_EQ(supervisor->addModuleList({onDemandDefinition(group, trigger)}, results),
              MODULE_STATUS_SUCCESS);
    ASSERT_NE(factory->proxy, nullptr);
    // The handler the supervisor armed this proxy with. The test calls it directly to report
    // triggers that the bus would never deliver.
    const Brevant::TriggerHandler handler = factory->proxy->handler;
    ASSERT_TRUE(handler);

    // A plain name and a regular expression that belong to no module. Neither should load anything
    // or add an entry.
    handler(L"Unknown.Name", false, Brevant::Message::create(L"Unknown.Name", L"PellrowImplTest", L""));
    handler(L"Unknown\\..*", true, Brevant::Message::create(L"Unknown.Other", L"PellrowImplTest", L""));
    // Handled after the two above, in order.
    handler(trigger, false, Brevant::Message::create(trigger, L"PellrowImplTest", L"now"));
    // The known trigger loads the module. It was reported last, so once it is handled the two
    // before it have been handled too.
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
    // Only the real trigger is listed, so the unknown names left nothing behind.
    EXPECT_EQ(field(*supervisor, L"triggerMessageList"), L"{" + trigger + L"}");
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);

    // Stopped: the queue is closed and a report is dropped.
    handler(trigger, false, Brevant::Message::create(trigger, L"PellrowImplTest", L"late"));
    EXPECT_EQ(ProbeJournal::countLines(group, "NewModule|" + group), 1u);
}

TEST_F(PellrowImplTest, ModuleChangingItsSubscriptionsInsideItsCallbackDoesNotBlockStop) {
    auto supervisor = startedSupervisor(false);
    const std::string group = newGroup();
    const std::string name = "Inside.Callback." + group;
    // While handling a message, the probe subscribes to another name and unsubscribes, changing
    // its subscriptions from inside its own callback.
    ASSERT_TRUE(ProbeJournal::writeControl(
        group, {"subscribe=" + name, "subscribeOnMessage=" + name + ".More", "unsubscribeOnMessage=1"}));
    ModuleListResults results;
    ASSERT_EQ(supervisor->loadModuleList({probeDefinition(group)}, results), MODULE_STATUS_SUCCESS);
    publish(widen(name), L"x");
    // Waiting for the message line makes sure the callback ran before stop is called.
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "Message|" + name + "|x"));
    // stop returns and the module is destroyed exactly once, so the changes made inside the
    // callback did not block stop.
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(ProbeJournal::countLines(group, "DestroyModule"), 1u);
}

// ---------------------------------------------------------------------------
// The state record.

TEST_F(PellrowImplTest, StateRecordOfAnEmptySupervisor) {
    PellrowImpl supervisor(true);
    // Made without initialize or start. The record already holds all three keys with their empty
    // values.
    const auto record = supervisor.getStateProperties();
    EXPECT_EQ(record,
              (Brevant::ETWLogger::Record{
                  {L"loadedModuleCount", L"0"}, {L"triggerMessageList", L"Empty"}, {L"moduleList", L"{}"}}));
}

TEST_F(PellrowImplTest, StateRecordListsTriggerNamesOnceAndWaitingModules) {
    auto supervisor = startedSupervisor(true);
    const std::string a = newGroup("a");
    const std::string b = newGroup("b");
    const std::string alsoA = newGroup("alsoA");
    ModuleListResults results;
    ASSERT_EQ(supervisor->addModuleList({onDemandDefinition(a, L"A")}, results), MODULE_STATUS_SUCCESS);
    // A waiting on-demand module is listed with isLoaded "0" and isOnDemandLoaded "1". Its config
    // file name is empty and its binary is the probe's file.
    const std::wstring expected =
        L"{\"moduleList\":[{\"moduleName\":\"" + widen(a) +
        L"\",\"isLoaded\":\"0\",\"isOnDemandLoaded\":\"1\",\"configFileName\":\"\","
        L"\"binaryFileName\":\"ProbeModule.dll\",\"moduleStartType\":\"ondemand\"}]}";
    EXPECT_EQ(field(*supervisor, L"moduleList"), expected);

    // The module in group alsoA registers trigger "A" again, the trigger that a already has.
    ASSERT_EQ(
        supervisor->addModuleList({onDemandDefinition(b, L"B"), onDemandDefinition(alsoA, L"A")}, results),
        MODULE_STATUS_SUCCESS);
    const std::wstring triggers = field(*supervisor, L"triggerMessageList");
    // Each trigger name is listed once, however many modules share it. The order of the names is
    // not fixed.
    EXPECT_TRUE(triggers == L"{A;B}" || triggers == L"{B;A}") << triggers;
    // Three modules are added but none is loaded, since no trigger has been published.
    EXPECT_EQ(field(*supervisor, L"loadedModuleCount"), L"0");
    EXPECT_EQ(supervisor->stop(), MODULE_STATUS_SUCCESS);
}

} // namespace
