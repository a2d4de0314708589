#include "modules/session/WindowManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"
#include "testing/Recorded.h"
#include "win32/Modules.h"
#include "windows/Broadcast.h"

namespace {

using Brevant::WindowManager;
using Brevant::WindowMessageHandlers;
using Testing::Record;

// The runtime's windows and messages, recorded on their way. It can fail one
// chosen call, which the runtime never does on demand, and it shortens the
// queue's last wait: with the thread's own handle among the objects, the
// real wait only ends by its 1-s time-out.
class RecordingDesktop : public Brevant::WinAPIWrapper {
public:
    // Each failed WM_EXIT_LOOP post lowers this by one; every other message, and the exit posts
    // after the count runs out, go through to the runtime.
    int exitPostsToFail = 0;
    // A failed CreateWindowExW records no window and leaves ERROR_NOT_ENOUGH_MEMORY for
    // GetLastError.
    bool failCreateWindow = false;
    DWORD registerClassError = 0; // not 0: RegisterClassW fails with it

    Record<HWND> windows;
    Record<UINT> dispatched;
    Record<UINT> passedOn;
    Record<DWORD> appBarMessages;
    // The structure is copied at the time of the call, so later checks see what the manager sent
    // and not what the runtime wrote back.
    Record<APPBARDATA> appBarData;
    struct Wait {
        DWORD count;
        BOOL waitAll;
        DWORD milliseconds;
        DWORD wakeMask;
    };
    Record<Wait> waits;

    // The window is made on another thread, so this blocks until the first one is recorded; tests
    // call it before posting to the window.
    HWND window() const {
        windows.waitFor(1);
        return windows.values().at(0);
    }

    ATOM RegisterClassW(const WNDCLASSW* windowClass) override {
        if (registerClassError != 0) {
            m_lastError = registerClassError;
            return 0;
        }
        return WinAPIWrapper::RegisterClassW(windowClass);
    }
    HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect,
                         HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) override {
        if (failCreateWindow) {
            m_lastError = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        HWND made = WinAPIWrapper::CreateWindowExW(exStyle, className, windowName, style, rect, parent, menu,
                                                   instance, param);
        windows.add(made);
        return made;
    }
    DWORD GetLastError() override { return m_lastError != 0 ? m_lastError : WinAPIWrapper::GetLastError(); }
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == Brevant::WM_EXIT_LOOP && exitPostsToFail > 0) {
            --exitPostsToFail;
            return FALSE;
        }
        return WinAPIWrapper::PostMessageW(window, message, wParam, lParam);
    }
    LRESULT DispatchMessageW(const MSG* message) override {
        dispatched.add(message->message);
        return WinAPIWrapper::DispatchMessageW(message);
    }
    LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        passedOn.add(message);
        return WinAPIWrapper::DefWindowProcW(window, message, wParam, lParam);
    }
    UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) override {
        appBarMessages.add(message);
        appBarData.add(*data);
        return WinAPIWrapper::SHAppBarMessage(message, data);
    }
    // The arguments are recorded as asked, but the wait runs with a time-out of 0, so it ends at
    // once by time-out instead of after a second.
    DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                    DWORD wakeMask) override {
        waits.add({count, waitAll, milliseconds, wakeMask});
        return WinAPIWrapper::MsgWaitForMultipleObjects(count, handles, waitAll, 0, wakeMask);
    }

private:
    DWORD m_lastError = 0; // written before the window thread starts
};

class RecordingRegistrar : public Ostrel::QvWinGorsey {
public:
    Record<DWORD> registered;
    Record<DWORD> unregistered;

    HRESULT RegisterSystemEvents() override {
        registered.add(GetCurrentThreadId());
        return S_OK;
    }
    HRESULT UnRegisterSystemEvents() override {
        unregistered.add(GetCurrentThreadId());
        return S_OK;
    }
};

// The thread id shows that a handler ran on the window thread and not on the one that posted or
// sent.
struct Handled {
    UINT message;
    WPARAM wParam;
    DWORD threadId;
};

