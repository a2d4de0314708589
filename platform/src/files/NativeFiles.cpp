#include "win32/Files.h"

// The native path and descriptor calls of the tools. Each keeps errno as the
// failing system call left it, besides the last error, because a tool names
// the cause in the system's words (strerror) on its standard error.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"

namespace {

using Platform::failWith;
using Platform::SysCalls::retry;

// FALSE with the last error from errno, which stays as it was.
BOOL failFromErrno() noexcept {
    const int err = errno;
    SetLastError(PlatformErrnoToWin32(err));
    errno = err;
    return FALSE;
}

// -1 with the last error from errno, which stays as it was.
int noDescriptor() noexcept {
    (void)failFromErrno();
    return -1;
}

BOOL succeeded() noexcept {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int handOver(Platform::Fd& fd) noexcept {
    SetLastError(ERROR_SUCCESS);
    return fd.release();
}

// Repeats `step` (a read or a write of what is left after `done` bytes,
// retried when a signal interrupts it) until `size` bytes have moved or a
// step moves none (the end of a file); false with errno on a failed step.
template <class Step> bool transfer(SIZE_T size, SIZE_T& done, Step step) noexcept {
    while (done < size) {
        const ssize_t n = retry(step);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        done += static_cast<SIZE_T>(n);
    }
    return true;
}

// An entry that is one system call returning 0 or -1 with errno: FALSE with
// 87 (errno EINVAL) when one of `paths` is null, else the call's outcome
// (retried when a signal interrupts it).
template <class Call> BOOL onPaths(std::initializer_list<const char*> paths, Call call) noexcept {
    for (const char* path : paths) {
        if (path == nullptr) {
            errno = EINVAL;
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
    }
    return retry(call) == 0 ? succeeded() : failFromErrno();
}

} // namespace

BOOL PlatformWriteAllToFd(int fd, LPCVOID data, SIZE_T size) noexcept {
    if (data == nullptr && size != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    const auto* bytes = static_cast<const char*>(data);
    SIZE_T done = 0;
    if (!transfer(size, done, [&] { return ::write(fd, bytes + done, size - done); })) {
        return failFromErrno();
    }
    if (done < size) {
        errno = EIO; // a write that takes nothing would never end
        return failFromErrno();
    }
    return succeeded();
}

BOOL PlatformReadFromFd(int fd, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead) noexcept {
    if (bytesRead == nullptr || (buffer == nullptr && size != 0)) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* bytes = static_cast<char*>(buffer);
    SIZE_T done = 0;
    if (!transfer(size, done, [&] { return ::read(fd, bytes + done, size - done); })) {
        return failFromErrno();
    }
    *bytesRead = done;
    return succeeded();
}

int PlatformOpenFileForReading(const char* path, BOOL followLinks) noexcept {
    if (path == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, -1);
    }
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks != FALSE ? 0 : O_NOFOLLOW);
    Platform::Fd fd(retry([&] { return ::open(path, flags); }));
    if (!fd) {
        return noDescriptor();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return noDescriptor();
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return failWith(ERROR_BAD_FILE_TYPE, -1);
    }
    return handOver(fd);
}

int PlatformCreateFileForWriting(const char* path, DWORD mode) noexcept {
    if (path == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, -1);
    }
    Platform::Fd fd(retry([&] {
        return ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
    }));
    if (!fd) {
        return noDescriptor();
    }
    // The umask may have taken bits that `mode` asks for.
    if (retry([&] { return ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)); }) != 0) {
        const int err = errno;
        fd.reset();
        (void)::unlink(path);
        errno = err;
        return noDescriptor();
    }
    return handOver(fd);
}

int PlatformCreateTemporaryFile(char* pathTemplate) noexcept {
    if (pathTemplate == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, -1);
    }
    Platform::Fd fd(retry([&] { return ::mkostemp(pathTemplate, O_CLOEXEC); }));
    if (!fd) {
        return noDescriptor();
    }
    return handOver(fd);
}

BOOL PlatformGetFileMode(const char* path, BOOL* regularFile, DWORD* mode) noexcept {
    if (path == nullptr || regularFile == nullptr || mode == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return failFromErrno();
    }
    *regularFile = S_ISREG(st.st_mode) ? TRUE : FALSE;
    *mode = static_cast<DWORD>(st.st_mode & 07777);
    return succeeded();
}

BOOL PlatformSetFileMode(const char* path, DWORD mode) noexcept {
    return onPaths({path}, [&] { return ::chmod(path, static_cast<mode_t>(mode & 07777)); });
}

BOOL PlatformSetFdMode(int fd, DWORD mode) noexcept {
    return onPaths({}, [&] { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)); });
}

BOOL PlatformLinkFile(const char* existingPath, const char* newPath) noexcept {
    return onPaths({existingPath, newPath}, [&] { return ::link(existingPath, newPath); });
}

BOOL PlatformRenameFile(const char* fromPath, const char* toPath) noexcept {
    return onPaths({fromPath, toPath}, [&] { return ::rename(fromPath, toPath); });
}

BOOL PlatformSyncFd(int fd) noexcept {
    return onPaths({}, [&] { return ::fsync(fd); });
}

BOOL PlatformCloseFd(int fd) noexcept {
    if (::close(fd) != 0) {
        return failFromErrno();
    }
    return succeeded();
}
