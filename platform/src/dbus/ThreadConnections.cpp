// The calling thread's connections of dbus/BusCalls.h: the one connection
// per thread and bus that serves the facilities' one-off queries and the app
// services' calls (appservices/AppServiceConnection.cpp) alike.
//
// sd-bus connections belong to one thread, so each thread keeps its own, one
// per bus, made at its first query and kept while it lives (or until a
// program closes it: RoUninitialize). A connection is made within the
// deadline of the query that needs it, and only kept once its handshake is
// done: a bus that accepts connections and never answers costs each query
// its deadline, and a connection kept idle is never dropped by the bus for an
// unfinished handshake. Before each use what has arrived is taken in without
// waiting: the connection serves calls only, so what waits there is a reply
// that came too late, or a signal a peer addressed to it, and nothing else
// wants it; only then does sd-bus know that the bus has closed it (a
// restarted bus, a dropped connection), and such a connection is replaced by
// a new one then and there, which the caller learns of (the app services say
// it in a log line). A connection is kept for the address it was made for: a
// process that names another bus (DBUS_SYSTEM_BUS_ADDRESS,
// DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR) is answered from that bus at its
// next query, as each query chooses its source anew.
//
// Fork. A forked child's thread holds copies of its parent's connections,
// which share the parent's sockets and sequence numbers: the child never
// sends on them. At its first query the child drops its copies (sd-bus then
// only closes the child's descriptors, sending nothing) and connects anew.
// The fork generation of threads/Watchers tells a child from its parent.
#include "dbus/BusCalls.h"

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "dbus/SessionBus.h"
#include "threads/Watchers.h"

namespace Platform::BusCalls {
namespace {

struct ThreadConnection {
    SystemBus::Bus bus;
    std::string address; // the one it was made for
};

struct ThreadConnections {
    ThreadConnection system;
    ThreadConnection session;
    uint64_t generation = 0; // the fork generation they were made in

    ThreadConnections() = default;
    ThreadConnections(const ThreadConnections&) = delete;
    ThreadConnections& operator=(const ThreadConnections&) = delete;
    ~ThreadConnections() {
        if (generation != Watchers::forkGeneration()) {
            forgetParents();
        }
    }

    // Drops the copies of a parent's connections in a forked child without
    // sending on them.
    void forgetParents() noexcept {
        for (ThreadConnection* each : {&system, &session}) {
            sd_bus_unref(each->bus.release());
            each->address.clear();
        }
    }
};

thread_local ThreadConnections t_connections;

// The address a new connection to `which` goes to now; empty for the session
// bus when there is none. The system bus's default is the empty text.
bool currentAddress(Which which, std::string& address) {
    if (which == Which::Session) {
        address = SessionBus::address();
        return !address.empty();
    }
    const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = given != nullptr ? given : "";
    return true;
}

// Whether `bus` is still open, after taking in what has arrived (its
// handshake was done when it was made: nothing is waited for).
bool stillOpen(sd_bus* bus) noexcept {
    return Watchers::settleBus(bus, Deadline{}) == Watchers::Handshake::Done;
}

// The calling thread's connection to `which`, after a forked child has
// dropped its parent's.
ThreadConnection& own(Which which) noexcept {
    if (t_connections.generation != Watchers::forkGeneration()) {
        t_connections.forgetParents();
        t_connections.generation = Watchers::forkGeneration();
    }
    return which == Which::System ? t_connections.system : t_connections.session;
}

} // namespace

sd_bus* threadBus(Which which, const Deadline& deadline, bool* reopened) noexcept {
    if (reopened != nullptr) {
        *reopened = false;
    }
    try {
        ThreadConnection& connection = own(which);
        std::string address;
        if (!currentAddress(which, address)) {
            connection.bus.reset();
            return nullptr;
        }
        if (connection.bus && connection.address == address) {
            if (stillOpen(connection.bus.get())) {
                return connection.bus.get();
            }
            if (reopened != nullptr) {
                *reopened = true;
            }
        }
        connection.bus.reset();
        // Registered before the first connection, so a child made after it
        // sees a generation of its own.
        (void)Watchers::followFork();
        SystemBus::Bus fresh =
            which == Which::System ? SystemBus::connect(deadline) : SessionBus::connect(deadline);
        if (!fresh) {
            return nullptr;
        }
        connection.bus = std::move(fresh);
        connection.address = std::move(address);
        t_connections.generation = Watchers::forkGeneration();
        return connection.bus.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void closeThreadBus(Which which) noexcept {
    ThreadConnection& connection = own(which);
    connection.bus.reset();
    connection.address.clear();
}

sd_bus* threadBusIfOwned(Which which, const char* name, const Deadline& deadline) noexcept {
    sd_bus* bus = threadBus(which, deadline);
    return bus != nullptr && hasOwner(bus, name, deadline) ? bus : nullptr;
}

} // namespace Platform::BusCalls
