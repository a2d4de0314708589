// The fault dispatcher.
//
// One sigaction handler serves the six fatal signals for the whole process. It
// runs on the faulting thread, usually on that thread's alternate signal stack
// (a stack overflow leaves no room on the thread's own stack), and does only
// async-signal-safe work: it reads the thread's guard chain from initial-exec
// TLS, fills the one static report block (code, instruction pointer, thread id,
// return addresses), writes a token into the request pipe and polls the
// acknowledgement pipe for at most kReportLimitMs. The reporter thread, blocked
// on the request pipe, calls the guard handlers innermost first and then the
// unhandled-exception filter; they may log and allocate because they are not
// in signal context. Whether they finish or not, the handler then restores the
// default action and sends the signal to its own thread; it stays blocked
// until the handler returns, and the process dies of it.
//
// Only one fault is reported: the first thread to claim the report block owns
// it; a second faulting thread waits a bounded time for the process to end and
// then ends it itself. A fault on the reporter thread (a handler that crashed)
// ends the process at once, since nobody is left to report it.
//
// backtrace() loads the unwinder on its first call, which is not signal-safe,
// so setup calls it once. Its capture starts inside this handler; the first
// entry equal to the faulting instruction pointer (the unwinder reports the
// interrupted frame's exact pc) marks where the caller's frames begin.
//
// The reporter is a watcher thread of the runtime (Watchers.h) that runs until
// the process ends. fork: the child keeps the installed handlers but not the
// reporter thread, and its copies of the pipes still reach the parent's
// reporter. The reporter's record reads as not running in the child, and the
// setup lock is held across fork(), so the child's next guard entry starts its
// own reporter from a whole setup. A fault in the child before that is
// reported on the faulting thread itself, with an alarm as the time limit.
//
// Faults nobody asked to report (no guard on the thread, no filter) go to
// whatever handled the signal before the dispatcher was installed (a
// sanitizer's report, for instance), or to the default action.
#include "win32/Faults.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Kernel.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr int kSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);
// Long enough for a log line and a flushed analytics event, short enough that
// a hung handler does not keep a service from being restarted.
constexpr int kReportLimitMs = 5000;
constexpr unsigned kInlineReportLimitSeconds = 5;
constexpr size_t kAltStackSize = 128 * 1024;
// An alternate stack that someone else (a sanitizer runtime) already set up is
// kept when it is at least this large.
constexpr size_t kAltStackMinimum = 32 * 1024;
// A frame may jump past a small guard page; faults this far below the stack
// still count as an overflow.
constexpr uintptr_t kOverflowWindow = 64 * 1024;
constexpr int kCaptureSlack = 64;

struct ThreadState {
    PLATFORM_FAULT_GUARD_FRAME* top;
    bool prepared;
    uintptr_t stackLow;
    uintptr_t guardSize;
    void* altStack; // our mapping, when this thread uses one of ours
    size_t altStackMapped;
};
// Read in signal context: initial-exec keeps the access free of allocation.
thread_local ThreadState t_state __attribute__((tls_model("initial-exec"))) = {};

struct Report {
    PLATFORM_FAULT_RECORD record;
    PLATFORM_FAULT_GUARD_FRAME* guards;
    EXCEPTION_RECORD exception;
    EXCEPTION_POINTERS pointers;
};

Platform::Watchers::SetupMutex g_setupLock;
bool g_keyCreated = false; // under g_setupLock
pthread_key_t g_threadKey;
std::atomic<bool> g_handlersInstalled{false};
// Made at the first setup and never freed: the handler reads it.
std::atomic<Platform::Watchers::Thread*> g_reporter{nullptr};
std::atomic<pid_t> g_reporterTid{0};
// The pipes between a faulting thread and the reporter. Made at the first
// setup and never freed: the handler may use them while the process exits.
struct ReporterPipes {
    Platform::Fd requestRead; // the reporter's
    Platform::Fd requestWrite;
    Platform::Fd ackRead;
    Platform::Fd ackWrite; // the reporter's
};
std::atomic<ReporterPipes*> g_pipes{nullptr};
struct sigaction g_previous[kSignalCount];
std::atomic<PTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};

