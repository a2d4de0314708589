// The core registration tool's JSON document: its typed getters and setters
// on the root object's members, as tables of documents, keys and the outcome
// of every getter, and the one step every setter goes through.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "tools/CollectiveRegistrar.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

// The getters in their order, each as the text of what it read or nothing.
enum Getter { Bool, String, Int, Int64, UInt, UInt64, Double, kGetters };
constexpr const char* kGetterNames[kGetters] = {"getBool", "getString", "getInt",   "getInt64",
                                                "getUInt", "getUInt64", "getDouble"};
using Outcomes = std::array<std::optional<std::string>, kGetters>;

template <typename T> std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Runs one getter with an out value already set; on false the value must be
// as it was.
template <typename T>
std::optional<std::string> read(bool (JSONParser::*getter)(const std::wstring&, T&), JSONParser& parser,
                                const std::wstring& key, const T& before) {
    T value = before;
    if (!(parser.*getter)(key, value)) {
        EXPECT_EQ(value, before) << "a getter that failed changed its out value";
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::wstring>) {
        return Platform::toUtf8(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        return text(value);
    }
}

Outcomes readAll(JSONParser& parser, const std::wstring& key) {
    Outcomes outcomes;
    outcomes[Bool] = read(&JSONParser::getBool, parser, key, true);
    outcomes[String] = read(&JSONParser::getString, parser, key, std::wstring(L"unchanged"));
    outcomes[Int] = read(&JSONParser::getInt, parser, key, int32_t{42});
    outcomes[Int64] = read(&JSONParser::getInt64, parser, key, int64_t{42});
    outcomes[UInt] = read(&JSONParser::getUInt, parser, key, uint32_t{42});
    outcomes[UInt64] = read(&JSONParser::getUInt64, parser, key, uint64_t{42});
    outcomes[Double] = read(&JSONParser::getDouble, parser, key, 0.25);
    return outcomes;
}

void expectOutcomes(JSONParser& parser, const std::wstring& key, const Outcomes& expected) {
    const Outcomes outcomes = readAll(parser, key);
    for (int i = 0; i < kGetters; ++i) {
        EXPECT_EQ(outcomes[i], expected[i]) << kGetterNames[i];
    }
}

const std::nullopt_t no = std::nullopt;

// Every getter on every kind of member: true only for a value of exactly
// its kind, integers by whether their value fits.
TEST(JSONParserTest, EachGetterReadsOnlyAValueOfItsKind) {
    JSONParser parser;
    ASSERT_TRUE(parser.parse(LR"({"t":true,"f":false,"s":"text","empty":"","seven":7,"zero":0,"neg":-1,)"
                             LR"("over32":2147483648,"big":3000000000,"over32u":4294967296,)"
                             LR"("min64":-9223372036854775808,"max64u":18446744073709551615,)"
                             LR"("half":1.5,"two":2.0,"exp":1e3,"negd":-0.5,"null":null,"array":[1],)"
                             LR"("object":{"seven":7},"dup":1,"dup":"second","wide":"\u00e9\ud83d\ude00"})"));
    const struct {
        const wchar_t* key;
        Outcomes expected; // getBool, getString, getInt, getInt64, getUInt, getUInt64, getDouble
    } cases[] = {
        {L"t", {"true", no, no, no, no, no, no}},
        {L"f", {"false", no, no, no, no, no, no}},
        {L"s", {no, "text", no, no, no, no, no}},
        {L"empty", {no, "", no, no, no, no, no}},
        {L"wide", {no, "\xC3\xA9\xF0\x9F\x98\x80", no, no, no, no, no}},
        {L"seven", {no, no, "7", "7", "7", "7", no}},
        {L"zero", {no, no, "0", "0", "0", "0", no}},
        {L"neg", {no, no, "-1", "-1", no, no, no}},
        {L"over32", {no, no, no, "2147483648", "2147483648", "2147483648", no}},
        {L"big", {no, no, no, "3000000000", "3000000000", "3000000000", no}},
        {L"over32u", {no, no, no, "4294967296", no, "4294967296", no}},
        {L"min64", {no, no, no, "-9223372036854775808", no, no, no}},
        {L"max64u", {no, no, no, no, no, "18446744073709551615", no}},
        {L"half", {no, no, no, no, no, no, "1.5"}},
        {L"two", {no, no, no, no, no, no, "2"}},
        {L"exp", {no, no, no, no, no, no, "1000"}},
        {L"negd", {no, no, no, no, no, no, "-0.5"}},
        {L"null", {no, no, no, no, no, no, no}},
        {L"array", {no, no, no, no, no, no, no}},
        {L"object", {no, no, no, no, no, no, no}},
        // The first member with the key counts.
        {L"dup", {no, no, "1", "1", "1", "1", no}},
        // Only top-level members: a nested one is not found.
        {L"missing", {no, no, no, no, no, no, no}},
        {L"", {no, no, no, no, no, no, no}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.key));
        expectOutcomes(parser, c.key, c.expected);
    }
}

