#include "modulehost/StanlowProxy.h"

// Locks and threads. Four kinds of thread come here: the module's own threads
// (the table entries), the bus's pool threads (the bus handlers and, through
// them, the module's callbacks), the thread on which the client hands over a
// reply, and the supervisor's threads (startQueue, resume, suspend,
// endSuspend), plus the proxy's own resume thread.
//
// A module may subscribe and unsubscribe, this or another subscription, from
// inside any of its callbacks, also on the resume thread, and the supervisor
// may suspend the proxy while a callback does so. Nothing of that may wait in
// a circle, so:
// - a subscription's callbacks sit behind a short callbacks mutex of their
//   own; a delivery copies the guards under it and calls them after it is
//   released, while holding the subscription's delivery mutex, which keeps
//   the messages of one subscription in order and lets the supervisor wait
//   for a delivery in progress;
// - subscribe and unsubscribe never take a delivery mutex;
// - the resume thread snapshots the subscriptions and delivers without the
//   subscription mutex;
// - a transition takes the subscriptions it drops out of the tables under the
//   subscription mutex, then switches their callbacks off and ends their bus
//   subscriptions without it. The client's unsubscribe waits for the bus's
//   deliveries in flight; with the module's callbacks switched off first,
//   those deliveries never wait on the module;
// - guards are switched off after they have left their table, outside the
//   proxy's locks (a guard waits for its calls in flight, and a call may be
//   a module callback that subscribes or requests);
// - trigger handlers are called after every lock of the delivering thread
//   has been released.
//
// Unloading safety: suspend switches off every callback the module registered
// and every reply guard it made, also on the trigger subscriptions that stay,
// so no code of an unloaded module can be reached through the proxy.
//
// Sessions: a session-filtered subscription never lets in a message stamped
// for another session than the proxy's, in any state: it is not held, not
// reported as a trigger and not delivered.

#include <climits>
#include <exception>
#include <system_error>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/BlockingQueue.h"
#include "ipc/MessageHeader.h"
#include "ipc/Reply.h"

namespace Brevant {

using MessageGuard = vek::internal::MessageExportWrapper;
using ReplyGuard = vek::internal::ReplyExportWrapper;

struct ProxySubscription {
    // Held while this subscription's callbacks run or its held queue changes
    // by the bus handler; keeps its messages in order.
    std::mutex deliveryMutex;
    // Messages waiting for the resume thread, in arrival order, each with
    // its number from the proxy's heldSequence.
    Vek::BlockingQueue<std::pair<uint64_t, std::shared_ptr<Message>>> held;
    // Set at creation, never changed.
    bool sessionFilter = false;
    bool isTrigger = false;
    // Guards the callbacks only; never held while one runs.
    std::mutex callbacksMutex;
    std::vector<std::pair<int32_t, std::shared_ptr<MessageGuard>>> callbacks;

