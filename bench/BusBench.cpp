// In-process throughput and latency of the bus engine, driven the way every caller drives it: through
// the function table of "Stanlow.dll", loaded from this program's folder. No service runs, so nothing
// leaves the process. Run from the release tree (see bench/README.md).
//
// Three kinds of run:
// - burst: one thread publishes a fixed number of messages as fast as it can and the run ends when every
//   subscriber has had every message. It measures capacity (deliveries and messages per second); its
//   latencies would be queueing time, so it reports none.
// - paced: one thread publishes at a fixed rate well below capacity and the first subscriber records,
//   per message, the time from the engine's publish stamp to its callback: the latency of a bus that is
//   not backed up.
// - request/reply: a responder answers every request from its callback; the requester keeps a fixed
//   number of requests in flight and counts completed round trips per second.
// Every run starts with an untimed round, so the pool has grown and the heap is warm before timing.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abi/StanlowFunctions.h"
#include "bench/BenchBus.h"
#include "bench/BenchSupport.h"
#include "ipc/MessageHeader.h"

namespace {

using BenchSupport::reportLatency;
using BenchSupport::spinUntil;

using BenchBus::Bus;

Bus& bus() {
    static Bus instance = BenchBus::openBus();
    return instance;
}

// The clock of the engine's publish stamp (publishTime: ns since 1970, in steps of 100 ns).
int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What the subscribers of one run share: deliveries counted against a target, latencies sampled.
struct DeliveryRun {
    std::atomic<uint64_t> delivered{0};
    uint64_t target = 0;
    bool sampling = false;
    std::vector<int64_t> latencies; // ns, one slot per message of the sampled subscriber
    std::atomic<uint64_t> sampled{0};

