#include "foundation/Semaphore.h"

#include <algorithm>
#include <limits>

namespace Halvard {

Semaphore::Semaphore(uint64_t initialCount, uint64_t maximumCount)
    : m_count(0), m_maximum(maximumCount == 0 ? std::numeric_limits<uint64_t>::max() : maximumCount) {
    // Clamped so that the room left (maximum - count) can never wrap.
    m_count = std::min(initialCount, m_maximum);
}

void Semaphore::notify(uint64_t n) {
    if (n == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t added = std::min(n, m_maximum - m_count);
    m_count += added;
    // One wake-up per unit, but never more than there are waiters: with no
    // ceiling a single notify may add billions of units.
    const uint64_t wakeUps = std::min(added, m_waiters);
    for (uint64_t i = 0; i < wakeUps; ++i) {
        m_condition.notify_one();
    }
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiters;
    m_waitersChanged.notify_all();
    m_condition.wait(lock, [this] { return m_count > 0; });
    --m_waiters;
    m_waitersChanged.notify_all();
    --m_count;
}

} // namespace Halvard
