// The process's command line as one text. The kernel keeps the arguments
// apart (/proc/self/cmdline, each ended by a NUL); the text joins them as a
// Windows program's command line is written (kernel/CommandLineWords.h).
#include <fcntl.h>

#include <mutex>
#include <string>

#include "kernel/CommandLineWords.h"
#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

std::wstring readCommandLine() {
    Platform::Fd file(
        Platform::SysCalls::retry([] { return ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); }));
    std::string bytes;
    if (!file || !Platform::SysCalls::readAll(file.get(), bytes)) {
        return std::wstring();
    }
    return Platform::commandLineOf(bytes);
}

} // namespace

LPWSTR GetCommandLineW(void) noexcept {
    static std::once_flag once;
    static std::wstring* line = nullptr;
    std::call_once(once, [] {
        try {
            // Never freed: callers may hold the text until the process ends.
            line = new std::wstring(readCommandLine());
        } catch (...) {
            line = nullptr;
        }
    });
    static wchar_t empty[1] = {L'\0'};
    return line != nullptr ? line->data() : empty;
}
