#pragma once
// Thread message queues, for threads that wait on a message loop. A thread
// gets its queue when it first calls GetMessageW or PeekMessageW (as on
// Windows), or PostQuitMessage, and loses it when it ends; posting to a
// thread without a queue (not yet, or no more) fails with 1444. Thread ids
// are the kernel's, as GetCurrentThreadId gives them. There are no windows:
// the window handle and the message range must be null and 0, and
// DispatchMessageW of a thread message does nothing.
#include "win32/WinTypes.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

// The first message of the thread's queue, blocking until there is one. 0
// once it took WM_QUIT, -1 with 87 for a null message, a window or a range.
TESSARIL_PLATFORM_API BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) noexcept;
// The first message, if any, without waiting; PM_REMOVE takes it off the
// queue. FALSE with 87 for the arguments GetMessageW refuses or other flags.
TESSARIL_PLATFORM_API BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax,
                                        UINT removeFlags) noexcept;
// 1444 for a thread without a queue (or no such thread). The message number
// and both parameters are carried as given.
TESSARIL_PLATFORM_API BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam,
                                              LPARAM lParam) noexcept;
// WM_QUIT, with the exit code as wParam, after what the caller's own queue
// already holds.
TESSARIL_PLATFORM_API void PostQuitMessage(int exitCode) noexcept;
TESSARIL_PLATFORM_API BOOL TranslateMessage(const MSG* message) noexcept;
TESSARIL_PLATFORM_API LRESULT DispatchMessageW(const MSG* message) noexcept;
