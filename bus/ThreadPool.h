#pragma once
// The bus engine's delivery threads. The bus hands every delivery to the pool
// as a job; the pool grows by one worker whenever more jobs wait than workers
// are idle, up to its maximum, and a worker ends after 300 seconds without
// work. Owned by the bus engine; enqueue and the counts are safe from any
// thread. The pool may be shut down or destroyed from one of its own jobs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/CRegKey.h"
#include "win32/WinTypes.h"

namespace Vek {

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

private:
    std::function<void()> m_callable;
};

// One worker: its thread and its done flag. The flag tells the worker's loop
// to end; the thread sets it itself once the loop has returned.
class WorkerThread {
public:
    WorkerThread();
    // Joins the thread. On the worker's own thread (its pool torn down from
    // one of its jobs) the thread is detached instead: it cannot wait for
    // itself, and it ends by itself when the job returns.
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
    std::thread m_thread;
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

    // Queues the callable; an empty pointer when not initialized or stopping.
    // Never waits for a job to run; may start a worker.
    std::shared_ptr<ThreadJob<void>> enqueue(std::function<void()> callable);
    bool isThisAThreadPoolThread() const;
    DWORD getThreadCount() const;
    DWORD getAvailableThreadCount() const;
    DWORD getMinimumWorkers() const { return m_minimumWorkers; }
    DWORD getMaximumWorkers() const { return m_maximumWorkers; }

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
    bool setThreadPoolSizeLocked(std::unique_lock<std::mutex>& counts, DWORD target);
    void autoAdjustLocked(std::unique_lock<std::mutex>& counts);
    bool addWorkersLocked(std::unique_lock<std::mutex>& counts, DWORD count);
    void removeFinishedWorkersLocked();
    // Retires every worker and joins it (detaching the calling one).
    void stopWorkers(std::unique_lock<std::mutex>& counts);

    const DWORD m_minimumWorkers;
    const DWORD m_maximumWorkers;
    const std::shared_ptr<State> m_state;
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
