// Writers of a key serialise on flock(LOCK_EX) of the key's lock file
// (".lock" in its folder), never of the folder itself: everyone who reads a
// key can open its folder (HKLM's are 0755), and a lock that anyone can open
// is one that anyone can hold for ever, hanging every writer of that key (the
// administrator installing a service, say). So the lock file opens only for
// those who may write the folder: it belongs to the folder's owner and group,
// and its group and others get read and write only where everyone they cover
// may write the folder too (0600 in a 0755 or 0700 folder). Only those who
// may write the folder can make, replace or remove it.
// - A key is made with its lock; a key of an older store gets one from its
//   first writer, made under a temporary name, given its owner and mode, and
//   renamed into place with RENAME_NOREPLACE, so nobody opens it half made.
// - Its holder may replace the lock (RegSetKeySecurity; a lock found open to
//   others) or remove it (deleting the key). So a writer that got the lock
//   checks that the file it locked is still the folder's ".lock", and starts
//   again when it is not: a deleted key then shows, as its ".key" is gone.
// - A lock file open to somebody who may not write the folder (its mode or
//   the folder's changed by hand) is never waited on: when free, its new
//   holder replaces it with a closed one; when held, the write fails with 5
//   instead of hanging. A lock a writer took when it was closed stays closed
//   to the end, as only holders change it.
// - RegSetKeySecurity holds the lock while it changes the folder, and replaces
//   it first with one closed to whoever may not write the folder either
//   before or after the change, widened once the change is done: at no
//   moment does a writer find the lock open to others, and whoever held the
//   old one (a user whose write access was just taken) no longer matters.
#include "registry/KeyLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "registry/RegistryInternal.h"
#include "registry/RegistryStore.h"

