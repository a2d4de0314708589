#pragma once
// A private system-style bus for the tests of whatever reads the system bus
// (the platform's sources, and the modules above them in processes the
// tests start): a dbus-daemon with a configuration of the test's own, whose
// address DBUS_SYSTEM_BUS_ADDRESS names while the object lives, python3-
// dbusmock templates standing in for the services on it, and a connection
// of the test's own to drive them.
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Testing {

class SystemBusStandIn {
public:
    SystemBusStandIn() = default;
    SystemBusStandIn(const SystemBusStandIn&) = delete;
    SystemBusStandIn& operator=(const SystemBusStandIn&) = delete;
    ~SystemBusStandIn();

    // Whether dbus-daemon and the dbusmock template `templateName` are
    // installed; the reason to give when not.
    static bool available(const std::string& templateName, std::string& why);

    // Starts the bus and sets DBUS_SYSTEM_BUS_ADDRESS; empty on success,
    // else why it could not.
    std::string start();
    // Starts `/usr/bin/python3 -m dbusmock --system --template <templateName>`
    // (a template of dbusmock's, or the path of a template file of the
    // test's own) and waits until it owns `busName`; several may run at once. With `callLog` it logs every
    // call it receives to that file. Empty on success, else why not.
    std::string startTemplate(const std::string& templateName, const char* busName,
                              const std::string& callLog = {});
    // Ends the stand-ins, so their names lose their owners; the bus stays.
    void stopTemplate();
    // Kills the bus itself, so every connection to it closes at once (its
    // socket file stays behind), and then ends the stand-ins;
    // DBUS_SYSTEM_BUS_ADDRESS stays.
    void stopBus();
    // Starts the bus again at the same address, with a new connection of
    // the test's; the stand-ins are started again by the test. Empty on
    // success, else why not.
    std::string restartBus();

    // The test's connection.
    sd_bus* bus() const { return m_bus; }
    // The folder of the bus's files (configuration, socket, the stand-ins' stderr).
    std::string folder() const;

    // Calls a method and waits for its reply; a failure is reported to gtest.
    template <class... Args>
    bool call(const char* destination, const char* path, const char* interface, const char* member,
              const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r =
            sd_bus_call_method(m_bus, destination, path, interface, member, &error, nullptr, types, args...);
        if (r < 0) {
            ADD_FAILURE() << member << ": " << (error.message != nullptr ? error.message : "failed");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }
    // Sends a method call built by the test and waits for its reply (the
    // message stays the caller's); a failure is reported to gtest.
    bool send(sd_bus_message* m);

private:
    bool nameOwned(const char* name);
    // Spawns the daemon on the configuration start() wrote, waits until it
    // listens, and connects the test's connection.
    std::string launch();

    pid_t m_daemon = -1;
    std::vector<pid_t> m_mocks;
    sd_bus* m_bus = nullptr;
    bool m_addressSet = false;
    bool m_hadAddress = false;
    std::string m_previousAddress;
};

// The unique names of this process's connections to the bus `bus` is on,
// `bus` itself left out: the runtime's watchers among them. A failure is
// reported to gtest.
std::vector<std::string> processConnections(sd_bus* bus);
// The same for the process `pid` (a program the test started).
std::vector<std::string> processConnections(sd_bus* bus, pid_t pid);

// Sends the signal `member` of `interface` at `path`, with arguments of the
// basic types `types`, addressed to `destination` only: a peer that owns no
// watched name speaking straight to a watcher's connection.
template <class... Args>
bool sendAddressedSignal(sd_bus* bus, const std::string& destination, const char* path, const char* interface,
                         const char* member, const char* types, Args... args) {
    sd_bus_message* m = nullptr;
    const bool ok = sd_bus_message_new_signal(bus, &m, path, interface, member) >= 0 &&
                    sd_bus_message_set_destination(m, destination.c_str()) >= 0 &&
                    sd_bus_message_append(m, types, args...) >= 0 && sd_bus_send(bus, m, nullptr) >= 0;
    sd_bus_message_unref(m);
    return ok && sd_bus_flush(bus) >= 0;
}

} // namespace Testing
