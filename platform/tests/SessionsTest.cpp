// Session ids of processes and the active console session. Where logind
// gives the test a session, the environment cases cannot be produced on
// demand and are skipped.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Process.h"
#include "win32/Services.h"
#include "win32/Sessions.h"

namespace {

// logind places each login's processes in a "session-N.scope" cgroup; the
// children of this test inherit it.
bool inLogindSession() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("/session-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool seatZeroExists() {
    struct stat st{};
    return ::stat("/run/systemd/seats/seat0", &st) == 0;
}

struct SessionCase {
    const char* name;
    const char* value; // XDG_SESSION_ID, null for none
    DWORD expected;
};

const SessionCase kSessionCases[] = {
    {"none", nullptr, 0},
    {"decimal", "3", 3},
    {"logind's own", "c2", 0x40000002u},
    {"large decimal", "4294967295", 0xFFFFFFFFu},
    {"too large", "4294967296", 0},
    {"not a number", "seat", 0},
    {"c without number", "c", 0},
    {"empty", "", 0},
};

class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (inLogindSession()) {
            GTEST_SKIP() << "logind gives this process a session; the environment is not consulted";
        }
        const char* previous = std::getenv("XDG_SESSION_ID");
        m_hadPrevious = previous != nullptr;
        if (m_hadPrevious) {
            m_previous = previous;
        }
    }
    void TearDown() override {
        if (m_hadPrevious) {
            ::setenv("XDG_SESSION_ID", m_previous.c_str(), 1);
        } else {
            ::unsetenv("XDG_SESSION_ID");
        }
    }

    bool m_hadPrevious = false;
    std::string m_previous;
};

TEST_F(SessionsTest, OwnSessionComesFromTheEnvironment) {
    for (const SessionCase& c : kSessionCases) {
        SCOPED_TRACE(c.name);
        if (c.value == nullptr) {
            ::unsetenv("XDG_SESSION_ID");
        } else {
            ::setenv("XDG_SESSION_ID", c.value, 1);
        }
        DWORD id = 0xABCD;
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &id));
        EXPECT_EQ(id, c.expected);
    }
}

// A child that blocks reading stdin until the test closes the pipe.
class Child {
public:
    explicit Child(const char* sessionValue) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        std::string marker = "TESSARIL_TEST_CHILD=1";
        std::string entry = std::string("XDG_SESSION_ID=") + (sessionValue ? sessionValue : "");
        char* env[] = {marker.data(), sessionValue ? entry.data() : nullptr, nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execle("/bin/cat", "cat", static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
        ::close(fds[0]);
        m_writeEnd = fds[1];
    }
    ~Child() {
        if (m_writeEnd >= 0) {
            ::close(m_writeEnd);
        }
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // True once the kernel shows the environment we gave (it starts with the
    // marker), which happens late in exec.
    bool execed() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/environ", std::ios::binary);
        std::string head(20, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        return head == "TESSARIL_TEST_CHILD=";
    }

private:
    pid_t m_pid = -1;
    int m_writeEnd = -1;
};

TEST_F(SessionsTest, OtherProcessSessionComesFromItsEnvironment) {
    for (const SessionCase& c : kSessionCases) {
        SCOPED_TRACE(c.name);
        Child child(c.value);
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(Testing::waitUntil([&] { return child.execed(); }));
        DWORD id = 0xABCD;
        ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child.pid()), &id));
        EXPECT_EQ(id, c.expected);
    }
}

TEST(SessionQueryTest, BadArgumentsAreRefused) {
    SetLastError(0);
    EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD id = 0;
    SetLastError(0);
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFFFu, &id));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SessionQueryTest, NoActiveSessionWithoutLogind) {
    if (seatZeroExists()) {
        GTEST_SKIP() << "logind manages seat0 here";
    }
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), WTS_NO_ACTIVE_SESSION);
}

// Entries that later work builds: they must fail cleanly with 120 and the
// failure value of their shape, so callers take their failure paths today.
TEST(SessionQueryTest, UnbuiltEntriesFailWithNotImplemented) {
    HANDLE token = nullptr;
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    LUID luid{};
    DWORD code = 0;
    PROCESSENTRY32W entry{};
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    SERVICE_STATUS status{};
    wchar_t commandLine[] = L"/bin/true";
    struct Case {
        const char* name;
        std::function<bool()> failed;
    };
    const Case cases[] = {
        {"WTSQueryUserToken", [&] { return !WTSQueryUserToken(1, &token); }},
        {"WTSOpenServerW", [&] { return WTSOpenServerW(nullptr) == nullptr; }},
        {"WTSEnumerateSessionsW",
         [&] { return !WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count); }},
        {"WTSQuerySessionInformationW",
         [&] { return !WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, &text, &bytes); }},
        {"CreateProcessAsUserW",
         [&] {
             return !CreateProcessAsUserW(nullptr, nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &info);
         }},
        {"OpenProcessToken", [&] { return !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token); }},
        {"AdjustTokenPrivileges", [&] { return !AdjustTokenPrivileges(nullptr, FALSE, nullptr, 0, nullptr, nullptr); }},
        {"LookupPrivilegeValueW", [&] { return !LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid); }},
        {"GetExitCodeProcess", [&] { return !GetExitCodeProcess(GetCurrentProcess(), &code); }},
        {"TerminateProcess", [&] { return !TerminateProcess(nullptr, 1); }},
        {"OpenProcess", [&] { return OpenProcess(SYNCHRONIZE, FALSE, 1) == nullptr; }},
        {"CreateToolhelp32Snapshot",
         [&] { return CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0) == INVALID_HANDLE_VALUE; }},
        {"Process32FirstW", [&] { return !Process32FirstW(nullptr, &entry); }},
        {"Process32NextW", [&] { return !Process32NextW(nullptr, &entry); }},
        {"OpenSCManagerW", [&] { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT) == nullptr; }},
        {"OpenServiceW", [&] { return OpenServiceW(nullptr, L"Tessaril", SERVICE_QUERY_STATUS) == nullptr; }},
        {"QueryServiceStatus", [&] { return !QueryServiceStatus(nullptr, &status); }},
        {"CloseServiceHandle", [&] { return !CloseServiceHandle(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    }
}

} // namespace
