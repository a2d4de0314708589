#pragma once
// The bus engine's link to the router in the service: it keeps the router
// informed of the process's subscriptions, sends it the messages the process
// publishes, hands the messages that arrive from it to the local bus and asks
// it whether anyone subscribes to a name. Speaks version 3 of the pipe
// protocol over a transport (IPCClientMechanism).
//
// While there is no link (a mechanism that has not connected or
// has lost its connection, or after stop) every operation that would send
// answers MODULE_STATUS_INVALID_STATE at once and leaves the message as it
// is, and checkSubscriptionStatus answers false at once: a process without
// the service never waits for it. Called from the engine's threads, several
// at once; the mechanism calls processMessage and the connect functions on
// its own threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/MessageSubscriptionSet.h"
#include "foundation/SpinWait.h"
#include "ipc/IPCMessage.h"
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

// The transport of an engine that has no router (an engine on its own, as in
// tests): it starts, never connects and so never carries a message.
class UnlinkedMechanism final : public IPCClientMechanism {
public:
    uint32_t initialize(MessageFunction onMessage, ConnectFunction onConnect,
                        DisconnectFunction onDisconnect) override;
    uint32_t start() override;
    uint32_t stop() override;
    uint32_t sendMessage(const std::vector<uint8_t>& bytes, bool lowPriority) override;
};

class IPCClient {
public:
    using PublishCallback = std::function<uint32_t(const std::shared_ptr<Message>& message)>;
    using SubscriptionSetCallback = std::function<MessageSubscriptionSet()>;

    // How long a transaction waits for its acknowledgement after its send.
    static constexpr uint32_t kTransactionTimeoutMs = 1000;

    // A null mechanism makes initialize fail; UnlinkedMechanism is the
    // "service is down" state for the client's life.
    explicit IPCClient(std::shared_ptr<IPCClientMechanism> mechanism);
    // Stops first.
    virtual ~IPCClient();
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    // 0x80000008 for an empty callback. Without a mechanism 0: the engine
    // runs alone (the engine's own default client has none). Otherwise
    // initializes and starts the mechanism (their failure is returned) and
    // sends the subscription set (a failure is only logged).
    virtual uint32_t initialize(PublishCallback publishCallback,
                                SubscriptionSetCallback subscriptionSetCallback);
    // Stops the mechanism and lets it go; pending transactions end with
    // 0x800000FF at once. Always 0; later calls fail with 0x800000FF.
    virtual uint32_t stop();
    // Both send the message to the router unless it has just come from there
    // (0) or has made its last hop (0x80000002). On the way out the message's
    // own header is marked as forwarded.
    virtual uint32_t sendReply(const std::shared_ptr<Message>& message);
    virtual uint32_t sendMessage(const std::shared_ptr<Message>& message);
    // Sends the whole subscription set and waits (at most 1 s) for the
    // router's acknowledgement. Updates run one at a time, from reading the
    // set to the acknowledgement: the router takes each set as the whole, so
    // a set read earlier never reaches it after one read later.
    virtual uint32_t updateSubscriptions();
    // Whether any process connected to the router, this one included,
    // subscribes to the name; false on any failure. Answered from a kept
    // answer when there is one, else asks the router and waits at most 1 s.
    virtual bool checkSubscriptionStatus(const std::wstring& messageName);

    // The most names whose answers are kept at once; the answer for another
    // name is used and not kept.
    static constexpr size_t kMaxKeptAnswers = 1024;

private:
    // One transaction waiting for its acknowledgement; guarded by
    // m_transactionMutex.
    struct PendingTransaction {
        std::condition_variable completed;
        bool done = false;
        bool cancelled = false;
        // Raised with either of the two, for the waiter's spin before it sleeps.
        std::atomic<bool> settled{false};
        IPCMessage acknowledgement;
        // A check whose counted answer may be kept: its name and the link it
        // was sent on. Set before the transaction is entered.
        bool keep = false;
        std::wstring checkedName;
        uint64_t link = 0;
    };
    using Handler = uint32_t (IPCClient::*)(IPCMessage& message);

    // The mechanism when the link is up; null (nothing logged) otherwise.
    std::shared_ptr<IPCClientMechanism> linkedMechanism() const;
    uint32_t publish(const std::shared_ptr<Message>& message);
    // `keepAs`: the check's name, when its answer may be kept.
    uint32_t transaction(IPCMessage& request, IPCMessage& acknowledgement,
                         const std::wstring* keepAs = nullptr);
    // Draws a free id and enters it; false when every id is pending.
    bool enterTransaction(uint16_t& id, std::shared_ptr<PendingTransaction>& pending,
                          const std::wstring* keepAs);
    // `changeCount`: that of a counted answer, which is kept when it may be.
    uint32_t completeTransaction(IPCMessage& acknowledgement, const uint64_t* changeCount = nullptr);
    uint32_t handlePublish(IPCMessage& message);
    uint32_t handleSubscribeAck(IPCMessage& message);
    uint32_t handleCheckSubscriptionAck(IPCMessage& message);
    uint32_t handleCheckAnswer(IPCMessage& message);
    uint32_t handleAnswersChanged(IPCMessage& message);
    // Drops every kept answer and starts a new link's count (a connection
    // made or lost, a stop).
    void forgetAnswers();
    uint32_t processMessage(const std::vector<uint8_t>& bytes);
    void processConnect();
    void processDisconnect();
    // Ends the wait of every pending transaction (a stop, a lost link).
    void cancelPendingTransactions();

    mutable std::mutex m_mechanismMutex; // guards m_mechanism; never held while calling it
    std::shared_ptr<IPCClientMechanism> m_mechanism;
    // Set by the mechanism's on-connect, cleared by its on-disconnect and by
    // stop; read without a lock on every send.
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stopped{false};

    // Held by updateSubscriptions from reading the set to its acknowledgement.
    std::mutex m_updateMutex;

    // Set by initialize before the mechanism starts, read-only afterwards.
    PublishCallback m_publishCallback;
    SubscriptionSetCallback m_subscriptionSetCallback;
    std::map<uint32_t, Handler> m_handlers;

    std::mutex m_transactionMutex; // guards the two below; never held while sending
    std::map<uint16_t, std::shared_ptr<PendingTransaction>> m_pendingTransactions;
    // An acknowledgement comes after one hop to the router and back; the
    // waiter may spin that long before it sleeps (off by default, SpinWait.h).
    Vek::SpinWindow m_transactionSpin;
    uint16_t m_nextTransactionId = 1;

    // Taken alone, or inside m_transactionMutex; guards the three below.
    std::mutex m_answersMutex;
    std::unordered_map<std::wstring, bool> m_keptAnswers;
    // The count of the last change the router told of on this link.
    uint64_t m_lastChange = 0;
    // Numbers the links: an answer sent on an earlier one is not kept.
    uint64_t m_link = 0;
};

} // namespace Brevant
