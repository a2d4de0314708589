// WLAN notifications: a registration that includes the auto-configuration
// source runs one dispatch thread, which listens on a system-bus
// connection of its own to NetworkManager's device state changes and turns
// those of Wi-Fi devices into connection records.
//
// Records (all of the ACM source): a device entering "activated" from below
// is "connection complete" with reason 0 whatever NetworkManager gives as
// its reason; "failed" reached while activating (prepare to secondaries) is
// "connection complete" with NetworkManager's reason, never 0, as a reason
// of 0 would read as success; leaving "activated" is "disconnected" with
// NetworkManager's reason; anything else, "activated" to "activated"
// included, gives nothing. A record's facts come from the device's active
// connection, read as the device starts activating and again once it is
// activated; a disconnect carries what was read last, since the active
// connection is gone by then. The device set follows DeviceAdded and
// DeviceRemoved.
//
// The registration follows NetworkManager's name, so that one that starts
// later, or restarts, is heard: when the name gains an owner the devices are
// listed afresh, and when it loses its owner they are forgotten. The listing
// is where the records start from, as at registration: what changed while
// nobody owned the name gives no record (NetworkManager's departure says
// nothing of the links, and its arrival nothing of when they changed).
// Signal matches name NetworkManager by its well-known name, which the bus
// resolves to each new owner, so they stay in place across owners. A signal
// counts only when the name's current owner sent it: one addressed to the
// connection reaches it from any peer, whatever the matches say.
//
// Setup happens on the registering thread: connection, matches, then the
// listing of devices (when the name has an owner) and the facts of those
// already activated, so a change made after WlanRegisterNotification returns
// is a change to that listing. Only then does the thread start; it owns
// everything from there on.
//
// The thread is a watcher of the runtime (Watchers.h): it sleeps in the
// run's loop, which processes its connection, calls back one record at a time,
// outside sd-bus's processing, and checks for its end before each record.
// Ending it joins the thread, so no callback runs once the ending call
// returns; an end from the callback itself (WlanCloseHandle or a new
// registration inside it) detaches the thread instead: its run holds a
// reference to its state, sees the end when the callback returns and ends
// without touching the handle.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbus/BusCalls.h"
#include "kernel/PlatformLog.h"
#include "threads/Watchers.h"
#include "network/WlanClient.h"
#include "network/WlanNetworkManager.h"
#include "win32/Kernel.h"
#include "win32/WinError.h"

namespace Platform::Wlan {

namespace {

struct Record {
    DWORD code = 0;
    GUID guid{};
    ConnectionFacts facts;
    DWORD reason = 0;
};

struct KnownDevice {
    GUID guid{};
    uint32_t state = 0;
    ConnectionFacts facts; // of the last connection read for the device
};

bool activating(uint32_t state) {
    return state >= kStatePrepare && state <= kStateSecondaries;
}

} // namespace

struct Dispatch {
    WLAN_NOTIFICATION_CALLBACK callback = nullptr;
    void* context = nullptr;
    Watchers::Thread thread{
        {kLogPrefix, "notifications not started: ", "notifications end: out of memory", "notifications"}};
    // The thread's own from its start on.
    std::map<std::string, KnownDevice> devices; // by NetworkManager's object path
    std::vector<Record> pending;
    SystemBus::NameOwner manager; // NetworkManager's name
    // Last: closed first, before the state its matches point to goes.
    SystemBus::Bus bus;
};

namespace {

// Reads the facts of the device's active connection into `known` when it
// has one; what was known stays otherwise.
void refreshFacts(Dispatch& dispatch, const char* path, KnownDevice& known) {
    ConnectionFacts facts;
    if (activeConnection(dispatch.bus.get(), path, facts)) {
        known.facts = std::move(facts);
    }
}

int onStateChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& dispatch = *static_cast<Dispatch*>(userdata);
    const char* path = sd_bus_message_get_path(m);
    uint32_t now = 0;
    uint32_t before = 0;
    uint32_t reason = 0;
    if (path == nullptr || !dispatch.manager.sent(m) ||
        sd_bus_message_read(m, "uuu", &now, &before, &reason) < 0) {
        return 0;
    }
    const auto found = dispatch.devices.find(path);
    if (found == dispatch.devices.end()) {
        return 0; // not a Wi-Fi device
    }
    KnownDevice& known = found->second;
    known.state = now;
    if (now == kStateActivated && before < kStateActivated) {
        refreshFacts(dispatch, path, known);
        dispatch.pending.push_back(
            {wlan_notification_acm_connection_complete, known.guid, known.facts, WLAN_REASON_CODE_SUCCESS});
    } else if (now == kStateFailed && activating(before)) {
        refreshFacts(dispatch, path, known);
        dispatch.pending.push_back(
            {wlan_notification_acm_connection_complete, known.guid, known.facts, reason == 0 ? 1u : reason});
    } else if (before == kStateActivated && now != kStateActivated) {
        dispatch.pending.push_back({wlan_notification_acm_disconnected, known.guid, known.facts, reason});
    }
    if (activating(now) && !activating(before)) {
        refreshFacts(dispatch, path, known); // what a failure of this attempt reports
    }
    return 0;
}

void addDevice(Dispatch& dispatch, const char* path) {
    WifiDevice device;
    if (!wifiDevice(dispatch.bus.get(), path, device)) {
        return;
    }
    KnownDevice known;
    known.guid = device.guid;
    known.state = device.state;
    if (device.state == kStateActivated || activating(device.state)) {
        refreshFacts(dispatch, path, known);
    }
    dispatch.devices[path] = std::move(known);
}

int onDeviceAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& dispatch = *static_cast<Dispatch*>(userdata);
    const char* path = nullptr;
    if (dispatch.manager.sent(m) && sd_bus_message_read(m, "o", &path) >= 0) {
        addDevice(dispatch, path);
    }
    return 0;
}

