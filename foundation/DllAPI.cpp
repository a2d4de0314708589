/*
 * Implements the DLL seam over the code-trust loader and the platform module calls. Each method
 * forwards to one call. The load methods share loaded(), which stores the result and logs the last
 * error on failure.
 */
#include "foundation/DllAPI.h"

#include "foundation/CLogger.h"
#include "foundation/CodeTrust.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Trust.h"

namespace Brevant {

namespace {

// The result is stored even when it is null, so the caller's handle is cleared on failure.
bool loaded(HMODULE* module, HMODULE result) {
    *module = result;
    if (result != nullptr) {
        return true;
    }
    // The error is read before any other call, so it is still the loader's or the trust check's
    // result.
    const DWORD error = GetLastError();
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, L"DllAPI",
                                     Halvard::LoggedAs{L"Brevant::DllAPI::loadLibrary"},
                                     L"LoadLibrary Failed. GLE: %lu", error);
    return false;
}

} // namespace

bool DllAPI::loadLibrary(const std::wstring& path, HMODULE* module) {
    if (module == nullptr) {
        return false;
    }
    return loaded(module, TrustedLoadLibraryEx(path.c_str(), 0));
}

HANDLE DllAPI::openFile(const std::wstring& path) {
    return PlatformOpenFileForTrust(path.c_str());
}

bool DllAPI::closeFile(HANDLE file) {
    // A null handle is refused without calling CloseHandle.
    return file != nullptr && CloseHandle(file) != FALSE;
}

bool DllAPI::loadLibraryFromFile(HANDLE file, HMODULE* module) {
    if (module == nullptr) {
        return false;
    }
    return loaded(module, TrustedLoadLibraryFromHandle(file));
}

bool DllAPI::getLoadedModule(HANDLE file, HMODULE* module) {
    if (module == nullptr) {
        return false;
    }
    *module = PlatformGetLoadedModuleForHandle(file);
    return *module != nullptr;
}

FARPROC DllAPI::getProcAddress(HMODULE module, const char* name) {
    return GetProcAddress(module, name);
}

bool DllAPI::verifyTrust(const std::wstring& path) {
    // An empty path is refused before the trust check is called.
    return !path.empty() && VerifyFileTrust(path.c_str()) == ERROR_SUCCESS;
}

bool DllAPI::freeLibrary(HMODULE module) {
    return FreeLibrary(module) != FALSE;
}

bool DllAPI::getModuleHandleEx(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    return GetModuleHandleExW(flags, moduleName, module) != FALSE;
}

} // namespace Brevant
