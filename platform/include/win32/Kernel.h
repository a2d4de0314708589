#pragma once
// Core entries of the platform runtime: the thread's last error, the
// process-wide handle table, events and waits, process and thread ids, the
// debug sink and system error texts.
#include <cstdarg>

#include "win32/WinError.h"
#include "win32/WinTypes.h"

typedef HANDLE HLOCAL;

// Pseudo handles: they name the caller's own process or thread wherever an
// entry accepts them and are never table handles (closing them is a no-op).
#define PLATFORM_CURRENT_PROCESS_HANDLE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define PLATFORM_CURRENT_THREAD_HANDLE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))

// The most handles one WaitForMultipleObjects call takes.
#define MAXIMUM_WAIT_OBJECTS 64u

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define LANG_NEUTRAL 0x00u
#define SUBLANG_DEFAULT 0x01u
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define ERROR_MR_MID_NOT_FOUND 317u

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define HEAP_ZERO_MEMORY 0x00000008u

// The calling thread's last error (Win32 code).
TESSARIL_PLATFORM_API DWORD GetLastError(void) noexcept;
TESSARIL_PLATFORM_API void SetLastError(DWORD code) noexcept;
// Maps an errno value to the Win32 code the platform reports for it.
TESSARIL_PLATFORM_API DWORD PlatformErrnoToWin32(int err) noexcept;

// Handles. A table handle stays valid until CloseHandle; a closed or unknown
// value fails with 6, also once its slot is reused (each slot carries a
// generation). Null and INVALID_HANDLE_VALUE are never table handles.
TESSARIL_PLATFORM_API BOOL CloseHandle(HANDLE object) noexcept;

// Events over eventfd. Named events are not supported: a name fails with 120
// (nothing in the system shares an event across processes by name).
TESSARIL_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                          BOOL initialState, LPCWSTR name) noexcept;
// Every event is unnamed, so there is none to open: a null name fails with
// 87, any other with 120, as a name given to CreateEventW does.
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
TESSARIL_PLATFORM_API HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) noexcept;
TESSARIL_PLATFORM_API BOOL SetEvent(HANDLE event) noexcept;
TESSARIL_PLATFORM_API BOOL ResetEvent(HANDLE event) noexcept;

// Waitable timers, waited on as events are. Due times follow Windows:
// negative is relative, in 100-nanosecond units; zero or positive is an
// absolute FILETIME (wall clock, so a change of the system time moves it; a
// time already past fires at once). A relative timer runs on CLOCK_BOOTTIME,
// so time spent suspended counts, as it does for GetTickCount64. A timer set
// under the manual clock (win32/Clock.h) fires inside the advance that
// reaches its due time and stays on that clock until set again. A period
// (milliseconds, 0 for once) re-arms it after each firing; expirations that
// no wait took in between count once. Completion routines are not supported:
// a routine fails with 120. Named timers fail with 120, as named events do.
// A null due time or a negative period: 87; a handle that is not a timer: 6.
// `resume` is ignored (the platform never wakes a suspended machine).
// A manual-reset timer stays signalled until set again; an auto-reset timer
// is consumed by the wait that it releases. CancelWaitableTimer stops the
// timer and leaves a signal it already gave, as on Windows.
typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);
TESSARIL_PLATFORM_API HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                                  LPCWSTR name) noexcept;
TESSARIL_PLATFORM_API BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                                            PTIMERAPCROUTINE routine, LPVOID argument, BOOL resume) noexcept;
TESSARIL_PLATFORM_API BOOL CancelWaitableTimer(HANDLE timer) noexcept;

// Waits. Time-outs run on the process clock (win32/Clock.h): under the manual
// clock a time-out ends only when the clock is advanced past it. An
// alertable wait runs the completion routines queued to the calling thread
// (ReadDirectoryChangesW, win32/Files.h), those queued before it started
// first, and then returns WAIT_IO_COMPLETION. A bad handle, or one whose
// object cannot be waited on, gives WAIT_FAILED with 6.
TESSARIL_PLATFORM_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept;
TESSARIL_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) noexcept;
// Any: WAIT_OBJECT_0 + the lowest index signalled. All: WAIT_OBJECT_0 once
// every object is signalled at the same moment (auto-reset objects are then
// all consumed together). 0 or more than 64 handles, or a null array: 87.
TESSARIL_PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                   DWORD milliseconds) noexcept;
TESSARIL_PLATFORM_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                     DWORD milliseconds, BOOL alertable) noexcept;

