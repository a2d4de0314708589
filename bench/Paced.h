#pragma once
// What the paced benchmark's programs share (PacedBench.cpp drives, PacedDbusPeer.cpp is the D-Bus
// side): the clock, the pacing, the children and their CPU time, and the protocol on a peer's stdin and
// stdout.
//
// A peer prints "ready" once it is set up. A sender then sends at its rate as a warm-up until it reads
// "go", and from there for the measured seconds, then waits for the replies still due and prints
// "result <sent> <answered> <failed> <p50_ns> <p99_ns>". A receiver answers "count" with "count <n>"
// (messages or requests it has had). Both leave when their stdin ends. A back-to-back sender has no
// rate: it makes each request once the one before it is answered.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchProcess.h"

namespace Paced {

using BenchProcess::Child;
using BenchProcess::cpuTicks;
using BenchProcess::endChild;
using BenchProcess::expectLine;
using BenchProcess::fail;
using BenchProcess::monotonicNs;
using BenchProcess::readLine;
using BenchProcess::startChild;
using BenchProcess::tell;

inline void say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::exit(2);
    }
}

// Sends at `rate` messages per second on one thread. send(index) sends one; service(timeoutNs) handles
// what came in (replies, stdin) for at most that long and returns false once the phase must end (the
// warm-up on "go"). Messages go out on a fixed schedule: one that is late goes at once, and the schedule
// does not stretch; the phase ends on time, so a sender that cannot keep the rate sends fewer.
struct Pacer {
    double rate = 0;
    template <typename Send, typename Service>
    uint64_t run(int64_t durationNs, Send&& send, Service&& service) {
        const int64_t start = monotonicNs();
        const int64_t end = durationNs < 0 ? INT64_MAX : start + durationNs;
        const double interval = rate > 0 ? 1e9 / rate : 1e18;
        uint64_t sent = 0;
        for (;;) {
            const int64_t due = start + static_cast<int64_t>(static_cast<double>(sent) * interval);
            const int64_t now = monotonicNs();
            if (due >= end || now >= end) {
                return sent;
            }
            if (now < due) {
                if (!service(due - now)) {
                    return sent;
                }
                continue;
            }
            send(sent);
            ++sent;
            // A sender behind its schedule still hears "go".
            if (monotonicNs() >= due + static_cast<int64_t>(interval) && !service(0)) {
                return sent;
            }
        }
    }
};

// Waits on stdin for at most `timeoutNs`; true when a line is there (read into `line`), false on time
// out. Leaves the process at the end of stdin.
inline bool stdinLine(int64_t timeoutNs, std::string& line) {
    pollfd p{0, POLLIN, 0};
    const timespec limit{static_cast<time_t>(timeoutNs / 1000000000),
                         static_cast<long>(timeoutNs % 1000000000)};
    if (ppoll(&p, 1, &limit, nullptr) <= 0) {
        return false;
    }
    if (!readLine(0, line)) {
        std::exit(0);
    }
    return true;
}

// The body of the back-to-back scenario's requests, both systems: a JSON text of 256 characters.
inline std::string backToBackBody() {
    const std::string head = "{\"bench\":\"back-to-back\",\"text\":\"";
    const std::string tail = "\"}";
    std::string text = head;
    while (text.size() + tail.size() < 256) {
        text += static_cast<char>('a' + text.size() % 26);
    }
    return text + tail;
}

// The 1-minute load average, -1 when it cannot be read.
inline double loadAverage() {
    double load = -1;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) {
            load = -1;
        }
        std::fclose(file);
    }
    return load;
}

// The voluntary context switches of each thread of a process, by thread id: each one is a thread that
// went to sleep and was woken again, so their sum over a phase counts the process's wake-ups.
inline std::map<long, uint64_t> voluntarySwitches(pid_t pid) {
    std::map<long, uint64_t> switches;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(folder.c_str());
    if (tasks == nullptr) {
        return switches;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        FILE* file = std::fopen((folder + "/" + entry->d_name + "/status").c_str(), "r");
        if (file == nullptr) {
            continue; // the thread has just ended
        }
        char line[256];
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            unsigned long long count = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &count) == 1) {
                switches[std::atol(entry->d_name)] = count;
                break;
            }
        }
        std::fclose(file);
    }
    closedir(tasks);
    return switches;
}

// The switches made between two readings: threads started in between count from 0; a thread that ended
// in between is not counted (pool workers end only after minutes idle, so a phase loses none).
inline uint64_t switchesSince(const std::map<long, uint64_t>& before, const std::map<long, uint64_t>& after) {
    uint64_t total = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        const uint64_t start = earlier == before.end() ? 0 : earlier->second;
        total += count > start ? count - start : 0;
    }
    return total;
}

// The round-trip times of a run: p50 and p99 in nanoseconds, 0 without samples.
inline void percentiles(std::vector<int64_t> samples, int64_t& p50, int64_t& p99) {
    p50 = p99 = 0;
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    p50 = samples[samples.size() / 2];
    p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Ends a sender's run: prints its "result" line from its counts and round trips, then waits for the end
// of stdin.
inline int finishSender(uint64_t sent, uint64_t answered, uint64_t failed,
                        const std::vector<int64_t>& roundTrips) {
    int64_t p50 = 0;
    int64_t p99 = 0;
    percentiles(roundTrips, p50, p99);
    say("result " + std::to_string(sent) + " " + std::to_string(answered) + " " + std::to_string(failed) +
        " " + std::to_string(p50) + " " + std::to_string(p99));
    std::string line;
    while (readLine(0, line)) {
    }
    return 0;
}

} // namespace Paced
