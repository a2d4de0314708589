#pragma once
// The table between the runtime and its desktop library,
// libtessaril-desktop.so: the only code of the platform that links X11, GLib
// (GIO) and ICU. The runtime loads it on the first desktop or locale call,
// so a process that makes neither never maps those libraries. Plain C types only:
// nothing throws across the table and no C++ object crosses it.
//
// Threads. The query functions may be called from any thread: X11 queries
// go through a connection of the library's own, under a mutex, never through
// a watch's connection (Xlib is not thread-safe without XInitThreads). A
// watch belongs to the thread that opened it: its X11 connection and its GLib
// main context are used on that thread only.
#include <poll.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// What a reading found. Absent means the source is not there (no display,
// no window manager speaking EWMH, no schema): the caller takes the next
// source or the default.
enum TessarilDesktopFound : int32_t {
    TESSARIL_DESKTOP_ABSENT = 0,
    TESSARIL_DESKTOP_FOUND = 1,
};

// What a watch saw change since the last dispatch: the inputs of a value,
// which the runtime reads again and compares with what it delivered last.
enum TessarilDesktopChange : uint32_t {
    TESSARIL_DESKTOP_DPI = 1u << 0,          // RESOURCE_MANAGER, text-scaling-factor
    TESSARIL_DESKTOP_CONTRAST = 1u << 1,     // high-contrast
    TESSARIL_DESKTOP_FULL_SCREEN = 1u << 2,  // the active window or its state
    TESSARIL_DESKTOP_LOST = 1u << 3,         // the display connection broke
    TESSARIL_DESKTOP_SCREEN_SAVER = 1u << 4, // the X server's screen saver went on or off
};

struct TessarilDesktopWatchOptions {
    int32_t x11;         // watch the display of DISPLAY (DPI, the active window)
    int32_t gsettings;   // watch GSettings (only with a session bus to hear dconf on)
    int32_t screenSaver; // watch the X server's screen saver (MIT-SCREEN-SAVER's notify)
};

struct TessarilDesktopTable {
    uint32_t size; // sizeof(TessarilDesktopTable) of the library

    // X11, on the library's query connection.
    // Xft.dpi of the root window's RESOURCE_MANAGER, read afresh.
    int32_t (*xftDpi)(uint32_t* dpi);
    // Whether a window manager speaks EWMH (_NET_SUPPORTING_WM_CHECK and
    // _NET_SUPPORTED with _NET_ACTIVE_WINDOW and _NET_WM_STATE_FULLSCREEN),
    // and then whether the active window is full screen.
    int32_t (*ewmhFullScreen)(int32_t* fullScreen);
    // The X server's own screen saver (MIT-SCREEN-SAVER): 1 while it is on.
    int32_t (*screenSaver)(int32_t* on);

    // GSettings: a key of an installed schema, read afresh.
    int32_t (*settingsBoolean)(const char* schema, const char* key, int32_t* value);
    int32_t (*settingsDouble)(const char* schema, const char* key, double* value);

    // ICU. The Windows locale id of a POSIX locale name ("de_DE.UTF-8",
    // "sr_RS@latin"); 0 when ICU knows none.
    uint32_t (*lcidFromPosix)(const char* name);
    // The language tag of a locale id ("de-DE") as UTF-8, NUL-terminated;
    // its length without the NUL, 0 when ICU knows none or it does not fit.
    size_t (*localeNameFromLcid)(uint32_t lcid, char* name, size_t size);

    // A watch: opened, waited on and closed on one thread. It has no loop of
    // its own: the caller's loop sleeps on what watchPrepare asks for, as
    // poll() would, and hands what it saw to watchDispatch.
    void* (*watchOpen)(const TessarilDesktopWatchOptions* options);
    // What to sleep on until the next dispatch: the descriptors (the X11
    // connection's and the GLib main context's) with their events, in an
    // array of the watch's own that stays valid until its next call, and the
    // longest sleep in milliseconds (-1: no limit). Returns their number.
    // Called after watchDispatch, which leaves nothing read but untaken.
    int32_t (*watchPrepare)(void* watch, const struct pollfd** polls, int32_t* timeoutMs);
    // Takes what the descriptors of the last prepare had (`ready`: those
    // descriptors in their order with revents set, or null) and returns the
    // changes seen since the last call (TessarilDesktopChange bits). A
    // descriptor of the watch is closed only by a dispatch that returns
    // TESSARIL_DESKTOP_LOST (the display's).
    uint32_t (*watchDispatch)(void* watch, const struct pollfd* ready, int32_t count);
    void (*watchClose)(void* watch);
    // Connects the watch's display again once it was lost: FOUND when the
    // display answers (the next dispatch then reports every display change,
    // its state being new to the caller), ABSENT when it does not yet.
    int32_t (*watchConnect)(void* watch);
};

// The library's one export; null when `size` asks for more than it has.
typedef const TessarilDesktopTable* (*TessarilDesktopOpenFn)(uint32_t size);
#define TESSARIL_DESKTOP_OPEN "TessarilDesktopOpen"
}
