#pragma once
// The output of a test peer: a program a test starts and reads line by line.
#include <cstdio>
#include <mutex>
#include <string>

namespace Testing {

// Writes `line` and a newline to stdout and flushes it, one whole line at a
// time whichever thread says it.
inline void say(const std::string& line) {
    static std::mutex outputMutex;
    const std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace Testing
