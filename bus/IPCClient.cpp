// The link state decides before anything is built: while the mechanism has
// no connection (it reports each connection and each loss through the
// functions given to its initialize), sends and transactions answer
// MODULE_STATUS_INVALID_STATE at once and quietly. The transport has logged
// why it is down; one more line per published message would only flood the
// log of every process that runs while the service does not.
//
// Transactions: each request carries a 16-bit id drawn under the
// transaction lock (0 never used, pending ids skipped) and waits on its own
// condition, through the process clock, for the acknowledgement that the
// mechanism's read thread hands to completeTransaction. The id leaves the
// map before transaction returns, so an acknowledgement that comes later is
// abandoned as unknown. A lost link or a stop ends every pending wait at once.
#include "bus/IPCClient.h"

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"

namespace Brevant {

namespace {

// Source tag that every log line written from this file passes to ETWLogging.
constexpr const wchar_t* kLogSource = L"IPCClient";

} // namespace

// Takes the three functions and drops them, so no connect function ever runs: m_connected stays
// false and every checked send or check stops at linkedMechanism.
uint32_t UnlinkedMechanism::initialize(MessageFunction, ConnectFunction, DisconnectFunction) {
    return MODULE_STATUS_SUCCESS;
}

uint32_t UnlinkedMechanism::start() {
    return MODULE_STATUS_SUCCESS;
}

uint32_t UnlinkedMechanism::stop() {
    return MODULE_STATUS_SUCCESS;
}

// Refuses every frame with MODULE_STATUS_INVALID_STATE, the answer the client itself gives while
// no link is up.
uint32_t UnlinkedMechanism::sendMessage(const std::vector<uint8_t>&, bool) {
    return MODULE_STATUS_INVALID_STATE;
}

// Takes shared ownership of the mechanism; a null one is stored as is, and initialize reports it.
IPCClient::IPCClient(std::shared_ptr<IPCClientMechanism> mechanism) : m_mechanism(std::move(mechanism)) {}

// stop releases every waiting transaction and stops the mechanism before the members that its
// callbacks reach through this are destroyed.
IPCClient::~IPCClient() {
    stop();
}

// The callbacks and the handler table are set before the mechanism is initialized and started,
// because from then on its threads may call processMessage and processConnect, which read them
// without a lock.
uint32_t IPCClient::initialize(PublishCallback publishCallback,
                               SubscriptionSetCallback subscriptionSetCallback) {
    // Both are needed later: handlePublish calls the first for every frame, and
    // updateSubscriptions calls the second for each update.
    if (!publishCallback || !subscriptionSetCallback) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid callbacks passed to initialize. Aborting.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    m_publishCallback = std::move(publishCallback);
    m_subscriptionSetCallback = std::move(subscriptionSetCallback);
    // Copied under the lock and used after it is released, so the mechanism is never called with
    // m_mechanismMutex held; the copy keeps the object alive even if a concurrent stop moves
    // m_mechanism away.
    std::shared_ptr<IPCClientMechanism> mechanism;
    {
        const std::lock_guard<std::mutex> lock(m_mechanismMutex);
        mechanism = m_mechanism;
    }
    if (!mechanism) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid IPC Mechanism object. Aborting.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // processMessage looks a frame's type up here; any type not listed is abandoned with
    // MODULE_STATUS_INVALID_PARAMETER.
    m_handlers = {
        {IPCMessage::SUBSCRIBE_ACK, &IPCClient::handleSubscribeAck},
        {IPCMessage::SENDMESSAGE, &IPCClient::handlePublish},
        {IPCMessage::REQUEST_ACK, &IPCClient::handleCheckSubscriptionAck},
        {IPCMessage::CHECK_ANSWER, &IPCClient::handleCheckAnswer},
        {IPCMessage::ANSWERS_CHANGED, &IPCClient::handleAnswersChanged},
    };
    // Each lambda captures this: every frame goes to processMessage, and link changes go to
    // processConnect and processDisconnect.
    uint32_t status =
        mechanism->initialize([this](const std::vector<uint8_t>& bytes) { return processMessage(bytes); },
                              [this] { processConnect(); }, [this] { processDisconnect(); });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"IPC Mechanism failed to initialize. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
        return status;
    }
    status = mechanism->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"IPC Mechanism failed to start. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
        return status;
    }
    // Straight after start the link is usually not up, so this returns MODULE_STATUS_INVALID_STATE
    // without sending; processConnect sends the set once the link comes up.
    status = updateSubscriptions();
    // Not connected yet is the service being down: the transport said so and
    // sends the set itself once it connects.
    if (status != MODULE_STATUS_SUCCESS && m_connected.load()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Unable to synchronize subscriptions with server. Error code %ls(%lu).",
                            moduleStatusToString(status), status);
    }
    // Only a failure to initialize or start the mechanism is returned; a failed subscription
    // update still counts as success.
    return MODULE_STATUS_SUCCESS;
}

