#pragma once
// The one owner of a file descriptor in the runtime: move-only, closes what
// it holds when destroyed or reset; a moved-from owner holds nothing (-1).
// Closing keeps errno, so a failure's errno read after an owner went out of
// scope is still the failure's. Dir owns a directory stream the same way.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace Platform {

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return m_fd; }
    // Hands the descriptor to the caller, who closes it from then on.
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) {
            const int saved = errno;
            ::close(m_fd); // never retried: the descriptor is gone whatever close() says
            errno = saved;
        }
        m_fd = fd;
    }
    explicit operator bool() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A pipe made with pipe2(`flags`); false with errno when none was made.
inline bool openPipe(Fd& readEnd, Fd& writeEnd, int flags) noexcept {
    int ends[2];
    if (::pipe2(ends, flags) != 0) {
        return false;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept {
        const int saved = errno;
        ::closedir(dir);
        errno = saved;
    }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A directory stream over `fd`, which it takes over; on failure `fd` keeps
// its descriptor and errno says why.
inline Dir openDir(Fd& fd) noexcept {
    Dir dir(fd ? ::fdopendir(fd.get()) : nullptr);
    if (dir) {
        (void)fd.release();
    }
    return dir;
}

} // namespace Platform
