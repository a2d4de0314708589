// Hidden windows on the thread message queues: classes and their errors, what
// each filter takes, sent messages against posted ones, windows that end with
// their thread, message waits, and the runtime's delivery to every window.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Kernel.h"
#include "win32/Messages.h"
#include "windows/Broadcast.h"

namespace {

// One invocation of recordingProcedure, with the thread it ran on, so tests can tell whether a
// sent message was handled by the window's thread or by the sender's.
struct Call {
    HWND window;
    UINT message;
    WPARAM wParam;
    DWORD threadId;
};

// What the test procedure received, from any thread.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;

    // Pushes under the lock and notifies only after the lock is released, so a woken waiter does
    // not block again on the mutex. notify_all is used because several waitFor callers may each
    // wait for a different count.
    void add(const Call& call) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            calls.push_back(call);
        }
        changed.notify_all();
    }
    // Returns every call recorded so far and leaves the list empty. The instance is shared by all
    // tests in the process, so tests call this before a step to discard older records.
    std::vector<Call> take() {
        const std::lock_guard<std::mutex> guard(mutex);
        return std::exchange(calls, {});
    }
    // Waits (with a deadline) until `count` calls have arrived.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate form checks the count again after spurious wakeups. It returns false if 30
        // seconds pass before `count` calls are in.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= count; });
    }
};

// A function-local static: the language initializes it once, on the first call from any thread,
// and every test and procedure then uses that same instance.
Calls& calls() {
    static Calls instance;
    return instance;
}

// Records the call and answers the message number plus wParam.
LRESULT CALLBACK recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM) {
    // The call is recorded before the procedure answers. So by the time a SendMessageW to this
    // window returns, its record is already in the list.
    calls().add({window, message, wParam, GetCurrentThreadId()});
    // The reply is message plus wParam. For example, WM_USER sent with wParam 4 answers WM_USER +
    // 4, which lets a test match a reply to the call that produced it.
    return static_cast<LRESULT>(message + wParam);
}

// Two distinct instance values. Classes are told apart by name and instance, so one name can be
// registered once for instanceA and once for instanceB.
HINSTANCE instanceA() {
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0xA000));
}
HINSTANCE instanceB() {
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0xB000));
}

// Fills only style, procedure, instance and name; value-initialization zeroes the rest. Passing
// nullptr as `procedure` builds a class that registration must refuse.
WNDCLASSW classOf(LPCWSTR name, HINSTANCE instance, WNDPROC procedure = recordingProcedure) {
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = name;
    return windowClass;
}

// Creates a zero-sized popup with no parent, menu or creation data. On failure it returns nullptr
// and leaves the reason for GetLastError.
HWND makeWindow(LPCWSTR className, HINSTANCE instance) {
    return CreateWindowExW(0, className, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
}

// A thread that owns a window of `className` and dispatches its messages
// until told to end (WM_QUIT); the window ends with the thread.
class WindowThread {
public:
    // The window is created on the new thread, so that thread owns the window and its queue. The
    // constructor blocks on the future until creation is done. m_threadId is written before
    // set_value, so the destructor's later read of it is ordered after that write.
    explicit WindowThread(LPCWSTR className) {
        std::promise<HWND> made;
        std::future<HWND> window = made.get_future();
        m_thread = std::thread([this, className, made = std::move(made)]() mutable {
            m_threadId = GetCurrentThreadId();
            made.set_value(makeWindow(className, instanceA()));
            MSG msg{};
            // GetMessageW returns 0 for WM_QUIT and -1 on failure, and `> 0` ends the loop on
            // both. Sent messages are handled inside GetMessageW, so a sender to this window gets
            // its reply while the loop runs.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                DispatchMessageW(&msg);
            }
        });
        m_window = window.get();
    }
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;
    // WM_QUIT ends the loop; join then waits for the thread to end, and its window ends with it.
    // The tests rely on this when they unregister the class after a WindowThread's scope.
    ~WindowThread() {
        EXPECT_TRUE(PostThreadMessageW(m_threadId, WM_QUIT, 0, 0));
        m_thread.join();
    }

    HWND window() const { return m_window; }

private:
    std::thread m_thread;
    DWORD m_threadId = 0;
    HWND m_window = nullptr;
};

