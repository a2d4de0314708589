#pragma once
// Structured exceptions: the process-wide fault dispatcher. Hardware faults and
// fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) become
// exception records with the Windows exception codes below, reported to the
// guard frames of the faulting thread (innermost first, then the outer ones)
// and then to the process's unhandled-exception filter.
//
// Nothing recovers: once every handler has run, or the report time limit has
// passed, the process dies of the original signal with its default action.
//
// Handlers and the filter run on the dispatcher's reporter thread, NOT in
// signal context and not on the faulting thread: they may log, allocate and
// take locks. The faulting thread stays parked in the signal handler while
// they run, so its stack (and its guard frames) are intact, but a lock that
// thread holds stays held: a handler that blocks on it is cut off by the time
// limit and the process still ends.
//
// The dispatcher installs nothing and starts no thread when the runtime is
// loaded: the first guard entry or filter installation sets it up. A thread
// gets its alternate signal stack on its first guard entry, or as it starts
// when its starter calls PlatformFaultPrepareThread once the dispatcher is set
// up; only such threads (and the one that installed the filter) report a
// stack overflow.
#include "win32/WinTypes.h"

// Exception codes of the Windows exception records.
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_SINGLE_STEP 0x80000004u
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_NONCONTINUABLE_EXCEPTION 0xC0000025u
#define EXCEPTION_INVALID_DISPOSITION 0xC0000026u
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008Cu
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
// A fatal signal with no Windows exception of its own: SIGABRT, and a SIGFPE
// whose cause is none of the arithmetic faults. The record's Signal tells which.
#define PLATFORM_EXCEPTION_SIGNAL 0x40000015u

// Filter results (the dispatcher ignores them: the process ends either way).
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_MAXIMUM_PARAMETERS 15

// The most return addresses a fault record carries.
#define PLATFORM_FAULT_MAX_FRAMES 1024

// One fault as the faulting thread saw it.
typedef struct _PLATFORM_FAULT_RECORD {
    DWORD ExceptionCode;
    PVOID ExceptionAddress; // the faulting instruction (from the signal context)
    DWORD ThreadId;         // kernel thread id of the faulting thread
    int Signal;
    int SignalCode;     // si_code
    PVOID FaultAddress; // si_addr: the data address of an access violation
    DWORD FrameCount;
    // Frames[0] is ExceptionAddress, then the return addresses of its callers,
    // innermost first; the dispatcher's own frames never appear.
    PVOID Frames[PLATFORM_FAULT_MAX_FRAMES];
} PLATFORM_FAULT_RECORD, *PPLATFORM_FAULT_RECORD;

typedef void(CALLBACK* PLATFORM_FAULT_HANDLER)(const PLATFORM_FAULT_RECORD* record, PVOID context);

// A guard frame lives in the caller's stack frame for as long as the guarded
// code runs. Handler and Context are the caller's; Previous belongs to the
// dispatcher.
typedef struct _PLATFORM_FAULT_GUARD_FRAME {
    PLATFORM_FAULT_HANDLER Handler;
    PVOID Context;
    struct _PLATFORM_FAULT_GUARD_FRAME* Previous;
} PLATFORM_FAULT_GUARD_FRAME, *PPLATFORM_FAULT_GUARD_FRAME;

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The register set is not handed out: a filter gets the fault record through
// PlatformFaultRecordFromPointers instead.
struct _CONTEXT;
typedef struct _CONTEXT CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord; // always null
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG(WINAPI* PTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exceptionInfo);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Pushes `frame` as the calling thread's innermost guard. Sets up the
// dispatcher and the thread's alternate signal stack on first use. FALSE with
// 87 for a null frame or handler; FALSE with the OS error when the dispatcher
// cannot be set up (the frame is then not pushed and the code runs unguarded).
TESSARIL_PLATFORM_API BOOL PlatformFaultGuardEnter(PLATFORM_FAULT_GUARD_FRAME* frame) noexcept;
// Pops `frame` and any inner frame still above it (left without a leave by a
// jump out of their scope). FALSE with 87 when `frame` is not on the calling
// thread's guard stack.
TESSARIL_PLATFORM_API BOOL PlatformFaultGuardLeave(PLATFORM_FAULT_GUARD_FRAME* frame) noexcept;

// Installs the process-wide filter called after the guard handlers (null
// removes it) and returns the previous one. Sets up the dispatcher and the
// calling thread's alternate signal stack; if that fails the filter is still
// kept, the last error tells why, and faults are not reported.
TESSARIL_PLATFORM_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept;

// Gives the calling thread its alternate signal stack and notes its stack
// bounds, so that a stack overflow on it is reported as one; for thread
// helpers to call as a thread starts. TRUE and nothing done while the
// dispatcher is not set up in this process (no guard entered, no filter
// installed yet). FALSE with the OS error when the stack cannot be set up.
TESSARIL_PLATFORM_API BOOL PlatformFaultPrepareThread(void) noexcept;

// Return addresses of the calling thread, innermost first: entry 0 is the
// return address into the caller of this function, after `framesToSkip`
// more. Returns the number written (0 when nothing could be captured); the
// hash, when asked for, is the sum of the written addresses.
TESSARIL_PLATFORM_API USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture,
                                                      PVOID* backTrace, PULONG backTraceHash) noexcept;

// The fault record behind the exception pointers handed to the filter; null
// (error 87) for pointers the dispatcher did not make. Valid during the call.
TESSARIL_PLATFORM_API const PLATFORM_FAULT_RECORD*
PlatformFaultRecordFromPointers(const EXCEPTION_POINTERS* exceptionInfo) noexcept;
