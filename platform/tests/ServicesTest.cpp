// The service control manager: records and their access lists, the
// supervisor with a real service program (tessaril-test-service) on the
// dispatcher, controls and injected events, failure actions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceTestSupport.h"
#include "testing/TestSupport.h"
#include "services/ServiceControl.h"
#include "services/ServiceUnit.h"
#include "win32/Clock.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Security.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace {

using ServiceTests::ServiceTest;

// Runs `call` on a thread of its own with the clock stopped and, once
// `waiting` holds and the call waits on the clock, moves the clock to 1 ms
// short of 30 s and then on to 30 s. Returns the call's error, 0 for success.
DWORD errorAfterThirtySeconds(const std::function<BOOL()>& call, const std::function<bool()>& waiting) {
    PlatformClockSetManual(TRUE);
    std::promise<int> threadId;
    std::atomic<DWORD> error{0};
    std::thread caller([&] {
        threadId.set_value(static_cast<int>(::gettid()));
        error = call() ? ERROR_SUCCESS : GetLastError();
    });
    const int id = threadId.get_future().get();
    EXPECT_TRUE(waiting());
    EXPECT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(id, 30000));
    PlatformClockAdvance(29999);
    PlatformClockAdvance(1);
    caller.join();
    PlatformClockSetManual(FALSE);
    return error.load();
}

using ServiceProcessTest = ServiceTest;

TEST_F(ServiceTest, RecordCarriesTheWindowsValues) {
    SC_HANDLE service = create("/opt/Tessaril Files/Service");
    ASSERT_NE(service, nullptr);
    SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
    wchar_t text[] = L"The description";
    SERVICE_DESCRIPTIONW description{text};
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, actions};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed));
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));

    EXPECT_EQ(recordDword(L"Type"), SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(recordDword(L"Start"), SERVICE_AUTO_START);
    EXPECT_EQ(recordDword(L"ErrorControl"), SERVICE_ERROR_NORMAL);
    EXPECT_EQ(recordDword(L"DelayedAutostart"), 0u);
    auto textOf = [&](const wchar_t* value) {
        return Testing::serviceRecordText(ServiceTests::wide(m_name), value);
    };
    EXPECT_EQ(textOf(L"ImagePath"), L"\"/opt/Tessaril Files/Service\"");
    EXPECT_EQ(textOf(L"DisplayName"), L"Test Service");
    EXPECT_EQ(textOf(L"Description"), L"The description");
    EXPECT_EQ(textOf(L"ObjectName"), L"LocalSystem");
    const uint32_t expected[] = {86400, 0, 0, 3, 20, 1, 0, 1, 15000, 0, 0};
    const std::vector<BYTE> actionsBytes = recordBytes(L"FailureActions");
    ASSERT_EQ(actionsBytes.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(actionsBytes.data(), expected, sizeof expected), 0);

    // Start type disabled and back, nothing else changed.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(recordDword(L"Start"), SERVICE_DISABLED);
    EXPECT_EQ(recordDword(L"Type"), SERVICE_WIN32_SHARE_PROCESS);
    CloseServiceHandle(service);
}

