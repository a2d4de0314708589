// The COM-style base. Apartments and the interface table are in
// Apartments.cpp and GlobalInterfaceTable.cpp.
// A BSTR is one heap block: a 4-byte byte count, the characters, a NUL unit.
// The count is in bytes of this platform's wide characters (4 per unit).
// Activation answers the runtime's built-in classes (ComBuiltIns.h) first;
// for any other class it reads the in-process server from the registry store,
// opens that file once, checks its signature against the code-signing
// anchors the process registered, and loads the very file it checked; the
// server then stays loaded for the life of the process (its objects may be
// anywhere), one reference per server.
#include "win32/Com.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "com/Apartments.h"
#include "com/ComBuiltIns.h"
#include "kernel/PlatformLog.h"
#include "trust/TrustInternal.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

namespace {

// Each BSTR block starts with this many bytes of count, so the characters begin kPrefix bytes past
// what malloc returned, and SysFreeString steps back by the same amount.
constexpr size_t kPrefix = sizeof(uint32_t);
// This is the largest character byte count whose whole block (count, characters and terminating
// unit) still fits in 32 bits. With 4-byte units it is 0xFFFFFFF7, so the count always fits the
// uint32 prefix.
constexpr uint64_t kMaxBstrBytes = 0xFFFFFFFFull - kPrefix - sizeof(OLECHAR);

// Gives the value of one hexadecimal digit in either case, or -1 for anything else, including the
// terminating NUL.
int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Reads `digits` hex digits at text[pos].
bool readHex(LPCOLESTR text, size_t pos, int digits, uint64_t& value) {
    // Each digit shifts the value left four bits, so "1A" gives 0x1A (26). The caller must ensure
    // `digits` characters exist at pos, which parseGuid does by checking the length first.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hexValue(text[pos + static_cast<size_t>(i)]);
        if (v < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" exactly, nothing after it.
bool parseGuid(LPCOLESTR text, GUID& guid) {
    // The fixed length of 38 and the brace and dash positions are checked before any digit is
    // read, so every later readHex index stays inside the string.
    if (std::wcslen(text) != 38 || text[0] != L'{' || text[9] != L'-' || text[14] != L'-' ||
        text[19] != L'-' || text[24] != L'-' || text[37] != L'}') {
        return false;
    }
    uint64_t value;
    GUID parsed{};
    // Data1 is the eight digits after the brace; Data2 and Data3 are four digits each, after the
    // first and second dashes.
    if (!readHex(text, 1, 8, value)) {
        return false;
    }
    parsed.Data1 = static_cast<uint32_t>(value);
    if (!readHex(text, 10, 4, value)) {
        return false;
    }
    parsed.Data2 = static_cast<uint16_t>(value);
    if (!readHex(text, 15, 4, value)) {
        return false;
    }
    parsed.Data3 = static_cast<uint16_t>(value);
    // These are the offsets of the Data4 bytes, two digits each: two bytes before the fourth dash
    // and six after it.
    const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!readHex(text, bytePos[i], 2, value)) {
            return false;
        }
        parsed.Data4[i] = static_cast<uint8_t>(value);
    }
    // The output is written only on full success, so a rejected string leaves the caller's GUID
    // unchanged.
    guid = parsed;
    return true;
}

// The types a VARIANT may hold here, each also by reference (VT_VARIANT
// only so).
bool knownType(VARTYPE vt) noexcept {
    // The base type is read without the by-reference flag; the switch then decides which
    // combinations of base and flag are allowed.
    const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
    switch (base) {
    case VT_EMPTY:
    case VT_NULL:
        return (vt & VT_BYREF) == 0;
    case VT_VARIANT:
        return (vt & VT_BYREF) != 0;
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Returns a writable reference to the count just before the characters, which exists only for a
// BSTR made by SysAllocStringLen.
uint32_t& prefixOf(BSTR text) {
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

// The registered in-process server of a class: the default value of
// HKCR\CLSID\{clsid}\InprocServer32 (the user's classes over the machine's).
bool inprocServer(REFCLSID clsid, std::wstring& server) {
    // 40 units hold the 38-character braced form and its NUL.
    wchar_t text[40] = {};
    if (StringFromGUID2(clsid, text, 40) == 0) {
        return false;
    }
    const std::wstring subKey = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::string data;
    // The first query only asks for the value's byte size. The second reads the value into a
    // buffer of that size, and the final resize keeps just the bytes actually returned.
    LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && size > 0) {
        data.resize(size);
        status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
        data.resize(size);
    }
    RegCloseKey(key);
    // A failure of either query, or a value that is not a string, counts as not registered.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // Registry strings arrive as UTF-16LE bytes. Trailing NUL units are stripped, so an all-NUL
    // value ends up empty and is rejected.
    std::wstring value = Platform::fromUtf16Le(data);
    while (!value.empty() && value.back() == L'\0') {
        value.pop_back();
    }
    if (value.empty()) {
        return false;
    }
    server = std::move(value);
    return true;
}

// Servers loaded for activation. Each keeps one reference for the life of
// the process: objects it handed out may live anywhere.
std::mutex g_serversMutex;
// Because the set is reached through a heap pointer, no destructor runs for it at process exit.
std::set<HMODULE>* g_servers = new std::set<HMODULE>; // never destroyed

// Loads the checked trust file `file` of a server and keeps it loaded.
HRESULT loadServerFile(HANDLE file, const std::wstring& server, HMODULE& module) {
    // The module is loaded from the handle that is already open, so the file loaded is the file
    // that was opened.
    module = PlatformLoadLibraryFromHandle(file, nullptr);
    if (module == nullptr) {
        const DWORD loadError = GetLastError();
        Platform::logLine(Platform::kPlatformLogPrefix, (L"CoGetClassObject: cannot load " + server).c_str());
        return HRESULT_FROM_WIN32(loadError);
    }
    std::lock_guard<std::mutex> lock(g_serversMutex);
    // When the set already holds this module, the reference taken by this load is dropped, so each
    // server keeps exactly one.
    if (!g_servers->insert(module).second) {
        FreeLibrary(module); // already held once; the object stays loaded
    }
    return S_OK;
}

// Opens the server file once, checks that some signer's chain reaches the
// process's code-signing anchors and that the content verifies, and loads
// that same open file. E_ACCESSDENIED (logged) when it is not trusted.
HRESULT loadVerifiedServer(const std::wstring& server, HMODULE& module) {
    // Relative paths are refused: the native form of the registered path must start at the root.
    const std::string native = Platform::nativePath(server);
    if (native.empty() || native.front() != '/') {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          (L"CoGetClassObject: the server path is not absolute: " + server).c_str());
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    std::string codeSigning;
    std::string timeStamp;
    // Without registered anchors no signer can be trusted, so no server named in the registry is
    // loaded at all.
    if (!Platform::codeTrustAnchors(codeSigning, timeStamp)) {
        Platform::logLine(
            Platform::kPlatformLogPrefix,
            (L"CoGetClassObject: no code-signing anchors registered; not loading " + server).c_str());
        return E_ACCESSDENIED;
    }
    HANDLE file = PlatformOpenFileForTrust(server.c_str());
    if (file == nullptr) {
        const DWORD error = GetLastError();
        Platform::logLine(Platform::kPlatformLogPrefix, (L"CoGetClassObject: cannot open " + server).c_str());
        // Only a missing file or folder is reported as a missing module; any other open failure is
        // reported as denied access.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
                   : E_ACCESSDENIED;
    }
    // The anchors are byte ranges over the two local strings, which outlive the signature handle
    // closed below.
    const PLATFORM_TRUST_ANCHORS anchors{codeSigning.data(), codeSigning.size(), timeStamp.data(),
                                         timeStamp.size()};
    bool trusted = false;
    if (HANDLE signature = PlatformOpenSignatureFromHandle(file, &anchors); signature != nullptr) {
        PLATFORM_SIGNATURE_INFO info{};
        if (PlatformGetSignatureInfo(signature, &info)) {
            // One signer is enough. The loop stops at the first signer that has a certificate,
            // whose chain and content both report S_OK, and whose time-stamp status is anything
            // but CRYPT_E_BAD_MSG.
            for (DWORD i = 0; i < info.SignerCount && !trusted; ++i) {
                PLATFORM_SIGNER_INFO signer{};
                trusted = PlatformGetSignatureSigner(signature, i, &signer) && signer.HasCertificate &&
                          signer.ChainStatus == S_OK && signer.ContentStatus == S_OK &&
                          signer.TimeStampStatus != CRYPT_E_BAD_MSG;
            }
        }
        CloseHandle(signature);
    }
    // An untrusted file is closed without being loaded.
    if (!trusted) {
        CloseHandle(file);
        Platform::logLine(
            Platform::kPlatformLogPrefix,
            (L"CoGetClassObject: the server is not signed by a trusted signer: " + server).c_str());
        return E_ACCESSDENIED;
    }
    // The open handle is closed once the load has been tried, whatever its result.
    const HRESULT hr = loadServerFile(file, server, module);
    CloseHandle(file);
    return hr;
}

// Asks the loaded server `module` for the class object.
HRESULT classObjectFrom(HMODULE module, const std::wstring& server, REFCLSID clsid, REFIID iid,
                        LPVOID* object) {
    // The server must export DllGetClassObject; a server without it stays loaded but yields
    // CO_E_ERRORINDLL.
    auto entry = Platform::procAddress<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(module, "DllGetClassObject");
    if (entry == nullptr) {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          (L"CoGetClassObject: no DllGetClassObject in " + server).c_str());
        return CO_E_ERRORINDLL;
    }
    const HRESULT hr = entry(clsid, iid, object);
    // After a failure the output is cleared, whatever the server left in it.
    if (FAILED(hr)) {
        *object = nullptr;
    }
    return hr;
}

} // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) noexcept {
    // The text is 38 characters plus the NUL. The count returned includes the NUL, and a buffer
    // smaller than that gets nothing and a 0 result.
    constexpr int kLength = 39;
    if (text == nullptr || size < kLength) {
        return 0;
    }
    // Prints upper-case hex in the braced form that parseGuid accepts, so a GUID printed here
    // parses back to the same value.
    std::swprintf(text, static_cast<size_t>(size), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return kLength;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) noexcept {
    if (text == nullptr || clsid == nullptr) {
        return E_INVALIDARG;
    }
    // A malformed string gives CO_E_CLASSSTRING here, but E_INVALIDARG from IIDFromString.
    return parseGuid(text, *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) noexcept {
    if (text == nullptr || iid == nullptr) {
        return E_INVALIDARG;
    }
    return parseGuid(text, *iid) ? S_OK : E_INVALIDARG;
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept {
    // The size is computed in 64 bits so that the length times the 4-byte unit cannot wrap before
    // the limit check. For example, a length of 3 gives 12 bytes and a 20-byte block.
    const uint64_t bytes = static_cast<uint64_t>(length) * sizeof(OLECHAR);
    if (bytes > kMaxBstrBytes) {
        Platform::logLine(Platform::kPlatformLogPrefix, L"SysAllocStringLen: the length does not fit a BSTR");
        return nullptr;
    }
    auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    auto* chars = reinterpret_cast<BSTR>(block + kPrefix);
    // Without text the characters are zero-filled, giving a string of `length` NUL units.
    if (text != nullptr) {
        std::memcpy(chars, text, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    // The terminating unit sits just past the counted bytes and is not part of the count.
    chars[length] = L'\0';
    prefixOf(chars) = static_cast<uint32_t>(bytes);
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) noexcept {
    // A null source gives a null BSTR, which SysStringLen and SysFreeString both treat as empty.
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::wcslen(text);
    // wcslen returns a size_t, which may be wider than UINT; longer strings are refused rather
    // than truncated.
    if (length > 0xFFFFFFFFu) {
        return nullptr;
    }
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

void SysFreeString(BSTR text) noexcept {
    if (text != nullptr) {
        // Steps back over the count to the start of the block that malloc returned.
        std::free(reinterpret_cast<char*>(text) - kPrefix);
    }
}

UINT SysStringLen(BSTR text) noexcept {
    // The prefix counts bytes, so a 12-byte string has 3 units.
    return text == nullptr ? 0 : static_cast<UINT>(prefixOf(text) / sizeof(OLECHAR));
}

UINT SysStringByteLen(BSTR text) noexcept {
    return text == nullptr ? 0 : prefixOf(text);
}

void VariantInit(VARIANT* variant) noexcept {
    if (variant != nullptr) {
        // The whole union is zeroed first, so no stale pointer remains beside VT_EMPTY.
        std::memset(static_cast<void*>(variant), 0, sizeof(*variant));
        variant->vt = VT_EMPTY;
    }
}

HRESULT VariantClear(VARIANT* variant) noexcept {
    if (variant == nullptr) {
        return E_INVALIDARG;
    }
    // A type outside the subset is refused before anything is freed, leaving the VARIANT
    // untouched.
    if (!knownType(variant->vt)) {
        Platform::logLine(Platform::kPlatformLogPrefix, L"VariantClear: a type outside the supported subset");
        return DISP_E_BADVARTYPE;
    }
    // The switch is on the full type, so every by-reference form, VT_BSTR | VT_BYREF included,
    // falls to default and frees nothing.
    switch (variant->vt) {
    case VT_BSTR:
        SysFreeString(variant->bstrVal);
        break;
    case VT_UNKNOWN:
        if (variant->punkVal != nullptr) {
            variant->punkVal->Release();
        }
        break;
    case VT_DISPATCH:
        // IDispatch starts with the IUnknown slots, at the same address.
        if (variant->pdispVal != nullptr) {
            reinterpret_cast<IUnknown*>(variant->pdispVal)->Release();
        }
        break;
    default:
        break; // a value, or a pointer the VARIANT does not own (VT_BYREF)
    }
    // After the release the VARIANT is reset to VT_EMPTY, so clearing it again frees nothing.
    std::memset(static_cast<void*>(variant), 0, sizeof(*variant));
    variant->vt = VT_EMPTY;
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) noexcept {
    if (destination == nullptr || source == nullptr) {
        return E_INVALIDARG;
    }
    // Copying a VARIANT onto itself would clear the source first, so that case returns at once.
    if (destination == source) {
        return S_OK;
    }
    // The source is checked before the destination is cleared, so an unsupported source leaves the
    // destination as it was.
    if (!knownType(source->vt)) {
        return DISP_E_BADVARTYPE;
    }
    if (const HRESULT hr = VariantClear(destination); FAILED(hr)) {
        return hr;
    }
    // A bitwise copy comes first. Only owned values then get their own string or reference, while
    // by-reference forms share the pointer.
    VARIANT copy = *source;
    if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (copy.bstrVal == nullptr) {
            // The destination was already cleared, so on this failure it is left VT_EMPTY.
            return E_OUTOFMEMORY;
        }
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
        // punkVal and pdispVal share storage, so one AddRef through punkVal covers both interface
        // types.
        source->punkVal->AddRef();
    }
    *destination = copy;
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // The factory comes through CoGetClassObject, so the built-in lookup, the registry lookup and
    // the signature check all apply here too.
    IClassFactory* factory = nullptr;
    HRESULT hr =
        CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    if (factory == nullptr) {
        return E_UNEXPECTED;
    }
    hr = factory->CreateInstance(outer, iid, object);
    // The factory is released whether or not creation succeeded.
    factory->Release();
    if (FAILED(hr)) {
        *object = nullptr;
    }
    return hr;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid,
                         LPVOID* object) noexcept {
    (void)serverInfo;
    // Every exception, including bad_alloc while building strings, is turned into an HRESULT, so
    // none leaves this noexcept function.
    try {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // The calling thread must be in an apartment, the implicit multi-threaded one included.
        if (!Platform::Com::current()) {
            return CO_E_NOTINITIALIZED;
        }
        if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
            return REGDB_E_CLASSNOTREG; // only in-process servers exist here
        }
        // Built-in classes take precedence over registry entries with the same CLSID and need no
        // server file; their factory is asked for the interface directly.
        if (IClassFactory* builtIn = Platform::Com::builtInClassFactory(clsid)) {
            return builtIn->QueryInterface(iid, object);
        }
        std::wstring server;
        if (!inprocServer(clsid, server)) {
            return REGDB_E_CLASSNOTREG;
        }
        HMODULE module = nullptr;
        // A failure over the path, the anchors, opening the file or the signature is returned as
        // it is; loadVerifiedServer has already logged it.
        if (const HRESULT hr = loadVerifiedServer(server, module); FAILED(hr)) {
            return hr;
        }
        return classObjectFrom(module, server, clsid, iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT PlatformCoGetInprocServer(REFCLSID clsid, LPWSTR path, DWORD size) noexcept {
    try {
        if (path == nullptr || size == 0) {
            return E_POINTER;
        }
        // The output is emptied first, so every failure after this point leaves an empty string.
        path[0] = L'\0';
        std::wstring server;
        if (!inprocServer(clsid, server)) {
            return REGDB_E_CLASSNOTREG;
        }
        // The buffer must hold the path and its NUL, so a 20-character path needs a size of 21 or
        // more.
        if (server.size() + 1 > size) {
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::copy(server.begin(), server.end(), path);
        path[server.size()] = L'\0';
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT PlatformCoGetClassObjectFromHandle(HANDLE file, REFCLSID clsid, REFIID iid, LPVOID* object) noexcept {
    try {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (!Platform::Com::current()) {
            return CO_E_NOTINITIALIZED;
        }
        // The path is read only for log lines and messages; the module itself comes from the
        // handle.
        std::vector<wchar_t> buffer(4096);
        const DWORD length = PlatformGetTrustFilePath(file, buffer.data(), static_cast<DWORD>(buffer.size()));
        // A length of 0 means no path, and a length reaching the buffer size is taken as
        // truncated; both give E_HANDLE.
        if (length == 0 || length >= buffer.size()) {
            return E_HANDLE;
        }
        const std::wstring server(buffer.data(), length);
        HMODULE module = nullptr;
        // The caller's handle is loaded as given, and the module is recorded in the process's
        // server set like any other server.
        if (const HRESULT hr = loadServerFile(file, server, module); FAILED(hr)) {
            return hr;
        }
        return classObjectFrom(module, server, clsid, iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