    // Takes every callback out (they can no longer be called through this
    // subscription) and switches each off, waiting for its calls in flight.
    // Called without any lock of the proxy.
    void disableCallbacks() {
        std::vector<std::pair<int32_t, std::shared_ptr<MessageGuard>>> taken;
        {
            const std::lock_guard<std::mutex> lock(callbacksMutex);
            taken.swap(callbacks);
        }
        for (auto& [id, guard] : taken) {
            guard->disable();
        }
    }
};

namespace {

constexpr const wchar_t* kLogSource = L"StanlowProxy\\StanlowProxy";
constexpr const wchar_t* kNameAliasPrefix = L"Subscription_";
constexpr const wchar_t* kRegexAliasPrefix = L"Regex_";

std::wstring aliasOf(bool regex, const std::wstring& key) {
    return (regex ? kRegexAliasPrefix : kNameAliasPrefix) + key;
}

// The reply guard's callable: hands the reply, or its absence, to the
// module's callback with pointers into the reply that live for the call. The
// callback's result is not used.
std::function<uint32_t(void*, const uint64_t, const std::shared_ptr<Message>&, const uint32_t)>
replyCallable(StanlowReplyCallback callback) {
    return [callback](void* context, const uint64_t key, const std::shared_ptr<Message>& reply,
                      const uint32_t status) -> uint32_t {
        if (!reply) {
            (void)callback(context, key, nullptr, nullptr, nullptr, nullptr, status);
        } else {
            (void)callback(context, key, reply->getHeader(), reply->getMessageName().c_str(),
                           reply->getPublisher().c_str(), reply->getUserData().c_str(), status);
        }
        return MODULE_STATUS_SUCCESS;
    };
}

} // namespace

// ---- SubscriptionTable ----

std::shared_ptr<ProxySubscription> StanlowProxy::SubscriptionTable::find(const std::wstring& key) const {
    const auto found = m_index.find(key);
    return found == m_index.end() ? nullptr : found->second->second;
}

void StanlowProxy::SubscriptionTable::add(const std::wstring& key,
                                          std::shared_ptr<ProxySubscription> subscription) {
    m_entries.emplace_back(key, std::move(subscription));
    m_index[key] = std::prev(m_entries.end());
}

std::vector<StanlowProxy::SubscriptionTable::Entry> StanlowProxy::SubscriptionTable::takeNonTriggers() {
    std::vector<Entry> taken;
    for (auto entry = m_entries.begin(); entry != m_entries.end();) {
        if (entry->second->isTrigger) {
            ++entry;
            continue;
        }
        m_index.erase(entry->first);
        taken.push_back(std::move(*entry));
        entry = m_entries.erase(entry);
    }
    return taken;
}

std::vector<std::shared_ptr<ProxySubscription>> StanlowProxy::SubscriptionTable::all() const {
    std::vector<std::shared_ptr<ProxySubscription>> subscriptions;
    subscriptions.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        subscriptions.push_back(entry.second);
    }
    return subscriptions;
}

std::vector<StanlowProxy::SubscriptionTable::Entry> StanlowProxy::SubscriptionTable::takeAll() {
    std::vector<Entry> taken(std::make_move_iterator(m_entries.begin()),
                             std::make_move_iterator(m_entries.end()));
    m_entries.clear();
    m_index.clear();
    return taken;
}

// ---- Construction ----

StanlowProxy::StanlowProxy(std::shared_ptr<StanlowClient> client_, std::wstring moduleName_,
                           std::shared_ptr<ProcessAPI> processApi_)
    : client(client_ != nullptr ? std::move(client_) : std::make_shared<StanlowClient>()),
      processApi(processApi_ != nullptr ? std::move(processApi_) : std::make_shared<ProcessAPI>()),
      moduleName(std::move(moduleName_)) {
    m_sessionId = getSessionId();
}

uint32_t StanlowProxy::getSessionId() {
    const DWORD processId = processApi->GetCurrentProcessId();
    DWORD session = 0;
    if (processApi->ProcessIdToSessionId(processId, &session) != FALSE) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Found session id %ld for process %ld", session,
                            processId);
        return session;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to get the session id for process %ld - defaulting to %ld", processId,
                        DWORD{0});
    return 0;
}

uint32_t StanlowProxy::sessionId() const {
    return m_sessionId;
}

StanlowProxy::~StanlowProxy() {
    try {
        const std::lock_guard<std::mutex> state(stateMutex);
        // Detached only when a callback on the resume thread drops the last
        // owner; the thread ends right after this returns.
        resumeThread.finish();
        // The bus subscriptions end here, whoever else still holds the client:
        // their handlers reach this object.
        std::vector<DroppedSubscription> all;
        {
            const std::lock_guard<std::mutex> lock(subscriptionMutex);
            for (auto& [key, subscription] : nameSubscriptions.takeAll()) {
                all.push_back({aliasOf(false, key), std::move(subscription)});
            }
            for (auto& [key, subscription] : regexSubscriptions.takeAll()) {
                all.push_back({aliasOf(true, key), std::move(subscription)});
            }
        }
        endBusSubscriptions(all);
        std::unordered_map<StanlowReplyCallback, std::shared_ptr<ReplyGuard>> replies;
        {
            const std::lock_guard<std::mutex> lock(replyMutex);
            replies.swap(replyGuards);
        }
        for (auto& [callback, guard] : replies) {
            guard->disable();
        }
        client.reset();
    } catch (...) {
        // Teardown goes on with the members whatever failed above.
    }
}

// ---- Supervisor side ----

bool StanlowProxy::joinResumeThread(const wchar_t* function) {
    if (!resumeThread.joinable()) {
        return true;
    }
    if (resumeThread.isCurrentThread()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{function},
                            L"Called on the resume thread, which cannot wait for itself.");
        return false;
    }
    resumeThread.join();
    return true;
}

