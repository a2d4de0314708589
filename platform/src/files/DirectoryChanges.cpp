#include "files/DirectoryChanges.h"

// Change records from inotify events.
//
// A read takes what the kernel has queued when the reading thread next sits
// in an alertable wait, turns it into records and hands the read what fits;
// the rest waits here for the next read. Records: a creation or a move in
// from elsewhere is "added", a deletion or a move out "removed", a write or
// the closing of a file written "modified", and a move within the folder the
// pair "renamed old name", "renamed new name". The kernel queues the two
// halves of a move one after the other, but a read may come between them: a
// move out that ends what was read is held back, and the partner is waited
// for a short while before the move counts as one out of the folder. Folders
// inside the watched one are not reported. A queue that overflowed completes
// the read with ERROR_NOTIFY_ENUM_DIR and no bytes, as Windows does when
// changes were lost; a folder that is gone completes nothing more, so the
// read stays pending until it is cancelled.
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"

namespace Platform {
namespace {

using SysCalls::retry;

// How long a move out waits for its move in once everything queued was read:
// both halves are queued within one rename call, so any wait at all is rare.
constexpr int kMovePartnerMs = 20;
// Kernel reads of one progress: enough to find a held move's partner, and a
// bound on what one read takes from a folder that keeps changing.
constexpr int kMaxKernelReads = 4;

constexpr size_t kRecordHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);

void putDword(unsigned char* at, DWORD value) noexcept {
    std::memcpy(at, &value, sizeof value);
}

} // namespace

std::shared_ptr<DirectoryWatch> DirectoryWatch::create(int folderFd) noexcept {
    return SysCalls::guarded(std::shared_ptr<DirectoryWatch>(), [&]() -> std::shared_ptr<DirectoryWatch> {
        const uint32_t mask = IN_EXCL_UNLINK | IN_ONLYDIR | IN_DELETE_SELF | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
        Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify) {
            return failWith(PlatformErrnoToWin32(errno), std::shared_ptr<DirectoryWatch>());
        }
        // The folder the handle has open, wherever it has moved since.
        const std::string self = "/proc/self/fd/" + std::to_string(folderFd);
        if (::inotify_add_watch(inotify.get(), self.c_str(), mask) < 0) {
            return failWith(PlatformErrnoToWin32(errno), std::shared_ptr<DirectoryWatch>());
        }
        return std::make_shared<DirectoryWatch>(std::move(inotify));
    });
}

BOOL DirectoryWatch::read(void* buffer, DWORD length, DWORD notifyFilter, LPOVERLAPPED overlapped,
                          LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    return SysCalls::guarded(FALSE, [&]() -> BOOL {
        const std::shared_ptr<DirectoryWatch> self = shared_from_this();
        const std::shared_ptr<Alertable::Queue> queue = Alertable::Queue::current();
        if (!queue) {
            return FALSE;
        }
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_pending) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        if (!queue->addSource(self)) {
            return failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        if (m_filter == 0) {
            m_filter = notifyFilter;
        }
        m_pending = Read{static_cast<unsigned char*>(buffer), length, overlapped, routine, queue};
        overlapped->Internal = ERROR_IO_PENDING;
        overlapped->InternalHigh = 0;
        fillLocked(); // what an earlier read left completes this one at once
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

bool DirectoryWatch::cancel() noexcept {
    const std::shared_ptr<DirectoryWatch> self = shared_from_this();
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_pending) {
        return false;
    }
    completeLocked(ERROR_OPERATION_ABORTED, 0);
    return true;
}

pollfd DirectoryWatch::pollTarget() noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_pending || m_gone) {
        return pollfd{-1, 0, 0};
    }
    return pollfd{m_inotify.get(), POLLIN, 0};
}

void DirectoryWatch::progress() noexcept {
    const std::shared_ptr<DirectoryWatch> self = shared_from_this();
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_pending) {
        return;
    }
    try {
        if (m_backlog.empty() && !m_overflow && !m_gone) {
            drainLocked();
        }
        fillLocked();
    } catch (const std::bad_alloc&) {
        m_backlog.clear(); // changes lost: the reader hears of it as of an overflow
        m_heldFrom.reset();
        m_overflow = true;
    }
}

