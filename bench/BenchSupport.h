#pragma once
// What the benchmark programs share: a wait that costs the waker nothing, and
// the latency figures of a run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace BenchSupport {

// Waits for a flag set by another thread without a futex wake on the setter's side: the setters run
// inside the code measured (a subscriber, the serialised reply callbacks), and a system call there
// would be counted as its cost.
template <typename Ready> void spinUntil(Ready ready) {
    for (unsigned round = 0; !ready(); ++round) {
        if (round < 256) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

// p50 and p99 of the samples (nanoseconds), in microseconds, as counters of the run.
inline void reportLatency(benchmark::State& state, std::vector<int64_t>& samples) {
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
}

} // namespace BenchSupport
