/*
 * Turns WLAN API notifications into bus messages and answers which Wi-Fi interface is connected.
 * Initialize opens the client handle and registers the static callback, with this object as its
 * context. The callback checks each record and sends connects and disconnects from the connection
 * sources to OnConnect or OnDisconnect, which build the JSON body and publish it. The client
 * handle is the shared state, guarded by m_handleMutex in each member that reads or writes it.
 */
#include "modules/system/WLanNotifications.h"

// Closing the client handle (or registering for no source) is what ends the
// WLAN API's calls into this object: the API makes none once either call has
// returned. The destructor does both, so a callback never reaches a freed
// object even when the close fails.
//
// The connection record comes from outside this process. Its SSID is read
// within its 32 octets and its length, and a record too short to hold the
// fixed fields counts as none. The profile XML a WLAN service may carry can
// hold key material: the body never takes it.

#include <algorithm>
#include <cstddef>
#include <utility>

#include "diagnostics/Logging.h"
#include "ipc/Message.h"
#include "win32/Com.h"

namespace Vek {

namespace {

constexpr const wchar_t* kLogSource = L"WLanNotifications";
constexpr const wchar_t* kPublisher = L"Gorsey";
// What the body's "ssid" may hold: a buffer of 32 characters and its zero.
constexpr size_t kSsidCharacters = 31;
// A record shorter than this offset lacks some of the fixed fields that are read ahead of the
// profile XML.
constexpr size_t kFixedFields = offsetof(WLAN_CONNECTION_NOTIFICATION_DATA, strProfileXml);

// 40 characters hold the 38-character braced GUID text and its terminating zero.
std::wstring guidText(const GUID& guid) {
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Reading stops at the first of three limits: the declared length clamped to 32 octets, the first
// zero octet, or 31 characters. Each octet becomes one character unchanged, so multi-byte names
// are not decoded. Example: a declared length of 40 is clamped to 32 and then cut to 31
// characters.
std::wstring ssidText(const DOT11_SSID& ssid) {
    const size_t length = std::min<size_t>(ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);
    std::wstring text;
    for (size_t i = 0; i < length && ssid.ucSSID[i] != 0 && text.size() < kSsidCharacters; ++i) {
        text.push_back(static_cast<wchar_t>(ssid.ucSSID[i]));
    }
    return text;
}

// Takes the characters up to the first zero within `capacity`, or all `capacity` characters when
// no zero is found.
std::wstring boundedText(const WCHAR* text, size_t capacity) {
    const WCHAR* end = std::find(text, text + capacity, L'\0');
    return std::wstring(text, end);
}

// ACM and MSM use different codes, so each code is tested only together with its own source.
bool isConnect(DWORD source, DWORD code) {
    return (source == WLAN_NOTIFICATION_SOURCE_ACM && code == wlan_notification_acm_connection_complete) ||
           (source == WLAN_NOTIFICATION_SOURCE_MSM && code == wlan_notification_msm_connected);
}

bool isDisconnect(DWORD source, DWORD code) {
    return (source == WLAN_NOTIFICATION_SOURCE_ACM && code == wlan_notification_acm_disconnected) ||
           (source == WLAN_NOTIFICATION_SOURCE_MSM && code == wlan_notification_msm_disconnected);
}

} // namespace

// The shared pointer owns whatever getInstance returns; a null result leaves m_busClient empty,
// and publish then sends nothing.
WLanNotifications::WLanNotifications(std::shared_ptr<WlanWrapper> wlan,
                                     std::shared_ptr<Brevant::StanlowClient> busClient)
    : m_wlan(wlan ? std::move(wlan) : std::make_shared<WlanWrapper>()),
      m_busClient(busClient
                      ? std::move(busClient)
                      : std::shared_ptr<Brevant::StanlowClient>(Brevant::StanlowClient::getInstance())) {}

WLanNotifications::~WLanNotifications() {
    {
        // The inner scope releases the lock before Uninitialize, which locks the same std::mutex
        // again; still holding it there would deadlock.
        std::lock_guard lock(m_handleMutex);
        if (m_clientHandle == nullptr) {
            return;
        }
        m_wlan->registerNotification(m_clientHandle, WLAN_NOTIFICATION_SOURCE_NONE, TRUE, nullptr, nullptr,
                                     nullptr, nullptr);
    }
    Uninitialize();
}

DWORD WLanNotifications::Initialize() {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"WLanNotifications::Initialize() Called");
    std::lock_guard lock(m_handleMutex);
    DWORD version = 0;
    HANDLE handle = nullptr;
    DWORD result = m_wlan->openHandle(WLAN_API_VERSION_2_0, nullptr, &version, &handle);
    // On failure nothing is stored and the error is returned.
    if (result != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"WlanOpenHandle failed. Error: %d", result);
        return result;
    }
    // Stored before registering, so when registration fails the open handle is still closed later
    // by Uninitialize or the destructor.
    m_clientHandle = handle;
    m_version = version;
    // `this` is the context handed back to WlanNotificationCallback, so the object must outlive
    // the registration.
    result =
        m_wlan->registerNotification(m_clientHandle, WLAN_NOTIFICATION_SOURCE_ALL, TRUE,
                                     &WLanNotifications::WlanNotificationCallback, this, nullptr, nullptr);
    if (result != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Error calling WlanRegisterNotification. Error: %d", result);
        return result;
    }
    return 0;
}

