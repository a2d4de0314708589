/*
 * Implements the Win32 file and folder calls over POSIX descriptors: each call runs inside
 * guarded, turns the caller's path into a native one with toNative, makes the syscall and sets a
 * Win32 error mapped from errno before returning. Opened files and folders live in the handle
 * table as FileObject, searches as FindObject holding every matching entry. ReadFile, WriteFile
 * and the size, type, lock and flush calls look the handle up on each call and pass pipe handles
 * to the pipe layer. A folder opened with FILE_FLAG_OVERLAPPED gets a DirectoryWatch at open,
 * which ReadDirectoryChangesW and CancelIoEx reach through its object, and closing the handle
 * cancels its pending read.
 */
#include "win32/Files.h"

// Files and folders over plain descriptors. Every syscall is wrapped once
// here: EINTR is retried, descriptors are O_CLOEXEC, and errno goes through
// the platform table with two Win32 refinements: a missing entry whose
// folder is missing too is 3 (path not found) rather than 2, and a path
// running through a file is 3.
//
// Symbolic links: Windows reports a link with its own attributes (reparse
// point, plus directory for a link to a folder) and deletes the link, never
// what it leads to. The same holds here, so that a recursive deletion that
// walks with FindFirstFileW never ends up in a folder outside its tree.
//
// A search takes a snapshot of the folder when it starts, so deleting the
// entries one by one while walking them is safe.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "files/DirectoryChanges.h"
#include "files/PendingOperations.h"
#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "pipes/PipeInternal.h"
#include "processes/SecurityInternal.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Pipes.h"
#include "win32/Strings.h"

namespace {

using Platform::SysCalls::guarded;
using Platform::SysCalls::parentOf;
using Platform::SysCalls::retry;
using Platform::SysCalls::setPathError;

using Platform::failWith;

// The object behind a file or folder handle: it owns the descriptor, closed when the last
// reference goes, and the folder's change watch once one is started.
class FileObject : public Platform::KernelObject {
public:
    FileObject(Platform::Fd fd, bool directory) noexcept : m_fd(std::move(fd)), m_directory(directory) {}
    int fd() const noexcept { return m_fd.get(); }
    bool isDirectory() const noexcept { return m_directory; }

    // Starts the change watch of a folder opened for overlapped use; false
    // with the last error set.
    bool startWatch() noexcept {
        // The mutex makes the new watch visible to existingWatch on other threads; a failed create
        // leaves m_watch null.
        const std::lock_guard<std::mutex> guard(m_watchMutex);
        m_watch = Platform::DirectoryWatch::create(m_fd.get());
        return m_watch != nullptr;
    }
    // Returns a copy of the pointer, so the caller keeps the watch alive after the lock is
    // released, even if the handle is closed meanwhile.
    std::shared_ptr<Platform::DirectoryWatch> existingWatch() noexcept {
        const std::lock_guard<std::mutex> guard(m_watchMutex);
        return m_watch;
    }

    // Closing the handle ends its pending read, as Windows does.
    void closing() noexcept override {
        // A folder not opened for overlapped use has no watch and nothing to end.
        if (std::shared_ptr<Platform::DirectoryWatch> watch = existingWatch()) {
            watch->cancel();
        }
    }

private:
    Platform::Fd m_fd;
    bool m_directory;
    std::mutex m_watchMutex;
    std::shared_ptr<Platform::DirectoryWatch> m_watch;
};

// The mode of a file this process creates: a descriptor without a list asks
// for the creator's default access, which Windows gives a service as the
// system and the administrators: the owner alone; a list gives its own
// (win32/Security.h). Neither widens what the flags ask for.
// False with 1338 for a descriptor that is not whole.
bool creationMode(const SECURITY_ATTRIBUTES* attributes, mode_t& mode) noexcept {
    // Without a descriptor the mode from the flags stands, 0666 or 0444 for a read-only file,
    // narrowed only by the umask at open.
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
        return true;
    }
    mode_t listed = 0;
    // The list's mode is intersected with the one asked for: a list granting 0640 on a file
    // created read-only gives 0444 & 0640 = 0440.
    if (Platform::Security::modeFromDescriptor(attributes->lpSecurityDescriptor, ::geteuid(), listed)) {
        mode &= listed;
        return true;
    }
    const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    // A whole descriptor without a list falls back to the owner alone: 0666 becomes 0600 and 0444
    // becomes 0400.
    if (descriptor->Revision == SECURITY_DESCRIPTOR_REVISION &&
        (descriptor->Control & SE_DACL_PRESENT) == 0) {
        mode &= 0600;
        return true;
    }
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
}

