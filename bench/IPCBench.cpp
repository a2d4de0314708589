// The bus across processes, measured side by side with a raw socket relay of the same shape. Run from the
// release tree (see bench/README.md).
//
// Bus: this process is engine A (Stanlow.dll through its function table); a router process (the
// service's named-pipe server under the IPC router) joins it to a responder engine and to four
// subscriber engines, each in a process of its own. Raw: this process is a plain socket client; a relay
// process forwards length-prefixed frames between it and a responder and four subscriber processes. Both
// relays are copies of this program started with a role argument, so one build measures both, and the raw
// side uses no platform code at all.
//
// - round trip: one request at a time; A's request goes to the responder, whose reply comes back to A.
//   The bus request first asks the router whether anyone subscribes (that is the protocol), then sends.
//   Every round trip is timed on its own: p50 and p99 in microseconds, round trips per second.
// - one way: A sends a burst of messages that every subscriber of the group (1 or 4 processes) receives;
//   a round ends when every subscriber has reported the whole burst. Messages per second, counted once
//   per message sent (not per delivery).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi/StanlowFunctions.h"
#include "bench/BenchBus.h"
#include "bench/BenchProcess.h"
#include "bench/BenchSupport.h"
#include "ipc/MessageHeader.h"

namespace {

using BenchProcess::fail;
using BenchProcess::monotonicNs;
using BenchProcess::programPath;

using BenchSupport::reportLatency;
using BenchSupport::spinUntil;

constexpr int kSubscribers = 4;
constexpr uint64_t kBurst = 20000;

// ---------------------------------------------------------------------------------------------------
// Shared helpers

std::string gProgram;

// A child started with a role; its stdout line "ready" says it is set up. Its stdin is a pipe whose end
// (this process exiting or closing it) tells the child to leave.
using BenchProcess::Child;

Child startChild(const std::vector<std::string>& args) {
    std::vector<std::string> argv{gProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child = BenchProcess::startChild(argv);
    if (BenchProcess::expectLine(child, args.front().c_str()) != "ready") {
        std::fprintf(stderr, "bench: child %s did not start\n", args.front().c_str());
        std::exit(2);
    }
    return child;
}

void announceReady() {
    if (write(1, "ready\n", 6) != 6) {
        std::exit(2);
    }
}

// Blocks until the parent closes our stdin.
void waitForParent() {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
}

// ---------------------------------------------------------------------------------------------------
// Raw baseline: frames are [u32 little-endian length][1 kind byte][payload]. Kinds: 'H' hello (payload:
// role byte 'A', 'S' subscriber or 'R' responder), 'Q' request (A -> responder), 'P' reply (responder ->
// A), 'M' message (payload: group byte '1' or '4', then the body; A -> subscribers of the group), 'E' end
// of burst (payload: group byte; A -> the group), 'D' done (subscriber -> A).

bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readFrame(int fd, std::string& frame) {
    uint8_t prefix[4];
    if (!readAll(fd, prefix, 4)) {
        return false;
    }
    const uint32_t length =
        prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
    frame.resize(length);
    return length == 0 || readAll(fd, frame.data(), length);
}

bool writeFrame(int fd, const std::string& frame) {
    const uint32_t length = static_cast<uint32_t>(frame.size());
    std::string wire(4 + frame.size(), '\0');
    wire[0] = static_cast<char>(length & 0xFF);
    wire[1] = static_cast<char>((length >> 8) & 0xFF);
    wire[2] = static_cast<char>((length >> 16) & 0xFF);
    wire[3] = static_cast<char>((length >> 24) & 0xFF);
    std::memcpy(wire.data() + 4, frame.data(), frame.size());
    return writeAll(fd, wire.data(), wire.size());
}

sockaddr_un rawAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
}

int rawConnect(const std::string& path, char role) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = rawAddress(path);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail("connect to the relay");
    }
    if (!writeFrame(fd, std::string{'H', role})) {
        fail("hello");
    }
    return fd;
}

// The relay: one thread, poll over every connection, each frame read whole and forwarded whole.
int runRawRelay(const std::string& path) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = rawAddress(path);
    unlink(path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0) {
        fail("relay listen");
    }
    announceReady();
    int requester = -1;
    int responder = -1;
    std::vector<int> subscribers;
    std::vector<pollfd> fds{{0, POLLIN, 0}, {listener, POLLIN, 0}};
    std::string frame;
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("relay poll");
        }
        if (fds[0].revents != 0) {
            break; // the parent has gone
        }
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                fds.push_back({client, POLLIN, 0});
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            const int from = fds[i].fd;
            if (!readFrame(from, frame) || frame.empty()) {
                close(from);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                --i;
                continue;
            }
            switch (frame[0]) {
            case 'H':
                if (frame.size() > 1 && frame[1] == 'A') {
                    requester = from;
                } else if (frame.size() > 1 && frame[1] == 'R') {
                    responder = from;
                } else {
                    subscribers.push_back(from);
                }
                break;
            case 'Q':
                writeFrame(responder, frame);
                break;
            case 'P':
            case 'D':
                writeFrame(requester, frame);
                break;
            case 'M':
            case 'E': {
                const size_t group = frame.size() > 1 && frame[1] == '4' ? subscribers.size() : 1;
                for (size_t s = 0; s < group && s < subscribers.size(); ++s) {
                    writeFrame(subscribers[s], frame);
                }
                break;
            }
            default:
                break;
            }
        }
    }
    unlink(path.c_str());
    return 0;
}

