// libtessaril-desktop.so: the desktop's state read from X11, GSettings and
// ICU for the runtime (DesktopLibrary.h says what the table offers).
//
// Xlib. Every connection gets an I/O-error exit handler that returns, so a
// display that goes away marks the connection dead instead of ending the
// process; the process-wide error handlers are set once and stay quiet (a
// BadWindow from a window that closed between two reads is an ordinary
// answer here). A dead connection is never closed with XCloseDisplay, only
// let go of (abandonConnection). Resources are parsed by hand rather than
// with Xrm, whose quark table is process-wide and unguarded without
// XInitThreads.
//
// GLib. GSettings is asked only where the runtime found a session bus, and
// that bus's connection is told not to end the process when it closes. A
// watch's GSettings objects are made with the watch's own main
// context as the thread default, so their "changed" signals are dispatched
// only when the watch's thread dispatches that context: there is no second
// loop. A schema or key that is not installed is never asked for (GSettings
// aborts on those).
#include "desktop/DesktopLibrary.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <poll.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// ---- X11 ----------------------------------------------------------------

int quietError(Display*, XErrorEvent*) {
    return 0;
}

int quietIoError(Display*) {
    return 0;
}

struct Connection {
    Display* display = nullptr;
    bool dead = false;
};

void markDead(Display*, void* data) {
    static_cast<Connection*>(data)->dead = true;
}

void setHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(&quietError);
        XSetIOErrorHandler(&quietIoError);
    });
}

// Opening and closing connections touch Xlib's process-wide state: one at a
// time, whichever connection (the query's, a watch's) it is.
std::mutex& connectionsMutex() {
    static std::mutex* mutex = new std::mutex; // lives with the process
    return *mutex;
}

bool openConnection(Connection& connection) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return false;
    }
    const std::lock_guard<std::mutex> lock(connectionsMutex());
    setHandlersOnce();
    connection.display = XOpenDisplay(name);
    connection.dead = false;
    if (connection.display == nullptr) {
        return false;
    }
    XSetIOErrorExitHandler(connection.display, &markDead, &connection);
    return true;
}

// Lets go of a connection without a word to Xlib: its socket is closed and
// its Display kept, unused, for the process's life. For one whose I/O error
// handler ran, which XCloseDisplay cannot close safely: Xlib's I/O error
// path leaves the Display locked by the thread that met the error (from any
// other thread XCloseDisplay waits for that lock forever), and libXext may
// still list a record of the Display that it freed when a request failed
// (XCloseDisplay frees it again).
void abandonConnection(Connection& connection) {
    if (connection.display != nullptr) {
        const std::lock_guard<std::mutex> lock(connectionsMutex());
        ::close(ConnectionNumber(connection.display));
        // Kept where they stay reachable: one per connection lost.
        static auto* abandoned = new std::vector<Display*>; // lives with the process
        try {
            abandoned->push_back(connection.display);
        } catch (const std::bad_alloc&) {
            // Out of memory: it stays unreachable, as unused as the others.
        }
        connection.display = nullptr;
    }
    connection.dead = false;
}

void closeConnection(Connection& connection) {
    if (connection.dead) {
        abandonConnection(connection);
        return;
    }
    if (connection.display != nullptr) {
        const std::lock_guard<std::mutex> lock(connectionsMutex());
        XCloseDisplay(connection.display);
        connection.display = nullptr;
    }
    connection.dead = false; // an I/O error met while closing is the closed one's
}

struct Atoms {
    Atom resourceManager = None;
    Atom supportingCheck = None;
    Atom supported = None;
    Atom activeWindow = None;
    Atom state = None;
    Atom fullScreen = None;

    void intern(Display* display) {
        resourceManager = XA_RESOURCE_MANAGER;
        supportingCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        supported = XInternAtom(display, "_NET_SUPPORTED", False);
        activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        state = XInternAtom(display, "_NET_WM_STATE", False);
        fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    }
};

// A property as 32-bit items (atoms, windows) or bytes (strings).
struct Property {
    std::vector<unsigned long> items;
    std::string text;
    bool present = false;
};

