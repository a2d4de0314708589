// The bus client end to end: the real bus library from the build's bin/ folder, loaded and bound the
// way programs do it, with its engine running in this process.
#include "busclient/StanlowClient.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/StanlowBridge.h"
#include "diagnostics/Logging.h"
#include "ipc/MessageHeader.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace {

// Every test message comes from publisher "tester"; the body defaults to an empty JSON object.
std::shared_ptr<Brevant::Message> busMessage(const std::wstring& name, const std::wstring& body = L"{}") {
    return Brevant::Message::create(name, L"tester", body);
}

class StanlowClientBusTest : public ::testing::Test {
protected:
    // Turns the manual clock off even when an assertion ended the test early, so a frozen clock
    // never carries into the next test.
    void TearDown() override { PlatformClockSetManual(FALSE); }
};

TEST_F(StanlowClientBusTest, DefaultClientBindsTheBusLibraryOfTheProgramFolder) {
    Testing::LogCapture capture;
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(
        capture.contains(L"Loading Stanlow.dll from " + Platform::fromUtf8(Testing::binFolder()) + L"."));
    EXPECT_FALSE(capture.contains(L"Failed to create stanlow client"));
}

// Subscriber and publisher are separate clients, so delivery has to cross the real bus and arrives
// on the bus's thread; the counters wait for it.
TEST_F(StanlowClientBusTest, PublishReachesNameAndExpressionSubscribersOfAnotherClient) {
    Brevant::StanlowClient subscriber;
    Brevant::StanlowClient publisher;
    Testing::Counter byName;
    Testing::Counter byFilter;
    std::wstring body;
    std::mutex bodyMutex;
    ASSERT_EQ(subscriber.subscribe(L"Test.Bus.Publish",
                                   [&](std::shared_ptr<Brevant::Message> m) {
                                       {
                                           // The handler writes body on the bus's thread while the
                                           // test reads it, hence the mutex on both sides.
                                           std::lock_guard lock(bodyMutex);
                                           body = m->getUserData();
                                       }
                                       byName.add();
                                       return 0u;
                                   }),
              0u);
    // With its dots escaped, the expression matches "Test.Bus.Publish", so one publish reaches
    // both subscriptions.
    ASSERT_EQ(subscriber.subscribeFilter(L"Test\\.Bus\\.Pub.*",
                                         [&](std::shared_ptr<Brevant::Message>) {
                                             byFilter.add();
                                             return 0u;
                                         }),
              0u);
    ASSERT_EQ(publisher.publish(busMessage(L"Test.Bus.Publish", L"{\"n\":1}")), 0u);
    ASSERT_TRUE(byName.waitFor(1));
    ASSERT_TRUE(byFilter.waitFor(1));
    {
        std::lock_guard lock(bodyMutex);
        EXPECT_EQ(body, L"{\"n\":1}");
    }

    // Through a bridge the same client's subscriptions behave the same.
    auto shared = std::make_shared<Brevant::StanlowClient>();
    // The bridge takes the name as its alias, which is why unsubscribing by name below finds the
    // subscription.
    Brevant::StanlowBridge bridge(L"bridge", shared, nullptr);
    Testing::Counter bridged;
    ASSERT_EQ(bridge.subscribe(L"Test.Bus.Bridge",
                               [&](std::shared_ptr<Brevant::Message>) {
                                   bridged.add();
                                   return 0u;
                               }),
              0u);
    ASSERT_EQ(bridge.publish(busMessage(L"Test.Bus.Bridge")), 0u);
    EXPECT_TRUE(bridged.waitFor(1));
    EXPECT_EQ(bridge.unsubscribe(L"Test.Bus.Bridge"), 0u);
    EXPECT_EQ(subscriber.unsubscribe(L"Test.Bus.Publish"), 0u);
}

