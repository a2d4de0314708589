// The desktop's state read on demand: the desktop library (loaded on the
// first desktop call, from the runtime's own folder), the user's language
// from the system bus or the environment, and the entries that answer in
// the Windows shape. Each call chooses its source anew, so a display or a
// session bus that comes or goes is seen at the next call; a source that is
// not there is an ordinary state and logs nothing.
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/DesktopSources.h"
#include "dbus/BusCalls.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "dbus/SessionBus.h"
#include "kernel/SysCalls.h"
#include "dbus/SystemBus.h"
#include "locale/LocaleMapping.h"
#include "processes/SessionSources.h"
#include "win32/Kernel.h"
#include "win32/Sessions.h"

namespace Platform::Desktop {
namespace {

// Joined to ownFolder() by load(), so the desktop library is looked up beside the runtime and not
// along the loader's search path.
constexpr char kLibraryName[] = "libtessaril-desktop.so";

// The three schemas read below: high contrast by highContrast(), text-scaling-factor by
// screenDpi() and show-banners by notificationState().
constexpr const char* kContrastSchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kNotificationsSchema = "org.gnome.desktop.notifications";

// The folder this runtime library was loaded from.
std::string ownFolder() {
    // dladdr on a function of this file names the shared object that holds it, which is the
    // runtime itself, wherever it was installed.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // A file name without a slash has no folder part, so the current folder stands for it.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const TessarilDesktopTable* load() {
    const std::string path = ownFolder() + "/" + kLibraryName;
    // RTLD_NOW binds every symbol at load, so a missing X11, GLib or ICU symbol fails here once
    // instead of on a later call. RTLD_LOCAL keeps the library's symbols out of the global
    // namespace. The handle is never closed.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        Platform::logLine(kLogPrefix,
                          std::string("desktop library not loaded, the desktop answers its defaults: ") +
                              (why != nullptr ? why : path));
        return nullptr;
    }
    auto open = reinterpret_cast<TessarilDesktopOpenFn>(::dlsym(handle, TESSARIL_DESKTOP_OPEN));
    // Passing the runtime's own table size lets the library refuse with null when it is older and
    // its table is shorter than the fields this runtime reads.
    const TessarilDesktopTable* table = open != nullptr ? open(sizeof(TessarilDesktopTable)) : nullptr;
    if (table == nullptr) {
        Platform::logLine(kLogPrefix,
                          "desktop library " + path + " does not fit this runtime; defaults answer");
    }
    // Kept loaded for the process's life: its table is used from any thread.
    return table;
}

// A language id from a locale id the library gives.
LANGID languageFromLcid(uint32_t lcid) {
    // Only the low 16 bits of a locale id hold the language id; the sort bits above them are
    // dropped.
    return static_cast<LANGID>(lcid & 0xFFFFu);
}

// ICU's mapping of locale names, offered to the runtime's one mapping
// (locale/LocaleMapping.h), which lies below this facility.
bool icuLcidOfName(const char* posixName, uint32_t& lcid) {
    // False only when the library is missing. When ICU knows no id, the answer is still true, with
    // lcid 0.
    const TessarilDesktopTable* table = library();
    if (table == nullptr) {
        return false;
    }
    lcid = table->lcidFromPosix(posixName);
    return true;
}

bool icuNameOfLcid(uint32_t lcid, std::string& name) {
    const TessarilDesktopTable* table = library();
    if (table == nullptr) {
        return false;
    }
    // The buffer starts zeroed, and a 0 length from the library (unknown id or too long) leaves
    // `name` empty while still returning true.
    char text[LOCALE_NAME_MAX_LENGTH] = {};
    name.assign(text, table->localeNameFromLcid(lcid, text, sizeof text));
    return true;
}

// Registered at static initialisation. It holds only the two callbacks, so dlopen is still
// deferred until the mapping first calls one of them.
const Platform::Locale::IcuRegistrar g_icuMapping({&icuLcidOfName, &icuNameOfLcid});

