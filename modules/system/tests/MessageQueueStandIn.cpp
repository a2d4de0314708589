// Thread message queues for this test program while the platform runtime does
// not answer them yet (Network.cmake links this file only then): enough of
// their contract for the monitor thread's loop: a queue made by the first
// peek or get, posts to a thread without one refused with 1444, GetMessageW
// answering 0 for WM_QUIT.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "win32/Kernel.h"
#include "win32/Messages.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_posted;
std::map<DWORD, std::deque<MSG>> g_queues;

// Takes the thread's queue away when the thread ends, so a reused id finds none.
struct QueueOwner {
    DWORD threadId = 0;
    ~QueueOwner() {
        if (threadId != 0) {
            std::lock_guard lock(g_mutex);
            g_queues.erase(threadId);
        }
    }
};
thread_local QueueOwner t_owner;

std::deque<MSG>& ownQueue() {
    const DWORD id = GetCurrentThreadId();
    t_owner.threadId = id;
    return g_queues[id];
}

} // namespace

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) noexcept {
    if (message == nullptr || window != nullptr || filterMin != 0 || filterMax != 0) {
        SetLastError(87);
        return -1;
    }
    std::unique_lock lock(g_mutex);
    auto& queue = ownQueue();
    g_posted.wait(lock, [&] { return !queue.empty(); });
    *message = queue.front();
    queue.pop_front();
    return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) noexcept {
    if (message == nullptr || window != nullptr || filterMin != 0 || filterMax != 0) {
        SetLastError(87);
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    auto& queue = ownQueue();
    if (queue.empty()) {
        return FALSE;
    }
    *message = queue.front();
    if ((removeFlags & PM_REMOVE) != 0) {
        queue.pop_front();
    }
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    std::lock_guard lock(g_mutex);
    auto found = g_queues.find(threadId);
    if (found == g_queues.end()) {
        SetLastError(1444);
        return FALSE;
    }
    MSG posted{};
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    found->second.push_back(posted);
    g_posted.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) noexcept {
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

BOOL TranslateMessage(const MSG*) noexcept {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG*) noexcept {
    return 0;
}
