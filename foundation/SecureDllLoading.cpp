/*
 * Narrows where the process finds DLLs. initializeSecureDllLoading limits the default search to
 * the System folder. The two loaders skip searching entirely: loadSystemLibrary builds a full
 * System-folder path from a bare name, and loadLibraryAbsolute turns away any path isAbsolute
 * rejects. The helpers in the unnamed namespace only classify path text and keep no state between
 * calls.
 */
#include "foundation/SecureDllLoading.h"

#include <string>

#include "foundation/FormatString.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Paths.h"

namespace Brevant {
namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Worked cases: "C:\x" passes as a drive path, while "C:x" fails because path[2] is not a
// separator. For "\\srv\share", text is "srv\share", serverEnd is 3, 4 < 9 and text[4] is 's', so
// it passes. "\\srv\" fails because 4 < 4 is false.
bool isAbsolute(const wchar_t* path) {
    if (path[0] == L'/') {
        return true;
    }
    // The && chain short-circuits, so path[1] is read only after path[0] is a letter, and path[2]
    // only after path[1] is ':'. Each read therefore stays within a terminated string.
    const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && isSeparator(path[2]);
    // "\\server\share\...": a root name (server and share) and a root folder.
    bool share = false;
    // Requiring path[2] to be present and not a separator turns away "\\" alone and "\\\..."
    // before any server name is searched for.
    if (path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\0' && !isSeparator(path[2])) {
        const std::wstring text(path + 2);
        const size_t serverEnd = text.find_first_of(L"\\/");
        share = serverEnd != std::wstring::npos && serverEnd + 1 < text.size() &&
                !isSeparator(text[serverEnd + 1]);
    }
    return drive || share;
}

} // namespace

bool initializeSecureDllLoading() {
    using SetDefaultDllDirectoriesFn = BOOL (*)(DWORD);
    // GetModuleHandleW adds no reference to the module, so there is nothing to free on either
    // return.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
        return false;
    }
    auto setDirectories =
        Platform::procAddress<SetDefaultDllDirectoriesFn>(kernel, "SetDefaultDllDirectories");
    return setDirectories != nullptr && setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) == 1;
}

HMODULE loadSystemLibrary(LPCWSTR fileName, DWORD flags) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PWSTR folder = nullptr;
    // The folder text is allocated by the shell with the COM task allocator. It is freed on
    // failure as well as on success, since a failing call may still have set it.
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &folder);
    if (FAILED(result) || folder == nullptr) {
        CoTaskMemFree(folder);
        return nullptr;
    }
    const std::wstring path = Halvard::FormatString(L"%s\\%s", folder, fileName);
    CoTaskMemFree(folder);
    // Masking out LOAD_WITH_ALTERED_SEARCH_PATH (0x8) stops caller flags from switching the
    // dependency search to the alternate order. For example, flags 0x8 become 0.
    return LoadLibraryExW(path.c_str(), nullptr, flags & ~LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE loadSystemLibrary(LPCWSTR fileName) {
    return loadSystemLibrary(fileName, 0);
}

HMODULE loadLibraryAbsolute(LPCWSTR path, DWORD flags) {
    // The null test must come first because isAbsolute reads path[0] unconditionally.
    if (path == nullptr || !isAbsolute(path)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExW(path, nullptr, flags);
}

HMODULE loadLibraryAbsolute(LPCWSTR path) {
    return loadLibraryAbsolute(path, 0);
}

} // namespace Brevant
