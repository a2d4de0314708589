/*
 * Keeps a module folder and the host's set of loaded modules in step. initialize expands and
 * creates the folder. startMonitor starts the directory monitor and hands the definitions found at
 * start to the register callback in one call. After that, each change the monitor reports goes
 * through handleFileChange to handleRegister or handleUnregister. Every file is read by
 * Helpers::readFile, parsed by the parser and checked by checkDefinition before any callback sees
 * it, and the names the register callback keeps are remembered in m_loadedModules.
 */
#include "registration/ModuleRegistry.h"

// The monitor starts before the folder is listed, so a file that arrives
// while the start-up scan runs is seen by one or both; the register callback
// tolerates a module handed over twice (the supervisor refuses duplicates).
// The list of loaded modules is the only state the owner's thread and the
// monitor's thread share; its lock is never held while a callback runs.
//
// Handing the start-up list over loads and starts every module of the folder
// and may take long. A change seen meanwhile waits for that call (the change
// lock, taken before the folder is listed and held until the list's modules
// are remembered): handled at once, the removal of a definition just handed
// over would find its module not yet remembered and leave it loaded for good.
// Lock order: the change lock, then the list's lock.
#include <algorithm>
#include <utility>

#include "diagnostics/Logging.h"
#include "registration/Helpers.h"
#include "registration/ModuleDefinitionXMLParser.h"

