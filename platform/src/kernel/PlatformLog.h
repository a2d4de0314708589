#pragma once
// The runtime's own log lines. Each goes to the debug sink
// (OutputDebugStringW) as one text, "<prefix><text>\n"; the prefix names the
// part of the runtime that speaks. Logging never turns into a failure of its
// own: nothing escapes, not even bad_alloc, and the last error is kept.
#include <string_view>

namespace Platform {

// The prefix of lines that speak for the runtime as a whole.
inline constexpr std::wstring_view kPlatformLogPrefix = L"Tessaril platform: ";

void logLine(std::wstring_view prefix, std::wstring_view text) noexcept;
// `text` in UTF-8 (invalid bytes become U+DC80+byte).
void logLine(std::wstring_view prefix, std::string_view text) noexcept;

} // namespace Platform
