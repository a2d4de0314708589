// Gorsey.dll in a host of its own: the host binds the supervisor library and
// adds the module with log group "TessarilService"; other processes talk to
// it through the service's router, which runs in this test process. The
// machine's own system bus never reaches the host: its
// DBUS_SYSTEM_BUS_ADDRESS names a path with no bus, so the Wi-Fi service is
// absent (1062) and connectivity comes from the kernel's tables; or it names
// a private bus with python3-dbusmock's NetworkManager, driven by the test.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "abi/ModuleFunctions.h"
#include "busclient/StanlowClient.h"
#include "busclient/tests/BusPeerProcess.h"
#include "modulebase/tests/RecordingHost.h"
#include "modules/system/tests/GorseyTestSupport.h"
#include "testing/ElfSymbols.h"
#include "testing/NetworkManagerStandIn.h"
#include "testing/TestSupport.h"
#include "win32/FirstRun.h"

namespace {

using namespace std::chrono_literals;
using BusTesting::BusPeerProcess;
using BusTesting::Router;

constexpr const wchar_t* kDelayKey = L"Software\\Ostrel\\Tessaril\\DelayBoot";
constexpr const wchar_t* kRetailKey = L"Software\\Ostrel\\Tessaril";

bool setWithTool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"set"};
    all.insert(all.end(), args.begin(), args.end());
    return Testing::runProgram(Testing::binFolder() + "/tessaril-registry", all).exitCode == 0;
}

class GorseyHostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        clean();
        BusTesting::removePublishedPipe();
        const std::string noBus = "unix:path=" + Testing::rootFolder() + "/no-system-bus";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
        ASSERT_TRUE(m_router.start());
    }
    void TearDown() override {
        (void)m_asker.finish();
        (void)m_listener.finish();
        (void)m_host.finish();
        m_router.stop();
        BusTesting::removePublishedPipe();
        clean();
    }
    static void clean() {
        GorseyTesting::deleteTree(kDelayKey);
        GorseyTesting::deleteTree(TESSARIL_FIRST_RUN_KEY);
        GorseyTesting::deleteValue(kRetailKey, L"RetailDemoMode");
    }

    // Starts the host with Gorsey.dll and the two peers; the router knows the
    // module's six requests.
    void startAll(bool manualClock) {
        ASSERT_TRUE(m_host.start()) << m_host.transcript();
        ASSERT_TRUE(m_router.waitForSubscriptions(m_host.pid(), {"GorseyHostPeer.Baseline"}));
        if (manualClock) {
            ASSERT_EQ(m_host.ask("manual-clock", "clock "), "clock manual");
        }
        ASSERT_EQ(m_host.ask("add Gorsey Gorsey.dll TessarilService", "added "), "added Gorsey 0")
            << m_host.transcript();
        ASSERT_TRUE(m_router.waitForSubscriptions(
            m_host.pid(),
            {"GorseyHostPeer.Baseline", "Gorsey.Get.DelayStart.Status", "Gorsey.Get.NetworkStatus",
             "Gorsey.Get.Oobe.Status", "Gorsey.Get.OobeDelay.Status", "Gorsey.Get.RetailMode.Status",
             "Gorsey.WiFiStatus.Query"}));
        ASSERT_TRUE(m_asker.start());
        ASSERT_TRUE(m_listener.start());
    }

    // The reply line to a request of `name` with an empty body.
    std::string ask(const std::string& name, int timeoutMs = 20000) {
        const std::optional<std::string> requested =
            m_asker.ask("request " + name + "  " + std::to_string(timeoutMs), "requested ");
        if (!requested) {
            return "no request";
        }
        const std::string tag = requested->substr(std::string("requested ").size());
        const std::string number = tag.substr(0, tag.find(' '));
        return m_asker.waitForLine("reply " + number + " ").value_or("no reply");
    }
    // The answer to `name` without its reply number: "0 <reply> <publisher> <body>".
    std::string answer(const std::string& name) {
        const std::string line = ask(name);
        const size_t number = line.find(' ', 6);
        return number == std::string::npos ? line : line.substr(number + 1);
    }
    // Asks for `name` until the answer is `wanted`, within a bounded number
    // of questions; the last answer. The module's state follows a change on a
    // thread of its own.
    std::string askUntil(const std::string& name, const std::string& wanted) {
        std::string last;
        for (int i = 0; i < 200 && last != wanted; ++i) {
            last = answer(name);
        }
        return last;
    }

    Router m_router;
    BusPeerProcess m_host{"", "GorseyHostPeer"};
    BusPeerProcess m_asker{"Asker"};
    BusPeerProcess m_listener{"Listener"};
};

