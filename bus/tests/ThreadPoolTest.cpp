#include "bus/ThreadPool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"

namespace {

using Vek::ThreadPool;
using Factory = Vek::ThreadPoolFactory<ThreadPool>;

constexpr std::chrono::seconds kTimeout(10);

// A door jobs wait at until the test opens it (or the deadline passes, so a
// failing test does not hang its workers).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool pass() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kTimeout, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

size_t linesContaining(const Testing::LogCapture& capture, const std::wstring& text) {
    size_t count = 0;
    for (const Testing::LogLine& line : capture.lines()) {
        count += line.text.find(text) != std::wstring::npos ? 1 : 0;
    }
    return count;
}

bool waitForThreadCount(const ThreadPool& pool, DWORD threads) {
    return Testing::waitUntil([&] { return pool.getThreadCount() == threads; }, kTimeout);
}

bool waitForAvailable(const ThreadPool& pool, DWORD available) {
    return Testing::waitUntil([&] { return pool.getAvailableThreadCount() == available; }, kTimeout);
}

// Occupies one worker with a job that waits at `gate`; returns once the job
// runs. `threadId` receives the worker's Linux thread id.
void occupyWorker(ThreadPool& pool, Gate& gate, Testing::Counter& running, int& threadId) {
    const int before = running.value();
    ASSERT_NE(pool.enqueue([&] {
        threadId = static_cast<int>(::gettid());
        running.add();
        gate.pass();
    }),
              nullptr);
    ASSERT_TRUE(running.waitFor(before + 1));
}

// What a thread hands on to the threads it starts: its nice value,
// scheduling class and CPU set.
struct Inherited {
    int nice = 0;
    int policy = 0;
    cpu_set_t cpus{};

    static Inherited ofThisThread() {
        Inherited here;
        here.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        here.policy = ::sched_getscheduler(0);
        (void)::sched_getaffinity(0, sizeof here.cpus, &here.cpus);
        return here;
    }
    bool operator==(const Inherited& other) const {
        return nice == other.nice && policy == other.policy && CPU_EQUAL(&cpus, &other.cpus);
    }
};

std::ostream& operator<<(std::ostream& out, const Inherited& i) {
    return out << "nice " << i.nice << ", policy " << i.policy << ", " << CPU_COUNT(&i.cpus) << " CPUs";
}

// The machine cannot be given another number of processors; the factory's
// processor count stands in for it.
class SizedFactory : public Factory {
public:
    SizedFactory(DWORD processors) : m_processors(processors) {}

protected:
    DWORD getNumberOfProcessors() override { return m_processors; }

private:
    DWORD m_processors;
};

class ThreadPoolTest : public ::testing::Test {
protected:
    void TearDown() override { PlatformClockSetManual(FALSE); }
};

TEST_F(ThreadPoolTest, FactoryLimitsFollowProcessorsAndTheRegistryMultiplier) {
    enum class Stored { None, Dword, String, Qword, Binary };
    struct Case {
        const char* name;
        Stored stored;
        DWORD value;
        DWORD processors;
        DWORD expectedMaximum;
        const wchar_t* logged;
    };
    const std::vector<Case> cases = {
        {"4 processors, no value", Stored::None, 0, 4, 16, nullptr},
        {"24 processors, no value", Stored::None, 0, 24, 48, nullptr},
        {"no processors reported", Stored::None, 0, 0, 16, nullptr},
        {"a product of exactly 16", Stored::None, 0, 8, 16, nullptr},
        {"a product just above 16", Stored::None, 0, 9, 18, nullptr},
        {"multiplier 3", Stored::Dword, 3, 24, 72, L"Retrieved thread multiplier 3 from registry"},
        {"multiplier 16", Stored::Dword, 16, 24, 384, L"Retrieved thread multiplier 16 from registry"},
        {"multiplier 0 on 4 processors", Stored::Dword, 0, 4, 16,
         L"Thread multiplier 0 is outside 1 to 16. Using 1."},
        {"multiplier 0 on 24 processors", Stored::Dword, 0, 24, 24,
         L"Thread multiplier 0 is outside 1 to 16. Using 1."},
        {"huge multiplier", Stored::Dword, 0xFFFFFFFFu, 4, 64,
         L"Thread multiplier 4294967295 is outside 1 to 16. Using 16."},
        {"multiplier stored as text", Stored::String, 0, 24, 48,
         L"Thread multiplier in registry could not be read (error 13). Using 2."},
        {"multiplier stored as a QWORD", Stored::Qword, 1000, 24, 48,
         L"Thread multiplier in registry could not be read (error 234). Using 2."},
        {"four binary bytes", Stored::Binary, 1000, 24, 48,
         L"Thread multiplier in registry could not be read (error 13). Using 2."},
    };
    const wchar_t* kKey = L"SOFTWARE\\Ostrel\\Tesrin";
    const wchar_t* kValue = L"LOGICAL_THREAD_MULTIPLIER";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Halvard::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kKey), 0u);
        key.DeleteValue(kValue);
        switch (c.stored) {
        case Stored::None:
            break;
        case Stored::Dword:
            ASSERT_EQ(key.SetDWORDValue(kValue, c.value), 0u);
            break;
        case Stored::String:
            ASSERT_EQ(key.SetStringValue(kValue, L"8"), 0u);
            break;
        case Stored::Qword:
            ASSERT_EQ(key.SetQWORDValue(kValue, c.value), 0u);
            break;
        case Stored::Binary:
            ASSERT_EQ(key.SetBinaryValue(kValue, &c.value, sizeof(c.value)), 0u);
            break;
        }
        Testing::LogCapture capture;
        SizedFactory factory(c.processors);
        const std::unique_ptr<ThreadPool> pool = factory.getThreadPool();
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->getMinimumWorkers(), 2u);
        EXPECT_EQ(pool->getMaximumWorkers(), c.expectedMaximum);
        EXPECT_FALSE(pool->isInitialized());
        EXPECT_EQ(pool->getThreadCount(), 0u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains(c.logged));
        } else {
            EXPECT_EQ(linesContaining(capture, L"hread multiplier"), 0u);
        }
        key.DeleteValue(kValue);
    }
}

