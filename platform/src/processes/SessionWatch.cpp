// The session watcher: one thread per process turns session changes into
// the codes 1 to 8 for the subscribers.
//
// Sources: with logind's name owned when the thread starts, it listens on a
// connection of its own for SessionNew, SessionRemoved and the property
// changes of session objects, and re-reads a changed session to compare its
// Active, Remote and LockedHint with what it last saw. A signal counts only
// when the current owner of logind's name sent it: the matches name logind,
// but a signal addressed to the connection reaches it from any peer. Otherwise it watches
// the table's folder with inotify (the nearest existing folder above it
// while it is missing) and compares a fresh listing with the last after each
// batch of events; the watch is placed before the listing is read, so no
// change falls between them. Only what differs becomes an event, in id
// order: logon or logoff, then connect or disconnect (remote when the
// session is), then lock or unlock. A lost logind connection makes the
// thread choose its source again, from a fresh listing; once logind was its
// source, the table serves while logind is away, and logind's name is
// followed beside it (on a system bus that returns, when it closed), so
// logind is taken up again when it is back.
//
// The thread is a watcher of the runtime (Watchers.h): it starts with the
// first subscription (never when the library loads) and ends with the last,
// sleeps in its run's loop on its sources and its wake-up descriptor with
// nothing on a timer, calls the subscribers on its own thread, and a forked child starts
// without subscriptions. The first subscription returns only once the thread
// holds its first listing, so a change made right after it is a change to
// that listing and is reported.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "dbus/BusCalls.h"
#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "processes/SessionSources.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"

namespace Platform::Sessions {
namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionChanges =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/freedesktop/login1/session'";

struct Change {
    DWORD event;
    DWORD id;
};

// The events that lead from `before` to `after` (either may be absent).
void compare(const SessionRecord* before, const SessionRecord* after, std::vector<Change>& out) {
    if (before == nullptr && after == nullptr) {
        return;
    }
    if (after == nullptr) {
        out.push_back({WTS_SESSION_LOGOFF, before->id});
        return;
    }
    if (before == nullptr) {
        out.push_back({WTS_SESSION_LOGON, after->id});
        return;
    }
    // An id that another user now holds is a new session: reported as one
    // change, its host would go on serving the user who left.
    if (before->user != after->user) {
        out.push_back({WTS_SESSION_LOGOFF, before->id});
        out.push_back({WTS_SESSION_LOGON, after->id});
        return;
    }
    const bool wasActive = before->state == WTSActive;
    const bool isActive = after->state == WTSActive;
    if (wasActive != isActive) {
        const DWORD event = isActive ? (after->remote ? WTS_REMOTE_CONNECT : WTS_CONSOLE_CONNECT)
                                     : (after->remote ? WTS_REMOTE_DISCONNECT : WTS_CONSOLE_DISCONNECT);
        out.push_back({event, after->id});
    }
    if (before->locked != after->locked) {
        out.push_back({after->locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, after->id});
    }
}

// Both listings are ordered by id.
void compareListings(const std::vector<SessionRecord>& before, const std::vector<SessionRecord>& after,
                     std::vector<Change>& out) {
    size_t i = 0;
    size_t j = 0;
    while (i < before.size() || j < after.size()) {
        if (j == after.size() || (i < before.size() && before[i].id < after[j].id)) {
            compare(&before[i++], nullptr, out);
        } else if (i == before.size() || after[j].id < before[i].id) {
            compare(nullptr, &after[j++], out);
        } else {
            compare(&before[i++], &after[j++], out);
        }
    }
}

struct Subscriber {
    PLATFORM_SESSION_CHANGE_CALLBACK callback = nullptr;
    void* context = nullptr;
};

// Lost: logind's name lost its owner or did not answer, or (watching the
// table) it gained one; BusLost: the system bus closed the connection, which
// the run's loop has said in a log line.
enum class Outcome { Stopped, Lost, BusLost, Unavailable };

class Watcher {
public:
    BOOL subscribe(PLATFORM_SESSION_CHANGE_CALLBACK callback, void* context, DWORD* cookie);
    BOOL unsubscribe(DWORD cookie);

private:
    void run(Watchers::Run& run);
    void deliver(Watchers::Run& run, const std::vector<Change>& changes);
    Outcome watchLogind(Watchers::Run& run, sd_bus* bus);
    // Watches the table until the run ends (Stopped) or, with `followLogind`,
    // logind's name has an owner again (Lost).
    Outcome watchTable(Watchers::Run& run, bool followLogind);

