// The session table: where logind is absent, whoever opens and closes
// sessions (a PAM hook, a test) keeps one file per session in
// <runtime>/sessions, named by the session's id as XDG_SESSION_ID spells it
// ("3", "c2"). docs/sessions.md gives the format.
//
// Trust: an entry counts only when both the folder and the file belong to
// the root's owner and neither is writable by group or others, so a user
// cannot invent a session or change one. A file is opened without following
// links and checked on the open descriptor, so what is checked is what is
// read.
//
// Consistency: writers write a temporary file and rename it over the entry,
// so a reader sees either the old or the new file whole. Temporary names
// start with "." and are skipped, and a file whose last line has no newline
// is taken as torn (written in place and cut short) and left out. Each
// listing reads the folder once and keeps one record per id, so an entry
// renamed while the folder is read is not listed twice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "processes/SessionSources.h"
#include "kernel/SysCalls.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace Platform::Sessions {
namespace {

// A table file holds six short lines; anything larger is not an entry.
constexpr size_t kMaxFileBytes = 4096;

struct StateName {
    std::string_view name;
    WTS_CONNECTSTATE_CLASS state;
};

constexpr StateName kStateNames[] = {
    {"active", WTSActive},
    {"connected", WTSConnected},
    {"connectquery", WTSConnectQuery},
    {"shadow", WTSShadow},
    {"disconnected", WTSDisconnected},
    {"idle", WTSIdle},
    {"listen", WTSListen},
    {"reset", WTSReset},
    {"down", WTSDown},
    {"init", WTSInit},
};

void logEntry(const std::string& name, const char* why) {
    Platform::logLine(kLogPrefix, "session table entry \"" + name + "\" ignored: " + why);
}

bool trusted(const struct stat& st) noexcept {
    return st.st_uid == PlatformRootOwner() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The one spelling of an id a file may carry, so no two files name one session.
std::string spelling(bool logindOwn, DWORD id) {
    return logindOwn ? "c" + std::to_string(id - 0x40000000u) : std::to_string(id);
}

bool parseFlag(std::string_view value, bool& flag) noexcept {
    if (value == "0" || value == "1") {
        flag = value == "1";
        return true;
    }
    return false;
}

// Reads one entry; false (with its log line) when it does not count.
bool readEntry(int folder, const std::string& name, DWORD id, SessionRecord& record) {
    Platform::Fd fd(Platform::SysCalls::retry(
        [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
    if (!fd) {
        if (errno != ENOENT) { // removed since the folder was read: simply gone
            logEntry(name, std::strerror(errno));
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logEntry(name, "not a regular file");
        return false;
    }
    if (!trusted(st)) {
        logEntry(name, "not owned by the root's owner, or writable by others");
        return false;
    }
    if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        logEntry(name, "too large");
        return false;
    }
    std::string text(kMaxFileBytes + 1, '\0');
    size_t length = 0;
    for (;;) {
        const ssize_t got = Platform::SysCalls::retry(
            [&] { return ::read(fd.get(), text.data() + length, text.size() - length); });
        if (got < 0) {
            logEntry(name, std::strerror(errno));
            return false;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<size_t>(got);
        if (length > kMaxFileBytes) {
            logEntry(name, "too large");
            return false;
        }
    }
    text.resize(length);
    return parseTableEntry(text, name, id, record);
}

} // namespace

bool parseTableEntry(std::string_view text, const std::string& name, DWORD id, SessionRecord& record) {
    if (text.empty() || text.back() != '\n') {
        logEntry(name, "incomplete (its last line has no newline)");
        return false;
    }
    record = SessionRecord{};
    record.id = id;
    bool haveState = false;
    std::string display;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            logEntry(name, "a line without \"=\"");
            return false;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        bool ok = true;
        if (key == "user") {
            ok = acceptableName(value);
            record.user = Platform::fromUtf8(value);
        } else if (key == "display") {
            ok = acceptableName(value);
            display.assign(value);
        } else if (key == "bus" || key == "xauthority" || key == "wayland") {
            ok = acceptableName(value);
            (key == "bus"          ? record.busAddress
             : key == "xauthority" ? record.xauthority
                                   : record.waylandDisplay)
                .assign(value);
        } else if (key == "state") {
            const auto* found = std::find_if(std::begin(kStateNames), std::end(kStateNames),
                                             [&](const StateName& s) { return s.name == value; });
            ok = found != std::end(kStateNames);
            if (ok) {
                record.state = found->state;
                haveState = true;
            }
        } else if (key == "remote") {
            ok = parseFlag(value, record.remote);
        } else if (key == "console") {
            ok = parseFlag(value, record.console);
        } else if (key == "locked") {
            ok = parseFlag(value, record.locked);
        }
        // Other keys are left to newer writers.
        if (!ok) {
            logEntry(name, ("a bad " + std::string(key) + " value").c_str());
            return false;
        }
    }
    if (!haveState) {
        logEntry(name, "no state");
        return false;
    }
    record.station = record.console ? L"Console" : Platform::fromUtf8(display);
    record.display = std::move(display);
    return true;
}

std::string tableFolder() {
    return std::string(PlatformRuntimeFolder()) + "/sessions";
}

void tableSessions(std::vector<SessionRecord>& sessions) {
    sessions.clear();
    const std::string path = tableFolder();
    Platform::Fd folder(Platform::SysCalls::retry(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!folder) {
        if (errno != ENOENT) {
            Platform::logLine(kLogPrefix, "session table " + path + " unreadable: " + std::strerror(errno));
        }
        return;
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || !trusted(st)) {
        Platform::logLine(kLogPrefix, "session table " + path +
                                          " ignored: not owned by the root's owner, or writable by others");
        return;
    }
    // The stream takes its descriptor over; a duplicate keeps ours for openat.
    Platform::Fd listing(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    const Platform::Dir stream = Platform::openDir(listing);
    if (!stream) {
        Platform::logLine(kLogPrefix, "session table " + path + " unreadable: " + std::strerror(errno));
        return;
    }
    DIR* dir = stream.get();
    std::map<DWORD, std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue; // ".", ".." and writers' temporaries
        }
        DWORD id = 0;
        // The spelling follows from the id, so a plain number in logind's own
        // range never stands beside its "c" name; 0xFFFFFFFF means "the
        // current session" to every caller, never a session of its own.
        if (!idFromName(name, id) || id == 0 || id == WTS_CURRENT_SESSION ||
            name != spelling(id >= 0x40000000u, id)) {
            logEntry(name, "not a session id");
            continue;
        }
        names.emplace(id, name);
    }
    for (const auto& [id, name] : names) {
        SessionRecord record;
        if (readEntry(folder.get(), name, id, record)) {
            sessions.push_back(std::move(record));
        }
    }
}

} // namespace Platform::Sessions
