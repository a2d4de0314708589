#pragma once
// What the paced benchmark's programs share (PacedBench.cpp drives, PacedDbusPeer.cpp is the D-Bus
// side): the clock, the pacing, the children and their CPU time, and the protocol on a peer's stdin and
// stdout.
//
// A peer prints "ready" once it is set up. A sender then sends at its rate as a warm-up until it reads
// "go", and from there for the measured seconds, then waits for the replies still due and prints
// "result <sent> <answered> <failed> <p50_ns> <p99_ns>". A receiver answers "count" with "count <n>"
// (messages or requests it has had). Both leave when their stdin ends.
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
#include <string>
#include <vector>

#include "bench/BenchProcess.h"

namespace Paced {

using BenchProcess::fail;
using BenchProcess::monotonicNs;

inline void say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::exit(2);
    }
}

// One line from `fd` (without the newline); false at its end. Reads a byte at a time: the lines are few
// and nothing may be read past the newline.
inline bool readLine(int fd, std::string& line) {
    line.clear();
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line.push_back(c);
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

// A child with its stdin and stdout as pipes to this process.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

inline Child startChild(const std::vector<std::string>& argv) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    return Child{pid, toChild[1], fromChild[0]};
}

inline void tell(const Child& child, const std::string& line) {
    const std::string text = line + "\n";
    if (write(child.input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("a child went away");
    }
}

inline std::string expectLine(const Child& child, const char* what) {
    std::string line;
    if (!readLine(child.output, line)) {
        std::fprintf(stderr, "paced bench: %s ended early\n", what);
        std::exit(2);
    }
    return line;
}

// Closes its stdin (which tells a peer to leave), then reaps it; a child still there after 5 s is
// killed.
inline void endChild(Child& child) {
    if (child.pid < 0) {
        return;
    }
    close(child.input);
    close(child.output);
    for (int round = 0; round < 500; ++round) {
        if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            child.pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

// CPU time (user + system) the process has used so far, in clock ticks, from /proc/<pid>/stat.
inline uint64_t cpuTicks(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        fail("cannot read a child's /proc stat");
    }
    char buffer[2048] = {};
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    // The command name is in parentheses and may hold spaces: fields count from after the last ')'.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) {
        fail("unexpected /proc stat");
    }
    ++p;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3..13 skipped, then 14 utime and 15 stime.
    if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        fail("unexpected /proc stat fields");
    }
    return utime + stime;
}

} // namespace Paced
