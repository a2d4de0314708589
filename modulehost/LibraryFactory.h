#pragma once
// Makes the ModuleLib of one module definition whose library was found in
// `modulePath`; the supervisor's seam for its modules.
#include <memory>
#include <string>

#include "moduledef/ModuleDefinition.h"

namespace Brevant {

class ModuleLib;

class LibraryFactory {
public:
    virtual ~LibraryFactory() = default;
    // A ModuleLib with the default library factory and a new proxy; null when
    // none can be made.
    virtual std::shared_ptr<ModuleLib> create(const ModuleDefinition& definition,
                                              const std::wstring& modulePath);
};

} // namespace Brevant