    Watchers::Subscribers<Subscriber> m_subscribers{
        {kLogPrefix, "session watcher not started: ", "session watcher ended: out of memory",
         "session watcher"}};
};

Watchers::ProcessInstance<Watcher> g_watcher;

BOOL Watcher::subscribe(PLATFORM_SESSION_CHANGE_CALLBACK callback, void* context, DWORD* cookie) {
    const DWORD result = m_subscribers.subscribe(
        Subscriber{callback, context}, [this](Watchers::Run& run) { this->run(run); }, *cookie);
    return result == ERROR_SUCCESS ? TRUE : Platform::failWith(result, FALSE);
}

BOOL Watcher::unsubscribe(DWORD cookie) {
    if (!m_subscribers.unsubscribe(cookie, [](Subscriber&) {})) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return TRUE;
}

void Watcher::run(Watchers::Run& run) {
    // Once logind was the source, the table serves only until it is back.
    bool hadLogind = false;
    while (!run.stopping()) {
        if (Bus bus = logindBus(run)) {
            hadLogind = true;
            const Outcome outcome = watchLogind(run, bus.get());
            if (outcome == Outcome::Lost) {
                Platform::logLine(kLogPrefix, "session watcher lost its logind connection; choosing again");
                continue;
            }
            if (outcome == Outcome::BusLost) {
                continue;
            }
            if (outcome == Outcome::Stopped) {
                return;
            }
        }
        if (watchTable(run, hadLogind) == Outcome::Stopped) {
            return;
        }
    }
}

void Watcher::deliver(Watchers::Run& run, const std::vector<Change>& changes) {
    m_subscribers.deliver(run, std::span<const Change>(changes),
                          [](Subscriber& subscriber, const Change& change) {
                              subscriber.callback(change.event, change.id, subscriber.context);
                          });
}

// What the logind handlers share while one connection is watched.
struct LogindState {
    sd_bus* bus = nullptr;
    SystemBus::NameOwner logind;
    std::map<std::string, SessionRecord> known; // by object path
    std::vector<Change> pending;
};

int onSessionNew(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* state = static_cast<LogindState*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    if (!state->logind.sent(m) || sd_bus_message_read(m, "so", &id, &path) < 0) {
        return 0;
    }
    SessionRecord record;
    if (state->known.count(path) == 0 && logindSession(state->bus, path, record)) {
        compare(nullptr, &record, state->pending);
        state->known.emplace(path, std::move(record));
    }
    return 0;
}

int onSessionRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* state = static_cast<LogindState*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    if (!state->logind.sent(m) || sd_bus_message_read(m, "so", &id, &path) < 0) {
        return 0;
    }
    const auto found = state->known.find(path);
    if (found != state->known.end()) {
        compare(&found->second, nullptr, state->pending);
        state->known.erase(found);
    }
    return 0;
}

// Whatever changed, the session is read again whole: a change may list the
// new values or only name them as invalidated.
int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* state = static_cast<LogindState*>(userdata);
    const char* path = sd_bus_message_get_path(m);
    if (path == nullptr || !state->logind.sent(m)) {
        return 0;
    }
    SessionRecord record;
    if (!logindSession(state->bus, path, record)) {
        return 0; // gone or no longer listed: its removal reports it
    }
    const auto found = state->known.find(path);
    compare(found == state->known.end() ? nullptr : &found->second, &record, state->pending);
    state->known[path] = std::move(record);
    return 0;
}

Outcome Watcher::watchLogind(Watchers::Run& run, sd_bus* bus) {
    LogindState state;
    state.bus = bus;
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kBusItselfMs);
    int r = BusCalls::matchSignal(bus, nullptr, kLogin1, kLogin1Path, kLogin1Manager, "SessionNew",
                                  &onSessionNew, &state, deadline);
    if (r >= 0) {
        r = BusCalls::matchSignal(bus, nullptr, kLogin1, kLogin1Path, kLogin1Manager, "SessionRemoved",
                                  &onSessionRemoved, &state, deadline);
    }
    if (r >= 0) {
        r = BusCalls::addMatch(bus, nullptr, kSessionChanges, &onPropertiesChanged, &state, deadline);
    }
    if (r >= 0) {
        r = state.logind.follow(bus, kLogin1);
    }
    if (r < 0) {
        Platform::logLine(kLogPrefix, std::string("session watcher cannot listen to logind: ") +
                                          std::strerror(-r) + "; watching the session table");
        return Outcome::Unavailable;
    }
    // The matches are in place before the listing, so nothing is missed.
    std::vector<SessionRecord> sessions;
    if (logindSessions(bus, sessions) != ERROR_SUCCESS) {
        return Outcome::Lost;
    }
    for (SessionRecord& session : sessions) {
        std::string path = session.objectPath;
        state.known.emplace(std::move(path), std::move(session));
    }
    Watchers::Source source(run);
    if (!source.attach(bus, Watchers::BusKind::System)) {
        return Outcome::Unavailable;
    }
    run.markReady();
    for (;;) {
        std::vector<Change> changes;
        changes.swap(state.pending);
        deliver(run, changes);
        if (source.lost()) {
            return Outcome::BusLost;
        }
        const Watchers::Wake wake = run.wait();
        if (wake == Watchers::Wake::Failed) {
            return Outcome::Lost;
        }
        if (wake == Watchers::Wake::Stop) {
            return Outcome::Stopped;
        }
    }
}

