// The fault dispatcher: guard bookkeeping in-process, and every real fault in
// a death-test child, which must die of the original signal after the report.
#include "win32/Faults.h"

#include <dlfcn.h>
#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "win32/Kernel.h"

// Marks the faulting instruction of faultAtKnownSite.
extern "C" const char faultsTestFaultSite[];

namespace {

// Reads the kernel thread id with the gettid syscall. It is the id that record->ThreadId is
// compared with and the thread that rt_tgsigqueueinfo targets, which std::thread ids could not
// stand in for.
pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Enters a fault guard frame on construction and leaves it on destruction. The dispatcher keeps
// the frame's address, and frames link through Previous, so the object must stay where it was
// built; that is why copying is deleted.
class ScopedGuard {
public:
    ScopedGuard(PLATFORM_FAULT_HANDLER handler, void* context) {
        m_frame.Handler = handler;
        m_frame.Context = context;
        // Records whether entry succeeded, so the destructor never leaves a frame that was not
        // entered, and callers such as runGuarded can stop early.
        m_entered = PlatformFaultGuardEnter(&m_frame) != FALSE;
    }
    ~ScopedGuard() {
        if (m_entered) {
            PlatformFaultGuardLeave(&m_frame);
        }
    }
    ScopedGuard(const ScopedGuard&) = delete;
    ScopedGuard& operator=(const ScopedGuard&) = delete;
    bool entered() const { return m_entered; }

private:
    PLATFORM_FAULT_GUARD_FRAME m_frame{};
    bool m_entered = false;
};

// Prints the code and signal in the exact form the death tests match. For a write through null
// that is "code=0xC0000005 signal=11" on Linux, as the expected text built at the case loop shows.
void CALLBACK printCode(const PLATFORM_FAULT_RECORD* record, PVOID) {
    std::fprintf(stderr, "fault reported: code=0x%08X signal=%d\n",
                 static_cast<unsigned>(record->ExceptionCode), record->Signal);
}

// Handler for frames entered only to test bookkeeping, where no fault is expected to reach it.
void CALLBACK ignoreFault(const PLATFORM_FAULT_RECORD*, PVOID) {}

// ---- ways to fault -------------------------------------------------------

volatile int g_zero = 0;
// These values are read at run time, so the compiler cannot fold the divisions below into
// constants or reject them. g_stopRecursion is read on each call of recurse.
volatile int g_seven = 7;
volatile double g_doubleZero = 0.0;
volatile bool g_stopRecursion = false;

// The target is volatile too: at -O2 g++ drops a plain store through a
// pointer it has just read.
__attribute__((no_sanitize_undefined)) void writeThroughNull() {
    // The pointer variable is volatile as well, so the compiler cannot see that it is null.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((no_sanitize_undefined)) void divideIntegerByZero() {
    // Integer division by zero traps on x86-64, and the kernel delivers it as SIGFPE.
    volatile int result = g_seven / g_zero;
    (void)result;
}

// Pairs one floating-point exception flag with a computation that raises that flag.
struct FloatCase {
    int exception;
    double (*compute)();
};

// The trap for c.exception is unmasked before the computation runs, so the operation delivers
// SIGFPE instead of only setting a sticky flag. Flags are cleared first so one left set earlier
// cannot be the one that traps.
__attribute__((no_sanitize_undefined)) void raiseFloat(const FloatCase& c) {
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(c.exception);
    volatile double result = c.compute();
    (void)result;
}

void floatDivideByZero() {
    // Each computation adds g_doubleZero to stay unfoldable. 1/0 divides by zero, DBL_MAX*2
    // overflows, DBL_MIN/1e10 falls below the normal range, 1/3 cannot be represented exactly, and
    // 0/0 is invalid.
    raiseFloat({FE_DIVBYZERO, [] { return 1.0 / g_doubleZero; }});
}
void floatOverflow() {
    raiseFloat({FE_OVERFLOW, [] { return DBL_MAX * (2.0 + g_doubleZero); }});
}
void floatUnderflow() {
    raiseFloat({FE_UNDERFLOW, [] { return DBL_MIN / (1e10 + g_doubleZero); }});
}
void floatInexact() {
    raiseFloat({FE_INEXACT, [] { return 1.0 / (3.0 + g_doubleZero); }});
}
void floatInvalid() {
    raiseFloat({FE_INVALID, [] { return g_doubleZero / g_doubleZero; }});
}

// On x86-64, GCC emits an undefined opcode here, and the kernel reports it as SIGILL.
void executeUndefinedInstruction() {
    __builtin_trap();
}

void abortProcess() {
    std::abort();
}

// The memfd has size zero, so the mapped page lies entirely past the end of the file. Touching its
// first byte makes the kernel deliver SIGBUS.
void readPastEndOfFile() {
    const int fd = ::memfd_create("faults-test", MFD_CLOEXEC);
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    volatile const char* bytes = static_cast<const char*>(page);
    (void)bytes[0];
}

#if defined(__x86_64__)
void hitBreakpoint() {
    // The breakpoint instruction delivers SIGTRAP.
    asm volatile("int3");
}

void singleStep() {
    // Sets the trap flag (0x100) in RFLAGS through the stack. The instruction after popfq then
    // raises a single-step trap, delivered as SIGTRAP.
    asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop\n" ::: "memory", "cc");
}
#endif

// The kernel of this machine cannot raise these causes (no privileged opcode
// fault, INTO or array-bounds trap in 64-bit mode, and an alignment check
// would keep firing inside the handler), so the test queues the signal to its
// own thread with the cause the kernel would give; delivery is the real one.
template <int Signal, int Cause> void queueSignal() {
    // Only si_signo and si_code are filled in. The dispatcher must map the code the way it would
    // map a kernel-raised one: BUS_ADRALN gives misalignment, and SI_USER gives the generic
    // PLATFORM_EXCEPTION_SIGNAL.
    siginfo_t info{};
    info.si_signo = Signal;
    info.si_code = Cause;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), threadId(), Signal, &info);
}

