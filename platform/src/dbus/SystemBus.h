#pragma once
// The system D-Bus as the platform's sources use it (logind, NetworkManager):
// owners of sd-bus objects, and a connection that is made only when the
// service asked for has an owner on the bus, so a machine without it falls
// back to the platform's other source at once.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "threads/Watchers.h"

namespace Platform::SystemBus {

// Closes without flushing: a flush first finishes a handshake under way, on
// sd-bus's own terms (90 s), and nothing the runtime sends waits in the queue
// for it (calls are answered before they return).
struct BusCloser {
    void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct Error {
    sd_bus_error value = SD_BUS_ERROR_NULL;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&value); }
    // The bus's reason, else the errno text of the call's result.
    std::string text(int result) const {
        return value.message != nullptr ? value.message : std::strerror(-result);
    }
};

// How long a question to the bus itself (who owns a name, a match to add)
// may take: the bus answers those at once unless it is stuck, and a stuck bus
// is as good as none.
inline constexpr uint32_t kBusItselfMs = 5000;

// How long a new connection's handshake (authentication, then its Hello) may
// take where whoever connects has no deadline of its own: a watcher's
// connection, a WLAN handle's. Answered by the bus itself, as above.
inline constexpr uint32_t kConnectMs = 5000;

// A new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set),
// its handshake done by `deadline`; with `run` (a watcher's), given up as
// soon as that run is to end. Null when there is none by then, or none at
// all. Nothing is logged: a machine without a system bus is an ordinary one.
// A watcher keeps one of its own; a one-off query uses its thread's
// (dbus/BusCalls.h).
Bus connect(const Watchers::Deadline& deadline, Watchers::Run* run = nullptr) noexcept;

// A new connection to the system bus when `name` has an owner on it, made
// and asked within `deadline` (and `run`, as above); null otherwise. Nothing
// is logged: no bus and no owner are ordinary states of a machine.
Bus connectIfOwned(const char* name, const Watchers::Deadline& deadline,
                   Watchers::Run* run = nullptr) noexcept;

// Runs the handshake of `bus`, a connection just started, to its end within
// `deadline` (and `run`); false when it did not end well, with `bus` to be
// dropped.
bool finishHandshake(sd_bus* bus, const Watchers::Deadline& deadline, Watchers::Run* run) noexcept;

// Calls `handler` with each NameOwnerChanged of `name` on `bus` from now on,
// once the bus has taken the match (within kBusItselfMs; the result of
// BusCalls::addMatch). A watcher places it before it asks whether the name
// has an owner, so no change in between is missed.
int matchOwnerChanges(sd_bus* bus, const char* name, sd_bus_message_handler_t handler,
                      void* userdata) noexcept;
// Whether the bus itself sent `m`: only then can a NameOwnerChanged be
// believed, since any peer may address a signal of that name to a connection.
bool sentByBus(sd_bus_message* m) noexcept;
// Reads a NameOwnerChanged message: whether the name has an owner after the
// change. False when the message is not one, or when the bus did not send it
// (any peer may address a signal of that name to a connection).
bool readOwnerChange(sd_bus_message* m, bool& owned) noexcept;

// The current owner of one well-known name, followed on one connection, so
// that a watcher counts only the signals that name's owner sent. A match on
// the name as sender does not ensure that: a signal addressed to a
// connection reaches it whatever the rules say, and sd-bus cannot tell a
// well-known sender from a unique one. Used on the thread that processes
// `bus`; its match points to it, so it stays put while the bus is processed.
class NameOwner {
public:
    NameOwner() = default;
    NameOwner(const NameOwner&) = delete;
    NameOwner& operator=(const NameOwner&) = delete;

    // Follows `name` on `bus`: its NameOwnerChanged first, then the owner it
    // has now, so no change in between is missed, both asked within
    // kBusItselfMs. BusCalls::addMatch's result; no owner, or none that
    // answers, is not a failure.
    int follow(sd_bus* bus, const char* name) noexcept;
    // Whether `m` was sent by the followed name's current owner.
    bool sent(sd_bus_message* m) const noexcept;
    // The current owner's unique name; empty while the name has none.
    const std::string& owner() const noexcept { return m_owner; }

private:
    static int onChanged(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept;

    std::string m_name;
    std::string m_owner; // its unique name; empty while the name has none
    Slot m_match;
};

} // namespace Platform::SystemBus
