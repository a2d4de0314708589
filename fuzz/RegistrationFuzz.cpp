// The registration requests' JSON bodies as the registration service reads
// them from the bus: any text. A registration it takes must come back whole
// from the status body written for it, which reads as a registration too;
// a refused body leaves every output as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Definitions.h"
#include "fuzz/FuzzSupport.h"
#include "registration/RegistrationMessageParser.h"
#include "win32/Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring body = Platform::fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    Vek::RegistrationMessageParser parser;

    std::wstring name = L"before";
    bool userMode = true;
    bool protectedMode = true;
    if (!parser.parseModuleRequest(body, userMode, protectedMode, name)) {
        FUZZ_CHECK(name == L"before" && userMode && protectedMode);
    }

    const Brevant::ModuleDefinition before(L"Before", L"b.ini", L"/b", L"B.dll", L"/opt/b", L"BGroup",
                                           {{L"B.Message", true, true}}, {}, Brevant::kStartTypeOnDemand,
                                           true);
    Brevant::ModuleDefinition definition = before;
    userMode = true;
    protectedMode = true;
    if (!parser.parseRegistration(body, userMode, protectedMode, definition)) {
        FUZZ_CHECK(Fuzz::sameDefinition(definition, before) && userMode && protectedMode);
        return 0;
    }
    std::wstring status;
    FUZZ_CHECK(parser.writeModuleStatus(definition, userMode, protectedMode, status));
    Brevant::ModuleDefinition reread;
    bool rereadUserMode = !userMode;
    bool rereadProtectedMode = !protectedMode;
    FUZZ_CHECK(parser.parseRegistration(status, rereadUserMode, rereadProtectedMode, reread));
    FUZZ_CHECK(Fuzz::sameDefinition(reread, definition));
    FUZZ_CHECK(rereadUserMode == userMode && rereadProtectedMode == protectedMode);
    return 0;
}
