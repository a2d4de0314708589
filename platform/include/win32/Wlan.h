#pragma once
// The WLAN client API ("wlanapi.dll"), over NetworkManager on the system bus.
// A client handle holds one connection to that bus; without NetworkManager
// (no system bus, or its name has no owner) WlanOpenHandle fails with
// ERROR_SERVICE_NOT_ACTIVE (1062). Interfaces are NetworkManager's Wi-Fi
// devices in its own order, connected while the device's state is
// "activated"; an interface's GUID is a name-based UUID (version 5) of its
// permanent hardware address under the platform's own namespace, so it is the
// same in every process and across restarts. docs/wlan.md gives the rules.
//
// Notifications come from the auto-configuration source only, as
// WLAN_CONNECTION_NOTIFICATION_DATA records: "connection complete" (reason 0)
// when a device becomes activated, with a non-zero reason when its activation
// failed, "disconnected" when it leaves the activated state. Profile names,
// SSID, BSS type and the security flag come from the active connection's
// settings; the profile XML is always empty and no secret is ever read. The
// callback runs on a thread of the client handle's own, one record at a time,
// and never after WlanCloseHandle (or a registration of source NONE) has
// returned; closing from inside the callback does not wait for itself.
#include "win32/WinTypes.h"

#define WLAN_API_VERSION_2_0 0x00000002u

#define WLAN_NOTIFICATION_SOURCE_NONE 0x00000000u
#define WLAN_NOTIFICATION_SOURCE_ONEX 0x00000004u
#define WLAN_NOTIFICATION_SOURCE_ACM 0x00000008u
#define WLAN_NOTIFICATION_SOURCE_MSM 0x00000010u
#define WLAN_NOTIFICATION_SOURCE_SECURITY 0x00000020u
#define WLAN_NOTIFICATION_SOURCE_IHV 0x00000040u
#define WLAN_NOTIFICATION_SOURCE_HNWK 0x00000080u
#define WLAN_NOTIFICATION_SOURCE_ALL 0x0000FFFFu

enum WLAN_NOTIFICATION_ACM : DWORD {
    wlan_notification_acm_connection_start = 9,
    wlan_notification_acm_connection_complete = 10,
    wlan_notification_acm_connection_attempt_fail = 11,
    wlan_notification_acm_disconnecting = 20,
    wlan_notification_acm_disconnected = 21,
};

enum WLAN_NOTIFICATION_MSM : DWORD {
    wlan_notification_msm_associating = 1,
    wlan_notification_msm_associated = 2,
    wlan_notification_msm_authenticating = 3,
    wlan_notification_msm_connected = 4,
    wlan_notification_msm_roaming_start = 5,
    wlan_notification_msm_roaming_end = 6,
    wlan_notification_msm_radio_state_change = 7,
    wlan_notification_msm_signal_quality_change = 8,
    wlan_notification_msm_disassociating = 9,
    wlan_notification_msm_disconnected = 10,
};

enum WLAN_INTERFACE_STATE : int {
    wlan_interface_state_not_ready = 0,
    wlan_interface_state_connected = 1,
    wlan_interface_state_ad_hoc_network_formed = 2,
    wlan_interface_state_disconnecting = 3,
    wlan_interface_state_disconnected = 4,
    wlan_interface_state_associating = 5,
    wlan_interface_state_discovering = 6,
    wlan_interface_state_authenticating = 7,
};

enum WLAN_CONNECTION_MODE : int {
    wlan_connection_mode_profile = 0,
    wlan_connection_mode_temporary_profile = 1,
    wlan_connection_mode_discovery_secure = 2,
    wlan_connection_mode_discovery_unsecure = 3,
    wlan_connection_mode_auto = 4,
    wlan_connection_mode_invalid = 5,
};

enum DOT11_BSS_TYPE : int {
    dot11_BSS_type_infrastructure = 1,
    dot11_BSS_type_independent = 2,
    dot11_BSS_type_any = 3,
};

typedef DWORD WLAN_REASON_CODE;
#define WLAN_REASON_CODE_SUCCESS 0u
#define WLAN_MAX_NAME_LENGTH 256
#define DOT11_SSID_MAX_LENGTH 32

typedef struct _DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
} DOT11_SSID, *PDOT11_SSID;

typedef struct _WLAN_NOTIFICATION_DATA {
    DWORD NotificationSource;
    DWORD NotificationCode;
    GUID InterfaceGuid;
    DWORD dwDataSize;
    PVOID pData;
} WLAN_NOTIFICATION_DATA, *PWLAN_NOTIFICATION_DATA;

// The data block of connection records. strProfileXml runs on past the
// structure, to its terminating zero, within dwDataSize.
typedef struct _WLAN_CONNECTION_NOTIFICATION_DATA {
    WLAN_CONNECTION_MODE wlanConnectionMode;
    WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
    DOT11_SSID dot11Ssid;
    DOT11_BSS_TYPE dot11BssType;
    BOOL bSecurityEnabled;
    WLAN_REASON_CODE wlanReasonCode;
    DWORD dwFlags;
    WCHAR strProfileXml[1];
} WLAN_CONNECTION_NOTIFICATION_DATA, *PWLAN_CONNECTION_NOTIFICATION_DATA;

typedef struct _WLAN_INTERFACE_INFO {
    GUID InterfaceGuid;
    WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
    WLAN_INTERFACE_STATE isState;
} WLAN_INTERFACE_INFO, *PWLAN_INTERFACE_INFO;

typedef struct _WLAN_INTERFACE_INFO_LIST {
    DWORD dwNumberOfItems;
    DWORD dwIndex;
    WLAN_INTERFACE_INFO InterfaceInfo[1];
} WLAN_INTERFACE_INFO_LIST, *PWLAN_INTERFACE_INFO_LIST;

typedef void(WINAPI* WLAN_NOTIFICATION_CALLBACK)(PWLAN_NOTIFICATION_DATA data, PVOID context);

// Results are Win32 codes: 0, 87 for a bad argument (null out pointers, a
// version other than 1 or 2, a reserved pointer that is not null), 6 for a
// handle that is not an open client handle, 1062 without NetworkManager, 8
// when out of memory.
TESSARIL_PLATFORM_API DWORD WlanOpenHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                                           PHANDLE clientHandle) noexcept;
TESSARIL_PLATFORM_API DWORD WlanCloseHandle(HANDLE clientHandle, PVOID reserved) noexcept;
// One registration per handle; a new one replaces it, source NONE ends it.
// previousSource may be null.
TESSARIL_PLATFORM_API DWORD WlanRegisterNotification(HANDLE clientHandle, DWORD notificationSource,
                                                     BOOL ignoreDuplicate,
                                                     WLAN_NOTIFICATION_CALLBACK callback,
                                                     PVOID callbackContext, PVOID reserved,
                                                     PDWORD previousSource) noexcept;
// The list is one block, freed with WlanFreeMemory.
TESSARIL_PLATFORM_API DWORD WlanEnumInterfaces(HANDLE clientHandle, PVOID reserved,
                                               PWLAN_INTERFACE_INFO_LIST* interfaceList) noexcept;
TESSARIL_PLATFORM_API void WlanFreeMemory(PVOID memory) noexcept;
