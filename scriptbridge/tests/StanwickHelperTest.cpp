// The script bridge's engine with a script thread (a single-threaded
// apartment that pumps), the process's real interface table and, unless a
// test says otherwise, the real bus running in this process: the process's
// own subscribers get messages without the service, and a request nobody
// serves fails at once. After every test the engine is destroyed on the
// script thread, and each script function must be back at its one
// reference and must never have been touched from another thread.
#include "scriptbridge/StanwickHelper.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/StanlowClient.h"
#include "busclient/StanlowLib.h"
#include "scriptbridge/StanwickHookImpl.h"
#include "testing/LogCapture.h"
#include "testing/ScriptHost.h"
#include "testing/SessionProcess.h"
#include "testing/TestSupport.h"
#include "win32/Messages.h"

namespace {

using QvStanwickHookImpl::BusClientFactory;
using QvStanwickHookImpl::CQvStanwickHelper;
using QvStanwickHookImpl::CQvStanwickHookImpl;
using QvStanwickHookImpl::Msg_Arguments;
using Testing::ScriptFunction;
using Testing::ScriptThread;

const std::wstring kDone = LR"({"status":"success","statuscode":"0"})";
const std::wstring kFailed = LR"({"status":"error","statuscode":"2147483650"})";

// A call as the hook packs it; made on the script thread.
std::shared_ptr<Msg_Arguments> makeCall(int32_t type, const std::wstring& name, IDispatch* success,
                                        IDispatch* error, IDispatch* onMessage = nullptr,
                                        const std::wstring& input = L"", const std::wstring& timeout = L"") {
    auto call = std::make_shared<Msg_Arguments>();
    call->name = name;
    call->methodType = type;
    call->callbacks[L"success"] = success;
    call->callbacks[L"error"] = error;
    if (type == QvStanwickHookImpl::kMethodSubscribe || type == QvStanwickHookImpl::kMethodSubscribeSession) {
        call->callbacks[L"onmsg"] = onMessage;
    }
    if (type == QvStanwickHookImpl::kMethodPublish || type == QvStanwickHookImpl::kMethodRequest) {
        call->values[L"INPUT"] = input;
    }
    if (type == QvStanwickHookImpl::kMethodRequest) {
        call->values[L"TIMEOUT"] = timeout;
    }
    return call;
}

std::vector<std::wstring> textsOf(ScriptFunction* function) {
    std::vector<std::wstring> texts;
    for (const ScriptFunction::Call& call : function->calls()) {
        texts.push_back(call.text);
    }
    return texts;
}

// The real bus client, refusing subscriptions while told to and noting the
// time-outs its requests get and the order of its publications: the real bus
// cannot refuse a subscription on demand, nor show the time-out it was handed
// or the order of calls (it delivers on several threads).
class ScriptedBus final : public Brevant::StanlowClient {
public:
    MODULE_STATUS subscribe(const std::wstring& name, const std::wstring& alias,
                            Brevant::MessageFunction function) override {
        if (refuse) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return StanlowClient::subscribe(name, alias, std::move(function));
    }
    MODULE_STATUS request(const std::shared_ptr<Brevant::Message>& message,
                          std::shared_ptr<Brevant::Reply>& reply,
                          const Brevant::StanlowTimeout& timeout) override {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            timeouts.push_back(timeout.count());
        }
        return StanlowClient::request(message, reply, timeout);
    }
    MODULE_STATUS publish(const std::shared_ptr<Brevant::Message>& message) override {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            published.push_back(message->getUserData());
        }
        return StanlowClient::publish(message);
    }
    using StanlowClient::request;
    using StanlowClient::subscribe;

    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::vector<uint64_t> timeouts;      // under mutex
    std::vector<std::wstring> published; // under mutex
};

