// The factory of the settings module library (Korvane.dll): the module
// table's createModule and destroyModule (modulebase/Module.h).
#include <exception>
#include <memory>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "foundation/PathAPI.h"
#include "modulebase/Module.h"
#include "modules/settings/KorvaneImpl.h"
#include "modules/settings/Sqlite3API.h"
#include "modules/settings/Sqlite3DB.h"

namespace Brevant {

namespace {
constexpr const wchar_t* kLogSource = L"KorvaneModule";
} // namespace

MODULE_STATUS createModule(Module** module) {
    if (module == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create Korvane Module. Invalid parameter.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    try {
        auto pathAPI = std::make_shared<PathAPI>();
        auto sqlite = std::make_shared<Sqlite3API>();
        // In a process that already holds plain libsqlite3, this library's
        // SQLite calls bind to that one, and the first keyed call crashes.
        if (!sqlite->libraryMatchesHeader()) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create Korvane Module.");
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        *module = new KorvaneImpl(std::make_shared<Sqlite3DB>(pathAPI, sqlite));
    } catch (const std::exception&) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create Korvane Module.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Created Korvane Module.");
    return MODULE_STATUS_SUCCESS;
}

void destroyModule(Module* module) {
    delete module;
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Destroyed Korvane Module.");
}

} // namespace Brevant
