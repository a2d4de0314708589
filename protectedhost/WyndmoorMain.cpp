// The entry of "Wyndmoor": without arguments the protected host service (run
// through the module-service library), with a command word its installer and
// controller, which acts and ends with the command's exit code (docs/protected-host.md).
#include <string>
#include <system_error>
#include <vector>

#include "callguard/ExceptionFilter.h"
#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "foundation/CommandLineParser.h"
#include "foundation/SecureDllLoading.h"
#include "protectedhost/QormService.h"
#include "protectedhost/QormServiceController.h"
#include "protectedhost/wyndmoor_analytics_traits.h"
#include "win32/Faults.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

// Serves both as the event source of every failure logged here and as the name given to the
// logging context in wmain.
constexpr const wchar_t* kLogSource = L"WyndmoorService";
// Passed to the controller's constructor together with kTimeoutMs, in milliseconds; with these
// values ten poll intervals fit in one timeout.
constexpr uint64_t kPollIntervalMs = 1000;
constexpr uint64_t kTimeoutMs = 10000;

// Each command word is listed in lower-case and in capitalised form, so that either spelling
// parses; runCommand's caller checks both.
const std::vector<Brevant::CommandLineOption> kOptions = {
    {L"?", L"Displays this usage message."},
    {L"install", L"Installs the Wyndmoor Service."},
    {L"Install", L"Installs the Wyndmoor Service."},
    {L"uninstall", L"Uninstalls the Wyndmoor Service."},
    {L"Uninstall", L"Uninstalls the Wyndmoor Service."},
    {L"start", L"Starts the Wyndmoor Service."},
    {L"Start", L"Starts the Wyndmoor Service."},
    {L"stop", L"Stops the Wyndmoor Service."},
    {L"Stop", L"Stops the Wyndmoor Service."},
};

// One command: its option names, what it runs, its failure texts and exit code.
struct Command {
    const wchar_t* name;
    const wchar_t* capitalised;
    // Invoked on a controller that runCommand builds afresh for each command.
    std::error_code (vek::qorm_service_controller::*operation)();
    // Takes the service name through %ls and the narrow std::error_code message through %hs.
    const wchar_t* failureText;
    const wchar_t* eventName;
    // Codes 3 to 6 stay clear of wmain's own 1 (DLL loading failed) and 2 (bad parameters).
    int exitCode;
};

// The order counts: wmain runs only the first command whose word is present, so "install start"
// installs and does not start.
const Command kCommands[] = {
    {L"install", L"Install", &vek::qorm_service_controller::install,
     L"Failed to install service: %ls, with reason (%hs).", L"Vek.Wyndmoor.Install.Failure", 3},
    {L"uninstall", L"Uninstall", &vek::qorm_service_controller::uninstall,
     L"Failed to uninstall service: %ls, with reason (%hs).", L"Vek.Wyndmoor.Uninstall.Failure", 4},
    {L"start", L"Start", &vek::qorm_service_controller::start,
     L"Failed to start service: %ls, with reason (%hs).", L"Vek.Wyndmoor.Start.Failure", 5},
    {L"stop", L"Stop", &vek::qorm_service_controller::stop,
     L"Failed to stop service: %ls, with reason (%hs).", L"Vek.Wyndmoor.Stop.Failure", 6},
};

int runCommand(const Command& command) {
    std::error_code result;
    {
        // The inner block destroys the controller before the failure is logged and sent.
        vek::qorm_service_controller controller(vek::kWyndmoorServiceName, nullptr, kPollIntervalMs,
                                                kTimeoutMs);
        result = (controller.*command.operation)();
    }
    // Any empty error code is success, whatever its category.
    if (!result) {
        return 0;
    }
    const std::string reason = result.message();
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, command.failureText, vek::kWyndmoorServiceName,
                        reason);
    Brevant::Analytics::v2::CEvent event;
    event.Add(L"UniqueIdentifier", command.eventName)
        .Add(L"Hit.Result", std::to_wstring(result.value()))
        .Add(L"Event.Label", Platform::fromUtf8(reason));
    event.Send();
    return command.exitCode;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // This runs before anything else, and before the logging context exists.
    if (!Brevant::initializeSecureDllLoading()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to Initialize Secure DLL Loading.");
        return 1;
    }
    ETWLogging::InitLoggingContext(kLogSource, nullptr, GetModuleHandleW(nullptr));
    SetUnhandledExceptionFilter(
        &vek::ExceptionFilter<vek::wyndmoor_analytics_traits>::topLevelExceptionFilter);
    // Only the program name is present, so the process runs as the service.
    if (argc <= 1) {
        // Whatever the dispatcher answered: a program started by hand ends here too.
        (void)vek::qorm_service<vek::protected_qorm_service>::run();
        vek::protected_qorm_service::release_instance();
        return 0;
    }
    Brevant::CommandLineParser options(kOptions);
    if (!options.parse(argc, argv)) {
        (void)options.getUsage(); // composed, not shown
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Invalid parameters. Returning.");
        return 2;
    }
    // Returns before any command is checked, so "? install" does nothing.
    if (options.hasOption(L"?")) {
        return 0;
    }
    for (const Command& command : kCommands) {
        if (options.hasOption(command.name) || options.hasOption(command.capitalised)) {
            return runCommand(command);
        }
    }
    // Reached when the options parse but name no command.
    return 0;
}

// The arguments arrive as UTF-8; the program takes them wide.
int main(int argc, char** argv) {
    // Each argument is converted from UTF-8 and kept here, because the pointers below point into
    // these strings.
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(Platform::fromUtf8(argv[i]));
    }
    std::vector<wchar_t*> wide;
    for (std::wstring& a : arguments) {
        wide.push_back(a.data());
    }
    // The list ends with a null entry, as argv[argc] does.
    wide.push_back(nullptr);
    return wmain(argc, wide.data());
}
