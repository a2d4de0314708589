/*
 * Parses the program's command line and carries out exactly one command. With no argument it
 * enters the service. Otherwise it dispatches to the user-session host, the installer, a stop that
 * also ends left-over hosts, or a module registry command. Every outside effect goes through
 * m_parts, which the constructor completes with default parts. A register or unregister runs its
 * registry change inside confirmedChange. That method subscribes to the confirmation message
 * before the change, then waits at most kConfirmationTimeoutMs for one confirmation per user
 * session in user mode, or one otherwise.
 */
#include "service/ServiceProgram.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "win32/Clock.h"
#include "registration/Helpers.h"
#include "service/ProcessCommandLine.h"
#include "win32/Process.h"

namespace Brevant {
namespace {

constexpr const wchar_t* kLogSource = L"TessarilService";

// Table order fixes the order of the usage text only; dispatch, not this order, decides which
// command runs when several are given.
const std::vector<CommandLineOption> kOptions = {
    {L"?", L"Displays help."},
    {L"install", L"Installs the Tessaril service."},
    {L"uninstall", L"Uninstalls the Tessaril service."},
    {L"stop", L"Stops the Tessaril service."},
    {L"start", L"Starts the Tessaril service."},
    {L"register",
     L"Register a module with the Tessaril service. Must also provide the binaryName and binaryPath "
     L"parameters. "
     L"Optionally provide the configName and configPath paramaters.\nUsage: /register=<MODULE_NAME> "
     L"/binaryFile=<BIN_FILE.DLL> /binaryPath=<BIN_PATH> [/configFile=<CONFIG_FILE> "
     L"/configPath=<CONFIG_PATH>]"},
    {L"binaryFile", L"Module DLL file name. See register for usage."},
    {L"binaryPath", L"Module DLL file path. See register for usage."},
    {L"configFile", L"(Optional) Module config file name. See register for usage."},
    {L"configPath", L"(Optional) Module config file path. See register for usage."},
    {L"unregister", L"Unregister a module with the Tessaril service. Usage: /unregister=<MODULE_NAME>"},
    {L"moduleStatus", L"Query the status of the specified module. Usage: /moduleStatus=<MODULE_NAME>"},
    {L"moduleConfigFile", L"(Optional) An absolute path to module config file."},
    {L"messageTriggers",
     L"Comma separated list of message names to trigger the demand load of module. Should be "
     L"provided if module is to be loaded ondemand."},
    {L"startType", L"Start type of a module(delayed/ondemand)."},
    {L"factoryEnabled", L"Allow the module to run in factory mode (true/false)."},
    {L"userMode", L"Run module in user mode (true) or service (false)"},
    {L"startUserModeHosting", L"(Do not use this. It's internal to Tessaril service.)"},
    {L"protected", L"Run module in protected (PPL) mode (true) or not (false)"},
};

// Confirmation message names; a confirmation counts only when its user data equals the module
// name.
constexpr const wchar_t* kRegistered = L"Gorsey.ModuleRegistration.Registered";
constexpr const wchar_t* kUnregistered = L"Gorsey.ModuleRegistration.Unregistered";
// Alias under which the confirmation handler is subscribed; unsubscribing by it removes the
// handler whether or not a confirmation arrived.
constexpr const wchar_t* kConfirmationAlias = L"TessarilService.Confirmation";
// Also used by stopService: a process whose command line contains this text is taken as a
// user-session host and terminated.
constexpr const wchar_t* kHostOption = L"startUserModeHosting";

void logError(const wchar_t* text) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, text);
}

} // namespace

// Per command: the confirmation message to wait for, and the log texts for one received
// confirmation, for all expected ones, and for a timeout.
struct ServiceProgram::Confirmation {
    const wchar_t* messageName;
    const wchar_t* receivedText;
    const wchar_t* completedText;
    const wchar_t* missingText;
};

// Only empty parts are replaced, so parts passed in are kept; runService, runUserSubsystem,
// serviceCommand and showUsage are left as given.
ServiceProgram::ServiceProgram(Parts parts) : m_parts(std::move(parts)) {
    if (!m_parts.registryClient) {
        // Each module command gets a fresh registry client built on its resolved folder.
        m_parts.registryClient = [](const std::wstring& folder) {
            return std::make_shared<internal::ModuleRegistryClient>(folder);
        };
    }
    if (!m_parts.bus) {
        m_parts.bus = []() -> std::shared_ptr<Stanlow> { return StanlowClient::getInstance(); };
    }
    if (!m_parts.sessions) {
        m_parts.sessions = std::make_shared<Vek::RegistrationMessageInterfaceHelper>();
    }
    if (!m_parts.snapshot) {
        m_parts.snapshot = std::make_shared<Vek::SnapShotWrapper>();
    }
    if (!m_parts.pathHelpers) {
        m_parts.pathHelpers = std::make_shared<PathHelpers>();
    }
}

