// Synchronous bus calls.
//
// Time. Every call here hands sd-bus the time left until its caller's
// deadline, at least a microsecond: sd-bus reads 0 as its own default of 25 s,
// which a facility's caller would feel as a hang. A deadline that has passed
// fails the call before it is sent.
#include "dbus/BusCalls.h"

#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

namespace Platform::BusCalls {
namespace {

uint64_t monotonicUsec() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

} // namespace

Deadline Deadline::after(uint32_t milliseconds) noexcept {
    Deadline deadline;
    deadline.m_atUsec = monotonicUsec() + static_cast<uint64_t>(milliseconds) * 1000u;
    return deadline;
}

uint64_t Deadline::leftUsec() const noexcept {
    const uint64_t now = monotonicUsec();
    return now >= m_atUsec ? 0 : m_atUsec - now;
}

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