// An environment variable, empty when unset.
std::string variable(const char* name) {
    // Read afresh on every call, so a change to the environment is seen by the next call.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string accountsServiceLanguage(const BusCalls::Deadline& deadline) {
    constexpr const char* kAccounts = "org.freedesktop.Accounts";
    // A null bus ends this source with an empty name, and the caller goes on to localed or the
    // environment.
    sd_bus* bus = BusCalls::threadBusIfOwned(BusCalls::Which::System, kAccounts, deadline);
    if (bus == nullptr) {
        return {};
    }
    SystemBus::Error error;
    SystemBus::Message reply;
    // FindUserById takes the uid as a 64-bit integer ("x") and answers the user's object path.
    if (BusCalls::callMethod(bus, deadline, kAccounts, "/org/freedesktop/Accounts", kAccounts, "FindUserById",
                             error, reply, "x", static_cast<int64_t>(::getuid())) < 0) {
        return {};
    }
    const char* path = nullptr;
    // `path` points into `reply`. It is used before `reply` goes out of scope at the end of the
    // function.
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) {
        return {};
    }
    std::string language;
    SystemBus::Error propertyError;
    if (BusCalls::getPropertyString(bus, deadline, kAccounts, path, "org.freedesktop.Accounts.User",
                                    "Language", language, propertyError) < 0) {
        return {};
    }
    return language;
}

// localed's LC_MESSAGES, else its LANG; empty when localed is not there.
std::string localedLocale(const BusCalls::Deadline& deadline) {
    constexpr const char* kLocaled = "org.freedesktop.locale1";
    sd_bus* bus = BusCalls::threadBusIfOwned(BusCalls::Which::System, kLocaled, deadline);
    if (bus == nullptr) {
        return {};
    }
    SystemBus::Error error;
    std::vector<std::string> entries;
    // Locale is a string array of NAME=value entries, parsed by localeFromLocaled.
    if (BusCalls::getPropertyStrv(bus, deadline, kLocaled, "/org/freedesktop/locale1", kLocaled, "Locale",
                                  entries, error) < 0) {
        return {};
    }
    return localeFromLocaled(entries);
}

// The environment's message language, in POSIX order.
std::string environmentLocale() {
    std::string language = variable("LANGUAGE");
    // LANGUAGE is a colon-separated priority list, and only its first entry counts: "de_DE:en"
    // gives "de_DE".
    if (const size_t colon = language.find(':'); colon != std::string::npos) {
        language.erase(colon);
    }
    // The first non-empty value wins. For example, with LANGUAGE unset, LC_ALL empty and LANG
    // "fr_FR.UTF-8", the answer is "fr_FR.UTF-8".
    for (const std::string& candidate :
         {language, variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG")}) {
        if (!candidate.empty()) {
            return candidate;
        }
    }
    return {};
}

// The two palettes, indexed by COLOR_*: 0x00BBGGRR (docs/desktop.md).
constexpr DWORD rgb(DWORD r, DWORD g, DWORD b) {
    // Red sits in the low byte: rgb(0, 120, 215) gives 0x00D77800.
    return r | (g << 8) | (b << 16);
}

// 31 entries, for indexes 0 through COLOR_MENUBAR, the bound GetSysColor checks before indexing.
constexpr DWORD kDefaultColours[31] = {
    rgb(200, 200, 200), rgb(0, 99, 177),    rgb(153, 180, 209), rgb(191, 205, 219), rgb(240, 240, 240),
    rgb(255, 255, 255), rgb(100, 100, 100), rgb(0, 0, 0),       rgb(0, 0, 0),       rgb(0, 0, 0),
    rgb(180, 180, 180), rgb(244, 247, 252), rgb(171, 171, 171), rgb(0, 120, 215),   rgb(255, 255, 255),
    rgb(240, 240, 240), rgb(160, 160, 160), rgb(109, 109, 109), rgb(0, 0, 0),       rgb(0, 0, 0),
    rgb(255, 255, 255), rgb(105, 105, 105), rgb(227, 227, 227), rgb(0, 0, 0),       rgb(255, 255, 225),
    rgb(0, 0, 0),       rgb(0, 102, 204),   rgb(185, 209, 234), rgb(215, 228, 242), rgb(0, 120, 215),
    rgb(240, 240, 240),
};

// Same indexing as kDefaultColours. GetSysColor picks this table whenever highContrast() answers
// true.
constexpr DWORD kHighContrastColours[31] = {
    rgb(0, 0, 0),       rgb(0, 0, 0),       rgb(128, 0, 128),   rgb(0, 128, 0),     rgb(0, 0, 0),
    rgb(0, 0, 0),       rgb(255, 255, 255), rgb(255, 255, 255), rgb(255, 255, 255), rgb(255, 255, 255),
    rgb(255, 255, 0),   rgb(0, 128, 0),     rgb(0, 0, 0),       rgb(26, 235, 255),  rgb(0, 0, 0),
    rgb(0, 0, 0),       rgb(128, 128, 128), rgb(63, 242, 63),   rgb(255, 255, 255), rgb(255, 255, 255),
    rgb(255, 255, 255), rgb(255, 255, 255), rgb(192, 192, 192), rgb(255, 255, 255), rgb(0, 0, 0),
    rgb(0, 0, 0),       rgb(255, 255, 0),   rgb(128, 0, 128),   rgb(0, 128, 0),     rgb(26, 235, 255),
    rgb(0, 0, 0),
};

// The one screen context GetDC hands out.
HDC screenContext() {
    // The address of a static serves as a unique, non-null handle. Nothing is stored behind it;
    // the entries below only compare against it.
    static char screen;
    return reinterpret_cast<HDC>(&screen);
}

// Whether this process's session is away: not active, or locked. A process
// outside any listed session (session 0) is never away by this measure.
bool sessionAway() {
    DWORD session = 0;
    // If the session id cannot be found, or the session is 0, the process counts as present.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) {
        return false;
    }
    std::vector<Sessions::SessionRecord> sessions;
    // If the sessions cannot be listed, the process likewise counts as present.
    if (Sessions::currentSessions(sessions) != ERROR_SUCCESS) {
        return false;
    }
    for (const Sessions::SessionRecord& record : sessions) {
        if (record.id == session) {
            // Any state other than WTSActive, for example a disconnected session, counts as away,
            // and so does a locked active session.
            return record.state != WTSActive || record.locked;
        }
    }
    return false;
}

