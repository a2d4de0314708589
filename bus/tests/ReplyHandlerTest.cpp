/*
 * Exercises the reply table, which keeps one function per key made from a message id and calls it
 * once, either with a reply through callAndRemove or, after arm, with a null reply and
 * MODULE_STATUS_TIMEOUT on the timeout worker once the entry's deadline has passed. The order
 * these tests rely on is add, then arm, then delivery or expiry; an entry that is never armed
 * stays in the table until it is removed. Some tests run against the real clock and some against
 * the manual clock, which the clock tests move forward by hand. Others use a subclass whose
 * collection of expired entries throws once, and reply functions that call back into the handler.
 */
#include "bus/ReplyHandler.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ModuleStatus.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"

namespace {

using Brevant::Message;
using Brevant::internal::ReplyHandler;
using Brevant::internal::ReplyKey;

// Fills every byte of the id with the seed, so equal seeds give equal keys and different seeds
// give different ones. The duplicate-key and second-reply tests rely on this.
ReplyKey keyOf(uint8_t seed) {
    uint8_t id[Brevant::kMessageIdSize];
    std::memset(id, seed, sizeof(id));
    return Brevant::internal::makeReplyKey(id);
}

class ReplyHandlerTest : public ::testing::Test {
protected:
    // gtest builds the fixture anew for each test, so every test starts with an empty table and no
    // worker running.
    ReplyHandler handler;
    Testing::LogCapture logs;
};

TEST_F(ReplyHandlerTest, AddRefusesEmptyFunctionAndDuplicateKey) {
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, handler.add(keyOf(1), nullptr, 0));
    EXPECT_TRUE(
        logs.contains(L"Null callback passed in - returning MODULE_STATUS_INVALID_PARAMETER for messageId"));

    Testing::Counter firstCalls;
    // An INT64_MAX deadline never passes, so only an explicit callAndRemove or remove can take
    // this entry out.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.add(
                                         keyOf(1),
                                         [&](const std::shared_ptr<Message>&, uint32_t) {
                                             firstCalls.add();
                                             return 0u;
                                         },
                                         INT64_MAX));
    // The rejected function returns 7 rather than 0, and firstCalls is checked below, so delivery
    // proves the first function was the one kept.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL,
              handler.add(
                  keyOf(1), [](const std::shared_ptr<Message>&, uint32_t) { return 7u; }, INT64_MAX));
    EXPECT_TRUE(logs.contains(L"Callback for messageId already exists - returning an error."));

    // The first entry stayed.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, handler.callAndRemove(keyOf(1), Message::create(L"R", L"p", L"")));
    EXPECT_EQ(1, firstCalls.value());
}

TEST_F(ReplyHandlerTest, SecondReplyIsNotDelivered) {
    Testing::Counter calls;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.add(
                                         keyOf(2),
                                         [&](const std::shared_ptr<Message>& reply, uint32_t status) {
                                             EXPECT_TRUE(reply);
                                             EXPECT_EQ(MODULE_STATUS_SUCCESS, status);
                                             calls.add();
                                             return 0u;
                                         },
                                         INT64_MAX));
    const auto reply = Message::create(L"R", L"p", L"{}");
    EXPECT_EQ(MODULE_STATUS_SUCCESS, handler.callAndRemove(keyOf(2), reply));
    // The first delivery removed the entry, so the repeat finds nothing. remove then fails the
    // same way, which shows no entry was left behind.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, handler.callAndRemove(keyOf(2), reply));
    EXPECT_TRUE(logs.contains(L"Reply not delivered. Message ID not found . Returning."));
    EXPECT_EQ(1, calls.value());
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, handler.remove(keyOf(2)));
}

TEST_F(ReplyHandlerTest, StartingTheWorkerTwiceIsRefused) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.startTimeoutWorker());
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, handler.startTimeoutWorker());
    EXPECT_TRUE(logs.contains(L"The timeout thread is already running - exiting."));
}

