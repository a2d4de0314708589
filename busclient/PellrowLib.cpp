/*
 * Translates the host's configuration and module definitions into the flat records the supervisor
 * library takes, and calls that library through a function table it supplies. The constructor
 * binds the library, falling back to the default descriptor. It then fetches the table for
 * kPellrowInterfaceVersion and creates one supervisor handle; the destructor releases that handle
 * before dropping the library. Records hold raw pointers into the caller's strings or into vectors
 * built for the call, so each record set lives only until the library call returns.
 */
#include "busclient/PellrowLib.h"

#include <exception>

#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kFile = L"PellrowLib";

// name borrows the definition's string buffer, so the record is valid only while that definition
// is alive and unchanged; the two flags become 0 or 1.
SubscriptionRecord subscriptionRecord(const SubscriptionDefinition& subscription) {
    SubscriptionRecord record{};
    record.entryVersion = 1;
    record.name = subscription.name.c_str();
    record.triggerLoad = subscription.triggerLoad ? 1 : 0;
    record.sessionFilter = subscription.sessionFilter ? 1 : 0;
    return record;
}

std::vector<SubscriptionRecord>
subscriptionRecords(const std::vector<SubscriptionDefinition>& subscriptions) {
    std::vector<SubscriptionRecord> records;
    records.reserve(subscriptions.size());
    for (const SubscriptionDefinition& subscription : subscriptions) {
        records.push_back(subscriptionRecord(subscription));
    }
    return records;
}

} // namespace

// Each definition owns two arrays in m_subscriptions: its plain subscriptions at index 2i and its
// regex subscriptions at 2i+1. For example, count 3 gives six arrays, and record 1 points at
// arrays 2 and 3.
ModuleDefinitionRecords::ModuleDefinitionRecords(const ModuleDefinition* definitions, std::size_t count) {
    // Reserved up front: the records keep pointers to the arrays' buffers.
    m_subscriptions.reserve(2 * count);
    m_records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ModuleDefinition& definition = definitions[i];
        ModuleDefinitionRecord record{};
        record.layout = 1;
        record.name = definition.name.c_str();
        record.configFile = definition.configFile.c_str();
        record.configPath = definition.configPath.c_str();
        record.binaryFile = definition.binaryFile.c_str();
        record.binaryPath = definition.binaryPath.c_str();
        record.logGroupName = definition.logGroupName.c_str();
        record.startType = definition.startType.c_str();
        // An empty subscription list still adds an array, which keeps the 2i/2i+1 layout.
        const auto& names = m_subscriptions.emplace_back(subscriptionRecords(definition.subscriptions));
        record.subscriptionCount = names.size();
        record.subscriptions = names.data();
        const auto& patterns =
            m_subscriptions.emplace_back(subscriptionRecords(definition.regexSubscriptions));
        record.regexSubscriptionCount = patterns.size();
        record.regexSubscriptions = patterns.data();
        m_records.push_back(record);
    }
}

// Passing null selects the library described by defaultDescriptor.
PellrowLib::PellrowLib(bool onDemand, std::shared_ptr<SharedLibrary> library)
    : m_onDemand(onDemand), m_library(std::move(library)) {
    if (m_library == nullptr) {
        m_library = std::make_shared<SharedLibrary>(defaultDescriptor());
    }
    // A failed create throws, so a constructed PellrowLib always has a non-null table and handle.
    if (createInstance() != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Failed to create pellrow instance.");
        throw ModuleException("Failed to create pellrow instance");
    }
}

// Exceptions are swallowed because a destructor must not throw. The table came from the library,
// so the handle is released through it before the library reference is dropped.
PellrowLib::~PellrowLib() {
    try {
        destroyInstance();
    } catch (...) {
    }
    m_library.reset();
}

MODULE_STATUS PellrowLib::createInstance() {
    m_table = static_cast<const PellrowFunctions*>(
        m_library->getFunctions()->CreateObject(kPellrowInterfaceVersion));
    if (m_table == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Failed to create object.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    PellrowHandle* handle = nullptr;
    const MODULE_STATUS status = m_table->PellrowCreate(&handle, m_onDemand ? 1 : 0);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile,
                            L"Failed to create instance of Pellrow. Error code: %ls(%lu).",
                            moduleStatusToString(status), status);
        return status;
    }
    // m_handle is set only on success, so after a failed create destroyInstance has nothing to
    // release.
    m_handle = handle;
    return MODULE_STATUS_SUCCESS;
}

void PellrowLib::destroyInstance() {
    if (m_handle != nullptr) {
        // A failed release is only logged; both pointers are cleared either way, so a second call
        // does nothing.
        const MODULE_STATUS status = m_table->PellrowRelease(m_handle);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kFile,
                                L"Failed to destroy pellrow instance. Error code: %ls(%lu).",
                                moduleStatusToString(status), status);
        }
    }
    m_handle = nullptr;
    m_table = nullptr;
}