// Each entry's Windows code for the case a caller meets.
TEST_F(ServiceTest, ErrorCodes) {
    SC_HANDLE service = create("/bin/true");
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    struct Case {
        const char* name;
        std::function<bool()> failed;
        DWORD code;
    };
    const std::wstring name = ServiceTests::wide(m_name);
    const Case cases[] = {
        {"open a missing service",
         [&] { return OpenServiceW(m_manager, L"NoSuchService", SERVICE_QUERY_STATUS) == nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"open a name with a slash",
         [&] { return OpenServiceW(m_manager, L"a/b", SERVICE_QUERY_STATUS) == nullptr; },
         ERROR_INVALID_NAME},
        {"create it again", [&] { return create("/bin/true") == nullptr; }, ERROR_SERVICE_EXISTS},
        {"unknown configuration level", [&] { return !ChangeServiceConfig2W(service, 9, &status); },
         ERROR_INVALID_LEVEL},
        {"control a stopped service", [&] { return !ControlService(service, SERVICE_CONTROL_STOP, &status); },
         ERROR_SERVICE_NOT_ACTIVE},
        {"dispatcher outside the supervisor",
         [&] {
             wchar_t n[] = L"x";
             SERVICE_TABLE_ENTRYW table[] = {{n, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
             return !StartServiceCtrlDispatcherW(table);
         },
         ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
        {"handler outside the dispatcher",
         [&] {
             return RegisterServiceCtrlHandlerExW(
                        L"x", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr) == nullptr;
         },
         ERROR_SERVICE_NOT_IN_EXE},
        {"a handle that is a manager", [&] { return !QueryServiceStatus(m_manager, &status); },
         ERROR_INVALID_HANDLE},
        {"start a disabled service",
         [&] {
             ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
             return !StartServiceW(service, 0, nullptr);
         },
         ERROR_SERVICE_DISABLED},
        {"a handle without the right",
         [&] {
             SC_HANDLE query = OpenServiceW(m_manager, name.c_str(), SERVICE_QUERY_STATUS);
             const bool failed = !StartServiceW(query, 0, nullptr);
             CloseServiceHandle(query);
             return failed;
         },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(GetLastError(), c.code);
    }
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED); // no supervisor

    // A stopped service's record goes at once.
    ASSERT_TRUE(DeleteService(service)) << GetLastError();
    EXPECT_EQ(OpenServiceW(m_manager, name.c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(service);
}

// The record's list through Query/SetServiceObjectSecurity: a deny entry for
// the administrators (the lock-down of an installed service) refuses stop,
// reconfiguration and deletion to the administrator, leaves the rest, and
// putting the old list back lifts it.
TEST_F(ServiceTest, DenyEntriesLockTheServiceDown) {
    SC_HANDLE service = create("/bin/true");
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> original(needed);
    ASSERT_TRUE(
        QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, original.data(), needed, &needed));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(original.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 4u);

    // The old list with a deny entry for S-1-5-32-544 in front.
    const BYTE administrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const DWORD lockRights = DELETE | SERVICE_CHANGE_CONFIG | SERVICE_STOP;
    std::vector<BYTE> locked(sizeof(ACL));
    const ACE_HEADER deny{ACCESS_DENIED_ACE_TYPE, 0,
                          static_cast<WORD>(sizeof(ACE_HEADER) + 4 + sizeof administrators)};
    locked.insert(locked.end(), reinterpret_cast<const BYTE*>(&deny),
                  reinterpret_cast<const BYTE*>(&deny) + 4);
    locked.insert(locked.end(), reinterpret_cast<const BYTE*>(&lockRights),
                  reinterpret_cast<const BYTE*>(&lockRights) + 4);
    locked.insert(locked.end(), administrators, administrators + sizeof administrators);
    locked.insert(locked.end(), reinterpret_cast<const BYTE*>(dacl) + sizeof(ACL),
                  reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize);
    const ACL header{ACL_REVISION, 0, static_cast<WORD>(locked.size()), static_cast<WORD>(dacl->AceCount + 1),
                     0};
    std::memcpy(locked.data(), &header, sizeof header);
    SECURITY_DESCRIPTOR absolute{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, reinterpret_cast<PACL>(locked.data()), FALSE));
    ASSERT_TRUE(SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, &absolute)) << GetLastError();

    const struct {
        DWORD access;
        bool opens;
    } cases[] = {{SERVICE_STOP, false},
                 {SERVICE_CHANGE_CONFIG, false},
                 {DELETE, false},
                 {SERVICE_ALL_ACCESS, false},
                 {SERVICE_QUERY_STATUS | SERVICE_START, true},
                 {WRITE_DAC | READ_CONTROL, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        SC_HANDLE opened = OpenServiceW(m_manager, ServiceTests::wide(m_name).c_str(), c.access);
        EXPECT_EQ(opened != nullptr, c.opens);
        if (opened == nullptr) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        CloseServiceHandle(opened);
    }

    SC_HANDLE unlocker =
        OpenServiceW(m_manager, ServiceTests::wide(m_name).c_str(), WRITE_DAC | READ_CONTROL);
    ASSERT_TRUE(SetServiceObjectSecurity(unlocker, DACL_SECURITY_INFORMATION, original.data()));
    SC_HANDLE stopper = OpenServiceW(m_manager, ServiceTests::wide(m_name).c_str(), SERVICE_STOP);
    EXPECT_NE(stopper, nullptr);
    CloseServiceHandle(stopper);
    CloseServiceHandle(unlocker);
    CloseServiceHandle(service);
}

// The unit a systemd machine gets: the supervisor in the foreground, the
// name and description unable to add lines, directives or specifiers.
TEST(ServiceUnitTest, UnitText) {
    EXPECT_EQ(Platform::ServiceUnit::unitText(L"TessarilService", L"Ostrel Tessaril Service",
                                              "/opt/tessaril/lib/tessaril-svcmon"),
              "[Unit]\n"
              "Description=Ostrel Tessaril Service\n"
              "Wants=dbus.service\n"
              "After=dbus.service NetworkManager.service\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/tessaril/lib/tessaril-svcmon\" --foreground \"TessarilService\"\n"
              "KillMode=process\n"
              "Restart=no\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    const std::string odd =
        Platform::ServiceUnit::unitText(L"A \"b\" $x%i", L"Two\nExecStartPre=/bin/evil 100%", "/m");
    EXPECT_NE(odd.find("Description=Two ExecStartPre=/bin/evil 100%%\n"), std::string::npos);
    EXPECT_NE(odd.find("ExecStart=\"/m\" --foreground \"A \\\"b\\\" $$x%%i\"\n"), std::string::npos);
    EXPECT_EQ(Platform::ServiceUnit::unitName(L"My Service+1"), "my\\x20service\\x2b1.service");
    EXPECT_EQ(Platform::ServiceUnit::unitName(L"TessarilService"), "tessarilservice.service");
}

// A service launched protected runs under the unit's hardening options, in
// its [Service] section.
TEST(ServiceUnitTest, AProtectedLaunchAddsTheHardening) {
    EXPECT_EQ(Platform::ServiceUnit::unitText(L"WyndmoorService", L"WyndmoorService", "/m", true),
              "[Unit]\n"
              "Description=WyndmoorService\n"
              "Wants=dbus.service\n"
              "After=dbus.service NetworkManager.service\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/m\" --foreground \"WyndmoorService\"\n"
              "KillMode=process\n"
              "Restart=no\n"
              "LimitCORE=0\n"
              "NoNewPrivileges=yes\n"
              "LockPersonality=yes\n"
              "RestrictSUIDSGID=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectControlGroups=yes\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// The runner of the pending renames and deletions: once per boot, before the
// services, the path quoted so that it stays one argument.
TEST(ServiceUnitTest, PendingOperationsUnitText) {
    EXPECT_EQ(Platform::ServiceUnit::pendingOperationsUnitText("/opt/tessaril/lib/tessaril-pending-ops"),
              "[Unit]\n"
              "Description=Tessaril pending file operations\n"
              "DefaultDependencies=no\n"
              "After=local-fs.target\n"
              "Before=multi-user.target\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=\"/opt/tessaril/lib/tessaril-pending-ops\"\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    EXPECT_NE(Platform::ServiceUnit::pendingOperationsUnitText("/a b/$x%i/run")
                  .find("ExecStart=\"/a b/$$x%%i/run\"\n"),
              std::string::npos);
}

TEST_F(ServiceProcessTest, StartQueryStop) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwControlsAccepted, 0xC5u);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    // The program's world: its own session, cwd "/", a clean environment
    // but for the sanitizers' options of ours (ctest sets the TSan tree's).
    const auto [pid, parent] = lastStart();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getsid(pid), pid);
    const std::string start = journal().front();
    EXPECT_EQ(start.substr(start.rfind(' ')), " /");
    std::set<std::string> sanitizerOptions;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            sanitizerOptions.insert(std::string(name) + "=" + value);
        }
    }
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
    std::string entry;
    while (std::getline(environment, entry, '\0')) {
        const bool allowed = entry.rfind("PATH=", 0) == 0 || entry.rfind("LANG=", 0) == 0 ||
                             entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0 ||
                             entry.rfind("TESSARIL_", 0) == 0 || sanitizerOptions.erase(entry) == 1;
        EXPECT_TRUE(allowed) << entry;
    }
    EXPECT_TRUE(sanitizerOptions.empty()) << *sanitizerOptions.begin() << " did not reach the service";

    // Its standard streams on /dev/null, and of what it inherited only the
    // channel to its supervisor: the one socket it holds.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const char* stream : {"0", "1", "2"}) {
        EXPECT_EQ(std::filesystem::read_symlink(fds + "/" + stream), "/dev/null") << stream;
    }
    std::vector<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        const std::string target = std::filesystem::read_symlink(entry.path());
        if (target.rfind("socket:", 0) == 0) {
            sockets.push_back(entry.path().filename().string() + " " + target);
        }
    }
    EXPECT_EQ(sockets.size(), 1u) << ::testing::PrintToString(sockets);

    // A second supervisor for the same service gives up at once.
    const Testing::ProgramRun second =
        Testing::runProgram(Testing::binFolder() + "/tessaril-svcmon", {"--foreground", m_name});
    EXPECT_EQ(second.exitCode, 1);

    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(waitForState(service, SERVICE_STOPPED));
    ASSERT_TRUE(waitForLines("exit", 1));
    EXPECT_EQ(count("control 1 "), 1u);
    // The handler runs on the thread that entered the dispatcher.
    EXPECT_EQ(count("handler on thread "), 0u);
    EXPECT_EQ(count("start "), 1u); // a clean stop restarts nothing
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    CloseServiceHandle(service);
}

