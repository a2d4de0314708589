/*
 * Gives the service control tests a fixture that runs a record through the supervisor and reads
 * what the test program writes to its journal. SetUp skips the test unless it runs as the root
 * folder's owner, names the service "Svc" plus the test name, and opens the manager. Tests then
 * create the record with create or createTestService and start it. count, lastStart and
 * waitForLines reread the journal file on each call. TearDown stops and deletes the record
 * whenever the manager was opened.
 */
#pragma once
// What the service control tests share: a fixture that makes a service
// record named after the test, runs it through the supervisor, and reads
// the journal of tessaril-test-service (platform/tests/TestService.cpp).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/ServiceRecords.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace ServiceTests {

// The child leaves through _exit with the body's result, so it runs no atexit handlers or gtest
// teardown. The parent waits up to 60 s. It returns -1 on a timeout or when the child ended by a
// signal, otherwise the exit code.
inline int runChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (!Testing::waitForExit(pid, status, std::chrono::seconds(60))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::wstring wide(const std::string& text) {
    return Platform::fromNativePath(text);
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != PlatformRootOwner()) {
            GTEST_SKIP() << "the service records are the administrator's: run as the root folder's owner";
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // For example, test StartQueryStop gives "SvcStartQueryStop". This one name also keys the
        // journal, the record and the runtime folder.
        m_name = std::string("Svc") + info->name();
        // Journal removal follows, so counts cover only this test's run.
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
        ::unlink(journalPath().c_str());
    }
    void TearDown() override {
        // The manager is still null when SetUp skipped, or failed before OpenSCManagerW returned a
        // handle.
        if (m_manager == nullptr) {
            return;
        }
        Testing::stopAndDeleteService(m_manager, wide(m_name));
        CloseServiceHandle(m_manager);
    }

    SC_HANDLE create(const std::string& image, const std::string& arguments = "") {
        // The image is quoted so a path with spaces stays one argument. Arguments follow after a
        // space only when non-empty, e.g. "/a b" with "SvcX" gives "\"/a b\" SvcX".
        const std::wstring path =
            L"\"" + wide(image) + L"\"" + (arguments.empty() ? L"" : L" " + wide(arguments));
        return CreateServiceW(m_manager, wide(m_name).c_str(), L"Test Service", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // A service running the test program, with its journal named after the test.
    SC_HANDLE createTestService() { return create(Testing::binFolder() + "/tessaril-test-service", m_name); }

    std::string journalPath() const { return std::string(PlatformRootFolder()) + "/svc-" + m_name + ".log"; }
    std::vector<std::string> journal() const { return Testing::readLines(journalPath()); }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& line : journal()) {
            // rfind(prefix, 0) == 0 tests only whether the line starts with the prefix.
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // The fields of the last "start" line: pid, parent pid.
    std::pair<pid_t, pid_t> lastStart() const {
        // Stays {-1, -1} when no line starts with "start ". A later start line overwrites an
        // earlier one, so the last wins; substr(6) drops "start ".
        std::pair<pid_t, pid_t> ids{-1, -1};
        for (const std::string& line : journal()) {
            if (line.rfind("start ", 0) == 0) {
                std::istringstream(line.substr(6)) >> ids.first >> ids.second;
            }
        }
        return ids;
    }
    static bool waitForState(SC_HANDLE service, DWORD state) {
        return Testing::waitForServiceState(service, state);
    }
    bool waitForLines(const std::string& prefix, size_t n) const {
        // Polls the journal until at least n lines carry the prefix, giving up after 30 s.
        return Testing::pollUntil([&] { return count(prefix) >= n; }, std::chrono::seconds(30));
    }
    std::vector<BYTE> recordBytes(const wchar_t* value) const {
        return Testing::serviceRecordBytes(wide(m_name), value);
    }
    DWORD recordDword(const wchar_t* value) const { return Testing::serviceRecordDword(wide(m_name), value); }
    void setSecurity(const std::wstring& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                (L"SYSTEM\\CurrentControlSet\\Services\\" + wide(m_name)).c_str(), 0,
                                KEY_WRITE, &key),
                  ERROR_SUCCESS);
        // The NUL is appended before conversion so the stored REG_SZ carries its terminator. The
        // byte count passed below includes it.
        const std::string bytes = Platform::toUtf16Le(text + L'\0');
        EXPECT_EQ(RegSetValueExW(key, L"Security", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void setFailureActions(std::vector<SC_ACTION> actions) {
        SC_HANDLE service = OpenServiceW(m_manager, wide(m_name).c_str(), SERVICE_CHANGE_CONFIG);
        ASSERT_NE(service, nullptr);
        // The reset period is 86400 s, with no reboot message and no command. actions is held by
        // value, so its data stays valid through the call.
        SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, static_cast<DWORD>(actions.size()),
                                         actions.data()};
        ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
        CloseServiceHandle(service);
    }
    // Starts `service` with one restart after `delayMs` as its failure
    // action, kills its program and returns once the supervisor waits out
    // the delay, with the supervisor's pid.
    void crashIntoARestartDelay(SC_HANDLE service, DWORD delayMs, pid_t& supervisor) {
        setFailureActions({{SC_ACTION_RESTART, delayMs}});
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
        // The start line's second field is the supervisor's pid; killing the first, the program's
        // pid, triggers the restart action.
        const auto [pid, started] = lastStart();
        supervisor = started;
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        SERVICE_STATUS status{};
        ASSERT_TRUE(Testing::pollUntil(
            [&] { return QueryServiceStatus(service, &status) && status.dwWin32ExitCode == 1067; }));
    }
    std::string folder() const {
        std::string lower = m_name;
        for (char& c : lower) {
            // The cast to unsigned char keeps tolower defined for bytes above 127.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return std::string(PlatformRuntimeFolder()) + "/scm/" + lower;
    }

    std::string m_name;
    SC_HANDLE m_manager = nullptr;
};

} // namespace ServiceTests
