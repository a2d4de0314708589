// The bus at a fixed pace, side by side with D-Bus: CPU per message and round-trip times. Run by hand
// from the release tree (see bench/README.md); never in CI.
//
// Each scenario runs a router and two engine processes: a sender, which publishes (one-way) or
// requests (request/reply) at a fixed rate through "Stanlow.dll"'s function table, and a receiver, which
// subscribes, or answers every request from its callback (the reply and its plain copy, as a module's bus
// client publishes every reply). Back-to-back, the sender makes one request with a 256-character body at a
// time, each once the one before it is answered. The router is the service's named-pipe server
// under the IPC router, in a process of its own. The D-Bus side is the same with dbus-daemon, started on
// a private address, and tessaril_paced_dbus_peer as sender (signals, or method calls) and receiver (a
// match rule, or a method that returns its argument). The engines and the router are copies of this
// program started with a role, so the router admits them (the program is signed).
//
// Per scenario: the peers start and warm up (at the rate) until the receiver has had messages, then the
// sender runs the measured seconds. The CPU time (utime + stime from /proc) of the three processes is
// read right before and after, after the receiver has had every message sent or two seconds have
// passed. Idle: the three processes connected, nothing sent, for the same time.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/StanlowFunctions.h"
#include "bench/BenchBus.h"
#include "bench/Paced.h"
#include "ipc/MessageHeader.h"

