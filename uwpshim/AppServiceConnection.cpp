// The connection handle is taken out under the lock and closed after it is
// released: closing waits for a closed callback in flight, which itself
// waits for the lock. A callback acts only when its handle is still the
// current one; handles are never reused, so a late callback of an earlier
// connection leaves a newer one alone, and none comes once the handle is
// closed.
//
// The lock is never held across a call to the app: the closed callbacks of
// every connection of the process run on one thread, and an app that keeps
// its caller waiting would hold back the end of every other app. Opens and
// sends of one connection take turns on a lock of their own, which no
// callback takes. A call finds the handle it was given closed (by close() or
// by the app's end) only when the connection has gone meanwhile: it fails as
// a call without a connection does.
#include "uwpshim/AppServiceConnection.h"

#include <string>
#include <utility>

#include "foundation/CRegKey.h"
#include "foundation/ModuleStatus.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"

namespace Brevant {
namespace {

DWORD readTimeout(const wchar_t* name, DWORD fallback) {
    Halvard::CRegKey key;
    DWORD value = 0;
    if (key.Open(HKEY_LOCAL_MACHINE, AppServiceConnection::kSettingsPath, KEY_READ) != ERROR_SUCCESS ||
        key.QueryDWORDValue(name, value) != ERROR_SUCCESS || value == 0 || value == INFINITE) {
        return fallback;
    }
    return value;
}

void checkResult(HRESULT result) {
    if (FAILED(result)) {
        throw RuntimeError(result);
    }
}

} // namespace

AppServiceConnection::AppServiceConnection()
    : m_openTimeoutMs(readTimeout(L"OpenTimeout", kDefaultOpenTimeoutMs)),
      m_sendTimeoutMs(readTimeout(L"SendTimeout", kDefaultSendTimeoutMs)) {}

AppServiceConnection::~AppServiceConnection() {
    close();
}

DWORD AppServiceConnection::open(const wchar_t* appServiceName, const wchar_t* packageFamilyName) {
    const std::lock_guard<std::mutex> turn(m_callMutex);
    close();
    HAPPSERVICECONNECTION created = nullptr;
    checkResult(AppServiceConnectionCreate(appServiceName, packageFamilyName, &AppServiceConnection::onClosed,
                                           this, &created));
    {
        // Current before the app is asked, so its end during the open closes it.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = created;
    }
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    const HRESULT opened = AppServiceConnectionOpen(created, m_openTimeoutMs, &status);
    if (opened == E_HANDLE && !isCurrent(created)) {
        return MODULE_STATUS_UNSUCCESSFUL; // closed meanwhile
    }
    checkResult(opened);
    DWORD result = MODULE_STATUS_UNSUCCESSFUL;
    switch (status) {
    case AppServiceConnectionStatus_Success:
        result = 0;
        break;
    case AppServiceConnectionStatus_AppNotInstalled:
        result = MODULE_STATUS_UWP_APP_NOT_INSTALLED;
        break;
    case AppServiceConnectionStatus_AppServiceUnavailable:
        result = MODULE_STATUS_APP_SERVICE_UNAVAILABLE;
        break;
    default:
        break;
    }
    if (result != 0) {
        close();
    }
    return result;
}

DWORD AppServiceConnection::send(const ValueSet& message) {
    const std::lock_guard<std::mutex> turn(m_callMutex);
    HAPPSERVICECONNECTION connection = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        connection = m_connection;
    }
    if (connection == nullptr) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    AppServiceResponseStatus status = AppServiceResponseStatus_Unknown;
    HVALUESET answer = nullptr;
    const HRESULT sent =
        AppServiceConnectionSendMessage(connection, message.get(), m_sendTimeoutMs, &status, &answer);
    if (sent == E_HANDLE && !isCurrent(connection)) {
        return MODULE_STATUS_UNSUCCESSFUL; // closed meanwhile
    }
    checkResult(sent);
    const ValueSet response(answer);
    if (status != AppServiceResponseStatus_Success) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    ValueSetValue value;
    if (!response.lookup(L"status", value)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Only a text can read "unauthorized" or "fail"; any other value is
    // another text.
    if (value.type() == VALUESET_STRING) {
        const std::wstring text = value.get().string;
        if (text == L"unauthorized") {
            return MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
        }
        if (text == L"fail") {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    return 0;
}

bool AppServiceConnection::isCurrent(HAPPSERVICECONNECTION connection) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection == connection;
}

void AppServiceConnection::close() {
    HAPPSERVICECONNECTION taken = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken = std::exchange(m_connection, nullptr);
    }
    if (taken != nullptr) {
        CloseHandle(taken);
    }
}

void CALLBACK AppServiceConnection::onClosed(HAPPSERVICECONNECTION connection, void* context) {
    auto* self = static_cast<AppServiceConnection*>(context);
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->m_connection != connection) {
            return; // an earlier connection's, or one already closed
        }
        self->m_connection = nullptr;
    }
    CloseHandle(connection);
}

} // namespace Brevant
