// Thread message queues and hidden windows.
//
// A thread's queue belongs to the thread (a thread_local owner) and is listed
// in a process-wide registry under the thread's kernel id while the thread
// lives. The registry also holds the window classes and the windows, each
// window with its thread's queue. A post or a send finds the queue and
// appends to it with the registry lock held, and a thread that ends takes its
// queue and its windows out of the registry under that lock before the queue
// goes: a message either reaches a queue whose thread still lives or fails,
// never reaches a later thread that was given the same id, and a window never
// outlives its thread. A thread lists its queue before it first looks at it,
// so a post that races the queue's creation is either there to be read or
// refused.
//
// A sent message waits in the receiver's queue while its sender waits on its
// own queue for the reply; the receiver writes the reply under the sender's
// queue lock. A thread that ends answers 0 to the messages still sent to it,
// after it has left the registry, so no sender waits for it forever.
//
// A queue gets an eventfd the first time its thread waits with
// MsgWaitForMultipleObjects(Ex). The descriptor is readable exactly while
// that wait polls it and the input it waits for is there, so the runtime's
// waits poll it beside the objects' descriptors and nobody spins on input of
// a kind the wait did not ask for.
//
// Lock order: the registry lock, then a queue's lock; never two queue locks.
//
// The desktop watcher runs while the process has a window: the first window
// subscribes this facility to its changes and the last one to go ends the
// subscription. Both happen outside the registry lock, since a delivery posts
// through the registry and ending a subscription waits for a delivery in
// flight; the desktop link's own lock only orders the decisions.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "kernel/Waits.h"
#include "win32/Clock.h"
#include "win32/Desktop.h"
#include "win32/Kernel.h"
#include "win32/Messages.h"
#include "windows/Broadcast.h"
#include "windows/DesktopChangeSource.h"

namespace Platform {
namespace {

struct ThreadQueue;

struct SentMessage {
    MSG msg{};
    // The sender's queue: its lock guards `done` and `result`, its condition
    // wakes the sender.
    std::shared_ptr<ThreadQueue> sender;
    bool done = false;
    LRESULT result = 0;
};

struct ThreadQueue {
    explicit ThreadQueue(DWORD id) noexcept : threadId(id) {}

