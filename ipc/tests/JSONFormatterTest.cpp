/*
 * Tests JSONFormatter only through its public calls: setters, appends, getters, `toString`,
 * `parse`, copying and the nesting limit. Most tests run a table of cases, and each case uses a
 * fresh formatter under `SCOPED_TRACE` so a failure names its case. Output is compared byte for
 * byte as wide strings. `Testing::LogCapture` checks the text of refusals, using `contains` as a
 * substring match. Several tests check that a refused parse leaves the formatter holding a null
 * document, and that getters and setters still behave afterwards.
 */
#include "ipc/JSONFormatter.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace {

using Brevant::JSONFormatter;

// `levels` nested arrays inside one object member: {"k":[[...]]}.
std::wstring nestedText(unsigned levels) {
    // For example, levels = 2 gives {"k":[[]]}. Counting the root object, that is levels + 1
    // nesting levels.
    return L"{\"k\":" + std::wstring(levels, L'[') + std::wstring(levels, L']') + L"}";
}

// Each case builds members on an empty formatter and pins the exact compact text, including member
// order.
TEST(JSONFormatterTest, TextsAreWrittenByteForByte) {
    struct Case {
        const char* name;
        std::function<void(JSONFormatter&)> build;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {"new formatter", [](JSONFormatter&) {}, L"{}"},
        {"one of each type in order",
         [](JSONFormatter& f) {
             // One `inner` object is stored twice, as "o" and inside "oa", and both places print
             // {"n":1}.
             JSONFormatter inner;
             inner.setInt(L"n", 1);
             f.setString(L"s", L"text");
             f.setBool(L"t", true);
             f.setBool(L"f", false);
             // Written as -2147483647 - 1 because 2147483648 does not fit in int, so the negated
             // literal would not be an int.
             f.setInt(L"i", -2147483647 - 1);
             f.setUInt(L"u", 4294967295u);
             f.setInt64(L"i64", std::numeric_limits<int64_t>::min());
             f.setUInt64(L"u64", std::numeric_limits<uint64_t>::max());
             f.setDouble(L"d", 1.5);
             f.setStringArray(L"sa", {L"x", L"", L"y"});
             f.setObject(L"o", inner);
             f.setObjectArray(L"oa", {inner, JSONFormatter()});
         },
         L"{\"s\":\"text\",\"t\":true,\"f\":false,\"i\":-2147483648,\"u\":4294967295,"
         L"\"i64\":-9223372036854775808,\"u64\":18446744073709551615,\"d\":1.5,"
         L"\"sa\":[\"x\",\"\",\"y\"],\"o\":{\"n\":1},\"oa\":[{\"n\":1},{}]}"},
        {"setting an existing key moves the last member into its place",
         [](JSONFormatter& f) {
             // Re-setting "a" moves the last member, "c", into a's slot and writes "a" at the end,
             // giving c, b, a.
             f.setInt(L"a", 1);
             f.setInt(L"b", 2);
             f.setInt(L"c", 3);
             f.setInt(L"a", 4);
         },
         L"{\"c\":3,\"b\":2,\"a\":4}"},
        {"setting the last key keeps the order",
         [](JSONFormatter& f) {
             f.setInt(L"a", 1);
             f.setInt(L"b", 2);
             // "b" is already last, so nothing moves; the member's type still changes from int to
             // string.
             f.setString(L"b", L"two");
         },
         L"{\"a\":1,\"b\":\"two\"}"},
        {"array setters reorder too",
         [](JSONFormatter& f) {
             f.setStringArray(L"a", {L"1"});
             f.setInt(L"b", 2);
             // The array setter follows the same move-last rule as the scalar setters.
             f.setStringArray(L"a", {L"3"});
         },
         L"{\"b\":2,\"a\":[\"3\"]}"},
        {"append on a missing key makes an array of one",
         [](JSONFormatter& f) { f.appendString(L"k", L"v"); }, L"{\"k\":[\"v\"]}"},
        {"appends stay in place",
         [](JSONFormatter& f) {
             // Unlike the setters, an append onto an existing array keeps that member where it is,
             // even after other members were added.
             f.appendString(L"a", L"1");
             f.setInt(L"b", 2);
             f.appendString(L"a", L"2");
             f.appendObject(L"c", JSONFormatter());
             f.setInt(L"d", 4);
             f.appendObject(L"c", JSONFormatter());
         },
         L"{\"a\":[\"1\",\"2\"],\"b\":2,\"c\":[{},{}],\"d\":4}"},
        {"escapes",
         [](JSONFormatter& f) {
             f.setString(L"e\"k", std::wstring(L"\"\\/\b\f\n\r\t\x01\x1f\x7f") + L'\0' + L"end");
         },
         L"{\"e\\\"k\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\\u0000end\"}"},
        {"characters outside ASCII are written as they are",
         [](JSONFormatter& f) { f.setString(L"gr\u00fc\u00dfe", L"\u20ac \u4e2d \U0001F600"); },
         L"{\"gr\u00fc\u00dfe\":\"\u20ac \u4e2d \U0001F600\"}"},
        {"doubles keep a fraction or an exponent",
         [](JSONFormatter& f) {
             // 2.0 keeps ".0" and -0.0 keeps its sign, so parsing either back yields a double
             // rather than an integer. 1e21 and 1e-7 switch to exponent form with no '+' sign.
             f.setDouble(L"a", 2.0);
             f.setDouble(L"b", 0.1);
             f.setDouble(L"c", -0.0);
             f.setDouble(L"d", 1e21);
             f.setDouble(L"e", 1e-7);
             f.setDouble(L"f", 123456.789);
         },
         L"{\"a\":2.0,\"b\":0.1,\"c\":-0.0,\"d\":1e21,\"e\":1e-7,\"f\":123456.789}"},
        {"a double JSON cannot hold becomes null",
         [](JSONFormatter& f) {
             // NaN and both infinities have no JSON number form, so they are written as null.
             f.setDouble(L"nan", std::nan(""));
             f.setDouble(L"inf", -std::numeric_limits<double>::infinity());
         },
         L"{\"nan\":null,\"inf\":null}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSONFormatter formatter;
        // The builder fills the formatter that the loop then prints.
        c.build(formatter);
        EXPECT_EQ(formatter.toString(), c.expected);
    }
}

// Parsed text is written back with no white space, and escapes are decoded then re-encoded in the
// writer's own form.
TEST(JSONFormatterTest, ParsedTextIsWrittenBackCompact) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {"white space", L" {\n\t\"a\" : 1 ,\r\n \"b\" : [ true , null ] } ", L"{\"a\":1,\"b\":[true,null]}"},
        {"escapes decode and are written in the standard form", L"{\"k\":\"\\u0041\\/\\u00e9\\u001f\"}",
         L"{\"k\":\"A/\u00e9\\u001F\"}"},
        {"a surrogate pair is one character", L"{\"k\":\"\\ud83d\\ude00\"}", L"{\"k\":\"\U0001F600\"}"},
        // The writer's digits need not be the shortest, only read back as the same double.
        {"numbers", L"{\"a\":-0,\"b\":1E2,\"c\":0.30000000000000004,\"d\":18446744073709551615}",
         L"{\"a\":0,\"b\":100.0,\"c\":0.30000000000000007,\"d\":18446744073709551615}"},
        {"duplicate keys are kept", L"{\"a\":1,\"a\":2}", L"{\"a\":1,\"a\":2}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSONFormatter formatter;
        // ASSERT returns from the whole test, so a case that fails to parse skips every later
        // case.
        ASSERT_TRUE(formatter.parse(c.text));
        EXPECT_EQ(formatter.toString(), c.expected);
    }
}