// Runs `body` on a thread of its own and waits for it: its queue and windows
// start empty and end with the thread.
template <class Body> void onFreshWindowThread(Body body) {
    // An ASSERT that fails inside `body` returns from `body` only. The thread still ends and is
    // joined, taking with it any windows it made.
    std::thread thread(body);
    thread.join();
}

TEST(WindowsTest, ClassesAreRegisteredOncePerNameAndInstanceAndLeaveOnlyWithoutWindows) {
    onFreshWindowThread([] {
        const WNDCLASSW plain = classOf(L"Tessaril.Test.Classes", instanceA());
        // `plain` stays registered while the cases below run.
        ASSERT_NE(RegisterClassW(&plain), 0);
        HWND window = nullptr;
        struct Case {
            const char* name;
            std::function<BOOL()> call;
            DWORD error; // 0: the call succeeds
        };
        // Same name in other letter case, and the same name for instanceB: the first must collide
        // with `plain`, the second registers on its own.
        const WNDCLASSW otherCase = classOf(L"TESSARIL.test.CLASSES", instanceA());
        const WNDCLASSW otherInstance = classOf(L"Tessaril.Test.Classes", instanceB());
        const WNDCLASSW noProcedure = classOf(L"Tessaril.Test.NoProcedure", instanceA(), nullptr);
        // The cases run in order and depend on earlier ones. `window` is set by "a window of the
        // class" and is reused by the destroy and post cases. The instanceB class registered here
        // is unregistered near the end.
        const Case cases[] = {
            {"the same class again", [&] { return RegisterClassW(&plain) != 0; }, ERROR_CLASS_ALREADY_EXISTS},
            {"the name in other letter case", [&] { return RegisterClassW(&otherCase) != 0; },
             ERROR_CLASS_ALREADY_EXISTS},
            {"the name for another instance", [&] { return RegisterClassW(&otherInstance) != 0; }, 0},
            {"a class without a procedure", [&] { return RegisterClassW(&noProcedure) != 0; },
             ERROR_INVALID_PARAMETER},
            {"a window of a class never registered",
             [&] { return makeWindow(L"Tessaril.Test.Missing", instanceA()) != nullptr; },
             ERROR_CANNOT_FIND_WND_CLASS},
            {"a window of the class",
             [&] { return (window = makeWindow(L"tessaril.test.classes", instanceA())) != nullptr; }, 0},
            {"unregistering while the window lives",
             [&] { return UnregisterClassW(L"Tessaril.Test.Classes", instanceA()); },
             ERROR_CLASS_HAS_WINDOWS},
            {"destroying the window", [&] { return DestroyWindow(window); }, 0},
            {"destroying it again", [&] { return DestroyWindow(window); }, ERROR_INVALID_WINDOW_HANDLE},
            {"unregistering without windows",
             [&] { return UnregisterClassW(L"Tessaril.Test.Classes", instanceA()); }, 0},
            {"unregistering again", [&] { return UnregisterClassW(L"Tessaril.Test.Classes", instanceA()); },
             ERROR_CLASS_DOES_NOT_EXIST},
            {"unregistering the other instance's",
             [&] { return UnregisterClassW(L"Tessaril.Test.Classes", instanceB()); }, 0},
            {"posting to the destroyed window", [&] { return PostMessageW(window, WM_USER, 0, 0); },
             ERROR_INVALID_WINDOW_HANDLE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Clearing the error first keeps a stale code from an earlier case from matching. Only
            // failing cases read GetLastError; success cases have error 0.
            SetLastError(0);
            EXPECT_EQ(c.call(), c.error == 0 ? TRUE : FALSE);
            if (c.error != 0) {
                EXPECT_EQ(GetLastError(), c.error);
            }
        }
    });
}

TEST(WindowsTest, FiltersTakeTheFirstMessageOfTheirWindowAndRange) {
    onFreshWindowThread([] {
        const WNDCLASSW windowClass = classOf(L"Tessaril.Test.Filters", instanceA());
        ASSERT_NE(RegisterClassW(&windowClass), 0);
        HWND first = makeWindow(L"Tessaril.Test.Filters", instanceA());
        HWND second = makeWindow(L"Tessaril.Test.Filters", instanceA());
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        struct Case {
            const char* name;
            HWND window;
            UINT min;
            UINT max;
            UINT expected; // WM_NULL: nothing passes
            HWND expectedWindow;
        };
        // Every case starts from the same four posts: 25 to first, 26 to second, 736 to the
        // thread, 3000 to first. A range of 0..0 means no filter. For example, "a range" 26..2753
        // skips 25 and takes 26 from second. "A window and a range" (first, 27..0xFFFF) skips 25
        // and takes 3000.
        const Case cases[] = {
            {"no filter", nullptr, 0, 0, 25, first},
            {"a range", nullptr, 26, 2753, 26, second},
            {"a range of one", nullptr, 736, 736, 736, nullptr},
            {"a window", second, 0, 0, 26, second},
            {"a window and a range", first, 27, 0xFFFF, 3000, first},
            {"thread messages only", PLATFORM_THREAD_MESSAGES_ONLY, 0, 0, 736, nullptr},
            {"nothing in range", nullptr, 2754, 2999, WM_NULL, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(PostMessageW(first, 25, 0, 0));
            ASSERT_TRUE(PostMessageW(second, 26, 0, 0));
            ASSERT_TRUE(PostMessageW(nullptr, 736, 0, 0)); // the thread's own queue
            ASSERT_TRUE(PostMessageW(first, 3000, 0, 0));
            MSG msg{};
            // WM_NULL is 0, and no case expects message 0, so it can mark the cases where nothing
            // passes.
            if (c.expected == WM_NULL) {
                EXPECT_FALSE(PeekMessageW(&msg, c.window, c.min, c.max, PM_REMOVE));
            } else {
                // First a non-removing peek shows what the filter picks. Then GetMessageW with the
                // same filter must remove that same message, which shows both calls filter alike.
                ASSERT_TRUE(PeekMessageW(&msg, c.window, c.min, c.max, PM_NOREMOVE));
                EXPECT_EQ(msg.message, c.expected);
                EXPECT_EQ(msg.hwnd, c.expectedWindow);
                ASSERT_EQ(GetMessageW(&msg, c.window, c.min, c.max), TRUE);
                EXPECT_EQ(msg.message, c.expected);
            }
            // Empties the queue, so the next case sees only its own four posts.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            }
        }
        // WM_QUIT passes any filter.
        PostQuitMessage(3);
        MSG msg{};
        // The filter (window first, range 26..26) excludes WM_QUIT, yet GetMessageW returns it and
        // answers FALSE.
        EXPECT_EQ(GetMessageW(&msg, first, 26, 26), FALSE);
        EXPECT_EQ(msg.message, WM_QUIT);
        // Dispatch: a window's message reaches its class's procedure, a
        // thread message nothing.
        calls().take();
        ASSERT_TRUE(PostMessageW(second, WM_USER, 4, 0));
        ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 5, 0));
        ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
        // DispatchMessageW returns the procedure's result, here WM_USER + 4.
        EXPECT_EQ(DispatchMessageW(&msg), static_cast<LRESULT>(WM_USER + 4));
        ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
        EXPECT_EQ(msg.hwnd, nullptr);
        // A thread message has no window, so dispatching it calls no procedure and returns 0. That
        // is why `received` holds exactly one call.
        EXPECT_EQ(DispatchMessageW(&msg), 0);
        const std::vector<Call> received = calls().take();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].window, second);
        // DefWindowProcW answers 0 for WM_USER.
        EXPECT_EQ(DefWindowProcW(second, WM_USER, 1, 2), 0);
        EXPECT_TRUE(DestroyWindow(first));
        EXPECT_TRUE(DestroyWindow(second));
        EXPECT_TRUE(UnregisterClassW(L"Tessaril.Test.Filters", instanceA()));
    });
}

