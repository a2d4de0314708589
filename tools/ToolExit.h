#pragma once
// The exit codes and the common end of the usage text of the administration
// tools. 2 is left out: the runtime library ends a process with 2 when
// TESSARIL_ROOT is not an absolute path to an existing folder, before the
// tool has done anything, and a script must be able to tell that apart.
#include <cstdio>
#include <string>
#include <string_view>

#include "win32/Kernel.h"
#include "win32/Strings.h"
#include "win32/WinError.h"

namespace Tools {

enum Exit {
    kDone = 0,
    kUsageError = 1,
    kBadRoot = 2, // never returned by a tool: the runtime's
    kRefused = 3, // access denied, not trusted
    kFailed = 4,
    kNotFound = 5,
};

inline constexpr char kCommonUsage[] =
    "TESSARIL_ROOT is the root folder the tool works under; unset or empty means \"/\", the real machine.\n"
    "Exit codes: 0 done, 1 usage error, 3 refused (access denied or not trusted), 4 failed, 5 not found;\n"
    "2 comes from the runtime library when TESSARIL_ROOT is not an absolute path to an existing folder.\n"
    "--help (-h) prints this text and --version the version.\n";

#ifndef TESSARIL_VERSION
#define TESSARIL_VERSION "unknown"
#endif
inline constexpr char kVersion[] = TESSARIL_VERSION;

// Prints the usage or the version when any argument asks for it (--help, -h,
// --version) and returns true: the tool then ends with kDone.
inline bool answeredHelpOrVersion(int argc, char** argv, const char* tool, const char* usageText) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s%s", usageText, kCommonUsage);
            return true;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", tool, kVersion);
            return true;
        }
    }
    return false;
}

// The platform's text for a Win32 error code, without its line end.
inline std::string errorText(DWORD code) {
    wchar_t text[512];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, 512, nullptr);
    std::wstring message(text, length);
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.pop_back();
    }
    return message.empty() ? "unknown error" : Platform::toUtf8(message);
}

// The exit code that fits a Win32 error.
inline int exitForError(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return kNotFound;
    case ERROR_ACCESS_DENIED:
        return kRefused;
    default:
        return kFailed;
    }
}

} // namespace Tools