// Moving the mechanism out, setting m_stopped and clearing m_connected all happen under one lock.
// After that, neither linkedMechanism nor transaction can find the mechanism, and a second stop
// finds it null and skips mechanism->stop.
uint32_t IPCClient::stop() {
    std::shared_ptr<IPCClientMechanism> mechanism;
    {
        const std::lock_guard<std::mutex> lock(m_mechanismMutex);
        mechanism = std::move(m_mechanism);
        m_stopped.store(true);
        m_connected.store(false);
    }
    // Bumping the link count means no check answer still in flight is kept. Cancelling wakes every
    // waiter at once, and each one returns MODULE_STATUS_INVALID_STATE.
    forgetAnswers();
    cancelPendingTransactions();
    // Called outside m_mechanismMutex, by that lock's rule; the result is ignored and stop always
    // returns success.
    if (mechanism) {
        (void)mechanism->stop();
    }
    return MODULE_STATUS_SUCCESS;
}

// The unlocked load makes the common down case cost one atomic read. A stop between that load and
// the lock can still leave the result null, so callers must check it.
std::shared_ptr<IPCClientMechanism> IPCClient::linkedMechanism() const {
    if (!m_connected.load()) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(m_mechanismMutex);
    return m_mechanism;
}

// Traces the whole message, where sendMessage traces only its header; both share publish.
uint32_t IPCClient::sendReply(const std::shared_ptr<Message>& message) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (isTraceEnabled()) {
        fullMessageTrace(L"IPCClient::sendReply", *message);
    }
    return publish(message);
}

uint32_t IPCClient::sendMessage(const std::shared_ptr<Message>& message) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (isTraceEnabled()) {
        messageTrace(L"IPCClient::sendMessage", message->getHeader());
    }
    return publish(message);
}

// The route entry at index hops belongs to this hop, and the hop-count check comes before
// route[hops] is read.
uint32_t IPCClient::publish(const std::shared_ptr<Message>& message) {
    MessageHeader& header = *message->getHeader();
    const uint32_t hops = MessageHeader::countHops(header.route);
    if (hops == kMaxRouteHops) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Reached max hop count. Message dropped. Message name: %ls Id %ls.",
                            message->getMessageName(), traceMessageId(header));
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // handlePublish sets from to 1 on a message received from the router, so finding 1 here means
    // the local bus is handing that message back out; it returns success without echoing it.
    if (header.route[hops].from == 1) {
        ETWLogging::LogHere(
            ETWLogging::Normal, kLogSource,
            L"Message %s Id %ls not sent back to IPC module that originally sent it. Returning.",
            message->getMessageName(), traceMessageId(header));
        return MODULE_STATUS_SUCCESS;
    }
    // Comes after the hop checks, so a message that came from the router returns success even when
    // the link is down; sending itself needs the link.
    const std::shared_ptr<IPCClientMechanism> mechanism = linkedMechanism();
    if (!mechanism) {
        return MODULE_STATUS_INVALID_STATE;
    }
    // The caller's own header is changed before the frame is built, so it keeps the forwarded mark
    // and to = 1 even if the build or the send below fails.
    header.route[hops].to = 1;
    header.setFlag(kForwardedFlag);

    IPCMessage frame;
    frame.makeSendMessage();
    uint32_t status = MODULE_STATUS_SUCCESS;
    // Short-circuits at the first setter that fails; none of the later fields are written.
    if (!frame.setMessageName(message->getMessageName()) || !frame.setPublisher(message->getPublisher()) ||
        !frame.setUserData(message->getUserData()) || !frame.setHeader(header)) {
        // Texts too long for the frame's length fields (the builder logged which).
        status = MODULE_STATUS_INVALID_PARAMETER;
    } else {
        // true puts published messages behind transaction requests in the mechanism's queue.
        status = mechanism->sendMessage(frame.bytes(), true);
    }
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to send message %s Id %ls: Call returned error code %ls(%lu). Aborting.",
                            message->getMessageName(), traceMessageId(header), moduleStatusToString(status),
                            status);
    }
    return status;
}

