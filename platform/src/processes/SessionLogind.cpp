// logind over the system D-Bus. Every answer comes from the bus, never from
// logind's files under /run, so a private bus with a stand-in logind serves
// the tests exactly as the real one serves a machine.
//
// A session is listed by its class: "user" by its state (active is
// WTSActive, online WTSDisconnected, closing WTSDown; a session still opening
// waits for its next state), "greeter" and "lock-screen" as WTSConnected
// without a user, as a logon screen is; background and manager sessions are
// not user sessions and are not listed.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "dbus/BusCalls.h"
#include "kernel/PlatformLog.h"
#include "processes/SessionSources.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace Platform::Sessions {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

using SystemBus::Error;
using SystemBus::Message;

// Reads a variant holding a string into out; a null value becomes empty, and out is left untouched
// when the read fails, so the negative sd-bus code is the only sign of failure.
int readString(sd_bus_message* m, std::string& out) {
    const char* value = nullptr;
    const int r = sd_bus_message_read(m, "v", "s", &value);
    if (r >= 0) {
        out = value != nullptr ? value : "";
    }
    return r;
}

// Same as readString for a boolean variant; sd-bus reads a D-Bus boolean into an int, so any
// nonzero value counts as true.
int readBool(sd_bus_message* m, bool& out) {
    int value = 0;
    const int r = sd_bus_message_read(m, "v", "b", &value);
    if (r >= 0) {
        out = value != 0;
    }
    return r;
}

void logSession(const std::string& path, const std::string& why) {
    Platform::logLine(kLogPrefix, "logind session " + path + " not listed: " + why);
}

// True when the failure means the session object no longer exists, either as an unknown object on
// the bus or as logind's own no-such-session error; callers treat this as a session that ended,
// not a fault.
bool gone(const Error& error) {
    return sd_bus_error_has_name(&error.value, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_error_has_name(&error.value, "org.freedesktop.login1.NoSuchSession");
}

// GetAll of one session; the error code, or -ENOENT when it is gone.
int sessionProperties(sd_bus* bus, const BusCalls::Deadline& deadline, const char* path, LogindProperties& p,
                      Error& error) {
    // All properties of the session interface come in one Properties.GetAll call, and the code
    // from parsing them becomes the result.
    Message reply;
    int r = BusCalls::callMethod(bus, deadline, kLogind, path, "org.freedesktop.DBus.Properties", "GetAll",
                                 error, reply, "s", kSessionInterface);
    if (r < 0) {
        return gone(error) ? -ENOENT : r;
    }
    return readLogindProperties(reply.get(), p);
}

} // namespace

// Connects within the connect deadline, and only while logind owns its bus name.
Bus logindBus(Watchers::Run& run) noexcept {
    return SystemBus::connectIfOwned(kLogind, BusCalls::Deadline::after(SystemBus::kConnectMs), &run);
}

// Per-thread system bus, returned only while logind owns its name, with the answer timeout as its
// connect deadline.
sd_bus* logindThreadBus() noexcept {
    return BusCalls::threadBusIfOwned(BusCalls::Which::System, kLogind,
                                      BusCalls::Deadline::after(kLogindAnswerMs));
}

