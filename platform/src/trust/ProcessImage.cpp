// Opening a process by id and reading its image path, its tracer and who
// else could steer it. A process handle holds a pidfd taken at open time: it
// keeps naming that process even when the id is reused later, so every
// answer read through /proc/PID is checked against it (the process must
// still be alive once the answer is read).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "trust/ProcessImage.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Process.h"

namespace {

// The magic number of the kernel's pidfd file system (Linux 6.9), where the
// C library's headers predate it.
constexpr decltype(statfs::f_type) kPidfsMagic = 0x50494446;

} // namespace

bool Platform::processAlive(int pidfd) noexcept {
    pollfd p{pidfd, POLLIN, 0};
    return SysCalls::retry([&] { return ::poll(&p, 1, 0); }) == 0;
}

bool Platform::processHoldsItsId(int pidfd) noexcept {
    if (processAlive(pidfd)) {
        return true;
    }
    // Signal 0 checks only that the process is there: a process that has
    // ended is there until it is reaped. EPERM (a process of another user)
    // says as much.
    const long sent = SysCalls::retry(
        [&] { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, static_cast<void*>(nullptr), 0u); });
    return sent == 0 || errno == EPERM;
}

Platform::ProcessIdentity Platform::compareProcesses(int pidfd, int otherPidfd) noexcept {
    if (pidfd < 0 || otherPidfd < 0) {
        return ProcessIdentity::Unknown;
    }
    struct stat st[2]{};
    for (int i = 0; i < 2; ++i) {
        const int fd = i == 0 ? pidfd : otherPidfd;
        struct statfs fs {};
        if (SysCalls::retry([&] { return ::fstatfs(fd, &fs); }) != 0 || fs.f_type != kPidfsMagic ||
            SysCalls::retry([&] { return ::fstat(fd, &st[i]); }) != 0) {
            return ProcessIdentity::Unknown; // an anonymous inode, the same for every process
        }
    }
    return st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino ? ProcessIdentity::Same
                                                                        : ProcessIdentity::Different;
}

std::optional<DWORD> Platform::statusNumber(const std::string& status, std::string_view name, size_t index,
                                            std::optional<DWORD> missing) {
    const std::string field = "\n" + std::string(name) + ":";
    const size_t found = status.find(field);
    if (found == std::string::npos) {
        return missing;
    }
    std::string_view rest = std::string_view(status).substr(found + field.size());
    rest = rest.substr(0, rest.find('\n'));
    for (size_t i = 0;; ++i) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
        const std::optional<DWORD> number = Platform::takeNumber<DWORD>(rest);
        if (!number || i == index) {
            return number;
        }
    }
}

bool Platform::processImageLink(HANDLE process, std::string& link, std::shared_ptr<ProcessObject>& object) {
    if (process == PLATFORM_CURRENT_PROCESS_HANDLE) {
        link = "/proc/self/exe";
        object.reset();
        return true;
    }
    object = HandleTable::lookupAs<ProcessObject>(process);
    if (!object || object->pidfd() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    link = "/proc/" + std::to_string(object->pid()) + "/exe";
    return true;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) noexcept {
    (void)desiredAccess; // a pidfd grants what the caller's credentials allow
    (void)inheritHandle;
    try {
        if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u);
        if (fd < 0) {
            // Windows answers 87 for an id that names no process.
            SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : PlatformErrnoToWin32(errno));
            return nullptr;
        }
        Platform::Fd pidfd(static_cast<int>(fd));
        ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
        return Platform::HandleTable::insert(
            std::make_shared<Platform::ProcessObject>(processId, std::move(pidfd)));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
    }
    return nullptr;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, PDWORD size) noexcept {
    try {
        if ((flags & ~PROCESS_NAME_NATIVE) != 0 || exeName == nullptr || size == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::shared_ptr<Platform::ProcessObject> object;
        std::string link;
        if (!Platform::processImageLink(process, link, object)) {
            return FALSE;
        }
        std::vector<char> target(4096);
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) == target.size()) {
            SetLastError(n < 0 && errno != ENOENT && errno != ESRCH ? PlatformErrnoToWin32(errno)
                                                                    : ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (object && !Platform::processAlive(object->pidfd())) {
            SetLastError(ERROR_GEN_FAILURE); // what Windows answers for a process that has ended
            return FALSE;
        }
        const std::wstring wide =
            Platform::fromNativePath(std::string(target.data(), static_cast<size_t>(n)));
        if (wide.size() + 1 > *size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::copy(wide.begin(), wide.end(), exeName);
        exeName[wide.size()] = L'\0';
        *size = static_cast<DWORD>(wide.size());
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
    }
    return FALSE;
}

namespace {

// The status file of `process` (the pseudo handle: this process's) and the
// owner of that file, with `folder` its /proc folder ("/proc/PID/"). A
// process handle's id may name another process once that one has ended, so
// the caller checks with processAlive after its last read. False with the
// last error set.
bool readProcessStatus(HANDLE process, std::shared_ptr<Platform::ProcessObject>& object, std::string& folder,
                       std::string& status, uid_t& owner) {
    folder = "/proc/self/";
    if (process != PLATFORM_CURRENT_PROCESS_HANDLE) {
        object = Platform::HandleTable::lookupAs<Platform::ProcessObject>(process);
        if (!object || object->pidfd() < 0) {
            return Platform::failWith(ERROR_INVALID_HANDLE, false);
        }
        folder = "/proc/" + std::to_string(object->pid()) + "/";
    }
    const std::string path = folder + "status";
    Platform::Fd fd(Platform::SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !Platform::SysCalls::readAll(fd.get(), status)) {
        return Platform::failWith(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE,
                                  false);
    }
    owner = st.st_uid;
    return true;
}

// Whether two /proc links name the same namespace; false with the last
// error when either cannot be looked at.
bool sameNamespace(const std::string& link, const std::string& otherLink, bool& same) {
    struct stat a {};
    struct stat b {};
    if (::stat(link.c_str(), &a) != 0 || ::stat(otherLink.c_str(), &b) != 0) {
        return Platform::failWith(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE,
                                  false);
    }
    same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return true;
}

// Calls `each` with the status text of every thread of the process whose
// /proc folder is `folder` (a thread that ends meanwhile is passed over);
// stops at the first that answers true. ptrace attaches to a thread, and a
// seccomp filter is a thread's own, so what the main thread's status shows
// says nothing of the others. False with the last error set when the threads
// cannot be listed.
template <class Each> bool forEachThreadStatus(const std::string& folder, Each&& each) {
    const std::string tasks = folder + "task";
    const Platform::Dir dir(::opendir(tasks.c_str()));
    if (!dir) {
        return Platform::failWith(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE,
                                  false);
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string path = tasks + "/" + entry->d_name + "/status";
        Platform::Fd fd(
            Platform::SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
        std::string status;
        if (!fd) {
            if (errno == ENOENT || errno == ESRCH) {
                continue; // the thread has ended
            }
            return Platform::failWith(
                errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE, false);
        }
        if (!Platform::SysCalls::readAll(fd.get(), status)) {
            if (errno == ESRCH) {
                continue;
            }
            return Platform::failWith(ERROR_GEN_FAILURE, false);
        }
        if (each(status)) {
            break;
        }
    }
    return true;
}

} // namespace

BOOL PlatformGetProcessTracerId(HANDLE process, PDWORD tracerProcessId) noexcept {
    if (tracerProcessId == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<Platform::ProcessObject> object;
        std::string folder;
        std::string status;
        uid_t owner = 0;
        if (!readProcessStatus(process, object, folder, status, owner)) {
            return FALSE;
        }
        if (object && !Platform::processAlive(object->pidfd())) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE); // the id may name another process by now
        }
        std::optional<DWORD> tracer = Platform::statusNumber(status, "TracerPid", 0);
        if (!tracer) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE);
        }
        if (*tracer == 0 && !forEachThreadStatus(folder, [&](const std::string& thread) {
                tracer = Platform::statusNumber(thread, "TracerPid", 0, 0u);
                return !tracer || *tracer != 0;
            })) {
            return FALSE;
        }
        if (!tracer) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE);
        }
        if (object && !Platform::processAlive(object->pidfd())) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE);
        }
        *tracerProcessId = *tracer;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// A process is judged by what the kernel keeps of it, never by what it did
