// The entry of "TessarilService": the service, the host in a user session and
// the administrative commands, as ServiceProgram dispatches them; this file
// binds each face to the part that runs it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "callguard/ExceptionFilter.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "foundation/SecureDllLoading.h"
#include "service/Controller.h"
#include "service/ProcessCommandLine.h"
#include "service/ServiceProgram.h"
#include "service/SnapShotWrapper.h"
#include "service/TessarilService.h"
#include "service/UserSubsystem.h"
#include "service/WindowsService.h"
#include "service/tessaril_service_analytics_traits.h"
#include "win32/Faults.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

constexpr const wchar_t* kLogSource = L"TessarilService";
// The service and the session's host each run a few dozen threads that mostly
// wait; a heap per thread would keep each thread's freed memory for good.
constexpr DWORD kHeapArenas = 2;
using Brevant::ServiceProgram;

int runService() {
    try {
        Brevant::TessarilService service(ServiceProgram::kServiceName, [](std::stop_token stopRequested) {
            return std::unique_ptr<Brevant::IController>(
                std::make_unique<Brevant::Controller>(stopRequested));
        });
        if (!service.run()) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to run service. Returning.");
            return 1;
        }
        return 0;
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to run service. Exception Thrown. Returning.");
        return 1;
    }
}

ServiceProgram::Parts programParts() {
    ServiceProgram::Parts parts;
    parts.runService = runService;
    parts.runUserSubsystem = [](const std::wstring& terminationMessage) {
        Brevant::UserSubsystem subsystem;
        return subsystem.run(terminationMessage);
    };
    // The usage on the console: asked for, on stdout; after a command line
    // that does not parse, on stderr.
    parts.showUsage = [](const std::wstring& usage, bool invalid) {
        std::FILE* out = invalid ? stderr : stdout;
        std::fputs(Platform::toUtf8(usage).c_str(), out);
        std::fflush(out);
    };
    parts.serviceCommand = [](ServiceProgram::ServiceCommand command) {
        Brevant::WindowsService service(ServiceProgram::kServiceName, ServiceProgram::kDisplayName);
        switch (command) {
        case ServiceProgram::ServiceCommand::Install:
            return service.install();
        case ServiceProgram::ServiceCommand::Uninstall:
            return service.uninstall();
        case ServiceProgram::ServiceCommand::Stop:
            return service.stop();
        case ServiceProgram::ServiceCommand::Start:
            return service.start();
        }
        return false;
    };
    return parts;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // Before any thread starts. Under a sanitizer's allocator there is nothing
    // to cap, and the program runs the same either way.
    (void)PlatformLimitHeapArenas(kHeapArenas);
    if (!Brevant::initializeSecureDllLoading()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to Initialize Secure DLL Loading.");
        return 1;
    }
    SetUnhandledExceptionFilter(
        &vek::ExceptionFilter<vek::tessaril_service_analytics_traits>::topLevelExceptionFilter);
    ETWLogging::InitLoggingContext(kLogSource, nullptr, GetModuleHandleW(nullptr));
    ServiceProgram program(programParts());
    return program.run(argc, argv);
}

// The arguments arrive as UTF-8; the commands take them wide.
int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(Platform::fromUtf8(argv[i]));
    }
    std::vector<wchar_t*> wide;
    for (std::wstring& a : arguments) {
        wide.push_back(a.data());
    }
    wide.push_back(nullptr);
    return wmain(argc, wide.data());
}