MODULE_STATUS PellrowLib::initialize(std::shared_ptr<AppConfig> config, const PellrowParameters& parameters) {
    // A null configuration goes over as a null record; the supervisor refuses it.
    std::vector<const wchar_t*> searchPaths;
    // The search-path pointers and module records must outlive the library call, so they are
    // declared in this method's scope rather than inside the if block.
    std::unique_ptr<ModuleDefinitionRecords> modules;
    AppConfigRecord record{};
    if (config != nullptr) {
        searchPaths.reserve(config->searchPaths.size());
        for (const std::wstring& path : config->searchPaths) {
            searchPaths.push_back(path.c_str());
        }
        modules = std::make_unique<ModuleDefinitionRecords>(config->modules.data(), config->modules.size());
        record.layout = 1;
        record.name = config->name.c_str();
        record.searchPathCount = searchPaths.size();
        record.searchPaths = searchPaths.data();
        record.moduleCount = modules->size();
        record.modules = modules->data();
    }
    std::vector<ParameterRecord> parameterRecords;
    parameterRecords.reserve(parameters.size());
    // parameters is an unordered_map, so the records reach the library in no fixed order; each one
    // borrows the map's key and value buffers.
    for (const auto& [key, value] : parameters) {
        parameterRecords.push_back(ParameterRecord{key.c_str(), value.c_str()});
    }
    return m_table->PellrowInitializeV3(m_handle, config != nullptr ? &record : nullptr,
                                        parameterRecords.size(), parameterRecords.data());
}

MODULE_STATUS PellrowLib::start() {
    return m_table->PellrowStart(m_handle);
}

MODULE_STATUS PellrowLib::stop() {
    return m_table->PellrowStop(m_handle);
}

MODULE_STATUS PellrowLib::wait() {
    return m_table->PellrowWait(m_handle);
}

MODULE_STATUS PellrowLib::addModule(const ModuleDefinition& definition) {
    // A single definition becomes a one-record set whose pointers are valid only for this call.
    const ModuleDefinitionRecords records(&definition, 1);
    return m_table->PellrowAddModuleV3(m_handle, records.data());
}

MODULE_STATUS PellrowLib::loadModule(const ModuleDefinition& definition) {
    const ModuleDefinitionRecords records(&definition, 1);
    return m_table->PellrowLoadModuleV3(m_handle, records.data());
}

MODULE_STATUS PellrowLib::addModuleList(const std::vector<ModuleDefinition>& definitions,
                                        std::vector<PellrowModuleResult>& results) {
    return moduleList(definitions, results, false);
}

MODULE_STATUS PellrowLib::loadModuleList(const std::vector<ModuleDefinition>& definitions,
                                         std::vector<PellrowModuleResult>& results) {
    return moduleList(definitions, results, true);
}

MODULE_STATUS PellrowLib::moduleList(const std::vector<ModuleDefinition>& definitions,
                                     std::vector<PellrowModuleResult>& results, bool load) {
    // Both lists start from "unsuccessful": a slot the library never writes
    // (its call failed as a whole) must not read as a loaded module.
    std::vector<uint32_t> statuses(definitions.size(), MODULE_STATUS_UNSUCCESSFUL);
    // records.size() equals definitions.size(), so the library gets one status slot per record.
    const ModuleDefinitionRecords records(definitions.data(), definitions.size());
    const MODULE_STATUS status =
        load ? m_table->PellrowLoadModuleListV2(m_handle, records.data(), statuses.data(), records.size())
             : m_table->PellrowAddModuleListV2(m_handle, records.data(), statuses.data(), records.size());
    // Outcomes are appended in definition order whatever the call returned. For example, three
    // definitions and a call that writes no slot add three (MODULE_STATUS_UNSUCCESSFUL, name)
    // pairs after any entries already in results.
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        results.emplace_back(statuses[i], definitions[i].name);
    }
    return status;
}

MODULE_STATUS PellrowLib::unloadModule(const std::wstring& name, bool synchronous) {
    // The flag is passed as 1 or 0, and name is borrowed only for the duration of the call.
    return m_table->PellrowUnloadModule(m_handle, name.c_str(), synchronous ? 1 : 0);
}

MODULE_STATUS PellrowLib::purgeModule(const std::wstring& name, bool synchronous) {
    return m_table->PellrowPurgeModule(m_handle, name.c_str(), synchronous ? 1 : 0);
}

// Pairs kPellrowFileName with the same two path macros that AppConfig uses as its default search
// paths.
const LibraryDescriptor& PellrowLib::defaultDescriptor() {
    // Built on first use, so no other static's initialisation order matters.
    static const LibraryDescriptor descriptor{kPellrowFileName,
                                              {L"$(App.Folder)", L"$(Tessaril.InstallDir)"}};
    return descriptor;
}

} // namespace Brevant