// A process the program leaves behind is taken in by its supervisor, which
// reaps it when it ends: no zombie stays.
TEST_F(ServiceProcessTest, OrphansOfTheProgramAreReapedByItsSupervisor) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const pid_t supervisor = lastStart().second;
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, 134, &status)) << GetLastError();
    ASSERT_TRUE(waitForLines("orphan ", 1));
    pid_t orphan = -1;
    for (const std::string& line : journal()) {
        if (line.rfind("orphan ", 0) == 0) {
            orphan = std::atoi(line.c_str() + 7);
        }
    }
    ASSERT_GT(orphan, 0) << ::testing::PrintToString(journal());

    const auto parentOf = [](pid_t pid) {
        std::ifstream statusFile("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(statusFile, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                return std::atoi(line.c_str() + 5);
            }
        }
        return -1;
    };
    EXPECT_EQ(parentOf(orphan), supervisor);
    ASSERT_EQ(::kill(orphan, SIGKILL), 0);
    // A zombie keeps its /proc entry until its parent reaps it.
    EXPECT_TRUE(
        Testing::pollUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(orphan)); },
                           std::chrono::seconds(30)));

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_STOPPED));
    CloseServiceHandle(service);
}

// SIGTERM to the program, SIGTERM or SIGINT to its supervisor is the
// shutdown control: the handler sees 5, the service stops, nothing restarts it.
TEST_F(ServiceProcessTest, TerminationIsShutdown) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    setFailureActions({{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}});
    const struct {
        const char* name;
        bool toSupervisor;
        int signal;
    } cases[] = {
        {"SIGTERM to the program", false, SIGTERM},
        {"SIGTERM to the supervisor", true, SIGTERM},
        {"SIGINT to the supervisor", true, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(journalPath().c_str());
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
        const auto [pid, supervisor] = lastStart();
        ASSERT_EQ(::kill(c.toSupervisor ? supervisor : pid, c.signal), 0);
        ASSERT_TRUE(waitForLines("exit", 1));
        ASSERT_TRUE(waitForState(service, SERVICE_STOPPED));
        EXPECT_EQ(count("control 5 "), 1u);
        EXPECT_EQ(count("start "), 1u);
        EXPECT_TRUE(Testing::pollUntil([&, pid = pid, supervisor = supervisor] {
            return ::kill(pid, 0) != 0 && ::kill(supervisor, 0) != 0;
        }));
    }
    CloseServiceHandle(service);
}

