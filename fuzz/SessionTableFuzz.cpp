// The session table's entries as the runtime reads them where logind is
// absent: any text (the files are the administrator's, but whatever opens
// sessions writes them, and a torn or mistaken one must be refused, not
// taken half). An entry it takes hands out only names fit to hand out and
// keeps its id; its station is the console's or its display's name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "processes/SessionSources.h"
#include "win32/Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace Sessions = Platform::Sessions;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Sessions::SessionRecord record;
    if (!Sessions::parseTableEntry(text, "c7", 0x40000007u, record)) {
        return 0;
    }
    FUZZ_CHECK(record.id == 0x40000007u);
    FUZZ_CHECK(text.back() == '\n');
    for (const std::string& name : {Platform::toUtf8(record.user), record.display, record.busAddress,
                                    record.xauthority, record.waylandDisplay}) {
        FUZZ_CHECK(Sessions::acceptableName(name));
    }
    FUZZ_CHECK(record.station == (record.console ? L"Console" : Platform::fromUtf8(record.display)));
    FUZZ_CHECK(record.leader == 0 && record.created == 0 && record.objectPath.empty());
    return 0;
}
