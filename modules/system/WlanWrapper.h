#pragma once
// The calls of the WLAN client API that the Wi-Fi notifications make, one
// operation per call, forwarding to the API unchanged. Tests subclass it for
// records and failures no machine here can produce.
#include "win32/Wlan.h"

namespace Vek {

class WlanWrapper {
public:
    virtual ~WlanWrapper() = default;

    virtual DWORD openHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                             PHANDLE clientHandle);
    virtual DWORD closeHandle(HANDLE clientHandle, PVOID reserved);
    virtual DWORD registerNotification(HANDLE clientHandle, DWORD notificationSource, BOOL ignoreDuplicate,
                                       WLAN_NOTIFICATION_CALLBACK callback, PVOID callbackContext,
                                       PVOID reserved, PDWORD previousSource);
    virtual DWORD enumInterfaces(HANDLE clientHandle, PVOID reserved,
                                 PWLAN_INTERFACE_INFO_LIST* interfaceList);
    // Frees what enumInterfaces handed out; with the list it belongs beside
    // the call that made it.
    virtual void freeMemory(PVOID memory);
};

} // namespace Vek