// Each call holds a 1 KiB volatile buffer, and the addition after the call keeps it from being a
// tail call, so every level consumes real stack. A 256 KiB thread stack runs out after roughly 250
// levels.
__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (g_stopRecursion) {
        return pad[0];
    }
    return recurse(depth + 1) + pad[0];
}

// The guard is entered on the new thread itself, because guard frames belong to the thread that
// entered them.
void* overflowGuardedStack(void*) {
    ScopedGuard guard(printCode, nullptr);
    recurse(0);
    return nullptr;
}

// A small stack makes the overflow come quickly. The join only returns if the fault somehow does
// not end the process.
void overflowThreadStack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    pthread_create(&thread, &attr, overflowGuardedStack, nullptr);
    pthread_join(thread, nullptr);
}

// Relies on the guard that runGuarded entered on the main thread before calling in.
void overflowMainStack() {
    recurse(0);
}

// When entry fails, the child exits with code 3 and prints GetLastError(). The death test then
// sees an exit instead of the expected signal and fails with the cause shown.
void runGuarded(void (*body)()) {
    ScopedGuard guard(printCode, nullptr);
    if (!guard.entered()) {
        std::fprintf(stderr, "guard entry failed: %u\n", static_cast<unsigned>(GetLastError()));
        std::_Exit(3);
    }
    body();
}

} // namespace

// ---- guard bookkeeping ----------------------------------------------------

TEST(FaultsTest, GuardEnterRejectsMissingFrameOrHandler) {
    // A zero-initialised frame has a null Handler, which PlatformFaultGuardEnter must refuse.
    PLATFORM_FAULT_GUARD_FRAME noHandler{};
    struct Case {
        const char* name;
        PLATFORM_FAULT_GUARD_FRAME* frame;
    };
    const Case cases[] = {{"null frame", nullptr}, {"null handler", &noHandler}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(FALSE, PlatformFaultGuardEnter(c.frame));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
}

TEST(FaultsTest, LeavingAnOuterFramePopsTheInnerOnesLeftBehind) {
    PLATFORM_FAULT_GUARD_FRAME outer{ignoreFault, nullptr, nullptr};
    PLATFORM_FAULT_GUARD_FRAME inner{ignoreFault, nullptr, nullptr};
    ASSERT_NE(FALSE, PlatformFaultGuardEnter(&outer));
    ASSERT_NE(FALSE, PlatformFaultGuardEnter(&inner));
    // Entering the inner frame links it to the outer one, so the frames form a per-thread stack.
    EXPECT_EQ(&outer, inner.Previous);

    // Leaving outer also removes inner, which still lies above it. A later leave of inner
    // therefore fails as if the frame were never entered.
    EXPECT_NE(FALSE, PlatformFaultGuardLeave(&outer));
    SetLastError(0);
    EXPECT_EQ(FALSE, PlatformFaultGuardLeave(&inner));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// The other thread's leave fails because mine is on the main thread's list. Mine stays entered
// there, so the final leave on the main thread succeeds.
TEST(FaultsTest, LeavingAFrameOfAnotherThreadFails) {
    PLATFORM_FAULT_GUARD_FRAME mine{ignoreFault, nullptr, nullptr};
    ASSERT_NE(FALSE, PlatformFaultGuardEnter(&mine));
    BOOL leftElsewhere = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        leftElsewhere = PlatformFaultGuardLeave(&mine);
        error = GetLastError();
    });
    other.join();
    EXPECT_EQ(FALSE, leftElsewhere);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, error);
    EXPECT_NE(FALSE, PlatformFaultGuardLeave(&mine));
}

