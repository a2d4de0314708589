// The service's controller over its real parts: the router it builds, the
// real bus engine of this process, the registration manager with the real
// module supervisor, the registration requests, a module registry on a
// folder of the test root, the session table of the test root, the real
// watchdog, snapshot and timer queue. A bus client stands in for the system
// monitor (it answers "Gorsey.Get.DelayStart.Status" and publishes
// "Gorsey.DelayStart.Status.Passed" when told); the system monitor itself
// cannot load here.
//
// Hosts: the host objects are the real ones, but their launch starts the
// stand-in host program (it stays until it is ended) as the test's own user
// with the session in its environment: a host as the session's user needs
// the user's account and the service's own program, which a test cannot
// provide. A stand-in does not read the bus, so the test ends the stand-in of
// a session when "<session>_TIME_TO_DIE" is published, as the real host does.
#include "service/Controller.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "foundation/WTSAPI.h"
#include "registration/tests/BusStandIns.h"
#include "service/ServiceEventHandler.h"
#include "testing/LogCapture.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Power.h"
#include "win32/Process.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using Brevant::Controller;
using Brevant::Message;
using RegistrationTesting::MonitorStandIn;

constexpr const wchar_t* kPassed = L"Gorsey.DelayStart.Status.Passed";
constexpr const wchar_t* kPending = L"Gorsey.DelayStart.Status.Pending";
const MonitorStandIn::Script kAllPassed{kPassed, L"Gorsey.Oobe.Status.Completed",
                                        L"Gorsey.Oobe.Status.DelayCompleted"};
const MonitorStandIn::Script kDelayPending{kPending, L"Gorsey.Oobe.Status.Completed",
                                           L"Gorsey.Oobe.Status.DelayCompleted"};

// The session of a host command line ("... /startUserModeHosting=<session>_TIME_TO_DIE").
DWORD sessionOfCommandLine(const std::wstring& commandLine) {
    const size_t equals = commandLine.find(L'=');
    return equals == std::wstring::npos ? 0 : static_cast<DWORD>(std::stoul(commandLine.substr(equals + 1)));
}

// Starts the stand-in host for the host objects, records each launch and ends
// stand-ins on request. A gate, when set for a session, holds that session's
// launches until `gateOpen` or until `gateCount` launches wait in it.
class StandInHosts : public Brevant::ProcessAPI {
public:
    struct Launch {
        DWORD session = 0;
        DWORD pid = 0;
        HANDLE process = nullptr; // the test's own handle
    };

    StandInHosts() : m_program(Platform::fromUtf8(Testing::binFolder() + "/usermode-host/TessarilService")) {}
    ~StandInHosts() override {
        endAll(SIGKILL);
        for (const Launch& launch : launches()) {
            (void)::WaitForSingleObject(launch.process, 10000);
            ::CloseHandle(launch.process);
        }
    }

    BOOL CreateProcessAsUserW(HANDLE, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                              DWORD flags, LPVOID, LPSTARTUPINFOW startupInfo,
                              LPPROCESS_INFORMATION processInformation) override {
        const DWORD session = sessionOfCommandLine(commandLine);
        passGate(session);
        return launch(session, commandLine, flags, startupInfo, processInformation);
    }

    // A stand-in of `session` that no host object launched (a host left by an earlier service).
    DWORD launchOwn(DWORD session) {
        std::wstring commandLine =
            L"TessarilService /startUserModeHosting=" + std::to_wstring(session) + L"_TIME_TO_DIE";
        STARTUPINFOW startupInfo{};
        startupInfo.cb = sizeof startupInfo;
        PROCESS_INFORMATION information{};
        if (!launch(session, commandLine.data(), CREATE_UNICODE_ENVIRONMENT, &startupInfo, &information)) {
            return 0;
        }
        ::CloseHandle(information.hThread);
        ::CloseHandle(information.hProcess);
        return information.dwProcessId;
    }

