#include "bus/ThreadPool.h"

// Locking: the counts mutex guards the available, thread and retire counts
// and the job queue; idle workers wait on the queue's condition with it. The
// workers mutex guards the list of worker objects and is taken after the
// counts mutex. Growth happens inside enqueue under the counts mutex, so a new
// thread's first step (counting itself available) waits until the adder has
// counted it started.
//
// Teardown from a pool thread: the bus engine's last release may come from a
// delivery job. Such a thread cannot join itself, so shutdown detaches it, and
// the worker loop touches only the shared State and its own done flag, both
// of which it holds shares of: after the job returns it finds its done flag
// set, leaves its counts in the State and ends, long after the pool object
// may be gone. The queued jobs are not lost meanwhile: the shutting-down pool
// thread runs them too, since waiting for the queue to drain could otherwise
// wait for itself.
//
// Wake-ups: an idle worker parks on a wake-up word of its own (it sleeps while
// the word keeps the value it read under the counts mutex) with the 300-second
// deadline and costs nothing until it is woken; a waker changes the word and
// wakes it after letting go of the mutex, so a hand-off to a parked worker is
// one system call on each side. Parked workers form a stack,
// and a wake-up goes to the one that parked last: at a steady trickle of jobs
// the same few workers take them, warm, while the rest stay parked until
// their 300 seconds are over and end, as a pool that grew for a burst should
// shrink again. (On one shared condition the kernel wakes roughly in arrival
// order, so every worker the pool ever grew to took turns and none idled
// out.) A woken worker is taken off the stack by its waker, so two wake-ups
// never go to one worker. enqueue wakes a parked worker only when
// no idle worker is already on its way; a worker that takes a job wakes the
// next parked one while more jobs are queued than idle workers are on their
// way, so a burst still reaches every parked worker, one wake-up per job that
// no awake worker will take, and the wake-ups are paid by the workers rather
// than by the single enqueuing thread. Each wake-up sent is counted (waking)
// until a parked worker takes it, so a job is never left queued while every
// worker sleeps. A worker decides to park and parks under the counts mutex,
// where every enqueue looks at the parked stack: a job queued between its
// look at the queue and its sleep finds it on the stack and wakes it, and the
// flag that wake-up sets in its slot is part of what its wait waits for, so
// it cannot be missed: the waker changes the word after the worker read it,
// so its sleep either sees the change or is woken by it.
// The pool may be given a spin window (SpinWait.h; off by default), during
// which an idle worker of a nearly idle pool watches a lock-free copy of the
// queue length before it parks.
//
// Jobs live in blocks recycled through a lock-free list (allocateJobBlock):
// the enqueuing thread allocates every job and the workers free them, which
// the heap's per-thread caches do not serve (each free would lock the
// enqueuer's arena).
//
// Worker threads are marked with their pool's id in a thread-local variable
// (a plain integer, so no destructor ties the library to the thread). Ids are
// never reused, so a detached thread of a destroyed pool is never taken for a
// thread of a later pool at the same address.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <system_error>

#include "diagnostics/Logging.h"
#include "foundation/SpinWait.h"
#include "foundation/RecycledBlocks.h"
#include "win32/AddressWaits.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/WinError.h"
#include "win32/Modules.h"

namespace Vek {

namespace {

constexpr const wchar_t* kLogSource = L"ThreadPool";

// An idle worker spins only while fewer than this many workers are busy or
// spinning already. A request answered inside the process needs two: one
// takes the request and runs the callback that replies, the other is still
// spinning when the reply comes. A pool with more work than that keeps its
// workers busy anyway, and spinners would only take the cores, and the
// counts mutex, from the workers that run jobs.
constexpr DWORD kMaxBusyWorkersForSpin = 2;

std::atomic<uint64_t> g_nextPoolId{1};
alignas(Platform::kLoadedLibraryTlsAlignment) thread_local uint64_t t_poolId = 0;

} // namespace

// Where one parked worker sleeps. Shared, so a waker that wakes it after
// letting go of the counts mutex never reaches a slot whose worker has ended.
struct ParkSlot {
    std::atomic<uint32_t> word{0}; // moved on by every wake-up
    bool woken = false;            // guarded by the counts mutex

