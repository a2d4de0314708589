// The session watcher: one thread per process turns session changes into
// the codes 1 to 8 for the subscribers.
//
// Sources: with logind's name owned when the thread starts, it listens on a
// connection of its own for SessionNew, SessionRemoved and the property
// changes of session objects, and re-reads a changed session to compare its
// Active, Remote and LockedHint with what it last saw. Otherwise it watches
// the table's folder with inotify (the nearest existing folder above it
// while it is missing) and compares a fresh listing with the last after each
// batch of events; the watch is placed before the listing is read, so no
// change falls between them. Only what differs becomes an event, in id
// order: logon or logoff, then connect or disconnect (remote when the
// session is), then lock or unlock. A lost logind connection makes the
// thread choose its source again, from a fresh listing.
//
// Idle: the thread sleeps in poll() on its source and an eventfd; nothing
// runs on a timer. It starts with the first subscription (never when the
// library loads) and ends with the last. The first subscription returns only
// once the thread holds its first listing, so a change made right after it
// is a change to that listing and is reported.
//
// Locking: m_lifecycle orders starts and stops of the thread and is held
// while joining it; m_mutex guards the subscriber list and the running
// thread's record. A subscriber's callback runs under its own recursive
// mutex, never under m_mutex: an unsubscription takes that mutex to wait for
// a running call, and a callback may unsubscribe itself (the same thread
// takes it again) or others. On the watcher thread itself nothing joins:
// the last unsubscription there detaches the thread, which then ends.
//
// fork: the child has no watcher thread. An atfork handler sets the parent's
// state aside untouched (its locks may be held by threads the child does not
// have); the child starts without subscriptions.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fd.h"
#include "HandleTable.h"
#include "PlatformLog.h"
#include "SessionSources.h"
#include "SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"

namespace Platform::Sessions {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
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
    DWORD cookie = 0;
    PLATFORM_SESSION_CHANGE_CALLBACK callback = nullptr;
    void* context = nullptr;
    std::recursive_mutex call; // held while the callback runs
    bool active = true;        // under `call`
};

// One run of the watcher thread; it owns its wake-up descriptor, so a run
// that was detached to end on its own never shares it with the next.
struct Run {
    Platform::Fd wake;
    std::atomic<bool> stop{false};
    pthread_t thread{};
    // Set once the thread holds its first listing: a change made after the
    // subscription returns is then a change to it.
    std::mutex readyMutex;
    std::condition_variable readyChanged;
    bool ready = false;

    void markReady() {
        const std::lock_guard<std::mutex> lock(readyMutex);
        if (!ready) {
            ready = true;
            readyChanged.notify_all();
        }
    }
    void waitReady() {
        std::unique_lock<std::mutex> lock(readyMutex);
        readyChanged.wait(lock, [&] { return ready; });
    }

    void requestStop() noexcept {
        stop.store(true, std::memory_order_release);
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
};

thread_local bool t_onWatcher = false;

enum class Outcome { Stopped, Lost, Unavailable };

class Watcher {
public:
    static Watcher& instance();
    static void onForkChild() noexcept;

    BOOL subscribe(PLATFORM_SESSION_CHANGE_CALLBACK callback, void* context, DWORD* cookie);
    BOOL unsubscribe(DWORD cookie);

private:
    struct StartArgs {
        Watcher* watcher;
        std::shared_ptr<Run> run;
    };

    DWORD startLocked();
    static void* threadMain(void* args) noexcept;
    void run(Run& run);
    void deliver(Run& run, const std::vector<Change>& changes);
    Outcome watchLogind(Run& run, sd_bus* bus);
    void watchTable(Run& run);
    // Reads the wake-up descriptor; true when the run is to end.
    static bool woken(Run& run) noexcept;

