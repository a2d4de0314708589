#pragma once
// logind's dbusmock stand-in on a SystemBusStandIn: as the tests of sleep
// and resume drive it (the inhibitors it lists, its PrepareForSleep signal
// emitted on request), and as the tests of sessions drive it (LogindStandIn,
// a private bus of its own with sessions added, changed and removed).
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/SystemBusStandIn.h"

namespace Testing {

inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
inline constexpr const char* kLogindMock = "org.freedesktop.DBus.Mock";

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

// The private bus with logind's stand-in, and the stand-in's controls.
class LogindStandIn {
public:
    using Value = std::variant<bool, std::string, uint32_t, uint64_t>;

    // Empty on success, else why it could not start.
    std::string start() {
        std::string failure = m_bus.start();
        return failure.empty() ? m_bus.startTemplate("logind", kLogind) : failure;
    }

    // The test's connection to the stand-in's bus: it owns no name.
    sd_bus* bus() const { return m_bus.bus(); }

    static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

    bool addSession(const std::string& id, const std::string& seat, uint32_t uid, const std::string& user,
                    bool active) {
        return m_bus.call(kLogind, kLogindPath, kLogindMock, "AddSession", "ssusb", id.c_str(), seat.c_str(),
                          uid, user.c_str(), active ? 1 : 0);
    }
    bool removeSession(const std::string& id) {
        return m_bus.call(kLogind, kLogindPath, kLogindMock, "RemoveObject", "s", sessionPath(id).c_str());
    }
    bool setLockedHint(const std::string& id, bool locked) {
        return m_bus.call(kLogind, sessionPath(id).c_str(), kLogindSession, "SetLockedHint", "b",
                          locked ? 1 : 0);
    }
    // Changes session properties and sends their PropertiesChanged.
    bool update(const std::string& id, const std::vector<std::pair<const char*, Value>>& properties) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(m_bus.bus(), &m, kLogind, sessionPath(id).c_str(), kLogindMock,
                                           "UpdateProperties") < 0) {
            return false;
        }
        bool ok = sd_bus_message_append(m, "s", kLogindSession) >= 0 &&
                  sd_bus_message_open_container(m, 'a', "{sv}") >= 0;
        for (const auto& [name, value] : properties) {
            ok = ok && sd_bus_message_open_container(m, 'e', "sv") >= 0 &&
                 sd_bus_message_append(m, "s", name) >= 0;
            if (const bool* flag = std::get_if<bool>(&value)) {
                ok = ok && sd_bus_message_append(m, "v", "b", *flag ? 1 : 0) >= 0;
            } else if (const uint32_t* number = std::get_if<uint32_t>(&value)) {
                ok = ok && sd_bus_message_append(m, "v", "u", *number) >= 0;
            } else if (const uint64_t* wide = std::get_if<uint64_t>(&value)) {
                ok = ok && sd_bus_message_append(m, "v", "t", *wide) >= 0;
            } else {
                ok = ok && sd_bus_message_append(m, "v", "s", std::get<std::string>(value).c_str()) >= 0;
            }
            ok = ok && sd_bus_message_close_container(m) >= 0;
        }
        ok = ok && sd_bus_message_close_container(m) >= 0 && m_bus.send(m);
        sd_bus_message_unref(m);
        return ok;
    }
    // Sends logind's SessionNew or SessionRemoved for a session.
    bool announce(const char* signal, const std::string& id) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(m_bus.bus(), &m, kLogind, kLogindPath, kLogindMock, "EmitSignal") <
            0) {
            return false;
        }
        const bool ok = sd_bus_message_append(m, "sss", kLogindManager, signal, "so") >= 0 &&
                        sd_bus_message_open_container(m, 'a', "v") >= 0 &&
                        sd_bus_message_append(m, "v", "s", id.c_str()) >= 0 &&
                        sd_bus_message_append(m, "v", "o", sessionPath(id).c_str()) >= 0 &&
                        sd_bus_message_close_container(m) >= 0 && m_bus.send(m);
        sd_bus_message_unref(m);
        return ok;
    }

private:
    SystemBusStandIn m_bus;
};

} // namespace Testing