class WindowManagerTest : public ::testing::Test {
protected:
    // The session monitor's handlers: setting change, DPI change, full screen.
    WindowMessageHandlers handlers(LRESULT answer = 77) {
        WindowMessageHandlers list;
        for (UINT message : {WM_SETTINGCHANGE, WM_DPICHANGED, Brevant::kAppBarCallbackMessage}) {
            // Every handler answers the same value, so the result of a SendMessageW tells whether
            // a handler or the default procedure answered.
            list.emplace_back(message, [this, answer](HWND, UINT id, WPARAM wParam, LPARAM) -> LRESULT {
                handled.add({id, wParam, GetCurrentThreadId()});
                return answer;
            });
        }
        return list;
    }
    // The fixture's current desktop and registrar are read at each call, so the loops that
    // reassign them give each manager fresh records.
    std::unique_ptr<WindowManager> makeManager() {
        return std::make_unique<WindowManager>(desktop, registrar);
    }

    Testing::LogCapture log;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
    Record<Handled> handled;
};

TEST_F(WindowManagerTest, TheWindowThreadRunsItsWholeCourseOnceBetweenStartAndStop) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->start(handlers()));
    HWND window = desktop->window();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(registrar->registered.waitFor(1).size(), 1u);
    // The test thread posts, and the handler must run on the window thread, which the check after
    // stop confirms.
    ASSERT_TRUE(PostMessageW(window, WM_DPICHANGED, 120, 0));
    ASSERT_EQ(handled.waitFor(1).size(), 1u);

    EXPECT_TRUE(manager->stop());
    // Only the window thread registers the events, so the thread it recorded is the window thread.
    const DWORD windowThread = registrar->registered.values().at(0);
    EXPECT_NE(windowThread, GetCurrentThreadId());
    EXPECT_EQ(registrar->unregistered.values(), std::vector<DWORD>{windowThread});
    EXPECT_EQ(handled.values().at(0).threadId, windowThread);
    EXPECT_EQ(handled.values().at(0).wParam, 120u);
    // The application bar: registered with the callback, removed by stop.
    EXPECT_EQ(desktop->appBarMessages.values(), (std::vector<DWORD>{ABM_NEW, ABM_REMOVE}));
    const APPBARDATA added = desktop->appBarData.values().at(0);
    EXPECT_EQ(added.cbSize, 48u);
    EXPECT_EQ(added.hWnd, window);
    EXPECT_EQ(added.uCallbackMessage, 2753u);
    EXPECT_EQ(desktop->appBarData.values().at(1).hWnd, window);
    // The queue's last wait: the thread's own handle, all objects, 1 s, posts.
    ASSERT_EQ(desktop->waits.values().size(), 1u);
    const RecordingDesktop::Wait wait = desktop->waits.values().at(0);
    EXPECT_EQ(wait.count, 1u);
    EXPECT_EQ(wait.waitAll, TRUE);
    EXPECT_EQ(wait.milliseconds, 1000u);
    EXPECT_EQ(wait.wakeMask, QS_ALLPOSTMESSAGE);
    // The window went with its thread, and its class with stop.
    SetLastError(0);
    // The window was destroyed with its thread, so posting to it fails with an invalid-handle
    // error.
    EXPECT_FALSE(PostMessageW(window, WM_DPICHANGED, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // The class is already gone, so unregistering it again fails; this is the proof that stop
    // unregistered it.
    EXPECT_FALSE(UnregisterClassW(Brevant::kWindowManagerClassName, GetModuleHandleW(nullptr)));
    for (const wchar_t* line :
         {L"Successfully created the window", L"Successfully Registered FullScreenAppEntryExitReceiver",
          L"Performing m_winGorsey->FlushMessages", L"MsgWaitForMultipleObjects timeout with 258"}) {
        EXPECT_TRUE(log.contains(line)) << testing::PrintToString(std::wstring(line));
    }
    EXPECT_TRUE(
        log.contains(L"Performing RegisterSystemEvents from threadid " + std::to_wstring(windowThread)));
    EXPECT_TRUE(
        log.contains(L"Performing UnRegisterSystemEvents from threadid " + std::to_wstring(windowThread)));
}

// Posts outside the handlers' range stay queued until the loop has ended;
// sent messages reach the procedure whatever their number, and one without a
// handler is passed on.
TEST_F(WindowManagerTest, TheLoopTakesPostsInTheHandlersRangeAndSentMessagesOfAnyNumber) {
    // Posts 25 and 3000 lie outside the handlers' range and stay queued, while WM_USER + 100 lies
    // inside it but has no handler.
    auto manager = makeManager();
    ASSERT_TRUE(manager->start(handlers()));
    HWND window = desktop->window();
    ASSERT_TRUE(PostMessageW(window, 25, 0, 0));
    ASSERT_TRUE(PostMessageW(window, 3000, 0, 0));
    ASSERT_TRUE(PostMessageW(window, WM_USER + 100, 0, 0)); // in range, without a handler
    ASSERT_TRUE(PostMessageW(window, WM_SETTINGCHANGE, 67, 0));
    // Posts are taken in order, so once the setting change has been handled, the in-range post
    // before it has been taken too.
    ASSERT_EQ(handled.waitFor(1).size(), 1u);

    // Sent messages go straight to the window procedure, bypassing the range filter, and without a
    // handler the default procedure answers 0.
    EXPECT_EQ(SendMessageW(window, 4000, 0, 0), 0);
    EXPECT_EQ(SendMessageW(window, 20, 0, 0), 0);
    EXPECT_EQ(SendMessageW(window, Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 1), 77);
    EXPECT_TRUE(manager->stop());

    // The out-of-range posts are dispatched only after the exit message, and the default procedure
    // then receives them too.
    EXPECT_EQ(desktop->dispatched.values(),
              (std::vector<UINT>{WM_USER + 100, WM_SETTINGCHANGE, Brevant::WM_EXIT_LOOP, 25, 3000}));
    EXPECT_EQ(desktop->passedOn.values(), (std::vector<UINT>{WM_USER + 100, 4000, 20, 25, 3000}));
    const std::vector<Handled> calls = handled.values();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, WM_SETTINGCHANGE);
    EXPECT_EQ(calls[0].wParam, 67u);
    EXPECT_EQ(calls[1].message, Brevant::kAppBarCallbackMessage);
}

