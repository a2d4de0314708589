/*
 * Checks ModuleDefinitionXMLParser both ways: stringify must append a fixed golden text for each
 * definition, parse must give back what stringify wrote, and parse must accept or refuse
 * hand-written texts with a given status. Every parse starts from previous(), so each case also
 * proves that a failed parse leaves its target untouched and that only data errors log the
 * invalid-XML line naming the target's old name. A last group checks the limit of 64 nested
 * element levels, counted before any parsing.
 */
#include "registration/ModuleDefinitionXMLParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registration/tests/DefinitionTesting.h"
#include "testing/LogCapture.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

// The name in this line is the target's name before parsing, not one read from the text.
constexpr const wchar_t* kInvalidXmlLine = L"Invalid ModuleDefinition XML. Module Name: Previous";

// What the target holds before each parse: a failed parse must leave it so.
ModuleDefinition previous() {
    // Every field is filled in, so a failed parse that wrote to any of them would show in the
    // comparison.
    return ModuleDefinition(L"Previous", L"p.ini", L"/etc/p", L"Previous.dll", L"/opt/p", L"PreviousGroup",
                            {{L"Tessaril.Previous", true, true}}, {{L"Previous\\..*", false, false}},
                            kStartTypeOnDemand, true);
}

struct GoldenCase {
    const char* name;
    ModuleDefinition definition;
    const wchar_t* text;
};

// Printed texts for four definitions; in the escaping case config_file holds only an apostrophe
// and keeps double quotes unescaped, while config_path holds both quote kinds and is printed
// between apostrophes with its own apostrophes as &apos;.
std::vector<GoldenCase> goldenCases() {
    ModuleDefinition empty;
    empty.startType.clear();
    // In each case the attributes print in one fixed order; a module without subscriptions closes
    // its own tag, otherwise each subscription gets a tab-indented line, plain ones before regex
    // ones, and every text ends with two newlines.
    return {
        {"no subscriptions",
         ModuleDefinition(L"Alpha", L"", L"", L"Alpha.dll", L"$(App.Folder)", L"", {}, {}, kStartTypeDelayed,
                          false),
         L"<Module name=\"Alpha\" binary_file=\"Alpha.dll\" binary_path=\"$(App.Folder)\" config_file=\"\" "
         L"config_path=\"\" log_group_name=\"\" start_type=\"delayed\" factory_enabled=\"false\"/>\n\n"},
        {"both kinds of subscription",
         ModuleDefinition(L"Probe", L"probe.ini", L"$(App.Folder)\\conf", L"ProbeModule.dll",
                          L"$(Tessaril.InstallDir)", L"ProbeGroup",
                          {{L"Tessaril.Ping", true, false}, {L"Tessaril.Pong", false, true}},
                          {{L"Gorsey\\..*", true, true}}, kStartTypeOnDemand, true),
         L"<Module name=\"Probe\" binary_file=\"ProbeModule.dll\" binary_path=\"$(Tessaril.InstallDir)\" "
         L"config_file=\"probe.ini\" config_path=\"$(App.Folder)\\conf\" log_group_name=\"ProbeGroup\" "
         L"start_type=\"ondemand\" factory_enabled=\"true\">\n"
         L"\t<Subscription name=\"Tessaril.Ping\" trigger_load=\"true\" session_filter=\"false\"/>\n"
         L"\t<Subscription name=\"Tessaril.Pong\" trigger_load=\"false\" session_filter=\"true\"/>\n"
         L"\t<RegexSubscription name=\"Gorsey\\..*\" trigger_load=\"true\" session_filter=\"true\"/>\n"
         L"</Module>\n\n"},
        {"characters the printer escapes",
         ModuleDefinition(L"a&b<c>d", L"it's", L"say \"hi\" 'there'", L"x.dll", L"", L"", {},
                          {{L"<&>", true, false}}, kStartTypeDelayed, false),
         L"<Module name=\"a&amp;b&lt;c&gt;d\" binary_file=\"x.dll\" binary_path=\"\" config_file=\"it's\" "
         L"config_path='say \"hi\" &apos;there&apos;' log_group_name=\"\" start_type=\"delayed\" "
         L"factory_enabled=\"false\">\n"
         L"\t<RegexSubscription name=\"&lt;&amp;&gt;\" trigger_load=\"true\" session_filter=\"false\"/>\n"
         L"</Module>\n\n"},
        {"every field empty", empty,
         L"<Module name=\"\" binary_file=\"\" binary_path=\"\" config_file=\"\" config_path=\"\" "
         L"log_group_name=\"\" start_type=\"\" factory_enabled=\"false\"/>\n\n"},
    };
}

