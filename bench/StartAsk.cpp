// The asking peer of the start benchmark (start_bench.py, bench/README.md): started beside the service's
// supervisor, it asks "Gorsey.Get.DelayStart.Status" through "Stanlow.dll"'s function table until the
// system monitor answers, and prints "answered <ns>" (CLOCK_MONOTONIC) at the reply. A request that
// finds no router or no subscriber yet fails at once; it is asked again 2 ms later.
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bench/BenchBus.h"

namespace {

struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    uint32_t status = 0;
};
Answer gAnswer;

uint32_t replyArrived(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t*, uint32_t status) {
    const int64_t now = BenchProcess::monotonicNs();
    if (status == 0) {
        std::printf("answered %lld\n", static_cast<long long>(now));
        std::fflush(stdout);
    }
    {
        std::lock_guard<std::mutex> lock(gAnswer.mutex);
        gAnswer.arrived = true;
        gAnswer.status = status;
    }
    gAnswer.changed.notify_all();
    return 0;
}

} // namespace

int main() {
    const BenchBus::Bus bus = BenchBus::openBus();
    const int64_t deadline = BenchProcess::monotonicNs() + 60 * 1000000000LL;
    while (BenchProcess::monotonicNs() < deadline) {
        {
            std::lock_guard<std::mutex> lock(gAnswer.mutex);
            gAnswer.arrived = false;
        }
        if (bus.table->Request(bus.handle, 1, nullptr, replyArrived, nullptr, L"Gorsey.Get.DelayStart.Status",
                               L"tessaril-start-bench", L"", 5000) == 0) {
            std::unique_lock<std::mutex> lock(gAnswer.mutex);
            gAnswer.changed.wait_for(lock, std::chrono::seconds(6), [] { return gAnswer.arrived; });
            if (gAnswer.arrived && gAnswer.status == 0) {
                // The process ends without taking the engine down: the measurement is over.
                std::_Exit(0);
            }
            continue;
        }
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    std::fprintf(stderr, "start bench: Gorsey.Get.DelayStart.Status not answered within 60 s\n");
    std::_Exit(1);
}
