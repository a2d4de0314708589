// The runtime's synchronous bus calls: each facility's question waits no
// longer than its bound for a service that holds its name and never answers,
// or for a bus that accepts the connection and never greets it, and a thread
// asks over one connection of its own per bus, kept between its questions,
// replaced once the bus closed it, and never shared with a forked child. A
// watcher waiting for such a bus's greeting lets its Unadvise return at once.
//
// The services are a silent peer: a connection of the test that takes the
// well-known names on a private bus and is never read again, so every call
// addressed to them waits in the bus unanswered, as with a hung service. One
// private bus serves as system and session bus alike
// (DBUS_SESSION_BUS_ADDRESS names it too). The systemd manager's calls are not
// in the table: the runtime makes them only under the machine's own root, which
// a test never runs under.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkTestSink.h"
#include "testing/MuteBus.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/AppService.h"
#include "win32/Com.h"
#include "win32/Desktop.h"
#include "win32/Kernel.h"
#include "win32/NetworkList.h"
#include "win32/Sessions.h"
#include "win32/SystemEvents.h"
#include "win32/Wlan.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What a loaded machine may add to a bound before the answer is back.
constexpr milliseconds kMargin{3000};
// The facilities' bounds (docs/sessions.md, network.md, wlan.md, desktop.md).
constexpr milliseconds kLogindBound{5000};
constexpr milliseconds kNetworkManagerBound{5000};
constexpr milliseconds kDesktopBound{2000};

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* previous = std::getenv(name)) {
            m_previous = previous;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (m_previous) {
            ::setenv(m_name.c_str(), m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Owns names on the bus DBUS_SYSTEM_BUS_ADDRESS names and never reads a call.
class SilentPeer {
public:
    SilentPeer() = default;
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    ~SilentPeer() {
        if (m_bus != nullptr) {
            sd_bus_flush_close_unref(m_bus);
        }
    }

    // Empty once every name is this peer's, else why not.
    std::string own(const std::vector<const char*>& names) {
        if (sd_bus_open_system(&m_bus) < 0) {
            return "the silent peer cannot connect";
        }
        for (const char* name : names) {
            if (sd_bus_request_name(m_bus, name, 0) < 0) {
                return std::string("the silent peer cannot own ") + name;
            }
        }
        return {};
    }

private:
    sd_bus* m_bus = nullptr;
};

class BusCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::SystemBusStandIn::available("logind", why)) {
            // scripts/setup installs both; a CI run without them is broken.
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        const std::string failure = bus.emplace().start();
        ASSERT_TRUE(failure.empty()) << failure;
        sessionBus.emplace("DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    }

    // This process's connections to the private bus other than the test's own.
    size_t ownConnections() { return Testing::processConnections(bus->bus()).size(); }

    std::optional<Testing::SystemBusStandIn> bus;
    std::optional<ScopedVariable> sessionBus;
};

// One facility's question: the outcome it reports for a service that does
// not answer, empty when the answer is that outcome, else what came instead.
struct Case {
    const char* name;
    milliseconds bound;
    std::function<std::string()> ask;
};

// What each question reported and how long it took.
struct Asked {
    std::string outcome;
    milliseconds took{0};
};

// Asks every case at once, each on a thread of its own (and so on
// connections of its own): the table takes as long as its longest bound.
std::vector<Asked> askAllAtOnce(std::span<const Case> cases) {
    std::vector<Asked> results(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i] {
            const Clock::time_point start = Clock::now();
            results[i].outcome = cases[i].ask();
            results[i].took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

// The answers that stand when the services do not answer: the environment's
// language; no display, and no desktop settings to read. A process in a
// session asks logind whether it is away before the screen saver is asked:
// `awayBound` is that wait.
struct QuietDesktop {
    QuietDesktop() {
        DWORD session = 0;
        sessionKnown = ProcessIdToSessionId(GetCurrentProcessId(), &session) != FALSE;
        awayBound = session != 0 ? kLogindBound : milliseconds{0};
    }
    const ScopedVariable language{"LANGUAGE", "de_DE"};
    const ScopedVariable display{"DISPLAY", nullptr};
    const ScopedVariable settings{"GSETTINGS_BACKEND", "memory"};
    bool sessionKnown = false;
    milliseconds awayBound{0};
};

std::string sessionListing() {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        WTSFreeMemory(sessions);
        return "listed sessions";
    }
    const DWORD error = GetLastError();
    return error == ERROR_TIMEOUT ? "" : "failed with " + std::to_string(error);
}

std::string sessionInformation() {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, &text, &bytes)) {
        WTSFreeMemory(text);
        return "answered";
    }
    const DWORD error = GetLastError();
    return error == ERROR_TIMEOUT ? "" : "failed with " + std::to_string(error);
}

std::string activeConsole() {
    const DWORD id = WTSGetActiveConsoleSessionId();
    return id == WTS_NO_ACTIVE_SESSION ? "" : "answered " + std::to_string(id);
}

// The network list manager's answer whether the machine reaches the
// internet: empty when it is `expected`.
std::string connectivityAnswering(HRESULT expected) {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
        return "no apartment";
    }
    std::string outcome;
    void* object = nullptr;
    if (CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, &object) !=
        S_OK) {
        outcome = "no network list manager";
    } else {
        auto* manager = static_cast<INetworkListManager*>(object);
        VARIANT_BOOL connected = VARIANT_FALSE;
        const HRESULT hr = manager->get_IsConnectedToInternet(&connected);
        outcome = hr == expected ? "" : "answered " + std::to_string(hr);
        manager->Release();
    }
    CoUninitialize();
    return outcome;
}