// A record that asks for a protected launch: the supervisor runs the program
// only when it passes the code-trust check and nobody else may change it, and
// the program runs not dumpable from its start; without the ask it is
// dumpable as any program.
TEST_F(ServiceProcessTest, AProtectedLaunchRunsOnlyATrustedImageNotDumpable) {
    namespace fs = std::filesystem;
    const fs::path copies = Testing::copyForAnyUser({"tessaril-test-service"});
    const fs::path image = copies / "tessaril-test-service";
    const fs::path unsignedImage = copies / "tessaril-test-service-unsigned";
    const fs::path openImage = copies / "tessaril-test-service-open";
    fs::copy_file(image, unsignedImage, fs::copy_options::overwrite_existing);
    fs::copy_file(image, openImage, fs::copy_options::overwrite_existing);
    ASSERT_EQ(Testing::runProgram(Testing::binFolder() + "/tessaril-sign", {"strip", unsignedImage.string()})
                  .exitCode,
              0);
    ASSERT_EQ(::chmod(openImage.c_str(), 0757), 0);

    SC_HANDLE service = create(image.string(), m_name);
    ASSERT_NE(service, nullptr);
    SERVICE_LAUNCH_PROTECTED_INFO invalid{SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT + 1};
    EXPECT_FALSE(ChangeServiceConfig2W(service, SERVICE_CONFIG_LAUNCH_PROTECTED, &invalid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const struct {
        const char* name;
        fs::path image;
        DWORD launch;
        DWORD startError;     // 0: it starts
        const char* dumpable; // its line once started
    } cases[] = {
        {"as any program", image, SERVICE_LAUNCH_PROTECTED_NONE, 0, "dumpable 1"},
        {"protected", image, SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT, 0, "dumpable 0"},
        {"protected, without a signature", unsignedImage, SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT,
         ERROR_INVALID_IMAGE_HASH, nullptr},
        {"protected, writable by others", openImage, SERVICE_LAUNCH_PROTECTED_WINDOWS_LIGHT,
         ERROR_ACCESS_DENIED, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(journalPath().c_str());
        const std::wstring path =
            L"\"" + ServiceTests::wide(c.image.string()) + L"\" " + ServiceTests::wide(m_name);
        ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        SERVICE_LAUNCH_PROTECTED_INFO launch{c.launch};
        ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_LAUNCH_PROTECTED, &launch))
            << GetLastError();
        EXPECT_EQ(recordDword(L"LaunchProtected"), c.launch);
        if (c.startError != 0) {
            EXPECT_FALSE(StartServiceW(service, 0, nullptr));
            EXPECT_EQ(GetLastError(), c.startError);
            EXPECT_TRUE(waitForState(service, SERVICE_STOPPED));
            EXPECT_EQ(count("start "), 0u);
            // Its supervisor has ended before the next start.
            EXPECT_TRUE(Testing::pollUntil([&] { return !Platform::ServiceControl::supervised(folder()); }));
            continue;
        }
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
        ASSERT_TRUE(waitForLines("dumpable ", 1));
        EXPECT_EQ(count(c.dumpable), 1u);
        // The program runs from its own file, whose folder it sees as its own.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(lastStart().first) + "/exe"), c.image);
        EXPECT_EQ(count("control 1 "), 0u);
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        ASSERT_TRUE(waitForLines("exit", 1));
        ASSERT_TRUE(waitForState(service, SERVICE_STOPPED));
        const pid_t supervisor = lastStart().second;
        ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    }
    CloseServiceHandle(service);
}

// A program that dies without reporting stopped is restarted per the failure
// actions: the first at once, the second after its delay, the third stays down.
TEST_F(ServiceProcessTest, CrashesFollowTheFailureActions) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    setFailureActions({{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 200}, {SC_ACTION_NONE, 0}});
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    for (size_t starts = 1; starts <= 3; ++starts) {
        SCOPED_TRACE(starts);
        ASSERT_TRUE(waitForLines("start ", starts));
        ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
        ASSERT_EQ(::kill(lastStart().first, SIGKILL), 0);
    }
    const pid_t supervisor = lastStart().second;
    ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    EXPECT_EQ(count("start "), 3u);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(service);
}

