#pragma once
// python3-dbusmock's NetworkManager on a private system bus, and the
// controls the tests drive it with: Wi-Fi devices with permanent addresses
// of the test's choosing (the template gives every device the same one),
// connections in its settings, activation and disconnection. The stand-in
// logs every call it receives, so a test can tell what was asked of it.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/SystemBusStandIn.h"

namespace Testing {

// A connection profile as the tests give it to NetworkManager's settings.
struct WifiProfile {
    std::string id;
    std::vector<unsigned char> ssid;
    const char* mode = nullptr; // null: no mode key
    bool psk = false;           // a security section holding kWifiPsk
};

inline constexpr const char* kWifiPsk = "correct-horse-battery-staple";

class NetworkManagerStandIn {
public:
    // Whether the bus and the template are installed; the reason when not.
    static bool available(std::string& why) { return SystemBusStandIn::available("networkmanager", why); }

    // Starts the bus (DBUS_SYSTEM_BUS_ADDRESS names it while this object
    // lives) and the template with its call log; empty on success, else why not.
    std::string start();
    // The two steps of start, for a test whose NetworkManager starts late.
    std::string startBus();
    // Starts the template (again, after stopService: with no devices and
    // full connectivity) and waits until it owns its name.
    std::string startService();
    // Ends the template, so its name loses its owner; the bus stays.
    void stopService() { m_bus.stopTemplate(); }

    // Adds a disconnected Wi-Fi device; `address` null keeps the template's
    // permanent address. Returns the device's object.
    std::string addWifiDevice(const char* name, const char* interfaceName, const char* address);
    std::string addEthernetDevice(const char* name, const char* interfaceName);
    void setProperty(const std::string& path, const char* interface, const char* name, const char* value);
    // Sets NetworkManager's own Connectivity (announced as a property change).
    void setConnectivity(uint32_t value);
    // Adds `profile` to the settings; returns the connection's object.
    std::string addConnection(const WifiProfile& profile);
    // Activates `connection` on `device` (the device moves to "activated").
    void activate(const std::string& device, const std::string& connection);
    void disconnect(const std::string& device);
    // Sends a device's StateChanged(new, old, reason) as NetworkManager would.
    void announceState(const std::string& device, uint32_t now, uint32_t before, uint32_t reason);

    // Every call the stand-in received so far.
    std::string callLog() const;
    SystemBusStandIn& bus() { return m_bus; }

private:
    template <class... Args> std::string callForPath(const char* member, const char* types, Args... args);

    SystemBusStandIn m_bus;
    std::string m_callLog;
};

inline std::vector<unsigned char> octets(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace Testing
