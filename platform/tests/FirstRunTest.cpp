// The first-run marker as the system monitor reads it, and the watch that
// calls back once when the phase ends, with the real registry store.
#include "win32/FirstRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"

namespace {

// Fixture for tests that use the real registry store under HKEY_LOCAL_MACHINE. SetUp and TearDown
// both delete the marker key, so each test starts with no key, which the first-run calls treat as
// the phase being over, and leaves none behind for the next test.
class FirstRunTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    // The result is dropped because the key is often already absent, which is the state wanted.
    static void clear() { (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, TESSARIL_FIRST_RUN_KEY); }

    // Creates the key, or opens it if it is there. With data it writes the value as the given
    // type; with null data it deletes only the value, leaving a key without it.
    static void setMarker(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TESSARIL_FIRST_RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (data != nullptr) {
            ASSERT_EQ(
                RegSetValueExW(key, TESSARIL_FIRST_RUN_VALUE, 0, type, static_cast<const BYTE*>(data), size),
                ERROR_SUCCESS);
        } else {
            (void)RegDeleteValueW(key, TESSARIL_FIRST_RUN_VALUE);
        }
        RegCloseKey(key);
    }
    // Writes the marker as a four-byte REG_DWORD, the type the reader answers for; a REG_SZ marker
    // is refused below.
    static void setPending(DWORD value) { setMarker(REG_DWORD, &value, sizeof value); }
};

// What the watch's callback saw, waited on with a deadline.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // When set, the callback tries to end its own watch from inside and stores the outcome in the
    // two fields below.
    PVOID waitToUnregister = nullptr;
    // Starts TRUE, so a FALSE can only come from the call made inside the callback.
    BOOL unregisteredInside = TRUE;
    DWORD errorInside = 0;

    // Waits up to the default timeout for at least n calls. The predicate covers a call that came
    // before the wait began and any spurious wakeup; false means the deadline passed.
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, Testing::kDefaultTimeout, [&] { return count >= n; });
    }
};

// Runs on the watch's thread. It records under the mutex and notifies after counting, so a waiter
// that sees the new count also sees the unregister outcome.
VOID called(PVOID context) {
    auto* calls = static_cast<Calls*>(context);
    const std::lock_guard<std::mutex> lock(calls->mutex);
    if (calls->waitToUnregister != nullptr) {
        calls->unregisteredInside = UnregisterWaitUntilOOBECompleted(calls->waitToUnregister);
        // Read straight after the call, so no later call can replace the code.
        calls->errorInside = GetLastError();
    }
    ++calls->count;
    calls->changed.notify_all();
}

