/*
 * Forwards each power call to the platform function of the same name, with arguments and result
 * unchanged; the members are virtual, so a derived class can replace any of them.
 */
#include "service/PowerSettingsAPI.h"

namespace Vek {

// The leading :: picks the platform function rather than this member of the same name, which would
// otherwise call itself.
HPOWERNOTIFY PowerSettingsAPI::RegisterPowerSettingNotification(HANDLE recipient, LPCGUID powerSettingGuid,
                                                                DWORD flags) {
    return ::RegisterPowerSettingNotification(recipient, powerSettingGuid, flags);
}

BOOL PowerSettingsAPI::UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
    return ::UnregisterPowerSettingNotification(handle);
}

NTSTATUS PowerSettingsAPI::CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer,
                                                  ULONG inputBufferLength, PVOID outputBuffer,
                                                  ULONG outputBufferLength) {
    return ::CallNtPowerInformation(level, inputBuffer, inputBufferLength, outputBuffer, outputBufferLength);
}

} // namespace Vek
