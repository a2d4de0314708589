// The crash filter: exception names, the module list of real stacks that run
// through test plug-ins (each with its own copy of the helpers), the crash
// event, and real crashes of programs that install the service's filter or
// the protected host's.
#include "callguard/ExceptionFilter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "service/tessaril_service_analytics_traits.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Faults.h"
#include "win32/Kernel.h"
#include "win32/Sessions.h"
#include "win32/Strings.h"

namespace {

// Signature under which the tests call the plug-in export found with dlsym; call() ignores the
// returned count and reads the buffer up to its first NUL.
typedef std::size_t (*StackProbeModulesFn)(wchar_t* out, std::size_t capacity);
// The test passes both plug-ins' copies of this export in `probes`, and picks the first one by the
// parity of `depth`, so that each bounce moves to the other library.
typedef std::size_t (*StackProbeBounceFn)(int depth, void* const* probes, wchar_t* out, std::size_t capacity);

// The running program's file name, taken from the /proc/self/exe link, e.g. "/a/b/prog" gives
// "prog". readlink writes no terminating NUL and returns -1 on failure, so the text is built from
// the returned length, and a failed read gives an empty name.
std::wstring programName() {
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    // For a target without a slash, find_last_of returns npos and npos + 1 wraps to 0, so the
    // whole text is kept.
    return Platform::fromUtf8(text.substr(text.find_last_of('/') + 1));
}

// Joins `count` names taken alternately from `first` and `second`.
std::wstring alternating(const std::wstring& first, const std::wstring& second, int count) {
    // For example, ("x", "y", 3) gives "x,y,x" and a count of 0 gives an empty list; only the
    // first name has no leading comma.
    std::wstring list;
    for (int i = 0; i < count; ++i) {
        list += (i == 0 ? L"" : L",") + (i % 2 == 0 ? first : second);
    }
    return list;
}

// Each test gets both plug-ins freshly loaded, so a test can take the same export from two
// distinct copies and get two different modules on one stack.
class ExceptionFilterTest : public testing::Test {
protected:
    void SetUp() override {
        m_probe = load("StackProbe.dll");
        m_twin = load("StackProbeTwin.dll");
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, which is why
        // TearDown checks each handle for null.
        ASSERT_NE(nullptr, m_probe);
        ASSERT_NE(nullptr, m_twin);
    }
    void TearDown() override {
        for (void* library : {m_probe, m_twin}) {
            if (library != nullptr) {
                ::dlclose(library);
            }
        }
    }

    // RTLD_NOW resolves every symbol at load, so a plug-in that cannot be bound fails here and not
    // mid-test. RTLD_LOCAL keeps each plug-in's symbols from being used to resolve the other's, so
    // the twin's exports stay its own. On failure the test is marked failed without stopping, and
    // the null return is left to the caller's ASSERT.
    static void* load(const char* name) {
        // The program's own definition: Testing::binFolder() is built
        // without it and falls back to the environment.
        const std::string path = Testing::builtFile(name);
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
        }
        return library;
    }

    // The buffer starts all zeros, so a probe that writes nothing gives an empty string; 4096 wide
    // characters bound the list the probe may write.
    static std::wstring call(std::size_t (*probe)(wchar_t*, std::size_t)) {
        std::vector<wchar_t> buffer(4096);
        probe(buffer.data(), buffer.size());
        return buffer.data();
    }

    void* m_probe = nullptr;
    void* m_twin = nullptr;
};

} // namespace

