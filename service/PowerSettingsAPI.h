#pragma once
// The seam of the power calls: each operation forwards to the platform entry
// of its name, arguments and result unchanged. Stateless; any thread.
#include "win32/Power.h"

namespace Vek {

class PowerSettingsAPI {
public:
    PowerSettingsAPI() = default;
    virtual ~PowerSettingsAPI() = default;

    virtual HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, LPCGUID powerSettingGuid,
                                                          DWORD flags);
    virtual BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle);
    virtual NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer,
                                            ULONG inputBufferLength, PVOID outputBuffer,
                                            ULONG outputBufferLength);
};

} // namespace Vek
