#pragma once
// A first-in first-out queue that consumer threads drain until it is stopped.
// Any number of producers and consumers; every operation runs under the
// queue's mutex and wake-ups are sent after it is released. A stopped queue
// hands out nothing more, even while items remain (they go with the queue).
// Stopping leaves the queue accepting, so an item pushed after stop is kept
// but never handed out; close() also stops accepting.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace Vek {

template <typename T>
class BlockingQueue {
public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Appends while accepting and wakes one consumer; otherwise the item is
    // dropped without notice.
    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_accepting) {
                return;
            }
            m_items.push_back(std::move(item));
        }
        m_notEmpty.notify_one();
    }

    // Blocks until an item is there or the queue is stopped. False once
    // stopped; otherwise moves the front item out and returns true. Taking
    // the last item wakes every thread waiting for the queue to drain.
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        blockUntil(lock, m_notEmpty, m_popWaiters, [this] { return m_stopped || !m_items.empty(); });
        if (m_stopped) {
            return false;
        }
        return takeFront(lock, item);
    }

    // pop without waiting: false when the queue is stopped or empty.
    bool tryPop(T& item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopped || m_items.empty()) {
            return false;
        }
        return takeFront(lock, item);
    }

    std::size_t queueLength() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    // Every consumer wakes and gets false from pop, now and later.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_notEmpty.notify_all();
        m_drained.notify_all();
    }

    // Stops accepting, then stops: items still queued are never handed out.
    void close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepting = false;
            m_stopped = true;
        }
        m_notEmpty.notify_all();
        m_drained.notify_all();
    }

    // Stops accepting, waits until the consumers have taken every queued
    // item, then stops. Blocks without a time limit: call it only while a
    // consumer runs, and never from the only consumer with items queued. A
    // queue stopped meanwhile by someone else ends the wait too.
    void drainAndClose() {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_accepting = false;
            blockUntil(lock, m_drained, m_drainWaiters, [this] { return m_stopped || m_items.empty(); });
            m_stopped = true;
        }
        m_notEmpty.notify_all();
        m_drained.notify_all();
    }

    // Blocks until the queue is empty or stopped.
    void waitDrained() {
        std::unique_lock<std::mutex> lock(m_mutex);
        blockUntil(lock, m_drained, m_drainWaiters, [this] { return m_stopped || m_items.empty(); });
    }

private:
    friend class BlockingQueueTestPeer; // waits until threads are blocked

    // Waits on `condition` until `ready` holds, counted in `waiters` while
    // blocked: a thread that finds the count raised (under the lock) knows
    // the waiter sits in its wait and will see a notify.
    template <typename Ready>
    void blockUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, std::size_t& waiters,
                    Ready ready) {
        if (ready()) {
            return;
        }
        ++waiters;
        m_waitersChanged.notify_all();
        condition.wait(lock, ready);
        --waiters;
        m_waitersChanged.notify_all();
    }

    bool takeFront(std::unique_lock<std::mutex>& lock, T& item) {
        item = std::move(m_items.front());
        m_items.pop_front();
        if (m_items.empty()) {
            lock.unlock();
            m_drained.notify_all();
        }
        return true;
    }

    std::deque<T> m_items;
    mutable std::mutex m_mutex;
    std::condition_variable m_notEmpty;
    std::condition_variable m_drained;
    std::condition_variable m_waitersChanged;
    // Guarded by m_mutex:
    bool m_stopped = false;
    bool m_accepting = true;
    std::size_t m_popWaiters = 0;   // blocked in pop
    std::size_t m_drainWaiters = 0; // blocked in waitDrained or drainAndClose
};

} // namespace Vek
