#pragma once
// The user's session D-Bus as the platform's desktop sources use it (the
// screen saver, and whether GSettings can hear dconf), beside the system
// bus's helper (SystemBus.h, whose owners serve here too).
#include <string>

#include "kernel/SystemBus.h"

namespace Platform::SessionBus {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS when set, else the
// socket "bus" in XDG_RUNTIME_DIR when it is there (where a user session
// has it); empty when neither, which means there is no session bus. Never
// starts one.
std::string address();

// A new connection to the session bus when `name` has an owner on it; null
// otherwise. With a null `name` any reachable bus is returned. The returned
// connection has finished its handshake (it blocks until then, within
// sd-bus's own time-out), so it stays open however long it waits for its
// first use. Nothing is logged: no session bus is an ordinary state (a
// service, a tool).
SystemBus::Bus connectIfOwned(const char* name) noexcept;

} // namespace Platform::SessionBus
