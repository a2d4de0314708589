// The runtime's watchers: one mechanism for every thread the runtime library
// runs of its own (registry notifications, session changes, the network list
// manager's events, WLAN notifications, trace sessions, the first-run wait and
// the fault reporter), so each facility writes only its source and its
// callbacks.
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
// A run sleeps in poll() on its source and an eventfd of its own, and wakes
// only for its source, a nudge or a stop: nothing runs on a timer but waits a
// body asks for on the process clock (settle). Ending a run asks it to stop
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
#include "kernel/Watchers.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "kernel/SystemBus.h"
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

Wake Run::woken() noexcept {
    uint64_t count = 0;
    (void)!::read(m_wake.get(), &count, sizeof count);
    return stopping() ? Wake::Stop : Wake::Nudge;
}

Wake Run::wait(int fd) noexcept {
    pollfd ready[2] = {{fd, POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    if (SysCalls::retry([&] { return ::poll(ready, 2, -1); }) < 0) {
        return Wake::Failed;
    }
    if ((ready[1].revents & POLLIN) != 0 && woken() == Wake::Stop) {
        return Wake::Stop;
    }
    return (ready[0].revents & (POLLIN | POLLERR)) != 0 ? Wake::Source : Wake::Nudge;
}

Wake Run::waitForBus(sd_bus* bus) noexcept {
    switch (SystemBus::waitForWork(bus, m_wake.get())) {
    case SystemBus::Wake::Bus:
        return Wake::Source;
    case SystemBus::Wake::Stop:
        return woken();
    case SystemBus::Wake::Failed:
        break;
    }
    return Wake::Failed;
}

Wake Run::waitForEither(int fd, sd_bus* bus, bool& fdReady) noexcept {
    fdReady = false;
    const int timeout = SystemBus::pollTimeout(bus);
    pollfd ready[3] = {{fd, POLLIN, 0},
                       {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {m_wake.get(), POLLIN, 0}};
    const int polled = SysCalls::retry([&] { return ::poll(ready, 3, timeout); });
    if (polled < 0) {
        return Wake::Failed;
    }
    if ((ready[2].revents & POLLIN) != 0 && woken() == Wake::Stop) {
        return Wake::Stop;
    }
    fdReady = (ready[0].revents & (POLLIN | POLLERR)) != 0;
    // A bus time-out that passed is work for the bus as well.
    return fdReady || ready[1].revents != 0 || polled == 0 ? Wake::Source : Wake::Nudge;
}

void Run::idle() noexcept {
    while (woken() != Wake::Stop) {
        pollfd wake = {m_wake.get(), POLLIN, 0};
        (void)SysCalls::retry([&] { return ::poll(&wake, 1, -1); });
    }
}

bool Run::settle(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return Clock::waitUntil(m_changed, lock, Clock::deadlineAfter(milliseconds), [&] { return m_stop; });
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
