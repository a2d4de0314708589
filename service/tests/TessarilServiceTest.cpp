// The service object's start and stop in this process, over a controller
// that starts the bus router; the same object on the real dispatcher, the
// test holding the supervisor's end of its channel (statuses, the control
// handler); then the service object and its installer
// through the real service control manager: TestTessarilService installs,
// starts, stops and uninstalls itself,
// and runs as the service under the supervisor over a stand-in controller
// that starts the bus router. What the service did is read from its journal
// (TestTessarilService.cpp), the supervisor's lines from the debug output
// file, the record from the registry store.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/ModuleException.h"
#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "ipc/IPCServer.h"
#include "ipc/NamedPipeServer.h"
#include "service/IController.h"
#include "service/tests/TessarilServiceProcess.h"
#include "service/TessarilService.h"
#include "service/WindowsService.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"
#include "win32/Power.h"
#include "win32/Registry.h"
#include "win32/Security.h"
#include "win32/Services.h"
#include "win32/Sessions.h"
#include "win32/Strings.h"

// The supervisor's side of the dispatcher's channel (the runtime's own
// definition of it).
#include "services/ServiceControl.h"

namespace {

using ServiceTesting::kServiceName;
using ServiceTesting::TessarilServiceProcessTest;
namespace SC = Platform::ServiceControl;

enum class Mode { Succeed, Fail, Throw, WaitForStop };

struct ControllerCounts {
    std::atomic<int> built{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

class TestController : public Brevant::IController {
public:
    TestController(Mode mode, std::stop_token stopRequested, std::shared_ptr<ControllerCounts> counts)
        : m_mode(mode), m_stopRequested(std::move(stopRequested)), m_counts(std::move(counts)) {
        if (m_mode == Mode::Throw) {
            throw Brevant::ModuleException("Told to throw.");
        }
        m_router = std::make_shared<Brevant::IPCServer>(std::make_shared<Brevant::NamedPipeServer>());
        if (m_router->initialize() != MODULE_STATUS_SUCCESS || m_router->start() != MODULE_STATUS_SUCCESS) {
            throw Brevant::ModuleException("Failed to start ipc server.");
        }
        ++m_counts->built;
    }
    ~TestController() override {
        if (!m_stopped && m_router) {
            m_router->stop();
        }
    }
    uint32_t start() override {
        ++m_counts->starts;
        if (m_mode == Mode::Fail) {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        if (m_mode == Mode::WaitForStop) {
            ETWLogging::LogHere(ETWLogging::Information, L"TestController", L"Waiting for the stop token.");
            std::mutex mutex;
            std::condition_variable_any raised;
            std::unique_lock<std::mutex> lock(mutex);
            raised.wait(lock, m_stopRequested, [] { return false; });
        }
        return MODULE_STATUS_SUCCESS;
    }
    uint32_t stop() override {
        ++m_counts->stops;
        m_stopped = true;
        return m_router->stop();
    }

private:
    Mode m_mode;
    std::stop_token m_stopRequested;
    std::shared_ptr<ControllerCounts> m_counts;
    std::shared_ptr<Brevant::IPCServer> m_router;
    bool m_stopped = false;
};

// start and stop called directly, as the dispatcher's two threads call them;
// without a dispatcher the status goes nowhere, so the log tells the steps.
class TessarilServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<Brevant::TessarilService> make(Mode mode) {
        return std::make_unique<Brevant::TessarilService>(
            L"TessarilService", [counts = m_counts, mode](std::stop_token stopRequested) {
                return std::make_unique<TestController>(mode, std::move(stopRequested), counts);
            });
    }
    size_t position(std::wstring_view text) const {
        const std::vector<Testing::LogLine> lines = m_capture.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(text) != std::wstring::npos) {
                return i;
            }
        }
        return lines.size();
    }