// A service deleted while its supervisor waits out a restart delay is not
// started again: at the end of the delay the supervisor removes the marked
// record and ends.
TEST_F(ServiceProcessTest, DeletedDuringARestartDelayIsNotRestarted) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    pid_t supervisor = -1;
    ASSERT_NO_FATAL_FAILURE(crashIntoARestartDelay(service, 500, supervisor));
    ASSERT_TRUE(DeleteService(service));
    EXPECT_EQ(recordDword(L"DeleteFlag"), 1u); // the supervisor still waits
    EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    EXPECT_TRUE(recordBytes(L"Type").empty());
    EXPECT_EQ(count("start "), 1u);
    CloseServiceHandle(service);
}

// A stop leaves the service disabled: one disabled while its supervisor waits
// out a restart delay is not started again, and the supervisor ends; nor does
// a supervisor started by hand run a disabled service.
TEST_F(ServiceProcessTest, DisabledDuringARestartDelayIsNotRestarted) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    pid_t supervisor = -1;
    ASSERT_NO_FATAL_FAILURE(crashIntoARestartDelay(service, 400, supervisor));
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
    EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(
        Testing::runProgram(Testing::binFolder() + "/tessaril-svcmon", {"--foreground", m_name}).exitCode, 1);
    EXPECT_EQ(count("start "), 1u);
    CloseServiceHandle(service);
}