TEST_F(GorseyHostProcessTest, TheSixRequestsAreAnsweredAcrossProcessesAndStopLeavesNothingBehind) {
    ASSERT_TRUE(GorseyTesting::setDword(kDelayKey, L"BootInitialDelay", 1000) == 0);
    ASSERT_TRUE(setWithTool({"HKLM\\Software\\Ostrel\\Tessaril", "RetailDemoMode", "dword", "1"}));
    ASSERT_NO_FATAL_FAILURE(startAll(false));

    // The machine has run longer than a second: the delay has passed.
    ASSERT_EQ(m_listener.ask("subscribe Gorsey.DelayStart.Status.Passed", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(m_listener.pid(), {"Gorsey.DelayStart.Status.Passed"}));
    ASSERT_EQ(m_asker.ask("publish Gorsey.Get.DelayStart.Status ", "published "), "published 0");
    EXPECT_TRUE(m_listener.waitForLine("received 1 Gorsey.DelayStart.Status.Passed Gorsey "))
        << m_listener.transcript();

    struct Case {
        const char* request;
        std::vector<std::string> replies;
        const char* body;
    };
    const Case cases[] = {
        {"Gorsey.Get.DelayStart.Status", {"Gorsey.DelayStart.Status.Passed"}, ""},
        {"Gorsey.Get.Oobe.Status", {"Gorsey.Oobe.Status.Completed"}, ""},
        {"Gorsey.Get.OobeDelay.Status", {"Gorsey.Oobe.Status.DelayCompleted"}, ""},
        // Whatever this machine's routes say.
        {"Gorsey.Get.NetworkStatus",
         {"Gorsey.NetworkStatus.Connected", "Gorsey.NetworkStatus.Disconnected",
          "Gorsey.NetworkStatus.Unknown"},
         ""},
        {"Gorsey.Get.RetailMode.Status", {"Gorsey.RetailMode.Enabled"}, ""},
        {"Gorsey.WiFiStatus.Query", {"Gorsey.WiFiStatus.Response.Disconnected"}, "{\"InterfaceGUID\":\"\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string line = ask(c.request);
        bool matched = false;
        for (const std::string& reply : c.replies) {
            matched = matched || line.substr(line.find(' ', 6) + 1) == "0 " + reply + " Gorsey " + c.body;
        }
        EXPECT_TRUE(matched) << line;
    }
    // Every reply is also published plainly: the listener got the request's answer again.
    EXPECT_GE(m_listener.count("received 1 Gorsey.DelayStart.Status.Passed Gorsey "), 2);

    ASSERT_TRUE(setWithTool({"HKLM\\Software\\Ostrel\\Tessaril", "RetailDemoMode", "sz", "1"}));
    const std::string unanswered = ask("Gorsey.Get.RetailMode.Status", 1500);
    EXPECT_EQ(unanswered.find("Gorsey.RetailMode"), std::string::npos) << unanswered;

    const std::string stopped = m_host.ask("stop", "stopped ").value_or("");
    ASSERT_FALSE(stopped.empty()) << m_host.transcript();
    // A thread of the module still running would fault once the library is
    // gone; the runtime keeps its own per-process threads.
    EXPECT_EQ(stopped.substr(0, 10), "stopped 0 ") << "Gorsey.dll is still mapped";
    EXPECT_EQ(m_host.finish(), 0);
}

TEST_F(GorseyHostProcessTest, TheFirstRunEndingIsSeenAndItsDelayPassesOnTheHostsClock) {
    ASSERT_TRUE(GorseyTesting::setDword(kDelayKey, L"BootInitialDelay", 5000) == 0);
    ASSERT_TRUE(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 1) == 0);
    ASSERT_NO_FATAL_FAILURE(startAll(true));
    EXPECT_EQ(ask("Gorsey.Get.Oobe.Status"), "reply 1 0 Gorsey.Oobe.Status.InProgress Gorsey ");
    ASSERT_EQ(m_listener.ask("subscribe Gorsey.Oobe.Status.Completed", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(m_listener.ask("subscribe Gorsey.Oobe.Status.DelayCompleted", "subscribed "), "subscribed 2 0");
    ASSERT_TRUE(m_router.waitForSubscriptions(
        m_listener.pid(), {"Gorsey.Oobe.Status.Completed", "Gorsey.Oobe.Status.DelayCompleted"}));

    // This process ends the first run.
    ASSERT_TRUE(GorseyTesting::setDword(TESSARIL_FIRST_RUN_KEY, TESSARIL_FIRST_RUN_VALUE, 0) == 0);
    ASSERT_TRUE(m_listener.waitForLine("received 1 Gorsey.Oobe.Status.Completed Gorsey "))
        << m_listener.transcript();
    EXPECT_EQ(ask("Gorsey.Get.OobeDelay.Status"), "reply 2 0 Gorsey.Oobe.Status.DelayInProgress Gorsey ");

    // The delay thread sets its timer after it published "Completed"; an
    // advance before that moves its start along, so advance until it fires.
    bool passed = false;
    for (int i = 0; i < 40 && !passed; ++i) {
        ASSERT_EQ(m_host.ask("advance 5000", "advanced "), "advanced 5000 1");
        passed =
            m_listener.waitForLine("received 2 Gorsey.Oobe.Status.DelayCompleted Gorsey ", 250ms).has_value();
    }
    EXPECT_TRUE(passed) << m_listener.transcript();
    EXPECT_EQ(m_host.ask("stop", "stopped ").value_or("").substr(0, 8), "stopped ");
    EXPECT_EQ(m_host.finish(), 0);
}

// The host against NetworkManager: what the stand-in's devices do reaches
// subscribers in other processes as the module's Wi-Fi messages.
class GorseyNetworkManagerTest : public GorseyHostProcessTest {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::NetworkManagerStandIn::available(why)) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        ASSERT_NO_FATAL_FAILURE(GorseyHostProcessTest::SetUp());
        // Replaces the address SetUp gave: the host and the stand-in share this bus.
        const std::string failure = m_nm.start();
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Subscribes the listener to `names` (numbered from 1 in this order).
    void subscribe(const std::vector<std::string>& names) {
        std::set<std::string> all;
        for (size_t i = 0; i < names.size(); ++i) {
            ASSERT_EQ(m_listener.ask("subscribe " + names[i], "subscribed "),
                      "subscribed " + std::to_string(i + 1) + " 0");
            all.insert(names[i]);
        }
        ASSERT_TRUE(m_router.waitForSubscriptions(m_listener.pid(), all));
    }

    Testing::NetworkManagerStandIn m_nm;
};

// The eight members in their order, as the module writes them for a profile
// connection on an infrastructure network.
std::string wifiBody(const std::string& profile, const std::string& ssid, bool security,
                     const std::string& guid) {
    return "{\"wlanConnectionMode\":0,\"profileName\":\"" + profile + "\",\"ssid\":\"" + ssid +
           "\",\"bssType\":1,\"securityEnabled\":" + (security ? "true" : "false") +
           ",\"flags\":0,\"profileXML\":\"\",\"InterfaceGUID\":\"" + guid + "\"}";
}

TEST_F(GorseyNetworkManagerTest, WifiChangesOfTheActiveDeviceArePublishedWithoutSecrets) {
    // Two devices with addresses of their own: the GUID tells which one connected.
    m_nm.addWifiDevice("wifi0", "wlan0", "AA:BB:CC:DD:EE:01");
    const std::string second = m_nm.addWifiDevice("wifi1", "wlan1", "AA:BB:CC:DD:EE:02");
    const std::string secondGuid = "{3A6A88AC-C68D-5781-B511-0F7DC57650F4}";
    ASSERT_NO_FATAL_FAILURE(startAll(false));
    ASSERT_NO_FATAL_FAILURE(subscribe({"Gorsey.WiFiStatus.Connected", "Gorsey.WiFiStatus.Disconnected"}));
    EXPECT_EQ(ask("Gorsey.WiFiStatus.Query"),
              "reply 1 0 Gorsey.WiFiStatus.Response.Disconnected Gorsey {\"InterfaceGUID\":\"\"}");

    std::string longest = "abcdefghijklmnopqrstuvwxyz012345";
    ASSERT_EQ(longest.size(), 32u);
    struct Case {
        const char* name;
        Testing::WifiProfile profile;
        std::string ssid; // as the body carries it
    };
    const Case cases[] = {
        {"a key in the settings",
         {"Office", Testing::octets("office-net"), "infrastructure", true},
         "office-net"},
        {"32 octets give 31 characters",
         {"Longest", Testing::octets(longest), nullptr, false},
         longest.substr(0, 31)},
    };
    int replies = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = wifiBody(c.profile.id, c.ssid, c.profile.psk, secondGuid);
        size_t from = m_listener.lineCount();
        m_nm.activate(second, m_nm.addConnection(c.profile));
        EXPECT_EQ(m_listener.waitForLine("received 1 ", Testing::kDefaultTimeout, from),
                  "received 1 Gorsey.WiFiStatus.Connected Gorsey " + body)
            << m_listener.transcript();
        EXPECT_EQ(ask("Gorsey.WiFiStatus.Query"), "reply " + std::to_string(++replies) +
                                                      " 0 Gorsey.WiFiStatus.Response.Connected Gorsey "
                                                      "{\"InterfaceGUID\":\"" +
                                                      secondGuid + "\"}");
        from = m_listener.lineCount();
        m_nm.disconnect(second);
        EXPECT_EQ(m_listener.waitForLine("received 2 ", Testing::kDefaultTimeout, from),
                  "received 2 Gorsey.WiFiStatus.Disconnected Gorsey " + body)
            << m_listener.transcript();
        EXPECT_EQ(ask("Gorsey.WiFiStatus.Query"),
                  "reply " + std::to_string(++replies) +
                      " 0 Gorsey.WiFiStatus.Response.Disconnected Gorsey {\"InterfaceGUID\":\"\"}");
    }

    // The key was there to be asked for; nothing asked for it, nothing carried it.
    EXPECT_EQ(m_listener.transcript().find("correct-horse"), std::string::npos);
    EXPECT_EQ(m_asker.transcript().find("correct-horse"), std::string::npos);
    const std::string calls = m_nm.callLog();
    EXPECT_NE(calls.find("GetSettings"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("GetSecrets"), std::string::npos) << calls;
    EXPECT_EQ(m_host.ask("stop", "stopped ").value_or("").substr(0, 10), "stopped 0 ");
    EXPECT_EQ(m_host.finish(), 0);
}

TEST_F(GorseyNetworkManagerTest, ConnectivityLostAndBackIsPublished) {
    ASSERT_NO_FATAL_FAILURE(startAll(false));
    // The template starts with full connectivity. The status is unknown until
    // the monitor's first reading; a change from then on is published, also
    // one made before the monitor listens.
    ASSERT_EQ(askUntil("Gorsey.Get.NetworkStatus", "0 Gorsey.NetworkStatus.Connected Gorsey "),
              "0 Gorsey.NetworkStatus.Connected Gorsey ");
    ASSERT_NO_FATAL_FAILURE(subscribe({"Gorsey.NetworkStatus.Disconnected", "Gorsey.NetworkStatus.Connected",
                                       "Gorsey.NetworkStatus.Reconnected"}));

    // "Disconnected" is published on a change from connected only.
    m_nm.setConnectivity(1);
    ASSERT_TRUE(m_listener.waitForLine("received 1 ")) << m_listener.transcript();
    // Every answer is also published plainly: the listener gets this one too.
    const size_t beforeAsk = m_listener.lineCount();
    EXPECT_EQ(askUntil("Gorsey.Get.NetworkStatus", "0 Gorsey.NetworkStatus.Disconnected Gorsey "),
              "0 Gorsey.NetworkStatus.Disconnected Gorsey ");
    ASSERT_TRUE(m_listener.waitForLine("received 1 ", Testing::kDefaultTimeout, beforeAsk));

    // The module publishes "Connected" then "Reconnected"; the bus's workers
    // may hand them to the listener in either order.
    const size_t from = m_listener.lineCount();
    m_nm.setConnectivity(4);
    EXPECT_EQ(m_listener.waitForLine("received 2 ", Testing::kDefaultTimeout, from),
              "received 2 Gorsey.NetworkStatus.Connected Gorsey ")
        << m_listener.transcript();
    EXPECT_EQ(m_listener.waitForLine("received 3 ", Testing::kDefaultTimeout, from),
              "received 3 Gorsey.NetworkStatus.Reconnected Gorsey ")
        << m_listener.transcript();
    // Once for the change, once as the request's answer.
    EXPECT_EQ(m_listener.count("received 1 Gorsey.NetworkStatus.Disconnected Gorsey "), 2);
    EXPECT_EQ(askUntil("Gorsey.Get.NetworkStatus", "0 Gorsey.NetworkStatus.Connected Gorsey "),
              "0 Gorsey.NetworkStatus.Connected Gorsey ");
    EXPECT_EQ(m_host.ask("stop", "stopped ").value_or("").substr(0, 10), "stopped 0 ");
    EXPECT_EQ(m_host.finish(), 0);
}

// NetworkManager starting after the module, as at a boot where the service
// comes first, then leaving and coming back: its Wi-Fi and connectivity
// changes are published all the same.
class GorseyLateNetworkManagerTest : public GorseyNetworkManagerTest {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::NetworkManagerStandIn::available(why)) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        ASSERT_NO_FATAL_FAILURE(GorseyHostProcessTest::SetUp());
        const std::string failure = m_nm.startBus();
        ASSERT_TRUE(failure.empty()) << failure;
    }
};