std::wstring ServiceProgram::usage() {
    return CommandLineParser(kOptions).getUsage();
}

unsigned ServiceProgram::getUserSessionCount() {
    return m_parts.sessions->getUserSessionCount();
}

// An argc of 1 means only the program path, so the process runs as the service; any further
// argument makes it a command.
int ServiceProgram::run(int argc, const wchar_t* const* argv) {
    if (argc <= 1) {
        return m_parts.runService();
    }
    CommandLineParser options(kOptions);
    // A command line that does not parse shows the usage marked invalid and exits with 1 before
    // any command runs.
    if (!options.parse(argc, argv)) {
        showUsage(options.getUsage(), true);
        logError(L"Invalid parameters. Returning.");
        return 1;
    }
    return dispatch(options);
}

void ServiceProgram::showUsage(const std::wstring& text, bool invalid) {
    if (m_parts.showUsage) {
        m_parts.showUsage(text, invalid);
    }
}

// Options are checked in a fixed order and only the first match runs: help, host, install,
// uninstall, stop, start, then module commands; for example, /install /stop installs and never
// stops.
int ServiceProgram::dispatch(const CommandLineParser& options) {
    if (options.hasOption(L"?")) {
        showUsage(options.getUsage(), false);
        return 0;
    }
    if (options.hasOption(kHostOption)) {
        try {
            // The host's bool result becomes 0 or 1; only ModuleException is turned into exit code
            // 1 here, and other exceptions leave run.
            return m_parts.runUserSubsystem(options.getOptionValue(kHostOption)) ? 0 : 1;
        } catch (const ModuleException& e) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Caught unahndled Module Exception when starting user subsystem: %hs",
                                e.what());
            return 1;
        }
    }
    struct Command {
        const wchar_t* option;
        ServiceCommand command;
        const wchar_t* failure;
    };
    static const Command kCommands[] = {
        {L"install", ServiceCommand::Install, L"Failed to install service. Returning."},
        {L"uninstall", ServiceCommand::Uninstall, L"Failed to uninstall service. Returning."},
    };
    for (const Command& c : kCommands) {
        if (options.hasOption(c.option)) {
            // A failed installer call logs that command's own failure text and exits 1.
            if (m_parts.serviceCommand(c.command)) {
                return 0;
            }
            logError(c.failure);
            return 1;
        }
    }
    if (options.hasOption(L"stop")) {
        return stopService();
    }
    if (options.hasOption(L"start")) {
        if (m_parts.serviceCommand(ServiceCommand::Start)) {
            return 0;
        }
        logError(L"Failed to start service. Returning.");
        return 1;
    }
    return moduleCommand(options);
}

// The exit code is always 0: a failed service stop is only logged, and the user-session hosts are
// terminated whether or not the stop succeeded.
int ServiceProgram::stopService() {
    if (!m_parts.serviceCommand(ServiceCommand::Stop)) {
        logError(L"Failed to stop service. Returning. Will kill it instead.");
    }
    std::vector<Vek::SnapShotWrapper::SessionProcess> hosts;
    (void)m_parts.snapshot->getSessionsWithProcess(hosts);
    for (const auto& [sessionId, processId] : hosts) {
        // A process that cannot be opened is logged and skipped; the remaining ones are still
        // handled.
        const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId);
        if (process == nullptr) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"Failed to get handle for existing process for sessionId %lu, process id %lu", sessionId,
                processId);
            continue;
        }
        std::wstring commandLine;
        // Only processes whose command line contains the host option are terminated, with exit
        // code 1; other copies of the program keep running.
        if (getProcessCommandLine(process, commandLine) &&
            commandLine.find(kHostOption) != std::wstring::npos) {
            if (TerminateProcess(process, 1)) {
                ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                    L"Terminated TessarilService process %lu in session %lu (cmdline %ls)",
                                    processId, sessionId, commandLine.c_str());
            } else {
                ETWLogging::LogHere(
                    ETWLogging::Error, kLogSource,
                    L"Could not terminate TessarilService process %lu in session %lu (cmdline %ls)",
                    processId, sessionId, commandLine.c_str());
            }
        }
        // Closed for every process that was opened, terminated or not.
        CloseHandle(process);
    }
    return 0;
}

