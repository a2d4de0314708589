// The runtime's watchers: one mechanism for every thread the runtime library
// runs of its own (registry notifications, session changes, the network list
// manager's events, WLAN notifications, sleep and resume, trace sessions, the
// first-run wait and the fault reporter), so each facility writes only its
// source and its callbacks.
//
// Threads. Every thread of the runtime starts in startThread(): a thread of
// the runtime's own takes no asynchronous signal meant for the program (a
// SIGTERM or SIGINT handler of the program runs on the program's threads),
// and the fault signals stay open on every thread, so a fault on a watcher
// still reaches the dispatcher. A thread that runs the program's code (a
// service's main function) keeps its starter's mask instead.
//
// One thread per watcher, not one loop for all: a callback may block or wait
// for another watcher (a synchronous registry wait inside a session callback,
// say), and a slow subscriber of one facility never holds up another.
//
// When a thread starts and ends. Nothing starts when the library loads. A
// Thread record starts a run on demand: a watcher with subscribers
// (Subscribers) starts it with the first subscriber and ends it with the
// last; a registration with a thread of its own (a WLAN registration, a
// first-run wait) starts it when made and ends it when it ends; a facility
// that serves the whole process (registry notifications, trace sessions, the
// fault reporter) starts it at first use and keeps it until the process ends.
// A start may wait until the body has read its source (markReady), so a change
// made once the subscription returned is a change the watcher sees.
//
// A run sleeps in one sd-event loop of its own, made on its thread, whose
// sources are an eventfd of the run's (a nudge or a stop, seen first in a
// turn) and what the body follows through Sources: descriptors, bus
// connections attached to the loop (sd-bus processes them from the loop, so
// no body writes its own processing), and the wait for a bus to come back;
// and what it follows through Polls: the descriptors and time-out a library
// asks for turn by turn, as poll() takes them (the desktop library's X
// connection and GLib main context), so no library sleeps in a loop of its
// own. A body handles one turn at a time (Run::wait) and reads what its
// sources heard. Nothing runs on a timer but waits a body asks for on the
// process clock (settle), a library's time-outs and the retries of a source
// whose socket refused a connection.
//
// A bus that closes. sd-bus turns the end of a connection into its own
// Disconnected message, which the Source's filter hears: it logs one line
// naming the watcher, the bus and the cause, and the body drops the
// connection and asks the Source to await the bus. That watches the
// socket's folder with inotify, so the bus's return wakes the run without
// polling; only a socket that is there but refuses the connection (a bus
// between bind and listen, or one that died without removing it) is tried
// again after a delay that doubles each time, up to a minute. A missing
// folder is awaited the same way, through the nearest folder above it. The
// body then connects and sets up afresh, as at its start. Another source on
// a socket (a display) is lost and awaited the same way, with the same line.
//
// A connection outside a run's loop. sd-bus finishes a connection's
// handshake (authentication, then the bus's answer to its Hello) before it
// sends anything, and allows it 90 s whatever time-out a call carries, which
// a bus that accepts connections and never answers turns into a 90 s hang of
// every call and connect. settleBus is the one place besides a run's loop
// that processes a connection: it runs a handshake to its end within the
// caller's deadline, polling the connection and, for a watcher that connects,
// its run's wake-up descriptor, so ending the run ends the wait at once (a
// nudge read there is kept for the run's next wait). With a deadline that has
// passed it only takes in what has arrived, which is how a connection that
// serves calls learns that the bus closed it.
//
// Ending a run asks it to stop
// (its waits return Stop, its deliveries stop before the next call) and joins
// its thread, so once the ending call returns no part of the body runs. Ended
// on its own thread (a callback that ends its watcher), the thread cannot be
// joined: it is detached and ends once the body is back in its loop; the body
// keeps what it uses alive by holding it (a shared_ptr in the body).
//
// Which thread runs callbacks. A watcher calls its subscribers on its own
// thread only, one call at a time, never under a lock of the mechanism but the
// subscriber's gate. Registrations that announce a first state may also call
// on the registering thread (trace sessions), under the same gate.
//
// The callback in flight. Each subscriber has a Gate, held while it is called.
// An unsubscription removes the subscriber, then enters its gate: it waits for
// a call in progress on the watcher thread and, once it has the gate, the
// subscriber is marked inactive and is never called again. The watcher thread
// may enter a gate it holds (a callback that unsubscribes itself), and a
// callback may unsubscribe others. Lock order: the lifecycle lock (starts and
// ends, held while joining; never taken on the watcher thread, which a joining
// thread waits for), then a gate or the subscriber list, then the Thread
// record; a gate is never taken under the list or the record. A removed
// subscriber is handed back (a COM sink released) only once the lifecycle lock
// is dropped: a release may remove another subscriber of the same watcher.
//
// What a forked child has. None of the runtime's threads. The one fork handler
// of the runtime (followFork) keeps a fork generation that grows in every
// child: a Thread record started in the parent reads as not running there,
// and ending it neither stops nor joins anything (its run is kept untouched:
// its lock or condition may be held by a thread the child lacks); a
// subscriber made in the parent has no call in flight there. State that
// serves the whole process lives in a ProcessInstance: the child sets the
// parent's aside untouched, after dropping the child's copies of its
// descriptors, and makes its own at first use, so its first subscription or
// registration starts afresh. fork() waits for a SetupMutex, so a child never
// inherits it held or a setup half done. Nothing else is locked around
// fork(), which keeps fork() free of waits on callbacks.
#include "threads/Watchers.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Clock.h"