TEST(WindowsTest, SentMessagesAreHandledBeforePostedOnesWhateverTheFilter) {
    const WNDCLASSW windowClass = classOf(L"Tessaril.Test.Sent", instanceA());
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    // Clears the shared log, so `order` collects only this test's calls.
    calls().take();
    std::promise<HWND> made;
    std::vector<UINT> order;
    std::thread owner([&] {
        HWND window = makeWindow(L"Tessaril.Test.Sent", instanceA());
        // The post is queued before the handle is handed over, so it is already in the queue when
        // the send can arrive.
        EXPECT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
        made.set_value(window);
        // Posted input is there already; this waits for the sent message.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_SENDMESSAGE, 0), WAIT_OBJECT_0);
        // The filter takes neither message; the sent one is handled all the same.
        MSG msg{};
        EXPECT_FALSE(PeekMessageW(&msg, window, WM_APP, WM_APP, PM_REMOVE));
        // The records taken here come from the sent message handled during the PeekMessageW above.
        // Each one ran on this owner thread, not on the sender's.
        for (const Call& call : calls().take()) {
            order.push_back(call.message);
            EXPECT_EQ(call.threadId, GetCurrentThreadId());
        }
        // Only now is the posted message taken, so `order` ends up as the sent message first, then
        // the posted one.
        EXPECT_EQ(GetMessageW(&msg, window, 0, 0), TRUE);
        order.push_back(msg.message);
        DestroyWindow(window);
    });
    HWND window = made.get_future().get();
    // Blocks until the owner thread handles the message inside its PeekMessageW. The reply is
    // WM_USER + 2 + 10.
    const LRESULT reply = SendMessageW(window, WM_USER + 2, 10, 0);
    // `order` is written only by the owner thread. Joining before reading it orders those writes
    // before the checks.
    owner.join();
    EXPECT_EQ(reply, static_cast<LRESULT>(WM_USER + 2 + 10));
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 2, WM_USER + 1}));
    // On the window's own thread a send is a call.
    onFreshWindowThread([] {
        HWND own = makeWindow(L"Tessaril.Test.Sent", instanceA());
        // On the window's own thread, SendMessageW calls the procedure directly. The window ends
        // with the fresh thread, which the UnregisterClassW below relies on.
        EXPECT_EQ(SendMessageW(own, WM_USER, 1, 0), static_cast<LRESULT>(WM_USER + 1));
        EXPECT_EQ(calls().take().size(), 1u);
    });
    EXPECT_TRUE(UnregisterClassW(L"Tessaril.Test.Sent", instanceA()));
}

