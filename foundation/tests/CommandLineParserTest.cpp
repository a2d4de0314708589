/*
 * Table-driven tests of the command line parser: each case prepends a program path, builds a fresh
 * parser from a three-entry option table, calls parse and then checks hasOption and getOptionValue
 * for each listed option. The parse cases show that the program path is skipped, that a "/" or "-"
 * prefix is accepted, that names match case-sensitively and that the value is split at the first
 * "=". They also show that an unknown option makes parse fail while keeping options read before
 * it, and that the first occurrence of an option wins. Other tests cover broken argument vectors,
 * the usage text and whether parsed results outlive the argument strings.
 */
#include "foundation/CommandLineParser.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Brevant::CommandLineOption;
using Brevant::CommandLineParser;

// Shared option table; its order is the order the usage test expects, and "?" shows that a name
// need not be a word.
const std::vector<CommandLineOption> kTable = {
    {L"install", L"Installs the Tessaril service."},
    {L"register", L"Registers a module."},
    {L"?", L"Displays help."},
};

// An engaged value, even an empty one, means the option must be present with exactly that value;
// an empty value is what a bare "/install" yields.
struct Expected {
    const wchar_t* option;
    std::optional<std::wstring> value; // nullopt: the option must be absent
};

// parses is the expected return of parse; expected lists only the options checked afterwards, so
// options it leaves out are not checked.
struct ParseCase {
    const char* name;
    std::vector<const wchar_t*> arguments; // after the program path
    bool parses;
    std::vector<Expected> expected;
};

// Values split at the first "=", so "/register=a=b" gives "a=b". After "/bogus", parse returns
// false and the later "/register=x" is not recorded, so reading stops at the first unknown option.
TEST(CommandLineParserTest, ParsesArgumentsFromTheFirstAfterTheProgram) {
    const ParseCase cases[] = {
        {"slash option", {L"/install"}, true, {{L"install", L""}, {L"register", std::nullopt}}},
        {"hyphen option", {L"-install"}, true, {{L"install", L""}}},
        {"names compare with case", {L"/Install"}, false, {{L"install", std::nullopt}}},
        {"value", {L"/register=MyModule"}, true, {{L"register", L"MyModule"}}},
        {"empty value", {L"/register="}, true, {{L"register", L""}}},
        {"value holding equals", {L"/register=a=b"}, true, {{L"register", L"a=b"}}},
        {"slash alone", {L"/"}, false, {}},
        {"hyphen alone", {L"-"}, false, {}},
        {"slash alone with a value", {L"/=x"}, false, {}},
        {"positional arguments are ignored",
         {L"/install", L"C:\\file.xml", L"", L"plain", L"/register=x"},
         true,
         {{L"install", L""}, {L"register", L"x"}}},
        {"unknown after known keeps the known",
         {L"/install", L"/bogus", L"/register=x"},
         false,
         {{L"install", L""}, {L"register", std::nullopt}}},
        {"first occurrence wins", {L"-register=first", L"/register=second"}, true, {{L"register", L"first"}}},
        {"question mark option", {L"/?"}, true, {{L"?", L""}}},
        {"no arguments", {}, true, {{L"install", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Case arguments start at argv[1]; the path begins with "/" and would be rejected as
        // unknown if it were read as an option.
        std::vector<const wchar_t*> argv{L"/usr/bin/TessarilService"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // A new parser per case keeps options from one case out of the next.
        CommandLineParser parser(kTable);

        // With one case argument, argc is 2: the path plus that argument.
        EXPECT_EQ(parser.parse(static_cast<int>(argv.size()), argv.data()), c.parses);
        for (const auto& e : c.expected) {
            SCOPED_TRACE(testing::Message() << "option " << e.option);
            EXPECT_EQ(parser.hasOption(e.option), e.value.has_value());
            // An absent option must read as an empty string, not fail.
            EXPECT_EQ(parser.getOptionValue(e.option), e.value.value_or(L""));
        }
    }
}

TEST(CommandLineParserTest, ProgramPathIsNeverAnOption) {
    // An absolute path starts with "/"; read as an option it would be unknown.
    const ParseCase cases[] = {
        {"absolute path", {L"/usr/bin/TessarilService"}, true, {}},
        {"path named like an option", {L"/install"}, true, {{L"install", std::nullopt}}},
        {"hyphen path", {L"-install"}, true, {{L"install", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLineParser parser(kTable);
        // With argc 1, the case's single argument is the program path, so even "/install" must
        // parse as true and set nothing.
        EXPECT_EQ(parser.parse(1, c.arguments.data()), c.parses);
        for (const auto& e : c.expected) {
            EXPECT_EQ(parser.hasOption(e.option), e.value.has_value());
        }
    }
}

TEST(CommandLineParserTest, BrokenArgumentVectorFailsWithoutCrashing) {
    // The null sits at index 2, after "/install" and before "/register=x".
    const wchar_t* withNull[] = {L"prog", L"/install", nullptr, L"/register=x"};
    struct Broken {
        const char* name;
        int argc;
        const wchar_t* const* argv;
        bool installParsed;
    };
    // A null vector with a nonzero count and a negative count both fail with nothing recorded; a
    // null element fails but keeps "/install", which was read before it.
    const Broken cases[] = {
        {"null vector", 2, nullptr, false},
        {"negative count", -1, withNull, false},
        {"null element", 4, withNull, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLineParser parser(kTable);
        EXPECT_FALSE(parser.parse(c.argc, c.argv));
        EXPECT_EQ(parser.hasOption(L"install"), c.installParsed);
        EXPECT_FALSE(parser.hasOption(L"register"));
    }
}

TEST(CommandLineParserTest, EmptyVectorParses) {
    CommandLineParser parser(kTable);
    // A zero count with a null vector succeeds, unlike the null vector with count 2 above.
    EXPECT_TRUE(parser.parse(0, nullptr));
}

// Each entry becomes "name - description\n" in table order; an empty table gives an empty string.
TEST(CommandLineParserTest, UsageHasOneLinePerEntryInTableOrder) {
    EXPECT_EQ(
        CommandLineParser(std::vector<CommandLineOption>{{L"install", L"Installs the Tessaril service."}})
            .getUsage(),
        L"install - Installs the Tessaril service.\n");
    EXPECT_EQ(CommandLineParser(kTable).getUsage(), L"install - Installs the Tessaril service.\n"
                                                    L"register - Registers a module.\n"
                                                    L"? - Displays help.\n");
    EXPECT_EQ(CommandLineParser(std::vector<CommandLineOption>{}).getUsage(), L"");
}

TEST(CommandLineParserTest, ParsedNameIsTheTablesOwnText) {
    // Programs hold the parsed name beyond the argument vector's life.
    std::vector<std::wstring> storage{L"prog", L"/register=x"};
    std::vector<const wchar_t*> argv{storage[0].c_str(), storage[1].c_str()};
    CommandLineParser parser(kTable);
    ASSERT_TRUE(parser.parse(2, argv.data()));
    // Freeing the strings that argv pointed to; the checks below require that both the name and
    // the value stay readable afterwards.
    storage.clear();
    EXPECT_TRUE(parser.hasOption(L"register"));
    EXPECT_EQ(parser.getOptionValue(L"register"), L"x");
}

} // namespace
