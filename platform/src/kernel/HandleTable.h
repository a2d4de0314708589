#pragma once
// The process-wide handle table of the platform runtime (internal). Each
// platform file that hands out HANDLEs registers its own kind of object here
// and looks it up again by kind; waits (WaitForSingleObject and friends) work
// on every object that offers a descriptor to poll.
//
// A HANDLE value is (generation << 32) | ((slot + 1) << 2): never 0, never -1
// or -2 (the pseudo handles), and a value whose slot was freed and reused
// carries an old generation, so it fails with 6 instead of reaching the new
// object.
#include <poll.h>

#include <memory>
#include <mutex>
#include <utility>

#include "kernel/Fd.h"
#include "win32/WinTypes.h"

namespace Platform {

// An object behind a handle. Lookups hand out shared ownership, so an object
// stays alive while a call that found it runs, even if another thread closes
// the handle meanwhile.
class KernelObject {
public:
    virtual ~KernelObject() = default;

    // The descriptor a wait polls for POLLIN, or -1 when the object cannot be
    // waited on.
    virtual int waitFd() const noexcept { return -1; }
    // Everything a wait on the object polls, each descriptor with its own
    // events (an event with overlapped I/O attached adds the I/O's socket, a
    // waitable timer its two timerfds);
    // returns how many of `max` entries it filled. By default waitFd().
    virtual int pollFds(pollfd* out, int max) noexcept {
        const int fd = waitFd();
        if (fd < 0 || max < 1) {
            return 0;
        }
        out[0] = pollfd{fd, POLLIN, 0};
        return 1;
    }
    // Called by a wait: true when the object is signalled; an auto-reset
    // object takes the signal (exactly one waiter may win it).
    virtual bool tryAcquire() noexcept { return false; }
    // What the object knows of its state without a system call: a wait
    // for any object takes the signalled ones in index order before it polls
    // anything, up to the first object whose state it cannot know.
    enum class Known { Signalled, Clear, Unknown };
    virtual Known knownState() noexcept { return Known::Unknown; }
    // Around each poll of the object's descriptors: an object whose
    // descriptor only turns readable while somebody polls it counts its
    // pollers here.
    virtual void beginPoll() noexcept {}
    virtual void endPoll() noexcept {}
    // Gives back a signal taken by tryAcquire (a wait for all objects that
    // could not take every signal at once).
    virtual void undoAcquire() noexcept {}
    // CloseHandle removed the object's handle (other references may keep the
    // object itself alive a while): ends what the handle had in progress.
    virtual void closing() noexcept {}
};

// The most descriptors one object adds to a wait.
inline constexpr int kMaxPollFdsPerObject = 3;

// An overlapped operation that completes lazily: while it is attached to the
// event of its OVERLAPPED, every wait that includes the event polls the
// operation's descriptor too and lets it make progress, so the thread that
// waits drives the I/O and the platform needs no thread of its own.
class PendingIo {
public:
    // The descriptor and poll events that tell the operation it may progress
    // ({-1, 0, 0} when there is none).
    virtual pollfd pollTarget() noexcept = 0;
    // Does what can be done without blocking; an operation that completes
    // records its outcome, detaches itself and sets its event.
    virtual void progress() noexcept = 0;

protected:
    ~PendingIo() = default;
};

// An event object as overlapped I/O sees it (the objects CreateEventW makes).
class IoEvent : public KernelObject {
public:
    virtual bool set() noexcept = 0;
    virtual void reset() noexcept = 0;
    // Attaches `io` (replacing any other attachment); the event keeps it alive
    // while attached.
    virtual void attach(std::shared_ptr<PendingIo> io) noexcept = 0;
    // Drops the attachment when it is still `io`.
    virtual void detach(const PendingIo* io) noexcept = 0;
};

// A child or opened process: signalled once it has ended (its pidfd turns
// readable). Owns the pidfd. A child of ours stays a zombie while the object
// lives, so its exit code stays readable and its id cannot be reused; the
// object reaps it when its handle is closed after it has ended, or after
// terminate() killed it (the close waits a moment for the kill to take).
class ProcessObject : public KernelObject {
public:
    ProcessObject(DWORD pid, Fd pidfd, bool child = false) noexcept
        : m_pid(pid), m_pidfd(std::move(pidfd)), m_child(child) {}
    int waitFd() const noexcept override { return m_pidfd.get(); }
    bool tryAcquire() noexcept override;
    void closing() noexcept override;
    DWORD pid() const noexcept { return m_pid; }
    int pidfd() const noexcept { return m_pidfd.get(); }

    // STILL_ACTIVE while the process runs. A child's own exit status, or
    // the code TerminateProcess gave when the child died of its kill, or
    // 128 + the signal that ended it otherwise; a process that is not our
    // child reports 1 once it has ended (its status is its parent's to read).
    // False with the error when the state cannot be read.
    bool exitCode(DWORD& code) noexcept;
    // Kills the process with SIGKILL; the first code asked for is the one a
    // child that dies of it reports. False with 5 for a process that has
    // already ended, as Windows answers.
    bool terminate(UINT code) noexcept;

private:
    DWORD m_pid;
    Fd m_pidfd;
    bool m_child;
    std::mutex m_mutex;
    bool m_terminateAsked = false; // guarded by m_mutex
    DWORD m_terminateCode = 0;     // guarded by m_mutex
};

namespace HandleTable {

// A new handle for `object`; null with 8 when the table cannot grow, 87 for a
// null object.
HANDLE insert(std::shared_ptr<KernelObject> object) noexcept;
// The object behind `handle`; null with 6 for a null, pseudo, stale or
// unknown handle. Does not touch the last error on success.
std::shared_ptr<KernelObject> lookup(HANDLE handle) noexcept;
// Removes the handle and returns its object (the caller's reference may be
// the last); null with 6 as lookup.
std::shared_ptr<KernelObject> remove(HANDLE handle) noexcept;

// lookup, narrowed to one kind: null with 6 when the handle names another kind.
template <class T> std::shared_ptr<T> lookupAs(HANDLE handle) noexcept;

} // namespace HandleTable

// Sets the last error and returns `value` (for one-line failure returns).
template <class T> T failWith(DWORD code, T value) noexcept;

} // namespace Platform

// Definitions of the templates above.
#include "win32/Kernel.h"

namespace Platform {
template <class T> std::shared_ptr<T> HandleTable::lookupAs(HANDLE handle) noexcept {
    auto object = std::dynamic_pointer_cast<T>(lookup(handle));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

template <class T> T failWith(DWORD code, T value) noexcept {
    SetLastError(code);
    return value;
}
} // namespace Platform
