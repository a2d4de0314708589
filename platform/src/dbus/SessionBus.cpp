/*
 * Finds the session bus's address from the environment, or from the socket "bus" in the runtime
 * folder, and opens a client connection whose handshake must end within the caller's deadline.
 * connect asks address first, so an empty address ends it before any sd-bus object is made.
 */
#include "dbus/SessionBus.h"

#include <sys/stat.h>

#include <cstdlib>

#include "dbus/BusAddress.h"

namespace Platform::SessionBus {

std::string address() {
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && *given != '\0') {
        return given;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative runtime folder gives no address, and so does a path there that
    // is missing or not a socket.
    if (runtime == nullptr || *runtime != '/') {
        return {};
    }
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return {};
    }
    return BusAddress::ofSocket(socket);
}

SystemBus::Bus connect(const Watchers::Deadline& deadline, Watchers::Run* run) noexcept {
    try {
        const std::string where = address();
        if (where.empty()) {
            return {};
        }
        sd_bus* raw = nullptr;
        if (sd_bus_new(&raw) < 0) {
            return {};
        }
        SystemBus::Bus bus(raw);
        // Any failing step returns null, and `bus` closes the half-made connection as it goes out
        // of scope; finishHandshake then waits for the handshake within the deadline.
        if (sd_bus_set_address(raw, where.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0 || !SystemBus::finishHandshake(raw, deadline, run)) {
            return {};
        }
        return bus;
    } catch (...) {
        return {};
    }
}

} // namespace Platform::SessionBus