    // Without the counts mutex: ends the worker's sleep, whatever it is for
    // (a job, a retirement, the end); the worker decides under the mutex.
    void wake() noexcept {
        word.fetch_add(1, std::memory_order_release);
        WakeByAddressSingle(&word);
    }
};

struct ThreadPool::State {
    const uint64_t id = g_nextPoolId.fetch_add(1);
    std::atomic<bool> stopping{false};

    std::mutex countsMutex;
    // Guarded by countsMutex:
    DWORD available = 0; // alive and not running a job
    DWORD threads = 0;   // started and not yet ended
    DWORD retire = 0;    // asked to end
    DWORD spinning = 0;  // idle workers spinning before they park
    DWORD parked = 0;    // idle workers in their park wait, woken ones included
    DWORD waking = 0;    // wake-ups sent to parked workers and not yet taken; never above parked
    // The parked workers not yet woken, the one that parked last at the back.
    std::vector<std::shared_ptr<ParkSlot>> parkedStack;
    std::deque<std::shared_ptr<ThreadJobBase>> jobs;
    std::condition_variable drained; // the queue emptied, or a worker ended
    // Written under countsMutex, read without it by spinning workers.
    std::atomic<size_t> queued{0};
    std::atomic<DWORD> retireHint{0};
    SpinWindow spin;

    // Pops the oldest job (the queue is not empty).
    std::shared_ptr<ThreadJobBase> popJob() {
        std::shared_ptr<ThreadJobBase> job = std::move(jobs.front());
        jobs.pop_front();
        queued.store(jobs.size(), std::memory_order_release);
        if (jobs.empty()) {
            drained.notify_all();
        }
        return job;
    }

    void pushJob(std::shared_ptr<ThreadJobBase> job) {
        jobs.push_back(std::move(job));
        queued.store(jobs.size(), std::memory_order_release);
    }

    void setRetire(DWORD count) {
        retire = count;
        retireHint.store(count, std::memory_order_release);
    }

    // With countsMutex held: takes the worker that parked last off the
    // stack and marks it woken; the caller notifies the slot returned (after
    // unlocking, so the woken worker does not run into the held mutex).
    std::shared_ptr<ParkSlot> takeLastParked() {
        std::shared_ptr<ParkSlot> slot = std::move(parkedStack.back());
        parkedStack.pop_back();
        slot->woken = true;
        ++waking;
        return slot;
    }

    // With countsMutex held: wakes one parked worker when the queued jobs
    // outnumber the idle workers already on their way to them (each spinning
    // or woken worker takes one job). A wake-up costs a system call on each
    // side: one per job that no awake worker will take, never one per job.
    // The slot to notify, or none.
    std::shared_ptr<ParkSlot> wakeForJobs() {
        if (!parkedStack.empty() && jobs.size() > static_cast<size_t>(spinning) + waking) {
            return takeLastParked();
        }
        return nullptr;
    }

    // enqueue's part: it wakes a parked worker only when no idle worker at
    // all is on its way. The worker that takes a job wakes the next one when
    // more are queued (wakeForJobs), so the wake-ups of a burst are spread
    // over the workers instead of all costing the single enqueuing thread.
    std::shared_ptr<ParkSlot> wakeFirst() {
        if (!parkedStack.empty() && spinning == 0 && waking == 0 && !jobs.empty()) {
            return takeLastParked();
        }
        return nullptr;
    }

    // With countsMutex held: the slots of at most `count` parked workers not
    // yet woken, the longest parked first; for workers asked to end, so the
    // ones that ran last stay.
    std::vector<std::shared_ptr<ParkSlot>> longestParked(size_t count) const {
        const size_t n = std::min(count, parkedStack.size());
        return std::vector<std::shared_ptr<ParkSlot>>(parkedStack.begin(), parkedStack.begin() + n);
    }

