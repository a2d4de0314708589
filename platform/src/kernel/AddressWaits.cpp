// Waits on a word in memory, on the kernel's futex.
//
// Under the real clock a timed wait is one futex wait with the time-out. A
// process that has had the manual clock registers the wait with the clock,
// whose moves wake every thread sleeping on the address; the waiter then
// looks at the clock again. A move that comes between that look and the
// sleep finds nobody to wake, so such a wait sleeps in real steps of at most
// kRegisteredStepMs and looks again after each (never ending on real time).
#include "win32/AddressWaits.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "kernel/HandleTable.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace {

constexpr uint64_t kRegisteredStepMs = 100;

long futexWait(uint32_t* word, uint32_t expected, const timespec* relative) noexcept {
    return ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void futexWake(void* word, int count) noexcept {
    (void)::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

timespec relativeMs(uint64_t milliseconds) noexcept {
    timespec span{};
    span.tv_sec = static_cast<time_t>(milliseconds / 1000);
    span.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    return span;
}

// A wait registered with the clock: a move wakes every sleeper on the address.
struct AddressWaker {
    Platform::Clock::Waker waker; // first member: the clock hands this back
    void* address = nullptr;
    std::atomic<uint64_t> moves{0}; // moves of the clock that woke the address
};

void wakeAddress(Platform::Clock::Waker* self) noexcept {
    AddressWaker* registered = reinterpret_cast<AddressWaker*>(self);
    registered->moves.fetch_add(1, std::memory_order_release);
    futexWake(registered->address, INT_MAX);
}

bool differs(const uint32_t* word, uint32_t expected) noexcept {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE) != expected;
}

} // namespace

BOOL WaitOnAddress(volatile VOID* address, PVOID compareAddress, SIZE_T size, DWORD milliseconds) noexcept {
    if (address == nullptr || compareAddress == nullptr || size != sizeof(uint32_t)) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* word = const_cast<uint32_t*>(static_cast<volatile uint32_t*>(address));
    uint32_t expected = 0;
    std::memcpy(&expected, compareAddress, sizeof expected);
    if (milliseconds == 0) {
        return differs(word, expected) ? TRUE : Platform::failWith(ERROR_TIMEOUT, FALSE);
    }
    if (milliseconds == INFINITE || !Platform::Clock::Detail::wakersNeeded()) {
        const timespec span = relativeMs(milliseconds);
        const long result = futexWait(word, expected, milliseconds == INFINITE ? nullptr : &span);
        if (result == -1 && errno == ETIMEDOUT) {
            return Platform::failWith(ERROR_TIMEOUT, FALSE);
        }
        return TRUE; // woken, changed before the sleep (EAGAIN) or interrupted
    }
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(milliseconds);
    AddressWaker registered;
    registered.waker.wake = &wakeAddress;
    registered.address = word;
    Platform::Clock::Detail::addWaker(&registered.waker);
    bool woken = false;
    for (;;) {
        if (differs(word, expected)) {
            woken = true;
            break;
        }
        const DWORD left = Platform::Clock::remaining(deadline);
        if (left == 0) {
            break;
        }
        const uint64_t movesBefore = registered.moves.load(std::memory_order_acquire);
        const timespec step = relativeMs(std::min<uint64_t>(left, kRegisteredStepMs));
        if (futexWait(word, expected, &step) == 0 &&
            registered.moves.load(std::memory_order_acquire) == movesBefore) {
            woken = true; // a wake for the address
            break;
        }
        // The clock moved, the step ended or the value changed: look again.
    }
    Platform::Clock::Detail::removeWaker(&registered.waker);
    if (!woken || (!differs(word, expected) && Platform::Clock::passed(deadline))) {
        return Platform::failWith(ERROR_TIMEOUT, FALSE);
    }
    return TRUE;
}

void WakeByAddressSingle(PVOID address) noexcept {
    if (address != nullptr) {
        futexWake(address, 1);
    }
}

void WakeByAddressAll(PVOID address) noexcept {
    if (address != nullptr) {
        futexWake(address, INT_MAX);
    }
}
