// Scrambled registry values as the settings' readers take them: the input is
// one stored value (its type in the first byte, then its data), written as
// the key's values file. Random bytes never carry a matching digest, so the
// data is sealed first as a writer seals it (length and MD5) unless the
// second byte is odd: every reader then gets past the checks to the
// unscrambling and the conversions of the text kinds, and the odd ones keep
// the checks themselves fuzzed. Every typed read of CRegKey goes through
// the scrambled read, with buffers too small and large enough.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/MD5.h"
#include "fuzz/FuzzSupport.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace {

std::filesystem::path g_valuesFile;

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The key's values file holding the one value "V" (docs/registry-store.md).
std::vector<uint8_t> valuesFile(uint32_t type, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> file = {'T', 'R', 'G', 'V'};
    put32(file, 1);
    put32(file, 1);
    put32(file, 2);
    put32(file, type);
    put32(file, static_cast<uint32_t>(value.size()));
    file.push_back('V');
    file.push_back(0);
    file.insert(file.end(), value.begin(), value.end());
    return file;
}

void seal(std::vector<uint8_t>& value) {
    constexpr size_t kHeader = sizeof(Halvard::ObfuscatedValueHeader);
    if (value.size() < kHeader) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(value.size() - kHeader);
    for (int i = 0; i < 4; ++i) {
        value[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    std::memset(value.data() + 16, 0, Halvard::kMD5DigestSize);
    uint8_t digest[Halvard::kMD5DigestSize];
    FUZZ_CHECK(Halvard::CalculateMD5(value.data(), value.size(), digest, sizeof digest) == 0);
    std::memcpy(value.data() + 16, digest, sizeof digest);
}

void readEveryWay(Halvard::CObfuscatedRegKey& key) {
    DWORD type = 0;
    ULONG size = 0;
    if (key.QueryValue(L"V", &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<uint8_t> exact(size + 1);
        ULONG got = size;
        FUZZ_CHECK(key.QueryValue(L"V", &type, exact.data(), &got) == ERROR_SUCCESS);
        FUZZ_CHECK(got == size);
        if (size > 0) {
            ULONG small = size - 1;
            FUZZ_CHECK(key.QueryValue(L"V", &type, exact.data(), &small) == ERROR_MORE_DATA);
            FUZZ_CHECK(small == size);
        }
    }
    std::wstring text;
    (void)key.QueryStringValue(L"V", text);
    for (ULONG chars : {0u, 1u, 3u, 64u}) {
        std::vector<wchar_t> buffer(chars + 1);
        ULONG count = chars;
        (void)key.QueryStringValue(L"V", buffer.data(), &count);
        count = chars;
        (void)key.QueryMultiStringValue(L"V", buffer.data(), &count);
    }
    DWORD dword = 0;
    (void)key.QueryDWORDValue(L"V", dword);
    ULONGLONG qword = 0;
    (void)key.QueryQWORDValue(L"V", qword);
    GUID guid{};
    (void)key.QueryGUIDValue(L"V", guid);
    uint8_t binary[16];
    ULONG binarySize = sizeof binary;
    (void)key.QueryBinaryValue(L"V", binary, &binarySize);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path root = Fuzz::scratchFolder();
    ::setenv("TESSARIL_ROOT", root.c_str(), 1);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot create the fuzzed key under %s\n", root.c_str());
        std::abort();
    }
    RegCloseKey(key);
    g_valuesFile = root / "var/lib/tessaril/registry/HKLM/fuzz/.values";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Mostly REG_BINARY, which is what a scrambled value is stored as.
    const uint32_t type = data[0] < 0xF0 ? REG_BINARY : data[0] & 0x0F;
    std::vector<uint8_t> value(data + 2, data + size);
    if ((data[1] & 1) == 0) {
        seal(value);
    }
    const std::vector<uint8_t> file = valuesFile(type, value);
    Fuzz::rewrite(g_valuesFile, file.data(), file.size());

    Halvard::CObfuscatedRegKey key;
    FUZZ_CHECK(key.Open(HKEY_LOCAL_MACHINE, L"Fuzz", KEY_READ) == ERROR_SUCCESS);
    readEveryWay(key);
    return 0;
}
