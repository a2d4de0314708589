// The module service's reading of a service definition: the protected host's
// own definition, with and without launch protection, and the documents it
// refuses.
#include "protectedhost/ServiceDefinition.h"

#include <gtest/gtest.h>

#include "protectedhost/QormServiceController.h"
#include "win32/Strings.h"

namespace {

using Dravinsa::parseServiceDefinition;
using Dravinsa::ServiceDefinition;

// Replaces only the first occurrence of from. A miss is recorded as a non-fatal failure and the
// text comes back unchanged, so a case whose edit did not apply still runs but is reported. For
// example, swapping "<RestartCount>5" for "<RestartCount>101" edits the first match only.
std::wstring replaced(std::wstring text, const std::wstring& from, const std::wstring& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::wstring::npos) << "the definition holds no " << Platform::toUtf8(from);
    return at == std::wstring::npos ? text : text.replace(at, from.size(), to);
}

TEST(ServiceDefinitionTest, TheProtectedHostsDefinitionGivesItsRecord) {
    // Parses the protected host's own definition twice, without and then with launch protection.
    // SCOPED_TRACE tags any failure with the flag it came from.
    for (const bool protectedLaunch : {false, true}) {
        SCOPED_TRACE(protectedLaunch);
        ServiceDefinition definition;
        std::wstring problem;
        // A failed parse ends the test here, since the field checks below would be meaningless;
        // the parser's problem text is printed with the failure.
        ASSERT_EQ(parseServiceDefinition(L"WyndmoorService",
                                         vek::qorm_service_controller::service_definition(protectedLaunch),
                                         definition, problem),
                  0u)
            << Platform::toUtf8(problem);
        EXPECT_EQ(definition.name, L"WyndmoorService");
        EXPECT_EQ(definition.serviceType, SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(definition.startType, SERVICE_AUTO_START);
        EXPECT_EQ(definition.imagePath, L"\"C:\\Program Files\\Common Files\\Ostrel\\Tessaril\\Wyndmoor\"");
        EXPECT_EQ(definition.account, L"LocalSystem");
        EXPECT_EQ(definition.resetPeriod, 300u);
        // The record expects six failure actions: five restarts, each after 5000 ms, then
        // SC_ACTION_NONE. Index 5 is therefore read only after the size is asserted.
        ASSERT_EQ(definition.failureActions.size(), 6u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(definition.failureActions[i].Type, SC_ACTION_RESTART);
            EXPECT_EQ(definition.failureActions[i].Delay, 5000u);
        }
        EXPECT_EQ(definition.failureActions[5].Type, SC_ACTION_NONE);
        EXPECT_EQ(definition.startupTimeout, 30u);
        EXPECT_EQ(definition.shutdownTimeout, 30u);
        // The launch protection level follows the flag passed to service_definition, not anything
        // in the service name.
        EXPECT_EQ(definition.launchProtected, protectedLaunch ? SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT
                                                              : SERVICE_LAUNCH_PROTECTED_NONE);
    }
}

TEST(ServiceDefinitionTest, DefinitionsItCannotTakeAreRefused) {
    const std::wstring good = vek::qorm_service_controller::service_definition(false);
    // Builds a document of 21 open elements, <Service> followed by 20 <a>, none of them closed. It
    // is expected to be refused as ERROR_INVALID_DATA.
    std::wstring deep = L"<Service>";
    for (int i = 0; i < 20; ++i) {
        deep += L"<a>";
    }
    // Each case pairs the service name asked for with a document and the code the parser must
    // return. Documents that are not the expected XML shape give ERROR_INVALID_DATA, and
    // well-formed ones with wrong contents give ERROR_INVALID_PARAMETER. The lower-case name
    // succeeds, so the name comparison ignores case.
    const struct {
        const char* name;
        std::wstring serviceName;
        std::wstring document;
        DWORD expected;
    } cases[] = {
        {"another service's name", L"OtherService", good, ERROR_INVALID_PARAMETER},
        {"the name in other case", L"wyndmoorservice", good, ERROR_SUCCESS},
        {"no XML", L"WyndmoorService", L"Service: WyndmoorService", ERROR_INVALID_DATA},
        {"not closed", L"WyndmoorService", good.substr(0, good.size() - 12), ERROR_INVALID_DATA},
        {"another root", L"WyndmoorService",
         replaced(replaced(good, L"<Service>", L"<Svc>"), L"</Service>", L"</Svc>"), ERROR_INVALID_DATA},
        {"nested too deep", L"WyndmoorService", deep, ERROR_INVALID_DATA},
        {"a missing element", L"WyndmoorService",
         replaced(good, L"<GroupAccount>LocalSystem</GroupAccount>", L""), ERROR_INVALID_PARAMETER},
        {"an unknown element", L"WyndmoorService",
         replaced(good, L"<PowerProfile>", L"<Extra/><PowerProfile>"), ERROR_INVALID_PARAMETER},
        {"a repeated element", L"WyndmoorService",
         replaced(good, L"<PowerProfile>", L"<Name>WyndmoorService</Name><PowerProfile>"),
         ERROR_INVALID_PARAMETER},
        {"an unknown launch protection", L"WyndmoorService",
         replaced(good, L"</Service>",
                  L"<LaunchProtected>SERVICE_LAUNCH_PROTECTED_FULL</LaunchProtected></Service>"),
         ERROR_INVALID_PARAMETER},
        {"arguments", L"WyndmoorService", replaced(good, L"<NumServiceArgs>0", L"<NumServiceArgs>1"),
         ERROR_INVALID_PARAMETER},
        {"a program by relative path", L"WyndmoorService",
         replaced(good, L"\"C:\\\\Program Files\\\\Common Files\\\\Ostrel\\Tessaril\\\\Wyndmoor.exe\"",
                  L"\"Wyndmoor.exe\""),
         ERROR_INVALID_PARAMETER},
        {"a program without quotes", L"WyndmoorService",
         replaced(good, L"\"C:\\\\Program Files\\\\Common Files\\\\Ostrel\\Tessaril\\\\Wyndmoor.exe\"",
                  L"C:\\\\Tessaril\\\\Wyndmoor.exe"),
         ERROR_INVALID_PARAMETER},
        {"another account", L"WyndmoorService", replaced(good, L">LocalSystem<", L">NetworkService<"),
         ERROR_INVALID_PARAMETER},
        {"too many restarts", L"WyndmoorService", replaced(good, L"<RestartCount>5", L"<RestartCount>101"),
         ERROR_INVALID_PARAMETER},
        {"a restart delay that is no number", L"WyndmoorService",
         replaced(good, L"<RestartDelay>5", L"<RestartDelay>5s"), ERROR_INVALID_PARAMETER},
        {"another start profile", L"WyndmoorService",
         replaced(good, L">SERVICE_START_EARLY<", L">SERVICE_START_LATE<"), ERROR_INVALID_PARAMETER},
    };
    // Each case gets a fresh definition and problem string, so nothing left by an earlier case can
    // hide a result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDefinition definition;
        std::wstring problem;
        EXPECT_EQ(parseServiceDefinition(c.serviceName, c.document, definition, problem), c.expected)
            << Platform::toUtf8(problem);
        // Holds the parser to its rule: the problem text is empty on success and filled in
        // whenever a definition is refused.
        EXPECT_EQ(problem.empty(), c.expected == ERROR_SUCCESS);
    }
}

} // namespace