TEST_F(GorseyLateNetworkManagerTest, NetworkManagerStartingAfterTheModuleIsHeard) {
    ASSERT_NO_FATAL_FAILURE(startAll(false));
    EXPECT_EQ(answer("Gorsey.WiFiStatus.Query"),
              "0 Gorsey.WiFiStatus.Response.Disconnected Gorsey {\"InterfaceGUID\":\"\"}");
    ASSERT_NO_FATAL_FAILURE(subscribe({"Gorsey.WiFiStatus.Connected", "Gorsey.NetworkStatus.Reconnected"}));
    const std::string guid = "{776694E3-3094-55A5-B9FE-2DB8617013D4}";
    const std::string connected = "0 Gorsey.NetworkStatus.Connected Gorsey ";
    const std::string disconnected = "0 Gorsey.NetworkStatus.Disconnected Gorsey ";
    for (const char* round : {"starting after the module", "back after it left"}) {
        SCOPED_TRACE(round);
        const std::string failure = m_nm.startService();
        ASSERT_TRUE(failure.empty()) << failure;

        size_t from = m_listener.lineCount();
        // The template's own permanent address: one set after the device is
        // made might come after the module read it.
        const std::string device = m_nm.addWifiDevice("wifi0", "wlan0", nullptr);
        m_nm.activate(device, m_nm.addConnection({"Office", Testing::octets("office-net"), nullptr, false}));
        EXPECT_EQ(m_listener.waitForLine("received 1 ", Testing::kDefaultTimeout, from),
                  "received 1 Gorsey.WiFiStatus.Connected Gorsey " +
                      wifiBody("Office", "office-net", false, guid))
            << m_listener.transcript();
        EXPECT_EQ(answer("Gorsey.WiFiStatus.Query"),
                  "0 Gorsey.WiFiStatus.Response.Connected Gorsey {\"InterfaceGUID\":\"" + guid + "\"}");

        // The stand-in starts with full connectivity; what the kernel said
        // before is this machine's. Lost and back, it is published.
        EXPECT_EQ(askUntil("Gorsey.Get.NetworkStatus", connected), connected);
        m_nm.setConnectivity(1);
        EXPECT_EQ(askUntil("Gorsey.Get.NetworkStatus", disconnected), disconnected);
        from = m_listener.lineCount();
        m_nm.setConnectivity(4);
        EXPECT_EQ(m_listener.waitForLine("received 2 ", Testing::kDefaultTimeout, from),
                  "received 2 Gorsey.NetworkStatus.Reconnected Gorsey ")
            << m_listener.transcript();
        m_nm.stopService();
    }
    EXPECT_EQ(m_host.ask("stop", "stopped ").value_or("").substr(0, 10), "stopped 0 ");
    EXPECT_EQ(m_host.finish(), 0);
}

