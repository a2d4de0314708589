/*
 * Delivers Halvard log lines to the one handler held in an atomic slot. LogV and LogFrom format
 * the text and hand it to the registered handler, registering the static debug-output handler
 * first when the slot is empty. RegisterHandler lets a handler take only an empty slot, its own,
 * or the default handler's, and UnregisterHandler empties the slot only when the given handler
 * holds it. The failures of those two calls are formatted by tell and reported straight to the
 * handler concerned. Product lines take a separate path: ProcessHandler runs the installed
 * connector, then returns the registered handler when it accepts the level, and ProcessLogFrom
 * passes it the arguments unformatted.
 */
#include "foundation/CLogger.h"

// The handler slot is an atomic pointer: the first Halvard line of a thread
// may race with the process logger registering itself. Registration failures
// are reported by calling the handler concerned directly rather than by
// installing it in the slot for the moment, so another thread's line never
// goes to a handler that is only being told about a failed request.

#include <iterator>
#include <new>
#include <string>

#include "foundation/LogArguments.h"
#include "win32/Kernel.h"
#include "win32/WinError.h"

namespace Halvard {
namespace {

// constinit: the handler is constant-initialized before any dynamic initializer runs, so a line
// logged during another unit's static initialization can still register and use it.
constinit CDefaultLoggingHandler s_defaultHandler;

// Source name that tell reports with CLogger's own failure lines.
constexpr const wchar_t* kInternalFile = L"Logging\\internal_logging";
constexpr const wchar_t* kRegisterFunction = L"Halvard::CLogger::RegisterHandler";
constexpr const wchar_t* kUnregisterFunction = L"Halvard::CLogger::UnregisterHandler";

// The system's message text for `code`, at most 1024 characters; empty when
// there is none.
std::wstring systemText(DWORD code) {
    // FormatMessageW's size argument counts characters, so std::size gives 1024 rather than a byte
    // count; it returns 0 on failure, which yields the empty text.
    wchar_t buffer[1024];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    return length == 0 ? std::wstring() : std::wstring(buffer, length);
}

// Formats one of CLogger's own failure texts and hands it to `handler`.
template <typename... Args>
void tell(ILoggingHandler* handler, const wchar_t* function, int line, DWORD code, const wchar_t* format,
          const Args&... args) {
    // With no handler to report to, the report is dropped.
    if (handler == nullptr) {
        return;
    }
    try {
        // The system text for `code` is the first argument and fills the leading %s of each
        // failure format; the caller's args follow it.
        const std::wstring text = FormatString(format, systemText(code), args...);
        handler->Handle(2, kInternalFile, function, line, text.c_str());
    } catch (const std::bad_alloc&) {
        handler->Handle(2, kInternalFile, function, line,
                        L"General memory-allocation failure in Halvard logger.");
    }
}

// The handler lines go to now, registering the default handler when none is.
ILoggingHandler* currentOrDefault() {
    // For null-argument reports: an empty slot is filled with the default handler, then the slot
    // is read again, because another thread's registration may have won in between.
    ILoggingHandler* handler = CLogger::RegisteredHandler();
    if (handler == nullptr) {
        CLogger::RegisterHandler(&s_defaultHandler);
        handler = CLogger::RegisteredHandler();
    }
    return handler;
}

} // namespace

std::atomic<ILoggingHandler*> CLogger::s_handler{nullptr};
std::atomic<CLogger::ProcessConnector> CLogger::s_processConnector{nullptr};

// No process level is accepted by default, so ProcessHandler returns null for level-tested lines
// and nothing is formatted for them.
bool ILoggingHandler::IsProcessLevelEnabled(DWORD /*level*/) {
    return false;
}

// A handler without a process logger returns ERROR_FUNCTION_FAILED; ProcessLogFrom ignores the
// result.
DWORD ILoggingHandler::LogProcessLine(DWORD /*level*/, const wchar_t* /*file*/, const wchar_t* /*function*/,
                                      int /*line*/, const wchar_t* /*format*/, const FormatArgs& /*args*/) {
    return ERROR_FUNCTION_FAILED;
}

CDefaultLoggingHandler& CDefaultLoggingHandler::Instance() {
    return s_defaultHandler;
}

std::wstring CDefaultLoggingHandler::FormatLine(DWORD level, const wchar_t* file, const wchar_t* function,
                                                int line, const wchar_t* text) {
    switch (level) {
    case 0:
        return std::wstring();
    case 1:
        return FormatString(L"%s(%d): [INFO]: [%s]: %s\n", file, line, function, text);
    case 2:
        return FormatString(L"%s(%d): [ERROR]: [%s]: %s\n", file, line, function, text);
    default:
        return FormatString(L"%s(%d): [UNKNOWN]: [%s]: %s\n", file, line, function, text);
    }
}

DWORD CDefaultLoggingHandler::Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                                     const wchar_t* text) {
    if (level == 0) {
        return ERROR_SUCCESS;
    }
    try {
        const std::wstring formatted = FormatLine(level, file, function, line, text);
        // OutputDebugStringW reports no result, so allocating the formatted line is the only
        // failure Handle can return.
        OutputDebugStringW(formatted.c_str());
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

ILoggingHandler* CLogger::RegisteredHandler() {
    return s_handler.load(std::memory_order_acquire);
}

DWORD CLogger::LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                    const wchar_t* format, const FormatArgs& args) {
    // An empty slot is filled with the default handler and then re-read rather than assumed,
    // because a concurrent RegisterHandler may have installed another handler first; the
    // registration result is returned only while the slot stays empty.
    ILoggingHandler* handler = RegisteredHandler();
    if (handler == nullptr) {
        const DWORD result = RegisterHandler(&s_defaultHandler);
        handler = RegisteredHandler();
        if (handler == nullptr) {
            return result;
        }
    }
    try {
        // The handler's own result is ignored here; LogV returns ERROR_SUCCESS once the line is
        // handed over.
        const std::wstring text = FormatStringV(format, LogArguments(args));
        handler->Handle(level, file, function, line, text.c_str());
    } catch (const std::bad_alloc&) {
        // On allocation failure the fixed literal is logged at level 2, and the handler's result
        // becomes LogV's result.
        return handler->Handle(2, file, function, line,
                               L"General memory-allocation failure in Halvard logger.");
    }
    return ERROR_SUCCESS;
}

DWORD CLogger::RegisterHandler(ILoggingHandler* handler) {
    // A null request is reported to the current handler; the default handler is registered first
    // when needed, so the report has somewhere to go.
    if (handler == nullptr) {
        tell(currentOrDefault(), kRegisterFunction, 62, ERROR_INVALID_PARAMETER,
             L"%s: Cannot Register (NULL) handler");
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = s_handler.load(std::memory_order_acquire);
    // The swap is allowed only over an empty slot, the same handler, or the default handler.
    // compare_exchange_weak reloads `current` on any failure, including a spurious one, so the
    // loop re-tests that condition against the newest value; when another handler holds the slot
    // the loop ends and that handler is told of the refused replacement.
    while (current == nullptr || current == handler || current == &s_defaultHandler) {
        if (s_handler.compare_exchange_weak(current, handler, std::memory_order_acq_rel)) {
            return ERROR_SUCCESS;
        }
    }
    tell(current, kRegisterFunction, 72, ERROR_INVALID_STATE,
         L"%s: Registered Logging Handler 0x%08X cannot be replaced with 0x%08X", current, handler);
    return ERROR_INVALID_STATE;
}

DWORD CLogger::UnregisterHandler(ILoggingHandler* handler) {
    if (handler == nullptr) {
        tell(currentOrDefault(), kUnregisterFunction, 97, ERROR_INVALID_PARAMETER,
             L"%s: Cannot Unregister (NULL) handler");
        return ERROR_INVALID_PARAMETER;
    }
    // compare_exchange_strong empties the slot only if it holds `handler`; on failure it writes
    // the actual occupant into `current`, and that value selects the report below.
    ILoggingHandler* current = handler;
    if (s_handler.compare_exchange_strong(current, nullptr, std::memory_order_acq_rel)) {
        return ERROR_SUCCESS;
    }
    if (current == nullptr) {
        // Nothing is registered, so the requesting handler is the one told.
        tell(handler, kUnregisterFunction, 107, ERROR_INVALID_STATE,
             L"%s: Request to Unregister Logging handler 0x%08X, but none are registered", handler);
        return ERROR_INVALID_STATE;
    }
    constexpr const wchar_t* kMismatch =
        L"%s: Failed to Unregister Logging handler (requested handler 0x%08X != registered handler 0x%08X)";
    // On a mismatch the occupant and the requester both receive the same report.
    tell(current, kUnregisterFunction, 115, ERROR_INVALID_STATE, kMismatch, handler, current);
    tell(handler, kUnregisterFunction, 120, ERROR_INVALID_STATE, kMismatch, handler, current);
    return ERROR_INVALID_STATE;
}

DWORD CLogger::LogFrom(DWORD level, const wchar_t* file, const wchar_t* function,
                       const std::source_location& where, const wchar_t* format, const FormatArgs& args) {
    // An explicit `function` (LoggedAs) takes precedence over the name taken from the source
    // location.
    const int line = static_cast<int>(where.line());
    if (function != nullptr) {
        return LogV(level, file, function, line, format, args);
    }
    try {
        // Building the qualified name allocates; if that fails, ERROR_NOT_ENOUGH_MEMORY is
        // returned and nothing is logged.
        const std::wstring name = QualifiedFunctionName(where.function_name());
        return LogV(level, file, name.c_str(), line, format, args);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

CLogger::ProcessConnector CLogger::SetProcessConnector(ProcessConnector connect) noexcept {
    // exchange returns the previous connector, so the caller can restore it later.
    return s_processConnector.exchange(connect, std::memory_order_acq_rel);
}

ILoggingHandler* CLogger::ProcessHandler(DWORD level, bool testLevel) {
    // The connector runs on every product line before the slot is read, so a process logger it
    // builds can register its handler in time for this same line.
    if (ProcessConnector connect = s_processConnector.load(std::memory_order_acquire)) {
        connect();
    }
    ILoggingHandler* handler = RegisteredHandler();
    // Unlike LogV, this never fills an empty slot with the default handler: with no handler, or
    // with testLevel set and the level refused, the line is dropped before any formatting.
    if (handler == nullptr || (testLevel && !handler->IsProcessLevelEnabled(level))) {
        return nullptr;
    }
    return handler;
}

void CLogger::ProcessLogFrom(ILoggingHandler& handler, DWORD level, const wchar_t* file,
                             const wchar_t* function, const std::source_location& where,
                             const wchar_t* format, const FormatArgs& args) {
    const int line = static_cast<int>(where.line());
    if (function != nullptr) {
        // The handler's result is discarded; the ProcessLogHere calls return nothing.
        handler.LogProcessLine(level, file, function, line, format, args);
        return;
    }
    try {
        const std::wstring name = QualifiedFunctionName(where.function_name());
        handler.LogProcessLine(level, file, name.c_str(), line, format, args);
    } catch (const std::bad_alloc&) {
        // As the front end: a line that cannot be built is dropped.
    }
}

} // namespace Halvard