TEST_F(ThreadPoolTest, InitializeRefusesBadLimitsAndStartsNoThread) {
    struct Case {
        const char* name;
        DWORD minimum;
        DWORD maximum;
        const wchar_t* logged;
    };
    const std::vector<Case> cases = {
        {"minimum 0", 0, 16,
         L"Min or max number of workers can't be 0. Provided data MinimumWorker 0, MaximumWorkers 16"},
        {"maximum 0", 2, 0,
         L"Min or max number of workers can't be 0. Provided data MinimumWorker 2, MaximumWorkers 0"},
        {"maximum below minimum", 3, 2,
         L"Failed to initialize threadpool. Maximum workers can't be less than minimum number of workers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        ThreadPool pool(c.minimum, c.maximum);
        EXPECT_FALSE(pool.initialize());
        EXPECT_FALSE(pool.isInitialized());
        EXPECT_EQ(pool.getThreadCount(), 0u);
        EXPECT_EQ(pool.enqueue([] {}), nullptr);
        ASSERT_EQ(linesContaining(capture, c.logged), 1u);
        EXPECT_EQ(capture.lines().front().level, 4u);
        EXPECT_EQ(capture.lines().front().function, L"Vek::ThreadPool::initialize");
    }
}

TEST_F(ThreadPoolTest, InitializeStartsTheMinimumOnce) {
    ThreadPool pool(3, 16);
    ASSERT_TRUE(pool.initialize());
    EXPECT_TRUE(pool.isInitialized());
    EXPECT_EQ(pool.getThreadCount(), 3u);
    EXPECT_TRUE(waitForAvailable(pool, 3));
    EXPECT_FALSE(pool.initialize());
    EXPECT_EQ(pool.getThreadCount(), 3u);
}

TEST_F(ThreadPoolTest, EveryJobRunsExactlyOnceUnderConcurrentEnqueue) {
    constexpr int kProducers = 4;
    constexpr int kJobsEach = 500;
    // Declared before the pool, whose destructor joins the threads using them.
    std::vector<std::atomic<int>> runs(kProducers * kJobsEach);
    Testing::Counter done;
    std::atomic<int> refused{0};
    ThreadPool pool(2, 6);
    ASSERT_TRUE(pool.initialize());
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int j = 0; j < kJobsEach; ++j) {
                const int index = p * kJobsEach + j;
                if (pool.enqueue([&, index] {
                        runs[index].fetch_add(1);
                        done.add();
                    }) == nullptr) {
                    refused.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(done.waitFor(kProducers * kJobsEach));
    for (size_t i = 0; i < runs.size(); ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    }
    EXPECT_LE(pool.getThreadCount(), 6u);
}

TEST_F(ThreadPoolTest, OnlyThisPoolsWorkersAreItsThreads) {
    std::atomic<bool> insideOwn{false};
    std::atomic<bool> insideOther{true};
    Testing::Counter done;
    ThreadPool pool(2, 16);
    ThreadPool other(2, 16);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(other.initialize());
    pool.enqueue([&] {
        insideOwn = pool.isThisAThreadPoolThread();
        insideOther = other.isThisAThreadPoolThread();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(insideOwn.load());
    EXPECT_FALSE(insideOther.load());
    EXPECT_FALSE(pool.isThisAThreadPoolThread());
}

TEST_F(ThreadPoolTest, AJobWaitingForBusyWorkersStartsOneMore) {
    Testing::LogCapture capture;
    Gate gate;
    Testing::Counter running;
    Testing::Counter third;
    int tid = 0;
    ThreadPool pool(2, 16);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, 2));
    occupyWorker(pool, gate, running, tid);
    occupyWorker(pool, gate, running, tid);
    EXPECT_EQ(pool.getThreadCount(), 2u);
    EXPECT_EQ(linesContaining(capture, L"Increasing threadpool size"), 0u);

    ASSERT_NE(pool.enqueue([&] { third.add(); }), nullptr);
    EXPECT_EQ(pool.getThreadCount(), 3u);
    EXPECT_TRUE(third.waitFor(1)); // while the first two still wait at the gate
    EXPECT_TRUE(capture.contains(L"Increasing threadpool size 3, available 0, queueSize 1"));
    EXPECT_TRUE(capture.contains(L"Adding 1 thread to thread pool"));
    gate.open();
}

// A caller at nice 19, in the batch class and on one CPU, makes the pool
// grow: the worker added for it runs as the thread that initialized the pool,
// since it goes on to serve every caller's jobs.
TEST_F(ThreadPoolTest, AWorkerAddedForAnyCallerRunsWithThePoolsOwnAttributes) {
    Gate gate;
    Testing::Counter running;
    Testing::Counter ran;
    int tid = 0;
    const Inherited own = Inherited::ofThisThread();
    ThreadPool pool(1, 4);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, 1));
    occupyWorker(pool, gate, running, tid);

    Inherited caller;
    Inherited worker;
    std::thread([&] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19), 0);
        const sched_param batch{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &batch), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (CPU_ISSET(cpu, &own.cpus)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        caller = Inherited::ofThisThread();
        ASSERT_NE(pool.enqueue([&] {
            worker = Inherited::ofThisThread();
            ran.add();
        }),
                  nullptr);
    }).join();
    ASSERT_NE(caller, own);
    ASSERT_TRUE(ran.waitFor(1)); // on the added worker: the first still waits at the gate
    EXPECT_EQ(pool.getThreadCount(), 2u);
    EXPECT_EQ(worker, own) << "the caller's: " << caller;
    gate.open();
}