TEST(ModuleDefinitionXMLParserTest, StringifyPrintsTheGoldenText) {
    ModuleDefinitionXMLParser parser;
    for (const GoldenCase& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        // The text starts non-empty to show that stringify appends to what its output already
        // holds.
        std::wstring text = L"kept|";
        EXPECT_EQ(parser.stringify(c.definition, text), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(text, std::wstring(L"kept|") + c.text);
    }
}

TEST(ModuleDefinitionXMLParserTest, ParseOfStringifyGivesTheSameDefinition) {
    // The golden definitions plus two that are only round-tripped, hence no text: one beyond
    // ASCII, and one with bytes that are not UTF-8, kept as U+DC80 plus the byte, so DD7F is byte
    // FF and DD43 is byte C3.
    std::vector<GoldenCase> cases = goldenCases();
    cases.push_back({"text beyond ASCII",
                     ModuleDefinition(L"Modul", L"\u00fcber.ini", L"/opt/\u4e2d\u6587", L"M\u00f6d.dll",
                                      L"/opt/\U0001F600", L"\u0122roup", {{L"\u0122\"", true, false}}, {},
                                      kStartTypeDelayed, false),
                     nullptr});
    // A byte that is not UTF-8, kept in memory as U+DC80+byte.
    cases.push_back({"stray byte",
                     ModuleDefinition(L"Stray", L"", L"", L"x\xDD7Fy.dll", L"/opt/\xDD43", L"", {}, {},
                                      kStartTypeDelayed, false),
                     nullptr});
    ModuleDefinitionXMLParser parser;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring text;
        ASSERT_EQ(parser.stringify(c.definition, text), MODULE_STATUS_SUCCESS);
        // back starts as previous() so that a parse leaving any field untouched would fail the
        // equality.
        ModuleDefinition back = previous();
        EXPECT_EQ(parser.parse(text, back), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(back, c.definition);
    }
}

// Only the exact strings true and 1 count as true: no case folding, no trimming, and anything
// else, false included, is simply false rather than an error.
TEST(ModuleDefinitionXMLParserTest, ParseBoolAcceptsOnlyTrueAndOne) {
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"true", true}, {"1", true}, {"True", false},  {"TRUE", false},  {"0", false},
                 {"yes", false}, {"", false}, {" true", false}, {"true ", false}, {"false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ModuleDefinitionXMLParser::parseBool(c.value), c.expected);
    }
}

struct ParseCase {
    const char* name;
    const wchar_t* text;
    MODULE_STATUS status;
    // The definition read on success.
    ModuleDefinition expected;
};

// What MINIMAL_MODULE parses to when no optional attribute is given: start type delayed and
// factory off are the defaults.
ModuleDefinition minimal(std::vector<SubscriptionDefinition> subscriptions = {},
                         std::vector<SubscriptionDefinition> regexSubscriptions = {}) {
    return ModuleDefinition(L"M", L"", L"", L"m.dll", L"/p", L"", std::move(subscriptions),
                            std::move(regexSubscriptions), kStartTypeDelayed, false);
}

// Only the three required attributes, with the tag left open so each case closes it as /> or >
// with children.
#define MINIMAL_MODULE L"<Module name=\"M\" binary_file=\"m.dll\" binary_path=\"/p\""

