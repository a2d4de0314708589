#include "foundation/WideRegex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/LogCapture.h"

namespace {

// Whether a file whose path holds `part` is mapped in this process.
bool isMapped(const std::string& part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The engine, and the Boost.Regex and ICU libraries it links, come with the first expression a process
// compiles (first in this file, so that it runs before this program's other expressions): a process that
// never compiles one maps none of them.
TEST(WideRegexEngineTest, BoostRegexAndIcuAreMappedOnlyOnceAnExpressionIsCompiled) {
    EXPECT_FALSE(isMapped("libboost_regex"));
    EXPECT_FALSE(isMapped("libicu"));

    const Brevant::WideRegex regex(L"Gorsey\\..*");
    EXPECT_TRUE(regex.matches(L"Gorsey.Status"));
    EXPECT_TRUE(isMapped("libboost_regex"));
}

TEST(WideRegexTest, MatchesWholeNamesOnly) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        bool expected;
    };
    const Case cases[] = {
        {L"Gorsey\\..*", L"Gorsey.Status", true},
        {L"Gorsey\\..*", L"Get", false},
        {L"Gorsey\\..*", L"x.Gorsey.Status", false}, // a search would find it; a whole-name match must not
        {L"Session\\.Active\\.[0-9]+", L"Session.Active.12", true},
        {L"Session\\.Active\\.[0-9]+", L"Session.Active.12a", false},
        {L"(Kor|Heth)\\.Ping", L"Heth.Ping", true},
        {L"caf\u00e9\\..*", L"caf\u00e9.\U0001F600", true}, // characters beyond the basic plane
        {L"", L"", true},
        {L"", L"a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern " << testing::PrintToString(std::wstring(c.pattern))
                                        << " name " << testing::PrintToString(std::wstring(c.name)));
        Brevant::WideRegex regex(c.pattern);
        EXPECT_EQ(c.expected, regex.matches(c.name));
        EXPECT_EQ(std::wstring(c.pattern), regex.pattern());
    }
}

TEST(WideRegexTest, BadPatternThrowsWithTheEnginesText) {
    for (const wchar_t* pattern : {L"(", L"[a-", L"a{2,1}", L"*"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(pattern)));
        try {
            Brevant::WideRegex regex(pattern);
            ADD_FAILURE() << "compiled";
        } catch (const Brevant::WideRegex::Error& e) {
            EXPECT_STRNE("", e.what());
        }
    }
}

// Names arrive from other processes; the longest one the pipe can carry must neither crash the matcher
// (a recursive engine overflows its stack here) nor be delivered by accident.
TEST(WideRegexTest, LongestWireNameNeverCrashes) {
    const std::wstring longName(32767, L'a');
    Brevant::WideRegex prefix(L"Gorsey\\..*");
    EXPECT_FALSE(prefix.matches(longName));
    EXPECT_TRUE(prefix.matches(L"Gorsey." + longName));

    Brevant::WideRegex anything(L"(a|aa)*b");
    Testing::LogCapture capture;
    EXPECT_FALSE(anything.matches(longName)); // gives up or answers no: either way no crash and no match
}

// An escaped literal matches that text only: each syntax character stands for itself, so a name that
// differs in one of them (what an unescaped "." or "+" would let through) does not match.
TEST(WideRegexTest, AnEscapedLiteralMatchesThatTextOnly) {
    const struct {
        const wchar_t* literal;
        const wchar_t* other;
    } cases[] = {
        {L"Korvane.Notify.Set.", L"Korvane_Notify_Set_"},
        {L"a^b", L"ab"},
        {L"a$b", L"ab"},
        {L"a\\b", L"ab"},
        {L"a*", L"aa"},
        {L"a+", L"aa"},
        {L"a?", L""},
        {L"(a)", L"a"},
        {L"[ab]", L"a"},
        {L"a{2}", L"aa"},
        {L"a|b", L"b"},
        {L"/x/", L"/y/"},
        {L"caf\u00e9 \U0001F600", L"cafe \U0001F600"},
        {L"", L"a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.literal)));
        const Brevant::WideRegex regex(Brevant::WideRegex::escape(c.literal));
        EXPECT_TRUE(regex.matches(c.literal));
        EXPECT_FALSE(regex.matches(c.other));
    }
    // Within a larger expression: the literal prefix of a subscription to every name under it.
    const Brevant::WideRegex prefix(L"^" + Brevant::WideRegex::escape(L"Korvane.Notify.Set.UWP") + L".*");
    EXPECT_TRUE(prefix.matches(L"Korvane.Notify.Set.UWP/P/S"));
    EXPECT_FALSE(prefix.matches(L"Korvane_Notify_Set_UWP/P/S"));
    EXPECT_EQ(Brevant::WideRegex::escape(L"A.b/c"), L"A\\.b/c");
}

TEST(WideRegexTest, CopiesShareOneCompiledExpression) {
    Brevant::WideRegex original(L"A\\.B");
    const Brevant::WideRegex copy = original;
    EXPECT_TRUE(copy.matches(L"A.B"));
    EXPECT_FALSE(copy.matches(L"AxB"));
}

} // namespace
