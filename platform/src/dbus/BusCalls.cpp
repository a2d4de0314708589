// Synchronous bus calls.
//
// Time. Every call here hands sd-bus the time left until its caller's
// deadline, at least a microsecond: sd-bus reads 0 as its own default of 25 s,
// which a facility's caller would feel as a hang. A deadline that has passed
// fails the call before it is sent. Before it sends, sd-bus finishes the
// connection's handshake if it has not, and allows that 90 s whatever the
// call's time-out: so a connection that is not ready yet is first settled
// here (threads/Watchers.h), within the same deadline. An AddMatch takes no
// time-out of its own but the connection's method-call time-out, which is
// set to what is left of the deadline for that one call.
#include "dbus/BusCalls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

namespace Platform::BusCalls {
namespace {

// Finishes the handshake of a connection that has not done it yet, within
// `deadline`: sd-bus would otherwise wait for it on its own terms before
// sending. 0, or the errno value of the failure.
int ready(sd_bus* bus, const Deadline& deadline) noexcept {
    if (sd_bus_is_ready(bus) > 0) {
        return 0;
    }
    switch (Watchers::settleBus(bus, deadline)) {
    case Watchers::Handshake::Done:
        return 0;
    case Watchers::Handshake::Late:
        return ETIMEDOUT;
    case Watchers::Handshake::Closed:
    case Watchers::Handshake::Stopped:
        break;
    }
    return ENOTCONN;
}

// Runs a call that sd-bus bounds by the connection's method-call time-out
// alone (an AddMatch), with that time-out set to what is left of `deadline`.
template <class Call> int bounded(sd_bus* bus, const Deadline& deadline, Call&& call) noexcept {
    if (const int err = ready(bus, deadline); err != 0) {
        return -err;
    }
    const uint64_t left = deadline.leftUsec();
    if (left == 0) {
        return -ETIMEDOUT;
    }
    uint64_t before = 0;
    const bool kept = sd_bus_get_method_call_timeout(bus, &before) >= 0;
    if (sd_bus_set_method_call_timeout(bus, left) < 0) {
        return -EINVAL;
    }
    const int r = call();
    if (kept) {
        (void)sd_bus_set_method_call_timeout(bus, before);
    }
    return r;
}

} // namespace

bool hasOwner(sd_bus* bus, const char* name, const Deadline& deadline) noexcept {
    SystemBus::Error error;
    SystemBus::Message reply;
    if (callMethod(bus, deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameHasOwner", error, reply, "s", name) < 0) {
        return false;
    }
    int has = 0;
    return sd_bus_message_read(reply.get(), "b", &has) >= 0 && has != 0;
}

int call(sd_bus* bus, sd_bus_message* call, const Deadline& deadline, SystemBus::Error& error,
         SystemBus::Message& reply) noexcept {
    if (const int err = ready(bus, deadline); err != 0) {
        return sd_bus_error_set_errno(&error.value, err);
    }
    const uint64_t left = deadline.leftUsec();
    if (left == 0) {
        return sd_bus_error_set_errno(&error.value, ETIMEDOUT);
    }
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call(bus, call, left, &error.value, &raw);
    reply.reset(raw);
    return r;
}

int callMethod(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
               const char* interface, const char* member, SystemBus::Error& error, SystemBus::Message& reply,
               const char* types, ...) noexcept {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
    const SystemBus::Message request(raw);
    if (r < 0) {
        return sd_bus_error_set_errno(&error.value, r);
    }
    if (types != nullptr && types[0] != '\0') {
        va_list arguments;
        va_start(arguments, types);
        r = sd_bus_message_appendv(request.get(), types, arguments);
        va_end(arguments);
        if (r < 0) {
            return sd_bus_error_set_errno(&error.value, r);
        }
    }
    return call(bus, request.get(), deadline, error, reply);
}

int addMatch(sd_bus* bus, sd_bus_slot** slot, const char* rule, sd_bus_message_handler_t handler,
             void* userdata, const Deadline& deadline) noexcept {
    return bounded(bus, deadline, [&] { return sd_bus_add_match(bus, slot, rule, handler, userdata); });
}

int matchSignal(sd_bus* bus, sd_bus_slot** slot, const char* sender, const char* path, const char* interface,
                const char* member, sd_bus_message_handler_t handler, void* userdata,
                const Deadline& deadline) noexcept {
    return bounded(bus, deadline, [&] {
        return sd_bus_match_signal(bus, slot, sender, path, interface, member, handler, userdata);
    });
}

int getProperty(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                const char* interface, const char* member, const char* type, SystemBus::Error& error,
                SystemBus::Message& reply) noexcept {
    int r = callMethod(bus, deadline, destination, path, "org.freedesktop.DBus.Properties", "Get", error,
                       reply, "ss", interface, member);
    if (r < 0) {
        return r;
    }
    r = enterProperty(reply.get(), type);
    if (r < 0) {
        reply.reset();
        return sd_bus_error_set_errno(&error.value, r);
    }
    return r;
}

int getPropertyTrivial(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                       const char* interface, const char* member, char type, void* value,
                       SystemBus::Error& error) noexcept {
    const char signature[2] = {type, '\0'};
    SystemBus::Message reply;
    int r = getProperty(bus, deadline, destination, path, interface, member, signature, error, reply);
    if (r < 0) {
        return r;
    }
    r = sd_bus_message_read_basic(reply.get(), type, value);
    return r < 0 ? sd_bus_error_set_errno(&error.value, r) : r;
}

int getPropertyString(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                      const char* interface, const char* member, std::string& value,
                      SystemBus::Error& error) noexcept {
    SystemBus::Message reply;
    int r = getProperty(bus, deadline, destination, path, interface, member, "s", error, reply);
    if (r < 0) {
        return r;
    }
    const char* text = nullptr;
    r = sd_bus_message_read_basic(reply.get(), 's', &text);
    if (r < 0) {
        return sd_bus_error_set_errno(&error.value, r);
    }
    try {
        value = text != nullptr ? text : "";
    } catch (const std::bad_alloc&) {
        return sd_bus_error_set_errno(&error.value, ENOMEM);
    }
    return r;
}

int getPropertyStrv(sd_bus* bus, const Deadline& deadline, const char* destination, const char* path,
                    const char* interface, const char* member, std::vector<std::string>& values,
                    SystemBus::Error& error) noexcept {
    SystemBus::Message reply;
    int r = getProperty(bus, deadline, destination, path, interface, member, "as", error, reply);
    if (r < 0) {
        return r;
    }
    r = readStrv(reply.get(), values);
    return r < 0 ? sd_bus_error_set_errno(&error.value, r) : r;
}

int enterProperty(sd_bus_message* reply, const char* type) noexcept {
    return sd_bus_message_enter_container(reply, 'v', type);
}

int readStrv(sd_bus_message* m, std::vector<std::string>& values) noexcept {
    char** entries = nullptr;
    const int r = sd_bus_message_read_strv(m, &entries);
    if (r < 0) {
        return r;
    }
    bool stored = true;
    try {
        std::vector<std::string> read;
        for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
            read.emplace_back(*entry);
        }
        values = std::move(read);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        std::free(*entry);
    }
    std::free(entries);
    return stored ? r : -ENOMEM;
}

} // namespace Platform::BusCalls
