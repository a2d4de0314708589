// The registry store's files as the Win32 entries read them: the input
// becomes the ".values" file of one key and the ".key" record of its subkey
// (each file is refused by the other's reader, so one input serves both).
// Whatever a key's values file holds, the sizes the key reports must hold
// every value it enumerates, and every value it enumerates must be found by
// its name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace {

HKEY g_key = nullptr;
std::filesystem::path g_valuesFile;
std::filesystem::path g_subkeyRecord;

void readValues() {
    DWORD subkeys = 0, values = 0, maxNameLength = 0, maxValueLength = 0;
    const LSTATUS info = RegQueryInfoKeyW(g_key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                          &values, &maxNameLength, &maxValueLength, nullptr, nullptr);
    if (info != ERROR_SUCCESS) {
        return;
    }
    std::vector<wchar_t> name(maxNameLength + 1);
    std::vector<BYTE> value(maxValueLength + 1);
    for (DWORD i = 0; i < values; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD valueSize = static_cast<DWORD>(value.size());
        DWORD type = 0;
        const LSTATUS enumerated =
            RegEnumValueW(g_key, i, name.data(), &nameSize, nullptr, &type, value.data(), &valueSize);
        if (enumerated == ERROR_BADDB) {
            return; // the file went bad between the calls: not with one writer
        }
        FUZZ_CHECK(enumerated == ERROR_SUCCESS);
        if (std::wcslen(name.data()) != nameSize) {
            continue; // a name with a NUL in it cannot be asked for
        }
        valueSize = static_cast<DWORD>(value.size());
        FUZZ_CHECK(RegQueryValueExW(g_key, name.data(), nullptr, &type, value.data(), &valueSize) ==
                   ERROR_SUCCESS);
    }
}

void readSubkeys() {
    HKEY subkey = nullptr;
    if (RegOpenKeyExW(g_key, L"Sub", 0, KEY_READ, &subkey) == ERROR_SUCCESS) {
        RegCloseKey(subkey);
    }
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = 256;
        if (RegEnumKeyExW(g_key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A store of this process's own; the hive folder is made by the first create.
    const std::filesystem::path root = Fuzz::scratchFolder();
    ::setenv("TESSARIL_ROOT", root.c_str(), 1);
    HKEY subkey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &g_key,
                        nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExW(g_key, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &subkey, nullptr) !=
            ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot create the fuzzed key under %s\n", root.c_str());
        std::abort();
    }
    RegCloseKey(subkey);
    const std::filesystem::path folder = root / "var/lib/tessaril/registry/HKLM/fuzz";
    g_valuesFile = folder / ".values";
    g_subkeyRecord = folder / "sub/.key";
    if (!std::filesystem::exists(g_subkeyRecord)) {
        std::fprintf(stderr, "no key record at %s\n", g_subkeyRecord.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::rewrite(g_valuesFile, data, size);
    Fuzz::rewrite(g_subkeyRecord, data, size);
    readValues();
    readSubkeys();
    return 0;
}
