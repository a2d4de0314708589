/*
 * Table-driven tests of RegistrationMessageParser. parseRegistration must fill a ModuleDefinition
 * and two mode flags from a JSON body, or leave all three untouched when it refuses the body.
 * parseModuleRequest must do the same for a name and the flags. writeModuleStatus must emit
 * compact JSON in a fixed member order. Each case starts its outputs at values that differ from
 * every expected result, so both a write on failure and a missing write on success show up. The
 * status test feeds its output back through parseRegistration, which ties the writer's format to
 * the reader's.
 */
#include "registration/RegistrationMessageParser.h"

#include <string>

#include <gtest/gtest.h>

#include "registration/tests/DefinitionTesting.h"

namespace Vek {
namespace {

using Brevant::kStartTypeDelayed;
using Brevant::ModuleDefinition;

// What the outputs hold before each call: a refused body leaves them so.
ModuleDefinition previousMessageDefinition() {
    // Every field holds a value that no accepted case produces: non-empty strings, on-demand start
    // and the factory flag set. Any field that a refused body partly wrote would therefore make
    // the equality check fail.
    return ModuleDefinition(L"Previous", L"p.ini", L"/etc/p", L"Previous.dll", L"/opt/p", L"PreviousGroup",
                            {{L"Tessaril.Previous", true, true}}, {}, Brevant::kStartTypeOnDemand, true);
}

// The definition that a body with only the three required members yields: empty config file,
// config path and log group, delayed start and the factory flag off. The subscription lists come
// from the case.
ModuleDefinition
minimalMessageDefinition(std::vector<Brevant::SubscriptionDefinition> subscriptions = {},
                         std::vector<Brevant::SubscriptionDefinition> regexSubscriptions = {}) {
    return ModuleDefinition(L"M", L"", L"", L"m.dll", L"/p", L"", std::move(subscriptions),
                            std::move(regexSubscriptions), kStartTypeDelayed, false);
}

// The three required members without braces, so that cases can append optional members after it or
// wrap it in an array.
#define MINIMAL_BODY L"\"name\":\"M\",\"binaryFile\":\"m.dll\",\"binaryPath\":\"/p\""

TEST(RegistrationMessageParserTest, ParseRegistrationCases) {
    // The body lists Ping, the regex, then Pong, but the parser splits the subscriptions by
    // isRegex into the name list and the regular-expression list, keeping order within each. Each
    // triple reads name, isTriggerLoaded, isSessionFiltered, so Ping with isTriggerLoaded true
    // becomes {Ping, true, false}.
    ModuleDefinition full(L"Probe", L"probe.ini", L"$(App.Folder)\\conf", L"ProbeModule.dll",
                          L"$(App.Folder)", L"ProbeGroup",
                          {{L"Tessaril.Ping", true, false}, {L"Tessaril.Pong", false, false}},
                          {{L"Gorsey\\..*", false, true}}, L"ondemand", true);
    const struct {
        const char* name;
        const wchar_t* body;
        bool ok;
        ModuleDefinition expected;
        bool isUserMode;
        bool isProtectedMode;
    } cases[] = {
        {"every member",
         L"{\"name\":\"Probe\",\"binaryFile\":\"ProbeModule.dll\",\"binaryPath\":\"$(App.Folder)\","
         L"\"configFile\":\"probe.ini\",\"configPath\":\"$(App.Folder)\\\\conf\",\"startType\":\"ondemand\","
         L"\"logGroupName\":\"ProbeGroup\",\"isFactoryEnabled\":true,\"isUserMode\":true,\"isProtectedMode\":"
         L"false,"
         L"\"subscriptions\":[{\"name\":\"Tessaril.Ping\",\"isTriggerLoaded\":true},"
         L"{\"name\":\"Gorsey\\\\..*\",\"isRegex\":true,\"isSessionFiltered\":true},"
         L"{\"name\":\"Tessaril.Pong\",\"isRegex\":false}]}",
         true, full, true, false},
        {"absent members take their defaults; a subscription does not trigger",
         L"{" MINIMAL_BODY L",\"isProtectedMode\":true,\"subscriptions\":[{\"name\":\"S\"}]}", true,
         minimalMessageDefinition({{L"S", false, false}}), false, true},
        {"members of another type count as absent",
         L"{" MINIMAL_BODY L",\"startType\":5,\"configFile\":null,\"isFactoryEnabled\":\"true\","
         L"\"isUserMode\":1,"
         L"\"subscriptions\":{\"name\":\"S\"}}",
         true, minimalMessageDefinition(), false, false},
        {"subscriptions that are not all objects count as absent",
         L"{" MINIMAL_BODY L",\"subscriptions\":[{\"name\":\"S\"},\"T\"]}", true, minimalMessageDefinition(),
         false, false},
        {"subscription flags of another type count as absent",
         L"{" MINIMAL_BODY L",\"subscriptions\":[{\"name\":\"S\",\"isTriggerLoaded\":\"true\",\"isRegex\":1}]"
         L"}",
         true, minimalMessageDefinition({{L"S", false, false}}), false, false},
        {"missing name", L"{\"binaryFile\":\"m.dll\",\"binaryPath\":\"/p\"}", false, {}, false, false},
        {"missing binaryFile", L"{\"name\":\"M\",\"binaryPath\":\"/p\"}", false, {}, false, false},
        {"missing binaryPath", L"{\"name\":\"M\",\"binaryFile\":\"m.dll\"}", false, {}, false, false},
        {"name of another type",
         L"{\"name\":7,\"binaryFile\":\"m.dll\",\"binaryPath\":\"/p\"}",
         false,
         {},
         false,
         false},
        {"subscription without name",
         L"{" MINIMAL_BODY L",\"subscriptions\":[{\"name\":\"S\"},{\"isRegex\":true}]}",
         false,
         {},
         false,
         false},
        {"not JSON", L"name=M", false, {}, false, false},
        {"an array", L"[{" MINIMAL_BODY L"}]", false, {}, false, false},
    };
    RegistrationMessageParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh outputs each round, because a case that succeeds overwrites them and the next
        // refused case must be compared against the untouched values.
        ModuleDefinition definition = previousMessageDefinition();
        // Both flags start true: a refused body must leave them true, and a case that expects
        // false proves the parser wrote them.
        bool isUserMode = true;
        bool isProtectedMode = true;

        EXPECT_EQ(parser.parseRegistration(c.body, isUserMode, isProtectedMode, definition), c.ok);

        EXPECT_EQ(definition, c.ok ? c.expected : previousMessageDefinition());
        EXPECT_EQ(isUserMode, c.ok ? c.isUserMode : true);
        EXPECT_EQ(isProtectedMode, c.ok ? c.isProtectedMode : true);
    }
}

TEST(RegistrationMessageParserTest, ParseModuleRequestCases) {
    const struct {
        const char* name;
        const wchar_t* body;
        bool ok;
        const wchar_t* expectedName;
        bool isUserMode;
        bool isProtectedMode;
    } cases[] = {
        {"both flags", L"{\"name\":\"Probe\",\"isUserMode\":true,\"isProtectedMode\":true}", true, L"Probe",
         true, true},
        {"flags absent", L"{\"name\":\"Probe\"}", true, L"Probe", false, false},
        {"flag of another type", L"{\"name\":\"Probe\",\"isUserMode\":\"true\"}", true, L"Probe", false,
         false},
        // The name rule is the registry client's: the parser hands it on.
        {"a name that is no module name", L"{\"name\":\"../x\"}", true, L"../x", false, false},
        {"missing name", L"{\"isUserMode\":true}", false, L"kept", true, true},
        {"name of another type", L"{\"name\":[\"Probe\"]}", false, L"kept", true, true},
        {"not JSON", L"", false, L"kept", true, true},
    };
    RegistrationMessageParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start as "kept" and true, and refused bodies must leave them so. An accepted
        // body with absent or mistyped flags sets both flags to false, as the "flags absent" case
        // expects.
        std::wstring name = L"kept";
        bool isUserMode = true;
        bool isProtectedMode = true;

        EXPECT_EQ(parser.parseModuleRequest(c.body, isUserMode, isProtectedMode, name), c.ok);

        EXPECT_EQ(name, c.expectedName);
        EXPECT_EQ(isUserMode, c.isUserMode);
        EXPECT_EQ(isProtectedMode, c.isProtectedMode);
    }
}

