#pragma once
// The logging front end that every subsystem calls. Each deliverable (program
// or plug-in) carries its own copy and so its own process logger, built on
// the first log call from the logging context of that moment.
//
// Call sites write through LogHere, which tests the level before it formats
// and takes the function and line from the call site (foundation/LogSite.h):
//   ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"%ls failed (%lu)", name, status);
// Each file passes its own source tag (kLogSource). Formats are wide, Windows
// style (foundation/FormatString.h); string arguments reach the log escaped
// and cut (foundation/LogArguments.h), so a name from outside stays on its
// line.
#include "foundation/FormatString.h"
#include "foundation/LogSite.h"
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

using Halvard::LogFormat;
using Halvard::LoggedAs;

// Writes one line from `where` without testing the level: the function shown
// is `function`, or the one `where` names when null. Returns what LogArgs
// returns.
DWORD LogFrom(DWORD level, const wchar_t* source, const wchar_t* function, const std::source_location& where,
              const wchar_t* format, const Halvard::FormatArgs& args);

// Writes one line under `source` from the calling function and line; builds
// nothing and formats nothing when the logger does not accept the level.
template <typename... Args>
void LogHere(DWORD level, const wchar_t* source, LogFormat format, const Args&... args) {
    if (IsLogLevelEnabled(level)) {
        LogFrom(level, source, nullptr, format.location, format.text, Halvard::MakeFormatArgs(args...));
    }
}

// The same under a function name the caller gives.
template <typename... Args>
void LogHere(DWORD level, const wchar_t* source, LoggedAs function, LogFormat format, const Args&... args) {
    if (IsLogLevelEnabled(level)) {
        LogFrom(level, source, function.name, format.location, format.text, Halvard::MakeFormatArgs(args...));
    }
}

// As LogHere, but hands the line on without testing the level first (the
// logger may still test it) and returns LogArgs's result: for lines a caller
// has already gated, or that go to the logger whatever its level.
template <typename... Args>
DWORD WriteHere(DWORD level, const wchar_t* source, LogFormat format, const Args&... args) {
    return LogFrom(level, source, nullptr, format.location, format.text, Halvard::MakeFormatArgs(args...));
}

template <typename... Args>
DWORD WriteHere(DWORD level, const wchar_t* source, LoggedAs function, LogFormat format,
                const Args&... args) {
    return LogFrom(level, source, function.name, format.location, format.text,
                   Halvard::MakeFormatArgs(args...));
}

} // namespace ETWLogging
