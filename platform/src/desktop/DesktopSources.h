#pragma once
// The desktop's sources as the runtime's entries and its desktop watcher read
// them, each chosen anew per call (docs/desktop.md): the desktop library for
// X11, GSettings and ICU, the system bus for the user's language, the
// session records for lock and activity.
#include <systemd/sd-bus.h>

#include <string>
#include <string_view>
#include <vector>

#include "dbus/BusCalls.h"
#include "desktop/DesktopLibrary.h"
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
// (docs/desktop.md), that greets the calling thread's connection by
// `deadline`: GLib's own connection, on which GSettings hears dconf, would
// wait for that greeting without end.
bool sessionSettings(const BusCalls::Deadline& deadline);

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
// The locale name of localed's Locale entries ("LANG=de_DE.UTF-8", ...): its
// LC_MESSAGES, else its LANG; empty when neither is there.
std::string localeFromLocaled(const std::vector<std::string>& entries);
// The language id of a POSIX name, through the runtime's one mapping
// (locale/LocaleMapping.h); the default language (en-US) for "C", "POSIX",
// none, and a name the mapping cannot place.
LANGID languageOf(const std::string& posixName);

inline constexpr LANGID kDefaultLanguage = 0x0409; // en-US

} // namespace Platform::Desktop