    void setGate(DWORD session, int count) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_gateSession = session;
        m_gateCount = count;
        m_gateOpen = false;
    }
    void openGate() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_gateOpen = true;
        }
        m_changed.notify_all();
    }

    std::vector<Launch> launches() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_launches;
    }
    std::vector<DWORD> sessionsLaunched() const {
        std::vector<DWORD> sessions;
        for (const Launch& launch : launches()) {
            sessions.push_back(launch.session);
        }
        std::sort(sessions.begin(), sessions.end());
        return sessions;
    }
    bool waitForLaunches(int count) const { return m_launched.waitFor(count); }
    bool waitForGate(int count) const { return m_gated.waitFor(count); }

    // Ends every running stand-in of the session, as its termination message ends a host.
    void end(DWORD session, int signal = SIGTERM) {
        for (const Launch& launch : launches()) {
            if (launch.session == session && running(launch)) {
                ::kill(static_cast<pid_t>(launch.pid), signal);
            }
        }
    }
    void endAll(int signal) {
        for (const Launch& launch : launches()) {
            if (running(launch)) {
                ::kill(static_cast<pid_t>(launch.pid), signal);
            }
        }
    }
    static bool running(const Launch& launch) {
        DWORD code = 0;
        return ::GetExitCodeProcess(launch.process, &code) && code == STILL_ACTIVE;
    }
    // Waits (on real time) until the stand-in has ended.
    static bool ended(const Launch& launch) {
        return ::WaitForSingleObject(launch.process, 10000) == WAIT_OBJECT_0;
    }

private:
    void passGate(DWORD session) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (session != m_gateSession) {
            return;
        }
        ++m_waiting;
        m_gated.add();
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_gateOpen || m_waiting >= m_gateCount; });
    }

    BOOL launch(DWORD session, LPWSTR commandLine, DWORD flags, LPSTARTUPINFOW startupInfo,
                LPPROCESS_INFORMATION processInformation) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) {
            return FALSE;
        }
        const std::wstring variable = L"XDG_SESSION_ID=" + std::to_wstring(session);
        std::vector<wchar_t> environment(variable.begin(), variable.end());
        environment.push_back(L'\0');
        environment.push_back(L'\0');
        const BOOL created = ::CreateProcessAsUserW(
            token, m_program.c_str(), commandLine, nullptr, nullptr, FALSE,
            flags | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, startupInfo, processInformation);
        ::CloseHandle(token);
        if (created) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_launches.push_back({session, processInformation->dwProcessId,
                                  ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, processInformation->dwProcessId)});
        }
        if (created) {
            m_launched.add();
        }
        return created;
    }

    std::wstring m_program;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Launch> m_launches;
    DWORD m_gateSession = 0;
    int m_gateCount = 0;
    int m_waiting = 0;
    bool m_gateOpen = true;
    Testing::Counter m_launched;
    Testing::Counter m_gated;
};

// The user token of a session is the test's own.
class OwnToken : public Brevant::WTSAPI {
public:
    BOOL WTSQueryUserToken(ULONG, PHANDLE token) override {
        return OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token);
    }
};

class StandInHostingFactory : public Vek::UserModeHostingFactory {
public:
    explicit StandInHostingFactory(std::shared_ptr<StandInHosts> hosts) : m_hosts(std::move(hosts)) {}
    std::shared_ptr<Brevant::UserModeHosting> create() override {
        return std::make_shared<Brevant::UserModeHosting>(m_hosts, std::make_shared<OwnToken>());
    }

private:
    std::shared_ptr<StandInHosts> m_hosts;
};

// The real timer queue, with the delay of every callback kept.
class RecordingTimeKeeper : public Vek::TimeKeeper {
public:
    void schedule(Deadline deadline, Callback callback) override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_delays.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
        TimeKeeper::schedule(deadline, std::move(callback));
        m_scheduled.add();
    }
    bool waitForScheduled(int count) const { return m_scheduled.waitFor(count); }
    std::vector<std::chrono::milliseconds> delays() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_delays;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_delays;
    Testing::Counter m_scheduled;
};