TEST_F(StanlowClientBusTest, RequestGetsItsReplyAndSubscribersGetThePlainCopy) {
    Brevant::StanlowClient server;
    Brevant::StanlowClient requester;
    ASSERT_EQ(server.subscribe(L"Test.Bus.Question",
                               [&server](std::shared_ptr<Brevant::Message> request) {
                                   // The server answers each question by publishing a reply made
                                   // from the request, under a different message name.
                                   return server.publish(request->createReply(L"Test.Bus.Answer", L"server",
                                                                              L"{\"answer\":42}"));
                               }),
              0u);
    Testing::Counter copies;
    bool copyWasPlain = false;
    std::mutex copyMutex;
    ASSERT_EQ(requester.subscribe(L"Test.Bus.Answer",
                                  [&](std::shared_ptr<Brevant::Message> copy) {
                                      {
                                          std::lock_guard lock(copyMutex);
                                          const Brevant::MessageHeader* header = copy->getHeader();
                                          // A plain copy has the reply flag cleared, the copy flag
                                          // set and no request time; each copy overwrites this
                                          // verdict, so the check at the end reads the last copy.
                                          copyWasPlain = !header->testFlag(Brevant::kReplyFlag) &&
                                                         header->testFlag(Brevant::kNonReplyCopyFlag) &&
                                                         header->requestTime == 0;
                                      }
                                      copies.add();
                                      return 0u;
                                  }),
              0u);

    std::shared_ptr<Brevant::Reply> reply;
    // Blocking form: the reply comes back through the out-parameter with a 30000 ms limit.
    ASSERT_EQ(requester.request(busMessage(L"Test.Bus.Question"), reply, Brevant::StanlowTimeout(30000)), 0u);
    ASSERT_EQ(reply->getStatus(), Brevant::ReplyStatus::Arrived);
    EXPECT_EQ(reply->getMessage()->getUserData(), L"{\"answer\":42}");
    EXPECT_TRUE(reply->getMessage()->getHeader()->testFlag(Brevant::kReplyFlag));

    Testing::Counter answered;
    uint32_t callbackStatus = Brevant::ReplyStatus::Pending;
    // Callback form: the status is read only after answered.waitFor returns.
    ASSERT_EQ(requester.request(
                  busMessage(L"Test.Bus.Question"),
                  [&](std::shared_ptr<Brevant::Reply> delivered) {
                      callbackStatus = delivered->status();
                      answered.add();
                  },
                  Brevant::StanlowTimeout(30000)),
              0u);
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(callbackStatus, Brevant::ReplyStatus::Arrived);

    // Each of the two answered requests produced one plain copy for the requester's own name
    // subscription.
    ASSERT_TRUE(copies.waitFor(2));
    std::lock_guard lock(copyMutex);
    EXPECT_TRUE(copyWasPlain);
}