// The real bus client in a session of the test's choosing, keeping the
// functions its subscriptions were given (the session filter's included) so
// that a test can deliver through them as the bus does: the session of the
// test process cannot be chosen, and the bus in this process stamps every
// message with that one session.
class SessionBus final : public Brevant::StanlowClient {
public:
    explicit SessionBus(DWORD session)
        : StanlowClient(std::make_shared<Brevant::StanlowLib>(),
                        std::make_shared<Testing::SessionProcess>(session)) {}
    MODULE_STATUS subscribe(const std::wstring& name, const std::wstring& alias,
                            Brevant::MessageFunction function) override {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            functions.push_back(function);
        }
        return StanlowClient::subscribe(name, alias, std::move(function));
    }
    using StanlowClient::subscribe;

    // Each subscription's function in subscription order, with a message
    // stamped for `session`.
    void deliver(const std::wstring& name, const std::wstring& data, DWORD session) {
        std::vector<Brevant::MessageFunction> all;
        {
            const std::lock_guard<std::mutex> guard(mutex);
            all = functions;
        }
        for (const Brevant::MessageFunction& function : all) {
            std::shared_ptr<Brevant::Message> message = Brevant::Message::create(name, L"peer", data);
            message->getHeader()->sessionId = session;
            function(std::move(message));
        }
    }

    std::mutex mutex;
    std::vector<Brevant::MessageFunction> functions; // under mutex
};

// An engine whose worker cannot start while `failing` is set: thread
// creation cannot be made to fail on demand.
class FailingThreads final : public CQvStanwickHelper {
public:
    using CQvStanwickHelper::CQvStanwickHelper;
    ~FailingThreads() override { ShutDown(true); } // the worker calls this class's members
    HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                        LPVOID argument, DWORD flags, LPDWORD threadId) override {
        if (failing) {
            return nullptr;
        }
        return CQvStanwickHelper::CreateThread(attributes, stackSize, start, argument, flags, threadId);
    }
    std::atomic<bool> failing{true};
};

// An engine whose worker is held at its start until the stop's wake-up:
// the order in which a fresh worker meets a stop cannot be chosen otherwise.
class LateWorker final : public CQvStanwickHelper {
public:
    using CQvStanwickHelper::CQvStanwickHelper;
    ~LateWorker() override {
        ShutDown(true); // the worker calls this class's members
        CloseHandle(m_gate);
    }
    HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                        LPVOID argument, DWORD flags, LPDWORD threadId) override {
        m_start = start;
        m_argument = argument;
        return CQvStanwickHelper::CreateThread(attributes, stackSize, &LateWorker::held, this, flags,
                                               threadId);
    }
    BOOL SetEvent(HANDLE event) override {
        const BOOL set = CQvStanwickHelper::SetEvent(event);
        if (++m_signals == 2) { // the first came with the queued call, this one is the stop's
            ::SetEvent(m_gate);
        }
        return set;
    }

private:
    static DWORD WINAPI held(LPVOID raw) {
        auto* self = static_cast<LateWorker*>(raw);
        WaitForSingleObject(self->m_gate, INFINITE);
        return self->m_start(self->m_argument);
    }

    HANDLE m_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LPTHREAD_START_ROUTINE m_start = nullptr;
    LPVOID m_argument = nullptr;
    std::atomic<int> m_signals{0};
};

BusClientFactory noBus() {
    return [] { return std::shared_ptr<Brevant::Stanlow>(); };
}

class StanwickHelperTest : public ::testing::Test {
protected:
    void TearDown() override {
        script.run([&] {
            hook.reset();
            if (engine) {
                engine->ShutDown(true); // as its owner does before it goes
            }
            engine.reset();
        });
        script.run([&] {
            for (ScriptFunction* function : functions) {
                EXPECT_EQ(function->refs(), 1u);
                EXPECT_FALSE(function->wrongThread());
                for (const ScriptFunction::Call& call : function->calls()) {
                    EXPECT_EQ(call.threadId, script.threadId());
                }
                function->Release();
            }
        });
    }

    // A script function of the script thread.
    ScriptFunction* function() {
        ScriptFunction* made = script.run([] { return new ScriptFunction; });
        functions.push_back(made);
        return made;
    }
    void makeHook(BusClientFactory factory = nullptr) {
        script.run([&] { hook = std::make_unique<CQvStanwickHookImpl>(factory); });
    }
    // Submits on the script thread, where the hook's methods run.
    template <class... Args> uint32_t submit(Args... args) {
        return script.run([&] { return hook->ProcessRequestFromJS(makeCall(args...)); });
    }