void StanlowProxy::startQueue(const std::vector<SubscriptionDefinition>& triggers,
                              const std::vector<SubscriptionDefinition>& regexTriggers,
                              TriggerHandler handler) {
    constexpr const wchar_t* kFunction = L"Brevant::StanlowProxy::startQueue";
    const std::lock_guard<std::mutex> state(stateMutex);
    if (queueing.load()) {
        return;
    }
    // Not joined on the resume thread itself, which is then still running.
    (void)joinResumeThread(kFunction);
    dropNonTriggerSubscriptions();
    {
        const std::lock_guard<std::mutex> lock(triggerMutex);
        onTrigger = std::make_shared<const TriggerHandler>(std::move(handler));
        queueing = true;
    }
    const std::lock_guard<std::mutex> lock(subscriptionMutex);
    for (const bool regex : {false, true}) {
        SubscriptionTable& table = regex ? regexSubscriptions : nameSubscriptions;
        for (const SubscriptionDefinition& definition : regex ? regexTriggers : triggers) {
            if (!definition.triggerLoad) {
                continue;
            }
            if (table.find(definition.name) != nullptr) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    regex ? L"Repeat regex trigger message. It will be ignored."
                                          : L"Repeat trigger message. It will be ignored.");
                continue;
            }
            auto subscription = std::make_shared<ProxySubscription>();
            subscription->isTrigger = true;
            subscription->sessionFilter = definition.sessionFilter;
            table.add(definition.name, subscription);
            // The outcome is not checked: a failed bus subscription leaves one
            // that never receives a message.
            const std::wstring alias = aliasOf(regex, definition.name);
            MessageFunction function = busHandler(std::move(subscription), definition.name, regex);
            (void)(regex ? client->subscribeFilter(definition.name, alias, std::move(function))
                         : client->subscribe(definition.name, alias, std::move(function)));
        }
    }
}

void StanlowProxy::resume() {
    constexpr const wchar_t* kFunction = L"Brevant::StanlowProxy::resume";
    const std::lock_guard<std::mutex> state(stateMutex);
    if (!queueing.load()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(triggerMutex);
        queueing = false;
    }
    if (!joinResumeThread(kFunction)) {
        return;
    }
    try {
        resumeThread.start([this] { deliverHeldMessages(); });
    } catch (const std::system_error& error) {
        // The held messages stay held and go out with the next resume.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to start the resume thread: %hs",
                            error.what());
    }
}

void StanlowProxy::suspend(bool rearm) {
    const std::lock_guard<std::mutex> state(stateMutex);
    {
        const std::lock_guard<std::mutex> lock(triggerMutex);
        if (rearm) {
            queueing = true;
        }
        suspended = true;
    }
    dropNonTriggerSubscriptions();
    std::vector<std::shared_ptr<ProxySubscription>> remaining;
    {
        const std::lock_guard<std::mutex> lock(subscriptionMutex);
        remaining = nameSubscriptions.all();
        for (auto& subscription : regexSubscriptions.all()) {
            remaining.push_back(std::move(subscription));
        }
    }
    // The module goes away: none of its callbacks stays, also not on the
    // trigger subscriptions, which keep their bus subscription and their
    // held messages for the module's next load.
    for (const auto& subscription : remaining) {
        subscription->disableCallbacks();
    }
    // A delivery in progress finishes before the suspension counts as done.
    for (const auto& subscription : remaining) {
        const std::lock_guard<std::mutex> delivery(subscription->deliveryMutex);
    }
    std::unordered_map<StanlowReplyCallback, std::shared_ptr<ReplyGuard>> replies;
    {
        const std::lock_guard<std::mutex> lock(replyMutex);
        replies.swap(replyGuards);
    }
    for (auto& [callback, guard] : replies) {
        guard->disable();
    }
}

void StanlowProxy::endSuspend() {
    std::shared_ptr<const TriggerHandler> handler;
    std::wstring name;
    std::shared_ptr<Message> message;
    bool isRegex = false;
    {
        const std::lock_guard<std::mutex> state(stateMutex);
        const std::lock_guard<std::mutex> lock(triggerMutex);
        suspended = false;
        if (triggerPending.load() && pendingMessage != nullptr) {
            name = std::move(pendingName);
            message = std::move(pendingMessage);
            isRegex = pendingIsRegex;
            handler = onTrigger;
            pendingName.clear();
            pendingMessage.reset();
            pendingIsRegex = false;
            triggerPending = false;
        }
    }
    // Outside the locks: the supervisor's handler may come back here.
    if (handler != nullptr && *handler) {
        (*handler)(name, isRegex, std::move(message));
    }
}