namespace Brevant::internal {
namespace {

// Source tag passed with every log line of this file.
constexpr const wchar_t* kLogSource = L"Registration\\ModuleRegistry";

// The text after the last "." of `path` (the whole path when it has none).
std::wstring extensionOf(const std::wstring& path) {
    // The comparison that follows is case-sensitive: "Foo.old.xml" gives "xml", "Foo.XML" gives
    // "XML" and so does not count as a definition.
    const size_t dot = path.rfind(L'.');
    return dot == std::wstring::npos ? path : path.substr(dot + 1);
}

} // namespace

// m_pathHelpers takes no parameter, so it is always a fresh default one, while each null
// collaborator is swapped for a default.
ModuleRegistry::ModuleRegistry(std::wstring directory, std::shared_ptr<DirectoryMonitor> monitor,
                               std::shared_ptr<ModuleDefinitionParser> parser,
                               std::shared_ptr<PathAPI> pathAPI)
    : m_directory(std::move(directory)),
      m_monitor(monitor ? std::move(monitor) : std::make_shared<DirectoryMonitor>()),
      m_parser(parser ? std::move(parser) : std::make_shared<ModuleDefinitionXMLParser>()),
      m_pathAPI(pathAPI ? std::move(pathAPI) : std::make_shared<PathAPI>()),
      m_pathHelpers(std::make_shared<PathHelpers>()) {}

ModuleRegistry::~ModuleRegistry() {
    // Set only while a started monitor has not been stopped successfully, so a monitor that never
    // ran is not stopped here.
    if (m_monitorStarted) {
        stopMonitor();
    }
}

MODULE_STATUS ModuleRegistry::initialize() {
    // Expands in place: from here on m_directory, and every path built from it, holds the expanded
    // folder.
    if (!m_pathHelpers->replace(m_directory)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to expand module registry directory. Path: %ls.", m_directory.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!m_pathAPI->createDirectories(m_directory)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create module registry directory. Path: %ls.", m_directory.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleRegistry::startMonitor(RegisterCallback registerCallback,
                                           UnregisterCallback unregisterCallback) {
    // Stored before the monitor starts, since the monitor's thread may call handleFileChange, and
    // so the callbacks, as soon as start returns.
    m_registerCallback = std::move(registerCallback);
    m_unregisterCallback = std::move(unregisterCallback);
    const MODULE_STATUS started =
        m_monitor->start(m_directory, [this](DirectoryMonitor::Action action, const std::wstring& path) {
            handleFileChange(action, path);
        });
    if (started != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start directory monitor. Directory: %ls. Error code: %lu.",
                            m_directory.c_str(), started);
        return started;
    }
    // Set only after a successful start, so the destructor stops nothing that never ran; a failed
    // listing below leaves it true.
    m_monitorStarted = true;

    // Held until this function returns, through the register callback and the remembering of its
    // modules.
    const std::lock_guard<std::mutex> changes(m_changeMutex);
    std::vector<std::wstring> files;
    const MODULE_STATUS listed = getFiles(files);
    if (listed != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to retrieve module xml files. Error code: %lu.", listed);
        return listed;
    }
    std::vector<ModuleDefinition> definitions;
    for (const std::wstring& name : files) {
        // The name from the search is a bare file name, joined to the folder with "/".
        const std::wstring path = m_directory + L"/" + name;
        if (extensionOf(name) != L"xml") {
            // The search ignores case, so "D.XML" lands here: only exact
            // ".xml" files are definitions, and nothing else may stay.
            if (!m_pathAPI->deleteFile(path)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to delete file. File: %ls. Windows Error Code: %lu.",
                                    name.c_str(), m_pathAPI->getLastError());
            }
            continue;
        }
        ModuleDefinition definition;
        // A file that cannot be read, parsed or checked is skipped: it stays in the folder and
        // nothing is remembered for it.
        if (processXMLFile(path, definition) == MODULE_STATUS_SUCCESS) {
            definitions.push_back(std::move(definition));
        }
    }
    // A failing callback is not reported to the caller; nothing of the list is remembered then, so
    // a later change to one of its files registers it again.
    if (m_registerCallback(definitions) == MODULE_STATUS_SUCCESS) {
        const std::lock_guard<std::mutex> guard(m_loadedModulesMutex);
        for (const ModuleDefinition& definition : definitions) {
            // Remembers the definition's "name", which moduleNameOf later compares with the file
            // name up to its first ".".
            m_loadedModules.push_back(definition.name);
        }
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleRegistry::stopMonitor() {
    // On failure m_monitorStarted stays true, so the destructor tries to stop the monitor again.
    const MODULE_STATUS stopped = m_monitor->stop();
    if (stopped != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to stop directory monitor. Directory: %ls. Error code: %lu.",
                            m_directory.c_str(), stopped);
        return stopped;
    }
    m_monitorStarted = false;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleRegistry::getFiles(std::vector<std::wstring>& files) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = m_directory + L"/*.xml";
    HANDLE search = m_pathAPI->FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = m_pathAPI->GetLastError();
        // An empty folder makes FindFirstFileW fail with ERROR_FILE_NOT_FOUND; that is success
        // with `files` left unchanged.
        if (error == ERROR_FILE_NOT_FOUND) {
            return MODULE_STATUS_SUCCESS;
        }
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to retrieve list of xml files from module directory (FindFirstFile). "
                            L"Windows error code: %lu.",
                            error);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    // FindFirstFileW already filled `found` with the first match, hence the do-while.
    do {
        files.emplace_back(found.cFileName);
    } while (m_pathAPI->FindNextFileW(search, &found));
    const DWORD error = m_pathAPI->GetLastError();
    // ERROR_NO_MORE_FILES is the normal end of the search; any other error marks failure, but the
    // names gathered stay in `files`.
    if (error != ERROR_NO_MORE_FILES) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failure retrieving list of xml files from module directory (FindNextFile). "
                            L"Windows error code: %lu.",
                            error);
        status = MODULE_STATUS_UNSUCCESSFUL;
    }
    // The search handle is closed on both outcomes.
    m_pathAPI->FindClose(search);
    return status;
}

