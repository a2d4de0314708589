#include "service/WindowsEventAPI.h"

namespace Brevant {

HANDLE WindowsEventAPI::CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                     LPCWSTR name) {
    return ::CreateEventW(attributes, manualReset, initialState, name);
}

HANDLE WindowsEventAPI::OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    return ::OpenEventW(desiredAccess, inheritHandle, name);
}

BOOL WindowsEventAPI::SetEvent(HANDLE event) {
    return ::SetEvent(event);
}

DWORD WindowsEventAPI::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return ::WaitForSingleObject(object, milliseconds);
}

DWORD WindowsEventAPI::WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                              DWORD milliseconds) {
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

BOOL WindowsEventAPI::CloseHandle(HANDLE object) {
    return ::CloseHandle(object);
}

} // namespace Brevant
