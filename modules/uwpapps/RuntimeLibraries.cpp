#include "modules/uwpapps/RuntimeLibraries.h"

// The registry store keeps a REG_SZ text as UTF-16LE and its narrow query
// hands the stored bytes over unchanged, so the narrow text of the install
// folder is made from the value's stored UTF-16; the key is opened by its
// narrow name.

#include <cstring>

#include "diagnostics/Logging.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"RuntimeLibraries";
constexpr DWORD kOffered = 260;

} // namespace

HMODULE RuntimeLoader::loadLibrary(const char* path) {
    return LoadLibraryA(path);
}

DWORD RuntimeLoader::lastError() {
    return GetLastError();
}

bool getInstallDirectory(char* buffer) {
    buffer[0] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OSTREL\\TESRIN", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    // A text of 260 narrow bytes holds at most 260 UTF-16 units.
    unsigned char stored[2 * (kOffered + 1)] = {};
    DWORD size = sizeof(stored);
    const LSTATUS status = RegQueryValueExW(key, L"Install Dir", nullptr, &type, stored, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    const std::wstring wide =
        Platform::fromUtf16Le(std::string_view(reinterpret_cast<const char*>(stored), size));
    const std::string narrow = Platform::toUtf8(std::wstring_view(wide.c_str()));
    if (narrow.size() + 1 > kOffered) {
        return false;
    }
    std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
    return true;
}

const std::vector<std::string>& runtimeLibraries() {
    static const std::vector<std::string> none;
    return none;
}

MODULE_STATUS loadRuntimeLibraries(const std::vector<std::string>& names, RuntimeLoader& loader) {
    char folder[kOffered + 1] = {};
    const std::string prefix = getInstallDirectory(folder) ? std::string(folder) + "\\" : std::string();
    for (const std::string& name : names) {
        if (loader.loadLibrary((prefix + name).c_str()) == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to load %hs. GLE: %lu.", name,
                                loader.lastError());
            return MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
