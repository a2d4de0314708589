#pragma once
// What every benchmark program needs of its own process: where its file is,
// a monotonic clock in nanoseconds, and a way out that says what failed.
// Plain POSIX, so the D-Bus peer (which links no benchmark library) uses it too.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

} // namespace BenchProcess
