#include "diagnostics/CJSONFormatter.h"

namespace Brevant::Analytics {

void CJSONFormatter::appendEscaped(std::wstring& out, const std::wstring& value) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    for (const wchar_t unit : value) {
        switch (unit) {
        case L'\b':
            out += L"\\b";
            break;
        case L'\t':
            out += L"\\t";
            break;
        case L'\n':
            out += L"\\n";
            break;
        case L'\f':
            out += L"\\f";
            break;
        case L'\r':
            out += L"\\r";
            break;
        case L'"':
            out += L"\\\"";
            break;
        case L'/':
            out += L"\\/";
            break;
        case L'\\':
            out += L"\\\\";
            break;
        default:
            if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
                const auto code = static_cast<unsigned>(unit);
                out += L"\\u00";
                out += kHex[(code >> 4) & 0xF];
                out += kHex[code & 0xF];
            } else {
                out += unit;
            }
        }
    }
}

bool CJSONFormatter::Format(const Record& record, std::wstring& text) {
    text.clear();
    if (record.empty()) {
        return false;
    }
    size_t reserve = 1;
    for (const auto& [name, value] : record) {
        reserve += 6 + name.size() + value.size();
    }
    text.reserve(reserve);
    text += L'{';
    for (const auto& [name, value] : record) {
        text += L'"';
        appendEscaped(text, name);
        text += L"\":\"";
        appendEscaped(text, value);
        text += L"\",";
    }
    text.back() = L'}';
    return true;
}

} // namespace Brevant::Analytics