TEST_F(StanlowClientBusTest, RequestWithoutSubscribersFailsAtOnce) {
    Brevant::StanlowClient client;
    Testing::LogCapture capture;
    std::shared_ptr<Brevant::Reply> reply;
    // With no subscriber the bus refuses at once; the request returns that status, leaves the
    // reply null and logs the code.
    EXPECT_EQ(client.request(busMessage(L"Test.Bus.Nobody"), reply, Brevant::StanlowTimeout(30000)),
              MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(capture.contains(L"Failed to make request. Error code 2147483662."));
}

TEST_F(StanlowClientBusTest, UnansweredRequestTimesOutOnTheProcessClock) {
    Brevant::StanlowClient client;
    ASSERT_EQ(client.subscribe(L"Test.Bus.Silent", [](std::shared_ptr<Brevant::Message>) { return 0u; }), 0u);
    // The clock is frozen only after subscribing, so neither request below can time out until the
    // test moves the clock.
    PlatformClockSetManual(TRUE);
    std::shared_ptr<Brevant::Reply> reply;
    ASSERT_EQ(client.request(busMessage(L"Test.Bus.Silent"), reply, Brevant::StanlowTimeout(5000)), 0u);
    Testing::Counter timedOut;
    uint32_t callbackStatus = Brevant::ReplyStatus::Pending;
    ASSERT_EQ(client.request(
                  busMessage(L"Test.Bus.Silent"),
                  [&](std::shared_ptr<Brevant::Reply> delivered) {
                      callbackStatus = delivered->status();
                      timedOut.add();
                  },
                  Brevant::StanlowTimeout(5000)),
              0u);
    // 5001 ms is one past the 5000 ms limit of both requests, so both time out together: the
    // callback's and the reply's.
    ASSERT_TRUE(PlatformClockAdvance(5001));
    ASSERT_TRUE(timedOut.waitFor(1));
    EXPECT_EQ(callbackStatus, Brevant::ReplyStatus::TimedOut);
    EXPECT_EQ(reply->getStatus(), Brevant::ReplyStatus::TimedOut);
}

TEST_F(StanlowClientBusTest, ThreadsShareOneClientForSubscribingPublishingAndRequesting) {
    Brevant::StanlowClient client;
    ASSERT_EQ(client.subscribe(L"Test.Bus.Echo",
                               [&client](std::shared_ptr<Brevant::Message> request) {
                                   return client.publish(request->createReply(L"Test.Bus.Echoed", L"echo",
                                                                              request->getUserData()));
                               }),
              0u);
    // Atomic because all four threads may add to it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&client, &failures, t] {
            const std::wstring alias = L"worker" + std::to_wstring(t);
            for (int i = 0; i < 25; ++i) {
                const std::wstring name = L"Test.Bus.Worker" + std::to_wstring(t);
                // The worker expression matches every thread's name, so each publish also reaches
                // any other thread's filter subscription alive at that moment.
                if (client.subscribe(name, alias, [](std::shared_ptr<Brevant::Message>) { return 0u; }) !=
                        0 ||
                    client.subscribeFilter(L"Test\\.Bus\\.Worker.*", alias,
                                           [](std::shared_ptr<Brevant::Message>) { return 0u; }) != 0 ||
                    client.publish(busMessage(name)) != 0) {
                    ++failures;
                }
                std::shared_ptr<Brevant::Reply> reply;
                const std::wstring body = L"{\"n\":" + std::to_wstring(i) + L"}";
                if (client.request(busMessage(L"Test.Bus.Echo", body), reply,
                                   Brevant::StanlowTimeout(30000)) != 0 ||
                    reply->getStatus() != Brevant::ReplyStatus::Arrived ||
                    reply->getMessage()->getUserData() != body) {
                    ++failures;
                }
                // Ends both subscriptions of this round under the thread's alias, so the next
                // round subscribes again from nothing.
                client.unsubscribe(alias);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// A subscriber that ends its own subscription from inside its call goes on running with what it
// holds: the bus does not wait for the caller's own call, so the client must keep the function alive.
TEST_F(StanlowClientBusTest, SubscriberEndsItsOwnAliasFromInsideItsCall) {
    struct Case {
        const char* name;
        bool byExpression;
    };
    const Case cases[] = {{"by name", false}, {"by expression", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "Test.Bus.SelfEndFilter" matches the self pattern below, while "Test.Bus.SelfEnd" does
        // not, so each case reaches "self" only through its own kind of subscription.
        const std::wstring name = c.byExpression ? L"Test.Bus.SelfEndFilter" : L"Test.Bus.SelfEnd";
        Brevant::StanlowClient client;
        auto calls = std::make_shared<Testing::Counter>();
        Brevant::MessageFunction function = [&client, calls](std::shared_ptr<Brevant::Message>) {
            // The handler returns the unsubscribe status as its own result.
            const uint32_t status = client.unsubscribe(L"self");
            // Captured state is read after the subscription is gone.
            calls->add();
            return status;
        };
        ASSERT_EQ(c.byExpression ? client.subscribeFilter(L"Test\\.Bus\\.SelfEndF.*", L"self", function)
                                 : client.subscribe(name, L"self", function),
                  0u);
        // Drops the test's copy of the function, leaving the client's copy as the one the bus is
        // running.
        function = nullptr;
        // Registered later, so it runs after the first subscriber of each message.
        Testing::Counter seen;
        // The sentinel pattern matches both case names, so it sees every publish.
        ASSERT_EQ(client.subscribeFilter(L"Test\\.Bus\\.SelfEnd.*", L"sentinel",
                                         [&seen](std::shared_ptr<Brevant::Message>) {
                                             seen.add();
                                             return 0u;
                                         }),
                  0u);
        ASSERT_EQ(client.publish(busMessage(name)), 0u);
        ASSERT_TRUE(calls->waitFor(1));
        ASSERT_TRUE(seen.waitFor(1));
        // Once "self" is gone, the second publish reaches only the sentinel: seen goes to 2 while
        // calls stays at 1.
        ASSERT_EQ(client.publish(busMessage(name)), 0u);
        ASSERT_TRUE(seen.waitFor(2));
        EXPECT_EQ(calls->value(), 1);
        EXPECT_EQ(client.unsubscribe(L"sentinel"), 0u);
    }
}

// A client may end itself from inside its own request callback: its release of the reply callback does
// not wait for the call it is made from, and nothing of the client is touched after it is gone.
TEST_F(StanlowClientBusTest, ClientDestroyedInsideItsOwnRequestCallback) {
    struct Case {
        const char* name;
        // With another client alive, the process still holds a bus handle after this client goes.
        bool keepAnotherClient; // else the client holds the process's last bus handle
    };
    const Case cases[] = {{"other client alive", true}, {"last handle", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Brevant::StanlowClient> other;
        if (c.keepAnotherClient) {
            other = std::make_unique<Brevant::StanlowClient>();
        }
        auto client = std::make_unique<Brevant::StanlowClient>();
        ASSERT_EQ(client->subscribe(L"Test.Bus.Ending",
                                    [raw = client.get()](std::shared_ptr<Brevant::Message> request) {
                                        return raw->publish(
                                            request->createReply(L"Test.Bus.Ended", L"server", L"{}"));
                                    }),
                  0u);
        Testing::Counter answered;
        uint32_t status = Brevant::ReplyStatus::Pending;
        std::mutex clientMutex;
        ASSERT_EQ(client->request(
                      busMessage(L"Test.Bus.Ending"),
                      [&](std::shared_ptr<Brevant::Reply> delivered) {
                          status = delivered->status();
                          // The mutex guards the unique_ptr, which is reset on the bus's thread
                          // here and read on the test thread at the end.
                          std::lock_guard lock(clientMutex);
                          // Destroys the client on the bus's own thread, from inside the callback
                          // that client's request is running.
                          client.reset();
                          answered.add();
                      },
                      Brevant::StanlowTimeout(30000)),
                  0u);
        ASSERT_TRUE(answered.waitFor(1));
        EXPECT_EQ(status, Brevant::ReplyStatus::Arrived);
        std::lock_guard lock(clientMutex);
        EXPECT_EQ(client, nullptr);
    }
    // The bus still works afterwards.
    Brevant::StanlowClient client;
    Testing::Counter seen;
    ASSERT_EQ(client.subscribe(L"Test.Bus.After",
                               [&seen](std::shared_ptr<Brevant::Message>) {
                                   seen.add();
                                   return 0u;
                               }),
              0u);
    ASSERT_EQ(client.publish(busMessage(L"Test.Bus.After")), 0u);
    EXPECT_TRUE(seen.waitFor(1));
}

} // namespace
