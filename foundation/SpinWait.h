#pragma once
// Busy-waiting before a thread sleeps.
//
// A hand-over to a thread that sleeps costs a wake-up system call on each
// side and, on a machine whose idle cores halt (any virtual machine), tens of
// microseconds before the woken thread runs. A stage of a pipeline that
// sleeps between messages pays that on every message, so a thread that runs
// out of work first busy-waits for a while.
//
// How long is learnt from the thread's recent waits, as a hypervisor's halt
// polling does: the window starts at a base that costs little; a sleep that
// ended within the longest window (a longer spin would have caught the work)
// doubles it, and a sleep that lasted longer halves it, down to the base. A
// thread therefore busy-waits long only while its work comes in short gaps
// (one late message does not undo that), and a quiet process soon spins no
// more than the base per wake-up. Nothing a
// caller sees depends on the window: the spin only decides when to sleep.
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
    // The base is below what one wake-up costs on a busy virtual machine.
    // The longest window is longer than a request's round trip between
    // processes takes while every stage on its way sleeps between messages
    // (under a millisecond): only then do the gaps such a chain of threads
    // sees fall inside it, so that their windows can grow from the base until
    // each catches its next message. It is also what a thread may spend on
    // one wait at most: a thread whose work comes more often than every 2 ms
    // keeps a core busy between messages.
    static constexpr uint32_t kDefaultBaseNs = 80'000;
    // How often a spinning thread lets the scheduler run another thread
    // waiting for its core.
    static constexpr uint64_t kYieldEveryNs = 20'000;
    static constexpr uint32_t kDefaultMaxNs = 2'000'000;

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
    template <typename Ready> bool spin(Ready&& ready, uint64_t& idleSince) const {
        idleSince = Platform::Clock::spinNanoseconds();
        const uint64_t window = m_windowNs.load(std::memory_order_relaxed);
        if (window == 0) {
            return ready();
        }
        // The clock is read once per batch of rounds: a round is a few tens
        // of nanoseconds, the clock about as much.
        constexpr unsigned kRoundsPerCheck = 32;
        uint64_t yieldAt = idleSince + kYieldEveryNs;
        for (;;) {
            for (unsigned round = 0; round < kRoundsPerCheck; ++round) {
                if (ready()) {
                    return true;
                }
                spinPause();
            }
            const uint64_t now = Platform::Clock::spinNanoseconds();
            if (now - idleSince >= window) {
                return ready();
            }
            if (now >= yieldAt) {
                // A spinner holds its core until the scheduler's slice ends
                // (milliseconds) unless it gives way: a thread woken meanwhile
                // on this core would wait that long, and when every core
                // spins, the very thread that brings the work does.
                Sleep(0);
                yieldAt = now + kYieldEveryNs;
            }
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
            m_windowNs.store(static_cast<uint32_t>(window / 2 < base ? base : window / 2), std::memory_order_relaxed);
            return;
        }
        if (idle > window) {
            const uint64_t doubled = window * 2 < base ? base : window * 2;
            m_windowNs.store(static_cast<uint32_t>(doubled > max ? max : doubled), std::memory_order_relaxed);
        }
    }

private:
    std::atomic<uint32_t> m_baseNs{kDefaultBaseNs};
    std::atomic<uint32_t> m_maxNs{kDefaultMaxNs};
    std::atomic<uint32_t> m_windowNs{kDefaultBaseNs};
};

} // namespace Vek
