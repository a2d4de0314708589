#pragma once
// The service's message router: every process with a bus engine connects to
// it through the transport and tells it which message names and expressions
// its bus subscribes to; the router carries each published message to every
// other connected process whose subscriptions match, in that process's
// protocol version, and each reply back along its request's route. It knows
// clients only by their one-byte id and reads only a message's name and
// header.
//
// Threads: the transport's main loop (connect, disconnect) and every client's
// pipe worker (messages) call in at once; the router lock guards the client
// table only and is never held while the transport or the translator runs.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diagnostics/IPCServerETWLogger.h"
#include "foundation/ModuleStatus.h"
#include "foundation/ProcessAPI.h"
#include "foundation/WideRegex.h"
#include "ipc/BusPolicy.h"
#include "ipc/IPCMessage.h"
#include "ipc/IPCMessageTranslator.h"
#include "ipc/IPCServerMechanism.h"
#include "ipc/MessageHeader.h"
#include "ipc/MoveVector.h"

namespace Brevant {

// A request the router delivered: the clients it went to, which alone may
// answer it, until its time-out has passed.
struct IPCServerPendingRequest {
    std::vector<unsigned char> receivers; // those that have not answered yet
    uint64_t deadline = 0;                // Platform::Clock time
    uint64_t order = 0;                   // its place among its requester's requests
};

// The requests of one client that may still be answered, found by message id
// and dropped oldest first.
struct IPCServerPendingRequests {
    using MessageId = std::array<uint8_t, kMessageIdSize>;
    std::map<MessageId, IPCServerPendingRequest> byId;
    std::map<uint64_t, MessageId> byOrder;
    uint64_t next = 0;
};

// One connected client, from the transport's connect (or its first message)
// to its disconnect.
struct IPCServerClientRecord {
    std::unordered_set<std::wstring> subscriptionNames;       // exact message names
    std::unordered_set<std::wstring> subscriptionExpressions; // expression texts
    std::vector<WideRegex> compiledExpressions;               // one per expression text
    unsigned short version = IPCMessage::kCurrentVersion;     // protocol of its latest good message
    unsigned int sessionId = 0;                               // 0 when unknown
    unsigned int processId = 0;                               // 0 when unknown
    BusPeer peer;                                             // who its process runs as
    // The client's bus engine keeps the answers to its checks (it said so
    // with KEEP_ANSWERS): its checks are answered with the change count, and
    // it is told of changes.
    bool keepsAnswers = false;
    // It has had an answer since the last change it was told of.
    bool hasAnswers = false;
    // Its requests the router delivered and that may still be answered, at
    // most IPCServer::kMaxPendingRequests.
    IPCServerPendingRequests pendingRequests;
    // The names whose refusal has been logged for it; once
    // IPCServer::kMaxLoggedRefusals are, its refusals are no longer logged.
    std::unordered_set<std::wstring> refusalsLogged;
};

class IPCServer {
public:
    using Handler = std::function<MODULE_STATUS(unsigned char clientId, std::unique_ptr<IPCMessage> message)>;

    // Period of the client-list record, in milliseconds.
    static constexpr int32_t kClientListPeriod = 5000;
    // How many delivered requests of one client may wait for their answers
    // (a client may send a thousand before the first is answered): past it,
    // the oldest one can no longer be answered.
    static constexpr size_t kMaxPendingRequests = 4096;
    // How long a delivered request may be answered when its requester did
    // not say its time-out, and the most it may say; and what the router
    // adds to a time-out said for the answer's way back.
    static constexpr uint64_t kLongestRequestMs = 10 * 60 * 1000;
    static constexpr uint64_t kAnswerGraceMs = 1000;
    // How many refused names of one client are logged, each once.
    static constexpr size_t kMaxLoggedRefusals = 16;

    // A null translator or process API is replaced by a default one; the
    // mechanism is taken as given (initialize refuses a null one). With a
    // policy every message is checked against it: a sender may send only
    // what it allows and a client receives only what it allows; without
    // one (a router whose clients are all one's own) everything is allowed.
    IPCServer(std::shared_ptr<IPCServerMechanism> mechanism,
              std::shared_ptr<IPCMessageTranslator> translator = nullptr,
              std::shared_ptr<ProcessAPI> processAPI = nullptr,
              std::shared_ptr<const BusPolicy> policy = nullptr);
    // Stops the client-list logger before the client table goes. The owner
    // stops the router (and so the transport) before dropping it.
    virtual ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // The session whose host process `processId` is (0: none), as the service
    // that runs the hosts knows it; asked once per connection, as the client
    // connects, outside the router lock. Set before start; without it no
    // client is a session host.
    using SessionHostLookup = std::function<uint32_t(uint32_t processId)>;
    void setSessionHostLookup(SessionHostLookup lookup) { m_sessionHostOf = std::move(lookup); }
    // Asks the lookup again for every connected client: the service calls it
    // once a host it launched, restarted or took over is among its hosts,
    // which that host's connect may have come before. Not to be called with
    // a lock the lookup takes.
    void refreshSessionHosts();

    // Hands the transport the three callbacks and fills the handler table.
    // MODULE_STATUS_INVALID_STATE for a null mechanism, else the transport's
    // failure (logged) or success.
    virtual MODULE_STATUS initialize();
    // Starts the transport, then the client-list logger.
    virtual MODULE_STATUS start();
    // Stops the logger, tells version-1 clients goodbye, stops the transport;
    // returns the transport's status.
    virtual MODULE_STATUS stop();

    // The client-list record: "numberOfClients" (decimal) and "clientList"
    // (JSON text). The records are copied under the router lock and
    // formatted after it.
    IPCServerETWLogger::ClientList getClientList();

