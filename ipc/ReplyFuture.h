#pragma once
// The one-shot hand-over of a reply from the bus thread that receives it to
// the requester that waits for it. It behaves as std::promise and
// std::shared_future (a value or an exception, a broken promise when the
// promise goes unfulfilled), except that its timed waits run on the process
// clock, so a test that switches the clock to manual time drives a reply's
// time-out without waiting for real.
//
// The bus client makes a ReplyPromise per request, hands its future to
// ReplyImpl::create, and completes it with the reply message, or with
// std::system_error(std::errc::operation_canceled) for a time-out and
// std::system_error(std::errc::no_message_available) for any other failure.
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "win32/Clock.h"

namespace Brevant {

class Message;

namespace internal {
template <class T> struct TimedSharedState {
    mutable std::mutex mutex;
    mutable std::condition_variable ready;
    bool satisfied = false;   // guarded by mutex
    std::optional<T> value;   // guarded by mutex
    std::exception_ptr error; // guarded by mutex

    // False when a value or an exception is already stored.
    template <class Store> bool complete(Store&& store) {
        {
            std::lock_guard lock(mutex);
            if (satisfied) {
                return false;
            }
            store();
            satisfied = true;
        }
        ready.notify_all();
        return true;
    }
};
} // namespace internal

// The waiting end. Copies share one state; an instance made by the default
// constructor has none and is not valid.
template <class T> class TimedFuture {
public:
    TimedFuture() = default;

    bool valid() const noexcept { return m_state != nullptr; }

    // Whether the value or exception is there; never waits. False when not valid.
    bool isReady() const {
        if (m_state == nullptr) {
            return false;
        }
        std::lock_guard lock(m_state->mutex);
        return m_state->satisfied;
    }

    // Blocks until the outcome is there or the process clock reaches
    // `deadline` (Platform::Clock time); returns whether it is there.
    bool waitUntil(Platform::Clock::TimePoint deadline) const {
        if (m_state == nullptr) {
            return false;
        }
        std::unique_lock lock(m_state->mutex);
        return Platform::Clock::waitUntil(m_state->ready, lock, deadline,
                                          [this] { return m_state->satisfied; });
    }
    bool waitForMs(uint64_t milliseconds) const {
        return waitUntil(Platform::Clock::deadlineAfterMs(milliseconds));
    }

    // Waits without limit, then returns the value or rethrows the stored
    // exception. Throws std::future_error(no_state) when not valid. The
    // future stays valid: every call answers the same outcome.
    T get() const {
        if (m_state == nullptr) {
            throw std::future_error(std::future_errc::no_state);
        }
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [this] { return m_state->satisfied; });
        if (m_state->error != nullptr) {
            std::rethrow_exception(m_state->error);
        }
        return *m_state->value;
    }

private:
    template <class> friend class TimedPromise;
    explicit TimedFuture(std::shared_ptr<internal::TimedSharedState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<internal::TimedSharedState<T>> m_state;
};

// The completing end, move-only. Destroyed unfulfilled, it leaves
// std::future_error(broken_promise) for its future, as std::promise does.
template <class T> class TimedPromise {
public:
    TimedPromise() : m_state(std::make_shared<internal::TimedSharedState<T>>()) {}
    ~TimedPromise() { abandon(); }
    TimedPromise(TimedPromise&& other) noexcept = default;
    TimedPromise& operator=(TimedPromise&& other) noexcept {
        if (this != &other) {
            abandon();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    TimedPromise(const TimedPromise&) = delete;
    TimedPromise& operator=(const TimedPromise&) = delete;

    // Throws std::future_error(no_state) for a moved-from promise.
    TimedFuture<T> get_future() const {
        if (m_state == nullptr) {
            throw std::future_error(std::future_errc::no_state);
        }
        return TimedFuture<T>(m_state);
    }

    // Throw std::future_error: promise_already_satisfied when an outcome is
    // already stored, no_state for a moved-from promise.
    void set_value(T value) {
        complete([&] { m_state->value.emplace(std::move(value)); });
    }
    void set_exception(std::exception_ptr error) {
        complete([&] { m_state->error = std::move(error); });
    }

private:
    template <class Store> void complete(Store&& store) {
        if (m_state == nullptr) {
            throw std::future_error(std::future_errc::no_state);
        }
        if (!m_state->complete(store)) {
            throw std::future_error(std::future_errc::promise_already_satisfied);
        }
    }

    void abandon() noexcept {
        if (m_state == nullptr) {
            return;
        }
        try {
            std::exception_ptr broken =
                std::make_exception_ptr(std::future_error(std::future_errc::broken_promise));
            m_state->complete([&] { m_state->error = std::move(broken); });
        } catch (...) {
            // No memory for the exception: the waiter then runs into its deadline.
        }
        m_state.reset();
    }

    std::shared_ptr<internal::TimedSharedState<T>> m_state;
};

using ReplyFuture = TimedFuture<std::shared_ptr<Message>>;
using ReplyPromise = TimedPromise<std::shared_ptr<Message>>;

} // namespace Brevant