namespace {

using BenchProcess::programPath;
using Paced::monotonicNs;

std::string gProgram;

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The body of every message, both systems: a small JSON text.
const char* const kBody =
    "{\"bench\":\"paced\",\"text\":\"0123456789abcdef0123456789abcdef0123456789abcdef\"}";

std::wstring wide(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

// ---------------------------------------------------------------------------------------------------
// The engines

using BenchBus::Bus;
using BenchBus::openBus;
using BenchBus::runRouter;

Bus gBus;
std::atomic<uint64_t> gReceived{0};

uint32_t countMessage(void*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*) {
    gReceived.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Answers as a module's bus client does: the reply, then its plain copy for the name's subscribers.
uint32_t answerRequest(void*, const StanlowMessageHeader* header, const wchar_t*, const wchar_t*,
                       const wchar_t* userData) {
    gReceived.fetch_add(1, std::memory_order_relaxed);
    Brevant::MessageHeader reply = Brevant::MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    reply.setFlag(Brevant::kNonReplyCopyFlag);
    std::memcpy(reply.correlationId, header->messageId, sizeof(reply.correlationId));
    std::memcpy(reply.replyRoute, header->route, sizeof(reply.replyRoute));
    reply.requestTime = header->publishTime;
    reply.sessionId = header->sessionId;
    const uint32_t status =
        gBus.table->Publish(gBus.handle, &reply, L"Bench.Paced.Reply", L"bench", userData);
    if (status != 0) {
        return status;
    }
    reply.clearFlag(Brevant::kReplyFlag);
    reply.clearRequestTime();
    (void)gBus.table->Publish(gBus.handle, &reply, L"Bench.Paced.Reply", L"bench", userData);
    return 0;
}

// Answers "count" on stdin until it ends.
int serveCounts() {
    Paced::say("ready");
    std::string line;
    while (Paced::readLine(0, line)) {
        if (line == "count") {
            Paced::say("count " + std::to_string(gReceived.load()));
        }
    }
    return 0;
}

int runReceiver(const std::string& mode) {
    gBus = openBus();
    if (mode == "request") {
        gBus.table->Subscribe(gBus.handle, nullptr, answerRequest, L"Bench.Paced.Request");
    } else {
        gBus.table->Subscribe(gBus.handle, nullptr, countMessage, L"Bench.Paced.OneWay");
    }
    return serveCounts();
}

// The sender's record of its requests: when each went out, and the replies.
struct Requests {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> sentAt; // by key; guarded by mutex
    std::vector<int64_t> roundTrips;
    uint64_t answered = 0;
    uint64_t failed = 0;
    bool measuring = false;
};
Requests gRequests;

uint32_t replyArrived(void*, uint64_t key, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t*, uint32_t status) {
    const int64_t now = monotonicNs();
    {
        std::lock_guard<std::mutex> lock(gRequests.mutex);
        if (key < gRequests.sentAt.size() && gRequests.measuring) {
            if (status == 0) {
                gRequests.roundTrips.push_back(now - gRequests.sentAt[key]);
                ++gRequests.answered;
            } else {
                ++gRequests.failed;
            }
        }
    }
    gRequests.changed.notify_all();
    return 0;
}

// The back-to-back sender's one outstanding request: its reply (or failure), when it came.
struct Turn {
    std::mutex mutex;
    std::condition_variable answered;
    uint64_t replies = 0; // replies and failures had; guarded by mutex
    bool ok = false;
    int64_t at = 0;
};
Turn gTurn;

uint32_t turnArrived(void*, uint64_t, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                     const wchar_t*, uint32_t status) {
    const int64_t now = monotonicNs();
    {
        std::lock_guard<std::mutex> lock(gTurn.mutex);
        ++gTurn.replies;
        gTurn.ok = status == 0;
        gTurn.at = now;
    }
    gTurn.answered.notify_one();
    return 0;
}

// One request at a time, each made once the one before it is answered.
int runBackToBack(double seconds) {
    const std::wstring body = wide(Paced::backToBackBody().c_str());
    Paced::say("ready");
    // One request, waited for: its round trip in nanoseconds, or -1 when it failed.
    auto requestOnce = [&]() -> int64_t {
        uint64_t before = 0;
        {
            std::lock_guard<std::mutex> lock(gTurn.mutex);
            before = gTurn.replies;
        }
        const int64_t start = monotonicNs();
        if (gBus.table->Request(gBus.handle, 0, nullptr, turnArrived, nullptr, L"Bench.Paced.Request",
                                L"bench", body.c_str(), 10000) != 0) {
            return -1;
        }
        std::unique_lock<std::mutex> lock(gTurn.mutex);
        if (!gTurn.answered.wait_for(lock, std::chrono::seconds(15),
                                     [&] { return gTurn.replies != before; })) {
            return -1;
        }
        return gTurn.ok ? gTurn.at - start : -1;
    };
    std::string line;
    while (!(Paced::stdinLine(0, line) && line == "go")) {
        (void)requestOnce();
    }
    std::vector<int64_t> roundTrips;
    uint64_t sent = 0;
    uint64_t failed = 0;
    const int64_t end = monotonicNs() + static_cast<int64_t>(seconds * 1e9);
    while (monotonicNs() < end) {
        const int64_t roundTrip = requestOnce();
        ++sent;
        if (roundTrip >= 0) {
            roundTrips.push_back(roundTrip);
        } else {
            ++failed;
        }
    }
    return Paced::finishSender(sent, roundTrips.size(), failed, roundTrips);
}

int runSender(const std::string& mode, double rate, double seconds) {
    gBus = openBus();
    if (mode == "idle") {
        return serveCounts();
    }
    if (mode == "backtoback") {
        return runBackToBack(seconds);
    }
    const bool request = mode == "request";
    const std::wstring body = wide(kBody);
    Paced::say("ready");
    Paced::Pacer pacer{rate};
    std::string line;
    bool measuring = false;
    // Keys index sentAt; the warm-up's requests carry a key beyond it and are never measured.
    constexpr uint64_t kWarmUpKey = UINT64_MAX;
    {
        std::lock_guard<std::mutex> lock(gRequests.mutex);
        gRequests.sentAt.assign(static_cast<size_t>(rate * seconds) + 16, 0);
    }
    auto sendOne = [&](uint64_t index) {
        if (!request) {
            (void)gBus.table->Publish(gBus.handle, nullptr, L"Bench.Paced.OneWay", L"bench", body.c_str());
            return;
        }
        const uint64_t key = measuring ? index : kWarmUpKey;
        if (measuring) {
            std::lock_guard<std::mutex> lock(gRequests.mutex);
            gRequests.sentAt[key] = monotonicNs();
        }
        (void)gBus.table->Request(gBus.handle, key, nullptr, replyArrived, nullptr, L"Bench.Paced.Request",
                                  L"bench", body.c_str(), 10000);
    };
    (void)pacer.run(-1, sendOne,
                    [&](int64_t timeoutNs) { return !(Paced::stdinLine(timeoutNs, line) && line == "go"); });
    {
        std::lock_guard<std::mutex> lock(gRequests.mutex);
        gRequests.measuring = true;
    }
    measuring = true;
    const uint64_t sent = pacer.run(static_cast<int64_t>(seconds * 1e9), sendOne, [&](int64_t timeoutNs) {
        const timespec pause{static_cast<time_t>(timeoutNs / 1000000000),
                             static_cast<long>(timeoutNs % 1000000000)};
        nanosleep(&pause, nullptr);
        return true;
    });
    uint64_t answered = 0;
    uint64_t failed = 0;
    std::vector<int64_t> roundTrips;
    {
        std::unique_lock<std::mutex> lock(gRequests.mutex);
        if (request) {
            gRequests.changed.wait_for(lock, std::chrono::seconds(5),
                                       [&] { return gRequests.answered + gRequests.failed >= sent; });
        }
        answered = gRequests.answered;
        failed = gRequests.failed;
        gRequests.measuring = false;
        roundTrips = gRequests.roundTrips;
    }
    return Paced::finishSender(sent, answered, failed, roundTrips);
}

// ---------------------------------------------------------------------------------------------------
// The driver

struct Scenario {
    const char* name;
    const char* mode; // "idle", "oneway", "request", "backtoback" (one request at a time, no rate)
    double rate;
};

struct Figures {
    double cpuSeconds = 0;     // all three processes
    double perProcess[3] = {}; // router or daemon, sender, receiver
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t answered = 0;
    uint64_t failed = 0;
    double p50us = 0;
    double p99us = 0;
    double load = -1;       // the 1-minute load average as the measured phase began
    uint64_t wakes[3] = {}; // voluntary context switches of every thread over the measured phase
    uint64_t totalWakes() const { return wakes[0] + wakes[1] + wakes[2]; }
};

struct System {
    const char* name;
    bool dbus;
};

uint64_t askCount(const Paced::Child& receiver) {
    Paced::tell(receiver, "count");
    const std::string line = Paced::expectLine(receiver, "the receiver");
    return std::strtoull(line.c_str() + 6, nullptr, 10);
}

Figures runScenario(const System& system, const Scenario& scenario, double seconds, const std::string& root) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    Paced::Child hub;
    std::string address;
    const bool idle = std::strcmp(scenario.mode, "idle") == 0;
    // The receiver answers requests for both request scenarios; the sender is told the scenario's own mode.
    const std::string receiverMode = std::strcmp(scenario.mode, "oneway") == 0 || idle ? "oneway" : "request";
    const std::string senderMode = scenario.mode;
    const double rate = scenario.rate;
    if (system.dbus) {
        const std::string socket = root + "/dbus-" + std::to_string(getpid());
        hub = Paced::startChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket, "--print-address"});
        address = Paced::expectLine(hub, "dbus-daemon");
    } else {
        hub = Paced::startChild({gProgram, "--router"});
        (void)Paced::expectLine(hub, "the router");
    }
    const std::string peer = folderOf(gProgram) + "/tessaril_paced_dbus_peer";
    std::vector<std::string> receiverArgs =
        system.dbus ? std::vector<std::string>{peer, "--receiver", receiverMode, address}
                    : std::vector<std::string>{gProgram, "--receiver", receiverMode};
    Paced::Child receiver = Paced::startChild(receiverArgs);
    (void)Paced::expectLine(receiver, "the receiver");
    char rateText[32];
    std::snprintf(rateText, sizeof(rateText), "%g", rate);
    char secondsText[32];
    std::snprintf(secondsText, sizeof(secondsText), "%g", seconds);
    std::vector<std::string> senderArgs =
        system.dbus ? std::vector<std::string>{peer, "--sender", senderMode, rateText, secondsText, address}
                    : std::vector<std::string>{gProgram, "--sender", senderMode, rateText, secondsText};
    Paced::Child sender = Paced::startChild(senderArgs);
    (void)Paced::expectLine(sender, "the sender");