    void reset(uint64_t expected, size_t messages, bool sample) {
        target = expected;
        sampling = sample;
        sampled = 0;
        latencies.assign(sample ? messages : 0, 0);
        delivered = 0;
    }
};

DeliveryRun gRun;

uint32_t countingSubscriber(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                            const wchar_t*) {
    gRun.delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

// The first subscriber of a run: in a paced run it records publish-to-callback latency.
uint32_t sampledSubscriber(void* context, const StanlowMessageHeader* header, const wchar_t* name,
                           const wchar_t* publisher, const wchar_t* userData) {
    if (gRun.sampling) {
        const int64_t latency = realtimeNs() - static_cast<int64_t>(header->publishTime);
        const uint64_t slot = gRun.sampled.fetch_add(1);
        if (slot < gRun.latencies.size()) {
            gRun.latencies[slot] = latency;
        }
    }
    return countingSubscriber(context, header, name, publisher, userData);
}

struct Subscribers {
    std::vector<uint32_t> ids;
    const wchar_t* name = nullptr;

    Subscribers(int count, bool expressions) {
        Bus& b = bus();
        name = expressions ? L"Bench.Filter.Message" : L"Bench.Exact.Message";
        for (int i = 0; i < count; ++i) {
            StanlowMessageCallback callback = i == 0 ? sampledSubscriber : countingSubscriber;
            // Distinct expressions that all match the one name, so every one of them is evaluated.
            const std::wstring pattern = L"Bench\\.Filter\\.[A-Za-z]+|Unused" + std::to_wstring(i);
            ids.push_back(expressions ? b.table->SubscribeFilter(b.handle, nullptr, callback, pattern.c_str())
                                      : b.table->Subscribe(b.handle, nullptr, callback, name));
        }
    }
    ~Subscribers() {
        for (uint32_t id : ids) {
            bus().table->Unsubscribe(bus().handle, static_cast<int32_t>(id));
        }
    }
};

// Publishes `messages` messages, `gapNs` apart (0: back to back), and waits until every delivery has run.
bool publishRound(const wchar_t* name, size_t messages, uint64_t deliveries, int64_t gapNs, bool sample) {
    Bus& b = bus();
    gRun.reset(deliveries, messages, sample);
    int64_t next = realtimeNs();
    for (size_t m = 0; m < messages; ++m) {
        if (gapNs != 0) {
            spinUntil([next] { return realtimeNs() >= next; });
            next += gapNs;
        }
        if (b.table->Publish(b.handle, nullptr, name, L"bench", L"{}") != 0) {
            return false;
        }
    }
    spinUntil([] { return gRun.delivered.load(std::memory_order_acquire) >= gRun.target; });
    return true;
}

constexpr size_t kBurstMessages = 20000;

// Capacity: deliveries per second (items) and messages per second, one publishing thread.
void burstRun(benchmark::State& state, bool expressions) {
    const int count = static_cast<int>(state.range(0));
    const Subscribers subscribers(count, expressions);
    const uint64_t deliveries = kBurstMessages * static_cast<uint64_t>(count);
    if (!publishRound(subscribers.name, kBurstMessages, deliveries, 0, false)) {
        state.SkipWithError("publish failed");
        return;
    }
    for (auto _ : state) {
        if (!publishRound(subscribers.name, kBurstMessages, deliveries, 0, false)) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deliveries));
    state.counters["messages_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBurstMessages), benchmark::Counter::kIsRate);
}

// Capacity with several publishing threads: one exact subscriber, `state.range(0)` threads publishing a
// share of the burst each, so the engine rather than one publishing thread sets the pace.
void BM_BurstExactPublishers(benchmark::State& state) {
    const int publishers = static_cast<int>(state.range(0));
    const Subscribers subscribers(1, false);
    auto round = [&]() {
        gRun.reset(kBurstMessages, kBurstMessages, false);
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < publishers; ++t) {
            threads.emplace_back([&, t] {
                Bus& b = bus();
                const size_t share =
                    kBurstMessages / static_cast<size_t>(publishers) +
                    (static_cast<size_t>(t) < kBurstMessages % static_cast<size_t>(publishers) ? 1 : 0);
                for (size_t m = 0; m < share; ++m) {
                    if (b.table->Publish(b.handle, nullptr, subscribers.name, L"bench", L"{}") != 0) {
                        failed = true;
                        return;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        if (failed) {
            return false;
        }
        spinUntil([] { return gRun.delivered.load(std::memory_order_acquire) >= gRun.target; });
        return true;
    };
    if (!round()) {
        state.SkipWithError("publish failed");
        return;
    }
    for (auto _ : state) {
        if (!round()) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurstMessages));
}

// Latency: one message every 100 us (10 000 per second, well below capacity for every case here).
constexpr size_t kPacedMessages = 2000;
constexpr int64_t kPacedGapNs = 100000;

void pacedRun(benchmark::State& state, bool expressions) {
    const int count = static_cast<int>(state.range(0));
    const Subscribers subscribers(count, expressions);
    const uint64_t deliveries = kPacedMessages * static_cast<uint64_t>(count);
    if (!publishRound(subscribers.name, kPacedMessages / 4, kPacedMessages / 4 * count, kPacedGapNs, false)) {
        state.SkipWithError("publish failed");
        return;
    }
    std::vector<int64_t> samples;
    for (auto _ : state) {
        if (!publishRound(subscribers.name, kPacedMessages, deliveries, kPacedGapNs, true)) {
            state.SkipWithError("publish failed");
            break;
        }
        samples.insert(samples.end(), gRun.latencies.begin(),
                       gRun.latencies.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min<size_t>(gRun.sampled, gRun.latencies.size())));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * deliveries));
    reportLatency(state, samples);
}

void BM_BurstExact(benchmark::State& state) {
    burstRun(state, false);
}
void BM_BurstExpression(benchmark::State& state) {
    burstRun(state, true);
}
void BM_PacedExact(benchmark::State& state) {
    pacedRun(state, false);
}
void BM_PacedExpression(benchmark::State& state) {
    pacedRun(state, true);
}

// Request/reply: the responder answers from its callback; the reply callback only counts, and the
// requester tops the requests in flight up to `outstanding` as replies come in.
struct RoundTrips {
    std::atomic<int64_t> inFlight{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> failed{0};
};
RoundTrips gTrips;

uint32_t responder(void* context, const StanlowMessageHeader* header, const wchar_t*, const wchar_t*,
                   const wchar_t*) {
    Bus& b = *static_cast<Bus*>(context);
    Brevant::MessageHeader reply = Brevant::MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    std::memcpy(reply.correlationId, header->messageId, sizeof(reply.correlationId));
    std::memcpy(reply.replyRoute, header->route, sizeof(reply.replyRoute));
    reply.requestTime = header->publishTime;
    reply.sessionId = header->sessionId;
    return b.table->Publish(b.handle, &reply, L"Bench.Reply", L"bench", L"{}");
}

uint32_t replyReceived(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                       const wchar_t*, uint32_t status) {
    (status == 0 ? gTrips.completed : gTrips.failed).fetch_add(1);
    gTrips.inFlight.fetch_sub(1, std::memory_order_release);
    return 0;
}

bool requestRound(uint64_t requests, int64_t outstanding) {
    Bus& b = bus();
    gTrips.failed = 0;
    for (uint64_t r = 0; r < requests; ++r) {
        spinUntil([outstanding] { return gTrips.inFlight.load(std::memory_order_acquire) < outstanding; });
        gTrips.inFlight.fetch_add(1);
        if (b.table->Request(b.handle, r, nullptr, replyReceived, nullptr, L"Bench.Request", L"bench", L"{}",
                             10000) != 0) {
            gTrips.inFlight.fetch_sub(1);
            gTrips.failed.fetch_add(1);
        }
    }
    spinUntil([] { return gTrips.inFlight.load(std::memory_order_acquire) == 0; });
    return gTrips.failed.load() == 0;
}

void BM_RequestReply(benchmark::State& state) {
    Bus& b = bus();
    const int64_t outstanding = state.range(0);
    const uint64_t requests = 20000;
    const uint32_t id = b.table->Subscribe(b.handle, &b, responder, L"Bench.Request");
    if (!requestRound(requests / 4, outstanding)) {
        state.SkipWithError("a request failed");
    }
    for (auto _ : state) {
        if (!requestRound(requests, outstanding)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests));
    b.table->ReleaseReplyCallback(b.handle, replyReceived);
    b.table->Unsubscribe(b.handle, static_cast<int32_t>(id));
}

BENCHMARK(BM_BurstExact)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstExactPublishers)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstExpression)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedExact)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedExpression)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestReply)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
