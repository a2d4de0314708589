// The crash-filter helpers: exception names, and the module list of real
// stacks that run through test plug-ins, each with its own copy of the helpers.
#include "service/ExceptionFilter.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "win32/Faults.h"
#include "win32/Strings.h"

namespace {

// Signature of the probe libraries' StackProbeModules export: it fills out with at most capacity
// wide characters and returns a size the tests never read.
typedef std::size_t (*StackProbeModulesFn)(wchar_t* out, std::size_t capacity);
// Signature of StackProbeBounce. It takes a depth and both libraries' own StackProbeBounce
// addresses, so one stack can run alternately through the two libraries, as the expected
// alternating list checks.
typedef std::size_t (*StackProbeBounceFn)(int depth, void* const* probes, wchar_t* out, std::size_t capacity);

// Returns the running executable's file name, the part of the /proc/self/exe target after the last
// slash. The expected module lists use this name for frames in the test program.
std::wstring programName() {
    char path[PATH_MAX] = {};
    // readlink writes no terminating NUL and returns -1 on failure, so the text is built from the
    // returned length alone. On failure the text is empty, find_last_of gives npos, npos + 1 wraps
    // to 0, and the name comes out empty.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    return Platform::fromUtf8(text.substr(text.find_last_of('/') + 1));
}

// Joins `count` names taken alternately from `first` and `second`.
std::wstring alternating(const std::wstring& first, const std::wstring& second, int count) {
    std::wstring list;
    for (int i = 0; i < count; ++i) {
        // Only the first name goes in without a leading comma: alternating(L"a", L"b", 3) gives
        // "a,b,a", and a count of 0 gives an empty string.
        list += (i == 0 ? L"" : L",") + (i % 2 == 0 ? first : second);
    }
    return list;
}

class ExceptionFilterTest : public testing::Test {
protected:
    // Both loads run before either assertion. A failed ASSERT ends SetUp and skips the test body,
    // while TearDown still runs and closes whichever library did load.
    void SetUp() override {
        m_probe = load("StackProbe.dll");
        m_twin = load("StackProbeTwin.dll");
        ASSERT_NE(nullptr, m_probe);
        ASSERT_NE(nullptr, m_twin);
    }
    void TearDown() override {
        // A null handle, left by a failed load, is skipped.
        for (void* library : {m_probe, m_twin}) {
            if (library != nullptr) {
                ::dlclose(library);
            }
        }
    }

    // RTLD_LOCAL keeps each library's symbols out of global lookup, so dlsym on each handle
    // returns that library's own copy of a same-named function. RTLD_NOW resolves everything at
    // load, so an unresolved symbol fails here with dlerror's text.
    static void* load(const char* name) {
        // The program's own definition: Testing::binFolder() is built
        // without it and falls back to the environment.
        const std::string path = std::string(TESSARIL_BIN_DIR) + "/" + name;
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
        }
        return library;
    }

    // The vector starts zeroed, so the returned string stops at the first NUL the probe wrote, and
    // it is empty if the probe wrote nothing.
    static std::wstring call(std::size_t (*probe)(wchar_t*, std::size_t)) {
        std::vector<wchar_t> buffer(4096);
        probe(buffer.data(), buffer.size());
        return buffer.data();
    }

    void* m_probe = nullptr;
    void* m_twin = nullptr;
};

} // namespace

// Each listed code must map to exactly its name. Zero, all ones and the two annotated codes must
// all map to EXCEPTION_UNKNOWN.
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
        // The code goes into every failure message in hex, so a mismatch names its case.
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_STREQ(c.name, vek::ExceptionFilter::getExceptionName(c.code));
    }
}

// Only the start of the list is pinned down: the innermost frame is in StackProbe.dll and its
// caller is in this program. Beyond those two names, the list only must not end with a separator.
TEST_F(ExceptionFilterTest, StackFromAPlugInListsThePlugInThenTheProgram) {
    auto probe = reinterpret_cast<StackProbeModulesFn>(::dlsym(m_probe, "StackProbeModules"));
    ASSERT_NE(nullptr, probe);

    const std::wstring modules = call(probe);

    const std::wstring expected = L"StackProbe.dll," + programName();
    EXPECT_EQ(expected, modules.substr(0, expected.size())) << Platform::toUtf8(modules);
    EXPECT_NE(L',', modules.back());
}

TEST_F(ExceptionFilterTest, StackAlternatingBetweenTwoPlugInsStopsAtFifteenNames) {
    // Each handle yields its own library's StackProbeBounce, and both addresses are handed to the
    // probe so the calls can alternate.
    void* probes[] = {::dlsym(m_probe, "StackProbeBounce"), ::dlsym(m_twin, "StackProbeBounce")};
    ASSERT_NE(nullptr, probes[0]);
    ASSERT_NE(nullptr, probes[1]);
    const int depth = 20; // 21 alternating frames, innermost in probes[0]
    std::vector<wchar_t> buffer(4096);

    // depth % 2 picks which library's copy is entered first; with depth 20 that is probes[0].
    reinterpret_cast<StackProbeBounceFn>(probes[depth % 2])(depth, probes, buffer.data(), buffer.size());

    // The expected list starts with StackProbe.dll and stops at fifteen names even though the
    // stack holds more frames.
    EXPECT_EQ(alternating(L"StackProbe.dll", L"StackProbeTwin.dll", 15), std::wstring(buffer.data()));
}

