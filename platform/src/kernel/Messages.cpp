// Thread message queues.
//
// A thread's queue belongs to the thread (a thread_local owner) and is listed
// in a process-wide registry under the thread's kernel id while the thread
// lives. A post finds the queue and appends to it with the registry lock held,
// and a thread that ends takes its queue out of the registry under that lock
// before the queue goes: a post either reaches a queue whose thread still
// lives or fails with 1444, never touches a freed queue, and never reaches a
// later thread that was given the same id. A thread lists its queue before
// it first looks at it, so a post that races the queue's creation is either
// there to be read or refused.
//
// Lock order: the registry lock, then a queue's lock.
#include "win32/Messages.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"

namespace Platform {
namespace {

struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MSG> messages;
};

struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, ThreadQueue*> queues;
};

// Never destroyed: threads may still end while the process exits.
QueueRegistry& registry() noexcept {
    static QueueRegistry* instance = new QueueRegistry;
    return *instance;
}

// The calling thread's queue.
class OwnQueue {
public:
    OwnQueue() noexcept = default;
    OwnQueue(const OwnQueue&) = delete;
    OwnQueue& operator=(const OwnQueue&) = delete;
    ~OwnQueue() {
        if (!m_queue) {
            return;
        }
        QueueRegistry& r = registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        r.queues.erase(m_threadId);
    }

    // Made and listed on first use; throws std::bad_alloc.
    ThreadQueue& get() {
        if (!m_queue) {
            auto queue = std::make_unique<ThreadQueue>();
            const DWORD threadId = GetCurrentThreadId();
            QueueRegistry& r = registry();
            const std::lock_guard<std::mutex> guard(r.mutex);
            r.queues[threadId] = queue.get();
            m_threadId = threadId;
            m_queue = std::move(queue);
        }
        return *m_queue;
    }

private:
    DWORD m_threadId = 0;
    std::unique_ptr<ThreadQueue> m_queue;
};

thread_local OwnQueue t_queue;

MSG threadMessage(UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    MSG msg{};
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

void append(ThreadQueue& queue, const MSG& msg) {
    {
        const std::lock_guard<std::mutex> guard(queue.mutex);
        queue.messages.push_back(msg);
    }
    queue.arrived.notify_one();
}

bool validFilter(LPMSG message, HWND window, UINT filterMin, UINT filterMax) noexcept {
    return message != nullptr && window == nullptr && filterMin == 0 && filterMax == 0;
}

} // namespace
} // namespace Platform

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) noexcept {
    if (!Platform::validFilter(message, window, filterMin, filterMax)) {
        return Platform::failWith<BOOL>(ERROR_INVALID_PARAMETER, -1);
    }
    return Platform::SysCalls::guarded<BOOL>(-1, [&] {
        Platform::ThreadQueue& queue = Platform::t_queue.get();
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.arrived.wait(lock, [&] { return !queue.messages.empty(); });
        *message = queue.messages.front();
        queue.messages.pop_front();
        return message->message == WM_QUIT ? FALSE : TRUE;
    });
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) noexcept {
    if (!Platform::validFilter(message, window, filterMin, filterMax) || (removeFlags & ~PM_REMOVE) != 0) {
        return Platform::failWith<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        Platform::ThreadQueue& queue = Platform::t_queue.get();
        const std::lock_guard<std::mutex> guard(queue.mutex);
        if (queue.messages.empty()) {
            return FALSE;
        }
        *message = queue.messages.front();
        if ((removeFlags & PM_REMOVE) != 0) {
            queue.messages.pop_front();
        }
        return TRUE;
    });
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    const MSG msg = Platform::threadMessage(message, wParam, lParam);
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        Platform::QueueRegistry& r = Platform::registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        const auto found = r.queues.find(threadId);
        if (found == r.queues.end()) {
            return Platform::failWith<BOOL>(ERROR_INVALID_THREAD_ID, FALSE);
        }
        Platform::append(*found->second, msg);
        return TRUE;
    });
}

void PostQuitMessage(int exitCode) noexcept {
    const MSG msg = Platform::threadMessage(WM_QUIT, static_cast<WPARAM>(exitCode), 0);
    (void)Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        Platform::append(Platform::t_queue.get(), msg);
        return TRUE;
    });
}

BOOL TranslateMessage(const MSG*) noexcept {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG*) noexcept {
    return 0;
}
