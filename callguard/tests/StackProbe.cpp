// A test plug-in that asks its own copy of the crash-filter helpers for the
// modules on its stack, directly or after bouncing between two plug-ins built
// from this file, so that the frames of two modules alternate.
#include <cstddef>
#include <string>

#include "callguard/ExceptionFilter.h"

#define STACK_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Added to results so that no call here becomes a tail call, which would take
// its frame off the stack being listed.
volatile std::size_t g_keepFrame = 0;

std::size_t copyOut(const std::wstring& text, wchar_t* out, std::size_t capacity) {
    if (out != nullptr && capacity > 0) {
        const std::size_t copied = text.size() < capacity ? text.size() : capacity - 1;
        text.copy(out, copied);
        out[copied] = L'\0';
    }
    return text.size();
}

} // namespace

// Writes the stack's module list (terminated, cut to `capacity`) and returns
// its full length.
STACK_PROBE_EXPORT std::size_t StackProbeModules(wchar_t* out, std::size_t capacity) {
    return copyOut(vek::ExceptionFilterBase::getStackModules(), out, capacity) + g_keepFrame;
}

typedef std::size_t (*StackProbeBounceFn)(int depth, void* const* probes, wchar_t* out, std::size_t capacity);

// Calls probes[(depth - 1) % 2] with one less depth; at depth 0 lists the
// stack. Called as probes[depth % 2], the probe at depth k is probes[k % 2].
STACK_PROBE_EXPORT std::size_t StackProbeBounce(int depth, void* const* probes, wchar_t* out,
                                                std::size_t capacity) {
    if (depth <= 0) {
        return copyOut(vek::ExceptionFilterBase::getStackModules(), out, capacity) + g_keepFrame;
    }
    const auto next = reinterpret_cast<StackProbeBounceFn>(probes[(depth - 1) % 2]);
    return next(depth - 1, probes, out, capacity) + g_keepFrame;
}

// Writes through a null pointer, so that a fault happens inside this module.
STACK_PROBE_EXPORT __attribute__((noinline, no_sanitize_undefined)) std::size_t StackProbeFault() {
    volatile std::size_t* volatile nowhere = nullptr;
    *nowhere = 1;
    return g_keepFrame;
}