    const DWORD threadId;
    std::mutex mutex;
    // Posts, sends and replies to this thread's own sends.
    std::condition_variable arrived;
    std::deque<MSG> posted;
    std::deque<SentMessage*> sent;
    // A post came since the thread last looked (QS_POSTMESSAGE), and since
    // its last unfiltered look (QS_ALLPOSTMESSAGE).
    bool postedSinceLook = false;
    bool postedSinceUnfilteredLook = false;
    // The wait's descriptor, made by the thread's first message wait; only
    // the owner thread polls it, so one wake mask at a time.
    Fd wakeFd;
    unsigned pollers = 0;
    DWORD wakeMask = 0;
    bool anyInput = false;
    bool armed = false;
};

struct WindowClass {
    WNDPROC procedure = nullptr;
    size_t windows = 0;
};

using ClassKey = std::pair<std::wstring, uintptr_t>;

struct Window {
    std::shared_ptr<ThreadQueue> queue;
    ClassKey classKey;
    WNDPROC procedure = nullptr;
    bool messageOnly = false; // made with the parent HWND_MESSAGE
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
    std::map<ClassKey, WindowClass> classes;
    std::unordered_map<uintptr_t, Window> windows;
    // How many of them hear the desktop (not message-only).
    size_t desktopWindows = 0;
    // Handles count up and are never given twice in a process.
    uintptr_t lastWindow = 0x10000;
    ATOM lastAtom = 0xC000;
};

// Never destroyed: threads may still end while the process exits.
Registry& registry() noexcept {
    static Registry* instance = new Registry;
    return *instance;
}

uintptr_t windowKey(HWND window) noexcept {
    return reinterpret_cast<uintptr_t>(window);
}

ClassKey classKey(LPCWSTR name, HINSTANCE instance) {
    std::wstring folded(name);
    for (wchar_t& c : folded) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return {std::move(folded), reinterpret_cast<uintptr_t>(instance)};
}

bool inputLocked(const ThreadQueue& queue, DWORD mask, bool anyInput) noexcept {
    if ((mask & QS_SENDMESSAGE) != 0 && !queue.sent.empty()) {
        return true;
    }
    if (anyInput) {
        return (mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0 && !queue.posted.empty();
    }
    return ((mask & QS_POSTMESSAGE) != 0 && queue.postedSinceLook) ||
           ((mask & QS_ALLPOSTMESSAGE) != 0 && queue.postedSinceUnfilteredLook);
}

// Makes the wait descriptor readable exactly while a wait polls it and its
// input is there.
void syncWakeLocked(ThreadQueue& queue) noexcept {
    if (!queue.wakeFd) {
        return;
    }
    const bool wanted = queue.pollers > 0 && inputLocked(queue, queue.wakeMask, queue.anyInput);
    if (wanted == queue.armed) {
        return;
    }
    uint64_t count = 1;
    const ssize_t done =
        wanted ? SysCalls::retry([&] { return ::write(queue.wakeFd.get(), &count, sizeof count); })
               : SysCalls::retry([&] { return ::read(queue.wakeFd.get(), &count, sizeof count); });
    if (done == static_cast<ssize_t>(sizeof count)) {
        queue.armed = wanted;
    }
}

void appendPosted(ThreadQueue& queue, const MSG& msg) {
    {
        const std::lock_guard<std::mutex> guard(queue.mutex);
        queue.posted.push_back(msg);
        queue.postedSinceLook = true;
        queue.postedSinceUnfilteredLook = true;
        syncWakeLocked(queue);
    }
    queue.arrived.notify_all();
}

void complete(SentMessage& sent, LRESULT result) noexcept {
    // A copy: once `done` is seen, the sender's frame (and `sent`) may go.
    const std::shared_ptr<ThreadQueue> sender = sent.sender;
    {
        const std::lock_guard<std::mutex> guard(sender->mutex);
        sent.result = result;
        sent.done = true;
    }
    sender->arrived.notify_all();
}

struct DesktopLink {
    std::mutex mutex;
    DWORD cookie = 0;
    bool subscribed = false;
};

// Never destroyed, as the registry.
DesktopLink& desktopLink() noexcept {
    static DesktopLink* instance = new DesktopLink;
    return *instance;
}

// On the desktop watcher's thread: a null window means every window of the
// process; a window that has gone since only fails its post.
void deliverDesktopChange(HWND window, UINT message, WPARAM wParam, LPARAM lParam, void*) noexcept {
    if (window == nullptr) {
        Windows::broadcastToProcessWindows(message, wParam, lParam);
    } else {
        PostMessageW(window, message, wParam, lParam);
    }
}

// Called without the registry lock after a window came or went. A process
// the desktop cannot be watched for keeps its windows and hears no changes;
// its next window tries again.
void followDesktop() noexcept {
    DesktopLink& link = desktopLink();
    const std::lock_guard<std::mutex> decision(link.mutex);
    bool anyWindow = false;
    {
        Registry& r = registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        anyWindow = r.desktopWindows != 0;
    }
    const Windows::DesktopChangeSource* source = Windows::desktopChangeSource();
    if (source == nullptr) {
        return;
    }
    const DWORD error = GetLastError();
    if (anyWindow && !link.subscribed) {
        link.subscribed = source->subscribe(&deliverDesktopChange, nullptr, &link.cookie) != FALSE;
    } else if (!anyWindow && link.subscribed) {
        source->unsubscribe(link.cookie);
        link.subscribed = false;
    }
    SetLastError(error);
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
        Registry& r = registry();
        bool hadWindows = false;
        {
            const std::lock_guard<std::mutex> guard(r.mutex);
            for (auto it = r.windows.begin(); it != r.windows.end();) {
                if (it->second.queue != m_queue) {
                    ++it;
                    continue;
                }
                const auto found = r.classes.find(it->second.classKey);
                if (found != r.classes.end()) {
                    --found->second.windows;
                }
                if (!it->second.messageOnly) {
                    --r.desktopWindows;
                    hadWindows = true;
                }
                it = r.windows.erase(it);
            }
            r.queues.erase(m_queue->threadId);
        }
        if (hadWindows) {
            followDesktop();
        }
        std::deque<SentMessage*> unanswered;
        {
            const std::lock_guard<std::mutex> guard(m_queue->mutex);
            unanswered.swap(m_queue->sent);
        }
        for (SentMessage* sent : unanswered) {
            complete(*sent, 0);
        }
    }

    // Made and listed on first use; throws std::bad_alloc.
    const std::shared_ptr<ThreadQueue>& get() {
        if (!m_queue) {
            auto queue = std::make_shared<ThreadQueue>(GetCurrentThreadId());
            Registry& r = registry();
            const std::lock_guard<std::mutex> guard(r.mutex);
            r.queues[queue->threadId] = queue;
            m_queue = std::move(queue);
        }
        return m_queue;
    }

private:
    std::shared_ptr<ThreadQueue> m_queue;
};

thread_local OwnQueue t_queue;

MSG makeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

WNDPROC procedureOf(HWND window) noexcept {
    Registry& r = registry();
    const std::lock_guard<std::mutex> guard(r.mutex);
    const auto found = r.windows.find(windowKey(window));
    return found == r.windows.end() ? nullptr : found->second.procedure;
}

LRESULT callProcedure(WNDPROC procedure, const MSG& msg) noexcept {
    try {
        return procedure(msg.hwnd, msg.message, msg.wParam, msg.lParam);
    } catch (...) {
        return 0; // a procedure is a C callback: nothing may cross the runtime
    }
}

// Handles the messages sent to the caller's queue, each without the lock.
void handleSentLocked(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) noexcept {
    while (!queue.sent.empty()) {
        SentMessage* sent = queue.sent.front();
        queue.sent.pop_front();
        syncWakeLocked(queue);
        lock.unlock();
        const WNDPROC procedure = procedureOf(sent->msg.hwnd);
        complete(*sent, procedure != nullptr ? callProcedure(procedure, sent->msg) : 0);
        lock.lock();
    }
}

struct Filter {
    HWND window;
    UINT min;
    UINT max;

