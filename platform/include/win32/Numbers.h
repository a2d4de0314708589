#pragma once
// Whole numbers read from text, the one way every layer reads them: over
// std::from_chars, so ASCII digits of the given base only, no blanks, no
// '+', no base prefix, a '-' only for a signed type, and never a value the
// type cannot hold. Wide text is read as the same digits in wchar_t; any
// other character ends the number. Header only.
#include <charconv>
#include <concepts>
#include <cstddef>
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

} // namespace Platform