// A root that is not an object has no members for any getter.
TEST(JSONParserTest, GettersFindNothingWhenTheRootIsNoObject) {
    const struct {
        const char* name;
        std::optional<std::wstring> text; // none: nothing parsed
        bool parses;
    } cases[] = {
        {"nothing parsed (null)", std::nullopt, false},
        {"an array root", LR"([{"k":1}])", true},
        {"a string root", LR"("k")", true},
        {"a number root", L"7", true},
        {"text that is not JSON", LR"({"k":1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JSONParser parser;
        if (c.text) {
            EXPECT_EQ(parser.parse(*c.text), c.parses);
        }
        expectOutcomes(parser, L"k", {no, no, no, no, no, no, no});
    }
}

// The list file is anyone's text: nesting past the bound is refused with a
// log line, from a text and from a file alike, before the parser's or the
// writer's stack could run out; the document keeps what it held.
TEST(JSONParserTest, TextNestedPastTheBoundIsRefused) {
    const auto nested = [](size_t levels) {
        return std::wstring(levels, L'[') + L"1" + std::wstring(levels, L']');
    };
    const auto nestedObjects = [](size_t levels) {
        std::wstring text;
        for (size_t i = 1; i < levels; ++i) {
            text += L"{\"a\":";
        }
        return text + L"{}" + std::wstring(levels - 1, L'}');
    };
    const struct {
        const char* name;
        std::wstring text;
        bool parses;
    } cases[] = {
        {"as deep as allowed", nested(JSONParser::kDeepestNesting), true},
        {"a level deeper", nested(JSONParser::kDeepestNesting + 1), false},
        {"a million brackets", std::wstring(1000000, L'['), false},
        {"a million levels closed", nested(1000000), false},
        {"objects a level deeper", nestedObjects(JSONParser::kDeepestNesting + 1), false},
    };
    const std::wstring refused = L"JSON text refused: nested deeper than 256 levels.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool fromFile : {false, true}) {
            SCOPED_TRACE(fromFile ? "from a file" : "from a text");
            Testing::LogCapture log;
            JSONParser parser;
            parser.setInt(L"kept", 1);
            bool parsed = false;
            if (fromFile) {
                const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
                ASSERT_NE(file, nullptr);
                const std::string bytes = Platform::toUtf16Le(c.text);
                ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
                std::rewind(file.get());
                parsed = parser.parseFile(file.get());
            } else {
                parsed = parser.parse(c.text);
            }
            EXPECT_EQ(parsed, c.parses);
            size_t lines = 0;
            for (const Testing::LogLine& line : log.lines()) {
                lines += line.text.find(refused) != std::wstring::npos ? 1 : 0;
            }
            EXPECT_EQ(lines, c.parses ? 0u : 1u);
            if (!c.parses) {
                EXPECT_EQ(parser.toString(), L"{\"kept\":1}");
            }
        }
    }
}