    // The transport's callbacks. A message is translated to the current
    // version and handed to the handler of its type; every refused message is
    // logged and dropped, nothing goes back to its sender.
    MODULE_STATUS processIPCMessage(unsigned char clientId, MoveVector<unsigned char> message);
    MODULE_STATUS processConnect(unsigned char clientId, unsigned int processId,
                                 std::unique_ptr<IPCMessage> message = nullptr);
    MODULE_STATUS processDisconnect(unsigned char clientId, std::unique_ptr<IPCMessage> message = nullptr);

    // The handlers of the message types a client may send (in the current
    // version).
    MODULE_STATUS processSubscriptions(unsigned char clientId, std::unique_ptr<IPCMessage> message);
    MODULE_STATUS processSendMessage(unsigned char clientId, std::unique_ptr<IPCMessage> message);
    MODULE_STATUS processCheckSubscription(unsigned char clientId, std::unique_ptr<IPCMessage> message);
    MODULE_STATUS processKeepAnswers(unsigned char clientId, std::unique_ptr<IPCMessage> message);

    // Sends a current-version message to a client in the client's version, at
    // low priority; MODULE_STATUS_INVALID_PARAMETER when it cannot be
    // translated.
    MODULE_STATUS sendMessage(unsigned char clientId, const IPCMessage::Bytes& message);
    // Sends every version-1 client the union of the other clients'
    // subscriptions; MODULE_STATUS_UNSUCCESSFUL when any send failed.
    MODULE_STATUS updateSubscriptionsToV1();

private:
    // Clients whose names hold `name` or one of whose expressions matches all
    // of it and that the policy lets receive it, each once, in client-table
    // order.
    // `session` is the session the message is meant for (0: every one).
    std::vector<unsigned char> findDestinations(const std::wstring& name, uint32_t session);
    // As above; with the router lock held while the candidates are taken, it
    // also reads the change count into `changeCount` and marks `asker` as
    // having had an answer when it keeps answers. With an asker, the session
    // is the one its messages are stamped with (`session` is not read).
    std::vector<unsigned char> findDestinations(const std::wstring& name, uint32_t session,
                                                unsigned char asker, uint64_t* changeCount);
    // With the router lock held, for a change that can change an answer:
    // the next change count, and the clients to tell of it (those that keep
    // answers and have had one since they were last told), unmarked.
    uint64_t countChangeLocked(std::vector<unsigned char>& toTell);
    // Sends each client the change count (after the lock is released).
    void tellOfChange(const std::vector<unsigned char>& toTell, uint64_t changeCount);
    // Whether the policy lets `clientId` send (or receive) `name`; true
    // without a policy.
    bool maySend(unsigned char clientId, const std::wstring& name);
    bool mayReceive(unsigned char clientId, const std::wstring& name);
    bool allows(BusPolicyRule::Action action, unsigned char clientId, const std::wstring& name);
    // Who the transport says the client runs as (an unknown user when it
    // cannot say).
    BusPeer peerOf(unsigned char clientId);
    // Whether a refusal of `name` for the client is to be logged: the first
    // of each name, for the first kMaxLoggedRefusals names. The one that
    // reaches the bound logs that no more will be.
    bool logsRefusal(unsigned char clientId, const std::wstring& name);
    // With a policy, the message of a client that is not the
    // administrator's takes the session of the client's process: a client
    // cannot speak for another session.
    void stampSession(unsigned char clientId, MessageHeader& header);
    // The session stampSession gives the client's messages; 0 (every one)
    // for the administrator's and without a policy. With the router lock held.
    uint32_t stampedSessionLocked(unsigned char clientId) const;
    // Remembers that `requester`'s request went to `destinations`.
    void recordRequest(unsigned char requester, const MessageHeader& request,
                       const std::vector<unsigned char>& destinations);
    // Whether `replier` may answer `requester`'s request `messageId` (it was
    // delivered to it, its time-out has not passed, it has not answered);
    // counts the answer.
    bool takeAnswer(unsigned char requester, unsigned char replier,
                    const uint8_t (&messageId)[kMessageIdSize]);
    // A SUBSCRIPTIONS message listing every name and expression of every
    // client but `clientId`; false (logged) when they do not fit one message.
    bool buildSubscriptionsFor(unsigned char clientId, IPCMessage::Bytes& message);
    // A header-only current-version message of `type`.
    static IPCMessage::Bytes headerMessage(uint32_t type, uint16_t transactionId);

    const std::shared_ptr<IPCServerMechanism> m_mechanism;
    const std::shared_ptr<IPCMessageTranslator> m_translator;
    std::unique_ptr<IPCServerETWLogger> m_statisticsLogger;
    const std::shared_ptr<ProcessAPI> m_processAPI;
    const std::shared_ptr<const BusPolicy> m_policy;
    SessionHostLookup m_sessionHostOf; // set before start
    // One refresh at a time, so none applies an older answer after a newer
    // one; taken before the router lock, never while the lookup runs for a
    // connect.
    std::mutex m_refreshMutex;
    uint64_t m_hostRefreshes = 0; // under m_routerLock: refreshes begun
    // Filled once by initialize, before the transport starts; read without
    // the lock.
    std::unordered_map<unsigned int, Handler> m_handlers;

    std::mutex m_routerLock;
    // Ordered by client id so deliveries and subscription lists follow one
    // stable order.
    std::map<unsigned char, IPCServerClientRecord> m_clients;
    // Counts the changes that can change an answer to a check: a client's
    // subscription set replaced, a client connected or gone.
    uint64_t m_changeCount = 0;
};

} // namespace Brevant
