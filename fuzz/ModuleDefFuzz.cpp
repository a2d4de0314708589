// The module definition files as the registration service reads them: any
// bytes, as UTF-8 (a stray byte kept as U+DC80+byte). A definition it reads
// must write out as a text that reads back to the same definition, as the
// service writes the definitions it keeps; a refused text leaves the target
// as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Definitions.h"
#include "fuzz/FuzzSupport.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "win32/Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = Platform::fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    Brevant::ModuleDefinitionXMLParser parser;
    const Brevant::ModuleDefinition before(L"Before", L"b.ini", L"/b", L"B.dll", L"/opt/b", L"BGroup",
                                           {{L"B.Message", true, true}}, {}, Brevant::kStartTypeOnDemand,
                                           true);
    Brevant::ModuleDefinition definition = before;
    if (parser.parse(text, definition) != MODULE_STATUS_SUCCESS) {
        FUZZ_CHECK(Fuzz::sameDefinition(definition, before));
        return 0;
    }
    std::wstring written;
    FUZZ_CHECK(parser.stringify(definition, written) == MODULE_STATUS_SUCCESS);
    Brevant::ModuleDefinition reread;
    FUZZ_CHECK(parser.parse(written, reread) == MODULE_STATUS_SUCCESS);
    FUZZ_CHECK(Fuzz::sameDefinition(reread, definition));
    return 0;
}
