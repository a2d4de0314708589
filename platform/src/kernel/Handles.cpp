// The process-wide handle table, process and thread identity.
//
// Slots live in one vector; a freed slot goes on a free list and its
// generation moves on, so an old HANDLE value that names the slot no longer
// matches and fails with 6 (no use-after-close reaches a newer object). A
// handle value is (generation << 32) | ((slot + 1) << 2): the low two bits are
// always 0, so it is never null, -1 or -2. The table is allocated once and
// never destroyed: handles may still be used while the process exits.
#include "kernel/HandleTable.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "win32/Kernel.h"

namespace Platform {
namespace {

constexpr uint32_t kMaxSlots = 1u << 24;

struct Slot {
    uint32_t generation = 1;
    std::shared_ptr<KernelObject> object;
};

struct Table {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<uint32_t> freeSlots;
};

Table& table() noexcept {
    static Table* instance = new Table;
    return *instance;
}

bool isPseudo(HANDLE handle) noexcept {
    const auto value = reinterpret_cast<intptr_t>(handle);
    return value == -1 || value == -2;
}

bool decode(HANDLE handle, uint32_t& slot, uint32_t& generation) noexcept {
    const auto value = reinterpret_cast<uint64_t>(handle);
    if ((value & 3u) != 0) {
        return false;
    }
    const uint32_t low = static_cast<uint32_t>(value);
    if (low == 0) {
        return false;
    }
    slot = (low >> 2) - 1;
    generation = static_cast<uint32_t>(value >> 32);
    return true;
}

HANDLE encode(uint32_t slot, uint32_t generation) noexcept {
    return reinterpret_cast<HANDLE>((static_cast<uint64_t>(generation) << 32) |
                                    (static_cast<uint64_t>(slot + 1) << 2));
}

} // namespace

HANDLE HandleTable::insert(std::shared_ptr<KernelObject> object) noexcept {
    if (!object) {
        return failWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    try {
        uint32_t slot;
        if (!t.freeSlots.empty()) {
            slot = t.freeSlots.back();
            t.freeSlots.pop_back();
        } else {
            if (t.slots.size() >= kMaxSlots) {
                return failWith<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
            }
            // Reserve the free list's room now, so remove() never allocates.
            t.freeSlots.reserve(t.slots.size() + 1);
            t.slots.emplace_back();
            slot = static_cast<uint32_t>(t.slots.size() - 1);
        }
        t.slots[slot].object = std::move(object);
        return encode(slot, t.slots[slot].generation);
    } catch (const std::bad_alloc&) {
        return failWith<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

std::shared_ptr<KernelObject> HandleTable::lookup(HANDLE handle) noexcept {
    uint32_t slot = 0;
    uint32_t generation = 0;
    if (decode(handle, slot, generation)) {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.mutex);
        if (slot < t.slots.size() && t.slots[slot].generation == generation && t.slots[slot].object) {
            return t.slots[slot].object;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<KernelObject> HandleTable::remove(HANDLE handle) noexcept {
    uint32_t slot = 0;
    uint32_t generation = 0;
    if (decode(handle, slot, generation)) {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.mutex);
        if (slot < t.slots.size() && t.slots[slot].generation == generation && t.slots[slot].object) {
            Slot& s = t.slots[slot];
            std::shared_ptr<KernelObject> object = std::move(s.object);
            s.object.reset();
            // Skip the generation 0 so that a handle value never has zero high bits
            // after a wrap (it would look like a small integer).
            s.generation = s.generation == UINT32_MAX ? 1 : s.generation + 1;
            t.freeSlots.push_back(slot); // capacity reserved by insert()
            return object;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool ProcessObject::tryAcquire() noexcept {
    if (!m_pidfd) {
        return false;
    }
    pollfd p{m_pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

} // namespace Platform

BOOL CloseHandle(HANDLE object) noexcept {
    if (Platform::isPseudo(object)) {
        return TRUE;
    }
    // The last reference may go here, outside the table lock, so an object's
    // destructor is free to use the table itself.
    std::shared_ptr<Platform::KernelObject> removed = Platform::HandleTable::remove(object);
    if (!removed) {
        return FALSE;
    }
    removed->closing();
    removed.reset();
    return TRUE;
}

DWORD GetCurrentProcessId(void) noexcept {
    return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId(void) noexcept {
    return static_cast<DWORD>(::gettid());
}

HANDLE GetCurrentProcess(void) noexcept {
    return PLATFORM_CURRENT_PROCESS_HANDLE;
}

HANDLE GetCurrentThread(void) noexcept {
    return PLATFORM_CURRENT_THREAD_HANDLE;
}

DWORD GetProcessId(HANDLE process) noexcept {
    if (process == PLATFORM_CURRENT_PROCESS_HANDLE) {
        return GetCurrentProcessId();
    }
    auto object = Platform::HandleTable::lookupAs<Platform::ProcessObject>(process);
    return object ? object->pid() : 0;
}