TEST(ModuleDefinitionXMLParserTest, ParseCases) {
    ModuleDefinition withFactory = minimal();
    withFactory.factoryEnabled = true;
    ModuleDefinition startTypeEmpty = minimal();
    startTypeEmpty.startType.clear();
    // Missing required attributes, a nameless subscription, no Module root or empty text give
    // NOT_FOUND; text that is not well-formed XML, a byte-order mark and a NUL by reference
    // included, gives DATA_ERROR.
    const ParseCase cases[] = {
        {"absent optional attributes take their defaults", MINIMAL_MODULE L"/>", MODULE_STATUS_SUCCESS,
         minimal()},
        {"subscription defaults: trigger true, session filter false",
         MINIMAL_MODULE L"><Subscription name=\"S\"/><RegexSubscription name=\"R.*\"/></Module>",
         MODULE_STATUS_SUCCESS, minimal({{L"S", true, false}}, {{L"R.*", true, false}})},
        {"booleans: capitalised true is false, 1 is true",
         MINIMAL_MODULE L"><Subscription name=\"A\" trigger_load=\"TRUE\" session_filter=\"1\"/>"
                        L"<Subscription name=\"B\" trigger_load=\"1\" session_filter=\"yes\"/></Module>",
         MODULE_STATUS_SUCCESS, minimal({{L"A", false, true}, {L"B", true, false}})},
        {"factory_enabled 1", MINIMAL_MODULE L" factory_enabled=\"1\"/>", MODULE_STATUS_SUCCESS, withFactory},
        {"an empty start_type counts as present", MINIMAL_MODULE L" start_type=\"\"/>", MODULE_STATUS_SUCCESS,
         startTypeEmpty},
        {"lists keep document order across other nodes",
         MINIMAL_MODULE L"><Subscription name=\"1\"/><RegexSubscription name=\"r1\"/><Other/>text"
                        L"<Subscription name=\"2\"/><!-- c --><RegexSubscription name=\"r2\"/></Module>",
         MODULE_STATUS_SUCCESS,
         minimal({{L"1", true, false}, {L"2", true, false}}, {{L"r1", true, false}, {L"r2", true, false}})},
        {"declaration, doctype, comments and unknown attributes are ignored",
         L"<?xml version=\"1.0\"?><!DOCTYPE Module><!-- c -->" MINIMAL_MODULE L" colour=\"red\"/>",
         MODULE_STATUS_SUCCESS, minimal()},
        {"references are translated",
         MINIMAL_MODULE L"><Subscription name=\"a&amp;b&#x4E2D;&quot;\"/></Module>", MODULE_STATUS_SUCCESS,
         minimal({{L"a&b\u4e2d\"", true, false}})},
        {"a character whose low byte is a quote stays in its value",
         MINIMAL_MODULE L"><Subscription name=\"\u0122x\u0127\"/></Module>", MODULE_STATUS_SUCCESS,
         minimal({{L"\u0122x\u0127", true, false}})},
        {"two top-level modules: the first is read",
         MINIMAL_MODULE L"/><Module name=\"N\" binary_file=\"n.dll\" binary_path=\"/n\"/>",
         MODULE_STATUS_SUCCESS, minimal()},
        {"missing name", L"<Module binary_file=\"m.dll\" binary_path=\"/p\"/>", MODULE_STATUS_NOT_FOUND, {}},
        {"missing binary_file", L"<Module name=\"M\" binary_path=\"/p\"/>", MODULE_STATUS_NOT_FOUND, {}},
        {"missing binary_path", L"<Module name=\"M\" binary_file=\"m.dll\"/>", MODULE_STATUS_NOT_FOUND, {}},
        {"subscription without name",
         MINIMAL_MODULE L"><Subscription name=\"S\"/><Subscription trigger_load=\"1\"/></Module>",
         MODULE_STATUS_NOT_FOUND,
         {}},
        {"regex subscription without name",
         MINIMAL_MODULE L"><RegexSubscription/></Module>",
         MODULE_STATUS_NOT_FOUND,
         {}},
        {"lower-case root",
         L"<module name=\"M\" binary_file=\"m.dll\" binary_path=\"/p\"/>",
         MODULE_STATUS_NOT_FOUND,
         {}},
        {"Module only below another root",
         L"<Root>" MINIMAL_MODULE L"/></Root>",
         MODULE_STATUS_NOT_FOUND,
         {}},
        {"empty text", L"", MODULE_STATUS_NOT_FOUND, {}},
        {"not XML", L"name=M binary_file=m.dll", MODULE_STATUS_DATA_ERROR, {}},
        {"unclosed element", MINIMAL_MODULE L"><Subscription name=\"S\"/>", MODULE_STATUS_DATA_ERROR, {}},
        {"UTF-8 byte-order mark", L"\uFEFF" MINIMAL_MODULE L"/>", MODULE_STATUS_DATA_ERROR, {}},
        // A file that starts with FF FE (or FE FF) reads as two stray bytes.
        {"UTF-16LE byte-order mark", L"\xDD7F\xDD7E" MINIMAL_MODULE L"/>", MODULE_STATUS_DATA_ERROR, {}},
        {"UTF-16BE byte-order mark", L"\xDD7E\xDD7F" MINIMAL_MODULE L"/>", MODULE_STATUS_DATA_ERROR, {}},
        // No XML text holds a NUL, and no written definition could carry one back.
        {"a NUL by reference in a value",
         MINIMAL_MODULE L"><Subscription name=\"a&#0;b\"/></Module>",
         MODULE_STATUS_DATA_ERROR,
         {}},
        {"a NUL by reference in text", MINIMAL_MODULE L">&#x00;</Module>", MODULE_STATUS_DATA_ERROR, {}},
    };
    ModuleDefinitionXMLParser parser;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture logs;
        ModuleDefinition target = previous();
        EXPECT_EQ(parser.parse(c.text, target), c.status);
        // On failure the target must equal previous() again, so nothing read before the failure
        // may remain, even a valid first subscription before a nameless second one.
        EXPECT_EQ(target, c.status == MODULE_STATUS_SUCCESS ? c.expected : previous());
        // The invalid-XML line is logged for DATA_ERROR only, never for NOT_FOUND.
        EXPECT_EQ(logs.contains(kInvalidXmlLine), c.status == MODULE_STATUS_DATA_ERROR);
    }
}