int runRawResponder(const std::string& path) {
    const int fd = rawConnect(path, 'R');
    announceReady();
    std::string frame;
    while (readFrame(fd, frame)) {
        frame[0] = 'P';
        if (!writeFrame(fd, frame)) {
            break;
        }
    }
    return 0;
}

int runRawSubscriber(const std::string& path) {
    const int fd = rawConnect(path, 'S');
    announceReady();
    std::string frame;
    uint64_t received = 0;
    while (readFrame(fd, frame)) {
        if (!frame.empty() && frame[0] == 'M') {
            ++received;
        } else if (!frame.empty() && frame[0] == 'E') {
            writeFrame(fd, "D" + std::to_string(received));
            received = 0;
        }
    }
    return 0;
}

struct RawSide {
    std::string path;
    Child relay;
    Child responder;
    Child subscribers[kSubscribers];
    int fd = -1;
};

RawSide& raw() {
    static RawSide side = [] {
        RawSide s;
        s.path = "/tmp/tessaril-bench-relay-" + std::to_string(getpid());
        s.relay = startChild({"--raw-relay", s.path});
        s.responder = startChild({"--raw-responder", s.path});
        for (Child& subscriber : s.subscribers) {
            subscriber = startChild({"--raw-subscriber", s.path});
        }
        s.fd = rawConnect(s.path, 'A');
        return s;
    }();
    return side;
}