    std::shared_ptr<ControllerCounts> m_counts = std::make_shared<ControllerCounts>();
    Testing::LogCapture m_capture;
};

// However the start ends, letting the service object go joins the start
// thread and stops a built controller exactly once.
TEST_F(TessarilServiceTest, EndingTheServiceStopsABuiltControllerOnce) {
    const struct {
        const char* name;
        Mode mode;
        const wchar_t* line;
        int built;
    } cases[] = {
        {"start succeeds", Mode::Succeed, L"Controller: Start success.", 1},
        {"start fails", Mode::Fail, L"Controller: Start failed.", 1},
        {"controller throws", Mode::Throw, L"The service could not start: Told to throw.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_capture.clear();
        m_counts = std::make_shared<ControllerCounts>();
        auto service = make(c.mode);
        service->start();
        ASSERT_TRUE(m_capture.waitFor(c.line));
        service.reset();
        EXPECT_EQ(m_counts->built.load(), c.built);
        EXPECT_EQ(m_counts->starts.load(), c.built);
        EXPECT_EQ(m_counts->stops.load(), c.built);
    }
}

// A stop while the controller's start waits raises the stop token, joins
// the start thread and only then stops the controller.
TEST_F(TessarilServiceTest, StopRaisesTheTokenOfAWaitingStart) {
    auto service = make(Mode::WaitForStop);
    service->start();
    ASSERT_TRUE(m_capture.waitFor(L"Waiting for the stop token."));
    service->stop();
    EXPECT_EQ(m_counts->stops.load(), 1);
    EXPECT_LT(position(L"Controller: Start success."), position(L"Controller: Stop success."));
    service.reset();
    EXPECT_EQ(m_counts->stops.load(), 1);
}

// A stop racing a start whose controller fails: whichever comes first, a
// built controller is stopped once and nothing is left running.
TEST_F(TessarilServiceTest, StopRacingAFailingStartStopsTheControllerOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        m_counts = std::make_shared<ControllerCounts>();
        auto service = make(Mode::Fail);
        Halvard::OwnedThread starter([&service] { service->start(); });
        service->stop();
        starter.join();
        service.reset();
        EXPECT_LE(m_counts->built.load(), 1);
        EXPECT_EQ(m_counts->stops.load(), m_counts->built.load());
    }
}

// The service object on the real dispatcher in this process, the test at
// the supervisor's end of the dispatcher's channel. The supervisor keeps
// only the last status (its status file), so a passing report such as stop
// pending cannot be seen from outside it: here each report the service makes
// arrives as a message of its own.
class TessarilServiceDispatchTest : public TessarilServiceTest {
protected:
    void TearDown() override {
        if (m_channel >= 0) {
            ::close(m_channel); // a dispatcher still running shuts the service down
        }
        if (m_runner.joinable()) {
            m_runner.join();
        }
    }

    // Runs the service object on the dispatcher, on a thread of its own, and
    // takes the dispatcher's first message.
    void startService(Mode mode) {
        if (m_channel >= 0) {
            ::close(m_channel);
        }
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        m_channel = pair[0];
        // The dispatcher takes the other end over and closes it as it returns.
        ::setenv(SC::kChannelVariable, std::to_string(pair[1]).c_str(), 1);
        m_counts = std::make_shared<ControllerCounts>();
        m_service = make(mode);
        m_runner.start([this] {
            m_ran = m_service->run();
            m_runs.add();
        });
        ASSERT_EQ(next(), "connect");
    }

    static std::string status(DWORD state, DWORD controls, DWORD checkPoint) {
        return "state " + std::to_string(state) + " controls " + std::to_string(controls) +
               " exit 0 checkpoint " + std::to_string(checkPoint) + " wait 0 type 16";
    }
    static std::string describe(const SERVICE_STATUS& s) {
        return "state " + std::to_string(s.dwCurrentState) + " controls " +
               std::to_string(s.dwControlsAccepted) + " exit " + std::to_string(s.dwWin32ExitCode) +
               " checkpoint " + std::to_string(s.dwCheckPoint) + " wait " + std::to_string(s.dwWaitHint) +
               " type " + std::to_string(s.dwServiceType);
    }

