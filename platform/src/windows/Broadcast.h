#pragma once
// Delivery to the process's windows from inside the runtime (internal): the
// desktop watcher tells every window of the process what changed on the
// desktop, as Windows tells every top-level window.
#include "win32/Messages.h"

namespace Platform::Windows {

// Posts the message to every window of the process, each on its own thread's
// queue, without waiting for any of them; returns how many windows it
// reached. Safe from any thread, the runtime's own included. Visible outside
// the runtime only so that its tests can reach it; no header of win32/
// declares it.
__attribute__((visibility("default"))) size_t broadcastToProcessWindows(UINT message, WPARAM wParam,
                                                                        LPARAM lParam) noexcept;

} // namespace Platform::Windows
