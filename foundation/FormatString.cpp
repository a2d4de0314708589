/*
 * Builds a wide string, or its UTF-8 form, from a format and a list of typed arguments that the
 * caller has already collected. `format` walks the format once. Literal text is copied. Each
 * conversion is parsed into a Spec (flags, width, precision, size and letter), takes the next
 * argument by index, is checked against that argument's kind, and is rendered by one append
 * helper. A "*" width or precision takes its own argument first. A missing or mismatched argument
 * is written into the output as a "<missing …>" or "<bad …>" marker, and formatting goes on.
 */
#include "foundation/FormatString.h"

// The formatter reads the format itself and never hands a caller's format to
// the C library: the C library's wide printf reads "%s" as narrow and "%lu"
// as 64-bit, and would read whatever the stack holds for a missing argument.
// Only floating-point conversions go to snprintf, with a conversion rebuilt
// here from parsed parts and a double that is known to be there.
//
// Integer widths: the format's size alone gives the width, whatever the
// argument's type: 32 bits when none or "l" (long is 32-bit on Windows), 8 for
// "hh", 16 for "h", 64 for "ll", "I64", "I", "z", "t" and "j". A wider
// argument is cut to that width, as Windows reads only that much of it, so
// "0x%08X" of a pointer prints its low 8 hex digits. The conversion letter
// gives the signedness, so "%u" of -1 prints 4294967295 and "%d" of a size_t
// 0xFFFFFFFF prints -1.
//
// Precision of a string counts units of the argument's own type (bytes of a
// narrow string, characters of a wide one) and bounds how far a C string is
// read, so "%.*hs" on an unterminated buffer is safe.

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "win32/Strings.h"

namespace Halvard {
namespace {

using Kind = FormatArg::Kind;

// Only integerBits and appendChar read the size, so I32, LongDouble and None differ only in what
// the parser takes out of the format; appendFloat ignores the size.
enum class Size { None, HH, H, L, LL, I32, I64, Ptr, LongDouble, Wide };

// `precision` is -1 when none is given. `starFailed` marks a "*" whose argument was missing or not
// an integer, and it later turns the conversion into a "<bad …>" marker.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::None;
    wchar_t conv = 0;
    bool starFailed = false;
};

// Bits the conversion reads from its size prefix.
int integerBits(Size size) {
    switch (size) {
    case Size::HH:
        return 8;
    case Size::H:
        return 16;
    case Size::LL:
    case Size::I64:
    case Size::Ptr:
        return 64;
    default:
        return 32;
    }
}

wchar_t byteToWide(unsigned char b) {
    // Bytes below 0x80 stay as they are and higher bytes are shifted by 0xDC80: 0xE9 becomes
    // 0xDD69.
    return b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0xDC80 + b);
}

wchar_t codePointToWide(uint64_t value) {
    // Values above 0x10FFFF become U+FFFD; anything else is cast unchanged.
    return value > 0x10FFFF ? static_cast<wchar_t>(0xFFFD) : static_cast<wchar_t>(value);
}

void pad(std::wstring& out, size_t count, wchar_t fill) {
    out.append(count, fill);
}

// Appends `body` padded to the conversion's width with blanks.
void appendPadded(std::wstring& out, const Spec& spec, std::wstring_view body) {
    // The width is never negative here, because a negative "*" is turned into the left flag. With
    // width 5 and body "42", three blanks are added.
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    const size_t fill = width > body.size() ? width - body.size() : 0;
    if (!spec.left) {
        pad(out, fill, L' ');
    }
    out.append(body);
    if (spec.left) {
        pad(out, fill, L' ');
    }
}