// Members set before a successful parse are gone afterwards, not merged.
TEST(JSONFormatterTest, ParseReplacesTheDocument) {
    JSONFormatter formatter;
    formatter.setInt(L"old", 1);
    ASSERT_TRUE(formatter.parse(L"{\"new\":2}"));
    int32_t value = 0;
    EXPECT_FALSE(formatter.getInt(L"old", value));
    EXPECT_TRUE(formatter.getInt(L"new", value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(formatter.toString(), L"{\"new\":2}");
}

// After a failed parse, `toString` gives "null", and getters fail without touching their outputs.
// An append turns the document back into an object.
TEST(JSONFormatterTest, FailedParseLeavesANullDocumentThatGettersAndSettersSurvive) {
    struct Case {
        const char* name;
        std::wstring text;
        const wchar_t* logged;
    };
    // `logged` is only a substring. Cases logging just "JSON text refused: " pin the refusal, not
    // the parser's message. The depth cases hard-code 256 in the text, so they pass only while
    // kMaximumDepth is 256.
    const std::vector<Case> cases = {
        {"empty", L"", L"JSON text refused: The document is empty."},
        {"white space only", L"  \n", L"JSON text refused: The document is empty."},
        {"array root", L"[1]", L"JSON text refused: the root is not an object."},
        {"number root", L"1", L"JSON text refused: the root is not an object."},
        {"null root", L"null", L"JSON text refused: the root is not an object."},
        {"unterminated object", L"{\"a\":1", L"JSON text refused: "},
        {"missing value", L"{\"a\":}", L"JSON text refused: "},
        {"trailing text", L"{}x", L"JSON text refused: "},
        {"text after a NUL", std::wstring(L"{}") + L'\0' + L"{",
         L"JSON text refused: NUL character at offset 2."},
        {"lone surrogate escape", L"{\"k\":\"\\ud800\"}", L"JSON text refused: "},
        {"number too big", L"{\"k\":1e400}", L"JSON text refused: "},
        {"nested one level too deep", nestedText(JSONFormatter::kMaximumDepth),
         L"JSON text refused: nested deeper than 256 levels."},
        {"nested a million levels", nestedText(1000000),
         L"JSON text refused: nested deeper than 256 levels."},
        {"a million unclosed levels", std::wstring(1000000, L'['), L"JSON text refused: nested deeper than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        JSONFormatter formatter;
        // A member set before parsing shows that the failed parse discards it too.
        formatter.setString(L"before", L"x");
        EXPECT_FALSE(formatter.parse(c.text));
        EXPECT_TRUE(capture.contains(c.logged));

        // The null document prints as the bare word null, not as {}.
        EXPECT_EQ(formatter.toString(), L"null");
        std::wstring text = L"unchanged";
        std::vector<std::wstring> strings;
        // The target object holds a member so the test can show that a failed `getObject` leaves
        // it unchanged.
        JSONFormatter object;
        object.setInt(L"kept", 1);
        EXPECT_FALSE(formatter.getString(L"before", text));
        EXPECT_FALSE(formatter.getStringArray(L"before", strings));
        EXPECT_FALSE(formatter.getObject(L"before", object));
        EXPECT_EQ(text, L"unchanged");
        EXPECT_EQ(object.toString(), L"{\"kept\":1}");

        // Appending on the null document starts a new object holding only the new array.
        formatter.appendString(L"k", L"v");
        EXPECT_EQ(formatter.toString(), L"{\"k\":[\"v\"]}");
    }
}

// A member holding kMaximumDepth - 1 arrays sits exactly at the limit. Both parsing and the copy
// constructor must accept it and print it back unchanged.
TEST(JSONFormatterTest, NestingUpToTheLimitParsesAndCopies) {
    // The root object is one level, so the member holds one level less.
    const std::wstring text = nestedText(JSONFormatter::kMaximumDepth - 1);
    JSONFormatter formatter;
    ASSERT_TRUE(formatter.parse(text));
    EXPECT_EQ(formatter.toString(), text);
    const JSONFormatter copy(formatter);
    EXPECT_EQ(copy.toString(), text);
}

// `chain` starts as one empty object, and each pass wraps it in one more. After kMaximumDepth - 1
// passes it is kMaximumDepth levels deep, so storing it inside any formatter would exceed the
// limit.
TEST(JSONFormatterTest, ObjectSettersRefuseNestingPastTheLimit) {
    Testing::LogCapture capture;
    JSONFormatter chain;
    unsigned depth = 1;
    for (; depth < JSONFormatter::kMaximumDepth; ++depth) {
        JSONFormatter outer;
        outer.setObject(L"k", chain);
        // Copy assignment replaces `chain` with the object that wraps the old chain.
        chain = outer;
    }
    // None of the wrapping steps reached past the limit, so nothing was refused while building.
    EXPECT_FALSE(capture.contains(L"would nest deeper"));

    struct Case {
        const char* name;
        std::function<void(JSONFormatter&)> act;
    };
    const std::vector<Case> cases = {
        {"setObject", [&](JSONFormatter& f) { f.setObject(L"k", chain); }},
        {"setObjectArray",
         [&](JSONFormatter& f) {
             // One element is too deep, so the whole array is refused; the allowed empty element
             // is not stored alone.
             f.setObjectArray(L"k", {JSONFormatter(), chain});
         }},
        {"appendObject", [&](JSONFormatter& f) { f.appendObject(L"k", chain); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        JSONFormatter formatter;
        // "k" is set first so a refused call can be seen to leave the old value in place.
        formatter.setInt(L"k", 1);
        c.act(formatter);
        EXPECT_EQ(formatter.toString(), L"{\"k\":1}");
        EXPECT_TRUE(capture.contains(L"JSON member \"k\" not"));
    }
}

// Each flag says whether that getter should succeed. Integer getters refuse any double, even 2.0,
// and `getDouble` refuses integers such as 7.
TEST(JSONFormatterTest, IntegerGettersAcceptEveryValueThatFits) {
    struct Case {
        const char* name;
        std::wstring text;
        bool asInt;
        bool asUInt;
        bool asInt64;
        bool asUInt64;
        bool asDouble;
    };
    const std::vector<Case> cases = {
        {"7", L"7", true, true, true, true, false},
        {"-1", L"-1", true, false, true, false, false},
        {"3000000000", L"3000000000", false, true, true, true, false},
        {"-3000000000", L"-3000000000", false, false, true, false, false},
        {"2^63", L"9223372036854775808", false, false, false, true, false},
        {"1.5", L"1.5", false, false, false, false, true},
        {"2.0", L"2.0", false, false, false, false, true},
        {"exponent", L"1e2", false, false, false, false, true},
        {"string", L"\"7\"", false, false, false, false, false},
        {"bool", L"true", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSONFormatter formatter;
        // Each value is wrapped as member "n" of an object, since only an object root parses.
        ASSERT_TRUE(formatter.parse(L"{\"n\":" + c.text + L"}"));
        int32_t i = 0;
        uint32_t u = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        double d = 0;
        EXPECT_EQ(formatter.getInt(L"n", i), c.asInt);
        EXPECT_EQ(formatter.getUInt(L"n", u), c.asUInt);
        EXPECT_EQ(formatter.getInt64(L"n", i64), c.asInt64);
        EXPECT_EQ(formatter.getUInt64(L"n", u64), c.asUInt64);
        EXPECT_EQ(formatter.getDouble(L"n", d), c.asDouble);
    }
}

// Getters convert between integer widths when the value fits, and a failed getter leaves its
// output unchanged.
TEST(JSONFormatterTest, GettersReadWhatSettersWrote) {
    JSONFormatter formatter;
    formatter.setUInt64(L"small", 7);
    formatter.setInt(L"negative", -1);
    formatter.setDouble(L"half", 0.5);
    formatter.setBool(L"flag", true);
    formatter.setString(L"text", L"\u00e9\U0001F600");

    int32_t i = 0;
    // The value was stored through `setUInt64`, but 7 fits in int32, so `getInt` accepts it.
    EXPECT_TRUE(formatter.getInt(L"small", i));
    EXPECT_EQ(i, 7);
    uint32_t u = 99;
    // -1 does not fit in uint32, so `u` keeps its 99.
    EXPECT_FALSE(formatter.getUInt(L"negative", u));
    EXPECT_EQ(u, 99u);
    EXPECT_TRUE(formatter.getInt(L"negative", i));
    EXPECT_EQ(i, -1);
    double d = 0;
    EXPECT_TRUE(formatter.getDouble(L"half", d));
    EXPECT_EQ(d, 0.5);
    bool b = false;
    EXPECT_TRUE(formatter.getBool(L"flag", b));
    EXPECT_TRUE(b);
    std::wstring s;
    EXPECT_TRUE(formatter.getString(L"text", s));
    EXPECT_EQ(s, L"\u00e9\U0001F600");
    EXPECT_FALSE(formatter.getString(L"missing", s));
    EXPECT_FALSE(formatter.getBool(L"text", b));
    EXPECT_EQ(s, L"\u00e9\U0001F600");
}

// Writing each double and parsing the text back must give the same bits. The list includes the
// smallest subnormal, the largest double, and values printed in exponent and in ".0" form.
TEST(JSONFormatterTest, DoublesReadBackExactlyFromTheWrittenText) {
    const double values[] = {0.1,    0.30000000000000004,    -2.5, 1e-300,
                             5e-324, 1.7976931348623157e308, 1e21, 3.0};
    for (const double value : values) {
        SCOPED_TRACE(value);
        JSONFormatter written;
        written.setDouble(L"d", value);
        JSONFormatter read;
        ASSERT_TRUE(read.parse(written.toString()));
        double back = 0;
        ASSERT_TRUE(read.getDouble(L"d", back));
        EXPECT_EQ(back, value);
    }
}

// Each case checks the nearest double, its sign and its re-written text. `written` shows that
// integers past 64 bits become doubles printed with ".0".
TEST(JSONFormatterTest, ParsedNumbersReadAsTheNearestDoubleOrKeepTheirIntegerType) {
    struct Case {
        const char* name;
        const wchar_t* text;
        double expected;
        const wchar_t* written;
    };
    // `huge` is the largest finite double.
    const double huge = 1.7976931348623157e308;
    const std::vector<Case> cases = {
        {"zero with a large exponent", L"0e62", 0.0, L"0.0"},
        {"zero with the largest exponent", L"0.000e308", 0.0, L"0.0"},
        {"negative zero", L"-0.0", -0.0, L"-0.0"},
        {"a tenth", L"0.1", 0.1, L"0.1"},
        {"the largest double", L"1.7976931348623157e308", huge, L"1.7976931348623157e308"},
        {"just below the rounding edge to infinity", L"1.7976931348623158e308", huge,
         L"1.7976931348623157e308"},
        {"the smallest normal double, written long", L"2.2250738585072011e-308", 2.2250738585072009e-308,
         L"2.225073858507201e-308"},
        {"the smallest subnormal", L"4.9e-324", 4.9406564584124654e-324, L"5e-324"},
        {"below half the smallest subnormal", L"2e-324", 0.0, L"0.0"},
        {"far below the range", L"-1e-400", -0.0, L"-0.0"},
        {"300 digits", nullptr, 1e299, L"1e299"},
        {"integer past 64 bits", L"18446744073709551616", 18446744073709551616.0, L"18446744073709553000.0"},
        {"negative integer past 64 bits", L"-9223372036854775809", -9223372036854775808.0,
         L"-9223372036854776000.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with no text gets "1" followed by 299 zeros, that is 10^299, which the writer
        // prints as 1e299.
        const std::wstring number = c.text != nullptr ? std::wstring(c.text) : L"1" + std::wstring(299, L'0');
        JSONFormatter formatter;
        ASSERT_TRUE(formatter.parse(L"{\"a\":" + number + L"}"));
        double value = 1;
        ASSERT_TRUE(formatter.getDouble(L"a", value));
        EXPECT_EQ(value, c.expected);
        // `EXPECT_EQ` treats -0.0 and 0.0 as equal, so the sign is compared separately.
        EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
        EXPECT_EQ(formatter.toString(), std::wstring(L"{\"a\":") + c.written + L"}");
    }

    // Integers keep the integer type the value fits.
    JSONFormatter integers;
    // Values at the edges of the int32, uint32, int64 and uint64 ranges stay integers. -0 reads as
    // integer 0 and prints without a sign.
    ASSERT_TRUE(integers.parse(L"{\"m\":-2147483648,\"u\":4294967295,\"i\":-9223372036854775808,"
                               L"\"l\":18446744073709551615,\"z\":-0}"));
    int32_t small = 0;
    EXPECT_TRUE(integers.getInt(L"m", small));
    EXPECT_EQ(small, INT32_MIN);
    int64_t wide = 0;
    EXPECT_TRUE(integers.getInt64(L"i", wide));
    EXPECT_EQ(wide, INT64_MIN);
    uint64_t unsignedWide = 0;
    EXPECT_TRUE(integers.getUInt64(L"u", unsignedWide));
    // An integer within uint32 range can also be read through `getUInt64`.
    EXPECT_EQ(unsignedWide, 4294967295u);
    EXPECT_TRUE(integers.getUInt64(L"l", unsignedWide));
    EXPECT_EQ(unsignedWide, UINT64_MAX);
    EXPECT_TRUE(integers.getInt(L"z", small));
    EXPECT_EQ(small, 0);
    EXPECT_EQ(integers.toString(), L"{\"m\":-2147483648,\"u\":4294967295,\"i\":-9223372036854775808,"
                                   L"\"l\":18446744073709551615,\"z\":0}");
}

// Each number rounds past the largest double; 0.05e310 is 5e308. The parse is refused and the
// document becomes null.
TEST(JSONFormatterTest, NumbersPastTheDoubleRangeAreRefused) {
    const char* const numbers[] = {"2e308", "-2e308", "1.7976931348623159e308", "0.05e310", "1e400"};
    for (const char* number : numbers) {
        SCOPED_TRACE(number);
        Testing::LogCapture capture;
        JSONFormatter formatter;
        // The narrow ASCII text is widened one char at a time through the iterator-range
        // constructor.
        EXPECT_FALSE(formatter.parse(L"{\"a\":" + std::wstring(number, number + std::strlen(number)) + L"}"));
        EXPECT_TRUE(capture.contains(L"JSON text refused: Number too big to be stored in double."));
        EXPECT_EQ(formatter.toString(), L"null");
    }
}

// Array getters append to the caller's vector. They stop at the first element of the wrong type,
// keep what they already appended, and fail on a member that is not an array.
TEST(JSONFormatterTest, ArrayGettersStopAtTheFirstWrongElementKeepingWhatTheyAppended) {
    JSONFormatter formatter;
    ASSERT_TRUE(formatter.parse(L"{\"s\":[\"a\",1,\"b\"],\"o\":[{\"x\":1},2,{\"y\":2}],\"n\":3}"));

    std::vector<std::wstring> strings = {L"before"};
    EXPECT_FALSE(formatter.getStringArray(L"s", strings));
    // "a" is appended after the existing "before", then the number 1 stops the read.
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"before", L"a"}));
    EXPECT_FALSE(formatter.getStringArray(L"n", strings));
    // "n" is a number, not an array, so nothing more is appended.
    EXPECT_EQ(strings.size(), 2u);

    std::vector<JSONFormatter> objects;
    EXPECT_FALSE(formatter.getObjectArray(L"o", objects));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].toString(), L"{\"x\":1}");

    ASSERT_TRUE(formatter.parse(L"{\"s\":[\"a\",\"b\"],\"o\":[{},{\"z\":[]}]}"));
    // The vector is not cleared, so "a" and "b" follow the earlier contents.
    EXPECT_TRUE(formatter.getStringArray(L"s", strings));
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"before", L"a", L"a", L"b"}));
    // Cleared so that index 1 is the second object of this array.
    objects.clear();
    EXPECT_TRUE(formatter.getObjectArray(L"o", objects));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1].toString(), L"{\"z\":[]}");
}

