#include "ipc/IPCServer.h"

// Locking: the router lock guards the client table and nothing else. Every
// operation copies what it needs under it (a version, a session, candidate
// destinations) and calls the transport and the translator after releasing
// it, so a slow or blocked pipe never holds up the other clients' workers.
//
// A client's record changes only once its message is known to be good: the
// version is stored after the message translated, and a subscription set is
// compiled whole before it replaces the old one, so a bad message is dropped
// without leaving the record half-changed.
//
// Routes: the sending process's IPC client has marked entry [hops] with "to"
// = 1 before the message reaches us, so a message from one process arrives
// with one hop, and the router records the second: {sender, receiver}. A reply
// goes back to the "from" of its request's route at [recorded - hops].
//
// Kept answers: a bus engine that announces KEEP_ANSWERS keeps the answers to
// its checks until it is told they may be wrong. Every change that can change
// an answer (a subscription set replaced, a client connected or gone) counts
// up m_changeCount under the router lock; an answer carries the count read
// in the same lock section as the subscriptions it was computed from, and
// each keeping client that has had an answer since it was last told gets one
// ANSWERS_CHANGED with the new count. The engine keeps an answer only when its
// count is not older than the last change it was told of, so an answer that
// crossed a change is used once and not kept, whichever of the two arrives
// first. Every other client never sees these messages.
//
// Answers: a reply is matched in its requester's bus by the request's id
// alone, and whoever has seen an id could answer it. So the router keeps, in
// the requester's record, every request it delivered with the clients it
// went to, and carries a reply only from one of those, once, until the
// request's time-out has passed (the requester's engine says it in the
// request's requestTime). The list is bounded per requester and goes with
// it; expired entries are dropped whenever the list is walked, so nothing
// runs while nobody asks.
//
// Refusals are logged as Warnings whatever the logger's level: each name
// once per client, and at most kMaxLoggedRefusals names per client, so a
// client that sends refused messages in a loop writes a bounded number of
// lines for each connection.
#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "diagnostics/Logging.h"
#include "ipc/JSONFormatter.h"
#include "ipc/MessageHeader.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kFile = L"IPCServer";
// The session a user's process in no session is stamped with: no session has
// it, so no session-filtered subscription takes what that process says.
constexpr uint32_t kNoSession = 0xFFFFFFFFu;

const wchar_t* statusName(MODULE_STATUS status) {
    return moduleStatusToString(status);
}

unsigned int idOf(unsigned char clientId) {
    return clientId;
}

} // namespace

IPCServer::IPCServer(std::shared_ptr<IPCServerMechanism> mechanism,
                     std::shared_ptr<IPCMessageTranslator> translator, std::shared_ptr<ProcessAPI> processAPI,
                     std::shared_ptr<const BusPolicy> policy)
    : m_mechanism(std::move(mechanism)),
      m_translator(translator ? std::move(translator) : std::make_shared<IPCMessageTranslator>()),
      m_statisticsLogger(
          std::make_unique<IPCServerETWLogger>([this] { return getClientList(); }, kClientListPeriod)),
      m_processAPI(processAPI ? std::move(processAPI) : std::make_shared<ProcessAPI>()),
      m_policy(std::move(policy)) {}

IPCServer::~IPCServer() {
    // The logger's thread reads the client table: it ends before the table goes.
    m_statisticsLogger.reset();
}

