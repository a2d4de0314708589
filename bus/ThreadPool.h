#pragma once
// The bus engine's delivery threads. The bus hands every delivery to the pool
// as a job; the pool grows by one worker whenever more jobs wait than workers
// are idle, up to its maximum, and a worker ends after 300 seconds without
// work. Owned by the bus engine; enqueue and the counts are safe from any
// thread. The pool may be shut down or destroyed from one of its own jobs.
// Every worker runs with the nice value, CPU set and scheduling class of the
// thread that initialized the pool, whichever thread's job made it grow.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/CRegKey.h"
#include "foundation/OwnedThread.h"
#include "win32/WinTypes.h"

namespace Vek {

namespace internal {
class WorkerStarter;
}

// One unit of work. Its state moves from waiting to taken exactly once, so a
// job runs at most once whoever takes it.
class ThreadJobBase {
public:
    static constexpr int32_t kWaiting = 0;
    static constexpr int32_t kTaken = 1;

    ThreadJobBase() = default;
    virtual ~ThreadJobBase() = default;
    ThreadJobBase(const ThreadJobBase&) = delete;
    ThreadJobBase& operator=(const ThreadJobBase&) = delete;

    virtual void run() = 0;

    int32_t state() const noexcept { return m_state.load(); }
    // Moves the state from waiting to taken; false when it was taken before.
    bool take() noexcept;

private:
    std::atomic<int32_t> m_state{kWaiting};
};

template <typename Result> class ThreadJob;

// A job with a callable taking and returning nothing.
template <> class ThreadJob<void> : public ThreadJobBase {
public:
    explicit ThreadJob(std::function<void()> callable) : m_callable(std::move(callable)) {}
    void run() override;

protected:
    // For a job that keeps its callable itself (CallableJob).
    ThreadJob() = default;

private:
    std::function<void()> m_callable;
};

namespace internal {

// A job that holds its callable in place, so queuing it takes one block
// (object and reference count together) instead of a job plus the callable's
// own heap copy.
template <typename Callable> class CallableJob final : public ThreadJob<void> {
public:
    explicit CallableJob(Callable callable) : m_callable(std::move(callable)) {}
    void run() override { m_callable(); }

private:
    Callable m_callable;
};

// Blocks for jobs, recycled: the pump allocates a job per message and the
// workers free them, and the heap's per-thread caches do not serve that
// pattern (every free from a worker would lock the pump's arena). Blocks
// given back by any thread go onto a lock-free list that the allocating
// side takes whole; a request larger than a block, or a full cache, goes to
// the heap as usual. Process-wide and never destroyed: a job may be freed
// by a worker that outlives its pool.
void* allocateJobBlock(std::size_t size);
void freeJobBlock(void* block, std::size_t size) noexcept;

template <typename T> struct JobAllocator {
    using value_type = T;
    JobAllocator() = default;
    template <typename U> JobAllocator(const JobAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(allocateJobBlock(count * sizeof(T))); }
    void deallocate(T* pointer, std::size_t count) noexcept { freeJobBlock(pointer, count * sizeof(T)); }
    template <typename U> bool operator==(const JobAllocator<U>&) const noexcept { return true; }
};

} // namespace internal

// One worker: its thread and its done flag. The flag tells the worker's loop
// to end; the thread sets it itself once the loop has returned.
class WorkerThread {
public:
    WorkerThread();
    // Joins the thread, or on the worker's own thread (its pool torn down
    // from one of its jobs) detaches it: it ends by itself when the job
    // returns.
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread running `loop`, which reads the done flag. False when
    // no thread could be started (nothing is running then).
    bool start(std::function<void(const std::atomic<bool>& done)> loop);
    void setDone() noexcept;
    bool isDone() const noexcept;
    bool isCurrentThread() const noexcept;
    // As the destructor: join, or detach on the worker's own thread.
    void finish() noexcept;

private:
    // Shared with the thread, which may outlive this object once detached.
    std::shared_ptr<std::atomic<bool>> m_done;
    Halvard::OwnedThread m_thread;
};

class ThreadPool {
public:
    static constexpr uint64_t kIdleSeconds = 300;

    // Stores the limits; starts no thread.
    ThreadPool(DWORD minimumWorkers, DWORD maximumWorkers);
    // Shuts down, waiting for queued jobs, when still initialized.
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts the minimum number of workers. False (and logged) when already
    // initialized or the limits are 0 or the wrong way round; true otherwise,
    // even when not every worker started.
    virtual bool initialize();
    virtual bool isInitialized();
    // Stops accepting jobs for good, optionally lets every queued job run,
    // and ends the workers after their running jobs. False when not
    // initialized. On one of the pool's own threads it never waits for
    // itself: that thread helps run the queued jobs and ends after its own
    // job returns.
    virtual bool shutdown(bool waitForQueuedJobs);

