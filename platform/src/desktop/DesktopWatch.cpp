// The desktop watcher: one thread per process hears the desktop change and
// hands the windows of the process what they would hear on Windows:
// WM_DPICHANGED when the screen's DPI changes, WM_SETTINGCHANGE with
// SPI_SETHIGHCONTRAST when high contrast goes on or off, WM_SETTINGCHANGE
// with 0 and "intl" when the user's UI language changes, and each app-bar
// window's callback message with ABN_FULLSCREENAPP when the active window
// enters or leaves full screen. Only a change is handed on: the watcher
// keeps what it handed last and reads the state again through the same
// sources as the entries, so what a window hears agrees with what it asks.
//
// The thread is a watcher of the runtime (Watchers.h): it starts with the
// first subscription and ends with the last. It owns the desktop library's
// watch, so the watch's X11 connection and GLib main context are used on
// this thread only, as is its system-bus connection for the language
// (matches on AccountsService and localed), and a session-bus connection
// that hears dconf's Notify. It sleeps in the run's event loop, whose sources
// are the watch's (the X11 connection, the context's descriptors and
// time-out) and the two buses, each connected again when a bus that went
// away returns (the language, or the settings, are then read again), as
// the display is when it returns (its state is then read again). The first
// subscription returns once the thread holds the state changes are measured
// against.
//
// Who hears. The subscriber is the window facility, which hands a delivery
// with a null window to every window of the process and one with a window
// to that window. App-bar windows are kept here, as SHAppBarMessage
// registers them.
#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/DesktopSources.h"
#include "desktop/LibraryWatch.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "dbus/BusCalls.h"
#include "dbus/SessionBus.h"
#include "dbus/SystemBus.h"
#include "threads/Watchers.h"
#include "win32/Kernel.h"

namespace Platform::Desktop {
namespace {

struct Subscriber {
    PLATFORM_DESKTOP_DELIVERY delivery = nullptr;
    void* context = nullptr;
};

struct Delivery {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct AppBar {
    HWND window;
    UINT callbackMessage;
};

// The app-bar windows of the process.
class AppBars {
public:
    bool add(HWND window, UINT callbackMessage) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const AppBar& bar : m_bars) {
            if (bar.window == window) {
                return false;
            }
        }
        m_bars.push_back({window, callbackMessage});
        return true;
    }
    void remove(HWND window) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_bars, [&](const AppBar& bar) { return bar.window == window; });
    }
    std::vector<AppBar> list() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_bars;
    }

private:
    std::mutex m_mutex;
    std::vector<AppBar> m_bars; // under m_mutex
};

Watchers::ProcessInstance<AppBars> g_appBars;

// What the watcher handed on last.
struct Handed {
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    bool contrast = false;
    bool fullScreen = false;
    LANGID language = kDefaultLanguage;
};

Handed readState() {
    Handed state;
    state.dpi = screenDpi();
    state.contrast = highContrast();
    bool full = false;
    state.fullScreen = ewmhFullScreen(full) && full;
    state.language = languageOf(userLocaleName());
    return state;
}

// The user's language changed at its source (the runtime's own bit, beside
// the library's).
constexpr uint32_t kLanguageChange = 1u << 16;

// What WM_SETTINGCHANGE carries for a change of the language: the section
// name, in storage that outlives every delivery.
constexpr wchar_t kLanguageSection[] = L"intl";

// A bus connection of the watcher's own whose matched signals only make
// something be read again from its source, so one that another peer
// addresses to the connection hands nothing on: `changed` says one came.
// The language's is on the system bus, matching AccountsService's objects and
// localed's, each by its well-known name; the settings' on the session bus.
struct ListeningBus {
    SystemBus::Bus bus;
    bool changed = false;
};

int onHeard(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<ListeningBus*>(data)->changed = true;
    return 0;
}

// The matches stand whether or not the services run now: a match on a
// well-known name as sender follows the name, so a service that starts (or
// restarts) later is heard, and AccountsService ending is heard through its
// name's owner changing. AccountsService's objects are matched as a
// tree, as the user's object can only be asked for while it runs; another
// user's change only makes the language be read again.
void listenForLanguage(Watchers::Run& run, ListeningBus& out) {
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kConnectMs);
    SystemBus::Bus bus = SystemBus::connect(deadline, &run);
    if (!bus) {
        return;
    }
    const bool accounts =
        BusCalls::addMatch(bus.get(), nullptr,
                           "type='signal',sender='org.freedesktop.Accounts',"
                           "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                           "path_namespace='/org/freedesktop/Accounts'",
                           &onHeard, &out, deadline) >= 0;
    const bool localed =
        BusCalls::addMatch(bus.get(), nullptr,
                           "type='signal',sender='org.freedesktop.locale1',"
                           "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                           "path='/org/freedesktop/locale1'",
                           &onHeard, &out, deadline) >= 0;
    // AccountsService ending (or restarting) says no PropertiesChanged: its
    // name changing owner makes the language be read again, from the next
    // source while it is gone. Not localed's: the system starts it on demand
    // and ends it when idle, which changes nothing of the user's.
    (void)BusCalls::addMatch(bus.get(), nullptr,
                             "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='org.freedesktop.Accounts'",
                             &onHeard, &out, deadline);
    if (accounts || localed) {
        out.bus = std::move(bus);
    }
}

