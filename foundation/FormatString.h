#pragma once
// The one printf-style formatter of the system. Formats follow the Windows
// (MSVC) conventions that every log text and format call of the system is
// written in, and each argument is formatted by its actual C++ type:
//   - in a wide format %s and %ls take wide strings, %hs and %S narrow (UTF-8)
//     ones; %c/%lc a wide character, %hc/%C a narrow one; a string of the
//     other width than the format expects is still printed correctly;
//   - %d %i %u %x %X %o without a size, or with "l", are 32-bit; "ll", "I64",
//     "I", "z", "t" and "j" are 64-bit; "h" and "hh" are 16- and 8-bit. A
//     value wider than its conversion is cut to the conversion's width, and
//     the conversion letter, not the argument, decides the sign;
//   - %p prints 16 upper-case hex digits; %f %e %E %g %G %a %A; flags
//     "-+ #0", width, precision and "*"; %%.
// A variadic front collects the arguments into a small array of tagged
// values (no heap); functions that take "the arguments as a list" take a
// FormatArgs view of that array. A conversion whose argument is missing or
// of the wrong kind prints a visible placeholder ("<missing %d>",
// "<bad %d>"); a null string prints "(null)". Nothing reads past the list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace Halvard {

// One collected argument. Strings and pointers refer to the caller's
// objects, which live until the full expression that formats them ends.
struct FormatArg {
    enum class Kind : uint8_t { None, Signed, Unsigned, Float, WideString, NarrowString, Pointer };

    Kind kind = Kind::None;
    // Signed/Unsigned: width of the argument's own type in bytes; strings:
    // nonzero when `length` is known (a string object, not a C pointer).
    uint8_t size = 0;
    // Set for char, wchar_t, char8_t, char16_t and char32_t arguments.
    bool isChar = false;
    union {
        int64_t i;
        uint64_t u;
        double d;
        const wchar_t* ws;
        const char* ns;
        const void* p;
    } value{.u = 0};
    size_t length = 0;

    constexpr FormatArg() = default;

    template <typename T> static FormatArg from(const T& arg);
};

// A view of collected arguments: what the "argument list" slots take.
class FormatArgs {
public:
    constexpr FormatArgs() = default;
    constexpr FormatArgs(const FormatArg* args, size_t count) : m_args(args), m_count(count) {}

    constexpr size_t size() const { return m_count; }
    // The argument at `index`, or null past the end.
    constexpr const FormatArg* at(size_t index) const { return index < m_count ? &m_args[index] : nullptr; }

private:
    const FormatArg* m_args = nullptr;
    size_t m_count = 0;
};

// Owns the collected array of one call; converts to the view.
template <size_t N> struct FormatArgList {
    FormatArg args[N == 0 ? 1 : N];
    operator FormatArgs() const { return FormatArgs(args, N); }
};

template <typename... Args> FormatArgList<sizeof...(Args)> MakeFormatArgs(const Args&... args) {
    return FormatArgList<sizeof...(Args)>{{FormatArg::from(args)...}};
}

// Formats a wide format with the listed arguments. A null format gives "(null)".
std::wstring FormatStringV(const wchar_t* format, const FormatArgs& args);
// The narrow variant: a UTF-8 format and UTF-8 result, where %s takes narrow
// strings; strings of either width are printed by their type.
std::string FormatStringV(const char* format, const FormatArgs& args);

template <typename... Args> std::wstring FormatString(const wchar_t* format, const Args&... args) {
    return FormatStringV(format, MakeFormatArgs(args...));
}

template <typename... Args> std::string FormatString(const char* format, const Args&... args) {
    return FormatStringV(format, MakeFormatArgs(args...));
}

namespace FormatDetail {
template <typename> inline constexpr bool unsupported = false;

template <typename T>
inline constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;
} // namespace FormatDetail

template <typename T> FormatArg FormatArg::from(const T& arg) {
    using U = std::remove_cv_t<std::decay_t<T>>;
    FormatArg a;
    if constexpr (std::is_same_v<U, bool>) {
        a.kind = Kind::Unsigned;
        a.size = 1;
        a.value.u = arg ? 1 : 0;
    } else if constexpr (std::is_enum_v<U>) {
        return from(static_cast<std::underlying_type_t<U>>(arg));
    } else if constexpr (std::is_integral_v<U>) {
        a.size = sizeof(U);
        a.isChar = FormatDetail::isCharType<U>;
        if constexpr (std::is_signed_v<U>) {
            a.kind = Kind::Signed;
            a.value.i = static_cast<int64_t>(arg);
        } else {
            a.kind = Kind::Unsigned;
            a.value.u = static_cast<uint64_t>(arg);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = Kind::Float;
        a.value.d = static_cast<double>(arg);
    } else if constexpr (std::is_same_v<U, const wchar_t*> || std::is_same_v<U, wchar_t*>) {
        a.kind = Kind::WideString;
        a.value.ws = arg;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                         std::is_same_v<U, const char8_t*> || std::is_same_v<U, char8_t*>) {
        a.kind = Kind::NarrowString;
        a.value.ns = reinterpret_cast<const char*>(arg);
    } else if constexpr (std::is_same_v<U, std::wstring> || std::is_same_v<U, std::wstring_view>) {
        a.kind = Kind::WideString;
        a.value.ws = arg.data();
        a.length = arg.size();
        a.size = 1;
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        a.kind = Kind::NarrowString;
        a.value.ns = arg.data();
        a.length = arg.size();
        a.size = 1;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        a.kind = Kind::Pointer;
        a.value.p = nullptr;
    } else if constexpr (std::is_pointer_v<U> && !std::is_function_v<std::remove_pointer_t<U>>) {
        a.kind = Kind::Pointer;
        a.value.p = static_cast<const void*>(arg);
    } else if constexpr (std::is_pointer_v<U>) {
        a.kind = Kind::Pointer;
        a.value.p = reinterpret_cast<const void*>(arg);
    } else {
        static_assert(FormatDetail::unsupported<U>,
                      "this type cannot be formatted: pass a number, character, string or pointer");
    }
    return a;
}

} // namespace Halvard