// JSON has no infinity: a number past the largest double is refused, also
// where the reader's own check would let it through, so a document read can
// always be written.
TEST(JSONParserTest, NumbersPastTheLargestDoubleAreRefused) {
    const struct {
        const wchar_t* text;
        bool parses;
    } cases[] = {
        {L"{\"d\":1.7976931348623157e308}", true},
        {L"{\"d\":1.00111e311}", false},
        {L"{\"d\":-1.00111e311}", false},
        {L"[1e309]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.text));
        JSONParser parser;
        EXPECT_EQ(parser.parse(c.text), c.parses);
        if (c.parses) {
            JSONParser again;
            EXPECT_TRUE(again.parse(parser.toString()));
        }
    }
}

// Each setter stores its value as its own kind: its getter reads it back,
// the others by the same rules as for parsed text, and the text shows it.
TEST(JSONParserTest, EachSetterStoresAValueThatReadsBackAsItsKind) {
    const struct {
        const char* name;
        std::function<void(JSONParser&)> set;
        const wchar_t* text;
        Outcomes expected; // getBool, getString, getInt, getInt64, getUInt, getUInt64, getDouble
    } cases[] = {
        {"setBool true",
         [](JSONParser& p) { p.setBool(L"k", true); },
         LR"({"k":true})",
         {"true", no, no, no, no, no, no}},
        {"setBool false",
         [](JSONParser& p) { p.setBool(L"k", false); },
         LR"({"k":false})",
         {"false", no, no, no, no, no, no}},
        {"setString",
         [](JSONParser& p) { p.setString(L"k", L"a \"b\"\\\n"); },
         LR"({"k":"a \"b\"\\\n"})",
         {no, "a \"b\"\\\n", no, no, no, no, no}},
        {"setString empty",
         [](JSONParser& p) { p.setString(L"k", L""); },
         LR"({"k":""})",
         {no, "", no, no, no, no, no}},
        // Short and long texts are both copies: the caller's string has
        // changed when the parser is read.
        {"setString of a short text that changes",
         [](JSONParser& p) {
             std::wstring value = L"ab";
             p.setString(L"k", value);
             value[0] = L'y';
         },
         LR"({"k":"ab"})",
         {no, "ab", no, no, no, no, no}},
        {"setString of a long text that changes",
         [](JSONParser& p) {
             std::wstring value(40, L'x');
             p.setString(L"k", value);
             value.assign(40, L'y');
         },
         LR"({"k":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
         {no, std::string(40, 'x'), no, no, no, no, no}},
        {"setInt negative",
         [](JSONParser& p) { p.setInt(L"k", -1); },
         LR"({"k":-1})",
         {no, no, "-1", "-1", no, no, no}},
        {"setInt minimum",
         [](JSONParser& p) { p.setInt(L"k", std::numeric_limits<int32_t>::min()); },
         LR"({"k":-2147483648})",
         {no, no, "-2147483648", "-2147483648", no, no, no}},
        {"setInt64 above 32 bits",
         [](JSONParser& p) { p.setInt64(L"k", int64_t{1} << 40); },
         LR"({"k":1099511627776})",
         {no, no, no, "1099511627776", no, "1099511627776", no}},
        {"setInt64 that fits 32 bits",
         [](JSONParser& p) { p.setInt64(L"k", 5); },
         LR"({"k":5})",
         {no, no, "5", "5", "5", "5", no}},
        {"setUInt maximum",
         [](JSONParser& p) { p.setUInt(L"k", std::numeric_limits<uint32_t>::max()); },
         LR"({"k":4294967295})",
         {no, no, no, "4294967295", "4294967295", "4294967295", no}},
        {"setUInt64 maximum",
         [](JSONParser& p) { p.setUInt64(L"k", std::numeric_limits<uint64_t>::max()); },
         LR"({"k":18446744073709551615})",
         {no, no, no, no, no, "18446744073709551615", no}},
        {"setDouble",
         [](JSONParser& p) { p.setDouble(L"k", 1.5); },
         LR"({"k":1.5})",
         {no, no, no, no, no, no, "1.5"}},
        // Held as floating point: a whole number stays a double.
        {"setDouble whole",
         [](JSONParser& p) { p.setDouble(L"k", 2.0); },
         LR"({"k":2.0})",
         {no, no, no, no, no, no, "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JSONParser parser;
        c.set(parser);
        EXPECT_EQ(parser.toString(), c.text);
        expectOutcomes(parser, L"k", c.expected);
        EXPECT_FALSE(parser.isEmpty());
    }
}

// JSON has no NaN or infinity: the member is null, the text stays whole.
TEST(JSONParserTest, ADoubleThatJsonCannotHoldIsStoredAsNull) {
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        SCOPED_TRACE(value);
        Testing::LogCapture log;
        JSONParser parser;
        parser.setInt(L"a", 1);
        parser.setDouble(L"k", value);
        parser.setInt(L"z", 2);
        EXPECT_EQ(parser.toString(), LR"({"a":1,"k":null,"z":2})");
        expectOutcomes(parser, L"k", {no, no, no, no, no, no, no});
        EXPECT_TRUE(log.contains(L"JSON member \"k\" set to null"));
    }
}

