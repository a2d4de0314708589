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
// Setup happens on the registering thread: connection, matches, then the
// listing of devices and the facts of those already activated, so a change
// made after WlanRegisterNotification returns is a change to that listing.
// Only then does the thread start; it owns everything from there on.
//
// Idle: the thread sleeps in poll() on its connection and an eventfd. It
// calls back one record at a time, outside sd-bus's processing, and checks
// its stop flag before each record. Stopping sets the flag, wakes the
// thread and joins it, so no callback runs once the stopping call returns;
// a stop from the callback itself (WlanCloseHandle or a new registration
// inside it) cannot join its own thread and detaches it instead: the thread
// holds a reference to its state, sees the flag when the callback returns
// and ends without touching the handle.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Fd.h"
#include "PlatformLog.h"
#include "SysCalls.h"
#include "WlanClient.h"
#include "WlanNetworkManager.h"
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
    Platform::Fd wake;
    std::atomic<bool> stop{false};
    pthread_t thread{};
    // The thread's own from its start on.
    std::map<std::string, KnownDevice> devices; // by NetworkManager's object path
    std::vector<Record> pending;
    // Last: closed first, before the state its matches point to goes.
    SystemBus::Bus bus;

    void requestStop() noexcept {
        stop.store(true, std::memory_order_release);
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
};

namespace {

thread_local const Dispatch* t_dispatch = nullptr; // the dispatch whose thread this is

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
    if (path == nullptr || sd_bus_message_read(m, "uuu", &now, &before, &reason) < 0) {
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
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) >= 0) {
        addDevice(*static_cast<Dispatch*>(userdata), path);
    }
    return 0;
}

int onDeviceRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) >= 0) {
        static_cast<Dispatch*>(userdata)->devices.erase(path);
    }
    return 0;
}

// Calls back each pending record; false once the registration has ended.
bool deliver(Dispatch& dispatch) {
    std::vector<Record> records;
    records.swap(dispatch.pending);
    for (const Record& record : records) {
        if (dispatch.stop.load(std::memory_order_acquire)) {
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
    return !dispatch.stop.load(std::memory_order_acquire);
}

void listen(Dispatch& dispatch) {
    sd_bus* bus = dispatch.bus.get();
    for (;;) {
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            Platform::logLine(kLogPrefix,
                              std::string("notifications end: the system bus connection failed: ") +
                                  std::strerror(-r));
            return;
        }
        if (!deliver(dispatch)) {
            return;
        }
        const SystemBus::Wake wake = SystemBus::waitForWork(bus, dispatch.wake.get());
        if (wake == SystemBus::Wake::Failed) {
            Platform::logLine(kLogPrefix,
                              std::string("notifications end: poll failed: ") + std::strerror(errno));
            return;
        }
        if (wake == SystemBus::Wake::Stop) {
            uint64_t count = 0;
            (void)!::read(dispatch.wake.get(), &count, sizeof count);
            if (dispatch.stop.load(std::memory_order_acquire)) {
                return;
            }
        }
    }
}

void* dispatchMain(void* raw) noexcept {
    const std::unique_ptr<std::shared_ptr<Dispatch>> keep(static_cast<std::shared_ptr<Dispatch>*>(raw));
    t_dispatch = keep->get();
    try {
        listen(**keep);
    } catch (const std::bad_alloc&) {
        Platform::logLine(kLogPrefix, "notifications end: out of memory");
    }
    t_dispatch = nullptr;
    return nullptr;
}

// A registration's dispatch, set up and running; an error code (logged
// where the cause is known) otherwise.
DWORD startDispatch(WLAN_NOTIFICATION_CALLBACK callback, void* context, std::shared_ptr<Dispatch>& out) {
    auto dispatch = std::make_shared<Dispatch>();
    dispatch->callback = callback;
    dispatch->context = context;
    dispatch->bus = SystemBus::connectIfOwned(kNetworkManager);
    if (!dispatch->bus) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    dispatch->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!dispatch->wake) {
        const int err = errno;
        Platform::logLine(kLogPrefix,
                          std::string("notifications not started: eventfd failed: ") + std::strerror(err));
        return PlatformErrnoToWin32(err);
    }
    sd_bus* bus = dispatch->bus.get();
    // The matches go first, so no change between the listing and the thread is missed.
    int r = sd_bus_match_signal(bus, nullptr, kNetworkManager, nullptr, kDeviceInterface, "StateChanged",
                                &onStateChanged, dispatch.get());
    if (r >= 0) {
        r = sd_bus_match_signal(bus, nullptr, kNetworkManager, kManagerPath, kNetworkManager, "DeviceAdded",
                                &onDeviceAdded, dispatch.get());
    }
    if (r >= 0) {
        r = sd_bus_match_signal(bus, nullptr, kNetworkManager, kManagerPath, kNetworkManager, "DeviceRemoved",
                                &onDeviceRemoved, dispatch.get());
    }
    if (r < 0) {
        Platform::logLine(kLogPrefix,
                          std::string("notifications not started: cannot listen to NetworkManager: ") +
                              std::strerror(-r));
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    std::vector<WifiDevice> devices;
    const DWORD listed = wifiDevices(bus, devices);
    if (listed != ERROR_SUCCESS) {
        return listed;
    }
    for (const WifiDevice& device : devices) {
        addDevice(*dispatch, device.path.c_str());
    }
    auto* keep = new std::shared_ptr<Dispatch>(dispatch);
    const int created = SysCalls::startThread(dispatch->thread, &dispatchMain, keep);
    if (created != 0) {
        delete keep;
        Platform::logLine(kLogPrefix, std::string("notifications not started: ") + std::strerror(created));
        return PlatformErrnoToWin32(created);
    }
    out = std::move(dispatch);
    return ERROR_SUCCESS;
}

// Ends a registration's thread (see the top of this file).
void stopDispatch(std::shared_ptr<Dispatch>& dispatch) noexcept {
    if (!dispatch) {
        return;
    }
    dispatch->requestStop();
    if (t_dispatch == dispatch.get()) {
        ::pthread_detach(::pthread_self());
    } else {
        ::pthread_join(dispatch->thread, nullptr);
    }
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
