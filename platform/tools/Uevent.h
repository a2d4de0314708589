#pragma once
// A kernel uevent as the kobject netlink socket delivers it: a header
// "<action>@<devpath>", then KEY=VALUE texts, each ending in a zero byte.
// Header-only, for the power-supply relay and its tests.
#include <cstddef>
#include <string_view>

namespace SvcMon {

// Whether `size` bytes at `data` are a kernel uevent adding, changing or
// removing a device of the power_supply subsystem (a mains adapter or a
// battery). Anything else, including a message of udev's own
// ("libudev" header) or one cut short, is not.
inline bool isPowerSupplyUevent(const char* data, size_t size) {
    const std::string_view message(data, size);
    const size_t headerEnd = message.find('\0');
    if (headerEnd == std::string_view::npos) {
        return false;
    }
    const std::string_view header = message.substr(0, headerEnd);
    const size_t at = header.find('@');
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    const std::string_view action = header.substr(0, at);
    if (action != "add" && action != "change" && action != "remove") {
        return false;
    }
    bool actionSeen = false;
    bool powerSupply = false;
    for (size_t start = headerEnd + 1; start < message.size();) {
        const size_t end = message.find('\0', start);
        if (end == std::string_view::npos) {
            return false; // cut short
        }
        const std::string_view field = message.substr(start, end - start);
        if (field == "SUBSYSTEM=power_supply") {
            powerSupply = true;
        } else if (field.substr(0, 7) == "ACTION=") {
            actionSeen = field.substr(7) == action;
            if (!actionSeen) {
                return false;
            }
        }
        start = end + 1;
    }
    return actionSeen && powerSupply;
}

} // namespace SvcMon