bool DirectoryWatch::drainLocked() {
    alignas(inotify_event) char events[16384];
    bool any = false;
    for (int reads = 0; reads < kMaxKernelReads; ++reads) {
        const ssize_t n = retry([&] { return ::read(m_inotify.get(), events, sizeof events); });
        if (n > 0) {
            translateLocked(events, static_cast<size_t>(n));
            any = true;
            if (!m_heldFrom) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EAGAIN && m_heldFrom && !m_gone) {
            pollfd partner{m_inotify.get(), POLLIN, 0};
            if (retry([&] { return ::poll(&partner, 1, kMovePartnerMs); }) > 0) {
                continue;
            }
        }
        break;
    }
    if (m_heldFrom) {
        if ((m_filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0) {
            m_backlog.push_back(Record{FILE_ACTION_REMOVED, std::move(m_heldFrom->name)});
        }
        m_heldFrom.reset();
    }
    return any;
}

void DirectoryWatch::translateLocked(const char* events, size_t length) {
    const bool names = (m_filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0;
    const bool writes = (m_filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE)) != 0;
    auto push = [&](DWORD action, std::wstring name) {
        if (action == FILE_ACTION_MODIFIED ? writes : names) {
            m_backlog.push_back(Record{action, std::move(name)});
        }
    };
    for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof event);
        const char* rawName = events + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        const std::wstring name = event.len == 0 ? std::wstring() : fromNativePath(rawName);
        if (m_heldFrom && !((event.mask & IN_MOVED_TO) != 0 && event.cookie == m_heldFrom->cookie)) {
            push(FILE_ACTION_REMOVED, std::move(m_heldFrom->name));
            m_heldFrom.reset();
        }
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            m_overflow = true;
            continue;
        }
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
            m_gone = true;
            continue;
        }
        if ((event.mask & IN_ISDIR) != 0) {
            continue;
        }
        if ((event.mask & IN_MOVED_FROM) != 0) {
            m_heldFrom = HeldMove{event.cookie, name};
        } else if ((event.mask & IN_MOVED_TO) != 0) {
            if (m_heldFrom) {
                push(FILE_ACTION_RENAMED_OLD_NAME, std::move(m_heldFrom->name));
                m_heldFrom.reset();
                push(FILE_ACTION_RENAMED_NEW_NAME, name);
            } else {
                push(FILE_ACTION_ADDED, name);
            }
        } else if ((event.mask & IN_CREATE) != 0) {
            push(FILE_ACTION_ADDED, name);
        } else if ((event.mask & IN_DELETE) != 0) {
            push(FILE_ACTION_REMOVED, name);
        } else if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
            push(FILE_ACTION_MODIFIED, name);
        }
    }
}

void DirectoryWatch::fillLocked() {
    if (!m_pending) {
        return;
    }
    if (m_overflow) {
        m_overflow = false;
        m_backlog.clear();
        completeLocked(ERROR_NOTIFY_ENUM_DIR, 0);
        return;
    }
    if (m_backlog.empty()) {
        return;
    }
    unsigned char* const buffer = m_pending->buffer;
    const size_t length = m_pending->length;
    size_t used = 0;
    size_t previous = 0;
    while (!m_backlog.empty()) {
        const Record& record = m_backlog.front();
        const size_t nameBytes = record.name.size() * sizeof(WCHAR);
        const size_t size = (kRecordHeader + nameBytes + 3) & ~size_t{3};
        if (used + size > length) {
            break;
        }
        if (used != 0) {
            putDword(buffer + previous, static_cast<DWORD>(used - previous));
        }
        putDword(buffer + used, 0);
        putDword(buffer + used + offsetof(FILE_NOTIFY_INFORMATION, Action), record.action);
        putDword(buffer + used + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength),
                 static_cast<DWORD>(nameBytes));
        std::memcpy(buffer + used + kRecordHeader, record.name.data(), nameBytes);
        previous = used;
        used += size;
        m_backlog.pop_front();
    }
    if (used == 0) {
        m_backlog.pop_front(); // a record no read of this size can take: lost, as in an overflow
        completeLocked(ERROR_NOTIFY_ENUM_DIR, 0);
        return;
    }
    completeLocked(ERROR_SUCCESS, static_cast<DWORD>(used));
}

void DirectoryWatch::completeLocked(DWORD error, DWORD bytes) {
    const Read read = *m_pending;
    m_pending.reset();
    read.overlapped->Internal = error;
    read.overlapped->InternalHigh = bytes;
    if (const std::shared_ptr<Alertable::Queue> queue = read.queue.lock()) {
        queue->removeSource(this);
        queue->post([routine = read.routine, overlapped = read.overlapped, error, bytes] {
            routine(error, bytes, overlapped);
        });
    }
}

} // namespace Platform