// or says: a seccomp filter can answer the process's own prctl(PR_SET_DUMPABLE)
// with success while nothing changes, and the owner of a user namespace may
// attach to a process in it however closed it made itself. The /proc files of
// a non-dumpable process belong to the root of the user namespace it was
// started in (root itself when that one has no root), so the namespace is
// compared as well. An unprivileged process may install a seccomp filter only
// once NoNewPrivs is set (or in a namespace of its own, which the namespace
// check refuses); the service manager's hardening of a unit runs as root.
BOOL PlatformGetProcessExposure(HANDLE process, PDWORD exposure) noexcept {
    if (exposure == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<Platform::ProcessObject> object;
        std::string folder;
        std::string status;
        uid_t owner = 0;
        if (!readProcessStatus(process, object, folder, status, owner)) {
            return FALSE;
        }
        const std::optional<DWORD> effectiveUid = Platform::statusNumber(status, "Uid", 1);
        const std::optional<DWORD> seccomp = Platform::statusNumber(status, "Seccomp", 0, 0u);
        const std::optional<DWORD> noNewPrivs = Platform::statusNumber(status, "NoNewPrivs", 0, 0u);
        if (!effectiveUid || !seccomp || !noNewPrivs) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE);
        }
        DWORD found = PLATFORM_PROCESS_CLOSED;
        if (*effectiveUid != 0 && *effectiveUid != PlatformRootOwner()) {
            bool sameUsers = false;
            if (owner != 0) {
                found = PLATFORM_PROCESS_DUMPABLE;
            } else if (!sameNamespace(folder + "ns/user", "/proc/self/ns/user", sameUsers)) {
                return FALSE;
            } else if (!sameUsers) {
                found = PLATFORM_PROCESS_OTHER_USER_NAMESPACE;
            } else if (*seccomp == 2 && *noNewPrivs != 0) {
                found = PLATFORM_PROCESS_UNPRIVILEGED_FILTER;
            } else if (!forEachThreadStatus(folder, [&](const std::string& thread) {
                           const std::optional<DWORD> filter =
                               Platform::statusNumber(thread, "Seccomp", 0, 0u);
                           const std::optional<DWORD> noNew =
                               Platform::statusNumber(thread, "NoNewPrivs", 0, 0u);
                           if (filter == 2u && noNew != 0u) {
                               found = PLATFORM_PROCESS_UNPRIVILEGED_FILTER;
                           }
                           return found != PLATFORM_PROCESS_CLOSED;
                       })) {
                return FALSE;
            }
        }
        if (object && !Platform::processAlive(object->pidfd())) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE); // the id may name another process by now
        }
        *exposure = found;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}