std::wstring repeated(const wchar_t* text, int times) {
    std::wstring out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// "Module" is level 1. Markup the parser never reads as elements (comments,
// CDATA, attribute values, the document type) neither deepens nor lowers
// the count.
TEST(ModuleDefinitionXMLParserTest, ElementsNestedPastTheLimitAreRefusedBeforeParsing) {
    // open is level 1, so 63 further <a> reach 64 and are accepted while 64 further reach 65 and
    // are refused; an empty <a/> counts as a level of its own.
    const std::wstring open = MINIMAL_MODULE L">";
    // 100 open levels, far past the limit, placed after markup that must neither cancel nor hide
    // them.
    const std::wstring deep = repeated(L"<a>", 100);
    // 300000 unclosed levels get the nesting refusal rather than an unclosed-element one, so depth
    // is counted before parsing; closing tags inside a comment, CDATA or an attribute value, or a
    // quotation mark outside any value, must not cancel or hide the 100 levels after them.
    const struct {
        const char* name;
        std::wstring text;
        bool refused;
    } cases[] = {
        {"64 levels", open + repeated(L"<a>", 63) + repeated(L"</a>", 63) + L"</Module>", false},
        {"65 levels", open + repeated(L"<a>", 64) + repeated(L"</a>", 64) + L"</Module>", true},
        {"an empty element as level 64",
         open + repeated(L"<a>", 62) + L"<a/>" + repeated(L"</a>", 62) + L"</Module>", false},
        {"an empty element as level 65",
         open + repeated(L"<a>", 63) + L"<a/>" + repeated(L"</a>", 63) + L"</Module>", true},
        {"siblings do not add up", open + repeated(L"<a><b/></a>", 1000) + L"</Module>", false},
        {"300000 levels", open + repeated(L"<a>", 300000), true},
        {"elements inside a comment", open + L"<!--" + deep + L"-->" + L"</Module>", false},
        {"elements inside the document type", L"<!DOCTYPE M [" + deep + L"]>" + MINIMAL_MODULE L"/>", false},
        {"closing tags inside a comment", open + L"<!--" + repeated(L"</a>", 100) + L"-->" + deep, true},
        {"closing tags inside CDATA", open + L"<![CDATA[" + repeated(L"</a>", 100) + L"]]>" + deep, true},
        {"closing tags inside an attribute value",
         MINIMAL_MODULE L" x='" + repeated(L"</a>", 100) + L"'>" + deep, true},
        {"a quotation mark in an attribute name",
         L"<Module \"q='1' name=\"M\" binary_file=\"m.dll\" binary_path=\"/p\">" + deep, true},
        {"a quotation mark in an element name", open + L"<a\"b>" + deep, true},
    };
    ModuleDefinitionXMLParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture logs;
        ModuleDefinition target = previous();
        // A refused text leaves the target as previous(); an accepted one reads as minimal()
        // because the extra elements are neither subscriptions nor attributes.
        EXPECT_EQ(parser.parse(c.text, target), c.refused ? MODULE_STATUS_DATA_ERROR : MODULE_STATUS_SUCCESS);
        EXPECT_EQ(target, c.refused ? previous() : minimal());
        // The refusal has its own line, giving the limit and again the target's old name.
        EXPECT_EQ(logs.contains(
                      L"Invalid ModuleDefinition XML. Elements nested deeper than 64 levels. Module Name: "
                      L"Previous"),
                  c.refused);
    }
}

} // namespace
} // namespace Brevant