    // The dispatcher's next message as a line: "connect", "status ...",
    // "reply <result> ...", "end" once it closed the channel (run has then
    // returned), "silent" when nothing came in time. The connected-standby
    // monitor's power-setting registrations are passed over.
    std::string next() {
        std::vector<BYTE> buffer(sizeof(SC::WireMessage) + SC::kMaxEventData);
        for (;;) {
            if (!Testing::waitForInput(m_channel)) {
                return "silent";
            }
            const ssize_t n = ::recv(m_channel, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return "end";
            }
            if (static_cast<size_t>(n) < sizeof(SC::WireMessage)) {
                return "short message";
            }
            SC::WireMessage m;
            std::memcpy(&m, buffer.data(), sizeof m);
            switch (static_cast<SC::Kind>(m.kind)) {
            case SC::Kind::Connect:
                return "connect";
            case SC::Kind::Status:
                return "status " + describe(m.status);
            case SC::Kind::Reply:
                return "reply " + std::to_string(m.result) + " " + describe(m.status);
            case SC::Kind::PowerSetting:
                continue;
            default:
                return "kind " + std::to_string(m.kind);
            }
        }
    }
    // The messages up to the channel's end; run has returned then. A
    // service still running when nothing more comes loses its supervisor,
    // which shuts it down.
    std::vector<std::string> rest() {
        std::vector<std::string> lines;
        do {
            lines.push_back(next());
        } while (lines.back() != "end" && lines.back() != "silent");
        if (lines.back() == "silent") {
            ::close(m_channel);
            m_channel = -1;
        }
        m_runner.join();
        return lines;
    }
    void control(DWORD control) {
        SC::WireMessage m = SC::message(SC::Kind::Control);
        m.control = control;
        ASSERT_EQ(::send(m_channel, &m, sizeof m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof m));
    }

    const std::string m_running = "status " + status(SERVICE_RUNNING, 197, 0);
    const std::string m_stopped = status(SERVICE_STOPPED, 5, 0);
    int m_channel = -1;
    std::unique_ptr<Brevant::TessarilService> m_service;
    Halvard::OwnedThread m_runner;
    BOOL m_ran = FALSE;      // written by m_runner, read after its join
    Testing::Counter m_runs; // the runs that have returned
};

// The statuses the service reports for each way it stops: running accepts
// 197; a stop reports stop pending, accepting 5, with the next value of the
// process's checkpoint counter, then stopped. Pause, which the dispatcher
// refuses as the service never accepts it, stops the service when the
// handler is called with it directly. A controller whose start fails takes
// the service from running to stopped at once. A supervisor that goes away
// shuts the service down: its reports reach nobody, yet run returns.
TEST_F(TessarilServiceDispatchTest, StatusesFollowEachWayTheServiceStops) {
    enum class How { Dispatched, Direct, Nothing, SupervisorGone };
    const struct {
        const char* name;
        Mode mode;
        How how;
        DWORD control;
    } cases[] = {
        {"stop through the dispatcher", Mode::Succeed, How::Dispatched, SERVICE_CONTROL_STOP},
        {"shutdown through the dispatcher", Mode::Succeed, How::Dispatched, SERVICE_CONTROL_SHUTDOWN},
        {"stop to the handler", Mode::Succeed, How::Direct, SERVICE_CONTROL_STOP},
        {"pause to the handler", Mode::Succeed, How::Direct, SERVICE_CONTROL_PAUSE},
        {"shutdown to the handler", Mode::Succeed, How::Direct, SERVICE_CONTROL_SHUTDOWN},
        {"controller start fails", Mode::Fail, How::Nothing, 0},
        {"the supervisor goes", Mode::Succeed, How::SupervisorGone, 0},
    };
    int runs = 0;
    DWORD lastCheckPoint = 0; // the last stop pending's; 0 before the first
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_capture.clear();
        ASSERT_NO_FATAL_FAILURE(startService(c.mode));
        ASSERT_EQ(next(), m_running);
        ASSERT_TRUE(m_capture.waitFor(c.mode == Mode::Fail ? L"Controller: Start failed."
                                                           : L"Controller: Start success."));
        if (c.how == How::Dispatched) {
            ASSERT_NO_FATAL_FAILURE(control(c.control));
        } else if (c.how == How::Direct) {
            EXPECT_EQ(Brevant::TessarilService::serviceCtrlHandler(c.control, 0, nullptr, nullptr),
                      static_cast<DWORD>(NO_ERROR));
        } else if (c.how == How::SupervisorGone) {
            ::close(m_channel);
            m_channel = -1;
            ASSERT_TRUE(m_runs.waitFor(++runs));
            m_runner.join();
            EXPECT_TRUE(m_capture.contains(L"Controller: Stop success."));
            EXPECT_TRUE(m_ran);
            m_service.reset();
            EXPECT_EQ(m_counts->stops.load(), 1);
            continue;
        }
        const std::vector<std::string> lines = rest();
        ++runs;

        std::vector<std::string> expected;
        if (c.how != How::Nothing) {
            DWORD checkPoint = 0;
            ASSERT_EQ(
                std::sscanf(lines[0].c_str(), "status state 3 controls 5 exit 0 checkpoint %u", &checkPoint),
                1)
                << lines[0];
            if (lastCheckPoint == 0) {
                EXPECT_GE(checkPoint, 1u);
            } else {
                EXPECT_EQ(checkPoint, lastCheckPoint + 1);
            }
            lastCheckPoint = checkPoint;
            expected.push_back("status " + status(SERVICE_STOP_PENDING, 5, checkPoint));
        }
        expected.push_back("status " + m_stopped);
        if (c.how == How::Dispatched) {
            expected.push_back("reply 0 " + m_stopped);
        }
        expected.push_back("end");
        EXPECT_EQ(lines, expected);
        EXPECT_TRUE(m_ran);
        m_service.reset();
        EXPECT_EQ(m_counts->stops.load(), 1);
    }
}

