#pragma once
// The monitor-power relay: while the service is registered for
// GUID_MONITOR_POWER_ON, the displays' power becomes power-setting events
// 13/PBT_POWERSETTINGCHANGE with a POWERBROADCAST_SETTING (the GUID, data
// length 4, the value: 0 off, 1 on). Each registration gets the value at
// once, as Windows gives it; after that the DRM connectors'
// <root>/sys/class/drm/*/dpms are read every 2 s, as the kernel announces
// no dpms change, and only while a registration exists.
//
// The value: 1 when a connected connector's dpms reads "On", 0 when
// connected connectors exist and none does; 1 without any (a machine
// without a display has nothing switched off). A connector without a
// "status" file counts as connected.
//
// Data model: the number of registrations, the value last handed over,
// when the next read is due.
#include <cstdint>
#include <vector>

#include "RelayedEvent.h"

namespace SvcMon {

class MonitorPowerRelay {
public:
    static constexpr uint64_t kNever = UINT64_MAX;
    static constexpr uint64_t kReadPeriodMs = 2000;

    // The service registered for `setting` (or ended a registration) at
    // `now` (GetTickCount64); other settings than the monitor's power are
    // not delivered.
    void registration(const GUID& setting, bool registered, uint64_t now, std::vector<RelayedEvent>& out);
    // The program ended, and its registrations with it.
    void reset();
    // When the next read is due; kNever without a registration.
    uint64_t nextRead() const { return m_count > 0 ? m_nextRead : kNever; }
    // Reads the value when due; a change goes to `out`.
    void tick(uint64_t now, std::vector<RelayedEvent>& out);

private:
    static DWORD read();
    static RelayedEvent event(DWORD value);

    uint32_t m_count = 0;
    DWORD m_value = 1;
    uint64_t m_nextRead = kNever;
};

} // namespace SvcMon
