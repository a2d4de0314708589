#include "modules/session/WindowManager.h"

// One window procedure serves every window of the class, so it finds its
// manager through a process-wide registration: the newest manager, while
// accepting. A call counts itself on the manager it dispatches to, and a
// manager going away waits until its own count is 0, so no call runs on a
// destroyed manager. A manager that is not (or no longer) the registered one
// leaves the registration alone when it goes: clearing it would cut a newer
// manager off its window.
//
// The window thread publishes its window under m_windowMutex, after the stop
// flag could have been set: stop sets the flag and then reads the window
// under the same mutex. Either stop sees the window and posts the exit
// message to it, or the thread publishes after stop looked and then finds the
// flag set before it ever waits for a message. A start followed at once by a
// stop therefore never leaves the thread waiting for a message nobody sends.
// The exit message is posted under that mutex too, and only while the thread
// is inside its loop: a thread that saw the flag and left ends its window
// with it, and a post racing that end would fail for nothing.
//
// The destructor never leaves a joinable thread behind: when stop did not end
// the thread (its post failed, or stop never ran), it sets the flag, wakes
// the loop again and joins. Should the seam fail to post once more, the
// thread is sent WM_QUIT, which passes every message filter, while it is
// known to be inside its loop.
//
// Lock order: the registration's mutex is never held while the handler lock
// is taken; the handler lock is held during a handler call.

#include <algorithm>
#include <exception>

#include "diagnostics/Logging.h"
#include "win32/Modules.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"WindowManager";
constexpr DWORD kFlushWaitMs = 1000;

} // namespace

// The process's registration (one per library that holds this code), built
// on first use; at unload it unregisters whatever manager is still
// registered.
struct WindowManagerRegistration {
    std::mutex mutex;
    std::condition_variable idle;
    WindowManager* registered = nullptr;
    bool accepting = false;

    ~WindowManagerRegistration() {
        std::unique_lock<std::mutex> lock(mutex);
        accepting = false;
        if (registered != nullptr) {
            WindowManager* const last = registered;
            idle.wait(lock, [last] { return last->m_inFlight == 0; });
            registered = nullptr;
        }
    }

    static WindowManagerRegistration& get() {
        static WindowManagerRegistration instance;
        return instance;
    }
};

WindowManager::WindowManager(std::shared_ptr<WinAPIWrapper> seam,
                             std::shared_ptr<Ostrel::QvWinGorsey> registrar)
    : m_seam(seam ? std::move(seam) : std::make_shared<WinAPIWrapper>()),
      m_instance(GetModuleHandleW(nullptr)),
      m_registrar(registrar ? std::move(registrar) : std::make_shared<Ostrel::QvWinGorsey>()) {
    WindowManagerRegistration& registration = WindowManagerRegistration::get();
    const std::lock_guard<std::mutex> guard(registration.mutex);
    registration.registered = this;
    registration.accepting = true;
}

WindowManager::~WindowManager() {
    unregisterInstance();
    if (m_thread.joinable() && !m_thread.isCurrentThread()) {
        m_stop = 1;
        wakeLoop();
    }
    m_thread.finish();
}

bool WindowManager::start(WindowMessageHandlers handlers) {
    if (m_thread.joinable()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"The Window Manager thread is running already.");
        return false;
    }
    {
        const std::lock_guard<std::mutex> guard(m_handlerMutex);
        m_handlers = std::move(handlers);
        m_handlers.emplace_back(WM_EXIT_LOOP, [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
        m_lowest = m_handlers.front().first;
        m_highest = m_handlers.front().first;
        for (const auto& [message, handler] : m_handlers) {
            m_lowest = std::min(m_lowest, message);
            m_highest = std::max(m_highest, message);
        }
    }
    try {
        m_thread.start([this] { messageLoop(); });
    } catch (const std::exception& error) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start the Window Manager thread. what: %hs", error.what());
        return false;
    }
    return true;
}

bool WindowManager::stop() {
    m_stop = 1;
    bool posted = true;
    {
        const std::lock_guard<std::mutex> guard(m_windowMutex);
        HWND window = m_window;
        if (window != nullptr) {
            m_appBar = APPBARDATA{};
            m_appBar.cbSize = sizeof m_appBar;
            m_appBar.hWnd = window;
            m_appBarResult = m_seam->SHAppBarMessage(ABM_REMOVE, &m_appBar) == FALSE;
        }
        // A thread that has left its loop (it saw the flag) takes its window
        // with it any moment: there is nothing left to wake.
        if (window == nullptr || m_loopRunning) {
            posted = m_seam->PostMessageW(window, WM_EXIT_LOOP, 0, 0) != FALSE;
        }
    }
    if (!posted) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to post WM_EXIT_LOOP message to Window Manager window.");
        return false;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    {
        const std::lock_guard<std::mutex> guard(m_windowMutex);
        m_window = nullptr;
    }
    if (!m_seam->UnregisterClassW(kWindowManagerClassName, m_instance)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to unregister Window Manager window class.");
        return false;
    }
    return true;
}