void appendInteger(std::wstring& out, const Spec& spec, const FormatArg& arg) {
    const int bits = integerBits(spec.size);

    // A Pointer argument is accepted by the integer conversions and read as its address.
    uint64_t raw = arg.kind == Kind::Pointer ? reinterpret_cast<uintptr_t>(arg.value.p) : arg.value.u;
    if (bits < 64) {
        // With 32 bits, a raw 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF.
        raw &= (uint64_t{1} << bits) - 1;
    }
    const bool isSigned = spec.conv == L'd' || spec.conv == L'i';
    bool negative = false;
    uint64_t magnitude = raw;
    // For "%hhd" of 200, raw is 0xC8 and bit 7 is set, so the magnitude is (~0xC8 & 0xFF) + 1 =
    // 0x38 = 56 and the output is "-56".
    if (isSigned && ((raw >> (bits - 1)) & 1) != 0) {
        negative = true;
        // Two's complement within `bits`.
        const uint64_t mask = bits < 64 ? (uint64_t{1} << bits) - 1 : ~uint64_t{0};
        magnitude = ((~raw) & mask) + 1;
    }

    unsigned base = 10;
    const wchar_t* digitsSet = L"0123456789abcdef";
    if (spec.conv == L'x') {
        base = 16;
    } else if (spec.conv == L'X') {
        base = 16;
        digitsSet = L"0123456789ABCDEF";
    } else if (spec.conv == L'o') {
        base = 8;
    }

    wchar_t buffer[72];
    size_t n = 0;
    // Digits come out least significant first and are reversed below; a magnitude of zero yields
    // no digits at all.
    for (uint64_t v = magnitude; v != 0; v /= base) {
        buffer[n++] = digitsSet[v % base];
    }
    std::wstring digits;
    for (size_t k = n; k > 0; --k) {
        digits.push_back(buffer[k - 1]);
    }
    // With no precision, zero prints "0". An explicit precision of 0 leaves zero empty, and
    // precision 5 of 42 gives "00042".
    if (spec.precision < 0) {
        if (digits.empty()) {
            digits = L"0";
        }
    } else if (digits.size() < static_cast<size_t>(spec.precision)) {
        digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), L'0');
    }
    // "#o" makes sure there is one leading zero, so even an empty zero prints "0".
    if (spec.alt && base == 8 && (digits.empty() || digits.front() != L'0')) {
        digits.insert(0, 1, L'0');
    }

    std::wstring prefix;
    if (isSigned) {
        if (negative) {
            prefix = L"-";
        } else if (spec.plus) {
            prefix = L"+";
        } else if (spec.space) {
            prefix = L" ";
        }
    }
    // "0x" is added only for a nonzero value, as C does.
    if (spec.alt && base == 16 && magnitude != 0) {
        prefix += spec.conv == L'X' ? L"0X" : L"0x";
    }

    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    const size_t length = prefix.size() + digits.size();
    // Zeros go between the prefix and the digits, and only when there is no left flag and no
    // precision: "%08d" of -42 has length 3, so five zeros give "-0000042".
    if (spec.zero && !spec.left && spec.precision < 0 && width > length) {
        out += prefix;
        pad(out, width - length, L'0');
        out += digits;
        return;
    }
    appendPadded(out, spec, prefix + digits);
}

void appendPointer(std::wstring& out, const Spec& spec, const FormatArg& arg) {
    // Always 16 uppercase hex digits with no "0x", whatever the size or precision: 0x1234 prints
    // "0000000000001234". Only the width and the left flag apply.
    const uint64_t value = arg.kind == Kind::Pointer ? reinterpret_cast<uintptr_t>(arg.value.p) : arg.value.u;
    wchar_t digits[17];
    for (int k = 15; k >= 0; --k) {
        digits[15 - k] = L"0123456789ABCDEF"[(value >> (k * 4)) & 0xF];
    }
    digits[16] = 0;
    appendPadded(out, spec, std::wstring_view(digits, 16));
}

// Builds "%<flags>*.*<letter>" (at most 11 bytes) and drops the size prefix, so snprintf always
// reads a double. A precision of -1 passed through "*" counts as omitted in C, so the default
// precision still applies.
void appendFloat(std::wstring& out, const Spec& spec, double value) {
    char fmt[32];
    size_t k = 0;
    fmt[k++] = '%';
    if (spec.left)
        fmt[k++] = '-';
    if (spec.plus)
        fmt[k++] = '+';
    if (spec.space)
        fmt[k++] = ' ';
    if (spec.alt)
        fmt[k++] = '#';
    if (spec.zero)
        fmt[k++] = '0';
    fmt[k++] = '*';
    fmt[k++] = '.';
    fmt[k++] = '*';
    fmt[k++] = static_cast<char>(spec.conv);
    fmt[k] = 0;
    const int width = spec.width;
    const int precision = spec.precision;
    // A width or precision read from the format is bounded by its digits; one
    // from "*" could be huge, so the length is measured first.
    const int needed = std::snprintf(nullptr, 0, fmt, width, precision, value);
    // An encoding error or empty output appends nothing.
    if (needed <= 0) {
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), fmt, width, precision, value);
    text.resize(static_cast<size_t>(needed));
    // snprintf's bytes are widened one by one, with no conversion.
    for (char c : text) {
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
}