DWORD logindSessions(sd_bus* bus, std::vector<SessionRecord>& sessions) {
    sessions.clear();
    // One deadline covers the listing and every per-session GetAll, so a slow logind bounds the
    // whole call rather than each request.
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kLogindAnswerMs);
    Error error;
    Message reply;
    int r = BusCalls::callMethod(bus, deadline, kLogind, kManagerPath, kManager, "ListSessions", error, reply,
                                 "");
    sd_bus_message* raw = reply.get();
    if (r < 0) {
        Platform::logLine(kLogPrefix, "logind ListSessions failed: " + error.text(r));
        // sd-bus codes are negative errno values, so -r is the errno mapped to a Win32 code.
        return PlatformErrnoToWin32(-r);
    }
    // One record per id: the map keeps the listing free of doubles and in id order.
    std::map<DWORD, SessionRecord> byId;
    std::vector<std::string> paths;
    if ((r = readLogindSessionPaths(raw, paths)) < 0) {
        Platform::logLine(kLogPrefix, "logind ListSessions answered an unreadable list: " + error.text(r));
        return ERROR_INVALID_DATA;
    }
    // A session that is gone at GetAll is skipped, but any other failure ends the whole listing
    // with sessions left empty, since records move into it only at the end.
    for (const std::string& path : paths) {
        LogindProperties p;
        Error propertyError;
        r = sessionProperties(bus, deadline, path.c_str(), p, propertyError);
        if (r == -ENOENT) {
            continue; // ended since the listing
        }
        if (r < 0) {
            Platform::logLine(kLogPrefix,
                              "logind session " + path + " properties unreadable: " + propertyError.text(r));
            return PlatformErrnoToWin32(-r);
        }
        SessionRecord record;
        // Records of unlisted classes or states, or with unusable ids or names, are dropped here;
        // emplace keeps the first record when two paths report the same id.
        if (recordFromLogind(path, p, record)) {
            byId.emplace(record.id, std::move(record));
        }
    }
    for (auto& [id, record] : byId) {
        sessions.push_back(std::move(record));
    }
    return ERROR_SUCCESS;
}

// Lookup of one session by object path: false when it is gone, its properties are unreadable, or
// it is not listed; record is meaningful only on true.
bool logindSession(sd_bus* bus, const char* path, SessionRecord& record) {
    LogindProperties p;
    Error error;
    return sessionProperties(bus, BusCalls::Deadline::after(kLogindAnswerMs), path, p, error) >= 0 &&
           recordFromLogind(path, p, record);
}

DWORD logindActiveConsole(sd_bus* bus, DWORD& id) {
    // Starts as no active session, so a machine without seat0, or a seat with no active session,
    // returns success with this value.
    id = WTS_NO_ACTIVE_SESSION;
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kLogindAnswerMs);
    Error error;
    Message seatReply;
    // The console is taken to be seat0: GetSeat gives its object path, then the seat's
    // ActiveSession property names the session.
    int r = BusCalls::callMethod(bus, deadline, kLogind, kManagerPath, kManager, "GetSeat", error, seatReply,
                                 "s", "seat0");
    sd_bus_message* raw = seatReply.get();
    if (r < 0) {
        // No seat0 (a server without a console) has no active console session.
        return sd_bus_error_has_name(&error.value, "org.freedesktop.login1.NoSuchSeat")
                   ? ERROR_SUCCESS
                   : PlatformErrnoToWin32(-r);
    }
    const char* seatPath = nullptr;
    if ((r = sd_bus_message_read(raw, "o", &seatPath)) < 0) {
        return ERROR_INVALID_DATA;
    }
    Error propertyError;
    Message activeReply;
    r = BusCalls::getProperty(bus, deadline, kLogind, seatPath, "org.freedesktop.login1.Seat",
                              "ActiveSession", "(so)", propertyError, activeReply);
    sd_bus_message* active = activeReply.get();
    if (r < 0) {
        return PlatformErrnoToWin32(-r);
    }
    // readActiveSession leaves id unchanged unless the name is a nonzero number, so a seat with an
    // empty session name keeps WTS_NO_ACTIVE_SESSION.
    return readActiveSession(active, id) < 0 ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