    std::mutex m_lifecycle;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscriber>> m_subscribers;
    std::shared_ptr<Run> m_run;
    DWORD m_nextCookie = 1;
};

std::atomic<Watcher*> g_instance{nullptr};
std::atomic<bool> g_atforkRegistered{false};

Watcher& Watcher::instance() {
    Watcher* current = g_instance.load(std::memory_order_acquire);
    if (current != nullptr) {
        return *current;
    }
    if (!g_atforkRegistered.exchange(true)) {
        ::pthread_atfork(nullptr, nullptr, &Watcher::onForkChild);
    }
    auto* created = new Watcher;
    if (!g_instance.compare_exchange_strong(current, created, std::memory_order_acq_rel)) {
        delete created;
        return *current;
    }
    return *created;
}

void Watcher::onForkChild() noexcept {
    // Set aside, never freed: its locks may be held by threads the child lacks.
    g_instance.store(nullptr, std::memory_order_relaxed);
}

BOOL Watcher::subscribe(PLATFORM_SESSION_CHANGE_CALLBACK callback, void* context, DWORD* cookie) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->callback = callback;
    subscriber->context = context;
    // On the watcher thread the lifecycle lock may be held by a thread
    // joining this one; a start from here needs only m_mutex.
    std::unique_lock<std::mutex> lifecycle(m_lifecycle, std::defer_lock);
    if (!t_onWatcher) {
        lifecycle.lock();
    }
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_run) {
        const DWORD started = startLocked();
        if (started != ERROR_SUCCESS) {
            return Platform::failWith(started, FALSE);
        }
    }
    subscriber->cookie = m_nextCookie++;
    if (m_nextCookie == 0) {
        m_nextCookie = 1;
    }
    m_subscribers.push_back(subscriber);
    *cookie = subscriber->cookie;
    return TRUE;
}

BOOL Watcher::unsubscribe(DWORD cookie) {
    std::unique_lock<std::mutex> lifecycle(m_lifecycle, std::defer_lock);
    if (!t_onWatcher) {
        lifecycle.lock();
    }
    std::shared_ptr<Subscriber> subscriber;
    std::shared_ptr<Run> ending;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_subscribers.begin(); it != m_subscribers.end(); ++it) {
            if ((*it)->cookie == cookie) {
                subscriber = *it;
                m_subscribers.erase(it);
                break;
            }
        }
        if (!subscriber) {
            return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        if (m_subscribers.empty() && m_run) {
            ending = std::move(m_run);
            ending->requestStop();
            if (t_onWatcher) {
                ::pthread_detach(ending->thread);
                ending.reset();
            }
        }
    }
    {
        // Waits for a call of this subscriber running on the watcher thread.
        const std::lock_guard<std::recursive_mutex> calling(subscriber->call);
        subscriber->active = false;
    }
    if (ending) {
        ::pthread_join(ending->thread, nullptr);
    }
    return TRUE;
}

DWORD Watcher::startLocked() {
    auto run = std::make_shared<Run>();
    run->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!run->wake) {
        const DWORD error = PlatformErrnoToWin32(errno);
        Platform::logLine(kLogPrefix, std::string("session watcher not started: eventfd failed: ") +
                                          std::strerror(errno));
        return error;
    }
    auto* args = new StartArgs{this, run};
    const int created = Platform::SysCalls::startThread(run->thread, &Watcher::threadMain, args);
    if (created != 0) {
        delete args;
        Platform::logLine(kLogPrefix, std::string("session watcher not started: ") + std::strerror(created));
        return PlatformErrnoToWin32(created);
    }
    run->waitReady();
    m_run = std::move(run);
    return ERROR_SUCCESS;
}

void* Watcher::threadMain(void* raw) noexcept {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    t_onWatcher = true;
    try {
        args->watcher->run(*args->run);
    } catch (const std::bad_alloc&) {
        Platform::logLine(kLogPrefix, "session watcher ended: out of memory");
    }
    args->run->markReady(); // a run that ended early must not hold up its subscriber
    return nullptr;
}