namespace Platform::Registry {
namespace {

using SysCalls::retry;

// The widest mode of a lock file of group `group` in the folder `folder`:
// read and write for its owner; for its group and for others only when
// everyone they cover may write the folder.
mode_t lockModeLimit(const struct stat& folder, gid_t group) {
    const bool groupWrites = (folder.st_mode & S_IWGRP) != 0;
    const bool othersWrite = (folder.st_mode & S_IWOTH) != 0;
    const bool sameGroup = group == folder.st_gid;
    mode_t mode = S_IRUSR | S_IWUSR;
    if (groupWrites && (sameGroup || othersWrite)) {
        mode |= S_IRGRP | S_IWGRP;
    }
    if (othersWrite && (sameGroup || groupWrites)) {
        mode |= S_IROTH | S_IWOTH;
    }
    return mode;
}

bool lockOpenToOthers(const struct stat& lock, const struct stat& folder) {
    return (lock.st_mode & 0666 & ~lockModeLimit(folder, lock.st_gid)) != 0;
}

// True while `lock` is still the file named ".lock" in `dirFd`.
bool isCurrentLock(int dirFd, const struct stat& lock) {
    struct stat now {};
    return ::fstatat(dirFd, kLockFile, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == lock.st_dev &&
           now.st_ino == lock.st_ino;
}

// Makes a lock file for the key folder `dirFd` under a temporary name (into
// `tmp`), closed to whoever may not write the folder now or as `after` (the
// folder as it is about to be). It gets the `owner` and `group` asked for (-1:
// none), failing (5 when not allowed) as the folder's own change would, then
// the rest of `after`'s owner and group as far as this process may give them:
// a writer that is not the folder's owner keeps it as its own.
DWORD makeLockFile(int dirFd, const struct stat& after, uid_t owner, gid_t group, Fd& out, std::string& tmp) {
    struct stat now {};
    if (::fstat(dirFd, &now) != 0) {
        return osError("reading a key folder", errno);
    }
    removeStaleTemps(dirFd);
    tmp = tempName();
    Fd fd(retry([&] {
        return ::openat(dirFd, tmp.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        return osError("creating a key's lock", errno);
    }
    DWORD err = ERROR_SUCCESS;
    if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
        ::fchown(fd.get(), owner, group) != 0) {
        err = osError("changing a key's owner", errno);
    }
    struct stat st {};
    if (err == ERROR_SUCCESS && ::fstat(fd.get(), &st) != 0) {
        err = osError("reading a key's lock", errno);
    }
    if (err == ERROR_SUCCESS && (st.st_uid != after.st_uid || st.st_gid != after.st_gid) &&
        ::fchown(fd.get(), after.st_uid, after.st_gid) != 0 &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), after.st_gid) != 0 && errno != EPERM) {
        err = osError("changing a key lock's group", errno);
    }
    if (err == ERROR_SUCCESS && ::fstat(fd.get(), &st) != 0) {
        err = osError("reading a key's lock", errno);
    }
    if (err == ERROR_SUCCESS &&
        ::fchmod(fd.get(), lockModeLimit(now, st.st_gid) & lockModeLimit(after, st.st_gid)) != 0) {
        err = osError("setting a key lock's mode", errno);
    }
    if (err != ERROR_SUCCESS) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    out = std::move(fd);
    return ERROR_SUCCESS;
}

} // namespace

DWORD addLock(int dirFd) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) {
        return osError("reading a key folder", errno);
    }
    Fd fd;
    std::string tmp;
    if (DWORD err = makeLockFile(dirFd, folder, static_cast<uid_t>(-1), static_cast<gid_t>(-1), fd, tmp);
        err != ERROR_SUCCESS) {
        return err;
    }
    if (::renameat2(dirFd, tmp.c_str(), dirFd, kLockFile, RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        if (err != EEXIST) {
            return osError("renaming a key's lock into place", err);
        }
    }
    return ERROR_SUCCESS;
}

DWORD KeyLock::acquire(const KeyLayer& layer) {
    for (;;) {
        Fd fd(retry([&] {
            return ::openat(layer.fd.get(), kLockFile,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (!fd) {
            if (errno != ENOENT) {
                return osError("opening a key's lock", errno);
            }
            if (layerDeleted(layer)) {
                return ERROR_KEY_DELETED;
            }
            if (DWORD err = addLock(layer.fd.get()); err != ERROR_SUCCESS) {
                return layerDeleted(layer) ? ERROR_KEY_DELETED : err;
            }
            continue;
        }
        struct stat lock {};
        struct stat folder {};
        if (::fstat(fd.get(), &lock) != 0 || ::fstat(layer.fd.get(), &folder) != 0) {
            return osError("reading a key's lock", errno);
        }
        if (!S_ISREG(lock.st_mode)) {
            Platform::logLine(kRegistryLog, L"a key's lock is not a regular file");
            return ERROR_BADDB;
        }
        const bool open = lockOpenToOthers(lock, folder);
        if (retry([&] { return ::flock(fd.get(), open ? LOCK_EX | LOCK_NB : LOCK_EX); }) != 0) {
            if (open && errno == EWOULDBLOCK) {
                Platform::logLine(kRegistryLog, L"a key's lock is open to users who may not write the key, "
                                                L"and somebody holds it; not waiting for it");
                return ERROR_ACCESS_DENIED;
            }
            return osError("locking a key", errno);
        }
        if (!isCurrentLock(layer.fd.get(), lock)) {
            continue;
        }
        m_fd = std::move(fd);
        if (open) {
            Platform::logLine(kRegistryLog, L"replacing a key's lock that was open to users who may not "
                                            L"write the key");
            return renew(layer.fd.get(), folder);
        }
        return ERROR_SUCCESS;
    }
}

DWORD KeyLock::renew(int dirFd, const struct stat& after, uid_t owner, gid_t group) {
    Fd fresh;
    std::string tmp;
    if (DWORD err = makeLockFile(dirFd, after, owner, group, fresh, tmp); err != ERROR_SUCCESS) {
        return err;
    }
    if (retry([&] { return ::flock(fresh.get(), LOCK_EX | LOCK_NB); }) != 0 ||
        ::renameat(dirFd, tmp.c_str(), dirFd, kLockFile) != 0) {
        const DWORD err = osError("replacing a key's lock", errno);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    m_fd = std::move(fresh);
    return ERROR_SUCCESS;
}

DWORD KeyLock::widen(int dirFd) {
    struct stat lock {};
    struct stat folder {};
    if (::fstat(m_fd.get(), &lock) != 0 || ::fstat(dirFd, &folder) != 0 ||
        ::fchmod(m_fd.get(), lockModeLimit(folder, lock.st_gid)) != 0) {
        return osError("setting a key lock's mode", errno);
    }
    return ERROR_SUCCESS;
}

} // namespace Platform::Registry