// Idle workers park; the enqueuing thread wakes only one of them and each
// worker that takes a job wakes the next while jobs are left. So a burst must still reach every parked worker
// at once: the jobs here only finish when all of them run together, and the pool cannot grow.
TEST_F(ThreadPoolTest, ABurstReachesEveryParkedWorker) {
    constexpr int kWorkers = 4;
    ThreadPool pool(kWorkers, kWorkers);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, kWorkers));
    std::vector<int> threadIds(kWorkers, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "workers just started" : "workers parked");
        if (round == 1) {
            // Parked, not spinning: each sits in its registered timed wait.
            for (const int threadId : threadIds) {
                ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(threadId, 10000));
            }
        }
        Testing::Counter arrived;
        Testing::Counter together;
        for (int job = 0; job < kWorkers; ++job) {
            ASSERT_NE(pool.enqueue([&, job] {
                threadIds[static_cast<size_t>(job)] = static_cast<int>(::gettid());
                arrived.add();
                if (arrived.waitFor(kWorkers)) {
                    together.add();
                }
            }),
                      nullptr);
        }
        EXPECT_TRUE(together.waitFor(kWorkers));
        ASSERT_TRUE(waitForAvailable(pool, kWorkers));
        EXPECT_EQ(pool.getThreadCount(), static_cast<DWORD>(kWorkers));
    }
}

