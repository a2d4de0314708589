#pragma once
// The maker's log-controller DLL with its four bound entries. Each entry is
// called only when bound. One owner thread.
#include <string>

#include "diagnostics/CDllWrapperBase.h"
#include "win32/WinTypes.h"

extern "C" {
// "Start" (application name) -> status.
typedef DWORD (*LogControllerStartFunction)(const wchar_t* applicationName);
// "Stop" (flag, application name).
typedef DWORD (*LogControllerStopFunction)(DWORD flag, const wchar_t* applicationName);
// "RestartSession" and "FlushBuffers": bound, never called here.
typedef DWORD (*LogControllerRestartSessionFunction)(const wchar_t* applicationName);
typedef DWORD (*LogControllerFlushBuffersFunction)(const wchar_t* applicationName);
}

class LogControllerDLL : public Halvard::CDllWrapperBase {
public:
    LogControllerDLL() = default;
    ~LogControllerDLL() override = default;

    // CDllWrapperBase::Load, then binds "Start", "Stop", "RestartSession" and
    // "FlushBuffers" in this order; a missing one gives the lookup's error
    // (the entries bound before it stay bound).
    DWORD Load(const std::wstring& path);

    // The entries, when bound: Start's status (0 when not bound).
    DWORD Start(const wchar_t* applicationName);
    void Stop(DWORD flag, const wchar_t* applicationName);
    bool IsStopBound() const { return m_stop != nullptr; }

protected:
    LogControllerStartFunction m_start = nullptr;
    LogControllerStopFunction m_stop = nullptr;
    LogControllerRestartSessionFunction m_restartSession = nullptr;
    LogControllerFlushBuffersFunction m_flushBuffers = nullptr;
};