    ScriptThread script;
    std::vector<ScriptFunction*> functions;
    std::unique_ptr<CQvStanwickHookImpl> hook;
    std::unique_ptr<CQvStanwickHelper> engine;
};

TEST_F(StanwickHelperTest, PublishesReachTheBusInOrderAndTheirSuccessCallbacksComeInOrder) {
    Brevant::StanlowClient subscriber;
    std::mutex mutex;
    std::vector<std::wstring> seen;
    Testing::Counter received;
    ASSERT_EQ(subscriber.subscribe(L"Test.Hook.Publish",
                                   [&](std::shared_ptr<Brevant::Message> message) {
                                       {
                                           const std::lock_guard<std::mutex> guard(mutex);
                                           seen.push_back(message->getPublisher() + L":" +
                                                          message->getUserData());
                                       }
                                       received.add();
                                       return 0u;
                                   }),
              0u);
    auto bus = std::make_shared<ScriptedBus>();
    makeHook([bus] { return bus; });
    ScriptFunction* error = function();
    std::vector<ScriptFunction*> successes{function(), function(), function()};
    std::vector<int> order; // script thread
    for (int i = 0; i < 3; ++i) {
        script.run([&, i] { successes[i]->onCall([&order, i] { order.push_back(i); }); });
        EXPECT_EQ(submit(QvStanwickHookImpl::kMethodPublish, std::wstring(L"Test.Hook.Publish"), successes[i],
                         error, nullptr, std::to_wstring(i)),
                  0u);
    }
    ASSERT_TRUE(received.waitFor(3));
    ASSERT_TRUE(successes[2]->waitForCalls(1));
    {
        const std::lock_guard<std::mutex> guard(bus->mutex);
        EXPECT_EQ(bus->published, (std::vector<std::wstring>{L"0", L"1", L"2"}));
    }
    {
        const std::lock_guard<std::mutex> guard(mutex);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::wstring>{L"ORRIMEL:0", L"ORRIMEL:1", L"ORRIMEL:2"}));
    }
    EXPECT_EQ(script.run([&] { return order; }), (std::vector<int>{0, 1, 2}));
    for (ScriptFunction* success : successes) {
        EXPECT_EQ(textsOf(success), std::vector<std::wstring>{kDone});
    }
    EXPECT_TRUE(error->calls().empty());
    EXPECT_EQ(subscriber.unsubscribe(L"Test.Hook.Publish"), 0u);
}

TEST_F(StanwickHelperTest, SubscriptionDeliversMessagesWithItsIdUntilUnsubscribed) {
    Brevant::StanlowClient other;
    makeHook();
    ScriptFunction* onMessage = function();
    ScriptFunction* subscribed = function();
    ScriptFunction* error = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Greeting"), subscribed,
                     error, onMessage),
              0u);
    ASSERT_TRUE(subscribed->waitForCalls(1));
    const std::wstring text = subscribed->calls()[0].text;
    const std::wstring prefix =
        LR"({"status":"success","statuscode":"0","subscriptionid":"Test.Hook.Greeting_)";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    const std::wstring id = text.substr(prefix.size() - 19, text.size() - 2 - (prefix.size() - 19));
    EXPECT_EQ(id.substr(0, 19), L"Test.Hook.Greeting_");

    ASSERT_EQ(other.publish(Brevant::Message::create(L"Test.Hook.Greeting", L"peer", LR"({"a":1})")), 0u);
    ASSERT_TRUE(onMessage->waitForCalls(1));
    EXPECT_EQ(onMessage->calls()[0].text, LR"({"name":"Test.Hook.Greeting","data":"{\"a\":1}"})");

    ScriptFunction* unsubscribed = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodUnsubscribe, id, unsubscribed, error), 0u);
    ASSERT_TRUE(unsubscribed->waitForCalls(1));
    EXPECT_EQ(textsOf(unsubscribed), std::vector<std::wstring>{kDone});
    // The bus holds no subscription of the name any more.
    std::shared_ptr<Brevant::Reply> reply;
    EXPECT_EQ(other.request(Brevant::Message::create(L"Test.Hook.Greeting", L"peer", L"{}"), reply,
                            Brevant::StanlowTimeout(1000)),
              MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(onMessage->calls().size(), 1u);
    EXPECT_TRUE(error->calls().empty());
}

