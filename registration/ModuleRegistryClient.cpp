/*
 * Writes and removes module definition files for registrars. registerModule validates the
 * definition and then the file name, claims the file with an exclusive create and fills it with
 * the parser's text. unregisterModule deletes the named file. A module counts as registered
 * exactly when its file exists at Helpers::getModuleFilePath, and getModuleDefinitionFromXML reads
 * any definition file back after expanding its path's macros. The only state is the folder and the
 * collaborators, none of which changes after construction.
 */
#include "registration/ModuleRegistryClient.h"

#include <utility>

#include "diagnostics/Logging.h"
#include "registration/Helpers.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "registration/StartTypeProof.h"

namespace Brevant::internal {
namespace {

// Source tag passed with every log line of this file.
constexpr const wchar_t* kLogSource = L"ModuleRegistryClient";

// True when any subscription of either list asks to trigger a load; with both lists empty it is
// false.
bool hasTrigger(const ModuleDefinition& definition) {
    for (const auto* list : {&definition.subscriptions, &definition.regexSubscriptions}) {
        for (const SubscriptionDefinition& subscription : *list) {
            if (subscription.triggerLoad) {
                return true;
            }
        }
    }
    return false;
}

// Made: the file was created here. Taken: a file of that name already existed. Failed: any other
// error.
enum class Claim { Made, Taken, Failed };

// Creates the empty file of a module when, and only when, no file has that
// name yet: of two registrars (another process included) writing one name
// at once, exactly one gets it.
Claim claimModuleFile(PathAPI& files, const std::wstring& path) {
    // CREATE_NEW fails with ERROR_FILE_EXISTS when the file is there, so the create itself is the
    // test; the file stays empty until createModuleFile writes it.
    const HANDLE file = files.CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        if (files.GetLastError() == ERROR_FILE_EXISTS) {
            return Claim::Taken;
        }
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to write file. Full Path: %ls.", path);
        return Claim::Failed;
    }
    // Closed at once, so that writeFile and deleteFile find the file free.
    files.CloseHandle(file);
    return Claim::Made;
}

} // namespace

// Each null collaborator is swapped for a default one.
ModuleRegistryClient::ModuleRegistryClient(std::wstring directory,
                                           std::shared_ptr<ModuleDefinitionParser> parser,
                                           std::shared_ptr<PathAPI> pathAPI,
                                           std::shared_ptr<PathHelpers> pathHelpers,
                                           std::shared_ptr<PathSearch> pathSearch)
    : m_directory(std::move(directory)),
      m_parser(parser ? std::move(parser) : std::make_shared<ModuleDefinitionXMLParser>()),
      m_pathAPI(pathAPI ? std::move(pathAPI) : std::make_shared<PathAPI>()),
      m_pathHelpers(pathHelpers ? std::move(pathHelpers) : std::make_shared<PathHelpers>()),
      m_pathSearch(pathSearch ? std::move(pathSearch) : std::make_shared<PathSearch>()) {}

ModuleRegistryClient::~ModuleRegistryClient() = default;

ModuleRegistryClient::Result ModuleRegistryClient::initialize() {
    // m_directory is used as given: no macros are expanded here.
    if (!m_pathAPI->createDirectory(m_directory)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create module registry directory. Path: %ls.", m_directory);
        return InvalidStartType;
    }
    return Success;
}