MODULE_STATUS IPCServer::initialize() {
    if (!m_mechanism) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Invalid state: Null IPC mechanism.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The transport's threads call these; nothing a peer sends may unwind
    // into them.
    auto onMessage = [this](unsigned char clientId, MoveVector<unsigned char> message) -> uint32_t {
        try {
            return processIPCMessage(clientId, std::move(message));
        } catch (const std::exception& caught) {
            ETWLogging::LogHere(ETWLogging::Error, kFile,
                                ETWLogging::LoggedAs{L"Brevant::IPCServer::processIPCMessage"},
                                L"Message of client %u abandoned: %hs", idOf(clientId), caught.what());
            return MODULE_STATUS_UNKNOWN_EXCEPTION;
        }
    };
    auto onConnect = [this](unsigned char clientId, unsigned int processId) {
        try {
            processConnect(clientId, processId);
        } catch (const std::exception& caught) {
            ETWLogging::LogHere(ETWLogging::Error, kFile,
                                ETWLogging::LoggedAs{L"Brevant::IPCServer::processConnect"},
                                L"Connect of client %u not completed: %hs", idOf(clientId), caught.what());
        }
    };
    auto onDisconnect = [this](unsigned char clientId) {
        try {
            processDisconnect(clientId);
        } catch (const std::exception& caught) {
            ETWLogging::LogHere(ETWLogging::Error, kFile,
                                ETWLogging::LoggedAs{L"Brevant::IPCServer::processDisconnect"},
                                L"Disconnect of client %u not completed: %hs", idOf(clientId), caught.what());
        }
    };
    const MODULE_STATUS status = m_mechanism->initialize(onMessage, onConnect, onDisconnect);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile,
                            L"IPC Mechanism failed to initialize. Error code: %ls(%lu)", statusName(status),
                            status);
        return status;
    }
    m_handlers[IPCMessage::SUBSCRIPTIONS] = [this](unsigned char clientId,
                                                   std::unique_ptr<IPCMessage> message) {
        return processSubscriptions(clientId, std::move(message));
    };
    m_handlers[IPCMessage::SENDMESSAGE] = [this](unsigned char clientId,
                                                 std::unique_ptr<IPCMessage> message) {
        return processSendMessage(clientId, std::move(message));
    };
    m_handlers[IPCMessage::CONNECT] = [this](unsigned char clientId, std::unique_ptr<IPCMessage> message) {
        return processConnect(clientId, 0, std::move(message));
    };
    m_handlers[IPCMessage::DISCONNECT] = [this](unsigned char clientId, std::unique_ptr<IPCMessage> message) {
        return processDisconnect(clientId, std::move(message));
    };
    m_handlers[IPCMessage::CHECK_SUBSCRIPTION] = [this](unsigned char clientId,
                                                        std::unique_ptr<IPCMessage> message) {
        return processCheckSubscription(clientId, std::move(message));
    };
    m_handlers[IPCMessage::KEEP_ANSWERS] = [this](unsigned char clientId,
                                                  std::unique_ptr<IPCMessage> message) {
        return processKeepAnswers(clientId, std::move(message));
    };
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS IPCServer::start() {
    if (!m_mechanism) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Invalid state: Null IPC mechanism.");
        return MODULE_STATUS_INVALID_STATE;
    }
    const MODULE_STATUS status = m_mechanism->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"IPC Mechanism failed to start. Error code: %ls(%lu)",
                            statusName(status), status);
        return status;
    }
    m_statisticsLogger->start();
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS IPCServer::stop() {
    m_statisticsLogger->stop();
    if (!m_mechanism) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Invalid state: Null IPC mechanism.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // Version-1 clients learn of the end only from a DISCONNECT; later
    // versions see the pipe close.
    std::vector<unsigned char> oldClients;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        for (const auto& [clientId, record] : m_clients) {
            if (record.version == 1) {
                oldClients.push_back(clientId);
            }
        }
    }
    const IPCMessage::Bytes disconnect = headerMessage(IPCMessage::DISCONNECT, 0);
    MODULE_STATUS broadcast = MODULE_STATUS_SUCCESS;
    for (const unsigned char clientId : oldClients) {
        const MODULE_STATUS sent = sendMessage(clientId, disconnect);
        if (sent != MODULE_STATUS_SUCCESS) {
            broadcast = sent;
        }
    }
    if (broadcast != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"IPC Mechanism failed to broadcast disconnect message. Error code: %ls(%lu)",
                            statusName(broadcast), broadcast);
    }
    const MODULE_STATUS status = m_mechanism->stop();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"IPC Mechanism failed to stop. Error code: %ls(%lu)",
                            statusName(status), status);
    }
    return status;
}

IPCServerETWLogger::ClientList IPCServer::getClientList() {
    struct Entry {
        unsigned int clientId;
        unsigned int version;
        unsigned int processId;
        std::vector<std::wstring> names;
    };
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        entries.reserve(m_clients.size());
        for (const auto& [clientId, record] : m_clients) {
            entries.push_back({clientId,
                               record.version,
                               record.processId,
                               {record.subscriptionNames.begin(), record.subscriptionNames.end()}});
        }
    }
    std::vector<JSONFormatter> clients;
    clients.reserve(entries.size());
    for (Entry& entry : entries) {
        // Sorted so that the record does not change with the hash order.
        std::sort(entry.names.begin(), entry.names.end());
        JSONFormatter client;
        client.setString(L"clientID", std::to_wstring(entry.clientId));
        client.setString(L"clientVersion", std::to_wstring(entry.version));
        client.setString(L"processID", std::to_wstring(entry.processId));
        client.setStringArray(L"subscriptionNames", entry.names);
        clients.push_back(std::move(client));
    }
    JSONFormatter list;
    list.setObjectArray(L"clientList", clients);
    return {{IPCServerETWLogger::kNumberOfClients, std::to_wstring(entries.size())},
            {IPCServerETWLogger::kClientList, list.toString()}};
}

