// Code trust. Two authorities: the maker's validation DLL when installed,
// else the trusted signer list. The maker's DLLs ("Kelvorsa", "Pelgrane")
// become authorities themselves once loaded, so they are looked for only in
// the install folder the administrator's registry names and in the calling
// module's (or program's) folder, never in the current folder, and they must
// carry the maker's own signature: the built-in signer set, checked directly
// (the validator is not asked about itself).
//
// Loading always goes through one open file: it is checked and then that
// very file is loaded, so a file swapped on disk after the check is never
// the one mapped. A refused library is never mapped at all.
#include "foundation/CodeTrust.h"

#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/CRegKey.h"
#include "foundation/SignerCheck.h"
#include "foundation/TrustedSignerList.h"
#include "signing/BuiltinSignerSet.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Numbers.h"
#include "win32/Process.h"
#include "win32/Registry.h"
#include "win32/Signatures.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

namespace {

constexpr const wchar_t* kPlatformKey = L"Software\\Ostrel\\Tarnwell";
constexpr DWORD kMaxDllName = 260;
constexpr DWORD kUnsupportedLoadFlags = 0x00000001u | LOAD_LIBRARY_AS_DATAFILE | 0x00000020u | 0x00000040u;

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : m_handle(handle) {}
    ~ScopedHandle() {
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

std::wstring trustFilePath(HANDLE file) {
    std::vector<wchar_t> buffer(4096);
    const DWORD length = PlatformGetTrustFilePath(file, buffer.data(), static_cast<DWORD>(buffer.size()));
    return length == 0 || length >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), length);
}

// The path that opens the open file's own content (its sealed copy).
std::wstring trustFileContentPath(HANDLE file) {
    std::vector<wchar_t> buffer(64);
    const DWORD length =
        PlatformGetTrustFileContentPath(file, buffer.data(), static_cast<DWORD>(buffer.size()));
    return length == 0 || length >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), length);
}

// The decision for one open file: the validator first, then the signer list.
// The validator takes a path; it is given the path of the open file's own
// content, so it reads the bytes that are loaded afterwards and not whatever
// a writer has put at the file's path in the meantime.
DWORD verifyOpenFile(HANDLE file, const std::wstring& path) {
    const CodeTrust::Validator& v = CodeTrust::validator();
    if (v.bound()) {
        const std::wstring content = trustFileContentPath(file);
        if (!content.empty() && v.vouchesFor(content.c_str())) {
            return ERROR_SUCCESS;
        }
    }
    return Halvard::checkTrustedSigner(file, path, Halvard::builtinSignerSetVersion(),
                                       Halvard::builtinSignerSet())
               ? ERROR_SUCCESS
               : ERROR_ACCESS_DENIED;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// A path that names its file without the current folder: rooted ("/opt",
// "\\opt", which the platform maps to the same) or with a drive and a root
// ("C:\\..."). A drive without a root ("C:x") and every shorter name are
// relative.
bool isAbsolutePath(const std::wstring& path) {
    if (!path.empty() && isSeparator(path[0])) {
        return true;
    }
    const bool driveLetter =
        path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    return driveLetter && path[1] == L':' && isSeparator(path[2]);
}

void debugString(const std::wstring& text) {
    OutputDebugStringW(text.c_str());
}

// The install folder the administrator's registry names. A relative value
// would be resolved against whatever the current folder happens to be, which
// is exactly the search this lookup must never make: it is refused.
bool readInstallFolder(std::wstring& folder) {
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kPlatformKey, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t buffer[kMaxDllName + 2] = {};
    ULONG chars = kMaxDllName + 2;
    if (key.QueryStringValue(L"szInstallDir64", buffer, &chars) != ERROR_SUCCESS || buffer[0] == L'\0') {
        return false;
    }
    if (!isAbsolutePath(buffer)) {
        debugString(std::wstring(L"NotComDllGetInterface: the install location is not an absolute path, "
                                 L"ignored: ") +
                    buffer + L"\n");
        return false;
    }
    folder = buffer;
    return true;
}

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || isSeparator(folder.back())) {
        return folder + name;
    }
    return folder + L"\\" + name;
}

std::wstring folderOfModule(HMODULE module) {
    std::vector<wchar_t> buffer(4096);
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        return std::wstring();
    }
    std::wstring path(buffer.data(), length);
    size_t split = path.size();
    while (split > 0 && !isSeparator(path[split - 1])) {
        --split;
    }
    return split == 0 ? std::wstring() : path.substr(0, split - 1);
}

std::wstring programPath() {
    std::vector<wchar_t> buffer(4096);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return length == 0 || length >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), length);
}

