// The store's files: descriptors of key folders, the store files read whole
// and written whole (a temporary file, fsync, rename), and the Win32 code of
// a failed file system call.
#include "registry/RegistryInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace Platform::Registry {
namespace {

using SysCalls::retry;

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = retry([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// O_DIRECTORY and O_NOFOLLOW make a symbolic link or a non-folder fail with ELOOP or ENOTDIR,
// which osError turns into access denied.
Fd openDirAt(int dirFd, const char* name) {
    return Fd(retry([&] { return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

Fd dupFd(int fd) {
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// A missing entry (ENOENT) is an ordinary outcome for callers, so it is mapped without a log line;
// every other code is logged, then translated by PlatformErrnoToWin32.
DWORD osError(const char* what, int err) {
    if (err == ELOOP || err == ENOTDIR) {
        Platform::logLine(kRegistryLog, L"refusing a symbolic link or a non-folder inside the store (" +
                                            fromUtf8(what) + L")");
        return ERROR_ACCESS_DENIED;
    }
    if (err != ENOENT) {
        Platform::logLine(kRegistryLog, fromUtf8(what) + L" failed: " + fromUtf8(std::strerror(err)));
    }
    return PlatformErrnoToWin32(err);
}

// Names follow the ".tmp.<pid>.<n>" pattern that the stale-temporary sweep parses. The counter is
// atomic, so threads of one process never share a name. For example, the third call in pid 4321
// gives ".tmp.4321.3".
std::string tempName() {
    static std::atomic<uint64_t> counter{0};
    return std::string(kTempPrefix) + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

// Only a root writer in a folder owned by another user hands the file over, so a file it makes
// stays usable by the folder's owner. A failed fchown is logged and the write goes on.
void inheritOwner(int fd, int dirFd) {
    struct stat st {};
    if (::geteuid() == 0 && ::fstat(dirFd, &st) == 0 && st.st_uid != 0) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            Platform::logLine(kRegistryLog, L"cannot hand a new store file to the folder's owner");
        }
    }
}

mode_t folderMode(int fd) {
    struct stat st {};
    // Keeps the folder's permission and special bits, and falls back to 0755 when fstat fails.
    return ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0755;
}

// The new contents replace the old ones by rename, so a reader opening name sees either the old
// file or the new one, whole.
DWORD writeFileAtomic(int dirFd, const char* name, const std::string& bytes) {
    removeStaleTemps(dirFd);
    const std::string tmp = tempName();
    Fd fd(retry([&] {
        // Created 0600 so that nobody else can open it before ownership and mode are set.
        return ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        return osError("creating a store file", errno);
    }
    inheritOwner(fd.get(), dirFd);
    int err = 0;
    // Masking with 0666 drops execute bits: a 0755 folder gives 0644.
    if (::fchmod(fd.get(), folderMode(dirFd) & 0666) != 0 || !writeAll(fd.get(), bytes) ||
        retry([&] { return ::fsync(fd.get()); }) != 0) {
        // A short write can leave errno at 0, so EIO stands in for it.
        err = errno == 0 ? EIO : errno;
    }
    fd.reset();
    if (err == 0 && ::renameat(dirFd, tmp.c_str(), dirFd, name) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return osError("writing a store file", err);
    }
    return ERROR_SUCCESS;
}

DWORD openStoreFile(int dirFd, const char* name, Fd& out, struct stat* info) {
    Fd fd(retry(
        [&] { return ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : osError("opening a store file", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Platform::logLine(kRegistryLog, L"a store file is not a regular file");
        return ERROR_BADDB;
    }
    if (info != nullptr) {
        *info = st;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// A missing file is success with exists false. Any other failure returns its code.
DWORD readFile(int dirFd, const char* name, std::string& bytes, bool& exists) {
    exists = false;
    bytes.clear();
    Fd fd;
    struct stat st {};
    if (DWORD err = openStoreFile(dirFd, name, fd, &st); err != ERROR_SUCCESS) {
        return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = retry([&] { return ::read(fd.get(), bytes.data() + done, bytes.size() - done); });
        if (n < 0) {
            return osError("reading a store file", errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The size comes from fstat, and reading stops early at end of file, so the buffer is trimmed
    // to the bytes actually read.
    bytes.resize(done);
    exists = true;
    return ERROR_SUCCESS;
}

} // namespace Platform::Registry