// Runs on the mechanism's thread. The incoming buffer is const, so a copy is handed to assign.
uint32_t IPCClient::processMessage(const std::vector<uint8_t>& bytes) {
    IPCMessage message;
    if (!message.assign(std::vector<uint8_t>(bytes))) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to parse IPC message. Message Abandoned.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const uint32_t type = message.type();
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Processing message of type %d.", type);
    const auto handler = m_handlers.find(type);
    if (handler == m_handlers.end()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid message type %d. Message Abandoned.",
                            type);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Calls the member handler that the m_handlers entry points to on this client; its status goes
    // back to the mechanism.
    const uint32_t status = (this->*(handler->second))(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to process message of type %d. Error code: %ls(%lu).", type,
                            moduleStatusToString(status), status);
    }
    return status;
}

uint32_t IPCClient::handlePublish(IPCMessage& frame) {
    std::wstring name;
    std::wstring publisher;
    std::wstring userData;
    // Value-initialized, so any field that getHeader leaves unfilled reads as zero.
    MessageHeader received{};
    if (frame.type() != IPCMessage::SENDMESSAGE || !frame.getHeader(received) ||
        !frame.getMessageName(name) || !frame.getPublisher(publisher) || !frame.getUserData(userData)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid PUBLISH message. Message Abandoned.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A null message from Message::create is treated like an unreadable frame.
    const std::shared_ptr<Message> message = Message::create(name, publisher, userData);
    if (!message) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Invalid PUBLISH message. Message Abandoned.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A valid frame ties the header's length to its version: version 2
    // carries the 100-byte form, which is raised to the full form here (no
    // session) rather than read as 108 bytes.
    const size_t headerLength = frame.version() == 2 ? kMessageHeaderBaseSize : kMessageHeaderSize;
    MessageHeader& header = *message->getHeader();
    (void)header.assign(&received, headerLength);
    // Marks this hop as coming from the router, so if the local bus passes the message back to
    // publish, the from == 1 check stops it there.
    header.route[MessageHeader::countHops(header.route)].from = 1;

    // The local bus's status is returned to processMessage, which logs any failure a second time.
    const uint32_t status = m_publishCallback(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Encountered an error publishing message %s with Id %ls. Error code: %ls(%lu)",
                            name, traceMessageId(header), moduleStatusToString(status), status);
    }
    return status;
}

// Subscription acknowledgements carry nothing read here. Completing the transaction wakes
// updateSubscriptions, which only needs to know that the acknowledgement came.
uint32_t IPCClient::handleSubscribeAck(IPCMessage& message) {
    const uint32_t status = completeTransaction(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to process SUBSCRIBE_ACK messsage.");
    }
    return status;
}

// The answer byte is not read here: checkSubscriptionStatus reads it from the acknowledgement that
// transaction hands back.
uint32_t IPCClient::handleCheckSubscriptionAck(IPCMessage& message) {
    const uint32_t status = completeTransaction(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to process REQUEST_ACK messsage.");
    }
    return status;
}

// The change count lets completeTransaction decide whether to keep the answer. Without a count the
// transaction is not completed, so the waiting check runs on to its timeout.
uint32_t IPCClient::handleCheckAnswer(IPCMessage& message) {
    uint64_t changeCount = 0;
    const uint32_t status = message.getChangeCount(changeCount) ? completeTransaction(message, &changeCount)
                                                                : MODULE_STATUS_INVALID_PARAMETER;
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to process CHECK_ANSWER messsage.");
    }
    return status;
}

