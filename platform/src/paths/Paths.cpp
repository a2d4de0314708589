// The known folders and the conversion of paths. Known folders are computed
// on every call from the root (kernel/Root.cpp) and the caller's environment;
// nothing here creates a folder.
#include "win32/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "kernel/PlatformLog.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

// A root other than "/": user folders move under it.
bool relocated() noexcept {
    return std::strcmp(PlatformRootFolder(), "/") != 0;
}

// With the root at "/" the prefix is empty, so "var/lib" becomes "/var/lib"; with a root of
// "/srv/r" it becomes "/srv/r/var/lib". This relies on the root having no trailing "/" unless it
// is "/" itself.
std::string underRoot(const char* sub) {
    return (relocated() ? std::string(PlatformRootFolder()) : std::string()) + "/" + sub;
}

bool isAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

// An unset, empty or relative variable all come back as an empty string, so callers treat the
// three cases alike as absent.
std::string envAbsolute(const char* name) {
    const char* value = std::getenv(name);
    std::string text = value == nullptr ? std::string() : std::string(value);
    return isAbsolute(text) ? text : std::string();
}

// Tried in order: under a relocated root, "<root>/home/<effective uid>", ignoring HOME and the
// user database; else HOME when it is absolute; else the user database's directory when it is
// absolute. Returns false when none of these gives a path.
bool homeFolder(std::string& home) {
    if (relocated()) {
        home = std::string(PlatformRootFolder()) + "/home/" + std::to_string(::geteuid());
        return true;
    }
    home = envAbsolute("HOME");
    if (!home.empty()) {
        return true;
    }
    // A fixed 16 KiB buffer. If the entry needs more, getpwuid_r fails and the function returns
    // false without retrying with a larger buffer.
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        home = found->pw_dir;
        return true;
    }
    return false;
}

// XDG_DESKTOP_DIR and XDG_DOCUMENTS_DIR: the environment, else the user's
// user-dirs.dirs ("$HOME/..." or an absolute path), else home + fallback.
std::string userDir(const std::string& home, const char* key, const char* fallback) {
    // Under a relocated root the environment and user-dirs.dirs are skipped, so the result is
    // always home + "/" + fallback.
    if (!relocated()) {
        std::string fromEnv = envAbsolute(key);
        if (!fromEnv.empty()) {
            return fromEnv;
        }
        std::string config = envAbsolute("XDG_CONFIG_HOME");
        if (config.empty()) {
            config = home + "/.config";
        }
        // A missing file makes the first getline fail, so the loop does not run and the fallback
        // is used.
        std::ifstream file(config + "/user-dirs.dirs");
        std::string line;
        const std::string prefix = std::string(key) + "=\"";
        while (std::getline(file, line)) {
            // A line must start with KEY=" and end with a quote. The size check keeps the prefix's
            // own quote from counting as the closing one. Lines that are indented or commented are
            // skipped.
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') {
                continue;
            }
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // Example: XDG_DESKTOP_DIR="$HOME/Desk" gives "Desk"… more precisely, "$HOME/Desk"
            // becomes home + "/Desk". The first absolute value wins; a relative one is passed over
            // and scanning goes on.
            if (value.rfind("$HOME", 0) == 0) {
                value = home + value.substr(5);
            }
            if (isAbsolute(value)) {
                return value;
            }
        }
    }
    return home + "/" + fallback;
}

enum class Folder {
    ProgramData,
    ProgramFiles,
    ProgramFilesCommon,
    System,
    Profile,
    LocalAppData,
    LocalAppDataLow,
    RoamingAppData,
    Desktop,
    Documents,
};

struct KnownFolder {
    const KNOWNFOLDERID* id;
    Folder folder;
};

// The X64 and X86 variants map onto the same Folder, so all three Program Files ids give
// "<root>/opt". An id that is not listed here is refused by SHGetKnownFolderPath.
const KnownFolder kKnownFolders[] = {
    {&FOLDERID_ProgramData, Folder::ProgramData},
    {&FOLDERID_ProgramFiles, Folder::ProgramFiles},
    {&FOLDERID_ProgramFilesX64, Folder::ProgramFiles},
    {&FOLDERID_ProgramFilesX86, Folder::ProgramFiles},
    {&FOLDERID_ProgramFilesCommon, Folder::ProgramFilesCommon},
    {&FOLDERID_ProgramFilesCommonX64, Folder::ProgramFilesCommon},
    {&FOLDERID_ProgramFilesCommonX86, Folder::ProgramFilesCommon},
    {&FOLDERID_System, Folder::System},
    {&FOLDERID_SystemX86, Folder::System},
    {&FOLDERID_Profile, Folder::Profile},
    {&FOLDERID_LocalAppData, Folder::LocalAppData},
    {&FOLDERID_LocalAppDataLow, Folder::LocalAppDataLow},
    {&FOLDERID_RoamingAppData, Folder::RoamingAppData},
    {&FOLDERID_Desktop, Folder::Desktop},
    {&FOLDERID_Documents, Folder::Documents},
};