MODULE_STATUS IPCServer::processIPCMessage(unsigned char clientId, MoveVector<unsigned char> message) {
    IPCMessage::Bytes bytes(std::move(message));
    uint16_t version = IPCMessage::kCurrentVersion;
    if (bytes.size() >= IPCMessage::kV1HeaderSize) {
        std::memcpy(&version, bytes.data(), sizeof(version));
    }
    unsigned int sessionId = 0;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        sessionId = m_clients[clientId].sessionId;
    }

    // A check has one layout in versions 2 and 3 and no translation: a
    // version-2 client's check is taken as it stands, or it would never be
    // answered.
    if (version == 2 && bytes.size() >= IPCMessage::kHeaderSize) {
        uint32_t type = 0;
        std::memcpy(&type, bytes.data() + sizeof(version), sizeof(type));
        if (type == IPCMessage::CHECK_SUBSCRIPTION) {
            const uint16_t current = IPCMessage::kCurrentVersion;
            std::memcpy(bytes.data(), &current, sizeof(current));
        }
    }
    IPCMessage::Bytes translated;
    if (!m_translator->translate(std::move(bytes), IPCMessage::kCurrentVersion, sessionId, translated)) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to translate IPC message to current version. Message Abandoned.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Only a message that translated tells the client's version: one that
    // did not must not make every later send to the client fail.
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        const auto found = m_clients.find(clientId);
        if (found != m_clients.end()) {
            found->second.version = version;
        }
    }

    auto parsed = std::make_unique<IPCMessage>();
    if (!parsed->assign(std::move(translated))) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile, L"Failed to parse IPC message. Message Abandoned.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const uint32_t type = parsed->type();
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Processing message of type %d.", static_cast<int>(type));
    const auto handler = m_handlers.find(type);
    if (handler == m_handlers.end()) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile, L"Invalid message type. Message Abandoned.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const MODULE_STATUS status = handler->second(clientId, std::move(parsed));
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to process message of type %d. Error code: %ls(%lu).",
                            static_cast<int>(type), statusName(status), status);
    }
    return status;
}