TEST_F(StanwickHelperTest, RequestNobodyServesGetsItsErrorCallbackAtOnce) {
    makeHook();
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    // A time-out far beyond the wait below: only an at-once failure passes.
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodRequest, std::wstring(L"Test.Hook.Nobody"), success, error,
                     nullptr, std::wstring(L"{}"), std::wstring(L"600000")),
              0u);
    ASSERT_TRUE(error->waitForCalls(1));
    EXPECT_EQ(textsOf(error), std::vector<std::wstring>{kFailed});
    EXPECT_TRUE(success->calls().empty());
}

TEST_F(StanwickHelperTest, AnsweredRequestGivesTheReplysDataAsItIs) {
    Brevant::StanlowClient server;
    ASSERT_EQ(server.subscribe(L"Test.Hook.Question",
                               [&server](std::shared_ptr<Brevant::Message> request) {
                                   return server.publish(request->createReply(L"Test.Hook.Answer", L"server",
                                                                              request->getUserData()));
                               }),
              0u);
    makeHook();
    ScriptFunction* error = function();
    for (const std::wstring& data : {std::wstring(LR"({"answer":42})"), std::wstring()}) {
        SCOPED_TRACE(data);
        ScriptFunction* success = function();
        ASSERT_EQ(submit(QvStanwickHookImpl::kMethodRequest, std::wstring(L"Test.Hook.Question"), success,
                         error, nullptr, data, std::wstring(L"30000")),
                  0u);
        ASSERT_TRUE(success->waitForCalls(1));
        EXPECT_EQ(textsOf(success), std::vector<std::wstring>{data});
    }
    EXPECT_TRUE(error->calls().empty());
    EXPECT_EQ(server.unsubscribe(L"Test.Hook.Question"), 0u);
}

TEST_F(StanwickHelperTest, ShutDownWhileARequestWaitsReturnsOnlyAfterItsCallback) {
    Brevant::StanlowClient server;
    std::promise<std::shared_ptr<Brevant::Message>> asked;
    ASSERT_EQ(server.subscribe(L"Test.Hook.Slow",
                               [&](std::shared_ptr<Brevant::Message> request) {
                                   asked.set_value(request);
                                   return 0u;
                               }),
              0u);
    makeHook();
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodRequest, std::wstring(L"Test.Hook.Slow"), success, error,
                     nullptr, std::wstring(L"{}"), std::wstring(L"60000")),
              0u);
    const std::shared_ptr<Brevant::Message> request = asked.get_future().get();
    std::promise<size_t> callsWhenStopped;
    script.post([&] {
        hook->ShutDown();
        callsWhenStopped.set_value(success->calls().size());
    });
    auto stopped = callsWhenStopped.get_future();
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(server.publish(request->createReply(L"Test.Hook.Late", L"server", L"late")), 0u);
    EXPECT_EQ(stopped.get(), 1u);
    EXPECT_EQ(textsOf(success), std::vector<std::wstring>{L"late"});
    EXPECT_TRUE(error->calls().empty());
    EXPECT_EQ(server.unsubscribe(L"Test.Hook.Slow"), 0u);
}

TEST_F(StanwickHelperTest, ReplyThatDoesNotComeGivesTheErrorWhenItsTimeOutRunsOut) {
    Brevant::StanlowClient silent;
    ASSERT_EQ(silent.subscribe(L"Test.Hook.Silent", [](std::shared_ptr<Brevant::Message>) { return 0u; }),
              0u);
    makeHook();
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodRequest, std::wstring(L"Test.Hook.Silent"), success, error,
                     nullptr, std::wstring(L"{}"), std::wstring(L"200")),
              0u);
    // The release waits for the reply's time-out and the error callback.
    script.run([&] { hook.reset(); });
    EXPECT_EQ(textsOf(error), std::vector<std::wstring>{kFailed});
    EXPECT_TRUE(success->calls().empty());
    EXPECT_EQ(silent.unsubscribe(L"Test.Hook.Silent"), 0u);
}