// The devices as NetworkManager lists them now; none, and the listing's
// error, when it does not answer.
DWORD listDevices(Dispatch& dispatch) {
    dispatch.devices.clear();
    std::vector<WifiDevice> devices;
    const DWORD listed = wifiDevices(dispatch.bus.get(), devices);
    if (listed != ERROR_SUCCESS) {
        return listed;
    }
    for (const WifiDevice& device : devices) {
        addDevice(dispatch, device.path.c_str());
    }
    return ERROR_SUCCESS;
}

int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& dispatch = *static_cast<Dispatch*>(userdata);
    bool owned = false;
    if (!SystemBus::readOwnerChange(m, owned)) {
        return 0;
    }
    if (owned) {
        (void)listDevices(dispatch);
    } else {
        dispatch.devices.clear();
    }
    return 0;
}

int onDeviceRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& dispatch = *static_cast<Dispatch*>(userdata);
    const char* path = nullptr;
    if (dispatch.manager.sent(m) && sd_bus_message_read(m, "o", &path) >= 0) {
        dispatch.devices.erase(path);
    }
    return 0;
}

// Calls back each pending record; false once the registration has ended.
bool deliver(Dispatch& dispatch, Watchers::Run& run) {
    std::vector<Record> records;
    records.swap(dispatch.pending);
    for (const Record& record : records) {
        if (run.stopping()) {
            return false;
        }
        // The profile XML stays empty: its one character, the terminator,
        // lies within the structure.
        WLAN_CONNECTION_NOTIFICATION_DATA block{};
        block.wlanConnectionMode = wlan_connection_mode_profile;
        const std::wstring& name = record.facts.profileName;
        const size_t length = std::min<size_t>(name.size(), WLAN_MAX_NAME_LENGTH - 1);
        std::wmemcpy(block.strProfileName, name.data(), length);
        block.dot11Ssid.uSSIDLength = static_cast<ULONG>(record.facts.ssid.size());
        std::copy(record.facts.ssid.begin(), record.facts.ssid.end(), block.dot11Ssid.ucSSID);
        block.dot11BssType = record.facts.bssType;
        block.bSecurityEnabled = record.facts.securityEnabled ? TRUE : FALSE;
        block.wlanReasonCode = record.reason;
        block.dwFlags = 0;
        WLAN_NOTIFICATION_DATA data{};
        data.NotificationSource = WLAN_NOTIFICATION_SOURCE_ACM;
        data.NotificationCode = record.code;
        data.InterfaceGuid = record.guid;
        data.dwDataSize = sizeof block;
        data.pData = &block;
        dispatch.callback(&data, dispatch.context);
    }
    return !run.stopping();
}

// Connects the dispatch to the system bus and lists the devices: the
// matches go first, so no change between the listing and the thread is
// missed, nor an owner arriving before the question whether there is one.
// ERROR_SERVICE_NOT_ACTIVE without a bus or its matches (logged when the
// cause is known), the listing's error when NetworkManager stays but does
// not answer. `run`: the dispatch's own, once it connects again from there.
DWORD connectDispatch(Dispatch& dispatch, Watchers::Run* run) {
    dispatch.devices.clear();
    dispatch.bus = SystemBus::connect(BusCalls::Deadline::after(SystemBus::kConnectMs), run);
    if (!dispatch.bus) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    sd_bus* bus = dispatch.bus.get();
    int r = SystemBus::matchOwnerChanges(bus, kNetworkManager, &onOwnerChanged, &dispatch);
    if (r >= 0) {
        r = dispatch.manager.follow(bus, kNetworkManager);
    }
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kBusItselfMs);
    if (r >= 0) {
        r = BusCalls::matchSignal(bus, nullptr, kNetworkManager, nullptr, kDeviceInterface, "StateChanged",
                                  &onStateChanged, &dispatch, deadline);
    }
    if (r >= 0) {
        r = BusCalls::matchSignal(bus, nullptr, kNetworkManager, kManagerPath, kNetworkManager, "DeviceAdded",
                                  &onDeviceAdded, &dispatch, deadline);
    }
    if (r >= 0) {
        r = BusCalls::matchSignal(bus, nullptr, kNetworkManager, kManagerPath, kNetworkManager,
                                  "DeviceRemoved", &onDeviceRemoved, &dispatch, deadline);
    }
    if (r < 0) {
        Platform::logLine(kLogPrefix,
                          std::string("notifications not started: cannot listen to NetworkManager: ") +
                              std::strerror(-r));
        dispatch.bus.reset();
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    // Without an owner the listing waits for its arrival; so does it when
    // the owner left while it was listed.
    if (BusCalls::hasOwner(bus, kNetworkManager, BusCalls::Deadline::after(SystemBus::kBusItselfMs))) {
        const DWORD listed = listDevices(dispatch);
        if (listed != ERROR_SUCCESS &&
            BusCalls::hasOwner(bus, kNetworkManager, BusCalls::Deadline::after(SystemBus::kBusItselfMs))) {
            return listed;
        }
    }
    return ERROR_SUCCESS;
}

