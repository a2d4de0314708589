#pragma once
// Descriptor I/O shared by the administration tools: whole writes and whole
// reads, each call retried when a signal interrupts it. On failure they
// return false with errno telling why.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace Tools {

// Repeats a system call that returned -1 with EINTR.
template <class F> auto retryInterrupted(F call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Writes all `size` bytes of `data`.
inline bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = retryInterrupted([&] { return ::write(fd, bytes + done, size - done); });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends everything up to the end of the file to `data`.
inline bool readAll(int fd, std::string& data) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = retryInterrupted([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace Tools
