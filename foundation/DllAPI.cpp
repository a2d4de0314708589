#include "foundation/DllAPI.h"

#include "diagnostics/Logging.h"
#include "foundation/CodeTrust.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace Brevant {

bool DllAPI::loadLibrary(const std::wstring& path, HMODULE* module) {
    if (module == nullptr) {
        return false;
    }
    *module = TrustedLoadLibraryEx(path.c_str(), 0);
    if (*module != nullptr) {
        return true;
    }
    const DWORD error = GetLastError();
    if (ETWLogging::IsLogLevelEnabled(ETWLogging::Error)) {
        ETWLogging::Log(ETWLogging::Error, L"DllAPI", L"Brevant::DllAPI::loadLibrary", __LINE__,
                        L"LoadLibrary Failed. GLE: %lu", error);
    }
    return false;
}

FARPROC DllAPI::getProcAddress(HMODULE module, const char* name) {
    return GetProcAddress(module, name);
}

bool DllAPI::verifyTrust(const std::wstring& path) {
    return !path.empty() && VerifyFileTrust(path.c_str()) == ERROR_SUCCESS;
}

bool DllAPI::freeLibrary(HMODULE module) {
    return FreeLibrary(module) != FALSE;
}

bool DllAPI::getModuleHandleEx(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    return GetModuleHandleExW(flags, moduleName, module) != FALSE;
}

} // namespace Brevant