    // Spins (counts mutex released) until a job, a retirement or the end
    // shows up or the window passes; true when one did. The caller decides
    // under the mutex afterwards.
    bool spinForWork(std::unique_lock<std::mutex>& counts, const std::atomic<bool>& done,
                     uint64_t& idleSince);

    // `slot`: where this worker parks (made by the adder, which handles a
    // failed allocation).
    void workerLoop(const std::atomic<bool>& done, const std::shared_ptr<ParkSlot>& slot);
};

namespace internal {

namespace {

// Large enough for the bus's delivery job (control block, job, engine pointer
// and message share) with room to spare.
constexpr std::size_t kJobBlockSize = 128;
using JobBlocks = RecycledBlocks<kJobBlockSize>;

} // namespace

void* allocateJobBlock(std::size_t size) {
    return JobBlocks::instance().allocate(size);
}

void freeJobBlock(void* pointer, std::size_t size) noexcept {
    JobBlocks::instance().free(pointer, size);
}

} // namespace internal

bool ThreadJobBase::take() noexcept {
    int32_t expected = kWaiting;
    return m_state.compare_exchange_strong(expected, kTaken);
}

void ThreadJob<void>::run() {
    m_callable();
}

// A new thread takes its nice value, CPU set and scheduling class from the
// thread that starts it, and an unprivileged thread can never lower its nice
// value again. A publisher at nice 19 pinned to one CPU that made the pool
// grow would hand those to a worker that then serves every module's
// deliveries until it has idled for 300 seconds. So workers are started on
// a thread of the pool's own, made by the thread that initialized the pool;
// a caller that grows the pool hands the start to it and waits (the counts
// mutex held, as for a start of its own), which costs two wake-ups per
// worker and nothing between growths: the starter sleeps until asked.
namespace internal {
class WorkerStarter {
public:
    // Starts the starter on the calling thread; false when no thread starts.
    bool start() {
        try {
            m_thread.start([this](std::stop_token stop) { serve(stop); });
            return true;
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    ~WorkerStarter() { m_thread.finish(); }

    // Runs `start` on the starter's thread and returns what it returned.
    bool run(const std::function<bool()>& start) {
        const std::lock_guard<std::mutex> caller(m_callerMutex);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = &start;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_task == nullptr; });
        return m_result;
    }

private:
    void serve(std::stop_token stop) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_changed.wait(lock, stop, [&] { return m_task != nullptr; })) {
            m_result = (*m_task)();
            m_task = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_callerMutex; // one caller at a time
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    const std::function<bool()>* m_task = nullptr; // under m_mutex
    bool m_result = false;                         // under m_mutex
    Halvard::OwnedThread m_thread;                 // last: ends before the rest
};
} // namespace internal

WorkerThread::WorkerThread() : m_done(std::make_shared<std::atomic<bool>>(false)) {}

WorkerThread::~WorkerThread() {
    finish();
}

bool WorkerThread::start(std::function<void(const std::atomic<bool>& done)> loop) {
    if (m_thread.joinable()) {
        return false;
    }
    try {
        m_thread.start([done = m_done, loop = std::move(loop)] {
            loop(*done);
            done->store(true);
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void WorkerThread::setDone() noexcept {
    m_done->store(true);
}

bool WorkerThread::isDone() const noexcept {
    return m_done->load();
}

bool WorkerThread::isCurrentThread() const noexcept {
    return m_thread.isCurrentThread();
}

void WorkerThread::finish() noexcept {
    m_thread.finish();
}

bool ThreadPool::State::spinForWork(std::unique_lock<std::mutex>& counts, const std::atomic<bool>& done,
                                    uint64_t& idleSince) {
    ++spinning;
    counts.unlock();
    const bool ended = spin.spin(
        [&] {
            return queued.load(std::memory_order_acquire) != 0 ||
                   retireHint.load(std::memory_order_acquire) != 0 || done.load(std::memory_order_relaxed);
        },
        idleSince);
    lockSpinning(counts);
    --spinning;
    return ended;
}

void ThreadPool::State::workerLoop(const std::atomic<bool>& done, const std::shared_ptr<ParkSlot>& slot) {
    t_poolId = id;
    std::unique_lock<std::mutex> counts(countsMutex, std::defer_lock);
    lockSpinning(counts);
    ++available;
    for (;;) {
        if (done.load()) {
            break;
        }
        if (retire == 0 && jobs.empty()) {
            // Idle: the 300 seconds count from here. With a spin window set,
            // a spin first while the pool is nearly idle.
            const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfterMs(kIdleSeconds * 1000);
            const bool windowSet = spin.windowNs() != 0;
            const bool spins = windowSet && (threads - available) + spinning < kMaxBusyWorkersForSpin;
            uint64_t idleSince = windowSet ? Platform::Clock::spinNanoseconds() : 0;
            const bool spinEnded = spins && spinForWork(counts, done, idleSince);
            if (spins && (retire > 0 || !jobs.empty() || done.load())) {
                // An enqueue wakes nobody while a worker spins, so what came
                // during the spin, or after its last look and before the
                // mutex was taken again, is this worker's to take.
                continue;
            }
            const bool mustPark = retire == 0 && jobs.empty() && !done.load() && waking == 0;
            ++parked;
            parkedStack.push_back(slot);
            // A wake-up meant for this worker ends the wait, and the worker
            // counts it as taken even when another one took the job meanwhile
            // (it then goes back to idling).
            bool woken = false;
            for (;;) {
                if (slot->woken || retire > 0 || done.load()) {
                    woken = true;
                    break;
                }
                const DWORD left = Platform::Clock::remaining(deadline);
                if (left == 0) {
                    break;
                }
                uint32_t seen = slot->word.load(std::memory_order_acquire);
                counts.unlock();
                (void)WaitOnAddress(&slot->word, &seen, sizeof seen, left);
                lockSpinning(counts);
            }
            --parked;
            if (slot->woken) {
                slot->woken = false;
                --waking;
            } else {
                // Not woken by anyone (time out, retirement, the end): still on the stack.
                parkedStack.erase(std::find(parkedStack.begin(), parkedStack.end(), slot));
            }
            if (done.load()) {
                break;
            }
            // Every sleep teaches the window, also one that did not spin: how
            // soon work comes back is the pool's, not the worker's.
            if (windowSet && !spinEnded && mustPark) {
                spin.slept(idleSince);
            }
            if (retire == 0 && !woken) {
                ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                    ETWLogging::LoggedAs{L"Vek::ThreadPool::workerThread"},
                                    L"Idling for %llu secs. Exiting.", kIdleSeconds);
                break;
            }
            if (retire == 0 && jobs.empty()) {
                continue; // the job went to another worker
            }
        }
        if (retire > 0) {
            setRetire(retire - 1);
            break;
        }
        // Jobs run back to back while the queue has them: one lock per job.
        std::shared_ptr<ThreadJobBase> job = popJob();
        std::shared_ptr<ParkSlot> next = wakeForJobs();
        if (job->take()) {
            --available;
            counts.unlock();
            if (next) {
                next->wake();
                next.reset();
            }
            job->run();
            job.reset();
            lockSpinning(counts);
            ++available;
        } else if (next) {
            counts.unlock();
            next->wake();
            next.reset();
            counts.lock();
        }
    }
    --available;
    --threads;
    // This worker may have used up a wake-up meant for a job.
    if (std::shared_ptr<ParkSlot> next = wakeForJobs()) {
        next->wake();
    }
    drained.notify_all();
}

void ThreadPool::setSpinLimits(uint32_t baseNs, uint32_t maxNs) noexcept {
    m_state->spin.setLimits(baseNs, maxNs);
}

ThreadPool::ThreadPool(DWORD minimumWorkers, DWORD maximumWorkers)
    : m_minimumWorkers(minimumWorkers), m_maximumWorkers(maximumWorkers), m_state(std::make_shared<State>()) {
}

ThreadPool::~ThreadPool() {
    if (m_initialized.load()) {
        shutdown(true);
        return;
    }
    // Workers may have been added without initialize, or by a later one.
    std::unique_lock<std::mutex> counts(m_state->countsMutex);
    stopWorkers(counts);
}

bool ThreadPool::initialize() {
    std::unique_lock<std::mutex> counts(m_state->countsMutex);
    if (m_initialized.load()) {
        return false;
    }
    if (m_minimumWorkers == 0 || m_maximumWorkers == 0) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Min or max number of workers can't be 0. Provided data MinimumWorker %lu, MaximumWorkers %lu",
            m_minimumWorkers, m_maximumWorkers);
        return false;
    }
    if (m_maximumWorkers < m_minimumWorkers) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to initialize threadpool. Maximum workers can't be less than minimum number of "
            L"workers.");
        return false;
    }
    if (!m_starter) {
        try {
            auto starter = std::make_unique<internal::WorkerStarter>();
            if (starter->start()) {
                m_starter = std::move(starter);
            }
        } catch (const std::bad_alloc&) {
        }
        if (!m_starter) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                ETWLogging::LoggedAs{L"Vek::ThreadPool::initialize"},
                                L"Failed to start the thread pool's worker starter. Workers start on the "
                                L"threads that add them.");
        }
    }
    addWorkersLocked(counts, m_minimumWorkers);
    m_initialized.store(true);
    return true;
}

