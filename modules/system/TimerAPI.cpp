/*
 * Forwards each timer, event, tick, wait and handle operation to the Windows call of the same
 * name, passing arguments and results through unchanged so a subclass can stand in for all of
 * them.
 */
#include "modules/system/TimerAPI.h"

namespace Brevant {

HANDLE TimerAPI::CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name) {
    // Every body needs the :: qualifier; without it the name resolves to the member itself and the
    // call recurses.
    return ::CreateWaitableTimerW(attributes, manualReset, name);
}

BOOL TimerAPI::SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                                PTIMERAPCROUTINE routine, LPVOID argument, BOOL resume) {
    return ::SetWaitableTimer(timer, dueTime, period, routine, argument, resume);
}

ULONGLONG TimerAPI::GetTickCount64() {
    return ::GetTickCount64();
}

HANDLE TimerAPI::CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                              LPCWSTR name) {
    return ::CreateEventW(attributes, manualReset, initialState, name);
}

BOOL TimerAPI::ResetEvent(HANDLE event) {
    return ::ResetEvent(event);
}

BOOL TimerAPI::SetEvent(HANDLE event) {
    return ::SetEvent(event);
}

// The Windows call returns nothing, so the result arrives only through `info`.
void TimerAPI::GetSystemInfo(LPSYSTEM_INFO info) {
    ::GetSystemInfo(info);
}

DWORD TimerAPI::WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

BOOL TimerAPI::CloseHandle(HANDLE object) {
    return ::CloseHandle(object);
}

DWORD TimerAPI::GetLastError() {
    return ::GetLastError();
}

} // namespace Brevant
