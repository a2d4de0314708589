#pragma once
// Tokens (internal): who a process started with CreateProcessAsUserW runs
// as, and the privileges of the process a token was opened for.
//
// A token is the account behind it: user and group ids, the supplementary
// groups, name, home folder and shell, and the session it belongs to. A
// session's token (WTSQueryUserToken) carries the session's display when
// it is known and names no process; a process's token (OpenProcessToken)
// names the process whose capabilities stand for its privileges.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/HandleTable.h"

namespace Platform {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
    std::string shell;
};

class TokenObject : public KernelObject {
public:
    Account account;
    DWORD sessionId = 0;
    std::string display;        // the session's X display; empty when not known
    std::string busAddress;     // the session's D-Bus; empty when not known
    std::string xauthority;     // the session's X authority file; empty when not known
    std::string waylandDisplay; // the session's Wayland socket; empty when not known
    bool ownProcess = false;    // OpenProcessToken of the caller itself
};

// The account of user `name`, or of `uid` when the name is empty, from the
// password and group databases; false with 1332 when there is no such user.
bool lookUpAccount(const std::string& name, uid_t uid, Account& account);

} // namespace Platform
