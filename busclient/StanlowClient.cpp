#include "busclient/StanlowClient.h"

// Lock rules: the subscription mutex guards the alias map and is held across the bus's subscribe and
// subscribe-filter entries. Removing takes the records out of the map under it and calls the bus's
// unsubscribe entry after it is released: that entry returns only after the calls in flight, which
// may themselves subscribe or unsubscribe on this client. The records are destroyed after the entry
// returns, so a record's function is destroyed only when nothing runs it. The reply mutex guards the
// counter and the pending replies and is never held while the bus is called, a promise is completed
// or a deliverer runs: the bus may deliver a reply on another thread before its request entry returns.
// The two mutexes are never held together.

#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "busclient/StanlowLib.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "ipc/MessageHeader.h"
#include "ipc/ReplyImpl.h"
#include "win32/Modules.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"StanlowClient";

// The clients whose direct delivery runs on this thread, innermost first. The entries live in the
// frames of deliverDirectMessage, so the thread-local head is a plain pointer: nothing to destroy when
// a thread of a plug-in that carries this code ends.
struct DirectDelivery {
    const StanlowClient* client = nullptr;
    DirectDelivery* previous = nullptr;
};
alignas(Platform::kLoadedLibraryTlsAlignment) thread_local DirectDelivery* t_directDeliveries = nullptr;

class DirectDeliveryScope {
public:
    explicit DirectDeliveryScope(const StanlowClient* client) : m_entry{client, t_directDeliveries} {
        t_directDeliveries = &m_entry;
    }
    ~DirectDeliveryScope() { t_directDeliveries = m_entry.previous; }
    DirectDeliveryScope(const DirectDeliveryScope&) = delete;
    DirectDeliveryScope& operator=(const DirectDeliveryScope&) = delete;

private:
    DirectDelivery m_entry;
};

} // namespace

// A handler of a direct message runs with the subscription mutex held; one that changes this client's
// subscriptions or hands it another direct message would wait for that mutex for ever. Such a call is
// refused instead.
bool StanlowClient::refusedInsideDirectDelivery(const wchar_t* function) const {
    for (const DirectDelivery* entry = t_directDeliveries; entry != nullptr; entry = entry->previous) {
        if (entry->client == this) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{function},
                                L"Call refused: made from inside a direct message of the same client.");
            return true;
        }
    }
    return false;
}

StanlowClient::StanlowClient() : StanlowClient(std::make_shared<StanlowLib>(), nullptr) {}

StanlowClient::StanlowClient(std::shared_ptr<StanlowShim> shim, std::shared_ptr<ProcessAPI> processApi)
    : m_shim(std::move(shim)),
      m_processApi(processApi != nullptr ? std::move(processApi) : std::make_shared<ProcessAPI>()),
      m_replyFunction([this](uint64_t key, const std::shared_ptr<Message>& reply, uint32_t status) {
          return replyCallback(key, reply, status);
      }) {
    if (m_shim == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid stanlow shim. Throwing ModuleException.");
        throw ModuleException("Invalid stanlow shim");
    }
    readSessionId();
}

StanlowClient::~StanlowClient() {
    try {
        unsubscribeAll();
        m_shim->releaseReplyCallback();
    } catch (...) {
    }
}

std::unique_ptr<StanlowClient> StanlowClient::getInstance() {
    try {
        return std::make_unique<StanlowClient>();
    } catch (const ModuleException& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create stanlow client. Caught ModuleException - what: %hs.",
                            e.what());
    } catch (const std::bad_alloc&) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to create stanlow client. Caught bad_alloc - Failed to alllocate resources.");
    } catch (const std::exception& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Faield to create stanlow client. Caught standard exception - what: %hs.",
                            e.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create stanlow client. Caught unexpected exception.");
    }
    return nullptr;
}

void StanlowClient::readSessionId() {
    const DWORD processId = m_processApi->GetCurrentProcessId();
    DWORD session = 0;
    if (m_processApi->ProcessIdToSessionId(processId, &session) != FALSE) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::StanlowClient::StanlowClient"},
                            L"Found session id %ld for process %ld", session, processId);
        m_sessionId = session;
    } else {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{L"Brevant::StanlowClient::StanlowClient"},
            L"Failed to get the session id for process %ld - defaulting to %ld", processId, DWORD{0});
        m_sessionId = 0;
    }
}

