#pragma once
// Runs one callable once on a thread of its own; its result is ignored and an
// exception escaping it is logged on that thread instead of ending the
// process. The constructor returns once the thread runs; wait() or the
// destructor joins it. One owner.
#include <concepts>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "foundation/OwnedThread.h"

namespace Halvard {

class AsyncJob {
public:
    // Throws std::system_error when no thread can be started.
    template <typename Job>
    requires std::invocable < std::decay_t<Job>
    & > explicit AsyncJob(Job&& job) {
        // Kept behind a shared pointer so that move-only callables fit too.
        auto held = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job));
        start([held] { static_cast<void>(std::invoke(*held)); });
    }
    AsyncJob(const AsyncJob&) = delete;
    AsyncJob& operator=(const AsyncJob&) = delete;
    // Joins; destroyed on its own thread (the job dropped the last owner) it
    // lets the thread finish on its own instead.
    ~AsyncJob();

    // Joins the thread when there is one. Throws std::system_error with
    // resource_deadlock_would_occur when called from the job itself.
    void wait();

private:
    void start(std::function<void()> job);
    static void _execute(std::promise<bool>& started, const std::function<void()>& job);

    std::promise<bool> m_started;
    OwnedThread m_thread;
};

} // namespace Halvard