ModuleRegistryClient::Result ModuleRegistryClient::registerModule(const std::wstring& name,
                                                                  const ModuleDefinition& definition) {
    // Includes the isRegistered test on definition.name, so a name whose file exists is refused
    // before any file is touched.
    if (const Result result = validateModuleDefinition(definition); result != Success) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid Module Definition object");
        return result;
    }
    // The file name comes from `name`, which may differ from the checked
    // definition's; it must pass the same rule before it becomes a path.
    if (const Result result = validateName(name); result != Success) {
        return result;
    }
    const std::wstring path = Helpers::getModuleFilePath(m_directory, name);
    // Still needed after validation: the file name comes from `name`, and another registrar may
    // create the same file between the check and this call.
    const Claim claim = claimModuleFile(*m_pathAPI, path);
    if (claim == Claim::Taken) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to register module. File already exists. Full Path: %ls.", path);
        return AlreadyRegistered;
    }
    // Short-circuits: createModuleFile runs only for Claim::Made, and it deletes the claimed file
    // when it fails.
    if (claim == Claim::Failed || createModuleFile(path, definition) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create the module registration file. Returning.");
        return FileNotWritten;
    }
    return Success;
}

ModuleRegistryClient::Result ModuleRegistryClient::unregisterModule(const std::wstring& name) {
    // An invalid name cannot have a file, so it maps to NotRegistered without building a path.
    if (validateName(name) != Success) {
        return NotRegistered;
    }
    const std::wstring path = Helpers::getModuleFilePath(m_directory, name);
    if (!m_pathAPI->fileExists(path)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to unregister module. File doesn't exists. Full Path: %ls.", path);
        return NotRegistered;
    }
    // A missing file gives NotRegistered; a failing delete gives FileNotDeleted, and the module
    // then stays registered.
    return removeModuleFile(path) == MODULE_STATUS_SUCCESS ? Success : FileNotDeleted;
}

bool ModuleRegistryClient::isRegistered(const std::wstring& name) {
    // An invalid name is never registered, and no file test is made for it.
    return Helpers::isValidModuleName(name) &&
           m_pathAPI->fileExists(Helpers::getModuleFilePath(m_directory, name));
}

bool ModuleRegistryClient::getModuleDefinitionFromXML(const std::wstring& path,
                                                      ModuleDefinition& definition) {
    // Expanded in a copy; the result of replace is not checked, and the read goes ahead with
    // whatever `expanded` holds.
    std::wstring expanded = path;
    m_pathHelpers->replace(expanded);
    std::wstring content;
    if (!Helpers::readFile(expanded, content, m_pathAPI)) {
        return false;
    }
    // Parsed straight into the caller's definition, with none of the registration checks applied.
    if (const MODULE_STATUS status = m_parser->parse(content, definition); status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to parse module xml. File Path: %ls. Error code: %lu.", expanded,
                            status);
        return false;
    }
    return true;
}

MODULE_STATUS ModuleRegistryClient::createModuleFile(const std::wstring& path,
                                                     const ModuleDefinition& definition) {
    std::wstring text;
    // Runs after claimModuleFile has made the empty file at `path`.
    if (const MODULE_STATUS status = m_parser->stringify(definition, text); status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to stringify module definition. Module Name: %ls. Error code: %lu.",
                            definition.name, status);
        // The empty file registerModule created for the text would count
        // as registered as well.
        (void)m_pathAPI->deleteFile(path);
        return status;
    }
    // Replaces the empty claimed file with the definition's text.
    if (!m_pathAPI->writeFile(path, text)) {
        // A part of a definition (a full disk) would count as registered: a
        // retry would be refused as a second registration.
        (void)m_pathAPI->deleteFile(path);
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to write file. Full Path: %ls.", path);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleRegistryClient::removeModuleFile(const std::wstring& path) {
    if (!m_pathAPI->deleteFile(path)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to delete file. Full Path: %ls. Windows Error Code: %lu.", path,
                            m_pathAPI->getLastError());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleRegistryClient::Result
ModuleRegistryClient::validateModuleDefinition(const ModuleDefinition& definition) {
    // Checks run in this order, and the first failure is returned: a taken name with a missing
    // binary gives AlreadyRegistered, not InvalidBinaryFile.
    if (const Result result = validateName(definition.name); result != Success) {
        return result;
    }
    if (const Result result = validateLogGroupName(definition); result != Success) {
        return result;
    }
    if (isRegistered(definition.name)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Module already exists. Name: %ls. Returning.",
                            definition.name);
        return AlreadyRegistered;
    }
    if (const Result result = validateBinaryFile(definition); result != Success) {
        return result;
    }
    if (const Result result = validateConfigFile(definition); result != Success) {
        return result;
    }
    return validateStartType(definition);
}

