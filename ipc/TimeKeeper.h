#pragma once
// The deferred-work queue: callbacks run at their deadlines, one at a time in
// deadline order (equal deadlines in the order they were scheduled), on one
// worker thread the queue owns. Any thread may schedule. Created once by the
// service host and destroyed at shutdown; entries still queued then are
// dropped without being called.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/OwnedThread.h"

namespace Vek {

// The monotonic clock of the deadlines, in nanoseconds, read through the
// process clock (so a test's manual clock moves it too).
struct TimeKeeperClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<TimeKeeperClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

struct TimeKeeperEntry {
    TimeKeeperClock::time_point deadline;
    uint64_t sequence = 0; // keeps equal deadlines in scheduling order
    std::function<void()> callback;
};

// What the queue's worker shares with the queue. The worker holds it too, so a
// queue destroyed from inside a callback leaves the worker a valid state
// to finish with.
struct TimeKeeperState {
    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock:
    bool stopping = false;
    std::vector<TimeKeeperEntry> entries; // a heap, earliest deadline at the front
    uint64_t nextSequence = 0;
};

class TimeKeeper {
public:
    using Clock = TimeKeeperClock;
    using Deadline = Clock::time_point;
    using Callback = std::function<void()>;
    using Entry = TimeKeeperEntry;
    using State = TimeKeeperState;

    // Starts the worker thread.
    TimeKeeper();
    // Stops the worker and waits for a callback in progress to return; no
    // callback starts afterwards. Run from inside a callback (the last owner
    // let go there), it does not wait for itself: the worker ends once that
    // callback returns.
    virtual ~TimeKeeper();
    TimeKeeper(const TimeKeeper&) = delete;
    TimeKeeper& operator=(const TimeKeeper&) = delete;

    // The queue as it is held: a shared_ptr whose deleter is this library's.
    static std::shared_ptr<TimeKeeper> create();

    // Queues `callback` for `deadline`; a deadline already past (or less
    // than a millisecond away) runs at once. May be called from a callback.
    // An empty callback is logged and dropped. A callback that throws is
    // logged; the queue goes on.
    virtual void schedule(Deadline deadline, Callback callback);

private:
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    Halvard::OwnedThread m_worker;
};

} // namespace Vek
