#pragma once
// The crash filter: what a program reports as a fault or an uncaught
// exception ends it. One Critical log line and one analytics event naming the
// exception, the module it happened in and the modules on the stack; then the
// process dies as it would have without the filter.
//
// The program installs ExceptionFilter<Traits>::topLevelExceptionFilter with
// SetUnhandledExceptionFilter before it builds anything else. The fault
// dispatcher calls it on its reporter thread while the faulting thread stays
// parked, so the module and the stack come from the dispatcher's record of
// the fault, never from the thread the filter runs on.
//
// Crash event, fields in the order they are set:
//   "UniqueIdentifier"  Traits::crashEventName
//   "Hit.Session.Id"    the session of this process, unsigned decimal
//   "Event.Label"       the faulting module's file name
//   "Hit.Result"        the exception name
//   "Hit.Source"        "Registration" when the command line holds "register"
//                       anywhere ("unregister" too), else empty
//   "Hit.Label.1"       the stack module list
//
// Traits give crashEventName and crashFilterFunction, the function the log
// line shows: the filter's name with its traits class, which the call site's
// own name would drop.
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "win32/Faults.h"
#include "win32/Kernel.h"
#include "win32/Sessions.h"

namespace vek {

// What every crash report shares; the module call guards of "Stanlow.dll"
// and "Pellrow.dll" lend these too. Each of the service, "Stanlow.dll" and
// "Pellrow.dll" links its own copy; every member is static and safe on any
// thread.
class ExceptionFilterBase {
public:
    static constexpr std::size_t kMaxStackFrames = 1024;
    static constexpr std::size_t kMaxStackModules = 15;

    ExceptionFilterBase() = delete;

    // "EXCEPTION_ACCESS_VIOLATION" and the other 19 names of the Windows
    // exception codes, "EXCEPTION_UNKNOWN" for every other code.
    static const wchar_t* getExceptionName(uint32_t exceptionCode) noexcept;

    // The file name of the module that holds `address`; the program's own file
    // for an address in no module; empty when neither can be read.
    static std::wstring getModuleName(const void* address);

    // The modules on the calling thread's stack, from this call outwards: the
    // file name of each frame's module, a name only when it differs from the
    // previous frame's, at most 15, joined with ","; empty when nothing was
    // captured. A fault handler runs on the dispatcher's reporter thread, not
    // on the faulting stack: it passes the fault record's frames to the
    // overload below instead.
    static std::wstring getStackModules();
    // The same list for captured return addresses, innermost first. An
    // address in no module counts as the program's own file.
    static std::wstring getStackModules(const void* const* frames, std::size_t count);

    // The file name of the module in which the last exception of the chain
    // behind `exceptionPointers` happened.
    static std::wstring getFaultingModule(const EXCEPTION_POINTERS* exceptionPointers);
    // The stack module list of the fault behind `exceptionPointers`: the
    // dispatcher's record's frames, or the calling thread's own stack for
    // pointers the dispatcher did not make.
    static std::wstring getFaultStackModules(const EXCEPTION_POINTERS* exceptionPointers);
    // Whether the process's command line holds "register".
    static bool isRegistrationRun() noexcept;
};

template <typename Traits> class ExceptionFilter : public ExceptionFilterBase {
public:
    ExceptionFilter() = delete;

    // Logs and reports the exception, then hands it on (always
    // EXCEPTION_CONTINUE_SEARCH): the filter never changes how the crash ends.
    static LONG WINAPI topLevelExceptionFilter(EXCEPTION_POINTERS* exceptionPointers) noexcept;

    // Sends the crash event.
    static void reportCrash(const std::wstring& module, const std::wstring& exceptionName,
                            const std::wstring& stackModules);

    // Sets the crash event's fields on `event`, in their order.
    static void addCrashFields(Brevant::Analytics::v2::CEvent& event, const std::wstring& module,
                               const std::wstring& exceptionName, const std::wstring& stackModules);

private:
    static constexpr const wchar_t* kLogSource = L"ExceptionFilter";
};

template <typename Traits>
LONG WINAPI ExceptionFilter<Traits>::topLevelExceptionFilter(EXCEPTION_POINTERS* exceptionPointers) noexcept {
    try {
        const std::wstring module = getFaultingModule(exceptionPointers);
        const uint32_t code = exceptionPointers != nullptr && exceptionPointers->ExceptionRecord != nullptr
                                  ? exceptionPointers->ExceptionRecord->ExceptionCode
                                  : 0;
        const std::wstring exceptionName = getExceptionName(code);
        const std::wstring stackModules = getFaultStackModules(exceptionPointers);
        ETWLogging::LogHere(
            ETWLogging::Critical, kLogSource, ETWLogging::LoggedAs{Traits::crashFilterFunction},
            L"[CRASH] Exception filter has caught an unhandled exception (%ls) from module %ls. "
            L"Stack Modules: %ls",
            exceptionName, module, stackModules);
        reportCrash(module, exceptionName, stackModules);
    } catch (...) {
        // The process ends whatever happens here.
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

template <typename Traits>
void ExceptionFilter<Traits>::reportCrash(const std::wstring& module, const std::wstring& exceptionName,
                                          const std::wstring& stackModules) {
    Brevant::Analytics::v2::CEvent event;
    addCrashFields(event, module, exceptionName, stackModules);
    event.Send();
}

template <typename Traits>
void ExceptionFilter<Traits>::addCrashFields(Brevant::Analytics::v2::CEvent& event,
                                             const std::wstring& module, const std::wstring& exceptionName,
                                             const std::wstring& stackModules) {
    DWORD sessionId = 0;
    (void)ProcessIdToSessionId(GetCurrentProcessId(), &sessionId);
    event.Add(L"UniqueIdentifier", Traits::crashEventName)
        .Add(L"Hit.Session.Id", std::to_wstring(sessionId))
        .Add(L"Event.Label", module)
        .Add(L"Hit.Result", exceptionName)
        .Add(L"Hit.Source", isRegistrationRun() ? L"Registration" : L"")
        .AddHitLabel1(stackModules.c_str());
}

} // namespace vek