MODULE_STATUS IPCServer::processSubscriptions(unsigned char clientId, std::unique_ptr<IPCMessage> message) {
    if (message == nullptr || message->type() != IPCMessage::SUBSCRIPTIONS || !message->isValid()) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Invalid SUBSCRIPTIONS message. Message Abandoned. Client: %u.", idOf(clientId));
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const uint16_t transactionId = message->transactionId();
    std::set<std::wstring> names;
    std::set<std::wstring> expressions;
    if (!message->getNames(names) || !message->getRegexes(expressions)) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to parse SUBSCRIPTIONS message. Message Abandoned. Client: %u.",
                            idOf(clientId));
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Compiled whole before anything changes: an expression that does not
    // compile drops the message and keeps the client's old subscriptions.
    std::vector<WideRegex> compiled;
    compiled.reserve(expressions.size());
    try {
        for (const std::wstring& expression : expressions) {
            compiled.emplace_back(expression);
        }
    } catch (const WideRegex::Error&) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to parse SUBSCRIPTIONS message. Message Abandoned. Client: %u.",
                            idOf(clientId));
        return MODULE_STATUS_INVALID_PARAMETER;
    }

    unsigned short version = IPCMessage::kCurrentVersion;
    std::vector<unsigned char> toTell;
    uint64_t changeCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        IPCServerClientRecord& record = m_clients[clientId];
        record.subscriptionNames = {names.begin(), names.end()};
        record.subscriptionExpressions = {expressions.begin(), expressions.end()};
        record.compiledExpressions = std::move(compiled);
        version = record.version;
        changeCount = countChangeLocked(toTell);
    }
    // Ahead of the acknowledgement: once its own change is acknowledged, an
    // engine that keeps answers has let go of the ones it made wrong.
    tellOfChange(toTell, changeCount);

    if (version != 1) {
        // Acknowledgements go out in the current version whatever the
        // client speaks, ahead of the queued messages.
        const MODULE_STATUS sent = m_mechanism->sendMessage(
            clientId, headerMessage(IPCMessage::SUBSCRIBE_ACK, transactionId), false);
        if (sent != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kFile,
                                L"Failed to send acknowledgement message back to client. Client: %u.",
                                idOf(clientId));
            return sent;
        }
    }
    updateSubscriptionsToV1();
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS IPCServer::processSendMessage(unsigned char clientId, std::unique_ptr<IPCMessage> message) {
    std::wstring name;
    MessageHeader header = MessageHeader::makeTemplate();
    if (message == nullptr || message->type() != IPCMessage::SENDMESSAGE || !message->isValid() ||
        !message->getMessageName(name) || !message->getHeader(header)) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile, L"Invalid SENDMESSAGE message. Message Abandoned.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Longer than the service holds for a client: forwarded, it would only
    // be refused at each receiver.
    if (message->size() > IPCMessage::kMaxSendMessageSize) {
        if (logsRefusal(clientId, name)) {
            ETWLogging::WriteHere(ETWLogging::Warning, kFile,
                                  L"Message %ls of client %u is %llu bytes long, longer than the bus carries "
                                  L"(%llu). Message dropped.",
                                  name, idOf(clientId), static_cast<unsigned long long>(message->size()),
                                  static_cast<unsigned long long>(IPCMessage::kMaxSendMessageSize));
        }
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (isTraceEnabled()) {
        messageTrace(L"IPCServer::processSendMessage", &header);
    }

    const uint32_t hops = MessageHeader::countHops(header.route);
    if (hops >= kMaxRouteHops) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Reached max hop count. Message dropped.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    header.route[hops].from = clientId;

    if (!maySend(clientId, name)) {
        if (logsRefusal(clientId, name)) {
            ETWLogging::WriteHere(ETWLogging::Warning, kFile,
                                  L"Message %ls of client %u refused by the bus policy. Message dropped.",
                                  name, idOf(clientId));
        }
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    stampSession(clientId, header);
    std::vector<unsigned char> destinations;
    if (header.testFlag(kReplyFlag)) {
        const int back =
            static_cast<int>(MessageHeader::countHops(header.replyRoute)) - static_cast<int>(hops);
        if (back < 0 || back > static_cast<int>(kMaxRouteHops)) {
            ETWLogging::LogHere(
                ETWLogging::Error, kFile,
                L"Route tables in invalid state. Reply destination could not be determined. Reply dropped.");
            return MODULE_STATUS_INVALID_STATE;
        }
        const unsigned char requester = header.replyRoute[back].from;
        if (!takeAnswer(requester, clientId, header.correlationId)) {
            if (logsRefusal(clientId, name)) {
                ETWLogging::WriteHere(
                    ETWLogging::Warning, kFile,
                    L"Reply %ls of client %u answers no request delivered to it. Reply dropped.", name,
                    idOf(clientId));
            }
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        if (mayReceive(requester, name)) {
            destinations.push_back(requester);
        }
    } else {
        // The session the message is meant for, as receivers read it.
        const uint32_t session =
            header.getExtension(kSessionExtensionType) != nullptr ? header.sessionId : 0u;
        destinations = findDestinations(name, session);
        if (header.testFlag(kRequestFlag)) {
            recordRequest(clientId, header, destinations);
        }
    }

    bool failed = false;
    for (const unsigned char destination : destinations) {
        if (destination == clientId) {
            continue;
        }
        header.route[hops].to = destination;
        const MODULE_STATUS sent = message->setFullHeader(header) ? sendMessage(destination, message->bytes())
                                                                  : MODULE_STATUS_UNSUCCESSFUL;
        if (sent != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kFile,
                                L"Failed to send message to client: %u. Error code %ls(%lu)",
                                idOf(destination), statusName(sent), sent);
            failed = true;
        }
    }
    return failed ? MODULE_STATUS_UNSUCCESSFUL : MODULE_STATUS_SUCCESS;
}

MODULE_STATUS IPCServer::processConnect(unsigned char clientId, unsigned int processId,
                                        std::unique_ptr<IPCMessage>) {
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        known = m_clients.count(clientId) != 0;
    }
    if (!known) {
        // Asked outside the lock: the session lookup may go to the login
        // manager.
        DWORD sessionId = 0;
        if (!m_processAPI->ProcessIdToSessionId(processId, &sessionId)) {
            sessionId = 0;
        }
        BusPeer peer = peerOf(clientId);
        uint64_t refreshesBefore = 0;
        {
            std::lock_guard<std::mutex> lock(m_routerLock);
            refreshesBefore = m_hostRefreshes;
        }
        // A session's host speaks for the session it was started for.
        peer.hostedSession = m_sessionHostOf ? m_sessionHostOf(processId) : 0u;
        if (peer.hostedSession != 0) {
            sessionId = peer.hostedSession;
        }
        std::vector<unsigned char> toTell;
        uint64_t changeCount = 0;
        bool askAgain = false;
        {
            std::lock_guard<std::mutex> lock(m_routerLock);
            const auto [record, created] = m_clients.try_emplace(clientId);
            if (created) {
                record->second.sessionId = sessionId;
                record->second.processId = processId;
                record->second.peer = std::move(peer);
                changeCount = countChangeLocked(toTell);
            }
            // A refresh that began meanwhile may not have seen this client,
            // and the lookup may have come before the host was known.
            askAgain = m_hostRefreshes != refreshesBefore;
        }
        tellOfChange(toTell, changeCount);
        if (askAgain) {
            refreshSessionHosts();
        }
    }

    unsigned short version = IPCMessage::kCurrentVersion;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        const auto found = m_clients.find(clientId);
        if (found != m_clients.end()) {
            version = found->second.version;
        }
    }
    if (version != 1) {
        return MODULE_STATUS_SUCCESS;
    }
    IPCMessage::Bytes subscriptions;
    const MODULE_STATUS sent = buildSubscriptionsFor(clientId, subscriptions)
                                   ? sendMessage(clientId, subscriptions)
                                   : MODULE_STATUS_UNSUCCESSFUL;
    if (sent != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to send subscriptions to new client: %u. Error code: %ls(%lu).",
                            idOf(clientId), statusName(sent), sent);
    }
    return sent;
}