TEST_F(StanwickHelperTest, TwoSubscriptionsOfANameEachGetEveryDeliveryAndARaisingOneStopsNoOther) {
    Brevant::StanlowClient other;
    makeHook();
    ScriptFunction* raising = function();
    ScriptFunction* plain = function();
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    script.run([&] { raising->throwOnCall(); });
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Twice"), success, error,
                     raising),
              0u);
    ASSERT_EQ(
        submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Twice"), success, error, plain),
        0u);
    ASSERT_TRUE(success->waitForCalls(2));
    Testing::LogCapture capture;
    ASSERT_EQ(other.publish(Brevant::Message::create(L"Test.Hook.Twice", L"peer", L"x")), 0u);
    ASSERT_TRUE(plain->waitForCalls(2));
    EXPECT_EQ(raising->calls().size(), 2u);
    EXPECT_TRUE(capture.contains(
        L"CQvStanwickHelper::ProcessOnMsgCallback, ExecuteJSCallback failed. HRESULT = 0x80020009"));
    EXPECT_TRUE(error->calls().empty());
}

// A message for another session that reaches the engine through a plain
// subscription of a name must not reach a session subscription of the same
// name, which was promised that such messages are filtered out.
TEST_F(StanwickHelperTest, SessionSubscriptionGetsNoOtherSessionsMessageThroughAPlainOneOfItsName) {
    auto bus = std::make_shared<SessionBus>(2);
    makeHook([bus] { return bus; });
    ScriptFunction* session = function();
    ScriptFunction* plain = function();
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodSubscribeSession, std::wstring(L"Test.Hook.Session"), success,
                     error, session),
              0u);
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Session"), success, error,
                     plain),
              0u);
    ASSERT_TRUE(success->waitForCalls(2));
    bus->deliver(L"Test.Hook.Session", L"other", 3);
    bus->deliver(L"Test.Hook.Session", L"own", 2);
    // The plain function gets the other session's message once and its own
    // through both subscriptions; the session function, called first, only
    // its own, through its own subscription.
    ASSERT_TRUE(plain->waitForCalls(3));
    EXPECT_EQ(textsOf(session), std::vector<std::wstring>{LR"({"name":"Test.Hook.Session","data":"own"})"});
    EXPECT_EQ(textsOf(plain), (std::vector<std::wstring>{LR"({"name":"Test.Hook.Session","data":"other"})",
                                                         LR"({"name":"Test.Hook.Session","data":"own"})",
                                                         LR"({"name":"Test.Hook.Session","data":"own"})"}));
    EXPECT_TRUE(error->calls().empty());
}

// A message another subscription of a name brought before a new one of the
// name was made at the bus was sent before the new one existed: it does not
// reach the new one's function, ahead of its success callback.
TEST_F(StanwickHelperTest, MessageQueuedBeforeASubscriptionWasMadeIsNotItsFunctions) {
    auto bus = std::make_shared<SessionBus>(2);
    makeHook([bus] { return bus; });
    ScriptFunction* first = function();
    ScriptFunction* second = function();
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    ScriptFunction* blocking = function();
    ASSERT_EQ(
        submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Early"), success, error, first),
        0u);
    ASSERT_TRUE(success->waitForCalls(1));
    // One turn of the script thread: the worker cannot get past the publish's
    // callback before it ends, so the message is queued, and handled, between
    // the second subscription's call and its subscribing at the bus.
    script.run([&] {
        EXPECT_EQ(hook->ProcessRequestFromJS(makeCall(QvStanwickHookImpl::kMethodPublish, L"Test.Hook.Other",
                                                      blocking, blocking, nullptr, L"{}")),
                  0u);
        bus->deliver(L"Test.Hook.Early", L"early", 2);
        EXPECT_EQ(hook->ProcessRequestFromJS(makeCall(QvStanwickHookImpl::kMethodSubscribe,
                                                      L"Test.Hook.Early", success, error, second)),
                  0u);
    });
    ASSERT_TRUE(success->waitForCalls(2));
    bus->deliver(L"Test.Hook.Early", L"late", 2);
    // Each function gets the later message through both subscriptions.
    ASSERT_TRUE(first->waitForCalls(3));
    ASSERT_TRUE(second->waitForCalls(2));
    const std::wstring early = LR"({"name":"Test.Hook.Early","data":"early"})";
    const std::wstring late = LR"({"name":"Test.Hook.Early","data":"late"})";
    EXPECT_EQ(textsOf(first), (std::vector<std::wstring>{early, late, late}));
    EXPECT_EQ(textsOf(second), (std::vector<std::wstring>{late, late}));
    EXPECT_TRUE(error->calls().empty());
}

