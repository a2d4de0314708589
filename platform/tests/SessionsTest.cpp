// Session ids of processes and the active console session. Where logind
// gives the test a session, the environment cases cannot be produced on
// demand and are skipped. Outside logind a process's XDG_SESSION_ID counts
// only for a session of its own user, as the session table lists them.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Process.h"
#include "win32/Sessions.h"

namespace {

struct SessionCase {
    const char* name;
    const char* value; // XDG_SESSION_ID, null for none
    DWORD expected;
};

// The table holds sessions 3, c2 and 1073741823 of this process's user, 9 of
// another user's, and an entry 4294967295 that names no session (a number in
// logind's own range is spelled "cN"); the environment names a session only
// where it is the process's user's.
const SessionCase kSessionCases[] = {
    {"none", nullptr, 0},
    {"decimal", "3", 3},
    {"logind's own", "c2", 0x40000002u},
    {"largest decimal", "1073741823", 0x3FFFFFFFu},
    {"decimal in logind's own range", "4294967295", 0},
    {"too large", "4294967296", 0},
    {"not a number", "seat", 0},
    {"c without number", "c", 0},
    {"empty", "", 0},
    {"another user's session", "9", 0},
    {"a session nobody has", "5", 0},
};

class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Testing::inLogindSession()) {
            GTEST_SKIP() << "logind gives this process a session; the environment is not consulted";
        }
        const char* previous = std::getenv("XDG_SESSION_ID");
        m_hadPrevious = previous != nullptr;
        if (m_hadPrevious) {
            m_previous = previous;
        }
        m_table = std::make_unique<Testing::TableSessions>();
        const std::string mine = "user=" + Testing::ownUserName() + "\nstate=active\n";
        for (const char* name : {"3", "c2", "1073741823", "4294967295"}) {
            ASSERT_TRUE(m_table->write(name, mine));
        }
        const std::string other = ::geteuid() == 0 ? "nobody" : "root";
        ASSERT_TRUE(m_table->write("9", "user=" + other + "\nstate=active\n"));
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
    std::unique_ptr<Testing::TableSessions> m_table;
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

// A child running a shell with the given environment: it says "ready" once
// it runs (exec is complete, so /proc shows the new environment) and ends
// when the test closes its stdin.
class Child {
public:
    explicit Child(const char* sessionValue) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        std::string entry = std::string("XDG_SESSION_ID=") + (sessionValue ? sessionValue : "");
        char* env[] = {sessionValue ? entry.data() : nullptr, nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execle("/bin/sh", "sh", "-c", "echo ready; read line", static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_writeEnd = input[1];
        m_readEnd = output[0];
    }
    ~Child() {
        if (m_writeEnd >= 0) {
            ::close(m_writeEnd);
        }
        if (m_readEnd >= 0) {
            ::close(m_readEnd);
        }
        if (m_pid > 0) {
            int status = 0;
            if (!Testing::waitForExit(m_pid, status)) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
    }
    pid_t pid() const { return m_pid; }
    // Blocks (with a deadline) until the child says it runs.
    bool running() const {
        if (m_readEnd < 0 || !Testing::waitForInput(m_readEnd)) {
            return false;
        }
        char text[6] = {};
        return ::read(m_readEnd, text, sizeof text) == 6 && std::string(text, 6) == "ready\n";
    }

private:
    pid_t m_pid = -1;
    int m_writeEnd = -1;
    int m_readEnd = -1;
};

TEST_F(SessionsTest, OtherProcessSessionComesFromItsEnvironment) {
    for (const SessionCase& c : kSessionCases) {
        SCOPED_TRACE(c.name);
        Child child(c.value);
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(child.running());
        DWORD id = 0xABCD;
        ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child.pid()), &id));
        EXPECT_EQ(id, c.expected);
    }
}

// Out of memory cannot be produced on demand, so this program's operator new
// fails on request (on the requesting thread only, while a FailAllocations
// lives); the runtime library's allocations come here as well.
thread_local bool t_failAllocations = false;

struct FailAllocations {
    FailAllocations() { t_failAllocations = true; }
    ~FailAllocations() { t_failAllocations = false; }
};

TEST(SessionQueryTest, OutOfMemoryGivesErrorEight) {
    DWORD id = 0xABCD;
    SetLastError(0);
    BOOL result = TRUE;
    {
        FailAllocations failing;
        result = ProcessIdToSessionId(static_cast<DWORD>(::getppid()), &id);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(id, 0xABCDu);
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

// Entries that later work builds: they must fail cleanly with 120 and the
// failure value of their shape, so callers take their failure paths today.
TEST(SessionQueryTest, OtherServersAreNotOffered) {
    wchar_t name[] = L"elsewhere";
    SetLastError(0);
    EXPECT_EQ(WTSOpenServerW(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

} // namespace

namespace {
void* allocate(std::size_t size) {
    if (t_failAllocations) {
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
} // namespace

// Every ordinary form is replaced, so that what one form allocates another
// frees without the sanitizers seeing a mismatch.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
