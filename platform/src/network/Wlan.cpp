// The WLAN client API's handles and interface list (notifications are in
// WlanNotify.cpp). A handle is an object of the platform's handle table that
// owns one system-bus connection; the API's calls on a handle take turns on
// it, since an sd-bus connection serves one thread at a time.
//
// A handle opens whenever the system bus is there, whether NetworkManager
// runs or not: at boot a service may well start before it, and NetworkManager
// may restart at any time. The handle follows its name: while it has no
// owner, listing the interfaces fails with 1062 (the service is not active),
// and a registration's notifications begin when it gains one. Without a
// system bus, the open itself fails with 1062.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "dbus/BusCalls.h"
#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "network/WlanClient.h"
#include "network/WlanNetworkManager.h"
#include "win32/WinError.h"
#include "win32/Wlan.h"

namespace {

using Platform::Wlan::WlanClient;

// The API returns its codes and sets the last error to them as well.
DWORD finish(DWORD code) noexcept {
    SetLastError(code);
    return code;
}

template <class F> DWORD run(F&& body) noexcept {
    return Platform::SysCalls::guarded(DWORD{ERROR_NOT_ENOUGH_MEMORY}, [&] { return finish(body()); });
}

DWORD enumerate(WlanClient& client, PWLAN_INTERFACE_INFO_LIST* interfaceList) {
    std::vector<Platform::Wlan::WifiDevice> devices;
    {
        const std::lock_guard<std::mutex> lock(client.busMutex());
        const DWORD listed = Platform::Wlan::wifiDevices(client.bus(), devices);
        if (listed != ERROR_SUCCESS) {
            return listed;
        }
    }
    // One block, with room for one entry even when the list is empty.
    const size_t count = devices.size();
    const size_t bytes = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                         (count == 0 ? 1 : count) * sizeof(WLAN_INTERFACE_INFO);
    auto* list = static_cast<PWLAN_INTERFACE_INFO_LIST>(std::calloc(1, bytes));
    if (list == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    list->dwNumberOfItems = static_cast<DWORD>(count);
    list->dwIndex = 0;
    for (size_t i = 0; i < count; ++i) {
        WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
        info.InterfaceGuid = devices[i].guid;
        const size_t length = std::min<size_t>(devices[i].name.size(), WLAN_MAX_NAME_LENGTH - 1);
        std::wmemcpy(info.strInterfaceDescription, devices[i].name.data(), length);
        info.strInterfaceDescription[length] = L'\0';
        info.isState = Platform::Wlan::interfaceState(devices[i].state);
    }
    *interfaceList = list;
    return ERROR_SUCCESS;
}

} // namespace

namespace Platform::Wlan {

WlanClient::~WlanClient() {
    closing();
}

} // namespace Platform::Wlan

DWORD WlanOpenHandle(DWORD clientVersion, PVOID reserved, PDWORD negotiatedVersion,
                     PHANDLE clientHandle) noexcept {
    return run([&]() -> DWORD {
        if ((clientVersion != 1 && clientVersion != WLAN_API_VERSION_2_0) || reserved != nullptr ||
            negotiatedVersion == nullptr || clientHandle == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        Platform::SystemBus::Bus bus = Platform::SystemBus::connect(
            Platform::BusCalls::Deadline::after(Platform::SystemBus::kConnectMs));
        if (!bus) {
            return ERROR_SERVICE_NOT_ACTIVE; // no system bus: an ordinary state, not logged
        }
        const HANDLE handle = Platform::HandleTable::insert(std::make_shared<WlanClient>(std::move(bus)));
        if (handle == nullptr) {
            return GetLastError();
        }
        *negotiatedVersion = WLAN_API_VERSION_2_0;
        *clientHandle = handle;
        return ERROR_SUCCESS;
    });
}

DWORD WlanCloseHandle(HANDLE clientHandle, PVOID reserved) noexcept {
    return run([&]() -> DWORD {
        if (reserved != nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        // Look first, so that closing another kind of handle here leaves it open.
        if (!Platform::HandleTable::lookupAs<WlanClient>(clientHandle)) {
            return ERROR_INVALID_HANDLE;
        }
        std::shared_ptr<Platform::KernelObject> removed = Platform::HandleTable::remove(clientHandle);
        if (!removed) {
            return ERROR_INVALID_HANDLE;
        }
        removed->closing();
        return ERROR_SUCCESS;
    });
}

DWORD WlanRegisterNotification(HANDLE clientHandle, DWORD notificationSource, BOOL ignoreDuplicate,
                               WLAN_NOTIFICATION_CALLBACK callback, PVOID callbackContext, PVOID reserved,
                               PDWORD previousSource) noexcept {
    return run([&]() -> DWORD {
        if (reserved != nullptr || (notificationSource & ~WLAN_NOTIFICATION_SOURCE_ALL) != 0 ||
            (notificationSource != WLAN_NOTIFICATION_SOURCE_NONE && callback == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        const auto client = Platform::HandleTable::lookupAs<WlanClient>(clientHandle);
        if (!client) {
            return ERROR_INVALID_HANDLE;
        }
        return client->registerNotification(notificationSource, ignoreDuplicate, callback, callbackContext,
                                            previousSource);
    });
}

DWORD WlanEnumInterfaces(HANDLE clientHandle, PVOID reserved,
                         PWLAN_INTERFACE_INFO_LIST* interfaceList) noexcept {
    return run([&]() -> DWORD {
        if (reserved != nullptr || interfaceList == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        const auto client = Platform::HandleTable::lookupAs<WlanClient>(clientHandle);
        if (!client) {
            return ERROR_INVALID_HANDLE;
        }
        return enumerate(*client, interfaceList);
    });
}

void WlanFreeMemory(PVOID memory) noexcept {
    std::free(memory);
}
