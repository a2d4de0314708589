#pragma once
// How the script bridge writes an HRESULT into its log lines.
#include <cstdio>
#include <string>

#include "win32/WinTypes.h"

namespace QvStanwickHookImpl {

// "HRESULT = 0x" and the value's 32 bits in lower-case hexadecimal without
// leading zeros ("HRESULT = 0x80004005", "HRESULT = 0x0").
inline std::wstring HResultText(HRESULT hr) {
    wchar_t text[24];
    std::swprintf(text, sizeof text / sizeof text[0], L"HRESULT = 0x%x", static_cast<unsigned>(hr));
    return text;
}

} // namespace QvStanwickHookImpl
