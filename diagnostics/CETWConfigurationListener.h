#pragma once
// Applies a trace session's enable request to the logger it serves, then lets
// the machine's provider keys override it: the registry has the last word.
// Owned by the logger; called on the tracing layer's thread.
#include <atomic>
#include <string>

#include "diagnostics/ETWAppProperties.h"
#include "diagnostics/LoggingConfigListenerIf.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

class CETWConfigurationListener : public LoggingConfigListenerIf {
public:
    explicit CETWConfigurationListener(const internal::ETWAppProperties& properties);
    ~CETWConfigurationListener() override = default;

    // Without an attached logger nothing happens. Otherwise sets the enabled
    // flag and the severity, then applies the provider key, its subkey for
    // the application and the subkey for the logger's log path, in order.
    void OnConfigurationChange(DWORD enabled, DWORD level, DWORD flags) override;
    bool Attach(CLoggingIf* logger) override;
    virtual void GetProviderKey(HKEY& root, std::wstring& path) const;
    // DWORD "Enable" and "Severity" of the key, when present; a missing key
    // changes nothing.
    virtual void ApplyRegistry(HKEY root, const std::wstring& path);

private:
    internal::ETWAppProperties m_properties;
    std::atomic<CLoggingIf*> m_logger{nullptr};
};

} // namespace ETWLogging
