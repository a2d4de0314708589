#pragma once
// Answers the Wi-Fi status query and publishes "Gorsey.WiFiStatus.Connected"
// and "Gorsey.WiFiStatus.Disconnected" through a bus client of its own when
// the WLAN API reports a connection made or lost. Notifications arrive on a
// thread of the WLAN API; none arrives once Uninitialize has closed the
// handle or the object is gone. Queries come from bus threads.
#include <memory>
#include <mutex>
#include <string>

#include "busclient/StanlowClient.h"
#include "ipc/JSONFormatter.h"
#include "modules/system/WlanWrapper.h"
#include "win32/Wlan.h"

namespace Vek {

class WLanNotifications {
public:
    // A null seam is replaced by the default one; a null bus client by a new
    // client bound to the bus library (none when that fails: nothing is
    // published then).
    explicit WLanNotifications(std::shared_ptr<WlanWrapper> wlan = nullptr,
                               std::shared_ptr<Brevant::StanlowClient> busClient = nullptr);
    // Ends the notifications and closes a handle still open.
    virtual ~WLanNotifications();
    WLanNotifications(const WLanNotifications&) = delete;
    WLanNotifications& operator=(const WLanNotifications&) = delete;

    // True with the interface's GUID text in `interfaceGuid` when a Wi-Fi
    // interface is connected (the first one listed); false leaves it as it was.
    virtual bool GetWifiConnectionStatus(std::wstring& interfaceGuid);
    // False only for null data.
    virtual bool OnWlanCallback(PWLAN_NOTIFICATION_DATA data);
    virtual void OnConnect(const GUID& interfaceGuid, PWLAN_CONNECTION_NOTIFICATION_DATA data);
    virtual void OnDisconnect(const GUID& interfaceGuid, PWLAN_CONNECTION_NOTIFICATION_DATA data);
    // The eight members of the connection message body, in their order.
    virtual void toJSON(const GUID& interfaceGuid, PWLAN_CONNECTION_NOTIFICATION_DATA data,
                        Brevant::JSONFormatter& document);

    // Opens the client handle and registers for notifications; 0 or the WLAN
    // API's error (logged).
    DWORD Initialize();
    // Closes the handle; 0, or the WLAN API's error (logged; the handle is kept).
    DWORD Uninitialize();
    static void WINAPI WlanNotificationCallback(PWLAN_NOTIFICATION_DATA data, PVOID context);

private:
    void publish(const wchar_t* messageName, const GUID& interfaceGuid,
                 PWLAN_CONNECTION_NOTIFICATION_DATA data);

    std::mutex m_handleMutex;
    HANDLE m_clientHandle = nullptr;
    DWORD m_version = 0;
    std::shared_ptr<WlanWrapper> m_wlan;
    std::shared_ptr<Brevant::StanlowClient> m_busClient;
};

} // namespace Vek
