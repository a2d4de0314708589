#pragma once
// The change watch of one folder handle opened for overlapped use
// (ReadDirectoryChangesW), over an inotify descriptor with one watch on the
// folder. It is made when the handle is opened and lives as long as the
// handle, so changes made before the first read and between two reads wait
// in the kernel's queue (or, once read, here) for the next one.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/Alertable.h"
#include "kernel/Fd.h"
#include "win32/Files.h"

namespace Platform {

class DirectoryWatch final : public Alertable::Source, public std::enable_shared_from_this<DirectoryWatch> {
public:
    // Watches the folder open as `folderFd`; null with the last error set on
    // failure.
    static std::shared_ptr<DirectoryWatch> create(int folderFd) noexcept;

    explicit DirectoryWatch(Fd inotify) noexcept : m_inotify(std::move(inotify)) {}

    // Starts one read whose routine runs on the calling thread in an
    // alertable wait. The first read's filter holds for every read, as on
    // Windows. FALSE with 87 while another read is pending.
    BOOL read(void* buffer, DWORD length, DWORD notifyFilter, LPOVERLAPPED overlapped,
              LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
    // Completes the pending read with 995; false when none is pending.
    bool cancel() noexcept;

    pollfd pollTarget() noexcept override;
    void progress() noexcept override;

private:
    struct Record {
        DWORD action;
        std::wstring name;
    };
    struct Read {
        unsigned char* buffer;
        DWORD length;
        LPOVERLAPPED overlapped;
        LPOVERLAPPED_COMPLETION_ROUTINE routine;
        std::weak_ptr<Alertable::Queue> queue;
    };
    struct HeldMove {
        uint32_t cookie;
        std::wstring name;
    };

    // The rest runs with m_mutex held.
    // Reads what the kernel has queued into m_backlog; false when nothing was
    // there.
    bool drainLocked();
    void translateLocked(const char* events, size_t length);
    // Hands the pending read what fits of the backlog.
    void fillLocked();
    void completeLocked(DWORD error, DWORD bytes);

    Fd m_inotify; // with one watch, on the folder
    std::mutex m_mutex;
    DWORD m_filter = 0;      // of the first read
    bool m_gone = false;     // the folder is gone: nothing more will come
    bool m_overflow = false; // the kernel's queue overflowed
    std::deque<Record> m_backlog;
    std::optional<HeldMove> m_heldFrom; // a move out waiting for its move in
    std::optional<Read> m_pending;
};

} // namespace Platform