// The router reports that subscriptions have changed. Every kept answer may now be stale, so all
// of them go.
uint32_t IPCClient::handleAnswersChanged(IPCMessage& message) {
    uint64_t changeCount = 0;
    if (!message.getChangeCount(changeCount)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to process ANSWERS_CHANGED messsage.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const std::lock_guard<std::mutex> lock(m_answersMutex);
    // m_lastChange only rises. With 7 stored, a late 5 leaves 7, and a CHECK_ANSWER counted 6 is
    // then not kept, because 6 < 7 at the test in completeTransaction.
    if (changeCount > m_lastChange) {
        m_lastChange = changeCount;
    }
    m_keptAnswers.clear();
    return MODULE_STATUS_SUCCESS;
}

// Counts belong to one link, so the count restarts at 0. Raising m_link makes any check entered on
// the earlier link fail the pending.link == m_link test.
void IPCClient::forgetAnswers() {
    const std::lock_guard<std::mutex> lock(m_answersMutex);
    m_keptAnswers.clear();
    m_lastChange = 0;
    ++m_link;
}

// Runs on the read thread. It takes m_answersMutex inside m_transactionMutex, which the header
// allows; no code here takes them in the other nesting.
uint32_t IPCClient::completeTransaction(IPCMessage& acknowledgement, const uint64_t* changeCount) {
    const uint16_t id = acknowledgement.transactionId();
    const std::lock_guard<std::mutex> lock(m_transactionMutex);
    const auto found = m_pendingTransactions.find(id);
    // The waiter has already erased the id (timeout, cancel, stop), or no such id was drawn; the
    // late acknowledgement is dropped.
    if (found == m_pendingTransactions.end()) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Transaction id %lu not found. Acknowledgement message abandoned.",
                            static_cast<uint32_t>(id));
        return MODULE_STATUS_NOT_FOUND;
    }
    PendingTransaction& pending = *found->second;
    // done stays true once set, so a repeated id cannot overwrite the acknowledgement the waiter
    // is about to take.
    if (pending.done) {
        // A second acknowledgement for the same request: the first stands.
        const uint32_t status = MODULE_STATUS_INVALID_STATE;
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to set transaction promise for given id. Transaction id: %lu. Error code: %ls(%lu).",
            static_cast<uint32_t>(id), moduleStatusToString(status), status);
        return status;
    }
    // A cancelled check is not kept: its link is gone, even if the bytes still arrived.
    if (changeCount != nullptr && pending.keep && !pending.cancelled) {
        // Decided here, on the read thread, against the last change told
        // before this answer arrived.
        const bool answer = acknowledgement.bytes()[IPCMessage::kHeaderSize] != 0;
        const std::lock_guard<std::mutex> answers(m_answersMutex);
        // Kept only on the same link, if it is not older than the last change, and if there is
        // room. With 1024 names kept, a new name's answer still reaches its caller but is not
        // stored, while an already kept name is overwritten in place.
        if (pending.link == m_link && *changeCount >= m_lastChange &&
            (m_keptAnswers.size() < kMaxKeptAnswers || m_keptAnswers.count(pending.checkedName) != 0)) {
            m_keptAnswers[pending.checkedName] = answer;
        }
    }
    // Moved in under m_transactionMutex; the waiter moves it out under the same lock after it
    // wakes.
    pending.acknowledgement = std::move(acknowledgement);
    pending.done = true;
    // The release store pairs with the acquire load in the waiter's spin, so a spinning waiter
    // that sees settled also sees done.
    pending.settled.store(true, std::memory_order_release);
    pending.completed.notify_all();
    return MODULE_STATUS_SUCCESS;
}

// The link is recorded before the request is sent. A connect or loss before the answer arrives
// raises m_link, and the answer is not kept. m_answersMutex is released before m_transactionMutex
// is taken.
bool IPCClient::enterTransaction(uint16_t& id, std::shared_ptr<PendingTransaction>& pending,
                                 const std::wstring* keepAs) {
    pending = std::make_shared<PendingTransaction>();
    if (keepAs != nullptr) {
        pending->keep = true;
        pending->checkedName = *keepAs;
        const std::lock_guard<std::mutex> answers(m_answersMutex);
        pending->link = m_link;
    }
    const std::lock_guard<std::mutex> lock(m_transactionMutex);
    // 65535 usable ids: a full map cannot take another.
    if (m_pendingTransactions.size() >= 0xFFFF) {
        return false;
    }
    // Ends because fewer than 65535 entries means some id in 1..65535 is free. An id still pending
    // makes emplace fail and the loop try the next.
    for (;;) {
        uint16_t candidate = m_nextTransactionId;
        if (candidate == 0) {
            candidate = 1;
        }
        // Wraps: candidate 65535 leaves 0 here, and the next call turns 0 into 1.
        m_nextTransactionId = static_cast<uint16_t>(candidate + 1);
        if (m_pendingTransactions.emplace(candidate, pending).second) {
            id = candidate;
            return true;
        }
    }
}

