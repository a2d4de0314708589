/*
 * Ties a trace session's enable requests to one logger and lets registry values refine them.
 * Attach binds the logger once, OnConfigurationChange pushes the session's enabled flag and level
 * into it, and ApplyRegistry then reads three keys in order, so each later key overrides the one
 * before.
 */
#include "diagnostics/CETWConfigurationListener.h"

#include "diagnostics/LoggingIf.h"
#include "foundation/CRegKey.h"

namespace ETWLogging {

CETWConfigurationListener::CETWConfigurationListener(const internal::ETWAppProperties& properties)
    : m_properties(properties) {}

// The flags argument is not used. Example: provider key P, application "Grp" and log path
// "Grp\svc" apply P, then P\Grp, then P\Grp\svc; with no module name the log path equals the
// application, so P\Grp is applied twice.
void CETWConfigurationListener::OnConfigurationChange(DWORD enabled, DWORD level, DWORD) {
    CLoggingIf* logger = m_logger.load();
    if (logger == nullptr) {
        return;
    }
    logger->SetEnabled(enabled != 0);
    logger->SetSeverity(level);

    HKEY root = nullptr;
    std::wstring providerKey;
    GetProviderKey(root, providerKey);
    // The logger's application (its log group) and its log path below it, so
    // the keys nest as the log folders do.
    std::wstring application;
    logger->GetApplicationName(application);
    std::wstring logPath;
    logger->GetLogPath(logPath);
    ApplyRegistry(root, providerKey);
    ApplyRegistry(root, providerKey + L"\\" + application);
    ApplyRegistry(root, providerKey + L"\\" + logPath);
}

// Only the first non-null logger is kept: once one is attached the compare-exchange fails and
// Attach returns false.
bool CETWConfigurationListener::Attach(CLoggingIf* logger) {
    if (logger == nullptr) {
        return false;
    }
    CLoggingIf* none = nullptr;
    return m_logger.compare_exchange_strong(none, logger);
}

void CETWConfigurationListener::GetProviderKey(HKEY& root, std::wstring& path) const {
    root = m_properties.rootKey;
    path = m_properties.providerKeyPath;
}

void CETWConfigurationListener::ApplyRegistry(HKEY root, const std::wstring& path) {
    CLoggingIf* logger = m_logger.load();
    if (logger == nullptr) {
        return;
    }
    Halvard::CRegKey key;
    if (key.Open(root, path.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return;
    }
    DWORD value = 0;
    if (key.QueryDWORDValue(L"Enable", value) == ERROR_SUCCESS) {
        logger->SetEnabled(value != 0);
    }
    if (key.QueryDWORDValue(L"Severity", value) == ERROR_SUCCESS) {
        logger->SetSeverity(value);
    }
}

} // namespace ETWLogging
