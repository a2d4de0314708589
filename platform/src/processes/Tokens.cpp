// Tokens and privileges. A privilege is a set of capabilities: the calls
// that create a process as another user need CAP_SETUID and CAP_SETGID
// (SeTcbPrivilege, SeAssignPrimaryTokenPrivilege), raising its limits needs
// CAP_SYS_RESOURCE (SeIncreaseQuotaPrivilege). Capabilities cannot be
// switched on per call the way Windows enables a privilege, so enabling one
// checks that the caller holds it effectively; one it lacks is reported as
// Windows reports a privilege a token does not have: TRUE with 1300.
#include "processes/Tokens.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "kernel/SysCalls.h"
#include "win32/Process.h"
#include "win32/Security.h"
#include "win32/Strings.h"
#include "win32/Sessions.h"

namespace Platform {
namespace {

// One entry per supported privilege: its name, the LowPart of its LUID (HighPart is always 0), and
// the capability bits that must all be effective for the privilege to count as held.
struct Privilege {
    const wchar_t* name;
    DWORD luid;
    uint64_t capabilities;
};

// Turns a capability number into its bit in the 64-bit mask that effectiveCapabilities builds, so
// a privilege's mask can be compared with the thread's set.
constexpr uint64_t bit(int capability) {
    return uint64_t{1} << capability;
}

// The LUIDs are Windows' own well-known values.
constexpr Privilege kPrivileges[] = {
    {SE_ASSIGNPRIMARYTOKEN_NAME, 3, bit(CAP_SETUID) | bit(CAP_SETGID)},
    {SE_INCREASE_QUOTA_NAME, 5, bit(CAP_SYS_RESOURCE)},
    {SE_TCB_NAME, 7, bit(CAP_SETUID) | bit(CAP_SETGID)},
};

// Only a LUID whose HighPart is 0 and whose LowPart is in the table matches. Any other LUID gives
// null, which AdjustTokenPrivileges reports as ERROR_NO_SUCH_PRIVILEGE.
const Privilege* privilegeOf(const LUID& luid) noexcept {
    for (const Privilege& p : kPrivileges) {
        if (luid.HighPart == 0 && luid.LowPart == p.luid) {
            return &p;
        }
    }
    return nullptr;
}

// The calling thread's effective capabilities (capabilities are per thread).
uint64_t effectiveCapabilities() noexcept {
    // Version 3 fills two 32-bit data words, and pid 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // When capget fails, the result is the empty set, so no privilege is reported as held.
    if (::syscall(SYS_capget, &header, data) != 0) {
        return 0;
    }
    // Word 0 holds capabilities 0 to 31 and word 1 holds 32 to 63, joined here into one mask.
    return uint64_t{data[0].effective} | (uint64_t{data[1].effective} << 32);
}

// Every bit must be present. SeTcbPrivilege asks for both CAP_SETUID and CAP_SETGID, so a thread
// with CAP_SETUID alone does not hold it. A token without ownProcess never holds a privilege.
bool held(const TokenObject& token, const Privilege& privilege) noexcept {
    return token.ownProcess && (effectiveCapabilities() & privilege.capabilities) == privilege.capabilities;
}

} // namespace

// With an empty name the entry is found by uid; otherwise it is found by name and uid is ignored.
// On failure, account is left untouched and the last error is ERROR_NONE_MAPPED.
bool lookUpAccount(const std::string& name, uid_t uid, Account& account) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it has no limit, so 16384 bytes are used instead.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int r = name.empty() ? ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)
                                   : ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles, 16384, 32768 and so on, while it is still below 1 MiB. Any
        // other error, or a missing entry, leaves found null.
        if (r == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (found == nullptr) {
        SetLastError(ERROR_NONE_MAPPED);
        return false;
    }
    Account result;
    result.uid = entry.pw_uid;
    result.gid = entry.pw_gid;
    result.name = entry.pw_name;
    result.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    // An empty shell field is treated as no shell and falls back to /bin/sh.
    result.shell = entry.pw_shell != nullptr && *entry.pw_shell != '\0' ? entry.pw_shell : "/bin/sh";
    int count = 32;
    for (;;) {
        result.groups.resize(static_cast<size_t>(count));
        int asked = count;
        // When the array is too small, getgrouplist returns -1 and writes the count it needs into
        // asked, which sizes the next try.
        if (::getgrouplist(result.name.c_str(), result.gid, result.groups.data(), &asked) >= 0) {
            result.groups.resize(static_cast<size_t>(asked));
            break;
        }
        if (asked <= count) { // no growth asked for: give up on the extra groups
            result.groups.assign(1, result.gid);
            break;
        }
        count = asked;
    }
    // The caller's account is replaced only once every field has been filled.
    account = std::move(result);
    return true;
}

} // namespace Platform

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) noexcept {
    (void)desiredAccess; // what a token allows is decided by the caller's own credentials
    if (token == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (process != PLATFORM_CURRENT_PROCESS_HANDLE) {
        // Only the caller's own token is offered: another process's
        // capabilities are not the caller's to use.
        const bool isProcess = Platform::HandleTable::lookupAs<Platform::ProcessObject>(process) != nullptr;
        return Platform::failWith(isProcess ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        auto object = std::make_shared<Platform::TokenObject>();
        // This looks up the effective user, not the real one, since the effective uid is what
        // governs the caller's access.
        if (!Platform::lookUpAccount({}, ::geteuid(), object->account)) {
            // A user id without a database entry (a container's) still
            // runs this process: its token is its ids alone.
            object->account = Platform::Account{};
            object->account.uid = ::geteuid();
            object->account.name = std::to_string(::geteuid());
            object->account.home = "/";
            object->account.shell = "/bin/sh";
        }
        // The caller's groups are what it runs with, whatever the database says.
        const int count = ::getgroups(0, nullptr);
        // getgroups with 0 returns the count. The second call's own result then sizes the list,
        // and on error the list is emptied.
        if (count >= 0) {
            object->account.groups.resize(static_cast<size_t>(count));
            const int got = ::getgroups(count, object->account.groups.data());
            object->account.groups.resize(got >= 0 ? static_cast<size_t>(got) : 0);
        }
        // The primary group is the effective gid, overriding the one from the database.
        object->account.gid = ::getegid();
        object->ownProcess = true;
        DWORD session = 0;
        // If the session cannot be found, the token keeps its default sessionId.
        if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
            object->sessionId = session;
        }
        HANDLE handle = Platform::HandleTable::insert(std::move(object));
        if (handle == nullptr) {
            return FALSE;
        }
        *token = handle;
        return TRUE;
    });
}