uint64_t StanlowProxy::heldMark() const {
    return heldSequence.load();
}

void StanlowProxy::dropHeld(uint64_t mark) {
    const std::lock_guard<std::mutex> state(stateMutex);
    // Only an armed proxy holds for a load.
    if (!queueing.load()) {
        return;
    }
    std::vector<std::shared_ptr<ProxySubscription>> subscriptions;
    {
        const std::lock_guard<std::mutex> lock(subscriptionMutex);
        subscriptions = nameSubscriptions.all();
        for (auto& subscription : regexSubscriptions.all()) {
            subscriptions.push_back(std::move(subscription));
        }
    }
    size_t dropped = 0;
    for (const auto& subscription : subscriptions) {
        // The bus handler pushes under the delivery mutex: taking every entry
        // and putting back the later ones keeps their order.
        const std::lock_guard<std::mutex> delivery(subscription->deliveryMutex);
        std::vector<std::pair<uint64_t, std::shared_ptr<Message>>> kept;
        std::pair<uint64_t, std::shared_ptr<Message>> item;
        while (subscription->held.tryPop(item)) {
            if (item.first < mark) {
                ++dropped;
            } else {
                kept.push_back(std::move(item));
            }
        }
        for (auto& later : kept) {
            subscription->held.push(std::move(later));
        }
    }
    if (dropped != 0) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Module %ls failed to load. Dropped %zu message(s) held for it.", moduleName,
                            dropped);
    }
}

void StanlowProxy::dropNonTriggerSubscriptions() {
    std::vector<DroppedSubscription> dropped;
    {
        const std::lock_guard<std::mutex> lock(subscriptionMutex);
        for (auto& [key, subscription] : nameSubscriptions.takeNonTriggers()) {
            dropped.push_back({aliasOf(false, key), std::move(subscription)});
        }
        for (auto& [key, subscription] : regexSubscriptions.takeNonTriggers()) {
            dropped.push_back({aliasOf(true, key), std::move(subscription)});
        }
    }
    endBusSubscriptions(dropped);
}

void StanlowProxy::endBusSubscriptions(std::vector<DroppedSubscription>& dropped) {
    // Callbacks first: the client's unsubscribe waits for the deliveries in
    // flight, which then no longer wait on module code.
    for (const DroppedSubscription& entry : dropped) {
        entry.subscription->disableCallbacks();
    }
    for (const DroppedSubscription& entry : dropped) {
        (void)client->unsubscribe(entry.alias);
    }
}

void StanlowProxy::deliverHeldMessages() {
    std::vector<std::shared_ptr<ProxySubscription>> subscriptions;
    {
        const std::lock_guard<std::mutex> lock(subscriptionMutex);
        subscriptions = nameSubscriptions.all();
        for (auto& subscription : regexSubscriptions.all()) {
            subscriptions.push_back(std::move(subscription));
        }
    }
    for (const auto& subscription : subscriptions) {
        const std::lock_guard<std::mutex> delivery(subscription->deliveryMutex);
        std::pair<uint64_t, std::shared_ptr<Message>> item;
        // Armed again meanwhile: what is still held waits for the next load.
        while (!queueing.load() && subscription->held.tryPop(item)) {
            (void)executeCallbacks(item.second, *subscription);
            item.second.reset();
        }
    }
}

// ---- Bus side ----

MessageFunction StanlowProxy::busHandler(std::shared_ptr<ProxySubscription> subscription, std::wstring key,
                                         bool regex) {
    return [this, subscription = std::move(subscription), key = std::move(key),
            regex](std::shared_ptr<Message> message) -> uint32_t {
        return onBusMessage(*subscription, key, regex, message);
    };
}

bool StanlowProxy::isForAnotherSession(const ProxySubscription& subscription, const Message& message) const {
    if (m_sessionId == 0 || !subscription.sessionFilter) {
        return false;
    }
    const MessageHeader* header = message.getHeader();
    if (header->getExtension(kSessionExtensionType) == nullptr) {
        return false;
    }
    const uint32_t target = header->sessionId;
    return target != 0 && target != m_sessionId;
}

