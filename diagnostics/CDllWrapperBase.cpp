#include "diagnostics/CDllWrapperBase.h"

#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Trust.h"

// The file is opened once; the check reads that open file and the loader maps
// that same file, so a file swapped at the path after the check is never the
// one loaded.

namespace Halvard {
namespace {

typedef void (*ReferenceFunction)();

bool isAbsolute(const std::wstring& path) {
    if (!path.empty() && (path[0] == L'/' || path[0] == L'\\')) {
        return true;
    }
    return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

} // namespace

DWORD CDllWrapperBase::CheckFile(HANDLE) {
    return ERROR_SUCCESS;
}

CDllWrapperBase::~CDllWrapperBase() {
    if (m_module == nullptr) {
        return;
    }
    if (auto release = reinterpret_cast<ReferenceFunction>(GetProcAddress(m_module, "DllRelease"))) {
        release();
    }
    FreeLibrary(m_module);
    m_module = nullptr;
}

DWORD CDllWrapperBase::Load(const std::wstring& path) {
    if (m_module != nullptr) {
        return ERROR_SUCCESS;
    }
    if (!isAbsolute(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    const HANDLE file = PlatformOpenFileForTrust(path.c_str());
    if (file == nullptr) {
        return GetLastError();
    }
    const DWORD objection = CheckFile(file);
    if (objection != ERROR_SUCCESS) {
        CloseHandle(file);
        return objection;
    }
    const HMODULE module = PlatformLoadLibraryFromHandle(file, nullptr);
    const DWORD loadError = module == nullptr ? GetLastError() : ERROR_SUCCESS;
    CloseHandle(file);
    if (module == nullptr) {
        return loadError == ERROR_SUCCESS ? ERROR_MOD_NOT_FOUND : loadError;
    }
    m_module = module;
    const DWORD before = GetLastError();
    if (auto addRef = reinterpret_cast<ReferenceFunction>(GetProcAddress(m_module, "DllAddRef"))) {
        addRef();
    }
    SetLastError(before);
    return ERROR_SUCCESS;
}

} // namespace Halvard