// The control handler called directly with each control of its table that
// does not stop the service: what it answers and what it queues (its log
// line). The event data comes in buffers of exactly the size the handler
// copies, a session change's 8 bytes and a power setting's data length + 23,
// so a read past them fails the test under the address sanitizer. None of
// them reports a status: the stop that follows is the next report.
TEST_F(TessarilServiceDispatchTest, TheHandlerAnswersAndQueuesEachControl) {
    ASSERT_NO_FATAL_FAILURE(startService(Mode::Succeed));
    ASSERT_EQ(next(), m_running);
    ASSERT_TRUE(m_capture.waitFor(L"Controller: Start success."));
    // The displays' power setting, data length 4, the value 0 (off).
    std::vector<uint8_t> setting(4 + 23, 0);
    std::memcpy(setting.data(), &GUID_MONITOR_POWER_ON, sizeof(GUID));
    setting[16] = 4;
    // Size 8, session 12.
    std::vector<uint8_t> session{8, 0, 0, 0, 12, 0, 0, 0};
    const struct {
        DWORD control;
        DWORD eventType;
        void* data;
        DWORD result;
        const wchar_t* line; // what it logs as it queues, or null
    } cases[] = {
        {SERVICE_CONTROL_INTERROGATE, 0, nullptr, NO_ERROR, nullptr},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE, nullptr, NO_ERROR,
         L"Queued POWEREVENT event ctrl : 13 type : 10"},
        {SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, setting.data(), NO_ERROR,
         L"Queued POWERBROADCAST_SETTING event ctrl : 13 type : 32787"},
        {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, session.data(), NO_ERROR,
         L"Queued WTSSESSSION_NOTIFICATION event ctrl : 14 type : 5"},
        {SERVICE_CONTROL_CONTINUE, 0, nullptr, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
        {SERVICE_CONTROL_PARAMCHANGE, 0, nullptr, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
        {SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
        {200, 0, nullptr, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.control) + " " + std::to_string(c.eventType));
        m_capture.clear();
        EXPECT_EQ(Brevant::TessarilService::serviceCtrlHandler(c.control, c.eventType, c.data, nullptr),
                  c.result);
        std::vector<std::wstring> queued;
        for (const Testing::LogLine& line : m_capture.lines()) {
            if (line.text.rfind(L"Queued ", 0) == 0) {
                queued.push_back(line.text);
            }
        }
        EXPECT_EQ(queued,
                  c.line != nullptr ? std::vector<std::wstring>{c.line} : std::vector<std::wstring>{});
    }

    ASSERT_NO_FATAL_FAILURE(control(SERVICE_CONTROL_STOP));
    const std::vector<std::string> lines = rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("status state 3 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines.back(), "end");
    EXPECT_TRUE(m_ran);
}

// The record as install writes it, and the lock-down: the administrators'
// deny entry first in the list.
TEST_F(TessarilServiceProcessTest, InstallWritesTheRecordAndLocksTheServiceDown) {
    ASSERT_EQ(command("install"), 0);

    EXPECT_EQ(recordDword(L"Type"), SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(recordDword(L"Start"), SERVICE_AUTO_START);
    EXPECT_EQ(recordDword(L"ErrorControl"), SERVICE_ERROR_NORMAL);
    EXPECT_EQ(recordDword(L"DelayedAutostart"), 0u);
    wchar_t quoted[MAX_PATH] = {};
    const std::wstring path = Platform::fromUtf8(program());
    std::wcsncpy(quoted, path.c_str(), MAX_PATH - 1);
    PathQuoteSpacesW(quoted);
    EXPECT_EQ(recordText(L"ImagePath"), quoted);
    EXPECT_EQ(recordText(L"DisplayName"), L"Ostrel Tessaril Service");
    EXPECT_EQ(recordText(L"Description"), L"Ostrel Tessaril Service");
    EXPECT_EQ(recordText(L"ObjectName"), L"LocalSystem");
    const uint32_t actions[] = {86400, 0, 0, 3, 20, 1, 0, 1, 15000, 0, 0};
    const std::vector<BYTE> actionBytes = recordBytes(L"FailureActions");
    ASSERT_EQ(actionBytes.size(), sizeof actions);
    EXPECT_EQ(std::memcmp(actionBytes.data(), actions, sizeof actions), 0);

    SC_HANDLE service = OpenServiceW(m_manager, kServiceName, READ_CONTROL);
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed);
    ASSERT_TRUE(
        QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed));
    CloseServiceHandle(service);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
    ASSERT_NE(dacl, nullptr);
    void* first = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &first));
    const auto* deny = static_cast<const ACCESS_DENIED_ACE*>(first);
    EXPECT_EQ(deny->Header.AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_EQ(deny->Mask, 0x10022u);
    const BYTE administrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    EXPECT_EQ(std::memcmp(&deny->SidStart, administrators, sizeof administrators), 0);

    const struct {
        const char* name;
        DWORD access;
        bool opens;
    } cases[] = {{"stop", SERVICE_STOP, false},
                 {"change config", SERVICE_CHANGE_CONFIG, false},
                 {"delete", DELETE, false},
                 {"query and start", SERVICE_QUERY_STATUS | SERVICE_START, true},
                 {"unlock", WRITE_DAC | READ_CONTROL, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(opens(c.access), c.opens);
    }
    EXPECT_EQ(count("Service TessarilService installed or opened successfuly into SCM"), 1u);
    EXPECT_EQ(count("Change service to delay start, result: 0"), 1u);
}

// install, stop, start, stop, uninstall: the lock comes with install and
// start and goes with stop; stop leaves the service disabled, start sets it
// automatic and runs it; install over an unlocked record reopens it.
TEST_F(TessarilServiceProcessTest, CommandsLockStartStopAndRemoveTheService) {
    ASSERT_EQ(command("install"), 0);
    EXPECT_FALSE(opens(SERVICE_STOP));
    // Locked, the record refuses the reconfiguration that start begins with.
    EXPECT_EQ(command("start"), 1);
    EXPECT_EQ(count("OpenService failed with error 5"), 1u);

    ASSERT_EQ(command("stop"), 0);
    EXPECT_TRUE(opens(SERVICE_STOP));
    EXPECT_EQ(recordDword(L"Start"), SERVICE_DISABLED);

    ASSERT_EQ(command("install"), 0); // over the existing, unlocked record
    EXPECT_EQ(count("Service has been set to auto start"), 1u);
    EXPECT_EQ(recordDword(L"Start"), SERVICE_AUTO_START);
    EXPECT_FALSE(opens(SERVICE_STOP));
    ASSERT_EQ(command("stop"), 0);

    ASSERT_EQ(command("start"), 0);
    EXPECT_EQ(recordDword(L"Start"), SERVICE_AUTO_START);
    const SERVICE_STATUS running = status();
    EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(running.dwControlsAccepted, 197u);
    EXPECT_FALSE(opens(SERVICE_STOP));
    ASSERT_TRUE(waitForLines("Controller: Start success.", 1));
    EXPECT_EQ(count("Router started."), 1u);
    EXPECT_EQ(count("Service has been started"), 1u);

    ASSERT_EQ(command("stop"), 0);
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(recordDword(L"Start"), SERVICE_DISABLED);
    EXPECT_TRUE(opens(SERVICE_STOP));
    ASSERT_TRUE(waitForLines("exit ", 8)); // seven commands, then the service
    EXPECT_EQ(count("Controller: Stop success."), 1u);
    EXPECT_EQ(count("Stand-in controller stop."), 1u);
    EXPECT_EQ(count("Released without a stop."), 0u);
    EXPECT_EQ(starts("service "), 1u);
    EXPECT_EQ(starts("exit 0"), 7u); // every command but the refused start, and the service

    ASSERT_EQ(command("uninstall"), 0);
    EXPECT_EQ(count("Service was deleted from SCM successfully"), 1u);
    EXPECT_TRUE(recordBytes(L"Type").empty());
    EXPECT_EQ(OpenServiceW(m_manager, kServiceName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// A stop while the service is still start pending is refused by the manager
// (1061): the command sends it again once the service runs, so nothing runs
// on after a stop that exited 0.
TEST_F(TessarilServiceProcessTest, StopDuringTheStartStopsTheServiceOnceItRuns) {
    const std::string hold = std::string(PlatformRootFolder()) + "/winsvc-hold";
    ::unlink(hold.c_str());
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    setMode(L"hold");
    ASSERT_EQ(command("install"), 0);
    std::future<BOOL> started = std::async(std::launch::async, [this] {
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_START);
        const BOOL result = StartServiceW(service, 0, nullptr);
        CloseServiceHandle(service);
        return result;
    });
    // Held before its dispatcher: start pending.
    ASSERT_TRUE(Testing::pollUntil([&] { return starts("service ") == 1; }, std::chrono::seconds(30)));
    std::future<int> stopped = std::async(std::launch::async, [] { return command("stop"); });
    ASSERT_TRUE(waitForLines("Sent stop command to service", 1));
    {
        const int fifo = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        EXPECT_EQ(::write(fifo, "x", 1), 1);
        ::close(fifo);
    }
    EXPECT_TRUE(started.get());
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(waitForLines("exit ", 3)); // install, stop, then the service
    EXPECT_EQ(count("Controller: Stop success."), 1u);
    EXPECT_EQ(starts("exit 0"), 3u);
    ::unlink(hold.c_str());
}

// A start right after a stop, while the stopped service's process still ends
// and its supervisor still holds the service, is refused (1056) though the
// status reads stopped: the command tries again until its start is taken.
TEST_F(TessarilServiceProcessTest, StartRightAfterAStopStartsTheServiceAgain) {
    const std::string hold = std::string(PlatformRootFolder()) + "/winsvc-hold";
    ::unlink(hold.c_str());
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    setMode(L"linger");
    ASSERT_EQ(command("install"), 0);
    ASSERT_EQ(command("stop"), 0); // unlocks
    ASSERT_EQ(command("start"), 0);
    ASSERT_EQ(command("stop"), 0);
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    setMode(L"");
    std::future<int> started = std::async(std::launch::async, [] { return command("start"); });
    ASSERT_TRUE(waitForLines("Service's current state is 1, trying to start it", 2));
    {
        const int fifo = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC); // the lingering service ends
        ASSERT_GE(fifo, 0);
        EXPECT_EQ(::write(fifo, "x", 1), 1);
        ::close(fifo);
    }
    EXPECT_EQ(started.get(), 0);
    EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(starts("service "), 2u);
    ::unlink(hold.c_str());
}

// The control handler's table, through the supervisor's injection.
TEST_F(TessarilServiceProcessTest, HandlerQueuesPowerAndSessionEvents) {
    ASSERT_EQ(command("install"), 0);
    startService();
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    ASSERT_TRUE(waitForLines("Controller: Start success.", 1));
    const std::string setting = "1510730245452645"
                                "99e6e5a17ebd1aea"
                                "04000000"
                                "00000000";
    const struct {
        std::vector<std::string> control; // control, event type, bytes
        const char* result;
        const char* line; // what the handler logs, or null
    } cases[] = {
        {{"14", "5", "080000000c000000"},
         "result 0 state 4",
         "Queued WTSSESSSION_NOTIFICATION event ctrl : 14 type : 5"},
        {{"13", "10"}, "result 0 state 4", "Queued POWEREVENT event ctrl : 13 type : 10"},
        {{"13", "32787", setting},
         "result 0 state 4",
         "Queued POWERBROADCAST_SETTING event ctrl : 13 type : 32787"},
        {{"4", "0"}, "result 0 state 4", nullptr},
        {{"200", "0"}, "result 120 state 0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control[0] + " " + c.control[1]);
        std::vector<std::string> args{"TessarilService"};
        args.insert(args.end(), c.control.begin(), c.control.end());
        const Testing::ProgramRun run = Testing::runProgram(Testing::binFolder() + "/tessaril-svcctl", args);
        EXPECT_EQ(run.out, std::string(c.result) + "\n");
        if (c.line != nullptr) {
            EXPECT_EQ(count(c.line), 1u);
        }
    }
    EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);
}

// SIGTERM to the service or to its supervisor is the shutdown: the stop
// runs, the service ends with 0, nothing restarts it, nothing stays.
TEST_F(TessarilServiceProcessTest, TerminationStopsTheServiceCleanly) {
    ASSERT_EQ(command("install"), 0);
    for (const bool toSupervisor : {false, true}) {
        SCOPED_TRACE(toSupervisor ? "supervisor" : "service");
        ::unlink(journalPath().c_str());
        startService();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        ASSERT_TRUE(waitForLines("Controller: Start success.", 1));
        const auto [pid, supervisor] = lastService();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(toSupervisor ? supervisor : pid, SIGTERM), 0);
        ASSERT_TRUE(waitForLines("exit ", 1));
        EXPECT_TRUE(Testing::pollUntil([&, pid = pid, supervisor = supervisor] {
            return ::kill(pid, 0) != 0 && ::kill(supervisor, 0) != 0;
        }));
        EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(starts("exit 0"), 1u);
        EXPECT_EQ(count("Controller: Stop success."), 1u);
        EXPECT_EQ(starts("service "), 1u);
        EXPECT_TRUE(supervisorSaid("the service has ended"));
    }
}

// A service killed outright follows the failure actions: restarted at once,
// then after the second delay, then left down.
TEST_F(TessarilServiceProcessTest, KilledServiceFollowsTheFailureActions) {
    ASSERT_EQ(command("install"), 0);
    unlock();
    {
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_CHANGE_CONFIG);
        ASSERT_NE(service, nullptr);
        SC_ACTION actions[] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 300}, {SC_ACTION_NONE, 0}};
        SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, actions};
        ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
        CloseServiceHandle(service);
    }
    startService();
    for (size_t starts = 1; starts <= 3; ++starts) {
        SCOPED_TRACE(starts);
        ASSERT_TRUE(waitForLines("Controller: Start success.", starts));
        ASSERT_EQ(::kill(lastService().first, SIGKILL), 0);
    }
    const pid_t supervisor = lastService().second;
    ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    EXPECT_EQ(starts("service "), 3u);
    EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(supervisorSaid("(signal 9); failure 1: restart in 0 ms"));
    EXPECT_TRUE(supervisorSaid("(signal 9); failure 2: restart in 300 ms"));
    EXPECT_TRUE(supervisorSaid("(signal 9); failure 3 takes action 0"));
}