MODULE_STATUS IPCServer::processDisconnect(unsigned char clientId, std::unique_ptr<IPCMessage>) {
    std::vector<unsigned char> toTell;
    uint64_t changeCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        if (m_clients.erase(clientId) != 0) {
            changeCount = countChangeLocked(toTell);
        }
    }
    tellOfChange(toTell, changeCount);
    const MODULE_STATUS status = updateSubscriptionsToV1();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to broadcast subscriptions to v1 clients. Error code: %ls(%lu)",
                            statusName(status), status);
    }
    return status;
}

MODULE_STATUS IPCServer::processCheckSubscription(unsigned char clientId,
                                                  std::unique_ptr<IPCMessage> message) {
    std::wstring name;
    if (message == nullptr || message->type() != IPCMessage::CHECK_SUBSCRIPTION || !message->isValid() ||
        !message->getName(name)) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Invalid CHECK_SUBSCRIPTION message. Message Abandoned. Client: %u.",
                            idOf(clientId));
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const uint16_t transactionId = message->transactionId();
    // The asking client counts: its own bus may answer the request. A request
    // the asker may not send has nobody to answer it, so it fails at once.
    // The policy does not change while the router runs, so an answer follows
    // only the subscriptions and the change count read with them.
    uint64_t changeCount = 0;
    bool keeps = false;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        const auto found = m_clients.find(clientId);
        keeps = found != m_clients.end() && found->second.keepsAnswers;
    }
    // A kept answer needs the count even when the policy decides it alone.
    const bool allowed = maySend(clientId, name);
    if (!allowed && logsRefusal(clientId, name)) {
        ETWLogging::WriteHere(ETWLogging::Warning, kFile,
                              L"Request %ls of client %u refused by the bus policy. Nobody takes it.", name,
                              idOf(clientId));
    }
    const bool subscribed = (allowed || keeps) &&
                            !findDestinations(name, 0, clientId, keeps ? &changeCount : nullptr).empty() &&
                            allowed;

    IPCMessage answer;
    if (keeps) {
        answer.makeCheckAnswer();
        answer.setChangeCount(changeCount);
    } else {
        answer.makeRequestAck();
    }
    answer.setTransactionId(transactionId);
    answer.setAnswer(subscribed ? 1 : 0);
    const MODULE_STATUS sent = m_mechanism->sendMessage(clientId, answer.bytes(), false);
    if (sent != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to send acknowledgement message back to client. Client: %u.",
                            idOf(clientId));
    }
    return sent;
}