// Setting a key: an existing member of that name goes (the last member
// takes its place) and the new one comes last; the root becomes an object
// whatever it was.
TEST(JSONParserTest, SettingAMemberReplacesItAtTheEndAndMakesTheRootAnObject) {
    const struct {
        const char* name;
        std::optional<std::wstring> before; // none: nothing parsed
        std::function<void(JSONParser&)> set;
        const wchar_t* after;
    } cases[] = {
        {"the first of three", LR"({"a":1,"b":2,"c":3})", [](JSONParser& p) { p.setInt(L"a", 9); },
         LR"({"c":3,"b":2,"a":9})"},
        {"the middle of three", LR"({"a":1,"b":2,"c":3})", [](JSONParser& p) { p.setString(L"b", L"x"); },
         LR"({"a":1,"c":3,"b":"x"})"},
        {"the last of three", LR"({"a":1,"b":2,"c":3})", [](JSONParser& p) { p.setBool(L"c", true); },
         LR"({"a":1,"b":2,"c":true})"},
        {"a new key", LR"({"a":1,"b":2})", [](JSONParser& p) { p.setUInt(L"n", 4); },
         LR"({"a":1,"b":2,"n":4})"},
        {"the same key twice", std::nullopt,
         [](JSONParser& p) {
             p.setString(L"k", L"first");
             p.setString(L"k", L"second");
         },
         LR"({"k":"second"})"},
        {"another kind for a key", LR"({"k":"text","m":1})", [](JSONParser& p) { p.setDouble(L"k", 0.5); },
         LR"({"m":1,"k":0.5})"},
        {"an empty key", LR"({"a":1})", [](JSONParser& p) { p.setInt64(L"", -2); }, LR"({"a":1,"":-2})"},
        {"a null root", std::nullopt, [](JSONParser& p) { p.setUInt64(L"k", 1); }, LR"({"k":1})"},
        {"an array root", L"[1,2]", [](JSONParser& p) { p.setBool(L"k", false); }, LR"({"k":false})"},
        {"a string root", LR"("s")", [](JSONParser& p) { p.setInt(L"k", 3); }, LR"({"k":3})"},
        // The array member that appendToArray builds is replaced whole.
        {"over an array member", std::nullopt,
         [](JSONParser& p) {
             p.appendToArray(L"registry", L"A", L"appcode");
             p.setInt(L"registry", 1);
         },
         LR"({"registry":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JSONParser parser;
        if (c.before) {
            ASSERT_TRUE(parser.parse(*c.before));
        }
        c.set(parser);
        EXPECT_EQ(parser.toString(), c.after);
    }
}

// Every setter builds its value and hands it to setMember, the one step a
// derived parser can take over.
TEST(JSONParserTest, EverySetterGoesThroughSetMember) {
    class Recording : public JSONParser {
    public:
        std::vector<std::wstring> keys;

    protected:
        void setMember(const std::wstring& key, Value& value) override {
            keys.push_back(key);
            JSONParser::setMember(key, value);
        }
    };
    const struct {
        const char* name;
        std::function<void(JSONParser&)> set;
    } cases[] = {
        {"setBool", [](JSONParser& p) { p.setBool(L"key", true); }},
        {"setString", [](JSONParser& p) { p.setString(L"key", L"v"); }},
        {"setInt", [](JSONParser& p) { p.setInt(L"key", 1); }},
        {"setInt64", [](JSONParser& p) { p.setInt64(L"key", 1); }},
        {"setUInt", [](JSONParser& p) { p.setUInt(L"key", 1); }},
        {"setUInt64", [](JSONParser& p) { p.setUInt64(L"key", 1); }},
        {"setDouble", [](JSONParser& p) { p.setDouble(L"key", 1.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording parser;
        c.set(parser);
        EXPECT_EQ(parser.keys, std::vector<std::wstring>{L"key"});
    }
}

// What the setters store survives the file: written as UTF-16LE and read
// back, each member is again of its kind.
TEST(JSONParserTest, SetMembersReadBackFromTheFileAsTheirKinds) {
    JSONParser written;
    written.setBool(L"b", true);
    written.setString(L"s", L"\u00e9\U0001F600");
    written.setInt(L"i", -7);
    written.setInt64(L"i64", -(int64_t{1} << 40));
    written.setUInt(L"u", 4000000000u);
    written.setUInt64(L"u64", std::numeric_limits<uint64_t>::max());
    written.setDouble(L"d", 2.0);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    written.writeFile(file.get());
    std::rewind(file.get());
    JSONParser read;
    ASSERT_TRUE(read.parseFile(file.get()));
    EXPECT_EQ(read.toString(), written.toString());
    const struct {
        const wchar_t* key;
        Outcomes expected; // getBool, getString, getInt, getInt64, getUInt, getUInt64, getDouble
    } cases[] = {
        {L"b", {"true", no, no, no, no, no, no}},
        {L"s", {no, "\xC3\xA9\xF0\x9F\x98\x80", no, no, no, no, no}},
        {L"i", {no, no, "-7", "-7", no, no, no}},
        {L"i64", {no, no, no, "-1099511627776", no, no, no}},
        {L"u", {no, no, no, "4000000000", "4000000000", "4000000000", no}},
        {L"u64", {no, no, no, no, no, "18446744073709551615", no}},
        {L"d", {no, no, no, no, no, no, "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.key));
        expectOutcomes(read, c.key, c.expected);
    }
}

} // namespace
} // namespace Brevant