namespace Platform::Watchers {
namespace {

// The record whose thread this is, if any.
thread_local const Thread* t_current = nullptr;

std::atomic<uint64_t> g_generation{1};

// Runs ended in a forked child, kept reachable and untouched.
struct Abandoned {
    std::shared_ptr<Run> run;
    Abandoned* next = nullptr;
};
std::atomic<Abandoned*> g_abandoned{nullptr};

void abandon(std::shared_ptr<Run> run) noexcept {
    auto* node = new (std::nothrow) Abandoned{std::move(run), nullptr};
    if (node == nullptr) {
        return; // cannot be kept: dropped, which is all the child can do then
    }
    node->next = g_abandoned.load(std::memory_order_relaxed);
    while (!g_abandoned.compare_exchange_weak(node->next, node, std::memory_order_acq_rel)) {
    }
}

struct Start {
    std::shared_ptr<Run> run;
    Body body;
    const Thread* owner;
    Name name;
};

void* threadMain(void* raw) noexcept {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    t_current = start->owner;
    try {
        start->body(*start->run);
    } catch (const std::bad_alloc&) {
        if (start->name.outOfMemory != nullptr) {
            logLine(start->name.logPrefix, start->name.outOfMemory);
        }
    }
    start->run->markReady(); // a run that ended early must not hold up its start
    start.reset();           // the body may hold the last reference to its owner
    t_current = nullptr;
    return nullptr;
}

void sayNotStarted(const Name& name, const std::string& reason) {
    if (name.notStarted != nullptr) {
        logLine(name.logPrefix, name.notStarted + reason);
    }
}

} // namespace

// ---- threads ------------------------------------------------------------

int startThread(pthread_t& thread, void* (*main)(void*), void* argument, bool detached,
                Signals signals) noexcept {
    sigset_t mask;
    sigset_t previous;
    if (signals == Signals::None) {
        sigfillset(&mask);
    } else {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) {
        sigdelset(&mask, sig);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, &previous);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    if (detached) {
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    const int created = ::pthread_create(&thread, &attr, main, argument);
    ::pthread_attr_destroy(&attr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return created;
}

// ---- runs ---------------------------------------------------------------

void Run::requestStop() noexcept {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    nudge();
}

bool Run::stopping() noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

void Run::nudge() noexcept {
    if (m_wake) {
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
    }
}

void Run::markReady() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ready = true;
    }
    m_changed.notify_all();
}

bool Run::isReady() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready;
}

void Run::waitReady() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ready; });
}

Run::~Run() {
    m_single.reset();
    sd_event_source_disable_unref(m_wakeSource);
    sd_event_unref(m_event);
}