// The desktop's screen saver on the session bus (GetActive of the first
// service that answers by `deadline`), else the X server's own.
bool screenSaverOn(const TessarilDesktopTable* table, const BusCalls::Deadline& deadline) {
    // The services are tried in this order. A service with no bus, a failed call or a reply that
    // is not a boolean moves on to the next one; all of them share one deadline.
    for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        sd_bus* bus = BusCalls::threadBusIfOwned(BusCalls::Which::Session, service, deadline);
        if (bus == nullptr) {
            continue;
        }
        // The object path is the service name with dots turned into slashes:
        // "org.gnome.ScreenSaver" becomes "/org/gnome/ScreenSaver".
        std::string objectPath = std::string("/") + service;
        for (char& c : objectPath) {
            if (c == '.') {
                c = '/';
            }
        }
        SystemBus::Error error;
        SystemBus::Message reply;
        if (BusCalls::callMethod(bus, deadline, service, objectPath.c_str(), service, "GetActive", error,
                                 reply, "") < 0) {
            continue;
        }
        int active = 0;
        if (sd_bus_message_read(reply.get(), "b", &active) >= 0) {
            return active != 0;
        }
    }
    int32_t on = 0;
    // The X server is asked only when no bus service answered. It counts as on only when it was
    // FOUND and reported a non-zero value.
    return table != nullptr && table->screenSaver(&on) == TESSARIL_DESKTOP_FOUND && on != 0;
}

QUERY_USER_NOTIFICATION_STATE notificationState() {
    // `table` may be null here; screenSaverOn and the banners check both test it before use.
    const TessarilDesktopTable* table = library();
    // The checks run in this order: away, then screen saver (both give NOT_PRESENT), then a
    // full-screen window (BUSY), then banners off (QUIET_TIME). The first that holds decides.
    if (sessionAway()) {
        return QUNS_NOT_PRESENT;
    }
    // The session bus's questions share the desktop's bound.
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kServiceAnswerMs);
    if (screenSaverOn(table, deadline)) {
        return QUNS_NOT_PRESENT;
    }
    bool full = false;
    if (ewmhFullScreen(full) && full) {
        return QUNS_BUSY;
    }
    // It starts at 1, so a missing schema or key leaves notifications accepted.
    int32_t banners = 1;
    if (table != nullptr && sessionSettings(deadline) &&
        table->settingsBoolean(kNotificationsSchema, "show-banners", &banners) == TESSARIL_DESKTOP_FOUND &&
        banners == 0) {
        return QUNS_QUIET_TIME;
    }
    return QUNS_ACCEPTS_NOTIFICATIONS;
}

} // namespace