TEST(FaultsTest, GuardEntryGivesTheThreadAnAlternateSignalStack) {
    // Preset to SS_DISABLE so that a query that writes nothing still reads as having no alternate
    // stack. The query runs while the guard is still entered.
    stack_t seen{};
    seen.ss_flags = SS_DISABLE;
    std::thread worker([&] {
        ScopedGuard guard(ignoreFault, nullptr);
        ASSERT_TRUE(guard.entered());
        sigaltstack(nullptr, &seen);
    });
    worker.join();
    EXPECT_EQ(0, seen.ss_flags & SS_DISABLE);
    EXPECT_GE(seen.ss_size, 32u * 1024u);
}

// Threads do not inherit the alternate stack: a thread helper prepares each
// thread it starts once the process reports faults.
TEST(FaultsTest, PreparedThreadGetsAnAlternateSignalStack) {
    ScopedGuard setUp(ignoreFault, nullptr);
    ASSERT_TRUE(setUp.entered());
    stack_t seen{};
    seen.ss_flags = SS_DISABLE;
    BOOL prepared = FALSE;
    std::thread worker([&] {
        prepared = PlatformFaultPrepareThread();
        sigaltstack(nullptr, &seen);
    });
    worker.join();
    EXPECT_TRUE(prepared);
    EXPECT_EQ(0, seen.ss_flags & SS_DISABLE);
    EXPECT_GE(seen.ss_size, 32u * 1024u);
}

