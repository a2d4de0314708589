// Registration across processes: a RegistrationHost process runs the
// service's router, the modular subsystem and the registration requests with
// their default collaborators; BusPeer processes watch the bus and send
// requests; a GorseyHostPeer process hosts the real system monitor, or a bus
// client of this process stands in for it where the real one cannot give the
// case. The host program is copied into a folder of the test root so that
// the service's module folders, which follow the program's own folder, lie
// under the root too; it finds the bus and supervisor libraries in the
// install folder, which the registry names as the build's bin/.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/tests/BusPeerProcess.h"
#include "foundation/CRegKey.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "registration/tests/BusStandIns.h"
#include "testing/ProbeJournal.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/FirstRun.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using BusTesting::BusPeerProcess;
using BusTesting::kLineTimeout;

constexpr const wchar_t* kInstallKey = L"SOFTWARE\\OSTREL\\TESRIN";
constexpr const wchar_t* kDelayBootKey = L"Software\\Ostrel\\Tessaril\\DelayBoot";
const std::string kRegistered = "Gorsey.ModuleRegistration.Registered";
const std::string kUnregistered = "Gorsey.ModuleRegistration.Unregistered";
const std::string kGetDelayStart = "Gorsey.Get.DelayStart.Status";
const std::string kGetOobe = "Gorsey.Get.Oobe.Status";
const std::string kPending = "Gorsey.DelayStart.Status.Pending";
const std::string kPassed = "Gorsey.DelayStart.Status.Passed";

// Exactly one library more than `before` is mapped into process `pid`.
bool oneMoreMapped(pid_t pid, const std::set<std::string>& before) {
    const std::set<std::string> now = Testing::trustedCopies(pid);
    return now.size() == before.size() + 1 &&
           std::includes(now.begin(), now.end(), before.begin(), before.end());
}

void deleteTree(const wchar_t* key) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
}

class RegistrationProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        BusTesting::removePublishedPipe();
        deleteTree(kDelayBootKey);
        deleteTree(TESSARIL_FIRST_RUN_KEY);
        // The hosts started here never reach this machine's system bus.
        if (const char* address = std::getenv(kSystemBus)) {
            m_savedSystemBus = address;
        }
        const std::string noBus = "unix:path=" + Testing::rootFolder() + "/no-system-bus";
        ::setenv(kSystemBus, noBus.c_str(), 1);
        fs::remove_all(base());
        fs::create_directories(app());
        fs::create_directories(staging());
        for (const char* file : {"RegistrationHost", "libtessaril-platform.so"}) {
            fs::copy_file(fs::path(Testing::binFolder()) / file, app() / file);
        }
        Halvard::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kInstallKey), 0u);
        ASSERT_EQ(key.SetStringValue(L"Install Dir", Platform::fromUtf8(Testing::binFolder()).c_str()), 0u);
    }
    void TearDown() override {
        // The peers leave while the router in the host still runs.
        (void)m_peer.finish();
        (void)m_monitor.finish();
        (void)m_host.finish();
        BusTesting::removePublishedPipe();
        Halvard::CRegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            key.DeleteValue(L"Install Dir");
        }
        deleteTree(kDelayBootKey);
        deleteTree(TESSARIL_FIRST_RUN_KEY);
        for (const std::string& group : m_groups) {
            ProbeJournal::clear(group);
        }
        fs::remove_all(base());
        if (m_savedSystemBus) {
            ::setenv(kSystemBus, m_savedSystemBus->c_str(), 1);
        } else {
            ::unsetenv(kSystemBus);
        }
    }

    static fs::path base() { return fs::path(Testing::rootFolder()) / "registration-host"; }
    static fs::path app() { return base() / "app"; }
    static fs::path staging() { return base() / "staging"; }
    // The service's module folder: "$(App.Folder)\Modules" of the copied host.
    static fs::path modules() { return app() / "Modules"; }

    // Starts the host's router and then, once `before` has run, its hosting.
    void startHost(const std::function<void()>& before = [] {}) {
        ASSERT_TRUE(m_host.start()) << m_host.transcript();
        before();
        ASSERT_EQ(m_host.ask("start", "started "), "started 1 0") << m_host.transcript();
    }

    // Starts the peer and subscribes it to `names`, numbered from 1 in this order.
    void startPeer(const std::vector<std::string>& names) {
        ASSERT_TRUE(m_peer.start());
        for (size_t i = 0; i < names.size(); ++i) {
            ASSERT_EQ(m_peer.ask("subscribe " + names[i], "subscribed "),
                      "subscribed " + std::to_string(i + 1) + " 0");
        }
        ASSERT_TRUE(routerHolds(m_peer.pid(), {names.begin(), names.end()}));
    }

    // Subscription changes reach the router after the subscriber's call
    // returns and nothing signals their arrival: the host's client list is
    // asked again until the client in `pid` holds every name.
    bool routerHolds(pid_t pid, const std::set<std::string>& names) {
        return Testing::pollUntil(
            [&] {
                const std::optional<std::string> list = m_host.ask("clients", "clients ");
                const auto held = list ? BusTesting::subscriptionsIn(list->substr(8), pid) : std::nullopt;
                return held && std::includes(held->begin(), held->end(), names.begin(), names.end());
            },
            kLineTimeout);
    }

    // A definition of the probe module under a log group of its own, written
    // into `folder` as "<name>.xml"; the log group.
    std::string writeProbe(const std::string& name, const fs::path& folder) {
        const std::string group = newGroup(name);
        const Brevant::ModuleDefinition definition(
            Platform::fromUtf8(name), L"", L"", Platform::fromUtf8(ProbeJournal::kProbe),
            Platform::fromUtf8(Testing::binFolder()), Platform::fromUtf8(group), {}, {}, L"delayed", false);
        std::wstring text;
        Brevant::ModuleDefinitionXMLParser().stringify(definition, text);
        std::ofstream(folder / (name + ".xml"), std::ios::binary) << Platform::toUtf8(text);
        return group;
    }

    // A probe log group of this test's own, cleared at its end.
    std::string newGroup(const std::string& tag) {
        m_groups.push_back(ProbeJournal::uniqueLogGroup(tag));
        return m_groups.back();
    }

    // The reply line to a request the peer sends with `body`.
    std::string request(const std::string& name, const std::string& body) {
        const std::optional<std::string> requested =
            m_peer.ask("request " + name + " " + body + " 30000", "requested ");
        if (!requested || requested->substr(requested->rfind(' ') + 1) != "0") {
            return "not requested: " + requested.value_or("no answer");
        }
        const std::string tag = requested->substr(10, requested->rfind(' ') - 10);
        return m_peer.waitForLine("reply " + tag + " ").value_or("no reply");
    }

    // Declared first, so that on every path the peers end while its router runs.
    BusPeerProcess m_host{"", (app() / "RegistrationHost").string()};
    BusPeerProcess m_monitor{"", "GorseyHostPeer"};
    BusPeerProcess m_peer{"Peer"};