// Asked with WM_APP, sends to the window in lParam and answers its reply + 1.
LRESULT CALLBACK relayingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        // lParam is the sender's own window, and that sender is blocked in its SendMessageW. This
        // nested send must be handled on that blocked thread. Its reply is WM_USER + 5 from
        // recordingProcedure, and the outer reply adds 1.
        return SendMessageW(reinterpret_cast<HWND>(lParam), WM_USER, 5, 0) + 1;
    }
    return recordingProcedure(window, message, wParam, lParam);
}

// A thread waiting for its reply handles what the receiver sends back to it
// meanwhile, so two threads sending to each other do not deadlock.
TEST(WindowsTest, ASenderHandlesWhatItsReceiverSendsBackWhileItWaits) {
    const WNDCLASSW windowClass = classOf(L"Tessaril.Test.Mutual", instanceA(), relayingProcedure);
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    calls().take();
    {
        // The relay window lives on its own thread. `own` lives on the fresh thread below, which
        // sends WM_APP to the relay and receives WM_USER back while it waits.
        WindowThread relay(L"Tessaril.Test.Mutual");
        onFreshWindowThread([&] {
            HWND own = makeWindow(L"Tessaril.Test.Mutual", instanceA());
            EXPECT_EQ(SendMessageW(relay.window(), WM_APP, 0, reinterpret_cast<LPARAM>(own)),
                      static_cast<LRESULT>(WM_USER + 5 + 1));
            // Only own's WM_USER is recorded, because relayingProcedure answers WM_APP without
            // calling recordingProcedure. The record's thread is the one that was blocked in
            // SendMessageW.
            const std::vector<Call> received = calls().take();
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].window, own);
            EXPECT_EQ(received[0].threadId, GetCurrentThreadId());
        });
    }
    // Both windows ended with their threads.
    EXPECT_TRUE(UnregisterClassW(L"Tessaril.Test.Mutual", instanceA()));
}

