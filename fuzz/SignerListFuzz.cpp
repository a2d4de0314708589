// The trusted signer list's text as code trust reads it once the list's
// signature has held: any bytes (the maker signs the file, but a list is
// read by every process that checks code, and a slip in one must be
// refused, not fall over). A list it takes has one version of at most nine
// digits, refuses only serials in their one spelling, and reads the same
// again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/SignerListText.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Halvard::SignerListContent list;
    if (!Halvard::parseSignerList(text, list)) {
        return 0;
    }
    FUZZ_CHECK(list.version >= 0 && list.version <= 999999999);
    FUZZ_CHECK(list.set.allowedNames.has_value());
    for (const std::wstring& serial : list.set.refusedSerials) {
        FUZZ_CHECK(Halvard::isSerialText(serial));
    }
    for (const auto& thumbprint : list.set.rootThumbprints) {
        FUZZ_CHECK(thumbprint.size() <= size / 2);
    }
    Halvard::SignerListContent again;
    FUZZ_CHECK(Halvard::parseSignerList(text, again));
    FUZZ_CHECK(again.version == list.version && again.sections == list.sections);
    return 0;
}