// Length of a C string, reading at most `limit` units.
template <typename Char> size_t boundedLength(const Char* text, size_t limit) {
    // Never reads past `limit`: a limit of 3 stops at 2 on "ab" and at 3 on an unterminated
    // "abcdef".
    size_t n = 0;
    while (n < limit && text[n] != 0) {
        ++n;
    }
    return n;
}

void appendString(std::wstring& out, const Spec& spec, const FormatArg& arg) {
    std::wstring converted;
    std::wstring_view body;
    if (arg.kind == Kind::Pointer || (arg.kind == Kind::WideString && arg.value.ws == nullptr) ||
        (arg.kind == Kind::NarrowString && arg.value.ns == nullptr)) {
        // Only a null pointer reaches here as a Pointer (checked by the caller).
        body = L"(null)";
        // A null string prints "(null)", cut by the precision: "%.3s" gives "(nu".
        if (spec.precision >= 0 && body.size() > static_cast<size_t>(spec.precision)) {
            body = body.substr(0, static_cast<size_t>(spec.precision));
        }
    } else if (arg.kind == Kind::WideString) {
        size_t length = 0;
        // When `arg.size` is nonzero, the stored `arg.length` is used, capped by the precision,
        // and the text is not scanned for a terminator.
        if (arg.size != 0) {
            length = arg.length;
            if (spec.precision >= 0 && length > static_cast<size_t>(spec.precision)) {
                length = static_cast<size_t>(spec.precision);
            }
        } else {
            length = spec.precision >= 0 ? boundedLength(arg.value.ws, static_cast<size_t>(spec.precision))
                                         : std::wcslen(arg.value.ws);
        }
        body = std::wstring_view(arg.value.ws, length);
    } else {
        size_t length = 0;
        if (arg.size != 0) {
            length = arg.length;
            if (spec.precision >= 0 && length > static_cast<size_t>(spec.precision)) {
                length = static_cast<size_t>(spec.precision);
            }
        } else {
            length = spec.precision >= 0 ? boundedLength(arg.value.ns, static_cast<size_t>(spec.precision))
                                         : std::strlen(arg.value.ns);
        }
        // The cut is made in bytes before the UTF-8 conversion, so the precision limits input
        // bytes, not output characters.
        converted = Platform::fromUtf8(std::string_view(arg.value.ns, length));
        body = converted;
    }
    appendPadded(out, spec, body);
}

void appendChar(std::wstring& out, const Spec& spec, const FormatArg& arg, bool narrowFormat) {
    // The width is chosen in this order: the format's kind, then "h"/"hh" (narrow) or "l"/"w"
    // (wide), with "%C" flipping the default, and last a character-typed argument, whose own size
    // wins. In a wide format, "%c" of 0xE9 gives U+00E9, while "%hc" gives 0xDD69.
    bool narrow = narrowFormat;
    if (spec.size == Size::H || spec.size == Size::HH) {
        narrow = true;
    } else if (spec.size == Size::L || spec.size == Size::Wide) {
        narrow = false;
    }
    if (spec.conv == L'C') {
        narrow = !narrowFormat;
        if (spec.size == Size::H || spec.size == Size::HH) {
            narrow = true;
        } else if (spec.size == Size::L || spec.size == Size::Wide) {
            narrow = false;
        }
    }
    // A character type decides its own width.
    if (arg.isChar) {
        narrow = arg.size == 1;
    }
    wchar_t c = 0;
    if (narrow) {
        c = byteToWide(static_cast<unsigned char>(arg.value.u & 0xFF));
    } else if (arg.kind == Kind::Signed && arg.value.i < 0) {
        c = static_cast<wchar_t>(0xFFFD);
    } else {
        c = codePointToWide(arg.value.u);
    }
    appendPadded(out, spec, std::wstring_view(&c, 1));
}

