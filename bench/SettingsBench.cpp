// The settings store, side by side: its database in this process, and the same requests over the bus.
// Run by hand from the release tree (see bench/README.md); never in CI.
//
// - direct: the store's own database object on a keyed korvane.db under the root, called as the module's
//   executor calls it, statements prepared per call. A set is what the module does for a set request:
//   the lookup of the name (its two tables), then BEGIN IMMEDIATE, INSERT OR REPLACE, END. A get is the
//   lookup alone.
// - bus: a router (a copy of this program) and a host process (the supervisor peer) with "Korvane.dll"
//   added; this process sends "KORVANE_SET_PROPERTY" and "KORVANE_GET_PROPERTY" requests through
//   "Stanlow.dll" with 1 or 16 in flight, topping up as replies come.
//
// Every request's time is taken on its own (p50, p99). Beside this process's CPU time, the bus runs report
// the router's and the host's CPU time per request, from /proc.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchBus.h"
#include "bench/BenchProcess.h"
#include "bench/BenchSupport.h"
#include "modules/settings/Sqlite3DB.h"

namespace {

using BenchProcess::monotonicNs;
using BenchSupport::reportLatency;

// Sets cycle over this many names, so the table holds a working set rather than one row; gets cycle over
// the names the set runs before them stored (the same file serves both sides).
constexpr int64_t kNames = 1000;
int64_t gStoredNames = 0;

std::wstring nameOf(int64_t index) {
    return L"bench.setting." + std::to_wstring(index % kNames);
}
std::wstring storedNameOf(int64_t index) {
    return nameOf(index % gStoredNames);
}
void noteStored(int64_t sets) {
    gStoredNames = std::max(gStoredNames, std::min(sets, kNames));
}

// ---------------------------------------------------------------------------------------------------
// Direct

// Made at the first direct run; closed before the host opens the same file.
std::unique_ptr<Brevant::Sqlite3DB> gDatabase;

Brevant::Sqlite3DB& database() {
    if (!gDatabase) {
        gDatabase = std::make_unique<Brevant::Sqlite3DB>(nullptr, nullptr);
        if (gDatabase->openDB() != 0) {
            std::fprintf(stderr, "bench: the settings database did not open\n");
            std::exit(2);
        }
    }
    return *gDatabase;
}

void BM_DirectSet(benchmark::State& state) {
    Brevant::Sqlite3DB& db = database();
    std::vector<int64_t> samples;
    int64_t index = 0;
    for (auto _ : state) {
        const std::wstring name = nameOf(index);
        const int64_t start = monotonicNs();
        benchmark::DoNotOptimize(db.getSetting(name));
        if (db.insertOrReplace(name, L"value " + std::to_wstring(index)) != 0) {
            state.SkipWithError("a set failed");
            break;
        }
        samples.push_back(monotonicNs() - start);
        ++index;
    }
    noteStored(index);
    state.SetItemsProcessed(state.iterations());
    reportLatency(state, samples);
}

void BM_DirectGet(benchmark::State& state) {
    Brevant::Sqlite3DB& db = database();
    if (gStoredNames == 0) {
        state.SkipWithError("no set run stored a name to get");
        return;
    }
    std::vector<int64_t> samples;
    int64_t index = 0;
    for (auto _ : state) {
        const int64_t start = monotonicNs();
        if (db.getSetting(storedNameOf(index++)) == nullptr) {
            state.SkipWithError("a stored setting was not found");
            break;
        }
        samples.push_back(monotonicNs() - start);
    }
    state.SetItemsProcessed(state.iterations());
    reportLatency(state, samples);
}

// ---------------------------------------------------------------------------------------------------
// Bus

constexpr int kMaxInFlight = 16;

// One slot per request in flight: its start, and whether its reply came back good.
struct Flight {
    std::atomic<int64_t> start{0};
    std::atomic<bool> done{true};
};

struct BusSide {
    BenchProcess::Child router;
    BenchProcess::Child host;
    BenchBus::Bus bus;
    Flight flights[kMaxInFlight];
    std::atomic<int> failures{0};
    std::vector<int64_t> samples;
};

BusSide* gSide = nullptr;
// Raised by every reply: the sending thread sleeps on it while all its requests are out, as a client of
// the bus would, so this process's CPU time is the client's cost and not a spin.
std::atomic<uint32_t> gCompletions{0};

uint32_t replyArrived(void* context, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t* body, uint32_t status) {
    auto* flight = static_cast<Flight*>(context);
    // The samples are taken by the sending thread from the start stamp; here only the end is marked, as
    // the elapsed time, so the callback makes no allocation that would be counted.
    if (status != 0 || body == nullptr || std::wstring(body).find(L"\"status\":true") == std::wstring::npos) {
        gSide->failures.fetch_add(1, std::memory_order_relaxed);
    }
    flight->start.store(monotonicNs() - flight->start.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
    flight->done.store(true, std::memory_order_release);
    gCompletions.fetch_add(1, std::memory_order_release);
    gCompletions.notify_one();
    return 0;
}

bool send(BusSide& s, Flight& flight, const wchar_t* name, const std::wstring& body) {
    flight.done.store(false, std::memory_order_relaxed);
    flight.start.store(monotonicNs(), std::memory_order_relaxed);
    if (s.bus.table->Request(s.bus.handle, 0, &flight, replyArrived, nullptr, name, L"bench", body.c_str(),
                             10000) != 0) {
        flight.done.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

std::wstring setBody(int64_t index) {
    return L"{\"name\":\"" + nameOf(index) + L"\",\"value\":\"value " + std::to_wstring(index) + L"\"}";
}
std::wstring getBody(int64_t index) {
    return L"{\"name\":\"" + storedNameOf(index) + L"\"}";
}

// Sleeps until the flight's reply is in.
void waitFor(const Flight& flight) {
    for (;;) {
        const uint32_t seen = gCompletions.load(std::memory_order_acquire);
        if (flight.done.load(std::memory_order_acquire)) {
            return;
        }
        gCompletions.wait(seen, std::memory_order_acquire);
    }
}

BusSide& busSide() {
    static BusSide* side = [] {
        gDatabase.reset();
        auto* s = new BusSide;
        gSide = s;
        const std::string program = BenchProcess::programPath();
        const std::string folder = program.substr(0, program.rfind('/'));
        s->router = BenchProcess::startChild({program, "--router"});
        if (BenchProcess::expectLine(s->router, "the router") != "ready") {
            BenchProcess::fail("the router did not start");
        }
        s->host = BenchProcess::startChild({folder + "/SupervisorPeer", "direct"});
        if (BenchProcess::expectLine(s->host, "the host").rfind("ready ", 0) != 0) {
            BenchProcess::fail("the host did not start");
        }
        BenchProcess::tell(s->host, "add Korvane Korvane.dll TessarilService");
        if (BenchProcess::expectLine(s->host, "the host") != "added Korvane 0") {
            BenchProcess::fail("the host did not load Korvane.dll");
        }
        s->bus = BenchBus::openBus();
        // The module's subscriptions reach the router asynchronously: until they have, a request fails at
        // once as having no subscriber.
        const int64_t deadline = monotonicNs() + 30LL * 1000000000;
        for (;;) {
            if (send(*s, s->flights[0], L"KORVANE_GET_PROPERTY", L"{\"name\":\"bench\"}")) {
                waitFor(s->flights[0]);
                break;
            }
            if (monotonicNs() > deadline) {
                BenchProcess::fail("the settings module never became reachable");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return s;
    }();
    return *side;
}

// Keeps `inFlight` requests out, each slot sending its next as soon as its reply is in, until the run
// has sent its iterations; then waits for the last replies.
void runRequests(benchmark::State& state, const wchar_t* name, std::wstring (*body)(int64_t)) {
    BusSide& s = busSide();
    if (body == getBody && gStoredNames == 0) {
        state.SkipWithError("no set run stored a name to get");
        return;
    }
    const int inFlight = static_cast<int>(state.range(0));
    s.failures = 0;
    s.samples.clear();
    const uint64_t routerBefore = BenchProcess::cpuTicks(s.router.pid);
    const uint64_t hostBefore = BenchProcess::cpuTicks(s.host.pid);
    int64_t index = 0;
    int slot = 0;
    for (auto _ : state) {
        Flight* flight = nullptr;
        while (flight == nullptr) {
            const uint32_t seen = gCompletions.load(std::memory_order_acquire);
            for (int tried = 0; tried < inFlight; ++tried, slot = (slot + 1) % inFlight) {
                if (s.flights[slot].done.load(std::memory_order_acquire)) {
                    flight = &s.flights[slot];
                    break;
                }
            }
            if (flight == nullptr) {
                gCompletions.wait(seen, std::memory_order_acquire);
            }
        }
        if (index >= inFlight) {
            s.samples.push_back(flight->start.load(std::memory_order_relaxed));
        }
        if (!send(s, *flight, name, body(index++))) {
            state.SkipWithError("a request was refused");
            break;
        }
    }
    for (int i = 0; i < inFlight; ++i) {
        waitFor(s.flights[i]);
        s.samples.push_back(s.flights[i].start.load(std::memory_order_relaxed));
    }
    if (s.failures.load() != 0) {
        state.SkipWithError("a reply failed or timed out");
    } else if (body == setBody) {
        noteStored(index);
    }
    const double ticksPerUs = static_cast<double>(sysconf(_SC_CLK_TCK)) / 1e6;
    const double requests = static_cast<double>(state.iterations());
    state.counters["router_cpu_us"] =
        static_cast<double>(BenchProcess::cpuTicks(s.router.pid) - routerBefore) / ticksPerUs / requests;
    state.counters["host_cpu_us"] =
        static_cast<double>(BenchProcess::cpuTicks(s.host.pid) - hostBefore) / ticksPerUs / requests;
    state.SetItemsProcessed(state.iterations());
    reportLatency(state, s.samples);
}

void BM_BusSet(benchmark::State& state) {
    runRequests(state, L"KORVANE_SET_PROPERTY", setBody);
}

void BM_BusGet(benchmark::State& state) {
    runRequests(state, L"KORVANE_GET_PROPERTY", getBody);
}

BENCHMARK(BM_DirectSet)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_DirectGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BusSet)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BusGet)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string(argv[1]) == "--router") {
        return BenchBus::runRouter();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The router and the host leave when their stdin closes with this process.
    return 0;
}
