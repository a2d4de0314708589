// The process's command line: a real program's arguments, joined and quoted
// so that the Windows splitting rules give them back; and those rules on
// written lines, the program's word first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/CommandLineWords.h"
#include "testing/TestSupport.h"

TEST(CommandLineTest, ArgumentsAreJoinedAndQuotedWhereNeeded) {
    const std::string program = Testing::binFolder() + "/tessaril-command-line-helper";
    // The program's own word is quoted too when it needs it: a clone's folder
    // may hold a space.
    const std::string programWord =
        program.find_first_of(" \t") == std::string::npos ? program : "\"" + program + "\"";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected; // after the program's path
    };
    const Case cases[] = {
        {"no arguments", {}, ""},
        {"plain words", {"unregister", "/x"}, " unregister /x"},
        {"blank and tab", {"a b", "c\td"}, " \"a b\" \"c\td\""},
        {"empty argument", {""}, " \"\""},
        {"quote inside", {"say \"hi\""}, " \"say \\\"hi\\\"\""},
        {"backslashes before a quote and at the end", {"a\\\"b", "c d\\"}, " \"a\\\\\\\"b\" \"c d\\\\\""},
        {"backslashes elsewhere stay single", {"C:\\dir name\\x"}, " \"C:\\dir name\\x\""},
        {"non-ASCII text passes through", {"\xC3\xA9t\xC3\xA9"}, " \xC3\xA9t\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::ProgramRun run = Testing::runProgram(program, c.arguments);
        EXPECT_EQ(0, run.exitCode);
        EXPECT_EQ(programWord + c.expected, run.out);
    }
}

TEST(CommandLineTest, AWrittenProgramWordSplitsBackAsItWas) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string arguments; // as /proc/PID/cmdline gives them
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {"a folder with a blank, a backslash at the end", "C:\\dir name\\\0x"s, {L"C:\\dir name\\", L"x"}},
        {"a quote without a blank", "a\"b\0x y"s, {L"a\"b", L"x y"}},
        {"a quote first", "\"x\0y"s, {L"x", L"y"}},
        {"quotes and a blank: the quotes are left out, the arguments stay",
         "my \"prog\"\0next\"arg\0"s,
         {L"my prog", L"next\"arg"}},
        {"empty", "\0a"s, {L"", L"a"}},
        {"a tab", "a\tb\0c"s, {L"a\tb", L"c"}},
        {"a line feed needs no quotes", "a\nb\0c"s, {L"a\nb", L"c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Platform::splitCommandLine(Platform::commandLineOf(c.arguments)), c.expected);
    }
}