    // Queues the callable; an empty pointer when not initialized or stopping
    // (or for an empty std::function). Never waits for a job to run; may
    // start a worker.
    template <typename Callable> std::shared_ptr<ThreadJob<void>> enqueue(Callable&& callable) {
        using Stored = std::decay_t<Callable>;
        if constexpr (std::is_constructible_v<bool, const Stored&>) {
            if (!static_cast<bool>(callable)) {
                // It would end the process on a worker thread.
                refuseEmptyJob();
                return nullptr;
            }
        }
        if (!acceptsJobs()) {
            return nullptr;
        }
        return enqueueJob(std::allocate_shared<internal::CallableJob<Stored>>(
            internal::JobAllocator<internal::CallableJob<Stored>>(), std::forward<Callable>(callable)));
    }
    // A job for the callable, not yet queued (for enqueueJobs); empty for an
    // empty std::function. Throws std::bad_alloc as enqueue may.
    template <typename Callable> static std::shared_ptr<ThreadJob<void>> makeJob(Callable&& callable) {
        using Stored = std::decay_t<Callable>;
        if constexpr (std::is_constructible_v<bool, const Stored&>) {
            if (!static_cast<bool>(callable)) {
                refuseEmptyJob();
                return nullptr;
            }
        }
        return std::allocate_shared<internal::CallableJob<Stored>>(
            internal::JobAllocator<internal::CallableJob<Stored>>(), std::forward<Callable>(callable));
    }
    // Queues made jobs in order, each its own job, under one lock: what
    // enqueue does for each of them (the growth check after every job), for
    // a caller that hands on many at once. Empty entries are skipped. The
    // number queued: all non-empty ones, or 0 when not initialized or
    // stopping.
    std::size_t enqueueJobs(const std::vector<std::shared_ptr<ThreadJob<void>>>& jobs);
    // Queues one made job (under the counts mutex, where it may still be
    // refused) and wakes a worker when none is on its way; the job, or an
    // empty pointer when refused. Throws std::bad_alloc when the queue cannot
    // grow. Virtual so a test can make that failure happen.
    virtual std::shared_ptr<ThreadJob<void>> enqueueJob(std::shared_ptr<ThreadJob<void>> job);
    bool isThisAThreadPoolThread() const;
    DWORD getThreadCount() const;
    DWORD getAvailableThreadCount() const;
    // The jobs queued and not yet taken, as last written under the counts
    // mutex, read without it: for a caller that only wants to know whether
    // the workers are keeping up.
    std::size_t queuedJobsHint() const noexcept;
    DWORD getMinimumWorkers() const { return m_minimumWorkers; }
    DWORD getMaximumWorkers() const { return m_maximumWorkers; }

    // How long an idle worker of a nearly idle pool may spin before it parks
    // (SpinWindow::setLimits); off by default, as for the bus's queue.
    void setSpinLimits(uint32_t baseNs, uint32_t maxNs) noexcept;

    // Grows or shrinks the pool towards `target` (never past the maximum);
    // true when workers were added or asked to end.
    bool setThreadPoolSize(DWORD target);
    // Grows by one worker when more jobs wait than workers are idle.
    void autoAdjustThreadPoolSize();

    // What the workers share with the pool. It lives as long as the last of
    // them, so a worker detached by a teardown from its own job still finds
    // it when the job returns.
    struct State;

private:
    bool acceptsJobs() const noexcept;
    static void refuseEmptyJob();
    bool setThreadPoolSizeLocked(std::unique_lock<std::mutex>& counts, DWORD target);
    void autoAdjustLocked(std::unique_lock<std::mutex>& counts);
    bool addWorkersLocked(std::unique_lock<std::mutex>& counts, DWORD count);
    void removeFinishedWorkersLocked();
    // Retires every worker and joins it (detaching the calling one).
    void stopWorkers(std::unique_lock<std::mutex>& counts);

    const DWORD m_minimumWorkers;
    const DWORD m_maximumWorkers;
    const std::shared_ptr<State> m_state;
    // Made by initialize on the initializing thread; null before, and after
    // shutdown.
    std::unique_ptr<internal::WorkerStarter> m_starter;
    std::atomic<bool> m_initialized{false}; // changed under the counts mutex

    std::mutex m_workersMutex; // taken after the counts mutex
    std::list<std::unique_ptr<WorkerThread>> m_workers;
};

template <typename Pool> class ThreadPoolFactory;

// Computes the pool's limits: at least 2 workers, at most the larger of 16
// and the registry's thread multiplier times the processors.
template <> class ThreadPoolFactory<ThreadPool> {
public:
    static constexpr DWORD kMinimumWorkers = 2;
    static constexpr DWORD kDefaultMultiplier = 2;
    // A multiplier outside 1..16 is clamped into it (and logged): the value
    // comes from the registry, and a wild one must not make a wild pool.
    static constexpr DWORD kLowestMultiplier = 1;
    static constexpr DWORD kHighestMultiplier = 16;
    static constexpr DWORD kMaximumWorkersFloor = 16;

    // A null key makes an own one.
    explicit ThreadPoolFactory(std::shared_ptr<Halvard::CRegKey> regKey = nullptr);
    virtual ~ThreadPoolFactory();

    // A new pool, not yet initialized.
    std::unique_ptr<ThreadPool> getThreadPool();
    // The registry's multiplier, clamped; the default when the value is
    // absent or unreadable.
    DWORD getThreadMultiplier();

protected:
    // The processors this process may run on; tests stand in other machines.
    virtual DWORD getNumberOfProcessors();

private:
    std::shared_ptr<Halvard::CRegKey> m_regKey;
};

} // namespace Vek