uint32_t StanlowProxy::onBusMessage(ProxySubscription& subscription, const std::wstring& key, bool regex,
                                    const std::shared_ptr<Message>& message) {
    if (message == nullptr || isForAnotherSession(subscription, *message)) {
        return MODULE_STATUS_SUCCESS;
    }
    std::shared_ptr<const TriggerHandler> trigger;
    {
        const std::lock_guard<std::mutex> delivery(subscription.deliveryMutex);
        bool armed = false;
        bool isSuspended = false;
        {
            const std::lock_guard<std::mutex> lock(triggerMutex);
            armed = queueing.load();
            isSuspended = suspended.load();
            if (isSuspended && armed && subscription.isTrigger && !triggerPending.load()) {
                triggerPending = true;
                pendingName = key;
                pendingMessage = message;
                pendingIsRegex = regex;
            }
            if (!isSuspended && armed) {
                trigger = onTrigger;
            }
        }
        if (isSuspended) {
            if (armed) {
                subscription.held.push({heldSequence.fetch_add(1), message});
            }
            return MODULE_STATUS_SUCCESS;
        }
        if (!armed && subscription.held.queueLength() == 0) {
            return executeCallbacks(message, subscription);
        }
        // Held: armed, or older messages still wait for the resume thread.
        subscription.held.push({heldSequence.fetch_add(1), message});
    }
    if (trigger != nullptr && *trigger) {
        (*trigger)(key, regex, message);
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t StanlowProxy::executeCallbacks(const std::shared_ptr<Message>& message,
                                        ProxySubscription& subscription) {
    std::vector<std::shared_ptr<MessageGuard>> guards;
    {
        const std::lock_guard<std::mutex> lock(subscription.callbacksMutex);
        guards.reserve(subscription.callbacks.size());
        for (const auto& [id, guard] : subscription.callbacks) {
            guards.push_back(guard);
        }
    }
    for (const auto& guard : guards) {
        const uint32_t result = guard->call(message);
        // A callback removed while this message was on its way (by another
        // callback, or a suspension) was not called: no error of its own.
        if (result != MODULE_STATUS_SUCCESS && guard->isEnabled()) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Callback returned error. Message Name: %ls Module: %ls Error code: %lu Id %ls",
                message->getMessageName(), moduleName, result,
                messageIdText(message->getHeader()->messageId));
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// ---- Module side ----

MODULE_STATUS StanlowProxy::publish(std::shared_ptr<Message> message, bool activeSession) {
    if (message == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid message.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return activeSession ? client->publishAsActiveSession(message) : client->publish(message);
}

MODULE_STATUS StanlowProxy::request(uint64_t key, void* context, std::shared_ptr<Message> message,
                                    StanlowReplyCallback callback, uint32_t timeoutMs, bool activeSession) {
    if (message == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid message.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The callback would be called later, on another thread.
    if (callback == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid callback.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<ReplyGuard> guard;
    bool created = false;
    {
        const std::lock_guard<std::mutex> lock(replyMutex);
        if (suspended.load()) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Request during stanlow proxy suspension. Request dropped. Message Name: %ls",
                message->getMessageName());
            // Not a silent success: the module would wait for a reply that never comes.
            return MODULE_STATUS_INVALID_STATE;
        }
        std::shared_ptr<ReplyGuard>& slot = replyGuards[callback];
        if (slot == nullptr) {
            slot = std::make_shared<ReplyGuard>(replyCallable(callback));
            created = true;
        }
        guard = slot;
    }
    // Keeps the guard, never the proxy: a reply may come after the proxy is gone.
    RequestCallback onReply = [guard, context, key](std::shared_ptr<Reply> reply) {
        uint32_t status = MODULE_STATUS_UNSUCCESSFUL;
        std::shared_ptr<Message> answer;
        switch (reply != nullptr ? reply->status() : ReplyStatus::Invalid) {
        case ReplyStatus::Arrived:
            status = MODULE_STATUS_SUCCESS;
            answer = reply->getMessage();
            break;
        case ReplyStatus::TimedOut:
            status = MODULE_STATUS_TIMEOUT;
            break;
        default:
            break;
        }
        (void)guard->call(context, key, answer, status);
    };
    const StanlowTimeout timeout(timeoutMs);
    const MODULE_STATUS status = activeSession
                                     ? client->requestAsActiveSession(message, std::move(onReply), timeout)
                                     : client->request(message, std::move(onReply), timeout);
    if (status != MODULE_STATUS_SUCCESS) {
        // Only a guard this call made goes: the module's pending requests
        // share their callback's guard, and suspend must still find it. The
        // client has dropped this request's copy; a count of two (the table's
        // and this one) means no other request took the guard meanwhile.
        if (created) {
            const std::lock_guard<std::mutex> lock(replyMutex);
            const auto found = replyGuards.find(callback);
            if (found != replyGuards.end() && found->second == guard && guard.use_count() == 2) {
                replyGuards.erase(found);
            }
        }
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

int32_t StanlowProxy::subscribe(const std::wstring& messageName, MessageFunction handler) {
    return addSubscription(false, messageName, std::move(handler));
}

int32_t StanlowProxy::subscribeFilter(const std::wstring& expression, MessageFunction handler) {
    return addSubscription(true, expression, std::move(handler));
}

int32_t StanlowProxy::addSubscription(bool regex, const std::wstring& key, MessageFunction handler) {
    auto guard = std::make_shared<MessageGuard>(std::move(handler));
    const std::lock_guard<std::mutex> lock(subscriptionMutex);
    // The id is taken even when the subscription is then ignored.
    nextId = nextId == INT32_MAX ? 1 : nextId + 1;
    const int32_t id = nextId;
    if (suspended.load()) {
        if (regex) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                ETWLogging::LoggedAs{L"Brevant::StanlowProxy::subscribeFilter"},
                                L"Subscribing during stanlow proxy suspension. Ignored. Regex: %ls", key);
        } else {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                ETWLogging::LoggedAs{L"Brevant::StanlowProxy::subscribe"},
                                L"Subscribing during stanlow proxy suspension. Ignored. Name: %ls", key);
        }
        return id;
    }
    SubscriptionTable& table = regex ? regexSubscriptions : nameSubscriptions;
    std::shared_ptr<ProxySubscription> subscription = table.find(key);
    const bool isNew = subscription == nullptr;
    if (isNew) {
        subscription = std::make_shared<ProxySubscription>();
        table.add(key, subscription);
    }
    {
        const std::lock_guard<std::mutex> callbacks(subscription->callbacksMutex);
        subscription->callbacks.emplace_back(id, std::move(guard));
    }
    if (isNew) {
        // The outcome is not checked: a failed bus subscription leaves one
        // that never receives a message.
        const std::wstring alias = aliasOf(regex, key);
        MessageFunction function = busHandler(std::move(subscription), key, regex);
        (void)(regex ? client->subscribeFilter(key, alias, std::move(function))
                     : client->subscribe(key, alias, std::move(function)));
    }
    return id;
}

MODULE_STATUS StanlowProxy::unsubscribe(int32_t id) {
    std::shared_ptr<MessageGuard> guard;
    {
        const std::lock_guard<std::mutex> lock(subscriptionMutex);
        for (const SubscriptionTable* table : {&nameSubscriptions, &regexSubscriptions}) {
            for (const auto& subscription : table->all()) {
                const std::lock_guard<std::mutex> callbacks(subscription->callbacksMutex);
                auto& list = subscription->callbacks;
                for (auto entry = list.begin(); entry != list.end(); ++entry) {
                    if (entry->first == id) {
                        guard = std::move(entry->second);
                        list.erase(entry);
                        break;
                    }
                }
                if (guard != nullptr) {
                    break;
                }
            }
            if (guard != nullptr) {
                break;
            }
        }
    }
    // Waits for the callback's calls in flight on other threads; a callback
    // that unsubscribes itself does not wait for its own call.
    if (guard != nullptr) {
        guard->disable();
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS StanlowProxy::releaseReplyCallback(StanlowReplyCallback callback) {
    std::shared_ptr<ReplyGuard> guard;
    {
        const std::lock_guard<std::mutex> lock(replyMutex);
        const auto found = replyGuards.find(callback);
        if (found == replyGuards.end()) {
            return MODULE_STATUS_NOT_FOUND;
        }
        guard = std::move(found->second);
        replyGuards.erase(found);
    }
    // Outside the lock: a reply in flight may make a request of its own.
    guard->disable();
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
