#pragma once
// The user's session D-Bus as the platform's desktop sources use it (the
// screen saver, and whether GSettings can hear dconf), beside the system
// bus's helper (SystemBus.h, whose owners serve here too).
#include <string>

#include "dbus/SystemBus.h"

namespace Platform::SessionBus {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS when set, else the
// socket "bus" in XDG_RUNTIME_DIR when it is there (where a user session
// has it, its path escaped as an address carries it: dbus/BusAddress.h);
// empty when neither, which means there is no session bus. Never starts one.
std::string address();

// A new connection to the session bus, its handshake done by `deadline`
// (so it stays open however long it waits for its first use: the bus closes
// a connection that never finishes it); with `run` (a watcher's), given up
// as soon as that run is to end. Null when there is none by then, or none at
// all. Nothing is logged: no session bus is an ordinary state (a service, a
// tool). A watcher keeps one of its own; a one-off query uses its thread's
// (dbus/BusCalls.h).
SystemBus::Bus connect(const Watchers::Deadline& deadline, Watchers::Run* run = nullptr) noexcept;

} // namespace Platform::SessionBus