// Picks the module folder from userMode and protected, resolves it, and then tries register,
// unregister and moduleStatus in that order.
int ServiceProgram::moduleCommand(const CommandLineParser& options) {
    std::wstring folder = Helpers::kServiceModuleFolder;
    bool userMode = false;
    // userMode must be exactly "true" or "false"; any other value exits 1, and an absent option
    // keeps the service folder.
    if (options.hasOption(L"userMode")) {
        const std::wstring value = options.getOptionValue(L"userMode");
        if (value == L"true") {
            folder = Helpers::kUserModuleFolder;
            userMode = true;
        } else if (value != L"false") {
            logError(L"Invalid command line arguments. Returning.");
            return 1;
        }
    }
    // Combined with userMode true this is refused; otherwise the protected folder replaces the
    // service folder.
    if (options.hasOption(L"protected")) {
        if (userMode) {
            logError(L"Modules cannot be run in user mode and protected mode concurrently. Returning.");
            return 1;
        }
        folder = Helpers::kProtectedModuleFolder;
    }
    // pathHelpers resolves the folder in place before the client is built on it; if it cannot, the
    // command exits 1.
    if (!m_parts.pathHelpers->replace(folder)) {
        logError(L"Failed to resolve module registry directory. Returning.");
        return 1;
    }
    const std::shared_ptr<internal::ModuleRegistryClient> client = m_parts.registryClient(folder);
    // A registry client that cannot initialize ends the command with its own status as the exit
    // code.
    const unsigned status = client->initialize();
    if (status != internal::ModuleRegistryClient::Success) {
        logError(L"Failed to initialize module registry. Returning.");
        return static_cast<int>(status);
    }
    if (options.hasOption(L"register")) {
        return registerModule(options, *client, userMode);
    }
    if (options.hasOption(L"unregister")) {
        return unregisterModule(options, *client, userMode);
    }
    if (options.hasOption(L"moduleStatus")) {
        // Exits 0 when the named module is registered and 3001 otherwise.
        return client->isRegistered(options.getOptionValue(L"moduleStatus")) ? 0 : 3001;
    }
    // Folder options alone, without a module command, are invalid.
    logError(L"Invalid command line arguments. Returning.");
    return 1;
}

// The definition comes either wholly from the XML file named by moduleConfigFile, with the other
// module options ignored, or from the separate options. It is then registered under confirmation.
int ServiceProgram::registerModule(const CommandLineParser& options, internal::ModuleRegistryClient& client,
                                   bool userMode) {
    const std::wstring name = options.getOptionValue(L"register");
    ModuleDefinition definition;
    if (options.hasOption(L"moduleConfigFile")) {
        if (!client.getModuleDefinitionFromXML(options.getOptionValue(L"moduleConfigFile"), definition)) {
            // An XML file that cannot be read into a definition exits with InvalidStartType.
            return internal::ModuleRegistryClient::InvalidStartType;
        }
    } else {
        // Without a config file, binaryFile and binaryPath are both required.
        if (!options.hasOption(L"binaryFile") || !options.hasOption(L"binaryPath")) {
            logError(L"Invalid parameters. Binary file and binary path are required. Returning.");
            return internal::ModuleRegistryClient::InvalidBinaryFile;
        }
        definition.name = name;
        // configFile and configPath are used only as a pair; either one alone is ignored.
        if (options.hasOption(L"configFile") && options.hasOption(L"configPath")) {
            definition.configFile = options.getOptionValue(L"configFile");
            definition.configPath = options.getOptionValue(L"configPath");
        }
        definition.binaryFile = options.getOptionValue(L"binaryFile");
        definition.binaryPath = options.getOptionValue(L"binaryPath");
        // Each item splitTriggers returns becomes one subscription of the definition.
        for (std::wstring& trigger : Helpers::splitTriggers(options.getOptionValue(L"messageTriggers"))) {
            definition.subscriptions.push_back(SubscriptionDefinition{std::move(trigger), true, false});
        }
        if (options.hasOption(L"startType")) {
            definition.startType = options.getOptionValue(L"startType");
        }
        if (options.hasOption(L"factoryEnabled")) {
            const std::wstring value = options.getOptionValue(L"factoryEnabled");
            // Only the exact strings "true" and "false" are accepted; "TRUE" exits 1.
            if (value != L"true" && value != L"false") {
                logError(L"Invalid command line arguments. Malformed factoryEnabled flag.");
                return 1;
            }
            definition.factoryEnabled = value == L"true";
        }
    }
    // Holds only pointers to string literals, so the copy captured by confirmedChange's handler
    // stays valid for as long as the handler lives.
    static const Confirmation kTexts = {kRegistered, L"ModuleRegistration Register received 1 confirmation.",
                                        L"ModuleRegistration Register completed.",
                                        L"Never received module registration confirmation. Returning "
                                        L"ERROR_UNSUCCESSFUL."};
    return confirmedChange(name, userMode, kTexts, [&] {
        // The file is named after the option's value while the checks look at
        // the definition's own name: a definition read from a file under
        // another name would be stored where an unregistration of its name
        // never finds it, and its confirmation, which carries its own name,
        // would never match.
        const unsigned status = definition.name == name ? client.registerModule(name, definition)
                                                        : internal::ModuleRegistryClient::InvalidName;
        if (status != internal::ModuleRegistryClient::Success) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to register module. Name: %ls. Status:%d Returning.", name.c_str(),
                                static_cast<int>(status));
        }
        return static_cast<int>(status);
    });
}