// The registration's thread. A system bus that closes forgets the devices;
// once it returns, the dispatch connects again and lists them afresh, as a
// NetworkManager that arrives is.
void listen(Dispatch& dispatch, Watchers::Run& run) {
    Watchers::Source source(run);
    if (!source.attach(dispatch.bus.get(), Watchers::BusKind::System)) {
        run.idle();
        return;
    }
    for (;;) {
        if (dispatch.bus && source.lost()) {
            dispatch.devices.clear();
            dispatch.bus.reset();
            source.awaitBus(Watchers::BusKind::System);
        } else if (!dispatch.bus && source.fired()) {
            if (connectDispatch(dispatch, &run) != ERROR_SUCCESS ||
                !source.attach(dispatch.bus.get(), Watchers::BusKind::System)) {
                dispatch.devices.clear();
                dispatch.bus.reset();
                source.awaitBus(Watchers::BusKind::System);
            }
        }
        if (!deliver(dispatch, run)) {
            return;
        }
        const Watchers::Wake wake = run.wait();
        if (wake == Watchers::Wake::Failed) {
            Platform::logLine(kLogPrefix,
                              std::string("notifications end: poll failed: ") + std::strerror(errno));
            return;
        }
        if (wake == Watchers::Wake::Stop) {
            return;
        }
    }
}

// A registration's dispatch, set up and running; an error code (logged
// where the cause is known) otherwise.
DWORD startDispatch(WLAN_NOTIFICATION_CALLBACK callback, void* context, std::shared_ptr<Dispatch>& out) {
    auto dispatch = std::make_shared<Dispatch>();
    dispatch->callback = callback;
    dispatch->context = context;
    const DWORD connected = connectDispatch(*dispatch, nullptr);
    if (connected != ERROR_SUCCESS) {
        return connected;
    }
    // The run holds its dispatch, so a registration ended from its own
    // callback leaves the thread what it still uses.
    const DWORD started =
        dispatch->thread.start([keep = dispatch](Watchers::Run& run) { listen(*keep, run); }, false);
    if (started != ERROR_SUCCESS) {
        return started;
    }
    out = std::move(dispatch);
    return ERROR_SUCCESS;
}

// Ends a registration's thread (see the top of this file).
void stopDispatch(std::shared_ptr<Dispatch>& dispatch) noexcept {
    if (!dispatch) {
        return;
    }
    dispatch->thread.stop();
    dispatch.reset();
}

} // namespace

DWORD WlanClient::registerNotification(DWORD source, BOOL /*ignoreDuplicate*/,
                                       WLAN_NOTIFICATION_CALLBACK callback, void* context,
                                       DWORD* previousSource) {
    // ignoreDuplicate has nothing to do: "activated" to "activated", the one
    // repeat NetworkManager sends, never becomes a record.
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return ERROR_INVALID_HANDLE;
        }
    }
    // The new registration is made before the old one ends, so a failure
    // leaves the old one as it was.
    std::shared_ptr<Dispatch> fresh;
    if ((source & WLAN_NOTIFICATION_SOURCE_ACM) != 0) {
        const DWORD started = startDispatch(callback, context, fresh);
        if (started != ERROR_SUCCESS) {
            return started;
        }
    }
    std::shared_ptr<Dispatch> ended;
    DWORD previous = WLAN_NOTIFICATION_SOURCE_NONE;
    bool closed = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        closed = m_closed;
        if (closed) {
            ended = std::move(fresh);
        } else {
            previous = m_source;
            ended = std::move(m_dispatch);
            m_dispatch = std::move(fresh);
            m_source = source;
        }
    }
    stopDispatch(ended);
    if (closed) {
        return ERROR_INVALID_HANDLE;
    }
    if (previousSource != nullptr) {
        *previousSource = previous;
    }
    return ERROR_SUCCESS;
}

void WlanClient::closing() noexcept {
    std::shared_ptr<Dispatch> ended;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_closed = true;
        m_source = WLAN_NOTIFICATION_SOURCE_NONE;
        ended = std::move(m_dispatch);
    }
    stopDispatch(ended);
}

} // namespace Platform::Wlan
