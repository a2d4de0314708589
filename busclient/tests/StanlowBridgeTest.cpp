/*
 * Tests a bridge that registers a bus client in a container under "Unnamed registration" and
 * forwards publish, subscribe and unsubscribe to that client. The recording bus is reset before
 * and after each test, so subscription ids start at 1 and no recorded call leaks between tests.
 * The cases cover a bridge given no client, several bridges sharing one container, a bridge given
 * no container, and subscriptions grouped under one alias reaching the bus's unsubscribe.
 */
#include "busclient/StanlowBridge.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "busclient/StanlowClient.h"
#include "busclient/StanlowShimImpl.h"
#include "busclient/tests/RecordingBus.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"

namespace {

// Only an Error line counts, and its function and text must both match exactly; a warning with the
// same text returns false.
bool loggedBy(const Testing::LogCapture& capture, const std::wstring& function, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == ETWLogging::Error && line.function == function && line.text == text) {
            return true;
        }
    }
    return false;
}

class StanlowBridgeTest : public ::testing::Test {
protected:
    // Resetting on both sides puts nextId back to 1, which is what lets the expected unsubscribe
    // lists below start at id 1.
    void SetUp() override { RecordingBus::reset(); }
    void TearDown() override { RecordingBus::reset(); }

    // A client over the recording table (RecordingBus.h says why).
    static std::shared_ptr<Brevant::StanlowClient> client() {
        // Each call builds a new shim and client, but all of them share the one recording table,
        // so its id counter and its records are shared too.
        return std::make_shared<Brevant::StanlowClient>(
            std::make_shared<Brevant::StanlowShimImpl>(RecordingBus::handle(), RecordingBus::table()));
    }
};

TEST_F(StanlowBridgeTest, BridgeWithoutBusRefusesAndDropsTheFunctionUnused) {
    auto container = std::make_shared<Halvard::IOCContainer>();
    // With no client, the bridge still registers an entry, but that entry produces null.
    Brevant::StanlowBridge bridge(L"bridge", nullptr, container);
    ASSERT_TRUE(container->contains<Brevant::Stanlow>(L"Unnamed registration"));
    EXPECT_EQ(container->resolve<Brevant::Stanlow>(L"Unnamed registration")->createInstance(), nullptr);

    Testing::LogCapture capture;
    EXPECT_EQ(bridge.publish(Brevant::Message::create(L"Test.Name", L"p", L"{}")),
              MODULE_STATUS_INVALID_STATE);
    // The handler lambda owns the only other reference to token, so watch expires only if the
    // bridge drops the refused function rather than keeping it.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int calls = 0;
    EXPECT_EQ(bridge.subscribe(L"Test.Name",
                               [token = std::move(token), &calls](std::shared_ptr<Brevant::Message>) {
                                   ++calls;
                                   return 0u;
                               }),
              MODULE_STATUS_INVALID_STATE);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(calls, 0);
    // The bridge logs the refusal under its own method name for both publish and subscribe.
    EXPECT_TRUE(loggedBy(capture, L"Brevant::StanlowBridge::publish", L"Invalid stanlow object."));
    EXPECT_TRUE(loggedBy(capture, L"Brevant::StanlowBridge::subscribe", L"Invalid stanlow object."));
}

TEST_F(StanlowBridgeTest, LaterBridgeReplacesTheRegistrationAndDestructionLeavesIt) {
    auto container = std::make_shared<Halvard::IOCContainer>();
    auto first = client();
    auto second = client();
    {
        Brevant::StanlowBridge one(L"one", first, container);
        Brevant::StanlowBridge two(L"two", second, container);
        // The later bridge on the same container replaces the earlier registration.
        EXPECT_EQ(container->resolve<Brevant::Stanlow>(L"Unnamed registration")->createInstance(), second);
    }
    // Destroying both bridges leaves the last registration in place.
    EXPECT_EQ(container->resolve<Brevant::Stanlow>(L"Unnamed registration")->createInstance(), second);

    // Given no container, the bridge makes its own and registers its client there.
    Brevant::StanlowBridge own(L"own", first, nullptr);
    ASSERT_NE(own.container(), nullptr);
    EXPECT_EQ(own.container()->resolve<Brevant::Stanlow>(L"Unnamed registration")->createInstance(), first);
}

TEST_F(StanlowBridgeTest, BridgeOverAClientSubscribesAndUnsubscribesUnderTheSameAlias) {
    auto bus = client();
    Brevant::StanlowBridge bridge(L"bridge", bus, nullptr);
    auto handler = [](std::shared_ptr<Brevant::Message>) { return 0u; };
    // The two subscriptions get ids 1 and 2 from the recording counter; ending the alias through
    // the client ends both, in subscribe order.
    ASSERT_EQ(bridge.subscribe(L"Test.Name", L"alias", handler), 0u);
    ASSERT_EQ(bridge.subscribeFilter(L"Test\\..*", L"alias", handler), 0u);
    EXPECT_EQ(bus->unsubscribe(L"alias"), 0u);
    EXPECT_EQ(RecordingBus::state().unsubscribes, (std::vector<int32_t>{1, 2}));

    // A subscription made without an alias gets id 3 and is found again by its message name, so no
    // "not found" warning is logged.
    ASSERT_EQ(bridge.subscribe(L"Test.Other", handler), 0u);
    Testing::LogCapture capture;
    EXPECT_EQ(bridge.unsubscribe(L"Test.Other"), 0u);
    EXPECT_EQ(RecordingBus::state().unsubscribes, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_FALSE(capture.contains(L"Subscription not found"));
    EXPECT_EQ(bridge.publish(nullptr), MODULE_STATUS_INVALID_PARAMETER);
}

} // namespace
