// The runtime's watchers on a system bus that closes under them: a private
// dbus-daemon with python3-dbusmock's services is stopped and started again
// at the same address. Each watcher says the loss in one log line, connects
// again once the bus is back, and hears the next signal of the service.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkTestSink.h"
#include "SessionTestSupport.h"
#include "testing/NetworkManagerStandIn.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Com.h"
#include "win32/NetworkList.h"
#include "win32/Sessions.h"
#include "win32/Wlan.h"

namespace WatchersTests {

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Waits until the file at `path` (written by a watcher thread or a stand-in)
// holds `part`, woken by its changes.
bool waitForText(const std::string& path, const std::string& part) {
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string folder = path.substr(0, path.find_last_of('/'));
    (void)::inotify_add_watch(inotify, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const bool found = Testing::pollUntil([&] { return readFile(path).find(part) != std::string::npos; },
                                          std::chrono::seconds(20), inotify);
    ::close(inotify);
    return found;
}

// One watcher of the system bus as the test drives it.
class Watched {
public:
    virtual ~Watched() = default;
    virtual const char* templateName() const = 0;
    virtual const char* serviceName() const = 0;
    // The watcher's name in its log lines.
    virtual const char* watcher() const = 0;
    // Subscribes while the bus and the service run.
    virtual void subscribe() = 0;
    // A call the watcher makes to the service once its matches are in place
    // again, as the service's call log shows it.
    virtual const char* reconnectCall() const = 0;
    // Has the service send what the watcher listens for; whether it heard.
    virtual bool hearsNextSignal(Testing::NetworkManagerStandIn& stand) = 0;
};

class NetworkListWatched final : public Watched {
public:
    ~NetworkListWatched() override {
        if (m_point != nullptr) {
            m_point->Unadvise(m_cookie);
            m_point->Release();
        }
        if (m_container != nullptr) {
            m_container->Release();
        }
        if (m_manager != nullptr) {
            m_manager->Release();
        }
        if (m_apartment) {
            CoUninitialize();
        }
    }
    const char* templateName() const override { return "networkmanager"; }
    const char* serviceName() const override { return kNetworkManager; }
    const char* watcher() const override { return "network watcher"; }
    void subscribe() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_apartment = true;
        ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                   reinterpret_cast<void**>(&m_manager)),
                  S_OK);
        ASSERT_EQ(
            m_manager->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&m_container)),
            S_OK);
        ASSERT_EQ(m_container->FindConnectionPoint(IID_INetworkListManagerEvents, &m_point), S_OK);
        ASSERT_EQ(m_point->Advise(&m_sink, &m_cookie), S_OK);
    }
    // The new source's connectivity, read as the watcher takes it up.
    const char* reconnectCall() const override { return "Get "; }
    bool hearsNextSignal(Testing::NetworkManagerStandIn& stand) override {
        size_t seen = m_sink.count();
        return stand.bus().call(kNetworkManager, kManagerPath, kMock, "SetConnectivity", "u", 1u) &&
               m_sink.waitForCall(
                   seen, [](NLM_CONNECTIVITY flags) { return flags == NLM_CONNECTIVITY_IPV4_LOCALNETWORK; },
                   std::chrono::seconds(20));
    }

private:
    NetworkTests::RecordingSink m_sink;
    bool m_apartment = false;
    INetworkListManager* m_manager = nullptr;
    IConnectionPointContainer* m_container = nullptr;
    IConnectionPoint* m_point = nullptr;
    DWORD m_cookie = 0;
};

