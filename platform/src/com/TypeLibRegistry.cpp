// Loading type libraries from modules and from their registrations, and
// registering them in the registry store in the Windows layout
// (win32/OleAuto.h gives the keys).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/ComBuiltIns.h"
#include "com/TypeLibFormat.h"
#include "com/TypeLibObjects.h"
#include "files/ElfNotes.h"
#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "win32/OleAuto.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

// Prefix of every log line written here.
constexpr std::wstring_view kLog = L"TypeLib: ";
// The only platform subkey written or read under a locale key.
constexpr wchar_t kPlatformKey[] = L"win64";

// Keeps exceptions out of the exported functions: bad_alloc gives E_OUTOFMEMORY, and any other
// exception gives E_UNEXPECTED.
template <class F> HRESULT guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Braced registry form of a GUID. StringFromGUID2 needs 39 characters including the terminator, so
// 40 is enough.
std::wstring guidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Lower-case hex without leading zeros: 26 gives "1a", and 0 gives "0".
std::wstring hex(DWORD value) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%x", static_cast<unsigned>(value));
    return text;
}

// Version key text: major 1 and minor 10 give "1.a".
std::wstring versionText(WORD major, WORD minor) {
    return hex(major) + L"." + hex(minor);
}

// Parses lower- or upper-case hex digits, the whole text.
std::optional<DWORD> parseHex(const std::wstring& text) {
    // At most 8 digits fit a DWORD, so value cannot overflow. Empty text, longer text or any
    // non-hex character gives nothing. For example, "1A" gives 26, while "FLAGS" gives nothing.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    DWORD value = 0;
    for (wchar_t c : text) {
        int digit = -1;
        if (c >= L'0' && c <= L'9') {
            digit = c - L'0';
        } else if (c >= L'a' && c <= L'f') {
            digit = c - L'a' + 10;
        } else if (c >= L'A' && c <= L'F') {
            digit = c - L'A' + 10;
        }
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<DWORD>(digit);
    }
    return value;
}

// A key handle closed when it goes.
class Key {
public:
    Key() = default;
    ~Key() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool open(HKEY root, const std::wstring& path, REGSAM access = KEY_READ) {
        return RegOpenKeyExW(root, path.c_str(), 0, access, &m_key) == ERROR_SUCCESS;
    }
    HKEY get() const { return m_key; }

    // The subkeys' names.
    std::vector<std::wstring> subkeys() const {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD size = 256;
            if (RegEnumKeyExW(m_key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            names.emplace_back(name, size);
        }
        return names;
    }
    // A REG_SZ value without its terminator; nothing when absent or another type.
    std::optional<std::wstring> text(const wchar_t* name) const {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return std::nullopt;
        }
        std::string data(size, '\0');
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        data.resize(size);
        std::wstring value = Platform::fromUtf16Le(data);
        while (!value.empty() && value.back() == L'\0') {
            value.pop_back();
        }
        return value;
    }

private:
    HKEY m_key = nullptr;
};

// Creates `path` under `root` and sets its REG_SZ value `name` (null: the
// default value) when `value` is given.
bool writeKey(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring* value) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS && value != nullptr) {
        // The value is written with its terminator, as value->size() + 1 characters, so "ab" is
        // stored as 6 bytes.
        const std::string bytes = Platform::toUtf16Le(std::wstring_view(value->c_str(), value->size() + 1));
        status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size()));
    }
    if (key != nullptr) {
        RegCloseKey(key);
    }
    // A failure of either the create or the set is logged and returns false; the key is closed in
    // both cases.
    if (status != ERROR_SUCCESS) {
        Platform::logLine(kLog, L"cannot write " + path + L" (error " + std::to_wstring(status) + L")");
        return false;
    }
    return true;
}

// Also false when the key cannot be opened.
bool hasSubkeys(HKEY root, const std::wstring& path) {
    Key key;
    return key.open(root, path) && !key.subkeys().empty();
}

// What a registration needs to know of a library.
struct Registration {
    TLIBATTR attributes{};
    std::wstring name;
    std::wstring help;
    struct Named {
        GUID iid;
        std::wstring name;
    };
    std::vector<Named> interfaces;
};

// Takes ownership of the BSTR: it is copied, then freed. A null BSTR gives an empty string.
std::wstring takeBstr(BSTR text) {
    std::wstring out = text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return out;
}