// Stored keys, strings and objects must not follow later changes to their sources. Copies made
// afterwards must not follow changes to the formatter either.
TEST(JSONFormatterTest, StoredValuesAreCopiesIndependentOfTheirSources) {
    std::wstring shortText = L"seven77";
    std::wstring longText = L"a text longer than the inline buffer of a value";
    std::wstring key = L"key";
    JSONFormatter inner;
    inner.setString(L"i", L"inner");

    JSONFormatter formatter;
    formatter.setString(key, shortText);
    formatter.setString(L"long", longText);
    formatter.setObject(L"o", inner);
    formatter.appendObject(L"a", inner);
    const std::wstring before = formatter.toString();

    shortText.assign(L"changed");
    longText.assign(longText.size(), L'x');
    key.assign(L"yek");
    inner.setString(L"i", L"changed");
    EXPECT_EQ(formatter.toString(), before);

    // Both the copy constructor and `getObject` must produce values that later setters on
    // `formatter` leave alone.
    JSONFormatter copy(formatter);
    JSONFormatter object;
    ASSERT_TRUE(formatter.getObject(L"o", object));
    formatter.setString(L"key", L"changed");
    // This sets a new top-level "i"; it does not reach into the stored object "o".
    formatter.setString(L"i", L"changed");
    EXPECT_EQ(copy.toString(), before);
    EXPECT_EQ(object.toString(), L"{\"i\":\"inner\"}");
}

