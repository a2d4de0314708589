#pragma once
// Descriptors of the administration tools: one owner per descriptor, and
// whole reads and whole writes through the runtime's descriptor I/O (which
// retries what a signal interrupts). On failure they return false with errno
// telling why.
#include <cstddef>
#include <string>
#include <utility>

#include "win32/Files.h"

namespace Tools {

// Owns one descriptor and closes it once: when the owner goes, or by close.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            (void)close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { (void)close(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // Closes it now (nothing when none is owned); false with errno when the
    // close reports a failure, such as a write that did not reach the disk.
    bool close() noexcept { return m_fd < 0 || PlatformCloseFd(std::exchange(m_fd, -1)) != FALSE; }

private:
    int m_fd;
};

// Writes all `size` bytes of `data`.
inline bool writeAll(int fd, const void* data, size_t size) {
    return PlatformWriteAllToFd(fd, data, size) != FALSE;
}

// Appends everything up to the end of the file to `data`.
inline bool readAll(int fd, std::string& data) {
    char buffer[65536];
    for (;;) {
        SIZE_T read = 0;
        if (!PlatformReadFromFd(fd, buffer, sizeof buffer, &read)) {
            return false;
        }
        data.append(buffer, read);
        if (read < sizeof buffer) {
            return true;
        }
    }
}

} // namespace Tools