sd_event* Run::loop() noexcept {
    if (m_event != nullptr) {
        return m_event;
    }
    sd_event* event = nullptr;
    int r = sd_event_new(&event);
    if (r >= 0 && m_wake) {
        r = sd_event_add_io(event, &m_wakeSource, m_wake.get(), EPOLLIN, &Run::onWake, this);
        if (r >= 0) {
            // A stop is seen before whatever else is ready in the same turn.
            r = sd_event_source_set_priority(m_wakeSource, SD_EVENT_PRIORITY_IMPORTANT);
        }
    }
    if (r < 0) {
        sd_event_source_disable_unref(std::exchange(m_wakeSource, nullptr));
        sd_event_unref(event);
        errno = -r;
        return nullptr;
    }
    m_event = event;
    return m_event;
}

int Run::onWake(sd_event_source*, int fd, uint32_t, void* userdata) noexcept {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    static_cast<Run*>(userdata)->m_woken = true;
    return 0;
}

Wake Run::wait() noexcept {
    sd_event* event = loop();
    if (event == nullptr) {
        return Wake::Failed;
    }
    // A nudge that settleBus took in while a handshake was awaited ends this
    // turn at once.
    const int r = m_woken ? 0 : sd_event_run(event, UINT64_MAX);
    if (stopping()) {
        return Wake::Stop;
    }
    if (r < 0) {
        errno = -r;
        return Wake::Failed;
    }
    return std::exchange(m_woken, false) ? Wake::Nudge : Wake::Source;
}

Wake Run::wait(int fd) noexcept {
    if (!m_single) {
        m_single.reset(new (std::nothrow) Source(*this));
        if (!m_single) {
            errno = ENOMEM;
            return Wake::Failed;
        }
    }
    if (!m_single->follow(fd)) {
        return Wake::Failed;
    }
    const Wake woken = wait();
    if (woken == Wake::Source && !m_single->fired()) {
        return Wake::Nudge;
    }
    return woken;
}

void Run::idle() noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stop; });
}

bool Run::settle(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return Clock::waitUntil(m_changed, lock, Clock::deadlineAfter(milliseconds), [&] { return m_stop; });
}

// ---- bus connections outside a run's loop ---------------------------------

namespace {

uint64_t monotonicUsec() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

} // namespace

Deadline Deadline::after(uint32_t milliseconds) noexcept {
    Deadline deadline;
    deadline.m_atUsec = monotonicUsec() + static_cast<uint64_t>(milliseconds) * 1000u;
    return deadline;
}

uint64_t Deadline::leftUsec() const noexcept {
    const uint64_t now = monotonicUsec();
    return now >= m_atUsec ? 0 : m_atUsec - now;
}

Handshake settleBus(sd_bus* bus, const Deadline& deadline, Run* run) noexcept {
    for (;;) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0 || sd_bus_is_open(bus) <= 0) {
            return Handshake::Closed;
        }
        if (processed > 0) {
            continue; // more may have arrived with it
        }
        if (sd_bus_is_ready(bus) > 0) {
            return Handshake::Done;
        }
        if (run != nullptr && run->stopping()) {
            return Handshake::Stopped;
        }
        uint64_t left = deadline.leftUsec();
        if (left == 0) {
            return Handshake::Late;
        }
        // sd-bus's own next step (its time-out of the handshake) may come first.
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
            const uint64_t now = monotonicUsec();
            left = std::min(left, until > now ? until - now : 0);
        }
        const int fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) {
            return Handshake::Closed;
        }
        const int wake = run != nullptr && run->m_wake ? run->m_wake.get() : -1;
        pollfd polls[2] = {{fd, static_cast<short>(events), 0}, {wake, POLLIN, 0}};
        const int timeoutMs = static_cast<int>(std::min<uint64_t>((left + 999) / 1000, INT32_MAX));
        if (SysCalls::retry([&] { return ::poll(polls, 2, timeoutMs); }) < 0) {
            return Handshake::Closed;
        }
        if ((polls[1].revents & POLLIN) != 0) {
            // A stop, or a nudge, which the run's next wait reports.
            uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
            run->m_woken = true;
        }
    }
}

// ---- sources of a run's loop --------------------------------------------