    bool unfiltered() const noexcept { return window == nullptr && min == 0 && max == 0; }
    bool passes(const MSG& msg) const noexcept {
        if (msg.message == WM_QUIT) {
            return true;
        }
        if (window == PLATFORM_THREAD_MESSAGES_ONLY ? msg.hwnd != nullptr
                                                    : window != nullptr && msg.hwnd != window) {
            return false;
        }
        return (min == 0 && max == 0) || (msg.message >= min && msg.message <= max);
    }
};

// 0 when the filter is usable by the calling thread, else the error.
DWORD checkFilter(LPMSG message, const Filter& filter) noexcept {
    if (message == nullptr || filter.min > filter.max) {
        return ERROR_INVALID_PARAMETER;
    }
    if (filter.window == nullptr || filter.window == PLATFORM_THREAD_MESSAGES_ONLY) {
        return 0;
    }
    Registry& r = registry();
    const std::lock_guard<std::mutex> guard(r.mutex);
    const auto found = r.windows.find(windowKey(filter.window));
    return found != r.windows.end() && found->second.queue->threadId == GetCurrentThreadId()
               ? 0
               : ERROR_INVALID_WINDOW_HANDLE;
}

// The first message that passes, taken off the queue when `remove`; a look
// clears what MsgWaitForMultipleObjects counts as new.
bool findLocked(ThreadQueue& queue, const Filter& filter, bool remove, MSG& out) noexcept {
    queue.postedSinceLook = false;
    if (filter.unfiltered()) {
        queue.postedSinceUnfilteredLook = false;
    }
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (filter.passes(*it)) {
            out = *it;
            if (remove) {
                queue.posted.erase(it);
            }
            return true;
        }
    }
    return false;
}

// The caller's queue as one more object of a wait.
class QueueInput : public KernelObject {
public:
    QueueInput(std::shared_ptr<ThreadQueue> queue, DWORD mask, bool anyInput) noexcept
        : m_queue(std::move(queue)), m_mask(mask), m_anyInput(anyInput) {}