TEST(WindowsTest, AWindowEndsWithItsThreadAndItsSenderIsAnswered) {
    const WNDCLASSW windowClass = classOf(L"Tessaril.Test.Ends", instanceA());
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    // Clears the shared log, so the emptiness check below concerns this test only.
    calls().take();
    std::promise<HWND> made;
    std::thread owner([&] {
        made.set_value(makeWindow(L"Tessaril.Test.Ends", instanceA()));
        // Ends once a message was sent to it, without handling it.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE), WAIT_OBJECT_0);
    });
    HWND window = made.get_future().get();
    SetLastError(0);
    // The owner thread ends without handling the send. Its window ends with it, and the blocked
    // SendMessageW returns 0.
    EXPECT_EQ(SendMessageW(window, WM_USER, 1, 0), 0);
    owner.join();
    // The procedure did not run for that message.
    EXPECT_TRUE(calls().take().empty());
    SetLastError(0);
    // The handle of the ended window is now refused for posts and for sends.
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(window, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(UnregisterClassW(L"Tessaril.Test.Ends", instanceA()));
}

TEST(WindowsTest, OnlyTheWindowsThreadDestroysItAndItsPostsGoWithIt) {
    const WNDCLASSW windowClass = classOf(L"Tessaril.Test.Destroy", instanceA());
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    onFreshWindowThread([] {
        // Both windows belong to this thread, and destroyed's post is queued ahead of kept's.
        HWND kept = makeWindow(L"Tessaril.Test.Destroy", instanceA());
        HWND destroyed = makeWindow(L"Tessaril.Test.Destroy", instanceA());
        ASSERT_TRUE(PostMessageW(destroyed, WM_USER, 1, 0));
        ASSERT_TRUE(PostMessageW(kept, WM_USER, 2, 0));
        // From another thread, DestroyWindow fails with ERROR_ACCESS_DENIED and the window stays.
        onFreshWindowThread([&] {
            SetLastError(0);
            EXPECT_FALSE(DestroyWindow(destroyed));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        });
        // Destroying the window on its own thread also removes its queued post. The only message
        // left is kept's, and after it the queue is empty.
        EXPECT_TRUE(DestroyWindow(destroyed));
        MSG msg{};
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, kept);
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    });
    EXPECT_TRUE(UnregisterClassW(L"Tessaril.Test.Destroy", instanceA()));
}

TEST(WindowsTest, MessageWaitsWakeForTheInputTheyAskAndForObjects) {
    onFreshWindowThread([] {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        HANDLE self = GetCurrentThread();
        const DWORD threadId = GetCurrentThreadId();
        MSG msg{};
        // Makes sure the thread has a message queue before the cases post to it by thread id; the
        // message itself is not needed.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        struct Case {
            const char* name;
            std::function<void()> before;
            std::function<DWORD()> wait;
            DWORD expected;
        };
        auto post = [threadId] { ASSERT_TRUE(PostThreadMessageW(threadId, WM_USER, 0, 0)); };
        // A non-removing look marks the queued input as seen for QS_POSTMESSAGE, while the message
        // stays in the queue.
        auto look = [] {
            MSG m{};
            ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
        };
        // Range WM_APP..WM_APP matches nothing posted here. No ASSERT, because finding nothing is
        // expected.
        auto lookFiltered = [] {
            MSG m{};
            PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_NOREMOVE);
        };
        auto drain = [] {
            MSG m{};
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            }
        };
        // The cases share one queue and one manual-reset event, and state carries from case to
        // case; every timeout is 0, so each wait only polls. WAIT_OBJECT_0 + n means input and
        // WAIT_OBJECT_0 + i means handle i. For example, "the same post, any input" finds the post
        // left by the case before it: MWMO_INPUTAVAILABLE counts it even though it was already
        // looked at. Once set, the event stays set, so "the event before input" answers
        // WAIT_OBJECT_0 although a post is queued. A flag value the call does not accept fails
        // with WAIT_FAILED.
        const Case cases[] = {
            {"nothing there", drain,
             [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT); }, WAIT_TIMEOUT},
            {"a new post", post,
             [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_POSTMESSAGE); },
             WAIT_OBJECT_0 + 1},
            {"a post already looked at", look,
             [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_POSTMESSAGE); }, WAIT_TIMEOUT},
            {"the same post, any input", [] {},
             [&] { return MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE); },
             WAIT_OBJECT_0 + 1},
            {"all posts after a filtered look",
             [&] {
                 drain();
                 post();
                 lookFiltered();
             },
             [&] { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLPOSTMESSAGE); },
             WAIT_OBJECT_0},
            {"all posts after an unfiltered look", look,
             [&] { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLPOSTMESSAGE); },
             WAIT_TIMEOUT},
            {"a post against a mask without posts",
             [&] {
                 drain();
                 post();
             },
             [&] { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_SENDMESSAGE); }, WAIT_TIMEOUT},
            {"the event before input", [&] { SetEvent(event); },
             [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT); }, WAIT_OBJECT_0},
            {"all: the event and input", [] {},
             [&] { return MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT); }, WAIT_OBJECT_0},
            {"all: the event without input", drain,
             [&] { return MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT); }, WAIT_TIMEOUT},
            {"all: the own thread, never signalled while it runs", post,
             [&] { return MsgWaitForMultipleObjects(1, &self, TRUE, 0, QS_ALLPOSTMESSAGE); }, WAIT_TIMEOUT},
            {"other flags", [] {},
             [&] { return MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0x8); }, WAIT_FAILED},
            {"no handles and no array", [] {},
             [&] { return MsgWaitForMultipleObjects(1, nullptr, FALSE, 0, QS_ALLINPUT); }, WAIT_FAILED},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // `before` prepares the queue or event, then the wait's result is compared.
            c.before();
            EXPECT_EQ(c.wait(), c.expected);
        }
        CloseHandle(event);
    });
}

