#pragma once
// A writer's hold on a key: flock(LOCK_EX) of the key's lock file, which
// opens only for those who may write the key (KeyLock.cpp has the rules).
// Each hold has a descriptor of its own: flock excludes per open file, so two
// threads of this process writing one key exclude each other as two
// processes do. Released when destroyed; used by one thread.
#include <sys/stat.h>
#include <sys/types.h>

#include "kernel/Fd.h"
#include "registry/KeyObject.h"
#include "win32/Registry.h"

namespace Platform::Registry {

class KeyLock {
public:
    // Blocks until this process holds the lock of `layer`'s key. Fails with
    // 1018 when the key was deleted; logged, with 1009 when its lock is not a
    // regular file, 5 when its lock is open to others and held (or may not
    // be opened), another code for other file system failures.
    DWORD acquire(const KeyLayer& layer);

    // Holding the lock, replaces it with a fresh lock file made closed to
    // whoever may not write the folder `dirFd` now or as `after` (the folder
    // as it is about to be), owned by `owner` and `group` when given (-1:
    // none; failing with 5 when not allowed, as the folder's own change
    // would); holds the fresh one.
    DWORD renew(int dirFd, const struct stat& after, uid_t owner = static_cast<uid_t>(-1),
                gid_t group = static_cast<gid_t>(-1));

    // Opens the held lock as wide as the folder `dirFd` now allows.
    DWORD widen(int dirFd);

private:
    Fd m_fd; // closing it releases the lock
};

// Gives the key folder `dirFd` a lock file unless it has one.
DWORD addLock(int dirFd);

} // namespace Platform::Registry
