/*
 * Relays monitor power state to subscribers as power-setting events. registration counts
 * subscribers to GUID_MONITOR_POWER_ON, reads the state at once and emits an event. While any
 * subscriber remains, tick re-reads the state every kReadPeriodMs and emits only on a change. read
 * scans DRM connectors under the platform root's sysfs, and event packs the value in the
 * POWERBROADCAST_SETTING layout.
 */
#include "MonitorPowerRelay.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "kernel/Fd.h"
#include "win32/Paths.h"
#include "win32/Power.h"
#include "win32/Services.h"

namespace SvcMon {
namespace {

// A sysfs attribute's first line; empty when it cannot be read.
std::string attribute(const std::string& path) {
    // O_NOFOLLOW refuses a symlinked attribute; one byte of the buffer is kept spare, so at most
    // 63 bytes are read.
    Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    char text[64] = {};
    const ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0) {
        return {};
    }
    std::string value(text, static_cast<size_t>(n));
    // With no newline, find returns npos and substr keeps the whole text.
    return value.substr(0, value.find('\n'));
}

} // namespace

DWORD MonitorPowerRelay::read() {
    const std::string root = PlatformRootFolder();
    // A root of "/" becomes empty so the folder does not start with a double slash.
    const std::string folder = (root == "/" ? std::string() : root) + "/sys/class/drm";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 1;
    }
    bool anyConnected = false;
    bool anyOn = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string connector = folder + "/" + entry->d_name;
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string dpms = attribute(connector + "/dpms");
        const std::string status = attribute(connector + "/status");
        // A connector counts only when it has a dpms value and its status is connected or
        // unreadable; disconnected connectors are skipped.
        if (dpms.empty() || !(status.empty() || status == "connected")) {
            continue;
        }
        anyConnected = true;
        anyOn = anyOn || dpms == "On";
    }
    ::closedir(dir);
    // Gives 0 only when at least one connector counted and none is On. If the folder is missing,
    // or no connector counts, the result is 1.
    return anyOn || !anyConnected ? 1 : 0;
}

RelayedEvent MonitorPowerRelay::event(DWORD value) {
    // POWERBROADCAST_SETTING: the setting, the data's length, the data.
    const DWORD length = sizeof value;
    RelayedEvent out{SERVICE_CONTROL_POWEREVENT,
                     PBT_POWERSETTINGCHANGE,
                     std::vector<BYTE>(sizeof(GUID) + sizeof length + sizeof value),
                     {}};
    std::memcpy(out.data.data(), &GUID_MONITOR_POWER_ON, sizeof(GUID));
    std::memcpy(out.data.data() + sizeof(GUID), &length, sizeof length);
    // With a 4-byte DWORD the buffer is 16 + 4 + 4 = 24 bytes: the GUID at offset 0, the length 4
    // at offset 16, the value at offset 20.
    std::memcpy(out.data.data() + sizeof(GUID) + sizeof length, &value, sizeof value);
    return out;
}

void MonitorPowerRelay::registration(const GUID& setting, bool registered, uint64_t now,
                                     std::vector<RelayedEvent>& out) {
    if (std::memcmp(&setting, &GUID_MONITOR_POWER_ON, sizeof setting) != 0) {
        return;
    }
    if (!registered) {
        // Unregistering with no subscribers changes nothing, and the last unregister stops
        // polling.
        if (m_count > 0 && --m_count == 0) {
            m_nextRead = kNever;
        }
        return;
    }
    ++m_count;
    m_value = read();
    m_nextRead = now + kReadPeriodMs;
    out.push_back(event(m_value));
}

void MonitorPowerRelay::reset() {
    m_count = 0;
    m_nextRead = kNever;
}

void MonitorPowerRelay::tick(uint64_t now, std::vector<RelayedEvent>& out) {
    if (m_count == 0 || now < m_nextRead) {
        return;
    }
    // The next read is scheduled from now, not from the missed due time, so a late tick does not
    // cause a burst of reads.
    m_nextRead = now + kReadPeriodMs;
    const DWORD value = read();
    if (value != m_value) {
        m_value = value;
        out.push_back(event(value));
    }
}

} // namespace SvcMon