bool Watcher::woken(Run& run) noexcept {
    uint64_t count = 0;
    (void)!::read(run.wake.get(), &count, sizeof count);
    return run.stop.load(std::memory_order_acquire);
}

void Watcher::run(Run& run) {
    while (!run.stop.load(std::memory_order_acquire)) {
        if (Bus bus = logindBus()) {
            const Outcome outcome = watchLogind(run, bus.get());
            if (outcome == Outcome::Lost) {
                Platform::logLine(kLogPrefix, "session watcher lost its logind connection; choosing again");
                continue;
            }
            if (outcome == Outcome::Stopped) {
                return;
            }
        }
        watchTable(run);
    }
}

void Watcher::deliver(Run& run, const std::vector<Change>& changes) {
    if (changes.empty()) {
        return;
    }
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        subscribers = m_subscribers;
    }
    for (const Change& change : changes) {
        for (const auto& subscriber : subscribers) {
            if (run.stop.load(std::memory_order_acquire)) {
                return;
            }
            const std::lock_guard<std::recursive_mutex> calling(subscriber->call);
            if (subscriber->active) {
                subscriber->callback(change.event, change.id, subscriber->context);
            }
        }
    }
}

// What the logind handlers share while one connection is watched.
struct LogindState {
    sd_bus* bus = nullptr;
    std::map<std::string, SessionRecord> known; // by object path
    std::vector<Change> pending;
};

int onSessionNew(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* state = static_cast<LogindState*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) < 0) {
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
    if (sd_bus_message_read(m, "so", &id, &path) < 0) {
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
    if (path == nullptr) {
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

Outcome Watcher::watchLogind(Run& run, sd_bus* bus) {
    LogindState state;
    state.bus = bus;
    int r = sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManager, "SessionNew", &onSessionNew,
                                &state);
    if (r >= 0) {
        r = sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManager, "SessionRemoved",
                                &onSessionRemoved, &state);
    }
    if (r >= 0) {
        r = sd_bus_add_match(bus, nullptr, kSessionChanges, &onPropertiesChanged, &state);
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
    run.markReady();
    for (;;) {
        for (;;) {
            r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                return Outcome::Lost;
            }
            if (r == 0) {
                break;
            }
        }
        std::vector<Change> changes;
        changes.swap(state.pending);
        deliver(run, changes);
        if (sd_bus_is_open(bus) <= 0) {
            return Outcome::Lost;
        }
        const SystemBus::Wake wake = SystemBus::waitForWork(bus, run.wake.get());
        if (wake == SystemBus::Wake::Failed) {
            return Outcome::Lost;
        }
        if (wake == SystemBus::Wake::Stop && woken(run)) {
            return Outcome::Stopped;
        }
    }
}

void Watcher::watchTable(Run& run) {
    Platform::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) {
        Platform::logLine(kLogPrefix, std::string("session watcher cannot watch the session table: ") +
                                          std::strerror(errno));
        run.markReady();
        while (!woken(run)) {
            pollfd wake = {run.wake.get(), POLLIN, 0};
            (void)Platform::SysCalls::retry([&] { return ::poll(&wake, 1, -1); });
        }
        return;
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
        pollfd ready[2] = {{inotify.get(), POLLIN, 0}, {run.wake.get(), POLLIN, 0}};
        if (Platform::SysCalls::retry([&] { return ::poll(ready, 2, -1); }) < 0) {
            return;
        }
        if ((ready[1].revents & POLLIN) != 0 && woken(run)) {
            return;
        }
        if ((ready[0].revents & POLLIN) == 0) {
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
        FALSE, [&] { return Platform::Sessions::Watcher::instance().subscribe(callback, context, cookie); });
}

BOOL PlatformUnsubscribeSessionChanges(DWORD cookie) noexcept {
    return Platform::SysCalls::guarded(
        FALSE, [&] { return Platform::Sessions::Watcher::instance().unsubscribe(cookie); });
}
