#pragma once
// The power-supply relay: the kernel's uevents for power_supply devices (a
// mains adapter plugged or pulled, a battery's state) become power events
// 13/PBT_APMPOWERSTATUSCHANGE. It reads the kernel's kobject uevent
// multicast group itself, so no udev daemon is needed, and takes only
// messages the kernel sent.
//
// Data model: the netlink socket, open while the service accepts power
// events.
#include "kernel/Fd.h"
#include "RelayedEvent.h"

namespace SvcMon {

class PowerSupplyRelay {
public:
    void enable(bool on);
    // Readable while uevents wait; -1 when disabled.
    int fd() const { return m_socket ? m_socket.get() : -1; }
    // Reads the waiting uevents; one event per power-supply uevent.
    void read(std::vector<RelayedEvent>& out);

private:
    Platform::Fd m_socket;
};

} // namespace SvcMon