TEST_F(StanwickHelperTest, RefusedSubscriptionGetsTheBusStatusAndItsFunctionNoMessages) {
    auto bus = std::make_shared<ScriptedBus>();
    bus->refuse = true;
    makeHook([bus] { return bus; });
    ScriptFunction* refused = function();
    ScriptFunction* error = function();
    ScriptFunction* success = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Refused"), success, error,
                     refused),
              0u);
    ASSERT_TRUE(error->waitForCalls(1));
    EXPECT_EQ(textsOf(error), std::vector<std::wstring>{LR"({"status":"error","statuscode":"2147483656"})"});

    bus->refuse = false;
    ScriptFunction* later = function();
    ASSERT_EQ(submit(QvStanwickHookImpl::kMethodSubscribe, std::wstring(L"Test.Hook.Refused"), success, error,
                     later),
              0u);
    ASSERT_TRUE(success->waitForCalls(1));
    Brevant::StanlowClient other;
    ASSERT_EQ(other.publish(Brevant::Message::create(L"Test.Hook.Refused", L"peer", L"x")), 0u);
    // Callbacks of a name are called in subscription order: the refused one
    // would have come first.
    ASSERT_TRUE(later->waitForCalls(1));
    EXPECT_TRUE(refused->calls().empty());
}

TEST_F(StanwickHelperTest, RequestTimeOutIsReadAsSignedDecimalAndNeverNegativeAtTheBus) {
    auto bus = std::make_shared<ScriptedBus>();
    makeHook([bus] { return bus; });
    struct Case {
        const wchar_t* text;
        uint64_t atBus;
    };
    const Case cases[] = {{L"1000", 1000}, {L"-5", 0}, {L"0", 0}, {L"  +7ms", 7}, {L"x", 0}};
    for (const Case& c : cases) {
        ScriptFunction* success = function();
        ScriptFunction* error = function();
        ASSERT_EQ(submit(QvStanwickHookImpl::kMethodRequest, std::wstring(L"Test.Hook.Nobody"), success,
                         error, nullptr, std::wstring(L"{}"), std::wstring(c.text)),
                  0u);
        ASSERT_TRUE(error->waitForCalls(1)); // nobody serves it
    }
    const std::lock_guard<std::mutex> guard(bus->mutex);
    ASSERT_EQ(bus->timeouts.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(bus->timeouts[i], cases[i].atBus);
    }
}