class WlanWatched final : public Watched {
public:
    ~WlanWatched() override {
        if (m_handle != nullptr) {
            WlanCloseHandle(m_handle, nullptr);
        }
    }
    const char* templateName() const override { return "networkmanager"; }
    const char* serviceName() const override { return kNetworkManager; }
    const char* watcher() const override { return "notifications"; }
    void subscribe() override {
        DWORD version = 0;
        ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &m_handle), ERROR_SUCCESS);
        ASSERT_EQ(WlanRegisterNotification(m_handle, WLAN_NOTIFICATION_SOURCE_ACM, TRUE,
                                           &WlanWatched::onRecord, this, nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    // The device listing that follows the matches.
    const char* reconnectCall() const override { return "GetDevices"; }
    bool hearsNextSignal(Testing::NetworkManagerStandIn& stand) override {
        const std::string device = stand.addWifiDevice("wifi0", "wlan0", nullptr);
        stand.activate(device, stand.addConnection(
                                   {"Back again", Testing::octets("office-net"), "infrastructure", false}));
        return m_completed.waitFor(1);
    }

private:
    static void WINAPI onRecord(PWLAN_NOTIFICATION_DATA data, PVOID context) {
        if (data->NotificationCode == wlan_notification_acm_connection_complete) {
            static_cast<WlanWatched*>(context)->m_completed.add();
        }
    }

    HANDLE m_handle = nullptr;
    Testing::Counter m_completed;
};

class SessionWatched final : public Watched {
public:
    const char* templateName() const override { return "logind"; }
    const char* serviceName() const override { return kLogind; }
    const char* watcher() const override { return "session watcher"; }
    void subscribe() override { ASSERT_TRUE(m_recorder.start()); }
    // The listing that follows the matches.
    const char* reconnectCall() const override { return "ListSessions"; }
    bool hearsNextSignal(Testing::NetworkManagerStandIn& stand) override {
        Testing::SystemBusStandIn& bus = stand.bus();
        const bool added =
            bus.call(kLogind, kLogindPath, kMock, "AddSession", "ssusb", "8", "seat1", 1008u, "grace", 0);
        sd_bus_message* m = nullptr;
        bool announced =
            added &&
            sd_bus_message_new_method_call(bus.bus(), &m, kLogind, kLogindPath, kMock, "EmitSignal") >= 0 &&
            sd_bus_message_append(m, "sssav", "org.freedesktop.login1.Manager", "SessionNew", "so", 2, "s",
                                  "8", "o", "/org/freedesktop/login1/session/8") >= 0 &&
            bus.send(m);
        sd_bus_message_unref(m);
        return announced && m_recorder.waitFor(1) &&
               m_recorder.changes().front() == SessionTests::ChangeRecorder::Change{WTS_SESSION_LOGON, 8};
    }

private:
    SessionTests::ChangeRecorder m_recorder;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Watched>()> make;
};

class WatchersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        for (const char* name : {"networkmanager", "logind"}) {
            if (!Testing::SystemBusStandIn::available(name, why)) {
                if (std::getenv("CI") != nullptr) {
                    FAIL() << why;
                }
                GTEST_SKIP() << why;
            }
        }
        const char* previous = std::getenv("TESSARIL_DEBUG_OUTPUT");
        m_hadDebug = previous != nullptr;
        m_previousDebug = m_hadDebug ? previous : "";
        m_log = Testing::rootFolder() + "/watchers-debug/output.txt";
        ::mkdir((Testing::rootFolder() + "/watchers-debug").c_str(), 0755);
    }
    void TearDown() override {
        if (m_hadDebug) {
            ::setenv("TESSARIL_DEBUG_OUTPUT", m_previousDebug.c_str(), 1);
        } else {
            ::unsetenv("TESSARIL_DEBUG_OUTPUT");
        }
    }

    std::string m_log;
    bool m_hadDebug = false;
    std::string m_previousDebug;
};

