#pragma once
// The sleep relay: logind's PrepareForSleep on the system bus becomes power
// events. While the service accepts power events it holds a "sleep" delay
// inhibitor, so the machine waits for the service before it sleeps:
//   PrepareForSleep(true)  -> 13/PBT_APMSUSPEND; the inhibitor goes once the
//                             handler has taken the event;
//   PrepareForSleep(false) -> 13/PBT_APMRESUMEAUTOMATIC, then
//                             13/PBT_APMRESUMESUSPEND (Linux cannot tell a
//                             resume by the user), and the inhibitor is
//                             taken again.
// Without logind on the bus there is nothing to relay. Only a
// PrepareForSleep sent by the current owner of logind's name counts: the
// match names logind, but a signal addressed to the connection reaches it
// from any peer.
//
// Data model: the bus connection, its signal match and logind's followed
// owner (while enabled), the inhibitor's descriptor (while held), where the
// signal handler puts its events during process().
#include <poll.h>

#include <optional>
#include <vector>

#include "kernel/Fd.h"
#include "RelayedEvent.h"
#include "dbus/SystemBus.h"

namespace SvcMon {

class SleepRelay {
public:
    explicit SleepRelay(std::wstring who) : m_who(std::move(who)) {}
    SleepRelay(const SleepRelay&) = delete;
    SleepRelay& operator=(const SleepRelay&) = delete;

    // Connects and takes the inhibitor, or lets both go.
    void enable(bool on);
    // The bus to poll, when connected (fd -1 otherwise), and how long the
    // loop may sleep for its sake in ms (-1: no limit).
    pollfd pollEntry() const;
    int timeoutMs() const;
    // Handles what arrived on the bus; events go to `out`.
    void process(std::vector<RelayedEvent>& out);

private:
    static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*);
    void inhibit();
    void disconnect();

    const std::wstring m_who;
    Platform::SystemBus::Bus m_bus;
    Platform::SystemBus::Slot m_match;
    std::optional<Platform::SystemBus::NameOwner> m_logind; // its match points to it
    Platform::Fd m_inhibitor;
    std::vector<RelayedEvent>* m_out = nullptr; // during process()
};

} // namespace SvcMon