// Every termination message, with its publisher and body; ends the session's
// stand-in as the host would end itself.
class TerminationWatcher {
public:
    explicit TerminationWatcher(std::shared_ptr<StandInHosts> hosts) : m_hosts(std::move(hosts)) {
        EXPECT_EQ(m_bus.subscribeFilter(L"[0-9]+_TIME_TO_DIE",
                                        [this](std::shared_ptr<Message> message) {
                                            {
                                                const std::lock_guard<std::mutex> lock(m_mutex);
                                                m_seen.push_back(RegistrationTesting::seenOf(*message));
                                            }
                                            m_hosts->end(
                                                sessionOfCommandLine(L"=" + message->getMessageName()));
                                            m_count.add();
                                            return 0u;
                                        }),
                  MODULE_STATUS_SUCCESS);
    }
    bool waitFor(int count) const { return m_count.waitFor(count); }
    std::vector<std::wstring> names() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> names;
        for (const RegistrationTesting::Seen& seen : m_seen) {
            EXPECT_EQ(seen.publisher, L"TessarilService");
            EXPECT_EQ(seen.body, L"");
            names.push_back(seen.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::shared_ptr<StandInHosts> m_hosts;
    Brevant::StanlowClient m_bus;
    mutable std::mutex m_mutex;
    std::vector<RegistrationTesting::Seen> m_seen;
    Testing::Counter m_count;
};

// Waits until `count` delayed-start inquiries came as requests (the manager
// also publishes the inquiry plainly).
bool waitForRequests(MonitorStandIn& monitor, size_t count) {
    for (size_t seen = 1;; ++seen) {
        const auto inquiries = monitor.inquiries.waitFor(Brevant::RegistrationManager::kGetDelayStart, seen);
        if (!inquiries) {
            return false;
        }
        if (static_cast<size_t>(
                std::count_if(inquiries->begin(), inquiries->end(),
                              [](const RegistrationTesting::Seen& s) { return s.request; })) >= count) {
            return true;
        }
    }
}

std::shared_ptr<Message> sessionMessage(const wchar_t* name, const std::wstring& body) {
    return Message::create(name, L"TessarilService", body);
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string folder = Testing::rootFolder() + "/controller-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        m_folder = folder;
    }
    void TearDown() override {
        if (controller && !m_stopped) {
            (void)stop();
        }
        controller.reset();
        hosts->endAll(SIGKILL);
        fs::remove_all(m_folder);
    }

    void make(std::chrono::milliseconds logonDelay = std::chrono::milliseconds(0),
              Brevant::ServiceEventHandler* eventHandler = nullptr) {
        Brevant::ControllerParts parts;
        parts.moduleRegistry = std::make_shared<Brevant::internal::ModuleRegistry>(
            Platform::fromUtf8((m_folder / "Modules").string()));
        parts.hostingFactory = std::make_shared<StandInHostingFactory>(hosts);
        parts.timeKeeper = timeKeeper;
        parts.eventHandler = eventHandler;
        controller = std::make_unique<Controller>(std::move(parts), stopSource.get_token(), logonDelay);
        termination = std::make_unique<TerminationWatcher>(hosts);
    }
    uint32_t stop() {
        m_stopped = true;
        return controller->stop();
    }
    // Every captured line holding `text`, one a line, for a failure's message.
    std::string linesWith(std::wstring_view text) const {
        std::string found;
        for (const Testing::LogLine& line : capture.lines()) {
            if (line.text.find(text) != std::wstring::npos) {
                found += Platform::toUtf8(line.text) + "\n";
            }
        }
        return found;
    }
    size_t position(std::wstring_view text) const {
        const std::vector<Testing::LogLine> lines = capture.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(text) != std::wstring::npos) {
                return i;
            }
        }
        return lines.size();
    }

    Testing::LogCapture capture;
    Testing::TableSessions table;
    std::shared_ptr<StandInHosts> hosts = std::make_shared<StandInHosts>();
    std::shared_ptr<RecordingTimeKeeper> timeKeeper = std::make_shared<RecordingTimeKeeper>();
    std::stop_source stopSource;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<TerminationWatcher> termination;

private:
    fs::path m_folder;
    bool m_stopped = false;
};