// A program that never connects its dispatcher: the start gives up after
// 30 s on the process clock, the supervisor stays with it.
TEST_F(ServiceProcessTest, StartTimesOutWithoutTheDispatcher) {
    SC_HANDLE service = create(Testing::binFolder() + "/tessaril-test-service", m_name + " silent");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(errorAfterThirtySeconds([&] { return StartServiceW(service, 0, nullptr); },
                                      [&] { return waitForLines("silent ", 1); }),
              ERROR_SERVICE_REQUEST_TIMEOUT);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    pid_t pid = -1;
    pid_t supervisor = -1;
    std::istringstream(journal().front().substr(7)) >> pid >> supervisor;
    ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(waitForState(service, SERVICE_STOPPED));
    EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(pid, 0) != 0 && ::kill(supervisor, 0) != 0; }));
    CloseServiceHandle(service);
}

// A control the service never answers gives up after 30 s of the caller's
// clock; the service stays as it was.
TEST_F(ServiceProcessTest, AControlTheServiceNeverAnswersTimesOut) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const auto [pid, supervisor] = lastStart();
    SERVICE_STATUS status{};
    EXPECT_EQ(errorAfterThirtySeconds([&] { return ControlService(service, 135, &status); },
                                      [&] { return waitForLines("hanging", 1); }),
              ERROR_SERVICE_REQUEST_TIMEOUT);
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

    // Its handler never returns: only a kill ends it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitForState(service, SERVICE_STOPPED));
    EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
    CloseServiceHandle(service);
}

// A running service's deleted record stays, marked, until it stops.
TEST_F(ServiceProcessTest, DeletedWhileRunningGoesAtStop) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    ASSERT_TRUE(DeleteService(service));
    EXPECT_EQ(OpenServiceW(m_manager, ServiceTests::wide(m_name).c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(recordDword(L"DeleteFlag"), 1u);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(Testing::pollUntil([&] { return recordBytes(L"Type").empty(); }));
    CloseServiceHandle(service);
}

// Events handed in with tessaril-svcctl reach the handler with the layout
// their control has, or not at all.
TEST_F(ServiceProcessTest, InjectedEventsAreChecked) {
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const std::string guid = "1510730245452645";
    const std::string guidTail = "99e6e5a17ebd1aea";
    const struct {
        const char* control;
        const char* type;
        std::string bytes;
        const char* result;
        std::string line; // what the handler logs, empty for nothing
    } cases[] = {
        {"14", "7", "080000000c000000", "result 0 state 4", "control 14 type 7 bytes 080000000c000000"},
        {"14", "7", "080000000c0000", "result 87 state 0", ""},
        {"14", "7", "080000000c00000000", "result 87 state 0", ""},
        {"13", "4", "", "result 0 state 4", "control 13 type 4 bytes "},
        {"13", "32787", guid + guidTail + "04000000" + "01000000", "result 0 state 4",
         "control 13 type 32787 bytes " + guid + guidTail + "04000000" + "01000000" + std::string(6, '0')},
        {"13", "32787", guid + guidTail + "0a000000" + "01000000", "result 87 state 0", ""},
        {"13", "32787", guid + "0400", "result 87 state 0", ""},
        {"2", "0", "", "result 1052 state 0", ""},
        {"200", "0", "", "result 0 state 4", "control 200 type 0 bytes "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + c.bytes);
        const size_t before = journal().size();
        std::vector<std::string> args{m_name, c.control, c.type};
        if (!c.bytes.empty()) {
            args.push_back(c.bytes);
        }
        const Testing::ProgramRun run = Testing::runProgram(Testing::binFolder() + "/tessaril-svcctl", args);
        EXPECT_EQ(run.out, std::string(c.result) + "\n");
        const std::vector<std::string> lines = journal();
        if (c.line.empty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.line);
        }
    }
    CloseServiceHandle(service);
}