// A module that is not registered is refused before anything is subscribed, so no confirmation is
// waited for.
int ServiceProgram::unregisterModule(const CommandLineParser& options, internal::ModuleRegistryClient& client,
                                     bool userMode) {
    const std::wstring name = options.getOptionValue(L"unregister");
    if (!client.isRegistered(name)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Module not registered. Name: %ls. Returning.",
                            name.c_str());
        return internal::ModuleRegistryClient::NotRegistered;
    }
    static const Confirmation kTexts = {
        kUnregistered, L"ModuleRegistration Unregister received 1 confirmation.",
        L"ModuleRegistration Unregister completed.",
        L"Never received enough module unregistration confirmation. Returning "
        L"ERROR_UNSUCCESSFUL."};
    return confirmedChange(name, userMode, kTexts, [&] {
        // Any failing status from the client is reported as FileNotDeleted.
        if (client.unregisterModule(name) != internal::ModuleRegistryClient::Success) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to unregister module. Name: %ls. Returning.", name.c_str());
            return static_cast<int>(internal::ModuleRegistryClient::FileNotDeleted);
        }
        return 0;
    });
}

int ServiceProgram::confirmedChange(const std::wstring& name, bool userMode, const Confirmation& texts,
                                    const std::function<int()>& change) {
    // Shared with the handler, which runs on a bus thread and may still be
    // delivering when the wait has ended.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<unsigned> received{0};
        unsigned expected = 1;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    // In user mode one confirmation is expected per user session; with 3 sessions, the third
    // matching message completes the wait.
    state->expected = userMode ? getUserSessionCount() : 1;

    const std::shared_ptr<Stanlow> bus = m_parts.bus();
    // Subscribing before the change means a confirmation sent as soon as the change lands is not
    // missed. Without a bus nothing subscribes, so even a successful change waits out the timeout
    // and exits 1.
    if (bus) {
        (void)bus->subscribe(texts.messageName, kConfirmationAlias,
                             [state, name, texts](std::shared_ptr<Message> message) -> uint32_t {
                                 // Confirmations for other modules are ignored, though still
                                 // answered with 0.
                                 if (message->getUserData() != name) {
                                     return 0;
                                 }
                                 ETWLogging::LogHere(ETWLogging::Information, kLogSource, texts.receivedText);
                                 // fetch_add returns the count before this message, so adding 1
                                 // gives the new count. With expected 3, the third match sets
                                 // done, and a repeated message from one session counts like any
                                 // other.
                                 if (state->received.fetch_add(1) + 1 >= state->expected) {
                                     ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                                                         texts.completedText);
                                     std::lock_guard<std::mutex> lock(state->mutex);
                                     state->done = true;
                                     state->changed.notify_all();
                                 }
                                 return 0;
                             });
    }
    // A failed change removes the subscription and ends with the change's own status, without
    // waiting.
    if (const int status = change(); status != 0) {
        if (bus) {
            (void)bus->unsubscribe(kConfirmationAlias);
        }
        return status;
    }
    bool done = false;
    {
        // Returns once done is set or kConfirmationTimeoutMs has passed; the result is ignored
        // because done is read again below.
        std::unique_lock<std::mutex> lock(state->mutex);
        (void)Platform::Clock::waitFor(state->changed, lock, kConfirmationTimeoutMs,
                                       [&] { return state->done; });
    }
    // Unsubscribed before the final read of done, so a confirmation that completes between the end
    // of the wait and this call still counts.
    if (bus) {
        (void)bus->unsubscribe(kConfirmationAlias);
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        done = state->done;
    }
    // Too few confirmations in time exit 1 even though the registry change itself succeeded.
    if (!done) {
        logError(texts.missingText);
        return 1;
    }
    return 0;
}

} // namespace Brevant
