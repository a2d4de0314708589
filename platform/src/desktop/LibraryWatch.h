#pragma once
// A watch of the desktop library (DesktopLibrary.h) as sources of a watcher
// run's loop: the X11 connection's descriptor and the GLib main context's
// descriptors and time-out are followed by the run's loop itself, turn by
// turn. A display that goes away is a lost source like a bus: one log line
// ("<watcher> lost the display: ..."), and the display is connected again
// when its socket returns, its state then reported as changed; a display that
// is not there when the watch opens is awaited the same way, unsaid. Made and
// used on the run's thread only.
#include <cstdint>

#include "desktop/DesktopLibrary.h"
#include "threads/Watchers.h"

namespace Platform::Desktop {

class LibraryWatch {
public:
    // Opens the watch; without the desktop library there is none (open() false).
    LibraryWatch(Watchers::Run& run, const TessarilDesktopWatchOptions& options) noexcept;
    ~LibraryWatch();
    LibraryWatch(const LibraryWatch&) = delete;
    LibraryWatch& operator=(const LibraryWatch&) = delete;

    bool open() const noexcept { return m_watch != nullptr; }

    // Takes what the loop's last turn brought and returns the changes seen
    // since the last call (TessarilDesktopChange bits): LOST when the display
    // went away, its display bits when it came back.
    uint32_t dispatch() noexcept;
    // Hands the loop the watch's sources for the next wait; false, with one
    // log line, when the loop cannot take them.
    bool prepare() noexcept;

private:
    // Has m_display fire when the display's socket may be back.
    void awaitDisplay() noexcept;

    const TessarilDesktopTable* m_table = nullptr;
    void* m_watch = nullptr;
    Watchers::Polls m_polls;
    Watchers::Source m_display; // the display's socket, while the display is away
    bool m_displayAway = false;
};

} // namespace Platform::Desktop