Property readProperty(Display* display, Window window, Atom property, Atom type) {
    Property out;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1L << 20, False, type, &actualType, &format, &count,
                           &after, &data) != Success) {
        return out;
    }
    if (data != nullptr && actualType == type) {
        out.present = true;
        if (format == 32) {
            // Xlib hands 32-bit items as longs.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.items.assign(items, items + count);
        } else if (format == 8) {
            out.text.assign(reinterpret_cast<const char*>(data), count);
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return out;
}

// "Xft.dpi:\t120" among the resource lines; a fraction is rounded.
bool parseXftDpi(const std::string& resources, uint32_t& dpi) {
    size_t start = 0;
    while (start < resources.size()) {
        size_t end = resources.find('\n', start);
        if (end == std::string::npos) {
            end = resources.size();
        }
        std::string line = resources.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            name.pop_back();
        }
        if (name != "Xft.dpi") {
            continue;
        }
        const char* value = line.c_str() + colon + 1;
        char* rest = nullptr;
        const double parsed = std::strtod(value, &rest);
        if (rest == value || !(parsed >= 1.0 && parsed <= 10000.0)) {
            return false;
        }
        dpi = static_cast<uint32_t>(std::lround(parsed));
        return true;
    }
    return false;
}

bool readXftDpi(Display* display, const Atoms& atoms, uint32_t& dpi) {
    const Property resources =
        readProperty(display, DefaultRootWindow(display), atoms.resourceManager, XA_STRING);
    return resources.present && parseXftDpi(resources.text, dpi);
}

bool hasItem(const Property& property, unsigned long item) {
    for (unsigned long value : property.items) {
        if (value == item) {
            return true;
        }
    }
    return false;
}

// The window manager's check window, when one speaking EWMH runs.
bool ewmhPresent(Display* display, const Atoms& atoms) {
    const Window root = DefaultRootWindow(display);
    const Property check = readProperty(display, root, atoms.supportingCheck, XA_WINDOW);
    if (check.items.empty() || check.items[0] == None) {
        return false;
    }
    // A stale check window (its manager gone) does not point at itself.
    const Property self = readProperty(display, check.items[0], atoms.supportingCheck, XA_WINDOW);
    if (self.items.empty() || self.items[0] != check.items[0]) {
        return false;
    }
    const Property supported = readProperty(display, root, atoms.supported, XA_ATOM);
    return hasItem(supported, atoms.activeWindow) && hasItem(supported, atoms.fullScreen);
}

Window activeWindow(Display* display, const Atoms& atoms) {
    const Property active = readProperty(display, DefaultRootWindow(display), atoms.activeWindow, XA_WINDOW);
    return active.items.empty() ? None : static_cast<Window>(active.items[0]);
}

bool isFullScreen(Display* display, const Atoms& atoms, Window window) {
    if (window == None) {
        return false;
    }
    return hasItem(readProperty(display, window, atoms.state, XA_ATOM), atoms.fullScreen);
}

// The query connection: any thread, one at a time.
struct Query {
    std::mutex mutex;
    Connection connection;
    Atoms atoms;
    std::string displayName;
    pid_t owner = 0; // the process that opened the connection

    // The open connection for the current DISPLAY, reopened when it died or
    // DISPLAY names another.
    Display* display() {
        const char* name = std::getenv("DISPLAY");
        const std::string wanted = name != nullptr ? name : "";
        if (connection.display != nullptr && owner != ::getpid()) {
            // A forked child shares the parent's socket: it drops its copy
            // without a word on it and opens its own.
            ::close(ConnectionNumber(connection.display));
            connection.display = nullptr;
        }
        if (connection.display != nullptr && (connection.dead || wanted != displayName)) {
            closeConnection(connection);
        }
        if (connection.display == nullptr) {
            displayName = wanted;
            if (!openConnection(connection)) {
                return nullptr;
            }
            owner = ::getpid();
            atoms.intern(connection.display);
            // The screen saver's extension is set up now, while the new
            // connection answers: libXext's first setup of an extension on a
            // Display also sets up its generic events, and a connection that
            // breaks during that leaves libXext using and listing a record it
            // freed (a crash then, or a double free at XCloseDisplay).
            int eventBase = 0;
            int errorBase = 0;
            (void)XScreenSaverQueryExtension(connection.display, &eventBase, &errorBase);
        }
        return connection.display;
    }
    bool answered() const { return !connection.dead; }
};

Query& query() {
    static Query* instance = new Query; // lives with the process: no order at exit
    return *instance;
}