namespace {

// The first try after a refused connection, and the longest wait between two.
constexpr uint64_t kFirstRetryUsec = 100 * 1000;
constexpr uint64_t kLongestRetryUsec = 60 * 1000 * 1000;

const char* busName(BusKind kind) noexcept {
    return kind == BusKind::System ? "system bus" : "session bus";
}

// The socket file a bus address names first ("unix:path=", %-escapes
// undone); empty when it names none (an abstract socket, TCP).
std::string socketOf(const std::string& address) {
    size_t at = 0;
    while (at <= address.size()) {
        const size_t end = std::min(address.find(';', at), address.size());
        const std::string entry = address.substr(at, end - at);
        at = end + 1;
        if (entry.rfind("unix:", 0) != 0) {
            continue;
        }
        size_t key = entry.find("path=", 5);
        if (key == std::string::npos || (entry[key - 1] != ':' && entry[key - 1] != ',')) {
            continue;
        }
        std::string path;
        for (size_t i = key + 5; i < entry.size() && entry[i] != ','; ++i) {
            const auto hex = [&](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            if (entry[i] == '%' && i + 2 < entry.size() && hex(entry[i + 1]) >= 0 && hex(entry[i + 2]) >= 0) {
                path += static_cast<char>(hex(entry[i + 1]) * 16 + hex(entry[i + 2]));
                i += 2;
            } else {
                path += entry[i];
            }
        }
        return path;
    }
    return {};
}

// Where the bus of `kind` listens: the address the process connects to.
std::string socketPath(BusKind kind) {
    const char* given =
        std::getenv(kind == BusKind::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
    if (given != nullptr && *given != '\0') {
        return socketOf(given);
    }
    if (kind == BusKind::System) {
        return "/run/dbus/system_bus_socket";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && *runtime == '/' ? std::string(runtime) + "/bus" : std::string();
}

} // namespace

namespace {

void sayCannot(const Name& name, const char* what, int err) noexcept {
    try {
        logLine(name.logPrefix, std::string(name.watcher) + " cannot " + what + ": " + std::strerror(err));
    } catch (const std::bad_alloc&) {
    }
}

} // namespace

void Source::cannot(const char* what, int err) noexcept {
    sayCannot(m_run.m_name, what, err);
}

void Source::lose(std::string_view what, int err) noexcept {
    if (m_lost) {
        return;
    }
    m_lost = true;
    try {
        logLine(m_run.m_name.logPrefix, std::string(m_run.m_name.watcher) + " lost the " + std::string(what) +
                                            ": " + std::strerror(err));
    } catch (const std::bad_alloc&) {
    }
}

bool Source::follow(int fd) noexcept {
    if (fd == m_fd && (fd < 0 || m_io != nullptr)) {
        return true;
    }
    m_io = sd_event_source_disable_unref(m_io);
    m_fd = -1;
    if (fd < 0) {
        return true;
    }
    sd_event* event = m_run.loop();
    const int r =
        event == nullptr ? -errno : sd_event_add_io(event, &m_io, fd, EPOLLIN, &Source::onInput, this);
    if (r < 0) {
        m_io = nullptr;
        cannot("follow its source", -r);
        return false;
    }
    m_fd = fd;
    return true;
}

int Source::onInput(sd_event_source*, int, uint32_t, void* userdata) noexcept {
    static_cast<Source*>(userdata)->m_fired = true;
    return 0;
}

bool Source::attach(sd_bus* bus, BusKind kind) noexcept {
    clear();
    sd_event* event = m_run.loop();
    int r = event == nullptr ? -errno : sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) {
        // A filter sees the connection's own Disconnected, which no bus
        // sends: sd-bus makes it when the connection ends.
        r = sd_bus_add_filter(bus, &m_filter, &Source::onMessage, this);
        if (r < 0) {
            (void)sd_bus_detach_event(bus);
        }
    }
    if (r < 0) {
        m_filter = nullptr;
        cannot(kind == BusKind::System ? "listen on the system bus" : "listen on the session bus", -r);
        return false;
    }
    m_bus = sd_bus_ref(bus);
    m_kind = kind;
    m_tries = 0;
    return true;
}

int Source::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    auto* self = static_cast<Source*>(userdata);
    self->m_fired = true;
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
        self->lose(busName(self->m_kind), ECONNRESET);
    }
    return 0;
}

