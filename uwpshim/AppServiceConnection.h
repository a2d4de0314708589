#pragma once
// One app-service connection of a shim instance: opens the named app service
// of the named package, sends one value set and turns the app's answer into a
// status, and drops the connection on request or when the app goes. Open and
// send run on a thread that called RoInitialize and each waits for the app
// within its time limit (REG_DWORD "OpenTimeout" and "SendTimeout", in
// milliseconds, under HKLM "Software\Ostrel\Tessaril\FaskettShim"; absent, 0
// or INFINITE: 120000 and 30000). Opens and sends take turns; while one
// waits, close() and the app's going away close the connection at once.
#include <mutex>

#include "uwpshim/ValueSet.h"
#include "win32/AppService.h"

namespace Brevant {

class AppServiceConnection {
public:
    AppServiceConnection();
    virtual ~AppServiceConnection();
    AppServiceConnection(const AppServiceConnection&) = delete;
    AppServiceConnection& operator=(const AppServiceConnection&) = delete;

    // Opens a connection in place of any earlier one: 0, or
    // MODULE_STATUS_UWP_APP_NOT_INSTALLED, MODULE_STATUS_APP_SERVICE_UNAVAILABLE
    // or MODULE_STATUS_UNSUCCESSFUL with nothing left open. A failing platform
    // call raises RuntimeError.
    virtual DWORD open(const wchar_t* appServiceName, const wchar_t* packageFamilyName);
    // Sends `message` and reads the app's "status": 0 (any other text),
    // MODULE_STATUS_APP_SERVICE_UNAUTHORIZED ("unauthorized"), or
    // MODULE_STATUS_UNSUCCESSFUL ("fail", no status, no answer in time, no
    // connection). The connection stays open. A failing platform call raises
    // RuntimeError.
    virtual DWORD send(const ValueSet& message);
    // Drops the connection; nothing when there is none.
    virtual void close();

    // The time limits' setting.
    static constexpr const wchar_t* kSettingsPath = L"Software\\Ostrel\\Tessaril\\FaskettShim";
    static constexpr DWORD kDefaultOpenTimeoutMs = 120000;
    static constexpr DWORD kDefaultSendTimeoutMs = 30000;

private:
    // The platform's call when the app that answered `connection` left.
    static void CALLBACK onClosed(HAPPSERVICECONNECTION connection, void* context);
    // Whether `connection` is still the one open.
    bool isCurrent(HAPPSERVICECONNECTION connection);

    const DWORD m_openTimeoutMs;
    const DWORD m_sendTimeoutMs;
    // Held across an open or a send, so they take turns; never by onClosed.
    std::mutex m_callMutex;
    std::mutex m_mutex;
    HAPPSERVICECONNECTION m_connection = nullptr; // guarded by m_mutex
};

} // namespace Brevant
