// Reads of NetworkManager for the WLAN client API. A connection's facts come
// from its settings (GetSettings): of the whole reply only connection.id,
// 802-11-wireless.ssid and .mode are taken, and the security section counts
// by its presence alone, its keys skipped unread. GetSecrets is never
// called: a record goes to every listener of the process, and a key has no
// business there.
#include "network/WlanNetworkManager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dbus/BusCalls.h"
#include "kernel/PlatformLog.h"
#include "network/NetworkSources.h"
#include "dbus/SystemBus.h"
#include "win32/Strings.h"
#include "win32/WinError.h"

namespace Platform::Wlan {
namespace {

// PermHwAddress is read under this interface, while DeviceType, State and Interface come from
// kDeviceInterface.
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings.Connection";
// readDevice drops any device whose DeviceType differs from this value, so only such devices reach
// wifiDevices and wifiDevice.
constexpr uint32_t kDeviceTypeWifi = 2;

// The namespace of the platform's interface GUIDs (a random UUID of its own,
// fixed for good: changing it changes every interface GUID).
constexpr unsigned char kGuidNamespace[16] = {0x7d, 0x1c, 0xf3, 0x71, 0xea, 0xd2, 0x4d, 0x16,
                                              0xa6, 0x0b, 0x4f, 0x4d, 0x58, 0xec, 0x4c, 0x24};

using SystemBus::Error;
using SystemBus::Message;

using BusCalls::Deadline;
using Network::kNetworkManagerAnswerMs;

// A string or object-path property (`type` "s" or "o").
bool readText(sd_bus* bus, const Deadline& deadline, const char* path, const char* interface,
              const char* name, const char* type, std::string& out) {
    Error error;
    Message reply;
    if (BusCalls::getProperty(bus, deadline, kNetworkManager, path, interface, name, type, error, reply) <
        0) {
        return false;
    }
    const char* value = nullptr; // the reply stands at the variant's content
    if (sd_bus_message_read(reply.get(), type, &value) < 0) {
        return false;
    }
    // `out` is written only after both the property call and the read succeed, so on failure the
    // caller's string keeps what it held; readDevice relies on this to leave the address empty.
    out = value;
    return true;
}

// True only when getPropertyTrivial returns a non-negative result for a 'u' property; the bus
// error detail is dropped here.
bool readUint(sd_bus* bus, const Deadline& deadline, const char* path, const char* interface,
              const char* name, uint32_t& out) {
    Error error;
    return BusCalls::getPropertyTrivial(bus, deadline, kNetworkManager, path, interface, name, 'u', &out,
                                        error) >= 0;
}

// Declared ahead so that wifiDevice, defined between the two anonymous namespaces, can call it.
bool readDevice(sd_bus* bus, const Deadline& deadline, const char* path, WifiDevice& device);

// At a {sv} entry's variant: reads it when it holds `type`, else skips it.
int readVariantString(sd_bus_message* m, std::string& out) {
    char type = 0;
    const char* contents = nullptr;
    // On a variant, peek gives its inner signature in `contents`; any other content is skipped
    // whole, so a key of an unexpected type is ignored rather than failing the whole parse, while
    // a failed peek passes its negative result on.
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0 || contents == nullptr || std::strcmp(contents, "s") != 0) {
        return r < 0 ? r : sd_bus_message_skip(m, "v");
    }
    const char* text = nullptr;
    // The "v","s" form enters, reads and leaves the variant in one call; `out` changes only when
    // it succeeds.
    r = sd_bus_message_read(m, "v", "s", &text);
    if (r >= 0) {
        out = text;
    }
    return r;
}

int readVariantBytes(sd_bus_message* m, std::vector<unsigned char>& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0 || contents == nullptr || std::strcmp(contents, "ay") != 0) {
        return r < 0 ? r : sd_bus_message_skip(m, "v");
    }
    if ((r = sd_bus_message_enter_container(m, 'v', "ay")) < 0) {
        return r;
    }
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) {
        return r;
    }
    const auto* first = static_cast<const unsigned char*>(bytes);
    // At most DOT11_SSID_MAX_LENGTH octets are kept: a 40-octet value keeps its first 32, and the
    // octets are copied out of the reply before it is freed.
    out.assign(first, first + std::min<size_t>(size, DOT11_SSID_MAX_LENGTH));
    return sd_bus_message_exit_container(m);
}

