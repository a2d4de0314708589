// Key names as the store keeps them: folded for case-blind comparison and
// escaped into folder names.
#include "registry/RegistryInternal.h"

#include <string>
#include <string_view>

#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

// Lowers upper-case letters by a fixed offset and leaves other characters as they are: 'A' (0x41)
// gives 0x61, and 0x400 gives 0x450.
wchar_t foldChar(wchar_t c) {
    if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
        (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
        return static_cast<wchar_t>(c + 0x20);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<wchar_t>(c + 0x50);
    }
    return c;
}

} // namespace

// Folds one character at a time, so the result always has the length of `text`.
std::wstring fold(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        c = foldChar(c);
    }
    return out;
}

bool isSubkeyEntry(const char* name) noexcept {
    return name != nullptr && name[0] != '\0' && name[0] != '.';
}

// Each escaped byte becomes '%' and two upper-case hex digits. Escaping '%' itself keeps escapes
// apart from literal text, and a leading '.' is escaped so isSubkeyEntry never skips the folder:
// ".a/b" gives "%2Ea%2Fb". An empty or over-255-byte result returns empty.
std::string folderName(const std::wstring& name) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = toUtf8(fold(name));
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F || c == '%' || c == '/' || (i == 0 && c == '.')) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out.empty() || out.size() > 255 ? std::string() : out;
}

} // namespace Platform::Registry
