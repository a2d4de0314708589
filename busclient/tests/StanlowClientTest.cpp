/*
 * Tests the bus client over the recording table, so each call the client makes to the bus can be
 * checked and each answer chosen. Tests play the bus side themselves by invoking the recorded
 * callbacks with the recorded context, key and header, just as the bus would. They cover alias
 * bookkeeping, refused and uncompilable subscriptions, the reply-then-copy publish, request
 * outcomes reaching a Reply or a callback, cleanup on destruction, session filtering, direct
 * delivery, and calls made back into the client while it holds or waits on its locks. Each test
 * resets the recording state, so subscription ids start at 1 and request keys at 0.
 */
#include "busclient/StanlowClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/StanlowShimImpl.h"
#include "busclient/tests/RecordingBus.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

// Unlike the bridge test's helper, this one takes the level from the caller and ignores which
// function logged the line.
bool clientLogged(const Testing::LogCapture& capture, DWORD level, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

// The session of the test process cannot be chosen; this answers a given one, or fails.
class SessionProcessAPI : public Brevant::ProcessAPI {
public:
    // The process id is always 4321. When the lookup fails, the session is left unwritten and
    // FALSE is returned.
    SessionProcessAPI(bool succeeds, DWORD session) : m_succeeds(succeeds), m_session(session) {}
    DWORD GetCurrentProcessId() override { return 4321; }
    BOOL ProcessIdToSessionId(DWORD, DWORD* session) override {
        if (!m_succeeds) {
            return FALSE;
        }
        *session = m_session;
        return TRUE;
    }

private:
    bool m_succeeds;
    DWORD m_session;
};

std::shared_ptr<Brevant::Message> message(const std::wstring& name) {
    // Every message comes from "tester" with an empty JSON body.
    return Brevant::Message::create(name, L"tester", L"{}");
}

// The client over the recording table (see RecordingBus.h for why a recording table).
class StanlowClientTest : public ::testing::Test {
protected:
    void SetUp() override { RecordingBus::reset(); }
    void TearDown() override { RecordingBus::reset(); }

    static std::unique_ptr<Brevant::StanlowClient>
    makeClient(std::shared_ptr<Brevant::ProcessAPI> api = nullptr) {
        auto shim = std::make_shared<Brevant::StanlowShimImpl>(RecordingBus::handle(), RecordingBus::table());
        if (api == nullptr) {
            // By default the process is in session 0 and the lookup succeeds.
            api = std::make_shared<SessionProcessAPI>(true, 0);
        }
        return std::make_unique<Brevant::StanlowClient>(shim, api);
    }

    // Answers a request through the reply callback before the request entry returns.
    static void answerRequestsWith(uint32_t status, bool withReply) {
        // The reply callback is called before the request entry returns, so the client sees the
        // answer while its request is still running. Without a reply, the header and all strings
        // are null and only the status is passed.
        RecordingBus::state().onRequest = [status, withReply](const RecordingBus::Request& request) {
            Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
            header.setFlag(Brevant::kReplyFlag);
            request.callback(request.context, request.key, withReply ? &header : nullptr,
                             withReply ? L"Test.Reply" : nullptr, withReply ? L"answerer" : nullptr,
                             withReply ? L"{\"ok\":true}" : nullptr, status);
            // The request entry itself always succeeds; the outcome travels only in the status
            // passed to the callback.
            return 0u;
        };
    }
};

TEST_F(StanlowClientTest, SubscriptionsLiveUnderTheirAliasUntilItIsUnsubscribed) {
    auto client = makeClient();
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    ASSERT_EQ(client->subscribe(L"Test.One", L"group", handler), 0u);
    // All three "group" subscriptions get ids 1 to 3 in call order; "Test.Own" has no alias and
    // gets id 4.
    ASSERT_EQ(client->subscribe(L"Test.Two", L"group", handler), 0u);
    ASSERT_EQ(client->subscribeFilter(L"Test\\..*", L"group", handler), 0u);
    ASSERT_EQ(client->subscribe(L"Test.Own", handler), 0u);
    ASSERT_EQ(RecordingBus::state().subscribes.size(), 4u);
    // The bus is always handed the shim's message thunk, never the client's own function; index 2,
    // the expression, is the one with the filter set.
    EXPECT_EQ(RecordingBus::state().subscribes[0].callback, Brevant::StanlowShimImpl::messageThunk());
    EXPECT_TRUE(RecordingBus::state().subscribes[2].filter);

    EXPECT_EQ(client->unsubscribe(L"group"), 0u);
    EXPECT_EQ(RecordingBus::state().unsubscribes, (std::vector<int32_t>{1, 2, 3}));
    // A subscription made without an alias is ended by its message name.
    EXPECT_EQ(client->unsubscribe(L"Test.Own"), 0u);
    EXPECT_EQ(RecordingBus::state().unsubscribes, (std::vector<int32_t>{1, 2, 3, 4}));

    Testing::LogCapture capture;
    // A second unsubscribe of the same alias returns 0, only logs a warning and makes no bus call.
    EXPECT_EQ(client->unsubscribe(L"group"), 0u);
    EXPECT_TRUE(clientLogged(capture, ETWLogging::Warning, L"Subscription not found. Alias: group."));
    EXPECT_EQ(RecordingBus::state().unsubscribes.size(), 4u);
}

TEST_F(StanlowClientTest, RefusedSubscriptionKeepsNoRecord) {
    auto client = makeClient();
    // An id of 0 makes the recording bus refuse both kinds of subscription.
    RecordingBus::state().nextId = 0;
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    Testing::LogCapture capture;
    EXPECT_EQ(client->subscribe(L"Test.Name", L"alias", handler), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client->subscribeFilter(L"Test.*", L"alias", handler), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(clientLogged(capture, ETWLogging::Error,
                             L"Failed to subscribe. Alias: alias Message name: Test.Name"));
    EXPECT_TRUE(clientLogged(capture, ETWLogging::Error,
                             L"Failed to subscribeFilter. Alias: alias Message nameRegex: Test.*"));
    // The alias stays, empty: unsubscribing it finds it and calls the bus for nothing.
    EXPECT_EQ(client->unsubscribe(L"alias"), 0u);
    EXPECT_TRUE(RecordingBus::state().unsubscribes.empty());
    EXPECT_FALSE(capture.contains(L"Subscription not found"));
}

TEST_F(StanlowClientTest, PatternThatDoesNotCompileNeverReachesTheBus) {
    auto client = makeClient();
    Testing::LogCapture capture;
    // "(" fails to compile, so the call returns INVALID_PARAMETER without ever reaching the bus.
    EXPECT_EQ(client->subscribeFilter(L"(", [](std::shared_ptr<Brevant::Message>) { return 0u; }),
              MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(RecordingBus::state().subscribes.empty());
    std::string engineText;
    try {
        // Compiling the same pattern here captures the engine's own message, so the expected log
        // line does not depend on its exact wording.
        Brevant::WideRegex regex(L"(");
    } catch (const Brevant::WideRegex::Error& e) {
        engineText = e.what();
    }
    ASSERT_FALSE(engineText.empty());
    EXPECT_TRUE(clientLogged(capture, ETWLogging::Error,
                             L"subscribeFilter failed. Regex error with regex \"(\" [caught: " +
                                 Platform::fromUtf8(engineText) + L"]"));
}

TEST_F(StanlowClientTest, ReplyIsPublishedToItsRequesterThenAsAPlainCopy) {
    struct Case {
        const char* name;
        std::vector<uint32_t> flagBits;
        std::vector<uint32_t> results;
        MODULE_STATUS expected;
        size_t publishes;
        const wchar_t* logText;
    };
    // Only a reply with neither the forwarded nor the copy flag is published twice. If the first
    // publish fails, that status is returned and no copy follows; a failed copy is only logged,
    // and the call still returns 0.
    const Case cases[] = {
        {"plain message", {}, {}, 0, 1, nullptr},
        {"reply", {Brevant::kReplyFlag}, {}, 0, 2, nullptr},
        {"forwarded reply", {Brevant::kReplyFlag, Brevant::kForwardedFlag}, {}, 0, 1, nullptr},
        {"copied reply", {Brevant::kReplyFlag, Brevant::kNonReplyCopyFlag}, {}, 0, 1, nullptr},
        {"reply refused",
         {Brevant::kReplyFlag},
         {MODULE_STATUS_NO_SUBSCRIBERS},
         MODULE_STATUS_NO_SUBSCRIBERS,
         1,
         L"Failed to publish message. Error code 2147483662."},
        {"copy refused",
         {Brevant::kReplyFlag},
         {0, MODULE_STATUS_UNSUCCESSFUL},
         0,
         2,
         L"Failed to publish non-reply copy of the message. Error code 2147483650."},
    };
    // One client serves every case; the reset at 633 clears the records between cases but leaves
    // the client alive.
    auto client = makeClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBus::reset();
        // Publish answers are taken in call order: the "copy refused" case passes its first
        // publish and fails its second.
        RecordingBus::state().publishResults = c.results;
        auto reply = message(L"Test.Reply");
        for (const uint32_t bit : c.flagBits) {
            reply->getHeader()->setFlag(bit);
        }
        // A non-zero request time makes the copy's zeroing visible.
        reply->getHeader()->requestTime = 1234500;
        Testing::LogCapture capture;
        EXPECT_EQ(client->publish(reply), c.expected);
        const std::vector<RecordingBus::Publish>& seen = RecordingBus::state().publishes;
        ASSERT_EQ(seen.size(), c.publishes);
        if (c.publishes == 2) {
            EXPECT_TRUE(seen[0].header.testFlag(Brevant::kReplyFlag));
            // The first publish carries the reply flag with the copy flag added and keeps the
            // request time; the second clears the reply flag and zeroes the time, under the same
            // name.
            EXPECT_TRUE(seen[0].header.testFlag(Brevant::kNonReplyCopyFlag));
            EXPECT_EQ(uint64_t{seen[0].header.requestTime}, 1234500u);
            EXPECT_FALSE(seen[1].header.testFlag(Brevant::kReplyFlag));
            EXPECT_TRUE(seen[1].header.testFlag(Brevant::kNonReplyCopyFlag));
            EXPECT_EQ(uint64_t{seen[1].header.requestTime}, 0u);
            EXPECT_EQ(seen[1].messageName, L"Test.Reply");
        } else {
            // A single publish goes out with the message's flags unchanged.
            EXPECT_EQ(uint32_t{seen[0].header.flags}, uint32_t{reply->getHeader()->flags});
        }
        if (c.logText != nullptr) {
            EXPECT_TRUE(capture.contains(c.logText));
        }
    }
    EXPECT_EQ(client->publish(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->publishAsActiveSession(message(L"Test.Active")), 0u);
    // The active-session form sets the flag the recording bus stores for each publish.
    EXPECT_TRUE(RecordingBus::state().publishes.back().activeSession);
}

TEST_F(StanlowClientTest, RequestOutcomesReachTheReplyAndTheCallback) {
    struct Case {
        const char* name;
        uint32_t busStatus;
        bool withReply;
        uint32_t expected;
    };
    // Bus status 0 with a reply gives Arrived; a time-out gives TimedOut; any other failure gives
    // Invalid. Only Arrived carries a message.
    const Case cases[] = {
        {"answered", 0, true, Brevant::ReplyStatus::Arrived},
        {"timed out in the bus", MODULE_STATUS_TIMEOUT, false, Brevant::ReplyStatus::TimedOut},
        {"failed in the bus", MODULE_STATUS_UNSUCCESSFUL, false, Brevant::ReplyStatus::Invalid},
    };
    auto client = makeClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerRequestsWith(c.busStatus, c.withReply);
        std::shared_ptr<Brevant::Reply> reply;
        ASSERT_EQ(client->request(message(L"Test.Request"), reply, Brevant::StanlowTimeout(5000)), 0u);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->getStatus(), c.expected);
        EXPECT_EQ(reply->getMessage() != nullptr, c.expected == Brevant::ReplyStatus::Arrived);

        int calls = 0;
        uint32_t callbackStatus = Brevant::ReplyStatus::Pending;
        ASSERT_EQ(client->requestAsActiveSession(
                      message(L"Test.Request"),
                      [&](std::shared_ptr<Brevant::Reply> delivered) {
                          ++calls;
                          callbackStatus = delivered->status();
                      },
                      Brevant::StanlowTimeout(5000)),
                  0u);
        // Exactly one call by now, because the recording bus answered inside the request entry.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(callbackStatus, c.expected);
        EXPECT_TRUE(RecordingBus::state().requests.back().activeSession);
    }
    // Keys count from 0, one per request.
    const std::vector<RecordingBus::Request>& requests = RecordingBus::state().requests;
    // The client is made once, before the loop, so keys run 0 to 5 over the three cases' six
    // requests.
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].key, i);
    }
}