// Reads the named keys of one section's a{sv}; every other value is skipped.
int readSection(sd_bus_message* m, std::string_view section, std::string& id, std::string& mode,
                std::vector<unsigned char>& ssid) {
    // Entering an entry returns 0 at the array's end, so a clean loop leaves r at 0 and the array
    // is exited; any negative r returns at once, and readSettings then reports failure.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) {
            return r;
        }
        const std::string_view name = key;
        // A key counts only in its own section, so an "id" under 802-11-wireless is skipped; a key
        // repeated within the section overwrites the earlier value.
        if (section == "connection" && name == "id") {
            r = readVariantString(m, id);
        } else if (section == "802-11-wireless" && name == "ssid") {
            r = readVariantBytes(m, ssid);
        } else if (section == "802-11-wireless" && name == "mode") {
            r = readVariantString(m, mode);
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        // Each entry is left after its value is consumed, whichever branch consumed it.
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

bool readSettings(sd_bus_message* m, ConnectionFacts& facts) {
    std::string id;
    std::string mode;
    std::vector<unsigned char> ssid;
    bool security = false;
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    // A failed entry into the outer array leaves r negative, so the loop never runs and the result
    // is false; otherwise the loop runs while each section entry enters (> 0).
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* section = nullptr;
        if ((r = sd_bus_message_read(m, "s", &section)) < 0) {
            break;
        }
        const std::string_view name = section;
        if (name == "connection" || name == "802-11-wireless") {
            r = readSection(m, name, id, mode, ssid);
        } else {
            // A security section sets `security` by its name alone; like every section other than
            // the two parsed ones, its a{sv} is skipped unread.
            security = security || name == "802-11-wireless-security";
            r = sd_bus_message_skip(m, "a{sv}");
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(m);
        }
    }
    // A failure anywhere discards everything read so far; `facts` is written only below, so it
    // stays untouched when false is returned.
    if (r < 0) {
        return false;
    }
    // A missing id or ssid gives an empty name or SSID; mode "adhoc" gives independent, and any
    // other non-empty mode, such as "ap", gives dot11_BSS_type_any.
    facts.profileName = Platform::fromUtf8(id);
    facts.ssid = std::move(ssid);
    // An empty mode is NetworkManager's default, infrastructure.
    facts.bssType = mode.empty() || mode == "infrastructure" ? dot11_BSS_type_infrastructure
                    : mode == "adhoc"                        ? dot11_BSS_type_independent
                                                             : dot11_BSS_type_any;
    facts.securityEnabled = security;
    return true;
}

} // namespace

GUID interfaceGuid(const std::string& permanentAddress, const std::string& interfaceName) {
    // Only the address is upper-cased, e.g. "aa:bb:cc:00:11:22" becomes "AA:BB:CC:00:11:22", so
    // its letter case never changes the GUID; an interface name is hashed as given.
    std::string name = permanentAddress.empty() ? interfaceName : permanentAddress;
    if (!permanentAddress.empty()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    }
    // The digest runs over the namespace's 16 bytes followed by the name.
    std::string input(reinterpret_cast<const char*>(kGuidNamespace), sizeof kGuidNamespace);
    input += name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A digest failure, or one shorter than 16 bytes, yields the all-zero GUID; SHA-1 gives 20
    // bytes, and only the first 16 are used.
    if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size < 16) {
        Platform::logLine(kLogPrefix, "SHA-1 is not available; the interface GUID of " + name + " is null");
        return GUID{};
    }
    // The top nibble of byte 6 becomes 5 and the top two bits of byte 8 become 10: byte 6 0x3A
    // becomes 0x5A, byte 8 0xFF becomes 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50); // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80); // RFC 4122 variant
    GUID guid{};
    // The fields are built big-endian from the bytes, so they hold the UUID in its byte order
    // whatever the host's; Data4 takes the last eight bytes unchanged.
    guid.Data1 = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
                 uint32_t{digest[3]};
    guid.Data2 = static_cast<uint16_t>((digest[4] << 8) | digest[5]);
    guid.Data3 = static_cast<uint16_t>((digest[6] << 8) | digest[7]);
    std::memcpy(guid.Data4, digest + 8, sizeof guid.Data4);
    return guid;
}

WLAN_INTERFACE_STATE interfaceState(uint32_t deviceState) noexcept {
    if (deviceState == kStateActivated) {
        return wlan_interface_state_connected;
    }
    if (deviceState == kStateDeactivating) {
        return wlan_interface_state_disconnecting;
    }
    // Checked before the range below: 60 lies within 40..90 but reports authenticating, not
    // associating.
    if (deviceState == kStateNeedAuth) {
        return wlan_interface_state_authenticating;
    }
    if (deviceState >= kStatePrepare && deviceState <= kStateSecondaries) {
        return wlan_interface_state_associating;
    }
    // States up to 20, 0 included, are not ready; the rest, such as 30, 95, failed (120) or above
    // 110, fall through to disconnected.
    if (deviceState <= kStateUnavailable) {
        return wlan_interface_state_not_ready;
    }
    return wlan_interface_state_disconnected;
}

