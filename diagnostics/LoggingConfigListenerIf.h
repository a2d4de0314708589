#pragma once
// What a logger tells about a change of its configuration (a trace session
// enabling or disabling it). The ETW logger calls it from the tracing layer's
// thread.
#include "win32/WinTypes.h"

namespace ETWLogging {

class CLoggingIf;

class LoggingConfigListenerIf {
public:
    virtual void OnConfigurationChange(DWORD enabled, DWORD level, DWORD flags) = 0;
    virtual ~LoggingConfigListenerIf() = default;
    // Accepted once: when no logger is attached and one is given.
    virtual bool Attach(CLoggingIf* logger) = 0;
};

} // namespace ETWLogging
