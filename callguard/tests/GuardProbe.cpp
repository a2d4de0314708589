// A test plug-in standing in for a module whose callback faults: the guard
// must name this file as the faulting module.
#define GUARD_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Read through a pointer the compiler cannot prove null, to a volatile int: at
// -O2 g++ drops a plain store through it.
volatile int* volatile g_nowhere = nullptr;
} // namespace

// Writes through a null pointer: an access violation inside this module.
GUARD_PROBE_EXPORT __attribute__((no_sanitize_undefined)) int GuardProbeFault() {
    *g_nowhere = 1;
    return 0;
}