TEST_F(StanwickHelperTest, WithoutABusEveryCallEndsInItsErrorCallback) {
    makeHook(noBus());
    ScriptFunction* success = function();
    ScriptFunction* onMessage = function();
    struct Case {
        int32_t type;
        const wchar_t* name;
    };
    const Case cases[] = {{QvStanwickHookImpl::kMethodPublish, L"Test.Hook.A"},
                          {QvStanwickHookImpl::kMethodSubscribe, L"Test.Hook.A"},
                          {QvStanwickHookImpl::kMethodSubscribeSession, L"Test.Hook.A"},
                          {QvStanwickHookImpl::kMethodRequest, L"Test.Hook.A"},
                          {QvStanwickHookImpl::kMethodUnsubscribe, L"Test.Hook.A_256"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ScriptFunction* error = function();
        ASSERT_EQ(submit(c.type, std::wstring(c.name), success, error, onMessage, std::wstring(L"{}"),
                         std::wstring(L"1000")),
                  0u);
        ASSERT_TRUE(error->waitForCalls(1));
        EXPECT_EQ(textsOf(error), std::vector<std::wstring>{kFailed});
    }
    EXPECT_TRUE(success->calls().empty());
    EXPECT_TRUE(onMessage->calls().empty());
}

TEST_F(StanwickHelperTest, WorkerThatCannotStartRefusesTheCallAndALaterCallStartsIt) {
    auto* failing = script.run([] { return new FailingThreads(nullptr, noBus()); });
    script.run([&] { engine.reset(failing); });
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    ScriptFunction* onMessage = function();
    Testing::LogCapture capture;
    const uint32_t refused = script.run([&] {
        return engine->ProcessStanwickRequest(
            makeCall(QvStanwickHookImpl::kMethodPublish, L"Test.Hook.A", success, error, nullptr, L"{}"));
    });
    EXPECT_EQ(refused, MODULE_STATUS_UNSUCCESSFUL);
    for (const wchar_t* line : {L"CQvStanwickHelper::CreateAsyncCall, Failed to create the thread.",
                                L"CQvStanwickHelper::CreateDataAndExecute, Failed to create async call. "
                                L"HRESULT = 0x80004005",
                                L"CQvStanwickHelper::MakePublishRequest, HRESULT = 0x80004005"}) {
        EXPECT_TRUE(capture.contains(line)) << line;
    }
    for (int32_t type : {QvStanwickHookImpl::kMethodSubscribe, QvStanwickHookImpl::kMethodRequest}) {
        EXPECT_EQ(script.run([&] {
            return engine->ProcessStanwickRequest(
                makeCall(type, L"Test.Hook.A", success, error, onMessage, L"{}", L"10"));
        }),
                  MODULE_STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(engine->OnMsgReceived(Brevant::Message::create(L"Test.Hook.A", L"peer", L"x")),
              MODULE_STATUS_UNSUCCESSFUL);

    failing->failing = false;
    EXPECT_EQ(script.run([&] {
        return engine->ProcessStanwickRequest(
            makeCall(QvStanwickHookImpl::kMethodPublish, L"Test.Hook.A", success, error, nullptr, L"{}"));
    }),
              0u);
    ASSERT_TRUE(error->waitForCalls(1));
    script.run([&] {
        engine->ShutDown(true);
        engine.reset();
    });
    // Only the accepted call was handled: nothing refused stayed queued.
    EXPECT_EQ(textsOf(error), std::vector<std::wstring>{kFailed});
    EXPECT_TRUE(success->calls().empty());
    EXPECT_TRUE(onMessage->calls().empty());
}

TEST_F(StanwickHelperTest, WorkerThatFirstMeetsTheStopStillHandlesWhatWasQueued) {
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    script.run([&] {
        engine = std::make_unique<LateWorker>(nullptr, noBus());
        EXPECT_EQ(engine->ProcessStanwickRequest(makeCall(QvStanwickHookImpl::kMethodPublish, L"Test.Hook.A",
                                                          success, error, nullptr, L"{}")),
                  0u);
        engine->ShutDown(true);
        EXPECT_EQ(textsOf(error), std::vector<std::wstring>{kFailed});
    });
    EXPECT_TRUE(success->calls().empty());
}

TEST_F(StanwickHelperTest, RecordWithoutANameOrOfNoKnownKindIsRefused) {
    makeHook(noBus());
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    Testing::LogCapture capture;
    EXPECT_EQ(script.run([&] { return hook->ProcessRequestFromJS(nullptr); }), MODULE_STATUS_DATA_ERROR);
    EXPECT_TRUE(capture.contains(L"CQvStanwickHookImpl::ProcessRequestFromJS. Invalid input."));
    EXPECT_EQ(submit(QvStanwickHookImpl::kMethodPublish, std::wstring(), success, error),
              MODULE_STATUS_DATA_ERROR);
    EXPECT_TRUE(capture.contains(L"CQvStanwickHookImpl::ProcessRequestFromJS. No message name to process."));
    EXPECT_EQ(submit(int32_t{6}, std::wstring(L"Test.Hook.A"), success, error), MODULE_STATUS_UNSUCCESSFUL);
}

// While the worker's call waits for the script thread, the call is in
// flight but the thread is not inside it; inside the script function it is.
TEST_F(StanwickHelperTest, CallbackInFlightIsKnownInsideTheCallback) {
    makeHook(noBus());
    ScriptFunction* success = function();
    ScriptFunction* error = function();
    bool inFlight = false; // script thread, all four
    bool inside = false;
    bool waitingInFlight = false;
    bool waitingInside = true;
    script.run([&] {
        error->onCall([&] {
            inFlight = hook->IsCallbackInFlight();
            inside = hook->IsInsideCallback();
        });
        ASSERT_EQ(hook->ProcessRequestFromJS(
                      makeCall(QvStanwickHookImpl::kMethodPublish, L"Test.Hook.A", success, error)),
                  0u);
        // Until the worker's call arrives, without dispatching it.
        MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLPOSTMESSAGE, MWMO_INPUTAVAILABLE);
        waitingInFlight = hook->IsCallbackInFlight();
        waitingInside = hook->IsInsideCallback();
    });
    ASSERT_TRUE(error->waitForCalls(1));
    EXPECT_TRUE(script.run([&] { return waitingInFlight && !waitingInside && inFlight && inside; }));
    script.run([&] { hook->ShutDown(); });
    EXPECT_FALSE(hook->IsCallbackInFlight());
    EXPECT_FALSE(hook->IsInsideCallback());
}

TEST_F(StanwickHelperTest, ReleaseFromInsideACallbackShutsDownAfterItAndDrainsTheRest) {
    makeHook(noBus());
    ScriptFunction* success = function();
    ScriptFunction* releasing = function();
    ScriptFunction* later = function();
    Testing::Counter finished;
    script.run([&] {
        releasing->onCall([&] {
            ASSERT_TRUE(hook->IsInsideCallback());
            EXPECT_EQ(hook->ShutDownAfterCallback([&] {
                hook.reset();
                finished.add();
            }),
                      S_OK);
        });
    });
    // Both in one turn of the script thread: the first callback, which
    // releases the hook, cannot come between them. A second turn could come
    // after the release, or while the shut-down pumps this thread's messages:
    // that pump dispatches the closure's thread message, which has no window
    // and so goes nowhere, and the test would wait for it forever.
    const std::pair<uint32_t, uint32_t> submitted = script.run([&] {
        return std::make_pair(
            hook->ProcessRequestFromJS(makeCall(QvStanwickHookImpl::kMethodPublish,
                                                std::wstring(L"Test.Hook.A"), success, releasing)),
            hook->ProcessRequestFromJS(
                makeCall(QvStanwickHookImpl::kMethodPublish, std::wstring(L"Test.Hook.B"), success, later)));
    });
    ASSERT_EQ(submitted, std::make_pair(0u, 0u));
    ASSERT_TRUE(finished.waitFor(1));
    EXPECT_TRUE(script.run([&] { return hook == nullptr; }));
    EXPECT_EQ(textsOf(releasing), std::vector<std::wstring>{kFailed});
    EXPECT_EQ(textsOf(later), std::vector<std::wstring>{kFailed});
}

// A host thread that is not the test's script thread: ShutDown alone must
// deliver the callbacks of what was queued, and hand back the host's quit.
TEST(StanwickHelperShutDownTest, ShutDownDeliversQueuedCallbacksAndKeepsTheHostsQuit) {
    std::thread host([] {
        MSG msg{};
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        auto* success = new ScriptFunction;
        auto* error = new ScriptFunction;
        {
            CQvStanwickHookImpl hook(noBus());
            ASSERT_EQ(hook.ProcessRequestFromJS(makeCall(QvStanwickHookImpl::kMethodPublish, L"Test.Hook.A",
                                                         success, error, nullptr, L"{}")),
                      0u);
            PostQuitMessage(7);
            hook.ShutDown();
            EXPECT_EQ(textsOf(error), std::vector<std::wstring>{kFailed});
        }
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(msg.wParam, 7u);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg); // the releases of revoked callbacks
        }
        EXPECT_EQ(success->refs(), 1u);
        EXPECT_EQ(error->refs(), 1u);
        EXPECT_FALSE(error->wrongThread());
        success->Release();
        error->Release();
        CoUninitialize();
    });
    host.join();
}

} // namespace