// A crash on the start thread: one Critical line and one crash event from the
// crash filter, death by the signal, then the first failure action.
TEST_F(TessarilServiceProcessTest, CrashIsReportedAndRestarted) {
    TelemetryTesting::TelemetryRecorder telemetry("winsvc-crash");
    ASSERT_TRUE(telemetry.registered());
    setMode(L"crash");
    ASSERT_EQ(command("install"), 0);
    startService();
    ASSERT_TRUE(waitForLines("service ", 2)); // the restart
    ASSERT_TRUE(waitForLines("Controller: Start success.", 1));

    size_t critical = 0;
    for (const std::string& line : journal()) {
        if (line.rfind("Critical ", 0) == 0) {
            ++critical;
            EXPECT_NE(
                line.find("[CRASH] Exception filter has caught an unhandled exception "
                          "(EXCEPTION_ACCESS_VIOLATION) from module TestTessarilService. Stack Modules: "
                          "TestTessarilService"),
                std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(critical, 1u);
    EXPECT_TRUE(supervisorSaid("(signal 11); failure 1: restart in 0 ms"));

    // The stand-in keeps a record's fields by name; the order they are set
    // in is the filter's own test's.
    std::vector<std::map<std::string, std::string>> crashes =
        TelemetryTesting::eventsNamed(telemetry.file(), "Vek.TessarilService.Crash");
    ASSERT_EQ(crashes.size(), 1u);
    std::map<std::string, std::string>& fields = crashes[0];
    for (const char* name :
         {"UniqueIdentifier", "Hit.Session.Id", "Event.Label", "Hit.Result", "Hit.Source", "Hit.Label.1"}) {
        EXPECT_EQ(fields.count(name), 1u) << name;
    }
    EXPECT_FALSE(fields["Hit.Session.Id"].empty());
    EXPECT_EQ(fields["Event.Label"], "TestTessarilService");
    EXPECT_EQ(fields["Hit.Result"], "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(fields["Hit.Source"], "");
    EXPECT_EQ(fields["Hit.Label.1"].rfind("TestTessarilService", 0), 0u);
}

// A controller that fails its start or cannot be built: the service reports
// stopped, ends with 0 and is not restarted; the controller built is stopped
// once before the process ends.
TEST_F(TessarilServiceProcessTest, FailedStartStopsTheServiceCleanly) {
    const struct {
        const wchar_t* mode;
        const char* line;
        size_t controllerStops;
    } cases[] = {
        {L"fail", "Controller: Start failed.", 1},
        {L"throw", "The service could not start: Told to throw.", 0},
    };
    ASSERT_EQ(command("install"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ::unlink(journalPath().c_str());
        ::unlink(supervisorLogPath().c_str());
        setMode(c.mode);
        startService();
        ASSERT_TRUE(waitForLines("exit ", 1));
        ASSERT_TRUE(waitForState(SERVICE_STOPPED));
        ASSERT_TRUE(Testing::pollUntil([&] { return supervisorSaid("the service has ended"); }));
        EXPECT_EQ(count(c.line), 1u);
        EXPECT_EQ(starts("exit 0"), 1u);
        EXPECT_EQ(count("Stand-in controller stop."), c.controllerStops);
        EXPECT_EQ(count("Released without a stop."), 0u);
        EXPECT_EQ(starts("service "), 1u);
        EXPECT_EQ(starts("Critical "), 0u);
        EXPECT_FALSE(supervisorSaid("without reporting stopped"));
        // The next start needs this supervisor gone.
        const pid_t supervisor = lastService().second;
        EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    }
}

// A stop that arrives while the controller's start still waits raises the
// controller's stop token, so the start ends and the stop completes.
TEST_F(TessarilServiceProcessTest, StopEndsAWaitingControllerStart) {
    setMode(L"wait");
    ASSERT_EQ(command("install"), 0);
    startService();
    ASSERT_TRUE(waitForLines("Start (wait).", 1));
    unlock();
    SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS stopped{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped)) << GetLastError();
    EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(service);
    ASSERT_TRUE(waitForLines("exit ", 2));
    const std::vector<std::string> lines = journal();
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("Stop token raised."), at("Controller: Start success."));
    EXPECT_LT(at("Controller: Start success."), at("Controller: Stop success."));
    EXPECT_EQ(count("Stand-in controller stop."), 1u);
    EXPECT_EQ(starts("exit 0"), 2u);
}

} // namespace