// Collects the library's attributes, its own name and help string, and the IID and name of every
// dispatch or vtable interface; coclasses are skipped. The first failing call ends the walk with
// its HRESULT, after the current type info is released.
HRESULT describe(ITypeLib* library, Registration& out) {
    TLIBATTR* attributes = nullptr;
    HRESULT hr = library->GetLibAttr(&attributes);
    if (FAILED(hr)) {
        return hr;
    }
    out.attributes = *attributes;
    library->ReleaseTLibAttr(attributes);
    BSTR name = nullptr;
    BSTR help = nullptr;
    hr = library->GetDocumentation(-1, &name, &help, nullptr, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    out.name = takeBstr(name);
    out.help = takeBstr(help);
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(hr = library->GetTypeInfo(i, &info))) {
            return hr;
        }
        TYPEATTR* type = nullptr;
        hr = info->GetTypeAttr(&type);
        if (SUCCEEDED(hr)) {
            if (type->typekind == TKIND_DISPATCH || type->typekind == TKIND_INTERFACE) {
                BSTR typeName = nullptr;
                // The name call's result becomes hr, so its failure stops the walk after this
                // type's attributes and info are released.
                hr = info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
                out.interfaces.push_back({type->guid, takeBstr(typeName)});
            }
            info->ReleaseTypeAttr(type);
        }
        info->Release();
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Under root\Software\Classes, writes TypeLib\{libid}\major.minor with its title, the locale\win64
// path, FLAGS and HELPDIR. It then writes, for each interface, Interface\{iid} with the name, the
// proxy-stub CLSID and a TypeLib back-reference carrying Version. Writing stops at the first
// failure, keeps the keys already written and returns TYPE_E_REGISTRYACCESS.
HRESULT registerIn(HKEY root, ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir) {
    if (library == nullptr || fullPath == nullptr) {
        return E_INVALIDARG;
    }
    Registration r;
    if (const HRESULT hr = describe(library, r); FAILED(hr)) {
        return hr;
    }
    const std::wstring classes = L"Software\\Classes\\";
    const std::wstring libid = guidText(r.attributes.guid);
    const std::wstring version = versionText(r.attributes.wMajorVerNum, r.attributes.wMinorVerNum);
    const std::wstring versionKey = classes + L"TypeLib\\" + libid + L"\\" + version;
    // The title is the help string, or the library name when the help string is empty.
    const std::wstring title = r.help.empty() ? r.name : r.help;
    const std::wstring path(fullPath);
    // FLAGS is stored as decimal text, unlike the hex version and locale key names.
    const std::wstring flags = std::to_wstring(r.attributes.wLibFlags);
    // HELPDIR is always written, and is empty when helpDir is null.
    const std::wstring dir = helpDir != nullptr ? std::wstring(helpDir) : std::wstring();
    bool ok =
        writeKey(root, versionKey, nullptr, &title) &&
        writeKey(root, versionKey + L"\\" + hex(r.attributes.lcid) + L"\\" + kPlatformKey, nullptr, &path) &&
        writeKey(root, versionKey + L"\\FLAGS", nullptr, &flags) &&
        writeKey(root, versionKey + L"\\HELPDIR", nullptr, &dir);
    // Every interface gets the same proxy-stub CLSID.
    const std::wstring proxy = guidText(CLSID_PSOAInterface);
    for (const Registration::Named& i : r.interfaces) {
        if (!ok) {
            break;
        }
        const std::wstring key = classes + L"Interface\\" + guidText(i.iid);
        ok = writeKey(root, key, nullptr, &i.name) &&
             writeKey(root, key + L"\\ProxyStubClsid32", nullptr, &proxy) &&
             writeKey(root, key + L"\\TypeLib", nullptr, &libid) &&
             writeKey(root, key + L"\\TypeLib", L"Version", &version);
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Deletes the win64 path for one locale, then the locale key itself if nothing else remains under
// it. The version key, and the interfaces registered for it, go only when no subkey of the version
// parses as hex. FLAGS and HELPDIR don't parse as hex, so they don't keep the version alive. The
// library key goes once it has no subkey left.
HRESULT unregisterIn(HKEY root, REFGUID libid, WORD major, WORD minor, LCID locale, SYSKIND syskind) {
    if (syskind != SYS_WIN64) {
        return E_INVALIDARG;
    }
    const std::wstring classes = L"Software\\Classes\\";
    const std::wstring libidText = guidText(libid);
    const std::wstring version = versionText(major, minor);
    const std::wstring libKey = classes + L"TypeLib\\" + libidText;
    const std::wstring versionKey = libKey + L"\\" + version;
    const std::wstring localeKey = versionKey + L"\\" + hex(locale);
    // A missing registration returns TYPE_E_REGISTRYACCESS before anything is deleted.
    if (Key platformKey; !platformKey.open(root, localeKey + L"\\" + kPlatformKey)) {
        return TYPE_E_REGISTRYACCESS;
    }
    if (RegDeleteKeyW(root, (localeKey + L"\\" + kPlatformKey).c_str()) != ERROR_SUCCESS) {
        return TYPE_E_REGISTRYACCESS;
    }
    if (!hasSubkeys(root, localeKey)) {
        RegDeleteTreeW(root, localeKey.c_str());
        RegDeleteKeyW(root, localeKey.c_str());
    }
    bool localeLeft = false;
    if (Key key; key.open(root, versionKey)) {
        for (const std::wstring& name : key.subkeys()) {
            localeLeft = localeLeft || parseHex(name).has_value();
        }
    }
    if (localeLeft) {
        return S_OK; // the version still serves another locale, with its interfaces
    }
    RegDeleteTreeW(root, versionKey.c_str());
    RegDeleteKeyW(root, versionKey.c_str());
    if (!hasSubkeys(root, libKey)) {
        RegDeleteKeyW(root, libKey.c_str());
    }
    // The interfaces this library version registered.
    std::vector<std::wstring> owned;
    // Ownership is read from the back-reference: an Interface key is collected only if its TypeLib
    // default value parses to this libid and its Version text equals version exactly, so "1.a"
    // matches but "1.A" does not.
    if (Key interfaces; interfaces.open(root, classes + L"Interface")) {
        for (const std::wstring& iid : interfaces.subkeys()) {
            Key typeLib;
            if (!typeLib.open(root, classes + L"Interface\\" + iid + L"\\TypeLib")) {
                continue;
            }
            const std::optional<std::wstring> owner = typeLib.text(nullptr);
            const std::optional<std::wstring> ownerVersion = typeLib.text(L"Version");
            GUID ownerGuid{};
            if (owner && ownerVersion && CLSIDFromString(owner->c_str(), &ownerGuid) == S_OK &&
                ownerGuid == libid && *ownerVersion == version) {
                owned.push_back(classes + L"Interface\\" + iid);
            }
        }
    }
    for (const std::wstring& key : owned) {
        RegDeleteTreeW(root, key.c_str());
        RegDeleteKeyW(root, key.c_str());
    }
    return S_OK;
}

// The path registered for (libid, major, minor, locale), per LoadRegTypeLib.
std::optional<std::wstring> registeredPath(REFGUID libid, WORD major, WORD minor, LCID locale) {
    const std::wstring libKey = L"TypeLib\\" + guidText(libid);
    Key library;
    if (!library.open(HKEY_CLASSES_ROOT, libKey)) {
        return std::nullopt;
    }
    std::optional<std::pair<DWORD, std::wstring>> best; // minor, key name
    for (const std::wstring& name : library.subkeys()) {
        const size_t dot = name.find(L'.');
        if (dot == std::wstring::npos) {
            continue;
        }
        const auto foundMajor = parseHex(name.substr(0, dot));
        const auto foundMinor = parseHex(name.substr(dot + 1));
        if (foundMajor && foundMinor && *foundMajor == major && *foundMinor >= minor &&
            (!best || *foundMinor > best->first)) {
            best = std::make_pair(*foundMinor, name);
        }
    }
    if (!best) {
        return std::nullopt;
    }
    const std::wstring versionKey = libKey + L"\\" + best->second;
    Key version;
    if (!version.open(HKEY_CLASSES_ROOT, versionKey)) {
        return std::nullopt;
    }
    // The registered locales with a path: locale -> path.
    std::vector<std::pair<DWORD, std::wstring>> registered;
    for (const std::wstring& name : version.subkeys()) {
        const auto lcid = parseHex(name);
        Key platform;
        if (!lcid || !platform.open(HKEY_CLASSES_ROOT, versionKey + L"\\" + name + L"\\" + kPlatformKey)) {
            continue;
        }
        if (auto path = platform.text(nullptr); path && !path->empty()) {
            registered.emplace_back(*lcid, *path);
        }
    }
    if (registered.empty()) {
        return std::nullopt;
    }
    // The two default-locale values are first resolved to the actual user or system LCID, so the
    // matches below compare real locales.
    if (locale == LOCALE_USER_DEFAULT) {
        locale = GetUserDefaultLCID();
    } else if (locale == LOCALE_SYSTEM_DEFAULT) {
        locale = GetSystemDefaultLCID();
    }
    // Tries the exact locale, then its primary language with no sublanguage, then 0. If none of
    // these is registered, the lowest registered locale is used, because pairs compare by locale
    // first.
    for (const DWORD wanted :
         {static_cast<DWORD>(locale), static_cast<DWORD>(PRIMARYLANGID(LANGIDFROMLCID(locale))), DWORD{0}}) {
        for (const auto& [lcid, path] : registered) {
            if (lcid == wanted) {
                return path;
            }
        }
    }
    return std::min_element(registered.begin(), registered.end())->second;
}

} // namespace

// Loads a type library from the ELF note of type kNoteType in the module file, parses it and wraps
// it with makeTypeLib. A path that isn't a regular file, a file without the note, and a failed
// parse each log a line and return their own TYPE_E_ code.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** library) noexcept {
    if (file == nullptr || library == nullptr) {
        return E_INVALIDARG;
    }
    *library = nullptr;
    return guarded([&]() -> HRESULT {
        // An empty native path skips the open and uses -1, so it fails as "cannot open".
        const std::string path = Platform::nativePath(file);
        // O_NONBLOCK: a FIFO in the module's place must not hang the caller.
        Platform::Fd fd(path.empty() ? -1
                                     : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Platform::logLine(kLog, L"cannot open " + std::wstring(file));
            return TYPE_E_CANTLOADLIBRARY;
        }
        std::vector<unsigned char> descriptor;
        if (Platform::ElfNotes::find(fd.get(), static_cast<uint64_t>(st.st_size),
                                     Platform::TypeLib::kNoteType,
                                     descriptor) != Platform::ElfNotes::Result::Found) {
            Platform::logLine(kLog, L"no type library in " + std::wstring(file));
            return TYPE_E_CANTLOADLIBRARY;
        }
        // Shared because the ITypeLib and all of its type infos read this one Library.
        auto parsed = std::make_shared<Platform::TypeLib::Library>();
        std::string why;
        switch (Platform::TypeLib::parse(descriptor.data(), descriptor.size(), *parsed, why)) {
        case Platform::TypeLib::Status::Ok:
            break;
        case Platform::TypeLib::Status::UnsupportedFormat:
            Platform::logLine(kLog, L"type library of another format in " + std::wstring(file) + L": " +
                                        Platform::fromUtf8(why));
            return TYPE_E_UNSUPFORMAT;
        case Platform::TypeLib::Status::Malformed:
            Platform::logLine(kLog, L"malformed type library in " + std::wstring(file) + L": " +
                                        Platform::fromUtf8(why));
            return TYPE_E_INVDATAREAD;
        }
        return Platform::TypeLib::makeTypeLib(std::move(parsed), library);
    });
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, ITypeLib** library) noexcept {
    if (library == nullptr) {
        return E_INVALIDARG;
    }
    *library = nullptr;
    return guarded([&]() -> HRESULT {
        // A built-in library wins over any registry entry for the same libid and version.
        if (auto builtIn = Platform::Com::builtInTypeLibrary(libid, major, minor)) {
            return Platform::TypeLib::makeTypeLib(std::move(builtIn), library);
        }
        const std::optional<std::wstring> path = registeredPath(libid, major, minor, locale);
        if (!path) {
            return TYPE_E_LIBNOTREGISTERED;
        }
        // The registered path is loaded like any other module file.
        return LoadTypeLib(path->c_str(), library);
    });
}

HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir) noexcept {
    // The machine-wide registration goes under HKEY_LOCAL_MACHINE; the per-user variant below
    // writes the same layout under HKEY_CURRENT_USER.
    return guarded([&] { return registerIn(HKEY_LOCAL_MACHINE, library, fullPath, helpDir); });
}

HRESULT RegisterTypeLibForUser(ITypeLib* library, OLECHAR* fullPath, OLECHAR* helpDir) noexcept {
    return guarded([&] { return registerIn(HKEY_CURRENT_USER, library, fullPath, helpDir); });
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, SYSKIND syskind) noexcept {
    // Removes from HKEY_LOCAL_MACHINE only; entries written per user stay in place.
    return guarded([&] { return unregisterIn(HKEY_LOCAL_MACHINE, libid, major, minor, locale, syskind); });
}

HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID locale,
                                 SYSKIND syskind) noexcept {
    return guarded([&] { return unregisterIn(HKEY_CURRENT_USER, libid, major, minor, locale, syskind); });
}
