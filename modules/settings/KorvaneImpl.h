#pragma once
// The settings module: serves named settings over the bus. Six requests
// (set, get and remove, each for one item or a list), a reply to each, and a
// notification per change ("Korvane.Notify.Set." / "Korvane.Notify.Delete."
// followed by the name; none for a name holding a NUL, which no message name
// can carry). Bus threads only queue jobs; one executor thread
// opens the database and then answers the jobs in arrival order, so it is
// the only thread that touches the database or publishes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "foundation/AsyncJob.h"
#include "foundation/BlockingQueue.h"
#include "ipc/JSONFormatter.h"
#include "modulebase/BaseModule.h"
#include "modules/settings/SettingsDB.h"

namespace Brevant {

class KorvaneImpl : public BaseModule {
public:
    // How long the executor waits for `initialize` after a failed open
    // before it asks the host to unload the module.
    static constexpr uint32_t kInitializationWaitMs = 2000;

    // Starts the executor, which opens the database at once.
    explicit KorvaneImpl(std::shared_ptr<SettingsDB> database);
    // Unsubscribes, stops the executor (queued jobs get no reply) and joins it.
    ~KorvaneImpl() override;

    // Subscribes the six requests in order; the first failure is returned
    // and the later names stay unsubscribed.
    MODULE_STATUS initialize() override;

private:
    using Job = std::function<uint32_t()>;
    using Handler = uint32_t (KorvaneImpl::*)(const std::shared_ptr<Message>&);
    // The work on one item, given the item's "name" (a setting's name or a
    // prefix).
    using ItemHandler = uint32_t (KorvaneImpl::*)(const std::wstring& name, const JSONFormatter& item,
                                                  JSONFormatter& result);
    struct ItemRule;
    static const ItemRule kSetItem;
    static const ItemRule kGetItem;
    static const ItemRule kRemoveItem;
    static const ItemRule kGetByPrefix;
    static const ItemRule kRemoveByPrefix;
    struct Request;
    static const Request kSetOne;
    static const Request kGetOne;
    static const Request kRemoveOne;
    static const Request kSetList;
    static const Request kGetList;
    static const Request kRemoveList;

    uint32_t executeCallback();
    MessageFunction intake(Handler handler, const std::wstring& replyName);

    // The six requests' handlers, on the executor.
    uint32_t setProperty(const std::shared_ptr<Message>& message) { return answer(message, kSetOne); }
    uint32_t setProperties(const std::shared_ptr<Message>& message) { return answer(message, kSetList); }
    uint32_t removeProperty(const std::shared_ptr<Message>& message) { return answer(message, kRemoveOne); }
    uint32_t removeProperties(const std::shared_ptr<Message>& message) {
        return answer(message, kRemoveList);
    }
    uint32_t getProperty(const std::shared_ptr<Message>& message) { return answer(message, kGetOne); }
    uint32_t getProperties(const std::shared_ptr<Message>& message) { return answer(message, kGetList); }

    // The six requests' one course, timed: parse the body, build the reply
    // (from the body, or from each item of a list), publish it, notify. Logs
    // under the handler at `where`.
    uint32_t answer(const std::shared_ptr<Message>& message, const Request& request,
                    const std::source_location& where = std::source_location::current());
    uint32_t answerEach(const JSONFormatter& body, const Request& request, JSONFormatter& reply,
                        const std::source_location& where);
    // Reads the item's name and hands it to the rule's handler;
    // MODULE_STATUS_INVALID_PARAMETER after a Warning line when the item has
    // none that can be stored.
    uint32_t answerItem(const ItemRule& rule, const JSONFormatter& item, JSONFormatter& result);

    uint32_t setProperty(const std::wstring& name, const JSONFormatter& item, JSONFormatter& result);
    uint32_t getProperty(const std::wstring& name, const JSONFormatter& item, JSONFormatter& result);
    uint32_t removeProperty(const std::wstring& name, const JSONFormatter& item, JSONFormatter& result);
    uint32_t getPropertiesByPrefix(const std::wstring& prefix, const JSONFormatter& item,
                                   JSONFormatter& reply);
    uint32_t removePropertiesByPrefix(const std::wstring& prefix, const JSONFormatter& item,
                                      JSONFormatter& result);

    uint32_t publishReply(const std::shared_ptr<Message>& request, const std::wstring& replyName,
                          const JSONFormatter& body);
    uint32_t publishNotification(const std::wstring& prefix, const JSONFormatter& item);
    uint32_t publishFailure(const std::wstring& replyName, const std::shared_ptr<Message>& request);
    void unsubscribeMessages();

    std::map<std::wstring, MessageFunction> m_handlers;
    std::shared_ptr<SettingsDB> m_database;
    Vek::BlockingQueue<Job> m_jobs;
    std::atomic<bool> m_stop{false};
    bool m_databaseOpen = false; // executor only

    std::mutex m_mutex;
    std::condition_variable m_initializedChanged;
    bool m_initialized = false;

    // Last: started once everything it reads exists, joined first.
    std::unique_ptr<Halvard::AsyncJob> m_executor;
};

} // namespace Brevant
