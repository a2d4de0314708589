/*
 * Tests the platform's conversions between UTF-8 or UTF-16LE bytes and wide strings, and the
 * MultiByteToWideChar and WideCharToMultiByte calls that follow the Win32 contract. The UTF-8
 * tests fix a byte-keeping rule: each byte that does not begin a valid sequence becomes the single
 * unit 0xDC80 plus that byte, and toUtf8 turns such a unit back into its byte, so any byte string
 * survives a round trip. The table-driven tests run each row under SCOPED_TRACE so that a failure
 * names its case. The Win32 tables also compare GetLastError, which each row first clears with
 * SetLastError(0).
 */
#include "win32/Strings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "win32/Kernel.h"

namespace {

// One row of the table: bytes and wide must map onto each other. They are std::string and
// std::wstring so that embedded NULs and escape units survive being built.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

// Conversions that hold both ways: bytes in give the wide text, and that
// wide text goes back out as the same bytes.
TEST(StringsTest, Utf8ConvertsBothWaysByTheByteKeepingRules) {
    // Worked example: the cut sequence 0xE2 0x82 lacks its third byte, so each byte is escaped
    // alone, giving 0xDC80+0xE2 and then 0xDC80+0x82. Encoded 0xDD00 (0xED 0xB4 0x80) would decode
    // to the unit 0xDC80+0x80, which is the escape for byte 0x80. It therefore stays three escaped
    // bytes, so the round trip gives back 0xED 0xB4 0x80.
    const Utf8Case cases[] = {
        {"ascii", "abc", L"abc"},
        {"two-byte", "\xC3\xA9", L"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", L"\u20AC"},
        {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"invalid byte 0xFF", "\xFF", std::wstring(1, wchar_t(0xDC80 + 0xFF))},
        {"lone continuation byte", "a\x80z", std::wstring{L'a', wchar_t(0xDC80 + 0x80), L'z'}},
        {"cut sequence", "\xE2\x82", std::wstring{wchar_t(0xDC80 + 0xE2), wchar_t(0xDC80 + 0x82)}},
        {"overlong NUL", "\xC0\x80", std::wstring{wchar_t(0xDC80 + 0xC0), wchar_t(0xDC80 + 0x80)}},
        {"above 0x10FFFF", "\xF4\x90\x80\x80",
         std::wstring{wchar_t(0xDC80 + 0xF4), wchar_t(0xDC80 + 0x90), wchar_t(0xDC80 + 0x80),
                      wchar_t(0xDC80 + 0x80)}},
        {"encoded lone surrogate", "\xED\xA0\x80", std::wstring(1, wchar_t(0xD800))},
        {"encoded escape unit stays three bytes", "\xED\xB4\x80",
         std::wstring{wchar_t(0xDC80 + 0xED), wchar_t(0xDC80 + 0xB4), wchar_t(0xDC80 + 0x80)}},
        {"odd file name", "caf\xE9.dll",
         std::wstring{L'c', L'a', L'f', wchar_t(0xDC80 + 0xE9), L'.', L'd', L'l', L'l'}},
    };
    // Both directions are checked for every row, so no row can pass by decoding alone.
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Platform::fromUtf8(c.bytes), c.wide);
        EXPECT_EQ(Platform::toUtf8(c.wide), c.bytes);
    }
}

// Wide values that no valid UTF-8 decodes to are checked one way only. Units above 0x10FFFF and
// negative units go out as the three bytes of U+FFFD. Each surrogate unit is encoded alone, so a
// pair gives six bytes rather than one four-byte character.
TEST(StringsTest, WideValuesWithoutAnEncodingGoOutAsReplacementOrUnitValue) {
    const Utf8Case cases[] = {
        {"above 0x10FFFF", "\xEF\xBF\xBD", std::wstring(1, wchar_t(0x110000))},
        {"negative unit", "\xEF\xBF\xBD", std::wstring(1, wchar_t(-1))},
        {"lone low surrogate", "\xED\xB0\x80", std::wstring(1, wchar_t(0xDC00))},
        {"surrogate pair units stay two units", "\xED\xA0\xBD\xED\xB8\x80",
         std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Platform::toUtf8(c.wide), c.bytes);
    }
}

// The fixed seed gives the same 5000 cases on every run. Lengths 0 to 24 include the empty string,
// and uniform random bytes mostly form invalid or cut sequences, which exercises the escape path.
// ASSERT stops at the first failure and prints its index.
TEST(StringsTest, AnyByteStringRoundTripsThroughWide) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 5000; ++i) {
        std::string bytes(static_cast<size_t>(length(random)), '\0');
        for (char& b : bytes) {
            b = static_cast<char>(byte(random));
        }
        ASSERT_EQ(Platform::toUtf8(Platform::fromUtf8(bytes)), bytes) << "case " << i;
    }
}

struct Utf16Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