std::string connectivity() {
    return connectivityAnswering(E_FAIL);
}

// A WLAN client handle's question, the handle opened and closed around it.
std::string withWlanHandle(const std::function<DWORD(HANDLE)>& ask) {
    DWORD version = 0;
    HANDLE handle = nullptr;
    if (WlanOpenHandle(2, nullptr, &version, &handle) != ERROR_SUCCESS) {
        return "no handle";
    }
    const DWORD result = ask(handle);
    WlanCloseHandle(handle, nullptr);
    return result == ERROR_SERVICE_NOT_ACTIVE ? "" : "answered " + std::to_string(result);
}

std::string wifiInterfaces() {
    return withWlanHandle([](HANDLE handle) {
        PWLAN_INTERFACE_INFO_LIST list = nullptr;
        const DWORD result = WlanEnumInterfaces(handle, nullptr, &list);
        WlanFreeMemory(list);
        return result;
    });
}

void ignoreNotification(PWLAN_NOTIFICATION_DATA, PVOID) {}

std::string wifiRegistration() {
    return withWlanHandle([](HANDLE handle) {
        return WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, &ignoreNotification,
                                        nullptr, nullptr, nullptr);
    });
}

std::string uiLanguage() {
    // The environment's language (LANGUAGE, set by the test) answers once
    // AccountsService and localed have used up the bound.
    const LANGID language = GetUserDefaultUILanguage();
    return language == 0x0407 ? "" : "answered " + std::to_string(language);
}

std::string notificationState() {
    QUERY_USER_NOTIFICATION_STATE state{};
    if (SHQueryUserNotificationState(&state) != S_OK) {
        return "failed";
    }
    return state == QUNS_ACCEPTS_NOTIFICATIONS ? "" : "answered " + std::to_string(state);
}

std::string launcherVisible() {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
        return "no apartment";
    }
    std::string outcome;
    void* object = nullptr;
    if (CoCreateInstance(CLSID_AppVisibility, nullptr, CLSCTX_INPROC_SERVER, IID_IAppVisibility, &object) !=
        S_OK) {
        outcome = "no app visibility";
    } else {
        auto* visibility = static_cast<IAppVisibility*>(object);
        BOOL visible = TRUE;
        const HRESULT hr = visibility->IsLauncherVisible(&visible);
        outcome = hr == S_OK && visible == FALSE ? "" : "answered " + std::to_string(hr);
        visibility->Release();
    }
    CoUninitialize();
    return outcome;
}

TEST_F(BusCallsTest, EveryFacilityGivesUpOnASilentServiceWithinItsBound) {
    SilentPeer peer;
    const std::string failure =
        peer.own({"org.freedesktop.login1", "org.freedesktop.NetworkManager", "org.freedesktop.Accounts",
                  "org.freedesktop.locale1", "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",
                  "org.freedesktop.systemd1", "org.gnome.Shell"});
    ASSERT_TRUE(failure.empty()) << failure;
    const QuietDesktop quiet;
    ASSERT_TRUE(quiet.sessionKnown);

    const Case cases[] = {
        {"WTSEnumerateSessionsW", kLogindBound, &sessionListing},
        {"WTSQuerySessionInformationW", kLogindBound, &sessionInformation},
        {"WTSGetActiveConsoleSessionId", kLogindBound, &activeConsole},
        {"INetworkListManager::get_IsConnectedToInternet", kNetworkManagerBound, &connectivity},
        {"WlanEnumInterfaces", kNetworkManagerBound, &wifiInterfaces},
        {"WlanRegisterNotification", kNetworkManagerBound, &wifiRegistration},
        {"GetUserDefaultUILanguage", kDesktopBound, &uiLanguage},
        {"SHQueryUserNotificationState", kDesktopBound + quiet.awayBound, &notificationState},
        {"IAppVisibility::IsLauncherVisible", kDesktopBound, &launcherVisible},
    };
    const std::vector<Asked> results = askAllAtOnce(cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i].outcome, "");
        // It did wait for the silent service, and gave up at its bound.
        EXPECT_GE(results[i].took, cases[i].bound);
        EXPECT_LT(results[i].took, cases[i].bound + kMargin);
    }
}

