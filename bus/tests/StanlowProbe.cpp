// A test plug-in that holds a bus subscriber: the bus must name this
// library's file as the subscriber's module. The subscriber tells the test
// through the context's function and answers with a failure code, so the bus
// logs the module it recorded.
#include <cstdint>

#include "abi/StanlowFunctions.h"

// What the test passes as the subscriber's context.
struct StanlowProbeContext {
    void (*delivered)(void* argument);
    void* argument;
};

extern "C" __attribute__((visibility("default"))) StanlowMessageCallback StanlowProbeCallback(void);

namespace {

// Any failure code but the exception status.
constexpr uint32_t kProbeFailure = 5;

uint32_t probeCallback(void* context, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                       const wchar_t*) {
    const auto* probe = static_cast<const StanlowProbeContext*>(context);
    if (probe != nullptr && probe->delivered != nullptr) {
        probe->delivered(probe->argument);
    }
    return kProbeFailure;
}

} // namespace

StanlowMessageCallback StanlowProbeCallback(void) {
    return &probeCallback;
}