// Machine folders are answered first and need no home folder. Every user folder fails when
// homeFolder finds no home.
bool folderPath(Folder folder, std::string& path) {
    switch (folder) {
    case Folder::ProgramData:
        path = underRoot("var/lib");
        return true;
    case Folder::ProgramFiles:
        path = underRoot("opt");
        return true;
    case Folder::ProgramFilesCommon:
        path = underRoot("opt/common");
        return true;
    case Folder::System:
        path = underRoot("opt/system");
        return true;
    default:
        break;
    }
    std::string home;
    if (!homeFolder(home)) {
        return false;
    }
    std::string localData = home + "/.local/share";
    std::string config = home + "/.config";
    // XDG_DATA_HOME and XDG_CONFIG_HOME count only with the root at "/", matching userDir.
    if (!relocated()) {
        if (std::string env = envAbsolute("XDG_DATA_HOME"); !env.empty()) {
            localData = env;
        }
        if (std::string env = envAbsolute("XDG_CONFIG_HOME"); !env.empty()) {
            config = env;
        }
    }
    switch (folder) {
    case Folder::Profile:
        path = home;
        break;
    case Folder::LocalAppData:
        path = localData;
        break;
    case Folder::LocalAppDataLow:
        // LocalAppDataLow lies inside LocalAppData, not beside it.
        path = localData + "/low";
        break;
    case Folder::RoamingAppData:
        path = config;
        break;
    case Folder::Desktop:
        path = userDir(home, "XDG_DESKTOP_DIR", "Desktop");
        break;
    case Folder::Documents:
        path = userDir(home, "XDG_DOCUMENTS_DIR", "Documents");
        break;
    default:
        return false;
    }
    // Strips trailing slashes but keeps a lone "/". Example: HOME="/home/a/" gives "/home/a".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return true;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Lowers ASCII letters only, so any other letter must match exactly.
wchar_t lower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Length of `prefix` at the start of `path` when it matches case-blind with
// either separator and ends at a separator or the end; 0 otherwise.
size_t matchFolder(std::wstring_view path, std::wstring_view prefix) {
    // Example: the path "C:/Program Files/x" against the prefix "c:\program files" returns 16.
    // "C:\Program Filesx" returns 0 because the character after the prefix is not a separator.
    if (path.size() < prefix.size()) {
        return 0;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const wchar_t a = path[i];
        const wchar_t b = prefix[i];
        if (isSeparator(b) ? !isSeparator(a) : lower(a) != lower(b)) {
            return 0;
        }
    }
    if (path.size() > prefix.size() && !isSeparator(path[prefix.size()])) {
        return 0;
    }
    return prefix.size();
}

struct LiteralFolder {
    const wchar_t* windows;
    const char* native; // under the root
};

// Longest first: "Program Files\Common Files" before "Program Files".
const LiteralFolder kLiteralFolders[] = {
    {L"c:\\program files\\common files", "opt/common"},
    {L"c:\\program files", "opt"},
    {L"c:\\programdata", "var/lib"},
    {L"c:\\windows\\system32", "opt/system"},
};

// `path` (a drive path, "X:" first) with "." and ".." resolved as Windows
// resolves a full path: ".." at the drive's top stays there, empty and "."
// parts vanish, a trailing separator is kept. Done before the literal folders
// are matched, so "C:\ProgramData\..\..\etc" is "C:\etc" (outside every
// literal folder, refused) and never "<root>/var/lib/../../etc" (outside the
// root).
std::wstring resolveDrivePath(std::wstring_view path) {
    // Parts start after the two-character "X:". For "C:\ProgramData\..\..\etc", ProgramData is
    // pushed and popped, the second ".." finds nothing to pop and is ignored, and the result is
    // "C:\etc". A drive-relative "C:foo" comes out as "C:\foo".
    std::vector<std::wstring_view> parts;
    size_t at = 2;
    while (at < path.size()) {
        size_t end = at;
        while (end < path.size() && !isSeparator(path[end])) {
            ++end;
        }
        const std::wstring_view part = path.substr(at, end - at);
        if (part == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::wstring resolved(path.substr(0, 2));
    for (const std::wstring_view part : parts) {
        resolved += L'\\';
        resolved += part;
    }
    // With no parts left the result is "C:\", so a drive's top always ends with a separator.
    if (parts.empty() || isSeparator(path.back())) {
        resolved += L'\\';
    }
    return resolved;
}

// Native form of `path`, or false with the last error set.
bool toNative(std::wstring_view path, std::string& native) {
    // A leading "\\?\" (with either separator) is dropped first, so "\\?\C:\ProgramData" is
    // treated as an ordinary drive path.
    if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && path[2] == L'?' &&
        isSeparator(path[3])) {
        path.remove_prefix(4);
    }
    native.clear();
    std::wstring resolved;
    if (path.size() >= 2 && path[1] == L':' && std::iswalpha(static_cast<wint_t>(path[0]))) {
        resolved = resolveDrivePath(path);
        path = resolved;
        for (const LiteralFolder& literal : kLiteralFolders) {
            if (size_t used = matchFolder(path, literal.windows); used != 0) {
                // The unmatched rest, empty or starting with a separator, is appended below.
                // Example: "C:\ProgramData\App\x.ini" with the root at "/" gives
                // "/var/lib/App/x.ini".
                native = underRoot(literal.native);
                path.remove_prefix(used);
                break;
            }
        }
        if (native.empty()) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              L"A drive path outside the known folders has no native form: " +
                                  std::wstring(path));
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
    } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]) &&
               (path[0] == L'\\' || path[1] == L'\\')) {
        Platform::logLine(Platform::kPlatformLogPrefix,
                          L"A network path has no native form: " + std::wstring(path));
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Every other path, whether relative or already native, only has its backslashes turned into
    // slashes: "a\b" becomes "a/b". It is neither resolved nor placed under the root. An empty
    // input gives an empty result.
    std::wstring rest(path);
    for (wchar_t& c : rest) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    native += Platform::toUtf8(rest);
    return true;
}