// Hand-made address lists replace a captured stack here, so naming, collapsing and the cap can be
// checked exactly.
TEST_F(ExceptionFilterTest, AddressListIsNamedCollapsedAndCapped) {
    const void* inProbe = ::dlsym(m_probe, "StackProbeModules");
    const void* inTwin = ::dlsym(m_twin, "StackProbeModules");
    // RTLD_DEFAULT searches every loaded object. The table expects the object holding GetLastError
    // to be named libtessaril-platform.so.
    const void* inPlatform = ::dlsym(RTLD_DEFAULT, "GetLastError");
    // An address inside this test program, which the list must name as programName().
    const void* inProgram = reinterpret_cast<const void*>(&programName);
    // Address 0x10 lies in no loaded object, and the table expects such a frame to be named as the
    // program.
    const void* inNoModule = reinterpret_cast<const void*>(0x10);
    ASSERT_NE(nullptr, inProbe);
    ASSERT_NE(nullptr, inTwin);
    ASSERT_NE(nullptr, inPlatform);
    const std::wstring program = programName();

    // Sixteen addresses alternating between the two libraries give sixteen names, one more than
    // the list keeps.
    std::vector<const void*> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(i % 2 == 0 ? inProbe : inTwin);
    }
    struct Case {
        const char* name;
        std::vector<const void*> frames;
        std::wstring expected;
    };
    // Only neighbouring frames of one module collapse. Three program frames give one name, but
    // probe, probe, twin, probe gives three names, because the probe comes back after the twin.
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
        EXPECT_EQ(c.expected, vek::ExceptionFilter::getStackModules(c.frames.data(), c.frames.size()));
    }
    // A null frame array with a non-zero count gives an empty list.
    EXPECT_EQ(L"", vek::ExceptionFilter::getStackModules(nullptr, 3));
}

namespace {

// Callback for the inner guard frame. It names the record's exception code and frames and logs one
// Critical line with the faulting thread's id; its PVOID context is not used.
void CALLBACK logFault(const PLATFORM_FAULT_RECORD* record, PVOID) {
    const std::wstring modules = vek::ExceptionFilter::getStackModules(record->Frames, record->FrameCount);
    ETWLogging::Log(ETWLogging::Critical, L"ExceptionFilterTest", L"logFault", __LINE__,
                    L"[CRASH] guarded call caught %ls in thread %lu, stack modules: %ls",
                    vek::ExceptionFilter::getExceptionName(record->ExceptionCode), record->ThreadId,
                    modules.c_str());
}

// noinline keeps the write in its own frame, and the volatile pointer keeps the store from being
// dropped. no_sanitize_undefined stops UBSan from reporting it, so the store runs and raises
// SIGSEGV.
__attribute__((noinline, no_sanitize_undefined)) void writeThroughNull() {
    int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// These are globals because the callbacks get only the record and a null context:
// faultInAGuardedCall sets both before the fault, and checkLoggedThread reads them.
Testing::LogCapture* g_capture = nullptr;
long g_faultingThread = 0;

// Runs after logFault (outer guards report after inner ones) and tells the
// parent whether the captured line names the thread that faulted.
void CALLBACK checkLoggedThread(const PLATFORM_FAULT_RECORD*, PVOID) {
    // The trailing comma makes the match exact, so thread 12 does not match a line that says
    // thread 123.
    const std::wstring wanted = L"in thread " + std::to_wstring(g_faultingThread) + L",";
    std::fprintf(stderr, "logged line names the faulting thread: %s\n",
                 g_capture->contains(wanted) ? "yes" : "no");
}

// Runs in the death-test child. The checker is entered first, so it is the outer guard and reports
// after logFault has written its line into the capture.
void faultInAGuardedCall() {
    Testing::LogCapture capture(/*echoToStderr=*/true);
    g_capture = &capture;
    // The kernel thread id, which the logged line must show.
    g_faultingThread = static_cast<long>(::syscall(SYS_gettid));
    PLATFORM_FAULT_GUARD_FRAME checker{checkLoggedThread, nullptr, nullptr};
    PLATFORM_FAULT_GUARD_FRAME frame{logFault, nullptr, nullptr};
    // If either guard cannot be entered, the child exits with status 3. EXPECT_EXIT reports that
    // as a failure, because it wants death by SIGSEGV.
    if (!PlatformFaultGuardEnter(&checker) || !PlatformFaultGuardEnter(&frame)) {
        std::_Exit(3);
    }
    writeThroughNull();
}

} // namespace

// The child must die of SIGSEGV, and its stderr, echoed by the capture, must match in order: the
// Critical line with the exception name, a numeric thread id, modules starting with the program
// name, and later the checker's yes.
TEST(ExceptionFilterDeathTest, FaultInAGuardedCallIsLoggedWithItsNameAndThread) {
    const std::string expected =
        "Critical logFault: \\[CRASH\\] guarded call caught EXCEPTION_ACCESS_VIOLATION in "
        "thread [0-9]+, stack modules: " +
        Platform::toUtf8(programName()) + ".*logged line names the faulting thread: yes";
    EXPECT_EXIT(faultInAGuardedCall(), testing::KilledBySignal(SIGSEGV), expected);
}
