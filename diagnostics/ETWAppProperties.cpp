/*
 * Resolves where one logging application's provider, session and controller are configured. Load
 * picks the name (the default application when none is given), caches the ProgramData folder found
 * through the shell seam, then opens the application's key under rootKey. When it opens,
 * ReadFromRegistry fills the fields from its Session, Provider and Controller subkeys, each value
 * read plain or scrambled by its stored type; otherwise SetDefaults fills built-in values, and
 * only for the default application. applicationName doubles as the loaded flag: it is set before
 * the key path is built and cleared again on failure.
 */
#include "diagnostics/ETWAppProperties.h"

#include <cwctype>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "win32/Com.h"
#include "win32/Paths.h"

// Values below an application key may be stored plain or scrambled: the
// stored type tells which (a scrambled value is always binary), so each value
// is read through the key wrapper that understands it, over the same handle.

namespace ETWLogging {
namespace internal {
namespace {

constexpr const wchar_t* kRootKeyPath = L"SOFTWARE\\Ostrel.logging";
// Used as is by SetDefaults, not built from the root path and application name as a
// registry-backed application's path is.
constexpr const wchar_t* kDefaultKeyPath = L"SOFTWARE\\Ostrel\\Logging";
// Relative paths appended to the common data folder, so they start with a backslash.
constexpr const wchar_t* kDefaultLogPath = L"\\Ostrel\\QVLOGS";
constexpr const wchar_t* kDefaultEtlPath = L"\\Ostrel\\QVLOGS\\ETW";

// One open registry key, closed on scope exit.
class KeyHandle {
public:
    KeyHandle() = default;
    // Takes ownership: the key is closed exactly once, by this handle's destructor; copying is
    // deleted so no second handle closes it again.
    explicit KeyHandle(HKEY key) : m_key(key) {}
    ~KeyHandle() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    HKEY get() const { return m_key; }
    // Lets RegOpenKeyExW write the opened key straight into the handle.
    HKEY* out() { return &m_key; }

private:
    HKEY m_key = nullptr;
};

// A first query with no buffer only learns the value's type. ERROR_MORE_DATA still counts as
// found. A missing value returns its error without calling `read`.
template <typename Read> DWORD readValue(HKEY key, LPCWSTR name, Read read) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
        return static_cast<DWORD>(status);
    }
    std::unique_ptr<Halvard::CRegKey> reg;
    if (type == REG_BINARY) {
        reg = std::make_unique<Halvard::CObfuscatedRegKey>();
    } else {
        reg = std::make_unique<Halvard::CRegKey>();
    }
    // Attach and Detach borrow the caller's handle, so the wrapper reads over it without taking it
    // over.
    reg->Attach(key);
    const DWORD result = read(*reg);
    reg->Detach(); // the caller keeps the key
    return result;
}

bool readString(HKEY key, LPCWSTR name, std::wstring& value) {
    return readValue(key, name, [&](Halvard::CRegKey& reg) { return reg.QueryStringValue(name, value); }) ==
           ERROR_SUCCESS;
}

bool readGuid(HKEY key, LPCWSTR name, GUID& value) {
    return readValue(key, name, [&](Halvard::CRegKey& reg) { return reg.QueryGUIDValue(name, value); }) ==
           ERROR_SUCCESS;
}

bool equalNoCase(const std::wstring& a, const std::wstring& b) {
    // Different lengths can never match, so the loop compares only equal-length strings, one
    // lowered character at a time.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// A null seam gets a fresh default ShlObjAPI.
ETWAppProperties::ETWAppProperties(std::shared_ptr<Halvard::ShlObjAPI> shlObj)
    : m_shlObj(shlObj ? std::move(shlObj) : std::make_shared<Halvard::ShlObjAPI>()) {}

bool ETWAppProperties::Load(const wchar_t* name) {
    if (!applicationName.empty()) {
        return false;
    }
    const std::wstring chosen = name != nullptr && *name != L'\0' ? name : kDefaultApplication;
    // The folder is kept even when a later step fails, so a retried Load skips the lookup.
    if (commonDataFolder.empty()) {
        std::wstring folder;
        if (GetCommonDataFolder(folder) != ERROR_SUCCESS) {
            return false;
        }
        commonDataFolder = folder;
    }
    // Must be set before GetApplicationKeyPath, which builds the path from it.
    applicationName = chosen;
    HKEY key = nullptr;
    const std::wstring path = GetApplicationKeyPath(nullptr);
    const bool loaded = RegOpenKeyExW(rootKey, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS
                            ? ReadFromRegistry(commonDataFolder, key)
                            : SetDefaults(commonDataFolder);
    if (!loaded) {
        applicationName.clear(); // not loaded: a later Load may try again
    }
    return loaded;
}

DWORD ETWAppProperties::GetCommonDataFolder(std::wstring& folder) {
    PWSTR path = nullptr;
    const HRESULT hr = m_shlObj->SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr) || path == nullptr) {
        CoTaskMemFree(path);
        // A Win32 error wrapped as an HRESULT has 0x8007 in its top half, and its low half gives
        // the code back: 0x80070002 gives 2. Any other failure becomes ERROR_PATH_NOT_FOUND.
        return (static_cast<DWORD>(hr) >> 16) == 0x8007u ? (static_cast<DWORD>(hr) & 0xFFFFu)
                                                         : ERROR_PATH_NOT_FOUND;
    }
    // Copying into the string may throw; both branches free the shell's buffer.
    try {
        folder = path;
    } catch (...) {
        CoTaskMemFree(path);
        return ERROR_OUTOFMEMORY;
    }
    CoTaskMemFree(path);
    return ERROR_SUCCESS;
}

bool ETWAppProperties::ReadFromRegistry(const std::wstring& commonData, HKEY applicationKey) {
    // Owns applicationKey from here on, so every return below closes it, as do the three subkey
    // handles.
    KeyHandle application(applicationKey);
    KeyHandle session;
    KeyHandle provider;
    KeyHandle controller;
    if (RegOpenKeyExW(application.get(), L"Session", 0, KEY_READ, session.out()) != ERROR_SUCCESS ||
        RegOpenKeyExW(application.get(), L"Provider", 0, KEY_READ, provider.out()) != ERROR_SUCCESS ||
        RegOpenKeyExW(application.get(), L"Controller", 0, KEY_READ, controller.out()) != ERROR_SUCCESS) {
        return false;
    }
    applicationKeyPath = GetApplicationKeyPath(nullptr);
    controllerKeyPath = applicationKeyPath + L"\\Controller";
    providerKeyPath = applicationKeyPath + L"\\Provider";
    configurationKeyPath = applicationKeyPath;

    std::wstring value;
    // A stored path is appended to the common data folder like the default one. `value` is reused,
    // and a failed read falls back to the default.
    logPath = commonData + (readString(application.get(), L"Log Path", value) ? value : kDefaultLogPath);
    etlPath = commonData + (readString(application.get(), L"ETL Path", value) ? value : kDefaultEtlPath);
    etlFile = etlPath + L"\\" + GetETLFileName();

    // && stops at the first missing value, and the fields read before it stay set even though the
    // load fails.
    return readString(controller.get(), L"Controller Path", controllerPath) &&
           readString(controller.get(), L"Owner Mutex Name", ownerMutexName) &&
           readGuid(session.get(), L"Session ID Guid", sessionGuid) &&
           readString(session.get(), L"Session Name", sessionName) &&
           readGuid(provider.get(), L"Provider Guid", providerGuid);
}

bool ETWAppProperties::SetDefaults(const std::wstring& commonData) {
    if (!equalNoCase(applicationName, kDefaultApplication)) {
        return false;
    }
    applicationKeyPath = kDefaultKeyPath;
    configurationKeyPath = kDefaultKeyPath;
    controllerKeyPath = std::wstring(kDefaultKeyPath) + L"\\Controller";
    providerKeyPath = std::wstring(kDefaultKeyPath) + L"\\Provider";
    logPath = commonData + kDefaultLogPath;
    etlPath = commonData + kDefaultEtlPath;
    etlFile = etlPath + L"\\" + GetETLFileName();
    ownerMutexName = kDefaultOwnerMutexName;
    sessionGuid = kDefaultSessionGuid;
    sessionName = kDefaultSessionName;
    providerGuid = kDefaultProviderGuid;
    controllerPath.clear();
    return true;
}

std::wstring ETWAppProperties::GetETLFileName() const {
    return L"qvlogs.etl";
}

std::wstring ETWAppProperties::GetRootKeyPath() const {
    return kRootKeyPath;
}

// With subKey "Session" this gives the root path, a backslash, the application name, a backslash
// and "Session".
std::wstring ETWAppProperties::GetApplicationKeyPath(const wchar_t* subKey) const {
    std::wstring path = GetRootKeyPath() + L"\\" + applicationName;
    if (subKey != nullptr) {
        path += L"\\";
        path += subKey;
    }
    return path;
}

} // namespace internal
} // namespace ETWLogging
