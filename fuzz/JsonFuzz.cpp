// The JSON parser on any text: message bodies and registration requests come
// from other processes. A text that parses must write out as JSON that parses
// again to the same text, and a copy must write the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "ipc/JSONFormatter.h"
#include "win32/Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Invalid UTF-8 bytes become lone surrogates, so every wide text is reachable.
    const std::wstring text = Platform::fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    Brevant::JSONFormatter formatter;
    if (!formatter.parse(text)) {
        return 0;
    }
    const std::wstring written = formatter.toString();
    FUZZ_CHECK(!written.empty());
    Brevant::JSONFormatter reread;
    FUZZ_CHECK(reread.parse(written));
    FUZZ_CHECK(reread.toString() == written);
    const Brevant::JSONFormatter copy(formatter);
    FUZZ_CHECK(copy.toString() == written);
    return 0;
}
