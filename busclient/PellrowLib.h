#pragma once
// The supervisor library bound by a host: finds, checks, loads and binds
// "Pellrow.dll", creates one supervisor handle and turns every call into the
// library's packed records and one table entry. One owner; the calls are
// serialised inside the library, so they may come from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "abi/PellrowFunctions.h"
#include "busclient/AppConfig.h"
#include "busclient/Pellrow.h"
#include "foundation/ModuleStatus.h"
#include "foundation/SharedLibrary.h"
#include "moduledef/ModuleDefinition.h"

namespace Brevant {

class PellrowLib {
public:
    // A null library: "Pellrow.dll" is found through the default search list
    // and loaded with signature checking. Throws ModuleException when the
    // library cannot be loaded or no supervisor can be created.
    PellrowLib(bool onDemand, std::shared_ptr<SharedLibrary> library);
    // Releases the supervisor (a failure is only logged), then the library.
    virtual ~PellrowLib();
    PellrowLib(const PellrowLib&) = delete;
    PellrowLib& operator=(const PellrowLib&) = delete;

    virtual MODULE_STATUS initialize(std::shared_ptr<AppConfig> config, const PellrowParameters& parameters);
    virtual MODULE_STATUS start();
    virtual MODULE_STATUS stop();
    virtual MODULE_STATUS wait();
    virtual MODULE_STATUS addModule(const ModuleDefinition& definition);
    // Both lists append (status, name) per definition in order. A slot the
    // library leaves unwritten reads MODULE_STATUS_UNSUCCESSFUL.
    virtual MODULE_STATUS addModuleList(const std::vector<ModuleDefinition>& definitions,
                                        std::vector<PellrowModuleResult>& results);
    virtual MODULE_STATUS loadModule(const ModuleDefinition& definition);
    virtual MODULE_STATUS loadModuleList(const std::vector<ModuleDefinition>& definitions,
                                         std::vector<PellrowModuleResult>& results);
    virtual MODULE_STATUS unloadModule(const std::wstring& name, bool synchronous);
    virtual MODULE_STATUS purgeModule(const std::wstring& name, bool synchronous);

    // Gets the table and creates the supervisor; logs and returns why not.
    MODULE_STATUS createInstance();
    // Releases the supervisor, if any; a failure is only logged.
    void destroyInstance();

    // "Pellrow.dll" in "$(App.Folder)", then "$(Tessaril.InstallDir)".
    static const LibraryDescriptor& defaultDescriptor();

private:
    MODULE_STATUS moduleList(const std::vector<ModuleDefinition>& definitions,
                             std::vector<PellrowModuleResult>& results, bool load);

    bool m_onDemand;
    std::shared_ptr<SharedLibrary> m_library;
    PellrowHandle* m_handle = nullptr;
    const PellrowFunctions* m_table = nullptr;
};

// The records of a list of definitions, as the library's entries take them:
// one 92-byte record per definition (layout 1, "" for empty strings) and the
// 12-byte subscription arrays they point to. The records point into the
// definitions, which must outlive this object and stay unchanged.
class ModuleDefinitionRecords {
public:
    ModuleDefinitionRecords(const ModuleDefinition* definitions, std::size_t count);
    ModuleDefinitionRecords(const ModuleDefinitionRecords&) = delete;
    ModuleDefinitionRecords& operator=(const ModuleDefinitionRecords&) = delete;

    const ModuleDefinitionRecord* data() const { return m_records.data(); }
    uint64_t size() const { return m_records.size(); }

private:
    std::vector<std::vector<SubscriptionRecord>> m_subscriptions;
    std::vector<ModuleDefinitionRecord> m_records;
};

} // namespace Brevant