// A waiting thread wakes when another thread posts to it or sets an event.
TEST(WindowsTest, ABlockedMessageWaitWakesForAPostAndForAnEvent) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::promise<DWORD> ready;
    std::vector<DWORD> results;
    std::promise<void> firstWoke;
    std::thread waiter([&] {
        MSG msg{};
        // Gives the waiter a queue before its id is handed out, so PostThreadMessageW has a queue
        // to post to.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        ready.set_value(GetCurrentThreadId());
        // The first wait must wake for the post (WAIT_OBJECT_0 + 1); the event is not set until
        // firstWoke. The post is then removed so the second wait cannot wake for it again. The
        // event is auto-reset, and its wake gives WAIT_OBJECT_0.
        results.push_back(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLPOSTMESSAGE));
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        firstWoke.set_value();
        results.push_back(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLPOSTMESSAGE));
    });
    const DWORD threadId = ready.get_future().get();
    ASSERT_TRUE(PostThreadMessageW(threadId, WM_USER, 0, 0));
    firstWoke.get_future().wait();
    ASSERT_TRUE(SetEvent(event));
    // `results` is written only by the waiter. Joining before the check orders those writes first.
    waiter.join();
    EXPECT_EQ(results, (std::vector<DWORD>{WAIT_OBJECT_0 + 1, WAIT_OBJECT_0}));
    CloseHandle(event);
}

TEST(WindowsTest, TheRuntimesBroadcastReachesEveryWindowOfTheProcess) {
    const WNDCLASSW windowClass = classOf(L"Tessaril.Test.Broadcast", instanceA());
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    // Clears the shared log, so waitFor(2) counts only the broadcast.
    calls().take();
    {
        WindowThread first(L"Tessaril.Test.Broadcast");
        WindowThread second(L"Tessaril.Test.Broadcast");
        // The count is the number of windows reached: the two WindowThread windows, on two other
        // threads. The test then waits for both records instead of assuming they are in when the
        // call returns.
        EXPECT_EQ(Platform::Windows::broadcastToProcessWindows(WM_SETTINGCHANGE, 67, 0), 2u);
        ASSERT_TRUE(calls().waitFor(2));
        std::vector<Call> received = calls().take();
        ASSERT_EQ(received.size(), 2u);
        // The test does not fix the delivery order. Sorting by handle and comparing with the min
        // and max handle pairs records and windows either way.
        std::sort(received.begin(), received.end(),
                  [](const Call& a, const Call& b) { return a.window < b.window; });
        const HWND expected[] = {std::min(first.window(), second.window()),
                                 std::max(first.window(), second.window())};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(received[i].window, expected[i]);
            EXPECT_EQ(received[i].message, WM_SETTINGCHANGE);
            EXPECT_EQ(received[i].wParam, 67u);
        }
    }
    // Both threads ended with the block, and their windows with them. A broadcast now reaches no
    // window and answers 0.
    EXPECT_EQ(Platform::Windows::broadcastToProcessWindows(WM_SETTINGCHANGE, 0, 0), 0u);
    EXPECT_TRUE(UnregisterClassW(L"Tessaril.Test.Broadcast", instanceA()));
}

} // namespace
