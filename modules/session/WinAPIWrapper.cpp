/*
 * Forwards each method to the Windows function of the same name and returns its result unchanged.
 * Because every method is virtual, a subclass can replace any single call. Each call is qualified
 * with :: so it reaches the global function rather than recursing into the member of the same
 * name. Only CreateWindowExW reshapes its arguments; every other method passes them through as
 * given.
 */
#include "modules/session/WinAPIWrapper.h"

namespace Brevant {

// The BOOL result can be -1 on error as well as 0 for WM_QUIT, so callers must test both rather
// than treat it as true or false.
BOOL WinAPIWrapper::GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    return ::GetMessageW(message, window, filterMin, filterMax);
}

BOOL WinAPIWrapper::TranslateMessage(const MSG* message) {
    return ::TranslateMessage(message);
}

LRESULT WinAPIWrapper::DispatchMessageW(const MSG* message) {
    return ::DispatchMessageW(message);
}

ATOM WinAPIWrapper::RegisterClassW(const WNDCLASSW* windowClass) {
    return ::RegisterClassW(windowClass);
}

HWND WinAPIWrapper::CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                    const RECT& rect, HWND parent, HMENU menu, HINSTANCE instance,
                                    LPVOID param) {
    // The rectangle becomes origin plus size: RECT{10, 20, 110, 70} creates the window at (10,
    // 20), 100 wide and 50 high. An empty rectangle gives a zero-sized window.
    return ::CreateWindowExW(exStyle, className, windowName, style, rect.left, rect.top,
                             rect.right - rect.left, rect.bottom - rect.top, parent, menu, instance, param);
}

BOOL WinAPIWrapper::UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    return ::UnregisterClassW(className, instance);
}

BOOL WinAPIWrapper::PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(window, message, wParam, lParam);
}

DWORD WinAPIWrapper::GetSysColor(int index) {
    return ::GetSysColor(index);
}

BOOL WinAPIWrapper::SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni) {
    return ::SystemParametersInfoW(action, param, data, winIni);
}

LANGID WinAPIWrapper::GetUserDefaultUILanguage() {
    return ::GetUserDefaultUILanguage();
}

int WinAPIWrapper::LCIDToLocaleName(LCID locale, LPWSTR name, int nameLength, DWORD flags) {
    return ::LCIDToLocaleName(locale, name, nameLength, flags);
}

HDC WinAPIWrapper::GetDC(HWND window) {
    return ::GetDC(window);
}

int WinAPIWrapper::GetDeviceCaps(HDC context, int index) {
    return ::GetDeviceCaps(context, index);
}

int WinAPIWrapper::ReleaseDC(HWND window, HDC context) {
    return ::ReleaseDC(window, context);
}

LRESULT WinAPIWrapper::DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// The value reflects the most recent failing call on this thread, so it must be read before any
// other seam call that could overwrite it.
DWORD WinAPIWrapper::GetLastError() {
    return ::GetLastError();
}

// Returns an HRESULT, where a negative value signals failure, rather than a BOOL.
HRESULT WinAPIWrapper::SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state) {
    return ::SHQueryUserNotificationState(state);
}

UINT_PTR WinAPIWrapper::SHAppBarMessage(DWORD message, PAPPBARDATA data) {
    return ::SHAppBarMessage(message, data);
}

BOOL WinAPIWrapper::PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax,
                                 UINT removeFlags) {
    return ::PeekMessageW(message, window, filterMin, filterMax, removeFlags);
}

DWORD WinAPIWrapper::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return ::WaitForSingleObject(object, milliseconds);
}

DWORD WinAPIWrapper::MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                               DWORD milliseconds, DWORD wakeMask) {
    // With waitAll TRUE, the wait also needs a matching queued message before it ends on the
    // objects, so the time-out is its usual exit when the handle is never signalled.
    return ::MsgWaitForMultipleObjects(count, handles, waitAll, milliseconds, wakeMask);
}

} // namespace Brevant