private:
    static constexpr const char* kSystemBus = "DBUS_SYSTEM_BUS_ADDRESS";
    std::optional<std::string> m_savedSystemBus;
    std::vector<std::string> m_groups;
};

TEST_F(RegistrationProcessTest, DefinitionWrittenOrMovedInLoadsTheModuleAndDeletingItUnloadsIt) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_TRUE(fs::is_directory(modules()));
    ASSERT_NO_FATAL_FAILURE(startPeer({kRegistered, kUnregistered}));
    const struct {
        const char* name;
        bool movedIn;
    } cases[] = {{"Written", false}, {"MovedIn", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = Testing::trustedCopies(m_host.pid());
        const std::string group = writeProbe(c.name, c.movedIn ? staging() : modules());
        const fs::path file = modules() / (std::string(c.name) + ".xml");
        if (c.movedIn) {
            fs::rename(staging() / file.filename(), file);
        }
        EXPECT_TRUE(m_peer.waitForLine("received 1 " + kRegistered + " TessarilService " + c.name))
            << m_peer.transcript();
        EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
        EXPECT_TRUE(oneMoreMapped(m_host.pid(), before));

        fs::remove(file);
        EXPECT_TRUE(m_peer.waitForLine("received 2 " + kUnregistered + " TessarilService " + c.name))
            << m_peer.transcript();
        // The module is purged before its removal is announced.
        EXPECT_EQ(ProbeJournal::countLines(group, "DestroyModule"), 1u);
        EXPECT_EQ(Testing::trustedCopies(m_host.pid()), before);
    }
    EXPECT_EQ(m_host.ask("stop", "stopped "), "stopped 1");
    EXPECT_EQ(m_peer.finish(), 0);
    EXPECT_EQ(m_host.finish(), 0);
}

TEST_F(RegistrationProcessTest, RequestsFromAnotherProcessRegisterReportAndUnregisterAModule) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_TRUE(routerHolds(m_host.pid(), {"Tessaril.Register.Module", "Tessaril.Unregister.Module",
                                           "Tessaril.Get.ModuleStatus"}));
    ASSERT_NO_FATAL_FAILURE(startPeer({}));
    const std::set<std::string> before = Testing::trustedCopies(m_host.pid());
    const std::string group = newGroup("Requested");
    const std::string bin = Testing::binFolder();
    const std::string name = R"({"name":"Requested"})";

    EXPECT_EQ(request("Tessaril.Register.Module", R"({"name":"Requested","binaryFile":"ProbeModule.dll",)"
                                                  R"("binaryPath":")" +
                                                      bin + R"(","logGroupName":")" + group + "\"}"),
              "reply 1 0 Tessaril.Module.Registered TessarilService " + name);
    EXPECT_TRUE(fs::exists(modules() / "Requested.xml"));
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
    EXPECT_TRUE(oneMoreMapped(m_host.pid(), before));

    EXPECT_EQ(request("Tessaril.Get.ModuleStatus", name),
              "reply 2 0 Tessaril.ModuleStatus TessarilService "
              R"({"name":"Requested","binaryFile":"ProbeModule.dll","binaryPath":")" +
                  bin +
                  R"(","configFile":"","configPath":"","startType":"delayed","isFactoryEnabled":false,)"
                  R"("isUserMode":false,"isProtectedMode":false,"logGroupName":")" +
                  group + "\"}");

    EXPECT_EQ(request("Tessaril.Unregister.Module", name),
              "reply 3 0 Tessaril.Module.Unregistered TessarilService " + name);
    EXPECT_FALSE(fs::exists(modules() / "Requested.xml"));
    EXPECT_EQ(ProbeJournal::countLines(group, "DestroyModule"), 1u);
    EXPECT_EQ(Testing::trustedCopies(m_host.pid()), before);

    EXPECT_EQ(request("Tessaril.Get.ModuleStatus", name),
              "reply 4 0 Tessaril.ModuleStatus.NotFound TessarilService " + name);
    EXPECT_EQ(m_host.ask("stop", "stopped "), "stopped 1");
}