// Passing the formatter as its own argument uses its state from before the call. `getObject` into
// itself replaces the whole document with the member, and self-assignment changes nothing.
TEST(JSONFormatterTest, AFormatterCanBeItsOwnSourceAndTarget) {
    JSONFormatter formatter;
    formatter.setInt(L"n", 1);
    // The stored copy is {"n":1}, taken before "self" was added.
    formatter.setObject(L"self", formatter);
    EXPECT_EQ(formatter.toString(), L"{\"n\":1,\"self\":{\"n\":1}}");
    formatter.appendObject(L"list", formatter);
    EXPECT_EQ(formatter.toString(), L"{\"n\":1,\"self\":{\"n\":1},\"list\":[{\"n\":1,\"self\":{\"n\":1}}]}");
    // The formatter is both source and target; afterwards it holds only the "self" object.
    ASSERT_TRUE(formatter.getObject(L"self", formatter));
    EXPECT_EQ(formatter.toString(), L"{\"n\":1}");
    formatter = formatter;
    EXPECT_EQ(formatter.toString(), L"{\"n\":1}");
}

// Appending to a non-array member replaces it with a new one-element array. Like a setter, this
// moves the last member into its slot, so "other" comes first, and the replacement is logged.
TEST(JSONFormatterTest, AppendingToAMemberThatIsNoArrayReplacesIt) {
    Testing::LogCapture capture;
    JSONFormatter formatter;
    formatter.setInt(L"k", 1);
    formatter.setInt(L"other", 2);
    formatter.appendString(L"k", L"v");
    EXPECT_EQ(formatter.toString(), L"{\"other\":2,\"k\":[\"v\"]}");
    EXPECT_TRUE(capture.contains(L"JSON member \"k\" is not an array; replaced by a new one."));
}

} // namespace