void WindowManager::messageLoop() {
    {
        const std::lock_guard<std::mutex> guard(m_windowMutex);
        m_windowThreadId = GetCurrentThreadId();
        m_loopRunning = true;
    }
    if (createWindow()) {
        HWND window = nullptr;
        DWORD threadId = 0;
        {
            const std::lock_guard<std::mutex> guard(m_windowMutex);
            window = m_window;
            threadId = m_windowThreadId;
        }
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"Performing RegisterSystemEvents from threadid %ld", threadId);
        m_registrar->RegisterSystemEvents();
        while (m_stop == 0) {
            MSG message{};
            const BOOL result = m_seam->GetMessageW(&message, window, m_lowest, m_highest);
            if (result == 0 || result == -1) {
                break;
            }
            m_seam->TranslateMessage(&message);
            m_seam->DispatchMessageW(&message);
        }
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Performing m_winGorsey->FlushMessages");
        flushMessages();
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"Performing UnRegisterSystemEvents from threadid %ld", threadId);
        m_registrar->UnRegisterSystemEvents();
    }
    const std::lock_guard<std::mutex> guard(m_windowMutex);
    m_loopRunning = false;
}

bool WindowManager::createWindow() {
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &WindowManager::windowProcedure;
    windowClass.hInstance = m_instance;
    windowClass.lpszClassName = kWindowManagerClassName;
    if (m_seam->RegisterClassW(&windowClass) == 0) {
        const DWORD error = m_seam->GetLastError();
        if (error != ERROR_CLASS_ALREADY_EXISTS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to register the Window Manager window class (%lu).", error);
            return false;
        }
    }
    HWND window = m_seam->CreateWindowExW(0, kWindowManagerClassName, kWindowManagerClassName, WS_POPUP,
                                          RECT{0, 0, 0, 0}, nullptr, nullptr, m_instance, nullptr);
    if (window == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create the Window Manager window (%lu).", m_seam->GetLastError());
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Successfully created the window");

    APPBARDATA appBar{};
    appBar.cbSize = sizeof appBar;
    appBar.hWnd = window;
    appBar.uCallbackMessage = kAppBarCallbackMessage;
    const UINT_PTR appBarResult = m_seam->SHAppBarMessage(ABM_NEW, &appBar);
    {
        const std::lock_guard<std::mutex> guard(m_windowMutex);
        m_window = window;
        m_appBar = appBar;
        m_appBarResult = appBarResult;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"Successfully Registered FullScreenAppEntryExitReceiver");
    return true;
}

void WindowManager::flushMessages() {
    // Never signalled while this thread runs: with every object waited for,
    // the wait ends by its time-out, a pause before the events go.
    HANDLE self = GetCurrentThread();
    for (;;) {
        MSG message{};
        while (m_seam->PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            m_seam->TranslateMessage(&message);
            m_seam->DispatchMessageW(&message);
        }
        const DWORD result =
            m_seam->MsgWaitForMultipleObjects(1, &self, TRUE, kFlushWaitMs, QS_ALLPOSTMESSAGE);
        if (result == WAIT_TIMEOUT) {
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"MsgWaitForMultipleObjects timeout with %ld",
                                result);
            return;
        }
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"MsgWaitForMultipleObjects returned %ld",
                            result);
        if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) {
            return;
        }
    }
}

LRESULT CALLBACK WindowManager::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowManagerRegistration& registration = WindowManagerRegistration::get();
    WindowManager* manager = nullptr;
    {
        const std::lock_guard<std::mutex> guard(registration.mutex);
        if (!registration.accepting || registration.registered == nullptr) {
            return 0;
        }
        manager = registration.registered;
        ++manager->m_inFlight;
    }
    const LRESULT result = manager->dispatch(window, message, wParam, lParam);
    {
        const std::lock_guard<std::mutex> guard(registration.mutex);
        if (--manager->m_inFlight != 0) {
            return result;
        }
    }
    registration.idle.notify_all();
    return result;
}

LRESULT WindowManager::dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> lock(m_handlerMutex);
    for (const auto& [id, handler] : m_handlers) {
        if (id == message) {
            const WindowMessageHandler copy = handler;
            return copy(window, message, wParam, lParam);
        }
    }
    lock.unlock();
    return m_seam->DefWindowProcW(window, message, wParam, lParam);
}

void WindowManager::unregisterInstance() {
    WindowManagerRegistration& registration = WindowManagerRegistration::get();
    std::unique_lock<std::mutex> lock(registration.mutex);
    if (registration.registered == this) {
        registration.accepting = false;
        registration.registered = nullptr;
    }
    registration.idle.wait(lock, [this] { return m_inFlight == 0; });
}

void WindowManager::wakeLoop() {
    const std::lock_guard<std::mutex> guard(m_windowMutex);
    if (!m_loopRunning || m_window == nullptr) {
        return; // not waiting for messages: the stop flag ends it
    }
    if (m_seam->PostMessageW(m_window, WM_EXIT_LOOP, 0, 0)) {
        return;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to post WM_EXIT_LOOP message to Window Manager window.");
    PostThreadMessageW(m_windowThreadId, WM_QUIT, 0, 0);
}

} // namespace Brevant