// Text values of the record are kept as every string of the store: UTF-16LE
// units with the terminating NUL (a character outside the BMP as its
// surrogate pair), so the registry tool prints them and the runtime hands
// back the stored bytes.
TEST_F(ServiceProcessTest, RecordTextIsUtf16LeInTheStore) {
    const std::wstring image = L"/\U0001F600\u00e9";
    SC_HANDLE service =
        CreateServiceW(m_manager, ServiceTests::wide(m_name).c_str(), nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(),
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    std::string lower = m_name;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::ifstream file(Testing::rootFolder() +
                           "/var/lib/tessaril/registry/HKLM/system/currentcontrolset/services/" + lower +
                           "/.values",
                       std::ios::binary);
    const std::string values{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Each value's record: name length, type, data length, name, data.
    const unsigned char imagePath[] = {18,  0, 0,   0, 2,    0,    0,    0,    10,   0, 0,   0, 'I', 0,
                                       'm', 0, 'a', 0, 'g',  0,    'e',  0,    'P',  0, 'a', 0, 't', 0,
                                       'h', 0, '/', 0, 0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0, 0,   0};
    const unsigned char objectName[] = {20,  0, 0,   0, 1,   0, 0,   0, 24,  0, 0,   0, 'O', 0,
                                        'b', 0, 'j', 0, 'e', 0, 'c', 0, 't', 0, 'N', 0, 'a', 0,
                                        'm', 0, 'e', 0, 'L', 0, 'o', 0, 'c', 0, 'a', 0, 'l', 0,
                                        'S', 0, 'y', 0, 's', 0, 't', 0, 'e', 0, 'm', 0, 0,   0};
    const struct {
        const char* name;
        std::string record;
    } cases[] = {
        {"ImagePath", std::string(std::begin(imagePath), std::end(imagePath))},
        {"ObjectName", std::string(std::begin(objectName), std::end(objectName))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(values.find(c.record), std::string::npos);
    }
    EXPECT_EQ(recordBytes(L"ImagePath").size(), 10u);
    EXPECT_EQ(Testing::serviceRecordText(ServiceTests::wide(m_name), L"ImagePath"), image);

    const Testing::ProgramRun printed =
        Testing::runProgram(Testing::binFolder() + "/tessaril-registry",
                            {"get", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + m_name, "ImagePath"});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_EQ(printed.out, "/\xF0\x9F\x98\x80\xC3\xA9\n");
    CloseServiceHandle(service);
}

// The supervisor keeps its files only in folders of the administrator's
// that nobody else may write: it refuses a service folder of another user
// (the start fails with 5) and closes one of its own left open to others.
TEST_F(ServiceProcessTest, TheServiceFolderIsTheAdministratorsAndClosed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing the folder to another uid needs root";
    }
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    const std::string dir = folder();
    const std::string runtime = PlatformRuntimeFolder();
    for (const std::string& made : {runtime.substr(0, runtime.rfind('/')), runtime, runtime + "/scm", dir}) {
        ::mkdir(made.c_str(), 0755);
    }
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        DWORD started; // the start's error, 0 for success
    } cases[] = {
        {"another user's folder", 65534, 0755, ERROR_ACCESS_DENIED},
        {"its own folder open to others", ::geteuid(), 0777, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        const BOOL started = StartServiceW(service, 0, nullptr);
        EXPECT_EQ(started ? ERROR_SUCCESS : GetLastError(), c.started);
        ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        if (started) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
            const pid_t supervisor = lastStart().second;
            SERVICE_STATUS status{};
            ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
            ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(supervisor, 0) != 0; }));
        }
    }
    CloseServiceHandle(service);
}

