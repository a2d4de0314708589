#pragma once
// One thread and its one owner. Letting go of the owner asks the thread to
// stop (its std::stop_token) and joins it; on the owned thread itself, which
// cannot wait for itself, it detaches instead (OwnedThread.cpp says when that
// happens and what the thread may still touch). Move-only. start, join and
// finish come from one thread at a time; isCurrentThread from any thread
// (the owned one included), though not while another thread runs start.
#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace Halvard {

class OwnedThread {
public:
    // Owns no thread.
    OwnedThread() noexcept = default;
    // Starts `body` at once, as start does.
    template <typename Body>
    requires(!std::same_as<std::remove_cvref_t<Body>, OwnedThread>) explicit OwnedThread(Body&& body) {
        start(std::forward<Body>(body));
    }
    OwnedThread(OwnedThread&& other) noexcept = default;
    // Finishes the thread owned so far, then takes over `other`'s.
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    // Finishes the thread.
    ~OwnedThread();

    // Finishes the thread owned so far, then runs `body` on a new thread; a
    // body taking a std::stop_token gets the thread's. Throws
    // std::system_error when no thread can be started (or std::bad_alloc);
    // nothing is owned then. A body that reaches back to its owner should be
    // started by the owner that keeps it (not assigned into it): from the
    // body's first step on, isCurrentThread answers on that owner.
    template <typename Body> void start(Body&& body);

    bool joinable() const noexcept { return m_thread.joinable(); }
    // Whether the caller is the owned thread.
    bool isCurrentThread() const noexcept;
    // Asks the body to stop through its stop token; does not wait.
    void requestStop() noexcept;
    // Waits for the thread to end; nothing when none is owned. On the owned
    // thread itself it throws std::system_error
    // (resource_deadlock_would_occur) and the thread stays owned.
    void join();
    // Asks the body to stop, then joins it; on the owned thread itself it
    // detaches it instead. Nothing is owned afterwards.
    void finish() noexcept;

private:
    // Readies the new thread for the process's fault reports (its alternate
    // signal stack) before the body runs.
    static void prepareThread() noexcept;

    std::jthread m_thread;
    // The owned thread's id, written by that thread as its first step: an
    // owner being started or assigned may not know it yet, and a read of
    // m_thread there would race with the writer. On the heap, so it keeps its
    // address when the owner moves.
    std::unique_ptr<std::atomic<std::thread::id>> m_id;
};

template <typename Body> void OwnedThread::start(Body&& body) {
    using Stored = std::decay_t<Body>;
    static_assert(std::is_invocable_v<Stored&, std::stop_token> || std::is_invocable_v<Stored&>,
                  "the body takes a std::stop_token or nothing");
    finish();
    // Before the thread exists, so the thread never sees the pointer change.
    m_id = std::make_unique<std::atomic<std::thread::id>>();
    m_thread = std::jthread(
        [id = m_id.get(), body = Stored(std::forward<Body>(body))](std::stop_token stop) mutable {
            id->store(std::this_thread::get_id());
            prepareThread();
            if constexpr (std::is_invocable_v<Stored&, std::stop_token>) {
                std::invoke(body, std::move(stop));
            } else {
                std::invoke(body);
            }
        });
}

} // namespace Halvard
