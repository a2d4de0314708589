#include "ipc/TimeKeeper.h"

// The worker takes the lock only to look at the heap: a due entry is taken off
// the heap and its callback runs (and is destroyed) with the lock released, so
// a callback may schedule more work, and may even let go of the last owner of
// the queue, without deadlocking on the queue's own lock or joining itself.
//
// Waiting for the front entry reads two clocks: the deadline is on the
// nanosecond clock, the process clock's timed wait counts milliseconds on the
// tick clock. The wait's predicate therefore re-reads the nanosecond clock
// under the lock on every wake (a clock move wakes every registered wait), so
// a move that lands between computing the wait and starting it is never
// missed. The predicate also ends the wait when an earlier entry takes the
// front, or when the queue stops.
#include <algorithm>
#include <exception>
#include <utility>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"

namespace Vek {

namespace {

constexpr wchar_t kLogSource[] = L"TimeKeeper";

// Heap order: the entry that runs last sinks, so the front is the earliest
// deadline, and of equal deadlines the one scheduled first.
bool runsLater(const TimeKeeperEntry& a, const TimeKeeperEntry& b) {
    if (a.deadline != b.deadline) {
        return a.deadline > b.deadline;
    }
    return a.sequence > b.sequence;
}

// Whole milliseconds until `deadline` (truncated); 0 or less means due.
int64_t wholeMillisecondsLeft(TimeKeeperClock::time_point deadline) {
    const TimeKeeperClock::time_point current = TimeKeeperClock::now();
    if (deadline <= current) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - current).count();
}

void logFailure(const wchar_t* format, const char* what) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{L"Vek::TimeKeeper::run"}, format,
                        what);
}

// A failing callback must not end the worker (and with it the process).
void runCallback(const std::function<void()>& callback) noexcept {
    try {
        callback();
    } catch (const std::exception& e) {
        logFailure(L"Scheduled callback threw an exception: %hs", e.what());
    } catch (...) {
        logFailure(L"Scheduled callback threw an exception: %hs", "unknown exception");
    }
}

} // namespace

TimeKeeperClock::time_point TimeKeeperClock::now() noexcept {
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    return time_point(duration(count.QuadPart));
}

TimeKeeper::TimeKeeper() : m_state(std::make_shared<State>()) {
    m_worker.start([state = m_state] { run(state); });
}

TimeKeeper::~TimeKeeper() {
    std::vector<Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->stopping = true;
        dropped.swap(m_state->entries);
    }
    m_state->wake.notify_one();
    // Destroyed by a callback, the worker is detached: it ends when that
    // callback returns, holding its own reference to the state.
    m_worker.finish();
    // `dropped` goes here, after the lock and the worker: the callbacks'
    // captures may take locks of their own.
}

std::shared_ptr<TimeKeeper> TimeKeeper::create() {
    return std::shared_ptr<TimeKeeper>(new TimeKeeper(), [](TimeKeeper* keeper) { delete keeper; });
}

void TimeKeeper::schedule(Deadline deadline, Callback callback) {
    if (!callback) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Cannot schedule an empty callback. Dropping it.");
        return;
    }
    bool wakeWorker = false;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->stopping) {
            // A callback scheduling while the queue is being destroyed: the
            // entry would never run. `callback` is destroyed after the guard.
            return;
        }
        wakeWorker = m_state->entries.empty() || deadline < m_state->entries.front().deadline;
        m_state->entries.push_back(Entry{deadline, m_state->nextSequence++, std::move(callback)});
        std::push_heap(m_state->entries.begin(), m_state->entries.end(), runsLater);
    }
    if (wakeWorker) {
        m_state->wake.notify_one();
    }
}

void TimeKeeper::run(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    std::unique_lock<std::mutex> lock(state.lock);
    for (;;) {
        // Nothing queued: nothing to time, so an untimed wait.
        state.wake.wait(lock, [&] { return state.stopping || !state.entries.empty(); });
        if (state.stopping) {
            return;
        }
        const Entry& front = state.entries.front();
        const int64_t left = wholeMillisecondsLeft(front.deadline);
        if (left <= 0) {
            std::pop_heap(state.entries.begin(), state.entries.end(), runsLater);
            {
                Entry due = std::move(state.entries.back());
                state.entries.pop_back();
                lock.unlock();
                runCallback(due.callback);
            }
            lock.lock();
            continue;
        }
        const uint64_t waitedFor = front.sequence;
        Platform::Clock::waitUntil(state.wake, lock,
                                   Platform::Clock::deadlineAfterMs(static_cast<uint64_t>(left)), [&] {
                                       return state.stopping || state.entries.empty() ||
                                              state.entries.front().sequence != waitedFor ||
                                              wholeMillisecondsLeft(state.entries.front().deadline) <= 0;
                                   });
    }
}

} // namespace Vek