// Asks `read` (which returns FOUND or ABSENT) on the query connection. A
// connection that broke meanwhile (its X server ended, and maybe another
// took its display since, as when the display manager restarts Xorg) is let
// go of and asked once more on a new one, so the first call after a restart
// answers from the new server.
template <typename Read> int32_t ask(Read&& read) {
    Query& q = query();
    const std::lock_guard<std::mutex> lock(q.mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Display* display = q.display();
        if (display == nullptr) {
            return TESSARIL_DESKTOP_ABSENT;
        }
        const int32_t found = read(display, q.atoms);
        if (q.answered()) {
            return found;
        }
    }
    return TESSARIL_DESKTOP_ABSENT;
}

int32_t xftDpi(uint32_t* dpi) {
    uint32_t value = 0;
    const int32_t found = ask([&](Display* display, const Atoms& atoms) {
        return readXftDpi(display, atoms, value) ? TESSARIL_DESKTOP_FOUND : TESSARIL_DESKTOP_ABSENT;
    });
    if (found == TESSARIL_DESKTOP_FOUND) {
        *dpi = value;
    }
    return found;
}

int32_t ewmhFullScreen(int32_t* fullScreen) {
    bool full = false;
    const int32_t found = ask([&](Display* display, const Atoms& atoms) {
        if (!ewmhPresent(display, atoms)) {
            return TESSARIL_DESKTOP_ABSENT;
        }
        full = isFullScreen(display, atoms, activeWindow(display, atoms));
        return TESSARIL_DESKTOP_FOUND;
    });
    if (found == TESSARIL_DESKTOP_FOUND) {
        *fullScreen = full ? 1 : 0;
    }
    return found;
}

int32_t screenSaver(int32_t* on) {
    int state = ScreenSaverOff;
    const int32_t found = ask([&](Display* display, const Atoms&) {
        int eventBase = 0;
        int errorBase = 0;
        if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
            return TESSARIL_DESKTOP_ABSENT;
        }
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (info == nullptr) {
            return TESSARIL_DESKTOP_ABSENT;
        }
        const Status status = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
        state = info->state;
        XFree(info);
        return status != 0 ? TESSARIL_DESKTOP_FOUND : TESSARIL_DESKTOP_ABSENT;
    });
    if (found == TESSARIL_DESKTOP_FOUND) {
        *on = state == ScreenSaverOn ? 1 : 0;
    }
    return found;
}

// ---- GSettings ----------------------------------------------------------

// The session bus GSettings hears dconf on, made not to end the process when
// the bus goes away: GLib's shared connection raises SIGTERM on close unless
// told otherwise, and a session bus that stops must not stop the service or
// a host with it. Held while open; a closed one is replaced at the next use.
// False when there is none.
bool tameSessionBus() {
    static std::mutex mutex;
    static GDBusConnection* held = nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (held != nullptr && !g_dbus_connection_is_closed(held)) {
        return true;
    }
    if (held != nullptr) {
        g_object_unref(held);
        held = nullptr;
    }
    GError* error = nullptr;
    held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (held == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_dbus_connection_set_exit_on_close(held, FALSE);
    return true;
}

// The installed schema with `key`, else null (GSettings must not be asked).
GSettingsSchema* schemaWithKey(const char* schema, const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return nullptr;
    }
    GSettingsSchema* found = g_settings_schema_source_lookup(source, schema, TRUE);
    if (found != nullptr && !g_settings_schema_has_key(found, key)) {
        g_settings_schema_unref(found);
        return nullptr;
    }
    return found;
}

// The value of a key of the expected type, read afresh; null when absent.
GVariant* readSetting(const char* schema, const char* key, const GVariantType* type) {
    if (!tameSessionBus()) {
        return nullptr;
    }
    GSettingsSchema* found = schemaWithKey(schema, key);
    if (found == nullptr) {
        return nullptr;
    }
    GSettings* settings = g_settings_new_full(found, nullptr, nullptr);
    g_settings_schema_unref(found);
    GVariant* value = g_settings_get_value(settings, key);
    g_object_unref(settings);
    if (value != nullptr && !g_variant_is_of_type(value, type)) {
        g_variant_unref(value);
        return nullptr;
    }
    return value;
}

