#pragma once
// The session relay: session changes, as the runtime's session watcher sees
// them, become session-change controls (14) with a WTSSESSION_NOTIFICATION
// (size 8, then the session id). The watcher calls back on a thread of its
// own; the changes wait in a queue and an eventfd wakes the supervisor's
// loop, which takes them.
//
// Data model: the subscription (while the service accepts session changes),
// the queue of (event type, session id) under a mutex, the eventfd.
#include <mutex>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "RelayedEvent.h"

namespace SvcMon {

class SessionRelay {
public:
    SessionRelay();
    ~SessionRelay();
    SessionRelay(const SessionRelay&) = delete;
    SessionRelay& operator=(const SessionRelay&) = delete;

    // Subscribes or unsubscribes. A subscription returns once the watcher
    // holds its listing: a change made after it is reported.
    void enable(bool on);
    // Readable while changes wait.
    int fd() const { return m_wake.get(); }
    // Moves the waiting changes to `out`, in order.
    void take(std::vector<RelayedEvent>& out);

private:
    static void onChange(DWORD eventType, DWORD sessionId, void* context);

    Platform::Fd m_wake;
    DWORD m_cookie = 0;
    std::mutex m_mutex;
    std::vector<std::pair<DWORD, DWORD>> m_changes; // under m_mutex
};

} // namespace SvcMon
