// A COM server stand-in for the registration tool's tests: each entry point
// appends what it was called with to HKCU\Software\RegsvrProbe "Calls", and
// fails with E_ACCESSDENIED when the value "Fail" there names it.
#include <string>

#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

const wchar_t kKey[] = L"Software\\RegsvrProbe";

// Texts are stored as the registry keeps them: UTF-16LE with a NUL unit.
std::wstring readText(HKEY key, LPCWSTR name) {
    char bytes[2048] = {};
    DWORD size = sizeof bytes;
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(bytes), &size) !=
            ERROR_SUCCESS ||
        size < 2) {
        return L"";
    }
    return Platform::fromUtf16Le(std::string(bytes, size - 2));
}

void writeText(HKEY key, LPCWSTR name, const std::wstring& text) {
    const std::string bytes = Platform::toUtf16Le(text + L'\0');
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
}

HRESULT record(const std::wstring& entry, const std::wstring& call) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return E_FAIL;
    }
    const std::wstring calls = readText(key, L"Calls") + call + L";";
    writeText(key, L"Calls", calls);
    const bool fail = readText(key, L"Fail") == entry;
    RegCloseKey(key);
    return fail ? E_ACCESSDENIED : S_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return record(L"DllRegisterServer", L"register");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return record(L"DllUnregisterServer", L"unregister");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    return record(L"DllInstall",
                  L"install(" + std::to_wstring(install) + L"," +
                      (commandLine == nullptr ? std::wstring(L"null") : std::wstring(commandLine)) + L")");
}