void BM_RawRoundTrip(benchmark::State& state) {
    RawSide& s = raw();
    const std::string request = "Q" + std::string(static_cast<size_t>(state.range(0)), 'x');
    std::string reply;
    std::vector<int64_t> samples;
    for (int warm = 0; warm < 1000; ++warm) {
        writeFrame(s.fd, request);
        readFrame(s.fd, reply);
    }
    for (auto _ : state) {
        const int64_t start = monotonicNs();
        if (!writeFrame(s.fd, request) || !readFrame(s.fd, reply)) {
            state.SkipWithError("the relay went away");
            break;
        }
        samples.push_back(monotonicNs() - start);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    reportLatency(state, samples);
}

bool rawBurst(RawSide& s, char group, size_t bodySize) {
    const std::string message = std::string{'M', group} + std::string(bodySize, 'x');
    for (uint64_t m = 0; m < kBurst; ++m) {
        if (!writeFrame(s.fd, message)) {
            return false;
        }
    }
    writeFrame(s.fd, std::string{'E', group});
    const int expected = group == '4' ? kSubscribers : 1;
    std::string done;
    for (int d = 0; d < expected; ++d) {
        if (!readFrame(s.fd, done) || done != "D" + std::to_string(kBurst)) {
            return false;
        }
    }
    return true;
}

void BM_RawOneWay(benchmark::State& state) {
    RawSide& s = raw();
    const char group = state.range(0) == 4 ? '4' : '1';
    rawBurst(s, group, 256);
    for (auto _ : state) {
        if (!rawBurst(s, group, 256)) {
            state.SkipWithError("a subscriber lost messages");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}

// ---------------------------------------------------------------------------------------------------
// The bus: Stanlow.dll in every engine process, the router in its own.

using BenchBus::Bus;
using BenchBus::openBus;
using BenchBus::runRouter;

Bus gPeer;

uint32_t answerRequest(void*, const StanlowMessageHeader* header, const wchar_t*, const wchar_t*,
                       const wchar_t* userData) {
    Brevant::MessageHeader reply = Brevant::MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    std::memcpy(reply.correlationId, header->messageId, sizeof(reply.correlationId));
    std::memcpy(reply.replyRoute, header->route, sizeof(reply.replyRoute));
    reply.requestTime = header->publishTime;
    reply.sessionId = header->sessionId;
    return gPeer.table->Publish(gPeer.handle, &reply, L"Bench.Reply", L"bench", userData);
}

std::atomic<uint64_t> gPeerReceived{0};

// Deliveries may run on several pool threads at once, so no message can mark the end of a burst: the
// subscriber reports each time its count completes a burst.
uint32_t countMessage(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*) {
    if ((gPeerReceived.fetch_add(1, std::memory_order_relaxed) + 1) % kBurst != 0) {
        return 0;
    }
    return gPeer.table->Publish(gPeer.handle, nullptr, L"Bench.Done", L"bench", L"{}");
}

int runBusResponder() {
    gPeer = openBus();
    gPeer.table->Subscribe(gPeer.handle, nullptr, answerRequest, L"Bench.Request");
    announceReady();
    waitForParent();
    return 0;
}

int runBusSubscriber(int index) {
    gPeer = openBus();
    if (index == 0) {
        gPeer.table->Subscribe(gPeer.handle, nullptr, countMessage, L"Bench.OneWay.1");
    }
    gPeer.table->Subscribe(gPeer.handle, nullptr, countMessage, L"Bench.OneWay.4");
    announceReady();
    waitForParent();
    return 0;
}

struct BusSide {
    Child router;
    Child responder;
    Child subscribers[kSubscribers];
    Bus bus;
};

std::atomic<int> gReplies{0};
std::atomic<int> gReplyFailures{0};
std::atomic<int> gDone{0};

uint32_t replyArrived(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t*, uint32_t status) {
    (status == 0 ? gReplies : gReplyFailures).fetch_add(1, std::memory_order_release);
    return 0;
}

uint32_t doneArrived(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*) {
    gDone.fetch_add(1, std::memory_order_release);
    return 0;
}

// One request; false when it failed or timed out.
bool busRequest(Bus& b, const std::wstring& body) {
    const int before = gReplies.load();
    const int failuresBefore = gReplyFailures.load();
    if (b.table->Request(b.handle, 0, nullptr, replyArrived, nullptr, L"Bench.Request", L"bench",
                         body.c_str(), 10000) != 0) {
        return false;
    }
    spinUntil([&] {
        return gReplies.load(std::memory_order_acquire) != before || gReplyFailures.load() != failuresBefore;
    });
    return gReplyFailures.load() == failuresBefore;
}

BusSide& busSide() {
    static BusSide side = [] {
        BusSide s;
        s.router = startChild({"--router"});
        s.responder = startChild({"--bus-responder"});
        for (int i = 0; i < kSubscribers; ++i) {
            s.subscribers[i] = startChild({"--bus-subscriber", std::to_string(i)});
        }
        s.bus = openBus();
        s.bus.table->Subscribe(s.bus.handle, nullptr, doneArrived, L"Bench.Done");
        // Subscriptions reach the router asynchronously: until the responder's has arrived a request
        // fails at once as having no subscriber.
        const int64_t deadline = monotonicNs() + 30LL * 1000000000;
        while (!busRequest(s.bus, L"{}")) {
            if (monotonicNs() > deadline) {
                std::fprintf(stderr, "bench: the responder never became reachable\n");
                std::exit(2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return s;
    }();
    return side;
}

// A user-data text whose UTF-16 form on the wire is `bytes` long.
std::wstring bodyOfWireSize(int64_t bytes) {
    return std::wstring(static_cast<size_t>(bytes / 2), L'x');
}

void BM_BusRoundTrip(benchmark::State& state) {
    BusSide& s = busSide();
    const std::wstring body = bodyOfWireSize(state.range(0));
    std::vector<int64_t> samples;
    for (int warm = 0; warm < 1000; ++warm) {
        busRequest(s.bus, body);
    }
    for (auto _ : state) {
        const int64_t start = monotonicNs();
        if (!busRequest(s.bus, body)) {
            state.SkipWithError("a request failed");
            break;
        }
        samples.push_back(monotonicNs() - start);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    reportLatency(state, samples);
}

bool busBurst(BusSide& s, int group) {
    const wchar_t* name = group == 4 ? L"Bench.OneWay.4" : L"Bench.OneWay.1";
    const std::wstring body = bodyOfWireSize(256);
    gDone = 0;
    for (uint64_t m = 0; m < kBurst; ++m) {
        if (s.bus.table->Publish(s.bus.handle, nullptr, name, L"bench", body.c_str()) != 0) {
            return false;
        }
    }
    const int64_t deadline = monotonicNs() + 60LL * 1000000000;
    spinUntil([&] { return gDone.load(std::memory_order_acquire) >= group || monotonicNs() > deadline; });
    return gDone.load() >= group;
}

void BM_BusOneWay(benchmark::State& state) {
    BusSide& s = busSide();
    const int group = static_cast<int>(state.range(0));
    busBurst(s, group);
    for (auto _ : state) {
        if (!busBurst(s, group)) {
            state.SkipWithError("a subscriber lost messages or never reported");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}

BENCHMARK(BM_RawRoundTrip)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BusRoundTrip)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawOneWay)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BusOneWay)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    gProgram = programPath();
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2) {
        const std::string role = argv[1];
        const std::string arg = argc >= 3 ? argv[2] : "";
        if (role == "--router") {
            return runRouter();
        }
        if (role == "--bus-responder") {
            return runBusResponder();
        }
        if (role == "--bus-subscriber") {
            return runBusSubscriber(std::atoi(arg.c_str()));
        }
        if (role == "--raw-relay") {
            return runRawRelay(arg);
        }
        if (role == "--raw-responder") {
            return runRawResponder(arg);
        }
        if (role == "--raw-subscriber") {
            return runRawSubscriber(arg);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The children leave when their stdin closes with this process.
    return 0;
}