    int waitFd() const noexcept override { return m_queue->wakeFd.get(); }
    Known knownState() noexcept override { return present() ? Known::Signalled : Known::Clear; }
    // Input is left for GetMessageW and PeekMessageW to take.
    bool tryAcquire() noexcept override { return present(); }
    void beginPoll() noexcept override {
        const std::lock_guard<std::mutex> guard(m_queue->mutex);
        ++m_queue->pollers;
        m_queue->wakeMask = m_mask;
        m_queue->anyInput = m_anyInput;
        syncWakeLocked(*m_queue);
    }
    void endPoll() noexcept override {
        const std::lock_guard<std::mutex> guard(m_queue->mutex);
        --m_queue->pollers;
        syncWakeLocked(*m_queue);
    }

private:
    bool present() noexcept {
        const std::lock_guard<std::mutex> guard(m_queue->mutex);
        return inputLocked(*m_queue, m_mask, m_anyInput);
    }

    std::shared_ptr<ThreadQueue> m_queue;
    DWORD m_mask;
    bool m_anyInput;
};

DWORD messageWait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, DWORD wakeMask,
                  bool alertable, bool anyInput) noexcept {
    std::shared_ptr<KernelObject> input;
    const bool made = SysCalls::guarded<bool>(false, [&] {
        const std::shared_ptr<ThreadQueue>& queue = t_queue.get();
        {
            const std::lock_guard<std::mutex> guard(queue->mutex);
            if (!queue->wakeFd) {
                queue->wakeFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
                if (!queue->wakeFd) {
                    return failWith(PlatformErrnoToWin32(errno), false);
                }
            }
        }
        input = std::make_shared<QueueInput>(queue, wakeMask, anyInput);
        return true;
    });
    if (!made) {
        return WAIT_FAILED;
    }
    return Waits::waitWith(count, handles, waitAll, milliseconds, alertable, std::move(input));
}

} // namespace

