// Thread message queues: when a thread has one, what its loop receives, and
// posts from other threads, also racing the queue's creation and its end.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Kernel.h"
#include "win32/Messages.h"

namespace {

// Runs `body` on a thread of its own and waits for it: each test's queue
// starts empty and ends with its thread.
template <class Body> void onFreshThread(Body body) {
    // Joining before returning keeps every reference the body captures alive for its whole run,
    // and lets its EXPECTs finish before the test goes on.
    std::thread thread(body);
    thread.join();
}

// Three promises order the two threads: the loop reports its id, waits until the main thread has
// posted once, and only then makes its first message call.
TEST(MessagesTest, PostBeforeTheQueueIsMadeFailsAndLaterPostsArriveInOrder) {
    std::promise<DWORD> started;
    std::promise<void> triedEarly;
    std::promise<void> queueMade;
    std::vector<MSG> received;
    std::vector<BOOL> results;
    std::thread loop([&] {
        started.set_value(GetCurrentThreadId());
        // Until this wait ends the thread has made no message call and so has no queue, which is
        // what the first post must meet.
        triedEarly.get_future().wait();
        MSG msg{};
        // The empty peek finds nothing, but it is the thread's first message call; queueMade is
        // set only after it, so the later posts cannot race the queue's creation.
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        queueMade.set_value();
        for (;;) {
            // GetMessageW gives nonzero for an ordinary message and 0 for WM_QUIT, so the loop
            // records each result and message, including the WM_QUIT that ends it, and would also
            // stop on -1.
            const BOOL result = GetMessageW(&msg, nullptr, 0, 0);
            results.push_back(result);
            received.push_back(msg);
            if (result <= 0) {
                break;
            }
        }
    });
    const DWORD threadId = started.get_future().get();
    SetLastError(0);
    // No queue yet, so the post is refused with ERROR_INVALID_THREAD_ID and is never delivered
    // later.
    EXPECT_FALSE(PostThreadMessageW(threadId, WM_USER, 1, 2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    triedEarly.set_value();
    queueMade.get_future().wait();
    // -20 checks that a negative lParam comes back signed, and the all-ones WPARAM below checks
    // that wParam keeps its full width.
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_USER + 1, 10, -20));
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_APP, ~static_cast<WPARAM>(0), 30));
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_QUIT, 5, 0));
    loop.join();

    // Three, not four: the refused WM_USER post with 1 and 2 never reached the queue.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(results, (std::vector<BOOL>{TRUE, TRUE, FALSE}));
    EXPECT_EQ(received[0].message, WM_USER + 1);
    EXPECT_EQ(received[0].wParam, 10u);
    EXPECT_EQ(received[0].lParam, -20);
    // A thread message has no window.
    EXPECT_EQ(received[0].hwnd, nullptr);
    EXPECT_EQ(received[1].message, WM_APP);
    EXPECT_EQ(received[1].wParam, ~static_cast<WPARAM>(0));
    EXPECT_EQ(received[1].lParam, 30);
    EXPECT_EQ(received[2].message, WM_QUIT);
    EXPECT_EQ(received[2].wParam, 5u);
}

// The first post that succeeds while the thread is making its queue must be
// the message the thread receives.
TEST(MessagesTest, PostRacingTheQueuesCreationIsReceivedOrRefused) {
    // Two hundred rounds give the post many chances to land before, during and after the queue is
    // made.
    for (int round = 0; round < 200; ++round) {
        std::promise<DWORD> started;
        MSG received{};
        BOOL result = -2;
        std::thread loop([&] {
            started.set_value(GetCurrentThreadId());
            // GetMessageW is this thread's first message call, so its queue is made inside it
            // while the main thread keeps posting.
            result = GetMessageW(&received, nullptr, 0, 0);
        });
        const DWORD threadId = started.get_future().get();
        int refused = 0;
        // A post is retried only while it is refused with ERROR_INVALID_THREAD_ID, the refusal for
        // a thread without a queue; the first accepted post must be the one GetMessageW returns.
        while (!PostThreadMessageW(threadId, WM_USER, static_cast<WPARAM>(round), 0)) {
            if (GetLastError() != ERROR_INVALID_THREAD_ID) {
                ADD_FAILURE() << "post failed with " << GetLastError();
                // Destroying a joinable std::thread calls std::terminate; detaching lets the
                // failure be reported.
                loop.detach(); // it never gets a message now
                return;
            }
            ++refused;
        }
        loop.join();
        // TRUE means an ordinary message, neither WM_QUIT nor an error; the refusal count is there
        // for diagnosis.
        ASSERT_EQ(result, TRUE) << "round " << round << " after " << refused << " refusals";
        EXPECT_EQ(received.message, WM_USER);
        // wParam carries the round, so a stale message from an earlier round would not match.
        EXPECT_EQ(received.wParam, static_cast<WPARAM>(round));
    }
}