// Queues one job at a time into a pool of one worker, each the moment the last
// one has run, after a pause that differs from round to round (the test
// watches a flag rather than sleeping, so the job arrives while the worker is
// on its way back to the queue, spinning or going to sleep): that moment comes
// up over and over. A lost wake-up fails the round's deadline instead of
// hanging.
void sweepJobArrivals(ThreadPool& pool) {
    constexpr int kRounds = 5000;
    std::atomic<int> ran{0};
    const auto ranWithin = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (ran.load(std::memory_order_acquire) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
        return true;
    };
    for (int round = 0; round < kRounds; ++round) {
        // A pause that grows over the rounds sweeps the job's arrival along
        // the worker's whole way from its last job into its sleep.
        for (int pause = 0; pause < round % 256; ++pause) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            (void)ran.load(std::memory_order_relaxed);
        }
        ASSERT_NE(pool.enqueue([&] { ran.fetch_add(1, std::memory_order_release); }), nullptr);
        ASSERT_TRUE(ranWithin(round + 1)) << "round " << round;
    }
    EXPECT_EQ(pool.getThreadCount(), 1u);
}

// A worker that finds the queue empty parks; a job queued between its look at
// the queue and its sleep must still wake it, or the job waits for the
// 300-second idle deadline.
TEST_F(ThreadPoolTest, AJobQueuedWhileTheOnlyWorkerGoesToSleepWakesIt) {
    ThreadPool pool(1, 1);
    ASSERT_TRUE(pool.initialize());
    sweepJobArrivals(pool);
}

// With a spin window, an idle worker watches the queue before it parks, and an
// enqueue wakes nobody while it does: a job that comes during the spin is the
// spinner's to take, also when the window has just run out.
TEST_F(ThreadPoolTest, AJobQueuedWhileTheOnlyWorkerSpinsIsTakenByIt) {
    ThreadPool pool(1, 1);
    pool.setSpinLimits(20'000, 20'000);
    ASSERT_TRUE(pool.initialize());
    sweepJobArrivals(pool);
}

// A job keeps its callable in place when it fits the pool's job blocks and on
// the heap when not; either way it runs once with what it captured.
TEST_F(ThreadPoolTest, JobsOfEverySizeRunWithTheirCaptures) {
    ThreadPool pool(2, 4);
    ASSERT_TRUE(pool.initialize());
    Testing::Counter ran;
    std::atomic<int> wrong{0};
    std::array<int, 256> large{};
    large.fill(7);
    const std::function<void()> wrapped = [&] { ran.add(); };
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_NE(pool.enqueue([&ran, round, &wrong] {
            wrong += round < 0 ? 1 : 0;
            ran.add();
        }),
                  nullptr);
        ASSERT_NE(pool.enqueue([&ran, &wrong, large] {
            wrong += large[255] == 7 ? 0 : 1;
            ran.add();
        }),
                  nullptr);
        ASSERT_NE(pool.enqueue(wrapped), nullptr);
    }
    EXPECT_TRUE(ran.waitFor(3 * kRounds));
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ThreadPoolTest, AtTheMaximumNoWorkerIsAdded) {
    Testing::LogCapture capture;
    Gate gate;
    Testing::Counter running;
    Testing::Counter third;
    int tid = 0;
    ThreadPool pool(2, 2);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, 2));
    occupyWorker(pool, gate, running, tid);
    occupyWorker(pool, gate, running, tid);

    ASSERT_NE(pool.enqueue([&] { third.add(); }), nullptr);
    EXPECT_EQ(pool.getThreadCount(), 2u);
    EXPECT_TRUE(capture.contains(
        L"Maximum number of allowed threads (2) spawned already. No change in thread pool size"));
    EXPECT_FALSE(capture.contains(L"Adding"));
    gate.open();
    EXPECT_TRUE(third.waitFor(1));
}

