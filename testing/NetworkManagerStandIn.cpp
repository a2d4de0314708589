#include "testing/NetworkManagerStandIn.h"

#include <systemd/sd-bus.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace Testing {
namespace {

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kMockPath = "/org/freedesktop";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
// The states a new device starts in, passed as the last argument of AddWiFiDevice and
// AddEthernetDevice.
constexpr int32_t kDisconnected = 30;
constexpr int32_t kEthernetActivated = 100;

} // namespace

std::string NetworkManagerStandIn::start() {
    const std::string failure = startBus();
    return failure.empty() ? startService() : failure;
}

std::string NetworkManagerStandIn::startBus() {
    std::string failure = m_bus.start();
    if (!failure.empty()) {
        return failure;
    }
    // Several stand-ins in one run each keep a log of their own.
    static int run = 0;
    m_callLog = m_bus.folder() + "/networkmanager-" + std::to_string(::getpid()) + "-" +
                std::to_string(++run) + ".log";
    return {};
}

std::string NetworkManagerStandIn::startService() {
    return m_bus.startTemplate("networkmanager", kNetworkManager, m_callLog);
}

// Calls a mock method that answers with one string, the new object's path. The text points into
// the reply, so it is copied into `path` before the reply is released. On any failure the call is
// reported and an empty path returned.
template <class... Args>
std::string NetworkManagerStandIn::callForPath(const char* member, const char* types, Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string path;
    const char* text = nullptr;
    if (sd_bus_call_method(m_bus.bus(), kNetworkManager, kMockPath, kMock, member, &error, &reply, types,
                           args...) >= 0 &&
        sd_bus_message_read(reply, "s", &text) >= 0) {
        path = text;
    } else {
        ADD_FAILURE() << member << ": " << (error.message != nullptr ? error.message : "bad reply");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return path;
}

std::string NetworkManagerStandIn::addWifiDevice(const char* name, const char* interfaceName,
                                                 const char* address) {
    const std::string path = callForPath("AddWiFiDevice", "ssi", name, interfaceName, kDisconnected);
    if (address != nullptr) {
        // Only reached with a non-null address; the value goes out as a string variant, as
        // setProperty sends every value.
        setProperty(path, kWireless, "PermHwAddress", address);
    }
    return path;
}

std::string NetworkManagerStandIn::addEthernetDevice(const char* name, const char* interfaceName) {
    return callForPath("AddEthernetDevice", "ssi", name, interfaceName, kEthernetActivated);
}

void NetworkManagerStandIn::setProperty(const std::string& path, const char* interface, const char* name,
                                        const char* value) {
    EXPECT_TRUE(m_bus.call(kNetworkManager, kMockPath, kMock, "SetProperty", "sssv", path.c_str(), interface,
                           name, "s", value));
}

void NetworkManagerStandIn::setConnectivity(uint32_t value) {
    EXPECT_TRUE(m_bus.call(kNetworkManager, kManagerPath, kMock, "SetConnectivity", "u", value));
}

std::string NetworkManagerStandIn::addConnection(const WifiProfile& profile) {
    sd_bus_message* m = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(m_bus.bus(), &m, kNetworkManager, kSettingsPath, kSettings,
                                             "AddConnection"),
              0);
    // `r` carries the first negative result: each later step runs only while it is non-negative,
    // so one failure skips the rest and is checked once below.
    int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    // Writes one settings section: a dict entry holding the section's name and an inner a{sv} that
    // `body` fills, then closes both containers in reverse order.
    auto section = [&](const char* name, auto&& body) {
        r = r >= 0 ? sd_bus_message_open_container(m, 'e', "sa{sv}") : r;
        r = r >= 0 ? sd_bus_message_append(m, "s", name) : r;
        r = r >= 0 ? sd_bus_message_open_container(m, 'a', "{sv}") : r;
        body();
        r = r >= 0 ? sd_bus_message_close_container(m) : r;
        r = r >= 0 ? sd_bus_message_close_container(m) : r;
    };
    auto text = [&](const char* key, const char* value) {
        r = r >= 0 ? sd_bus_message_append(m, "{sv}", key, "s", value) : r;
    };
    section("connection", [&] {
        text("id", profile.id.c_str());
        text("type", "802-11-wireless");
    });
    section("802-11-wireless", [&] {
        // The SSID is a byte array, not a string, so its entry and its "ay" variant are built by
        // hand; the explicit size keeps zero bytes in it.
        r = r >= 0 ? sd_bus_message_open_container(m, 'e', "sv") : r;
        r = r >= 0 ? sd_bus_message_append(m, "s", "ssid") : r;
        r = r >= 0 ? sd_bus_message_open_container(m, 'v', "ay") : r;
        r = r >= 0 ? sd_bus_message_append_array(m, 'y', profile.ssid.data(), profile.ssid.size()) : r;
        r = r >= 0 ? sd_bus_message_close_container(m) : r;
        r = r >= 0 ? sd_bus_message_close_container(m) : r;
        if (profile.mode != nullptr) {
            text("mode", profile.mode);
        }
    });
    // The security section exists only when psk is set, and its key is always kWifiPsk.
    if (profile.psk) {
        section("802-11-wireless-security", [&] {
            text("key-mgmt", "wpa-psk");
            text("psk", kWifiPsk);
        });
    }
    r = r >= 0 ? sd_bus_message_close_container(m) : r;
    EXPECT_GE(r, 0) << "cannot build the settings";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string path;
    const char* object = nullptr;
    // The reply's object path is copied before the reply is released, as in callForPath.
    if (sd_bus_call(m_bus.bus(), m, 0, &error, &reply) >= 0 &&
        sd_bus_message_read(reply, "o", &object) >= 0) {
        path = object;
    } else {
        ADD_FAILURE() << "AddConnection: " << (error.message != nullptr ? error.message : "bad reply");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return path;
}

void NetworkManagerStandIn::activate(const std::string& device, const std::string& connection) {
    // Each activation in the process gets a distinct name: "active1", then "active2", across every
    // instance.
    static int count = 0;
    const std::string name = "active" + std::to_string(++count);
    sd_bus_message* m = nullptr;
    // ASSERT ends this void function early, so nothing is appended to a message that was never
    // made.
    ASSERT_GE(sd_bus_message_new_method_call(m_bus.bus(), &m, kNetworkManager, kMockPath, kMock,
                                             "AddActiveConnection"),
              0);
    const bool built = sd_bus_message_append(m, "as", 1, device.c_str()) >= 0 &&
                       sd_bus_message_append(m, "sssu", connection.c_str(), "/", name.c_str(), 2u) >= 0;
    EXPECT_TRUE(built && m_bus.send(m));
    sd_bus_message_unref(m);
}

void NetworkManagerStandIn::disconnect(const std::string& device) {
    EXPECT_TRUE(m_bus.call(kNetworkManager, kMockPath, kMock, "SetDeviceDisconnected", "s", device.c_str()));
}

void NetworkManagerStandIn::announceState(const std::string& device, uint32_t now, uint32_t before,
                                          uint32_t reason) {
    sd_bus_message* m = nullptr;
    // The signal is emitted through the device's own object, so it comes from that device; its
    // three "u" variants follow StateChanged's order: new, old, reason.
    ASSERT_GE(
        sd_bus_message_new_method_call(m_bus.bus(), &m, kNetworkManager, device.c_str(), kMock, "EmitSignal"),
        0);
    const bool built = sd_bus_message_append(m, "sss", kDevice, "StateChanged", "uuu") >= 0 &&
                       sd_bus_message_append(m, "av", 3, "u", now, "u", before, "u", reason) >= 0;
    EXPECT_TRUE(built && m_bus.send(m));
    sd_bus_message_unref(m);
}

std::string NetworkManagerStandIn::callLog() const {
    // Reads the whole log; when it does not exist yet the result is empty.
    std::ifstream in(m_callLog);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace Testing
