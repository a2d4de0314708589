// Session ids. logind names sessions with text: a decimal id (the audit
// session of a login) becomes that number, and "cN" (sessions logind made
// itself, such as greeters) becomes 0x40000000 + N, above any audit id in
// practice. Any other name (or none) is session 0, the services session.
// Outside logind's sessions a process's session is the XDG_SESSION_ID of its
// environment, but only where that session (logind's or the table's) is of
// the process's own user: what a process says of itself must not put it in
// another user's session. Otherwise it is 0. A table session's file is named
// as XDG_SESSION_ID spells it, so a process started into it maps back to it.
//
// Which source answers is decided per call, not once: logind when its bus
// name has an owner, else the table. A service started before logind, or a
// machine whose logind stops, then answers from what is there now.
#include "win32/Sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "processes/SessionSources.h"
#include "kernel/SysCalls.h"
#include "processes/Tokens.h"
#include "trust/ProcessImage.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace Platform::Sessions {

bool idFromName(std::string_view name, DWORD& id) noexcept {
    constexpr DWORD kLogindSessionBase = 0x40000000u;
    const bool own = !name.empty() && name[0] == 'c';
    const std::string_view digits = own ? name.substr(1) : name;
    if (digits.empty()) {
        return false;
    }
    std::optional<DWORD> value = Platform::parseNumber<DWORD>(digits);
    if (!value) {
        return false;
    }
    if (own) {
        if (*value >= kLogindSessionBase) {
            return false;
        }
        *value += kLogindSessionBase;
    }
    id = *value;
    return true;
}

std::string nameFromId(DWORD id) {
    constexpr DWORD kLogindSessionBase = 0x40000000u;
    return id >= kLogindSessionBase ? "c" + std::to_string(id - kLogindSessionBase) : std::to_string(id);
}

bool acceptableName(std::string_view name) noexcept {
    if (name.size() > kMaxNameBytes) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

// The sessions other than 0, from the source that answers now.
DWORD currentSessions(std::vector<SessionRecord>& sessions) {
    if (sd_bus* bus = logindThreadBus()) {
        return logindSessions(bus, sessions);
    }
    tableSessions(sessions);
    return ERROR_SUCCESS;
}

namespace {

// Whether the process of `folder` (its /proc/<pid>) started no later than
// `created`, in µs of CLOCK_MONOTONIC. Its start is counted on the boot clock,
// which also runs while the machine sleeps: less all the sleep until now, it
// is never later than its start on the monotonic clock, so the leader that
// made the session always passes.
bool startedBy(int folder, uint64_t created) {
    Fd fd(::openat(folder, "stat", O_RDONLY | O_CLOEXEC));
    std::string stat;
    if (!fd || !SysCalls::readAll(fd.get(), stat)) {
        return false;
    }
    // The command (field 2) may hold anything but ends at the last ')'; each
    // field after it follows a space, the start being field 22.
    size_t at = stat.rfind(')');
    for (int field = 3; field <= 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at + 1);
    }
    if (at == std::string::npos) {
        return false;
    }
    const size_t end = stat.find(' ', at + 1);
    const std::optional<uint64_t> ticks = Platform::parseNumber<uint64_t>(
        std::string_view(stat).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    timespec monotonic{};
    timespec boot{};
    if (!ticks || perSecond <= 0 || ::clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return false;
    }
    const auto usec = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
    };
    const uint64_t asleep = usec(boot) > usec(monotonic) ? usec(boot) - usec(monotonic) : 0;
    const uint64_t started = *ticks * 1000000u / static_cast<uint64_t>(perSecond);
    return started <= asleep || started - asleep <= created;
}

} // namespace

void fillFromLeader(SessionRecord& record) {
    if (record.leader == 0) {
        return;
    }
    // Both files through the one folder: they are of the same process.
    const std::string path = "/proc/" + std::to_string(record.leader);
    const Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || (record.created != 0 && !startedBy(folder.get(), record.created))) {
        return;
    }
    Fd fd(::openat(folder.get(), "environ", O_RDONLY | O_CLOEXEC));
    std::string content;
    if (!fd || !SysCalls::readAll(fd.get(), content)) {
        return;
    }
    struct Wanted {
        std::string_view prefix;
        std::string& target;
    };
    const Wanted wanted[] = {{"DISPLAY=", record.display},
                             {"DBUS_SESSION_BUS_ADDRESS=", record.busAddress},
                             {"XAUTHORITY=", record.xauthority},
                             {"WAYLAND_DISPLAY=", record.waylandDisplay}};
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\0', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string_view entry(content.data() + start, end - start);
        start = end + 1;
        for (const Wanted& w : wanted) {
            if (entry.substr(0, w.prefix.size()) == w.prefix && w.target.empty()) {
                const std::string_view value = entry.substr(w.prefix.size());
                // The user's own values, handed to the user's programs; an
                // unfit one is left out like an unfit name.
                if (acceptableName(value)) {
                    w.target.assign(value);
                }
            }
        }
    }
}

} // namespace Platform::Sessions

