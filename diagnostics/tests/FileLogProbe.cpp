// A test plug-in with its own copy of the logging front end and file logger.
// Its one entry forces the file logger for this copy and logs one line
// through the front end, so the line lands in the file this library's own
// identity names (its module name, the default group and host).
#include "diagnostics/LogManager.h"
#include "diagnostics/Logging.h"

extern "C" __attribute__((visibility("default"))) DWORD FileLogProbeRun(const wchar_t* text);

DWORD FileLogProbeRun(const wchar_t* text) {
    ETWLogging::LoggingContext context = ETWLogging::CurrentLoggingContext();
    context.mechanismOverride = 1;
    ETWLogging::SetLoggingContext(context);
    if (!ETWLogging::IsLogLevelEnabled(ETWLogging::Information)) {
        return 1627;
    }
    return ETWLogging::Log(ETWLogging::Information, L"FileLogProbe", L"FileLogProbeRun", __LINE__, L"%ls",
                           text);
}
