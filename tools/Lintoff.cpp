// "Lintoff": registers, unregisters and looks up one module per run in its
// own module folder, which no host watches. It prints nothing; the outcome is
// the exit code and the log lines. Exit codes above 255 reach a shell cut to
// their low 8 bits (docs/registration-tools.md lists them).
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/CommandLineParser.h"
#include "foundation/PathHelpers.h"
#include "foundation/ProgramNames.h"
#include "foundation/SecureDllLoading.h"
#include "moduledef/ModuleDefinition.h"
#include "registration/Helpers.h"
#include "registration/ModuleRegistryClient.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

constexpr const wchar_t* kLogSource = L"Lintoff";
constexpr const wchar_t* kModuleFolder = L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\UserModules";

using Brevant::internal::ModuleRegistryClient;

const std::vector<Brevant::CommandLineOption> kOptions = {
    {L"?", L"Displays help."},
    {L"register",
     L"Register a module with the Tessaril service. Must also provide the binaryName and binaryPath "
     L"parameters. Optionally provide the configName and configPath paramaters.\nUsage: "
     L"/register=<MODULE_NAME> /binaryFile=<BIN_FILE.DLL> /binaryPath=<BIN_PATH> "
     L"[/configFile=<CONFIG_FILE> /configPath=<CONFIG_PATH>]"},
    {L"binaryFile", L"Module DLL file name. See register for usage."},
    {L"binaryPath", L"Module DLL file path. See register for usage."},
    {L"configFile", L"(Optional) Module config file name. See register for usage."},
    {L"configPath", L"(Optional) Module config file path. See register for usage."},
    {L"unregister", L"Unregister a module with the Tessaril service. Usage: /unregister=<MODULE_NAME>"},
    {L"moduleStatus", L"Query the status of the specified module. Usage: /moduleStatus=<MODULE_NAME>"},
    {L"moduleConfigFile", L"(Optional) An absolute path to module config file."},
    {L"messageTriggers",
     L"Comma separated list of message names to trigger the demand load of module. Should be provided "
     L"if module is to be loaded ondemand."},
    {L"startType", L"Start type of a module(delayed/ondemand)."},
};

// Every line of the tool is an Error under the entry's own name.
template <typename... Args> void logError(Halvard::LogFormat format, const Args&... args) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, Halvard::LoggedAs(L"wmain"), format, args...);
}