MODULE_STATUS IPCServer::sendMessage(unsigned char clientId, const IPCMessage::Bytes& message) {
    unsigned short version = IPCMessage::kCurrentVersion;
    unsigned int sessionId = 0;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        const auto found = m_clients.find(clientId);
        if (found != m_clients.end()) {
            version = found->second.version;
            sessionId = found->second.sessionId;
        }
    }
    if (version == IPCMessage::kCurrentVersion) {
        return m_mechanism->sendMessage(clientId, message, true);
    }
    IPCMessage::Bytes translated;
    if (!m_translator->translate(IPCMessage::Bytes(message), version, sessionId, translated)) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"Failed to translate IPC message to client's version. Message Abandoned.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return m_mechanism->sendMessage(clientId, translated, true);
}

MODULE_STATUS IPCServer::updateSubscriptionsToV1() {
    bool failed = false;
    for (const unsigned char clientId : m_mechanism->getClientIds()) {
        bool old = false;
        {
            std::lock_guard<std::mutex> lock(m_routerLock);
            const auto found = m_clients.find(clientId);
            old = found != m_clients.end() && found->second.version == 1;
        }
        if (!old) {
            continue;
        }
        IPCMessage::Bytes subscriptions;
        const MODULE_STATUS sent = buildSubscriptionsFor(clientId, subscriptions)
                                       ? sendMessage(clientId, subscriptions)
                                       : MODULE_STATUS_UNSUCCESSFUL;
        if (sent != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kFile,
                                L"Failed to send subscriptions to client. Client: %u, Error code: %ls(%lu).",
                                idOf(clientId), statusName(sent), sent);
            failed = true;
        }
    }
    return failed ? MODULE_STATUS_UNSUCCESSFUL : MODULE_STATUS_SUCCESS;
}

MODULE_STATUS IPCServer::processKeepAnswers(unsigned char clientId, std::unique_ptr<IPCMessage> message) {
    if (message == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(m_routerLock);
    m_clients[clientId].keepsAnswers = true;
    return MODULE_STATUS_SUCCESS;
}

uint64_t IPCServer::countChangeLocked(std::vector<unsigned char>& toTell) {
    ++m_changeCount;
    for (auto& [clientId, record] : m_clients) {
        if (record.keepsAnswers && record.hasAnswers) {
            record.hasAnswers = false;
            toTell.push_back(clientId);
        }
    }
    return m_changeCount;
}

void IPCServer::tellOfChange(const std::vector<unsigned char>& toTell, uint64_t changeCount) {
    if (toTell.empty()) {
        return;
    }
    IPCMessage notice;
    notice.makeAnswersChanged();
    notice.setChangeCount(changeCount);
    for (const unsigned char clientId : toTell) {
        // A client this does not reach has lost its link, and an engine lets
        // go of every kept answer when its link goes.
        (void)m_mechanism->sendMessage(clientId, notice.bytes(), false);
    }
}

std::vector<unsigned char> IPCServer::findDestinations(const std::wstring& name, uint32_t session) {
    return findDestinations(name, session, 0, nullptr);
}

std::vector<unsigned char> IPCServer::findDestinations(const std::wstring& name, uint32_t session,
                                                       unsigned char asker, uint64_t* changeCount) {
    // Exact names are looked up under the lock; the expressions are copied
    // (they share their compiled form) and matched after it, since a match
    // against a long name can take a while.
    struct Candidate {
        unsigned char clientId;
        bool matched;
        std::vector<WideRegex> expressions;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        if (changeCount != nullptr) {
            *changeCount = m_changeCount;
            const auto found = m_clients.find(asker);
            if (found != m_clients.end()) {
                found->second.hasAnswers = true;
            }
        }
        // An asker's request is meant for the session its messages are
        // stamped with, read with the count its answer carries.
        const uint32_t meantFor = asker != 0 ? stampedSessionLocked(asker) : session;
        for (const auto& [clientId, record] : m_clients) {
            if (m_policy && !m_policy->mayReceive(record.peer, name, meantFor)) {
                continue;
            }
            if (record.subscriptionNames.count(name) != 0) {
                candidates.push_back({clientId, true, {}});
            } else if (!record.compiledExpressions.empty()) {
                candidates.push_back({clientId, false, record.compiledExpressions});
            }
        }
    }
    std::vector<unsigned char> destinations;
    for (const Candidate& candidate : candidates) {
        const bool matched =
            candidate.matched ||
            std::any_of(candidate.expressions.begin(), candidate.expressions.end(),
                        [&name](const WideRegex& expression) { return expression.matches(name); });
        if (matched) {
            destinations.push_back(candidate.clientId);
        }
    }
    return destinations;
}

bool IPCServer::maySend(unsigned char clientId, const std::wstring& name) {
    return allows(BusPolicyRule::Action::Send, clientId, name);
}

bool IPCServer::mayReceive(unsigned char clientId, const std::wstring& name) {
    return allows(BusPolicyRule::Action::Receive, clientId, name);
}

bool IPCServer::allows(BusPolicyRule::Action action, unsigned char clientId, const std::wstring& name) {
    if (!m_policy) {
        return true;
    }
    // The policy is immutable and quick to ask: asked under the lock, the
    // client's peer record need not be copied.
    const BusPeer unknown;
    std::lock_guard<std::mutex> lock(m_routerLock);
    const auto found = m_clients.find(clientId);
    const BusPeer& peer = found != m_clients.end() ? found->second.peer : unknown;
    return action == BusPolicyRule::Action::Send ? m_policy->maySend(peer, name)
                                                 : m_policy->mayReceive(peer, name);
}

BusPeer IPCServer::peerOf(unsigned char clientId) {
    uint32_t userId = BusPeer::kUnknownUser;
    if (!m_mechanism->getClientUserId(clientId, userId)) {
        return BusPeer{};
    }
    // The groups come from the databases, which may be slow: only a policy
    // that could ask for them gets them.
    if (!m_policy || m_policy->isAdministrator(BusPeer{userId, {}})) {
        return BusPeer{userId, {}};
    }
    return BusPolicy::peerOf(userId);
}

bool IPCServer::logsRefusal(unsigned char clientId, const std::wstring& name) {
    size_t logged = 0;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        std::unordered_set<std::wstring>& names = m_clients[clientId].refusalsLogged;
        if (names.size() >= kMaxLoggedRefusals || !names.insert(name).second) {
            return false;
        }
        logged = names.size();
    }
    if (logged == kMaxLoggedRefusals) {
        ETWLogging::WriteHere(ETWLogging::Warning, kFile,
                              L"Client %u has had %u names refused; its further refusals are not logged.",
                              idOf(clientId), static_cast<unsigned>(kMaxLoggedRefusals));
    }
    return true;
}

