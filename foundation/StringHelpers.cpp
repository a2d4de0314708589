/*
 * Small utilities on wide text: the path of a loaded module, read into a growing buffer, plus
 * splitting on a delimiter and lower-casing.
 */
#include "foundation/StringHelpers.h"

#include <cwctype>

#include "win32/Kernel.h"

namespace Halvard {

std::wstring GetModuleFilePath(HMODULE module) {
    // Grows until the name no longer fills the buffer. The ceiling only
    // guards against a platform that keeps reporting a full buffer.
    constexpr DWORD kStep = 255;
    constexpr DWORD kCeiling = 1u << 20;
    std::wstring buffer(kStep, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = ::GetModuleFileNameW(module, buffer.data(), size);
        if (length == 0) {
            return std::wstring();
        }
        // A length equal to the buffer size means the name was cut short, so the buffer grows by
        // 255 characters and the call repeats.
        if (length < size) {
            buffer.resize(length);
            return buffer;
        }
        if (size >= kCeiling) {
            return std::wstring();
        }
        buffer.resize(size + kStep);
    }
}

} // namespace Halvard

namespace Brevant::Helpers {

std::vector<std::wstring> splitString(const std::wstring& text, wchar_t delimiter, bool skipEmpty) {
    std::vector<std::wstring> pieces;
    if (text.empty()) {
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(delimiter, start);
        // Example: "a,,b" split on ',' gives "a", "", "b", or "a", "b" with skipEmpty; "a," ends
        // with an empty piece.
        std::wstring piece = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!piece.empty() || !skipEmpty) {
            pieces.push_back(std::move(piece));
        }
        if (end == std::wstring::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) {
        // Each character is lowered on its own by towlower under the current C locale.
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

} // namespace Brevant::Helpers
