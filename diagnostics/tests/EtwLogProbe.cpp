// A library with its own copy of the logging front end, so its lines go out
// under its own identity through its own trace logger.
#include "diagnostics/Logging.h"
#include "win32/WinTypes.h"

extern "C" __attribute__((visibility("default"))) DWORD EtwLogProbeRun(const wchar_t* text);

DWORD EtwLogProbeRun(const wchar_t* text) {
    ETWLogging::InitLoggingContext(L"EtwProbe");
    return ETWLogging::Log(ETWLogging::Error, L"Probe\\EtwLogProbe.cpp", L"EtwLogProbeRun", 12, L"%ls", text);
}
