#pragma once
// A first-in first-out queue that consumer threads drain until it is stopped.
// Any number of producers and consumers; every operation runs under the
// queue's mutex and wake-ups are sent after it is released. A stopped queue
// hands out nothing more, even while items remain (they go with the queue).
// Stopping leaves the queue accepting, so an item pushed after stop is kept
// but never handed out; close() also stops accepting.
//
// A consumer that finds the queue empty parks on a wake-up word (it sleeps
// while the word keeps the value it saw under the mutex), and producers change
// the word and wake one sleeper only when a consumer is parked: a push while
// the consumer is busy costs no system call, and a hand-off to a parked one
// costs one on each side (a woken consumer takes the mutex again like any
// other locker, where a condition variable would leave it marked contended
// and make the next unlock a system call too). A consumer may be given a spin window
// (SpinWait.h; off by default) during which it watches a lock-free copy of
// the size before it parks; the spin never changes what a caller sees.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/SpinWait.h"
#include "win32/AddressWaits.h"

namespace Vek {

template <typename T> class BlockingQueue {
public:
    static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // How long a consumer may spin on an empty queue (SpinWindow::setLimits);
    // a base of 0 makes consumers park at once (a queue whose consumer must
    // not burn a core, or a machine with one core).
    void setSpinLimits(uint32_t baseNs, uint32_t maxNs) noexcept { m_spin.setLimits(baseNs, maxNs); }

    // Appends while accepting and wakes one parked consumer; otherwise the
    // item is dropped without notice.
    void push(T item) {
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
            lockSpinning(lock);
            if (!m_accepting) {
                return;
            }
            m_items.push_back(std::move(item));
            m_size.store(m_items.size(), std::memory_order_release);
            // One wake-up per parked consumer at most: one already woken
            // takes this item too when it comes back for the mutex.
            wake = m_popWaiters > m_wakesSent;
            if (wake) {
                ++m_wakesSent;
            }
        }
        if (wake) {
            wakeConsumers(false);
        }
    }

    // Blocks until an item is there or the queue is stopped. False once
    // stopped; otherwise moves the front item out and returns true. Taking
    // the last item wakes every thread waiting for the queue to drain.
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        waitForItems(lock);
        if (m_stopped) {
            return false;
        }
        return takeFront(lock, item);
    }

    // pop for up to `limit` items at once (at least one; kAll takes every
    // queued item): blocks as pop does, then moves out the front items,
    // oldest first, appending them to `items`. One lock and at most one
    // wake-up for the lot. False once stopped (nothing is taken then).
    bool popSome(std::vector<T>& items, std::size_t limit) {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        waitForItems(lock);
        if (m_stopped) {
            return false;
        }
        const std::size_t count = limit == 0 ? 1 : std::min(limit, m_items.size());
        for (std::size_t taken = 0; taken < count; ++taken) {
            items.push_back(std::move(m_items.front()));
            m_items.pop_front();
        }
        m_size.store(m_items.size(), std::memory_order_release);
        wakeDrainWaiters(lock);
        return true;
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

    // The length as last written under the mutex, read without taking it:
    // for a hot path that only compares it with a threshold.
    std::size_t approximateLength() const noexcept { return m_size.load(std::memory_order_acquire); }

    // Every consumer wakes and gets false from pop, now and later.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
            m_stoppedHint.store(true, std::memory_order_release);
        }
        wakeConsumers(true);
        m_drained.notify_all();
    }

    // Stops accepting, then stops: items still queued are never handed out.
    void close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepting = false;
            m_stopped = true;
            m_stoppedHint.store(true, std::memory_order_release);
        }
        wakeConsumers(true);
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
            m_stoppedHint.store(true, std::memory_order_release);
        }
        wakeConsumers(true);
        m_drained.notify_all();
    }

    // Blocks until the queue is empty or stopped.
    void waitDrained() {
        std::unique_lock<std::mutex> lock(m_mutex);
        blockUntil(lock, m_drained, m_drainWaiters, [this] { return m_stopped || m_items.empty(); });
    }

private:
    friend class BlockingQueueTestPeer; // waits until threads are blocked

    // Spins, then takes the lock and parks while the queue is empty and
    // running. A consumer that parked and was woken by an item teaches the
    // window how long it waited.
    void waitForItems(std::unique_lock<std::mutex>& lock) {
        uint64_t idleSince = 0;
        const bool spun = m_spin.spin(
            [this] {
                return m_size.load(std::memory_order_acquire) != 0 ||
                       m_stoppedHint.load(std::memory_order_acquire);
            },
            idleSince);
        lockSpinning(lock);
        const auto ready = [this] { return m_stopped || !m_items.empty(); };
        if (ready()) {
            return;
        }
        ++m_popWaiters;
        m_waitersChanged.notify_all();
        do {
            // A push after this read changes the word, so the sleep below
            // either sees the change or is woken by it.
            uint32_t seen = m_wakeWord.load(std::memory_order_acquire);
            lock.unlock();
            (void)WaitOnAddress(&m_wakeWord, &seen, sizeof seen, INFINITE);
            lockSpinning(lock);
            if (m_wakesSent != 0) {
                --m_wakesSent;
            }
        } while (!ready());
        --m_popWaiters;
        m_waitersChanged.notify_all();
        if (!spun && !m_stopped) {
            m_spin.slept(idleSince);
        }
    }

    // After the mutex is released: moves the wake-up word on and wakes one
    // parked consumer, or all of them.
    void wakeConsumers(bool all) noexcept {
        m_wakeWord.fetch_add(1, std::memory_order_release);
        if (all) {
            WakeByAddressAll(&m_wakeWord);
        } else {
            WakeByAddressSingle(&m_wakeWord);
        }
    }

    // Waits on `condition` until `ready` holds, counted in `waiters` while
    // blocked: a thread that finds the count raised (under the lock) knows
    // the waiter sits in its wait and will see a notify.
    // True when it had to wait.
    template <typename Ready>
    bool blockUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                    std::size_t& waiters, Ready ready) {
        if (ready()) {
            return false;
        }
        ++waiters;
        m_waitersChanged.notify_all();
        condition.wait(lock, ready);
        --waiters;
        m_waitersChanged.notify_all();
        return true;
    }

    bool takeFront(std::unique_lock<std::mutex>& lock, T& item) {
        item = std::move(m_items.front());
        m_items.pop_front();
        m_size.store(m_items.size(), std::memory_order_release);
        wakeDrainWaiters(lock);
        return true;
    }

    // With the lock held; releases it when there is someone to wake.
    void wakeDrainWaiters(std::unique_lock<std::mutex>& lock) {
        if (m_items.empty() && m_drainWaiters != 0) {
            lock.unlock();
            m_drained.notify_all();
        }
    }

    std::deque<T> m_items;
    mutable std::mutex m_mutex;
    // What parked consumers sleep on; moved on by every wake-up.
    std::atomic<uint32_t> m_wakeWord{0};
    std::condition_variable m_drained;
    std::condition_variable m_waitersChanged;
    // Guarded by m_mutex:
    bool m_stopped = false;
    bool m_accepting = true;
    std::size_t m_popWaiters = 0;   // parked in pop (woken ones until they hold the mutex again)
    std::size_t m_wakesSent = 0;    // wake-ups sent to parked consumers not yet back at the mutex
    std::size_t m_drainWaiters = 0; // blocked in waitDrained or drainAndClose
    // Written under m_mutex, read without it by spinning consumers.
    std::atomic<std::size_t> m_size{0};
    std::atomic<bool> m_stoppedHint{false};
    SpinWindow m_spin;
};

} // namespace Vek
