/*
 * These tests cover a printf-style formatter that takes type-tagged FormatArg values instead of a
 * C variable argument list. Because each argument keeps its real type, the formatter can widen,
 * cut or refuse it per conversion. A type mismatch or a missing argument is written into the
 * output as a marker, so no value is read blindly. A table of cases drives FormatStringV over a
 * FormatArgs view, and further tests go through the variadic FormatString front with wide and
 * narrow formats.
 */
#include "foundation/FormatString.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Halvard::FormatArg;
using Halvard::FormatArgs;

// Wraps each value with FormatArg::from, keeping the argument order.
template <typename... A> std::vector<FormatArg> args(const A&... a) {
    return {FormatArg::from(a)...};
}

// A scoped enum with value 7, to show that an enum prints as its number.
enum class Color : uint8_t { Red = 7 };

// The objects the table's arguments point at live as long as the table.
const std::wstring kWideName = L"TessarilService";
const std::string kNarrowName = "Stanlow.dll";
const std::string kUtf8 = "gr\xC3\xBC\xC3\x9F"; // "grüß"
// This buffer has no terminating zero. Its case formats it with precision 3, so formatting stops
// at the buffer's last byte.
const char kUnterminated[3] = {'a', 'b', 'c'};
const char* const kNullNarrow = nullptr;
const wchar_t* const kNullWide = nullptr;
// The high pointer has bits above 32, so it separates %X, which cuts to the low 32 bits, from %p,
// which keeps all 16 digits.
const void* const kPointer = reinterpret_cast<const void*>(uintptr_t{0x1234ABCD});
const void* const kHighPointer = reinterpret_cast<const void*>(uintptr_t{0x00007F120000BEEF});

struct FormatCase {
    const char* name;
    const wchar_t* format;
    std::vector<FormatArg> args;
    std::wstring expected;
};