void IPCServer::stampSession(unsigned char clientId, MessageHeader& header) {
    if (!m_policy) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_routerLock);
    const auto found = m_clients.find(clientId);
    if (found != m_clients.end() && m_policy->isAdministrator(found->second.peer)) {
        return;
    }
    // A receiver reads a header without the session block as one for every
    // session: a client that may not speak for another session gets the block.
    if (header.getExtension(kSessionExtensionType) == nullptr) {
        (void)header.assign(&header, kMessageHeaderBaseSize);
    }
    header.sessionId = stampedSessionLocked(clientId);
}

uint32_t IPCServer::stampedSessionLocked(unsigned char clientId) const {
    if (!m_policy) {
        return 0;
    }
    const auto found = m_clients.find(clientId);
    if (found != m_clients.end() && m_policy->isAdministrator(found->second.peer)) {
        return 0;
    }
    // Session 0 in the block is every session too: a user's process in no
    // session speaks for none, under a number no session has.
    const uint32_t session = found == m_clients.end() ? 0 : found->second.sessionId;
    return session != 0 ? session : kNoSession;
}

void IPCServer::refreshSessionHosts() {
    if (!m_sessionHostOf) {
        return;
    }
    const std::lock_guard<std::mutex> serial(m_refreshMutex);
    std::vector<std::pair<unsigned char, unsigned int>> processes;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        ++m_hostRefreshes; // a connect whose lookup came before this asks again
        for (const auto& [clientId, record] : m_clients) {
            processes.emplace_back(clientId, record.processId);
        }
    }
    // Asked outside the lock, as at a connect.
    std::vector<std::pair<unsigned char, uint32_t>> hosted;
    for (const auto& [clientId, processId] : processes) {
        hosted.emplace_back(clientId, m_sessionHostOf(processId));
    }
    std::vector<unsigned char> toTell;
    uint64_t changeCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_routerLock);
        bool changed = false;
        for (const auto& [clientId, session] : hosted) {
            const auto found = m_clients.find(clientId);
            if (found == m_clients.end() || found->second.peer.hostedSession == session) {
                continue;
            }
            found->second.peer.hostedSession = session;
            if (session != 0) {
                found->second.sessionId = session;
            }
            changed = true;
        }
        if (!changed) {
            return;
        }
        // What a host may receive answers checks: the kept answers go.
        changeCount = countChangeLocked(toTell);
    }
    tellOfChange(toTell, changeCount);
}

