// Replies: every way the bus can complete a reply's promise, the time-outs
// driven by the manual process clock (no real waiting), and the outcome
// staying final once known.
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/ReplyFuture.h"
#include "ipc/ReplyImpl.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "win32/Clock.h"

namespace {

using Brevant::Message;
using Brevant::Reply;
using Brevant::ReplyImpl;
using Brevant::ReplyPromise;
namespace ReplyStatus = Brevant::ReplyStatus;

// Passed to waitForRegisteredWait as its limit, so a waiter that never registers a timed wait
// fails the test instead of hanging it.
constexpr uint64_t kRealLimitMs = 30000;
// The log texts below are matched whole and at one level by linesWith, so any change to the
// wording in the reply code must be made here too.
constexpr wchar_t kInvalidText[] = L"Reply future is in an invalid state. Returning.";
constexpr wchar_t kLateText[] = L"Reply future did not get fulfilled on time. Returning.";
constexpr wchar_t kWaitForText[] = L"Reply waitFor timed out. Returning.";

// Wraps an errc as the exception a bus sets on a promise: operation_canceled is read as TimedOut
// and no_message_available as Invalid, as the first test's cases show.
std::exception_ptr systemError(std::errc code) {
    return std::make_exception_ptr(std::system_error(std::make_error_code(code)));
}

// Any message will do: the tests only compare the pointer getMessage gives back with this one.
std::shared_ptr<Message> someMessage() {
    return Message::create(L"Reply.Name", L"Replier.dll", L"{}");
}

// Counts captured lines whose text equals `text` exactly and whose level is `level`; the same text
// at another level is not counted.
size_t linesWith(const Testing::LogCapture& capture, const std::wstring& text, DWORD level) {
    size_t count = 0;
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.text == text && line.level == level) {
            ++count;
        }
    }
    return count;
}

// A thread that runs one reply call and tells its Linux thread id first, so
// the test can wait until the call's timed wait is registered with the clock:
// one advance past its deadline then ends it.
class ReplyWaiter {
public:
    // The thread publishes its id before it runs the call, and the constructor blocks on that
    // future, so m_threadId is set before waitsOnTheClock can use it. The result is stored before
    // m_done, so done() being true means join() returns the call's value.
    template <class Call> explicit ReplyWaiter(Call call) {
        m_thread = std::thread([this, call] {
            m_id.set_value(static_cast<int>(::gettid()));
            m_result.store(call());
            m_done.store(true);
        });
        m_threadId = m_id.get_future().get();
    }
    // Joining here means a waiter leaving scope blocks until its call has returned, which lets a
    // test finish one waiter before starting another.
    ~ReplyWaiter() { join(); }

    // True once this thread has a timed wait registered with the manual clock; only then does an
    // advance reach that wait.
    bool waitsOnTheClock() const {
        return Platform::Clock::Detail::waitForRegisteredWait(m_threadId, kRealLimitMs);
    }
    // Safe to call more than once: later calls skip the join and return the same stored result,
    // which stays UINT32_MAX until the call returns.
    uint32_t join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_result.load();
    }
    // Reads without blocking, to check that a call is still waiting after an advance that stops
    // short of its deadline.
    bool done() const { return m_done.load(); }

private:
    std::promise<int> m_id;
    std::thread m_thread;
    int m_threadId = 0;
    std::atomic<uint32_t> m_result{UINT32_MAX};
    std::atomic<bool> m_done{false};
};

// Time-outs run on the manual clock; every test leaves the real one behind.
class ReplyImplTest : public ::testing::Test {
protected:
    // Time moves only through PlatformClockAdvance, so a deadline is reached exactly when a test
    // says and never by real delay.
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    // Collects the log lines written during one test; tests that loop over cases clear it so each
    // case counts from zero.
    Testing::LogCapture capture;
};

TEST_F(ReplyImplTest, CompletedPromiseGivesItsOutcomeAtOnce) {
    const std::shared_ptr<Message> message = someMessage();
    ASSERT_NE(message, nullptr);
    struct Case {
        const char* name;
        std::function<void(ReplyPromise&)> complete;
        uint32_t status;
        bool hasMessage;
    };
    // Each case completes the promise before anything is asked; a broken promise is made by moving
    // the promise into a local that dies at once, abandoning its state.
    const Case cases[] = {
        {"reply message", [&](ReplyPromise& p) { p.set_value(message); }, ReplyStatus::Arrived, true},
        {"empty message pointer", [](ReplyPromise& p) { p.set_value(nullptr); }, ReplyStatus::Invalid, false},
        {"bus time-out", [](ReplyPromise& p) { p.set_exception(systemError(std::errc::operation_canceled)); },
         ReplyStatus::TimedOut, false},
        {"no message available",
         [](ReplyPromise& p) { p.set_exception(systemError(std::errc::no_message_available)); },
         ReplyStatus::Invalid, false},
        {"broken promise", [](ReplyPromise& p) { ReplyPromise gone = std::move(p); }, ReplyStatus::Invalid,
         false},
        {"unexpected exception",
         [](ReplyPromise& p) { p.set_exception(std::make_exception_ptr(std::runtime_error("x"))); },
         ReplyStatus::Invalid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyPromise promise;
        const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 5000);
        c.complete(promise);
        // status() only reports an outcome already resolved: it stays Pending until getStatus
        // resolves the future, and after that it gives the same value.
        EXPECT_EQ(reply->status(), ReplyStatus::Pending);
        EXPECT_EQ(reply->getStatus(), c.status);
        EXPECT_EQ(reply->status(), c.status);
        EXPECT_EQ(reply->getMessage(), c.hasMessage ? message : nullptr);
    }
    // Every outcome was there: no wait ran into its deadline.
    EXPECT_EQ(linesWith(capture, kLateText, ETWLogging::Error), 0u);
}