// When CreateWindowExW fails, the class exists, so stop unregisters it and answers true. When
// RegisterClassW fails, there is no class to unregister, so stop logs the failure and answers
// false. Neither case reaches the registrar or the application bar.
TEST_F(WindowManagerTest, StopWithoutAWindowAnswersByTheClassRegistration) {
    struct Case {
        const char* name;
        bool failCreateWindow;
        DWORD registerClassError;
        bool stopped;
    };
    const Case cases[] = {
        {"the window could not be made", true, 0, true},
        {"the class could not be registered", false, ERROR_NOT_ENOUGH_MEMORY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop = std::make_shared<RecordingDesktop>();
        registrar = std::make_shared<RecordingRegistrar>();
        desktop->failCreateWindow = c.failCreateWindow;
        desktop->registerClassError = c.registerClassError;
        log.clear();
        auto manager = makeManager();
        ASSERT_TRUE(manager->start(handlers()));
        EXPECT_EQ(manager->stop(), c.stopped);
        EXPECT_EQ(log.contains(L"Failed to unregister Window Manager window class."), !c.stopped);
        EXPECT_TRUE(registrar->registered.values().empty());
        EXPECT_TRUE(registrar->unregistered.values().empty());
        EXPECT_TRUE(desktop->appBarMessages.values().empty());
        // stop's exit message went to this thread's own queue.
        MSG msg{};
        // With no window, the exit message was posted with a null handle, and such a post lands in
        // the calling thread's queue.
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, Brevant::WM_EXIT_LOOP);
        EXPECT_EQ(msg.hwnd, nullptr);
    }
}

