#pragma once
// The bus engine's link to the router in the service. Without a transport
// (no mechanism: the service is down, or the pipe transport is not there)
// the client answers at once: sends and subscription updates fail with
// MODULE_STATUS_INVALID_STATE and nobody else subscribes to anything, so
// the engine never waits for a router that is not there. Called from the
// engine's threads, several at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/MessageSubscriptionSet.h"
#include "ipc/Message.h"

namespace Brevant {

// The transport under the IPC client (the named-pipe client implements it).
class IPCClientMechanism {
public:
    using MessageFunction = std::function<uint32_t(const std::vector<uint8_t>& bytes)>;
    using ConnectFunction = std::function<void()>;
    using DisconnectFunction = std::function<void()>;

    virtual uint32_t initialize(MessageFunction onMessage, ConnectFunction onConnect,
                                DisconnectFunction onDisconnect) = 0;
    virtual uint32_t start() = 0;
    virtual uint32_t stop() = 0;
    // lowPriority: published messages (true) queue behind transaction
    // requests (false).
    virtual uint32_t sendMessage(const std::vector<uint8_t>& bytes, bool lowPriority) = 0;
    virtual ~IPCClientMechanism() = default;
};

class IPCClient {
public:
    using PublishCallback = std::function<uint32_t(const std::shared_ptr<Message>& message)>;
    using SubscriptionSetCallback = std::function<MessageSubscriptionSet()>;

    // A null mechanism is the "service is down" state.
    explicit IPCClient(std::shared_ptr<IPCClientMechanism> mechanism);
    // Stops first.
    virtual ~IPCClient();
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    // 0x80000008 for an empty callback; 0 otherwise when there is no
    // mechanism (nothing to start: the engine runs alone).
    virtual uint32_t initialize(PublishCallback publishCallback, SubscriptionSetCallback subscriptionSetCallback);
    // Stops the mechanism and lets it go; always 0.
    virtual uint32_t stop();
    // Without a mechanism: MODULE_STATUS_INVALID_STATE at once, the message
    // goes nowhere (and it is left as it is).
    virtual uint32_t sendReply(const std::shared_ptr<Message>& message);
    virtual uint32_t sendMessage(const std::shared_ptr<Message>& message);
    // Without a mechanism: MODULE_STATUS_INVALID_STATE at once.
    virtual uint32_t updateSubscriptions();
    // Whether any process connected to the router subscribes to the name;
    // false at once without a mechanism.
    virtual bool checkSubscriptionStatus(const std::wstring& messageName);

private:
    // The mechanism the client talks through now; null once stopped.
    std::shared_ptr<IPCClientMechanism> currentMechanism() const;

    mutable std::mutex m_mechanismMutex; // guards m_mechanism; never held while calling it
    std::shared_ptr<IPCClientMechanism> m_mechanism;
    PublishCallback m_publishCallback;
    SubscriptionSetCallback m_subscriptionSetCallback;
};

} // namespace Brevant