MODULE_STATUS ModuleRegistry::processXMLFile(const std::wstring& path, ModuleDefinition& definition) {
    std::wstring text;
    // Only a warning here; startMonitor skips the file either way.
    if (!Helpers::readFile(path, text, m_pathAPI)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to read file. File Path: %ls.",
                            path.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Parsed into a local, so `definition` is changed only when both parse and check succeed.
    ModuleDefinition read;
    const MODULE_STATUS parsed = m_parser->parse(text, read);
    if (parsed != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to parse module xml. XML: %ls. Error code: %lu.", text.c_str(), parsed);
        return parsed;
    }
    if (const MODULE_STATUS checked = checkDefinition(read, path); checked != MODULE_STATUS_SUCCESS) {
        return checked;
    }
    definition = std::move(read);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleRegistry::checkDefinition(const ModuleDefinition& definition, const std::wstring& path) {
    // The log group name is the only field checked here.
    if (!Helpers::isValidLogGroupName(definition.logGroupName)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Refused module definition. Invalid log group name. Module Name: %ls. Log Group "
                            L"Name: %ls. File Path: %ls.",
                            definition.name, definition.logGroupName, path);
        return MODULE_STATUS_DATA_ERROR;
    }
    return MODULE_STATUS_SUCCESS;
}

void ModuleRegistry::handleFileChange(DirectoryMonitor::Action action, const std::wstring& path) {
    // Serializes every change with the others and with the start-up hand-over; the callbacks run
    // while this lock is held, but never under the list's lock.
    const std::lock_guard<std::mutex> changes(m_changeMutex);
    switch (action) {
    case DirectoryMonitor::Add:
    case DirectoryMonitor::Modify:
        // A change to "Foo.XML" is ignored because the extension test is case-sensitive.
        if (extensionOf(path) == L"xml") {
            handleRegister(path);
        }
        break;
    case DirectoryMonitor::Remove:
        if (extensionOf(path) == L"xml") {
            handleUnregister(path);
        }
        break;
    case DirectoryMonitor::Rename:
        // A rename neither registers nor unregisters anything.
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Unhandled directory monitor action.");
        break;
    }
}

MODULE_STATUS ModuleRegistry::handleRegister(const std::wstring& path) {
    // A Modify of a file whose module is remembered is ignored: writing Foo.xml twice registers it
    // once, and a new text takes effect only after the file is removed and added again.
    if (isModuleLoaded(path)) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"File %ls already loaded.", path.c_str());
        return MODULE_STATUS_SUCCESS;
    }
    std::wstring text;
    if (!Helpers::readFile(path, text, m_pathAPI)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A list of one fits the callback's signature; the callback may empty it to refuse the module.
    std::vector<ModuleDefinition> definitions(1);
    const MODULE_STATUS parsed = m_parser->parse(text, definitions.front());
    if (parsed != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to parse module xml. File Path: %ls. Error code: %lu.", path.c_str(),
                            parsed);
        return parsed;
    }
    if (const MODULE_STATUS checked = checkDefinition(definitions.front(), path);
        checked != MODULE_STATUS_SUCCESS) {
        return checked;
    }
    const MODULE_STATUS registered = m_registerCallback(definitions);
    // Nothing is remembered on failure, so the next Add or Modify of the file tries again.
    if (registered != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to handle register. File Path: %ls. Error code: %lu.", path.c_str(),
                            registered);
        return registered;
    }
    const std::lock_guard<std::mutex> guard(m_loadedModulesMutex);
    // The callback may have dropped the definition, and then nothing is remembered.
    for (const ModuleDefinition& definition : definitions) {
        m_loadedModules.push_back(definition.name);
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleRegistry::handleUnregister(const std::wstring& path) {
    // A removed file whose module was refused, unreadable or never remembered causes no unregister
    // call.
    if (!isModuleLoaded(path)) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"No file %ls loaded by process.", path.c_str());
        return MODULE_STATUS_SUCCESS;
    }
    const std::wstring name = moduleNameOf(path);
    // The name comes from the file, not from its removed content: "Foo.old.xml" unregisters "Foo".
    const MODULE_STATUS unregistered = m_unregisterCallback(name);
    if (unregistered != MODULE_STATUS_SUCCESS) {
        // A failing unregister is only logged; the name is forgotten and success is returned
        // anyway.
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to handle unregister. File Path: %ls. Error code: %lu.", path.c_str(),
                            unregistered);
    }
    const std::lock_guard<std::mutex> guard(m_loadedModulesMutex);
    // Erases every entry equal to `name`, repeats included.
    m_loadedModules.erase(std::remove(m_loadedModules.begin(), m_loadedModules.end(), name),
                          m_loadedModules.end());
    return MODULE_STATUS_SUCCESS;
}

bool ModuleRegistry::isModuleLoaded(const std::wstring& path) {
    // The name is derived before locking, so the lock covers only the search.
    const std::wstring name = moduleNameOf(path);
    const std::lock_guard<std::mutex> guard(m_loadedModulesMutex);
    return std::find(m_loadedModules.begin(), m_loadedModules.end(), name) != m_loadedModules.end();
}

std::wstring ModuleRegistry::moduleNameOf(const std::wstring& path) {
    const std::wstring fileName = m_pathAPI->PathFindFileNameW(path.c_str());
    // Up to the first ".": "Foo.old.xml" gives "Foo"; a name without a dot is kept whole, since
    // find returns npos.
    return fileName.substr(0, fileName.find(L'.'));
}

} // namespace Brevant::internal