// Walks the a{sv} dictionary of a GetAll reply, copying only known keys whose variant type
// matches; a known key with another type, like any unknown key, is skipped and p keeps its prior
// value.
int readLogindProperties(sd_bus_message* m, LogindProperties& p) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    // Entering returns 0 once the array has no more entries, which ends the loop with r at 0; a
    // negative value is returned after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) {
            return r;
        }
        const char* contents = nullptr;
        // Peeking yields the variant's contents signature, such as "s" or "(so)", so each value is
        // matched on both name and type before it is read.
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) {
            return r;
        }
        const std::string_view name(key);
        const std::string_view type(contents != nullptr ? contents : "");
        if (type == "s" &&
            (name == "Id" || name == "Name" || name == "Class" || name == "State" || name == "Display")) {
            std::string& target = name == "Id"      ? p.id
                                  : name == "Name"  ? p.name
                                  : name == "Class" ? p.sessionClass
                                  : name == "State" ? p.state
                                                    : p.display;
            r = readString(m, target);
        } else if (type == "u" && name == "Leader") {
            r = sd_bus_message_read(m, "v", "u", &p.leader);
        } else if (type == "t" && name == "TimestampMonotonic") {
            r = sd_bus_message_read(m, "v", "t", &p.created);
        } else if (type == "b" && (name == "Remote" || name == "LockedHint")) {
            r = readBool(m, name == "Remote" ? p.remote : p.locked);
        } else if (type == "(so)" && name == "Seat") {
            const char* seat = nullptr;
            const char* path = nullptr;
            // Seat is a struct of name and object path; only the name is kept, which
            // record.console compares with seat0.
            r = sd_bus_message_read(m, "v", "(so)", &seat, &path);
            if (r >= 0) {
                p.seat = seat != nullptr ? seat : "";
            }
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0) {
            return r;
        }
        // Each dict entry must be left before the next one is entered, or the next read would
        // start inside the finished entry.
        if ((r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// States other than active, online and closing, such as opening, and classes other than user,
// greeter and lock-screen return false without a log line; bad ids and names are logged.
bool recordFromLogind(const std::string& path, const LogindProperties& p, SessionRecord& record) {
    WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
    bool withUser = true;
    if (p.sessionClass == "user") {
        if (p.state == "active") {
            state = WTSActive;
        } else if (p.state == "online") {
            state = WTSDisconnected;
        } else if (p.state == "closing") {
            state = WTSDown;
        } else {
            return false;
        }
    } else if (p.sessionClass == "greeter" || p.sessionClass == "lock-screen") {
        state = WTSConnected;
        withUser = false;
    } else {
        return false;
    }
    DWORD id = 0;
    // The Id property is a string; it must pass idFromName and must not be zero.
    if (!idFromName(p.id, id) || id == 0) {
        logSession(path, "its id is not a session number");
        return false;
    }
    // Display is checked even for greeter and lock-screen sessions, whose user name is then not
    // copied.
    if (!acceptableName(p.name) || !acceptableName(p.display)) {
        logSession(path, "a user or display name that is too long or holds control characters");
        return false;
    }
    // record is reset only after every check passes, so on false it keeps what the caller had.
    record = SessionRecord{};
    record.id = id;
    record.state = state;
    if (withUser) {
        record.user = Platform::fromUtf8(p.name);
    }
    record.remote = p.remote;
    record.console = p.seat == "seat0";
    record.locked = p.locked;
    // A console session gets the station name "Console"; any other takes its display name, which
    // may be empty.
    record.station = record.console ? L"Console" : Platform::fromUtf8(p.display);
    record.display = p.display;
    record.leader = p.leader;
    record.created = p.created;
    record.objectPath = path;
    return true;
}

int readLogindSessionPaths(sd_bus_message* m, std::vector<std::string>& paths) {
    // ListSessions answers an array of (id, uid, user, seat, path) structs; only the object path
    // is kept, since GetAll fetches the rest again.
    int r = sd_bus_message_enter_container(m, 'a', "(susso)");
    if (r < 0) {
        return r;
    }
    const char* id = nullptr;
    uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    // Reading a struct returns 0 at the end of the array; paths are appended to whatever the
    // vector already holds.
    while ((r = sd_bus_message_read(m, "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
        paths.emplace_back(path);
    }
    return r;
}

// Reads the (so) ActiveSession value; id changes only when the name parses to a nonzero number,
// and the read's own code is returned either way.
int readActiveSession(sd_bus_message* m, DWORD& id) {
    const char* name = nullptr;
    const char* path = nullptr;
    const int r = sd_bus_message_read(m, "(so)", &name, &path);
    if (r < 0) {
        return r;
    }
    DWORD value = 0;
    if (name != nullptr && idFromName(name, value) && value != 0) {
        id = value;
    }
    return r;
}

} // namespace Platform::Sessions