    // Warm-up: at least a second, and until messages reach the receiver (subscriptions reach a router
    // a moment after the engine starts).
    const int64_t warmUntil = monotonicNs() + 1000000000;
    const int64_t giveUp = monotonicNs() + 30LL * 1000000000;
    for (;;) {
        const bool warmed = idle || askCount(receiver) > 0;
        if (warmed && monotonicNs() >= warmUntil) {
            break;
        }
        if (monotonicNs() > giveUp) {
            std::fprintf(stderr, "paced bench: %s %s: nothing reached the receiver\n", system.name,
                         scenario.name);
            std::exit(2);
        }
        usleep(20000);
    }

    const pid_t pids[3] = {hub.pid, sender.pid, receiver.pid};
    uint64_t before[3];
    std::map<long, uint64_t> switchesBefore[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = Paced::cpuTicks(pids[i]);
        switchesBefore[i] = Paced::voluntarySwitches(pids[i]);
    }
    const uint64_t countBefore = askCount(receiver);
    Figures f;
    f.load = Paced::loadAverage();
    if (!idle) {
        Paced::tell(sender, "go");
        const std::string result = Paced::expectLine(sender, "the sender");
        long long p50 = 0;
        long long p99 = 0;
        unsigned long long sent = 0;
        unsigned long long answered = 0;
        unsigned long long failed = 0;
        std::sscanf(result.c_str(), "result %llu %llu %llu %lld %lld", &sent, &answered, &failed, &p50, &p99);
        f.sent = sent;
        f.answered = answered;
        f.failed = failed;
        f.p50us = static_cast<double>(p50) / 1000.0;
        f.p99us = static_cast<double>(p99) / 1000.0;
        const int64_t drainUntil = monotonicNs() + 2000000000;
        while (askCount(receiver) - countBefore < f.sent && monotonicNs() < drainUntil) {
            usleep(10000);
        }
    } else {
        usleep(static_cast<useconds_t>(seconds * 1e6));
    }
    for (int i = 0; i < 3; ++i) {
        f.perProcess[i] = static_cast<double>(Paced::cpuTicks(pids[i]) - before[i]) / ticks;
        f.cpuSeconds += f.perProcess[i];
        f.wakes[i] = Paced::switchesSince(switchesBefore[i], Paced::voluntarySwitches(pids[i]));
    }
    f.delivered = askCount(receiver) - countBefore;
    Paced::endChild(sender);
    Paced::endChild(receiver);
    Paced::endChild(hub);
    return f;
}