TEST(MessagesTest, PeekLooksOrTakesAndQuitEndsTheLoop) {
    onFreshThread([] {
        MSG msg{};
        // An empty queue gives FALSE; this call also gives the thread its queue, which is why the
        // posts to itself below succeed.
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 2, 0));
        // Looking twice with PM_NOREMOVE shows the same head message both times: a look leaves the
        // message in place.
        for (int look = 0; look < 2; ++look) {
            // Cleared each time so a WM_USER left from the previous look cannot satisfy the check.
            msg = MSG{};
            EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
            EXPECT_EQ(msg.message, WM_USER);
        }
        EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_USER);
        // A WM_USER is no key message for TranslateMessage to turn into characters, and with no
        // window to deliver it to, dispatch gives 0.
        EXPECT_FALSE(TranslateMessage(&msg));
        EXPECT_EQ(DispatchMessageW(&msg), 0);
        EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_USER + 1);
        // Both posted messages are taken, so the queue is empty again.
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

        // The exit code passed to PostQuitMessage comes back as WM_QUIT's wParam, and GetMessageW
        // returns FALSE for it.
        PostQuitMessage(7);
        EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(static_cast<int>(msg.wParam), 7);
    });
}

TEST(MessagesTest, UnknownWindowsReversedRangesAndOtherFlagsAreRefused) {
    MSG msg{};
    // A made-up handle value that no window has.
    HWND window = reinterpret_cast<HWND>(static_cast<intptr_t>(0x10));
    struct Case {
        const char* name;
        LPMSG message;
        HWND window;
        UINT filterMin;
        UINT filterMax;
        UINT peekFlags;
        DWORD error;
    };
    const Case cases[] = {
        {"null message", nullptr, nullptr, 0, 0, PM_REMOVE, ERROR_INVALID_PARAMETER},
        {"a window that does not exist", &msg, window, 0, 0, PM_REMOVE, ERROR_INVALID_WINDOW_HANDLE},
        {"a lower bound above the upper", &msg, nullptr, WM_USER + 10, WM_USER, PM_REMOVE,
         ERROR_INVALID_PARAMETER},
        {"a flag other than PM_REMOVE", &msg, nullptr, 0, 0, 0x0002, ERROR_INVALID_PARAMETER},
    };
    onFreshThread([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // GetMessageW takes no flags, so the flag case is tried on PeekMessageW only;
            // GetMessageW reports failure as -1 rather than FALSE.
            if (c.peekFlags == PM_REMOVE) {
                SetLastError(0);
                EXPECT_EQ(GetMessageW(c.message, c.window, c.filterMin, c.filterMax), -1);
                EXPECT_EQ(GetLastError(), c.error);
            }
            SetLastError(0);
            EXPECT_FALSE(PeekMessageW(c.message, c.window, c.filterMin, c.filterMax, c.peekFlags));
            EXPECT_EQ(GetLastError(), c.error);
        }
        // None of them made the thread a queue.
        SetLastError(0);
        // The post is refused only for a thread without a queue, so its failure shows that no
        // refused call above made one.
        EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    });
}

TEST(MessagesTest, PostToAThreadThatHasEndedFails) {
    DWORD threadId = 0;
    onFreshThread([&] {
        threadId = GetCurrentThreadId();
        MSG msg{};
        // The peek gives the thread a queue so the post to itself succeeds; its result is ignored
        // because the queue is empty.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        // Left in the queue that ends with the thread.
        EXPECT_TRUE(PostThreadMessageW(threadId, WM_USER, 0, 0));
    });
    SetLastError(0);
    // Once joined, the thread and its queue are gone, and its id is refused just like a thread
    // that never had a queue.
    EXPECT_FALSE(PostThreadMessageW(threadId, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessagesTest, PostsFromSeveralThreadsReachOneLoopEachInOrder) {
    constexpr int kPosters = 4;
    // 4 posters of 5000 each put 20000 messages in one queue.
    constexpr int kEach = 5000;
    std::promise<DWORD> ready;
    std::atomic<int> outOfOrder{0};
    std::vector<int> counts(kPosters, 0);
    std::thread loop([&] {
        MSG msg{};
        // The queue is made before the id is handed out, so no poster's first post can be refused
        // for lack of a queue.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        ready.set_value(GetCurrentThreadId());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            const auto poster = static_cast<size_t>(msg.wParam);
            // wParam is the poster's index and lParam its sequence number; per poster, messages
            // must come in posting order, so lParam must equal the count already received from
            // that poster. A bad index or a number out of turn is counted and not added to counts.
            if (poster >= counts.size() || msg.lParam != counts[poster]) {
                outOfOrder.fetch_add(1);
                continue;
            }
            ++counts[poster];
        }
    });
    const DWORD threadId = ready.get_future().get();
    std::vector<std::thread> posters;
    std::atomic<int> failed{0};
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                if (!PostThreadMessageW(threadId, WM_USER, static_cast<WPARAM>(p), i)) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    // Posted only after every poster has joined, WM_QUIT is queued behind all 20000 messages, so
    // the loop ends only after taking them.
    ASSERT_TRUE(PostThreadMessageW(threadId, WM_QUIT, 0, 0));
    loop.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    // Each poster's full 5000 arrived, none lost or taken out of turn.
    EXPECT_EQ(counts, std::vector<int>(kPosters, kEach));
}

} // namespace
