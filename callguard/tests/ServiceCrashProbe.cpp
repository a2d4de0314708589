// A program that installs the service's crash filter first, as the service
// does, and then ends in the way its first argument names. Built a second
// time as WyndmoorCrashProbe, with the protected host's filter instead. Further arguments
// only sit on its command line. Its log lines go to stderr; its analytics
// events go wherever the process's analytics go (the tests' telemetry
// stand-in). Exit 2: an unknown way; 3: the way came back.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "callguard/ExceptionFilter.h"
#include "foundation/OwnedThread.h"
#include "protectedhost/wyndmoor_analytics_traits.h"
#include "service/tessaril_service_analytics_traits.h"
#include "testing/LogCapture.h"
#include "win32/Faults.h"

namespace {

#ifdef CRASH_PROBE_WYNDMOOR
using ProbeTraits = vek::wyndmoor_analytics_traits;
#else
using ProbeTraits = vek::tessaril_service_analytics_traits;
#endif

volatile int g_zero = 0;
volatile int g_seven = 7;
volatile bool g_stopRecursion = false;

__attribute__((noinline, no_sanitize_undefined)) void writeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((noinline, no_sanitize_undefined)) void divideByZero() {
    volatile int result = g_seven / g_zero;
    (void)result;
}

__attribute__((noinline)) void trap() {
    __builtin_trap();
}

__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (g_stopRecursion) {
        return pad[0];
    }
    return recurse(depth + 1) + pad[0];
}

void recurseOnMainThread() {
    recurse(0);
}

void recurseOnStartedThread() {
    Halvard::OwnedThread thread([] { recurse(0); });
    thread.join();
}

void throwUncaught() {
    throw std::runtime_error("nobody catches this");
}

void faultInPlugIn() {
    std::string path(TESSARIL_BIN_DIR);
    path += "/StackProbe.dll";
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto fault = library != nullptr ? reinterpret_cast<std::size_t (*)()>(::dlsym(library, "StackProbeFault"))
                                    : nullptr;
    if (fault == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return;
    }
    fault();
}

struct Way {
    const char* name;
    void (*end)();
};

const Way kWays[] = {
    {"null-write", writeThroughNull},
    {"divide-by-zero", divideByZero},
    {"trap", trap},
    {"recurse", recurseOnMainThread},
    {"recurse-on-thread", recurseOnStartedThread},
    {"throw", throwUncaught},
    {"plug-in-fault", faultInPlugIn},
};

} // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(vek::ExceptionFilter<ProbeTraits>::topLevelExceptionFilter);
    Testing::LogCapture capture(/*echoToStderr=*/true);
    for (const Way& way : kWays) {
        if (argc > 1 && std::strcmp(argv[1], way.name) == 0) {
            way.end();
            return 3;
        }
    }
    return 2;
}
