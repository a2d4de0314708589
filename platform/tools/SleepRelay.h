#pragma once
// The sleep relay: logind's PrepareForSleep, as the runtime's sleep watcher
// hears it (PlatformRegisterSleepNotification), becomes power events. While
// the service accepts power events the watcher holds a "sleep" delay
// inhibitor, so the machine waits for the service before it sleeps:
//   PrepareForSleep(true)  -> 13/PBT_APMSUSPEND; the inhibitor goes once the
//                             handler has taken the event;
//   PrepareForSleep(false) -> 13/PBT_APMRESUMEAUTOMATIC, then
//                             13/PBT_APMRESUMESUSPEND (Linux cannot tell a
//                             resume by the user), and the watcher takes the
//                             inhibitor again.
// The watcher calls back on a thread of its own; the events wait in a queue
// and an eventfd wakes the supervisor's loop, which takes them. logind that
// starts later, and a system bus that goes away and returns, are the
// watcher's to follow.
//
// Data model: the registration (while the service accepts power events), the
// queue of (event type, inhibitor handed over) under a mutex, the eventfd.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "RelayedEvent.h"

namespace SvcMon {

class SleepRelay {
public:
    explicit SleepRelay(std::wstring who);
    ~SleepRelay();
    SleepRelay(const SleepRelay&) = delete;
    SleepRelay& operator=(const SleepRelay&) = delete;

    // Registers or unregisters. A registration returns once the inhibitor is
    // held (or logind is not there): a suspend announced after it is relayed.
    void enable(bool on);
    // Readable while events wait.
    int fd() const { return m_wake.get(); }
    // Moves the waiting events to `out`, in order.
    void take(std::vector<RelayedEvent>& out);

private:
    static void onSleep(DWORD eventType, int inhibitor, void* context);

    const std::wstring m_who;
    Platform::Fd m_wake;
    HANDLE m_registration = nullptr;
    std::mutex m_mutex;
    std::vector<std::pair<DWORD, std::shared_ptr<Platform::Fd>>> m_events; // under m_mutex
};

} // namespace SvcMon