TEST_F(ThreadPoolTest, IdleWorkersLeaveAfter300SecondsAndTheNextJobStartsOne) {
    PlatformClockSetManual(TRUE);
    Testing::LogCapture capture;
    Gate gate;
    Testing::Counter running;
    Testing::Counter ran;
    int first = 0;
    int second = 0;
    ThreadPool pool(2, 16);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, 2));
    // Two jobs running at once sit on both workers: that gives their ids.
    occupyWorker(pool, gate, running, first);
    occupyWorker(pool, gate, running, second);
    ASSERT_NE(first, second);
    gate.open();
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(first, 10000));
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(second, 10000));

    ASSERT_TRUE(PlatformClockAdvance(299999));
    EXPECT_EQ(pool.getThreadCount(), 2u);
    ASSERT_TRUE(PlatformClockAdvance(1));
    ASSERT_TRUE(waitForThreadCount(pool, 0));
    EXPECT_EQ(pool.getAvailableThreadCount(), 0u);
    EXPECT_EQ(linesContaining(capture, L"Idling for 300 secs. Exiting."), 2u);

    capture.clear();
    ASSERT_NE(pool.enqueue([&] { ran.add(); }), nullptr);
    EXPECT_EQ(pool.getThreadCount(), 1u);
    EXPECT_TRUE(ran.waitFor(1));
    EXPECT_TRUE(capture.contains(L"Increasing threadpool size 1, available 0, queueSize 1"));
}

// A trickle of jobs goes to the worker that parked last, again and again, so
// the others stay parked until their 300 seconds are over and end: a pool that
// grew for a burst shrinks back instead of rotating its jobs over every worker.
TEST_F(ThreadPoolTest, TheWorkerThatParkedLastTakesEachJobAndTheOthersIdleOut) {
    PlatformClockSetManual(TRUE);
    Testing::LogCapture capture;
    Gate gate;
    Testing::Counter running;
    constexpr int kWorkers = 3;
    ThreadPool pool(kWorkers, kWorkers);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, kWorkers));
    std::vector<int> workers(kWorkers, 0);
    for (int& threadId : workers) {
        occupyWorker(pool, gate, running, threadId);
    }
    gate.open();
    for (const int threadId : workers) {
        ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(threadId, 10000));
    }

    int warm = 0;
    for (int job = 0; job < 4; ++job) {
        SCOPED_TRACE(job);
        ASSERT_TRUE(PlatformClockAdvance(100000));
        Testing::Counter ran;
        int ranOn = 0;
        ASSERT_NE(pool.enqueue([&] {
            ranOn = static_cast<int>(::gettid());
            ran.add();
        }),
                  nullptr);
        ASSERT_TRUE(ran.waitFor(1));
        if (job == 0) {
            warm = ranOn;
        }
        EXPECT_EQ(ranOn, warm);
        ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(warm, 10000));
    }
    // 400 seconds on: the two that never ran a job again have ended.
    ASSERT_TRUE(waitForThreadCount(pool, 1));
    EXPECT_EQ(linesContaining(capture, L"Idling for 300 secs. Exiting."), 2u);
}

TEST_F(ThreadPoolTest, ShrinkingRetiresWorkers) {
    Testing::LogCapture capture;
    Testing::Counter ran;
    ThreadPool pool(3, 16);
    ASSERT_TRUE(pool.initialize());
    ASSERT_TRUE(waitForAvailable(pool, 3));
    EXPECT_TRUE(pool.setThreadPoolSize(1));
    EXPECT_TRUE(capture.contains(L"Removing 2 thread from thread pool"));
    ASSERT_TRUE(waitForThreadCount(pool, 1));
    pool.enqueue([&] { ran.add(); });
    EXPECT_TRUE(ran.waitFor(1));
}

TEST_F(ThreadPoolTest, ShutdownRunsQueuedJobsWaitsForRunningOnesThenRefusesJobs) {
    Gate gate;
    Testing::Counter running;
    int tid = 0;
    std::atomic<int> finished{0};
    ThreadPool pool(1, 1);
    ASSERT_TRUE(pool.initialize());
    occupyWorker(pool, gate, running, tid);
    constexpr int kQueued = 5;
    for (int i = 0; i < kQueued; ++i) {
        ASSERT_NE(pool.enqueue([&] { finished.fetch_add(1); }), nullptr);
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { stopped = pool.shutdown(true); });
    gate.open();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(finished.load(), kQueued);
    EXPECT_EQ(pool.getThreadCount(), 0u);
    EXPECT_FALSE(pool.isInitialized());
    EXPECT_EQ(pool.enqueue([] {}), nullptr);
    EXPECT_FALSE(pool.shutdown(true));

    // Started again, it still refuses every job.
    EXPECT_TRUE(pool.initialize());
    EXPECT_EQ(pool.getThreadCount(), 1u);
    EXPECT_EQ(pool.enqueue([] {}), nullptr);
}