std::atomic<uintptr_t> g_pageSize{4096}; // read once at setup: sysconf is no signal-safe call
std::atomic<pid_t> g_reportOwner{0};
std::atomic<unsigned> g_reportSequence{0};
Report g_report;
void* g_capture[PLATFORM_FAULT_MAX_FRAMES + kCaptureSlack];

pid_t currentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

int signalIndex(int sig) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kFaultSignals[i] == sig) {
            return i;
        }
    }
    return -1;
}

bool isStackOverflow(const siginfo_t* info) {
    const ThreadState& state = t_state;
    if (state.stackLow == 0 || info->si_code <= 0) {
        return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t window = state.guardSize > kOverflowWindow ? state.guardSize : kOverflowWindow;
    const uintptr_t from = state.stackLow > window ? state.stackLow - window : 0;
    return address >= from && address < state.stackLow + g_pageSize.load(std::memory_order_relaxed);
}

DWORD exceptionCodeFor(int sig, const siginfo_t* info) {
    const int code = info->si_code;
    switch (sig) {
    case SIGSEGV:
        return isStackOverflow(info) ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
        return code == ILL_PRVOPC || code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                        : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
            return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
            return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
            return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV:
            return EXCEPTION_FLT_INVALID_OPERATION;
        case FPE_FLTSUB:
            return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default:
            return PLATFORM_EXCEPTION_SIGNAL;
        }
    case SIGTRAP:
        return code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
    default:
        return PLATFORM_EXCEPTION_SIGNAL;
    }
}

void* instructionPointer(const void* context) {
    if (context == nullptr) {
        return nullptr;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

// Frames from the faulting instruction outwards; the handler's own frames, the
// signal trampoline and any sanitizer wrapper above it are cut off.
void captureFrames(PLATFORM_FAULT_RECORD& record) {
    const int captured = ::backtrace(g_capture, PLATFORM_FAULT_MAX_FRAMES + kCaptureSlack);
    int start = -1;
    for (int i = 0; i < captured && record.ExceptionAddress != nullptr; ++i) {
        if (g_capture[i] == record.ExceptionAddress) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        // The unwinder did not get through the signal frame: the instruction
        // pointer is all that is known for sure.
        record.FrameCount = record.ExceptionAddress != nullptr ? 1 : 0;
        record.Frames[0] = record.ExceptionAddress;
        return;
    }
    DWORD count = 0;
    for (int i = start; i < captured && count < PLATFORM_FAULT_MAX_FRAMES; ++i) {
        record.Frames[count++] = g_capture[i];
    }
    record.FrameCount = count;
}

template <typename Call> void callOutside(Call&& call) {
    try {
        call();
    } catch (...) {
        // A handler's exception must not end the report: the next one still runs.
    }
}

// On the reporter thread, or on the faulting thread when there is no reporter.
void runReport() {
    (void)g_reportSequence.load(std::memory_order_acquire);
    Report& report = g_report;
    report.exception = {};
    report.exception.ExceptionCode = report.record.ExceptionCode;
    report.exception.ExceptionAddress = report.record.ExceptionAddress;
    report.pointers.ExceptionRecord = &report.exception;
    report.pointers.ContextRecord = nullptr;
    for (PLATFORM_FAULT_GUARD_FRAME* frame = report.guards; frame != nullptr; frame = frame->Previous) {
        callOutside([&] { frame->Handler(&report.record, frame->Context); });
    }
    if (PTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load(std::memory_order_acquire)) {
        callOutside([&] { (void)filter(&report.pointers); });
    }
}

constexpr char kReportToken = 'F';
constexpr char kReadyToken = 'R';

void writeToken(int fd, char token) {
    (void)Platform::SysCalls::retry([&] { return ::write(fd, &token, 1); });
}

// Whether this process has its reporter (a forked child has not, until it
// starts its own). Async-signal-safe.
bool reporterReady() {
    const Platform::Watchers::Thread* reporter = g_reporter.load(std::memory_order_acquire);
    return reporter != nullptr && reporter->running();
}

void reporterMain() {
    g_reporterTid.store(currentTid(), std::memory_order_release);
    const ReporterPipes& pipes = *g_pipes.load(std::memory_order_acquire);
    const int requestFd = pipes.requestRead.get();
    const int ackFd = pipes.ackWrite.get();
    writeToken(ackFd, kReadyToken);
    for (;;) {
        char token = 0;
        if (Platform::SysCalls::retry([&] { return ::read(requestFd, &token, 1); }) != 1) {
            return;
        }
        runReport();
        writeToken(ackFd, kReportToken);
    }
}

// Reads tokens from `fd` until `wanted` arrives or `limitMs` have passed;
// signal-safe. A late ready token is passed over on the way to an acknowledgement.
bool waitForToken(int fd, char wanted, int limitMs) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= limitMs) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(limitMs - elapsed));
        if (ready > 0) {
            char token = 0;
            const ssize_t got = Platform::SysCalls::retry([&] { return ::read(fd, &token, 1); });
            if (got == 1 && token == wanted) {
                return true;
            }
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                return false;
            }
        } else if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Restores the default action and sends the signal to this thread. It is
