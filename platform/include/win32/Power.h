#pragma once
// Power: the system's power capabilities and registrations of a service for
// power-setting changes. Connected standby ("AoAc", the always-on,
// always-connected low-power idle) is what Linux calls suspend-to-idle: it is
// reported supported when <root>/sys/power/mem_sleep selects "[s2idle]". A
// machine without that file (a container) is a machine without connected
// standby, never a failure. The supervisor of a service delivers the
// registered settings' changes to its control handler as power events.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

typedef const GUID* LPCGUID;
typedef HANDLE HPOWERNOTIFY;
typedef HPOWERNOTIFY* PHPOWERNOTIFY;

typedef enum _POWER_INFORMATION_LEVEL {
    SystemPowerCapabilities = 4,
} POWER_INFORMATION_LEVEL;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
} SYSTEM_POWER_STATE;

typedef struct _BATTERY_REPORTING_SCALE {
    DWORD Granularity;
    DWORD Capacity;
} BATTERY_REPORTING_SCALE;

// 76 bytes; only AoAc is ever set here, every other member stays zero.
typedef struct _SYSTEM_POWER_CAPABILITIES {
    BOOLEAN PowerButtonPresent;
    BOOLEAN SleepButtonPresent;
    BOOLEAN LidPresent;
    BOOLEAN SystemS1;
    BOOLEAN SystemS2;
    BOOLEAN SystemS3;
    BOOLEAN SystemS4;
    BOOLEAN SystemS5;
    BOOLEAN HiberFilePresent;
    BOOLEAN FullWake;
    BOOLEAN VideoDimPresent;
    BOOLEAN ApmPresent;
    BOOLEAN UpsPresent;
    BOOLEAN ThermalControl;
    BOOLEAN ProcessorThrottle;
    BYTE ProcessorMinThrottle;
    BYTE ProcessorMaxThrottle;
    BOOLEAN FastSystemS4;
    BOOLEAN Hiberboot;
    BOOLEAN WakeAlarmPresent;
    BOOLEAN AoAc;
    BOOLEAN DiskSpinDown;
    BYTE HiberFileType;
    BOOLEAN AoAcConnectivitySupported;
    BYTE spare3[6];
    BOOLEAN SystemBatteriesPresent;
    BOOLEAN BatteriesAreShortTerm;
    BATTERY_REPORTING_SCALE BatteryScale[3];
    SYSTEM_POWER_STATE AcOnLineWake;
    SYSTEM_POWER_STATE SoftLidWake;
    SYSTEM_POWER_STATE RtcWake;
    SYSTEM_POWER_STATE MinDeviceWakeState;
    SYSTEM_POWER_STATE DefaultLowLatencyWake;
} SYSTEM_POWER_CAPABILITIES, *PSYSTEM_POWER_CAPABILITIES;
static_assert(sizeof(SYSTEM_POWER_CAPABILITIES) == 76, "the 76-byte capability record");
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, AoAc) == 20, "AoAc at byte 20");

// Power events: the event types of control SERVICE_CONTROL_POWEREVENT (13).
#define PBT_APMSUSPEND 0x0004u
#define PBT_APMRESUMESUSPEND 0x0007u
#define PBT_APMPOWERSTATUSCHANGE 0x000Au
#define PBT_APMRESUMEAUTOMATIC 0x0012u
#define PBT_POWERSETTINGCHANGE 0x8013u

// The data of a PBT_POWERSETTINGCHANGE event: the setting, then DataLength
// bytes of its value.
typedef struct {
    GUID PowerSetting;
    DWORD DataLength;
    UCHAR Data[1];
} POWERBROADCAST_SETTING, *PPOWERBROADCAST_SETTING;

// The display's power: 0 off, 1 on, 2 dimmed (one DWORD of data).
inline constexpr GUID GUID_MONITOR_POWER_ON = {
    0x02731015u, 0x4510u, 0x4526u, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};

// Recipients: a window (not supported here: 120) or a service status handle.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001u

// SystemPowerCapabilities only: no input; the output is a zeroed
// SYSTEM_POWER_CAPABILITIES with AoAc set as above. STATUS_BUFFER_TOO_SMALL
// for an output under 76 bytes (or null), STATUS_INVALID_PARAMETER for input
// given, STATUS_NOT_IMPLEMENTED for any other level.
TESSARIL_PLATFORM_API NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer,
                                                      ULONG inputBufferLength, PVOID outputBuffer,
                                                      ULONG outputBufferLength) noexcept;
// A registration of `recipient` (a service status handle) for changes of one
// power setting, as a handle of its own; null with 87 for a null recipient or
// setting or unknown flags, 120 for a window recipient.
TESSARIL_PLATFORM_API HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient,
                                                                    LPCGUID powerSettingGuid,
                                                                    DWORD flags) noexcept;
// Ends a registration; FALSE with 6 for a handle that names none (also once
// it has been unregistered).
TESSARIL_PLATFORM_API BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) noexcept;

// Sleep and resume as logind announces them, for the service supervisor: a
// registration's callback runs on a thread of the registration's own, one
// event at a time. PBT_APMSUSPEND comes before the machine sleeps, with
// `inhibitor`: the descriptor of the delay inhibitor that holds the sleep
// back, now the callee's, which closes it once it has handed the event on
// (-1 when none was held). After the machine woke come PBT_APMRESUMEAUTOMATIC
// and then PBT_APMRESUMESUSPEND, with -1.
typedef void (*PLATFORM_SLEEP_CALLBACK)(DWORD eventType, int inhibitor, void* context);
// Registers `callback`: while the registration lasts, a "sleep" inhibitor in
// mode "delay" named `who` is held whenever logind owns its name on the system
// bus (logind that arrives later is given one then, and one that returns
// after its bus went away and came back too), taken again after each resume.
// Returns once the first inhibitor is held, or logind or the bus was found
// absent. A handle of its own kind; null with 87 for a null `who` or
// callback, else with the error that kept its thread from starting.
TESSARIL_PLATFORM_API HANDLE PlatformRegisterSleepNotification(LPCWSTR who, PLATFORM_SLEEP_CALLBACK callback,
                                                               void* context) noexcept;
// Ends a registration: no callback runs once it returns, unless it is called
// from the callback itself. FALSE with 6 for a handle that names none.
TESSARIL_PLATFORM_API BOOL PlatformUnregisterSleepNotification(HANDLE registration) noexcept;
