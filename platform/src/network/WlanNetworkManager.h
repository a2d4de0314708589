#pragma once
// What the WLAN client API reads from NetworkManager on the system bus: its
// Wi-Fi devices (with the interface GUID each is known by) and the facts of
// a device's active connection that a connection record carries. Only the
// settings keys named here are read; secrets are never asked for.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32/Wlan.h"

namespace Platform::Wlan {

inline constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
inline constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";

// NetworkManager's device states that the API tells apart.
inline constexpr uint32_t kStateUnavailable = 20;
inline constexpr uint32_t kStatePrepare = 40;
inline constexpr uint32_t kStateNeedAuth = 60;
inline constexpr uint32_t kStateSecondaries = 90;
inline constexpr uint32_t kStateActivated = 100;
inline constexpr uint32_t kStateDeactivating = 110;
inline constexpr uint32_t kStateFailed = 120;

inline constexpr std::wstring_view kLogPrefix = L"Tessaril WLAN: ";

struct WifiDevice {
    std::string path; // NetworkManager's object of the device
    GUID guid{};
    std::wstring name; // the kernel's interface name
    uint32_t state = 0;
};

// The facts of one connection profile, as a connection record carries them.
struct ConnectionFacts {
    std::wstring profileName;        // connection.id
    std::vector<unsigned char> ssid; // 802-11-wireless.ssid, at most 32 octets
    DOT11_BSS_TYPE bssType = dot11_BSS_type_infrastructure;
    bool securityEnabled = false; // a 802-11-wireless-security section exists
};

// The interface GUID of a device: a name-based UUID (version 5, SHA-1) of
// its permanent hardware address in upper case, or of its interface name
// when it has none, under the platform's own namespace; the GUID's fields
// hold the UUID so that StringFromGUID2 prints its canonical text.
GUID interfaceGuid(const std::string& permanentAddress, const std::string& interfaceName);

// The interface state a NetworkManager device state stands for.
WLAN_INTERFACE_STATE interfaceState(uint32_t deviceState) noexcept;

// NetworkManager's Wi-Fi devices in its own order. 1062 when NetworkManager
// does not answer the listing, or not within the bound of a reading of it
// (Network::kNetworkManagerAnswerMs; logged, unless its name has no owner); a
// device that vanishes while it is read is left out.
DWORD wifiDevices(sd_bus* bus, std::vector<WifiDevice>& devices);
// One device; false (nothing logged) when it is no Wi-Fi device or is gone.
bool wifiDevice(sd_bus* bus, const char* path, WifiDevice& device);
// The facts of the device's active connection; false when it has none or
// the connection cannot be read.
bool activeConnection(sd_bus* bus, const char* devicePath, ConnectionFacts& facts);

} // namespace Platform::Wlan