// The library on its own: exactly the module table's four exports, driven
// through them in this process on the process's own bus engine.
TEST(GorseyLibraryTest, ExportsFourEntriesAndAnswersThroughTheModuleTable) {
    const std::string path = Testing::binFolder() + "/Gorsey.dll";
    EXPECT_EQ(Testing::definedDynamicSymbols(path),
              (std::vector<std::string>{"CreateObject", "GetVersionNum", "GetVersionStr", "ReleaseObject"}));
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto create = reinterpret_cast<ModuleCreateObjectFunction>(::dlsym(library, "CreateObject"));
    ASSERT_NE(create, nullptr);
    const ModuleFunctions* table = create(2001000);
    ASSERT_NE(table, nullptr);
    {
        Brevant::StanlowClient listener;
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::wstring> seen;
        ASSERT_EQ(listener.subscribe(L"Gorsey.NetworkStatus.Unknown",
                                     [&](std::shared_ptr<Brevant::Message> m) {
                                         const std::lock_guard<std::mutex> lock(mutex);
                                         seen.push_back(m->getPublisher() + L"|" + m->getUserData());
                                         arrived.notify_all();
                                         return 0u;
                                     }),
                  0u);
        ModuleBaseTesting::Host host;
        ModuleHandle* handle = nullptr;
        ASSERT_EQ(table->NewModule(&handle, L"TessarilService"), 0u);
        ASSERT_EQ(table->InitializeModule(handle, L"Gorsey", L"", 0, nullptr, nullptr, &host,
                                          ModuleBaseTesting::hostUnload),
                  0u);
        // Before start the network monitor has no status yet.
        ASSERT_EQ(listener.publish(Brevant::Message::create(L"Gorsey.Get.NetworkStatus", L"Test", L"")), 0u);
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(arrived.wait_for(lock, Testing::kDefaultTimeout, [&] { return !seen.empty(); }));
            EXPECT_EQ(seen, std::vector<std::wstring>{L"Gorsey|"});
        }
        ASSERT_EQ(table->StartModule(handle), 0u);
        ASSERT_EQ(table->StopModule(handle), 0u);
        ASSERT_EQ(table->UninitializeModule(handle), 0u);
        ASSERT_EQ(table->DestroyModule(handle), 0u);
        EXPECT_EQ(listener.unsubscribe(L"Gorsey.NetworkStatus.Unknown"), 0u);
    }
    ::dlclose(library);
}

} // namespace