std::string localeFromLocaled(const std::vector<std::string>& entries) {
    std::string messages;
    std::string lang;
    for (const std::string& text : entries) {
        // rfind at position 0 is a starts-with test. When an entry occurs twice, the later one
        // replaces the earlier.
        if (text.rfind("LC_MESSAGES=", 0) == 0) {
            messages = text.substr(12);
        } else if (text.rfind("LANG=", 0) == 0) {
            lang = text.substr(5);
        }
    }
    // For example, {"LANG=de_DE.UTF-8", "LC_MESSAGES=en_US.UTF-8"} gives "en_US.UTF-8". An empty
    // LC_MESSAGES value falls back to LANG.
    return !messages.empty() ? messages : lang;
}

const TessarilDesktopTable* library() noexcept {
    static std::once_flag once;
    static const TessarilDesktopTable* table = nullptr;
    try {
        // call_once runs load() once across all threads. If load throws, the flag stays unset:
        // this call answers null and a later call tries again.
        std::call_once(once, [] { table = load(); });
    } catch (...) {
        return nullptr;
    }
    return table;
}

bool sessionSettings(const BusCalls::Deadline& deadline) {
    // The address check comes first, so without a session bus address no connection is attempted
    // at all.
    return !SessionBus::address().empty() &&
           BusCalls::threadBus(BusCalls::Which::Session, deadline) != nullptr;
}

UINT screenDpi() {
    const TessarilDesktopTable* table = library();
    if (table == nullptr) {
        return USER_DEFAULT_SCREEN_DPI;
    }
    uint32_t dpi = 0;
    // An Xft.dpi that was found is returned as read, with no range check.
    if (table->xftDpi(&dpi) == TESSARIL_DESKTOP_FOUND) {
        return dpi;
    }
    double factor = 0;
    if (sessionSettings(BusCalls::Deadline::after(kServiceAnswerMs)) &&
        table->settingsDouble(kInterfaceSchema, "text-scaling-factor", &factor) == TESSARIL_DESKTOP_FOUND &&
        factor >= 0.25 && factor <= 10.0) {
        return static_cast<UINT>(std::lround(factor * USER_DEFAULT_SCREEN_DPI));
    }
    return USER_DEFAULT_SCREEN_DPI;
}

bool highContrast() {
    const TessarilDesktopTable* table = library();
    int32_t on = 0;
    // Short-circuited: GSettings is read only with the library present and a session bus that
    // answers within the bound.
    return table != nullptr && sessionSettings(BusCalls::Deadline::after(kServiceAnswerMs)) &&
           table->settingsBoolean(kContrastSchema, "high-contrast", &on) == TESSARIL_DESKTOP_FOUND && on != 0;
}

bool ewmhFullScreen(bool& fullScreen) {
    const TessarilDesktopTable* table = library();
    int32_t full = 0;
    // When this returns false, `fullScreen` is left as the caller set it.
    if (table == nullptr || table->ewmhFullScreen(&full) != TESSARIL_DESKTOP_FOUND) {
        return false;
    }
    fullScreen = full != 0;
    return true;
}

std::string userLocaleName() {
    // One bound for the answer: a service that used it up leaves the next
    // source no time, and the environment answers.
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kServiceAnswerMs);
    // An empty Language, which a user who never chose one can have, falls through to localed.
    if (std::string language = accountsServiceLanguage(deadline); !language.empty()) {
        return language;
    }
    if (std::string locale = localedLocale(deadline); !locale.empty()) {
        return locale;
    }
    return environmentLocale();
}

std::string systemLocaleName() {
    // The system's language skips AccountsService, which holds per-user settings only.
    if (std::string locale = localedLocale(BusCalls::Deadline::after(kServiceAnswerMs)); !locale.empty()) {
        return locale;
    }
    return environmentLocale();
}

LANGID languageOf(const std::string& posixName) {
    return languageFromLcid(Platform::Locale::lcidOfName(posixName));
}

} // namespace Platform::Desktop

using namespace Platform::Desktop;

HDC GetDC(HWND) noexcept {
    // Every window, null included, gets the same context.
    return screenContext();
}

int ReleaseDC(HWND, HDC context) noexcept {
    return context == screenContext() ? 1 : 0;
}

