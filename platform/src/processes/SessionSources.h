#pragma once
// Where the runtime's session answers come from: logind over the system
// D-Bus, or the session table under the runtime folder. Both give the same
// records, which the session entries and the session watcher share.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/SystemBus.h"
#include "win32/Sessions.h"

namespace Platform::Sessions {

// One listed session other than session 0.
struct SessionRecord {
    DWORD id = 0;
    std::string display; // the session's X display (":0"); empty when not known
    // The session's desktop environment, for the programs started in it;
    // each empty when not known.
    std::string busAddress;     // its session D-Bus
    std::string xauthority;     // the X authority file
    std::string waylandDisplay; // the Wayland socket's name
    uint32_t leader = 0;        // logind's session leader; 0 for the table
    uint64_t created = 0;       // when logind made it, in µs of CLOCK_MONOTONIC; 0 when not known
    WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
    std::wstring user;
    std::wstring station;
    bool remote = false;
    bool console = false;
    bool locked = false;
    std::string objectPath; // logind's object of the session; empty for the table
};

// The longest user, display or station name taken from logind or the table,
// in bytes of UTF-8; a longer one leaves its session out.
inline constexpr size_t kMaxNameBytes = 256;

inline constexpr std::wstring_view kLogPrefix = L"Tessaril sessions: ";

// The id of a session name: decimal is that number, "cN" is 0x40000000 + N.
// False for any other name.
bool idFromName(std::string_view name, DWORD& id) noexcept;
// The name of a session id as XDG_SESSION_ID spells it: "cN" from
// 0x40000000 + N up, else the decimal number.
std::string nameFromId(DWORD id);

// A name fit to hand out: at most kMaxNameBytes, no control characters.
bool acceptableName(std::string_view name) noexcept;

using SystemBus::Bus;

// How long one question to logind may wait for its answers (a listing with
// each session's properties is one): a logind that has not answered by then
// fails the question as one that is not there would (docs/sessions.md).
inline constexpr uint32_t kLogindAnswerMs = 5000;

// A new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) when
// logind's name has an owner on it, for the watcher whose `run` makes it (and
// may end it meanwhile) to keep; null otherwise, which means the table
// answers.
Bus logindBus(Watchers::Run& run) noexcept;
// The same for a one-off question: the calling thread's connection
// (dbus/BusCalls.h), borrowed until the thread's next question.
sd_bus* logindThreadBus() noexcept;

// The raw properties of one logind session, as far as they decide its record.
struct LogindProperties {
    std::string id;
    std::string name;
    std::string sessionClass;
    std::string state;
    std::string seat;
    std::string display;
    bool remote = false;
    bool locked = false;
    uint32_t leader = 0;
    uint64_t created = 0;
};

// logind's answers, read from their messages (sd-bus's codes, negative when
// a message is not of the shape expected):
// - a session's GetAll (a{sv}), a property of an unexpected type skipped;
int readLogindProperties(sd_bus_message* m, LogindProperties& p);
// - ListSessions' a(susso), each session's object path appended to `paths`;
int readLogindSessionPaths(sd_bus_message* m, std::vector<std::string>& paths);
// - a seat's ActiveSession (so): `id` is that session's, left as it was for
//   a name that is no session number.
int readActiveSession(sd_bus_message* m, DWORD& id);
// The record of the session at `path` for its properties; false when it is
// not listed (with one log line when its properties are unfit).
bool recordFromLogind(const std::string& path, const LogindProperties& p, SessionRecord& record);

// The listed logind sessions ordered by id, each with its object path. An error code (with one log
// line) when logind does not answer, ERROR_TIMEOUT when not within kLogindAnswerMs.
DWORD logindSessions(sd_bus* bus, std::vector<SessionRecord>& sessions);
// The record of one session object; false (nothing logged) when it is gone
// or not listed.
bool logindSession(sd_bus* bus, const char* path, SessionRecord& record);
// seat0's active session, WTS_NO_ACTIVE_SESSION when none.
DWORD logindActiveConsole(sd_bus* bus, DWORD& id);

// The table's folder, <runtime>/sessions.
std::string tableFolder();
// The table's valid entries ordered by id. A missing folder is an empty
// table; a folder or file that is not the root owner's, or that others may
// write, and an entry that does not parse are left out with one log line.
void tableSessions(std::vector<SessionRecord>& sessions);
// Reads the text of the table's entry `name`, the session `id`, into
// `record`; false (with one log line) when it does not count, `record` then
// in any state.
bool parseTableEntry(std::string_view text, const std::string& name, DWORD id, SessionRecord& record);

// Fills what `record` does not know of its desktop environment (display,
// bus, X authority, Wayland) from its leader's environment, which only the
// administrator or the user may read; nothing when it cannot be read, or
// when the process of the leader's number started after the session was
// made (the leader ended and a later process took its number).
void fillFromLeader(SessionRecord& record);

// The sessions other than 0 from the source that answers now: logind when
// its name has an owner, else the table. An error code only from logind.
DWORD currentSessions(std::vector<SessionRecord>& sessions);

} // namespace Platform::Sessions
