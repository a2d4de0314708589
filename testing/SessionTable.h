#pragma once
// The session table of the test root, as a PAM hook keeps it on a machine
// without logind: one file per session under <root>/run/tessaril/sessions,
// each written to a temporary name and renamed into place. While a
// TableSessions lives, the system bus address names a socket that does not
// exist, so the runtime answers from the table even on a machine with logind.
#include <string>

namespace Testing {

std::string sessionTableFolder();
// The name of this process's user, as a table entry's "user" line names it:
// a process's XDG_SESSION_ID counts only for a session of its own user.
std::string ownUserName();

class TableSessions {
public:
    // Starts from an empty folder, mode 0755.
    TableSessions();
    ~TableSessions();
    TableSessions(const TableSessions&) = delete;
    TableSessions& operator=(const TableSessions&) = delete;

    // Writes entry `name` ("3", "c2") whole; false when a step failed.
    bool write(const std::string& name, const std::string& content) const;
    bool remove(const std::string& name) const;

private:
    bool m_hadAddress = false;
    std::string m_previousAddress;
};

} // namespace Testing