// With a null out, returns the needed length without the terminator. A buffer with no room for the
// terminator sets ERROR_INSUFFICIENT_BUFFER and returns 0. On success, returns the length copied,
// terminator not counted.
template <typename Char> size_t deliver(const std::basic_string<Char>& text, Char* out, size_t outCap) {
    if (out == nullptr) {
        return text.size();
    }
    if (outCap < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = Char();
    return text.size();
}

} // namespace

size_t PlatformToNativePath(LPCWSTR path, char* out, size_t outCap) noexcept {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        std::string native;
        if (!toNative(path, native)) {
            return 0;
        }
        // An empty result returns 0 with ERROR_SUCCESS, so the caller can tell it apart from a
        // failure, which sets its own error.
        if (native.empty()) {
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        return deliver(native, out, outCap);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

size_t PlatformFromNativePath(const char* path, wchar_t* out, size_t outCap) noexcept {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        // The same as above: an empty conversion is a success that returns 0.
        const std::wstring wide = Platform::fromUtf8(path);
        if (wide.empty()) {
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        return deliver(wide, out, outCap);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// flags are ignored. *path is nulled before any further check, so every later failure leaves it
// null. The string is allocated with CoTaskMemAlloc, so the caller frees it with CoTaskMemFree.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) noexcept {
    (void)flags;
    if (path == nullptr) {
        Platform::logLine(Platform::kPlatformLogPrefix, L"SHGetKnownFolderPath: null out pointer");
        return E_INVALIDARG;
    }
    *path = nullptr;
    if (token != nullptr) {
        Platform::logLine(
            Platform::kPlatformLogPrefix,
            L"SHGetKnownFolderPath: only the caller's own folders are known (a token was passed)");
        return E_INVALIDARG;
    }
    try {
        const KnownFolder* entry = nullptr;
        for (const KnownFolder& known : kKnownFolders) {
            // A linear search that compares identifiers by value, not by address, so a caller's
            // own copy of an id matches.
            if (*known.id == id) {
                entry = &known;
                break;
            }
        }
        if (entry == nullptr) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              L"SHGetKnownFolderPath: unknown folder identifier");
            return E_INVALIDARG;
        }
        std::string native;
        if (!folderPath(entry->folder, native)) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              L"SHGetKnownFolderPath: no home folder for the caller");
            return E_FAIL;
        }
        const std::wstring wide = Platform::fromUtf8(native);
        auto* memory = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
        if (memory == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::copy(wide.begin(), wide.end(), memory);
        memory[wide.size()] = L'\0';
        *path = memory;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The text is 10 characters long. A null buffer, or one smaller than 11, returns 11, the size
// needed including the terminator. Success returns 10.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) noexcept {
    static constexpr wchar_t kWindows[] = L"C:\\Windows";
    constexpr UINT length = static_cast<UINT>(sizeof(kWindows) / sizeof(kWindows[0]) - 1);
    if (buffer == nullptr || size < length + 1) {
        return length + 1;
    }
    std::copy(kWindows, kWindows + length + 1, buffer);
    return length;
}

// The buffer is taken to hold MAX_PATH characters. The two quotes and the terminator must fit,
// hence length + 3. Example: "a b" (3) becomes "\"a b\"" (5 plus terminator). A path without a
// space is left untouched and FALSE is returned.
BOOL PathQuoteSpacesW(LPWSTR path) noexcept {
    if (path == nullptr) {
        return FALSE;
    }
    const size_t length = std::wcslen(path);
    if (std::wcschr(path, L' ') == nullptr || length + 3 > MAX_PATH) {
        return FALSE;
    }
    // wmemmove is used because the source and destination overlap by one character.
    std::wmemmove(path + 1, path, length);
    path[0] = L'"';
    path[length + 1] = L'"';
    path[length + 2] = L'\0';
    return TRUE;
}
