/*
 * Wraps the DllAPI seam with logging and exception containment. Each call goes through guarded(),
 * so a throwing seam yields a fixed failure value. The path form of loadDLL first looks for an
 * already loaded module, then loads with the trust check. The handle form works the same way over
 * a file from openDLL, which closeDLL must later release.
 */
#include "foundation/DllLoader.h"

#include <exception>

#include "foundation/CLogger.h"
#include "foundation/ModuleStatus.h"
#include "win32/Kernel.h"

namespace Brevant {
namespace {

constexpr const wchar_t* kLogSource = L"DllLoader";

// Seams are replaceable, so a throw from one must end as a status here
// rather than unwind through a caller that is halfway through a load.
template <typename Result, typename Call> Result guarded(Result onException, Call&& call) {
    try {
        return call();
    } catch (...) {
        return onException;
    }
}

} // namespace

DllLoader::DllLoader(std::shared_ptr<DllAPI> dllApi)
    : m_dllApi(dllApi ? std::move(dllApi) : std::make_shared<DllAPI>()) {}

DllLoader::~DllLoader() = default;

bool DllLoader::loadDLL(const std::wstring& path, HMODULE* module) {
    if (module == nullptr) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Warning, kLogSource,
                                         L"Invalid pHandle specified. Exiting.");
        return false;
    }
    // The loaded object is found by its file (device and inode), so a file
    // replaced since it was loaded is not mistaken for the loaded one.
    HMODULE loaded = nullptr;
    // With flags 0 a module found here gains a reference, so every success returns a module the
    // caller must release with freeLibrary.
    if (guarded(false, [&] { return m_dllApi->getModuleHandleEx(0, path.c_str(), &loaded); }) &&
        loaded != nullptr) {
        *module = loaded;
        return true;
    }
    HMODULE handle = nullptr;
    // A throw from the seam becomes MODULE_STATUS_UNKNOWN_EXCEPTION, which the log line below
    // names. A plain refusal is MODULE_STATUS_UNSUCCESSFUL.
    const MODULE_STATUS status = guarded(MODULE_STATUS_UNKNOWN_EXCEPTION, [&] {
        return m_dllApi->loadLibrary(path, &handle) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
    });
    // Success needs both the seam's true and a non-null handle; otherwise *module is left
    // untouched.
    if (status == MODULE_STATUS_SUCCESS && handle != nullptr) {
        *module = handle;
        return true;
    }
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                     L"Failed to load library. Error code: %ls(%lu).",
                                     moduleStatusToString(status), status);
    return false;
}

HANDLE DllLoader::openDLL(const std::wstring& path) {
    // A throwing openFile yields null here, and the error logged is then whatever the last error
    // happened to be.
    HANDLE file = guarded(static_cast<HANDLE>(nullptr), [&] { return m_dllApi->openFile(path); });
    if (file == nullptr) {
        const DWORD error = GetLastError();
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                         L"Failed to open library: %ls. Error code: %lu.", path, error);
    }
    return file;
}

void DllLoader::closeDLL(HANDLE file) {
    // The close result and any throw are ignored, so closeDLL reports nothing.
    if (file != nullptr) {
        guarded(false, [&] { return m_dllApi->closeFile(file); });
    }
}

bool DllLoader::loadDLL(HANDLE file, HMODULE* module) {
    // A null file is refused with the same warning as a null out pointer.
    if (module == nullptr || file == nullptr) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Warning, kLogSource,
                                         L"Invalid pHandle specified. Exiting.");
        return false;
    }
    HMODULE loaded = nullptr;
    // The module already loaded from this very open file is reused before loading again.
    if (guarded(false, [&] { return m_dllApi->getLoadedModule(file, &loaded); }) && loaded != nullptr) {
        *module = loaded;
        return true;
    }
    HMODULE handle = nullptr;
    const MODULE_STATUS status = guarded(MODULE_STATUS_UNKNOWN_EXCEPTION, [&] {
        return m_dllApi->loadLibraryFromFile(file, &handle) ? MODULE_STATUS_SUCCESS
                                                            : MODULE_STATUS_UNSUCCESSFUL;
    });
    if (status == MODULE_STATUS_SUCCESS && handle != nullptr) {
        *module = handle;
        return true;
    }
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                     L"Failed to load library. Error code: %ls(%lu).",
                                     moduleStatusToString(status), status);
    return false;
}

FARPROC DllLoader::getProcAddress(HMODULE module, const char* name) {
    // A throw is logged the same way as a missing export.
    const FARPROC address =
        guarded(static_cast<FARPROC>(nullptr), [&] { return m_dllApi->getProcAddress(module, name); });
    if (address == nullptr) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Warning, kLogSource,
                                         L"getProcAddress was unsuccessful in finding the handle's address");
    }
    return address;
}

bool DllLoader::freeLibrary(HMODULE module) {
    // A throw reports false, as a failed free does.
    return guarded(false, [&] { return m_dllApi->freeLibrary(module); });
}

} // namespace Brevant
