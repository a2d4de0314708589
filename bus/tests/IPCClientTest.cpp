#include "bus/IPCClient.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"

namespace {

using Brevant::IPCClient;
using Brevant::Message;

// Without a transport (the service is down) the client answers at once: the
// engine runs alone and never waits for a router.
TEST(IPCClientTest, WithoutMechanismEverythingAnswersAtOnce) {
    IPCClient client(nullptr);
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client.initialize(nullptr, nullptr));
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client.initialize([](const std::shared_ptr<Message>&) { return 0u; },
                                [] { return Brevant::MessageSubscriptionSet{}; }));
    const auto message = Message::create(L"Out", L"p", L"");
    const Brevant::MessageHeader before = *message->getHeader();
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendMessage(message));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendReply(message));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.updateSubscriptions());
    EXPECT_FALSE(client.checkSubscriptionStatus(L"Out"));
    // Nothing left the process, so the message is as it was.
    EXPECT_EQ(0, std::memcmp(&before, message->getHeader(), sizeof(before)));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendMessage(message));
}

} // namespace