// Each named code must map to its name, and codes outside the table (0, all ones, the C++
// exception code, the platform's abort signal code) must all give EXCEPTION_UNKNOWN.
TEST(ExceptionFilterNameTest, EveryCodeHasItsNameAndOthersAreUnknown) {
    struct Case {
        uint32_t code;
        const wchar_t* name;
    };
    const Case cases[] = {
        {0x80000002u, L"EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003u, L"EXCEPTION_BREAKPOINT"},
        {0x80000004u, L"EXCEPTION_SINGLE_STEP"},
        {0xC0000005u, L"EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006u, L"EXCEPTION_IN_PAGE_ERROR"},
        {0xC000001Du, L"EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025u, L"EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026u, L"EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008Cu, L"EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008Du, L"EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, L"EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, L"EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090u, L"EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091u, L"EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092u, L"EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093u, L"EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094u, L"EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095u, L"EXCEPTION_INT_OVERFLOW"},
        {0xC0000096u, L"EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FDu, L"EXCEPTION_STACK_OVERFLOW"},
        {0u, L"EXCEPTION_UNKNOWN"},
        {0xFFFFFFFFu, L"EXCEPTION_UNKNOWN"},
        {0xE06D7363u, L"EXCEPTION_UNKNOWN"},               // a C++ exception
        {PLATFORM_EXCEPTION_SIGNAL, L"EXCEPTION_UNKNOWN"}, // abort
    };
    for (const Case& c : cases) {
        // Prints the failing code in hex, the form the table uses.
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_STREQ(c.name, vek::ExceptionFilterBase::getExceptionName(c.code));
    }
}

// Only the start of the list is compared, so frames below the program (the C library and so on)
// may follow. The last check requires the list to end on a name, not a separator.
TEST_F(ExceptionFilterTest, StackFromAPlugInListsThePlugInThenTheProgram) {
    auto probe = reinterpret_cast<StackProbeModulesFn>(::dlsym(m_probe, "StackProbeModules"));
    ASSERT_NE(nullptr, probe);

    const std::wstring modules = call(probe);

    const std::wstring expected = L"StackProbe.dll," + programName();
    EXPECT_EQ(expected, modules.substr(0, expected.size())) << Platform::toUtf8(modules);
    EXPECT_NE(L',', modules.back());
}

TEST_F(ExceptionFilterTest, StackAlternatingBetweenTwoPlugInsStopsAtFifteenNames) {
    void* probes[] = {::dlsym(m_probe, "StackProbeBounce"), ::dlsym(m_twin, "StackProbeBounce")};
    ASSERT_NE(nullptr, probes[0]);
    ASSERT_NE(nullptr, probes[1]);
    // Trace: probes[20 % 2] is probes[0]; each of the 20 bounces flips to the other copy, so frame
    // 20 steps in is again probes[0]. The 21 frames alternate, no neighbours collapse, and the cap
    // leaves 15 names starting with StackProbe.dll.
    const int depth = 20; // 21 alternating frames, innermost in probes[0]
    std::vector<wchar_t> buffer(4096);

    reinterpret_cast<StackProbeBounceFn>(probes[depth % 2])(depth, probes, buffer.data(), buffer.size());

    EXPECT_EQ(alternating(L"StackProbe.dll", L"StackProbeTwin.dll", 15), std::wstring(buffer.data()));
}

// Frames are given directly rather than captured, so each case fixes the exact input. Neighbouring
// frames in one module collapse to one name, a module met again after another is named again, and
// the list keeps at most fifteen names.
TEST_F(ExceptionFilterTest, AddressListIsNamedCollapsedAndCapped) {
    const void* inProbe = ::dlsym(m_probe, "StackProbeModules");
    const void* inTwin = ::dlsym(m_twin, "StackProbeModules");
    // An address inside the platform runtime library, found through the global symbol scope, which
    // the list must name libtessaril-platform.so.
    const void* inPlatform = ::dlsym(RTLD_DEFAULT, "GetLastError");
    const void* inProgram = reinterpret_cast<const void*>(&programName);
    const void* inNoModule = reinterpret_cast<const void*>(0x10);
    ASSERT_NE(nullptr, inProbe);
    ASSERT_NE(nullptr, inTwin);
    ASSERT_NE(nullptr, inPlatform);
    const std::wstring program = programName();

    // Sixteen alternating addresses would give sixteen names, since no two neighbours share a
    // module; the cap keeps the first fifteen.
    std::vector<const void*> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(i % 2 == 0 ? inProbe : inTwin);
    }
    struct Case {
        const char* name;
        std::vector<const void*> frames;
        std::wstring expected;
    };
    const Case cases[] = {
        {"nothing captured", {}, L""},
        {"one module", {inProgram, inProgram, inProgram}, program},
        {"a module coming back is listed again",
         {inProbe, inProbe, inTwin, inProbe},
         L"StackProbe.dll,StackProbeTwin.dll,StackProbe.dll"},
        {"the platform runtime", {inPlatform, inProgram}, L"libtessaril-platform.so," + program},
        {"an address in no module names the program", {inNoModule, inProbe}, program + L",StackProbe.dll"},
        {"sixteen names keep fifteen", sixteen, alternating(L"StackProbe.dll", L"StackProbeTwin.dll", 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, vek::ExceptionFilterBase::getStackModules(c.frames.data(), c.frames.size()));
    }
    // A null frame array with a nonzero count must give an empty list, not a read through the
    // pointer.
    EXPECT_EQ(L"", vek::ExceptionFilterBase::getStackModules(nullptr, 3));
}

namespace {

// Fault-guard callback: logs one Critical line with the exception's name, the faulting thread and
// the module list built from the frames the record carries. The death test's regex matches this
// line.
void CALLBACK logFault(const PLATFORM_FAULT_RECORD* record, PVOID) {
    const std::wstring modules =
        vek::ExceptionFilterBase::getStackModules(record->Frames, record->FrameCount);
    ETWLogging::Log(ETWLogging::Critical, L"ExceptionFilterTest", L"logFault", __LINE__,
                    L"[CRASH] guarded call caught %ls in thread %lu, stack modules: %ls",
                    vek::ExceptionFilterBase::getExceptionName(record->ExceptionCode), record->ThreadId,
                    modules.c_str());
}

// noinline keeps this frame in the program's own code on the stack; no_sanitize_undefined stops
// the sanitizer from reporting the null store before it faults; the volatile pointer to volatile
// keeps the compiler from removing or folding the store, so a real SIGSEGV is raised.
__attribute__((noinline, no_sanitize_undefined)) void writeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// The callbacks receive only the fault record and a null context, so the checker reaches the
// capture and the faulting thread's id through these; both are set before the fault.
Testing::LogCapture* g_capture = nullptr;
long g_faultingThread = 0;

// Runs after logFault (outer guards report after inner ones) and tells the
// parent whether the captured line names the thread that faulted.
void CALLBACK checkLoggedThread(const PLATFORM_FAULT_RECORD*, PVOID) {
    // For thread 1234 this is "in thread 1234,"; the trailing comma keeps thread 123 from matching
    // it.
    const std::wstring wanted = L"in thread " + std::to_wstring(g_faultingThread) + L",";
    std::fprintf(stderr, "logged line names the faulting thread: %s\n",
                 g_capture->contains(wanted) ? "yes" : "no");
}

// Runs in the death-test child. The capture echoes to stderr so the parent's regex sees both
// logFault's line and the checker's verdict. The checker is entered first, making it the outer
// guard, so it reports after logFault has logged. Exit code 3 on a failed enter is not a death by
// signal, so the test then fails.
void faultInAGuardedCall() {
    Testing::LogCapture capture(/*echoToStderr=*/true);
    g_capture = &capture;
    // The kernel thread id, the kind the logged "in thread" number is expected to carry.
    g_faultingThread = static_cast<long>(::syscall(SYS_gettid));
    PLATFORM_FAULT_GUARD_FRAME checker{checkLoggedThread, nullptr, nullptr};
    PLATFORM_FAULT_GUARD_FRAME frame{logFault, nullptr, nullptr};
    if (!PlatformFaultGuardEnter(&checker) || !PlatformFaultGuardEnter(&frame)) {
        std::_Exit(3);
    }
    writeThroughNull();
}

} // namespace

// After both callbacks report, the fault must still end the child by SIGSEGV. The regex requires
// the program as the first stack module and, further on, the checker's "yes"; the brackets are
// escaped because the text is a regular expression.
TEST(ExceptionFilterDeathTest, FaultInAGuardedCallIsLoggedWithItsNameAndThread) {
    const std::string expected =
        "Critical logFault: \\[CRASH\\] guarded call caught EXCEPTION_ACCESS_VIOLATION in "
        "thread [0-9]+, stack modules: " +
        Platform::toUtf8(programName()) + ".*logged line names the faulting thread: yes";
    EXPECT_EXIT(faultInAGuardedCall(), testing::KilledBySignal(SIGSEGV), expected);
}

namespace {

using ServiceFilter = vek::ExceptionFilter<vek::tessaril_service_analytics_traits>;

using TelemetryTesting::TelemetryRecorder;

// The filter function's name as its log lines record it, used by the direct filter test and by
// kServiceProbe.
const char* const kServiceFilterFunction =
    "vek::ExceptionFilter<struct vek::tessaril_service_analytics_traits>::topLevelExceptionFilter";

// The fields of each crash event named `eventName` the stand-in received, by
// name.
std::vector<std::map<std::string, std::string>>
crashEvents(const TelemetryRecorder& telemetry, const char* eventName = "Vek.TessarilService.Crash") {
    return TelemetryTesting::eventsNamed(telemetry.file(), eventName);
}

// The session id as decimal text, the value expected in Hit.Session.Id; the session stays 0 if the
// call fails.
std::string ownSessionId() {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return std::to_string(session);
}

// Records the names of the fields in the order they are set.
class FieldOrderEvent : public Brevant::Analytics::v2::CEvent {
public:
    // Records the name before forwarding, so the base class still stores the value that record()
    // returns later.
    void SetDimension(const std::wstring& name, const std::wstring& value) override {
        names.push_back(name);
        CEvent::SetDimension(name, value);
    }
    std::vector<std::wstring> names;
};

} // namespace

// The expected empty Hit.Source holds only for a run whose command line lacks "register"; the
// DuringUnregister crash case, which passes "unregister", expects "Registration". Beyond the
// values, the six fields must be set in exactly this order.
TEST(ExceptionFilterEventTest, CrashFieldsAreSetInTheirOrder) {
    ASSERT_EQ(nullptr, std::wcsstr(GetCommandLineW(), L"register")) << "this run's own command line";
    FieldOrderEvent event;

    ServiceFilter::addCrashFields(event, L"Module.dll", L"EXCEPTION_BREAKPOINT", L"Module.dll,Program");

    const std::vector<std::wstring> order = {L"UniqueIdentifier", L"Hit.Session.Id", L"Event.Label",
                                             L"Hit.Result",       L"Hit.Source",     L"Hit.Label.1"};
    EXPECT_EQ(order, event.names);
    const std::map<std::wstring, std::wstring> expected = {
        {L"UniqueIdentifier", L"Vek.TessarilService.Crash"},
        {L"Hit.Session.Id", Platform::fromUtf8(ownSessionId())},
        {L"Event.Label", L"Module.dll"},
        {L"Hit.Result", L"EXCEPTION_BREAKPOINT"},
        {L"Hit.Source", L""},
        {L"Hit.Label.1", L"Module.dll,Program"},
    };
    EXPECT_EQ(expected, event.record());
}

// Called with pointers of its own making (no fault record behind them) the
// filter follows the chain to the last record for the module, names the
// first record's code, and lists the stack of the thread it runs on.
TEST(ExceptionFilterEventTest, FilterNamesTheLastRecordsModuleAndTheFirstRecordsCode) {
    void* probe = ::dlopen(Testing::builtFile("StackProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, probe) << ::dlerror();
    EXCEPTION_RECORD inner{};
    inner.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    inner.ExceptionAddress = ::dlsym(probe, "StackProbeFault");
    EXCEPTION_RECORD outer{};
    outer.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    outer.ExceptionAddress = reinterpret_cast<void*>(&programName);
    outer.ExceptionRecord = &inner;
    // No context record is given; the filter gets the exception chain alone.
    EXCEPTION_POINTERS pointers{&outer, nullptr};
    TelemetryRecorder telemetry("filter-direct");
    ASSERT_TRUE(telemetry.registered());
    const std::string program = Platform::toUtf8(programName());
    // Starts at a value other than EXCEPTION_CONTINUE_SEARCH (0), so the check shows the filter
    // returned it.
    LONG result = 1;
    std::vector<Testing::LogLine> lines;
    {
        Testing::LogCapture capture;
        result = ServiceFilter::topLevelExceptionFilter(&pointers);
        // The lines are copied while the capture is still live; the capture ends with the scope,
        // before the assertions run.
        lines = capture.lines();
    }

    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, result);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(static_cast<DWORD>(ETWLogging::Critical), lines[0].level);
    EXPECT_EQ(Platform::fromUtf8(kServiceFilterFunction), lines[0].function);
    const std::wstring prefix =
        L"[CRASH] Exception filter has caught an unhandled exception "
        L"(EXCEPTION_INT_DIVIDE_BY_ZERO) from module StackProbe.dll. Stack Modules: " +
        programName();
    EXPECT_EQ(prefix, lines[0].text.substr(0, prefix.size())) << Platform::toUtf8(lines[0].text);
    const auto events = crashEvents(telemetry);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("StackProbe.dll", events[0].at("Event.Label"));
    EXPECT_EQ("EXCEPTION_INT_DIVIDE_BY_ZERO", events[0].at("Hit.Result"));
    // The stack list is the text after "Stack Modules: " (15 characters), which must equal the
    // event's Hit.Label.1 byte for byte once converted to UTF-8, and it must begin with the
    // program, as the filter ran on the test's own thread.
    EXPECT_EQ(Platform::toUtf8(lines[0].text.substr(lines[0].text.find(L"Stack Modules: ") + 15)),
              events[0].at("Hit.Label.1"));
    EXPECT_EQ(0u, events[0].at("Hit.Label.1").rfind(program, 0));
    ::dlclose(probe);
}

namespace {

// A program that installs one program's crash filter.
struct CrashProbe {
    const char* program;
    const char* eventName;
    const char* function; // what the filter's log line names
};

// Each probe program installs one filter, with its own event name and log function name, so one
// case table can test both the service and the protected host.
const CrashProbe kServiceProbe = {"ServiceCrashProbe", "Vek.TessarilService.Crash", kServiceFilterFunction};
const CrashProbe kWyndmoorProbe = {
    "WyndmoorCrashProbe", "Vek.Wyndmoor.Crash",
    "vek::ExceptionFilter<struct vek::wyndmoor_analytics_traits>::topLevelExceptionFilter"};

struct CrashCase {
    const char* name;
    // Defaults to the service probe; only the protected-host case names another.
    std::vector<std::string> arguments; // of the probe: the way to end, then the rest
    int signal;
    const char* exceptionName;
    const char* module;
    const char* stackStart; // the first names of the stack module list
    const char* source;     // "Hit.Source"
    const CrashProbe* probe = &kServiceProbe;
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

// In the death-test child: becomes the probe program, its stderr going to
// `errorFile`.
void runProbe(const CrashProbe& probe, const std::vector<std::string>& arguments,
              const std::string& errorFile) {
    // O_TRUNC drops a previous run's stderr, so only this run's lines are counted. O_CLOEXEC
    // closes the original descriptor at exec, while the dup2 copy on stderr stays open. Exit codes
    // 5 and 6 mark failures before or at exec; neither is a death by signal, so EXPECT_EXIT fails
    // on them.
    const std::string program = Testing::builtFile(probe.program);
    const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (error < 0 || ::dup2(error, STDERR_FILENO) < 0) {
        std::_Exit(5);
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // argv points into the strings of `all`, which stay alive until execv replaces the process.
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::_Exit(6);
}

// Only lines containing "[CRASH]" are kept; any other output the probe writes to stderr is
// ignored.
std::vector<std::string> crashLines(const std::string& errorFile) {
    std::ifstream in(errorFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("[CRASH]") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

class ServiceCrashDeathTest : public testing::TestWithParam<CrashCase> {};

} // namespace

// The child becomes the probe and must die by the case's signal. Its stderr must then hold exactly
// one crash line naming the filter function, the exception and the module, with a stack list that
// starts with the case's names. The telemetry must hold one event whose six fields agree with that
// line.
TEST_P(ServiceCrashDeathTest, CrashGivesOneLineOneEventAndDeathByTheSignal) {
    const CrashCase& c = GetParam();
    TelemetryRecorder telemetry(std::string("crash-") + c.name);
    ASSERT_TRUE(telemetry.registered());
    // One file per case name, so cases never read each other's output.
    const std::string errorFile = Testing::rootFolder() + "/crash-" + c.name + ".stderr";

    // The empty regex accepts any output; the probe's stderr goes to the file, which is checked
    // afterwards.
    EXPECT_EXIT(runProbe(*c.probe, c.arguments, errorFile), testing::KilledBySignal(c.signal), "");

    const std::vector<std::string> lines = crashLines(errorFile);
    ASSERT_EQ(1u, lines.size()) << "stderr in " << errorFile;
    const std::string text = std::string("[CRASH] Exception filter has caught an unhandled exception (") +
                             c.exceptionName + ") from module " + c.module + ". Stack Modules: ";
    const std::size_t at = lines[0].find(text);
    ASSERT_NE(std::string::npos, at) << lines[0];
    // rfind(prefix, 0) returns 0 only when the line starts with the prefix, e.g. "Critical
    // vek::…::topLevelExceptionFilter: [CRASH]".
    EXPECT_EQ(0u, lines[0].rfind(std::string("Critical ") + c.probe->function + ": [CRASH]", 0)) << lines[0];
    const std::string stack = lines[0].substr(at + text.size());
    EXPECT_EQ(0u, stack.rfind(c.stackStart, 0)) << stack;

    const auto events = crashEvents(telemetry, c.probe->eventName);
    ASSERT_EQ(1u, events.size());
    const std::map<std::string, std::string> expected = {
        {"UniqueIdentifier", c.probe->eventName},
        {"Hit.Session.Id", ownSessionId()},
        {"Event.Label", c.module},
        {"Hit.Result", c.exceptionName},
        {"Hit.Source", c.source},
        {"Hit.Label.1", stack},
    };
    // Each field is asserted present before at(), which would otherwise throw for a missing name.
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, events[0].count(name));
        EXPECT_EQ(value, events[0].at(name));
    }
}

// The stacks are the faulting thread's, from the fault outwards.
// clang-format off
const CrashCase kCrashCases[] = {
    {"NullWrite", {"null-write"}, SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "ServiceCrashProbe",
     "ServiceCrashProbe,libc.so.6,ServiceCrashProbe", ""},
    {"DivisionByZero", {"divide-by-zero"}, SIGFPE, "EXCEPTION_INT_DIVIDE_BY_ZERO", "ServiceCrashProbe",
     "ServiceCrashProbe,libc.so.6,ServiceCrashProbe", ""},
    {"Trap", {"trap"}, SIGILL, "EXCEPTION_ILLEGAL_INSTRUCTION", "ServiceCrashProbe",
     "ServiceCrashProbe,libc.so.6,ServiceCrashProbe", ""},
    {"RecursionOnTheMainThread", {"recurse"}, SIGSEGV, "EXCEPTION_STACK_OVERFLOW", "ServiceCrashProbe",
     "ServiceCrashProbe", ""},
    {"RecursionOnAStartedThread", {"recurse-on-thread"}, SIGSEGV, "EXCEPTION_STACK_OVERFLOW", "ServiceCrashProbe",
     "ServiceCrashProbe", ""},
    // abort() sends the signal from inside the C library.
    {"UncaughtException", {"throw"}, SIGABRT, "EXCEPTION_UNKNOWN", "libc.so.6",
     "libc.so.6,libstdc++.so.6", ""},
    {"FaultInAPlugIn", {"plug-in-fault"}, SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "StackProbe.dll",
     "StackProbe.dll,ServiceCrashProbe,libc.so.6,ServiceCrashProbe", ""},
    {"DuringUnregister", {"null-write", "unregister"}, SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "ServiceCrashProbe",
     "ServiceCrashProbe,libc.so.6,ServiceCrashProbe", "Registration"},
    {"ProtectedHostNullWrite", {"null-write"}, SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "WyndmoorCrashProbe",
     "WyndmoorCrashProbe,libc.so.6,WyndmoorCrashProbe", "", &kWyndmoorProbe},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ways, ServiceCrashDeathTest, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                             // The case name becomes the test's suffix, e.g.
                             // Ways/ServiceCrashDeathTest.CrashGivesOneLineOneEventAndDeathByTheSignal/NullWrite,
                             // so names must be unique and made of letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });
