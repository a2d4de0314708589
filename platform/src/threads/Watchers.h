#pragma once
// The runtime's own threads and the one mechanism every watcher of the
// runtime plugs into (registry, sessions, network, Wi-Fi, sleep and resume,
// tracing, first run, the fault reporter): starting and ending a watcher
// thread, the one event loop it sleeps in with its sources, a bus that closes
// under it, a connection's handshake bounded in time, the callback in flight,
// and what a forked child has. The rules are written
// atop Watchers.cpp.
#include <poll.h>
#include <pthread.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "win32/Kernel.h"

struct inotify_event;

namespace Platform::Watchers {

// ---- what a forked child has --------------------------------------------

// Registers the runtime's one fork handler; repeated calls do nothing. 0, or
// the errno value of a failed registration (tried again at the next call).
int followFork() noexcept;

// The fork generation of this process: it grows in every forked child.
uint64_t forkGeneration() noexcept;

// State the fork handler reaches. Only objects of static storage derive from
// it: they are listed for good at their first use.
class ForkFollower {
public:
    constexpr ForkFollower() = default;
    ForkFollower(const ForkFollower&) = delete;
    ForkFollower& operator=(const ForkFollower&) = delete;

protected:
    // Lists this object with the fork handler (once) and registers the handler.
    void follow() noexcept;

private:
    friend struct ForkHandlers;
    virtual void beforeFork() noexcept {}
    virtual void afterForkInParent() noexcept {}
    virtual void afterForkInChild() noexcept {}

    ForkFollower* m_next = nullptr;
    std::atomic<bool> m_listed{false};
};

// The process's instance of a watcher's state, made on first use. A forked
// child sets the parent's aside untouched (after T::forkedAway(), when T has
// one, dropped the child's copies of its descriptors) and makes its own at
// its first use there. Static storage only.
template <class T> class ProcessInstance final : private ForkFollower {
public:
    constexpr ProcessInstance() = default;

    T& get();
    // The instance of this process, null before its first use.
    T* peek() const noexcept;

private:
    struct Node {
        T value;
        Node* setAside = nullptr;
    };
    void afterForkInChild() noexcept override;

    std::atomic<Node*> m_current{nullptr};
    Node* m_setAside = nullptr; // instances of parents, kept reachable
};

// A lock that fork() waits for, so a child never starts with it held or with
// the setup it guards half done. Only for short setups, which wait on nothing
// but the start of a thread. Static storage only.
class SetupMutex final : private ForkFollower {
public:
    constexpr SetupMutex() = default;

    void lock() noexcept;
    void unlock() noexcept;

private:
    void beforeFork() noexcept override;
    void afterForkInParent() noexcept override;
    void afterForkInChild() noexcept override;

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    bool m_heldForFork = false; // by the thread calling fork()
};

// ---- threads ------------------------------------------------------------

// Which asynchronous signals a new thread takes.
enum class Signals {
    None,   // a thread of the runtime's own: no signal meant for the program
    Caller, // a thread that runs the program's code: the starting thread's mask
};

// Starts a thread: the one place of the runtime that does. The fault signals
// stay open whatever `signals` says, so a fault on the thread still reaches
// the dispatcher. Returns pthread_create's result (0 or an errno value).
int startThread(pthread_t& thread, void* (*main)(void*), void* argument, bool detached,
                Signals signals) noexcept;

// What a watcher's log lines say when its thread does not start or its body
// runs out of memory; a null text says nothing.
struct Name {
    std::wstring_view logPrefix;
    const char* notStarted = nullptr;  // followed by the reason
    const char* outOfMemory = nullptr; // the whole line
    const char* watcher = "watcher";   // who lost a source, in the line that says so
};

// ---- one run of a watcher thread ----------------------------------------

// What ended a wait of a run.
enum class Wake {
    Source, // a source of the run's loop has something (or a bus was processed)
    Stop,   // the run is to end
    Nudge,  // woken without a stop
    Failed, // the loop failed; errno says why
};

// Which bus a source listens on.
enum class BusKind { System, Session };

class Source;
class Run;

// ---- bus connections outside a run's loop ---------------------------------

// When a bus connection's work must be done by: a point on CLOCK_MONOTONIC,
// the clock sd-bus measures its time-outs on (real time: the process's
// manual clock does not move the bus's waits). A connection's handshake and
// the calls a query makes after it share one. A default one has passed:
// nothing is waited for.
class Deadline {
public:
    static Deadline after(uint32_t milliseconds) noexcept;

    // The microseconds left, at least 1 until it has passed (sd-bus would
    // read 0 as its own default); 0 once passed.
    uint64_t leftUsec() const noexcept;

private:
    uint64_t m_atUsec = 0;
};

// What became of a connection's handshake with its bus.
enum class Handshake {
    Done,    // authenticated and greeted: calls may go out
    Closed,  // the bus refused or closed the connection
    Late,    // still under way when the deadline passed
    Stopped, // the run it was awaited for is to end
};

// Takes in what has arrived on `bus`, a connection that no run's loop
// processes (one that serves calls only, or one being made), without
// waiting; while its handshake (authentication, then Hello) is under way,
// waits for its end until `deadline`, and with `run` no longer than until
// that run is to end. sd-bus alone would allow the handshake 90 s whatever
// time-out a call carries: this is what bounds it. Blocks; not for a bus
// attached to a run's loop, which that loop processes.
Handshake settleBus(sd_bus* bus, const Deadline& deadline, Run* run = nullptr) noexcept;

// One run of a watcher thread, handed to its body. It owns its wake-up
// descriptor, so a run that ends on its own never shares it with the next,
// and the event loop the body sleeps in, made on first use on the run's
// thread, whose sources are the wake-up descriptor and the body's Sources.
class Run {
public:
    Run() noexcept = default;
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Whether the run is to end: its waits return Stop, settle() true.
    bool stopping() noexcept;

    // The body holds what a subscriber's changes are measured against: a
    // start waiting for it returns.
    void markReady();
    bool isReady();

    // One turn of the loop: sleeps until a source has something, the run is
    // woken, or the loop fails, and runs the source's handling (a bus
    // attached to a Source is processed here, its handlers called). Stop
    // wins over the rest.
    Wake wait() noexcept;
    // The same for a body whose one source is `fd`: Source when it has input
    // or an error.
    Wake wait(int fd) noexcept;
    // Sleeps until the run is to end (a source that could not be opened).
    void idle() noexcept;
    // Waits on the process clock; true when the run is to end first.
    bool settle(DWORD milliseconds);

private:
    friend class Thread;
    friend class Source;
    friend class Polls;
    friend Handshake settleBus(sd_bus* bus, const Deadline& deadline, Run* run) noexcept;

    void requestStop() noexcept;
    // Wakes the run's wait without stopping it.
    void nudge() noexcept;
    void waitReady();
    // The run's loop, made on first use; null (errno set) when it cannot be.
    sd_event* loop() noexcept;
    static int onWake(sd_event_source* source, int fd, uint32_t events, void* userdata) noexcept;

    Name m_name;
    Fd m_wake;                   // -1 for a thread that is never woken
    sd_event* m_event = nullptr; // the run's thread only
    sd_event_source* m_wakeSource = nullptr;
    bool m_woken = false;             // the run's thread only: a nudge not yet reported by wait()
    std::unique_ptr<Source> m_single; // wait(int)'s source
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;  // under m_mutex
    bool m_ready = false; // under m_mutex
};

// One source of a run's loop, made and used on the run's thread only: a
// descriptor followed for input, a bus connection the loop processes, or
// the wait for a bus to be there again. What it hears is kept until fired()
// takes it; Run::wait() returns after it. A bus that closes is handled here
// for every watcher: one log line naming the watcher, the bus and the cause,
// and lost() turns true; awaitBus() then says when to connect again.
class Source {
public:
    explicit Source(Run& run) noexcept : m_run(run) {}
    ~Source() { clear(); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Follows `fd` (-1: nothing) for input. False, with one log line, when
    // the loop cannot take it.
    bool follow(int fd) noexcept;
    // Has the loop process `bus` (a reference is held until clear()). False,
    // with one log line, when it cannot be attached.
    bool attach(sd_bus* bus, BusKind kind) noexcept;
    // Fires when the bus of `kind` may be there again: its socket appearing
    // in its folder (inotify), or, when the socket is there but refused a
    // connection or its folder cannot be watched, after a delay that grows
    // with each call up to a minute. A relative socket path is taken from
    // the working folder, as a connection takes it. An address that names
    // no socket file (or none at all) is never awaited.
    void awaitBus(BusKind kind) noexcept;
    // The same for another source listening on the socket file `path` (a
    // display); an empty path is never awaited.
    void awaitSocket(std::string_view path) noexcept;
    // Says that the watcher lost its `what` ("display"): the one log line of
    // a lost source, as for a bus, and lost() turns true.
    void lose(std::string_view what, int err) noexcept;

    // Whether the source has had something since the last call.
    bool fired() noexcept { return std::exchange(m_fired, false); }
    // Whether the attached bus closed.
    bool lost() const noexcept { return m_lost; }
    // Leaves the loop: no descriptor, bus or wait any more.
    void clear() noexcept;

private:
    static int onInput(sd_event_source* source, int fd, uint32_t events, void* userdata) noexcept;
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) noexcept;
    static int onFolder(sd_event_source* source, const struct inotify_event* event, void* userdata) noexcept;
    static int onTimer(sd_event_source* source, uint64_t usec, void* userdata) noexcept;
    void cannot(const char* what, int err) noexcept;

    Run& m_run;
    int m_fd = -1;
    sd_event_source* m_io = nullptr;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_filter = nullptr;
    BusKind m_kind = BusKind::System;
    sd_event_source* m_folder = nullptr;
    sd_event_source* m_timer = nullptr;
    std::string m_socketName; // the awaited socket's name in its folder
    unsigned m_tries = 0;     // bus waits since the last attach
    bool m_fired = false;
    bool m_lost = false;
};

// The descriptors and the longest sleep that a library asks to be followed
// for one turn of a run's loop (a GLib main context's, an X connection's),
// the way poll() takes them: what each descriptor had in the turn is kept
// for the library's dispatch. Made and used on the run's thread only. A
// descriptor followed here is closed only once it is no longer followed
// (clear() first), or the loop would go on following the number.
class Polls {
public:
    explicit Polls(Run& run) noexcept : m_run(run) {}
    ~Polls() { clear(); }
    Polls(const Polls&) = delete;
    Polls& operator=(const Polls&) = delete;

    // Follows exactly `fds` for their events (a descriptor listed twice, for
    // the union of its events) and fires once `timeoutMs` has passed
    // (negative: never); what they had is cleared. False, with one log line,
    // when the loop cannot take one.
    bool follow(std::span<const pollfd> fds, int timeoutMs) noexcept;
    // The descriptors as last followed, in their order, each with what it
    // had since (revents, as poll() sets it).
    std::span<const pollfd> ready() const noexcept { return m_fds; }
    // Whether a descriptor had something or the time passed since the last call.
    bool fired() noexcept { return std::exchange(m_fired, false); }
    // Leaves the loop: no descriptor or time any more.
    void clear() noexcept;

private:
    struct Followed {
        int fd = -1;
        uint32_t events = 0;
        sd_event_source* io = nullptr;
    };
    static int onReady(sd_event_source* source, int fd, uint32_t events, void* userdata) noexcept;
    static int onTime(sd_event_source* source, uint64_t usec, void* userdata) noexcept;

    Run& m_run;
    std::vector<pollfd> m_fds;        // as given
    std::vector<Followed> m_followed; // one per descriptor
    sd_event_source* m_timer = nullptr;
    bool m_fired = false;
};

using Body = std::function<void(Run&)>;

class Thread;

// A run taken off its thread record and asked to end; join() waits for its
// thread. Empty when there is nothing to wait for: the run was ended on its
// own thread (which was detached) or in a forked child (which lacks it).
class Ending {
public:
    Ending() noexcept = default;
    Ending(Ending&& other) noexcept
        : m_thread(other.m_thread), m_joinable(std::exchange(other.m_joinable, false)) {}
    Ending& operator=(Ending&& other) noexcept;
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() { join(); }

    void join() noexcept;

private:
    friend class Thread;
    pthread_t m_thread{};
    bool m_joinable = false;
};

// The owner of a watcher's thread, one run at a time. Threads: any; the
// record's own state is under its lock.
class Thread {
public:
    explicit Thread(Name name) noexcept : m_name(name) {}
    // Ends a run that is still on (see stop()).
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts a run of `body` on a thread of its own, with a wake-up
    // descriptor. With `waitReady` it returns once the body called
    // markReady() or ended. ERROR_SUCCESS, else the error (logged as the
    // name says).
    DWORD start(Body body, bool waitReady);
    // Starts a thread that runs until the process ends: detached, never
    // ended; `wakeable` gives it a wake-up descriptor for nudge().
    DWORD startForGood(Body body, bool wakeable);

    // Whether the record holds a run started in this process (whose body may
    // have returned already). Async-signal-safe.
    bool running() const noexcept;
    // Whether the caller runs on this record's thread (of any run).
    bool isCurrent() const noexcept;
    // Wakes a thread started for good; nothing before it started.
    void nudge() noexcept;

    // Takes the run off this record and asks it to end (see Ending).
    Ending end() noexcept;
    // Ends the run and waits for its thread, so no part of the body runs once
    // it returns; on the run's own thread it detaches the thread instead,
    // which ends once the body is back in its loop.
    void stop() noexcept { end().join(); }

    // In a forked child, before the state holding this record is set aside:
    // drops the child's copy of the wake-up descriptor of a thread started
    // for good. Nothing else is touched.
    void forkedAway() noexcept;

private:
    DWORD launch(Body body, bool waitReady, bool forGood, bool wakeable);

    const Name m_name;
    std::mutex m_mutex;
    std::shared_ptr<Run> m_run;            // under m_mutex
    pthread_t m_thread{};                  // under m_mutex
    bool m_forGood = false;                // under m_mutex
    std::atomic<uint64_t> m_generation{0}; // the fork generation it runs in; 0: none
    std::atomic<Run*> m_forGoodRun{nullptr};
};

// ---- callbacks in flight ------------------------------------------------

// Held while a subscriber's callback runs. An unsubscription enters it to wait
// for a call in flight; the thread making the call may enter it again (a
// callback that unsubscribes itself).
class Gate {
public:
    std::unique_lock<std::recursive_mutex> enter() { return std::unique_lock<std::recursive_mutex>(m_mutex); }

private:
    std::recursive_mutex m_mutex;
};

// The subscribers of one watcher and the watcher's thread: it starts with
// the first subscriber, ends with the last, and calls the subscribers on its
// own thread only. Threads: any; subscriber calls on the watcher thread.
template <class Target> class Subscribers {
public:
    explicit Subscribers(Name name) noexcept : m_thread(name) {}

    // Adds `target`; the first subscriber starts a run of `body` and returns
    // once it is ready. ERROR_SUCCESS with `cookie` set, else the start's
    // error, with `target` not added.
    DWORD subscribe(Target target, const Body& body, DWORD& cookie);
    // Removes the subscriber of `cookie` (false when there is none), waits for
    // a call to it in flight unless the caller is the one making it, ends the
    // thread with the last subscriber, and then hands it to `retired` with no
    // lock of the watcher held (so `retired` may unsubscribe others). Called
    // from inside the subscriber's own call, `retired` runs once that call
    // has returned: a target held only by its subscription (as a sink that
    // unadvises itself) finishes its call alive.
    template <class Retired> bool unsubscribe(DWORD cookie, Retired&& retired);
    // Removes every subscriber the same way and ends the thread.
    template <class Retired> void clear(Retired&& retired);
    // On the watcher thread: for each item, calls `call(target, item)` for
    // every subscriber listed when the delivery began, one at a time, until
    // the run is to end; a subscriber removed meanwhile is skipped.
    template <class Item, class Call> void deliver(Run& run, std::span<const Item> items, Call&& call);

private:
    struct Entry {
        DWORD cookie = 0;
        Target target;
        uint64_t generation = forkGeneration(); // of the process that added it
        Gate gate;
        bool active = true;                            // in the gate
        bool inCall = false;                           // in the gate: the watcher thread is calling it
        std::function<void(Target&)> retiredAfterCall; // set and run on the watcher thread
    };

    // The lifecycle lock orders starts and ends of the thread and is held
    // while joining it, so the watcher thread never takes it: a thread
    // joining the watcher may hold it.
    std::unique_lock<std::mutex> lifecycle();
    // Waits for a call of `entry` in flight; none is in flight in a forked
    // child, whose watcher thread is not there. True when the caller is the
    // thread making that call.
    bool retire(Entry& entry);
    // Releases `entry`'s target now or, from inside its call, once the call
    // has returned.
    template <class Retired> void release(Entry& entry, bool inCall, Retired& retired);

    Thread m_thread;
    std::mutex m_lifecycle;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries; // under m_mutex
    DWORD m_nextCookie = 1;                        // under m_mutex
};

// ---- templates ----------------------------------------------------------

template <class Target> std::unique_lock<std::mutex> Subscribers<Target>::lifecycle() {
    std::unique_lock<std::mutex> lock(m_lifecycle, std::defer_lock);
    if (!m_thread.isCurrent()) {
        lock.lock();
    }
    return lock;
}

template <class Target> bool Subscribers<Target>::retire(Entry& entry) {
    if (entry.generation != forkGeneration()) {
        entry.active = false; // a forked child: the call in flight, if any, is the parent's
        return false;
    }
    // The gate is recursive: while a call is in flight only its own thread
    // gets in, so `inCall` seen here is this thread's.
    const auto inside = entry.gate.enter();
    entry.active = false;
    return entry.inCall;
}

template <class Target>
template <class Retired>
void Subscribers<Target>::release(Entry& entry, bool inCall, Retired& retired) {
    if (inCall) {
        entry.retiredAfterCall = retired;
    } else {
        retired(entry.target);
    }
}

template <class Target> DWORD Subscribers<Target>::subscribe(Target target, const Body& body, DWORD& cookie) {
    auto entry = std::make_shared<Entry>();
    entry->target = std::move(target);
    const auto ordered = lifecycle();
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_thread.running()) {
        const DWORD started = m_thread.start(body, true);
        if (started != ERROR_SUCCESS) {
            return started;
        }
    }
    entry->cookie = m_nextCookie++;
    if (m_nextCookie == 0) {
        m_nextCookie = 1;
    }
    m_entries.push_back(entry);
    cookie = entry->cookie;
    return ERROR_SUCCESS;
}

template <class Target>
template <class Retired>
bool Subscribers<Target>::unsubscribe(DWORD cookie, Retired&& retired) {
    std::shared_ptr<Entry> entry;
    bool inCall = false;
    {
        const auto ordered = lifecycle();
        Ending ending;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if ((*it)->cookie == cookie) {
                    entry = *it;
                    m_entries.erase(it);
                    break;
                }
            }
            if (!entry) {
                return false;
            }
            if (m_entries.empty()) {
                ending = m_thread.end();
            }
        }
        inCall = retire(*entry);
        ending.join();
    }
    // After the lifecycle lock: a retired target's release may unsubscribe
    // another target of the same watcher.
    release(*entry, inCall, retired);
    return true;
}

template <class Target> template <class Retired> void Subscribers<Target>::clear(Retired&& retired) {
    std::vector<std::shared_ptr<Entry>> entries;
    std::vector<bool> inCall;
    {
        const auto ordered = lifecycle();
        Ending ending;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            entries.swap(m_entries);
            ending = m_thread.end();
        }
        for (const auto& entry : entries) {
            inCall.push_back(retire(*entry));
        }
        ending.join();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        release(*entries[i], inCall[i], retired);
    }
}

template <class Target>
template <class Item, class Call>
void Subscribers<Target>::deliver(Run& run, std::span<const Item> items, Call&& call) {
    if (items.empty()) {
        return;
    }
    std::vector<std::shared_ptr<Entry>> entries;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        entries = m_entries;
    }
    for (const Item& item : items) {
        for (const auto& entry : entries) {
            if (run.stopping()) {
                return;
            }
            std::function<void(Target&)> retired;
            {
                const auto inside = entry->gate.enter();
                if (!entry->active) {
                    continue;
                }
                entry->inCall = true;
                call(entry->target, item);
                entry->inCall = false;
                retired = std::move(entry->retiredAfterCall);
            }
            // Unsubscribed from inside its call: released now that the call
            // has returned. The entry is this loop's own, whatever the call
            // did to the watcher.
            if (retired) {
                retired(entry->target);
            }
        }
    }
}

template <class T> T& ProcessInstance<T>::get() {
    Node* current = m_current.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current->value;
    }
    // Listed before an instance exists, so a fork never copies one unlisted.
    follow();
    auto* created = new Node;
    if (!m_current.compare_exchange_strong(current, created, std::memory_order_acq_rel)) {
        delete created;
        return current->value;
    }
    return created->value;
}

template <class T> T* ProcessInstance<T>::peek() const noexcept {
    Node* current = m_current.load(std::memory_order_acquire);
    return current != nullptr ? &current->value : nullptr;
}

template <class T> void ProcessInstance<T>::afterForkInChild() noexcept {
    Node* parent = m_current.exchange(nullptr, std::memory_order_relaxed);
    if (parent == nullptr) {
        return;
    }
    if constexpr (requires(T & value) { value.forkedAway(); }) {
        parent->value.forkedAway();
    }
    parent->setAside = m_setAside;
    m_setAside = parent;
}

} // namespace Platform::Watchers
