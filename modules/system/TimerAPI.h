#pragma once
// The call seam of the system monitor's threads: every timer, event, tick and
// wait call goes through it, each operation forwarding to the Windows call
// of the same name. No state; any thread; a test replaces it by a subclass.
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/WinTypes.h"

namespace Brevant {

class TimerAPI {
public:
    TimerAPI() = default;
    virtual ~TimerAPI() = default;

    virtual HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
    virtual BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                                  PTIMERAPCROUTINE routine, LPVOID argument, BOOL resume);
    virtual ULONGLONG GetTickCount64();
    virtual HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                LPCWSTR name);
    virtual BOOL ResetEvent(HANDLE event);
    virtual BOOL SetEvent(HANDLE event);
    virtual void GetSystemInfo(LPSYSTEM_INFO info);
    virtual DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                         DWORD milliseconds);
    virtual BOOL CloseHandle(HANDLE object);
    virtual DWORD GetLastError();
};

} // namespace Brevant
