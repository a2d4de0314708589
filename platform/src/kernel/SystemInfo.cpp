/*
 * Fills a Windows SYSTEM_INFO for the running Linux process: the architecture comes from the
 * compile target, the page size and online processor count come from sysconf with fallbacks, and
 * the address bounds and processor mask are derived from those.
 */
#include <unistd.h>

#include <cstring>

#include "win32/Kernel.h"

void GetSystemInfo(LPSYSTEM_INFO info) noexcept {
    if (info == nullptr) {
        return;
    }
    std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = 8664; // PROCESSOR_AMD_X8664
#elif defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    const long page = ::sysconf(_SC_PAGESIZE);
    // A failed sysconf falls back to 4096.
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
    info->dwAllocationGranularity = info->dwPageSize;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(info->dwPageSize));
    // With 4096-byte pages this is 0x7FFFFFFFEFFF.
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>((uintptr_t{1} << 47) - info->dwPageSize - 1);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1u;
    // Capped at 64 so the shift below never reaches the mask's full width. For example, 8
    // processors give the mask 0xFF.
    const unsigned bits = info->dwNumberOfProcessors < 64 ? info->dwNumberOfProcessors : 64;
    info->dwActiveProcessorMask = bits == 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << bits) - 1;
}