// Process and thread identity. GetCurrentThreadId is the kernel thread id.
TESSARIL_PLATFORM_API DWORD GetCurrentProcessId(void) noexcept;
TESSARIL_PLATFORM_API DWORD GetCurrentThreadId(void) noexcept;
TESSARIL_PLATFORM_API HANDLE GetCurrentProcess(void) noexcept;
TESSARIL_PLATFORM_API HANDLE GetCurrentThread(void) noexcept;
// Threads. The handle is signalled once the start routine has returned, and
// GetExitCodeThread then gives what it returned (STILL_ACTIVE before). The
// stack size is a hint and not used; flags other than 0 and
// STACK_SIZE_PARAM_IS_A_RESERVATION (CREATE_SUSPENDED included) give 87. The
// thread id, when asked for, is the kernel's, as GetCurrentThreadId gives it
// on the new thread. Null with 87 for a null routine, 8 without memory or
// threads left. _beginthreadex is the same, 0 on failure with errno set.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID argument);
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
TESSARIL_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                          LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                                          LPDWORD threadId) noexcept;
TESSARIL_PLATFORM_API uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                               unsigned(WINAPI* start)(void*), void* argument, unsigned flags,
                                               unsigned* threadId) noexcept;
// FALSE with 6 for a handle that is no thread.
TESSARIL_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) noexcept;
// The pid behind a process handle (the pseudo handle gives our own); 0 with 6
// for anything else.
TESSARIL_PLATFORM_API DWORD GetProcessId(HANDLE process) noexcept;

// The process's command line: its arguments as the kernel keeps them
// (argv[0] first), joined with blanks; an argument that is empty or holds a
// blank, tab or double quote is quoted so that the text splits back into the
// same arguments. Read once; the text lives as long as the process. Empty
// when the arguments cannot be read.
TESSARIL_PLATFORM_API LPWSTR GetCommandLineW(void) noexcept;

// Debug sink: appended to the file TESSARIL_DEBUG_OUTPUT names (one write per
// call), or to stderr when it says "stderr"; dropped otherwise.
TESSARIL_PLATFORM_API void OutputDebugStringW(LPCWSTR text) noexcept;
TESSARIL_PLATFORM_API void OutputDebugStringA(LPCSTR text) noexcept;

// System message texts (FORMAT_MESSAGE_FROM_SYSTEM) in English, each ending
// in "\r\n". With FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` is really an LPWSTR*
// that receives a LocalAlloc'ed text the caller frees with LocalFree. Returns
// the length without the terminator; 0 with 317 for a code without a text,
// 122 for a buffer too small, 87 for a source other than the system.
TESSARIL_PLATFORM_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                           LPWSTR buffer, DWORD size, va_list* arguments) noexcept;
TESSARIL_PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) noexcept;
// Null on success; the memory back on failure.
TESSARIL_PLATFORM_API HLOCAL LocalFree(HLOCAL memory) noexcept;
// The process heap is the C library's: GetProcessHeap answers one non-null
// handle, HeapAlloc (null on failure, with 8) and HeapFree take only it.
TESSARIL_PLATFORM_API HANDLE GetProcessHeap(void) noexcept;
TESSARIL_PLATFORM_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) noexcept;
TESSARIL_PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) noexcept;
// Caps the heaps the C library keeps for the process's threads. Left alone,
// each thread that allocates gets a heap of its own (up to eight per
// processor), which keeps what that thread freed; a process with many mostly
// idle threads caps them once, before it starts threads, and its threads then
// share those heaps. FALSE with 87 for 0, with 50 where an allocator that
// stands in for the C library's refuses (AddressSanitizer's); one that
// accepts and ignores the cap (ThreadSanitizer's) answers TRUE.
TESSARIL_PLATFORM_API BOOL PlatformLimitHeapArenas(DWORD arenas) noexcept;

// The machine as GetSystemInfo describes it: the processors online now, the
// page size (also the allocation granularity here) and the address range a
// program may use.
#define PROCESSOR_ARCHITECTURE_AMD64 9u
#define PROCESSOR_ARCHITECTURE_ARM64 12u
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFFu
typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
TESSARIL_PLATFORM_API void GetSystemInfo(LPSYSTEM_INFO info) noexcept;
