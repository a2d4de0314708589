#pragma once
// The seam of event and wait calls: each operation forwards to the platform
// entry of its name, arguments and result unchanged. Stateless; any thread.
#include "win32/Kernel.h"

namespace Brevant {

class WindowsEventAPI {
public:
    WindowsEventAPI() = default;
    virtual ~WindowsEventAPI() = default;

    virtual HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                LPCWSTR name);
    virtual HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
    virtual BOOL SetEvent(HANDLE event);
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
    virtual DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                         DWORD milliseconds);
    virtual BOOL CloseHandle(HANDLE object);
};

} // namespace Brevant