// Listens for dconf's Notify of the watched schemas' paths (a change in one,
// or at a path above it: a reset of the folder), besides GSettings' own
// signals: GLib's connection, on which GSettings hears them, does not come
// back when the session bus returns after it went away; this one is
// connected again.
void listenForSettings(Watchers::Run& run, ListeningBus& out) {
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kConnectMs);
    SystemBus::Bus bus = SessionBus::connect(deadline, &run);
    if (!bus) {
        return;
    }
    bool listening = false;
    for (const char* path : {"/org/gnome/desktop/a11y/interface/", "/org/gnome/desktop/interface/"}) {
        const std::string rule =
            std::string("type='signal',interface='ca.desrt.dconf.Writer',member='Notify',arg0path='") + path +
            "'";
        listening =
            BusCalls::addMatch(bus.get(), nullptr, rule.c_str(), &onHeard, &out, deadline) >= 0 || listening;
    }
    if (listening) {
        out.bus = std::move(bus);
    }
}

// Connects `listening` through `listen` and follows it in `run` through
// `source`; false, with nothing kept, when either fails.
bool attachListening(Watchers::Run& run, ListeningBus& listening, Watchers::Source& source,
                     Watchers::BusKind kind, void (*listen)(Watchers::Run&, ListeningBus&)) {
    listen(run, listening);
    if (listening.bus && !source.attach(listening.bus.get(), kind)) {
        listening.bus.reset();
    }
    return static_cast<bool>(listening.bus);
}

// Whether `listening` heard a change since the last turn. Its bus going away
// drops it (what it watches stays as it was until the bus returns); once the
// bus is back (`wanted`: it was heard at the start) it is connected again,
// which counts as a change, as one may have come while nobody could say.
bool takeChange(Watchers::Run& run, ListeningBus& listening, Watchers::Source& source, Watchers::BusKind kind,
                bool wanted, void (*listen)(Watchers::Run&, ListeningBus&)) {
    if (listening.bus && source.lost()) {
        listening.bus.reset();
        source.awaitBus(kind);
    } else if (wanted && !listening.bus && source.fired()) {
        if (attachListening(run, listening, source, kind, listen)) {
            listening.changed = true;
        } else {
            source.awaitBus(kind);
        }
    }
    return std::exchange(listening.changed, false);
}

class Watcher {
public:
    BOOL subscribe(PLATFORM_DESKTOP_DELIVERY delivery, void* context, DWORD* cookie) {
        const DWORD result = m_subscribers.subscribe(
            Subscriber{delivery, context}, [this](Watchers::Run& run) { this->run(run); }, *cookie);
        return result == ERROR_SUCCESS ? TRUE : Platform::failWith(result, FALSE);
    }

    BOOL unsubscribe(DWORD cookie) {
        if (!m_subscribers.unsubscribe(cookie, [](Subscriber&) {})) {
            return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        return TRUE;
    }

private:
    void run(Watchers::Run& run);
    // The deliveries for the changes seen; `handed` becomes the state read.
    std::vector<Delivery> compare(uint32_t changes, Handed& handed);

    Watchers::Subscribers<Subscriber> m_subscribers{
        {kLogPrefix, "desktop watcher not started: ", "desktop watcher ended: out of memory",
         "desktop watcher"}};
};

Watchers::ProcessInstance<Watcher> g_watcher;

std::vector<Delivery> Watcher::compare(uint32_t changes, Handed& handed) {
    std::vector<Delivery> out;
    const Handed now = readState();
    if ((changes & (TESSARIL_DESKTOP_DPI | TESSARIL_DESKTOP_LOST)) != 0 && now.dpi != handed.dpi) {
        const WPARAM both =
            static_cast<WPARAM>(now.dpi & 0xFFFFu) | (static_cast<WPARAM>(now.dpi & 0xFFFFu) << 16);
        out.push_back({nullptr, WM_DPICHANGED, both, 0});
        handed.dpi = now.dpi;
    }
    if ((changes & (TESSARIL_DESKTOP_CONTRAST | TESSARIL_DESKTOP_LOST)) != 0 &&
        now.contrast != handed.contrast) {
        out.push_back({nullptr, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0});
        handed.contrast = now.contrast;
    }
    if ((changes & kLanguageChange) != 0 && now.language != handed.language) {
        out.push_back({nullptr, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kLanguageSection)});
        handed.language = now.language;
    }
    if ((changes & (TESSARIL_DESKTOP_FULL_SCREEN | TESSARIL_DESKTOP_LOST)) != 0 &&
        now.fullScreen != handed.fullScreen) {
        for (const AppBar& bar : g_appBars.get().list()) {
            out.push_back({bar.window, bar.callbackMessage, ABN_FULLSCREENAPP, now.fullScreen ? 1 : 0});
        }
        handed.fullScreen = now.fullScreen;
    }
    return out;
}

