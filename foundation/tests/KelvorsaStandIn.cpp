// Test stand-in for the maker's validation DLL "Kelvorsa.dll": hands out the
// validation interface by name and answers every file with the verdict bits
// the test puts in TESSARIL_TEST_KELVORSA_VERDICT (decimal; none: no bits),
// remembering the flags it was asked with for the test to read. With
// TESSARIL_TEST_KELVORSA_REQUIRE set it reads the file at the path it was
// given and gives no verdict bits unless that file holds the text; with
// TESSARIL_TEST_KELVORSA_SWAP_IN and _SWAP_PATH set it first renames the one
// over the other, as a writer racing the check would.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/CodeTrust.h"
#include "win32/Modules.h"

namespace {

std::atomic<DWORD> g_lastFlags{0xFFFFFFFFu};
std::atomic<DWORD> g_calls{0};

class Validation final : public IZelValidationControl {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ValidateFile(LPCWSTR path, DWORD flags, ValidationResult* result) override {
        g_lastFlags = flags;
        ++g_calls;
        if (path == nullptr || result == nullptr) {
            return E_INVALIDARG;
        }
        const char* verdict = std::getenv("TESSARIL_TEST_KELVORSA_VERDICT");
        result->flags = kValidationVerdictPresent;
        result->verdict = verdict == nullptr ? 0u : static_cast<DWORD>(std::strtoul(verdict, nullptr, 10));
        const char* swapIn = std::getenv("TESSARIL_TEST_KELVORSA_SWAP_IN");
        const char* swapPath = std::getenv("TESSARIL_TEST_KELVORSA_SWAP_PATH");
        if (swapIn != nullptr && swapPath != nullptr) {
            std::rename(swapIn, swapPath);
        }
        if (const char* required = std::getenv("TESSARIL_TEST_KELVORSA_REQUIRE"); required != nullptr) {
            std::string native; // test paths are ASCII
            for (const wchar_t* c = path; *c != L'\0'; ++c) {
                native += *c == L'\\' ? '/' : static_cast<char>(*c);
            }
            std::ifstream in(native, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(required) == std::string::npos) {
                result->verdict = 0;
            }
        }
        return S_OK;
    }
};

Validation g_validation;

} // namespace

extern "C" __attribute__((visibility("default"))) DWORD NotComDllGetInterface(LPCSTR interfaceName,
                                                                              void** object) {
    if (interfaceName == nullptr || object == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (std::strcmp(interfaceName, "ZelValidationControl2") != 0 &&
        std::strcmp(interfaceName, "ZelValidationControl") != 0) {
        return ERROR_NOT_FOUND;
    }
    // The interface lives in this library: keep it loaded after the caller
    // drops its own reference.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&g_validation)), &self);
    *object = static_cast<IZelValidationControl*>(&g_validation);
    return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) DWORD KelvorsaTestLastFlags() {
    return g_lastFlags;
}
extern "C" __attribute__((visibility("default"))) DWORD KelvorsaTestCalls() {
    return g_calls;
}
