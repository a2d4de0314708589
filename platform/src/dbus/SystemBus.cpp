/*
 * Opens deadline-bound system bus connections and tracks who owns a well-known name, trusting a
 * NameOwnerChanged only when the bus itself sent it. NameOwner keeps the followed name and its
 * owner's unique name: follow places the match before asking GetNameOwner, onChanged updates the
 * owner from each signal, and sent compares a message's sender with that owner. The match's
 * userdata is `this`, so the object must stay where it is while its slot lives.
 */
#include "dbus/SystemBus.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "dbus/BusCalls.h"
#include "kernel/SysCalls.h"

namespace Platform::SystemBus {
namespace {

// The bus itself: its signals carry this name as their sender.
constexpr const char* kDriver = "org.freedesktop.DBus";

} // namespace

// No peer can speak as the bus's name: the bus stamps every peer's message
// with that peer's unique name.
bool sentByBus(sd_bus_message* m) noexcept {
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr && std::strcmp(sender, kDriver) == 0;
}

bool finishHandshake(sd_bus* bus, const Watchers::Deadline& deadline, Watchers::Run* run) noexcept {
    // Bounds any call that would otherwise fall back to sd-bus's default of
    // 25 s; the handshake itself is bounded by the wait below.
    if (sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(kBusItselfMs) * 1000u) < 0) {
        return false;
    }
    // Late, Closed and Stopped all count as failure, and the caller drops the connection.
    return Watchers::settleBus(bus, deadline, run) == Watchers::Handshake::Done;
}

Bus connect(const Watchers::Deadline& deadline, Watchers::Run* run) noexcept {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) {
        return {};
    }
    Bus bus(raw);
    // When the handshake fails, `bus` still owns the connection and closes it on return.
    return finishHandshake(raw, deadline, run) ? std::move(bus) : Bus{};
}

Bus connectIfOwned(const char* name, const Watchers::Deadline& deadline, Watchers::Run* run) noexcept {
    Bus bus = connect(deadline, run);
    // A connection whose name has no owner, or whose NameHasOwner got no answer by the deadline,
    // is closed here and null returned.
    return bus && BusCalls::hasOwner(bus.get(), name, deadline) ? std::move(bus) : Bus{};
}

int matchOwnerChanges(sd_bus* bus, const char* name, sd_bus_message_handler_t handler,
                      void* userdata) noexcept {
    try {
        const std::string rule =
            std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            name + "'";
        // No slot is kept, so the match lasts as long as the connection; its deadline starts here,
        // not with any caller's.
        return BusCalls::addMatch(bus, nullptr, rule.c_str(), handler, userdata,
                                  BusCalls::Deadline::after(kBusItselfMs));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

bool readOwnerChange(sd_bus_message* m, bool& owned) noexcept {
    if (!sentByBus(m)) {
        return false;
    }
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || after == nullptr) {
        return false;
    }
    // An empty new owner means the name was released, so `owned` turns false.
    owned = after[0] != '\0';
    return true;
}

int NameOwner::follow(sd_bus* bus, const char* name) noexcept {
    try {
        m_name = name;
        m_owner.clear();
        sd_bus_slot* slot = nullptr;
        const std::string rule =
            std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            name + "'";
        // One deadline covers both the AddMatch and GetNameOwner, so the two together take
        // kBusItselfMs at most.
        const BusCalls::Deadline deadline = BusCalls::Deadline::after(kBusItselfMs);
        const int r = BusCalls::addMatch(bus, &slot, rule.c_str(), &NameOwner::onChanged, this, deadline);
        if (r < 0) {
            return r;
        }
        // Replacing m_match drops any slot of an earlier follow, so only the newest match reaches
        // onChanged.
        m_match.reset(slot);
        Error error;
        Message reply;
        // A failed GetNameOwner, as when the name has no owner, leaves m_owner empty and still
        // returns the AddMatch result.
        if (BusCalls::callMethod(bus, deadline, kDriver, "/org/freedesktop/DBus", kDriver, "GetNameOwner",
                                 error, reply, "s", name) >= 0) {
            const char* owner = nullptr;
            if (sd_bus_message_read(reply.get(), "s", &owner) >= 0 && owner != nullptr) {
                m_owner = owner;
            }
        }
        return r;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

bool NameOwner::sent(sd_bus_message* m) const noexcept {
    const char* sender = sd_bus_message_get_sender(m);
    // An empty owner matches no sender, so while the name is unowned no message counts as sent by
    // it.
    return sender != nullptr && !m_owner.empty() && m_owner == sender;
}

int NameOwner::onChanged(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    auto* self = static_cast<NameOwner*>(userdata);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // Signals not from the bus, unreadable ones, or ones for another name are ignored; returning 0
    // leaves the message to any other handlers.
    if (!sentByBus(m) || sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || name == nullptr ||
        after == nullptr || self->m_name != name) {
        return 0;
    }
    try {
        self->m_owner = after;
    } catch (const std::bad_alloc&) {
        self->m_owner.clear(); // heard from nobody rather than from a stale owner
    }
    return 0;
}

} // namespace Platform::SystemBus