MODULE_STATUS StanlowClient::publish(const std::shared_ptr<Message>& message) {
    return internalPublish(message, false);
}

MODULE_STATUS StanlowClient::publishAsActiveSession(const std::shared_ptr<Message>& message) {
    return internalPublish(message, true);
}

MODULE_STATUS StanlowClient::internalPublish(const std::shared_ptr<Message>& message, bool activeSession) {
    if (message == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    MessageHeader* header = message->getHeader();
    // A reply reaches its requester first; its plain copy then reaches the name's subscribers. A reply
    // that came over the pipe or whose copy went out already is published as it is.
    bool copyDue = false;
    if (header->testFlag(kReplyFlag) && !header->testFlag(kForwardedFlag) &&
        !header->testFlag(kNonReplyCopyFlag)) {
        header->setFlag(kNonReplyCopyFlag);
        copyDue = true;
    }
    const MODULE_STATUS status = m_shim->publish(message, activeSession);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to publish message. Error code %lu.",
                            status);
        return status;
    }
    if (copyDue) {
        header->clearFlag(kReplyFlag);
        header->clearRequestTime();
        const MODULE_STATUS copyStatus = m_shim->publish(message, activeSession);
        if (copyStatus != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to publish non-reply copy of the message. Error code %lu.",
                                copyStatus);
        }
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS StanlowClient::request(const std::shared_ptr<Message>& message, RequestCallback callback,
                                     const StanlowTimeout& timeout) {
    return internalRequest(message, std::move(callback), timeout, false);
}

MODULE_STATUS StanlowClient::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                     const StanlowTimeout& timeout) {
    return internalRequest(message, reply, timeout, false);
}

MODULE_STATUS StanlowClient::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                    RequestCallback callback, const StanlowTimeout& timeout) {
    return internalRequest(message, std::move(callback), timeout, true);
}

MODULE_STATUS StanlowClient::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                    std::shared_ptr<Reply>& reply,
                                                    const StanlowTimeout& timeout) {
    return internalRequest(message, reply, timeout, true);
}

bool StanlowClient::addPending(uint64_t& key, ReplyFuture& future, std::function<void()> deliverer) {
    {
        std::lock_guard lock(m_replyMutex);
        key = m_replyCounter++;
        PendingReply entry{ReplyPromise(), std::move(deliverer)};
        ReplyFuture entryFuture = entry.promise.get_future();
        if (m_pendingReplies.try_emplace(key, std::move(entry)).second) {
            future = std::move(entryFuture);
            return true;
        }
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        ETWLogging::LoggedAs{L"Brevant::StanlowClient::internalRequest"},
                        L"Unable to create reply promise. Returning.");
    return false;
}

MODULE_STATUS StanlowClient::sendRequest(const std::shared_ptr<Message>& message, uint64_t key,
                                         const StanlowTimeout& timeout, bool activeSession) {
    const MODULE_STATUS status =
        m_shim->request(message, key, &m_replyFunction, timeout.count(), activeSession);
    if (status != MODULE_STATUS_SUCCESS) {
        // The entry is taken out under the lock and dropped after it: dropping breaks its promise and
        // destroys the caller's callback, whose captures may call this client again.
        std::optional<PendingReply> dropped;
        {
            std::lock_guard lock(m_replyMutex);
            const auto found = m_pendingReplies.find(key);
            if (found != m_pendingReplies.end()) {
                dropped.emplace(std::move(found->second));
                m_pendingReplies.erase(found);
            }
        }
        dropped.reset();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            ETWLogging::LoggedAs{L"Brevant::StanlowClient::internalRequest"},
                            L"Failed to make request. Error code %lu.", status);
    }
    return status;
}