void IPCServer::recordRequest(unsigned char requester, const MessageHeader& request,
                              const std::vector<unsigned char>& destinations) {
    IPCServerPendingRequest pending;
    for (const unsigned char destination : destinations) {
        if (destination != requester) {
            pending.receivers.push_back(destination);
        }
    }
    if (pending.receivers.empty()) {
        return;
    }
    // The requester's engine writes the time-out into a request's
    // requestTime, in nanoseconds; one that does not say gets the longest.
    const uint64_t saidMs = request.requestTime / 1000000u;
    const uint64_t lifeMs =
        request.requestTime == 0 ? kLongestRequestMs : std::min(kLongestRequestMs, saidMs + kAnswerGraceMs);
    pending.deadline = Platform::Clock::deadlineAfterMs(lifeMs);
    IPCServerPendingRequests::MessageId id{};
    std::copy(std::begin(request.messageId), std::end(request.messageId), id.begin());

    std::lock_guard<std::mutex> lock(m_routerLock);
    const auto found = m_clients.find(requester);
    if (found == m_clients.end()) {
        return;
    }
    IPCServerPendingRequests& requests = found->second.pendingRequests;
    // The oldest go first when they have expired, or when the list is full.
    while (!requests.byOrder.empty()) {
        const auto oldest = requests.byOrder.begin();
        const auto entry = requests.byId.find(oldest->second);
        if (requests.byId.size() < kMaxPendingRequests && !Platform::Clock::passed(entry->second.deadline)) {
            break;
        }
        requests.byId.erase(entry);
        requests.byOrder.erase(oldest);
    }
    // An id sent again stands for the latest request.
    if (const auto again = requests.byId.find(id); again != requests.byId.end()) {
        requests.byOrder.erase(again->second.order);
        requests.byId.erase(again);
    }
    pending.order = requests.next++;
    requests.byOrder.emplace(pending.order, id);
    requests.byId.emplace(id, std::move(pending));
}

bool IPCServer::takeAnswer(unsigned char requester, unsigned char replier,
                           const uint8_t (&messageId)[kMessageIdSize]) {
    IPCServerPendingRequests::MessageId id{};
    std::copy(std::begin(messageId), std::end(messageId), id.begin());
    std::lock_guard<std::mutex> lock(m_routerLock);
    const auto found = m_clients.find(requester);
    if (found == m_clients.end()) {
        return false;
    }
    IPCServerPendingRequests& requests = found->second.pendingRequests;
    const auto request = requests.byId.find(id);
    if (request == requests.byId.end()) {
        return false;
    }
    std::vector<unsigned char>& receivers = request->second.receivers;
    const auto receiver = std::find(receivers.begin(), receivers.end(), replier);
    const bool expired = Platform::Clock::passed(request->second.deadline);
    const bool answers = !expired && receiver != receivers.end();
    if (answers) {
        receivers.erase(receiver);
    }
    if (expired || receivers.empty()) {
        requests.byOrder.erase(request->second.order);
        requests.byId.erase(request);
    }
    return answers;
}

bool IPCServer::buildSubscriptionsFor(unsigned char clientId, IPCMessage::Bytes& message) {
    IPCMessage subscriptions;
    subscriptions.makeSubscriptions();
    std::lock_guard<std::mutex> lock(m_routerLock);
    for (const auto& [otherId, record] : m_clients) {
        if (otherId == clientId) {
            continue;
        }
        for (const std::wstring& name : record.subscriptionNames) {
            if (!subscriptions.addName(name)) {
                return false;
            }
        }
        for (const std::wstring& expression : record.subscriptionExpressions) {
            if (!subscriptions.addRegex(expression)) {
                return false;
            }
        }
    }
    message = subscriptions.takeBytes();
    return true;
}

IPCMessage::Bytes IPCServer::headerMessage(uint32_t type, uint16_t transactionId) {
    IPCMessage message = IPCMessage::create();
    message.setType(type);
    message.setTransactionId(transactionId);
    return message.takeBytes();
}

} // namespace Brevant
