// The runtime's own log lines, on the debug sink. Apart from the sink itself
// so that a test can build a part of the runtime with its logging and take
// the sink from the runtime library.
#include "kernel/PlatformLog.h"

#include <string>

#include "win32/Kernel.h"
#include "win32/Strings.h"

void Platform::logLine(std::wstring_view prefix, std::wstring_view text) noexcept {
    try {
        std::wstring line;
        line.reserve(prefix.size() + text.size() + 1);
        line.append(prefix).append(text).append(1, L'\n');
        OutputDebugStringW(line.c_str());
    } catch (...) {
        // Logging never turns into a failure of its own.
    }
}

void Platform::logLine(std::wstring_view prefix, std::string_view text) noexcept {
    try {
        logLine(prefix, Platform::fromUtf8(text));
    } catch (...) {
        // Logging never turns into a failure of its own.
    }
}