// A search's snapshot: every matching entry is kept from FindFirstFileW on, and the handle only
// hands them out in order.
class FindObject : public Platform::KernelObject {
public:
    explicit FindObject(std::vector<WIN32_FIND_DATAW> entries) : m_entries(std::move(entries)) {}
    // The next entry after the first (which FindFirstFileW hands out itself).
    bool next(WIN32_FIND_DATAW& out) noexcept {
        // fetch_add gives each caller its own index even when two threads call FindNextFileW at
        // once; the counter may grow past the end, which only repeats the false.
        const size_t index = m_next.fetch_add(1);
        if (index >= m_entries.size()) {
            return false;
        }
        out = m_entries[index];
        return true;
    }

private:
    std::vector<WIN32_FIND_DATAW> m_entries;
    // Starts at 1 because entry 0 went out with FindFirstFileW.
    std::atomic<size_t> m_next{1};
};

// The native form of a caller's path; false with the last error set.
bool toNative(LPCWSTR path, std::string& out) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // An empty path names nothing, which is reported as path not found rather than file not found.
    if (*path == L'\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out = Platform::nativePath(path);
    return !out.empty(); // an empty result left the conversion's error
}

FILETIME toFileTime(const struct timespec& t) {
    constexpr int64_t kEpochDifference = 11644473600LL; // 1601-01-01 to 1970-01-01, seconds
    // Win32 counts 100 ns ticks from 1601: the Unix epoch itself, tv_sec 0 and tv_nsec 0, gives
    // 11644473600 × 10^7 = 116444736000000000 ticks. Times before 1601 would be negative and are
    // clamped to 0.
    const int64_t ticks = (static_cast<int64_t>(t.tv_sec) + kEpochDifference) * 10000000LL + t.tv_nsec / 100;
    const auto value = static_cast<uint64_t>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Attributes of an entry seen without following a final symbolic link.
DWORD attributesOf(const std::string& path, const struct stat& st) {
    // A link reports a reparse point; whether it is also a directory depends on what stat finds by
    // following it, and a dangling link counts as a file.
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Read-only follows the owner's write bit alone: 0644 is writable, 0444 and 0555 are
    // read-only.
    if ((st.st_mode & S_IWUSR) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
}

bool wideEqualNoCase(wchar_t a, wchar_t b) {
    return std::towupper(static_cast<wint_t>(a)) == std::towupper(static_cast<wint_t>(b));
}

// "*" any run, "?" exactly one character, without case.
bool matchPlain(std::wstring_view pattern, std::wstring_view name) {
    // A backtracking match: starP and starN remember the last star and where the name stood then,
    // so a mismatch lets that star swallow one more character and the match resume after it.
    size_t p = 0, n = 0, starP = std::wstring_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == L'?' || wideEqualNoCase(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::wstring_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == L'*') {
        ++p;
    }
    return p == pattern.size();
}

// The Windows reading of a pattern: a trailing ".*" also matches names
// without an extension ("*.*" matches everything, "Makefile" too), and a
// trailing "." asks for names without one.
bool matchWildcard(std::wstring_view pattern, std::wstring_view name) {
    if (matchPlain(pattern, name)) {
        return true;
    }
    // Both fallbacks below apply only to names without any dot.
    const bool noDot = name.find(L'.') == std::wstring_view::npos;
    // "*.*" against "Makefile": the plain match needs a dot and fails, so the pattern without
    // ".*", "*", is tried and matches.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == L".*" && noDot) {
        return matchPlain(pattern.substr(0, pattern.size() - 2), name);
    }
    // "foo." matches "foo" through this branch but never "foo.txt", which has a dot; a pattern
    // that is only "." does not take it.
    if (pattern.size() >= 2 && pattern.back() == L'.' && noDot) {
        return matchPlain(pattern.substr(0, pattern.size() - 1), name);
    }
    return false;
}

void fillFindData(const std::wstring& name, DWORD attributes, const struct stat& st, WIN32_FIND_DATAW& out) {
    // Zeroing leaves a folder's size at 0 and clears every field not set here.
    std::memset(&out, 0, sizeof out);
    out.dwFileAttributes = attributes;
    // The creation time is taken from st_ctim, the last status change, as no birth time is read
    // here.
    out.ftCreationTime = toFileTime(st.st_ctim);
    out.ftLastAccessTime = toFileTime(st.st_atim);
    out.ftLastWriteTime = toFileTime(st.st_mtim);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        const auto size = static_cast<uint64_t>(st.st_size);
        out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        out.nFileSizeLow = static_cast<DWORD>(size);
    }
    // Names longer than the array are cut to MAX_PATH - 1 characters, so the NUL always fits.
    const size_t count = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    std::wmemcpy(out.cFileName, name.data(), count);
    out.cFileName[count] = L'\0';
}