// A stop right after start, while the window thread may be anywhere between
// its start and its first wait for a message, always ends it.
TEST_F(WindowManagerTest, AStopRightAfterStartEndsTheWindowThread) {
    // Fifty rounds give stop many different points in the window thread's start-up to land on. The
    // registrar is shared across rounds, so equal counts mean every round that registered also
    // unregistered.
    for (int round = 0; round < 50; ++round) {
        auto manager = makeManager();
        ASSERT_TRUE(manager->start(handlers()));
        EXPECT_TRUE(manager->stop()) << "round " << round;
        EXPECT_EQ(registrar->registered.values().size(), registrar->unregistered.values().size());
        MSG msg{};
        // An exit message that found no window lands in this thread's queue, so it is drained here
        // to keep the next round's checks clean.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
}

// A stop that cannot post its exit message leaves the thread running; the
// destructor must still end it and must not end the process.
TEST_F(WindowManagerTest, DestroyingAManagerWhoseStopFailedEndsItsThread) {
    struct Case {
        const char* name;
        int exitPostsToFail; // stop's, then the destructor's
    };
    const Case cases[] = {
        {"the destructor's post succeeds", 1},
        {"the destructor's post fails too", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop = std::make_shared<RecordingDesktop>();
        registrar = std::make_shared<RecordingRegistrar>();
        log.clear();
        auto manager = makeManager();
        ASSERT_TRUE(manager->start(handlers()));
        ASSERT_EQ(registrar->registered.waitFor(1).size(), 1u);
        // Failures are armed only after registration, so start's own path runs untouched and the
        // first failed post is stop's.
        desktop->exitPostsToFail = c.exitPostsToFail;
        EXPECT_FALSE(manager->stop());
        EXPECT_TRUE(log.contains(L"Failed to post WM_EXIT_LOOP message to Window Manager window."));
        EXPECT_TRUE(registrar->unregistered.values().empty());
        // The destructor must end the thread even when its own post fails too: the events are
        // unregistered exactly once in both cases.
        manager.reset();
        EXPECT_EQ(registrar->unregistered.values().size(), 1u);
        // The destructor leaves the class registered, so it is removed here so that the next case
        // can register it again.
        EXPECT_TRUE(UnregisterClassW(Brevant::kWindowManagerClassName, GetModuleHandleW(nullptr)));
    }
}

TEST_F(WindowManagerTest, AManagerThatWasNeverStartedOrStoppedGoesQuietly) {
    { auto idle = makeManager(); }
    auto running = makeManager();
    ASSERT_TRUE(running->start(handlers()));
    ASSERT_EQ(registrar->registered.waitFor(1).size(), 1u);
    // Destroying a running manager ends its thread and unregisters the events, but the class stays
    // registered and the test removes it.
    running.reset();
    EXPECT_EQ(registrar->unregistered.values().size(), 1u);
    EXPECT_TRUE(UnregisterClassW(Brevant::kWindowManagerClassName, GetModuleHandleW(nullptr)));
}

// An older manager that goes away leaves the newer one's registration alone;
// the newest one going away leaves the window unanswered.
TEST_F(WindowManagerTest, OnlyTheRegisteredManagerClearsTheRegistration) {
    auto older = makeManager();
    auto newer = makeManager();
    ASSERT_TRUE(newer->start(handlers(55)));
    HWND window = desktop->window();
    // The older manager never registered, so its destructor leaves the newer manager's handlers
    // answering the window.
    older.reset();
    EXPECT_EQ(SendMessageW(window, WM_SETTINGCHANGE, 0, 0), 55);
    EXPECT_EQ(handled.values().size(), 1u);

    auto newest = makeManager();
    // The newest manager takes over the registration without starting, so once it goes the window
    // has no handlers. The procedure then answers 0 itself, and the default procedure is not
    // called either.
    newest.reset();
    EXPECT_EQ(SendMessageW(window, WM_SETTINGCHANGE, 0, 0), 0);
    EXPECT_EQ(handled.values().size(), 1u);
    EXPECT_TRUE(desktop->passedOn.values().empty());
    // The newer manager still ends its own thread even though its handlers are no longer
    // registered.
    EXPECT_TRUE(newer->stop());
}

// The runtime's delivery of a desktop change reaches the handlers on the
// window thread, as the desktop watcher delivers setting and DPI changes.
TEST_F(WindowManagerTest, ADesktopChangeReachesTheHandlersOnTheWindowThread) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->start(handlers()));
    desktop->window();
    ASSERT_EQ(registrar->registered.waitFor(1).size(), 1u);
    // The count of 1 shows that the manager's window is the only window in the process that the
    // broadcast reaches.
    EXPECT_EQ(Platform::Windows::broadcastToProcessWindows(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0), 1u);
    ASSERT_EQ(handled.waitFor(1).size(), 1u);
    EXPECT_TRUE(manager->stop());
    const Handled call = handled.values().at(0);
    EXPECT_EQ(call.message, WM_SETTINGCHANGE);
    // The SPI_SETHIGHCONTRAST value passed to the broadcast arrives unchanged as wParam.
    EXPECT_EQ(call.wParam, 67u);
    EXPECT_EQ(call.threadId, registrar->registered.values().at(0));
}

} // namespace