bool ThreadPool::isInitialized() {
    return m_initialized.load();
}

bool ThreadPool::shutdown(bool waitForQueuedJobs) {
    State& state = *m_state;
    std::unique_lock<std::mutex> counts(state.countsMutex);
    if (!m_initialized.load()) {
        return false;
    }
    m_initialized.store(false);
    state.stopping.store(true);
    if (waitForQueuedJobs) {
        const bool onPoolThread = isThisAThreadPoolThread();
        while (!state.jobs.empty()) {
            // A pool thread waiting for the queue to drain could be waiting
            // for itself; with no worker left nobody else would drain it.
            if (onPoolThread || state.threads == 0) {
                std::shared_ptr<ThreadJobBase> job = state.popJob();
                if (job->take()) {
                    counts.unlock();
                    job->run();
                    job.reset();
                    counts.lock();
                }
                continue;
            }
            state.drained.wait(counts, [&] { return state.jobs.empty() || state.threads == 0; });
        }
    }
    stopWorkers(counts);
    m_starter.reset();
    return true;
}

void ThreadPool::stopWorkers(std::unique_lock<std::mutex>& counts) {
    State& state = *m_state;
    std::unique_lock<std::mutex> workers(m_workersMutex);
    state.setRetire(state.threads);
    // No worker parks from here on (retire is set): these are all the sleepers.
    const std::vector<std::shared_ptr<ParkSlot>> sleepers = state.longestParked(state.parkedStack.size());
    counts.unlock();
    for (const auto& sleeper : sleepers) {
        sleeper->wake();
    }
    for (const auto& worker : m_workers) {
        worker->setDone();
    }
    for (const auto& worker : m_workers) {
        worker->finish();
    }
    m_workers.clear();
    workers.unlock();
    counts.lock();
    // Left over by workers that ended on their done flag (and by a detached
    // caller still running its job), and jobs nobody waited for: neither may
    // reach workers that a later initialize starts.
    state.setRetire(0);
    state.jobs.clear();
    state.queued.store(0, std::memory_order_release);
}

