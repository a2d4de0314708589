// The memory the runtime hands to callers to free later (known folder paths,
// value-set texts, type names): every facility allocates it, so it lives with
// the kernel's pieces rather than with COM, whose name it carries.
#include <cstdlib>

#include "win32/Com.h"

LPVOID CoTaskMemAlloc(SIZE_T bytes) noexcept {
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void CoTaskMemFree(LPVOID memory) noexcept {
    std::free(memory);
}
