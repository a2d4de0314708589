// The registrar on any script: servers carry theirs as resources, which
// anyone may have written. Scripts are run to unregister in a store of the
// process's own that holds no keys, so a run reads the whole script and then
// finds nothing to remove: the parser is what is fuzzed, and a script it
// takes may fail only as the registry answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "win32/Registrar.h"
#include "win32/Strings.h"

namespace {

const _ATL_REGMAP_ENTRY kReplacements[] = {
    {L"MODULE", L"/opt/a dir/it's } { here.dll"},
    {L"CLSID", L"{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}"},
    {nullptr, nullptr},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TESSARIL_ROOT", Fuzz::scratchFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Invalid UTF-8 bytes become lone surrogates, so every wide text is reachable.
    const std::wstring script =
        Platform::fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const HRESULT result = PlatformRegistrarRun(script.c_str(), kReplacements, FALSE, FALSE);
    // A registry failure comes as HRESULT_FROM_WIN32 of its code.
    const bool fromRegistry = (static_cast<DWORD>(result) & 0xFFFF0000u) == 0x80070000u;
    FUZZ_CHECK(result == S_OK || result == DISP_E_EXCEPTION || result == E_OUTOFMEMORY || fromRegistry);
    return 0;
}