// Two distinct filters, so each return value of SetUnhandledExceptionFilter can be told apart.
LONG WINAPI firstFilter(EXCEPTION_POINTERS*) {
    return EXCEPTION_CONTINUE_SEARCH;
}
LONG WINAPI secondFilter(EXCEPTION_POINTERS*) {
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(FaultsTest, SetUnhandledExceptionFilterReturnsThePreviousFilter) {
    LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(firstFilter);
    EXPECT_EQ(firstFilter, SetUnhandledExceptionFilter(secondFilter));
    // Putting back the filter found at the start leaves the process as it was for later tests.
    EXPECT_EQ(secondFilter, SetUnhandledExceptionFilter(before));
}

TEST(FaultsTest, PointersNotMadeByTheDispatcherHaveNoRecord) {
    EXCEPTION_RECORD record{};
    // Hand-built pointers were never produced by the dispatcher, so no record can be found behind
    // them, just as with null.
    EXCEPTION_POINTERS pointers{&record, nullptr};
    const EXCEPTION_POINTERS* cases[] = {nullptr, &pointers};
    for (const EXCEPTION_POINTERS* c : cases) {
        SCOPED_TRACE(c == nullptr ? "null" : "foreign");
        SetLastError(0);
        EXPECT_EQ(nullptr, PlatformFaultRecordFromPointers(c));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
}

namespace {

struct Capture {
    USHORT count = 0;
    ULONG hash = 0;
    void* frames[64] = {};
    void* returnIntoCaller = nullptr;
};

// noinline keeps captureHere as its own frame. With skip 0, frame 0 lies inside captureHere and
// frame 1 is the return address into the test; skipping one frame moves that address to index 0.
__attribute__((noinline)) void captureHere(ULONG skip, Capture& capture) {
    capture.count = RtlCaptureStackBackTrace(skip, 64, capture.frames, &capture.hash);
    capture.returnIntoCaller = __builtin_return_address(0);
}

} // namespace

TEST(FaultsTest, CapturedStackStartsAtTheCallerAfterTheSkippedFrames) {
    struct Case {
        const char* name;
        ULONG skip;
        int callerIndex; // where the return address out of captureHere lands
    };
    const Case cases[] = {{"nothing skipped", 0, 1}, {"one frame skipped", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        captureHere(c.skip, capture);
        // At least callerIndex + 2 frames are needed before the caller slot and the hash check
        // mean anything.
        ASSERT_GT(capture.count, c.callerIndex + 1);
        EXPECT_EQ(capture.returnIntoCaller, capture.frames[c.callerIndex]);
        // The expected hash is the sum of the captured frame addresses, each truncated to a ULONG,
        // with wrap-around.
        ULONG sum = 0;
        for (USHORT i = 0; i < capture.count; ++i) {
            sum += static_cast<ULONG>(reinterpret_cast<uintptr_t>(capture.frames[i]));
        }
        EXPECT_EQ(sum, capture.hash);
    }
    // With no buffer, the capture returns zero frames.
    EXPECT_EQ(0, RtlCaptureStackBackTrace(0, 64, nullptr, nullptr));
}

// ---- real faults ------------------------------------------------------------

TEST(FaultsDeathTest, EachSignalIsReportedWithItsExceptionCode) {
    struct Case {
        const char* name;
        void (*fault)();
        int signal;
        DWORD code;
    };
    const Case cases[] = {
        {"write through null", writeThroughNull, SIGSEGV, EXCEPTION_ACCESS_VIOLATION},
        {"integer divide by zero", divideIntegerByZero, SIGFPE, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {"float divide by zero", floatDivideByZero, SIGFPE, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {"float overflow", floatOverflow, SIGFPE, EXCEPTION_FLT_OVERFLOW},
        {"float underflow", floatUnderflow, SIGFPE, EXCEPTION_FLT_UNDERFLOW},
        {"float inexact", floatInexact, SIGFPE, EXCEPTION_FLT_INEXACT_RESULT},
        {"float invalid", floatInvalid, SIGFPE, EXCEPTION_FLT_INVALID_OPERATION},
        {"undefined instruction", executeUndefinedInstruction, SIGILL, EXCEPTION_ILLEGAL_INSTRUCTION},
        {"read past the end of a mapped file", readPastEndOfFile, SIGBUS, EXCEPTION_IN_PAGE_ERROR},
        {"abort", abortProcess, SIGABRT, PLATFORM_EXCEPTION_SIGNAL},
        {"stack overflow on a thread", overflowThreadStack, SIGSEGV, EXCEPTION_STACK_OVERFLOW},
        {"stack overflow on the main thread", overflowMainStack, SIGSEGV, EXCEPTION_STACK_OVERFLOW},
#if defined(__x86_64__)
        {"breakpoint", hitBreakpoint, SIGTRAP, EXCEPTION_BREAKPOINT},
        {"single step", singleStep, SIGTRAP, EXCEPTION_SINGLE_STEP},
#endif
        {"misaligned access", queueSignal<SIGBUS, BUS_ADRALN>, SIGBUS, EXCEPTION_DATATYPE_MISALIGNMENT},
        {"privileged opcode", queueSignal<SIGILL, ILL_PRVOPC>, SIGILL, EXCEPTION_PRIV_INSTRUCTION},
        {"privileged register", queueSignal<SIGILL, ILL_PRVREG>, SIGILL, EXCEPTION_PRIV_INSTRUCTION},
        {"integer overflow", queueSignal<SIGFPE, FPE_INTOVF>, SIGFPE, EXCEPTION_INT_OVERFLOW},
        {"subscript out of range", queueSignal<SIGFPE, FPE_FLTSUB>, SIGFPE, EXCEPTION_ARRAY_BOUNDS_EXCEEDED},
        {"arithmetic signal sent by kill", queueSignal<SIGFPE, SI_USER>, SIGFPE, PLATFORM_EXCEPTION_SIGNAL},
    };
    // Each case runs in its own death-test child. The child must print the report and then die of
    // the same signal, which shows the dispatcher re-raises it after the handlers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "code=0x%08X signal=%d", static_cast<unsigned>(c.code),
                      c.signal);
        EXPECT_EXIT(runGuarded(c.fault), testing::KilledBySignal(c.signal), expected);
    }
}

namespace {

// Guards g_order, because handlers and the filter append to and read it from a thread other than
// the faulting one.
std::mutex g_orderLock;
std::string g_order;

void CALLBACK appendName(const PLATFORM_FAULT_RECORD*, PVOID context) {
    std::lock_guard<std::mutex> lock(g_orderLock);
    g_order += static_cast<const char*>(context);
    g_order += ",";
}

// Reports the order the handlers ran in and whether the record recovered from the pointers carries
// the same code. It returns CONTINUE_SEARCH so the process still dies of the signal.
LONG WINAPI printOrder(EXCEPTION_POINTERS* pointers) {
    const PLATFORM_FAULT_RECORD* record = PlatformFaultRecordFromPointers(pointers);
    std::lock_guard<std::mutex> lock(g_orderLock);
    std::fprintf(
        stderr, "order=%sfilter; record=%s code=0x%08X\n", g_order.c_str(),
        record != nullptr && record->ExceptionCode == pointers->ExceptionRecord->ExceptionCode ? "yes" : "no",
        static_cast<unsigned>(pointers->ExceptionRecord->ExceptionCode));
    return EXCEPTION_CONTINUE_SEARCH;
}

// The "gone" guard is left before the fault, so it must not appear in the order. The expected
// order is therefore inner, outer, filter.
void faultInsideTwoGuards() {
    SetUnhandledExceptionFilter(printOrder);
    ScopedGuard outer(appendName, const_cast<char*>("outer"));
    { ScopedGuard gone(appendName, const_cast<char*>("gone")); }
    ScopedGuard inner(appendName, const_cast<char*>("inner"));
    writeThroughNull();
}

// Atomic because the worker writes it and the handler reads it from another thread.
std::atomic<pid_t> g_faultingThread{0};

// Checks both that the record names the worker's thread id and that the handler itself runs on a
// different thread.
void CALLBACK printThreads(const PLATFORM_FAULT_RECORD* record, PVOID) {
    std::fprintf(stderr, "record names the faulting thread: %s; handler runs elsewhere: %s\n",
                 static_cast<pid_t>(record->ThreadId) == g_faultingThread.load() ? "yes" : "no",
                 threadId() != g_faultingThread.load() ? "yes" : "no");
}

void faultOnAWorkerThread() {
    std::thread worker([] {
        ScopedGuard guard(printThreads, nullptr);
        g_faultingThread = threadId();
        writeThroughNull();
    });
    worker.join();
}

void* g_returnIntoCaller = nullptr;

// noinline and noclone keep a single copy of the marked instruction, with a real call whose return
// address lands in the caller.
__attribute__((noinline, noclone)) void faultAtKnownSite() {
    g_returnIntoCaller = __builtin_return_address(0);
#if defined(__x86_64__)
    // The store to absolute address 0 faults at the labelled instruction. The label is hidden so
    // the extern declaration at the top resolves inside this binary.
    asm volatile(".globl faultsTestFaultSite\n"
                 ".hidden faultsTestFaultSite\n"
                 "faultsTestFaultSite:\n\t"
                 "movl $1, 0\n" ::
                     : "memory");
#endif
}

// Counts frames that dladdr places in the same loaded object as PlatformFaultGuardEnter. The test
// expects zero, so the trace must hold none of the dispatcher's own frames.
void CALLBACK printFrames(const PLATFORM_FAULT_RECORD* record, PVOID) {
    Dl_info platform{};
    dladdr(reinterpret_cast<void*>(&PlatformFaultGuardEnter), &platform);
    unsigned platformFrames = 0;
    for (DWORD i = 0; i < record->FrameCount; ++i) {
        Dl_info info{};
        if (dladdr(record->Frames[i], &info) != 0 && info.dli_fbase == platform.dli_fbase) {
            ++platformFrames;
        }
    }
    // Both the first frame and ExceptionAddress must be exactly the faulting instruction, not a
    // return address after it.
    const bool firstIsSite = record->FrameCount >= 1 && record->Frames[0] == faultsTestFaultSite &&
                             record->ExceptionAddress == faultsTestFaultSite;
    const bool secondIsCaller = record->FrameCount >= 2 && record->Frames[1] == g_returnIntoCaller;
    std::fprintf(stderr, "first frame is the fault: %s; second is its caller: %s; platform frames: %u\n",
                 firstIsSite ? "yes" : "no", secondIsCaller ? "yes" : "no", platformFrames);
}

std::mutex g_never;
std::condition_variable g_neverSignalled;

// The wait predicate never turns true, so this handler never returns. The test expects the process
// to be killed by SIGSEGV anyway.
void CALLBACK blockForever(const PLATFORM_FAULT_RECORD*, PVOID) {
    std::fprintf(stderr, "handler blocks\n");
    std::unique_lock<std::mutex> lock(g_never);
    g_neverSignalled.wait(lock, [] { return false; });
}

} // namespace

TEST(FaultsDeathTest, InnermostGuardReportsFirstThenOuterThenFilter) {
    EXPECT_EXIT(faultInsideTwoGuards(), testing::KilledBySignal(SIGSEGV),
                "order=inner,outer,filter; record=yes code=0xC0000005");
}

TEST(FaultsDeathTest, HandlersRunOffTheFaultingThreadWithItsId) {
    EXPECT_EXIT(faultOnAWorkerThread(), testing::KilledBySignal(SIGSEGV),
                "record names the faulting thread: yes; handler runs elsewhere: yes");
}

TEST(FaultsDeathTest, FramesStartAtTheFaultingInstruction) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the fault site is marked with x86-64 assembly";
#endif
    auto body = [] {
        ScopedGuard guard(printFrames, nullptr);
        faultAtKnownSite();
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGSEGV),
                "first frame is the fault: yes; second is its caller: yes; platform frames: 0");
}

TEST(FaultsDeathTest, HungHandlerDoesNotKeepTheProcessAlive) {
    auto body = [] {
        ScopedGuard guard(blockForever, nullptr);
        writeThroughNull();
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGSEGV), "handler blocks");
}

