/*
 * Keeps one completion queue per thread, woken through an eventfd. Any thread may post routines or
 * register sources under the mutex, and each post makes the eventfd readable. The owning thread
 * polls what pollFds returns, then deliver lets each source progress and runs the queued routines.
 * Routines run, and sources are called, only on copies taken outside the lock.
 */
#include "kernel/Alertable.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"

namespace Platform::Alertable {

std::shared_ptr<Queue> Queue::current() noexcept {
    // Each thread builds its queue once; a failed attempt leaves it null, so the next call tries
    // again.
    thread_local std::shared_ptr<Queue> queue;
    if (!queue) {
        Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            SetLastError(PlatformErrnoToWin32(errno));
            return nullptr;
        }
        queue = SysCalls::guarded(std::shared_ptr<Queue>(),
                                  [&] { return std::make_shared<Queue>(std::move(wake)); });
    }
    return queue;
}

bool Queue::post(std::function<void()> routine) noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    try {
        m_ready.push_back(std::move(routine));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint64_t one = 1;
    (void)SysCalls::retry([&] { return ::write(m_wake.get(), &one, sizeof one); });
    return true;
}

bool Queue::addSource(std::shared_ptr<Source> source) noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    try {
        m_sources.push_back(std::move(source));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Queue::removeSource(const Source* source) noexcept {
    // Declared before the guard, so it is destroyed after the unlock, and the source's last
    // release never runs under the mutex.
    std::shared_ptr<Source> last; // released after the lock
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
        if (it->get() == source) {
            last = std::move(*it);
            m_sources.erase(it);
            return;
        }
    }
}

int Queue::pollFds(pollfd* out, int max) noexcept {
    if (max < 1) {
        return 0;
    }
    std::vector<std::shared_ptr<Source>> sources;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        try {
            sources = m_sources;
        } catch (const std::bad_alloc&) {
            sources.clear();
        }
    }
    int used = 0;
    // The wake descriptor always takes the first slot, so at most max − 1 sources are polled.
    out[used++] = pollfd{m_wake.get(), POLLIN, 0};
    for (const auto& source : sources) {
        if (used == max) {
            break;
        }
        const pollfd target = source->pollTarget();
        if (target.fd >= 0) {
            out[used++] = target;
        }
    }
    return used;
}

bool Queue::runReady() noexcept {
    std::deque<std::function<void()>> ready;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        ready.swap(m_ready);
        uint64_t count = 0;
        (void)SysCalls::retry([&] { return ::read(m_wake.get(), &count, sizeof count); });
    }
    for (auto& routine : ready) {
        // Routines run unlocked and may post again; those run on the next call.
        routine();
    }
    return !ready.empty();
}

bool Queue::deliver() noexcept {
    std::vector<std::shared_ptr<Source>> sources;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        try {
            sources = m_sources;
        } catch (const std::bad_alloc&) {
            sources.clear();
        }
    }
    for (const auto& source : sources) {
        source->progress();
    }
    return runReady();
}

} // namespace Platform::Alertable
