#include "win32/LogFiles.h"

// Files in shared, sticky, world-writable folders. Another user may plant any
// name there (a symbolic link to a file of the writer's, a hard link, a FIFO,
// a file of its own), so every entry here looks at what a name really is
// before it writes:
//   - files are opened with O_NOFOLLOW and O_NONBLOCK (a planted FIFO neither
//     blocks nor is written), then checked on the open descriptor: a regular
//     file, one link, owned by the effective uid;
//   - nothing is truncated in place: a file to be emptied is removed by name
//     and created again with O_EXCL, so a planted link is replaced, never
//     followed;
//   - the shared folder levels are opened with O_NOFOLLOW while walking, so a
//     planted link to a folder cannot redirect the writer.
//
// A level below the top shared one that another user made (who is neither
// the caller, nor the top level's owner, nor root) is not the caller's to
// use: the caller's own log folder then goes beside it, at "<level>.u<uid>".
// That name is in a world-writable folder too, so another user could take it
// first as well. Root and the administrator (the root folder's owner) must
// always have a place to log, so they never go beside a level: when any
// shared level on their path is not a real folder of root's or the
// administrator's (the last one their own), their folder is in their private
// tree instead, "<top>.u<uid>" beside the top shared level with the levels
// below the top under it. The folder above the top one is open to privileged
// owners only (it is checked), so nobody else can make or plant a name there,
// and the private tree's levels are 0755 folders of the caller's own. A writer
// that meets a name in its folder it cannot replace (another user's folder
// where its file goes) asks for the private tree outright, and so does a
// writer of a shared folder (files named after their writer's uid, side by
// side) whose name there another user holds.
//
// An opened log folder is a handle-table object holding an O_DIRECTORY
// descriptor taken without following links; the "At" entries work relative
// to it (openat, unlinkat), so replacing a name on the folder's path with a
// link after the check redirects nothing.
//
// Locks. A lock is an flock on a lock file of the writer's own that nobody
// else can open (0600): anyone who may open a file or a folder may flock it,
// so a lock on the log folder itself, or on a file others may read, could be
// held by any user and stall every writer. A name that is anything else
// (planted by another user, or a file others may have opened) is removed
// and made anew, which the writer may do in its own folder. Each call
// opens its own descriptor, so the lock excludes other threads of the same
// process as well as other processes, and the kernel releases it when a
// process dies, as Windows abandons a mutex. flock has no timed form: the
// wait polls with short real pauses while the deadline is measured on the
// process clock, so under the manual clock the time-out ends only when the
// clock is advanced, while a released lock is still taken at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"

namespace {

// The lock file in an opened log folder.
constexpr const char* kFolderLockName = ".writers.lock";

using Platform::SysCalls::guarded;
using Platform::SysCalls::parentOf;
using Platform::SysCalls::retry;

using Platform::failWith;
using Platform::Fd;

class FolderLockObject : public Platform::KernelObject {
public:
    explicit FolderLockObject(Platform::Fd fd) noexcept : m_fd(std::move(fd)) {}

private:
    Platform::Fd m_fd;
};

class LogFolderObject : public Platform::KernelObject {
public:
    explicit LogFolderObject(Platform::Fd fd) noexcept : m_fd(std::move(fd)) {}
    int fd() const noexcept { return m_fd.get(); }

private:
    Platform::Fd m_fd;
};

// The last error for a failed call on `path`; a link where a file of ours
// should be is refused (5).
void setPathError(int err, const std::string& path) {
    if (err == ELOOP) {
        SetLastError(ERROR_ACCESS_DENIED);
        return;
    }
    Platform::SysCalls::setPathError(err, path);
}

bool toNative(LPCWSTR path, std::string& out) {
    if (path == nullptr || *path == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out = Platform::nativePath(path);
    return !out.empty();
}

bool isOwnRegularFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = retry([&] { return ::write(fd, bytes, size); });
        if (written < 0) {
            SetLastError(PlatformErrnoToWin32(errno));
            return false;
        }
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The whole write's outcome as a platform answer.
BOOL writeAllOrFail(int fd, const void* data, size_t size) {
    if (!writeAll(fd, data, size)) {
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Appends to a file opened without following links, once it shows to be a
// regular single-link file of the caller's own.
BOOL appendToOpened(int fd, const void* data, size_t size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return failWith(PlatformErrnoToWin32(errno), FALSE);
    }
    if (!isOwnRegularFile(st)) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    return writeAllOrFail(fd, data, size);
}

// What must precede a line appended to a file of `fileSize` bytes (opened for
// reading too) so that it starts a line of its own: nothing at the start of
// the file, after a lone byte-order mark or after a line feed; otherwise the
// rest of a torn code unit as zero bytes and "\r\n". A killed writer leaves
// its line cut anywhere, even inside a code unit, and a line joined to it
// would be lost with it. False with errno when the tail cannot be read.
bool lineBreakBefore(int fd, off_t fileSize, size_t unit, std::string& prefix) {
    prefix.clear();
    const auto size = static_cast<uint64_t>(fileSize);
    if (size == 0) {
        return true;
    }
    if (const size_t torn = size % unit; torn != 0) {
        prefix.append(unit - torn, '\0');
    } else {
        const std::string_view byteOrderMark = unit == 2 ? std::string_view("\xFF\xFE", 2) : "\xEF\xBB\xBF";
        char tail[3] = {};
        const size_t want = size == byteOrderMark.size() ? byteOrderMark.size() : unit;
        if (!Platform::SysCalls::readExactlyAt(fd, tail, want, size - want)) {
            return false;
        }
        const std::string_view last(tail + want - unit, unit);
        if (last == (unit == 2 ? std::string_view("\n\0", 2) : "\n") ||
            std::string_view(tail, want) == byteOrderMark) {
            return true;
        }
    }
    prefix += unit == 2 ? std::string_view("\r\0\n\0", 4) : "\r\n";
    return true;
}

// As appendToOpened, for a line that must start a line of its own (see
// lineBreakBefore); the break and the line go out in one write.
BOOL appendLineToOpened(int fd, const void* data, size_t size, size_t unit) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return failWith(PlatformErrnoToWin32(errno), FALSE);
    }
    if (!isOwnRegularFile(st)) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    std::string bytes;
    errno = 0;
    if (!lineBreakBefore(fd, st.st_size, unit, bytes)) {
        return failWith(errno == 0 ? ERROR_READ_FAULT : PlatformErrnoToWin32(errno), FALSE);
    }
    if (bytes.empty()) {
        return writeAllOrFail(fd, data, size);
    }
    bytes.append(static_cast<const char*>(data), size);
    return writeAllOrFail(fd, bytes.data(), bytes.size());
}

BOOL answerOwnFileSize(const struct stat& st, PULONGLONG size) {
    if (!isOwnRegularFile(st)) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    if (size != nullptr) {
        *size = static_cast<ULONGLONG>(st.st_size);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::vector<std::string> splitLevels(const std::string& path) {
    std::vector<std::string> levels;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            std::string level = path.substr(start, end - start);
            if (level != ".") {
                levels.push_back(std::move(level));
            }
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return levels;
}

// Opens one level below `parent` for walking; a shared level must be a real
// folder. None with errno set.
Fd openLevel(int parent, const std::string& name, bool shared) {
    const int flags =
        shared ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_CLOEXEC);
    return Fd(retry([&] { return ::openat(parent, name.c_str(), flags); }));
}

// The code for a level that exists but cannot be opened as a folder.
DWORD levelError(int parent, const std::string& name, int err) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return ERROR_ACCESS_DENIED;
        }
        if (!S_ISDIR(st.st_mode)) {
            return ERROR_ALREADY_EXISTS;
        }
    }
    return err == ENOTDIR ? ERROR_PATH_NOT_FOUND : PlatformErrnoToWin32(err);
}