// blocked while the handler runs, so it arrives as the handler returns.
void endWith(int sig) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), currentTid(), sig);
}

// No guard and no filter wants this fault: behave as if the dispatcher were
// not there.
void passOn(int sig, siginfo_t* info, void* context) {
    const int index = signalIndex(sig);
    if (index < 0) {
        endWith(sig);
        return;
    }
    const struct sigaction& previous = g_previous[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler == SIG_IGN) {
        // The kernel does not let a fault be ignored: it would repeat forever.
        if (info->si_code > 0 && sig != SIGTRAP) {
            endWith(sig);
        }
        return;
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
        return;
    }
    endWith(sig);
}

void waitBriefly(int limitMs) {
    timespec pause{limitMs / 1000, (limitMs % 1000) * 1000000L};
    (void)Platform::SysCalls::retry([&] { return ::nanosleep(&pause, &pause); });
}

void handleFault(int sig, siginfo_t* info, void* context) {
    const pid_t tid = currentTid();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    PLATFORM_FAULT_GUARD_FRAME* guards = t_state.top;
    const bool wanted = guards != nullptr || g_filter.load(std::memory_order_acquire) != nullptr;
    if (!wanted) {
        passOn(sig, info, context);
        return;
    }
    if (reporterReady() && tid == g_reporterTid.load(std::memory_order_acquire)) {
        endWith(sig);
        return;
    }
    pid_t expected = 0;
    if (!g_reportOwner.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
        if (expected != tid) {
            // Another thread is reporting and will end the process.
            waitBriefly(kReportLimitMs + 1000);
        }
        endWith(sig);
        return;
    }

    PLATFORM_FAULT_RECORD& record = g_report.record;
    record.ExceptionCode = exceptionCodeFor(sig, info);
    record.ExceptionAddress = instructionPointer(context);
    record.ThreadId = static_cast<DWORD>(tid);
    record.Signal = sig;
    record.SignalCode = info->si_code;
    // Only a fault the kernel raised carries an address; a sent signal's
    // union holds the sender instead.
    record.FaultAddress = info->si_code > 0 ? info->si_addr : nullptr;
    captureFrames(record);
    g_report.guards = guards;
    g_reportSequence.fetch_add(1, std::memory_order_release);

    if (reporterReady()) {
        const char token = kReportToken;
        const ReporterPipes& pipes = *g_pipes.load(std::memory_order_acquire);
        if (Platform::SysCalls::retry([&] { return ::write(pipes.requestWrite.get(), &token, 1); }) == 1) {
            (void)waitForToken(pipes.ackRead.get(), kReportToken, kReportLimitMs);
        }
    } else {
        // A forked child that has not started its own reporter yet.
        ::alarm(kInlineReportLimitSeconds);
        runReport();
    }
    endWith(sig);
}

void onFault(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    handleFault(sig, info, context);
    errno = savedErrno;
}

void releaseThreadState(void*) {
    ThreadState& state = t_state;
    if (state.altStack == nullptr) {
        return;
    }
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp != nullptr &&
        static_cast<char*>(current.ss_sp) >= static_cast<char*>(state.altStack) &&
        static_cast<char*>(current.ss_sp) < static_cast<char*>(state.altStack) + state.altStackMapped) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    ::munmap(state.altStack, state.altStackMapped);
    state.altStack = nullptr;
}