TEST_F(FirstRunTest, TheMarkerSaysWhetherTheFirstRunIsOver) {
    const wchar_t text[] = L"1";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        BOOL answered;
        BOOL over;
        DWORD error;
    };
    // Each case arranges the store, then says whether OOBEComplete should succeed and, if so, what
    // it reports. Any nonzero DWORD means pending; 0, a missing key or a missing value means over;
    // a value of another type fails with ERROR_INVALID_DATA.
    const Case cases[] = {
        {"no key", [] {}, TRUE, TRUE, 0},
        {"a key without the value", [] { setMarker(REG_DWORD, nullptr, 0); }, TRUE, TRUE, 0},
        {"pending", [] { setPending(1); }, TRUE, FALSE, 0},
        {"any value but 0 is pending", [] { setPending(0xFFFFFFFF); }, TRUE, FALSE, 0},
        {"0 is over", [] { setPending(0); }, TRUE, TRUE, 0},
        {"not a DWORD", [&] { setMarker(REG_SZ, text, sizeof text); }, FALSE, FALSE, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no key, since the previous case left its marker.
        clear();
        c.arrange();
        // 7 is neither TRUE nor FALSE, so it shows whether the call wrote an output it should
        // leave alone.
        BOOL over = 7;
        // Cleared so the error checked below comes from this call alone.
        SetLastError(0);
        EXPECT_EQ(OOBEComplete(&over), c.answered);
        if (c.answered) {
            EXPECT_EQ(over, c.over);
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(over, 7) << "untouched";
        }
    }
    // A null output pointer is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(OOBEComplete(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FirstRunTest, AWatchStartsOnlyWhileTheFirstRunIsPending) {
    Calls calls;
    PVOID wait = nullptr;
    // SetUp left no key, so the phase counts as over and a watch has nothing to wait for.
    EXPECT_FALSE(RegisterWaitUntilOOBECompleted(called, &calls, &wait));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_STATE) << "over: nothing to wait for";
    setPending(0);
    EXPECT_FALSE(RegisterWaitUntilOOBECompleted(called, &calls, &wait));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_STATE);
    // With the phase now pending, the next failures can only come from the null callback and the
    // null output.
    setPending(1);
    EXPECT_FALSE(RegisterWaitUntilOOBECompleted(nullptr, &calls, &wait));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(RegisterWaitUntilOOBECompleted(called, &calls, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(UnregisterWaitUntilOOBECompleted(nullptr));
    // No failed call wrote a wait handle or ran the callback.
    EXPECT_EQ(wait, nullptr);
    EXPECT_EQ(calls.count, 0);
}

// However the phase ends (the value set to 0, the value deleted, the key
// deleted), the callback runs once; other changes under the key do not end it.
TEST_F(FirstRunTest, TheCallbackRunsOnceWhenTheFirstRunEnds) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"set to 0", [] { setPending(0); }},
        {"value deleted", [] { setMarker(REG_DWORD, nullptr, 0); }},
        {"key deleted", [] { clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh pending marker and a fresh Calls, so one case's call cannot count
        // toward the next.
        clear();
        setPending(1);
        Calls calls;
        PVOID wait = nullptr;
        ASSERT_TRUE(RegisterWaitUntilOOBECompleted(called, &calls, &wait));
        // A new nonzero value and another value under the key both keep the phase pending, so
        // neither may run the callback; only c.end() may.
        setPending(2); // still pending
        const DWORD other = 5;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TESSARIL_FIRST_RUN_KEY, 0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExW(key, L"Other", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), sizeof other),
            ERROR_SUCCESS);
        RegCloseKey(key);
        c.end();
        EXPECT_TRUE(calls.waitFor(1));
        EXPECT_TRUE(UnregisterWaitUntilOOBECompleted(wait));
        // Checked after unregistering, when the watch can make no further call, so exactly one
        // call is proven.
        EXPECT_EQ(calls.count, 1);
    }
}

TEST_F(FirstRunTest, NoCallbackOnceTheWatchHasEnded) {
    setPending(1);
    Calls calls;
    PVOID wait = nullptr;
    ASSERT_TRUE(RegisterWaitUntilOOBECompleted(called, &calls, &wait));
    EXPECT_TRUE(UnregisterWaitUntilOOBECompleted(wait));
    // The watch's thread has ended: nothing is left to call back.
    setPending(0);
    // Read without the lock, since no thread is left that could write count.
    EXPECT_EQ(calls.count, 0);

    // From inside its own callback a watch cannot wait for itself to end.
    setPending(1);
    // Reuses calls, whose count is still 0, so waitFor(1) below waits only for this watch's call.
    ASSERT_TRUE(RegisterWaitUntilOOBECompleted(called, &calls, &wait));
    {
        const std::lock_guard<std::mutex> lock(calls.mutex);
        // Set under the lock, before the phase ends, so the callback is sure to read it.
        calls.waitToUnregister = wait;
    }
    setPending(0);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_FALSE(calls.unregisteredInside);
    // The call inside fails at once with ERROR_POSSIBLE_DEADLOCK; waitFor returning above shows
    // that it did not block.
    EXPECT_EQ(calls.errorInside, ERROR_POSSIBLE_DEADLOCK);
    // From outside the callback, the same wait can still be ended.
    EXPECT_TRUE(UnregisterWaitUntilOOBECompleted(wait));
}

TEST(SystemInfoTest, DescribesThisMachine) {
    SYSTEM_INFO info;
    // Filled with a nonzero byte pattern, so a field that GetSystemInfo leaves unwritten does not
    // read as zero.
    std::memset(&info, 0xCC, sizeof info);
    GetSystemInfo(&info);
    // Compared as long, the type sysconf returns.
    EXPECT_EQ(static_cast<long>(info.dwNumberOfProcessors), ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(static_cast<long>(info.dwPageSize), ::sysconf(_SC_PAGESIZE));
#if defined(__x86_64__)
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
    EXPECT_NE(info.dwActiveProcessorMask, 0u);
    // The test passes only if a call with a null pointer returns.
    GetSystemInfo(nullptr);
}

} // namespace
