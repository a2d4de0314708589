// The process's command line as one text. The kernel keeps the arguments
// apart (/proc/self/cmdline, each ended by a NUL); the text joins them the way
// a Windows program's command line is written, quoting where a blank or quote
// would otherwise split or merge arguments, so a reader that splits it by the
// Windows rules gets the arguments back.
#include <fcntl.h>

#include <mutex>
#include <string>

#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

void appendArgument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    // Backslashes count only before a quote: doubled there (and before the
    // closing quote), taken literally elsewhere.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring readCommandLine() {
    Platform::Fd file(
        Platform::SysCalls::retry([] { return ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); }));
    std::string bytes;
    if (!file || !Platform::SysCalls::readAll(file.get(), bytes)) {
        return std::wstring();
    }
    std::wstring line;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        end = end == std::string::npos ? bytes.size() : end;
        if (start > 0) {
            line += L' ';
        }
        appendArgument(line, Platform::fromUtf8(std::string_view(bytes).substr(start, end - start)));
        start = end + 1;
    }
    return line;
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