// A zero wait on an already completed promise returns its outcome rather than Pending.
TEST_F(ReplyImplTest, CompletedPromiseEndsWaitFor) {
    const std::shared_ptr<Message> message = someMessage();
    ReplyPromise promise;
    const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 5000);
    promise.set_value(message);
    EXPECT_EQ(reply->waitFor(std::chrono::milliseconds(0)), ReplyStatus::Arrived);
    EXPECT_EQ(reply->getMessage(), message);
}

// A default ReplyFuture has no shared state; either call must give Invalid and log the
// invalid-state error exactly once.
TEST_F(ReplyImplTest, MissingFutureIsInvalidWithAnError) {
    struct Case {
        const char* name;
        std::function<uint32_t(Reply&)> call;
    };
    const Case cases[] = {
        {"getStatus", [](Reply& r) { return r.getStatus(); }},
        {"waitFor", [](Reply& r) { return r.waitFor(std::chrono::milliseconds(100)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const std::shared_ptr<Reply> reply = ReplyImpl::create(Brevant::ReplyFuture{}, 100);
        EXPECT_EQ(c.call(*reply), ReplyStatus::Invalid);
        EXPECT_EQ(reply->status(), ReplyStatus::Invalid);
        EXPECT_EQ(reply->getMessage(), nullptr);
        EXPECT_EQ(linesWith(capture, kInvalidText, ETWLogging::Error), 1u);
    }
}

// getMessage does not look at the future itself, so a value set after construction stays hidden
// until getStatus resolves it.
TEST_F(ReplyImplTest, PendingReplyHasNoMessage) {
    ReplyPromise promise;
    const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 5000);
    EXPECT_EQ(reply->status(), ReplyStatus::Pending);
    EXPECT_EQ(reply->getMessage(), nullptr);
    promise.set_value(someMessage());
    // Known only once asked for.
    EXPECT_EQ(reply->getMessage(), nullptr);
}

// A 5000 ms time-out gives a deadline of creation + 5000 + 1000 = 6000 on the manual clock, which
// stands still between creation and the first advance.
TEST_F(ReplyImplTest, UnansweredRequestTimesOutAtTimeOutPlusOneSecond) {
    ReplyPromise promise;
    const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 5000);
    ReplyWaiter waiter([&] { return reply->getStatus(); });
    ASSERT_TRUE(waiter.waitsOnTheClock());

    // 5999 leaves the wait 1 ms short of the deadline; the extra 1 below reaches 6000 and ends it
    // with one late-reply error.
    ASSERT_TRUE(PlatformClockAdvance(5999));
    // Still waiting: its wait is registered again after the advance.
    ASSERT_TRUE(waiter.waitsOnTheClock());
    EXPECT_FALSE(waiter.done());

    ASSERT_TRUE(PlatformClockAdvance(1));
    EXPECT_EQ(waiter.join(), ReplyStatus::TimedOut);
    EXPECT_EQ(reply->status(), ReplyStatus::TimedOut);
    EXPECT_EQ(linesWith(capture, kLateText, ETWLogging::Error), 1u);
}

// A waitFor that runs out returns Pending with a warning and leaves the reply unresolved; it does
// not use up the reply's own deadline.
TEST_F(ReplyImplTest, WaitForOnPendingReplyWarnsAndKeepsTheDeadline) {
    ReplyPromise promise;
    const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 5000);
    {
        // Inner scope: this waiter is joined before the getStatus waiter starts, so only one wait
        // is registered at a time.
        ReplyWaiter waiter([&] { return reply->waitFor(std::chrono::milliseconds(100)); });
        ASSERT_TRUE(waiter.waitsOnTheClock());
        ASSERT_TRUE(PlatformClockAdvance(100));
        EXPECT_EQ(waiter.join(), ReplyStatus::Pending);
    }
    EXPECT_EQ(reply->status(), ReplyStatus::Pending);
    EXPECT_EQ(linesWith(capture, kWaitForText, ETWLogging::Warning), 1u);

    // getStatus still waits until construction + 5000 + 1000.
    ReplyWaiter waiter([&] { return reply->getStatus(); });
    ASSERT_TRUE(waiter.waitsOnTheClock());
    // 100 ms already passed during waitFor, so 100 + 5899 + 1 = 6000 reaches the deadline.
    ASSERT_TRUE(PlatformClockAdvance(5899));
    ASSERT_TRUE(waiter.waitsOnTheClock());
    EXPECT_FALSE(waiter.done());
    ASSERT_TRUE(PlatformClockAdvance(1));
    EXPECT_EQ(waiter.join(), ReplyStatus::TimedOut);
}

