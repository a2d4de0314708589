#pragma once
// The module supervisor as a host process drives it: configure, start, add
// and load module definitions, unload and purge modules, stop. Every outcome
// is a status; implementations log it. The slot order is a contract.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "busclient/AppConfig.h"
#include "busclient/Stanlow.h"
#include "foundation/IOCContainer.h"
#include "foundation/ModuleStatus.h"
#include "moduledef/ModuleDefinition.h"

namespace Brevant {

// Parameters handed on to every module at its initialization.
using PellrowParameters = std::unordered_map<std::wstring, std::wstring>;
// One module's outcome in a list operation: its status and its name.
using PellrowModuleResult = std::pair<MODULE_STATUS, std::wstring>;

class Pellrow {
public:
    virtual ~Pellrow() = default;

    virtual MODULE_STATUS initialize(std::shared_ptr<AppConfig> config,
                                     const PellrowParameters& parameters) = 0;
    virtual MODULE_STATUS start() = 0;
    virtual MODULE_STATUS stop() = 0;
    virtual MODULE_STATUS wait() = 0;
    virtual MODULE_STATUS addModule(const ModuleDefinition& definition) = 0;
    // Appends one outcome per definition, in definition order (`results` is not cleared).
    virtual MODULE_STATUS addModuleList(const std::vector<ModuleDefinition>& definitions,
                                        std::vector<PellrowModuleResult>& results) = 0;
    virtual MODULE_STATUS loadModule(const ModuleDefinition& definition) = 0;
    virtual MODULE_STATUS loadModuleList(const std::vector<ModuleDefinition>& definitions,
                                         std::vector<PellrowModuleResult>& results) = 0;
    virtual MODULE_STATUS unloadModule(const std::wstring& name, bool synchronous) = 0;
    virtual MODULE_STATUS purgeModule(const std::wstring& name, bool synchronous) = 0;
    // A bus bridge named `name` over a new bus client, registered in `container`; null on failure.
    virtual std::shared_ptr<Stanlow>
    createStanlowBridge(const std::wstring& name, std::shared_ptr<Halvard::IOCContainer> container) = 0;
};

} // namespace Brevant