// Each unit is stored low byte first, so 'A' is 0x41 0x00. A surrogate pair decodes to the same
// wide string as the literal L"\U0001F600". A lone high or low surrogate keeps its own unit in
// both directions.
TEST(StringsTest, Utf16LeConvertsBothWays) {
    const Utf16Case cases[] = {
        {"ascii", std::string("A\0b\0", 4), L"Ab"},
        {"supplementary as a pair", std::string("\x3D\xD8\x00\xDE", 4), L"\U0001F600"},
        {"lone high surrogate keeps its unit",
         std::string("\x00\xD8"
                     "A\0",
                     4),
         std::wstring{wchar_t(0xD800), L'A'}},
        {"lone low surrogate keeps its unit", std::string("\x00\xDC", 2), std::wstring(1, wchar_t(0xDC00))},
        {"empty", std::string(), std::wstring()},
    };
    for (const Utf16Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Platform::fromUtf16Le(c.bytes), c.wide);
        EXPECT_EQ(Platform::toUtf16Le(c.wide), c.bytes);
    }
}

// 0x110000 has no UTF-16 form, so it goes out as U+FFFD stored low byte first. The trailing odd
// byte 'B' cannot form a unit, so it decodes as U+FFFD after 'A'.
TEST(StringsTest, Utf16LeMarksWhatItCannotCarry) {
    EXPECT_EQ(Platform::toUtf16Le(std::wstring(1, wchar_t(0x110000))), std::string("\xFD\xFF", 2));
    EXPECT_EQ(Platform::fromUtf16Le(std::string("A\0B", 3)), (std::wstring{L'A', wchar_t(0xFFFD)}));
}