DWORD WLanNotifications::Uninitialize() {
    std::lock_guard lock(m_handleMutex);
    // Closing when there is no handle counts as success, so repeated calls return 0.
    if (m_clientHandle == nullptr) {
        return 0;
    }
    const DWORD result = m_wlan->closeHandle(m_clientHandle, nullptr);
    if (result != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Error calling WlanCloseHandle. Error: %d",
                            result);
        return result;
    }
    // Cleared only after a successful close; on failure the handle and version stay for a retry.
    m_clientHandle = nullptr;
    m_version = 0;
    return 0;
}

void WINAPI WLanNotifications::WlanNotificationCallback(PWLAN_NOTIFICATION_DATA data, PVOID context) {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                        L"WLanNotifications::WlanNotificationCallback() Called");
    if (context == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"WLanNotifications::WlanNotificationCallback() pContextData Data is null.");
        return;
    }
    // The context is the object registered in Initialize; the return value is not used here.
    static_cast<WLanNotifications*>(context)->OnWlanCallback(data);
}

bool WLanNotifications::OnWlanCallback(PWLAN_NOTIFICATION_DATA data) {
    if (data == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"WLanNotifications::OnWlanCallback() wLanNotification Data is null.");
        return false;
    }
    // A missing or too short record is logged and still reported as handled, since only null data
    // returns false.
    if (data->pData == nullptr || data->dwDataSize < kFixedFields) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Pemberfold: pConnectionData Data is null.");
        return true;
    }
    const DWORD source = data->NotificationSource;
    // Only ACM and MSM notifications go on to be read as a connection record.
    if (source != WLAN_NOTIFICATION_SOURCE_ACM && source != WLAN_NOTIFICATION_SOURCE_MSM) {
        return true;
    }
    auto* connection = static_cast<PWLAN_CONNECTION_NOTIFICATION_DATA>(data->pData);
    if (isConnect(source, data->NotificationCode)) {
        // A connect is published only with a success reason code; a disconnect below is published
        // whatever its reason.
        if (connection->wlanReasonCode == WLAN_REASON_CODE_SUCCESS) {
            OnConnect(data->InterfaceGuid, connection);
        }
    } else if (isDisconnect(source, data->NotificationCode)) {
        OnDisconnect(data->InterfaceGuid, connection);
    }
    return true;
}

void WLanNotifications::OnConnect(const GUID& interfaceGuid, PWLAN_CONNECTION_NOTIFICATION_DATA data) {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"WLanNotifications::OnConnect() Called");
    if (data != nullptr) {
        publish(L"Gorsey.WiFiStatus.Connected", interfaceGuid, data);
    }
}

void WLanNotifications::OnDisconnect(const GUID& interfaceGuid, PWLAN_CONNECTION_NOTIFICATION_DATA data) {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"WLanNotifications::OnDisconnect() Called");
    if (data != nullptr) {
        publish(L"Gorsey.WiFiStatus.Disconnected", interfaceGuid, data);
    }
}

void WLanNotifications::publish(const wchar_t* messageName, const GUID& interfaceGuid,
                                PWLAN_CONNECTION_NOTIFICATION_DATA data) {
    Brevant::JSONFormatter document;
    toJSON(interfaceGuid, data, document);
    auto message = Brevant::Message::create(messageName, kPublisher, document.toString());
    // When the message or the bus client is null, the event is dropped without logging.
    if (message != nullptr && m_busClient != nullptr) {
        m_busClient->publish(message);
    }
}

void WLanNotifications::toJSON(const GUID& interfaceGuid, PWLAN_CONNECTION_NOTIFICATION_DATA data,
                               Brevant::JSONFormatter& document) {
    document.setInt(L"wlanConnectionMode", static_cast<int32_t>(data->wlanConnectionMode));
    document.setString(L"profileName", boundedText(data->strProfileName, WLAN_MAX_NAME_LENGTH));
    document.setString(L"ssid", ssidText(data->dot11Ssid));
    document.setInt(L"bssType", static_cast<int32_t>(data->dot11BssType));
    document.setBool(L"securityEnabled", data->bSecurityEnabled != 0);
    document.setInt(L"flags", static_cast<int32_t>(data->dwFlags));
    document.setString(L"profileXML", L"");
    document.setString(L"InterfaceGUID", guidText(interfaceGuid));
}

bool WLanNotifications::GetWifiConnectionStatus(std::wstring& interfaceGuid) {
    HANDLE handle = nullptr;
    {
        std::lock_guard lock(m_handleMutex);
        // The handle is copied under the lock and the enumeration runs without it, so a slow WLAN
        // call does not block Initialize or Uninitialize.
        handle = m_clientHandle;
    }
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    // Before Initialize the handle is null; it is passed to the API as is, and the resulting error
    // is logged.
    const DWORD result = m_wlan->enumInterfaces(handle, nullptr, &list);
    bool connected = false;
    if (result != 0) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"WLanNotifications::GetWifiConnectionStatus() - WlanEnumInterfaces failed Error - %d ", result);
    } else if (list != nullptr) {
        for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
            // The first connected interface in list order wins, and later ones are not examined.
            if (list->InterfaceInfo[i].isState == wlan_interface_state_connected) {
                interfaceGuid = guidText(list->InterfaceInfo[i].InterfaceGuid);
                connected = true;
                break;
            }
        }
    }
    // The list is freed on every path where the API handed one out, including a failed result.
    if (list != nullptr) {
        m_wlan->freeMemory(list);
    }
    return connected;
}

} // namespace Vek
