#pragma once
// The desktop's state as the session really has it: the screen's DPI, high
// contrast and the system colours, the user's UI language and locale names,
// the user notification state, and the application bar that hears of full
// screen windows. docs/desktop.md says which source answers each and what the
// defaults are. The first call of any of these loads the runtime's desktop
// library; a process that makes none never maps X11 or GLib.
#include "win32/Locale.h"
#include "win32/Messages.h"
#include "win32/WinTypes.h"

struct HDC__;
typedef HDC__* HDC;

// ---- DPI ----------------------------------------------------------------

#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define USER_DEFAULT_SCREEN_DPI 96u

// The screen's device context (any window, or none, gives the screen's).
// Never null.
TESSARIL_PLATFORM_API HDC GetDC(HWND window) noexcept;
// 1 for a context from GetDC, 0 for anything else.
TESSARIL_PLATFORM_API int ReleaseDC(HWND window, HDC context) noexcept;
// LOGPIXELSX and LOGPIXELSY: the screen's DPI read now; 0 for other indices
// and for a context that is not the screen's.
TESSARIL_PLATFORM_API int GetDeviceCaps(HDC context, int index) noexcept;
TESSARIL_PLATFORM_API UINT GetDpiForSystem(void) noexcept;
// The screen's DPI for any window: there is one screen DPI.
TESSARIL_PLATFORM_API UINT GetDpiForWindow(HWND window) noexcept;

// ---- high contrast and colours ------------------------------------------

#define SPI_GETHIGHCONTRAST 0x0042u
#define SPI_SETHIGHCONTRAST 0x0043u
#define HCF_HIGHCONTRASTON 0x00000001u
#define HCF_AVAILABLE 0x00000002u

typedef struct tagHIGHCONTRASTW {
    UINT cbSize;
    DWORD dwFlags;
    LPWSTR lpszDefaultScheme;
} HIGHCONTRASTW, *LPHIGHCONTRASTW;
static_assert(sizeof(HIGHCONTRASTW) == 16, "the size callers pass in cbSize");

// SPI_GETHIGHCONTRAST only: `parameter` points to a HIGHCONTRASTW whose
// cbSize and `size` are both its size (87 otherwise); the scheme is null.
// Other actions fail with 120.
TESSARIL_PLATFORM_API BOOL SystemParametersInfoW(UINT action, UINT size, PVOID parameter,
                                                 UINT update) noexcept;

#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_BTNSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24
#define COLOR_HOTLIGHT 26
#define COLOR_GRADIENTACTIVECAPTION 27
#define COLOR_GRADIENTINACTIVECAPTION 28
#define COLOR_MENUHILIGHT 29
#define COLOR_MENUBAR 30

typedef DWORD COLORREF;

// The colour of `index` (0x00BBGGRR) in the palette of the current contrast
// mode; 0 for an index outside 0 to 30.
TESSARIL_PLATFORM_API DWORD GetSysColor(int index) noexcept;

// ---- language -----------------------------------------------------------

#define LOCALE_NAME_MAX_LENGTH 85
#define LOCALE_ALLOW_NEUTRAL_NAMES 0x08000000u

// The user's UI language, read now.
TESSARIL_PLATFORM_API LANGID GetUserDefaultUILanguage(void) noexcept;
// The language tag of `locale` ("de-DE"), its length with the NUL; with a
// null name and size 0 the length needed. 0 with 87 for a locale without a
// name, 122 for a buffer too small, 1004 for other flags.
TESSARIL_PLATFORM_API int LCIDToLocaleName(LCID locale, LPWSTR name, int size, DWORD flags) noexcept;

// ---- notification state -------------------------------------------------

// Int-sized, so a value a later system adds is still a value of the type.
typedef enum : int {
    QUNS_NOT_PRESENT = 1,
    QUNS_BUSY = 2,
    QUNS_RUNNING_D3D_FULL_SCREEN = 3,
    QUNS_PRESENTATION_MODE = 4,
    QUNS_ACCEPTS_NOTIFICATIONS = 5,
    QUNS_QUIET_TIME = 6,
    QUNS_APP = 7,
} QUERY_USER_NOTIFICATION_STATE;

// Not present while the session is not active, is locked or its screen
// saver runs; busy while the active window is full screen; quiet time while
// the desktop shows no banners; else accepts notifications. E_INVALIDARG for
// a null pointer.
TESSARIL_PLATFORM_API HRESULT SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state) noexcept;

// ---- the application bar ------------------------------------------------

#define ABM_NEW 0x00000000u
#define ABM_REMOVE 0x00000001u
#define ABN_FULLSCREENAPP 0x0000002u

typedef struct _AppBarData {
    DWORD cbSize;
    HWND hWnd;
    UINT uCallbackMessage;
    UINT uEdge;
    RECT rc;
    LPARAM lParam;
} APPBARDATA, *PAPPBARDATA;
static_assert(sizeof(APPBARDATA) == 48, "the size callers pass in cbSize");

// ABM_NEW registers `hWnd` to hear, as its callback message with wParam
// ABN_FULLSCREENAPP, when the active window enters (lParam 1) or leaves
// (lParam 0) full screen: TRUE, FALSE when the window is registered already
// or no window manager speaking EWMH runs. ABM_REMOVE ends a registration
// (TRUE). Other messages answer 0; a null record or a wrong cbSize, 0.
TESSARIL_PLATFORM_API UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) noexcept;

// ---- delivery to the process's windows ----------------------------------

// Where the desktop watcher hands what it has for windows: `window` null
// means every window of the process (WM_SETTINGCHANGE with wParam
// SPI_SETHIGHCONTRAST, WM_DPICHANGED with the new DPI in both words of
// wParam and lParam 0), else one app-bar window (its callback message). The
// window facility subscribes while the process has a window; called on the
// watcher's thread.
typedef void (*PLATFORM_DESKTOP_DELIVERY)(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                          void* context);

// The first subscription starts the process's desktop watcher and returns
// once it holds the state changes are measured against; the last one ends
// it. After PlatformUnsubscribeDesktopChanges returns, the delivery is not
// called any more.
TESSARIL_PLATFORM_API BOOL PlatformSubscribeDesktopChanges(PLATFORM_DESKTOP_DELIVERY delivery, void* context,
                                                           DWORD* cookie) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformUnsubscribeDesktopChanges(DWORD cookie) noexcept;
