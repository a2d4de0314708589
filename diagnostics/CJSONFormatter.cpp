#include "diagnostics/CJSONFormatter.h"

#include <algorithm>
#include <iterator>

namespace Brevant::Analytics {

namespace {

// The characters written as a two-character escape, "/" among them; other
// control characters are written as \u00XX.
struct ShortEscape {
    wchar_t unit;
    const wchar_t* text;
};
constexpr ShortEscape kShortEscapes[] = {
    {L'\b', L"\\b"}, {L'\t', L"\\t"}, {L'\n', L"\\n"}, {L'\f', L"\\f"},
    {L'\r', L"\\r"}, {L'"', L"\\\""}, {L'/', L"\\/"},  {L'\\', L"\\\\"},
};

} // namespace

void CJSONFormatter::appendEscaped(std::wstring& out, const std::wstring& value) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    for (const wchar_t unit : value) {
        const auto shortForm =
            std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                         [unit](const ShortEscape& escape) { return escape.unit == unit; });
        if (shortForm != std::end(kShortEscapes)) {
            out += shortForm->text;
        } else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
            const auto code = static_cast<unsigned>(unit);
            out += L"\\u00";
            out += kHex[(code >> 4) & 0xF];
            out += kHex[code & 0xF];
        } else {
            out += unit;
        }
    }
}

bool CJSONFormatter::Format(const Record& record, std::wstring& text) {
    text.clear();
    if (record.empty()) {
        return false;
    }
    // Each pair adds six characters for its four quotes, colon and comma, and the one covers the
    // opening brace, so {"a":"b"} reserves 9. Escapes can still grow the text past this.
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
    // The last pair's trailing comma becomes the closing brace, which relies on the empty-record
    // check above.
    text.back() = L'}';
    return true;
}

} // namespace Brevant::Analytics
