#pragma once
// Whole numbers read from text, the one way every layer reads them: over
// std::from_chars, so ASCII digits of the given base only, no blanks, no
// '+', no base prefix, a '-' only for a signed type, and never a value the
// type cannot hold. Wide text is read as the same digits in wchar_t; any
// other character ends the number. Header only.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The number that `text` starts with, and `text` moved past it; nullopt, with
// `text` unchanged, when it starts with no digit or T cannot hold the number.
template <std::integral T> std::optional<T> takeNumber(std::string_view& text, int base = 10) noexcept {
    T value{};
    const std::from_chars_result result =
        std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (result.ec != std::errc()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<size_t>(result.ptr - text.data()));
    return value;
}

template <std::integral T> std::optional<T> takeNumber(std::wstring_view& text, int base = 10) {
    // A number is ASCII: its first unit past that range ends it.
    std::string narrow;
    for (const wchar_t unit : text) {
        if (static_cast<unsigned long>(unit) > 0x7F) {
            break;
        }
        narrow.push_back(static_cast<char>(unit));
    }
    std::string_view rest = narrow;
    const std::optional<T> value = takeNumber<T>(rest, base);
    if (value) {
        text.remove_prefix(narrow.size() - rest.size());
    }
    return value;
}

// The whole of `text` as a number; nullopt for anything else.
template <std::integral T> std::optional<T> parseNumber(std::string_view text, int base = 10) noexcept {
    const std::optional<T> value = takeNumber<T>(text, base);
    return value && text.empty() ? value : std::nullopt;
}

template <std::integral T> std::optional<T> parseNumber(std::wstring_view text, int base = 10) {
    const std::optional<T> value = takeNumber<T>(text, base);
    return value && text.empty() ? value : std::nullopt;
}

// As takeNumber, reading no more than `maxDigits` characters of `text`: a
// field of a fixed width or of a bounded one.
template <std::integral T, typename Char>
std::optional<T> takeDigits(std::basic_string_view<Char>& text, size_t maxDigits, int base = 10) {
    std::basic_string_view<Char> field = text.substr(0, maxDigits);
    const size_t before = field.size();
    const std::optional<T> value = takeNumber<T>(field, base);
    if (value) {
        text.remove_prefix(before - field.size());
    }
    return value;
}

// The C runtime's reading of a 32-bit integer (_wtoi, _wtol): leading blanks,
// an optional sign and the digits that follow; what comes after them does not
// count, no digits give 0, and a value past the 32-bit range gives its end.
inline int32_t leadingInt32(std::wstring_view text) {
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front()))) {
        text.remove_prefix(1);
    }
    const bool negative = text.starts_with(L'-');
    if (negative || text.starts_with(L'+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < L'0' || text.front() > L'9') {
        return 0;
    }
    const std::optional<uint64_t> magnitude = takeNumber<uint64_t>(text);
    const uint64_t largest = negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX};
    if (!magnitude || *magnitude > largest) {
        return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude)
                                         : static_cast<int64_t>(*magnitude));
}

} // namespace Platform
