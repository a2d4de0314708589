// The JSON form of a record, against literal texts.
#include "diagnostics/CJSONFormatter.h"

#include <gtest/gtest.h>

namespace {

using Brevant::Analytics::CJSONFormatter;
using Brevant::Analytics::Record;

// Each case formats into a string that already holds "left over", so the equality check also shows
// that Format replaces the output text instead of appending to it.
TEST(CJSONFormatterTest, RecordsBecomeFlatObjectsOfStrings) {
    struct Case {
        const char* name;
        Record record;
        const wchar_t* json;
    };
    // The cases show that fields come out sorted by name and that names and values are escaped
    // alike: quote, solidus, reverse solidus, control units below 0x20 and 0x7F to 0x9F become
    // escapes, while 0xA0 and above pass through unchanged. The NUL case builds its value with an
    // explicit length of 3 so that the embedded zero is kept.
    const Case cases[] = {
        {"one field", {{L"Event.Value", L"42"}}, L"{\"Event.Value\":\"42\"}"},
        {"fields in name order",
         {{L"b", L"2"}, {L"a", L"1"}, {L"__x", L""}},
         L"{\"__x\":\"\",\"a\":\"1\",\"b\":\"2\"}"},
        {"quote, solidus, unit 0x1F", {{L"v", L"a\"b/c\x1f"}}, L"{\"v\":\"a\\\"b\\/c\\u001F\"}"},
        {"short escapes", {{L"v", L"\b\t\n\f\r"}}, L"{\"v\":\"\\b\\t\\n\\f\\r\"}"},
        {"reverse solidus twice per doubled separator", {{L"p", L"C:\\\\x"}}, L"{\"p\":\"C:\\\\\\\\x\"}"},
        {"vertical tab and NUL", {{L"v", std::wstring(L"\x0b\0z", 3)}}, L"{\"v\":\"\\u000B\\u0000z\"}"},
        {"0x7F to 0x9F", {{L"v", L"\x7f\x80\x9f"}}, L"{\"v\":\"\\u007F\\u0080\\u009F\"}"},
        {"0xA0 and beyond kept", {{L"v", L"\xa0\u00e9\u20ac"}}, L"{\"v\":\"\xa0\u00e9\u20ac\"}"},
        {"names escaped too", {{L"a\"b", L"1"}}, L"{\"a\\\"b\":\"1\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJSONFormatter formatter;
        std::wstring text = L"left over";
        EXPECT_TRUE(formatter.Format(c.record, text));
        EXPECT_EQ(text, c.json);
    }
}

// An empty record makes Format answer false and still clear the output, so no earlier text is left
// behind.
TEST(CJSONFormatterTest, AnEmptyRecordGivesFalseAndNoText) {
    CJSONFormatter formatter;
    std::wstring text = L"left over";
    EXPECT_FALSE(formatter.Format(Record{}, text));
    EXPECT_EQ(text, L"");
}

} // namespace
