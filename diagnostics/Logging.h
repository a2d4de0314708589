#pragma once
// The logging front end that every subsystem calls. Each deliverable (program
// or plug-in) carries its own copy and so its own process logger, built on
// the first log call from the logging context of that moment.
//
// Call sites test the level first and only then build their arguments:
//   if (ETWLogging::IsLogLevelEnabled(ETWLogging::Error)) {
//       ETWLogging::Log(ETWLogging::Error, L"IPCServer", L"Brevant::IPCServer::start", __LINE__,
//                       L"%ls failed (%lu)", name, status);
//   }
// Formats are wide, Windows style (foundation/FormatString.h).
#include "foundation/FormatString.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

// Thresholds compare the numbers: Warning ranks below Information.
enum LogLevel : DWORD {
    Normal = 1,
    Warning = 2,
    Information = 3,
    Error = 4,
    Critical = 5,
};

// The printed name of a level ("Normal", "Warning", "Information", "Error",
// "Critical"; 6 is "Information" too), or empty for another value.
const wchar_t* LogLevelName(DWORD level);

// Sets the identity the logger of this deliverable takes when it is first
// built: the application name becomes the log group (none: the program's own
// file name), the group-name argument is unused, no ETW application name and
// no log host; the module is the given one, or the module that holds this
// code. A mechanism override of 1 forces the file logger. Values set after
// the logger has been built do not change it.
void InitLoggingContext(const wchar_t* applicationName = nullptr, const wchar_t* groupName = nullptr,
                        HMODULE module = nullptr, DWORD mechanismOverride = 0);

// Whether the process logger accepts the level; builds the logger on first
// use. False when there is no logger.
bool IsLogLevelEnabled(DWORD level);

// Writes one line through the process logger. Returns 0 on success, 1627
// when there is no logger (nothing is written), or the logger's error. Never
// throws.
DWORD LogArgs(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
              const Halvard::FormatArgs& args);

template <typename... Args>
DWORD Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
          const Args&... args) {
    return LogArgs(level, file, function, line, format, Halvard::MakeFormatArgs(args...));
}

} // namespace ETWLogging
