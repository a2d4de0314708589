#pragma once
// The machine's Internet connectivity as the system monitor reports it.
#include <cstdint>

namespace Brevant {

enum class NetworkStatus : uint32_t {
    Disconnected = 0,
    Connected = 1,
    // Not known yet, or the question failed.
    Unknown = 2,
};

} // namespace Brevant
