#pragma once
// The desktop's state as a window thread asks it: the screen's DPI, high
// contrast, the system colours, the user's UI language and its locale name,
// the user notification state and the application-bar registration that
// brings full-screen notifications. A process without a desktop (no display,
// no session bus) gets the answers of a plain desktop: 96 DPI, no high
// contrast, the default palette, English (United States), notifications
// accepted, and no application bar (ABM_NEW fails).
#include "win32/Messages.h"
#include "win32/WinTypes.h"

struct HDC__;
typedef HDC__* HDC;

#define LOGPIXELSX 88
#define LOGPIXELSY 90

// A context for the screen (a null window); other windows have none here.
TESSARIL_PLATFORM_API HDC GetDC(HWND window) noexcept;
TESSARIL_PLATFORM_API int ReleaseDC(HWND window, HDC context) noexcept;
// LOGPIXELSX and LOGPIXELSY of the screen's context; 0 for other indexes or
// contexts.
TESSARIL_PLATFORM_API int GetDeviceCaps(HDC context, int index) noexcept;

#define SPI_GETHIGHCONTRAST 0x0042u
// The wParam of WM_SETTINGCHANGE when high contrast was turned on or off.
#define SPI_SETHIGHCONTRAST 0x0043u
#define HCF_HIGHCONTRASTON 0x00000001u
#define HCF_AVAILABLE 0x00000002u

typedef struct tagHIGHCONTRASTW {
    UINT cbSize;
    DWORD dwFlags;
    LPWSTR lpszDefaultScheme;
} HIGHCONTRASTW, *LPHIGHCONTRASTW;
static_assert(sizeof(HIGHCONTRASTW) == 16, "the size callers pass in cbSize");

// SPI_GETHIGHCONTRAST only (a HIGHCONTRASTW whose cbSize is its size, else
// 87); other actions fail with 120. The scheme name is always null.
TESSARIL_PLATFORM_API BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni) noexcept;

#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_HOTLIGHT 26

// 0x00BBGGRR. There is no desktop source of this shape: the colours come
// from a fixed palette; indexes it does not know answer 0 (black).
TESSARIL_PLATFORM_API DWORD GetSysColor(int index) noexcept;

TESSARIL_PLATFORM_API LANGID GetUserDefaultUILanguage(void) noexcept;

#define LOCALE_NAME_MAX_LENGTH 85
// The locale name of an id (LANGIDs are locale ids of the default sort) with
// its terminator into `name`; the characters written, terminator included.
// A length of 0 asks for the length needed. 0 with 87 for an id without a
// name, 122 for a buffer too small.
TESSARIL_PLATFORM_API int LCIDToLocaleName(LCID locale, LPWSTR name, int nameLength, DWORD flags) noexcept;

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

// E_INVALIDARG for a null state.
TESSARIL_PLATFORM_API HRESULT SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state) noexcept;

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

// ABM_NEW registers the window for the full-screen callback (its callback
// message, wParam ABN_FULLSCREENAPP, lParam TRUE on entering full screen and
// FALSE on leaving it): TRUE, or FALSE where nothing tells full screen.
// ABM_REMOVE ends a registration and answers TRUE. Other messages: 0.
TESSARIL_PLATFORM_API UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) noexcept;