// The maker-DLL search and check: finds the file, checks it against the
// built-in signer set and loads that same open file. 0 and the module, or
// the error code.
DWORD loadMakerDll(LPCWSTR dllName, HMODULE callingModule, HMODULE& module) {
    module = nullptr;
    if (dllName == nullptr || dllName[0] == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring name(dllName);
    if (name.size() >= kMaxDllName) {
        return ERROR_INVALID_PARAMETER;
    }
    const bool absolute = isAbsolutePath(name);
    std::vector<std::wstring> candidates;
    if (absolute) {
        candidates.push_back(name);
    } else {
        std::wstring folder;
        if (readInstallFolder(folder)) {
            candidates.push_back(joinPath(folder, name));
        }
        const std::wstring own = folderOfModule(callingModule);
        if (!own.empty()) {
            candidates.push_back(joinPath(own, name));
        }
    }
    DWORD result = ERROR_FILE_NOT_FOUND;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::wstring& path = candidates[i];
        ScopedHandle file(PlatformOpenFileForTrust(path.c_str()));
        if (file.get() == nullptr) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                if (i + 1 < candidates.size()) {
                    debugString(
                        L"NotComDllGetInterface: DLL not found in install location, looking in current "
                        L"directory\n");
                }
                result = ERROR_FILE_NOT_FOUND;
                continue;
            }
            result = error;
            break;
        }
        if (!Halvard::checkSignerOfFile(file.get(), Halvard::builtinSignerSet())) {
            result = static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED);
            wchar_t code[16] = {};
            static constexpr wchar_t kDigits[] = L"0123456789abcdef";
            for (int d = 0; d < 8; ++d) {
                code[d] = kDigits[(result >> (28 - 4 * d)) & 0xF];
            }
            debugString(L"NotComDllGetInterface: " + programPath() + L" loading " + path +
                        L", WinVerifyTrust failed with " + code + L"\n");
            break;
        }
        module = PlatformLoadLibraryFromHandle(file.get(), nullptr);
        return module != nullptr ? ERROR_SUCCESS : GetLastError();
    }
    return result;
}

// The support DLL "Pelgrane.dll", bound once with its seven exports; its
// terminate export runs at process exit when it initialised. Only the
// image-path query is called; the others are bound as the DLL's contract
// gives them.
class SupportBinding {
public:
    SupportBinding() {
        if (loadMakerDll(L"Pelgrane.dll", nullptr, m_module) != ERROR_SUCCESS || m_module == nullptr) {
            m_module = nullptr;
            return;
        }
        m_initialize = Platform::procAddress<DWORD (*)()>(m_module, "WexMappedFileHelperInitialize");
        m_getModuleFileName =
            Platform::procAddress<DWORD (*)(HMODULE, LPWSTR, DWORD)>(m_module, "WexGetModuleFileName");
        m_getModuleFileNameEx = Platform::procAddress<DWORD (*)(HANDLE, HMODULE, LPWSTR, DWORD)>(
            m_module, "WexGetModuleFileNameEx");
        m_getMappedFileName =
            Platform::procAddress<DWORD (*)(HANDLE, LPVOID, LPWSTR, DWORD)>(m_module, "WexGetMappedFileName");
        m_getProcessImageFileName =
            Platform::procAddress<DWORD (*)(HANDLE, LPWSTR, DWORD)>(m_module, "WexGetProcessImageFileName");
        m_queryImageName =
            Platform::procAddress<WexQueryFullProcessImageNameFn>(m_module, "WexQueryFullProcessImageName");
        m_terminate = Platform::procAddress<void (*)()>(m_module, "WexMappedFileHelperTerminate");
        try {
            m_status = m_initialize != nullptr ? m_initialize() : ERROR_DLL_INIT_FAILED_CODE;
        } catch (...) {
            // A DLL whose initialisation failed that way is not used at all.
            FreeLibrary(m_module);
            m_module = nullptr;
            m_initialize = nullptr;
            m_getModuleFileName = nullptr;
            m_getModuleFileNameEx = nullptr;
            m_getMappedFileName = nullptr;
            m_getProcessImageFileName = nullptr;
            m_queryImageName = nullptr;
            m_terminate = nullptr;
            m_status = ERROR_DLL_INIT_FAILED_CODE;
        }
    }
    ~SupportBinding() {
        if (m_module != nullptr && m_status == 0) {
            if (m_terminate != nullptr) {
                m_terminate();
            }
            FreeLibrary(m_module);
        }
    }

