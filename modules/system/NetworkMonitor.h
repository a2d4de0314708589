#pragma once
// Keeps the machine's Internet connectivity and calls the system monitor back
// on every connectivity event, and on a change it finds once it listens. A monitor thread of its own holds
// the network list manager's event subscription and pumps its message queue until stop; the events and the
// callback come on a runtime thread, one at a time. getStatus may be called from any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "foundation/OwnedThread.h"
#include "modules/system/ComAPI.h"
#include "modules/system/NLMWrapper.h"
#include "modules/system/NetworkAPI.h"
#include "modules/system/NetworkEventHandler.h"
#include "modules/system/NetworkStatus.h"

namespace Brevant {

class NetworkMonitor {
public:
    using StatusCallback = std::function<void(NetworkStatus oldStatus, NetworkStatus newStatus)>;

    // Null collaborators get defaults: a new event handler; a network API over
    // `nlmWrapper` (which makes a manager per question while that is null);
    // the default COM entry and creation.
    explicit NetworkMonitor(std::shared_ptr<NetworkEventHandler> eventHandler = nullptr,
                            std::shared_ptr<Vek::NLMWrapper> nlmWrapper = nullptr,
                            std::shared_ptr<Vek::NetworkAPI> networkApi = nullptr,
                            std::shared_ptr<Vek::ComAPI> com = nullptr);
    // Stops the monitor thread when it still runs.
    virtual ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    virtual void setCallback(StatusCallback callback);
    // Hands the event handler onConnectivityChanged and starts the monitor
    // thread; returns once that thread has its message queue, so a stop that
    // follows at once is never lost. False when the thread could not be
    // started or one was started before.
    virtual bool start();
    // Ends the monitor thread (its quit message, then a join) and clears the
    // event handler's callback. On the monitor thread itself it joins nothing
    // and answers resource_deadlock_would_occur.
    virtual std::error_code stop();
    virtual void setStatus(NetworkStatus status);
    // Caches the queried status, then calls the callback with (previously
    // cached, queried) on every event, also when the two are equal.
    virtual void onConnectivityChanged();
    virtual NetworkStatus queryStatus();
    virtual NetworkStatus getStatus();

private:
    void networkMonitor();
    // Steps 2 to 6 of the thread: raise ModuleException on a failing step.
    void adviseAndPump();
    // Once advised: a change between the first reading and the advise raised
    // no event, so the status is read again, and a difference is reported as
    // the change it is (a status that stayed calls nobody).
    void catchUp();

    // Orders the events' reports and the catching up, so a later reading is
    // never cached over by an earlier one.
    std::mutex m_changeMutex;

    std::mutex m_statusMutex;
    NetworkStatus m_status = NetworkStatus::Unknown;

    Halvard::OwnedThread m_thread;
    // Whether the thread's message queue can still take the quit message: the
    // thread id is posted to only while the thread is inside its loop's
    // function, so a finished thread's id (which the kernel may give to
    // another thread) is never posted to.
    std::mutex m_threadMutex;
    std::condition_variable m_queueMade;
    DWORD m_threadId = 0;
    bool m_queueReady = false;
    bool m_queueOpen = false;
    bool m_started = false;

    std::shared_ptr<NetworkEventHandler> m_eventHandler;
    // Touched by the monitor thread only while it runs.
    std::shared_ptr<Vek::NLMWrapper> m_nlmWrapper;
    std::shared_ptr<Vek::NetworkAPI> m_networkApi;
    std::shared_ptr<Vek::ComAPI> m_com;
    std::mutex m_callbackMutex;
    StatusCallback m_callback;
};

} // namespace Brevant
