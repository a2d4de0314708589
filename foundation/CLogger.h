#pragma once
// The foundation library's own small logger. Halvard code (asynchronous job,
// registry-key monitor, ...) logs through Halvard::CLogger, which hands each
// finished line to the one registered handler: the debug-output handler until
// the process logger connects itself (diagnostics/), that logger afterwards.
// Every deliverable carries its own copy, so each has its own handler slot.
//
// Levels: 0 (silent in the debug output), 1 "INFO", 2 "ERROR" (Halvard code
// logs its own failures at 2), anything else "UNKNOWN".
//
// Foundation's product code (DLL binding, path search, the scoped timer...)
// writes lines at the process logger's own levels instead, through
// ProcessLogHere: the registered handler tests the level and writes them
// unmapped, and a connector that the process logger installs builds that
// logger on the first such line, as the logging front end does for its own.
#include <atomic>
#include <source_location>

#include "foundation/FormatString.h"
#include "foundation/LogSite.h"
#include "win32/WinTypes.h"

namespace Halvard {

// The process logger's levels (ETWLogging::LogLevel numbers them the same),
// for foundation's product lines.
struct ProcessLevel {
    static constexpr DWORD Normal = 1;
    static constexpr DWORD Warning = 2;
    static constexpr DWORD Information = 3;
    static constexpr DWORD Error = 4;
    static constexpr DWORD Critical = 5;
};

// Receives finished lines from CLogger. Implementations live as long as they
// are registered.
class ILoggingHandler {
public:
    virtual DWORD Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                         const wchar_t* text) = 0;

    // Product lines at the process logger's levels (1 Normal ... 5 Critical):
    // whether the level is accepted, and the write with the arguments still
    // unformatted. A handler without a process logger accepts none.
    virtual bool IsProcessLevelEnabled(DWORD level);
    virtual DWORD LogProcessLine(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                                 const wchar_t* format, const FormatArgs& args);

protected:
    ~ILoggingHandler() = default;
};

// Writes "<file>(<line>): [INFO|ERROR|UNKNOWN]: [<function>]: <text>\n" to the
// debugger output; level 0 writes nothing. One static instance per deliverable.
class CDefaultLoggingHandler final : public ILoggingHandler {
public:
    static CDefaultLoggingHandler& Instance();

    DWORD Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                 const wchar_t* text) override;
    // The line Handle writes for these values (empty for level 0).
    static std::wstring FormatLine(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                                   const wchar_t* text);
};

// Static state only: the registered handler. Safe to call from any thread.
class CLogger {
public:
    CLogger() = delete;

    // Formats the text (string arguments escaped and cut as
    // foundation/LogArguments.h says) and hands it to the registered handler
    // (registering the default handler first when none is). Returns 0, or
    // the handler's result when the text could not be allocated, or the
    // registration failure.
    template <typename... Args>
    static DWORD Log(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                     const wchar_t* format, const Args&... args) {
        return LogV(level, file, function, line, format, MakeFormatArgs(args...));
    }
    static DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                      const wchar_t* format, const FormatArgs& args);

    // As Log, with the function and line of the call site (foundation/LogSite.h).
    template <typename... Args>
    static DWORD LogHere(DWORD level, const wchar_t* file, LogFormat format, const Args&... args) {
        return LogFrom(level, file, nullptr, format.location, format.text, MakeFormatArgs(args...));
    }
    template <typename... Args>
    static DWORD LogHere(DWORD level, const wchar_t* file, LoggedAs function, LogFormat format,
                         const Args&... args) {
        return LogFrom(level, file, function.name, format.location, format.text, MakeFormatArgs(args...));
    }

    // A product line at the process logger's level (not mapped), from the
    // call site: connects the process logger, then hands the line to the
    // registered handler when it accepts the level; formats nothing when it
    // does not. Never registers the default handler.
    template <typename... Args>
    static void ProcessLogHere(DWORD level, const wchar_t* file, LogFormat format, const Args&... args) {
        if (ILoggingHandler* handler = ProcessHandler(level, true)) {
            ProcessLogFrom(*handler, level, file, nullptr, format.location, format.text,
                           MakeFormatArgs(args...));
        }
    }
    template <typename... Args>
    static void ProcessLogHere(DWORD level, const wchar_t* file, LoggedAs function, LogFormat format,
                               const Args&... args) {
        if (ILoggingHandler* handler = ProcessHandler(level, true)) {
            ProcessLogFrom(*handler, level, file, function.name, format.location, format.text,
                           MakeFormatArgs(args...));
        }
    }

    // As ProcessLogHere, but without the level test: for the lines that go to
    // the process logger whatever its level (the logger may still test it).
    template <typename... Args>
    static void ProcessWriteHere(DWORD level, const wchar_t* file, LogFormat format, const Args&... args) {
        if (ILoggingHandler* handler = ProcessHandler(level, false)) {
            ProcessLogFrom(*handler, level, file, nullptr, format.location, format.text,
                           MakeFormatArgs(args...));
        }
    }

    // Installed by the process logger of this deliverable as its code is
    // loaded: builds that logger when it does not exist yet (which registers
    // its handler). Null removes it. Returns the connector it replaces.
    using ProcessConnector = void (*)();
    static ProcessConnector SetProcessConnector(ProcessConnector connect) noexcept;

    // 0 on success; 87 for a null handler; 5023 when another handler is
    // registered (logged through that handler).
    static DWORD RegisterHandler(ILoggingHandler* handler);
    // 0 when `handler` was the registered one; 87 for null; 5023 otherwise.
    static DWORD UnregisterHandler(ILoggingHandler* handler);

    // The registered handler, or null.
    static ILoggingHandler* RegisteredHandler();

private:
    // `function` null: the one `where` names.
    static DWORD LogFrom(DWORD level, const wchar_t* file, const wchar_t* function,
                         const std::source_location& where, const wchar_t* format, const FormatArgs& args);
    // After connecting, the registered handler; null when `testLevel` and it
    // does not accept `level`.
    static ILoggingHandler* ProcessHandler(DWORD level, bool testLevel);
    static void ProcessLogFrom(ILoggingHandler& handler, DWORD level, const wchar_t* file,
                               const wchar_t* function, const std::source_location& where,
                               const wchar_t* format, const FormatArgs& args);

    static std::atomic<ILoggingHandler*> s_handler;
    static std::atomic<ProcessConnector> s_processConnector;
};

} // namespace Halvard