// Under g_setupLock.
DWORD startReporter() {
    ReporterPipes* pipes = g_pipes.load(std::memory_order_relaxed);
    Platform::Watchers::Thread* reporter = g_reporter.load(std::memory_order_relaxed);
    try {
        if (pipes == nullptr) {
            pipes = new ReporterPipes;
            g_pipes.store(pipes, std::memory_order_release);
        }
        if (reporter == nullptr) {
            reporter = new Platform::Watchers::Thread({});
            g_reporter.store(reporter, std::memory_order_release);
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // A forked child's copies still reach the parent's reporter: new ones.
    const auto closeAll = [pipes] {
        pipes->requestRead.reset();
        pipes->requestWrite.reset();
        pipes->ackRead.reset();
        pipes->ackWrite.reset();
    };
    closeAll();
    if (!Platform::openPipe(pipes->requestRead, pipes->requestWrite, O_CLOEXEC) ||
        !Platform::openPipe(pipes->ackRead, pipes->ackWrite, O_CLOEXEC)) {
        const DWORD error = PlatformErrnoToWin32(errno);
        closeAll();
        return error;
    }
    DWORD started = ERROR_NOT_ENOUGH_MEMORY;
    try {
        g_reporterTid.store(0, std::memory_order_release);
        started = reporter->startForGood([](Platform::Watchers::Run&) { reporterMain(); }, false);
    } catch (const std::bad_alloc&) {
        // said below
    }
    if (started != ERROR_SUCCESS) {
        closeAll();
        return started;
    }
    // Ready means idle in its first read: a fork that follows at once then
    // copies no half-started thread whose locks the child would inherit held.
    // A reporter slower than this still serves once it runs.
    (void)waitForToken(pipes->ackRead.get(), kReadyToken, kReportLimitMs);
    return ERROR_SUCCESS;
}

// Under g_setupLock.
DWORD installHandlers() {
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : kFaultSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    for (int i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kFaultSignals[i], &action, &g_previous[i]) != 0) {
            const int err = errno;
            for (int j = 0; j < i; ++j) {
                ::sigaction(kFaultSignals[j], &g_previous[j], nullptr);
            }
            return PlatformErrnoToWin32(err);
        }
    }
    return ERROR_SUCCESS;
}

DWORD setUpProcess() {
    if (reporterReady() && g_handlersInstalled.load(std::memory_order_acquire)) {
        return ERROR_SUCCESS;
    }
    const std::lock_guard<Platform::Watchers::SetupMutex> lock(g_setupLock);
    DWORD result = ERROR_SUCCESS;
    g_pageSize.store(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
    if (const int err = Platform::Watchers::followFork(); err != 0) {
        result = PlatformErrnoToWin32(err);
    }
    if (result == ERROR_SUCCESS && !g_keyCreated) {
        const int err = ::pthread_key_create(&g_threadKey, releaseThreadState);
        if (err != 0) {
            result = PlatformErrnoToWin32(err);
        } else {
            g_keyCreated = true;
        }
    }
    if (result == ERROR_SUCCESS && !reporterReady()) {
        void* warmUp[4];
        (void)::backtrace(warmUp, 4);
        result = startReporter();
    }
    if (result == ERROR_SUCCESS && !g_handlersInstalled.load(std::memory_order_acquire)) {
        result = installHandlers();
        if (result == ERROR_SUCCESS) {
            g_handlersInstalled.store(true, std::memory_order_release);
        }
    }
    return result;
}

DWORD setUpThread() {
    ThreadState& state = t_state;
    if (state.prepared) {
        return ERROR_SUCCESS;
    }
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        size_t guard = 0;
        if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
            state.stackLow = reinterpret_cast<uintptr_t>(low);
        }
        if (::pthread_attr_getguardsize(&attr, &guard) == 0) {
            state.guardSize = guard;
        }
        ::pthread_attr_destroy(&attr);
    }

    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) {
        return PlatformErrnoToWin32(errno);
    }
    const bool usable = (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAltStackMinimum;
    if (!usable && (current.ss_flags & SS_ONSTACK) == 0) {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t mapped = kAltStackSize + page;
        void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            return PlatformErrnoToWin32(errno);
        }
        // A guard page below, so an overflowing handler faults instead of
        // writing over whatever lies there.
        ::mprotect(mapping, page, PROT_NONE);
        stack_t ours{};
        ours.ss_sp = static_cast<char*>(mapping) + page;
        ours.ss_size = kAltStackSize;
        if (::sigaltstack(&ours, nullptr) != 0) {
            const int err = errno;
            ::munmap(mapping, mapped);
            return PlatformErrnoToWin32(err);
        }
        state.altStack = mapping;
        state.altStackMapped = mapped;
        ::pthread_setspecific(g_threadKey, mapping);
    }
    state.prepared = true;
    return ERROR_SUCCESS;
}

