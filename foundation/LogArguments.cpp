/*
 * Makes the string arguments of a log line printable and bounded, and copies the argument list
 * only when a string actually changes. The constructor checks each wide or narrow string argument,
 * sends one that needs work through LoggedText, and turns its copy into a wide string pointing
 * into a buffer it owns. Every other argument keeps its original kind, pointer and length.
 */
#include "foundation/LogArguments.h"

#include <cstring>
#include <cwchar>

#include "win32/Strings.h"

namespace Halvard {
namespace {

bool isEscaped(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// What `c` is logged as; empty when it stays itself.
std::wstring_view escapeOf(wchar_t c, wchar_t (&buffer)[4]) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    switch (c) {
    case L'\n':
        return L"\\n";
    case L'\r':
        return L"\\r";
    case L'\t':
        return L"\\t";
    case 0x2028:
        return L"\\u2028";
    case 0x2029:
        return L"\\u2029";
    default:
        break;
    }
    if (!isEscaped(c)) {
        return {};
    }
    // Only values below 0xA0 get here, since the separators returned above, so two hex digits
    // cover them: 0x1B becomes \x1B and 0x7F becomes \x7F.
    buffer[0] = L'\\';
    buffer[1] = L'x';
    buffer[2] = kHex[(c >> 4) & 0xF];
    buffer[3] = kHex[c & 0xF];
    return std::wstring_view(buffer, 4);
}

// True when LoggedText would change the text, either by cutting it or by escaping some character;
// false leaves the argument exactly as given.
bool needsCleaning(std::wstring_view text) {
    if (text.size() > LogArguments::kMaxLoggedChars) {
        return true;
    }
    for (wchar_t c : text) {
        if (isEscaped(c)) {
            return true;
        }
    }
    return false;
}

// Whether a narrow string is plain ASCII text within the bound, which needs
// no look at its characters.
bool plainNarrow(std::string_view text) {
    // Any byte outside 0x20..0x7E, which includes every byte of a multi-byte UTF-8 sequence, sends
    // the string on to decoding and a closer look.
    if (text.size() > LogArguments::kMaxLoggedChars) {
        return false;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

std::wstring LoggedText(std::wstring_view text) {
    std::wstring out;
    // Reserves up to the bound, not the final size; the truncation suffix can still grow the
    // string.
    out.reserve(text.size() < LogArguments::kMaxLoggedChars ? text.size() : LogArguments::kMaxLoggedChars);
    size_t used = 0;
    for (; used < text.size(); ++used) {
        wchar_t buffer[4];
        const std::wstring_view escape = escapeOf(text[used], buffer);
        const size_t width = escape.empty() ? 1 : escape.size();
        // An escape goes in whole or not at all: with 1022 characters already out, a
        // four-character \x1B breaks the loop, and `used` then marks where the cut starts.
        if (out.size() + width > LogArguments::kMaxLoggedChars) {
            break;
        }
        if (escape.empty()) {
            out.push_back(text[used]);
        } else {
            out.append(escape);
        }
    }
    // Any character left over means a cut; 2000 plain characters give their first 1024 and then
    // ...(2000 characters), so the suffix takes the result past kMaxLoggedChars.
    if (used < text.size()) {
        out += L"...(" + std::to_wstring(text.size()) + L" characters)";
    }
    return out;
}

LogArguments::LogArguments(const FormatArgs& args) : m_view(args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const FormatArg& arg = *args.at(i);
        std::wstring cleaned;
        if (arg.kind == FormatArg::Kind::WideString && arg.value.ws != nullptr) {
            const std::wstring_view text(arg.value.ws,
                                         arg.size != 0 ? arg.length : std::wcslen(arg.value.ws));
            if (!needsCleaning(text)) {
                continue;
            }
            cleaned = LoggedText(text);
        } else if (arg.kind == FormatArg::Kind::NarrowString && arg.value.ns != nullptr) {
            const std::string_view bytes(arg.value.ns,
                                         arg.size != 0 ? arg.length : std::strlen(arg.value.ns));
            if (plainNarrow(bytes)) {
                continue;
            }
            // Decoded as the formatter decodes a narrow string.
            const std::wstring text = Platform::fromUtf8(bytes);
            // Non-ASCII text that decodes to nothing needing an escape is skipped, so the argument
            // keeps its narrow form.
            if (!needsCleaning(text)) {
                continue;
            }
            cleaned = LoggedText(text);
        } else {
            continue;
        }
        // The first argument that changes makes one copy of the whole list and repoints the view;
        // a line with nothing to clean allocates nothing and keeps borrowing `args`.
        if (!m_copies) {
            m_copies = std::make_unique<FormatArg[]>(args.size());
            m_texts = std::make_unique<std::wstring[]>(args.size());
            for (size_t k = 0; k < args.size(); ++k) {
                m_copies[k] = *args.at(k);
            }
            m_view = FormatArgs(m_copies.get(), args.size());
        }
        // m_texts owns the characters that the copy's pointer refers to, so those strings must
        // stay in place for as long as the view is used.
        m_texts[i] = std::move(cleaned);
        FormatArg& copy = m_copies[i];
        copy.kind = FormatArg::Kind::WideString;
        copy.value.ws = m_texts[i].c_str();
        copy.length = m_texts[i].size();
        // The nonzero size marks the length as given, as the checks above read it; the kind turns
        // wide because narrow input is now decoded text.
        copy.size = 1;
    }
}

} // namespace Halvard