    WexQueryFullProcessImageNameFn queryImageName() const {
        return m_module != nullptr && m_status == 0 ? m_queryImageName : nullptr;
    }

private:
    static constexpr unsigned int ERROR_DLL_INIT_FAILED_CODE = 1114;
    HMODULE m_module = nullptr;
    DWORD (*m_initialize)() = nullptr;
    DWORD (*m_getModuleFileName)(HMODULE, LPWSTR, DWORD) = nullptr;
    DWORD (*m_getModuleFileNameEx)(HANDLE, HMODULE, LPWSTR, DWORD) = nullptr;
    DWORD (*m_getMappedFileName)(HANDLE, LPVOID, LPWSTR, DWORD) = nullptr;
    DWORD (*m_getProcessImageFileName)(HANDLE, LPWSTR, DWORD) = nullptr;
    WexQueryFullProcessImageNameFn m_queryImageName = nullptr;
    void (*m_terminate)() = nullptr;
    unsigned int m_status = ERROR_DLL_INIT_FAILED_CODE;
};

const SupportBinding& supportBinding() {
    static const SupportBinding binding; // thread-safe once-only creation
    return binding;
}

void registerCodeTrustAnchors() {
    static std::once_flag once;
    std::call_once(once, [] {
        const PLATFORM_TRUST_ANCHORS anchors = BuiltinSignerSet::trustAnchors();
        PlatformSetCodeTrustAnchors(&anchors);
    });
}

} // namespace

namespace CodeTrust {

unsigned int platformVersionFromText(const std::wstring& text) {
    // Nine digits at most each, so the sum below fits 64 bits. A sum past
    // the result's range counts as the largest version: cut to 32 bits it
    // would wrap round to a small, old one.
    std::wstring_view rest = text;
    const std::optional<unsigned long> major = Platform::takeDigits<unsigned long>(rest, 9);
    if (!major || !rest.starts_with(L'.')) {
        return 1504;
    }
    rest.remove_prefix(1);
    const std::optional<unsigned long> minor = Platform::takeDigits<unsigned long>(rest, 9);
    if (!minor || *major < 15 || *minor < 4) {
        return 1504;
    }
    const uint64_t version = static_cast<uint64_t>(*major) * 100 + *minor;
    return version > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(version);
}

Validator::Validator() {
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kPlatformKey, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
        return;
    }
    m_version = 1504;
    wchar_t text[65] = {}; // the value holds at most 128 bytes
    ULONG chars = 65;
    if (key.QueryStringValue(L"tarnwell_version", text, &chars) == ERROR_SUCCESS) {
        m_version = platformVersionFromText(text);
    }
    void* bound = nullptr;
    if (NotComDllGetInterface(L"Kelvorsa.dll", "ZelValidationControl2", &bound, nullptr) != ERROR_SUCCESS ||
        bound == nullptr) {
        bound = nullptr;
        if (NotComDllGetInterface(L"Kelvorsa.dll", "ZelValidationControl", &bound, nullptr) !=
            ERROR_SUCCESS) {
            bound = nullptr;
        }
    }
    m_interface = static_cast<IZelValidationControl*>(bound);
}

bool Validator::vouchesFor(LPCWSTR path) const {
    if (m_interface == nullptr) {
        return false;
    }
    const bool newer = m_version >= 1505;
    ValidationResult result{};
    m_interface->ValidateFile(path, newer ? kValidationFlagsFrom1505 : kValidationFlagsUpTo1504, &result);
    return (result.flags & kValidationVerdictPresent) != 0 &&
           (result.verdict & (newer ? kValidationTrustedFrom1505 : kValidationTrustedUpTo1504)) != 0;
}

const Validator& validator() {
    static const Validator* instance = new Validator; // never destroyed
    return *instance;
}

} // namespace CodeTrust

