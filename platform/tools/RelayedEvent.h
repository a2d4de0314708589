#pragma once
// An event one of the supervisor's relays hands to the service: a control
// (13 power, 14 session change), its event type and data, and what to do
// once the service's handler has returned from it (or it could not be
// delivered at all).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/WinTypes.h"

namespace SvcMon {

struct RelayedEvent {
    DWORD control = 0;
    DWORD eventType = 0;
    std::vector<BYTE> data;
    std::function<void()> done; // may be empty
};

// The supervisor's log, with the service's name.
void log(const std::wstring& text);

} // namespace SvcMon