namespace {

using Platform::Sessions::SessionRecord;

// The id of a session name; 0 when the name has no number.
DWORD sessionIdFromName(const char* name) noexcept {
    DWORD value = 0;
    return name != nullptr && Platform::Sessions::idFromName(name, value) ? value : 0;
}

// XDG_SESSION_ID from another process's environment; empty when it is not
// there or cannot be read (another user's process).
std::string environmentSession(DWORD pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const Platform::Fd file(
        Platform::SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file) {
        return {};
    }
    std::string environ;
    (void)Platform::SysCalls::readAll(file.get(), environ); // what was read before a failure counts
    static const char kName[] = "XDG_SESSION_ID=";
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos) {
            end = environ.size();
        }
        if (environ.compare(start, sizeof kName - 1, kName) == 0) {
            return environ.substr(start + sizeof kName - 1, end - start - (sizeof kName - 1));
        }
        start = end + 1;
    }
    return {};
}

const SessionRecord* findSession(const std::vector<SessionRecord>& sessions, DWORD id) {
    for (const SessionRecord& session : sessions) {
        if (session.id == id) {
            return &session;
        }
    }
    return nullptr;
}

// The effective user of process `pid` (this process: 0 in `pid`), from its
// status: its /proc folder belongs to root once it is not dumpable.
std::optional<uid_t> processUser(DWORD pid) {
    if (pid == 0) {
        return ::geteuid();
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const Platform::Fd file(
        Platform::SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    std::string status;
    if (!file || !Platform::SysCalls::readAll(file.get(), status)) {
        return std::nullopt;
    }
    return Platform::statusNumber(status, "Uid", 1); // real, effective, ...
}

// The session that XDG_SESSION_ID `name` names for a process of `pid` (0:
// this process): its id when that session is of the process's user, else 0.
DWORD claimedSession(const char* name, DWORD pid) {
    const DWORD id = sessionIdFromName(name);
    if (id == 0) {
        return 0;
    }
    std::vector<SessionRecord> sessions;
    if (Platform::Sessions::currentSessions(sessions) != ERROR_SUCCESS) {
        return 0;
    }
    const SessionRecord* found = findSession(sessions, id);
    const std::optional<uid_t> user = processUser(pid);
    Platform::Account account;
    if (found == nullptr || found->user.empty() || !user ||
        !Platform::lookUpAccount(Platform::toUtf8(found->user), 0, account) || account.uid != *user) {
        return 0;
    }
    return id;
}

} // namespace

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) noexcept {
    if (sessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool self = processId == GetCurrentProcessId();
    try {
        if (!self) {
            const std::string dir = "/proc/" + std::to_string(processId);
            struct stat st {};
            if (processId == 0 || ::stat(dir.c_str(), &st) != 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
        char* name = nullptr;
        if (::sd_pid_get_session(static_cast<pid_t>(processId), &name) >= 0 && name != nullptr) {
            *sessionId = sessionIdFromName(name);
            std::free(name);
            return TRUE;
        }
        if (self) {
            *sessionId = claimedSession(std::getenv("XDG_SESSION_ID"), 0);
        } else {
            const std::string value = environmentSession(processId);
            *sessionId = claimedSession(value.c_str(), processId);
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

DWORD WTSGetActiveConsoleSessionId(void) noexcept {
    return Platform::SysCalls::guarded(WTS_NO_ACTIVE_SESSION, [] {
        DWORD id = WTS_NO_ACTIVE_SESSION;
        if (sd_bus* bus = Platform::Sessions::logindThreadBus()) {
            (void)Platform::Sessions::logindActiveConsole(bus, id);
            return id;
        }
        std::vector<SessionRecord> sessions;
        Platform::Sessions::tableSessions(sessions);
        for (const SessionRecord& session : sessions) {
            if (session.console && session.state == WTSActive) {
                return session.id;
            }
        }
        return id;
    });
}

BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) noexcept {
    if (token == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (::geteuid() != static_cast<uid_t>(PlatformRootOwner())) {
        return Platform::failWith(ERROR_PRIVILEGE_NOT_HELD, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (sessionId == 0) {
            return Platform::failWith(ERROR_NO_TOKEN, FALSE); // the services' session has no user
        }
        std::vector<SessionRecord> sessions;
        const DWORD result = Platform::Sessions::currentSessions(sessions);
        if (result != ERROR_SUCCESS) {
            return Platform::failWith(result, FALSE);
        }
        const SessionRecord* found = findSession(sessions, sessionId);
        if (found == nullptr) {
            return Platform::failWith(ERROR_FILE_NOT_FOUND, FALSE);
        }
        if (found->user.empty()) {
            return Platform::failWith(ERROR_NO_TOKEN, FALSE);
        }
        auto object = std::make_shared<Platform::TokenObject>();
        if (!Platform::lookUpAccount(Platform::toUtf8(found->user), 0, object->account)) {
            Platform::logLine(Platform::Sessions::kLogPrefix, L"session " + std::to_wstring(sessionId) +
                                                                  L": no account for user \"" + found->user +
                                                                  L"\"");
            return FALSE;
        }
        SessionRecord record = *found;
        fillFromLeader(record);
        object->sessionId = sessionId;
        object->display = record.display;
        object->busAddress = record.busAddress;
        object->xauthority = record.xauthority;
        object->waylandDisplay = record.waylandDisplay;
        HANDLE handle = Platform::HandleTable::insert(std::move(object));
        if (handle == nullptr) {
            return FALSE;
        }
        *token = handle;
        return TRUE;
    });
}

HANDLE WTSOpenServerW(LPWSTR) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

namespace {

// Session 0 heads every list: the services' session, never with a user.
SessionRecord servicesSession() {
    SessionRecord record;
    record.id = 0;
    record.state = WTSDisconnected;
    record.station = L"Services";
    return record;
}

DWORD listAll(std::vector<SessionRecord>& sessions) {
    std::vector<SessionRecord> others;
    const DWORD result = Platform::Sessions::currentSessions(others);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    sessions.clear();
    sessions.reserve(others.size() + 1);
    sessions.push_back(servicesSession());
    for (SessionRecord& record : others) {
        sessions.push_back(std::move(record));
    }
    return ERROR_SUCCESS;
}

bool localServer(HANDLE server) noexcept {
    return server == WTS_CURRENT_SERVER_HANDLE;
}

} // namespace

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessionInfo,
                           DWORD* count) noexcept {
    if (!localServer(server) || reserved != 0 || version != 1 || sessionInfo == nullptr || count == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::vector<SessionRecord> sessions;
        const DWORD result = listAll(sessions);
        if (result != ERROR_SUCCESS) {
            return Platform::failWith(result, FALSE);
        }
        // One block: the array, then every station name behind it, so one
        // WTSFreeMemory releases all.
        size_t bytes = sessions.size() * sizeof(WTS_SESSION_INFOW);
        for (const SessionRecord& session : sessions) {
            bytes += (session.station.size() + 1) * sizeof(wchar_t);
        }
        auto* block = static_cast<unsigned char*>(std::malloc(bytes));
        if (block == nullptr) {
            return Platform::failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        auto* entries = reinterpret_cast<WTS_SESSION_INFOW*>(block);
        auto* text = reinterpret_cast<wchar_t*>(block + sessions.size() * sizeof(WTS_SESSION_INFOW));
        for (size_t i = 0; i < sessions.size(); ++i) {
            const SessionRecord& session = sessions[i];
            entries[i].SessionId = session.id;
            entries[i].State = session.state;
            entries[i].pWinStationName = text;
            std::memcpy(text, session.station.c_str(), (session.station.size() + 1) * sizeof(wchar_t));
            text += session.station.size() + 1;
        }
        *sessionInfo = entries;
        *count = static_cast<DWORD>(sessions.size());
        return TRUE;
    });
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned) noexcept {
    if (!localServer(server) || buffer == nullptr || bytesReturned == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (infoClass != WTSUserName && infoClass != WTSWinStationName && infoClass != WTSSessionId &&
        infoClass != WTSConnectState) {
        return Platform::failWith(ERROR_NOT_SUPPORTED, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (sessionId == WTS_CURRENT_SESSION && !ProcessIdToSessionId(GetCurrentProcessId(), &sessionId)) {
            return FALSE;
        }
        std::vector<SessionRecord> sessions;
        const DWORD result = listAll(sessions);
        if (result != ERROR_SUCCESS) {
            return Platform::failWith(result, FALSE);
        }
        const SessionRecord* found = findSession(sessions, sessionId);
        if (found == nullptr) {
            return Platform::failWith(ERROR_FILE_NOT_FOUND, FALSE);
        }
        if (infoClass == WTSSessionId || infoClass == WTSConnectState) {
            const DWORD value = infoClass == WTSSessionId ? found->id : static_cast<DWORD>(found->state);
            auto* out = static_cast<DWORD*>(std::malloc(sizeof(DWORD)));
            if (out == nullptr) {
                return Platform::failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
            }
            *out = value;
            *buffer = reinterpret_cast<LPWSTR>(out);
            *bytesReturned = sizeof(DWORD);
            return TRUE;
        }
        const std::wstring& text = infoClass == WTSUserName ? found->user : found->station;
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        auto* out = static_cast<wchar_t*>(std::malloc(bytes));
        if (out == nullptr) {
            return Platform::failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        std::memcpy(out, text.c_str(), bytes);
        *buffer = out;
        *bytesReturned = static_cast<DWORD>(bytes);
        return TRUE;
    });
}

void WTSFreeMemory(PVOID memory) noexcept {
    std::free(memory);
}
