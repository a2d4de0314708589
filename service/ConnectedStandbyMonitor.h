#pragma once
// Whether the machine has connected standby, and the service's registration
// for display on/off changes, which reach its control handler as power
// events. Used from the service's start and stop threads, one at a time.
#include <memory>

#include "service/PowerSettingsAPI.h"
#include "win32/WinTypes.h"

namespace Vek {

class ConnectedStandbyMonitor {
public:
    // `powerAPI` may be null (the default instance). Throws
    // Brevant::ModuleException "Failed to get connected standby state." when
    // the power capabilities cannot be read.
    explicit ConnectedStandbyMonitor(std::shared_ptr<PowerSettingsAPI> powerAPI = nullptr);
    virtual ~ConnectedStandbyMonitor() = default;
    ConnectedStandbyMonitor(const ConnectedStandbyMonitor&) = delete;
    ConnectedStandbyMonitor& operator=(const ConnectedStandbyMonitor&) = delete;

    // False when the capabilities cannot be read; otherwise records whether
    // connected standby is supported.
    bool initializeCSMonitorForService();
    // True once registered, and without registering when connected standby
    // is not supported.
    bool registerConnectedStandBy(SERVICE_STATUS_HANDLE statusHandle);
    // True once unregistered, and when connected standby is not supported.
    // The handle is kept, so a second call tries it again and fails.
    bool unregisterConnectedStandBy();

private:
    HPOWERNOTIFY m_notificationHandle = nullptr;
    std::shared_ptr<PowerSettingsAPI> m_powerAPI;
    bool m_connectedStandbySupported = false;
};

} // namespace Vek
