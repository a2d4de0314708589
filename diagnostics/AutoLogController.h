#pragma once
// Runs the maker's log controller for the life of its owner (the service
// object): finds and checks "Quillet.dll", loads that same checked file,
// starts the application's trace session, and stops it and unloads at
// destruction. Never fails: the status tells the outcome, nothing is logged.
// Construction, the entries and destruction run on the owner's thread.
#include <memory>
#include <string>

#include "diagnostics/LogControllerDLL.h"
#include "diagnostics/LogControllerHelper.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

class AutoLogController : public LogControllerDLL {
public:
    // Makes the finder when none is given. Status: 0 or Start's status after
    // a start; 14 when the finder cannot be made; 5 when no signed DLL was
    // found (or the file found is not the checked one by the time it loads);
    // the system error of a failed load or bind.
    explicit AutoLogController(const wchar_t* applicationName = L"Marrick",
                               std::unique_ptr<LogControllerHelper> finder = nullptr);
    // The loaded file is checked again from the descriptor that loads it.
    DWORD CheckFile(HANDLE file) override;
    // Stop (0, application name) when bound, then DllRelease and unloading.
    ~AutoLogController() override;

    DWORD Status() const { return m_status; }
    const std::wstring& ApplicationName() const { return m_applicationName; }

private:
    DWORD m_status = 0;
    std::wstring m_applicationName;
    std::unique_ptr<LogControllerHelper> m_finder;
};

} // namespace ETWLogging
