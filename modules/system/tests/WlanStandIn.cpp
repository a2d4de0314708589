// The WLAN client API for this test program while the platform runtime does
// not answer it yet (Network.cmake links this file only then): a machine
// without NetworkManager. The tests reach their cases through a WLAN seam of
// their own; these entries only let the default seam link.
#include "win32/Wlan.h"

namespace {
constexpr DWORD kServiceNotActive = 1062;
}

DWORD WlanOpenHandle(DWORD, PVOID, PDWORD, PHANDLE) noexcept {
    return kServiceNotActive;
}

DWORD WlanCloseHandle(HANDLE, PVOID) noexcept {
    return 6;
}

DWORD WlanRegisterNotification(HANDLE, DWORD, BOOL, WLAN_NOTIFICATION_CALLBACK, PVOID, PVOID,
                               PDWORD) noexcept {
    return 6;
}

DWORD WlanEnumInterfaces(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST*) noexcept {
    return 6;
}

void WlanFreeMemory(PVOID) noexcept {}
