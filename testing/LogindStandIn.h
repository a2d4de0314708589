#pragma once
// logind's dbusmock stand-in on a SystemBusStandIn, as the tests of sleep
// and resume drive it: the inhibitors it lists, and its PrepareForSleep
// signal emitted on request.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/SystemBusStandIn.h"

namespace Testing {

inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// The inhibitors logind lists: (what, who, mode).
inline std::vector<std::tuple<std::string, std::string, std::string>>
logindInhibitors(SystemBusStandIn& bus) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus.bus(), kLogind, kLogindPath, kLogindManager, "ListInhibitors", &error, &reply,
                           "") < 0) {
        ADD_FAILURE() << (error.message != nullptr ? error.message : "ListInhibitors failed");
        sd_bus_error_free(&error);
        return out;
    }
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        uint32_t uid = 0;
        uint32_t pid = 0;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
            out.emplace_back(what, who, mode);
        }
    }
    sd_bus_message_unref(reply);
    return out;
}

// Has the stand-in emit PrepareForSleep(sleeping), as logind does before a
// suspend (true) and after the resume (false).
inline bool emitPrepareForSleep(SystemBusStandIn& bus, bool sleeping) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus.bus(), &m, kLogind, kLogindPath, "org.freedesktop.DBus.Mock",
                                       "EmitSignal") < 0) {
        return false;
    }
    const bool ok = sd_bus_message_append(m, "sss", kLogindManager, "PrepareForSleep", "b") >= 0 &&
                    sd_bus_message_open_container(m, 'a', "v") >= 0 &&
                    sd_bus_message_append(m, "v", "b", sleeping ? 1 : 0) >= 0 &&
                    sd_bus_message_close_container(m) >= 0 && bus.send(m);
    sd_bus_message_unref(m);
    return ok;
}

} // namespace Testing
