#pragma once
// The program "TessarilService" and its three faces, chosen by the command
// line: the service (no argument), the host in a user session
// ("startUserModeHosting") and the administrative commands (install,
// uninstall, start, stop; register, unregister and query a module). One
// command runs on the calling thread and gives the program's exit code.
//
// Data model.
//   Parts     what the commands drive, each replaceable by tests: the
//             service run, the user-session host, the installer, the list of
//             left-over hosts, the module folders' clients, the bus and the
//             session count.
//   Options   the 19 entries of kOptions, parsed by CommandLineParser; the
//             first occurrence of an option counts.
//   Exit codes 0, 1, or a registry client's result (1002, 1004, 1005, 2001,
//             2002, 3001): docs/service-program.md lists what a shell sees.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "busclient/Stanlow.h"
#include "foundation/CommandLineParser.h"
#include "foundation/PathHelpers.h"
#include "registration/ModuleRegistryClient.h"
#include "registration/RegistrationMessageInterfaceHelper.h"
#include "service/SnapShotWrapper.h"
#include "win32/Kernel.h"

namespace Brevant {

class ServiceProgram {
public:
    enum class ServiceCommand { Install, Uninstall, Stop, Start };

    struct Parts {
        // Enters the service control dispatcher; returns the exit code.
        std::function<int()> runService;
        // Runs the user-session host until it ends; throws ModuleException
        // when it cannot be built.
        std::function<bool(const std::wstring& terminationMessage)> runUserSubsystem;
        // install, uninstall, stop or start through the installer.
        std::function<bool(ServiceCommand)> serviceCommand;
        // Shows the usage text, for "?" (invalid false) and for a command
        // line that does not parse (invalid true); empty: shown nowhere.
        std::function<void(const std::wstring& usage, bool invalid)> showUsage;
        // The other processes of this program's image in user sessions.
        std::shared_ptr<Vek::SnapShotWrapper> snapshot;
        // A client on an expanded module folder.
        std::function<std::shared_ptr<internal::ModuleRegistryClient>(const std::wstring& folder)>
            registryClient;
        // The bus client of a module command; empty when there is none.
        std::function<std::shared_ptr<Stanlow>()> bus;
        std::shared_ptr<Vek::RegistrationMessageInterfaceHelper> sessions;
        std::shared_ptr<PathHelpers> pathHelpers;
    };

    // Empty parts are filled with the ones the program runs with, except
    // runService, runUserSubsystem, serviceCommand and showUsage, which the
    // program's entry supplies.
    explicit ServiceProgram(Parts parts);

    // argv[0] is the program's path. Returns the exit code.
    int run(int argc, const wchar_t* const* argv);

    // The user sessions with a logged-on user; 1 when they cannot be listed.
    unsigned getUserSessionCount();

    // "name - help" per option, one line each, in table order.
    static std::wstring usage();

    static constexpr const wchar_t* kServiceName = L"TessarilService";
    static constexpr const wchar_t* kDisplayName = L"Ostrel Tessaril Service";
    static constexpr uint32_t kConfirmationTimeoutMs = 5000;

private:
    void showUsage(const std::wstring& text, bool invalid);
    int dispatch(const CommandLineParser& options);
    int stopService();
    int moduleCommand(const CommandLineParser& options);
    int registerModule(const CommandLineParser& options, internal::ModuleRegistryClient& client,
                       bool userMode);
    int unregisterModule(const CommandLineParser& options, internal::ModuleRegistryClient& client,
                         bool userMode);
    // Subscribes to `confirmation`, runs `change` (a registry client call
    // whose non-zero result ends the command with it), waits for the
    // confirmations of `name` and unsubscribes. Returns the exit code.
    struct Confirmation;
    int confirmedChange(const std::wstring& name, bool userMode, const Confirmation& texts,
                        const std::function<int()>& change);

    Parts m_parts;
};

} // namespace Brevant
