#pragma once
// The writer's side of registration for one module folder: checks a
// definition, writes it as "<name>.xml" into the folder a host watches,
// deletes such files and reads them back. It never waits for the host. No
// lock and no state beyond its collaborators: one thread at a time per
// instance; the file system arbitrates between processes.
#include <memory>
#include <string>

#include "foundation/ModuleStatus.h"
#include "foundation/PathAPI.h"
#include "foundation/PathHelpers.h"
#include "foundation/PathSearch.h"
#include "moduledef/ModuleDefinition.h"
#include "registration/ModuleDefinitionParser.h"

namespace Brevant::internal {

class ModuleRegistryClient {
public:
    // What callers report unchanged (command-line exit codes, request replies).
    enum Result : unsigned {
        Success = 0,
        FileNotWritten = 1,
        AlreadyRegistered = 1001,
        InvalidBinaryFile = 1002,
        InvalidConfigFile = 1003,
        // Also: the module folder could not be created.
        InvalidStartType = 1004,
        // Also: a log group that breaks the name rule.
        InvalidName = 1005,
        NotRegistered = 2001,
        FileNotDeleted = 2002,
    };

    // `directory` is the module folder with its macros already expanded.
    // Null collaborators are replaced by default ones.
    explicit ModuleRegistryClient(std::wstring directory,
                                  std::shared_ptr<ModuleDefinitionParser> parser = nullptr,
                                  std::shared_ptr<PathAPI> pathAPI = nullptr,
                                  std::shared_ptr<PathHelpers> pathHelpers = nullptr,
                                  std::shared_ptr<PathSearch> pathSearch = nullptr);
    virtual ~ModuleRegistryClient();

    // Creates the folder with its missing parents (mode 0755); an existing
    // folder is fine. InvalidStartType when it cannot be created.
    virtual Result initialize();
    // Checks `definition`, then writes it to the file of `name` (callers pass
    // the definition's own name). A refusal leaves the folder unchanged.
    // AlreadyRegistered also when another registrar creates that file between
    // the checks and the write: the file is only ever created anew.
    virtual Result registerModule(const std::wstring& name, const ModuleDefinition& definition);
    // Deletes the file of `name`: NotRegistered when there is none or `name`
    // breaks the name rule, FileNotDeleted when the deletion fails.
    virtual Result unregisterModule(const std::wstring& name);
    // Whether the file of `name` exists; false for a name that breaks the rule.
    virtual bool isRegistered(const std::wstring& name);
    // Reads and parses a definition file (its path's macros expanded first),
    // waiting out an empty file as Helpers::readFile does. `definition`
    // changes only on success.
    virtual bool getModuleDefinitionFromXML(const std::wstring& path, ModuleDefinition& definition);

    // The module folder, expanded.
    const std::wstring& directory() const { return m_directory; }

    // Writes the definition's text to `path` in place (created or truncated,
    // never a new file renamed over it, which the watching host would miss).
    // On failure the file at `path` is deleted: registerModule has just
    // created it, and no part of a definition may stay.
    MODULE_STATUS createModuleFile(const std::wstring& path, const ModuleDefinition& definition);
    MODULE_STATUS removeModuleFile(const std::wstring& path);

    // The checks of a definition in the order they decide: name, log group,
    // not yet registered, binary file, configuration file, start type. The
    // definition is never changed; the first failing rule logs and gives the
    // result.
    Result validateModuleDefinition(const ModuleDefinition& definition);
    Result validateName(const std::wstring& name);
    // The log group becomes the module's log folder, so it follows the name
    // rule; empty (the module keeps its own) passes. InvalidName otherwise.
    Result validateLogGroupName(const ModuleDefinition& definition);
    Result validateBinaryFile(const ModuleDefinition& definition);
    Result validateConfigFile(const ModuleDefinition& definition);
    Result validateStartType(const ModuleDefinition& definition);

private:
    std::wstring m_directory;
    std::shared_ptr<ModuleDefinitionParser> m_parser;
    std::shared_ptr<PathAPI> m_pathAPI;
    std::shared_ptr<PathHelpers> m_pathHelpers;
    std::shared_ptr<PathSearch> m_pathSearch;
};

} // namespace Brevant::internal