void ThreadPool::refuseEmptyJob() {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{L"Vek::ThreadPool::enqueue"},
                        L"Job without a callable refused.");
}

bool ThreadPool::acceptsJobs() const noexcept {
    // A hint only, to spare making a job that would be refused: enqueueJob
    // decides under the counts mutex.
    return m_initialized.load() && !m_state->stopping.load();
}

std::shared_ptr<ThreadJob<void>> ThreadPool::enqueueJob(std::shared_ptr<ThreadJob<void>> job) {
    std::shared_ptr<ParkSlot> wake;
    {
        std::unique_lock<std::mutex> counts(m_state->countsMutex, std::defer_lock);
        lockSpinning(counts);
        if (!m_initialized.load() || m_state->stopping.load()) {
            return nullptr;
        }
        m_state->pushJob(job);
        autoAdjustLocked(counts);
        wake = m_state->wakeFirst();
    }
    if (wake) {
        wake->wake();
    }
    return job;
}

std::size_t ThreadPool::enqueueJobs(const std::vector<std::shared_ptr<ThreadJob<void>>>& jobs) {
    std::size_t queued = 0;
    std::shared_ptr<ParkSlot> wake;
    {
        std::unique_lock<std::mutex> counts(m_state->countsMutex, std::defer_lock);
        lockSpinning(counts);
        if (!m_initialized.load() || m_state->stopping.load()) {
            return 0;
        }
        for (const std::shared_ptr<ThreadJob<void>>& job : jobs) {
            if (job == nullptr) {
                continue;
            }
            m_state->pushJob(job);
            autoAdjustLocked(counts);
            ++queued;
        }
        wake = m_state->wakeFirst();
    }
    if (wake) {
        wake->wake();
    }
    return queued;
}