// Start brings the parts up in order, launches a host in every session whose
// state asks for one and adopts a host already running; stop ends every host
// through its termination message and the router last.
TEST_F(ControllerTest, StartLaunchesByStateAdoptsARunningHostAndStopEndsThemAll) {
    const struct {
        const char* state;
        bool launched;
    } states[] = {{"active", true},       {"connected", true}, {"connectquery", true}, {"shadow", false},
                  {"disconnected", true}, {"idle", true},      {"listen", false},      {"reset", false},
                  {"down", false},        {"init", false}};
    std::vector<DWORD> expected;
    for (DWORD i = 0; i < std::size(states); ++i) {
        const DWORD session = 20 + i;
        ASSERT_TRUE(
            table.write(std::to_string(session), std::string("user=root\nstate=") + states[i].state + "\n"));
        if (states[i].launched) {
            expected.push_back(session);
        }
    }
    ASSERT_TRUE(table.write("31", "user=root\nstate=active\n"));
    const DWORD adopted = hosts->launchOwn(31);
    ASSERT_NE(adopted, 0u);
    DWORD adoptedSession = 0;
    if (!ProcessIdToSessionId(adopted, &adoptedSession) || adoptedSession != 31) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }

    make();
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(hosts->sessionsLaunched(), (std::vector<DWORD>{20, 21, 22, 24, 25, 31}))
        << "31 only by the test; seen by the snapshot:\n"
        << linesWith(L"is running in sessionId") << linesWith(L"31");
    EXPECT_EQ(controller->hostCount(), expected.size() + 1);
    ASSERT_NE(controller->hostOf(31), nullptr);
    EXPECT_EQ(GetProcessId(controller->hostOf(31)->getProcessHandle()), adopted);
    EXPECT_TRUE(controller->isDelayStartPassed());
    EXPECT_TRUE(capture.contains(L"Launching user process for sessionId 20 having state 0."));
    EXPECT_TRUE(capture.contains(L"Launching user process for sessionId 24 having state 4."));
    EXPECT_FALSE(capture.contains(L"sessionId 0 having"));
    EXPECT_LT(position(L"IPC Server started successfully."),
              position(L"Registration Manager started successfully."));
    EXPECT_LT(position(L"Registration Manager started successfully."),
              position(L"Module Registry started successfully."));
    EXPECT_LT(position(L"Module Registry started successfully."),
              position(L"Registration message interface started successfully."));
    EXPECT_LT(position(L"Registration message interface started successfully."),
              position(L"Launching user process for sessionId 20"));

    ASSERT_EQ(stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(termination->names(),
              (std::vector<std::wstring>{L"20_TIME_TO_DIE", L"21_TIME_TO_DIE", L"22_TIME_TO_DIE",
                                         L"24_TIME_TO_DIE", L"25_TIME_TO_DIE", L"31_TIME_TO_DIE"}));
    for (const StandInHosts::Launch& launch : hosts->launches()) {
        EXPECT_TRUE(StandInHosts::ended(launch)) << launch.session;
    }
    EXPECT_LT(position(L"Module Registry stopped successfully."),
              position(L"Registration Manager stopped successfully."));
    EXPECT_LT(position(L"Registration Manager stopped successfully."),
              position(L"IPC Server stopped successfully."));
    EXPECT_EQ(controller->hostCount(), expected.size() + 1) << "stop leaves the entries";
}

