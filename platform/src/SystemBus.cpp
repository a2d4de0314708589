/*
 * Checks with the bus daemon whether a name has an owner, and opens a system bus connection that
 * is kept only when it has one.
 */
#include "SystemBus.h"

namespace Platform::SystemBus {

bool hasOwner(sd_bus* bus, const char* name) noexcept {
    Error error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error.value, &raw, "s", name) < 0) {
        return false;
    }
    Message reply(raw);
    int has = 0;
    return sd_bus_message_read(raw, "b", &has) >= 0 && has != 0;
}

Bus connectIfOwned(const char* name) noexcept {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) {
        return {};
    }
    Bus bus(raw);
    // A failed query counts as no owner, so the caller gets an empty Bus in both cases.
    return hasOwner(raw, name) ? std::move(bus) : Bus{};
}

} // namespace Platform::SystemBus
