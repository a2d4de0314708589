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
#include <memory>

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
    // Called by a wait: true when the object is signalled; an auto-reset
    // object takes the signal (exactly one waiter may win it).
    virtual bool tryAcquire() noexcept { return false; }
    // Gives back a signal taken by tryAcquire (a wait for all objects that
    // could not take every signal at once).
    virtual void undoAcquire() noexcept {}
};

// A child or opened process: signalled once it has ended (its pidfd turns
// readable). Owns the pidfd.
class ProcessObject : public KernelObject {
public:
    ProcessObject(DWORD pid, int pidfd) noexcept : m_pid(pid), m_pidfd(pidfd) {}
    ~ProcessObject() override;
    int waitFd() const noexcept override { return m_pidfd; }
    bool tryAcquire() noexcept override;
    DWORD pid() const noexcept { return m_pid; }
    int pidfd() const noexcept { return m_pidfd; }

private:
    DWORD m_pid;
    int m_pidfd;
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
template <class T>
std::shared_ptr<T> lookupAs(HANDLE handle) noexcept;

} // namespace HandleTable

// Sets the last error and returns `value` (for one-line failure returns).
template <class T>
T failWith(DWORD code, T value) noexcept;

} // namespace Platform

// Definitions of the templates above.
#include "win32/Kernel.h"

namespace Platform {
template <class T>
std::shared_ptr<T> HandleTable::lookupAs(HANDLE handle) noexcept {
    auto object = std::dynamic_pointer_cast<T>(lookup(handle));
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

template <class T>
T failWith(DWORD code, T value) noexcept {
    SetLastError(code);
    return value;
}
} // namespace Platform
