/*
 * Thin helpers over sd-bus for the system bus: opening a connection, asking the bus daemon whether
 * a well-known name has an owner, following that name's owner changes, and sleeping until there is
 * work. matchOwnerChanges subscribes to NameOwnerChanged signals for one name, and readOwnerChange
 * reads from each one whether the name is now owned. waitForWork blocks on both the bus descriptor
 * and a stop descriptor, using sd-bus's own deadline as its time-out.
 */
#include "kernel/SystemBus.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "kernel/SysCalls.h"

namespace Platform::SystemBus {

bool hasOwner(sd_bus* bus, const char* name, uint64_t timeoutUsec) noexcept {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "NameHasOwner") < 0) {
        return false;
    }
    const Message call(raw);
    if (sd_bus_message_append(call.get(), "s", name) < 0) {
        return false;
    }
    Error error;
    raw = nullptr;
    if (sd_bus_call(bus, call.get(), timeoutUsec, &error.value, &raw) < 0) {
        return false;
    }
    Message reply(raw);
    int has = 0;
    return sd_bus_message_read(raw, "b", &has) >= 0 && has != 0;
}

Bus connect() noexcept {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) {
        return {};
    }
    return Bus(raw);
}

Bus connectIfOwned(const char* name) noexcept {
    Bus bus = connect();
    // If the name's owner query fails or says unowned, the open bus is dropped and an empty Bus is
    // returned.
    return bus && hasOwner(bus.get(), name) ? std::move(bus) : Bus{};
}

int matchOwnerChanges(sd_bus* bus, const char* name, sd_bus_message_handler_t handler,
                      void* userdata) noexcept {
    try {
        const std::string rule =
            std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            name + "'";
        return sd_bus_add_match(bus, nullptr, rule.c_str(), handler, userdata);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

bool readOwnerChange(sd_bus_message* m, bool& owned) noexcept {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // The three strings are the name, the old owner and the new owner. An empty new owner means
    // the name was released.
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || after == nullptr) {
        return false;
    }
    owned = after[0] != '\0';
    return true;
}

int pollTimeout(sd_bus* bus) noexcept {
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    // sd-bus gives the time-out on CLOCK_MONOTONIC, in microseconds.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    // The time-out is rounded up so that poll never wakes before the deadline: 1500 µs left gives
    // 2 ms. A past deadline gives 0, and UINT64_MAX (no deadline) gives -1.
    return until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
}

Wake waitForWork(sd_bus* bus, int stopFd) noexcept {
    const int timeout = pollTimeout(bus);
    pollfd ready[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {stopFd, POLLIN, 0}};
    if (Platform::SysCalls::retry([&] { return ::poll(ready, 2, timeout); }) < 0) {
        return Wake::Failed;
    }
    // A stop request wins when both are ready. A poll that timed out also reports Bus.
    return (ready[1].revents & POLLIN) != 0 ? Wake::Stop : Wake::Bus;
}

} // namespace Platform::SystemBus
