/*
 * Wraps the platform command-line query and copies its text into a std::wstring.
 */
#include "service/ProcessCommandLine.h"

#include "win32/Kernel.h"
#include "win32/Process.h"

namespace Brevant {

bool getProcessCommandLine(HANDLE process, std::wstring& commandLine) {
    LPWSTR text = nullptr;
    if (!::PlatformQueryProcessCommandLineW(process, &text)) {
        return false;
    }
    // A null text on success gives an empty string; the buffer is freed right after the copy.
    commandLine = text != nullptr ? std::wstring(text) : std::wstring();
    ::LocalFree(text);
    return true;
}

} // namespace Brevant