MODULE_STATUS StanlowClient::internalRequest(const std::shared_ptr<Message>& message,
                                             std::shared_ptr<Reply>& reply, const StanlowTimeout& timeout,
                                             bool activeSession) {
    uint64_t key = 0;
    ReplyFuture future;
    if (!addPending(key, future, nullptr)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const MODULE_STATUS status = sendRequest(message, key, timeout, activeSession);
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    reply = ReplyImpl::create(std::move(future), timeout.count());
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS StanlowClient::internalRequest(const std::shared_ptr<Message>& message,
                                             RequestCallback callback, const StanlowTimeout& timeout,
                                             bool activeSession) {
    // The deliverer needs the future, which exists only once the entry does: it reads it from a slot
    // filled before the bus can answer.
    auto slot = std::make_shared<ReplyFuture>();
    std::function<void()> deliverer = [slot, callback = std::move(callback)] {
        deliverReply(*slot, callback);
    };
    uint64_t key = 0;
    if (!addPending(key, *slot, std::move(deliverer))) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return sendRequest(message, key, timeout, activeSession);
}

uint32_t StanlowClient::replyCallback(uint64_t key, const std::shared_ptr<Message>& reply, uint32_t status) {
    PendingReply entry;
    bool pending = false;
    {
        std::lock_guard lock(m_replyMutex);
        const auto found = m_pendingReplies.find(key);
        if (found != m_pendingReplies.end()) {
            entry = std::move(found->second);
            m_pendingReplies.erase(found);
            pending = true;
        }
    }
    if (!pending) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Reply index not found. Returning");
        return MODULE_STATUS_NOT_FOUND;
    }
    if (status == MODULE_STATUS_SUCCESS) {
        entry.promise.set_value(reply);
    } else if (status == MODULE_STATUS_TIMEOUT) {
        entry.promise.set_exception(
            std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))));
    } else {
        entry.promise.set_exception(std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::no_message_available))));
    }
    if (entry.deliverer) {
        try {
            entry.deliverer();
        } catch (...) {
        }
    }
    return MODULE_STATUS_SUCCESS;
}

void StanlowClient::deliverReply(const ReplyFuture& future, const RequestCallback& callback) {
    std::shared_ptr<Reply> reply = ReplyImpl::create(future, 0);
    reply->getStatus();
    callback(reply);
}

std::shared_ptr<MessageFunction> StanlowClient::busFunction(MessageFunction function) {
    // A subscriber may unsubscribe its own alias from inside its call: the bus does not wait for the
    // caller's own call then, and the record goes at once. The caller's function therefore lives in an
    // object of its own, which each call holds until it returns.
    auto caller = std::make_shared<const MessageFunction>(std::move(function));
    return std::make_shared<MessageFunction>([caller](std::shared_ptr<Message> message) -> uint32_t {
        const std::shared_ptr<const MessageFunction> running = caller;
        return (*running)(std::move(message));
    });
}

MODULE_STATUS StanlowClient::subscribe(const std::wstring& messageName, const std::wstring& alias,
                                       MessageFunction function) {
    if (refusedInsideDirectDelivery(L"Brevant::StanlowClient::subscribe")) {
        return MODULE_STATUS_INVALID_STATE;
    }
    auto shared = busFunction(std::move(function));
    std::lock_guard lock(m_subscriptionMutex);
    AliasEntry& entry = m_aliases[alias];
    entry.names.push_back(NameSubscription{0, messageName, shared});
    const int32_t id = m_shim->subscribe(messageName, shared.get());
    if (id == 0) {
        entry.names.pop_back();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to subscribe. Alias: %ls Message name: %ls", alias, messageName);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    entry.names.back().id = id;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS StanlowClient::subscribe(const std::wstring& messageName, MessageFunction function) {
    return subscribe(messageName, messageName, std::move(function));
}

MODULE_STATUS StanlowClient::subscribeSession(const std::wstring& messageName, const std::wstring& alias,
                                              MessageFunction function) {
    return subscribe(messageName, alias, sessionFiltered(std::move(function)));
}

MODULE_STATUS StanlowClient::subscribeSession(const std::wstring& messageName, MessageFunction function) {
    return subscribeSession(messageName, messageName, std::move(function));
}

MODULE_STATUS StanlowClient::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                             MessageFunction function) {
    if (refusedInsideDirectDelivery(L"Brevant::StanlowClient::subscribeFilter")) {
        return MODULE_STATUS_INVALID_STATE;
    }
    std::optional<WideRegex> expression;
    try {
        expression.emplace(pattern);
    } catch (const WideRegex::Error& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]", pattern,
                            e.what());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    auto shared = busFunction(std::move(function));
    std::lock_guard lock(m_subscriptionMutex);
    AliasEntry& entry = m_aliases[alias];
    entry.filters.push_back(FilterSubscription{0, pattern, *expression, shared});
    const int32_t id = m_shim->subscribeFilter(pattern, shared.get());
    if (id == 0) {
        entry.filters.pop_back();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls", alias, pattern);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    entry.filters.back().id = id;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS StanlowClient::subscribeFilter(const std::wstring& pattern, MessageFunction function) {
    return subscribeFilter(pattern, pattern, std::move(function));
}