size_t Windows::broadcastToProcessWindows(UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return SysCalls::guarded<size_t>(0, [&] {
        Registry& r = registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        size_t reached = 0;
        for (const auto& [key, window] : r.windows) {
            if (window.messageOnly) {
                continue;
            }
            appendPosted(*window.queue, makeMessage(reinterpret_cast<HWND>(key), message, wParam, lParam));
            ++reached;
        }
        return reached;
    });
}

} // namespace Platform

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) noexcept {
    const Platform::Filter filter{window, filterMin, filterMax};
    if (const DWORD error = Platform::checkFilter(message, filter); error != 0) {
        return Platform::failWith<BOOL>(error, -1);
    }
    return Platform::SysCalls::guarded<BOOL>(-1, [&] {
        Platform::ThreadQueue& queue = *Platform::t_queue.get();
        std::unique_lock<std::mutex> lock(queue.mutex);
        for (;;) {
            Platform::handleSentLocked(queue, lock);
            if (Platform::findLocked(queue, filter, true, *message)) {
                return message->message == WM_QUIT ? FALSE : TRUE;
            }
            queue.arrived.wait(lock);
        }
    });
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) noexcept {
    const Platform::Filter filter{window, filterMin, filterMax};
    if ((removeFlags & ~PM_REMOVE) != 0) {
        return Platform::failWith<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (const DWORD error = Platform::checkFilter(message, filter); error != 0) {
        return Platform::failWith<BOOL>(error, FALSE);
    }
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        Platform::ThreadQueue& queue = *Platform::t_queue.get();
        std::unique_lock<std::mutex> lock(queue.mutex);
        Platform::handleSentLocked(queue, lock);
        return Platform::findLocked(queue, filter, (removeFlags & PM_REMOVE) != 0, *message) ? TRUE : FALSE;
    });
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    const MSG msg = Platform::makeMessage(nullptr, message, wParam, lParam);
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        Platform::Registry& r = Platform::registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        const auto found = r.queues.find(threadId);
        if (found == r.queues.end()) {
            return Platform::failWith<BOOL>(ERROR_INVALID_THREAD_ID, FALSE);
        }
        Platform::appendPosted(*found->second, msg);
        return TRUE;
    });
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    const MSG msg = Platform::makeMessage(window, message, wParam, lParam);
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        if (window == nullptr) {
            Platform::appendPosted(*Platform::t_queue.get(), msg);
            return TRUE;
        }
        Platform::Registry& r = Platform::registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        const auto found = r.windows.find(Platform::windowKey(window));
        if (found == r.windows.end()) {
            return Platform::failWith<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        }
        Platform::appendPosted(*found->second.queue, msg);
        return TRUE;
    });
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return Platform::SysCalls::guarded<LRESULT>(0, [&]() -> LRESULT {
        Platform::SentMessage sent;
        sent.msg = Platform::makeMessage(window, message, wParam, lParam);
        const std::shared_ptr<Platform::ThreadQueue>& own = Platform::t_queue.get();
        WNDPROC direct = nullptr;
        {
            Platform::Registry& r = Platform::registry();
            const std::lock_guard<std::mutex> guard(r.mutex);
            const auto found = r.windows.find(Platform::windowKey(window));
            if (found == r.windows.end()) {
                return Platform::failWith<LRESULT>(ERROR_INVALID_WINDOW_HANDLE, 0);
            }
            if (found->second.queue == own) {
                direct = found->second.procedure;
            } else {
                Platform::ThreadQueue& target = *found->second.queue;
                sent.sender = own;
                {
                    const std::lock_guard<std::mutex> targetGuard(target.mutex);
                    target.sent.push_back(&sent);
                    Platform::syncWakeLocked(target);
                }
                target.arrived.notify_all();
            }
        }
        if (direct != nullptr) {
            return Platform::callProcedure(direct, sent.msg);
        }
        std::unique_lock<std::mutex> lock(own->mutex);
        while (!sent.done) {
            if (!own->sent.empty()) {
                Platform::handleSentLocked(*own, lock);
                continue;
            }
            own->arrived.wait(lock);
        }
        return sent.result;
    });
}

void PostQuitMessage(int exitCode) noexcept {
    const MSG msg = Platform::makeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
    (void)Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        Platform::appendPosted(*Platform::t_queue.get(), msg);
        return TRUE;
    });
}