// The id is entered before the send, so an acknowledgement that the read thread gets at once still
// finds it.
uint32_t IPCClient::transaction(IPCMessage& request, IPCMessage& acknowledgement,
                                const std::wstring* keepAs) {
    uint16_t id = 0;
    std::shared_ptr<PendingTransaction> pending;
    uint32_t status = MODULE_STATUS_SUCCESS;
    if (!enterTransaction(id, pending, keepAs)) {
        status = MODULE_STATUS_INVALID_STATE;
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to complete transaction. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
        return status;
    }
    // Read directly, not through linkedMechanism, so m_connected is not checked here; after stop
    // the copy is null and the result is MODULE_STATUS_INVALID_STATE.
    std::shared_ptr<IPCClientMechanism> mechanism;
    {
        const std::lock_guard<std::mutex> lock(m_mechanismMutex);
        mechanism = m_mechanism;
    }
    // A request shorter than the frame header has no room for the transaction id.
    if (request.size() < IPCMessage::kHeaderSize) {
        status = MODULE_STATUS_INVALID_PARAMETER;
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to complete transaction. Invalid message data.");
    } else {
        request.setTransactionId(id);
        status = mechanism ? mechanism->sendMessage(request.bytes(), false) : MODULE_STATUS_INVALID_STATE;
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Failed to complete transaction. Failed to send message to server. Error code: %ls(%lu).",
                moduleStatusToString(status), status);
        }
    }
    // The spin runs only after a successful send. spun tells whether the spin saw the answer or a
    // stop; idleSince feeds m_transactionSpin.slept.
    bool spun = false;
    uint64_t idleSince = 0;
    if (status == MODULE_STATUS_SUCCESS) {
        spun = m_transactionSpin.spin(
            [&] { return pending->settled.load(std::memory_order_acquire) || m_stopped.load(); }, idleSince);
    }
    // Every path below takes this lock, so the erase at the end also runs after a failed send.
    std::unique_lock<std::mutex> lock(m_transactionMutex);
    if (status == MODULE_STATUS_SUCCESS) {
        // The answer may land between the spin's end and this lock; it then counts as not having
        // slept.
        const bool answeredBefore = pending->done;
        // The deadline is kTransactionTimeoutMs from this point, after the spin; the predicate
        // also ends the wait on a cancel or a stop.
        const bool ended = Platform::Clock::waitUntil(
            pending->completed, lock, Platform::Clock::deadlineAfter(kTransactionTimeoutMs),
            [&] { return pending->done || pending->cancelled || m_stopped.load(); });
        // done is tested first, so an acknowledgement that arrived before a cancel is still
        // delivered.
        if (pending->done) {
            // m_transactionSpin is told only when the waiter actually had to sleep for this
            // answer.
            if (!spun && !answeredBefore) {
                m_transactionSpin.slept(idleSince);
            }
            acknowledgement = std::move(pending->acknowledgement);
        } else if (ended) {
            status = MODULE_STATUS_INVALID_STATE; // stopped or link lost while waiting
        } else {
            status = MODULE_STATUS_TIMEOUT;
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Failed to complete transaction. Timeout waiting for transaction acknowledgement.");
        }
    }
    // Freeing the id on every path makes any later acknowledgement for it MODULE_STATUS_NOT_FOUND
    // in completeTransaction.
    m_pendingTransactions.erase(id);
    lock.unlock();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to complete transaction. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
    }
    return status;
}

