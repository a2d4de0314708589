#pragma once
// Paths: the root under which every machine folder lives (TESSARIL_ROOT,
// read once per process on first use), known folders, the literal Windows
// folders the programs name, and the conversion of Windows-shaped paths
// ("\" or "/" separators) to native ones at the OS boundary.
#include <string>
#include <string_view>

#include "win32/WinTypes.h"

// Native (UTF-8) form of a Windows-shaped path: separators become "/", a
// "\\?\" prefix is dropped, and the literal folders "C:\ProgramData",
// "C:\Program Files", "C:\Program Files\Common Files" and
// "C:\Windows\System32" map under the root. Returns the length without the
// terminator, or 0 with the last error set (3 for a drive path outside the
// table); `out` may be null to measure.
TESSARIL_PLATFORM_API size_t PlatformToNativePath(LPCWSTR path, char* out, size_t outCap) noexcept;
// Wide form of a native path (invalid UTF-8 bytes map to U+DC80+byte).
TESSARIL_PLATFORM_API size_t PlatformFromNativePath(const char* path, wchar_t* out, size_t outCap) noexcept;
// The root folder ("/" when TESSARIL_ROOT is unset), without a trailing "/"
// unless it is "/" itself.
TESSARIL_PLATFORM_API const char* PlatformRootFolder(void) noexcept;

namespace Platform {
std::string nativePath(std::wstring_view path);
std::wstring fromNativePath(std::string_view path);

inline std::string nativePath(std::wstring_view path) {
    std::wstring terminated(path);
    std::string out(PlatformToNativePath(terminated.c_str(), nullptr, 0), '\0');
    if (!out.empty()) {
        PlatformToNativePath(terminated.c_str(), out.data(), out.size() + 1);
    }
    return out;
}
inline std::wstring fromNativePath(std::string_view path) {
    std::string terminated(path);
    std::wstring out(PlatformFromNativePath(terminated.c_str(), nullptr, 0), L'\0');
    if (!out.empty()) {
        PlatformFromNativePath(terminated.c_str(), out.data(), out.size() + 1);
    }
    return out;
}
} // namespace Platform
