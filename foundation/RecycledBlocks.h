#pragma once
// Fixed-size blocks recycled between threads, for objects that one thread
// makes and others free at a high rate (bus messages, pool jobs): the heap's
// per-thread caches do not serve that pattern, and every free from another
// thread would take the allocating thread's arena lock. Freeing threads push
// onto a lock-free list; the allocating side takes the whole list under a
// mutex, so no node is ever popped alone and a node freed and pushed again
// meanwhile cannot corrupt the list. A request larger than a block, or a full
// cache, goes to the heap as usual.
//
// Each instance is constant-initialized and trivially destroyed, so it is
// there before any constructor runs and still there when a block is freed
// after static destruction began. AddressSanitizer builds keep no block, so
// a use after free is still caught.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>

namespace Vek {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMaxRecycledBlocks = 0;
#else
constexpr std::size_t kMaxRecycledBlocks = 8192;
#endif

template <std::size_t BlockSize> class RecycledBlocks {
public:
    static_assert(BlockSize >= sizeof(void*));

    static RecycledBlocks& instance() {
        static RecycledBlocks cache;
        return cache;
    }

    void* allocate(std::size_t size) {
        if (size > BlockSize) {
            return ::operator new(size);
        }
        {
            const std::lock_guard<std::mutex> lock(m_takeMutex);
            if (m_taken == nullptr) {
                m_taken = m_returned.exchange(nullptr, std::memory_order_acquire);
            }
            if (Block* block = m_taken) {
                m_taken = block->next;
                // The next block was last written on another thread's core:
                // fetching it now hides that miss behind this allocation.
                if (m_taken != nullptr) {
                    __builtin_prefetch(m_taken, 1);
                }
                m_cached.fetch_sub(1, std::memory_order_relaxed);
                return block;
            }
        }
        return ::operator new(BlockSize);
    }

    void free(void* pointer, std::size_t size) noexcept {
        if (pointer == nullptr) {
            return;
        }
        if (size > BlockSize || m_cached.fetch_add(1, std::memory_order_relaxed) >= kMaxRecycledBlocks) {
            if (size <= BlockSize) {
                m_cached.fetch_sub(1, std::memory_order_relaxed);
            }
            ::operator delete(pointer);
            return;
        }
        auto* block = static_cast<Block*>(pointer);
        block->next = m_returned.load(std::memory_order_relaxed);
        while (!m_returned.compare_exchange_weak(block->next, block, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
        }
    }

private:
    struct Block {
        Block* next;
    };

    std::atomic<Block*> m_returned{nullptr};
    std::atomic<std::size_t> m_cached{0};
    std::mutex m_takeMutex;
    Block* m_taken = nullptr; // under m_takeMutex
};
static_assert(std::is_trivially_destructible_v<RecycledBlocks<64>>);

} // namespace Vek