bool isInteger(const FormatArg& arg) {
    return arg.kind == Kind::Signed || arg.kind == Kind::Unsigned;
}

bool isString(const FormatArg& arg) {
    // A null Pointer counts as a string, so "%s" of nullptr prints "(null)"; a non-null Pointer
    // gives "<bad %s>".
    return arg.kind == Kind::WideString || arg.kind == Kind::NarrowString ||
           (arg.kind == Kind::Pointer && arg.value.p == nullptr);
}

// Reads a decimal number; saturates instead of overflowing.
int readNumber(const wchar_t*& p) {
    long long value = 0;
    while (*p >= L'0' && *p <= L'9') {
        // Once the value reaches 1000000, later digits are still consumed but ignored: "12345678"
        // reads as 1234567, which always fits in an int.
        if (value < 1000000) {
            value = value * 10 + (*p - L'0');
        }
        ++p;
    }
    return static_cast<int>(value);
}

// Takes the "*" argument; false when it is missing or not an integer.
bool takeStar(const FormatArgs& args, size_t& next, int& value) {
    // The slot is used up even when the check fails, so the value that follows reads the next
    // argument.
    const FormatArg* arg = args.at(next++);
    if (arg == nullptr || !isInteger(*arg)) {
        return false;
    }
    int64_t v = arg->kind == Kind::Signed ? arg->value.i : static_cast<int64_t>(arg->value.u);
    // Large unsigned values are clamped before the signed cast; otherwise 2^64-1 would become -1,
    // which is a left-aligned width of 1.
    if (arg->kind == Kind::Unsigned && arg->value.u > 1000000) {
        v = 1000000;
    }
    if (v > 1000000) {
        v = 1000000;
    } else if (v < -1000000) {
        v = -1000000;
    }
    value = static_cast<int>(v);
    return true;
}