DWORD VerifyFileTrust(LPCWSTR path) {
    if (path == nullptr || path[0] == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    ScopedHandle file(PlatformOpenFileForTrust(path));
    if (file.get() == nullptr) {
        return ERROR_ACCESS_DENIED;
    }
    return verifyOpenFile(file.get(), path);
}

HMODULE TrustedLoadLibraryEx(LPCWSTR path, DWORD flags) {
    if (path == nullptr || path[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & kUnsupportedLoadFlags) != 0) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    ScopedHandle file(PlatformOpenFileForTrust(path));
    if (file.get() == nullptr) {
        // A file that is not there was never checked: the load reports it
        // missing, as a load of it would. Every refusal of the check is 5.
        const DWORD error = GetLastError();
        SetLastError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND
                                                                                    : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return TrustedLoadLibraryFromHandle(file.get());
}

HMODULE TrustedLoadLibraryFromHandle(HANDLE file) {
    const std::wstring path = trustFilePath(file);
    if (path.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (const DWORD result = verifyOpenFile(file, path); result != ERROR_SUCCESS) {
        SetLastError(result);
        return nullptr;
    }
    return PlatformLoadLibraryFromHandle(file, nullptr);
}

DWORD VerifyModuleTrust(const void* address) {
    wchar_t path[MAX_PATH + 1] = {};
    if (address == nullptr || !PlatformModulePathFromAddress(address, path, MAX_PATH + 1)) {
        path[0] = L'\0';
    }
    return VerifyFileTrust(path);
}

HRESULT TrustedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object,
                                BOOL verify) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    registerCodeTrustAnchors();
    if (!verify) {
        return CoCreateInstance(clsid, outer, context, iid, object);
    }
    // The server is checked against the signer policy before any of its code
    // runs, and the file checked is the file loaded.
    if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    std::vector<wchar_t> server(4096);
    HRESULT hr = PlatformCoGetInprocServer(clsid, server.data(), static_cast<DWORD>(server.size()));
    if (FAILED(hr)) {
        return hr;
    }
    ScopedHandle file(PlatformOpenFileForTrust(server.data()));
    if (file.get() == nullptr) {
        const DWORD error = GetLastError();
        debugString(std::wstring(L"TrustedCoCreateInstance: cannot open the server ") + server.data());
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
                   : E_ACCESSDENIED;
    }
    if (verifyOpenFile(file.get(), server.data()) != ERROR_SUCCESS) {
        debugString(std::wstring(L"TrustedCoCreateInstance: the server is not trusted: ") + server.data());
        return E_ACCESSDENIED;
    }
    IQvClassFactory* factory = nullptr;
    hr = PlatformCoGetClassObjectFromHandle(file.get(), clsid, IID_IQvClassFactory,
                                            reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) {
        factory = nullptr;
        hr = PlatformCoGetClassObjectFromHandle(file.get(), clsid, IID_IQvClassFactory_PreComponentization,
                                                reinterpret_cast<LPVOID*>(&factory));
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (factory == nullptr) {
        return E_UNEXPECTED;
    }
    // The code of the factory: the first entry of its virtual table.
    const void* code = reinterpret_cast<const void*>((*reinterpret_cast<void* const* const*>(factory))[0]);
    if (VerifyModuleTrust(code) != ERROR_SUCCESS) {
        factory->Release();
        return E_ACCESSDENIED;
    }
    hr = factory->CreateInstance(iid, object);
    factory->Release();
    if (FAILED(hr)) {
        *object = nullptr;
    }
    return hr;
}

DWORD VerifyProcessTrust(HANDLE process, std::wstring& file) {
    file.clear();
    const auto failure = [] {
        const DWORD error = GetLastError();
        return error == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : error;
    };
    {
        ScopedHandle image(PlatformOpenProcessImageForTrust(process));
        if (image.get() == nullptr) {
            return failure();
        }
        file = trustFilePath(image.get());
        if (const DWORD result = verifyOpenFile(image.get(), file); result != ERROR_SUCCESS) {
            return result;
        }
    }
    const std::wstring imagePath = file;
    for (DWORD index = 0;; ++index) {
        ScopedHandle mapped(PlatformOpenProcessMappedFileForTrust(process, index));
        if (mapped.get() == nullptr) {
            const DWORD error = failure();
            return error == ERROR_NO_MORE_FILES ? static_cast<DWORD>(ERROR_SUCCESS) : error;
        }
        if (PlatformIsSystemTrustFile(mapped.get())) {
            continue;
        }
        file = trustFilePath(mapped.get());
        if (const DWORD result = verifyOpenFile(mapped.get(), file); result != ERROR_SUCCESS) {
            return result;
        }
        file = imagePath;
    }
}

BOOL QueryProcessImagePath(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
    // The running image must still be the file at its path, so that a check
    // of the path answered here is a check of the image.
    ScopedHandle image(PlatformOpenProcessImageForTrust(process));
    if (image.get() == nullptr) {
        const DWORD error = GetLastError();
        debugString(L"QueryProcessImagePath: the process image cannot be named (error " +
                    std::to_wstring(error) + L")\n");
        SetLastError(error);
        return FALSE;
    }
    if (WexQueryFullProcessImageNameFn query = supportBinding().queryImageName(); query != nullptr) {
        return query(process, flags, name, size);
    }
    return QueryFullProcessImageNameW(process, flags, name, size);
}

DWORD NotComDllGetInterface(LPCWSTR dllName, LPCSTR interfaceName, void** object, HMODULE callingModule) {
    if (object != nullptr) {
        *object = nullptr;
    }
    HMODULE module = nullptr;
    if (const DWORD result = loadMakerDll(dllName, callingModule, module); result != ERROR_SUCCESS) {
        return result;
    }
    auto entry = Platform::procAddress<NotComDllGetInterfaceFn>(module, "NotComDllGetInterface");
    if (entry == nullptr) {
        const DWORD error = GetLastError();
        FreeLibrary(module);
        return error;
    }
    const DWORD result = entry(interfaceName, object);
    FreeLibrary(module);
    return result;
}
