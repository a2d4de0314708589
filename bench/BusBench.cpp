// In-process throughput and latency of the bus engine, driven the way every caller drives it: through
// the function table of "Stanlow.dll", loaded from this program's folder. No service runs, so nothing
// leaves the process. Run from the release tree: build/release/bin/tessaril_bus_bench.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "bus/StanlowFunctions.h"
#include "ipc/MessageHeader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bus {
    void* library = nullptr;
    const StanlowFunctions* table = nullptr;
    StanlowHandle* handle = nullptr;
};

std::string programFolder()
{
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string folder(path, length > 0 ? static_cast<size_t>(length) : 0);
    return folder.substr(0, folder.rfind('/'));
}

Bus& bus()
{
    static Bus instance = [] {
        Bus b;
        const std::string path = programFolder() + "/Stanlow.dll";
        b.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (b.library == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            std::exit(1);
        }
        auto createObject = reinterpret_cast<StanlowCreateObjectFunction>(dlsym(b.library, "CreateObject"));
        b.table = createObject != nullptr ? createObject(STANLOW_INTERFACE_VERSION) : nullptr;
        if (b.table == nullptr || b.table->StanlowCreate(&b.handle) != 0) {
            std::fprintf(stderr, "cannot create a bus handle\n");
            std::exit(1);
        }
        return b;
    }();
    return instance;
}

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the subscribers of one run share: deliveries counted against a target, latencies sampled.
struct DeliveryRun {
    std::atomic<uint64_t> delivered{0};
    uint64_t target = 0;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int64_t> latencies;  // ns, one slot per message of the sampled subscriber
    std::atomic<uint64_t> sampled{0};

    void reset(uint64_t expected, size_t messages)
    {
        delivered = 0;
        target = expected;
        sampled = 0;
        latencies.assign(messages, 0);
    }
    void waitAll()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return delivered.load() >= target; });
    }
};

DeliveryRun gRun;

// The first subscriber of a run records publish-to-callback latency; the publish time travels in userData.
uint32_t sampledSubscriber(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t* userData)
{
    const int64_t sent = std::wcstoll(userData, nullptr, 10);
    const uint64_t slot = gRun.sampled.fetch_add(1);
    if (slot < gRun.latencies.size()) {
        gRun.latencies[slot] = nowNs() - sent;
    }
    if (gRun.delivered.fetch_add(1) + 1 == gRun.target) {
        std::lock_guard<std::mutex> lock(gRun.mutex);
        gRun.done.notify_all();
    }
    return 0;
}

uint32_t countingSubscriber(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*)
{
    if (gRun.delivered.fetch_add(1) + 1 == gRun.target) {
        std::lock_guard<std::mutex> lock(gRun.mutex);
        gRun.done.notify_all();
    }
    return 0;
}

void reportLatency(benchmark::State& state)
{
    const size_t count = std::min<size_t>(gRun.sampled, gRun.latencies.size());
    if (count == 0) {
        return;
    }
    std::vector<int64_t> samples = gRun.latencies;
    samples.resize(count);
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
}

// Publishes `messages` messages per iteration to `subscribers` subscribers (exact names, or expressions
// that all match) and waits until every delivery has run.
void publishRun(benchmark::State& state, bool expressions)
{
    Bus& b = bus();
    const int subscribers = static_cast<int>(state.range(0));
    const size_t messages = 20000;
    const wchar_t* name = expressions ? L"Bench.Filter.Message" : L"Bench.Exact.Message";
    std::vector<uint32_t> ids;
    for (int i = 0; i < subscribers; ++i) {
        StanlowMessageCallback callback = i == 0 ? sampledSubscriber : countingSubscriber;
        // Distinct expressions that all match the one name, so every one of them is evaluated.
        const std::wstring pattern = L"Bench\\.Filter\\.[A-Za-z]+|Unused" + std::to_wstring(i);
        ids.push_back(expressions ? b.table->SubscribeFilter(b.handle, nullptr, callback, pattern.c_str())
                                  : b.table->Subscribe(b.handle, nullptr, callback, name));
    }
    wchar_t body[32];
    for (auto _ : state) {
        gRun.reset(messages * static_cast<uint64_t>(subscribers), messages);
        for (size_t m = 0; m < messages; ++m) {
            std::swprintf(body, 32, L"%lld", static_cast<long long>(nowNs()));
            if (b.table->Publish(b.handle, nullptr, name, L"bench", body) != 0) {
                state.SkipWithError("publish failed");
                break;
            }
        }
        gRun.waitAll();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages * subscribers));
    reportLatency(state);
    for (uint32_t id : ids) {
        b.table->Unsubscribe(b.handle, static_cast<int32_t>(id));
    }
}

void BM_ExactSubscribers(benchmark::State& state) { publishRun(state, false); }
void BM_ExpressionSubscribers(benchmark::State& state) { publishRun(state, true); }

// Request/reply: a responder answers every request; the requester keeps `outstanding` requests in flight.
struct RoundTrips {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t completed = 0;
    uint64_t failed = 0;
    int inFlight = 0;
};
RoundTrips gTrips;

uint32_t responder(void* context, const StanlowMessageHeader* header, const wchar_t*, const wchar_t*, const wchar_t*)
{
    Bus& b = *static_cast<Bus*>(context);
    Brevant::MessageHeader reply = Brevant::MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    std::memcpy(reply.correlationId, header->messageId, sizeof(reply.correlationId));
    std::memcpy(reply.replyRoute, header->route, sizeof(reply.replyRoute));
    reply.requestTime = header->publishTime;
    reply.sessionId = header->sessionId;
    return b.table->Publish(b.handle, &reply, L"Bench.Reply", L"bench", L"{}");
}

uint32_t replyReceived(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*,
                       uint32_t status)
{
    std::lock_guard<std::mutex> lock(gTrips.mutex);
    ++(status == 0 ? gTrips.completed : gTrips.failed);
    --gTrips.inFlight;
    gTrips.changed.notify_all();
    return 0;
}

void BM_RequestReply(benchmark::State& state)
{
    Bus& b = bus();
    const int outstanding = static_cast<int>(state.range(0));
    const uint64_t requests = 20000;
    const uint32_t id = b.table->Subscribe(b.handle, &b, responder, L"Bench.Request");
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(gTrips.mutex);
            gTrips.completed = gTrips.failed = 0;
            gTrips.inFlight = 0;
        }
        for (uint64_t r = 0; r < requests; ++r) {
            {
                std::unique_lock<std::mutex> lock(gTrips.mutex);
                gTrips.changed.wait(lock, [&] { return gTrips.inFlight < outstanding; });
                ++gTrips.inFlight;
            }
            if (b.table->Request(b.handle, r, nullptr, replyReceived, nullptr, L"Bench.Request", L"bench", L"{}",
                                 10000) != 0) {
                std::lock_guard<std::mutex> lock(gTrips.mutex);
                --gTrips.inFlight;
                ++gTrips.failed;
            }
        }
        std::unique_lock<std::mutex> lock(gTrips.mutex);
        gTrips.changed.wait(lock, [] { return gTrips.inFlight == 0; });
        if (gTrips.failed != 0) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests));
    b.table->ReleaseReplyCallback(b.handle, replyReceived);
    b.table->Unsubscribe(b.handle, static_cast<int32_t>(id));
}

BENCHMARK(BM_ExactSubscribers)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExpressionSubscribers)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestReply)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