// Nobody but the administrator can hold the supervisor's lock, so no other
// user keeps a stopped service from starting: the lock file (0600) refuses
// to open, and a descriptor of its path alone takes no lock. What another
// user may lock, the public sign of life a stopped supervisor left behind,
// keeps no supervisor out.
TEST_F(ServiceProcessTest, AnotherUserCannotKeepTheServiceFromStarting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    // A first run leaves the files of a stopped service behind.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const pid_t first = lastStart().second;
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Testing::pollUntil([&] { return ::kill(first, 0) != 0; }));
    struct stat lock {};
    ASSERT_EQ(::lstat((folder() + "/lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_EQ(lock.st_uid, ::geteuid());

    // The helper tries each way in as uid 65534, keeps what it got, says how
    // each went (0, or the errno) and holds on until it is let go.
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::string dir = folder();
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        ::close(report[0]);
        ::close(release[1]); // its end comes when the test lets go
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(100);
        }
        const struct {
            const char* name;
            const char* file;
            int flags;
        } ways[] = {
            {"lock for reading", "lock", O_RDONLY},
            {"lock for writing", "lock", O_WRONLY},
            {"lock by its path", "lock", O_PATH},
            {"sign of life", "alive", O_RDONLY},
        };
        std::string said;
        for (const auto& way : ways) {
            const int fd = ::open((dir + "/" + way.file).c_str(), way.flags | O_NOFOLLOW | O_NONBLOCK);
            int result = fd < 0 ? errno : (::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : errno);
            if (fd >= 0 && result == 0 && (way.flags & O_PATH) == 0) {
                struct flock shared {};
                shared.l_type = F_RDLCK;
                shared.l_whence = SEEK_SET;
                result = ::fcntl(fd, F_OFD_SETLK, &shared) == 0 ? 0 : errno;
            }
            said += std::string(way.name) + " " + std::to_string(result) + "\n";
        }
        (void)!::write(report[1], said.data(), said.size());
        ::close(report[1]);
        char done = 0;
        (void)!::read(release[0], &done, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    std::string said;
    pollfd readable{report[0], POLLIN, 0};
    char buffer[256];
    ssize_t n = 0;
    while (::poll(&readable, 1, 30000) == 1 && (n = ::read(report[0], buffer, sizeof buffer)) > 0) {
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(report[0]);
    EXPECT_EQ(said, "lock for reading 13\nlock for writing 13\nlock by its path 9\nsign of life 0\n");

    // Whatever the helper holds, the service starts, and it sees it run.
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(waitForState(service, SERVICE_RUNNING));
    ::close(release[1]);
    int ended = 0;
    if (!Testing::waitForExit(helper, ended, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the helper did not end";
        ::kill(helper, SIGKILL);
        ::waitpid(helper, &ended, 0);
    }
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
    CloseServiceHandle(service);
}

// Another user may look at a service but neither control it nor hand it
// events, even with the control socket opened up.
TEST_F(ServiceProcessTest, OtherUsersQueryOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another uid needs root";
    }
    SC_HANDLE service = createTestService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const std::wstring name = ServiceTests::wide(m_name);
    const std::string socketPath = folder() + "/control";
    auto asNobody = [&](const std::function<int()>& body) {
        return ServiceTests::runChild([&] {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                return 100;
            }
            return body();
        });
    };
    auto inject = [&]() -> int {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return errno == EACCES ? 5 : 99;
        }
        // The supervisor may answer a refused peer before the request is sent.
        uint32_t request[12] = {3, SERVICE_CONTROL_STOP};
        (void)::send(fd, request, sizeof request, MSG_NOSIGNAL);
        uint32_t reply[12] = {};
        return ::recv(fd, reply, sizeof reply, 0) == sizeof reply ? static_cast<int>(reply[3]) : 97;
    };
    EXPECT_EQ(
        asNobody([&] {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE) != nullptr ||
                GetLastError() != ERROR_ACCESS_DENIED) {
                return 1;
            }
            SC_HANDLE query = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
            SERVICE_STATUS status{};
            if (!QueryServiceStatus(query, &status) || status.dwCurrentState != SERVICE_RUNNING) {
                return 2;
            }
            for (DWORD access : {DWORD{SERVICE_STOP}, DWORD{SERVICE_START}, DWORD{SERVICE_CHANGE_CONFIG}}) {
                if (OpenServiceW(manager, name.c_str(), access) != nullptr ||
                    GetLastError() != ERROR_ACCESS_DENIED) {
                    return 3;
                }
            }
            return 0;
        }),
        0);
    EXPECT_EQ(asNobody(inject), 5); // the socket's mode keeps them out
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    EXPECT_EQ(asNobody(inject), 5); // and the supervisor checks the peer
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(count("control "), 0u);
    CloseServiceHandle(service);
}

} // namespace