TEST_F(BusCallsTest, AThreadAsksOverOneConnectionKeptBetweenItsQuestions) {
    const size_t before = ownConnections();
    std::vector<size_t> during;
    std::thread asker([&] {
        for (int i = 0; i < 3; ++i) {
            (void)WTSGetActiveConsoleSessionId();
            during.push_back(ownConnections());
        }
    });
    asker.join();
    EXPECT_EQ(during, std::vector<size_t>(3, before + 1));
    // The thread's connection ends with the thread.
    EXPECT_TRUE(Testing::waitUntil([&] { return ownConnections() == before; }));
}

TEST_F(BusCallsTest, AConnectionTheBusClosedIsReplacedAtTheNextQuestion) {
    std::vector<size_t> counts;
    std::thread asker([&] {
        (void)WTSGetActiveConsoleSessionId();
        // The bus restarts at the same address: the thread's connection is
        // closed under it.
        bus.reset();
        const std::string failure = bus.emplace().start();
        ASSERT_TRUE(failure.empty()) << failure;
        const size_t before = ownConnections();
        (void)WTSGetActiveConsoleSessionId();
        counts = {before, ownConnections()};
    });
    asker.join();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[1], counts[0] + 1);
}

// ---- a bus that accepts connections and never answers ---------------------

// A new connection's handshake, where whoever connects has no deadline of its
// own (SystemBus::kConnectMs; docs/sessions.md).
constexpr milliseconds kConnectBound{5000};

// Both buses are a mute one: each connection is accepted and never greeted,
// as by a dbus-daemon that hangs. sd-bus alone would wait 90 s for the
// greeting whatever a call's time-out says.
class MuteBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = Testing::rootFolder() + "/mute-bus";
        ::mkdir(folder.c_str(), 0755);
        socket = folder + "/bus";
        ::unlink(socket.c_str());
        system.emplace("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str());
        session.emplace("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str());
    }

    std::string folder;
    std::string socket;
    std::optional<ScopedVariable> system;
    std::optional<ScopedVariable> session;
};

std::string sessionsListed() {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        return "failed with " + std::to_string(GetLastError());
    }
    WTSFreeMemory(sessions);
    return "";
}

std::string connectivityFromTheKernel() {
    return connectivityAnswering(S_OK);
}

std::string wlanHandle() {
    DWORD version = 0;
    HANDLE handle = nullptr;
    const DWORD result = WlanOpenHandle(2, nullptr, &version, &handle);
    if (result == ERROR_SUCCESS) {
        WlanCloseHandle(handle, nullptr);
    }
    return result == ERROR_SERVICE_NOT_ACTIVE ? "" : "answered " + std::to_string(result);
}

std::string appServiceThread() {
    const HRESULT result = RoInitialize(RO_INIT_MULTITHREADED);
    if (SUCCEEDED(result)) {
        RoUninitialize();
    }
    return result == E_FAIL ? "" : "answered " + std::to_string(result);
}

TEST_F(MuteBusTest, EveryQueryGivesUpOnABusThatNeverGreetsWithinItsBound) {
    Testing::MuteBus mute(socket);
    ASSERT_TRUE(mute.listening());
    const QuietDesktop quiet;
    ASSERT_TRUE(quiet.sessionKnown);

    // Each gives the answer of a machine without the service.
    const Case cases[] = {
        {"WTSEnumerateSessionsW", kLogindBound, &sessionsListed},
        {"WTSGetActiveConsoleSessionId", kLogindBound, &activeConsole},
        {"INetworkListManager::get_IsConnectedToInternet", kNetworkManagerBound, &connectivityFromTheKernel},
        {"WlanOpenHandle", kConnectBound, &wlanHandle},
        {"GetUserDefaultUILanguage", kDesktopBound, &uiLanguage},
        {"SHQueryUserNotificationState", kDesktopBound + quiet.awayBound, &notificationState},
        {"IAppVisibility::IsLauncherVisible", kDesktopBound, &launcherVisible},
        {"RoInitialize", kConnectBound, &appServiceThread},
    };
    const std::vector<Asked> results = askAllAtOnce(cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i].outcome, "");
        EXPECT_LT(results[i].took, cases[i].bound + kMargin);
    }
}

