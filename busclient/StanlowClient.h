#pragma once
// The bus client of programs and modules: keeps the caller's subscriptions under aliases, turns
// requests into replies to wait on or callbacks, and filters session subscriptions by the process's
// own session. Every operation may be called from any thread. Message functions run on the bus's
// threads; a message function may subscribe and unsubscribe on this client from inside its call (its
// own alias included), also while another thread removes its subscription, and may still subscribe
// and unsubscribe while another thread destroys the client (what it subscribes then ends with the
// client). Two message functions that remove each other's
// subscriptions at the same time wait for each other.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "busclient/Stanlow.h"
#include "busclient/StanlowShim.h"
#include "foundation/ProcessAPI.h"
#include "foundation/WideRegex.h"
#include "ipc/ReplyFuture.h"

namespace Brevant {

class StanlowClient : public Stanlow {
public:
    // Binds the bus library itself (StanlowLib); throws ModuleException when that fails.
    StanlowClient();
    // Uses `shim` for every bus call (throws ModuleException when it is null); a null process API is
    // replaced by the default one. Reads the process's session; does not touch the bus.
    explicit StanlowClient(std::shared_ptr<StanlowShim> shim,
                           std::shared_ptr<ProcessAPI> processApi = nullptr);
    // Ends every subscription (also one that a call in flight makes meanwhile), releases the reply
    // callback; pending replies end as failed and their callbacks are not called.
    ~StanlowClient() override;
    StanlowClient(const StanlowClient&) = delete;
    StanlowClient& operator=(const StanlowClient&) = delete;

    // A new client bound to the bus library; empty (after an Error line) when that fails.
    static std::unique_ptr<StanlowClient> getInstance();

    STANLOW_OPERATIONS_OVERRIDE

    // A module's direct message: on the caller's thread, with the subscription mutex held, every name
    // subscription of exactly the message's name, then every filter subscription whose expression
    // matches the whole name, alias by alias. Results are ignored: 0, or MODULE_STATUS_INVALID_PARAMETER
    // for an empty message. A handler that subscribes, unsubscribes or delivers a direct message on the
    // same client from inside is refused with MODULE_STATUS_INVALID_STATE (and an Error line).
    MODULE_STATUS deliverDirectMessage(const std::shared_ptr<Message>& message);

    // The session of this process; 0 when unknown (then nothing is filtered).
    uint32_t sessionId() const { return m_sessionId; }

private:
    struct NameSubscription {
        int32_t id = 0;
        std::wstring messageName;
        std::shared_ptr<MessageFunction> function;
    };
    struct FilterSubscription {
        int32_t id = 0;
        std::wstring pattern;
        WideRegex expression;
        std::shared_ptr<MessageFunction> function;
    };
    struct AliasEntry {
        std::vector<NameSubscription> names;
        std::vector<FilterSubscription> filters;
    };
    struct PendingReply {
        ReplyPromise promise;
        std::function<void()> deliverer; // empty for requests with an out reply
    };

    MODULE_STATUS internalPublish(const std::shared_ptr<Message>& message, bool activeSession);
    MODULE_STATUS internalRequest(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                  const StanlowTimeout& timeout, bool activeSession);
    MODULE_STATUS internalRequest(const std::shared_ptr<Message>& message, RequestCallback callback,
                                  const StanlowTimeout& timeout, bool activeSession);
    // Inserts a pending entry under the next key; false (after an Error line) when the key is taken.
    bool addPending(uint64_t& key, ReplyFuture& future, std::function<void()> deliverer);
    MODULE_STATUS sendRequest(const std::shared_ptr<Message>& message, uint64_t key,
                              const StanlowTimeout& timeout, bool activeSession);
    uint32_t replyCallback(uint64_t key, const std::shared_ptr<Message>& reply, uint32_t status);
    static void deliverReply(const ReplyFuture& future, const RequestCallback& callback);
    MessageFunction sessionFiltered(MessageFunction function) const;
    // The function object whose address the bus keeps for one subscription.
    static std::shared_ptr<MessageFunction> busFunction(MessageFunction function);
    // Ends the entry's subscriptions on the bus; called without the subscription mutex.
    void endSubscriptions(const AliasEntry& entry);
    void unsubscribeAll();
    // True (after an Error line) when the calling thread is inside this client's direct delivery.
    bool refusedInsideDirectDelivery(const wchar_t* function) const;
    void readSessionId();

    std::shared_ptr<StanlowShim> m_shim;
    std::shared_ptr<ProcessAPI> m_processApi;

    std::mutex m_subscriptionMutex;
    std::unordered_map<std::wstring, AliasEntry> m_aliases;

    // The bus keeps its address until the reply callback is released.
    ReplyFunction m_replyFunction;
    std::mutex m_replyMutex;
    uint64_t m_replyCounter = 0;
    std::unordered_map<uint64_t, PendingReply> m_pendingReplies;

    uint32_t m_sessionId = 0;
};

} // namespace Brevant