DWORD setUp() {
    DWORD result = setUpProcess();
    if (result == ERROR_SUCCESS) {
        result = setUpThread();
    }
    return result;
}

} // namespace

TESSARIL_PLATFORM_API BOOL PlatformFaultGuardEnter(PLATFORM_FAULT_GUARD_FRAME* frame) noexcept {
    if (frame == nullptr || frame->Handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD result = setUp();
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return FALSE;
    }
    ThreadState& state = t_state;
    frame->Previous = state.top;
    // The handler reads the chain on this thread: the frame must be complete
    // before it becomes the top.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state.top = frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return TRUE;
}

TESSARIL_PLATFORM_API BOOL PlatformFaultGuardLeave(PLATFORM_FAULT_GUARD_FRAME* frame) noexcept {
    ThreadState& state = t_state;
    if (frame != nullptr) {
        for (PLATFORM_FAULT_GUARD_FRAME* f = state.top; f != nullptr; f = f->Previous) {
            if (f == frame) {
                state.top = frame->Previous;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                return TRUE;
            }
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

TESSARIL_PLATFORM_API BOOL PlatformFaultPrepareThread(void) noexcept {
    if (!g_handlersInstalled.load(std::memory_order_acquire)) {
        return TRUE;
    }
    const DWORD result = setUpThread();
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return FALSE;
    }
    return TRUE;
}

TESSARIL_PLATFORM_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept {
    if (filter != nullptr) {
        const DWORD result = setUp();
        if (result != ERROR_SUCCESS) {
            SetLastError(result);
        }
    }
    return g_filter.exchange(filter, std::memory_order_acq_rel);
}

TESSARIL_PLATFORM_API const PLATFORM_FAULT_RECORD*
PlatformFaultRecordFromPointers(const EXCEPTION_POINTERS* exceptionInfo) noexcept {
    if (exceptionInfo == nullptr || exceptionInfo != &g_report.pointers) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &g_report.record;
}

TESSARIL_PLATFORM_API USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture,
                                                      PVOID* backTrace, PULONG backTraceHash) noexcept {
    if (backTrace == nullptr || framesToCapture == 0) {
        return 0;
    }
    // Room for this function's own frame and a sanitizer's wrapper of
    // backtrace(); the caller's frame is found by its return address.
    const unsigned long long wanted = 2ull + framesToSkip + framesToCapture;
    const int total = wanted > 0xFFFFu ? 0xFFFF : static_cast<int>(wanted);
    void** captured = static_cast<void**>(std::malloc(sizeof(void*) * static_cast<size_t>(total)));
    if (captured == nullptr) {
        return 0;
    }
    const int got = ::backtrace(captured, total);
    void* const intoCaller = __builtin_return_address(0);
    int first = got > 1 ? 1 : got;
    for (int i = 0; i < got; ++i) {
        if (captured[i] == intoCaller) {
            first = i;
            break;
        }
    }
    USHORT written = 0;
    ULONG hash = 0;
    for (long long i = static_cast<long long>(first) + framesToSkip; i < got && written < framesToCapture;
         ++i) {
        backTrace[written++] = captured[i];
        hash += static_cast<ULONG>(reinterpret_cast<uintptr_t>(captured[i]));
    }
    std::free(captured);
    if (backTraceHash != nullptr) {
        *backTraceHash = hash;
    }
    return written;
}
