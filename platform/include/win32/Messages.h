#pragma once
// Thread message queues and hidden windows, for threads that run a message
// loop. A thread gets its queue when it first calls GetMessageW,
// PeekMessageW, PostQuitMessage, SendMessageW, MsgWaitForMultipleObjects(Ex)
// or CreateWindowExW (as on Windows), and loses it when it ends; posting to a
// thread without a queue (not yet, or no more) fails with 1444. Thread ids
// are the kernel's, as GetCurrentThreadId gives them.
//
// Windows exist for their messages only: a window has a class (whose
// procedure receives its messages) and an owner thread; nothing is drawn,
// shown or sized, and no creation or destruction message is sent. A window
// ends with DestroyWindow on its thread or when its thread ends; messages
// posted to it and not yet taken go with it. A window handle is never given
// out twice in a process, so a stale one fails with 1400.
//
// Sent messages (SendMessageW to another thread's window) wait in the
// receiving thread's queue and are handled by its next GetMessageW or
// PeekMessageW, whatever that call's filter; a sender waiting for its reply
// handles the messages sent to its own thread meanwhile, so two threads that
// send to each other do not deadlock. A sender whose receiving thread ends
// first gets 0.
#include "win32/WinTypes.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HMENU__;
typedef HMENU__* HMENU;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

typedef LRESULT(CALLBACK* WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW, *LPWNDCLASSW;

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_SETTINGCHANGE 0x001Au
#define WM_DPICHANGED 0x02E0u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define WS_POPUP 0x80000000u

// The parent that makes a message-only window: it hears no broadcast (the
// desktop's changes) and keeps no desktop watch going.
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))

// The window filter of GetMessageW and PeekMessageW that takes only the
// thread's own messages (those posted without a window).
#define PLATFORM_THREAD_MESSAGES_ONLY (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))

// Wake masks of MsgWaitForMultipleObjects(Ex): a posted message that arrived
// since the thread last looked at its queue (QS_POSTMESSAGE), a posted
// message not yet taken by an unfiltered look (QS_ALLPOSTMESSAGE), a sent
// message waiting (QS_SENDMESSAGE). The other input kinds never arrive here.
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_ALLINPUT 0x04FFu

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// The first message of the thread's queue that passes the filter, blocking
// until there is one; sent messages are handled first. The window filter is
// null (every message of the thread), PLATFORM_THREAD_MESSAGES_ONLY, or a
// window of the calling thread (1400 otherwise); the range (filterMin to
// filterMax, both included) is everything when both are 0. WM_QUIT passes
// any filter. 0 once it took WM_QUIT; -1 with 87 for a null message or a
// range whose lower bound is above the upper one, with 1400 for a window
// that is not the caller's.
TESSARIL_PLATFORM_API BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) noexcept;
// The first message that passes the filter, if any, without waiting; sent
// messages are handled first. PM_REMOVE takes it off the queue. FALSE with
// 87 or 1400 for the arguments GetMessageW refuses, 87 for other flags.
TESSARIL_PLATFORM_API BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax,
                                        UINT removeFlags) noexcept;
// 1444 for a thread without a queue (or no such thread). The message number
// and both parameters are carried as given.
TESSARIL_PLATFORM_API BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam,
                                              LPARAM lParam) noexcept;
// To the window's thread, for the window; a null window posts a thread
// message to the caller's own queue. 1400 for a window that does not exist.
TESSARIL_PLATFORM_API BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
// The window procedure's result: called at once on the window's own thread,
// handled by the window's thread otherwise (see above). 0 with 1400 for a
// window that does not exist.
TESSARIL_PLATFORM_API LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
// WM_QUIT, with the exit code as wParam, after what the caller's own queue
// already holds.
TESSARIL_PLATFORM_API void PostQuitMessage(int exitCode) noexcept;
// Nothing to translate: there is no keyboard input. Always FALSE.
TESSARIL_PLATFORM_API BOOL TranslateMessage(const MSG* message) noexcept;
// Calls the procedure of the message's window and returns its result; a
// thread message (no window) gives 0, a window that no longer exists 0 with
// 1400.
TESSARIL_PLATFORM_API LRESULT DispatchMessageW(const MSG* message) noexcept;
// What a procedure passes on for the messages it does not handle: 0.
TESSARIL_PLATFORM_API LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) noexcept;

// Window classes of the process, named case-insensitively per instance (the
// module handle given in the class). The atom, or 0 with 1410 when the class
// exists, 87 for a null class, procedure or name.
TESSARIL_PLATFORM_API ATOM RegisterClassW(const WNDCLASSW* windowClass) noexcept;
// 1411 for a class that does not exist, 1412 while it still has windows.
TESSARIL_PLATFORM_API BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) noexcept;
// A window of the calling thread. Position, size, styles, title, parent and
// menu are kept nowhere (nothing is shown), but HWND_MESSAGE as the parent
// makes it message-only; 1407 for a class that does not exist.
TESSARIL_PLATFORM_API HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                           int x, int y, int width, int height, HWND parent, HMENU menu,
                                           HINSTANCE instance, LPVOID param) noexcept;
// Only the window's own thread destroys it: 5 from another thread, 1400 for a
// window that does not exist.
TESSARIL_PLATFORM_API BOOL DestroyWindow(HWND window) noexcept;
// Waits for the objects (as WaitForMultipleObjects, win32/Kernel.h) and for
// input of the kinds in `wakeMask` on the caller's queue. Any: WAIT_OBJECT_0
// + the lowest index signalled, or WAIT_OBJECT_0 + count for input. All
// (waitAll TRUE): WAIT_OBJECT_0 once every object is signalled and input is
// there at the same moment. At most 63 handles; no handles (a null array
// with count 0) waits for input alone. The wait takes no message: the
// thread's next GetMessageW or PeekMessageW does.
TESSARIL_PLATFORM_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                      DWORD milliseconds, DWORD wakeMask) noexcept;
// MWMO_WAITALL as waitAll above, MWMO_ALERTABLE as an alertable wait,
// MWMO_INPUTAVAILABLE: any message in the queue counts, also one the thread
// has already looked at. 87 for other flags.
TESSARIL_PLATFORM_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                        DWORD milliseconds, DWORD wakeMask,
                                                        DWORD flags) noexcept;