// The real system monitor in a host of its own answers the manager's
// inquiries across processes. Its boot delay is at most 120 s of the
// machine's uptime, so here it has always passed: the module loads at once.
TEST_F(RegistrationProcessTest, WithTheRealSystemMonitorAModuleLoadsAtOnceOnceTheBootDelayPassed) {
    if (GetTickCount64() < 120000) {
        GTEST_SKIP() << "the machine started less than the longest boot delay ago";
    }
    ASSERT_NO_FATAL_FAILURE(startHost([&] {
        ASSERT_TRUE(m_monitor.start()) << m_monitor.transcript();
        ASSERT_EQ(m_monitor.ask("add Gorsey Gorsey.dll TessarilService", "added "), "added Gorsey 0")
            << m_monitor.transcript();
        ASSERT_TRUE(routerHolds(m_monitor.pid(), {kGetDelayStart, kGetOobe}));
        ASSERT_NO_FATAL_FAILURE(startPeer({kRegistered, kPassed}));
    }));
    // The answer to the manager's inquiry, published again for everyone.
    ASSERT_TRUE(m_peer.waitForLine("received 2 " + kPassed + " Gorsey ")) << m_peer.transcript();

    const std::set<std::string> before = Testing::trustedCopies(m_host.pid());
    const std::string group = writeProbe("AtOnce", modules());
    EXPECT_TRUE(m_peer.waitForLine("received 1 " + kRegistered + " TessarilService AtOnce"))
        << m_peer.transcript();
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
    EXPECT_TRUE(oneMoreMapped(m_host.pid(), before));

    EXPECT_EQ(m_host.ask("stop", "stopped "), "stopped 1");
    EXPECT_EQ(ProbeJournal::countLines(group, "DestroyModule"), 1u);
    EXPECT_EQ(m_monitor.ask("stop", "stopped ").value_or("").substr(0, 10), "stopped 0 ");
}

// The boot delay still running: no machine up for longer than the real
// monitor's longest delay can show it, so a bus client of this process
// stands in for the monitor. It answers the manager "Pending"; the module is
// accepted and announced but waits, and loads when the stand-in publishes
// "Passed".
TEST_F(RegistrationProcessTest, DelayedModuleWaitsWhileTheBootDelayIsPendingAndLoadsOnPassed) {
    std::unique_ptr<RegistrationTesting::MonitorStandIn> monitor;
    ASSERT_NO_FATAL_FAILURE(startHost([&] {
        monitor =
            std::make_unique<RegistrationTesting::MonitorStandIn>(RegistrationTesting::MonitorStandIn::Script{
                Platform::fromUtf8(kPending), L"Gorsey.Oobe.Status.Completed", L""});
        ASSERT_TRUE(routerHolds(::getpid(), {kGetDelayStart, kGetOobe}));
        ASSERT_NO_FATAL_FAILURE(startPeer({kRegistered, kPending, kPassed}));
    }));
    ASSERT_TRUE(monitor->inquiries.waitFor(Platform::fromUtf8(kGetDelayStart)));
    ASSERT_TRUE(m_peer.waitForLine("received 2 " + kPending + " Gorsey ")) << m_peer.transcript();

    const std::set<std::string> before = Testing::trustedCopies(m_host.pid());
    const std::string group = writeProbe("Delayed", modules());
    ASSERT_TRUE(m_peer.waitForLine("received 1 " + kRegistered + " TessarilService Delayed"))
        << m_peer.transcript();
    EXPECT_TRUE(ProbeJournal::readJournal(group).empty()) << "loaded before the boot delay passed";
    EXPECT_EQ(Testing::trustedCopies(m_host.pid()), before);

    // The manager and the module's trigger both wait for it in the host.
    ASSERT_TRUE(routerHolds(m_host.pid(), {kPassed}));
    ASSERT_EQ(monitor->publish(Platform::fromUtf8(kPassed)), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(m_peer.waitForLine("received 3 " + kPassed + " Gorsey ")) << m_peer.transcript();
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
    EXPECT_TRUE(oneMoreMapped(m_host.pid(), before));

    EXPECT_EQ(m_host.ask("stop", "stopped "), "stopped 1");
    EXPECT_EQ(ProbeJournal::countLines(group, "DestroyModule"), 1u);
    monitor.reset();
}

} // namespace