TEST_F(StanlowClientTest, FailedRequestLeavesNothingPending) {
    auto client = makeClient();
    // The bus refuses every request.
    RecordingBus::state().onRequest = [](const RecordingBus::Request&) {
        return MODULE_STATUS_NO_SUBSCRIBERS;
    };
    Testing::LogCapture capture;
    std::shared_ptr<Brevant::Reply> reply;
    EXPECT_EQ(client->request(message(L"Test.Request"), reply, Brevant::StanlowTimeout(10)),
              MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(reply, nullptr);
    int calls = 0;
    EXPECT_EQ(client->request(
                  message(L"Test.Request"), [&](std::shared_ptr<Brevant::Reply>) { ++calls; },
                  Brevant::StanlowTimeout(10)),
              MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_TRUE(clientLogged(capture, ETWLogging::Error, L"Failed to make request. Error code 2147483662."));
    // A null message is refused before reaching the bus, which is why only two requests are
    // recorded.
    EXPECT_EQ(client->request(nullptr, reply, Brevant::StanlowTimeout(10)), MODULE_STATUS_INVALID_PARAMETER);

    // A late answer for either key finds nothing.
    ASSERT_EQ(RecordingBus::state().requests.size(), 2u);
    for (const RecordingBus::Request& request : RecordingBus::state().requests) {
        // Answering either refused key afterwards returns NOT_FOUND and logs a warning, so nothing
        // was left waiting under it.
        EXPECT_EQ(request.callback(request.context, request.key, nullptr, nullptr, nullptr, nullptr,
                                   MODULE_STATUS_TIMEOUT),
                  MODULE_STATUS_NOT_FOUND);
    }
    EXPECT_TRUE(clientLogged(capture, ETWLogging::Warning, L"Reply index not found. Returning"));
    EXPECT_EQ(calls, 0);
}

TEST_F(StanlowClientTest, DestroyedClientEndsItsSubscriptionsAndFailsItsPendingReplies) {
    auto client = makeClient();
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    ASSERT_EQ(client->subscribe(L"Test.A", L"one", handler), 0u);
    ASSERT_EQ(client->subscribeFilter(L"Test\\.B.*", L"two", handler), 0u);
    std::shared_ptr<Brevant::Reply> reply;
    // Long limits, so neither request can time out before the client is destroyed.
    ASSERT_EQ(client->request(message(L"Test.Request"), reply, Brevant::StanlowTimeout(60000)), 0u);
    int calls = 0;
    ASSERT_EQ(client->request(
                  message(L"Test.Request"), [&](std::shared_ptr<Brevant::Reply>) { ++calls; },
                  Brevant::StanlowTimeout(60000)),
              0u);

    client.reset();
    std::vector<int32_t> ended = RecordingBus::state().unsubscribes;
    // Sorted because the order in which a destroyed client ends its subscriptions is not fixed.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<int32_t>{1, 2}));
    // The client's own release, then its shim's.
    EXPECT_EQ(RecordingBus::state().replyCallbackReleases.size(), 2u);
    // The blocking request's pending reply ends as Invalid, while the callback of the other
    // request is never run.
    EXPECT_EQ(reply->getStatus(), Brevant::ReplyStatus::Invalid);
    EXPECT_EQ(calls, 0);
}

// The bus's unsubscribe returns only once the subscription's calls in flight have returned. This
// shim holds the next unsubscribe as such a call would, until the test, playing that call, ends it;
// a hold that runs out means the remover waited for a call that was waiting for the remover.
class InFlightCallShim : public Brevant::StanlowShimImpl {
public:
    // Built over the same recording table, so every unsubscribe still ends up recorded.
    InFlightCallShim() : StanlowShimImpl(RecordingBus::handle(), RecordingBus::table()) {}

    MODULE_STATUS unsubscribe(int32_t subscriptionId) override {
        // exchange clears the flag, so only one unsubscribe is held; any later one passes straight
        // through.
        if (holdNextUnsubscribe.exchange(false)) {
            held.add();
            std::unique_lock lock(m_mutex);
            // The wait is capped at 5 s, so a remover that deadlocks still finishes; heldTooLong
            // records that it happened.
            if (!m_callEnded.wait_for(lock, std::chrono::seconds(5), [this] { return m_ended; })) {
                heldTooLong = true;
            }
        }
        return StanlowShimImpl::unsubscribe(subscriptionId);
    }
    // m_ended is never reset, so each shim ends one hold at most; each case therefore makes its
    // own shim.
    void endCall() {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_callEnded.notify_all();
    }

    std::atomic<bool> holdNextUnsubscribe{false};
    Testing::Counter held;
    std::atomic<bool> heldTooLong{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_callEnded;
    bool m_ended = false;
};

// What a message function does with its client while its call is held in flight.
struct InFlightCall {
    const char* name;
    // Runs on the test thread while the remover is held, and must return 0.
    std::function<MODULE_STATUS(Brevant::StanlowClient&)> inFlight;
};

// The calls in flight that make a subscription of their own.
std::vector<InFlightCall> subscribingCalls() {
    // One static handler shared by both cases.
    static const Brevant::MessageFunction handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    return {
        {"subscribes", [](Brevant::StanlowClient& c) { return c.subscribe(L"Test.New", L"new", handler); }},
        {"subscribes an expression",
         [](Brevant::StanlowClient& c) { return c.subscribeFilter(L"Test\\.New.*", L"new", handler); }},
    };
}

// A message function may use its client while another thread removes its subscription and waits for
// its call: the client's lock is not held across that wait.
TEST_F(StanlowClientTest, CallInFlightMayUseTheClientWhileItsSubscriptionIsRemoved) {
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    std::vector<InFlightCall> cases = subscribingCalls();
    cases.push_back(
        {"unsubscribes its own alias", [](Brevant::StanlowClient& c) { return c.unsubscribe(L"busy"); }});
    cases.push_back(
        {"unsubscribes another alias", [](Brevant::StanlowClient& c) { return c.unsubscribe(L"other"); }});
    for (const InFlightCall& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBus::reset();
        auto shim = std::make_shared<InFlightCallShim>();
        Brevant::StanlowClient client(shim, std::make_shared<SessionProcessAPI>(true, 0));
        ASSERT_EQ(client.subscribe(L"Test.Busy", L"busy", handler), 0u);
        ASSERT_EQ(client.subscribe(L"Test.Other", L"other", handler), 0u);
        shim->holdNextUnsubscribe = true;
        // The remover is held inside the bus unsubscribe. If the client kept its lock across that
        // call, inFlight would block until the 5 s cap and heldTooLong would turn true.
        std::thread remover([&] { EXPECT_EQ(client.unsubscribe(L"busy"), 0u); });
        ASSERT_TRUE(shim->held.waitFor(1));
        // Unsubscribing "busy" while it is being removed still returns 0, since an alias that is
        // not found only logs a warning.
        EXPECT_EQ(c.inFlight(client), 0u);
        shim->endCall();
        remover.join();
        EXPECT_FALSE(shim->heldTooLong.load());
    }
}

// A message function that subscribes while another thread destroys its client and waits for its
// call: the subscription it made ends with the client too, so the bus never calls a function the
// client took along when it went.
TEST_F(StanlowClientTest, SubscriptionMadeByACallInFlightEndsWithTheDestroyedClient) {
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    for (const InFlightCall& c : subscribingCalls()) {
        SCOPED_TRACE(c.name);
        RecordingBus::reset();
        auto shim = std::make_shared<InFlightCallShim>();
        auto client =
            std::make_unique<Brevant::StanlowClient>(shim, std::make_shared<SessionProcessAPI>(true, 0));
        ASSERT_EQ(client->subscribe(L"Test.Busy", L"busy", handler), 0u);
        // A reference that stays usable while the destroyer thread is held inside the client's
        // destructor.
        Brevant::StanlowClient& going = *client;
        shim->holdNextUnsubscribe = true;
        std::thread destroyer([&] { client.reset(); });
        ASSERT_TRUE(shim->held.waitFor(1));
        EXPECT_EQ(c.inFlight(going), 0u);
        shim->endCall();
        destroyer.join();
        EXPECT_FALSE(shim->heldTooLong.load());
        // The call made during destruction did reach the bus as id 2; both ids must be ended once
        // the destructor returns.
        ASSERT_EQ(RecordingBus::state().subscribes.size(), 2u);
        std::vector<int32_t> ended = RecordingBus::state().unsubscribes;
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(ended, (std::vector<int32_t>{1, 2}))
            << "the subscription the call made was left at the bus";
    }
}

TEST_F(StanlowClientTest, SessionSubscriptionsDropMessagesForOtherSessions) {
    struct Case {
        const char* name;
        bool sessionKnown;
        DWORD ownSession;
        bool shortHeader;
        uint32_t messageSession;
        bool delivered;
    };
    // A message is dropped only when the client knows its own non-zero session and the header has
    // a session block naming a different non-zero session.
    const Case cases[] = {
        {"other session", true, 2, false, 3, false},       {"any session", true, 2, false, 0, true},
        {"own session", true, 2, false, 2, true},          {"no session block", true, 2, true, 3, true},
        {"own session unknown", false, 2, false, 3, true}, {"process in session 0", true, 0, false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBus::reset();
        Testing::LogCapture capture;
        auto client = makeClient(std::make_shared<SessionProcessAPI>(c.sessionKnown, c.ownSession));
        // A failed lookup leaves the client in session 0, which turns filtering off.
        EXPECT_EQ(client->sessionId(), c.sessionKnown ? c.ownSession : 0u);
        if (!c.sessionKnown) {
            EXPECT_TRUE(clientLogged(capture, ETWLogging::Error,
                                     L"Failed to get the session id for process 4321 - defaulting to 0"));
        } else {
            EXPECT_TRUE(
                clientLogged(capture, ETWLogging::Normal,
                             L"Found session id " + std::to_wstring(c.ownSession) + L" for process 4321"));
        }
        int byName = 0;
        int byFilter = 0;
        ASSERT_EQ(client->subscribeSession(L"Test.Session",
                                           [&](std::shared_ptr<Brevant::Message>) {
                                               ++byName;
                                               return 0u;
                                           }),
                  0u);
        ASSERT_EQ(client->subscribeFilterSession(L"Test\\.Sess.*",
                                                 [&](std::shared_ptr<Brevant::Message>) {
                                                     ++byFilter;
                                                     return 0u;
                                                 }),
                  0u);
        // The bus delivers through the callback it was given, with the message's header bytes.
        Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
        header.sessionId = c.messageSession;
        if (c.shortHeader) {
            // Marking the header as having no extension leaves no session block, so session 3 is
            // never read.
            header.extensionType = Brevant::kNoExtensionType;
        }
        for (const RecordingBus::Subscribe& subscription : RecordingBus::state().subscribes) {
            // Each recorded subscription is driven with its own context; "Test.Session" also
            // matches the expression, so both handlers are asked.
            EXPECT_EQ(subscription.callback(subscription.context, &header, L"Test.Session", L"p", L"{}"), 0u);
        }
        EXPECT_EQ(byName, c.delivered ? 1 : 0);
        EXPECT_EQ(byFilter, c.delivered ? 1 : 0);
    }
}

TEST_F(StanlowClientTest, DirectMessageReachesNameThenFilterSubscribersOfTheWholeName) {
    auto client = makeClient();
    std::vector<std::wstring> calls;
    auto recorder = [&calls](const std::wstring& tag) {
        return [&calls, tag](std::shared_ptr<Brevant::Message>) {
            calls.push_back(tag);
            // Handlers return 5, yet the delivery still returns 0, so handler results are not
            // passed back.
            return 5u;
        };
    };
    ASSERT_EQ(client->subscribeFilter(L"Test\\.Dir.*", L"alias", recorder(L"filter")), 0u);
    ASSERT_EQ(client->subscribe(L"Test.Direct", L"alias", recorder(L"name")), 0u);
    // Name matching is case-sensitive, and an expression must match the whole name: "test.direct"
    // and the bare "Test" pattern are never called.
    ASSERT_EQ(client->subscribe(L"test.direct", L"other", recorder(L"other case")), 0u);
    ASSERT_EQ(client->subscribeFilter(L"Test", L"prefix", recorder(L"prefix only")), 0u);
    ASSERT_EQ(client->subscribe(L"Test.Direct", L"second", recorder(L"second alias")), 0u);

    EXPECT_EQ(client->deliverDirectMessage(message(L"Test.Direct")), 0u);
    std::vector<std::wstring> sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::wstring>{L"filter", L"name", L"second alias"}));
    // Within one alias the name subscriptions come first.
    const auto name = std::find(calls.begin(), calls.end(), L"name");
    const auto filter = std::find(calls.begin(), calls.end(), L"filter");
    // Within "alias", the name subscription runs before the expression even though the expression
    // was subscribed first.
    EXPECT_LT(name, filter);
    // Direct delivery never goes through the bus.
    EXPECT_TRUE(RecordingBus::state().publishes.empty());
    EXPECT_EQ(client->deliverDirectMessage(nullptr), MODULE_STATUS_INVALID_PARAMETER);
}

// A refused request's callback is dropped once the client has let go of its reply lock: what the
// callback held may use the client as it goes (here a destructor that makes a request of its own).
TEST_F(StanlowClientTest, RefusedRequestDropsItsCallbackOutsideTheClientsLock) {
    // Every request is refused, so the client drops the callback at once.
    RecordingBus::state().onRequest = [](const RecordingBus::Request&) {
        return MODULE_STATUS_NO_SUBSCRIBERS;
    };
    // Shared with the worker and left alive should it lock itself up, so it never touches freed memory.
    struct Shared {
        std::unique_ptr<Brevant::StanlowClient> client;
        uint32_t first = 0;
        uint32_t fromDestructor = 0;
        Testing::Counter done;
    };
    // Owned through a shared_ptr that the worker also holds, so a detached worker never uses freed
    // memory.
    auto shared = std::make_shared<Shared>();
    shared->client = makeClient();
    struct Farewell {
        Shared* shared;
        // Runs when the refused request's callback is destroyed, and makes a second request on the
        // same client; if the reply lock were still held there, the worker would never finish.
        ~Farewell() {
            std::shared_ptr<Brevant::Reply> reply;
            shared->fromDestructor =
                shared->client->request(message(L"Test.Farewell"), reply, Brevant::StanlowTimeout(10));
        }
    };
    std::thread worker([shared] {
        auto farewell = std::make_shared<Farewell>(shared.get());
        const uint32_t status = shared->client->request(
            message(L"Test.Request"), [farewell = std::move(farewell)](std::shared_ptr<Brevant::Reply>) {},
            Brevant::StanlowTimeout(10));
        shared->first = status;
        shared->done.add();
    });
    // A worker that never finishes is detached, and the test fails instead of hanging.
    if (!shared->done.waitFor(1)) {
        worker.detach();
        FAIL() << "the client locked itself up";
    }
    worker.join();
    EXPECT_EQ(shared->first, MODULE_STATUS_NO_SUBSCRIBERS);
    // The second request, made from the destructor, is refused in the same way, showing it got
    // past the lock.
    EXPECT_EQ(shared->fromDestructor, MODULE_STATUS_NO_SUBSCRIBERS);
}

// A direct message's handlers run with the client's subscription mutex held. A handler that changes the
// same client's subscriptions, or hands it another direct message, is refused rather than left waiting
// for that mutex for ever; publishing from inside works.
TEST_F(StanlowClientTest, DirectMessageHandlerCannotLockUpItsOwnClient) {
    using Client = Brevant::StanlowClient;
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    struct Case {
        const char* name;
        std::function<uint32_t(Client&)> inside;
        uint32_t expected;
    };
    const Case cases[] = {
        {"subscribe", [&](Client& c) { return c.subscribe(L"Test.Other", handler); },
         MODULE_STATUS_INVALID_STATE},
        {"subscribeFilter", [&](Client& c) { return c.subscribeFilter(L"Test\\.O.*", handler); },
         MODULE_STATUS_INVALID_STATE},
        {"unsubscribe", [](Client& c) { return c.unsubscribe(L"Test.Direct"); }, MODULE_STATUS_INVALID_STATE},
        {"deliverDirectMessage", [](Client& c) { return c.deliverDirectMessage(message(L"Test.Direct")); },
         MODULE_STATUS_INVALID_STATE},
        {"publish", [](Client& c) { return c.publish(message(L"Test.Published")); }, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBus::reset();
        // Shared with the worker and left alive should it lock itself up.
        struct Shared {
            std::unique_ptr<Client> client;
            // Both results start at a value none of the cases expect, so a handler that never ran
            // is visible.
            uint32_t inside = 0xFFFFFFFF;
            uint32_t delivered = 0xFFFFFFFF;
            Testing::Counter done;
        };
        auto shared = std::make_shared<Shared>();
        shared->client = makeClient();
        // A raw pointer, because capturing the shared_ptr would let the client's own subscription
        // keep Shared, and through it the client, alive.
        Shared* raw = shared.get();
        ASSERT_EQ(shared->client->subscribe(L"Test.Direct",
                                            [raw, inside = c.inside](std::shared_ptr<Brevant::Message>) {
                                                raw->inside = inside(*raw->client);
                                                return 0u;
                                            }),
                  0u);
        Testing::LogCapture capture;
        std::thread worker([shared] {
            shared->delivered = shared->client->deliverDirectMessage(message(L"Test.Direct"));
            shared->done.add();
        });
        if (!shared->done.waitFor(1)) {
            worker.detach();
            FAIL() << "the handler locked up its client";
        }
        worker.join();
        // The delivery itself succeeds even when the call made from inside it is refused.
        EXPECT_EQ(shared->delivered, 0u);
        EXPECT_EQ(shared->inside, c.expected);
        // The refusal is logged exactly when the inner call was refused; publish logs nothing.
        EXPECT_EQ(clientLogged(capture, ETWLogging::Error,
                               L"Call refused: made from inside a direct message of the same client."),
                  c.expected != 0u);
        // Outside the delivery the same calls work again.
        EXPECT_EQ(shared->client->unsubscribe(L"Test.Direct"), 0u);
    }
}

} // namespace