namespace {

// The parent's pid travels in the context pointer through intptr_t. The report says yes only when
// the handler runs in a different process.
void CALLBACK printPid(const PLATFORM_FAULT_RECORD*, PVOID context) {
    const pid_t parent = static_cast<pid_t>(reinterpret_cast<intptr_t>(context));
    std::fprintf(stderr, "reported by the child: %s\n", ::getpid() != parent ? "yes" : "no");
}

// Uses only write and _exit, which may be called from a signal handler. Exit code 42 marks that
// this handler, and not the dispatcher, ended the process.
void previousHandler(int) {
    static const char text[] = "previous handler ran\n";
    (void)!::write(STDERR_FILENO, text, sizeof(text) - 1);
    ::_exit(42);
}

} // namespace

TEST(FaultsDeathTest, ForkedChildReportsItsOwnFault) {
    struct Case {
        const char* name;
        bool guardAgainInChild;
    };
    const Case cases[] = {{"child enters a guard of its own", true},
                          {"child faults in the inherited guard", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
        if (c.guardAgainInChild) {
            // ThreadSanitizer refuses any new thread after a multi-threaded
            // fork, so the child's own reporter cannot start under it.
            continue;
        }
#endif
        auto body = [&] {
            void* parent = reinterpret_cast<void*>(static_cast<intptr_t>(::getpid()));
            ScopedGuard inherited(printPid, parent);
            const pid_t child = ::fork();
            // In the own-guard case, the fault inside the nested guard ends the child, so the
            // later writeThroughNull is reached only in the inherited case.
            if (child == 0) {
                if (c.guardAgainInChild) {
                    ScopedGuard own(printPid, parent);
                    writeThroughNull();
                }
                writeThroughNull();
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // Turns the child's death by SIGSEGV into exit code 0 and anything else into 3. _Exit
            // ends the death-test process without running further test code.
            std::_Exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 3);
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(0), "reported by the child: yes");
    }
}

TEST(FaultsDeathTest, FaultNobodyGuardsGoesToThePreviousHandler) {
    auto body = [] {
        // This handler is installed before the first guard, so the dispatcher that guard entry
        // installs finds it as the previous handler.
        struct sigaction previous {};
        previous.sa_handler = previousHandler;
        sigaction(SIGSEGV, &previous, nullptr);
        { ScopedGuard installsTheDispatcher(printCode, nullptr); }
        writeThroughNull();
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(42), "previous handler ran");
}
