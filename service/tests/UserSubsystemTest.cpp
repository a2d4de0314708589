// The per-session host's work over the real bus: the test publishes the
// termination messages as the service does and a spy records the responses.
// The module hosting is a stand-in whose start and stop answer as told: the
// real one's failures cannot be produced on demand.
#include "service/UserSubsystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/StanlowClient.h"
#include "ipc/MessageHeader.h"
#include "testing/TestSupport.h"

namespace {

using Brevant::Message;

// The real client, with the names it was asked to subscribe kept.
class RecordingClient : public Brevant::StanlowClient {
public:
    using StanlowClient::subscribe;
    // Records the name before subscribing, so every attempt is listed; the lock lets the test read
    // the list while run's thread subscribes.
    MODULE_STATUS subscribe(const std::wstring& messageName, Brevant::MessageFunction function) override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_subscribed.push_back(messageName);
        }
        return StanlowClient::subscribe(messageName, std::move(function));
    }
    // Returns a copy taken under the lock.
    std::vector<std::wstring> subscribed() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscribed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_subscribed;
};

class StandInModules : public Brevant::ModularSubsystem {
public:
    // start and stop count each call and answer the given results; the modules folder goes to the
    // base unchanged.
    StandInModules(bool startResult, bool stopResult)
        : ModularSubsystem(L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\Modules"), m_start(startResult),
          m_stop(stopResult) {}
    bool start() override {
        starts.add();
        return m_start;
    }
    bool stop() override {
        stops.add();
        return m_stop;
    }
    // The test waits on these with waitFor and reads them with value.
    Testing::Counter starts;
    Testing::Counter stops;

private:
    bool m_start;
    bool m_stop;
};

// Counts the unload responses: plain messages (no request flag) from the
// service's name with an empty body.
class ResponseSpy {
public:
    // The spy's own client subscribes to the unload response.
    ResponseSpy() {
        EXPECT_EQ(m_client.subscribe(L"UserSubsystem.Unload.Response",
                                     [this](std::shared_ptr<Message> message) {
                                         // Only a response from the service's name with an empty
                                         // body and no request flag is counted.
                                         if (message->getPublisher() == L"TessarilService" &&
                                             message->getUserData().empty() &&
                                             !message->getHeader()->testFlag(Brevant::kRequestFlag)) {
                                             responses.add();
                                         }
                                         return 0u;
                                     }),
                  0u);
    }
    Testing::Counter responses;

private:
    Brevant::StanlowClient m_client;
};

// Publishes under the service's name with an empty body; a result of 0 counts as success.
void publish(Brevant::StanlowClient& client, const std::wstring& name) {
    EXPECT_EQ(client.publish(Message::create(name, L"TessarilService", L"")), 0u);
}

TEST(UserSubsystemTest, RunEndsWithItsModulesResultWhenItsOwnSessionsTerminationArrives) {
    struct Case {
        const char* name;
        bool startResult;
        bool stopResult;
        bool expected;
        int stops;
    };
    // A failed start ends run with false without any termination and without stopping the modules;
    // a failed stop also makes run answer false.
    const std::vector<Case> cases = {
        {"started and stopped", true, true, true, 1},
        {"start failed: nothing stopped", false, true, false, 0},
        {"stop failed", true, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Subscribed before run starts, so no response is missed.
        ResponseSpy spy;
        Brevant::StanlowClient service;
        auto client = std::make_shared<RecordingClient>();
        auto modules = std::make_shared<StandInModules>(c.startResult, c.stopResult);
        Brevant::UserSubsystem subsystem(client, modules);

        std::future<bool> run =
            std::async(std::launch::async, [&] { return subsystem.run(L"3_TIME_TO_DIE"); });
        // Waits until run has reached the modules' start before the termination is published.
        ASSERT_TRUE(modules->starts.waitFor(1));
        // Only a started run is sent the termination; a failed start ends run by itself.
        if (c.startResult) {
            publish(service, L"3_TIME_TO_DIE");
            ASSERT_TRUE(spy.responses.waitFor(1));
        }
        // The run must end within the default timeout.
        ASSERT_EQ(run.wait_for(Testing::kDefaultTimeout), std::future_status::ready);
        EXPECT_EQ(run.get(), c.expected);
        EXPECT_EQ(modules->stops.value(), c.stops);
        // Run subscribed exactly once, to the termination name it was given.
        EXPECT_EQ(client->subscribed(), std::vector<std::wstring>{L"3_TIME_TO_DIE"});
    }
}

TEST(UserSubsystemTest, ASecondTerminationIsAnsweredAgainButEndsNothingMore) {
    ResponseSpy spy;
    Brevant::StanlowClient service;
    auto client = std::make_shared<RecordingClient>();
    auto modules = std::make_shared<StandInModules>(true, true);
    Brevant::UserSubsystem subsystem(client, modules);

    std::future<bool> run =
        std::async(std::launch::async, [&] { return subsystem.run(L"1073741826_TIME_TO_DIE"); });
    ASSERT_TRUE(modules->starts.waitFor(1));
    // Both publications are answered, but the modules are started and stopped only once.
    publish(service, L"1073741826_TIME_TO_DIE");
    publish(service, L"1073741826_TIME_TO_DIE");
    ASSERT_TRUE(spy.responses.waitFor(2));
    ASSERT_EQ(run.wait_for(Testing::kDefaultTimeout), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_EQ(modules->starts.value(), 1);
    EXPECT_EQ(modules->stops.value(), 1);
}

TEST(UserSubsystemTest, TheHandlerWakesTheRunAndAnswersWithAPlainMessage) {
    auto client = std::make_shared<RecordingClient>();
    auto modules = std::make_shared<StandInModules>(true, true);
    Brevant::UserSubsystem subsystem(client, modules);
    ResponseSpy spy;

    // The handler is called directly, before any run, and answers 0 after publishing the response.
    EXPECT_EQ(subsystem.handleTerminationMessage(Message::create(L"3_TIME_TO_DIE", L"TessarilService", L"")),
              0u);
    ASSERT_TRUE(spy.responses.waitFor(1));
    // The signal raised before run waits lets run end at once.
    EXPECT_TRUE(subsystem.run(L"3_TIME_TO_DIE"));
    // The run that ended at once still stopped the modules once.
    EXPECT_EQ(modules->stops.value(), 1);
}

} // namespace
