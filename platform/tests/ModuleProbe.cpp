// A small library the module tests load: a function and a data object it
// exports, the address of something it keeps private, and a use of the
// platform runtime so that the runtime is one of its dependencies.
#include "win32/Kernel.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_private = 0;
}

PROBE_EXPORT int ProbeValue() {
    return 42;
}

extern "C" {
__attribute__((visibility("default"))) int ProbeData = 7;
}

PROBE_EXPORT const void* ProbePrivateAddress() {
    return &g_private;
}

PROBE_EXPORT DWORD ProbeLastError() {
    return GetLastError();
}
