#include "foundation/FileHelpers.h"

// The helpers follow the Windows algorithms with two Linux adjustments:
//  - A symbolic link is never walked into. Windows reports a link to a folder
//    as a folder (with the reparse-point attribute); a recursive deletion
//    that descended into it would delete files outside the tree it was
//    given, so links are removed as links.
//  - A folder's read-only attribute (its owner write bit) is cleared before
//    its content is deleted, since on Linux that bit, unlike on Windows,
//    keeps the entries inside from being removed.
// A path that begins with a separator is absolute here: there is no drive to
// borrow from the current folder.
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/CLogger.h"
#include "foundation/StringHelpers.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"

namespace Halvard {

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr const wchar_t* kLogSource = L"Foundation\\FileHelpers";
constexpr DWORD kErrorLevel = 2;

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

size_t lastSeparator(const std::wstring& path) {
    return path.find_last_of(L"\\/");
}

size_t countSeparators(const std::wstring& path) {
    size_t count = 0;
    for (wchar_t c : path) {
        count += isSeparator(c) ? 1 : 0;
    }
    return count;
}

bool isEmpty(const wchar_t* path) {
    return path == nullptr || *path == L'\0';
}

bool isDotName(const std::wstring& name) {
    return name == L"." || name == L"..";
}

DWORD attributesOf(const wchar_t* path) {
    return isEmpty(path) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
}

bool isLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Clears FILE_ATTRIBUTE_READONLY when it is set.
void clearReadOnly(const std::wstring& path, DWORD attributes) {
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

struct FindHandle {
    HANDLE handle;
    ~FindHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            FindClose(handle);
        }
    }
};

// Creating one level: 183 counts as success only when a folder stands there.
DWORD createLevel(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && IsDirectory(path.c_str())) {
        return ERROR_SUCCESS;
    }
    return error;
}

} // namespace

bool IsDirectory(const wchar_t* path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const wchar_t* path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsRegularFile(const wchar_t* path) {
    if (isEmpty(path)) {
        return false;
    }
    const std::string native = Platform::nativePath(path);
    std::error_code error;
    return !native.empty() && std::filesystem::is_regular_file(native, error);
}

bool DeleteFiles(const wchar_t* pattern, bool recurse) {
    if (isEmpty(pattern)) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Empty pattern.");
        return false;
    }
    const std::wstring text(pattern);
    if (isDotName(text)) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Invalid pattern \"%ls\".", text);
        return false;
    }
    const size_t separator = lastSeparator(text);
    if (separator == std::wstring::npos || separator + 1 == text.size()) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Pattern \"%ls\" has no folder part or no file part.",
                         text);
        return false;
    }
    const std::wstring folder = text.substr(0, separator + 1);

    WIN32_FIND_DATAW data;
    FindHandle find{FindFirstFileW(pattern, &data)};
    if (find.handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    do {
        const std::wstring name(data.cFileName);
        const std::wstring path = folder + name;
        const DWORD attributes = data.dwFileAttributes;
        if (isLink(attributes)) {
            // Removed as a link, never walked into; a link to a folder is a
            // folder to the caller, so it stays without `recurse`.
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                ok = DeleteFileW(path.c_str()) && ok;
            } else if (recurse) {
                ok = RemoveDirectoryW(path.c_str()) && ok;
            }
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (!isDotName(name) && recurse) {
                ok = DeleteDirectory(path.c_str()) && ok;
            }
        } else {
            clearReadOnly(path, attributes);
            ok = DeleteFileW(path.c_str()) && ok;
        }
    } while (FindNextFileW(find.handle, &data));
    return ok;
}

bool DeleteDirectory(const wchar_t* path) {
    if (isEmpty(path)) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Empty path.");
        return false;
    }
    const std::wstring folder(path);
    if (isDotName(folder)) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Invalid path \"%ls\".", folder);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"\"%ls\" is not a folder.", folder);
        return false;
    }
    if (isLink(attributes)) {
        return RemoveDirectoryW(path);
    }
    clearReadOnly(folder, attributes);
    const bool endsWithSeparator = isSeparator(folder.back());
    if (!DeleteFiles((folder + (endsWithSeparator ? L"*.*" : L"\\*.*")).c_str(), true)) {
        return false;
    }
    return RemoveDirectoryW(path);
}

DWORD CreateDirectoryRecursive(const wchar_t* path) {
    if (isEmpty(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (IsDirectory(path)) {
        return ERROR_SUCCESS;
    }
    std::wstring text(path);
    const bool hadPrefix = text.compare(0, kLongPrefix.size(), kLongPrefix) == 0;
    if (hadPrefix) {
        text.erase(0, kLongPrefix.size());
    }
    if (countSeparators(text) == 0) {
        return ERROR_SUCCESS;
    }
    const std::wstring prefix = hadPrefix ? std::wstring(kLongPrefix) : std::wstring();
    // The levels still missing, deepest first; the walk up stops at the first
    // folder that exists, as a recursion on the parent would.
    std::vector<std::wstring> missing{text};
    while (countSeparators(missing.back()) > 1) {
        const std::wstring& level = missing.back();
        std::wstring parent = level.substr(0, lastSeparator(level));
        if (IsDirectory((prefix + parent).c_str())) {
            break;
        }
        missing.push_back(std::move(parent));
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        const DWORD error = createLevel(prefix + *level);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

bool CreateDirectoryPath(const wchar_t* path, DWORD* errorCode) {
    DWORD error = ERROR_SUCCESS;
    bool ok = false;
    if (isEmpty(path)) {
        CLogger::LogHere(kErrorLevel, kLogSource, L"Empty path.");
        error = ERROR_INVALID_PARAMETER;
    } else if (IsDirectory(path)) {
        error = ERROR_ALREADY_EXISTS;
        ok = true;
    } else {
        const std::wstring text(path);
        std::wstring full;
        if (text.compare(0, kLongPrefix.size(), kLongPrefix) == 0 || isSeparator(text[0]) ||
            (text.size() > 1 && text[1] == L':')) {
            full = text;
        } else {
            const std::wstring current = GetCurrentFolder();
            full = current + (current.empty() || isSeparator(current.back()) ? L"" : L"/") + text;
        }
        error = CreateDirectoryRecursive(full.c_str());
        ok = error == ERROR_SUCCESS;
    }
    if (errorCode != nullptr) {
        *errorCode = error;
    }
    return ok;
}

std::wstring GetCurrentFolder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) {
            return std::wstring();
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length); // the size needed, terminator included
    }
}

bool SplitModulePath(HMODULE module, std::wstring& folder, bool keepSeparator, std::wstring& fileName) {
    const std::wstring path = GetModuleFilePath(module);
    const size_t separator = lastSeparator(path);
    if (path.empty() || separator == std::wstring::npos) {
        return false;
    }
    folder = path.substr(0, keepSeparator ? separator + 1 : separator);
    fileName = path.substr(separator + 1);
    return true;
}

bool GetModuleFolder(std::wstring& folder, bool keepSeparator) {
    std::wstring fileName;
    return SplitModulePath(nullptr, folder, keepSeparator, fileName);
}

} // namespace Halvard