MODULE_STATUS StanlowClient::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                    MessageFunction function) {
    return subscribeFilter(pattern, alias, sessionFiltered(std::move(function)));
}

MODULE_STATUS StanlowClient::subscribeFilterSession(const std::wstring& pattern, MessageFunction function) {
    return subscribeFilterSession(pattern, pattern, std::move(function));
}

MessageFunction StanlowClient::sessionFiltered(MessageFunction function) const {
    if (m_sessionId == 0) {
        return function;
    }
    return [sessionId = m_sessionId,
            function = std::move(function)](std::shared_ptr<Message> message) -> uint32_t {
        // Messages meant for another user session never reach this one's handlers.
        if (message != nullptr) {
            const MessageHeader* header = message->getHeader();
            if (header->getExtension(kSessionExtensionType) != nullptr) {
                const uint32_t target = header->sessionId;
                if (target != 0 && target != sessionId) {
                    return MODULE_STATUS_SUCCESS;
                }
            }
        }
        return function(std::move(message));
    };
}

MODULE_STATUS StanlowClient::unsubscribe(const std::wstring& alias) {
    if (refusedInsideDirectDelivery(L"Brevant::StanlowClient::unsubscribe")) {
        return MODULE_STATUS_INVALID_STATE;
    }
    AliasEntry removed;
    {
        std::lock_guard lock(m_subscriptionMutex);
        const auto found = m_aliases.find(alias);
        if (found == m_aliases.end()) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Subscription not found. Alias: %ls.",
                                alias);
            return MODULE_STATUS_SUCCESS;
        }
        removed = std::move(found->second);
        m_aliases.erase(found);
    }
    endSubscriptions(removed);
    return MODULE_STATUS_SUCCESS;
}

void StanlowClient::endSubscriptions(const AliasEntry& entry) {
    for (const NameSubscription& subscription : entry.names) {
        m_shim->unsubscribe(subscription.id);
    }
    for (const FilterSubscription& subscription : entry.filters) {
        m_shim->unsubscribe(subscription.id);
    }
}

void StanlowClient::unsubscribeAll() {
    // A call in flight that the bus waits for may subscribe on this client meanwhile: what it made is
    // taken out and ended as well, until nothing is left, so no bus subscription outlives the client.
    for (;;) {
        std::unordered_map<std::wstring, AliasEntry> removed;
        {
            std::lock_guard lock(m_subscriptionMutex);
            removed.swap(m_aliases);
        }
        if (removed.empty()) {
            return;
        }
        for (const auto& [alias, entry] : removed) {
            endSubscriptions(entry);
        }
    }
}

MODULE_STATUS StanlowClient::deliverDirectMessage(const std::shared_ptr<Message>& message) {
    if (message == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (refusedInsideDirectDelivery(L"Brevant::StanlowClient::deliverDirectMessage")) {
        return MODULE_STATUS_INVALID_STATE;
    }
    const std::wstring& name = message->getMessageName();
    std::lock_guard lock(m_subscriptionMutex);
    const DirectDeliveryScope delivering(this);
    for (const auto& [alias, entry] : m_aliases) {
        for (const NameSubscription& subscription : entry.names) {
            if (subscription.messageName == name) {
                (*subscription.function)(message);
            }
        }
        for (const FilterSubscription& subscription : entry.filters) {
            if (subscription.expression.matches(name)) {
                (*subscription.function)(message);
            }
        }
    }
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
