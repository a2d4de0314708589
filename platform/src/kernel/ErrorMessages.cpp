// System message texts: the English texts of the Win32 codes the system
// reports or shows, each ending in "\r\n" as the system's message table has
// them; and the process heap, which is the C library's.
#include <malloc.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "win32/Kernel.h"

namespace {

// Pairs one Win32 error code with its message text; the text pointers refer to wide literals of
// static storage, so they stay valid for the process's life.
struct MessageText {
    DWORD code;
    const wchar_t* text;
};

// Searched in order by findText, so if a code appeared twice the first entry would win; codes not
// listed here have no message at all.
constexpr MessageText kMessages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {4, L"The system cannot open the file.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {14, L"Not enough memory resources are available to complete this operation.\r\n"},
    {18, L"There are no more files.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by another process.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {80, L"The file exists.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {109, L"The pipe has been ended.\r\n"},
    {112, L"There is not enough space on the disk.\r\n"},
    {120, L"This function is not supported on this system.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {127, L"The specified procedure could not be found.\r\n"},
    {145, L"The directory is not empty.\r\n"},
    {170, L"The requested resource is in use.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {206, L"The filename or extension is too long.\r\n"},
    {231, L"All pipe instances are busy.\r\n"},
    {232, L"The pipe is being closed.\r\n"},
    {233, L"No process is on the other end of the pipe.\r\n"},
    {234, L"More data is available.\r\n"},
    {258, L"The wait operation timed out.\r\n"},
    {259, L"No more data is available.\r\n"},
    {267, L"The directory name is invalid.\r\n"},
    {995,
     L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, L"Overlapped I/O operation is in progress.\r\n"},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1060, L"The specified service does not exist as an installed service.\r\n"},
    {1062, L"The service has not been started.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1444, L"Invalid thread identifier.\r\n"},
    {1460, L"This operation returned because the timeout period expired.\r\n"},
    {1627, L"Function failed during execution.\r\n"},
    {5023, L"The group or resource is not in the correct state to perform the requested operation.\r\n"},
};

// Linear search over the table; returns null for any code it does not list, which FormatMessageW
// reports as ERROR_MR_MID_NOT_FOUND.
const wchar_t* findText(DWORD code) noexcept {
    for (const MessageText& m : kMessages) {
        if (m.code == code) {
            return m.text;
        }
    }
    return nullptr;
}

} // namespace

// Serves only FORMAT_MESSAGE_FROM_SYSTEM lookups: the source, language and insert arguments are
// ignored. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is taken as the address of an LPWSTR that
// receives a block the caller frees with LocalFree; otherwise it is the output array itself, with
// `size` counted in wide characters.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list*) noexcept {
    // A null buffer is refused in both modes, since either the text or the allocated pointer is
    // written through it.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
        buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* text = findText(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The system texts hold no inserts, so the insert flags change nothing.
    const size_t length = std::wcslen(text);
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // `size` acts as a minimum allocation: for a 19-character text, size 0 gives 20 units and
        // size 64 gives 64.
        const size_t units = length + 1 > size ? length + 1 : size;
        auto* allocated = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, units * sizeof(wchar_t)));
        // LocalAlloc has already set ERROR_NOT_ENOUGH_MEMORY, so the failure needs no error code
        // of its own here.
        if (allocated == nullptr) {
            return 0;
        }
        std::wmemcpy(allocated, text, length + 1);
        *reinterpret_cast<LPWSTR*>(buffer) = allocated;
        return static_cast<DWORD>(length);
    }
    // The terminator must fit too: "Access is denied.\r\n" has 19 characters and needs size 20;
    // size 19 fails. The return value in both modes excludes the terminator.
    if (size < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}

// A request of zero bytes allocates one, so success never returns null and null always means
// failure. Only LMEM_ZEROINIT among the flags changes anything.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) noexcept {
    void* memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(bytes == 0 ? 1 : bytes, 1)
                                                : std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return memory;
}

// Always returns null, whatever was passed; freeing null does nothing.
HLOCAL LocalFree(HLOCAL memory) noexcept {
    std::free(memory);
    return nullptr;
}

namespace {
// Any address that is not null and never a handle-table handle will do.
char g_processHeap;
} // namespace

// The handle is only an identity: HeapAlloc and HeapFree compare against this address and never
// dereference it.
HANDLE GetProcessHeap(void) noexcept {
    return &g_processHeap;
}

// HEAP_ZERO_MEMORY maps to LPTR, which includes LMEM_ZEROINIT, so zeroing goes through calloc;
// other heap flags are ignored.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) noexcept {
    if (heap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return LocalAlloc((flags & HEAP_ZERO_MEMORY) != 0 ? LPTR : LMEM_FIXED, bytes);
}

// Blocks from HeapAlloc and LocalAlloc both come from malloc or calloc, so either kind can be
// released here.
BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) noexcept {
    if (heap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(memory);
    return TRUE;
}

BOOL PlatformLimitHeapArenas(DWORD arenas) noexcept {
    // mallopt takes an int, so counts above INT_MAX are refused rather than narrowed; zero is
    // refused because it names no arena limit.
    if (arenas == 0 || arenas > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // glibc answers 1; an allocator that stands in for it answers 0.
    if (::mallopt(M_ARENA_MAX, static_cast<int>(arenas)) != 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return TRUE;
}