// Only the local system is accepted, given as null or an empty string. The name is matched
// case-insensitively against the table, and the LUID gets the table's LowPart with HighPart 0.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) noexcept {
    if (name == nullptr || luid == nullptr || (systemName != nullptr && *systemName != L'\0')) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    for (const Platform::Privilege& p : Platform::kPrivileges) {
        if (::wcscasecmp(p.name, name) == 0) {
            *luid = LUID{p.luid, 0};
            return TRUE;
        }
    }
    return Platform::failWith(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength) noexcept {
    auto object = Platform::HandleTable::lookupAs<Platform::TokenObject>(token);
    if (!object) {
        return FALSE;
    }
    if (disableAllPrivileges) {
        // Nothing is switched on per call, so there is nothing to switch off.
        if (returnLength != nullptr) {
            *returnLength = 0;
        }
        // Setting ERROR_SUCCESS clears any stale last error, so a caller that checks GetLastError
        // after TRUE reads 0.
        return Platform::failWith(ERROR_SUCCESS, TRUE);
    }
    if (newState == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    const PLUID_AND_ATTRIBUTES entries = newState->Privileges;
    const DWORD count = newState->PrivilegeCount;
    // Every LUID is checked before anything is written, so an unknown one leaves previousState and
    // returnLength untouched.
    for (DWORD i = 0; i < count; ++i) {
        if (Platform::privilegeOf(entries[i].Luid) == nullptr) {
            return Platform::failWith(ERROR_NO_SUCH_PRIVILEGE, FALSE);
        }
    }
    if (previousState != nullptr) {
        // TOKEN_PRIVILEGES already holds one entry. With count 3 the size needed is the struct
        // plus 2 extra LUID_AND_ATTRIBUTES entries, and with count 0 it is the struct alone.
        const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) +
                                                (count > 0 ? count - 1 : 0) * sizeof(LUID_AND_ATTRIBUTES));
        if (returnLength != nullptr) {
            *returnLength = needed;
        }
        if (bufferLength < needed) {
            return Platform::failWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
        }
        previousState->PrivilegeCount = count;
        for (DWORD i = 0; i < count; ++i) {
            // The previous state reports a privilege as enabled exactly when it is held now,
            // because nothing is ever switched.
            const bool on = Platform::held(*object, *Platform::privilegeOf(entries[i].Luid));
            previousState->Privileges[i] = {entries[i].Luid, on ? SE_PRIVILEGE_ENABLED : 0u};
        }
    }
    DWORD result = ERROR_SUCCESS;
    // Nothing is changed here. Disable requests pass without effect, and only an enable request
    // for a privilege that is not held turns the result into ERROR_NOT_ALL_ASSIGNED while the call
    // still returns TRUE.
    for (DWORD i = 0; i < count; ++i) {
        const bool enabling = (entries[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
        if (enabling && !Platform::held(*object, *Platform::privilegeOf(entries[i].Luid))) {
            result = ERROR_NOT_ALL_ASSIGNED;
        }
    }
    return Platform::failWith(result, TRUE);
}

// A user name resolves through lookUpAccount. A group name resolves through getgrnam_r, whose
// buffer grows the same way as in lookUpAccount.
BOOL PlatformLookupAccountId(LPCWSTR name, BOOL group, PDWORD id) noexcept {
    if (name == nullptr || *name == L'\0' || id == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        const std::string native = Platform::toUtf8(name);
        if (!group) {
            Platform::Account account;
            if (!Platform::lookUpAccount(native, 0, account)) {
                return FALSE;
            }
            *id = account.uid;
            return Platform::failWith(ERROR_SUCCESS, TRUE);
        }
        long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        ::group entry{};
        ::group* found = nullptr;
        for (;;) {
            const int r = ::getgrnam_r(native.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (r == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            break;
        }
        if (found == nullptr) {
            return Platform::failWith(ERROR_NONE_MAPPED, FALSE);
        }
        *id = found->gr_gid;
        return Platform::failWith(ERROR_SUCCESS, TRUE);
    });
}

// count is the room on entry and the total on return, so a null groups with count 0 asks only for
// the size.
BOOL PlatformGetUserGroups(DWORD uid, PDWORD groups, PDWORD count) noexcept {
    if (count == nullptr || (groups == nullptr && *count != 0)) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        Platform::Account account;
        if (!Platform::lookUpAccount({}, static_cast<uid_t>(uid), account)) {
            return FALSE;
        }
        // The primary group leads, once, whatever order the database gave.
        std::vector<DWORD> all{account.gid};
        for (const gid_t gid : account.groups) {
            if (gid != account.gid) {
                all.push_back(gid);
            }
        }
        // With room 2 and three groups, count becomes 3, nothing is copied and the call fails with
        // ERROR_MORE_DATA.
        const DWORD room = *count;
        *count = static_cast<DWORD>(all.size());
        if (room < all.size()) {
            return Platform::failWith(ERROR_MORE_DATA, FALSE);
        }
        std::copy(all.begin(), all.end(), groups);
        return Platform::failWith(ERROR_SUCCESS, TRUE);
    });
}