// Registers the module named by /register and returns the client's status as the exit code; any
// code other than Success is also logged with the name and the number.
int registerModule(const Brevant::CommandLineParser& options, ModuleRegistryClient& client) {
    const std::wstring name = options.getOptionValue(L"register");
    Brevant::ModuleDefinition definition;
    // With /moduleConfigFile the whole definition comes from that file, and /binaryFile,
    // /binaryPath, /configFile, /configPath, /messageTriggers and /startType are ignored; when
    // that file cannot be read the run ends with InvalidStartType.
    if (options.hasOption(L"moduleConfigFile")) {
        if (!client.getModuleDefinitionFromXML(options.getOptionValue(L"moduleConfigFile"), definition)) {
            return ModuleRegistryClient::InvalidStartType;
        }
    } else {
        // These checks are needed only without a config file: the command line is then the
        // definition's only source.
        if (!options.hasOption(L"binaryFile") || !options.hasOption(L"binaryPath")) {
            logError(L"Invalid parameters. Binary file and binary path are required. Returning.");
            return ModuleRegistryClient::InvalidBinaryFile;
        }
        definition.name = name;
        definition.binaryFile = options.getOptionValue(L"binaryFile");
        definition.binaryPath = options.getOptionValue(L"binaryPath");
        // The config pair is taken together or not at all, so /configFile without /configPath (or
        // the reverse) leaves both fields unset and is not an error.
        if (options.hasOption(L"configFile") && options.hasOption(L"configPath")) {
            definition.configFile = options.getOptionValue(L"configFile");
            definition.configPath = options.getOptionValue(L"configPath");
        }
        // Each name that splitTriggers yields from the comma-separated /messageTriggers value
        // becomes one subscription, in the order given, and each is built with the same two flags
        // (true, false).
        for (std::wstring& trigger :
             Brevant::Helpers::splitTriggers(options.getOptionValue(L"messageTriggers"))) {
            definition.subscriptions.push_back(
                Brevant::SubscriptionDefinition{std::move(trigger), true, false});
        }
        // Without /startType the definition keeps the start type it was constructed with.
        if (options.hasOption(L"startType")) {
            definition.startType = options.getOptionValue(L"startType");
        }
    }
    // The file is named after the option's value while the checks look at the
    // definition's own name: a definition read from a file under another name
    // would be stored where an unregistration of its name never finds it.
    const unsigned status =
        definition.name == name ? client.registerModule(name, definition) : ModuleRegistryClient::InvalidName;
    if (status != ModuleRegistryClient::Success) {
        logError(L"Failed to register module. Name: %ls. Status:%d Returning.", name,
                 static_cast<int>(status));
    }
    return static_cast<int>(status);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // Secure DLL loading is set up before anything else; a failure here is logged before the
    // logging context is initialised, and exits with 1.
    if (!Brevant::initializeSecureDllLoading()) {
        logError(L"Failed to Initialize Secure DLL Loading.");
        return 1;
    }
    ETWLogging::InitLoggingContext(Halvard::ProgramNames::kLintoff, nullptr, GetModuleHandleW(nullptr));
    Brevant::CommandLineParser options(kOptions);
    if (!options.parse(argc, argv)) {
        logError(L"Invalid parameters. Returning.");
        return 1;
    }
    // Help exits 0 at once and prints nothing, so no module folder is resolved and no registry
    // client is made.
    if (options.hasOption(L"?")) {
        return 0;
    }
    std::wstring folder = kModuleFolder;
    // Resolves the $(FOLDERID_ProgramData) token of kModuleFolder in place; the client is given
    // the resolved folder.
    if (!Brevant::PathHelpers().replace(folder)) {
        logError(L"Failed to resolve module registry directory. Returning.");
        return 1;
    }
    ModuleRegistryClient client(folder);
    // A failed initialisation passes the client's own status through as the exit code, not 1.
    if (const unsigned status = client.initialize(); status != ModuleRegistryClient::Success) {
        logError(L"Failed to initialize module registry. Returning.");
        return static_cast<int>(status);
    }
    // Only one command runs per call, checked as register, then unregister, then moduleStatus;
    // with several given, the later ones are ignored.
    if (options.hasOption(L"register")) {
        return registerModule(options, client);
    }
    if (options.hasOption(L"unregister")) {
        const std::wstring name = options.getOptionValue(L"unregister");
        // A name that is not registered gives NotRegistered before any removal is tried. Any
        // failure of the removal itself exits with FileNotDeleted, whatever status the client
        // returned.
        if (!client.isRegistered(name)) {
            logError(L"Module not registered. Name: %ls. Returning.", name);
            return ModuleRegistryClient::NotRegistered;
        }
        if (client.unregisterModule(name) != ModuleRegistryClient::Success) {
            logError(L"Failed to unregister module. Name: %ls. Returning.", name);
            return ModuleRegistryClient::FileNotDeleted;
        }
        return 0;
    }
    if (options.hasOption(L"moduleStatus")) {
        // The status query logs nothing: 0 when the module is registered, 3001 when it is not.
        return client.isRegistered(options.getOptionValue(L"moduleStatus")) ? 0 : 3001;
    }
    // Reached when only the value options (such as /binaryFile) or none at all are given.
    logError(L"Invalid command line arguments. Returning.");
    return 1;
}

// The arguments arrive as UTF-8 whatever the locale; the tool takes them wide.
int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(Platform::fromUtf8(argv[i]));
    }
    // The pointers point into the strings of `arguments`, so they are taken only after that vector
    // is complete (a later push_back could move the strings) and stay valid while wmain runs.
    std::vector<wchar_t*> wide;
    for (std::wstring& argument : arguments) {
        wide.push_back(argument.data());
    }
    // Ends the array with a null pointer, as argv[argc] is for a C entry point.
    wide.push_back(nullptr);
    return wmain(argc, wide.data());
}
