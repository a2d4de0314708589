#pragma once
// A counting semaphore with an optional ceiling, for handing wake-ups between
// threads (a delayed-start signal, a termination signal). Any thread may
// notify or wait; waits have no time limit.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Halvard {

class Semaphore {
public:
    // A maximum of 0 means no ceiling. An initial count above the ceiling
    // starts at the ceiling.
    Semaphore(uint64_t initialCount, uint64_t maximumCount);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds up to n without passing the ceiling and wakes one waiter per unit
    // added; a full semaphore wakes nobody.
    void notify(uint64_t n);
    // Blocks while the count is 0, then takes one.
    void wait();

private:
    friend class SemaphoreTestPeer; // reads the count and the waiters

    std::condition_variable m_condition;
    // Signalled whenever m_waiters changes, so a test can wait for waiters
    // to block instead of guessing when they have.
    std::condition_variable m_waitersChanged;
    std::mutex m_mutex;
    // Guarded by m_mutex:
    uint64_t m_count;
    uint64_t m_maximum;
    uint64_t m_waiters = 0;
};

} // namespace Halvard