bool ThreadPool::isThisAThreadPoolThread() const {
    return t_poolId == m_state->id;
}

DWORD ThreadPool::getThreadCount() const {
    std::lock_guard<std::mutex> counts(m_state->countsMutex);
    return m_state->threads;
}

std::size_t ThreadPool::queuedJobsHint() const noexcept {
    return m_state->queued.load(std::memory_order_acquire);
}

DWORD ThreadPool::getAvailableThreadCount() const {
    std::lock_guard<std::mutex> counts(m_state->countsMutex);
    return m_state->available;
}

bool ThreadPool::setThreadPoolSize(DWORD target) {
    std::unique_lock<std::mutex> counts(m_state->countsMutex);
    return setThreadPoolSizeLocked(counts, target);
}

void ThreadPool::autoAdjustThreadPoolSize() {
    std::unique_lock<std::mutex> counts(m_state->countsMutex);
    autoAdjustLocked(counts);
}

void ThreadPool::autoAdjustLocked(std::unique_lock<std::mutex>& counts) {
    const State& state = *m_state;
    const uint64_t queueSize = state.jobs.size();
    if (queueSize != 0 && state.available < queueSize) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            ETWLogging::LoggedAs{L"Vek::ThreadPool::autoAdjustThreadPoolSize"},
                            L"Increasing threadpool size %lu, available %lu, queueSize %llu",
                            state.threads + 1, state.available, queueSize);
        setThreadPoolSizeLocked(counts, state.threads + 1);
    }
}

bool ThreadPool::setThreadPoolSizeLocked(std::unique_lock<std::mutex>& counts, DWORD target) {
    static constexpr const wchar_t* kFunction = L"Vek::ThreadPool::setThreadPoolSize";
    State& state = *m_state;
    if (target > state.threads) {
        if (state.threads >= m_maximumWorkers) {
            ETWLogging::LogHere(
                ETWLogging::Normal, kLogSource, ETWLogging::LoggedAs{kFunction},
                L"Maximum number of allowed threads (%lu) spawned already. No change in thread pool size",
                m_maximumWorkers);
            return false;
        }
        const DWORD toAdd = std::min(target, m_maximumWorkers) - state.threads;
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Adding %lu thread to thread pool", toAdd);
        if (addWorkersLocked(counts, toAdd)) {
            return true;
        }
    } else if (target < state.threads) {
        const DWORD toRemove = state.threads - target;
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Removing %lu thread from thread pool", toRemove);
        state.setRetire(state.retire + toRemove);
        for (const auto& sleeper : state.longestParked(toRemove)) {
            sleeper->wake();
        }
        removeFinishedWorkersLocked();
        return true;
    }
    removeFinishedWorkersLocked();
    return false;
}