// With room for 3 bytes, 'a' (1 byte) fits but the euro sign's 3 bytes do not. Only 'a' is
// written, the call returns the full 4 bytes needed, and it sets ERROR_INSUFFICIENT_BUFFER.
TEST(StringsTest, ShortOutputGetsWholeCharactersAndTheFullLength) {
    char out[4] = {'x', 'x', 'x', 'x'};
    SetLastError(0);
    EXPECT_EQ(PlatformWideToUtf8(L"a\u20AC", 2, out, 3), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'x') << "a character that does not fit whole is not started";

    // A null output with size 0 only measures, and the last error stays 0.
    SetLastError(0);
    EXPECT_EQ(PlatformUtf8ToWide("abc", 3, nullptr, 0), 3u) << "measuring is no failure";
    EXPECT_EQ(GetLastError(), 0u);

    // A null input with a nonzero count is refused, not measured.
    SetLastError(0);
    EXPECT_EQ(PlatformUtf8ToWide(nullptr, 2, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct MbCase {
    const char* name;
    UINT codePage;
    DWORD flags;
    const char* input;
    int inputCount;
    // A null buffer with a nonzero size is a contradiction that the call must refuse.
    int outSize; // 0 measures, -1 passes a null buffer with size 5
    int expected;
    DWORD error;      // checked when expected is 0
    std::wstring out; // checked when the call wrote
};

// With count -1 the input is read as NUL-terminated and the NUL is counted: "abc" gives 4 whether
// measuring or writing. An explicit count of 3 gives 3 and writes no NUL. The ANSI, OEM and thread
// pages all decode as UTF-8, and the ANSI page takes MB_PRECOMPOSED where CP_UTF8 refuses it.
TEST(StringsTest, MultiByteToWideCharFollowsTheWin32Contract) {
    const MbCase cases[] = {
        {"count -1 measures with the NUL", CP_UTF8, 0, "abc", -1, 0, 4, 0, L""},
        {"count -1 converts the NUL", CP_UTF8, 0, "abc", -1, 8, 4, 0, std::wstring(L"abc\0", 4)},
        {"explicit count has no NUL", CP_UTF8, 0, "abc", 3, 8, 3, 0, L"abc"},
        {"output too small", CP_UTF8, 0, "abc", -1, 2, 0, ERROR_INSUFFICIENT_BUFFER, L""},
        {"count 0", CP_UTF8, 0, "abc", 0, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"count below -1", CP_UTF8, 0, "abc", -2, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"null input", CP_UTF8, 0, nullptr, 3, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"null output with a size", CP_UTF8, 0, "abc", 3, -1, 0, ERROR_INVALID_PARAMETER, L""},
        {"unknown code page", 1252, 0, "abc", 3, 8, 0, ERROR_INVALID_PARAMETER, L""},
        {"strict refuses an invalid byte", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, 8, 0,
         ERROR_NO_UNICODE_TRANSLATION, L""},
        {"strict refuses an encoded surrogate", CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", 3, 8, 0,
         ERROR_NO_UNICODE_TRANSLATION, L""},
        {"lenient escapes an invalid byte", CP_UTF8, 0, "a\xFF", 2, 8, 2, 0,
         std::wstring{L'a', wchar_t(0xDC80 + 0xFF)}},
        {"UTF-8 takes no composition flag", CP_UTF8, MB_PRECOMPOSED, "a", 1, 8, 0, ERROR_INVALID_FLAGS, L""},
        {"ANSI page is UTF-8", CP_ACP, MB_PRECOMPOSED, "\xC3\xA9", 2, 8, 1, 0, L"\u00E9"},
        {"OEM page is UTF-8", CP_OEMCP, 0, "\xC3\xA9", 2, 8, 1, 0, L"\u00E9"},
        {"thread page is UTF-8", CP_THREAD_ACP, 0, "\xC3\xA9", 2, 8, 1, 0, L"\u00E9"},
    };
    for (const MbCase& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t buffer[8] = {};
        // outSize 0 passes a null buffer to measure. outSize -1 passes a null buffer with size 5.
        wchar_t* out = c.outSize > 0 ? buffer : nullptr;
        const int size = c.outSize < 0 ? 5 : c.outSize;
        SetLastError(0);
        const int result = MultiByteToWideChar(c.codePage, c.flags, c.input, c.inputCount, out, size);
        EXPECT_EQ(result, c.expected);
        // A zero result means failure, so only then is the error compared. On success the written
        // text is compared, but only when a buffer was passed.
        if (c.expected == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        } else if (out != nullptr) {
            EXPECT_EQ(std::wstring(buffer, static_cast<size_t>(result)), c.out);
        }
    }
}

struct WcCase {
    const char* name;
    UINT codePage;
    DWORD flags;
    std::wstring input;
    int inputCount; // -1: NUL-terminated
    int outSize;
    bool passDefaultChar;
    int expected;
    DWORD error;
    std::string out;
};

// A default character is refused for CP_UTF8 but taken for CP_ACP. WC_ERR_INVALID_CHARS is the
// reverse. In lenient mode an escape unit gives back its single byte, and a lone surrogate gives
// three bytes.
TEST(StringsTest, WideCharToMultiByteFollowsTheWin32Contract) {
    const WcCase cases[] = {
        {"count -1 includes the NUL", CP_UTF8, 0, L"\u00E9", -1, 8, false, 3, 0,
         std::string("\xC3\xA9\0", 3)},
        {"measure", CP_UTF8, 0, L"\u20AC", 1, 0, false, 3, 0, ""},
        {"output too small", CP_UTF8, 0, L"\u20AC", 1, 2, false, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"strict refuses a lone surrogate", CP_UTF8, WC_ERR_INVALID_CHARS, std::wstring(1, wchar_t(0xD800)),
         1, 8, false, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
        {"strict refuses an escape unit", CP_UTF8, WC_ERR_INVALID_CHARS,
         std::wstring(1, wchar_t(0xDC80 + 0xFF)), 1, 8, false, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
        {"lenient keeps a lone surrogate", CP_UTF8, 0, std::wstring(1, wchar_t(0xD800)), 1, 8, false, 3, 0,
         "\xED\xA0\x80"},
        {"lenient gives back an escaped byte", CP_UTF8, 0, std::wstring(1, wchar_t(0xDC80 + 0xFF)), 1, 8,
         false, 1, 0, "\xFF"},
        {"UTF-8 takes no default character", CP_UTF8, 0, L"a", 1, 8, true, 0, ERROR_INVALID_PARAMETER, ""},
        {"ANSI page takes a default character", CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u00E9", 1, 8, true, 2, 0,
         "\xC3\xA9"},
        {"ANSI page takes no strict flag", CP_ACP, WC_ERR_INVALID_CHARS, L"a", 1, 8, false, 0,
         ERROR_INVALID_FLAGS, ""},
        {"unknown code page", 437, 0, L"a", 1, 8, false, 0, ERROR_INVALID_PARAMETER, ""},
        {"count 0", CP_UTF8, 0, L"a", 0, 8, false, 0, ERROR_INVALID_PARAMETER, ""},
    };
    for (const WcCase& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[8] = {};
        // used starts TRUE, so the later FALSE check shows that the call itself cleared it.
        BOOL used = TRUE;
        SetLastError(0);
        const int result = WideCharToMultiByte(
            c.codePage, c.flags, c.input.c_str(), c.inputCount, c.outSize > 0 ? buffer : nullptr, c.outSize,
            c.passDefaultChar ? "?" : nullptr, c.passDefaultChar ? &used : nullptr);
        EXPECT_EQ(result, c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        } else if (c.outSize > 0) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(result)), c.out);
            if (c.passDefaultChar) {
                EXPECT_EQ(used, FALSE);
            }
        }
    }
}

TEST(StringsTest, AnsiCodePageIsUtf8) {
    // 65001 is the UTF-8 code page identifier, the value of CP_UTF8.
    EXPECT_EQ(GetACP(), 65001u);
}

} // namespace