// Bodies that name no 32-bit session are refused and change nothing.
TEST_F(ControllerTest, LogonAndLogoffBodiesWithoutASessionAreRefused) {
    make();
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    const struct {
        const wchar_t* body;
        const wchar_t* line;
    } cases[] = {
        {L"not json", L"Failed to parse message Gorsey.UserSession.Logon payload to get sessionId."},
        {L"[7]", L"Failed to parse message Gorsey.UserSession.Logon payload to get sessionId."},
        {L"{}", L"Failed to get sessionID for message Gorsey.UserSession.Logon from messagePayload {}"},
        {L"{\"sessionId\":\"7\"}", L"Failed to get sessionID for message Gorsey.UserSession.Logon from "
                                   L"messagePayload {\"sessionId\":\"7\"}"},
        {L"{\"sessionId\":-7}", L"Failed to get sessionID for message Gorsey.UserSession.Logon from "
                                L"messagePayload {\"sessionId\":-7}"},
        {L"{\"sessionId\":4294967303}",
         L"Failed to get sessionID for message Gorsey.UserSession.Logon from messagePayload "
         L"{\"sessionId\":4294967303}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.body));
        capture.clear();
        EXPECT_EQ(controller->loadUserProcess(sessionMessage(Controller::kLogon, c.body)),
                  MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(capture.contains(c.line));
    }
    EXPECT_EQ(
        controller->unloadUserProcess(sessionMessage(Controller::kLogoff, L"{\"sessionId\":4294967303}")),
        MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(hosts->launches().empty());
    EXPECT_EQ(controller->hostCount(), 0u);

    // A logoff for a session without a host is no failure.
    EXPECT_EQ(controller->unloadUserProcess(sessionMessage(Controller::kLogoff, L"{\"sessionId\":9}")),
              MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(capture.contains(L"Failed to find a process for user session : 9"));
    EXPECT_TRUE(capture.contains(L"User process terminated with sessionId 9"));
}

// A forced start: refused before the delayed start for a session without a
// host; afterwards it launches a missing host, and refuses a running one.
TEST_F(ControllerTest, AForcedStartLaunchesAMissingHostAndRefusesARunningOne) {
    make();
    {
        // No system monitor: the controller does not wait and the delayed start never passes.
        ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
        EXPECT_TRUE(capture.contains(L"Failed to request current delay start status with status: 2147483662. "
                                     L"Fallback to immediate start."));
        EXPECT_FALSE(controller->isDelayStartPassed());
        EXPECT_EQ(controller->forceLaunchProcessForSessionId(5), MODULE_STATUS_NOT_FOUND);
        EXPECT_EQ(MODULE_STATUS_NOT_FOUND, 0x8000000Au);
        EXPECT_TRUE(capture.contains(L"ForceLaunch request before delayed start completion."));
        EXPECT_EQ(controller->hostCount(), 0u);
    }
}

TEST_F(ControllerTest, AfterTheDelayAForcedStartLaunchesOrRefuses) {
    make();
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(controller->isDelayStartPassed());

    EXPECT_EQ(controller->loadUserProcess(
                  sessionMessage(Controller::kLogon, L"{\"sessionId\":5,\"forceStart\":true}")),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(hosts->sessionsLaunched(), std::vector<DWORD>{5});
    ASSERT_NE(controller->hostOf(5), nullptr);
    EXPECT_EQ(controller->hostCount(), 1u);

    EXPECT_EQ(controller->forceLaunchProcessForSessionId(5), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(capture.contains(L"Process already running for sessionId: 5."));
    EXPECT_EQ(hosts->launches().size(), 1u);

    // A host that ends is restarted by the watchdog.
    hosts->end(5, SIGKILL);
    ASSERT_TRUE(hosts->waitForLaunches(2));
    EXPECT_EQ(hosts->sessionsLaunched(), (std::vector<DWORD>{5, 5}));
}

// Two launches for one session at once leave one host; the other is stopped.
TEST_F(ControllerTest, TwoLaunchesRacingForASessionLeaveOneHost) {
    make();
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    hosts->setGate(6, 2);
    uint32_t results[2] = {1, 1};
    Testing::Counter returned;
    {
        std::jthread first([&] {
            results[0] = controller->launchProcessForSessionId(6);
            returned.add();
        });
        std::jthread second([&] {
            results[1] = controller->launchProcessForSessionId(6);
            returned.add();
        });
        ASSERT_TRUE(hosts->waitForGate(2));
        ASSERT_TRUE(hosts->waitForLaunches(2));
        // The winner returns; the loser's stop waits for its stand-in, which
        // the test ends as a host told to end would.
        ASSERT_TRUE(returned.waitFor(1));
        ASSERT_EQ(controller->hostCount(), 1u);
        const HANDLE kept = controller->hostOf(6)->getProcessHandle();
        for (const StandInHosts::Launch& launch : hosts->launches()) {
            if (launch.pid != GetProcessId(kept)) {
                ::kill(static_cast<pid_t>(launch.pid), SIGTERM);
                EXPECT_TRUE(StandInHosts::ended(launch));
            }
        }
    }
    EXPECT_EQ(results[0], MODULE_STATUS_SUCCESS);
    EXPECT_EQ(results[1], MODULE_STATUS_SUCCESS);
    EXPECT_EQ(controller->hostCount(), 1u);
    EXPECT_TRUE(controller->hostOf(6)->isRunning());
}

// Both delayed-start waits, the start thread's and the callback worker's,
// end with the one "Passed" message, and the worker then handles logoffs.
// As in the service, the monitor starts listening only after the controller
// was built (there start loads it): the worker asks once start does, and
// waits too instead of starting at once.
TEST_F(ControllerTest, BothDelayedStartWaitersAreReleasedByOnePassedMessage) {
    ASSERT_TRUE(table.write("8", "user=root\nstate=active\n"));
    make();
    MonitorStandIn monitor(kDelayPending);
    Testing::Counter started;
    uint32_t result = 1;
    std::jthread starter([&] {
        result = controller->start();
        started.add();
    });
    // The manager's request, the start thread's and the worker's (the
    // delay passes either way, so that the start thread ends).
    EXPECT_TRUE(waitForRequests(monitor, 3));
    EXPECT_EQ(started.value(), 0);
    EXPECT_TRUE(hosts->launches().empty());
    ASSERT_EQ(monitor.publish(kPassed), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(started.waitFor(1));
    EXPECT_EQ(result, MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(controller->isDelayStartPassed());
    EXPECT_FALSE(capture.contains(L"Fallback to immediate start."));
    EXPECT_EQ(hosts->sessionsLaunched(), std::vector<DWORD>{8});

    // The worker runs jobs only after its own wait ended.
    Brevant::StanlowClient sessionEvents;
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogoff, L"{\"sessionId\":8}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(termination->waitFor(1));
    EXPECT_EQ(termination->names(), std::vector<std::wstring>{L"8_TIME_TO_DIE"});
    ASSERT_TRUE(capture.waitFor(L"User process terminated with sessionId 8"));
    EXPECT_EQ(controller->hostCount(), 0u);
    EXPECT_TRUE(StandInHosts::ended(hosts->launches().front()));
}

// A controller whose start never came, as when the service stops first: its
// worker never asks the system monitor, and the stop ends its wait at once.
TEST_F(ControllerTest, AStopBeforeTheStartEndsTheWorkersWaitWithoutAQuestion) {
    MonitorStandIn monitor(kDelayPending);
    make();
    stopSource.request_stop();
    ASSERT_TRUE(capture.waitFor(L"The delayed start did not pass before the stop; the wait is cancelled."));
    EXPECT_TRUE(monitor.inquiries.all().empty());
    EXPECT_FALSE(capture.contains(L"Fallback to immediate start."));
    controller.reset();
}

// The connected-standby request is answered with the event handler's last state.
TEST_F(ControllerTest, TheConnectedStandbyRequestIsAnsweredWithTheHandlersState) {
    Brevant::ServiceEventHandler handler(std::make_unique<Brevant::StanlowClient>());
    make(std::chrono::milliseconds(0), &handler);
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    Brevant::StanlowClient requester;
    const auto ask = [&]() -> std::wstring {
        std::shared_ptr<Brevant::Reply> reply;
        EXPECT_EQ(requester.request(Message::create(Controller::kConnectedStandbyRequest, L"Test", L""),
                                    reply, Brevant::StanlowTimeout(10000)),
                  MODULE_STATUS_SUCCESS);
        if (!reply || reply->getStatus() != Brevant::ReplyStatus::Arrived) {
            return L"no reply";
        }
        EXPECT_EQ(reply->getMessage()->getPublisher(), L"TessarilService");
        EXPECT_EQ(reply->getMessage()->getUserData(), L"");
        return reply->getMessage()->getMessageName();
    };
    EXPECT_EQ(ask(), L"Gorsey.ConnectedStandby.Off");

    RegistrationTesting::Inbox published;
    Brevant::StanlowClient spy;
    ASSERT_EQ(spy.subscribe(L"Gorsey.ConnectedStandby.On",
                            [&](std::shared_ptr<Message> message) {
                                published.add(RegistrationTesting::seenOf(*message));
                                return 0u;
                            }),
              MODULE_STATUS_SUCCESS);
    handler.start();
    // The display went off: a power-setting event of the monitor setting with data 0.
    std::vector<uint8_t> data(21, 0);
    std::memcpy(data.data(), &GUID_MONITOR_POWER_ON, sizeof(GUID));
    data[16] = 1;
    handler.queueEvent(13, 0x8013, data);
    ASSERT_TRUE(published.waitFor(L"Gorsey.ConnectedStandby.On"));
    EXPECT_EQ(ask(), L"Gorsey.ConnectedStandby.On");
    handler.stop();
}

// The event handler keeps asking for the system monitor while the service
// loads it, however long that takes; the controller's start tells it when the
// load is over, here without a monitor, and five seconds later the handler
// gives up and publishes what was queued.
TEST_F(ControllerTest, WithoutASystemMonitorTheStartLetsTheEventHandlerGiveUp) {
    Brevant::ServiceEventHandler handler(std::make_unique<Brevant::StanlowClient>());
    make(std::chrono::milliseconds(0), &handler);
    RegistrationTesting::Inbox published;
    Brevant::StanlowClient spy;
    ASSERT_EQ(spy.subscribe(L"Gorsey.UserSession.Lock",
                            [&](std::shared_ptr<Message> message) {
                                published.add(RegistrationTesting::seenOf(*message));
                                return 0u;
                            }),
              MODULE_STATUS_SUCCESS);
    handler.start();
    ASSERT_TRUE(capture.waitFor(L"No system monitor answers the delay start status request yet"));
    handler.queueEvent(14, 7, {8, 0, 0, 0, 4, 0, 0, 0});

    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(published.waitFor(L"Gorsey.UserSession.Lock", 1, std::chrono::seconds(60)))
        << "the handler was never told that the service had loaded the system monitor";
    handler.stop();
}

// A launch that the worker runs while stop begins is finished first and its
// host stopped with the others: no host outlives the stop.
TEST_F(ControllerTest, StopWaitsForALaunchInProgressAndEndsItsHost) {
    make();
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    hosts->setGate(9, 1000);
    Brevant::StanlowClient sessionEvents;
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogon, L"{\"sessionId\":9}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(hosts->waitForGate(1));

    Testing::Counter stopped;
    uint32_t result = 1;
    std::jthread stopper([&] {
        result = stop();
        stopped.add();
    });
    ASSERT_TRUE(capture.waitFor(L"Registration Manager stopped successfully."));
    hosts->openGate();
    ASSERT_TRUE(stopped.waitFor(1));
    EXPECT_EQ(result, MODULE_STATUS_SUCCESS);
    ASSERT_EQ(hosts->sessionsLaunched(), std::vector<DWORD>{9});
    EXPECT_EQ(termination->names(), std::vector<std::wstring>{L"9_TIME_TO_DIE"});
    EXPECT_TRUE(StandInHosts::ended(hosts->launches().front()));
    EXPECT_LT(position(L"Registration Manager stopped successfully."),
              position(L"IPC Server stopped successfully."));
}

// The tests whose waits run on the process clock: it stands still and moves
// only when the test advances it.
class ControllerClockTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        PlatformClockSetManual(TRUE);
    }
    // Tear-down (the stand-ins' ends, the parts' releases) runs on the real clock.
    void TearDown() override {
        PlatformClockSetManual(FALSE);
        ControllerTest::TearDown();
    }
};

// A logon is handled once the logon delay has passed; a logoff at once.
TEST_F(ControllerClockTest, ALogonLaunchesAfterTheDelayAndALogoffEndsTheHost) {
    make(std::chrono::milliseconds(60000));
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    Brevant::StanlowClient sessionEvents;
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogon, L"{\"sessionId\":4}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(timeKeeper->waitForScheduled(1));
    EXPECT_EQ(timeKeeper->delays(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(60000)});
    EXPECT_TRUE(hosts->launches().empty());
    ASSERT_TRUE(PlatformClockAdvance(60000));
    ASSERT_TRUE(hosts->waitForLaunches(1));
    EXPECT_EQ(hosts->sessionsLaunched(), std::vector<DWORD>{4});

    // The logoff's job runs after the launch's on the one worker.
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogoff, L"{\"sessionId\":4}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(termination->waitFor(1));
    EXPECT_EQ(termination->names(), std::vector<std::wstring>{L"4_TIME_TO_DIE"});
    ASSERT_TRUE(capture.waitFor(L"User process terminated with sessionId 4"));
    EXPECT_EQ(controller->hostCount(), 0u);
    EXPECT_TRUE(StandInHosts::ended(hosts->launches().front()));
}

// A session that logs off while its logon waits out the delay gets no host:
// its logoff was handled already, so nothing would ever end one.
TEST_F(ControllerClockTest, ALogoffDuringTheLogonDelayCancelsThatLogonsLaunch) {
    make(std::chrono::milliseconds(60000));
    MonitorStandIn monitor(kAllPassed);
    ASSERT_EQ(controller->start(), MODULE_STATUS_SUCCESS);
    Brevant::StanlowClient sessionEvents;
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogon, L"{\"sessionId\":4}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(timeKeeper->waitForScheduled(1));
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogoff, L"{\"sessionId\":4}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(capture.waitFor(L"User process terminated with sessionId 4"));
    // A later session's logon, delayed alike, still launches.
    ASSERT_EQ(sessionEvents.publish(sessionMessage(Controller::kLogon, L"{\"sessionId\":5}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(timeKeeper->waitForScheduled(2));

    ASSERT_TRUE(PlatformClockAdvance(60000));
    ASSERT_TRUE(hosts->waitForLaunches(1));
    ASSERT_TRUE(capture.waitFor(L"Session 4 logged off after its logon; no user process is launched."));
    EXPECT_EQ(hosts->sessionsLaunched(), std::vector<DWORD>{5});
    // The host is listed once its launch has returned, after the stand-in saw it.
    EXPECT_TRUE(Testing::pollUntil([&] { return controller->hostCount() == 1u; }));
    EXPECT_EQ(controller->hostOf(4), nullptr);
    EXPECT_NE(controller->hostOf(5), nullptr);
}

// Once a stop is requested, a start still waiting for the delayed start waits
// at most 30 s more on the process clock and then returns without launching.
TEST_F(ControllerClockTest, AStopBoundsTheDelayedStartWaitToThirtySeconds) {
    ASSERT_TRUE(table.write("3", "user=root\nstate=active\n"));
    auto monitor = std::make_unique<MonitorStandIn>(kDelayPending);
    make();
    Testing::Counter started;
    uint32_t result = 1;
    std::jthread starter([&] {
        result = controller->start();
        started.add();
    });
    ASSERT_TRUE(waitForRequests(*monitor, 3));
    stopSource.request_stop();
    // Each waiter says so once its request has been answered and it waits
    // for the bounded time: only then may the clock move, or the start
    // thread's request would time out instead and start would go on.
    ASSERT_TRUE(
        capture.waitFor(L"Stop requested before the delayed start passed; waiting for it at most 30000 ms.",
                        std::chrono::seconds(10), 2));
    ASSERT_TRUE(PlatformClockAdvance(Controller::kStopGraceMs - 1));
    EXPECT_EQ(started.value(), 0);
    ASSERT_TRUE(PlatformClockAdvance(1));
    ASSERT_TRUE(started.waitFor(1));
    EXPECT_EQ(result, MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(capture.contains(L"Stopping before the delayed start passed; no user process is launched."));
    EXPECT_TRUE(hosts->launches().empty());
    EXPECT_FALSE(controller->isDelayStartPassed());
    // The stand-in goes while the router runs: a bus client that ends after
    // the router would wait on the manual clock for the router's answer.
    monitor.reset();
    // The worker's wait ended at the same deadline: stop joins it at once.
    EXPECT_EQ(stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(hosts->launches().empty());
}

} // namespace