// The link check comes before m_updateMutex, so callers while the link is down return at once
// instead of queueing behind an update.
uint32_t IPCClient::updateSubscriptions() {
    if (!linkedMechanism() || !m_subscriptionSetCallback) {
        return MODULE_STATUS_INVALID_STATE;
    }
    // The router replaces the process's subscriptions with each set: two
    // updates that overlapped could otherwise send the older set last and
    // leave the router without a subscription made meanwhile.
    const std::lock_guard<std::mutex> updating(m_updateMutex);
    // Read inside the lock, so the set sent last is also the set read last.
    const MessageSubscriptionSet set = m_subscriptionSetCallback();
    IPCMessage request;
    request.makeSubscriptions();
    uint32_t status = MODULE_STATUS_SUCCESS;
    // Every name and pattern is tried; any that does not fit leaves
    // MODULE_STATUS_INVALID_PARAMETER and nothing is sent.
    for (const std::wstring& name : set.names) {
        if (!request.addName(name)) {
            status = MODULE_STATUS_INVALID_PARAMETER;
        }
    }
    for (const std::wstring& regex : set.patterns) {
        if (!request.addRegex(regex)) {
            status = MODULE_STATUS_INVALID_PARAMETER;
        }
    }
    if (status == MODULE_STATUS_SUCCESS) {
        IPCMessage acknowledgement;
        // The acknowledgement's contents are not read; only its arrival within the timeout counts.
        status = transaction(request, acknowledgement);
    }
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to send subscriptions to server. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
    }
    return status;
}

// A down link answers false without asking anything.
bool IPCClient::checkSubscriptionStatus(const std::wstring& messageName) {
    if (!linkedMechanism()) {
        return false;
    }
    {
        // A kept answer costs no round trip; answers are kept only from counted CHECK_ANSWER
        // frames.
        const std::lock_guard<std::mutex> lock(m_answersMutex);
        const auto kept = m_keptAnswers.find(messageName);
        if (kept != m_keptAnswers.end()) {
            return kept->second;
        }
    }
    IPCMessage request;
    request.makeCheckSubscription();
    uint32_t status = request.setName(messageName) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_INVALID_PARAMETER;
    IPCMessage acknowledgement;
    if (status == MODULE_STATUS_SUCCESS) {
        // Passing the name lets completeTransaction keep a counted answer.
        status = transaction(request, acknowledgement, &messageName);
    }
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to send check subscription message %s to server. Error code: %ls(%lu).",
                            messageName, moduleStatusToString(status), status);
        return false;
    }
    // Either acknowledgement type may come back here; the size check guards the read of the answer
    // byte.
    if (acknowledgement.size() < IPCMessage::kHeaderSize + IPCMessage::kRequestAckFixedSize) {
        status = MODULE_STATUS_INVALID_PARAMETER;
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Invalid check subscription ack message received. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
        return false;
    }
    return acknowledgement.bytes()[IPCMessage::kHeaderSize] != 0;
}

// The announcement goes out before m_connected is raised. checkSubscriptionStatus refuses to start
// until m_connected is raised, so no check on this link can reach the router ahead of it.
void IPCClient::processConnect() {
    // A new link: nothing from the last one is kept, and the router hears
    // that this client keeps answers before any check of this link.
    forgetAnswers();
    std::shared_ptr<IPCClientMechanism> mechanism;
    {
        const std::lock_guard<std::mutex> lock(m_mechanismMutex);
        mechanism = m_mechanism;
    }
    if (mechanism && !m_stopped.load()) {
        IPCMessage announcement = IPCMessage::create();
        announcement.setType(IPCMessage::KEEP_ANSWERS);
        (void)mechanism->sendMessage(announcement.bytes(), false);
    }
    // Stays false if stop has run, so a connect that races a stop does not mark the link up;
    // updateSubscriptions then sends the set on the new link.
    m_connected.store(!m_stopped.load());
    const uint32_t status = updateSubscriptions();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Unable to synchronize subscriptions with server. Error code %ls(%lu).",
                            moduleStatusToString(status), status);
    }
}

// Cleared first, so new sends and checks return at once while the answers and waits are being
// dropped.
void IPCClient::processDisconnect() {
    m_connected.store(false);
    forgetAnswers();
    // The link that would carry their acknowledgements is gone.
    cancelPendingTransactions();
}

// Nobody will answer them now: lets their callers go at once.
void IPCClient::cancelPendingTransactions() {
    // Entries stay in the map; each waiter wakes, finds cancelled set and erases its own id.
    const std::lock_guard<std::mutex> lock(m_transactionMutex);
    for (auto& [id, pending] : m_pendingTransactions) {
        pending->cancelled = true;
        pending->settled.store(true, std::memory_order_release);
        pending->completed.notify_all();
    }
}

} // namespace Brevant