bool wifiDevice(sd_bus* bus, const char* path, WifiDevice& device) {
    // A single device read gets a deadline of its own.
    return readDevice(bus, Deadline::after(kNetworkManagerAnswerMs), path, device);
}

namespace {

bool readDevice(sd_bus* bus, const Deadline& deadline, const char* path, WifiDevice& device) {
    uint32_t type = 0;
    // A device that is not Wi-Fi, or gone, fails here before any further reads.
    if (!readUint(bus, deadline, path, kDeviceInterface, "DeviceType", type) || type != kDeviceTypeWifi) {
        return false;
    }
    WifiDevice read;
    read.path = path;
    std::string name;
    std::string address;
    if (!readUint(bus, deadline, path, kDeviceInterface, "State", read.state) ||
        !readText(bus, deadline, path, kDeviceInterface, "Interface", "s", name)) {
        return false;
    }
    // A device without a permanent address (or without the property) is
    // known by its interface name.
    (void)readText(bus, deadline, path, kWirelessInterface, "PermHwAddress", "s", address);
    read.guid = interfaceGuid(address, name);
    read.name = Platform::fromUtf8(name);
    // The device is filled in a local and moved out only here, so `device` is untouched on any
    // failure.
    device = std::move(read);
    return true;
}

} // namespace

DWORD wifiDevices(sd_bus* bus, std::vector<WifiDevice>& devices) {
    // One deadline covers the listing and every device read, bounding the whole enumeration rather
    // than each call.
    const Deadline deadline = Deadline::after(kNetworkManagerAnswerMs);
    Error error;
    Message reply;
    const int r = BusCalls::callMethod(bus, deadline, kNetworkManager, kManagerPath, kNetworkManager,
                                       "GetDevices", error, reply, "");
    if (r < 0) {
        // No owner is an ordinary state (NetworkManager not started yet, or
        // restarting): not logged.
        if (!sd_bus_error_has_name(&error.value, SD_BUS_ERROR_SERVICE_UNKNOWN) &&
            !sd_bus_error_has_name(&error.value, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            Platform::logLine(kLogPrefix, "NetworkManager does not list its devices: " + error.text(r));
        }
        // `devices` keeps its former contents whenever an error is returned.
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    sd_bus_message* raw = reply.get();
    std::vector<std::string> paths;
    if (sd_bus_message_enter_container(raw, 'a', "o") < 0) {
        Platform::logLine(kLogPrefix, "NetworkManager's device list is not a list of objects");
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    const char* path = nullptr;
    // Reading stops at the array's end (0) or on an error; the paths read up to there are used
    // either way.
    while (sd_bus_message_read(raw, "o", &path) > 0) {
        paths.emplace_back(path);
    }
    std::vector<WifiDevice> found;
    for (const std::string& each : paths) {
        WifiDevice device;
        // A device whose read fails, whether it is not Wi-Fi, has vanished or ran past the shared
        // deadline, is left out, and the listing still succeeds in NetworkManager's order.
        if (readDevice(bus, deadline, each.c_str(), device)) {
            found.push_back(std::move(device));
        }
    }
    devices = std::move(found);
    return ERROR_SUCCESS;
}

bool activeConnection(sd_bus* bus, const char* devicePath, ConnectionFacts& facts) {
    const Deadline deadline = Deadline::after(kNetworkManagerAnswerMs);
    std::string active;
    std::string connection;
    // The path "/" stands for no object: no active connection, or an active one without a settings
    // connection.
    if (!readText(bus, deadline, devicePath, kDeviceInterface, "ActiveConnection", "o", active) ||
        active == "/" ||
        !readText(bus, deadline, active.c_str(), kActiveInterface, "Connection", "o", connection) ||
        connection == "/") {
        return false;
    }
    Error error;
    Message reply;
    // GetSettings takes no arguments; readSettings takes its a{sa{sv}} reply apart, and no secrets
    // are asked for.
    if (BusCalls::callMethod(bus, deadline, kNetworkManager, connection.c_str(), kSettingsInterface,
                             "GetSettings", error, reply, "") < 0) {
        return false;
    }
    return readSettings(reply.get(), facts);
}

} // namespace Platform::Wlan
