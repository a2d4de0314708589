// The handle table as callers see it: closing, stale values, pseudo handles
// and process and thread identity.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Kernel.h"

namespace {

// Turns an integer into a handle value that no create call returned, to probe the table's checks.
HANDLE fromValue(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

TEST(HandlesTest, ValuesThatNameNoObjectFailWithInvalidHandle) {
    struct Case {
        const char* name;
        HANDLE handle;
    };
    // Both a close and an event call must refuse each value with ERROR_INVALID_HANDLE, whether it
    // is null, a small integer, misaligned, or indexes far past the table.
    const Case cases[] = {
        {"null", nullptr},
        {"small integer", fromValue(4)},
        {"misaligned", fromValue(0x100000005)},
        {"slot far beyond the table", fromValue(0x10000000FFFFFFFC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each call, so each error read belongs to the call just made.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(c.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(c.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(HandlesTest, ClosedHandleStaysInvalidAfterItsSlotIsReused) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(CloseHandle(first));

    // The freed slot is handed out again; the old value must not reach the new event.
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The low 32 bits match, so the same slot was reused, yet the whole values differ; the upper
    // half is what tells the stale handle from the live one.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) & 0xFFFFFFFFu,
              reinterpret_cast<uintptr_t>(first) & 0xFFFFFFFFu);

    SetLastError(0);
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(first));
    // The new event is still unsignaled, so SetEvent on the stale value did not reach it.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(second));
    SetLastError(0);
    // A second close of the same handle fails like any stale value.
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Creates 200 live events at once. None may be null or equal either pseudo handle value, and the
// set below has as many entries as the vector only if no two are alike.
TEST(HandlesTest, HandlesAreDistinctAndNeverNullOrPseudo) {
    std::vector<HANDLE> handles;
    for (int i = 0; i < 200; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_NE(h, GetCurrentThread());
        handles.push_back(h);
    }
    EXPECT_EQ(std::set<HANDLE>(handles.begin(), handles.end()).size(), handles.size());
    for (HANDLE h : handles) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(HandlesTest, PseudoHandlesNameTheCallerAndCloseAsNoOps) {
    // The process pseudo handle has the same value as INVALID_HANDLE_VALUE; the calls below show
    // that it still names this process.
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    // Closing both pseudo handles succeeded and changed nothing: the process handle still
    // resolves.
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(::getpid()));
}

TEST(HandlesTest, GetProcessIdOfAnEventFailsWithInvalidHandle) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    SetLastError(0);
    // An event is not a process, so the id is 0 and the error is ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetProcessId(event), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST(HandlesTest, ThreadIdIsTheKernelThreadId) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<DWORD>(::syscall(SYS_gettid)));
    DWORD other = 0;
    // Starts different from other, so an unwritten pair could not compare equal.
    DWORD otherKernel = 1;
    std::thread t([&] {
        other = GetCurrentThreadId();
        otherKernel = static_cast<DWORD>(::syscall(SYS_gettid));
    });
    t.join();
    EXPECT_EQ(other, otherKernel);
    EXPECT_NE(other, mine);
}

// Four threads each create, signal, reset and close 500 events at once. A slot handed to two
// threads, or a close that reached another thread's event, would show up as a failed step.
TEST(HandlesTest, ConcurrentCreateAndCloseKeepHandlesApart) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot in failures, so the counters need no lock; they are
        // read only after every join.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                // Each thread's own event must be exactly as it left it.
                if (h == nullptr || !SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0 ||
                    !ResetEvent(h) || WaitForSingleObject(h, 0) != WAIT_TIMEOUT || !CloseHandle(h) ||
                    CloseHandle(h)) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

} // namespace
