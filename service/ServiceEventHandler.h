#pragma once
// Turns the power and session events that the control handler hands over
// into bus messages, on a thread of its own, once the system monitor reports
// that the boot delay has passed. The control handler only queues a copy of
// each event and returns at once. The last connected-standby state published
// is kept for the controller's request handler.
//
// Session events carry the 8 bytes of a WTSSESSION_NOTIFICATION (size, then
// session id, both 32-bit little-endian); power-setting events the whole
// POWERBROADCAST_SETTING (setting GUID in bytes 0-15, data length, data from
// byte 20). Shorter data publishes nothing.
//
// The boot-delay wait has no limit until a stop arrives; from then on it
// lasts at most kStopGraceMs on the process clock and then ends as cancelled,
// so a system monitor that never reports the delay cannot hold stop forever.
//
// The event thread starts before the service has loaded the system monitor,
// so its first request for the delay's state may find no one subscribed.
// It then asks again each time the monitor answers anyone (the service asks
// it once loaded). How long loading takes is the machine's affair (a loaded
// machine takes many seconds), so no time limit runs until the service says
// it has loaded the monitor (systemMonitorLoaded, also when the load
// failed); from then on the handler asks for at most
// kDelayStartRequestTimeoutMs on the process clock, and only then, or at a
// stop, starts at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/Stanlow.h"
#include "foundation/BlockingQueue.h"
#include "foundation/OwnedThread.h"
#include "win32/Clock.h"
#include "win32/WinTypes.h"

namespace Brevant {

// One event as the control handler saw it: the control (13 power, 14
// session change), its event type and its data (empty when it had none).
struct ServiceEvent {
    DWORD control = 0;
    DWORD eventType = 0;
    std::vector<uint8_t> data;
};

class ServiceEventHandler {
public:
    static constexpr uint64_t kStopGraceMs = 30000;
    static constexpr uint64_t kDelayStartRequestTimeoutMs = 5000;

    // The process's one handler, built on first use with a bus client of its
    // own (none when the bus library cannot be bound).
    static ServiceEventHandler& getInstance();

    // `busClient` may be null: then nothing is waited for or published.
    explicit ServiceEventHandler(std::unique_ptr<Stanlow> busClient);
    // Stops the handler (on the event thread itself: lets the thread go).
    virtual ~ServiceEventHandler();
    ServiceEventHandler(const ServiceEventHandler&) = delete;
    ServiceEventHandler& operator=(const ServiceEventHandler&) = delete;

    // Starts the event thread.
    virtual void start();
    // Stops the queue (events still queued are dropped), waits for the
    // event thread, at most kStopGraceMs of it in the boot-delay wait, and
    // releases the bus client (a later start publishes nothing). From
    // the event thread itself it throws std::system_error
    // (resource_deadlock_would_occur).
    virtual void stop();
    // From the control handler: queues the event (nothing after stop).
    virtual void queueEvent(DWORD control, DWORD eventType, std::vector<uint8_t> data);
    // True after "Gorsey.ConnectedStandby.On" was published, false after
    // "Gorsey.ConnectedStandby.Off"; any thread.
    virtual bool isConnectedStandbyOn() const;
    // From the service, once it has loaded the system monitor or failed to:
    // starts the time limit of the handler's asking (the first call only).
    virtual void systemMonitorLoaded();

private:
    void processEvents();
    // False when a stop cancelled the wait.
    bool waitForDelayStart();
    MODULE_STATUS requestDelayStartStatus();
    // After a request found no subscriber: asks again whenever the system
    // monitor answers, until one is answered, the delay passed, a stop, or
    // the time-out after systemMonitorLoaded. The last request's status
    // (success once the delay passed).
    MODULE_STATUS askUntilTheMonitorAnswers();
    void sessionChangeHandler(const ServiceEvent& event);
    void powerEventHandler(const ServiceEvent& event);
    void publish(const std::wstring& name, const std::wstring& body);
    void delayStartPassed();
    void monitorAnswered();
    void requestStop();

    std::atomic<bool> m_connectedStandbyOn{false};
    Vek::BlockingQueue<ServiceEvent> m_events;
    std::unique_ptr<Stanlow> m_busClient;

    // The delayed-start signal: raised once per "Gorsey.DelayStart.Status.Passed".
    std::mutex m_delayMutex;
    std::condition_variable m_delayChanged;
    uint64_t m_delayPassedCount = 0; // guarded by m_delayMutex
    uint64_t m_monitorAnswers = 0;   // "Pending" answers seen; guarded by m_delayMutex
    Platform::Clock::TimePoint m_stopDeadline = Platform::Clock::kNever; // guarded by m_delayMutex
    // kDelayStartRequestTimeoutMs after systemMonitorLoaded; guarded by m_delayMutex.
    Platform::Clock::TimePoint m_askDeadline = Platform::Clock::kNever;

    Halvard::OwnedThread m_eventThread;
};

} // namespace Brevant