TEST_F(ThreadPoolTest, TeardownFromOwnJobNeitherJoinsItselfNorLosesQueuedJobs) {
    struct Case {
        const char* name;
        DWORD maximum;
        bool destroy; // else shutdown only
    };
    const std::vector<Case> cases = {
        {"destroyed by its only worker", 1, true},
        {"shut down by its only worker", 1, false},
        {"destroyed by one of two busy workers", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the jobs: the tearing-down thread is detached, so
        // nothing tells the test when it has let go of them.
        struct Shared {
            Gate start;
            Gate other;
            Testing::Counter running;
            Testing::Counter afterTeardown;
            Testing::Counter queuedRan;
            std::atomic<int> onPoolThreads{0};
            std::atomic<bool> stillAPoolThread{false};
            int tid = 0;
        };
        const auto shared = std::make_shared<Shared>();
        auto pool = std::make_unique<ThreadPool>(c.maximum, c.maximum);
        ASSERT_TRUE(pool->initialize());
        if (c.maximum == 2) {
            occupyWorker(*pool, shared->other, shared->running, shared->tid);
        }
        ASSERT_NE(pool->enqueue([shared, &pool, destroy = c.destroy] {
            shared->start.pass();
            if (destroy) {
                pool.reset();
            } else {
                shared->stillAPoolThread = pool->shutdown(true) && pool->isThisAThreadPoolThread();
            }
            shared->afterTeardown.add();
        }),
                  nullptr);
        constexpr int kQueued = 10;
        ThreadPool* raw = pool.get();
        for (int i = 0; i < kQueued; ++i) {
            ASSERT_NE(pool->enqueue([shared, raw, destroy = c.destroy] {
                if (!destroy && raw->isThisAThreadPoolThread()) {
                    shared->onPoolThreads.fetch_add(1);
                }
                shared->queuedRan.add();
            }),
                      nullptr);
        }
        shared->start.open();
        shared->other.open();
        EXPECT_TRUE(shared->afterTeardown.waitFor(1));
        EXPECT_EQ(shared->queuedRan.value(), kQueued);
        if (!c.destroy) {
            EXPECT_TRUE(shared->stillAPoolThread.load());
            EXPECT_EQ(shared->onPoolThreads.load(), kQueued);
            EXPECT_EQ(pool->enqueue([] {}), nullptr);
        }
        pool.reset();
    }
}

// A batch handed on at once: every non-empty job runs once, empty entries are
// skipped, and a pool that cannot run jobs takes none of them.
TEST_F(ThreadPoolTest, BatchOfJobsRunsEachOnceAndSkipsEmptyEntries) {
    constexpr int kJobs = 200;
    std::vector<std::atomic<int>> runs(kJobs);
    Testing::Counter done;
    ThreadPool pool(2, 6);
    ASSERT_TRUE(pool.initialize());
    std::vector<std::shared_ptr<Vek::ThreadJob<void>>> batch;
    for (int j = 0; j < kJobs; ++j) {
        batch.push_back(ThreadPool::makeJob([&, j] {
            runs[j].fetch_add(1);
            done.add();
        }));
        if (j % 50 == 0) {
            batch.push_back(nullptr);
        }
    }
    EXPECT_EQ(pool.enqueueJobs(batch), static_cast<size_t>(kJobs));
    ASSERT_TRUE(done.waitFor(kJobs));
    for (int j = 0; j < kJobs; ++j) {
        ASSERT_EQ(runs[j].load(), 1) << "job " << j;
    }

    ThreadPool idle(2, 6);
    EXPECT_EQ(idle.enqueueJobs({ThreadPool::makeJob([] {})}), 0u);
    ASSERT_TRUE(pool.shutdown(true));
    EXPECT_EQ(pool.enqueueJobs({ThreadPool::makeJob([] {})}), 0u);
}

TEST_F(ThreadPoolTest, EnqueueRefusesWhatItCannotRun) {
    Testing::LogCapture capture;
    ThreadPool idle(2, 16);
    EXPECT_EQ(idle.enqueue([] {}), nullptr);
    ThreadPool running(2, 16);
    ASSERT_TRUE(running.initialize());
    EXPECT_EQ(running.enqueue(std::function<void()>()), nullptr);
    EXPECT_TRUE(capture.contains(L"Job without a callable refused."));
}

} // namespace
