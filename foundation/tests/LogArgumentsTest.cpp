/*
 * Tests how log arguments are made fit for a single log line. Strings are escaped so that control
 * and separator characters show as text, then cut to LogArguments::kMaxLoggedChars, with a note of
 * the input's length after the cut. LoggedText cleans one string. LogArguments wraps a FormatArgs
 * list and replaces only the string arguments that change; other arguments and plain strings keep
 * pointing at the caller's data.
 */
#include "foundation/LogArguments.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "win32/Strings.h"

namespace {

using Halvard::FormatStringV;
using Halvard::LogArguments;
using Halvard::LoggedText;
using Halvard::MakeFormatArgs;

// `count` copies of `piece`.
std::wstring repeated(size_t count, std::wstring_view piece) {
    std::wstring text;
    for (size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// The number is the length of the input, not of its escaped form.
std::wstring lengthNote(size_t length) {
    return L"...(" + std::to_wstring(length) + L" characters)";
}

TEST(LogArgumentsTest, StringsAreEscapedAndCutToTheBound) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring expected;
    };
    const size_t bound = LogArguments::kMaxLoggedChars;
    // With bound B, B-1 letters followed by a line feed and a letter escape to B+2 characters. The
    // cut falls before the whole backslash-n, never between its two characters. B line feeds
    // escape to 2B characters, so only B/2 of them fit. In both cases the note gives the input's
    // length, B+1 and B.
    const Case cases[] = {
        {"ordinary text stays", L"Module C:\\Program Files\\m.dll (\"x\") 100%",
         L"Module C:\\Program Files\\m.dll (\"x\") 100%"},
        {"line feed", L"name\n04/01/2026 -- (Error)$  forged", L"name\\n04/01/2026 -- (Error)$  forged"},
        {"carriage return and line feed", L"a\r\nb", L"a\\r\\nb"},
        {"tab", L"a\tb", L"a\\tb"},
        {"other C0 controls",
         std::wstring(L"a\x01"
                      L"b\x1B"
                      L"c") +
             L'\0' + L"d",
         L"a\\x01b\\x1Bc\\x00d"},
        {"delete and C1 controls",
         L"a\x7F"
         L"b\x85"
         L"c\x9F",
         L"a\\x7Fb\\x85c\\x9F"},
        {"line and paragraph separators",
         L"a\x2028"
         L"b\x2029",
         L"a\\u2028b\\u2029"},
        {"other characters stay", L"\x00A0\x00E9\x4E2D\x1F600", L"\x00A0\x00E9\x4E2D\x1F600"},
        {"exactly the bound stays whole", repeated(bound, L"a"), repeated(bound, L"a")},
        {"one past the bound is cut", repeated(bound + 1, L"a"),
         repeated(bound, L"a") + lengthNote(bound + 1)},
        {"a long name is cut", repeated(100000, L"m"), repeated(bound, L"m") + lengthNote(100000)},
        {"an escape is never split", repeated(bound - 1, L"a") + L"\nb",
         repeated(bound - 1, L"a") + lengthNote(bound + 1)},
        {"escapes count toward the bound", repeated(bound, L"\n"),
         repeated(bound / 2, L"\\n") + lengthNote(bound)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoggedText(c.text), c.expected);
        // The same through the argument list, as a wide and as a narrow string.
        EXPECT_EQ(FormatStringV(L"[%ls]", LogArguments(MakeFormatArgs(c.text))), L"[" + c.expected + L"]");
        // The narrow copy is UTF-8, so the non-ASCII cases pass only if a %hs argument is decoded
        // to the same wide text before it is escaped and cut.
        const std::string narrow = Platform::toUtf8(c.text);
        EXPECT_EQ(FormatStringV(L"[%hs]", LogArguments(MakeFormatArgs(narrow))), L"[" + c.expected + L"]");
    }
}

TEST(LogArgumentsTest, CStringsAreCleanedAsStringObjectsAre) {
    const wchar_t* wide = L"a\nb";
    const char* narrow = "c\rd";
    // Raw C strings, wide through %s and narrow through %hs, are cleaned just as string objects
    // are.
    EXPECT_EQ(FormatStringV(L"%s %hs", LogArguments(MakeFormatArgs(wide, narrow))), L"a\\nb c\\rd");
}

TEST(LogArgumentsTest, OtherArgumentsAndPlainStringsPassUntouched) {
    const std::wstring name = L"Settings";
    const char* narrow = "ready";
    // A null string is printed as (null) rather than cleaned.
    const wchar_t* none = nullptr;
    const auto args =
        MakeFormatArgs(name, narrow, none, uint32_t{5}, -3, L'x', 2.5, static_cast<const void*>(nullptr));
    const LogArguments logged(args);
    const Halvard::FormatArgs view = logged;
    const Halvard::FormatArgs original = args;
    // Nothing to clean: the list is the caller's own.
    EXPECT_EQ(view.at(0), original.at(0));
    // %p prints a null pointer as sixteen zero digits.
    EXPECT_EQ(FormatStringV(L"%ls %hs %s %lu %d %c %.1f %p", logged),
              L"Settings ready (null) 5 -3 x 2.5 0000000000000000");
}

TEST(LogArgumentsTest, OnlyTheStringsThatNeedItAreReplaced) {
    const std::wstring plain = L"plain";
    const std::wstring broken = L"two\nlines";
    const auto args = MakeFormatArgs(plain, uint32_t{7}, broken);
    const LogArguments logged(args);
    const Halvard::FormatArgs view = logged;
    EXPECT_EQ(view.size(), 3u);
    // Entry 0 still holds the address of the caller's buffer, and the number passes unchanged.
    EXPECT_EQ(view.at(0)->value.ws, plain.data());
    EXPECT_EQ(view.at(1)->value.u, 7u);
    // Only the string with a line feed now points at a separate, escaped copy.
    EXPECT_NE(view.at(2)->value.ws, broken.data());
    EXPECT_EQ(FormatStringV(L"%ls %lu %ls", logged), L"plain 7 two\\nlines");
}

} // namespace