// No advance is made: only the value set on another thread can end this getStatus wait.
TEST_F(ReplyImplTest, ReplyFromAnotherThreadWakesTheWaiter) {
    const std::shared_ptr<Message> message = someMessage();
    ReplyPromise promise;
    const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 5000);
    ReplyWaiter waiter([&] { return reply->getStatus(); });
    ASSERT_TRUE(waiter.waitsOnTheClock());
    std::thread bus([&] { promise.set_value(message); });
    bus.join();
    EXPECT_EQ(waiter.join(), ReplyStatus::Arrived);
    EXPECT_EQ(reply->getMessage(), message);
}

// With a zero time-out the deadline is creation + 1000, so advancing 1000 makes getStatus give
// TimedOut at once; a value set afterwards must not change it.
TEST_F(ReplyImplTest, OutcomeStaysFinal) {
    struct Case {
        const char* name;
        bool answer;
        uint32_t status;
    };
    const Case cases[] = {
        {"arrived, then asked again", true, ReplyStatus::Arrived},
        {"timed out, then answered late", false, ReplyStatus::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Message> message = someMessage();
        ReplyPromise promise;
        const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), 0);
        if (c.answer) {
            promise.set_value(message);
        } else {
            ASSERT_TRUE(PlatformClockAdvance(1000));
        }
        EXPECT_EQ(reply->getStatus(), c.status);
        if (!c.answer) {
            promise.set_value(message);
        }
        // waitFor on a resolved reply returns the final outcome without the waitFor warning, which
        // the count below checks.
        EXPECT_EQ(reply->waitFor(std::chrono::milliseconds(0)), c.status);
        EXPECT_EQ(reply->getStatus(), c.status);
        EXPECT_EQ(reply->getMessage(), c.answer ? message : nullptr);
    }
    EXPECT_EQ(linesWith(capture, kWaitForText, ETWLogging::Warning), 0u);
}

// A UINT64_MAX time-out would overflow when 1000 and the current time are added; the deadline is
// held at UINT64_MAX instead.
TEST_F(ReplyImplTest, DeadlineSaturatesForAHugeTimeOut) {
    ReplyPromise promise;
    const std::shared_ptr<Reply> reply = ReplyImpl::create(promise.get_future(), UINT64_MAX);
    EXPECT_EQ(std::static_pointer_cast<ReplyImpl>(reply)->deadline(), UINT64_MAX);

    // QueryUnbiasedInterruptTime counts 100 ns units, so dividing by 10000 gives ms; exact
    // equality holds because the manual clock stands still between the query and the create.
    ULONGLONG units = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&units));
    ReplyPromise other;
    const std::shared_ptr<Reply> normal = ReplyImpl::create(other.get_future(), 5000);
    EXPECT_EQ(std::static_pointer_cast<ReplyImpl>(normal)->deadline(), units / 10000 + 6000);
}

// ReplyPromise and ReplyFuture must throw std::future_error with the codes std::promise and
// std::future use for the same misuse.
TEST(ReplyFutureTest, PromiseFollowsTheStandardContract) {
    struct Case {
        const char* name;
        std::function<void()> misuse;
        std::future_errc code;
    };
    const Case cases[] = {
        {"second value",
         [] {
             ReplyPromise promise;
             promise.set_value(nullptr);
             promise.set_value(nullptr);
         },
         std::future_errc::promise_already_satisfied},
        {"value after exception",
         [] {
             ReplyPromise promise;
             promise.set_exception(systemError(std::errc::operation_canceled));
             promise.set_value(nullptr);
         },
         std::future_errc::promise_already_satisfied},
        {"future of a moved-from promise",
         [] {
             ReplyPromise promise;
             // The move leaves `promise` with no state, so get_future on it must throw no_state.
             ReplyPromise other = std::move(promise);
             (void)promise.get_future();
         },
         std::future_errc::no_state},
        {"value of a missing future", [] { (void)Brevant::ReplyFuture{}.get(); }, std::future_errc::no_state},
        {"abandoned promise",
         [] {
             // Destroying an unsatisfied promise makes the future ready with broken_promise, which
             // isReady reports before get throws.
             Brevant::ReplyFuture future;
             {
                 ReplyPromise promise;
                 future = promise.get_future();
             }
             EXPECT_TRUE(future.isReady());
             (void)future.get();
         },
         std::future_errc::broken_promise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.misuse();
            // Reached only if the misuse did not throw; a throw of another type is not caught here
            // and fails the test through gtest.
            ADD_FAILURE() << "no exception";
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.code));
        }
    }
}

} // namespace