void Source::awaitBus(BusKind kind) noexcept {
    try {
        const std::string path = socketPath(kind);
        awaitSocket(path);
    } catch (const std::bad_alloc&) {
        awaitSocket({});
    }
    m_kind = kind;
}

void Source::awaitSocket(std::string_view socket) noexcept {
    const unsigned tries = m_tries;
    clear();
    m_tries = tries + 1;
    sd_event* event = m_run.loop();
    if (event == nullptr) {
        cannot("wait for its source", errno);
        return;
    }
    bool socketThere = true;
    try {
        std::string path(socket);
        if (path.empty()) {
            return; // no socket of its own to wait for: the source cannot come back
        }
        if (path[0] != '/') {
            // A relative path is reached from the working folder, as the
            // connection reaches it.
            const std::unique_ptr<char, decltype(&std::free)> folder(::getcwd(nullptr, 0), &std::free);
            if (folder) {
                path = std::string(folder.get()) + "/" + path;
            }
        }
        struct stat st {};
        socketThere = ::stat(path.c_str(), &st) == 0;
        // The socket's folder, or while it is missing the nearest folder
        // above it, for the entry that leads to the socket.
        std::string entry = path;
        while (m_folder == nullptr && entry.size() > 1) {
            const size_t slash = entry.find_last_of('/');
            if (slash == std::string::npos) {
                break; // no folder left to watch (the working folder is unknown)
            }
            m_socketName = entry.substr(slash + 1);
            entry = slash == 0 ? std::string("/") : entry.substr(0, slash);
            const int r = sd_event_add_inotify(event, &m_folder, entry.c_str(),
                                               IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR,
                                               &Source::onFolder, this);
            if (r < 0) {
                m_folder = nullptr;
                if (r != -ENOENT && r != -ENOTDIR) {
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        m_folder = sd_event_source_disable_unref(m_folder);
    }
    if (m_folder != nullptr && !socketThere) {
        return; // its arrival is heard
    }
    // The socket is there but refused the connection (a bus starting, or
    // one that died without removing it), or nothing can be watched: try
    // again later, waiting longer each time.
    const unsigned shift = std::min(tries, 10u);
    const uint64_t delay = std::min(kFirstRetryUsec << shift, kLongestRetryUsec);
    if (sd_event_add_time_relative(event, &m_timer, CLOCK_MONOTONIC, delay, 0, &Source::onTimer, this) < 0) {
        m_timer = nullptr;
        cannot("wait for its source", ENOMEM);
    }
}

int Source::onFolder(sd_event_source*, const struct inotify_event* event, void* userdata) noexcept {
    auto* self = static_cast<Source*>(userdata);
    if (event->len > 0 && self->m_socketName == event->name) {
        self->m_fired = true;
    }
    return 0;
}

int Source::onTimer(sd_event_source*, uint64_t, void* userdata) noexcept {
    static_cast<Source*>(userdata)->m_fired = true;
    return 0;
}

void Source::clear() noexcept {
    m_io = sd_event_source_disable_unref(m_io);
    m_fd = -1;
    m_folder = sd_event_source_disable_unref(m_folder);
    m_timer = sd_event_source_disable_unref(m_timer);
    if (m_bus != nullptr) {
        m_filter = sd_bus_slot_unref(m_filter);
        (void)sd_bus_detach_event(m_bus);
        m_bus = sd_bus_unref(m_bus);
    }
    m_fired = false;
    m_lost = false;
}

// ---- a library's descriptors ---------------------------------------------

bool Polls::follow(std::span<const pollfd> fds, int timeoutMs) noexcept {
    sd_event* event = m_run.loop();
    if (event == nullptr) {
        sayCannot(m_run.m_name, "follow its sources", errno);
        return false;
    }
    try {
        m_fds.assign(fds.begin(), fds.end());
        std::vector<Followed> wanted;
        for (pollfd& fd : m_fds) {
            fd.revents = 0;
            const auto same = [&](const Followed& f) { return f.fd == fd.fd; };
            auto it = std::find_if(wanted.begin(), wanted.end(), same);
            if (it == wanted.end()) {
                wanted.push_back({fd.fd, 0, nullptr});
                it = wanted.end() - 1;
            }
            it->events |= static_cast<uint16_t>(fd.events) & (EPOLLIN | EPOLLOUT | EPOLLPRI);
        }
        // Every source is made again: a descriptor closed and another opened
        // at its number between two turns is a new file the loop has never
        // heard of, and nothing tells the two apart by number. The old ones
        // leave first, so a number is never in the loop twice.
        for (Followed& old : m_followed) {
            old.io = sd_event_source_disable_unref(old.io);
        }
        m_followed = std::move(wanted);
    } catch (const std::bad_alloc&) {
        clear();
        sayCannot(m_run.m_name, "follow its sources", ENOMEM);
        return false;
    }
    for (Followed& f : m_followed) {
        if (f.io != nullptr) {
            continue;
        }
        const int r = sd_event_add_io(event, &f.io, f.fd, f.events, &Polls::onReady, this);
        if (r < 0) {
            f.io = nullptr;
            clear();
            sayCannot(m_run.m_name, "follow its sources", -r);
            return false;
        }
    }
    m_timer = sd_event_source_disable_unref(m_timer);
    if (timeoutMs >= 0) {
        // Exact to the microsecond: a GLib time-out is due at its millisecond.
        const int r =
            sd_event_add_time_relative(event, &m_timer, CLOCK_MONOTONIC,
                                       static_cast<uint64_t>(timeoutMs) * 1000, 1, &Polls::onTime, this);
        if (r < 0) {
            m_timer = nullptr;
            clear();
            sayCannot(m_run.m_name, "follow its sources", -r);
            return false;
        }
    }
    return true;
}

int Polls::onReady(sd_event_source*, int fd, uint32_t events, void* userdata) noexcept {
    auto* self = static_cast<Polls*>(userdata);
    for (pollfd& given : self->m_fds) {
        if (given.fd == fd) {
            given.revents =
                static_cast<short>(events & (static_cast<uint16_t>(given.events) | EPOLLERR | EPOLLHUP));
        }
    }
    self->m_fired = true;
    return 0;
}

int Polls::onTime(sd_event_source*, uint64_t, void* userdata) noexcept {
    static_cast<Polls*>(userdata)->m_fired = true;
    return 0;
}

void Polls::clear() noexcept {
    for (Followed& f : m_followed) {
        f.io = sd_event_source_disable_unref(f.io);
    }
    m_followed.clear();
    m_fds.clear();
    m_timer = sd_event_source_disable_unref(m_timer);
    m_fired = false;
}

// ---- thread records -----------------------------------------------------

Ending& Ending::operator=(Ending&& other) noexcept {
    if (this != &other) {
        join();
        m_thread = other.m_thread;
        m_joinable = std::exchange(other.m_joinable, false);
    }
    return *this;
}

void Ending::join() noexcept {
    if (m_joinable) {
        m_joinable = false;
        ::pthread_join(m_thread, nullptr);
    }
}

Thread::~Thread() {
    bool forGood = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        forGood = m_forGood;
    }
    if (!forGood) {
        stop();
    }
}

DWORD Thread::start(Body body, bool waitReady) {
    return launch(std::move(body), waitReady, false, true);
}

DWORD Thread::startForGood(Body body, bool wakeable) {
    return launch(std::move(body), false, true, wakeable);
}

DWORD Thread::launch(Body body, bool waitReady, bool forGood, bool wakeable) {
    auto run = std::make_shared<Run>();
    run->m_name = m_name;
    if (wakeable) {
        run->m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!run->m_wake) {
            const int err = errno;
            sayNotStarted(m_name, std::string("eventfd failed: ") + std::strerror(err));
            return PlatformErrnoToWin32(err);
        }
    }
    auto start = std::make_unique<Start>(Start{run, std::move(body), this, m_name});
    pthread_t thread{};
    const int created = startThread(thread, &threadMain, start.get(), forGood, Signals::None);
    if (created != 0) {
        sayNotStarted(m_name, std::strerror(created));
        return PlatformErrnoToWin32(created);
    }
    (void)start.release(); // the thread's from here on
    if (waitReady) {
        run->waitReady();
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_run) {
        abandon(std::move(m_run)); // a forked child's copy of the parent's run
    }
    if (forGood && wakeable) {
        m_forGoodRun.store(run.get(), std::memory_order_release);
    }
    m_run = std::move(run);
    m_thread = thread;
    m_forGood = forGood;
    m_generation.store(forkGeneration(), std::memory_order_release);
    return ERROR_SUCCESS;
}

bool Thread::running() const noexcept {
    const uint64_t generation = m_generation.load(std::memory_order_acquire);
    return generation != 0 && generation == g_generation.load(std::memory_order_acquire);
}

bool Thread::isCurrent() const noexcept {
    return t_current == this;
}

void Thread::nudge() noexcept {
    if (Run* run = m_forGoodRun.load(std::memory_order_acquire)) {
        run->nudge();
    }
}

Ending Thread::end() noexcept {
    std::shared_ptr<Run> run;
    pthread_t thread{};
    uint64_t generation = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_forGood) {
            return {}; // runs until the process ends
        }
        run = std::move(m_run);
        thread = m_thread;
        generation = m_generation.exchange(0, std::memory_order_acq_rel);
    }
    Ending ending;
    if (!run) {
        return ending;
    }
    if (generation != forkGeneration()) {
        abandon(std::move(run)); // a forked child: the parent's thread is not here
        return ending;
    }
    run->requestStop();
    if (isCurrent()) {
        ::pthread_detach(thread);
        return ending;
    }
    ending.m_thread = thread;
    ending.m_joinable = true;
    return ending;
}