TEST_F(WatchersTest, ABusThatClosesIsSaidOnceAndTheWatcherHearsItsServiceWhenItReturns) {
    const Case cases[] = {
        {"network list", [] { return std::make_unique<NetworkListWatched>(); }},
        {"WLAN notifications", [] { return std::make_unique<WlanWatched>(); }},
        {"sessions", [] { return std::make_unique<SessionWatched>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_log.c_str());
        // The NetworkManager stand-in's bus, with its controls; the service
        // on it is each case's own.
        Testing::NetworkManagerStandIn stand;
        Testing::SystemBusStandIn& bus = stand.bus();
        std::string failure = stand.startBus();
        ASSERT_TRUE(failure.empty()) << failure;
        std::unique_ptr<Watched> watched = c.make();
        failure = bus.startTemplate(watched->templateName(), watched->serviceName());
        ASSERT_TRUE(failure.empty()) << failure;
        // Set while no watcher runs: the watcher threads read it for each line.
        ::setenv("TESSARIL_DEBUG_OUTPUT", m_log.c_str(), 1);
        watched->subscribe();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }

        bus.stopBus();
        const std::string lost = std::string(watched->watcher()) + " lost the system bus: ";
        EXPECT_TRUE(waitForText(m_log, lost)) << readFile(m_log);

        failure = bus.restartBus();
        ASSERT_TRUE(failure.empty()) << failure;
        const std::string calls = bus.folder() + "/" + c.name + "-calls.log";
        ::unlink(calls.c_str());
        failure = bus.startTemplate(watched->templateName(), watched->serviceName(), calls);
        ASSERT_TRUE(failure.empty()) << failure;
        EXPECT_TRUE(waitForText(calls, watched->reconnectCall())) << "the watcher did not connect again";
        EXPECT_TRUE(watched->hearsNextSignal(stand));

        watched.reset();
        const std::string log = readFile(m_log);
        EXPECT_EQ(occurrences(log, " lost "), 1u) << log;
        EXPECT_EQ(occurrences(log, lost), 1u) << log;
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }
}

// An address may name the bus's socket relative to the working folder, which
// is where a connection reaches it. A watcher that starts while that socket
// is missing waits in the working folder for it, and takes the bus up once
// the bus listens there.
TEST_F(WatchersTest, ABusNamedRelativeToTheWorkingFolderIsAwaitedThere) {
    Testing::NetworkManagerStandIn stand;
    Testing::SystemBusStandIn& bus = stand.bus();
    std::string failure = stand.startBus();
    ASSERT_TRUE(failure.empty()) << failure;
    bus.stopBus();
    const std::string socket = "system_bus_socket"; // where the stand-in's bus listens, in its folder
    ::unlink((bus.folder() + "/" + socket).c_str());
    const std::string previousFolder = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(bus.folder().c_str()), 0);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    struct Restore {
        std::string folder;
        ~Restore() { (void)::chdir(folder.c_str()); }
    } restore{previousFolder};

    // The network list's watcher follows the bus from its start. Its
    // apartment is the subscribing thread's, which also ends it; a
    // subscription that never returns is left behind, as it cannot be ended.
    auto watched = std::make_unique<NetworkListWatched>();
    std::promise<void> subscribed;
    std::future<void> returned = subscribed.get_future();
    std::promise<void> finished;
    std::thread subscriber([&watched, &subscribed, ended = finished.get_future()] {
        watched->subscribe();
        subscribed.set_value();
        ended.wait();
        watched.reset();
    });
    if (returned.wait_for(Testing::kDefaultTimeout) != std::future_status::ready) {
        subscriber.detach();
        (void)watched.release();
        FAIL() << "the subscription did not return without the bus";
    }
    struct Finish {
        std::promise<void>& finished;
        std::thread& subscriber;
        ~Finish() {
            finished.set_value();
            subscriber.join();
        }
    } finish{finished, subscriber};

    failure = bus.restartBus();
    ASSERT_TRUE(failure.empty()) << failure;
    const std::string calls = bus.folder() + "/relative-calls.log";
    ::unlink(calls.c_str());
    failure = bus.startTemplate(watched->templateName(), watched->serviceName(), calls);
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(waitForText(calls, watched->reconnectCall())) << "the watcher did not connect";
    EXPECT_TRUE(watched->hearsNextSignal(stand));
}

} // namespace WatchersTests
