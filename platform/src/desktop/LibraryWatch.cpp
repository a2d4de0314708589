#include "desktop/LibraryWatch.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "desktop/DesktopSources.h"

namespace Platform::Desktop {
namespace {

// The socket file of the display DISPLAY names (":0", ":0.1", "unix:0"), as
// the X server makes it; empty for a display reached over TCP or none.
std::string displaySocket() {
    const char* given = std::getenv("DISPLAY");
    if (given == nullptr) {
        return {};
    }
    std::string name(given);
    if (name.rfind("unix:", 0) == 0) {
        name.erase(0, 4);
    }
    if (name.empty() || name[0] != ':') {
        return {};
    }
    size_t end = 1;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
        ++end;
    }
    if (end == 1 || (end < name.size() && name[end] != '.')) {
        return {};
    }
    return "/tmp/.X11-unix/X" + name.substr(1, end - 1);
}

} // namespace

LibraryWatch::LibraryWatch(Watchers::Run& run, const TessarilDesktopWatchOptions& options) noexcept
    : m_table(library()), m_polls(run), m_display(run) {
    if (m_table != nullptr) {
        m_watch = m_table->watchOpen(&options);
    }
    // A display asked for but not there yet (its server not up, or
    // restarting) is awaited as one that went away, without a word.
    if (m_watch != nullptr && (options.x11 != 0 || options.screenSaver != 0) &&
        m_table->watchConnect(m_watch) != TESSARIL_DESKTOP_FOUND) {
        m_displayAway = true;
        awaitDisplay();
    }
}

LibraryWatch::~LibraryWatch() {
    m_polls.clear(); // before the watch closes its descriptors
    if (m_watch != nullptr) {
        m_table->watchClose(m_watch);
    }
}

uint32_t LibraryWatch::dispatch() noexcept {
    if (m_watch == nullptr) {
        return 0;
    }
    if (m_displayAway && m_display.fired()) {
        if (m_table->watchConnect(m_watch) == TESSARIL_DESKTOP_FOUND) {
            m_displayAway = false;
            m_display.clear();
        } else {
            awaitDisplay();
        }
    }
    const std::span<const pollfd> ready = m_polls.ready();
    const uint32_t changes =
        m_table->watchDispatch(m_watch, ready.data(), static_cast<int32_t>(ready.size()));
    if ((changes & TESSARIL_DESKTOP_LOST) != 0) {
        // The watch closed the display's descriptor: the loop lets go of its
        // number before anything may reuse it.
        m_polls.clear();
        m_display.lose("display", ECONNRESET);
        m_displayAway = true;
        awaitDisplay();
    }
    return changes;
}

void LibraryWatch::awaitDisplay() noexcept {
    try {
        m_display.awaitSocket(displaySocket());
    } catch (const std::bad_alloc&) {
        m_display.awaitSocket({}); // nothing to wait on: the display stays away
    }
}

bool LibraryWatch::prepare() noexcept {
    if (m_watch == nullptr) {
        return true;
    }
    const pollfd* polls = nullptr;
    int32_t timeoutMs = -1;
    const int32_t count = m_table->watchPrepare(m_watch, &polls, &timeoutMs);
    return m_polls.follow(std::span<const pollfd>(polls, static_cast<size_t>(count)), timeoutMs);
}

} // namespace Platform::Desktop