BOOL createSharedFolder(LPCWSTR path, DWORD sharedLevels) {
    std::string native;
    if (!toNative(path, native)) {
        return FALSE;
    }
    const std::vector<std::string> levels = splitLevels(native);
    Fd current(retry([&] { return ::open(native[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (current.get() < 0) {
        return failWith(PlatformErrnoToWin32(errno), FALSE);
    }
    const size_t firstShared = levels.size() > sharedLevels ? levels.size() - sharedLevels : 0;
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& name = levels[i];
        const bool shared = i >= firstShared;
        Fd fd = openLevel(current.get(), name, shared);
        if (!fd && errno == ENOENT) {
            const mode_t mode = shared ? 0700 : 0755;
            if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
                return failWith(PlatformErrnoToWin32(errno), FALSE);
            }
            fd = openLevel(current.get(), name, shared);
            if (fd && shared) {
                // Created here (or by a racing writer): the mode is set on the
                // opened folder, never through a name that could be swapped.
                struct stat st;
                if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
                    (st.st_mode & 07777) != 01777) {
                    ::fchmod(fd.get(), 01777);
                }
            }
        }
        if (!fd) {
            const int err = errno;
            return failWith(levelError(current.get(), name, err), FALSE);
        }
        current = std::move(fd);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD ownFolder(LPCWSTR folder, BOOL create, LPWSTR out, DWORD size) {
    std::string native;
    if (!toNative(folder, native)) {
        return 0;
    }
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) {
        setPathError(errno, native);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        return failWith<DWORD>(ERROR_ACCESS_DENIED, 0);
    }
    const uid_t uid = ::geteuid();
    std::wstring result(folder);
    if (st.st_uid != uid) {
        const std::string sub = "u" + std::to_string(uid);
        if (!result.empty() && result.back() != L'\\' && result.back() != L'/') {
            result += L'\\';
        }
        result += std::wstring(sub.begin(), sub.end());
        if (create) {
            const std::string nativeSub = native + "/" + sub;
            if (::mkdir(nativeSub.c_str(), 0755) != 0 && errno != EEXIST) {
                setPathError(errno, nativeSub);
                return 0;
            }
            struct stat own;
            if (::lstat(nativeSub.c_str(), &own) != 0) {
                setPathError(errno, nativeSub);
                return 0;
            }
            if (!S_ISDIR(own.st_mode) || own.st_uid != uid) {
                return failWith<DWORD>(ERROR_ACCESS_DENIED, 0);
            }
        }
    }
    if (out == nullptr || size <= result.size()) {
        return failWith(ERROR_INSUFFICIENT_BUFFER, static_cast<DWORD>(result.size() + 1));
    }
    result.copy(out, result.size());
    out[result.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(result.size());
}

BOOL queryOwnFile(LPCWSTR path, PULONGLONG size) {
    std::string native;
    if (!toNative(path, native)) {
        return FALSE;
    }
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) {
        setPathError(errno, native);
        return FALSE;
    }
    return answerOwnFileSize(st, size);
}

BOOL appendToOwnFile(LPCWSTR path, LPCVOID data, DWORD size) {
    if (data == nullptr && size != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::string native;
    if (!toNative(path, native)) {
        return FALSE;
    }
    Fd fd(retry([&] {
        return ::open(native.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.get() < 0) {
        if (errno == ENXIO || errno == EISDIR) {
            return failWith(ERROR_ACCESS_DENIED, FALSE); // a FIFO without a reader, a folder
        }
        setPathError(errno, native);
        return FALSE;
    }
    return appendToOpened(fd.get(), data, size);
}

BOOL createOwnFile(LPCWSTR path, BOOL replace, LPCVOID data, DWORD size) {
    if (data == nullptr && size != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::string native;
    if (!toNative(path, native)) {
        return FALSE;
    }
    if (replace && ::unlink(native.c_str()) != 0 && errno != ENOENT) {
        setPathError(errno, native);
        return FALSE;
    }
    Fd fd(retry([&] {
        return ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    }));
    if (fd.get() < 0) {
        if (errno == EEXIST) {
            return failWith(ERROR_FILE_EXISTS, FALSE);
        }
        setPathError(errno, native);
        return FALSE;
    }
    return writeAllOrFail(fd.get(), data, size);
}

// A lock file nobody but its owner can open, and so nobody else can lock.
bool isOwnLockFile(const struct stat& st) {
    return isOwnRegularFile(st) && (st.st_mode & 077) == 0;
}

// Opens the caller's own lock file `name` in the folder `dirFd` (AT_FDCWD
// for a path), replacing anything else of that name.
Fd openLockFile(int dirFd, const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd fd(retry([&] {
            return ::openat(dirFd, name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        }));
        if (fd.get() >= 0) {
            struct stat st;
            if (::fstat(fd.get(), &st) != 0) {
                SetLastError(PlatformErrnoToWin32(errno));
                return {};
            }
            if (isOwnLockFile(st)) {
                return fd;
            }
        } else if (errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM) {
            setPathError(errno, name);
            return {};
        }
        // Not ours, or one that others may have opened: remove the name
        // (possible in our own folder) and make it anew.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            setPathError(errno, name);
            return {};
        }
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
}

// The lock as a handle: the object owns the descriptor from here on, also
// when the table refuses it.
HANDLE lockHandle(Fd fd) {
    if (!fd) {
        return nullptr;
    }
    auto object = std::make_shared<FolderLockObject>(std::move(fd));
    HANDLE handle = Platform::HandleTable::insert(std::move(object));
    if (handle != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return handle;
}

} // namespace

namespace Platform {
// Takes the lock of the caller's own lock file `name` in `dirFd` (AT_FDCWD
// for a path; 0600, made anew when anything else has the name), waiting at
// most `milliseconds` on the process clock for the other writers of the
// caller's user: nobody else can open the file. None with the last error
// (1460 after the time-out). Also the profile writer's lock (Profile.cpp).
Fd lockOwnFileAt(int dirFd, const std::string& name, DWORD milliseconds) noexcept {
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(milliseconds);
    int pause = 1;
    for (;;) {
        Fd fd = openLockFile(dirFd, name);
        if (fd.get() < 0) {
            return {};
        }
        for (;;) {
            if (retry([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
                break;
            }
            if (errno != EWOULDBLOCK) {
                SetLastError(PlatformErrnoToWin32(errno));
                return {};
            }
            if (Platform::Clock::passed(deadline)) {
                SetLastError(ERROR_TIMEOUT);
                return {};
            }
            ::poll(nullptr, 0, pause);
            pause = pause < 8 ? pause * 2 : 8;
        }
        // The name may have been replaced while we waited (a holder found a
        // file that was not its own): then this lock guards nothing.
        struct stat held;
        struct stat named;
        if (::fstat(fd.get(), &held) == 0 && held.st_nlink > 0 &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return fd;
        }
    }
}
} // namespace Platform

namespace {

HANDLE lockFolder(LPCWSTR lockPath, DWORD milliseconds) {
    std::string native;
    if (!toNative(lockPath, native)) {
        return nullptr;
    }
    return lockHandle(Platform::lockOwnFileAt(AT_FDCWD, native, milliseconds));
}

// ---- opened log folders ----

// The folder object of `handle`, or null with 6.
std::shared_ptr<LogFolderObject> folderObject(HANDLE handle) {
    return Platform::HandleTable::lookupAs<LogFolderObject>(handle);
}

// A plain file name for the "At" entries; false with 87 otherwise.
bool toLeafName(LPCWSTR name, std::string& out) {
    if (!toNative(name, out)) {
        return false;
    }
    if (out.find('/') != std::string::npos || out == "." || out == "..") {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// The code for a name missing in an opened folder (the folder itself is there).
void setLeafError(int err) {
    if (err == ENOENT) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (err == ELOOP || err == ENXIO || err == EISDIR) {
        SetLastError(ERROR_ACCESS_DENIED); // a link, a FIFO without a reader, a folder
    } else {
        SetLastError(PlatformErrnoToWin32(err));
    }
}

HANDLE insertFolder(Fd& fd) {
    auto object = std::make_shared<LogFolderObject>(std::move(fd));
    HANDLE handle = Platform::HandleTable::insert(std::move(object));
    if (handle != nullptr) {
        SetLastError(ERROR_SUCCESS);
    }
    return handle;
}

// Which missing levels a walk to a log folder makes.
enum class MakeLevels { None, All, LastOnly };

// What a walk does at a shared level that is not the caller's to use.
enum class Untrusted {
    Refuse,    // fails with 5
    GoBeside,  // takes the caller's own "<level>.u<uid>" beside a foreign level below the top
    GoPrivate, // takes the privileged caller's private tree (see the top)
};

// Where a walk to a log folder ended.
struct FolderWalk {
    Fd folder;                         // the last level, opened as a real folder (when complete)
    std::vector<size_t> renamedLevels; // the levels the caller's ".u<uid>" name stood in for
    bool complete = true;              // false: a walk that answers only stopped at a missing level
};

// How a walk runs besides its policy.
struct WalkMode {
    MakeLevels make = MakeLevels::None;
    Untrusted untrusted = Untrusted::Refuse;
    bool answerOnly = false;   // a missing level ends the walk (complete false), nothing is logged
    bool forcePrivate = false; // the private tree whatever the shared path holds
};

// The name the caller uses beside a shared level another user made.
std::string besideName(const std::string& name) {
    return name + ".u" + std::to_string(::geteuid());
}

// Whether a shared level below the top one is another user's (see the top).
bool foreignLevel(const struct stat& st, uid_t topOwner) {
    return st.st_uid != ::geteuid() && st.st_uid != topOwner && st.st_uid != 0;
}

// Root and the administrator (the root folder's owner) must always have a
// place to log: they keep their files in the private tree when the shared
// path is not theirs.
bool privilegedCaller() {
    const uid_t uid = ::geteuid();
    return uid == 0 || uid == static_cast<uid_t>(PlatformRootOwner());
}

// An owner whose folders a privileged caller may use.
bool privilegedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid() || owner == static_cast<uid_t>(PlatformRootOwner());
}

// Whether only privileged owners can put a name in the folder of `st`.
bool closedToOthers(const struct stat& st) {
    return S_ISDIR(st.st_mode) && privilegedOwner(st.st_uid) && (st.st_mode & 0022) == 0;
}

// Makes a missing level of a walk below `parent` and opens it as the walk
// does: shared levels sticky and world-writable (the mode set on the opened
// folder, never through a name that could be swapped), the others 0755. The
// opened level, or none with errno.
Fd makeLevel(int parent, const std::string& name, bool shared) {
    if (::mkdirat(parent, name.c_str(), shared ? 0700 : 0755) != 0 && errno != EEXIST) {
        return {};
    }
    Fd fd = openLevel(parent, name, shared);
    if (fd && shared) {
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 01777) {
            ::fchmod(fd.get(), 01777);
        }
    }
    return fd;
}

// Ends a walk at the last level opened.
bool finishWalk(Fd& current, FolderWalk& walk) {
    // The last level as a real folder (an O_PATH descriptor cannot be locked).
    walk.folder.reset(
        retry([&] { return ::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!walk.folder) {
        return failWith(PlatformErrnoToWin32(errno), false);
    }
    return true;
}

// Walks the private tree: "<top>.u<uid>" beside the top shared level, in the
// folder above it (`aboveTop`), which only privileged owners may write, then
// the levels below the top by their own names. Every level is a real folder
// of the caller's (0755), so nobody else can have made or planted one.
bool walkPrivate(Fd aboveTop, const std::vector<std::string>& levels, size_t firstShared,
                 const WalkMode& mode, FolderWalk& walk) {
    struct stat st;
    if (!aboveTop || ::fstat(aboveTop.get(), &st) != 0 || !closedToOthers(st)) {
        if (!mode.answerOnly) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "log folder: the folder above " + levels[firstShared] +
                                  " is open to other users; no private log folder beside it");
        }
        return failWith(ERROR_ACCESS_DENIED, false);
    }
    walk.renamedLevels.assign(1, firstShared);
    const uid_t uid = ::geteuid();
    Fd current(std::move(aboveTop));
    for (size_t i = firstShared; i < levels.size(); ++i) {
        const std::string name = i == firstShared ? besideName(levels[i]) : levels[i];
        const bool last = i + 1 == levels.size();
        Fd fd = openLevel(current.get(), name, true);
        if (!fd && errno == ENOENT && mode.make != MakeLevels::None &&
            (::mkdirat(current.get(), name.c_str(), 0755) == 0 || errno == EEXIST)) {
            fd = openLevel(current.get(), name, true);
        }
        if (!fd) {
            const int err = errno;
            if (err == ENOENT && mode.answerOnly) {
                walk.complete = false;
                return true;
            }
            if (err == ENOENT) {
                return failWith(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, false);
            }
            return failWith(levelError(current.get(), name, err), false);
        }
        current = std::move(fd);
        if (::fstat(current.get(), &st) != 0) {
            return failWith(PlatformErrnoToWin32(errno), false);
        }
        if (!closedToOthers(st) || (last && st.st_uid != uid)) {
            return failWith(ERROR_ACCESS_DENIED, false);
        }
    }
    return finishWalk(current, walk);
}

// Walks to the folder `path` as the log-folder entries check it, each level
// opened below the one before without following a link at a shared level.
// False with the last error set.
bool walkLogFolder(LPCWSTR path, DWORD sharedLevels, const WalkMode& mode, FolderWalk& walk) {
    std::string native;
    if (!toNative(path, native)) {
        return false;
    }
    const std::vector<std::string> levels = splitLevels(native);
    if (levels.empty()) {
        return failWith(ERROR_INVALID_PARAMETER, false);
    }
    const size_t firstShared = levels.size() > sharedLevels ? levels.size() - sharedLevels : 0;
    for (size_t i = firstShared; i < levels.size(); ++i) {
        if (levels[i] == "..") {
            // A shared level never leads out of the shared folder.
            return failWith(ERROR_INVALID_PARAMETER, false);
        }
    }
    if (mode.forcePrivate && sharedLevels == 0) {
        return failWith(ERROR_INVALID_PARAMETER, false);
    }
    Fd current(retry([&] { return ::open(native[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (current.get() < 0) {
        return failWith(PlatformErrnoToWin32(errno), false);
    }
    const uid_t uid = ::geteuid();
    const bool goPrivate = mode.untrusted == Untrusted::GoPrivate;
    uid_t sharedOwner = 0;
    Fd aboveTop;
    // Leaves the shared path for the private tree, saying why.
    auto toPrivate = [&](const std::string& level) {
        if (!mode.answerOnly) {
            Platform::logLine(Platform::kPlatformLogPrefix,
                              "log folder: " + level + " is not the caller's to use; using " +
                                  besideName(levels[firstShared]) + " beside " + levels[firstShared]);
        }
        return walkPrivate(std::move(aboveTop), levels, firstShared, mode, walk);
    };
    for (size_t i = 0; i < levels.size(); ++i) {
        std::string name = levels[i];
        const bool shared = i >= firstShared;
        const bool last = i + 1 == levels.size();
        if (i == firstShared && mode.forcePrivate) {
            return walkPrivate(std::move(current), levels, firstShared, mode, walk);
        }
        Fd fd = openLevel(current.get(), name, shared);
        struct stat found;
        if (fd && mode.untrusted == Untrusted::GoBeside && shared && i > firstShared &&
            ::fstat(fd.get(), &found) == 0 && foreignLevel(found, sharedOwner)) {
            fd.reset();
            if (!mode.answerOnly) {
                Platform::logLine(Platform::kPlatformLogPrefix, "log folder: " + name +
                                                                    " is another user's; using " +
                                                                    besideName(name) + " beside it");
            }
            name = besideName(name);
            walk.renamedLevels.push_back(i);
            fd = openLevel(current.get(), name, shared);
        }
        if (!fd && errno == ENOENT &&
            (mode.make == MakeLevels::All || (mode.make == MakeLevels::LastOnly && last))) {
            fd = makeLevel(current.get(), name, shared);
        }
        if (!fd) {
            const int err = errno;
            if (err == ENOENT && mode.answerOnly) {
                walk.complete = false;
                return true;
            }
            if (err == ENOENT) {
                return failWith(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, false);
            }
            if (goPrivate && shared && i > firstShared) {
                return toPrivate(name); // a link, a file, a FIFO planted at the level
            }
            return failWith(levelError(current.get(), name, err), false);
        }
        if (i == firstShared) {
            aboveTop = std::move(current);
        }
        current = std::move(fd);
        if (!shared) {
            continue;
        }
        struct stat st;
        if (::fstat(current.get(), &st) != 0) {
            return failWith(PlatformErrnoToWin32(errno), false);
        }
        if (i == firstShared) {
            sharedOwner = st.st_uid; // the owner of the top shared level sets whom the others may have
        }
        if (goPrivate) {
            if (!privilegedOwner(st.st_uid) || (last && st.st_uid != uid)) {
                return toPrivate(name);
            }
        } else if (i > firstShared && st.st_uid != uid && st.st_uid != sharedOwner && st.st_uid != 0) {
            return failWith(ERROR_ACCESS_DENIED, false);
        }
    }
    return finishWalk(current, walk);
}

HANDLE openOwnLogFolder(LPCWSTR path, DWORD sharedLevels, DWORD flags, PBOOL ownSubFolder) {
    if (ownSubFolder != nullptr) {
        *ownSubFolder = FALSE;
    }
    if ((flags & ~(PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE)) != 0) {
        return failWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    const bool privileged = privilegedCaller();
    const bool forcePrivate = (flags & PLATFORM_LOG_FOLDER_PRIVATE) != 0;
    if (forcePrivate && !privileged) {
        return failWith<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    }
    WalkMode mode;
    mode.make = (flags & PLATFORM_LOG_FOLDER_CREATE) != 0 ? MakeLevels::All : MakeLevels::None;
    mode.untrusted = privileged ? Untrusted::GoPrivate : Untrusted::GoBeside;
    mode.forcePrivate = forcePrivate;
    FolderWalk walk;
    if (!walkLogFolder(path, sharedLevels, mode, walk)) {
        return nullptr;
    }
    Fd& folder = walk.folder;
    const uid_t uid = ::geteuid();
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) {
        return failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
    }
    if (st.st_uid == uid) {
        return insertFolder(folder);
    }
    const std::string sub = "u" + std::to_string(uid);
    Fd own = openLevel(folder.get(), sub, true);
    if (!own && errno == ENOENT && mode.make != MakeLevels::None) {
        if (::mkdirat(folder.get(), sub.c_str(), 0755) != 0 && errno != EEXIST) {
            return failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
        }
        own = openLevel(folder.get(), sub, true);
    }
    if (!own) {
        const int err = errno;
        if (err == ENOENT) {
            return failWith<HANDLE>(ERROR_FILE_NOT_FOUND, nullptr);
        }
        return failWith<HANDLE>(levelError(folder.get(), sub, err), nullptr);
    }
    if (::fstat(own.get(), &st) != 0) {
        return failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
    }
    if (st.st_uid != uid) {
        return failWith<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    }
    if (ownSubFolder != nullptr) {
        *ownSubFolder = TRUE;
    }
    return insertFolder(own);
}

// `path` with ".u<uid>" added to each of `renamed` (indices of the native
// levels of `path`, which are matched to its wide levels from the end: the
// root folder's mapping may change the number of levels above them).
std::wstring withRenamedLevels(LPCWSTR path, const std::vector<size_t>& renamed) {
    std::wstring answer(path);
    if (renamed.empty()) {
        return answer;
    }
    // Where each level of the wide path ends ("." levels count for nothing).
    std::vector<size_t> ends;
    for (size_t i = 0; i < answer.size();) {
        if (answer[i] == L'\\' || answer[i] == L'/') {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < answer.size() && answer[i] != L'\\' && answer[i] != L'/') {
            ++i;
        }
        if (i - start != 1 || answer[start] != L'.') {
            ends.push_back(i);
        }
    }
    const size_t nativeLevels = splitLevels(Platform::nativePath(path)).size();
    const std::string suffix = ".u" + std::to_string(::geteuid());
    const std::wstring wideSuffix(suffix.begin(), suffix.end());
    // From the last level to the first, so earlier ends stay where they are.
    for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
        if (*it >= nativeLevels || nativeLevels - *it > ends.size()) {
            continue;
        }
        answer.insert(ends[ends.size() - (nativeLevels - *it)], wideSuffix);
    }
    return answer;
}

DWORD ownLogFolderPath(LPCWSTR path, DWORD sharedLevels, DWORD flags, LPWSTR out, DWORD size) {
    if (path == nullptr || *path == L'\0' || (flags & ~PLATFORM_LOG_FOLDER_PRIVATE) != 0) {
        return failWith<DWORD>(ERROR_INVALID_PARAMETER, 0);
    }
    const bool privileged = privilegedCaller();
    WalkMode mode;
    mode.untrusted = privileged ? Untrusted::GoPrivate : Untrusted::GoBeside;
    mode.answerOnly = true;
    mode.forcePrivate = (flags & PLATFORM_LOG_FOLDER_PRIVATE) != 0;
    if (mode.forcePrivate && !privileged) {
        return failWith<DWORD>(ERROR_ACCESS_DENIED, 0);
    }
    FolderWalk walk;
    if (!walkLogFolder(path, sharedLevels, mode, walk)) {
        return 0;
    }
    std::wstring answer = withRenamedLevels(path, walk.renamedLevels);
    if (walk.complete) {
        struct stat st;
        if (::fstat(walk.folder.get(), &st) != 0) {
            return failWith<DWORD>(PlatformErrnoToWin32(errno), 0);
        }
        if (st.st_uid != ::geteuid()) {
            // Another user's folder: the caller's own below it (not made yet, perhaps).
            const std::string sub = "u" + std::to_string(::geteuid());
            if (!answer.empty() && answer.back() != L'\\' && answer.back() != L'/') {
                answer += L'\\';
            }
            answer += std::wstring(sub.begin(), sub.end());
        }
    }
    if (out == nullptr || size <= answer.size()) {
        return failWith(ERROR_INSUFFICIENT_BUFFER, static_cast<DWORD>(answer.size() + 1));
    }
    answer.copy(out, answer.size());
    out[answer.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(answer.size());
}

HANDLE openSharedLogFolder(LPCWSTR path, DWORD sharedLevels, DWORD flags, PBOOL callerOwns, PDWORD callerId) {
    if (callerOwns != nullptr) {
        *callerOwns = FALSE;
    }
    if (callerId != nullptr) {
        *callerId = static_cast<DWORD>(::geteuid());
    }
    if ((flags & ~(PLATFORM_LOG_FOLDER_CREATE | PLATFORM_LOG_FOLDER_PRIVATE)) != 0) {
        return failWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    WalkMode mode;
    mode.make = (flags & PLATFORM_LOG_FOLDER_CREATE) != 0 ? MakeLevels::LastOnly : MakeLevels::None;
    mode.forcePrivate = (flags & PLATFORM_LOG_FOLDER_PRIVATE) != 0;
    if (mode.forcePrivate && !privilegedCaller()) {
        return failWith<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    }
    FolderWalk walk;
    if (!walkLogFolder(path, sharedLevels, mode, walk)) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(walk.folder.get(), &st) != 0) {
        return failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
    }
    if (callerOwns != nullptr) {
        *callerOwns = st.st_uid == ::geteuid() ? TRUE : FALSE;
    }
    return insertFolder(walk.folder);
}

BOOL queryOwnFileAt(HANDLE folder, LPCWSTR name, PULONGLONG size) {
    const auto object = folderObject(folder);
    if (!object) {
        return FALSE;
    }
    std::string leaf;
    if (!toLeafName(name, leaf)) {
        return FALSE;
    }
    struct stat st;
    if (::fstatat(object->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        setLeafError(errno);
        return FALSE;
    }
    return answerOwnFileSize(st, size);
}

// The leaf `name` of an opened folder, opened to append with `access`
// (O_WRONLY or O_RDWR), never through a link; an invalid descriptor with the
// last error set when it cannot be.
Fd openForAppend(HANDLE folder, LPCWSTR name, int access) {
    const auto object = folderObject(folder);
    std::string leaf;
    if (!object || !toLeafName(name, leaf)) {
        return Fd();
    }
    Fd fd(retry([&] {
        return ::openat(object->fd(), leaf.c_str(),
                        access | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.get() < 0) {
        setLeafError(errno);
    }
    return fd;
}

BOOL appendToOwnFileAt(HANDLE folder, LPCWSTR name, LPCVOID data, DWORD size) {
    if (data == nullptr && size != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    const Fd fd = openForAppend(folder, name, O_WRONLY);
    return fd.get() >= 0 ? appendToOpened(fd.get(), data, size) : FALSE;
}

BOOL appendLineToOwnFileAt(HANDLE folder, LPCWSTR name, LPCVOID line, DWORD size, DWORD unitSize) {
    if ((line == nullptr && size != 0) || (unitSize != 1 && unitSize != 2)) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Opened for reading too: the file's last bytes tell whether a line ends there.
    const Fd fd = openForAppend(folder, name, O_RDWR);
    return fd.get() >= 0 ? appendLineToOpened(fd.get(), line, size, unitSize) : FALSE;
}

BOOL createOwnFileAt(HANDLE folder, LPCWSTR name, BOOL replace, LPCVOID data, DWORD size) {
    if (data == nullptr && size != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    const auto object = folderObject(folder);
    if (!object) {
        return FALSE;
    }
    std::string leaf;
    if (!toLeafName(name, leaf)) {
        return FALSE;
    }
    if (replace && ::unlinkat(object->fd(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno == EISDIR) {
            return failWith(ERROR_ACCESS_DENIED, FALSE);
        }
        setLeafError(errno);
        return FALSE;
    }
    Fd fd(retry([&] {
        return ::openat(object->fd(), leaf.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    }));
    if (fd.get() < 0) {
        if (errno == EEXIST) {
            return failWith(ERROR_FILE_EXISTS, FALSE);
        }
        setLeafError(errno);
        return FALSE;
    }
    return writeAllOrFail(fd.get(), data, size);
}

HANDLE lockOwnLogFolder(HANDLE folder, DWORD milliseconds) {
    const auto object = folderObject(folder);
    if (!object) {
        return nullptr;
    }
    return lockHandle(Platform::lockOwnFileAt(object->fd(), kFolderLockName, milliseconds));
}

BOOL readTrustedFile(HANDLE folder, LPCWSTR name, DWORD trust, LPVOID buffer, DWORD size, LPDWORD read) {
    if (read == nullptr || (buffer == nullptr && size != 0) ||
        (trust & ~(PLATFORM_TRUST_CALLER | PLATFORM_TRUST_FOLDER_OWNER | PLATFORM_TRUST_ROOT)) != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    *read = 0;
    std::shared_ptr<LogFolderObject> object;
    Fd parent;
    std::string leaf;
    int dirFd = -1;
    if (folder != nullptr) {
        object = folderObject(folder);
        if (!object || !toLeafName(name, leaf)) {
            return FALSE;
        }
        dirFd = object->fd();
    } else {
        std::string native;
        if (!toNative(name, native)) {
            return FALSE;
        }
        const size_t slash = native.find_last_of('/');
        leaf = slash == std::string::npos ? native : native.substr(slash + 1);
        const std::string parentPath = parentOf(native);
        parent.reset(retry([&] { return ::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (parent.get() < 0) {
            return failWith(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                                : PlatformErrnoToWin32(errno),
                            FALSE);
        }
        if (leaf.empty() || leaf == "." || leaf == "..") {
            return failWith(ERROR_ACCESS_DENIED, FALSE);
        }
        dirFd = parent.get();
    }
    Fd fd(retry([&] {
        return ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.get() < 0) {
        setLeafError(errno);
        return FALSE;
    }
    struct stat st;
    struct stat dir;
    if (::fstat(fd.get(), &st) != 0 || ::fstat(dirFd, &dir) != 0) {
        return failWith(PlatformErrnoToWin32(errno), FALSE);
    }
    const bool ownerTrusted = ((trust & PLATFORM_TRUST_CALLER) != 0 && st.st_uid == ::geteuid()) ||
                              ((trust & PLATFORM_TRUST_FOLDER_OWNER) != 0 && st.st_uid == dir.st_uid) ||
                              ((trust & PLATFORM_TRUST_ROOT) != 0 && st.st_uid == 0);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !ownerTrusted) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    if (static_cast<unsigned long long>(st.st_size) > size) {
        *read = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(st.st_size);
        return failWith(ERROR_MORE_DATA, FALSE);
    }
    DWORD done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < size) {
        const ssize_t got = retry([&] { return ::read(fd.get(), bytes + done, size - done); });
        if (got < 0) {
            return failWith(PlatformErrnoToWin32(errno), FALSE);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<DWORD>(got);
    }
    if (done == size && size > 0) {
        // The file grew since fstat: ask for a larger buffer.
        char probe;
        if (retry([&] { return ::read(fd.get(), &probe, 1); }) == 1) {
            ::fstat(fd.get(), &st);
            *read = static_cast<DWORD>(st.st_size > size ? st.st_size : size + 1);
            return failWith(ERROR_MORE_DATA, FALSE);
        }
    }
    *read = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

namespace Platform {
// A new descriptor of the opened log folder behind `folder`, for the profile
// writer; none with the last error (6 for a handle of another kind).
Fd duplicateLogFolderFd(HANDLE folder) noexcept {
    const auto object = Platform::HandleTable::lookupAs<LogFolderObject>(folder);
    if (!object) {
        return {};
    }
    Fd fd(::fcntl(object->fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
        SetLastError(PlatformErrnoToWin32(errno));
    }
    return fd;
}
} // namespace Platform

HANDLE PlatformOpenOwnLogFolder(LPCWSTR folder, DWORD sharedLevels, DWORD flags,
                                PBOOL ownSubFolder) noexcept {
    return guarded<HANDLE>(nullptr,
                           [&] { return openOwnLogFolder(folder, sharedLevels, flags, ownSubFolder); });
}

DWORD PlatformOwnLogFolderPath(LPCWSTR folder, DWORD sharedLevels, DWORD flags, LPWSTR out,
                               DWORD size) noexcept {
    return guarded(DWORD{0}, [&] { return ownLogFolderPath(folder, sharedLevels, flags, out, size); });
}

HANDLE PlatformOpenSharedLogFolder(LPCWSTR folder, DWORD sharedLevels, DWORD flags, PBOOL callerOwns,
                                   PDWORD callerId) noexcept {
    return guarded<HANDLE>(
        nullptr, [&] { return openSharedLogFolder(folder, sharedLevels, flags, callerOwns, callerId); });
}

BOOL PlatformQueryOwnFileAt(HANDLE folder, LPCWSTR name, PULONGLONG size) noexcept {
    return guarded(FALSE, [&] { return queryOwnFileAt(folder, name, size); });
}

BOOL PlatformAppendToOwnFileAt(HANDLE folder, LPCWSTR name, LPCVOID data, DWORD size) noexcept {
    return guarded(FALSE, [&] { return appendToOwnFileAt(folder, name, data, size); });
}

BOOL PlatformAppendLineToOwnFileAt(HANDLE folder, LPCWSTR name, LPCVOID line, DWORD size,
                                   DWORD unitSize) noexcept {
    return guarded(FALSE, [&] { return appendLineToOwnFileAt(folder, name, line, size, unitSize); });
}

BOOL PlatformCreateOwnFileAt(HANDLE folder, LPCWSTR name, BOOL replace, LPCVOID data, DWORD size) noexcept {
    return guarded(FALSE, [&] { return createOwnFileAt(folder, name, replace, data, size); });
}

HANDLE PlatformLockOwnLogFolder(HANDLE folder, DWORD milliseconds) noexcept {
    return guarded<HANDLE>(nullptr, [&] { return lockOwnLogFolder(folder, milliseconds); });
}

BOOL PlatformReadTrustedFile(HANDLE folder, LPCWSTR name, DWORD trust, LPVOID buffer, DWORD size,
                             LPDWORD read) noexcept {
    return guarded(FALSE, [&] { return readTrustedFile(folder, name, trust, buffer, size, read); });
}

BOOL PlatformCreateSharedFolder(LPCWSTR path, DWORD sharedLevels) noexcept {
    return guarded(FALSE, [&] { return createSharedFolder(path, sharedLevels); });
}

DWORD PlatformOwnFolder(LPCWSTR folder, BOOL create, LPWSTR out, DWORD size) noexcept {
    return guarded<DWORD>(0, [&] { return ownFolder(folder, create, out, size); });
}

BOOL PlatformQueryOwnFile(LPCWSTR path, PULONGLONG size) noexcept {
    return guarded(FALSE, [&] { return queryOwnFile(path, size); });
}

BOOL PlatformAppendToOwnFile(LPCWSTR path, LPCVOID data, DWORD size) noexcept {
    return guarded(FALSE, [&] { return appendToOwnFile(path, data, size); });
}

BOOL PlatformCreateOwnFile(LPCWSTR path, BOOL replace, LPCVOID data, DWORD size) noexcept {
    return guarded(FALSE, [&] { return createOwnFile(path, replace, data, size); });
}

HANDLE PlatformLockFolder(LPCWSTR lockPath, DWORD milliseconds) noexcept {
    return guarded<HANDLE>(nullptr, [&] { return lockFolder(lockPath, milliseconds); });
}