void Thread::forkedAway() noexcept {
    if (Run* run = m_forGoodRun.exchange(nullptr, std::memory_order_relaxed)) {
        run->m_wake.reset();
    }
}

// ---- fork ---------------------------------------------------------------

struct ForkHandlers {
    static void prepare() noexcept {
        for (ForkFollower* f = s_followers.load(std::memory_order_acquire); f != nullptr; f = f->m_next) {
            f->beforeFork();
        }
    }
    static void parent() noexcept {
        for (ForkFollower* f = s_followers.load(std::memory_order_acquire); f != nullptr; f = f->m_next) {
            f->afterForkInParent();
        }
    }
    static void child() noexcept {
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        for (ForkFollower* f = s_followers.load(std::memory_order_acquire); f != nullptr; f = f->m_next) {
            f->afterForkInChild();
        }
    }
    static void list(ForkFollower* follower) noexcept {
        follower->m_next = s_followers.load(std::memory_order_relaxed);
        while (!s_followers.compare_exchange_weak(follower->m_next, follower, std::memory_order_acq_rel)) {
        }
    }

    static inline std::atomic<ForkFollower*> s_followers{nullptr};
};

int followFork() noexcept {
    static std::atomic<bool> registered{false};
    if (registered.load(std::memory_order_acquire)) {
        return 0;
    }
    static std::mutex registering;
    const std::lock_guard<std::mutex> lock(registering);
    if (registered.load(std::memory_order_relaxed)) {
        return 0;
    }
    const int err = ::pthread_atfork(&ForkHandlers::prepare, &ForkHandlers::parent, &ForkHandlers::child);
    registered.store(err == 0, std::memory_order_release);
    return err;
}

uint64_t forkGeneration() noexcept {
    return g_generation.load(std::memory_order_acquire);
}

void ForkFollower::follow() noexcept {
    if (!m_listed.exchange(true, std::memory_order_acq_rel)) {
        ForkHandlers::list(this);
    }
    (void)followFork();
}

void SetupMutex::lock() noexcept {
    follow();
    ::pthread_mutex_lock(&m_mutex);
}

void SetupMutex::unlock() noexcept {
    ::pthread_mutex_unlock(&m_mutex);
}

void SetupMutex::beforeFork() noexcept {
    ::pthread_mutex_lock(&m_mutex);
    m_heldForFork = true;
}

void SetupMutex::afterForkInParent() noexcept {
    if (m_heldForFork) {
        m_heldForFork = false;
        ::pthread_mutex_unlock(&m_mutex);
    }
}

void SetupMutex::afterForkInChild() noexcept {
    afterForkInParent();
}

} // namespace Platform::Watchers
