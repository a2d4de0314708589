#include "modulehost/LibraryFactory.h"

#include <exception>

#include "diagnostics/Logging.h"
#include "modulehost/ModuleLib.h"

namespace Brevant {

std::shared_ptr<ModuleLib> LibraryFactory::create(const ModuleDefinition& definition,
                                                  const std::wstring& modulePath) {
    // The default proxy builds its own bus client, which throws when the bus
    // library cannot be bound; that module then cannot be hosted.
    try {
        return std::make_shared<ModuleLib>(definition, modulePath, nullptr, nullptr);
    } catch (const std::exception& e) {
        ETWLogging::LogHere(ETWLogging::Error, L"ModuleLib",
                            L"Failed to create module library. Module: %ls. Error: %hs.", definition.name,
                            e.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, L"ModuleLib",
                            L"Failed to create module library. Module: %ls. Error: %hs.", definition.name,
                            "unexpected exception");
    }
    return nullptr;
}

} // namespace Brevant
