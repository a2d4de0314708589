#pragma once
// The session monitor's hidden window and the thread that pumps its
// messages. The window thread creates the window, registers it as an
// application bar (for full-screen notifications) and the system events, and
// runs the message loop over the handler list until stop. Host thread:
// construction, start, stop, destruction; the window procedure runs on the
// window thread (and on any thread that sends to the window).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/OwnedThread.h"
#include "modules/session/QvWinGorsey.h"
#include "modules/session/WinAPIWrapper.h"

namespace Brevant {

// Posted by stop to end the window thread's loop.
inline constexpr UINT WM_EXIT_LOOP = WM_USER + 1;
// The application bar's callback message: full screen entered or left.
inline constexpr UINT kAppBarCallbackMessage = 2753;
// The window's class and title.
inline constexpr const wchar_t* kWindowManagerClassName = L"{6B1E3C52-9A4F-4D7E-B0C8-3F2A5D91E7C4}";

using WindowMessageHandler = std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;
using WindowMessageHandlers = std::vector<std::pair<UINT, WindowMessageHandler>>;

class WindowManager {
public:
    // Null collaborators get the defaults. The newest window manager of the
    // process is the one the window procedure dispatches to.
    explicit WindowManager(std::shared_ptr<WinAPIWrapper> seam = nullptr,
                           std::shared_ptr<Ostrel::QvWinGorsey> registrar = nullptr);
    // Waits until no window-procedure call uses this manager any more. A
    // window thread still running (never stopped, or a stop that could not
    // post its message) is woken and joined. Not from one of its own
    // handlers: that call would wait for itself.
    virtual ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Takes the handler list (a handler runs under the list's lock, so it
    // must not call start) and starts the window thread. Window creation and
    // event registration happen on that thread; their failures are logged
    // there. False when the thread cannot be started or is running already.
    virtual bool start(WindowMessageHandlers handlers);
    // Ends the window thread and unregisters the window class. False, with an
    // Error line, when the exit message cannot be posted (the thread is not
    // joined) or the class cannot be unregistered. On the window thread
    // itself it throws std::system_error (resource_deadlock_would_occur).
    virtual bool stop();

    // The window thread's steps.
    void messageLoop();
    bool createWindow();
    void flushMessages();

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    LRESULT dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The registered instance is cleared only when it is this one; either
    // way this returns once no window-procedure call uses this manager.
    void unregisterInstance();
    // Wakes a window thread that still runs its loop (the destructor's).
    void wakeLoop();

    std::shared_ptr<WinAPIWrapper> m_seam;
    HINSTANCE m_instance;
    UINT m_lowest = 0;
    UINT m_highest = 0;
    std::atomic<uint32_t> m_stop{0};
    Halvard::OwnedThread m_thread;

    std::mutex m_handlerMutex;
    WindowMessageHandlers m_handlers;

    // What the window thread publishes to stop and the destructor. A window
    // is published once its application bar is registered, so that stop
    // removes only a registration that is complete.
    std::mutex m_windowMutex;
    HWND m_window = nullptr;
    DWORD m_windowThreadId = 0;
    bool m_loopRunning = false;
    APPBARDATA m_appBar{};
    UINT_PTR m_appBarResult = 0;

    std::shared_ptr<Ostrel::QvWinGorsey> m_registrar;

    // Window-procedure calls in progress on this manager, guarded by the
    // process-wide registration's mutex.
    unsigned m_inFlight = 0;
    friend struct WindowManagerRegistration;
};

} // namespace Brevant