// A sink of the launcher's changes that hears nothing in this test.
class LauncherSink final : public IAppVisibilityEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IAppVisibilityEvents)) {
            *object = static_cast<IAppVisibilityEvents*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE AppVisibilityOnMonitorChanged(HMONITOR, MONITOR_APP_VISIBILITY,
                                                            MONITOR_APP_VISIBILITY) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LauncherVisibilityChange(BOOL) override { return S_OK; }

    std::atomic<ULONG> refs{1};
};

// Advises a sink of one watcher and hands back how to unadvise it; empty on
// failure, reported to gtest.
struct Watcher {
    const char* name;
    std::function<std::function<HRESULT()>()> advise;
};

TEST_F(MuteBusTest, AnUnadviseWaitingOnAConnectToABusThatNeverGreetsReturnsAtOnce) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    NetworkTests::RecordingSink networkSink;
    LauncherSink launcherSink;
    const Watcher watchers[] = {
        {"the network list's watcher",
         [&]() -> std::function<HRESULT()> {
             void* object = nullptr;
             if (CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                  IID_IConnectionPointContainer, &object) != S_OK) {
                 ADD_FAILURE() << "no network list manager";
                 return {};
             }
             auto* container = static_cast<IConnectionPointContainer*>(object);
             IConnectionPoint* point = nullptr;
             const HRESULT found = container->FindConnectionPoint(IID_INetworkListManagerEvents, &point);
             container->Release();
             DWORD cookie = 0;
             if (found != S_OK || point->Advise(&networkSink, &cookie) != S_OK) {
                 ADD_FAILURE() << "no advise";
                 if (point != nullptr) {
                     point->Release();
                 }
                 return {};
             }
             return [point, cookie] {
                 const HRESULT result = point->Unadvise(cookie);
                 point->Release();
                 return result;
             };
         }},
        {"the launcher's watcher",
         [&]() -> std::function<HRESULT()> {
             void* object = nullptr;
             if (CoCreateInstance(CLSID_AppVisibility, nullptr, CLSCTX_INPROC_SERVER, IID_IAppVisibility,
                                  &object) != S_OK) {
                 ADD_FAILURE() << "no app visibility";
                 return {};
             }
             auto* visibility = static_cast<IAppVisibility*>(object);
             DWORD cookie = 0;
             if (visibility->Advise(&launcherSink, &cookie) != S_OK) {
                 ADD_FAILURE() << "no advise";
                 visibility->Release();
                 return {};
             }
             return [visibility, cookie] {
                 const HRESULT result = visibility->Unadvise(cookie);
                 visibility->Release();
                 return result;
             };
         }},
    };
    for (const Watcher& watcher : watchers) {
        SCOPED_TRACE(watcher.name);
        // No bus yet: the watcher starts without one and waits for its socket.
        const std::function<HRESULT()> unadvise = watcher.advise();
        ASSERT_TRUE(unadvise);
        Testing::MuteBus mute(socket);
        ASSERT_TRUE(mute.listening());
        // The watcher connects once the socket is there, and waits for a
        // greeting that never comes.
        EXPECT_TRUE(mute.accept());
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(unadvise(), S_OK);
        const milliseconds took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        // Well before the handshake's own bound would have ended the wait.
        EXPECT_LT(took, kConnectBound / 2);
    }
    EXPECT_EQ(networkSink.refs, 1u);
    EXPECT_EQ(launcherSink.refs, 1u);
    CoUninitialize();
}

// Forks: a process of its own.
class BusCallsProcessTest : public BusCallsTest {};

TEST_F(BusCallsProcessTest, AForkedChildAsksOverAConnectionOfItsOwn) {
    (void)WTSGetActiveConsoleSessionId();
    const size_t parentConnections = ownConnections();
    int asked[2];
    int release[2];
    ASSERT_EQ(::pipe2(asked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)WTSGetActiveConsoleSessionId();
        char byte = 1;
        const bool told = ::write(asked[1], &byte, 1) == 1;
        // Stays until the parent has counted its connections.
        const bool released = ::read(release[0], &byte, 1) == 1;
        ::_exit(told && released ? 0 : 1);
    }
    ::close(asked[1]);
    ::close(release[0]);
    EXPECT_TRUE(Testing::waitForInput(asked[0]));
    // The child's question went over a connection the child made (the bus
    // names the process that connected), not over the parent's copy.
    EXPECT_EQ(Testing::processConnections(bus->bus(), child).size(), 1u);
    EXPECT_EQ(ownConnections(), parentConnections);
    char byte = 1;
    EXPECT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    if (!Testing::waitForExit(child, status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(asked[0]);
    ::close(release[1]);
    // The parent's connection still serves it.
    (void)WTSGetActiveConsoleSessionId();
    EXPECT_EQ(ownConnections(), parentConnections);
}

} // namespace