// An entry whose request was never published (not armed) must not see a
// time-out, even when its deadline passed; an armed one does, on the worker.
TEST_F(ReplyHandlerTest, OnlyArmedEntriesTimeOut) {
    std::atomic<int> unarmedCalls{0};
    Testing::Counter armedCalls;
    std::atomic<bool> onWorker{false};
    // One millisecond before now, so both entries are already overdue when the worker starts and
    // only arm decides which of them expires.
    const int64_t past = ReplyHandler::unbiasedMilliseconds() - 1;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.add(
                                         keyOf(3),
                                         [&](const std::shared_ptr<Message>&, uint32_t) {
                                             unarmedCalls.fetch_add(1);
                                             return 0u;
                                         },
                                         past));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.add(
                                         keyOf(4),
                                         [&](const std::shared_ptr<Message>& reply, uint32_t status) {
                                             EXPECT_FALSE(reply);
                                             EXPECT_EQ(MODULE_STATUS_TIMEOUT, status);
                                             // Read inside the function, so the check proves the
                                             // time-out ran on the worker and not on the thread
                                             // that called arm.
                                             onWorker.store(handler.isTimeoutWorkerThread());
                                             armedCalls.add();
                                             return 0u;
                                         },
                                         past));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.startTimeoutWorker());
    handler.arm(keyOf(4));

    ASSERT_TRUE(armedCalls.waitFor(1));
    EXPECT_TRUE(onWorker.load());
    // The pass that expired the armed entry skipped the other one.
    EXPECT_EQ(0, unarmedCalls.load());
    // The unarmed entry survived every pass; removing it by hand empties the table.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, handler.remove(keyOf(3)));
    EXPECT_EQ(0u, handler.pendingCount());
}

// Reply functions run outside the table's mutex: one may add, remove or
// stop the worker it runs on without deadlocking.
TEST_F(ReplyHandlerTest, TimeOutFunctionMayCallBackIntoTheHandler) {
    Testing::Counter done;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.startTimeoutWorker());
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              handler.add(
                  keyOf(5),
                  [&](const std::shared_ptr<Message>&, uint32_t) {
                      EXPECT_EQ(MODULE_STATUS_SUCCESS,
                                handler.add(
                                    keyOf(6), [](const std::shared_ptr<Message>&, uint32_t) { return 0u; },
                                    INT64_MAX));
                      EXPECT_EQ(MODULE_STATUS_SUCCESS, handler.remove(keyOf(6)));
                      // This runs on the worker thread, so stop has to detach or skip the join
                      // rather than join itself.
                      handler.stopTimeoutWorker(); // on the worker itself: must not wait for itself
                      done.add();
                      return 0u;
                  },
                  ReplyHandler::unbiasedMilliseconds()));
    handler.arm(keyOf(5));
    ASSERT_TRUE(done.waitFor(1));
    handler.stopTimeoutWorker(); // joins the worker that stopped itself
}

// Collecting the expired requests may fail (out of memory). Nothing may leave
// the worker thread, which would end the process: it lives on and the
// time-out comes on a later round.
class FailingOnceHandler : public ReplyHandler {
protected:
    // exchange returns false only on the first call, so exactly one collection throws bad_alloc
    // and every later call goes to the base implementation.
    int64_t processExpired(std::unique_lock<std::mutex>& lock,
                           std::vector<Brevant::internal::ReplyFunction>& expired) override {
        if (!m_failed.exchange(true)) {
            throw std::bad_alloc();
        }
        return ReplyHandler::processExpired(lock, expired);
    }

private:
    std::atomic<bool> m_failed{false};
};

TEST_F(ReplyHandlerTest, FailedCollectionDoesNotEndTheWorker) {
    FailingOnceHandler failing;
    Testing::Counter timedOut;
    // The worker starts before the entry is added, so its first round is the one that throws. The
    // armed entry is then expired on a later round.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, failing.startTimeoutWorker()); // its first round fails
    ASSERT_EQ(MODULE_STATUS_SUCCESS, failing.add(
                                         keyOf(8),
                                         [&](const std::shared_ptr<Message>& reply, uint32_t status) {
                                             EXPECT_FALSE(reply);
                                             EXPECT_EQ(MODULE_STATUS_TIMEOUT, status);
                                             timedOut.add();
                                             return 0u;
                                         },
                                         ReplyHandler::unbiasedMilliseconds()));
    failing.arm(keyOf(8));
    ASSERT_TRUE(timedOut.waitFor(1));
    EXPECT_TRUE(logs.contains(L"Could not collect the expired requests"));
    failing.stopTimeoutWorker();
}