int32_t settingsBoolean(const char* schema, const char* key, int32_t* out) {
    GVariant* value = readSetting(schema, key, G_VARIANT_TYPE_BOOLEAN);
    if (value == nullptr) {
        return TESSARIL_DESKTOP_ABSENT;
    }
    *out = g_variant_get_boolean(value) ? 1 : 0;
    g_variant_unref(value);
    return TESSARIL_DESKTOP_FOUND;
}

int32_t settingsDouble(const char* schema, const char* key, double* out) {
    GVariant* value = readSetting(schema, key, G_VARIANT_TYPE_DOUBLE);
    if (value == nullptr) {
        return TESSARIL_DESKTOP_ABSENT;
    }
    *out = g_variant_get_double(value);
    g_variant_unref(value);
    return TESSARIL_DESKTOP_FOUND;
}

// ---- ICU ----------------------------------------------------------------

uint32_t lcidOf(const std::string& name) {
    return uloc_getLCID(name.c_str());
}

// "ll_CC.codeset@modifier": the codeset goes; a script modifier becomes the
// script subtag ICU expects ("sr_RS@latin" is sr_Latn_RS), another modifier
// a variant ("ca_ES@valencia").
uint32_t lcidFromPosix(const char* posix) {
    if (posix == nullptr) {
        return 0;
    }
    std::string name = posix;
    std::string modifier;
    if (const size_t at = name.find('@'); at != std::string::npos) {
        modifier = name.substr(at + 1);
        name.erase(at);
    }
    if (const size_t dot = name.find('.'); dot != std::string::npos) {
        name.erase(dot);
    }
    if (name.empty() || name == "C" || name == "POSIX") {
        return 0;
    }
    const size_t underscore = name.find('_');
    const std::string language = name.substr(0, underscore);
    const std::string region = underscore == std::string::npos ? "" : name.substr(underscore + 1);
    std::string script;
    if (modifier == "latin") {
        script = "Latn";
    } else if (modifier == "cyrillic") {
        script = "Cyrl";
    } else if (modifier == "valencia") {
        name += "_VALENCIA";
    }
    if (!script.empty()) {
        name = language + "_" + script + (region.empty() ? "" : "_" + region);
    }
    char canonical[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_canonicalize(name.c_str(), canonical, sizeof canonical, &status);
    if (U_FAILURE(status)) {
        return 0;
    }
    uint32_t lcid = lcidOf(canonical);
    if (lcid == 0 || region.empty()) {
        // A bare language stands for its likeliest region ("de" is de_DE),
        // as a user's UI language names a specific locale.
        char likely[ULOC_FULLNAME_CAPACITY] = {};
        status = U_ZERO_ERROR;
        uloc_addLikelySubtags(canonical, likely, sizeof likely, &status);
        char country[ULOC_COUNTRY_CAPACITY] = {};
        UErrorCode countryStatus = U_ZERO_ERROR;
        uloc_getCountry(likely, country, sizeof country, &countryStatus);
        if (U_SUCCESS(status) && U_SUCCESS(countryStatus) && country[0] != '\0') {
            std::string specific = language;
            if (!script.empty()) {
                specific += "_" + script;
            }
            specific += "_";
            specific += country;
            if (const uint32_t better = lcidOf(specific); better != 0) {
                lcid = better;
            }
        }
    }
    return lcid;
}

size_t localeNameFromLcid(uint32_t lcid, char* out, size_t size) {
    char locale[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getLocaleForLCID(lcid, locale, sizeof locale, &status);
    if (U_FAILURE(status) || length <= 0 || std::strcmp(locale, "root") == 0) {
        return 0;
    }
    char tag[ULOC_FULLNAME_CAPACITY] = {};
    status = U_ZERO_ERROR;
    const int32_t tagLength = uloc_toLanguageTag(locale, tag, sizeof tag, TRUE, &status);
    if (U_FAILURE(status) || tagLength <= 0 || static_cast<size_t>(tagLength) >= size) {
        return 0;
    }
    std::memcpy(out, tag, static_cast<size_t>(tagLength) + 1);
    return static_cast<size_t>(tagLength);
}

// ---- watches ------------------------------------------------------------

constexpr const char* kContrastSchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kContrastKey = "high-contrast";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kScalingKey = "text-scaling-factor";

struct Watch {
    TessarilDesktopWatchOptions options{};
    Connection connection;
    Atoms atoms;
    Window watchedActive = None; // whose _NET_WM_STATE changes are selected

    GMainContext* context = nullptr;
    std::vector<GSettings*> settings;
    std::vector<GPollFD> pollFds; // the context's, of the last prepare
    int priority = 0;
    bool acquired = false; // the context, by the watch's thread
    bool queried = false;  // pollFds hold the context's descriptors of a prepare not yet checked

    int screenSaverEvent = -1; // MIT-SCREEN-SAVER's notify event type, when selected

    std::vector<pollfd> polls; // what the caller sleeps on: pollFds, then the display's
    uint32_t changes = 0;
};

void onSettingChanged(GSettings*, gchar* key, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (std::strcmp(key, kContrastKey) == 0) {
        watch->changes |= TESSARIL_DESKTOP_CONTRAST;
    } else if (std::strcmp(key, kScalingKey) == 0) {
        watch->changes |= TESSARIL_DESKTOP_DPI;
    }
}

void watchSetting(Watch& watch, const char* schema, const char* key) {
    GSettingsSchema* found = schemaWithKey(schema, key);
    if (found == nullptr) {
        return;
    }
    GSettings* settings = g_settings_new_full(found, nullptr, nullptr);
    g_settings_schema_unref(found);
    const std::string signal = std::string("changed::") + key;
    g_signal_connect(settings, signal.c_str(), G_CALLBACK(&onSettingChanged), &watch);
    // GSettings tells of a key's changes only once it has been read.
    GVariant* value = g_settings_get_value(settings, key);
    if (value != nullptr) {
        g_variant_unref(value);
    }
    watch.settings.push_back(settings);
}

// Follows the active window's state: selects its property changes, and
// drops the selection on the one it replaces.
void followActive(Watch& watch) {
    Display* display = watch.connection.display;
    const Window active = activeWindow(display, watch.atoms);
    if (active == watch.watchedActive) {
        return;
    }
    if (watch.watchedActive != None) {
        XSelectInput(display, watch.watchedActive, NoEventMask);
    }
    if (active != None) {
        XSelectInput(display, active, PropertyChangeMask);
    }
    watch.watchedActive = active;
    watch.changes |= TESSARIL_DESKTOP_FULL_SCREEN;
}

void drainX(Watch& watch) {
    Display* display = watch.connection.display;
    if (display == nullptr) {
        return;
    }
    while (!watch.connection.dead && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == watch.screenSaverEvent) {
            watch.changes |= TESSARIL_DESKTOP_SCREEN_SAVER;
            continue;
        }
        if (event.type != PropertyNotify) {
            continue;
        }
        const XPropertyEvent& property = event.xproperty;
        if (property.window == DefaultRootWindow(display)) {
            if (property.atom == watch.atoms.resourceManager) {
                watch.changes |= TESSARIL_DESKTOP_DPI;
            } else if (property.atom == watch.atoms.activeWindow) {
                followActive(watch);
            } else if (property.atom == watch.atoms.supportingCheck ||
                       property.atom == watch.atoms.supported) {
                watch.changes |= TESSARIL_DESKTOP_FULL_SCREEN;
            }
        } else if (property.window == watch.watchedActive && property.atom == watch.atoms.state) {
            watch.changes |= TESSARIL_DESKTOP_FULL_SCREEN;
        }
    }
    if (watch.connection.dead) {
        closeConnection(watch.connection);
        watch.watchedActive = None;
        watch.screenSaverEvent = -1;
        watch.changes |= TESSARIL_DESKTOP_LOST;
    }
}

void closeWatch(Watch* watch) {
    for (GSettings* settings : watch->settings) {
        g_signal_handlers_disconnect_by_data(settings, watch);
        g_object_unref(settings);
    }
    if (watch->context != nullptr) {
        if (watch->acquired) {
            g_main_context_release(watch->context);
        }
        g_main_context_unref(watch->context);
    }
    closeConnection(watch->connection);
    delete watch;
}

// The display part of a watch: its connection with the events it selects.
bool connectDisplay(Watch& watch) {
    const TessarilDesktopWatchOptions& options = watch.options;
    if ((options.x11 == 0 && options.screenSaver == 0) || !openConnection(watch.connection)) {
        return false;
    }
    Display* display = watch.connection.display;
    if (options.x11 != 0) {
        watch.atoms.intern(display);
        XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
        followActive(watch);
    }
    int eventBase = 0;
    int errorBase = 0;
    if (options.screenSaver != 0 && XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
        XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
        watch.screenSaverEvent = eventBase + ScreenSaverNotify;
    }
    XSync(display, False);
    return true;
}

void* watchOpen(const TessarilDesktopWatchOptions* options) {
    auto* watch = new Watch;
    watch->options = *options;
    connectDisplay(*watch);
    if (options->gsettings != 0 && tameSessionBus()) {
        watch->context = g_main_context_new();
        g_main_context_push_thread_default(watch->context);
        watchSetting(*watch, kContrastSchema, kContrastKey);
        watchSetting(*watch, kInterfaceSchema, kScalingKey);
        g_main_context_pop_thread_default(watch->context);
        watch->acquired = g_main_context_acquire(watch->context) != FALSE;
    }
    watch->changes = 0; // what opening saw is the start, not a change
    return watch;
}

int32_t watchConnect(void* raw) {
    auto* watch = static_cast<Watch*>(raw);
    if (watch->connection.display != nullptr) {
        return TESSARIL_DESKTOP_FOUND;
    }
    if (!connectDisplay(*watch)) {
        return TESSARIL_DESKTOP_ABSENT;
    }
    watch->changes |= TESSARIL_DESKTOP_DPI | TESSARIL_DESKTOP_FULL_SCREEN | TESSARIL_DESKTOP_SCREEN_SAVER;
    return TESSARIL_DESKTOP_FOUND;
}

int32_t watchPrepare(void* raw, const pollfd** polls, int32_t* timeoutMs) {
    auto* watch = static_cast<Watch*>(raw);
    int timeout = -1;
    watch->polls.clear();
    if (watch->context != nullptr && watch->acquired) {
        g_main_context_prepare(watch->context, &watch->priority);
        watch->pollFds.resize(8);
        for (;;) {
            const int needed =
                g_main_context_query(watch->context, watch->priority, &timeout, watch->pollFds.data(),
                                     static_cast<int>(watch->pollFds.size()));
            if (static_cast<size_t>(needed) <= watch->pollFds.size()) {
                watch->pollFds.resize(static_cast<size_t>(needed));
                break;
            }
            watch->pollFds.resize(static_cast<size_t>(needed));
        }
        for (const GPollFD& fd : watch->pollFds) {
            watch->polls.push_back({fd.fd, static_cast<short>(fd.events), 0});
        }
        watch->queried = true;
    }
    if (watch->connection.display != nullptr) {
        watch->polls.push_back({ConnectionNumber(watch->connection.display), POLLIN, 0});
    }
    *polls = watch->polls.data();
    *timeoutMs = timeout;
    return static_cast<int32_t>(watch->polls.size());
}

uint32_t watchDispatch(void* raw, const pollfd* ready, int32_t count) {
    auto* watch = static_cast<Watch*>(raw);
    if (watch->context != nullptr && watch->acquired && watch->queried) {
        watch->queried = false;
        // The context's descriptors lead what the prepare handed out.
        for (size_t i = 0; i < watch->pollFds.size(); ++i) {
            GPollFD& fd = watch->pollFds[i];
            fd.revents = 0;
            if (ready != nullptr && i < static_cast<size_t>(count) && ready[i].fd == fd.fd) {
                fd.revents = static_cast<gushort>(ready[i].revents);
            }
        }
        if (g_main_context_check(watch->context, watch->priority, watch->pollFds.data(),
                                 static_cast<int>(watch->pollFds.size()))) {
            g_main_context_dispatch(watch->context);
        }
    }
    drainX(*watch);
    const uint32_t changes = watch->changes;
    watch->changes = 0;
    return changes;
}

void watchClose(void* raw) {
    closeWatch(static_cast<Watch*>(raw));
}

const TessarilDesktopTable kTable = {
    sizeof(TessarilDesktopTable),
    &xftDpi,
    &ewmhFullScreen,
    &screenSaver,
    &settingsBoolean,
    &settingsDouble,
    &lcidFromPosix,
    &localeNameFromLcid,
    &watchOpen,
    &watchPrepare,
    &watchDispatch,
    &watchClose,
    &watchConnect,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const TessarilDesktopTable*
TessarilDesktopOpen(uint32_t size) {
    return size <= sizeof(TessarilDesktopTable) ? &kTable : nullptr;
}