bool ThreadPool::addWorkersLocked(std::unique_lock<std::mutex>&, DWORD count) {
    // Reaped here too, not only when shrinking: an ended thread keeps its
    // stack until it is joined.
    removeFinishedWorkersLocked();
    for (DWORD i = 0; i < count; ++i) {
        std::unique_ptr<WorkerThread> worker;
        bool started = false;
        try {
            worker = std::make_unique<WorkerThread>();
            const std::function<bool()> launch = [&] {
                return worker->start([state = m_state, slot = std::make_shared<ParkSlot>()](
                                         const std::atomic<bool>& done) { state->workerLoop(done, slot); });
            };
            // Without initialize (a size set first) there is no starter: the
            // caller's thread starts its workers.
            started = m_starter ? m_starter->run(launch) : launch();
        } catch (const std::bad_alloc&) {
            started = false;
        }
        if (!started) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                ETWLogging::LoggedAs{L"Vek::ThreadPool::addWorkers"},
                                L"Failed to start a thread pool worker.");
            return false;
        }
        ++m_state->threads;
        std::lock_guard<std::mutex> workers(m_workersMutex);
        m_workers.push_back(std::move(worker));
    }
    return true;
}

void ThreadPool::removeFinishedWorkersLocked() {
    std::lock_guard<std::mutex> workers(m_workersMutex);
    for (auto worker = m_workers.begin(); worker != m_workers.end();) {
        if ((*worker)->isDone() && !(*worker)->isCurrentThread()) {
            (*worker)->finish();
            worker = m_workers.erase(worker);
        } else {
            ++worker;
        }
    }
}

ThreadPoolFactory<ThreadPool>::ThreadPoolFactory(std::shared_ptr<Halvard::CRegKey> regKey)
    : m_regKey(regKey != nullptr ? std::move(regKey) : std::make_shared<Halvard::CRegKey>()) {}

ThreadPoolFactory<ThreadPool>::~ThreadPoolFactory() = default;

std::unique_ptr<ThreadPool> ThreadPoolFactory<ThreadPool>::getThreadPool() {
    const DWORD multiplier = getThreadMultiplier();
    const DWORD processors = getNumberOfProcessors();
    const uint64_t product = static_cast<uint64_t>(multiplier) * processors;
    DWORD maximum = kMaximumWorkersFloor;
    if (processors != 0 && product > kMaximumWorkersFloor) {
        maximum = static_cast<DWORD>(std::min<uint64_t>(product, UINT32_MAX));
    }
    return std::make_unique<ThreadPool>(kMinimumWorkers, maximum);
}

DWORD ThreadPoolFactory<ThreadPool>::getThreadMultiplier() {
    static constexpr const wchar_t* kFunction =
        L"Vek::ThreadPoolFactory<class Vek::ThreadPool>::getThreadMultiplier";
    if (m_regKey->Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Tesrin", KEY_READ) != 0) {
        return kDefaultMultiplier;
    }
    // Read into its own variable: a failed typed query may still have
    // copied bytes of a value of another type.
    DWORD value = 0;
    const DWORD status = m_regKey->QueryDWORDValue(L"LOGICAL_THREAD_MULTIPLIER", value);
    m_regKey->Close();
    if (status != 0) {
        if (status != ERROR_FILE_NOT_FOUND) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{kFunction},
                                L"Thread multiplier in registry could not be read (error %lu). Using %lu.",
                                status, kDefaultMultiplier);
        }
        return kDefaultMultiplier;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, ETWLogging::LoggedAs{kFunction},
                        L"Retrieved thread multiplier %lu from registry", value);
    const DWORD clamped = std::clamp(value, kLowestMultiplier, kHighestMultiplier);
    if (clamped != value) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{kFunction},
                            L"Thread multiplier %lu is outside %lu to %lu. Using %lu.", value,
                            kLowestMultiplier, kHighestMultiplier, clamped);
    }
    return clamped;
}

DWORD ThreadPoolFactory<ThreadPool>::getNumberOfProcessors() {
    return std::thread::hardware_concurrency();
}

} // namespace Vek
