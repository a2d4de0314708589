// Power capabilities and power-setting registrations.
//
// Connected standby is read from <root>/sys/power/mem_sleep each time it is
// asked for: the selected sleep state may change while a process runs. A
// registration is a handle of its own kind that keeps its recipient and
// setting.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "services/ServiceDispatcher.h"
#include "kernel/SysCalls.h"
#include "win32/Paths.h"
#include "win32/Power.h"

namespace Platform {
namespace {

constexpr std::wstring_view kLogPrefix = L"Tessaril power: ";

// A registration's handle. For a status handle of this program's running
// dispatcher it holds the announcement that makes the supervisor deliver
// the setting's changes, withdrawn when the registration ends; any other
// recipient gets a registration that nothing delivers to.
class PowerNotification : public KernelObject {
public:
    explicit PowerNotification(std::shared_ptr<void> announcement)
        : m_announcement(std::move(announcement)) {}

private:
    const std::shared_ptr<void> m_announcement;
};

std::string memSleepPath() {
    const std::string root = PlatformRootFolder();
    return (root == "/" ? std::string() : root) + "/sys/power/mem_sleep";
}

// Whether the selected sleep state is suspend-to-idle. A missing file is a
// machine without it; a file that cannot be read is logged and counts the
// same, so a service still starts.
bool suspendToIdleSelected() {
    const std::string path = memSleepPath();
    Fd fd(SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    char text[256] = {};
    ssize_t length = -1;
    if (fd) {
        length = SysCalls::retry([&] { return ::read(fd.get(), text, sizeof text - 1); });
    }
    if (length < 0) {
        if (errno != ENOENT) {
            logLine(kLogPrefix,
                    "cannot read " + path + " (" + std::strerror(errno) + "); no connected standby");
        }
        return false;
    }
    return std::string_view(text, static_cast<size_t>(length)).find("[s2idle]") != std::string_view::npos;
}

} // namespace
} // namespace Platform

NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer, ULONG inputBufferLength,
                                PVOID outputBuffer, ULONG outputBufferLength) noexcept {
    if (level != SystemPowerCapabilities) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (inputBuffer != nullptr || inputBufferLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (outputBuffer == nullptr || outputBufferLength < sizeof(SYSTEM_POWER_CAPABILITIES)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return Platform::SysCalls::guarded<NTSTATUS>(STATUS_NO_MEMORY, [&] {
        SYSTEM_POWER_CAPABILITIES capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        capabilities.AoAc = Platform::suspendToIdleSelected() ? 1 : 0;
        std::memcpy(outputBuffer, &capabilities, sizeof capabilities);
        return STATUS_SUCCESS;
    });
}

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, LPCGUID powerSettingGuid,
                                              DWORD flags) noexcept {
    if (flags == DEVICE_NOTIFY_WINDOW_HANDLE) {
        return Platform::failWith<HPOWERNOTIFY>(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    }
    if (recipient == nullptr || powerSettingGuid == nullptr || flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
        return Platform::failWith<HPOWERNOTIFY>(ERROR_INVALID_PARAMETER, nullptr);
    }
    std::shared_ptr<Platform::KernelObject> registration;
    try {
        registration = std::make_shared<Platform::PowerNotification>(
            Platform::ServiceDispatch::announcePowerSetting(recipient, *powerSettingGuid));
    } catch (const std::bad_alloc&) {
        return Platform::failWith<HPOWERNOTIFY>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return Platform::HandleTable::insert(std::move(registration));
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) noexcept {
    if (!Platform::HandleTable::lookupAs<Platform::PowerNotification>(handle)) {
        return FALSE;
    }
    return Platform::HandleTable::remove(handle) ? TRUE : FALSE;
}
