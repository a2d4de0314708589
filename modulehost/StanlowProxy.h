#pragma once
// A hosted module's own way to the bus. A module of version 2001000 or later
// gets a handle to its proxy and StanlowProxyFunctions, a table of the bus
// library's layout, so its bus client cannot tell the two apart. The proxy
// forwards publications and requests to a bus client of its own, registers
// the module's subscriptions there (one bus subscription per distinct name or
// expression) and calls the module's callbacks through guards the supervisor
// drains before the module's library goes away.
//
// It also carries on-demand loading: armed with the module's trigger
// subscriptions, it holds every message for them and reports each to the
// supervisor's trigger handler; resumed after the module started, it hands the
// held messages, in order, to the callbacks the module registered meanwhile;
// suspended when the module is removed, it drops everything but the triggers.
// A triggered load that fails drops what was held for it (dropHeld), so a
// module that cannot start does not gather messages without end, and its next
// successful load gets only what came in after the failed one began.
// One proxy lives as long as its module's ModuleLib, across unloads.
//
// States (queueing, suspended): running (false, false) delivers; armed (true,
// false) holds and reports triggers; suspended (false, true) drops; suspended
// and armed (true, true) holds trigger messages, the first one pending until
// endSuspend.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "abi/StanlowFunctions.h"
#include "busclient/Stanlow.h"
#include "callguard/ExportWrapper.h"
#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "foundation/ProcessAPI.h"
#include "ipc/Message.h"
#include "moduledef/ModuleDefinition.h"

namespace Brevant {

class StanlowClient;
// One bus subscription of a proxy: its held messages and the module's
// callbacks for its name or expression (StanlowProxy.cpp).
struct ProxySubscription;

// (trigger name or expression, came through an expression, the message).
using TriggerHandler =
    std::function<void(const std::wstring& trigger, bool isRegex, std::shared_ptr<Message>)>;

class StanlowProxy {
public:
    // A null client is replaced by a new default one (which binds the bus
    // library and throws ModuleException when it cannot); a null process API
    // by the default one. Reads the process's session once.
    StanlowProxy(std::shared_ptr<StanlowClient> client, std::wstring moduleName,
                 std::shared_ptr<ProcessAPI> processApi = nullptr);
    virtual ~StanlowProxy();
    StanlowProxy(const StanlowProxy&) = delete;
    StanlowProxy& operator=(const StanlowProxy&) = delete;

    // Supervisor side, in lifecycle order.
    virtual void startQueue(const std::vector<SubscriptionDefinition>& triggers,
                            const std::vector<SubscriptionDefinition>& regexTriggers,
                            TriggerHandler onTrigger);
    virtual void resume();
    virtual void suspend(bool rearm);
    virtual void endSuspend();
    // Around a triggered load: the mark taken before it; after it failed,
    // drops, with one log line, the held messages that came in before the
    // mark. Those that came in later wait for the next load.
    virtual uint64_t heldMark() const;
    virtual void dropHeld(uint64_t mark);

    // Module side; StanlowProxyFunctions forwards here.
    virtual MODULE_STATUS publish(std::shared_ptr<Message> message, bool activeSession);
    virtual MODULE_STATUS request(uint64_t key, void* context, std::shared_ptr<Message> message,
                                  StanlowReplyCallback callback, uint32_t timeoutMs, bool activeSession);
    virtual int32_t subscribe(const std::wstring& messageName, MessageFunction handler);
    virtual int32_t subscribeFilter(const std::wstring& expression, MessageFunction handler);
    virtual MODULE_STATUS unsubscribe(int32_t id);
    virtual MODULE_STATUS releaseReplyCallback(StanlowReplyCallback callback);

    // The session of this process; 0 when unknown.
    uint32_t sessionId() const;

private:
    // Subscriptions in creation order, found by name or expression.
    class SubscriptionTable {
    public:
        using Entry = std::pair<std::wstring, std::shared_ptr<ProxySubscription>>;
        std::shared_ptr<ProxySubscription> find(const std::wstring& key) const;
        void add(const std::wstring& key, std::shared_ptr<ProxySubscription> subscription);
        // Takes out every entry that is not a trigger subscription, in order.
        std::vector<Entry> takeNonTriggers();
        std::vector<std::shared_ptr<ProxySubscription>> all() const;
        std::vector<Entry> takeAll();

    private:
        std::list<Entry> m_entries;
        std::unordered_map<std::wstring, std::list<Entry>::iterator> m_index;
    };
    // What a dropped subscription leaves to do outside the proxy's locks.
    struct DroppedSubscription {
        std::wstring alias;
        std::shared_ptr<ProxySubscription> subscription;
    };

    uint32_t getSessionId();
    int32_t addSubscription(bool regex, const std::wstring& key, MessageFunction handler);
    // The function the proxy's client calls for each message of `subscription`.
    MessageFunction busHandler(std::shared_ptr<ProxySubscription> subscription, std::wstring key, bool regex);
    uint32_t onBusMessage(ProxySubscription& subscription, const std::wstring& key, bool regex,
                          const std::shared_ptr<Message>& message);
    bool isForAnotherSession(const ProxySubscription& subscription, const Message& message) const;
    uint32_t executeCallbacks(const std::shared_ptr<Message>& message, ProxySubscription& subscription);
    void deliverHeldMessages();
    // Takes the non-trigger subscriptions out of both tables, then switches
    // their callbacks off and ends their bus subscriptions, outside the
    // subscription lock. Called with stateMutex held.
    void dropNonTriggerSubscriptions();
    void endBusSubscriptions(std::vector<DroppedSubscription>& dropped);
    // Joins a finished or finishing resume thread; false (after an Error
    // line) on the resume thread itself, which cannot join itself.
    bool joinResumeThread(const wchar_t* function);

    std::shared_ptr<StanlowClient> client;
    Halvard::OwnedThread resumeThread;
    std::atomic<bool> queueing{false};
    std::atomic<bool> suspended{false};
    std::atomic<bool> triggerPending{false};
    // Numbers the held messages in arrival order, across subscriptions.
    std::atomic<uint64_t> heldSequence{0};

    // Guards the pending trigger and onTrigger, and makes a bus handler's
    // reading of the two state flags and its recording of a pending trigger
    // one step against endSuspend and the supervisor's transitions. Taken
    // last; nothing is called under it.
    std::mutex triggerMutex;
    std::wstring pendingName;
    std::shared_ptr<Message> pendingMessage;
    bool pendingIsRegex = false;
    std::shared_ptr<const TriggerHandler> onTrigger;

    std::shared_ptr<ProcessAPI> processApi;

    // Lock order: stateMutex, subscriptionMutex, then a subscription's own
    // locks; replyMutex alone or after stateMutex.
    std::mutex stateMutex;
    std::mutex subscriptionMutex;
    int32_t nextId = 0;
    SubscriptionTable nameSubscriptions;
    SubscriptionTable regexSubscriptions;

    std::mutex replyMutex;
    std::unordered_map<StanlowReplyCallback, std::shared_ptr<vek::internal::ReplyExportWrapper>> replyGuards;

    uint32_t m_sessionId = 0;
    const std::wstring moduleName;
};

// The table handed to modules with InitializeModuleV2. Its handle is the
// address of the std::shared_ptr<StanlowProxy> that the module's ModuleLib
// holds; every entry reads the proxy through it.
extern const StanlowFunctions StanlowProxyFunctions;

} // namespace Brevant