// Win32 sizing of a text copied out: the length when it fits with its NUL,
// else the size needed (with the NUL) and nothing written.
DWORD copyOut(const std::wstring& text, LPWSTR buffer, DWORD bufferLength) {
    // Example with "C:\tmp" (6 characters): a buffer of 6 gets nothing and 7 is returned; a buffer
    // of 7 gets the text and 6 is returned. A null buffer counts as too small whatever its length.
    if (text.size() + 1 > bufferLength || buffer == nullptr) {
        // The error is cleared on the size answer too, so a caller can tell it from a failure.
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(text.size() + 1);
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

std::shared_ptr<FileObject> fileFromHandle(HANDLE file) {
    return Platform::HandleTable::lookupAs<FileObject>(file);
}

// A descriptor fstat cannot describe counts as not regular, so it is treated as a stream.
bool isRegularFile(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Holds SIGPIPE back on this thread while a FIFO or a device is written, so
// a reader that has gone makes the write fail with EPIPE (109, a broken pipe,
// as on Windows) rather than end the process. The signal such a write raised
// is taken back before the thread's mask is restored.
class PipeSignalHeld {
public:
    // Does nothing unless a stream is written, so regular files never touch the signal mask.
    explicit PipeSignalHeld(bool hold) noexcept : m_held(hold) {
        if (!m_held) {
            return;
        }
        // Blocking first and then checking sigpending tells whether a SIGPIPE was already waiting
        // before the write; such a signal is left for its owner.
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
        sigset_t pending;
        m_wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld() {
        if (!m_held) {
            return;
        }
        const int saved = errno;
        // Only a SIGPIPE this write caused is taken, with a zero timeout so it never waits; errno
        // is saved around the cleanup so the code that reads it after the guard still sees the
        // write's error.
        if (m_raised && !m_wasPending) {
            const timespec none{0, 0};
            (void)::sigtimedwait(&m_pipe, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = saved;
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    // Called when a write fails with EPIPE, the only case in which this thread's write may have
    // raised the signal.
    void raised() noexcept { m_raised = true; }

private:
    bool m_held;
    bool m_wasPending = false;
    bool m_raised = false;
    sigset_t m_pipe{};
    sigset_t m_previous{};
};

BOOL transfer(HANDLE file, void* buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped, bool write) {
    // done is zeroed first so every failure below reports zero bytes.
    if (done != nullptr) {
        *done = 0;
    }
    // Without an overlapped structure the byte count needs somewhere to go; a null buffer is
    // allowed only for zero bytes.
    if ((done == nullptr && overlapped == nullptr) || (buffer == nullptr && count != 0)) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto base = Platform::HandleTable::lookup(file);
    // Pipe handles have their own transfer, their overlapped handling included.
    if (Platform::Pipes::isPipe(base.get())) {
        return Platform::Pipes::transfer(base, buffer, count, done, overlapped, write);
    }
    auto object = std::dynamic_pointer_cast<FileObject>(base);
    if (!object) {
        return failWith(ERROR_INVALID_HANDLE, FALSE);
    }
    if (object->isDirectory()) {
        // A folder handle carries no data to read or write.
        return failWith(ERROR_INVALID_FUNCTION, FALSE);
    }
    // With an overlapped structure the transfer is positioned at its 64-bit offset and leaves the
    // file position alone; without one, -1 selects the current position. OffsetHigh 1 and Offset
    // 16 is byte 4294967312.
    const off_t offset =
        overlapped == nullptr
            ? -1
            : static_cast<off_t>(uint64_t{overlapped->u.s.OffsetHigh} << 32 | overlapped->u.s.Offset);
    // A FIFO or a device: its reads hand what has come, its writes may meet
    // a reader that has gone.
    const bool stream = count != 0 && !isRegularFile(object->fd());
    // Held only for a write to a stream; stream is false for a zero count, so then no fstat is
    // made and the mask is left alone.
    PipeSignalHeld pipeSignal(write && stream);
    size_t total = 0;
    // Short transfers repeat until count bytes are moved, advancing the buffer and, when
    // positioned, the offset by what is done.
    while (total < count) {
        auto* at = static_cast<char*>(buffer) + total;
        const size_t left = count - total;
        const ssize_t n = retry([&] {
            if (write) {
                return offset < 0 ? ::write(object->fd(), at, left)
                                  : ::pwrite(object->fd(), at, left, offset + static_cast<off_t>(total));
            }
            return offset < 0 ? ::read(object->fd(), at, left)
                              : ::pread(object->fd(), at, left, offset + static_cast<off_t>(total));
        });
        if (n < 0) {
            const int err = errno;
            if (err == EPIPE) {
                pipeSignal.raised();
            }
            // EBADF means the descriptor lacks the access asked for, such as a write on a
            // read-only or attributes-only handle, and is reported as access denied.
            return failWith(err == EBADF ? ERROR_ACCESS_DENIED : PlatformErrnoToWin32(err), FALSE);
        }
        // A read at the end of file returns what came so far with TRUE.
        if (n == 0) {
            break; // end of file
        }
        total += static_cast<size_t>(n);
        if (!write && stream && total < count) {
            break; // a FIFO or a device hands what it has: more may never come
        }
    }
    if (done != nullptr) {
        *done = static_cast<DWORD>(total);
    }
    // The transfer finished before returning, so the overlapped structure is completed at once:
    // status 0 and the byte count in InternalHigh.
    if (overlapped != nullptr) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = total;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool fileSize(HANDLE file, uint64_t& size) {
    auto object = fileFromHandle(file);
    if (!object) {
        return false;
    }
    struct stat st;
    if (::fstat(object->fd(), &st) != 0) {
        SetLastError(PlatformErrnoToWin32(errno));
        return false;
    }
    // A folder reports size 0 whatever its st_size.
    size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

} // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) noexcept {
    return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (Platform::Pipes::isPipeName(fileName)) {
            return Platform::Pipes::openClient(fileName, creationDisposition);
        }
        std::string path;
        if (!toNative(fileName, path)) {
            return INVALID_HANDLE_VALUE;
        }
        // GENERIC_ALL counts as both; other access bits alone, such as FILE_READ_ATTRIBUTES, open
        // no data at all.
        const bool reads = (desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
        const bool writes =
            (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
        // O_NONBLOCK for the open alone: a FIFO or device under the name
        // never holds the caller (Windows opens a path without waiting for a
        // peer); cleared again below, so transfers block as they always do.
        int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        if (reads && writes) {
            flags |= O_RDWR;
        } else if (writes) {
            flags |= O_WRONLY;
        } else if (reads) {
            flags |= O_RDONLY;
        } else {
            // O_PATH gives a descriptor good for fstat but not for reads or writes, which then
            // fail with EBADF and become access denied in transfer.
            flags |= O_PATH; // attribute queries only
        }
        if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0 && writes) {
            flags |= O_DSYNC;
        }
        // Set for the two dispositions after which ERROR_ALREADY_EXISTS is reported when the file
        // was already there.
        bool mayExist = false;
        switch (creationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            mayExist = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            mayExist = true;
            break;
        case TRUNCATE_EXISTING:
            // Truncating needs write access.
            if (!writes) {
                return failWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
            }
            flags |= O_TRUNC;
            break;
        default:
            return failWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        }
        // O_PATH ignores the other flags, O_CREAT included, so a creating open drops it and opens
        // read-only instead.
        if ((flags & O_CREAT) != 0) {
            flags &= ~O_PATH; // creating needs a real descriptor: read-only will do
        }
        // The starting mode, before creationMode and the umask narrow it.
        mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
        if (!creationMode(securityAttributes, mode)) {
            return INVALID_HANDLE_VALUE;
        }

        struct stat st;
        // stat follows links, so a link to a folder is treated as the folder; the check comes
        // before the open to choose how to open.
        const bool existed = ::stat(path.c_str(), &st) == 0;
        if (existed && S_ISDIR(st.st_mode)) {
            // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and without write access;
            // CREATE_NEW on one reports ERROR_FILE_EXISTS.
            if ((flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || creationDisposition == CREATE_NEW ||
                writes) {
                return failWith(creationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED,
                                INVALID_HANDLE_VALUE);
            }
            // Every flag chosen above is replaced, so the creation flags, write-through and
            // O_NONBLOCK no longer apply to a folder.
            flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        }
        Platform::Fd fd;
        if (mayExist) {
            // Try an exclusive create first so that "existed" is exact.
            fd.reset(retry([&] { return ::open(path.c_str(), (flags | O_EXCL) & ~O_TRUNC, mode); }));
            // On an existing file the open is repeated without O_CREAT, with O_TRUNC back for
            // CREATE_ALWAYS, and errno is set to EEXIST to mark that it existed; a fresh create
            // clears errno. The mark is read at openedExisting, with no call in between.
            if (!fd && errno == EEXIST) {
                fd.reset(retry([&] { return ::open(path.c_str(), flags & ~O_CREAT, mode); }));
                if (fd) {
                    errno = EEXIST;
                }
            } else if (fd) {
                errno = 0;
            }
        } else {
            fd.reset(retry([&] { return ::open(path.c_str(), flags, mode); }));
        }
        if (!fd) {
            const int err = errno;
            // EEXIST can only come from CREATE_NEW here, since the retried open above carries no
            // O_CREAT.
            if (err == EEXIST) {
                return failWith(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
            }
            // EISDIR, a folder met with write access, is reported as access denied.
            if (err == EISDIR) {
                return failWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
            }
            // A FIFO opened for writing with O_NONBLOCK and no reader fails with ENXIO.
            if (err == ENXIO) {
                return failWith(ERROR_PIPE_NOT_CONNECTED, INVALID_HANDLE_VALUE); // a FIFO without a reader
            }
            setPathError(err, path);
            return INVALID_HANDLE_VALUE;
        }
        const bool openedExisting = mayExist && errno == EEXIST;
        // A folder's open carried no O_NONBLOCK, and an O_PATH descriptor does no transfers, so
        // both are skipped.
        if ((flags & (O_PATH | O_DIRECTORY)) == 0) {
            const int status = ::fcntl(fd.get(), F_GETFL);
            if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) {
                return failWith(PlatformErrnoToWin32(errno), INVALID_HANDLE_VALUE);
            }
        }
        // The folder flag comes from the stat before the open, and decides both the watch and the
        // refusals in transfer.
        auto object = std::make_shared<FileObject>(std::move(fd), existed && S_ISDIR(st.st_mode));
        // The watch starts at open, so changes from then on are queued for the first
        // ReadDirectoryChangesW.
        if (object->isDirectory() && (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0 &&
            !object->startWatch()) {
            return INVALID_HANDLE_VALUE; // the watch set the error; the object closes the descriptor
        }
        HANDLE handle = Platform::HandleTable::insert(object);
        if (handle == nullptr) {
            return INVALID_HANDLE_VALUE; // the table set the error; the object closes the descriptor
        }
        // Success over an existing file with OPEN_ALWAYS or CREATE_ALWAYS still sets
        // ERROR_ALREADY_EXISTS.
        SetLastError(openedExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    });
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) noexcept {
    return guarded(FALSE, [&] { return transfer(file, buffer, bytesToRead, bytesRead, overlapped, false); });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) noexcept {
    return guarded(FALSE, [&] {
        return transfer(file, const_cast<void*>(buffer), bytesToWrite, bytesWritten, overlapped, true);
    });
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) noexcept {
    return guarded(INVALID_FILE_SIZE, [&]() -> DWORD {
        uint64_t size = 0;
        if (!fileSize(file, size)) {
            return INVALID_FILE_SIZE;
        }
        if (fileSizeHigh != nullptr) {
            *fileSizeHigh = static_cast<DWORD>(size >> 32);
        }
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(size);
    });
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        if (size == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        uint64_t value = 0;
        if (!fileSize(file, value)) {
            return FALSE;
        }
        size->QuadPart = static_cast<LONGLONG>(value);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

DWORD GetFileType(HANDLE file) noexcept {
    return guarded(static_cast<DWORD>(FILE_TYPE_UNKNOWN), [&]() -> DWORD {
        auto base = Platform::HandleTable::lookup(file);
        if (Platform::Pipes::isPipe(base.get())) {
            SetLastError(ERROR_SUCCESS);
            return FILE_TYPE_PIPE;
        }
        auto object = std::dynamic_pointer_cast<FileObject>(base);
        if (!object) {
            return failWith(ERROR_INVALID_HANDLE, static_cast<DWORD>(FILE_TYPE_UNKNOWN));
        }
        struct stat st;
        if (::fstat(object->fd(), &st) != 0) {
            return failWith(PlatformErrnoToWin32(errno), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
        }
        SetLastError(ERROR_SUCCESS);
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            return FILE_TYPE_DISK;
        }
        if (S_ISCHR(st.st_mode)) {
            return FILE_TYPE_CHAR;
        }
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            return FILE_TYPE_PIPE;
        }
        return FILE_TYPE_UNKNOWN;
    });
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) noexcept {
    return MoveFileExW(existingFileName, newFileName, 0);
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        // A move delayed until reboot is only recorded; nothing moves now.
        if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
            return Platform::PendingOperations::record(existingFileName, newFileName, flags);
        }
        std::string from, to;
        if (!toNative(existingFileName, from) || !toNative(newFileName, to)) {
            return FALSE;
        }
        int result;
        // rename replaces an existing target in one step.
        if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
            result = retry([&] { return ::rename(from.c_str(), to.c_str()); });
        } else {
            result = retry(
                [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); });
            // EINVAL or ENOSYS means the flag or the call is not supported there.
            if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file system without RENAME_NOREPLACE: check, then rename.
                struct stat st;
                if (::lstat(to.c_str(), &st) == 0) {
                    return failWith(ERROR_ALREADY_EXISTS, FALSE);
                }
                result = retry([&] { return ::rename(from.c_str(), to.c_str()); });
            }
        }
        if (result != 0) {
            const int err = errno;
            // EEXIST from RENAME_NOREPLACE and ENOTEMPTY from renaming onto a non-empty folder
            // both mean the target is there.
            if (err == EEXIST || err == ENOTEMPTY) {
                return failWith(ERROR_ALREADY_EXISTS, FALSE);
            }
            // EXDEV, a rename across file systems, becomes ERROR_NOT_SAME_DEVICE; no copy is
            // attempted.
            if (err == EXDEV) {
                return failWith(ERROR_NOT_SAME_DEVICE, FALSE);
            }
            if (err == EISDIR) {
                return failWith(ERROR_ACCESS_DENIED, FALSE);
            }
            struct stat st;
            // While the source still exists the target's path is blamed, so a missing target
            // folder gives path not found; otherwise the source's path decides.
            setPathError(err, ::lstat(from.c_str(), &st) == 0 ? to : from);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL DeleteFileW(LPCWSTR fileName) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        std::string path;
        if (!toNative(fileName, path)) {
            return FALSE;
        }
        if (retry([&] { return ::unlink(path.c_str()); }) != 0) {
            const int err = errno;
            // unlink on a folder fails with EISDIR or EPERM; lstat tells a real folder, reported
            // as access denied, from other EPERM causes, which keep their own mapping, and leaves
            // a link to a folder to be unlinked as a link.
            if (err == EISDIR || err == EPERM) {
                struct stat st;
                if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    return failWith(ERROR_ACCESS_DENIED, FALSE);
                }
            }
            setPathError(err, path);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        std::string path;
        if (!toNative(pathName, path)) {
            return FALSE;
        }
        if (retry([&] { return ::mkdir(path.c_str(), 0755); }) != 0) {
            const int err = errno;
            // EEXIST covers any entry at the path, file or folder.
            if (err == EEXIST) {
                return failWith(ERROR_ALREADY_EXISTS, FALSE);
            }
            setPathError(err, path);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

namespace {

// PlatformIsAdministratorFolder on a native path.
BOOL isAdministratorFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back(); // "dir/" would follow a link to a folder
    }
    struct stat st;
    // lstat so that a link, even to a good folder, fails the folder check below.
    if (::lstat(path.c_str(), &st) != 0) {
        setPathError(errno, path);
        return FALSE;
    }
    // The folder must be a real folder owned by PlatformRootOwner() with no write bit for group or
    // others: 0755 passes, 0775 and 0757 fail with access denied.
    if (!S_ISDIR(st.st_mode) || st.st_uid != PlatformRootOwner() || (st.st_mode & 0022) != 0) {
        return failWith(ERROR_ACCESS_DENIED, FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

BOOL PlatformIsAdministratorFolder(LPCWSTR pathName) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        std::string path;
        if (!toNative(pathName, path)) {
            return FALSE;
        }
        return isAdministratorFolder(std::move(path));
    });
}

BOOL PlatformReadAdministratorFile(LPCWSTR fileName, LPVOID buffer, DWORD bufferSize,
                                   LPDWORD bytesRead) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        std::string path;
        // Every failure here, toNative's included, reports ERROR_INVALID_PARAMETER.
        if (bytesRead == nullptr || (buffer == nullptr && bufferSize != 0) || !toNative(fileName, path)) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        // The parent is checked first, so only files in a folder that only the root owner can
        // change are read.
        if (!isAdministratorFolder(parentOf(path))) {
            return FALSE;
        }
        // No link is followed and nothing blocks the open: whatever sits at
        // the path is judged by what the descriptor shows.
        Platform::Fd fd(
            retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
        if (!fd) {
            // ELOOP from O_NOFOLLOW means the final component is a link, refused as access denied.
            if (errno == ELOOP) {
                return failWith(ERROR_ACCESS_DENIED, FALSE);
            }
            setPathError(errno, path);
            return FALSE;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            setPathError(errno, path);
            return FALSE;
        }
        // The folder's rules are applied to what the descriptor actually opened, so an entry
        // swapped in after the folder check still has to pass them.
        if (!S_ISREG(st.st_mode) || st.st_uid != PlatformRootOwner() || (st.st_mode & 0022) != 0) {
            return failWith(ERROR_ACCESS_DENIED, FALSE);
        }
        // Example: a 100-byte buffer and a 120-byte file fail here with ERROR_FILE_TOO_LARGE
        // before anything is read.
        if (static_cast<uint64_t>(st.st_size) > bufferSize) {
            return failWith(ERROR_FILE_TOO_LARGE, FALSE);
        }
        std::string content;
        if (!Platform::SysCalls::readAll(fd.get(), content)) {
            setPathError(errno, path);
            return FALSE;
        }
        if (content.size() > bufferSize) { // it grew since the size was read
            return failWith(ERROR_FILE_TOO_LARGE, FALSE);
        }
        if (!content.empty()) {
            std::memcpy(buffer, content.data(), content.size());
        }
        *bytesRead = static_cast<DWORD>(content.size());
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL RemoveDirectoryW(LPCWSTR pathName) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        std::string path;
        if (!toNative(pathName, path)) {
            return FALSE;
        }
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back(); // "dir/" must not make a link to a folder look like the folder
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            setPathError(errno, path);
            return FALSE;
        }
        // A link leading to a folder is removed itself, never the folder; a link to a file or to
        // nothing is not a folder and gets ERROR_DIRECTORY.
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
                return failWith(ERROR_DIRECTORY, FALSE);
            }
            if (retry([&] { return ::unlink(path.c_str()); }) != 0) {
                setPathError(errno, path);
                return FALSE;
            }
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        if (!S_ISDIR(st.st_mode)) {
            return failWith(ERROR_DIRECTORY, FALSE);
        }
        if (retry([&] { return ::rmdir(path.c_str()); }) != 0) {
            const int err = errno;
            // rmdir may report a non-empty folder as ENOTEMPTY or EEXIST; both become
            // ERROR_DIR_NOT_EMPTY.
            if (err == ENOTEMPTY || err == EEXIST) {
                return failWith(ERROR_DIR_NOT_EMPTY, FALSE);
            }
            setPathError(err, path);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

DWORD GetFileAttributesW(LPCWSTR fileName) noexcept {
    return guarded(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
        std::string path;
        if (!toNative(fileName, path)) {
            return INVALID_FILE_ATTRIBUTES;
        }
        struct stat st;
        // lstat describes the entry itself, not a link's target.
        if (::lstat(path.c_str(), &st) != 0) {
            setPathError(errno, path);
            return INVALID_FILE_ATTRIBUTES;
        }
        SetLastError(ERROR_SUCCESS);
        return attributesOf(path, st);
    });
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          LPVOID fileInformation) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        // Only the standard level is filled.
        if (infoLevel != GetFileExInfoStandard || fileInformation == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        std::string path;
        if (!toNative(fileName, path)) {
            return FALSE;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            setPathError(errno, path);
            return FALSE;
        }
        WIN32_FIND_DATAW data;
        // The find-data fill is reused with an empty name so attributes, times and size are
        // computed in one place; a folder's size stays 0.
        fillFindData(L"", attributesOf(path, st), st, data);
        auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
        out->dwFileAttributes = data.dwFileAttributes;
        out->ftCreationTime = data.ftCreationTime;
        out->ftLastAccessTime = data.ftLastAccessTime;
        out->ftLastWriteTime = data.ftLastWriteTime;
        out->nFileSizeHigh = data.nFileSizeHigh;
        out->nFileSizeLow = data.nFileSizeLow;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        std::string path;
        if (!toNative(fileName, path)) {
            return FALSE;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            setPathError(errno, path);
            return FALSE;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link has no permission bits of its own; changing its target's
            // would reach outside what the caller named.
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        // Only the owner's write bit changes: with READONLY 0644 becomes 0444, without it 0444
        // becomes 0644; other attribute flags have no effect.
        const mode_t mode = (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? (st.st_mode & ~S_IWUSR)
                                                                            : (st.st_mode | S_IWUSR);
        // chmod runs only when the bits differ, so a call that changes nothing succeeds even where
        // the caller could not chmod.
        if ((mode & 07777) != (st.st_mode & 07777) &&
            retry([&] { return ::fchmodat(AT_FDCWD, path.c_str(), mode & 07777, 0); }) != 0) {
            setPathError(errno, path);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) noexcept {
    return guarded(DWORD{0}, [&]() -> DWORD {
        std::vector<char> native(256);
        // The buffer doubles on ERANGE, 256, 512, 1024 and on, until the path fits; any other
        // getcwd error ends the call with 0.
        while (::getcwd(native.data(), native.size()) == nullptr) {
            if (errno != ERANGE) {
                return failWith(PlatformErrnoToWin32(errno), DWORD{0});
            }
            native.resize(native.size() * 2);
        }
        return copyOut(Platform::fromNativePath(native.data()), buffer, bufferLength);
    });
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) noexcept {
    return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (findFileData == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        }
        std::string path;
        if (!toNative(fileName, path)) {
            return INVALID_HANDLE_VALUE;
        }
        const size_t slash = path.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::wstring pattern =
            Platform::fromNativePath(slash == std::string::npos ? path : path.substr(slash + 1));
        // A path ending in a slash leaves no pattern: file not found.
        if (pattern.empty()) {
            return failWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        }
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            const int err = errno;
            setPathError(err == ENOENT ? ENOTDIR : err, folder); // a missing folder is "path not found"
            return INVALID_HANDLE_VALUE;
        }
        const Platform::Dir closer(dir);
        std::vector<WIN32_FIND_DATAW> entries;
        errno = 0;
        // Every entry is read now, "." and ".." included when the pattern matches them, so later
        // deletions cannot disturb the walk.
        while (dirent* entry = ::readdir(dir)) {
            const std::wstring name = Platform::fromNativePath(entry->d_name);
            if (!matchWildcard(pattern, name)) {
                continue;
            }
            // The full path serves only attributesOf, which must stat a link's target to tell a
            // folder link.
            const std::string full = (folder == "/" ? "" : folder) + "/" + entry->d_name;
            struct stat st;
            // AT_SYMLINK_NOFOLLOW describes a link itself, as lstat does.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // gone since it was listed
            }
            entries.emplace_back();
            fillFindData(name, attributesOf(full, st), st, entries.back());
        }
        // A folder with no match fails with no handle; otherwise the first entry goes to the
        // caller directly and FindObject starts FindNextFileW at the second.
        if (entries.empty()) {
            return failWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        }
        *findFileData = entries.front();
        HANDLE handle = Platform::HandleTable::insert(std::make_shared<FindObject>(std::move(entries)));
        if (handle == nullptr) {
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        if (findFileData == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        auto object = Platform::HandleTable::lookupAs<FindObject>(findFile);
        if (!object) {
            return FALSE;
        }
        if (!object->next(*findFileData)) {
            return failWith(ERROR_NO_MORE_FILES, FALSE);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL FindClose(HANDLE findFile) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        // The type check comes first, so FindClose on a file or pipe handle fails without closing
        // it.
        if (!Platform::HandleTable::lookupAs<FindObject>(findFile) ||
            !Platform::HandleTable::remove(findFile)) {
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

LPWSTR PathFindFileNameW(LPCWSTR path) noexcept {
    if (path == nullptr) {
        return nullptr;
    }
    const wchar_t* name = path;
    // The name starts after the last backslash, slash or colon that is not the final character:
    // "C:\dir\file" gives "file", "C:\dir\" gives "dir\", and a path without one is returned
    // whole.
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        if ((*p == L'\\' || *p == L'/' || *p == L':') && p[1] != L'\0') {
            name = p + 1;
        }
    }
    return const_cast<LPWSTR>(name);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) noexcept {
    return guarded(DWORD{0}, [&]() -> DWORD {
        std::string path;
        if (!toNative(shortPath, path)) {
            return 0;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            setPathError(errno, path);
            return 0;
        }
        // There are no short names here, so the path is handed back unchanged once lstat shows it
        // exists.
        return copyOut(shortPath, longPath, bufferLength);
    });
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) noexcept {
    auto base = Platform::HandleTable::lookup(file);
    if (!base) {
        return FALSE;
    }
    if (Platform::Pipes::isPipe(base.get())) {
        return Platform::Pipes::cancel(base, overlapped);
    }
    auto object = std::dynamic_pointer_cast<FileObject>(base);
    // Only a folder's change read can be pending; cancel returns false when none is.
    std::shared_ptr<Platform::DirectoryWatch> watch = object ? object->existingWatch() : nullptr;
    if (watch && watch->cancel()) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Other file operations complete before their call returns: nothing is pending.
    return failWith(ERROR_NOT_FOUND, FALSE);
}

namespace {

// Only a FileObject qualifies: a pipe or search handle gets ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> lockable(HANDLE file) {
    auto object = std::dynamic_pointer_cast<FileObject>(Platform::HandleTable::lookup(file));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

} // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                LPOVERLAPPED overlapped) noexcept {
    (void)reserved;
    (void)bytesLow;
    (void)bytesHigh;
    (void)overlapped;
    const auto object = lockable(file);
    if (!object) {
        return FALSE;
    }
    // flock locks the open file, shared or exclusive per LOCKFILE_EXCLUSIVE_LOCK, and waits unless
    // LOCKFILE_FAIL_IMMEDIATELY adds LOCK_NB.
    const int operation = ((flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? LOCK_EX : LOCK_SH) |
                          ((flags & LOCKFILE_FAIL_IMMEDIATELY) != 0 ? LOCK_NB : 0);
    if (retry([&] { return ::flock(object->fd(), operation); }) != 0) {
        // With LOCK_NB a conflicting lock fails with EWOULDBLOCK, reported as
        // ERROR_LOCK_VIOLATION.
        return failWith(errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : PlatformErrnoToWin32(errno), FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                  LPOVERLAPPED overlapped) noexcept {
    (void)reserved;
    (void)bytesLow;
    (void)bytesHigh;
    (void)overlapped;
    const auto object = lockable(file);
    if (!object) {
        return FALSE;
    }
    // Drops the flock lock held through this descriptor.
    if (::flock(object->fd(), LOCK_UN) != 0) {
        return failWith(PlatformErrnoToWin32(errno), FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) noexcept {
    auto base = Platform::HandleTable::lookup(file);
    if (!base) {
        return FALSE;
    }
    if (Platform::Pipes::isPipe(base.get())) {
        SetLastError(ERROR_SUCCESS); // a whole message is on its way once WriteFile completes
        return TRUE;
    }
    auto object = std::dynamic_pointer_cast<FileObject>(base);
    if (!object) {
        return failWith(ERROR_INVALID_HANDLE, FALSE);
    }
    // fsync returns once the file's data and metadata have reached the device.
    if (retry([&] { return ::fsync(object->fd()); }) != 0) {
        return failWith(PlatformErrnoToWin32(errno), FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                           DWORD notifyFilter, LPDWORD, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) noexcept {
    return guarded(FALSE, [&]() -> BOOL {
        // Only the form with an overlapped structure and a completion routine, for the folder
        // alone, is served.
        if (watchSubtree != FALSE || overlapped == nullptr || completionRoutine == nullptr) {
            return failWith(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
        }
        if (buffer == nullptr || bufferLength == 0 || notifyFilter == 0) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        auto object = fileFromHandle(directory);
        if (!object) {
            return FALSE;
        }
        if (!object->isDirectory()) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        // The watch exists only when CreateFileW opened the folder with FILE_FLAG_OVERLAPPED.
        std::shared_ptr<Platform::DirectoryWatch> watch = object->existingWatch();
        if (!watch) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE); // not opened for overlapped use
        }
        // The result arrives later through the routine, in an alertable wait on the calling
        // thread.
        return watch->read(buffer, bufferLength, notifyFilter, overlapped, completionRoutine);
    });
}
