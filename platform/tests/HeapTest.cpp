// The process heap's cap on per-thread heaps. The cap is process-wide and
// keeps the heaps that exist, so its effect is checked in a forked child,
// which starts no thread before the cap.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif

// The C library's heaps, as its own report counts them.
int heapCount() {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* report = ::open_memstream(&text, &size);
    if (report == nullptr) {
        return -1;
    }
    ::malloc_info(0, report);
    std::fclose(report);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++count;
    }
    std::free(text);
    return count;
}

// Allocates on `threads` new threads, each keeping its block until all have
// allocated; answers whether the C library then had no more heaps than before.
bool threadsAddNoHeap(int threads) {
    const int before = heapCount();
    std::vector<void*> blocks(threads);
    std::vector<std::thread> started;
    for (int i = 0; i < threads; ++i) {
        started.emplace_back([&blocks, i] { blocks[i] = std::malloc(1000); });
    }
    for (std::thread& t : started) {
        t.join();
    }
    const int after = heapCount();
    for (void* block : blocks) {
        std::free(block);
    }
    return before > 0 && after == before;
}

} // namespace

TEST(HeapTest, ACapOfNoHeapIsRefused) {
    SetLastError(0);
    EXPECT_FALSE(PlatformLimitHeapArenas(0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(HeapTest, ThreadsShareTheCappedHeaps) {
    if (kSanitizerHeap) {
        GTEST_SKIP()
            << "the sanitizer's allocator stands in for the C library's heaps, which the cap is about";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A cap of one: whatever heaps the parent left, no thread adds one.
        const bool capped = PlatformLimitHeapArenas(1) != FALSE;
        ::_exit(capped && threadsAddNoHeap(4) ? 0 : 1);
    }
    int status = 0;
    if (!Testing::waitForExit(child, status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
