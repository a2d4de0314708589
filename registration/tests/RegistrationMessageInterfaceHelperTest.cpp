/*
 * Checks how RegistrationMessageInterfaceHelper counts user sessions. A table of cases writes
 * entries into a session table and compares the count of a default-constructed helper. A WTSAPI
 * subclass whose enumeration always fails shows that the count then falls back to one and the
 * error code is logged.
 */
#include "registration/RegistrationMessageInterfaceHelper.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/SessionTable.h"

namespace Vek {
namespace {

// The sessions as the session table gives them, with the user name of each.
TEST(RegistrationMessageInterfaceHelperTest, CountsSessionsWithAUserInAHostState) {
    // Going by the last case, only the states active, connected, disconnected and idle count, and
    // only with a non-empty user: "c2" has no user line and "7" an empty one.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        unsigned expected;
    } cases[] = {
        {"no session but 0", {}, 0},
        {"one user", {{"3", "user=alice\nstate=active\nconsole=1\n"}}, 1},
        {"the four states with a host",
         {{"3", "user=alice\nstate=active\n"},
          {"4", "user=bob\nstate=connected\n"},
          {"5", "user=carol\nstate=disconnected\n"},
          {"6", "user=dave\nstate=idle\n"}},
         4},
        {"other states and sessions without a user do not count",
         {{"3", "user=alice\nstate=active\n"},
          {"4", "user=bob\nstate=connectquery\n"},
          {"5", "user=carol\nstate=down\n"},
          {"6", "user=dave\nstate=listen\n"},
          {"c2", "state=connected\n"},
          {"7", "user=\nstate=active\n"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TableSessions table;
        for (const auto& [entry, content] : c.entries) {
            ASSERT_TRUE(table.write(entry, content));
        }
        EXPECT_EQ(RegistrationMessageInterfaceHelper().getUserSessionCount(), c.expected);
    }
}

// The session list cannot be made to fail on demand on a real machine.
class FailingSessions : public Brevant::WTSAPI {
public:
    // A fixed error code lets the log line be matched word for word.
    BOOL WTSEnumerateSessionsW(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*) override { return FALSE; }
    DWORD GetLastError() override { return 1722; }
};

TEST(RegistrationMessageInterfaceHelperTest, FailedSessionListCountsOne) {
    Testing::LogCapture logs;
    // One session is counted, not zero, when the session list cannot be read.
    EXPECT_EQ(RegistrationMessageInterfaceHelper(std::make_shared<FailingSessions>()).getUserSessionCount(),
              1u);
    EXPECT_TRUE(logs.contains(L"Failed to EnumerateSessions Error: 1722"));
}

} // namespace
} // namespace Vek
