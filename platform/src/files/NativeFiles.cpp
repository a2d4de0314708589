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

} // namespace

BOOL PlatformWriteAllToFd(int fd, LPCVOID data, SIZE_T size) noexcept {
    if (data == nullptr && size != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    const auto* bytes = static_cast<const char*>(data);
    SIZE_T done = 0;
    while (done < size) {
        const ssize_t n = retry([&] { return ::write(fd, bytes + done, size - done); });
        if (n < 0) {
            return failFromErrno();
        }
        if (n == 0) {
            errno = EIO;
            return failFromErrno();
        }
        done += static_cast<SIZE_T>(n);
    }
    return succeeded();
}

BOOL PlatformReadFromFd(int fd, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead) noexcept {
    if (bytesRead == nullptr || (buffer == nullptr && size != 0)) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* bytes = static_cast<char*>(buffer);
    SIZE_T done = 0;
    while (done < size) {
        const ssize_t n = retry([&] { return ::read(fd, bytes + done, size - done); });
        if (n < 0) {
            return failFromErrno();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<SIZE_T>(n);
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
    if (path == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (retry([&] { return ::chmod(path, static_cast<mode_t>(mode & 07777)); }) != 0) {
        return failFromErrno();
    }
    return succeeded();
}

BOOL PlatformSetFdMode(int fd, DWORD mode) noexcept {
    if (retry([&] { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)); }) != 0) {
        return failFromErrno();
    }
    return succeeded();
}

BOOL PlatformLinkFile(const char* existingPath, const char* newPath) noexcept {
    if (existingPath == nullptr || newPath == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (retry([&] { return ::link(existingPath, newPath); }) != 0) {
        return failFromErrno();
    }
    return succeeded();
}

BOOL PlatformRenameFile(const char* fromPath, const char* toPath) noexcept {
    if (fromPath == nullptr || toPath == nullptr) {
        errno = EINVAL;
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (retry([&] { return ::rename(fromPath, toPath); }) != 0) {
        return failFromErrno();
    }
    return succeeded();
}

BOOL PlatformSyncFd(int fd) noexcept {
    if (retry([&] { return ::fsync(fd); }) != 0) {
        return failFromErrno();
    }
    return succeeded();
}

BOOL PlatformCloseFd(int fd) noexcept {
    if (::close(fd) != 0) {
        return failFromErrno();
    }
    return succeeded();
}
