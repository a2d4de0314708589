/*
 * Front-end logging entry points: record the context the holder is built from, query levels, and
 * route messages to the process holder, which is built on first use. InitLoggingContext falls back
 * to the program's file name for the group. LogFrom takes the function name from the call site
 * when none is given.
 */
#include "diagnostics/Logging.h"

#include <cwctype>
#include <new>
#include <string>

#include "diagnostics/LogManager.h"
#include "win32/Modules.h"
#include "win32/WinError.h"

namespace ETWLogging {
namespace {

// The program's own file name, without folder (and without ".exe" should a
// name carry one).
std::wstring programFileName() {
    // Starts at 256 characters and doubles while the result fills the whole buffer, which signals
    // truncation; a 300-character path fails at 256 and fits at 512.
    std::wstring path(256, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // Only names longer than four characters are trimmed, so a file named ".exe" keeps its name;
    // the case-insensitive compare turns "App.EXE" into "App".
    if (name.size() > 4) {
        std::wstring tail = name.substr(name.size() - 4);
        for (wchar_t& c : tail) {
            c = static_cast<wchar_t>(towlower(c));
        }
        if (tail == L".exe") {
            name.resize(name.size() - 4);
        }
    }
    return name;
}

} // namespace

const wchar_t* LogLevelName(DWORD level) {
    switch (level) {
    case 1:
        return L"Normal";
    case 2:
        return L"Warning";
    case 3:
        return L"Information";
    case 4:
        return L"Error";
    case 5:
        return L"Critical";
    case 6:
        return L"Information";
    default:
        return L"";
    }
}

void InitLoggingContext(const wchar_t* applicationName, const wchar_t* /*groupName*/, HMODULE module,
                        DWORD mechanismOverride) {
    try {
        LoggingContext context;
        // No ETW application name and no host, unlike the LoggingContext defaults, which carry a
        // host suffix.
        context.etwApplicationName.reset();
        context.group = applicationName != nullptr ? std::wstring(applicationName) : programFileName();
        context.module = module;
        context.host.reset();
        context.mechanismOverride = mechanismOverride;
        SetLoggingContext(context);
    } catch (...) {
        // Out of memory this early: the defaults stay.
    }
}

bool IsLogLevelEnabled(DWORD level) {
    CLogManager* holder = CLogManager::GetInstance();
    return holder != nullptr && holder->IsLevelEnabled(level);
}

DWORD LogArgs(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
              const Halvard::FormatArgs& args) {
    CLogManager* holder = CLogManager::GetInstance();
    // Without a holder (build failed or torn down), the result matches what Log returns when no
    // logger was built.
    if (holder == nullptr) {
        return ERROR_FUNCTION_FAILED;
    }
    return holder->Log(level, file, function, line, format, args);
}

DWORD LogFrom(DWORD level, const wchar_t* source, const wchar_t* function, const std::source_location& where,
              const wchar_t* format, const Halvard::FormatArgs& args) {
    if (function != nullptr) {
        return LogArgs(level, source, function, static_cast<int>(where.line()), format, args);
    }
    try {
        const std::wstring name = Halvard::QualifiedFunctionName(where.function_name());
        return LogArgs(level, source, name.c_str(), static_cast<int>(where.line()), format, args);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace ETWLogging
