/*
 * Reads the machine's power capabilities once, at construction, to learn whether connected standby
 * (AoAc) is present. Only when it is does the object register or unregister the service for
 * monitor power-on notifications through the injected PowerSettingsAPI. Construction throws when
 * the capabilities cannot be read, so an existing object always holds a decided support flag.
 */
#include "service/ConnectedStandbyMonitor.h"

#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "win32/Kernel.h"

namespace Vek {

namespace {
constexpr const wchar_t* kLogSource = L"ConnectedStandbyMonitor";
} // namespace

ConnectedStandbyMonitor::ConnectedStandbyMonitor(std::shared_ptr<PowerSettingsAPI> powerAPI)
    : m_powerAPI(powerAPI ? std::move(powerAPI) : std::make_shared<PowerSettingsAPI>()) {
    if (!initializeCSMonitorForService()) {
        throw Brevant::ModuleException("Failed to get connected standby state.");
    }
}

bool ConnectedStandbyMonitor::initializeCSMonitorForService() {
    SYSTEM_POWER_CAPABILITIES capabilities{};
    // Only the output buffer is passed, so the input buffer is null with size 0.
    const NTSTATUS status = m_powerAPI->CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0,
                                                               &capabilities, sizeof capabilities);
    if (status != STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Call to CallNTPowerInformation failed. Error %ld", status);
        return false;
    }
    // Any AoAc value other than 1 counts as unsupported.
    m_connectedStandbySupported = capabilities.AoAc == 1;
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Connected Standby is %ls supported.",
                        m_connectedStandbySupported ? L"" : L"NOT");
    return true;
}

bool ConnectedStandbyMonitor::registerConnectedStandBy(SERVICE_STATUS_HANDLE statusHandle) {
    if (!m_connectedStandbySupported) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Connected StandBy state is not supported. Returning.");
        return true;
    }
    // Checked after the support test, so a null handle is accepted when connected standby is
    // unsupported.
    if (statusHandle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid service status handle.");
        return false;
    }
    // DEVICE_NOTIFY_SERVICE_HANDLE sends the changes to the service's control handler rather than
    // to a window.
    m_notificationHandle = m_powerAPI->RegisterPowerSettingNotification(statusHandle, &GUID_MONITOR_POWER_ON,
                                                                        DEVICE_NOTIFY_SERVICE_HANDLE);
    if (m_notificationHandle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"RegisterPowerSettingNotification failed. Error %ul", GetLastError());
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Power registration successful");
    return true;
}

bool ConnectedStandbyMonitor::unregisterConnectedStandBy() {
    if (!m_connectedStandbySupported) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Connected standby state not supported. Returning.");
        return true;
    }
    // An unregister without a prior successful register fails here instead of passing a null
    // handle to the API.
    if (m_notificationHandle == nullptr) {
        return false;
    }
    if (!m_powerAPI->UnregisterPowerSettingNotification(m_notificationHandle)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to unregisterPowerSettingsNotificaiton. Error %ul", GetLastError());
        return false;
    }
    return true;
}

} // namespace Vek
