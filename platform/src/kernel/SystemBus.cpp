#include "kernel/SystemBus.h"

#include <poll.h>
#include <time.h>

#include <cstdint>

#include "kernel/SysCalls.h"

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
    return hasOwner(raw, name) ? std::move(bus) : Bus{};
}

Wake waitForWork(sd_bus* bus, int stopFd) noexcept {
    int timeout = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        // sd-bus gives the time-out on CLOCK_MONOTONIC, in microseconds.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs =
            static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeout = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
    }
    pollfd ready[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {stopFd, POLLIN, 0}};
    if (Platform::SysCalls::retry([&] { return ::poll(ready, 2, timeout); }) < 0) {
        return Wake::Failed;
    }
    return (ready[1].revents & POLLIN) != 0 ? Wake::Stop : Wake::Bus;
}

} // namespace Platform::SystemBus
