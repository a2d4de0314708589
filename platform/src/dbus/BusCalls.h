#pragma once
// The runtime's synchronous D-Bus calls, all made here: each waits until the
// caller's deadline at most (never on sd-bus's own default of 25 s, nor on its
// 90 s for a connection's handshake), and the one-off queries of the
// facilities go over the calling thread's own connection to the system or the
// session bus, kept for its later queries instead of a new connection per
// query. The rules (a closed connection, a changed address, fork) are written
// atop ThreadConnections.cpp.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbus/SystemBus.h"
#include "threads/Watchers.h"

namespace Platform::BusCalls {

enum class Which { System, Session };

// When a caller needs its answer by (threads/Watchers.h): a query of several
// calls shares one, and so does the handshake of a connection made for it.
using Watchers::Deadline;

// ---- the calling thread's connections ------------------------------------

// The calling thread's connection to `which`, ready for calls: made (its
// handshake done) within `deadline` when the thread has none yet or the bus
// closed it. Null when that bus cannot be reached by then (nothing logged: a
// machine or a process without it is an ordinary one). Borrowed: it stays
// valid on this thread until the thread's next call of threadBus,
// threadBusIfOwned or closeThreadBus, which may replace or close it.
// `reopened`, when given, is set to whether the bus had closed the
// connection the thread had, which the one returned takes the place of (or
// null, when none could be made).
sd_bus* threadBus(Which which, const Deadline& deadline, bool* reopened = nullptr) noexcept;
// The same when `name` has an owner on that bus, asked within the same
// `deadline`; null otherwise, so a caller falls back to its other source at
// once.
sd_bus* threadBusIfOwned(Which which, const char* name, const Deadline& deadline) noexcept;

// Closes the calling thread's connection to `which`, if it has one (a
// program that is done with the bus): its next query connects anew.
void closeThreadBus(Which which) noexcept;

// ---- calls -----------------------------------------------------------------

// Every call below first finishes the handshake of a connection that has not
// done it yet, within the call's deadline: a bus that accepts a connection
// and never answers costs the caller its deadline, no more.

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

// Calls `handler` with each message `rule` matches from now on, once the bus
// has taken the rule (its AddMatch answered by `deadline`); `slot`, when
// given, holds the match, else it lasts as long as the connection.
// sd_bus_add_match's result, -ETIMEDOUT when the bus did not answer in time.
int addMatch(sd_bus* bus, sd_bus_slot** slot, const char* rule, sd_bus_message_handler_t handler,
             void* userdata, const Deadline& deadline) noexcept;
// The same for the signal `member` of `interface` at `path` from `sender`
// (sd_bus_match_signal's form: a null field matches any).
int matchSignal(sd_bus* bus, sd_bus_slot** slot, const char* sender, const char* path, const char* interface,
                const char* member, sd_bus_message_handler_t handler, void* userdata,
                const Deadline& deadline) noexcept;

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

// ---- reading answers --------------------------------------------------------

// Enters the variant of a property's answer, which must hold `type`.
int enterProperty(sd_bus_message* reply, const char* type) noexcept;
// An array of strings (as), read into `values` whole or not at all; sd-bus's
// code, or -ENOMEM.
int readStrv(sd_bus_message* m, std::vector<std::string>& values) noexcept;

} // namespace Platform::BusCalls
