#pragma once
// Busy-waiting before a thread sleeps, for a consumer that asks for it.
//
// By default no thread of the system busy-waits: a wait sleeps in the kernel
// and costs the two system calls of its wake-up, and an idle process uses no
// CPU at all. A spin that stands in for a sleep costs a core for as long as it
// lasts: with the spins on, a paced conversation between two engines cost 3 to
// 22 times D-Bus's CPU per message and kept a core busy whenever messages came
// more often than the window; without them 1.5 to 3.8 times, about 2 to 3
// at most rates (bench/README.md). So the window's default base and maximum are 0 (no
// spin); a consumer that has measured a gain may still set limits of its own.
//
// With limits set, how long is learnt from the thread's recent waits, as a
// hypervisor's halt polling does: the window starts at the base; a sleep that
// ended within the longest window (a longer spin would have caught the work)
// doubles it, and a sleep that lasted longer halves it, down to the base.
// A long spinner gives its core up to the scheduler every 20 us, and a spin
// that finds it lost its core for a millisecond ends, and the window goes
// back to the base and may not grow for a while.
//
// Nothing a caller sees depends on the window: the spin only decides when to
// sleep.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "win32/Clock.h"

namespace Vek {

// One round of a spin-wait: tells the core this is a busy loop, which frees
// the sibling hyperthread and saves power. No-op where there is no such hint.
inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

// Locks `lock` (deferred), first trying a bounded number of rounds without
// sleeping: the holders here keep it for a few instructions, and a contended
// std::mutex otherwise sleeps in the kernel and must be woken by the holder.
inline void lockSpinning(std::unique_lock<std::mutex>& lock) {
    constexpr unsigned kRounds = 100;
    for (unsigned round = 0; round < kRounds; ++round) {
        if (lock.try_lock()) {
            return;
        }
        spinPause();
    }
    lock.lock();
}

class SpinWindow {
public:
    // Off: see the top of this file.
    static constexpr uint32_t kDefaultBaseNs = 0;
    static constexpr uint32_t kDefaultMaxNs = 0;
    // How often a spinner whose window has grown gives way to the scheduler.
    static constexpr uint64_t kYieldEveryNs = 20'000;
    // A gap this long between two looks at the clock (a batch of rounds takes
    // about a microsecond), or a yield that comes back this late, means the
    // spinner lost its core to other work for a slice.
    static constexpr uint64_t kPreemptedNs = 1'000'000;
    // Sleeps after such a spin during which the window may not grow.
    static constexpr uint32_t kSleepsHeldAfterPreemption = 64;

    SpinWindow() noexcept = default;
    SpinWindow(uint32_t baseNs, uint32_t maxNs) noexcept { setLimits(baseNs, maxNs); }
    SpinWindow(const SpinWindow&) = delete;
    SpinWindow& operator=(const SpinWindow&) = delete;

    // A base of 0 turns spinning off (a consumer that must not burn a core,
    // or a machine with one core). The window starts again at the base.
    void setLimits(uint32_t baseNs, uint32_t maxNs) noexcept {
        m_baseNs.store(baseNs, std::memory_order_relaxed);
        m_maxNs.store(maxNs < baseNs ? baseNs : maxNs, std::memory_order_relaxed);
        m_windowNs.store(baseNs, std::memory_order_relaxed);
    }

    uint32_t windowNs() const noexcept { return m_windowNs.load(std::memory_order_relaxed); }

    // Busy-waits until `ready()` holds or the window has passed; returns
    // ready()'s last value. `idleSince` gets the time the wait began, for
    // slept() once the thread has slept after all.
    template <typename Ready> bool spin(Ready&& ready, uint64_t& idleSince) {
        idleSince = Platform::Clock::spinNanoseconds();
        const uint64_t window = m_windowNs.load(std::memory_order_relaxed);
        if (window == 0) {
            return ready();
        }
        // The clock is read once per batch of rounds: a round is a few tens
        // of nanoseconds, the clock about as much.
        constexpr unsigned kRoundsPerCheck = 32;
        // Only a window grown past the base is long enough to need giving way.
        const bool yields = window > m_baseNs.load(std::memory_order_relaxed);
        uint64_t yieldAt = idleSince + kYieldEveryNs;
        uint64_t lastCheck = idleSince;
        for (;;) {
            for (unsigned round = 0; round < kRoundsPerCheck; ++round) {
                if (ready()) {
                    return true;
                }
                spinPause();
            }
            uint64_t now = Platform::Clock::spinNanoseconds();
            if (now - lastCheck > kPreemptedNs) {
                preempted();
                return ready();
            }
            if (now - idleSince >= window) {
                return ready();
            }
            if (yields && now >= yieldAt) {
                // A long spinner holds its core until the scheduler's slice
                // ends unless it gives way: a thread woken meanwhile on this
                // core (often the one that brings the work) would wait that
                // long. On a quiet machine the yield comes back at once.
                Sleep(0);
                const uint64_t back = Platform::Clock::spinNanoseconds();
                if (back - now > kPreemptedNs) {
                    preempted();
                    return ready();
                }
                now = back;
                yieldAt = now + kYieldEveryNs;
            }
            lastCheck = now;
        }
    }

    // After a spin that ended without work and a sleep that ended with it.
    void slept(uint64_t idleSince) noexcept {
        const uint64_t idle = Platform::Clock::spinNanoseconds() - idleSince;
        const uint32_t base = m_baseNs.load(std::memory_order_relaxed);
        const uint32_t max = m_maxNs.load(std::memory_order_relaxed);
        if (base == 0) {
            return;
        }
        const uint64_t window = m_windowNs.load(std::memory_order_relaxed);
        if (idle > max) {
            m_windowNs.store(static_cast<uint32_t>(window / 2 < base ? base : window / 2),
                             std::memory_order_relaxed);
            return;
        }
        if (idle > window) {
            if (m_heldSleeps.load(std::memory_order_relaxed) != 0) {
                m_heldSleeps.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            const uint64_t doubled = window * 2 < base ? base : window * 2;
            m_windowNs.store(static_cast<uint32_t>(doubled > max ? max : doubled), std::memory_order_relaxed);
        }
    }

private:
    // A machine busy enough to take a spinner's core for a slice gets short
    // spins (see the top of this file).
    void preempted() noexcept {
        m_windowNs.store(m_baseNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m_heldSleeps.store(kSleepsHeldAfterPreemption, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> m_heldSleeps{0};
    std::atomic<uint32_t> m_baseNs{kDefaultBaseNs};
    std::atomic<uint32_t> m_maxNs{kDefaultMaxNs};
    std::atomic<uint32_t> m_windowNs{kDefaultBaseNs};
};

} // namespace Vek
