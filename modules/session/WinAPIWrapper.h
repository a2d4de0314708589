#pragma once
// The session monitor's call seam to the desktop: every window, message,
// wait and desktop-state call of the session state and the window manager
// goes through it, each operation forwarding to the Windows call of the same
// name with the same arguments and result. No state; any thread; a test
// replaces it by a subclass.
#include "win32/Desktop.h"
#include "win32/Kernel.h"
#include "win32/Messages.h"
#include "win32/WinTypes.h"

namespace Brevant {

class WinAPIWrapper {
public:
    WinAPIWrapper() = default;
    WinAPIWrapper(const WinAPIWrapper&) = delete;
    WinAPIWrapper& operator=(const WinAPIWrapper&) = delete;

    virtual BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
    virtual BOOL TranslateMessage(const MSG* message);
    virtual LRESULT DispatchMessageW(const MSG* message);
    virtual ATOM RegisterClassW(const WNDCLASSW* windowClass);
    // Takes the window's rectangle: width = right - left, height = bottom - top.
    virtual HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                 const RECT& rect, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
    virtual BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
    virtual BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    virtual DWORD GetSysColor(int index);
    virtual BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni);
    virtual LANGID GetUserDefaultUILanguage();
    virtual int LCIDToLocaleName(LCID locale, LPWSTR name, int nameLength, DWORD flags);
    virtual HDC GetDC(HWND window);
    virtual int GetDeviceCaps(HDC context, int index);
    virtual int ReleaseDC(HWND window, HDC context);
    virtual LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    virtual DWORD GetLastError();
    virtual HRESULT SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state);
    virtual UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data);
    virtual BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
    virtual DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                            DWORD milliseconds, DWORD wakeMask);
    virtual ~WinAPIWrapper() = default;
};

} // namespace Brevant