int GetDeviceCaps(HDC context, int index) noexcept {
    // Only the two DPI indexes are answered, both with the same value; any other index or context
    // gives 0.
    if (context != screenContext() || (index != LOGPIXELSX && index != LOGPIXELSY)) {
        return 0;
    }
    return Platform::SysCalls::guarded(static_cast<int>(USER_DEFAULT_SCREEN_DPI),
                                       [] { return static_cast<int>(screenDpi()); });
}

UINT GetDpiForSystem(void) noexcept {
    return Platform::SysCalls::guarded(USER_DEFAULT_SCREEN_DPI, [] { return screenDpi(); });
}

UINT GetDpiForWindow(HWND) noexcept {
    // There is no per-window DPI: every window answers the system's.
    return GetDpiForSystem();
}

BOOL SystemParametersInfoW(UINT action, UINT size, PVOID parameter, UINT) noexcept {
    // SPI_GETHIGHCONTRAST is the only action answered; every other action fails.
    if (action != SPI_GETHIGHCONTRAST) {
        return Platform::failWith(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
    }
    auto* contrast = static_cast<HIGHCONTRASTW*>(parameter);
    // The size argument and the structure's cbSize must both match, or the call fails without
    // reading any setting.
    if (contrast == nullptr || size != sizeof(HIGHCONTRASTW) || contrast->cbSize != sizeof(HIGHCONTRASTW)) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        // HCF_AVAILABLE is set on every success, and no scheme name is given.
        contrast->dwFlags = HCF_AVAILABLE | (highContrast() ? HCF_HIGHCONTRASTON : 0u);
        contrast->lpszDefaultScheme = nullptr;
        return TRUE;
    });
}

DWORD GetSysColor(int index) noexcept {
    // An index out of range gives 0, with no error set.
    if (index < 0 || index > COLOR_MENUBAR) {
        return 0;
    }
    // Each call reads GSettings afresh, so it may wait on the session bus for up to
    // kServiceAnswerMs.
    const bool contrast = Platform::SysCalls::guarded(false, [] { return highContrast(); });
    return (contrast ? kHighContrastColours : kDefaultColours)[index];
}

LANGID GetUserDefaultUILanguage(void) noexcept {
    return Platform::SysCalls::guarded(kDefaultLanguage, [] { return languageOf(userLocaleName()); });
}

int LCIDToLocaleName(LCID locale, LPWSTR name, int size, DWORD flags) noexcept {
    // LOCALE_ALLOW_NEUTRAL_NAMES is the only flag accepted, and nothing below reads it.
    if ((flags & ~LOCALE_ALLOW_NEUTRAL_NAMES) != 0) {
        return Platform::failWith(ERROR_INVALID_FLAGS, 0);
    }
    // Size 0 with a null buffer asks for the length. Any other pairing of a zero size and a null
    // buffer is invalid.
    if (size < 0 || (size > 0 && name == nullptr) || (size == 0 && name != nullptr)) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, 0);
    }
    return Platform::SysCalls::guarded(0, [&]() -> int {
        LCID lcid = locale;
        // The two default ids resolve through the same chains as GetUserDefaultUILanguage and the
        // system's language, down to a language id.
        if (lcid == LOCALE_USER_DEFAULT) {
            lcid = languageOf(userLocaleName());
        } else if (lcid == LOCALE_SYSTEM_DEFAULT) {
            lcid = languageOf(systemLocaleName());
        }
        const std::string text = Platform::Locale::localeNameOf(lcid);
        if (text.empty() || text.size() >= LOCALE_NAME_MAX_LENGTH) {
            return Platform::failWith(ERROR_INVALID_PARAMETER, 0);
        }
        // The length includes the NUL: "de-DE" needs 6.
        const int needed = static_cast<int>(text.size()) + 1;
        if (size == 0) {
            return needed;
        }
        if (size < needed) {
            return Platform::failWith(ERROR_INSUFFICIENT_BUFFER, 0);
        }
        // The NUL is copied too (i runs up to size()). Each byte is widened to one wchar_t.
        for (size_t i = 0; i <= text.size(); ++i) {
            name[i] = static_cast<wchar_t>(static_cast<unsigned char>(text.c_str()[i]));
        }
        return needed;
    });
}

HRESULT SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state) noexcept {
    // A null pointer is refused before any desktop source is read.
    if (state == nullptr) {
        return E_INVALIDARG;
    }
    return Platform::SysCalls::guarded(E_FAIL, [&]() -> HRESULT {
        *state = notificationState();
        return S_OK;
    });
}