// Wake-ups per message sent (per round trip for the request scenarios).
double perSent(const Figures& f, uint64_t wakes) {
    return f.sent != 0 ? static_cast<double>(wakes) / static_cast<double>(f.sent) : 0.0;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "min-max" of the values.
std::string range(const std::vector<double>& values) {
    char text[48];
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::snprintf(text, sizeof(text), "%.2f-%.2f", *low, *high);
    return text;
}

int runDriver(int rounds, double seconds, const std::string& only) {
    const char* root = std::getenv("TESSARIL_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "paced bench: set TESSARIL_ROOT to a fresh folder\n");
        return 2;
    }
    const Scenario scenarios[] = {
        {"idle", "idle", 0},
        {"one-way 200/s", "oneway", 200},
        {"one-way 1000/s", "oneway", 1000},
        {"one-way 5000/s", "oneway", 5000},
        {"request/reply 200/s", "request", 200},
        {"request/reply 1000/s", "request", 1000},
        {"request/reply 5000/s", "request", 5000},
        {"back-to-back 256 B", "backtoback", 0},
    };
    const System systems[] = {{"Tessaril", false}, {"D-Bus", true}};
    constexpr size_t kScenarios = sizeof(scenarios) / sizeof(scenarios[0]);
    // results[system][scenario] over the rounds
    std::vector<Figures> results[2][kScenarios];
    for (int round = 0; round < rounds; ++round) {
        for (size_t s = 0; s < kScenarios; ++s) {
            if (!only.empty() && std::string(scenarios[s].name).find(only) == std::string::npos) {
                continue;
            }
            for (int y = 0; y < 2; ++y) {
                const Figures f = runScenario(systems[y], scenarios[s], seconds, root);
                results[y][s].push_back(f);
                std::printf(
                    "round %d %-8s %-22s load %.2f cpu %6.2f%% (hub %.2f s, sender %.2f s, receiver %.2f s) "
                    "sent %llu delivered %llu answered %llu failed %llu us/msg %.1f p50 %.0f us p99 %.0f "
                    "us wakes/msg %.2f (hub %.2f, sender %.2f, receiver %.2f)\n",
                    round + 1, systems[y].name, scenarios[s].name, f.load, 100.0 * f.cpuSeconds / seconds,
                    f.perProcess[0], f.perProcess[1], f.perProcess[2],
                    static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.delivered),
                    static_cast<unsigned long long>(f.answered), static_cast<unsigned long long>(f.failed),
                    f.sent != 0 ? 1e6 * f.cpuSeconds / static_cast<double>(f.sent) : 0.0, f.p50us, f.p99us,
                    perSent(f, f.totalWakes()), perSent(f, f.wakes[0]), perSent(f, f.wakes[1]),
                    perSent(f, f.wakes[2]));
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nmedian of %d rounds, %g s each\n", rounds, seconds);
    std::printf(
        "| scenario | Tessaril %% of a core | D-Bus %% of a core | Tessaril us CPU/msg | D-Bus us CPU/msg | "
        "ratio | Tessaril p50/p99 us | D-Bus p50/p99 us | ratio p50/p99 | wakes/msg Tessaril | D-Bus |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t s = 0; s < kScenarios; ++s) {
        if (results[0][s].empty()) {
            continue;
        }
        double cpu[2];
        double perMessage[2];
        double p50[2];
        double p99[2];
        double wakes[2];
        for (int y = 0; y < 2; ++y) {
            std::vector<double> w;
            std::vector<double> c;
            std::vector<double> m;
            std::vector<double> a;
            std::vector<double> b;
            for (const Figures& f : results[y][s]) {
                c.push_back(100.0 * f.cpuSeconds / seconds);
                m.push_back(f.sent != 0 ? 1e6 * f.cpuSeconds / static_cast<double>(f.sent) : 0.0);
                a.push_back(f.p50us);
                b.push_back(f.p99us);
                w.push_back(perSent(f, f.totalWakes()));
            }
            wakes[y] = median(w);
            cpu[y] = median(c);
            perMessage[y] = median(m);
            p50[y] = median(a);
            p99[y] = median(b);
        }
        const bool request =
            std::strcmp(scenarios[s].mode, "idle") != 0 && std::strcmp(scenarios[s].mode, "oneway") != 0;
        const bool idle = std::strcmp(scenarios[s].mode, "idle") == 0;
        // Each ratio is taken within a round (the two systems ran side by side), then the median of those.
        std::vector<double> cpuRatios;
        std::vector<double> p50Ratios;
        std::vector<double> p99Ratios;
        for (size_t round = 0; round < results[0][s].size() && round < results[1][s].size(); ++round) {
            const Figures& t = results[0][s][round];
            const Figures& d = results[1][s][round];
            if (t.sent != 0 && d.sent != 0 && d.cpuSeconds > 0) {
                cpuRatios.push_back((t.cpuSeconds / static_cast<double>(t.sent)) /
                                    (d.cpuSeconds / static_cast<double>(d.sent)));
            }
            if (d.p50us > 0 && d.p99us > 0) {
                p50Ratios.push_back(t.p50us / d.p50us);
                p99Ratios.push_back(t.p99us / d.p99us);
            }
        }
        char ratio[48] = "-";
        if (!idle && !cpuRatios.empty()) {
            std::snprintf(ratio, sizeof(ratio), "%.2f (%s)", median(cpuRatios), range(cpuRatios).c_str());
        }
        char latency[2][48] = {"-", "-"};
        char latencyRatio[96] = "-";
        if (request) {
            for (int y = 0; y < 2; ++y) {
                std::snprintf(latency[y], sizeof(latency[y]), "%.0f / %.0f", p50[y], p99[y]);
            }
            if (!p50Ratios.empty()) {
                std::snprintf(latencyRatio, sizeof(latencyRatio), "%.2f (%s) / %.2f (%s)", median(p50Ratios),
                              range(p50Ratios).c_str(), median(p99Ratios), range(p99Ratios).c_str());
            }
        }
        std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %s | %s | %s | %s | %.2f | %.2f |\n",
                    scenarios[s].name, cpu[0], cpu[1], perMessage[0], perMessage[1], ratio, latency[0],
                    latency[1], latencyRatio, wakes[0], wakes[1]);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    gProgram = programPath();
    signal(SIGPIPE, SIG_IGN);
    const std::string role = argc >= 2 ? argv[1] : "";
    if (role == "--router") {
        return runRouter();
    }
    if (role == "--receiver" && argc >= 3) {
        return runReceiver(argv[2]);
    }
    if (role == "--sender" && argc >= 5) {
        return runSender(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    }
    int rounds = 5;
    double seconds = 10;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S] [--only PART-OF-A-SCENARIO-NAME]\n",
                         argv[0]);
            return 1;
        }
    }
    return runDriver(rounds, seconds, only);
}
