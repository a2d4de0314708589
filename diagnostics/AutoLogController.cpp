/*
 * Sets up the controller in stages: it picks the name and finder, finds the DLL path, loads it,
 * then starts the session under that name. Stages up to the load record their error in m_status
 * and return early. The destructor stops the session under the same name.
 */
#include "diagnostics/AutoLogController.h"

#include <new>

namespace ETWLogging {

AutoLogController::AutoLogController(const wchar_t* applicationName,
                                     std::unique_ptr<LogControllerHelper> finder) {
    try {
        m_applicationName =
            applicationName != nullptr && *applicationName != L'\0' ? applicationName : L"Marrick";
        m_finder = finder ? std::move(finder) : std::make_unique<LogControllerHelper>();
    } catch (const std::bad_alloc&) {
        m_status = ERROR_OUTOFMEMORY;
        return;
    }
    std::wstring path;
    bool found = false;
    // Running out of memory inside Find counts as not found, so it yields ERROR_ACCESS_DENIED
    // rather than ERROR_OUTOFMEMORY.
    try {
        found = m_finder->Find(m_applicationName.c_str(), path);
    } catch (const std::bad_alloc&) {
        found = false;
    }
    if (!found) {
        m_status = ERROR_ACCESS_DENIED;
        return;
    }
    const DWORD loaded = Load(path);
    if (loaded != ERROR_SUCCESS) {
        m_status = loaded;
        return;
    }
    m_status = Start(m_applicationName.c_str());
}

DWORD AutoLogController::CheckFile(HANDLE file) {
    return VerifyLogControllerFile(file) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

AutoLogController::~AutoLogController() {
    // This uses the stored name, so Stop targets the session Start opened.
    Stop(0, m_applicationName.c_str());
    m_finder.reset();
}

} // namespace ETWLogging
