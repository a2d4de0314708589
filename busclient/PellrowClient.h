#pragma once
// The module supervisor of a host process, reached through the supervisor
// library: every operation is logged on entry and with its outcome, runs in a
// guard (an exception becomes MODULE_STATUS_UNKNOWN_EXCEPTION) and returns the
// library's status. Adds no lock: the library serialises the calls.
#include <memory>
#include <string>
#include <vector>

#include "busclient/Pellrow.h"
#include "busclient/PellrowLib.h"

namespace Brevant {

class PellrowClient : public Pellrow {
public:
    // Binds the supervisor library and creates a supervisor in the given mode;
    // throws ModuleException when that fails.
    explicit PellrowClient(bool onDemand);
    // For a host that binds the library itself (never null).
    explicit PellrowClient(std::shared_ptr<PellrowLib> lib);
    // Releases the supervisor (which stops it and unloads its modules), then the library.
    ~PellrowClient() override = default;
    PellrowClient(const PellrowClient&) = delete;
    PellrowClient& operator=(const PellrowClient&) = delete;

    MODULE_STATUS initialize(std::shared_ptr<AppConfig> config, const PellrowParameters& parameters) override;
    MODULE_STATUS start() override;
    MODULE_STATUS stop() override;
    MODULE_STATUS wait() override;
    MODULE_STATUS addModule(const ModuleDefinition& definition) override;
    MODULE_STATUS addModuleList(const std::vector<ModuleDefinition>& definitions,
                                std::vector<PellrowModuleResult>& results) override;
    MODULE_STATUS loadModule(const ModuleDefinition& definition) override;
    MODULE_STATUS loadModuleList(const std::vector<ModuleDefinition>& definitions,
                                 std::vector<PellrowModuleResult>& results) override;
    MODULE_STATUS unloadModule(const std::wstring& name, bool synchronous) override;
    MODULE_STATUS purgeModule(const std::wstring& name, bool synchronous) override;
    std::shared_ptr<Stanlow> createStanlowBridge(const std::wstring& name,
                                                 std::shared_ptr<Halvard::IOCContainer> container) override;

private:
    std::shared_ptr<PellrowLib> m_lib;
};

} // namespace Brevant
