#pragma once
// The desktop's sources as the runtime's entries and its desktop watcher read
// them, each chosen anew per call (docs/desktop.md): the desktop library for
// X11, GSettings and ICU, the system bus for the user's language, the
// session records for lock and activity.
#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "desktop/DesktopLibrary.h"
#include "kernel/Fd.h"
#include "win32/Desktop.h"

namespace Platform::Desktop {

inline constexpr std::wstring_view kLogPrefix = L"Tessaril desktop: ";
// How long one desktop answer may wait for the desktop's services on the
// buses (the UI language, the screen saver, the launcher); a service that has
// not answered by then counts as absent (docs/desktop.md).
inline constexpr uint32_t kServiceAnswerMs = 2000;

// The desktop library's table, loaded on first use from the runtime's own
// folder; null (one log line, once) when it cannot be loaded, and then every
// entry answers its default.
const TessarilDesktopTable* library() noexcept;

// Whether GSettings is asked: only with a session bus, the desktop's own
// (docs/desktop.md).
bool sessionSettings();

// The screen's DPI: Xft.dpi, else GNOME's text-scaling-factor times 96,
// else 96.
UINT screenDpi();
// GNOME's high-contrast; false without it.
bool highContrast();
// Whether a window manager speaking EWMH runs; `fullScreen` then says
// whether the active window is full screen.
bool ewmhFullScreen(bool& fullScreen);

// The POSIX locale name the user's UI language comes from: AccountsService's
// Language, else localed's LC_MESSAGES or LANG, else the environment's
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG; empty when none.
std::string userLocaleName();
// The system's: localed's, else the environment's.
std::string systemLocaleName();
// The language id of a POSIX name, through the runtime's one mapping
// (locale/LocaleMapping.h); the default language (en-US) for "C", "POSIX",
// none, and a name the mapping cannot place.
LANGID languageOf(const std::string& posixName);

inline constexpr LANGID kDefaultLanguage = 0x0409; // en-US

// The one descriptor a desktop watcher sleeps on: the descriptors it
// follows (the desktop library's watch, bus connections, its own) together
// in an epoll set, each kept in a slot of the caller's.
class WaitSet {
public:
    bool open() {
        m_epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        return static_cast<bool>(m_epoll);
    }
    // Follows the descriptor `fd` (-1: none) in `slot`, with `events`.
    void follow(int& slot, int fd, uint32_t events) {
        if (slot >= 0 && slot != fd) {
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, slot, nullptr);
            slot = -1;
        }
        if (fd < 0) {
            return;
        }
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (slot == fd && ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &event) == 0) {
            return;
        }
        slot = ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0 ? fd : -1;
    }
    // Follows a bus connection (null: none) for what it waits for now.
    void followBus(int& slot, sd_bus* bus) {
        if (bus == nullptr) {
            follow(slot, -1, 0);
            return;
        }
        const int events = sd_bus_get_events(bus);
        follow(slot, sd_bus_get_fd(bus),
               ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u));
    }
    int fd() const { return m_epoll.get(); }

private:
    Fd m_epoll;
};

} // namespace Platform::Desktop
