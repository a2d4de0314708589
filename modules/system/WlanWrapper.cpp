/*
 * Forwards each WLAN client operation to its API call with its arguments unchanged. Each returns
 * the API's result code, with 0 meaning success, which the Wi-Fi notifications test.
 */
#include "modules/system/WlanWrapper.h"

namespace Vek {

DWORD WlanWrapper::openHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                              PHANDLE clientHandle) {
    return WlanOpenHandle(clientVersion, reserved, negotiatedVersion, clientHandle);
}

DWORD WlanWrapper::closeHandle(HANDLE clientHandle, PVOID reserved) {
    return WlanCloseHandle(clientHandle, reserved);
}

// `callbackContext` reaches the API untouched; the notifications pass their own object there, and
// the static callback casts it back.
DWORD WlanWrapper::registerNotification(HANDLE clientHandle, DWORD notificationSource, BOOL ignoreDuplicate,
                                        WLAN_NOTIFICATION_CALLBACK callback, PVOID callbackContext,
                                        PVOID reserved, PDWORD previousSource) {
    return WlanRegisterNotification(clientHandle, notificationSource, ignoreDuplicate, callback,
                                    callbackContext, reserved, previousSource);
}

DWORD WlanWrapper::enumInterfaces(HANDLE clientHandle, PVOID reserved,
                                  PWLAN_INTERFACE_INFO_LIST* interfaceList) {
    return WlanEnumInterfaces(clientHandle, reserved, interfaceList);
}

// Memory from enumInterfaces must be released here, not with delete or free.
void WlanWrapper::freeMemory(PVOID memory) {
    WlanFreeMemory(memory);
}

} // namespace Vek