TEST(FormatStringTest, FormatsWindowsConventionsByArgumentType) {
    // Worked cuts from the table: 5000000000 under %lu keeps the low 32 bits, 5000000000 -
    // 4294967296 = 705032704. 70000 under %hu gives 70000 - 65536 = 4464, and 255 under %hhd gives
    // -1. In "%-05d" the left flag wins over zero padding. "%#x" of 0 stays "0", and a negative
    // star width aligns the value left.
    const FormatCase cases[] = {
        {"wide string and 32-bit unsigned", L"%ls(%lu)", args(kWideName, uint32_t{5}), L"TessarilService(5)"},
        {"wide C string and 32-bit unsigned", L"%ls(%lu)", args(L"Pellrow", uint32_t{1627}),
         L"Pellrow(1627)"},
        {"%s is wide in a wide format", L"[%s]", args(kWideName), L"[TessarilService]"},
        {"zero-padded upper hex", L"0x%08X", args(uint32_t{0xBEEF}), L"0x0000BEEF"},
        {"%hs takes a narrow C string", L"%hs", args("narrow"), L"narrow"},
        {"%S takes a narrow string object as UTF-8", L"%S", args(kUtf8), L"gr\u00FC\u00DF"},
        {"a string of the other width still prints", L"%ls|%hs", args(kNarrowName, kWideName),
         L"Stanlow.dll|TessarilService"},
        {"%I64u is 64-bit", L"%I64u", args(UINT64_MAX), L"18446744073709551615"},
        {"%lld is signed 64-bit", L"%lld", args(int64_t{-9000000000}), L"-9000000000"},
        {"%llx", L"%llx", args(uint64_t{0xFEDCBA9876543210}), L"fedcba9876543210"},
        {"%Iu and %zu are pointer-sized", L"%Iu %zu %Id", args(size_t{123}, size_t{456}, ptrdiff_t{-5}),
         L"123 456 -5"},
        {"%u reads a negative int as 32-bit", L"%u", args(-1), L"4294967295"},
        {"%d reads 0xFFFFFFFF as -1", L"%d", args(uint32_t{0xFFFFFFFF}), L"-1"},
        {"%i", L"%i", args(-42), L"-42"},
        {"%lu cuts a 64-bit value to 32 bits", L"%lu", args(uint64_t{5000000000}), L"705032704"},
        {"%d of a size_t 0xFFFFFFFF is -1", L"%d", args(size_t{0xFFFFFFFF}), L"-1"},
        {"%i and %ld cut a 64-bit value and keep the sign of the low half", L"%i %ld",
         args(int64_t{0x100000005}, int64_t{-1}), L"5 -1"},
        {"%u of a negative 64-bit value is its low half", L"%u", args(int64_t{-2}), L"4294967294"},
        {"%x %X %o %lx cut a 64-bit value", L"%x %X %o %lx",
         args(uint64_t{0x12345678ABCDEF01}, uint64_t{0xFFFFFFFF0000000A}, uint64_t{0x100000008},
              uint64_t{0xAB00000000000001}),
         L"abcdef01 A 10 1"},
        {"%llu %I64d %Iu %zu keep 64 bits", L"%llu %I64d %Iu %zu",
         args(uint64_t{5000000000}, int64_t{-5000000000}, SIZE_MAX, size_t{0x100000000}),
         L"5000000000 -5000000000 18446744073709551615 4294967296"},
        {"h narrows on purpose", L"%hu", args(70000), L"4464"},
        {"hh narrows to a byte", L"%hhd", args(255), L"-1"},
        {"I32 narrows on purpose", L"%I32x", args(uint64_t{0x1FFFFFFFF}), L"ffffffff"},
        {"hex, upper hex, octal", L"%x %X %o", args(255, 255, 255), L"ff FF 377"},
        {"alternate forms", L"%#x %#X %#o %#x", args(255, 255, 8, 0), L"0xff 0XFF 010 0"},
        {"width, left and zero pad", L"%5d|%-5d|%05d|%-05d|", args(42, 42, -42, 42),
         L"   42|42   |-0042|42   |"},
        {"sign flags", L"%+d|% d|%+d", args(5, 5, -5), L"+5| 5|-5"},
        {"integer precision", L"%.4d|%.0d|%8.3x", args(7, 0, 10), L"0007||     00a"},
        {"string width and precision", L"%6s|%-6s|%.3s", args(L"ab", L"ab", L"abcdef"), L"    ab|ab    |abc"},
        {"star width and precision", L"%*d|%-*d|%.*s", args(4, 7, 3, 7, 2, L"hello"), L"   7|7  |he"},
        {"negative star width aligns left", L"%*d|", args(-4, 7), L"7   |"},
        {"precision bounds an unterminated buffer", L"%.*hs",
         args(3, static_cast<const char*>(kUnterminated)), L"abc"},
        {"floating point", L"%f|%.2f|%8.3f|%e|%g|%G", args(1.5, 2.346, 3.14159, 12345.678, 0.0001, 1e20),
         L"1.500000|2.35|   3.142|1.234568e+04|0.0001|1E+20"},
        {"a float argument is a double too", L"%.1f", args(2.5f), L"2.5"},
        {"%p is 16 upper-case hex digits", L"%p", args(kPointer), L"000000001234ABCD"},
        {"a null pointer with %p", L"%p", args(nullptr), L"0000000000000000"},
        {"characters", L"%c%lc%hc%C%c", args(L'w', L'x', 'y', 'z', 0x263A), L"wxyz\u263A"},
        {"percent", L"100%% of %d", args(3), L"100% of 3"},
        {"null strings", L"%s|%hs|%S|%ls|%s", args(kNullWide, kNullNarrow, kNullNarrow, kNullWide, nullptr),
         L"(null)|(null)|(null)|(null)|(null)"},
        {"invalid UTF-8 keeps its bytes", L"%hs", args("a\xFF"), L"a\xDD7F"},
        {"enum and bool print as numbers", L"%d %u", args(Color::Red, true), L"7 1"},
        {"a handle value prints in hex", L"0x%08X", args(kPointer), L"0x1234ABCD"},
        {"0x%08X of a pointer prints its low 8 hex digits", L"0x%08X", args(kHighPointer), L"0x0000BEEF"},
        {"%p of a pointer keeps every digit", L"%p", args(kHighPointer), L"00007F120000BEEF"},
        {"wrong type: string for %d", L"%d!", args(L"text"), L"<bad %d>!"},
        {"wrong type: number for %s", L"%s!", args(5), L"<bad %s>!"},
        {"wrong type: number for %f", L"%.2f", args(5), L"<bad %.2f>"},
        {"wrong type: string for a star", L"%*d", args(L"x", 5), L"<bad %*d>"},
        {"missing argument", L"%d and %ls", args(5), L"5 and <missing %ls>"},
        {"missing everything", L"%08X", args(), L"<missing %08X>"},
        {"%n never writes", L"%n", args(0), L"<bad %n>"},
        {"unknown conversion stays as written", L"%y %d", args(1), L"%y 1"},
        {"a trailing percent stays", L"50%", args(), L"50%"},
        {"extra arguments are ignored", L"%d", args(1, 2), L"1"},
        {"no conversions", L"plain text", args(), L"plain text"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        // FormatArgs is a pointer-and-count view over the case's vector, which outlives the call.
        EXPECT_EQ(Halvard::FormatStringV(c.format, FormatArgs(c.args.data(), c.args.size())), c.expected);
    }
}

// The variadic front wraps each argument itself. The argument kinds are a std::wstring, a
// wstring_view, a narrow std::string, a wchar_t array, a uint32_t and a negative short, which
// keeps its sign under %d.
TEST(FormatStringTest, VariadicFrontCollectsEveryArgumentKind) {
    const std::wstring service = L"TessarilService";
    const std::wstring_view view = L"view";
    const std::string narrow = "narrow";
    wchar_t buffer[8] = L"buf";
    const uint32_t code = 87;
    EXPECT_EQ(Halvard::FormatString(L"%ls %s %hs %ls %lu %d", service, view, narrow, buffer, code, short{-3}),
              L"TessarilService view narrow buf 87 -3");
}

// With a narrow format, %s reads narrow text and %S converts wide text to UTF-8. Narrow UTF-8
// input passes through unchanged.
TEST(FormatStringTest, NarrowFormatReadsNarrowStringsAndKeepsUtf8) {
    const std::wstring wide = L"\u00E9t\u00E9";
    EXPECT_EQ(Halvard::FormatString("%s=%d, %S, %c", "k\xC3\xA9y", 42, wide, 'x'),
              "k\xC3\xA9y=42, \xC3\xA9t\xC3\xA9, x");
    EXPECT_EQ(Halvard::FormatString("%s", kNullNarrow), "(null)");
}

// A null format prints "(null)" and ignores its arguments.
TEST(FormatStringTest, NullFormatGivesNullText) {
    EXPECT_EQ(Halvard::FormatString(static_cast<const wchar_t*>(nullptr), 1), L"(null)");
}

// The expected size is 1 for '<', plus 10000 for the text, plus 1 for '>', plus 300 for the padded
// number, giving 10302. That shows no fixed buffer cuts the result.
TEST(FormatStringTest, LongTextsAreFormattedWhole) {
    const std::wstring longText(10000, L'x');
    const std::wstring result = Halvard::FormatString(L"<%s>%*d", longText, 300, 1);
    EXPECT_EQ(result.size(), 10002u + 300u);
    EXPECT_EQ(result.substr(0, 2), L"<x");
}

} // namespace