TEST(RegistrationMessageParserTest, ModuleStatusBodyIsCompactInMemberOrder) {
    const struct {
        const char* name;
        ModuleDefinition definition;
        bool isUserMode;
        bool isProtectedMode;
        // Members come out as name, binaryFile, binaryPath, configFile, configPath, startType,
        // isFactoryEnabled, isUserMode, isProtectedMode, logGroupName, then subscriptions. Each
        // subscription entry carries all three flags, and name subscriptions precede regular
        // expressions. When both lists are empty the subscriptions member is left out entirely.
        const wchar_t* expected;
    } cases[] = {
        {"name subscriptions before regular expressions",
         ModuleDefinition(L"Probe", L"probe.ini", L"$(App.Folder)\\conf", L"ProbeModule.dll",
                          L"$(App.Folder)", L"ProbeGroup",
                          {{L"Tessaril.Ping", true, false}, {L"Tessaril.Pong", false, true}},
                          {{L"Gorsey\\..*", true, true}}, L"ondemand", true),
         true, false,
         L"{\"name\":\"Probe\",\"binaryFile\":\"ProbeModule.dll\",\"binaryPath\":\"$(App.Folder)\","
         L"\"configFile\":\"probe.ini\",\"configPath\":\"$(App.Folder)\\\\conf\",\"startType\":\"ondemand\","
         L"\"isFactoryEnabled\":true,\"isUserMode\":true,\"isProtectedMode\":false,\"logGroupName\":"
         L"\"ProbeGroup\","
         L"\"subscriptions\":["
         L"{\"name\":\"Tessaril.Ping\",\"isSessionFiltered\":false,\"isTriggerLoaded\":true,\"isRegex\":"
         L"false},"
         L"{\"name\":\"Tessaril.Pong\",\"isSessionFiltered\":true,\"isTriggerLoaded\":false,\"isRegex\":"
         L"false},"
         L"{\"name\":\"Gorsey\\\\..*\",\"isSessionFiltered\":true,\"isTriggerLoaded\":true,\"isRegex\":true}]"
         L"}"},
        {"no subscriptions: no member", minimalMessageDefinition(), false, true,
         L"{\"name\":\"M\",\"binaryFile\":\"m.dll\",\"binaryPath\":\"/"
         L"p\",\"configFile\":\"\",\"configPath\":\"\","
         L"\"startType\":\"delayed\",\"isFactoryEnabled\":false,\"isUserMode\":false,\"isProtectedMode\":"
         L"true,"
         L"\"logGroupName\":\"\"}"},
    };
    RegistrationMessageParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-empty start value shows that the writer replaces the text rather than appending to
        // it.
        std::wstring text = L"replaced";
        EXPECT_TRUE(parser.writeModuleStatus(c.definition, c.isUserMode, c.isProtectedMode, text));
        EXPECT_EQ(text, c.expected);

        // The status body reads back as a registration of the same module.
        ModuleDefinition back;
        // Inverted start values, so the readback passes only if parseRegistration writes both
        // flags.
        bool isUserMode = !c.isUserMode;
        bool isProtectedMode = !c.isProtectedMode;
        ASSERT_TRUE(parser.parseRegistration(text, isUserMode, isProtectedMode, back));
        EXPECT_EQ(back, c.definition);
        EXPECT_EQ(isUserMode, c.isUserMode);
        EXPECT_EQ(isProtectedMode, c.isProtectedMode);
    }
}

} // namespace
} // namespace Vek
