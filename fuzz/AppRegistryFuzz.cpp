// The registration tool's list file ("appregistry.dat", UTF-16LE JSON) as
// the tool reads it: its own JSON document, not the bus's parser, read from
// an open file. A document it reads must write out as a file it reads again
// with the same codes, as the next installer's run will. (Numbers may move
// in their last digit on the way, as the reader converts them quickly; the
// tool writes back codes only.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "tools/CollectiveRegistrar.h"

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File fileOf(const void* data, size_t size) {
    // fmemopen wants a buffer of at least one byte.
    static const char nothing = 0;
    return File(::fmemopen(const_cast<void*>(size == 0 ? static_cast<const void*>(&nothing) : data),
                           size == 0 ? 0 : size, "rb"),
                &std::fclose);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const File file = fileOf(data, size);
    FUZZ_CHECK(file != nullptr);
    Brevant::JSONParser parser;
    if (!parser.parseFile(file.get())) {
        return 0;
    }
    std::vector<std::wstring> codes;
    const bool listed = parser.getArray(L"registry", codes, L"appcode");
    const std::string written = parser.toUtf16Le();
    const File again = fileOf(written.data(), written.size());
    FUZZ_CHECK(again != nullptr);
    Brevant::JSONParser reread;
    FUZZ_CHECK(reread.parseFile(again.get()));
    std::vector<std::wstring> rereadCodes;
    FUZZ_CHECK(reread.getArray(L"registry", rereadCodes, L"appcode") == listed);
    FUZZ_CHECK(rereadCodes == codes);
    return 0;
}
