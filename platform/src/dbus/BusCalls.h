#pragma once
// The runtime's synchronous D-Bus calls, all made here: each waits until the
// caller's deadline at most (never on sd-bus's own default of 25 s), and the
// one-off queries of the facilities go over the calling thread's own
// connection to the system or the session bus, kept for its later queries
// instead of a new connection per query. The rules (a closed connection, a
// changed address, fork) are written atop ThreadConnections.cpp.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbus/SystemBus.h"

namespace Platform::BusCalls {

enum class Which { System, Session };

// When a caller needs its answer by: a point on CLOCK_MONOTONIC, the clock
// sd-bus measures its time-outs on (real time: the process's manual clock
// does not move the bus's waits). A query of several calls shares one.
class Deadline {
public:
    static Deadline after(uint32_t milliseconds) noexcept;

    // The microseconds left, at least 1 until it has passed (sd-bus would
    // read 0 as its own default); 0 once passed.
    uint64_t leftUsec() const noexcept;

private:
    uint64_t m_atUsec = 0;
};

// ---- the calling thread's connections ------------------------------------

// The calling thread's connection to `which`, ready for calls; null when that
// bus cannot be reached (nothing logged: a machine or a process without it is
// an ordinary one). Borrowed: it stays valid on this thread until the thread's
// next call of threadBus, threadBusIfOwned or closeThreadBus, which may
// replace or close it. `reopened`, when given, is set to whether the bus had
// closed the connection the thread had, which the one returned (or null, none
// could be made) takes the place of.
sd_bus* threadBus(Which which, bool* reopened = nullptr) noexcept;
// The same when `name` has an owner on that bus, asked within `deadline`;
// null otherwise, so a caller falls back to its other source at once.
sd_bus* threadBusIfOwned(Which which, const char* name, const Deadline& deadline) noexcept;

// Closes the calling thread's connection to `which`, if it has one (a
// program that is done with the bus): its next query connects anew.
void closeThreadBus(Which which) noexcept;

// ---- calls -----------------------------------------------------------------

// Whether `name` has an owner on `bus`; false when the bus does not answer
// by `deadline`.
bool hasOwner(sd_bus* bus, const char* name, const Deadline& deadline) noexcept;

// Sends `call` and waits for its reply until `deadline`. sd_bus_call's
// result: -ETIMEDOUT (with the bus error Timeout or NoReply) when no answer
// came in time, also when the deadline had passed before the call.
int call(sd_bus* bus, sd_bus_message* call, const Deadline& deadline, SystemBus::Error& error,
         SystemBus::Message& reply) noexcept;
// A method call with arguments of `types` (sd_bus_message_append's form).
int callMethod(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
               const char* interface, const char* member, SystemBus::Error& error, SystemBus::Message& reply,
               const char* types, ...) noexcept;

// A property read (org.freedesktop.DBus.Properties.Get): on success `reply`
// stands at the content of the answer's variant, of the type `type`.
int getProperty(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                const char* interface, const char* member, const char* type, SystemBus::Error& error,
                SystemBus::Message& reply) noexcept;
// A property of a basic type `type` ('u', 'b', ...), read into `value`.
int getPropertyTrivial(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                       const char* interface, const char* member, char type, void* value,
                       SystemBus::Error& error) noexcept;
int getPropertyString(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                      const char* interface, const char* member, std::string& value,
                      SystemBus::Error& error) noexcept;
int getPropertyStrv(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                    const char* interface, const char* member, std::vector<std::string>& values,
                    SystemBus::Error& error) noexcept;

} // namespace Platform::BusCalls