BOOL TranslateMessage(const MSG*) noexcept {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message) noexcept {
    if (message == nullptr) {
        return Platform::failWith<LRESULT>(ERROR_INVALID_PARAMETER, 0);
    }
    if (message->hwnd == nullptr) {
        return 0;
    }
    const WNDPROC procedure = Platform::procedureOf(message->hwnd);
    if (procedure == nullptr) {
        return Platform::failWith<LRESULT>(ERROR_INVALID_WINDOW_HANDLE, 0);
    }
    return Platform::callProcedure(procedure, *message);
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) noexcept {
    return 0;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) noexcept {
    if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
        windowClass->lpszClassName == nullptr) {
        return Platform::failWith<ATOM>(ERROR_INVALID_PARAMETER, 0);
    }
    return Platform::SysCalls::guarded<ATOM>(0, [&]() -> ATOM {
        Platform::ClassKey key = Platform::classKey(windowClass->lpszClassName, windowClass->hInstance);
        Platform::Registry& r = Platform::registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        if (r.classes.count(key) != 0) {
            return Platform::failWith<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
        }
        Platform::WindowClass& added = r.classes[std::move(key)];
        added.procedure = windowClass->lpfnWndProc;
        // Atoms name nothing here (classes are found by name); they only
        // tell success, and stay in the range Windows gives them.
        r.lastAtom = r.lastAtom == 0xFFFF ? 0xC001 : static_cast<ATOM>(r.lastAtom + 1);
        return r.lastAtom;
    });
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) noexcept {
    if (className == nullptr) {
        return Platform::failWith<BOOL>(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    }
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        const Platform::ClassKey key = Platform::classKey(className, instance);
        Platform::Registry& r = Platform::registry();
        const std::lock_guard<std::mutex> guard(r.mutex);
        const auto found = r.classes.find(key);
        if (found == r.classes.end()) {
            return Platform::failWith<BOOL>(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
        }
        if (found->second.windows != 0) {
            return Platform::failWith<BOOL>(ERROR_CLASS_HAS_WINDOWS, FALSE);
        }
        r.classes.erase(found);
        return TRUE;
    });
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND parent, HMENU,
                     HINSTANCE instance, LPVOID) noexcept {
    if (className == nullptr) {
        return Platform::failWith<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
    }
    return Platform::SysCalls::guarded<HWND>(nullptr, [&]() -> HWND {
        Platform::ClassKey key = Platform::classKey(className, instance);
        const std::shared_ptr<Platform::ThreadQueue>& own = Platform::t_queue.get();
        Platform::Registry& r = Platform::registry();
        uintptr_t handle = 0;
        {
            const std::lock_guard<std::mutex> guard(r.mutex);
            const auto found = r.classes.find(key);
            if (found == r.classes.end()) {
                return Platform::failWith<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
            }
            handle = r.lastWindow + 0x10;
            const bool messageOnly = parent == HWND_MESSAGE;
            r.windows.emplace(handle,
                              Platform::Window{own, std::move(key), found->second.procedure, messageOnly});
            r.lastWindow = handle;
            ++found->second.windows;
            if (messageOnly) {
                return reinterpret_cast<HWND>(handle);
            }
            ++r.desktopWindows;
        }
        Platform::followDesktop();
        return reinterpret_cast<HWND>(handle);
    });
}

BOOL DestroyWindow(HWND window) noexcept {
    return Platform::SysCalls::guarded<BOOL>(FALSE, [&] {
        std::shared_ptr<Platform::ThreadQueue> queue;
        bool messageOnly = false;
        {
            Platform::Registry& r = Platform::registry();
            const std::lock_guard<std::mutex> guard(r.mutex);
            const auto found = r.windows.find(Platform::windowKey(window));
            if (found == r.windows.end()) {
                return Platform::failWith<BOOL>(ERROR_INVALID_WINDOW_HANDLE, FALSE);
            }
            if (found->second.queue->threadId != GetCurrentThreadId()) {
                return Platform::failWith<BOOL>(ERROR_ACCESS_DENIED, FALSE);
            }
            const auto owner = r.classes.find(found->second.classKey);
            if (owner != r.classes.end()) {
                --owner->second.windows;
            }
            queue = std::move(found->second.queue);
            messageOnly = found->second.messageOnly;
            if (!messageOnly) {
                --r.desktopWindows;
            }
            r.windows.erase(found);
        }
        {
            const std::lock_guard<std::mutex> guard(queue->mutex);
            std::erase_if(queue->posted, [&](const MSG& msg) { return msg.hwnd == window; });
        }
        if (!messageOnly) {
            Platform::followDesktop();
        }
        return TRUE;
    });
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) noexcept {
    return Platform::messageWait(count, handles, waitAll != FALSE, milliseconds, wakeMask, false, false);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) noexcept {
    if ((flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0) {
        return Platform::failWith<DWORD>(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    return Platform::messageWait(count, handles, (flags & MWMO_WAITALL) != 0, milliseconds, wakeMask,
                                 (flags & MWMO_ALERTABLE) != 0, (flags & MWMO_INPUTAVAILABLE) != 0);
}
