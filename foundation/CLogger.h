#pragma once
// The foundation library's own small logger. Halvard code (asynchronous job,
// registry-key monitor, ...) logs through Halvard::CLogger, which hands each
// finished line to the one registered handler: the debug-output handler until
// the process logger connects itself (diagnostics/), that logger afterwards.
// Every deliverable carries its own copy, so each has its own handler slot.
//
// Levels: 0 (silent in the debug output), 1 "INFO", 2 "ERROR" (Halvard code
// logs its own failures at 2), anything else "UNKNOWN".
#include <atomic>

#include "foundation/FormatString.h"
#include "win32/WinTypes.h"

namespace Halvard {

// Receives finished lines from CLogger. Implementations live as long as they
// are registered.
class ILoggingHandler {
public:
    virtual DWORD Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                         const wchar_t* text) = 0;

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

    // Formats the text and hands it to the registered handler (registering
    // the default handler first when none is). Returns 0, or the handler's
    // result when the text could not be allocated, or the registration
    // failure.
    template <typename... Args>
    static DWORD Log(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                     const wchar_t* format, const Args&... args) {
        return LogV(level, file, function, line, format, MakeFormatArgs(args...));
    }
    static DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                      const wchar_t* format, const FormatArgs& args);

    // 0 on success; 87 for a null handler; 5023 when another handler is
    // registered (logged through that handler).
    static DWORD RegisterHandler(ILoggingHandler* handler);
    // 0 when `handler` was the registered one; 87 for null; 5023 otherwise.
    static DWORD UnregisterHandler(ILoggingHandler* handler);

    // The registered handler, or null.
    static ILoggingHandler* RegisteredHandler();

private:
    static std::atomic<ILoggingHandler*> s_handler;
};

} // namespace Halvard
