// The process's command line: a real program's arguments, joined and quoted
// so that the Windows splitting rules give them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
