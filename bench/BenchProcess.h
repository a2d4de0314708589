#pragma once
// What every benchmark program needs of its own process: where its file is,
// a monotonic clock in nanoseconds, a way out that says what failed, and its
// children: started with pipes on stdin and stdout, spoken to by lines, their
// CPU time, and their end.
// Plain POSIX, so the D-Bus peer (which links no benchmark library) uses it too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace BenchProcess {

inline std::string programPath() {
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

inline int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "bench: %s (%s)\n", what, std::strerror(errno));
    std::exit(2);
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
        std::fprintf(stderr, "bench: %s ended early\n", what);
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

} // namespace BenchProcess