void Watcher::run(Watchers::Run& run) {
    TessarilDesktopWatchOptions options{};
    options.x11 = 1;
    options.gsettings = sessionSettings(BusCalls::Deadline::after(kServiceAnswerMs)) ? 1 : 0;
    LibraryWatch watch(run, options);
    ListeningBus settings;
    Watchers::Source sessionSource(run);
    const bool hearsSettings =
        options.gsettings != 0 &&
        attachListening(run, settings, sessionSource, Watchers::BusKind::Session, &listenForSettings);
    Watchers::Source busSource(run);
    ListeningBus language;
    // A machine without a system bus has no language changes to hear.
    const bool hearsLanguage =
        attachListening(run, language, busSource, Watchers::BusKind::System, &listenForLanguage);
    Handed handed = readState();
    run.markReady();
    while (!run.stopping()) {
        uint32_t changes = watch.dispatch();
        if (takeChange(run, settings, sessionSource, Watchers::BusKind::Session, hearsSettings,
                       &listenForSettings)) {
            changes |= TESSARIL_DESKTOP_DPI | TESSARIL_DESKTOP_CONTRAST;
        }
        if (takeChange(run, language, busSource, Watchers::BusKind::System, hearsLanguage,
                       &listenForLanguage)) {
            changes |= kLanguageChange;
        }
        if (changes != 0) {
            const std::vector<Delivery> deliveries = compare(changes, handed);
            m_subscribers.deliver(run, std::span<const Delivery>(deliveries),
                                  [](Subscriber& subscriber, const Delivery& item) {
                                      subscriber.delivery(item.window, item.message, item.wParam, item.lParam,
                                                          subscriber.context);
                                  });
        }
        if (!watch.prepare()) {
            break;
        }
        if (!watch.open() && !hearsLanguage) {
            break; // nothing to watch
        }
        const Watchers::Wake woken = run.wait();
        if (woken == Watchers::Wake::Stop) {
            break;
        }
        if (woken == Watchers::Wake::Failed) {
            Platform::logLine(kLogPrefix, "desktop watcher stopped: it could not wait for the desktop");
            break;
        }
    }
    // Nothing (left) to watch: the run sleeps until it is ended.
    if (!run.stopping()) {
        run.idle();
    }
}

} // namespace
} // namespace Platform::Desktop

UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) noexcept {
    if (data == nullptr || data->cbSize != sizeof(APPBARDATA)) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, static_cast<UINT_PTR>(0));
    }
    return Platform::SysCalls::guarded(static_cast<UINT_PTR>(0), [&]() -> UINT_PTR {
        auto& bars = Platform::Desktop::g_appBars.get();
        switch (message) {
        case ABM_NEW: {
            bool full = false;
            // Without a window manager speaking EWMH nothing would ever be heard.
            if (data->hWnd == nullptr || !Platform::Desktop::ewmhFullScreen(full)) {
                return FALSE;
            }
            return bars.add(data->hWnd, data->uCallbackMessage) ? TRUE : FALSE;
        }
        case ABM_REMOVE:
            bars.remove(data->hWnd);
            return TRUE;
        default:
            return 0;
        }
    });
}

BOOL PlatformSubscribeDesktopChanges(PLATFORM_DESKTOP_DELIVERY delivery, void* context,
                                     DWORD* cookie) noexcept {
    if (delivery == nullptr || cookie == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(
        FALSE, [&] { return Platform::Desktop::g_watcher.get().subscribe(delivery, context, cookie); });
}

BOOL PlatformUnsubscribeDesktopChanges(DWORD cookie) noexcept {
    return Platform::SysCalls::guarded(
        FALSE, [&] { return Platform::Desktop::g_watcher.get().unsubscribe(cookie); });
}