// Entries time out by their own deadlines, whatever order they were armed in:
// one armed after a later one, with an earlier deadline than the worker sleeps
// for, still times out at its deadline. The manual clock moves time without
// waiting for it.
class ReplyHandlerClockTest : public ReplyHandlerTest {
protected:
    // The manual clock is set before any test body runs, so the worker started later sleeps on
    // frozen time and moves only when PlatformClockAdvance is called.
    void SetUp() override { PlatformClockSetManual(TRUE); }
    void TearDown() override {
        // Stopped before the clock goes back to real time, so the worker never sees the switch
        // while it is still running.
        handler.stopTimeoutWorker();
        PlatformClockSetManual(FALSE);
    }
};

TEST_F(ReplyHandlerClockTest, EntriesTimeOutByTheirOwnDeadlines) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.startTimeoutWorker());
    std::mutex orderMutex;
    std::vector<int> order;
    Testing::Counter timedOut;
    // which is captured by value because each call builds its own function. The recorded value is
    // the case's afterMs, so the final order reads as deadlines.
    const auto recordAs = [&](int which) {
        return [&, which](const std::shared_ptr<Message>& reply, uint32_t status) {
            EXPECT_FALSE(reply);
            EXPECT_EQ(MODULE_STATUS_TIMEOUT, status);
            {
                const std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(which);
            }
            timedOut.add();
            return 0u;
        };
    };
    struct Case {
        uint8_t key;
        int64_t afterMs;
    };
    // Armed latest deadline first; each later one is earlier than the last.
    const Case cases[] = {{20, 60000}, {21, 5000}, {22, 1000}};
    const int64_t now = ReplyHandler::unbiasedMilliseconds();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.afterMs);
        ASSERT_EQ(
            MODULE_STATUS_SUCCESS,
            handler.add(keyOf(entry.key), recordAs(static_cast<int>(entry.afterMs)), now + entry.afterMs));
        handler.arm(keyOf(entry.key));
    }

    // At +1000 only key 22 is due, leaving 2 pending. At +5000 in total key 21 goes, leaving 1. At
    // +60000 key 20 goes, leaving 0.
    ASSERT_TRUE(PlatformClockAdvance(1000));
    ASSERT_TRUE(timedOut.waitFor(1));
    EXPECT_EQ(2u, handler.pendingCount());
    ASSERT_TRUE(PlatformClockAdvance(4000));
    ASSERT_TRUE(timedOut.waitFor(2));
    EXPECT_EQ(1u, handler.pendingCount());
    ASSERT_TRUE(PlatformClockAdvance(55000));
    ASSERT_TRUE(timedOut.waitFor(3));
    EXPECT_EQ(0u, handler.pendingCount());
    const std::lock_guard<std::mutex> lock(orderMutex);
    // The order is by deadline, 1000, 5000, 60000, which is the reverse of the arming order 60000,
    // 5000, 1000.
    EXPECT_EQ((std::vector<int>{1000, 5000, 60000}), order);
}

// A reply function that throws does not take the delivering thread down.
TEST_F(ReplyHandlerTest, ThrowingReplyFunctionGivesUnknownException) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handler.add(
                                         keyOf(7),
                                         [](const std::shared_ptr<Message>&, uint32_t) -> uint32_t {
                                             throw std::runtime_error("reply function failed");
                                         },
                                         INT64_MAX));
    // The exception is caught and turned into a status. The entry is removed before or regardless
    // of the call, so pendingCount below is 0.
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              handler.callAndRemove(keyOf(7), Message::create(L"R", L"p", L"")));
    EXPECT_EQ(0u, handler.pendingCount());
}

} // namespace
