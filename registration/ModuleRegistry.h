#pragma once
// The host's side of a module folder: at start it hands every definition file
// of the folder to its register callback at once, then watches the folder and
// hands each definition file added or written to the register callback and
// the name of each one removed to the unregister callback. It remembers the
// modules the register callback leaves in the list it was handed (the
// registration manager leaves those its supervisor accepted), so that
// repeated change events of one file register its module once, and only a
// module registered through its file is unregistered when the file goes. The
// owner calls initialize, startMonitor and stopMonitor from one thread; the
// callbacks run on the monitor's thread.
//
// A module's name, for the loaded test and for unregistering, is its file's
// name up to the first "." (Foo.xml and Foo.old.xml are both Foo); the list of
// loaded modules holds the "name" of the definitions read, which agrees for
// every file the registry client writes. A definition whose log group breaks
// the name rule is not handed over.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ModuleStatus.h"
#include "foundation/PathAPI.h"
#include "foundation/PathHelpers.h"
#include "moduledef/ModuleDefinition.h"
#include "registration/DirectoryMonitor.h"
#include "registration/ModuleDefinitionParser.h"

namespace Brevant::internal {

class ModuleRegistry {
public:
    using RegisterCallback = std::function<MODULE_STATUS(std::vector<ModuleDefinition>& definitions)>;
    using UnregisterCallback = std::function<MODULE_STATUS(const std::wstring& name)>;

    // `directory` may hold path macros until initialize. Null collaborators
    // are replaced by default ones.
    explicit ModuleRegistry(std::wstring directory, std::shared_ptr<DirectoryMonitor> monitor = nullptr,
                            std::shared_ptr<ModuleDefinitionParser> parser = nullptr,
                            std::shared_ptr<PathAPI> pathAPI = nullptr);
    // Stops a monitor still running first, so that no change reaches a
    // registry that is gone.
    virtual ~ModuleRegistry();
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // Expands the folder's macros and creates it with its missing parents
    // (0755); 0x80000002 (logged) on failure.
    virtual MODULE_STATUS initialize();
    // Starts watching, then registers the folder's definitions in one call
    // (also when there are none). Files the "*.xml" search returns whose
    // extension is not exactly "xml" are deleted. The monitor's status when it
    // does not start; 0x80000002 when the folder cannot be listed (the monitor
    // keeps running). Blocks while files are read (Helpers::readFile). A change
    // the monitor sees meanwhile is handled once this call has returned.
    virtual MODULE_STATUS startMonitor(RegisterCallback registerCallback,
                                       UnregisterCallback unregisterCallback);
    virtual MODULE_STATUS stopMonitor();

    // The folder, expanded once initialize has run.
    const std::wstring& directory() const { return m_directory; }

private:
    MODULE_STATUS getFiles(std::vector<std::wstring>& files);
    MODULE_STATUS processXMLFile(const std::wstring& path, ModuleDefinition& definition);
    // What the writers check before a definition reaches a folder, checked
    // again for what is found there: a log group that would lead the module's
    // log files out of the log folder is refused (MODULE_STATUS_DATA_ERROR,
    // logged), so the file contributes nothing, as an unparsable one.
    MODULE_STATUS checkDefinition(const ModuleDefinition& definition, const std::wstring& path);
    void handleFileChange(DirectoryMonitor::Action action, const std::wstring& path);
    MODULE_STATUS handleRegister(const std::wstring& path);
    MODULE_STATUS handleUnregister(const std::wstring& path);
    bool isModuleLoaded(const std::wstring& path);
    std::wstring moduleNameOf(const std::wstring& path);

    std::wstring m_directory;
    std::shared_ptr<DirectoryMonitor> m_monitor;
    std::shared_ptr<ModuleDefinitionParser> m_parser;
    std::shared_ptr<PathAPI> m_pathAPI;
    std::shared_ptr<PathHelpers> m_pathHelpers;
    RegisterCallback m_registerCallback;
    UnregisterCallback m_unregisterCallback;
    bool m_monitorStarted = false; // owner thread only

    // Held by the start-up hand-over and by each change the monitor reports,
    // so that a change waits for the start-up list's modules to be remembered.
    std::mutex m_changeMutex;

    std::mutex m_loadedModulesMutex;
    std::vector<std::wstring> m_loadedModules; // in the order handed over
};

} // namespace Brevant::internal