std::wstring format(const wchar_t* fmt, const FormatArgs& args, bool narrowFormat) {
    std::wstring out;
    if (fmt == nullptr) {
        // A null format returns the marker and reads no argument.
        return L"(null)";
    }
    // Only a guess at the final size; the string still grows as needed.
    out.reserve(std::wcslen(fmt) + 16 * args.size());
    size_t next = 0;
    const wchar_t* p = fmt;
    while (*p != 0) {
        if (*p != L'%') {
            out.push_back(*p++);
            continue;
        }
        const wchar_t* start = p++;
        // "%%" consumes no argument.
        if (*p == L'%') {
            out.push_back(L'%');
            ++p;
            continue;
        }
        Spec spec;
        // Flags may come in any order and may repeat.
        for (bool more = true; more;) {
            switch (*p) {
            case L'-':
                spec.left = true;
                ++p;
                break;
            case L'+':
                spec.plus = true;
                ++p;
                break;
            case L' ':
                spec.space = true;
                ++p;
                break;
            case L'#':
                spec.alt = true;
                ++p;
                break;
            case L'0':
                spec.zero = true;
                ++p;
                break;
            default:
                more = false;
                break;
            }
        }
        if (*p == L'*') {
            ++p;
            int w = 0;
            if (takeStar(args, next, w)) {
                // A "*" width of -6 means left-aligned in 6 columns, as in C.
                if (w < 0) {
                    spec.left = true;
                    w = -w;
                }
                spec.width = w;
            } else {
                spec.starFailed = true;
            }
        } else {
            spec.width = readNumber(p);
        }
        if (*p == L'.') {
            ++p;
            if (*p == L'*') {
                ++p;
                int prec = 0;
                if (takeStar(args, next, prec)) {
                    // A negative "*" precision counts as none.
                    spec.precision = prec < 0 ? -1 : prec;
                } else {
                    spec.starFailed = true;
                }
            } else {
                // A "." with no digits means precision 0, as in "%.f".
                spec.precision = readNumber(p);
            }
        }
        switch (*p) {
        case L'h':
            ++p;
            spec.size = Size::H;
            if (*p == L'h') {
                ++p;
                spec.size = Size::HH;
            }
            break;
        case L'l':
            ++p;
            spec.size = Size::L;
            if (*p == L'l') {
                ++p;
                spec.size = Size::LL;
            }
            break;
        case L'L':
            ++p;
            spec.size = Size::LongDouble;
            break;
        case L'w':
            ++p;
            spec.size = Size::Wide;
            break;
        case L'q':
            ++p;
            spec.size = Size::LL;
            break;
        case L'z':
        case L't':
        case L'j':
            ++p;
            spec.size = Size::Ptr;
            break;
        case L'I':
            // The && tests stop at a terminator, so p[2] is never read past the end. A bare "I"
            // reads 64 bits.
            if (p[1] == L'6' && p[2] == L'4') {
                p += 3;
                spec.size = Size::I64;
            } else if (p[1] == L'3' && p[2] == L'2') {
                p += 3;
                spec.size = Size::I32;
            } else {
                ++p;
                spec.size = Size::Ptr;
            }
            break;
        default:
            break;
        }
        spec.conv = *p;
        // A format ending in "%5" outputs "%5" as written.
        if (spec.conv == 0) {
            // A format that ends inside a conversion is kept as written.
            out.append(start, p);
            break;
        }
        ++p;
        const std::wstring_view written(start, static_cast<size_t>(p - start));

        bool known = true;
        switch (spec.conv) {
        case L'd':
        case L'i':
        case L'u':
        case L'x':
        case L'X':
        case L'o':
        case L'c':
        case L'C':
        case L's':
        case L'S':
        case L'p':
        case L'n':
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            break;
        default:
            known = false;
            break;
        }
        // An unknown letter is copied as written and takes no argument: "%5k" prints "%5k".
        if (!known) {
            out.append(written);
            continue;
        }
        // `at` returns null past the end of the list; the slot counter still advances.
        const FormatArg* arg = args.at(next++);
        if (arg == nullptr) {
            out += L"<missing ";
            out.append(written);
            out += L">";
            continue;
        }
        // A failed "*" still uses up the value argument and prints, for example, "<bad %*d>".
        bool ok = !spec.starFailed;
        if (ok) {
            switch (spec.conv) {
            case L'd':
            case L'i':
            case L'u':
            case L'x':
            case L'X':
            case L'o':
                ok = isInteger(*arg) || arg->kind == Kind::Pointer;
                if (ok)
                    appendInteger(out, spec, *arg);
                break;
            case L'c':
            case L'C':
                // "%c" takes only integers; a pointer or string argument becomes "<bad %c>".
                ok = isInteger(*arg);
                if (ok)
                    appendChar(out, spec, *arg, narrowFormat);
                break;
            case L's':
            case L'S':
                ok = isString(*arg);
                if (ok)
                    appendString(out, spec, *arg);
                break;
            case L'p':
                ok = isInteger(*arg) || arg->kind == Kind::Pointer;
                if (ok)
                    appendPointer(out, spec, *arg);
                break;
            case L'n':
                // Writing through an argument is never done.
                ok = false;
                break;
            default:
                // Only a Float argument is accepted, so an integer given to "%f" prints "<bad
                // %f>".
                ok = arg->kind == Kind::Float;
                if (ok)
                    appendFloat(out, spec, arg->value.d);
                break;
            }
        }
        if (!ok) {
            out += L"<bad ";
            out.append(written);
            out += L">";
        }
    }
    return out;
}

} // namespace

std::wstring FormatStringV(const wchar_t* format, const FormatArgs& args) {
    // Wide entry: narrowFormat is false, so "%c" defaults to a wide character.
    return Halvard::format(format, args, false);
}

std::string FormatStringV(const char* format, const FormatArgs& args) {
    if (format == nullptr) {
        return "(null)";
    }
    // The UTF-8 format is widened, formatted with narrowFormat true so "%c" defaults to a byte,
    // and converted back to UTF-8.
    const std::wstring wideFormat = Platform::fromUtf8(format);
    return Platform::toUtf8(Halvard::format(wideFormat.c_str(), args, true));
}

} // namespace Halvard