ModuleRegistryClient::Result ModuleRegistryClient::validateName(const std::wstring& name) {
    if (!Helpers::isValidModuleName(name)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid parameters. Invalid module name. Name: %ls. Returning.", name);
        return InvalidName;
    }
    return Success;
}

ModuleRegistryClient::Result ModuleRegistryClient::validateLogGroupName(const ModuleDefinition& definition) {
    if (!Helpers::isValidLogGroupName(definition.logGroupName)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Invalid parameters. Invalid log group name. Name: %ls. Log Group Name: %ls. Returning.",
            definition.name, definition.logGroupName);
        return InvalidName;
    }
    return Success;
}

ModuleRegistryClient::Result ModuleRegistryClient::validateBinaryFile(const ModuleDefinition& definition) {
    // Expanded in a copy, so the definition, and the file written from it, keep the unexpanded
    // path.
    std::wstring folder = definition.binaryPath;
    if (!m_pathHelpers->replace(folder)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Invalid parameters. Could not resolve path placeholders in binary path. Path: %ls. "
            L"Returning.",
            definition.binaryPath);
        return InvalidBinaryFile;
    }
    // Joined with "\\"; only the joined path's existence is tested.
    const std::wstring path = folder + L"\\" + definition.binaryFile;
    if (!m_pathSearch->checkIfExists(path)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid parameters. Could not find binary file. Full Path: %ls. Returning.",
                            path);
        return InvalidBinaryFile;
    }
    return Success;
}

ModuleRegistryClient::Result ModuleRegistryClient::validateConfigFile(const ModuleDefinition& definition) {
    // Only a configuration that names both its file and its folder is checked.
    if (definition.configFile.empty() || definition.configPath.empty()) {
        return Success;
    }
    // Expanded in a copy, so the definition keeps its macros.
    std::wstring folder = definition.configPath;
    if (!m_pathHelpers->replace(folder)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Invalid parameters. Could not resolve path placeholders in config path. Path: %ls. "
            L"Returning.",
            definition.configPath);
        return InvalidConfigFile;
    }
    const std::wstring path = folder + L"\\" + definition.configFile;
    if (!m_pathSearch->checkIfExists(path)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid parameters. Could not find config file. Full Path: %ls. Returning.",
                            path);
        return InvalidConfigFile;
    }
    return Success;
}

ModuleRegistryClient::Result ModuleRegistryClient::validateStartType(const ModuleDefinition& definition) {
    const std::wstring& startType = definition.startType;
    // Any load trigger requires the ondemand start type; "ondemand" without any trigger is refused
    // below.
    if (hasTrigger(definition)) {
        if (startType != kStartTypeOnDemand) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"OnDemandTrigger flag(s) set to true and StartType is not set to ondemand. "
                                L"Returning.");
            return InvalidStartType;
        }
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"OnDemandTrigger flag(s) set to true and StartType set to ondemand. Returning.");
        return Success;
    }
    if (startType == kStartTypeOnDemand) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"OnDemandTrigger flag(s) are all false. Returning.");
        return InvalidStartType;
    }
    // Delayed and disabled are accepted without further checks.
    if (startType == kStartTypeDelayed || startType == kStartTypeDisabled) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Valid StartType options detected (DELAYED OR DISABLED)");
        return Success;
    }
    // Any other start type, an empty one included, passes only when it equals startTypeProofValue
    // of the module's binary file name.
    if (startType != startTypeProofValue(definition.binaryFile)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Start Type cannot be validated. Returning.");
        return InvalidStartType;
    }
    return Success;
}

} // namespace Brevant::internal