// Sets the flag it is given when logind's name gains an owner.
int onLogindArrived(sd_bus_message* m, void* userdata, sd_bus_error*) {
    bool owned = false;
    if (SystemBus::readOwnerChange(m, owned) && owned) {
        *static_cast<bool*>(userdata) = true;
    }
    return 0;
}

Outcome Watcher::watchTable(Watchers::Run& run, bool followLogind) {
    // logind's name is followed on a connection of its own; without a system
    // bus the watcher waits for one to come, and then follows the name on it.
    bool arrived = false;
    Bus bus;
    Watchers::Source busSource(run);
    const auto followName = [&] {
        bus = SystemBus::connect(BusCalls::Deadline::after(SystemBus::kConnectMs), &run);
        if (bus && (SystemBus::matchOwnerChanges(bus.get(), kLogin1, &onLogindArrived, &arrived) < 0 ||
                    !busSource.attach(bus.get(), Watchers::BusKind::System))) {
            bus.reset();
        }
        if (!bus) {
            busSource.awaitBus(Watchers::BusKind::System);
            return false;
        }
        return BusCalls::hasOwner(bus.get(), kLogin1, BusCalls::Deadline::after(SystemBus::kBusItselfMs));
    };
    if (followLogind && followName()) {
        return Outcome::Lost; // it is back since the source was chosen
    }
    Platform::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    Watchers::Source tableSource(run);
    if (!inotify || !tableSource.follow(inotify.get())) {
        if (!inotify) {
            Platform::logLine(kLogPrefix, std::string("session watcher cannot watch the session table: ") +
                                              std::strerror(errno));
        }
        run.markReady();
        run.idle();
        return Outcome::Stopped;
    }
    const std::string folder = tableFolder();
    const std::string root = PlatformRootFolder();
    int wd = -1;
    std::string watched;
    // Watches the folder, or while it is missing the nearest folder above
    // it inside the root, for the change that brings it.
    auto arm = [&] {
        std::string target = folder;
        uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
        int added = -1;
        for (;;) {
            added = ::inotify_add_watch(inotify.get(), target.c_str(), mask);
            if (added >= 0 || target.size() <= root.size() || (errno != ENOENT && errno != ENOTDIR)) {
                break;
            }
            target = Platform::SysCalls::parentOf(target);
            mask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
        }
        if (added < 0 && watched != target) {
            Platform::logLine(kLogPrefix,
                              "session watcher cannot watch " + target + ": " + std::strerror(errno));
        }
        if (wd >= 0 && wd != added) {
            (void)::inotify_rm_watch(inotify.get(), wd);
        }
        wd = added;
        watched = target;
    };
    arm();
    std::vector<SessionRecord> last;
    tableSessions(last);
    run.markReady();
    alignas(inotify_event) char buffer[8 * 1024];
    for (;;) {
        if (followLogind) {
            if (arrived) {
                return Outcome::Lost;
            }
            if (bus && busSource.lost()) {
                bus.reset();
                busSource.awaitBus(Watchers::BusKind::System);
            } else if (!bus && busSource.fired() && followName()) {
                return Outcome::Lost;
            }
        }
        const Watchers::Wake wake = run.wait();
        if (wake == Watchers::Wake::Failed || wake == Watchers::Wake::Stop) {
            return Outcome::Stopped;
        }
        if (!tableSource.fired()) {
            continue;
        }
        // The events only say that something changed; the listing says what.
        while (Platform::SysCalls::retry([&] { return ::read(inotify.get(), buffer, sizeof buffer); }) > 0) {
        }
        arm();
        std::vector<SessionRecord> now;
        tableSessions(now);
        std::vector<Change> changes;
        compareListings(last, now, changes);
        last.swap(now);
        deliver(run, changes);
    }
}

} // namespace
} // namespace Platform::Sessions

BOOL PlatformSubscribeSessionChanges(PLATFORM_SESSION_CHANGE_CALLBACK callback, void* context,
                                     DWORD* cookie) noexcept {
    if (callback == nullptr || cookie == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(
        FALSE, [&] { return Platform::Sessions::g_watcher.get().subscribe(callback, context, cookie); });
}

BOOL PlatformUnsubscribeSessionChanges(DWORD cookie) noexcept {
    return Platform::SysCalls::guarded(
        FALSE, [&] { return Platform::Sessions::g_watcher.get().unsubscribe(cookie); });
}
