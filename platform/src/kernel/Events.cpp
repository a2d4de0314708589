// Events and waits.
//
// An event keeps its state in memory, under its own lock, and has an
// eventfd that it makes readable only while a wait polls it: setting and
// resetting an event that nobody waits on costs no system call, which is
// what a pipe's completion events mostly are. An auto-reset event is taken
// under the lock, so only one of several waiters wins it; the losers go back
// to polling.
//
// A wait polls the objects' descriptors. An event with an overlapped
// operation attached (win32/Pipes.h) adds the operation's socket, and trying
// the event lets the operation progress: that is how pending pipe I/O
// completes without a thread of the platform's. A wait for any object polls
// first and tries only the objects that turned ready, so a wake-up costs the
// poll and the calls that take the signal. A wait for all objects takes their
// signals under one process-wide lock and gives back what it took when one is
// missing, so two such waits never split a set between them; it then polls
// only the objects it could not take, so a manual-reset object that stays
// signalled does not make it spin. A timed wait also polls an eventfd of its
// own that the process clock writes when it moves (win32/Clock.h), so under
// the manual clock the time-out ends exactly when a test advances past it.
//
// An alertable wait also polls the thread's completion queue (Alertable.h):
// routines already queued run before anything is waited for, and routines
// that arrive while it waits run as soon as the poll sees them; either way
// the wait returns WAIT_IO_COMPLETION.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

#include "kernel/Alertable.h"
#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "win32/Clock.h"
#include "kernel/SysCalls.h"
#include "kernel/Waits.h"
#include "win32/Kernel.h"

namespace Platform {
namespace {

class EventObject : public IoEvent {
public:
    EventObject(Fd fd, bool manualReset, bool signaled) noexcept
        : m_fd(std::move(fd)), m_manualReset(manualReset), m_signaled(signaled) {}

    int waitFd() const noexcept override { return m_fd.get(); }

    int pollFds(pollfd* out, int max) noexcept override {
        if (max < 1) {
            return 0;
        }
        out[0] = pollfd{m_fd.get(), POLLIN, 0};
        std::shared_ptr<PendingIo> io = attached();
        if (!io || max < 2) {
            return 1;
        }
        out[1] = io->pollTarget();
        return out[1].fd >= 0 ? 2 : 1;
    }

    Known knownState() noexcept override {
        {
            const std::lock_guard<std::mutex> guard(m_stateMutex);
            if (m_signaled) {
                return Known::Signalled;
            }
        }
        // Attached I/O may be ready to complete, which only trying it tells.
        return attached() ? Known::Unknown : Known::Clear;
    }

    void beginPoll() noexcept override {
        const std::lock_guard<std::mutex> guard(m_stateMutex);
        ++m_pollers;
        if (m_signaled) {
            armLocked();
        }
    }

    void endPoll() noexcept override {
        const std::lock_guard<std::mutex> guard(m_stateMutex);
        --m_pollers;
    }

    bool tryAcquire() noexcept override {
        if (std::shared_ptr<PendingIo> io = attached()) {
            io->progress(); // completing it sets this event
        }
        const std::lock_guard<std::mutex> guard(m_stateMutex);
        if (!m_signaled) {
            return false;
        }
        if (!m_manualReset) {
            m_signaled = false;
            disarmLocked();
        }
        return true;
    }

    void undoAcquire() noexcept override {
        if (!m_manualReset) {
            set();
        }
    }

    bool set() noexcept override {
        const std::lock_guard<std::mutex> guard(m_stateMutex);
        m_signaled = true;
        return m_pollers == 0 || armLocked();
    }

    void reset() noexcept override {
        const std::lock_guard<std::mutex> guard(m_stateMutex);
        m_signaled = false;
        disarmLocked();
    }

    void attach(std::shared_ptr<PendingIo> io) noexcept override {
        std::shared_ptr<PendingIo> previous;
        std::lock_guard<std::mutex> guard(m_ioMutex);
        previous.swap(m_io); // released after the lock: it may be the last reference
        m_io = std::move(io);
    }

    void detach(const PendingIo* io) noexcept override {
        std::shared_ptr<PendingIo> previous;
        std::lock_guard<std::mutex> guard(m_ioMutex);
        if (m_io.get() == io) {
            previous.swap(m_io);
        }
    }

private:
    // A copy, so that the operation runs without the lock (it takes its own,
    // and completing detaches it from here).
    std::shared_ptr<PendingIo> attached() noexcept {
        std::lock_guard<std::mutex> guard(m_ioMutex);
        return m_io;
    }

    // Makes the descriptor readable for the threads polling it.
    bool armLocked() noexcept {
        if (m_armed) {
            return true;
        }
        const uint64_t one = 1;
        if (Platform::SysCalls::retry([&] { return ::write(m_fd.get(), &one, sizeof one); }) !=
            static_cast<ssize_t>(sizeof one)) {
            return false;
        }
        m_armed = true;
        return true;
    }

    void disarmLocked() noexcept {
        if (!m_armed) {
            return;
        }
        uint64_t count = 0;
        (void)Platform::SysCalls::retry([&] { return ::read(m_fd.get(), &count, sizeof count); });
        m_armed = false;
    }

    Platform::Fd m_fd;
    bool m_manualReset;
    // The state lives here; the eventfd only wakes pollers. It is readable
    // exactly while armed, armed only while signalled, and armed whenever
    // the event is signalled while a wait polls it: a poller never sleeps
    // through a signal, and an event nobody polls is set and reset without
    // a system call.
    std::mutex m_stateMutex;
    bool m_signaled;
    bool m_armed = false;
    unsigned m_pollers = 0;
    std::mutex m_ioMutex;
    std::shared_ptr<PendingIo> m_io;
};

// Every descriptor one wait polls: the objects', the completion queue's and
// the clock's.
constexpr int kMaxWaitPollFds =
    MAXIMUM_WAIT_OBJECTS * kMaxPollFdsPerObject + Alertable::kMaxAlertablePollFds + 1;

std::mutex& waitAllMutex() noexcept {
    static std::mutex* instance = new std::mutex;
    return *instance;
}

// The eventfd the clock writes while this wait is registered with it.
class ClockWake {
public:
    ClockWake() noexcept : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (m_fd) {
            m_waker.fd = m_fd.get();
            m_waker.wake = &ClockWake::wake;
            Clock::Detail::addWaker(&m_waker);
        }
    }
    ~ClockWake() {
        if (m_fd) {
            Clock::Detail::removeWaker(&m_waker);
        }
    }
    ClockWake(const ClockWake&) = delete;
    ClockWake& operator=(const ClockWake&) = delete;

    int fd() const noexcept { return m_waker.fd; }
    void drain() noexcept {
        uint64_t count = 0;
        (void)!::read(m_waker.fd, &count, sizeof count);
    }

private:
    static void wake(Clock::Waker* self) noexcept {
        const uint64_t one = 1;
        (void)!::write(self->fd, &one, sizeof one);
    }
    Fd m_fd;
    Clock::Waker m_waker; // registered while m_fd is open
};

bool isPseudo(HANDLE handle) noexcept {
    return handle == PLATFORM_CURRENT_PROCESS_HANDLE || handle == PLATFORM_CURRENT_THREAD_HANDLE;
}

// A timed wait needs the clock's wake once the process has had the manual
// clock (Clock::Detail::wakersNeeded); before that it costs no eventfd and no
// registration. False (and the last error set) when it cannot be made.
bool ensureClockWake(bool timed, std::unique_ptr<ClockWake>& clockWake) noexcept {
    if (!timed || clockWake || !Clock::Detail::wakersNeeded()) {
        return true;
    }
    clockWake.reset(new (std::nothrow) ClockWake);
    if (!clockWake || clockWake->fd() < 0) {
        SetLastError(clockWake ? PlatformErrnoToWin32(errno) : ERROR_NOT_ENOUGH_MEMORY);
        clockWake.reset();
        return false;
    }
    return true;
}

// A wait for any one object: an event already signalled is taken first,
// without a system call, when every object before it is known to be clear;
// otherwise one poll over every object's descriptors,
// then the ready objects are tried in index order (the lowest signalled one
// wins). An object that is not ready cannot be signalled: an event polled
// while signalled has its eventfd readable, and an operation attached to it
// made what progress it could when it was started or last tried, so only its
// socket turning ready lets it complete. Trying only the ready objects keeps
// a wake-up to the poll and the one or two calls that take the signal.
DWORD waitAny(DWORD count, const std::shared_ptr<KernelObject>* objects, Clock::TimePoint deadline,
              bool timed, std::unique_ptr<ClockWake>& clockWakeOwner, Alertable::Queue* alert) noexcept {
    constexpr DWORD kAlertOwner = MAXIMUM_WAIT_OBJECTS + 1;
    pollfd fds[kMaxWaitPollFds];
    DWORD ownerOf[kMaxWaitPollFds];
    for (;;) {
        if (alert != nullptr && alert->runReady()) {
            return WAIT_IO_COMPLETION;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (!objects[i]) {
                continue; // a pseudo handle: never signalled
            }
            const KernelObject::Known known = objects[i]->knownState();
            if (known == KernelObject::Known::Unknown) {
                break; // a lower index may be signalled: the poll decides
            }
            if (known == KernelObject::Known::Signalled && objects[i]->tryAcquire()) {
                return WAIT_OBJECT_0 + i;
            }
        }
        nfds_t used = 0;
        for (DWORD i = 0; i < count; ++i) {
            if (!objects[i]) {
                continue;
            }
            objects[i]->beginPoll();
            const int added = objects[i]->pollFds(fds + used, kMaxPollFdsPerObject);
            for (int k = 0; k < added; ++k) {
                ownerOf[used + static_cast<nfds_t>(k)] = i;
            }
            used += static_cast<nfds_t>(added);
        }
        if (!ensureClockWake(timed, clockWakeOwner)) {
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]) {
                    objects[i]->endPoll();
                }
            }
            return WAIT_FAILED;
        }
        if (alert != nullptr) {
            const int added = alert->pollFds(fds + used, Alertable::kMaxAlertablePollFds);
            for (int k = 0; k < added; ++k) {
                ownerOf[used + static_cast<nfds_t>(k)] = kAlertOwner;
            }
            used += static_cast<nfds_t>(added);
        }
        ClockWake* const clockWake = clockWakeOwner.get();
        const DWORD left = Clock::remaining(deadline);
        int timeout = left == INFINITE                     ? -1
                      : left > static_cast<DWORD>(INT_MAX) ? INT_MAX
                                                           : static_cast<int>(left);
        if (clockWake != nullptr) {
            fds[used] = pollfd{clockWake->fd(), POLLIN, 0};
            ownerOf[used] = MAXIMUM_WAIT_OBJECTS;
            ++used;
            if (PlatformClockIsManual()) {
                timeout = left == 0 ? 0 : -1;
            }
        }
        const int ready = ::poll(used == 0 ? nullptr : fds, used, timeout);
        const int pollError = errno;
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]) {
                objects[i]->endPoll();
            }
        }
        if (ready < 0 && pollError != EINTR) {
            SetLastError(PlatformErrnoToWin32(pollError));
            return WAIT_FAILED;
        }
        if (clockWake != nullptr) {
            clockWake->drain();
        }
        if (ready > 0) {
            bool anyReady[MAXIMUM_WAIT_OBJECTS] = {};
            bool alerted = false;
            for (nfds_t f = 0; f < used; ++f) {
                if (fds[f].revents != 0 && ownerOf[f] < MAXIMUM_WAIT_OBJECTS) {
                    anyReady[ownerOf[f]] = true;
                }
                alerted = alerted || (fds[f].revents != 0 && ownerOf[f] == kAlertOwner);
            }
            if (alerted && alert->deliver()) {
                return WAIT_IO_COMPLETION;
            }
            for (DWORD i = 0; i < count; ++i) {
                if (anyReady[i] && objects[i]->tryAcquire()) {
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        // Nothing taken: another waiter won the signal, or time is up.
        if (ready == 0 && Clock::remaining(deadline) == 0) {
            return WAIT_TIMEOUT;
        }
    }
}

// The calling thread's completion queue for an alertable wait; false (with
// the last error) when it cannot be made.
bool alertQueue(bool alertable, std::shared_ptr<Alertable::Queue>& queue) noexcept {
    if (!alertable) {
        return true;
    }
    queue = Alertable::Queue::current();
    return queue != nullptr;
}

DWORD waitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable,
                  std::shared_ptr<KernelObject> extra = nullptr) noexcept {
    const DWORD handleLimit = extra ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
    if ((handles == nullptr && count != 0) || (count == 0 && !extra) || count > handleLimit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<Alertable::Queue> alert;
    if (!alertQueue(alertable, alert)) {
        return WAIT_FAILED;
    }
    // The caller's own process or thread never ends while it waits on it: a
    // pseudo handle is an object that is never signalled.
    std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        if (isPseudo(handles[i])) {
            continue;
        }
        objects[i] = HandleTable::lookup(handles[i]);
        if (!objects[i] || objects[i]->waitFd() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (waitAll) {
            for (DWORD j = 0; j < i; ++j) {
                if (objects[j] == objects[i]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }

    if (extra) {
        objects[count++] = std::move(extra);
    }

    const Clock::TimePoint deadline = Clock::deadlineAfter(milliseconds);
    const bool timed = milliseconds != 0 && milliseconds != INFINITE;
    std::unique_ptr<ClockWake> clockWake;
    if (!ensureClockWake(timed, clockWake)) {
        return WAIT_FAILED;
    }

    if (!waitAll) {
        return waitAny(count, objects, deadline, timed, clockWake, alert.get());
    }

    bool pending[MAXIMUM_WAIT_OBJECTS] = {};
    for (;;) {
        if (alert && alert->runReady()) {
            return WAIT_IO_COMPLETION;
        }
        {
            std::lock_guard<std::mutex> guard(waitAllMutex());
            bool all = true;
            for (DWORD i = 0; i < count; ++i) {
                const bool taken = objects[i] && objects[i]->tryAcquire();
                pending[i] = objects[i] && !taken;
                all = all && taken;
            }
            if (all) {
                return WAIT_OBJECT_0;
            }
            for (DWORD i = count; i-- > 0;) {
                if (objects[i] && !pending[i]) {
                    objects[i]->undoAcquire();
                }
            }
        }

        const DWORD left = Clock::remaining(deadline);
        if (left == 0) {
            return WAIT_TIMEOUT;
        }
        if (!ensureClockWake(timed, clockWake)) {
            return WAIT_FAILED;
        }
        pollfd fds[kMaxWaitPollFds];
        nfds_t used = 0;
        for (DWORD i = 0; i < count; ++i) {
            if (pending[i]) {
                objects[i]->beginPoll();
                used += static_cast<nfds_t>(objects[i]->pollFds(fds + used, kMaxPollFdsPerObject));
            }
        }
        const nfds_t alertFrom = used;
        if (alert) {
            used += static_cast<nfds_t>(alert->pollFds(fds + used, Alertable::kMaxAlertablePollFds));
        }
        const nfds_t alertTo = used;
        int timeout = -1;
        if (timed) {
            timeout = left > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        }
        if (clockWake) {
            fds[used++] = pollfd{clockWake->fd(), POLLIN, 0};
            if (PlatformClockIsManual()) {
                timeout = -1;
            }
        }
        const int ready = ::poll(used == 0 ? nullptr : fds, used, timeout);
        const int pollError = errno;
        for (DWORD i = 0; i < count; ++i) {
            if (pending[i]) {
                objects[i]->endPoll();
            }
        }
        if (ready < 0 && pollError != EINTR) {
            SetLastError(PlatformErrnoToWin32(pollError));
            return WAIT_FAILED;
        }
        if (clockWake) {
            clockWake->drain();
        }
        bool alerted = false;
        for (nfds_t f = alertFrom; ready > 0 && f < alertTo; ++f) {
            alerted = alerted || fds[f].revents != 0;
        }
        if (alerted && alert->deliver()) {
            return WAIT_IO_COMPLETION;
        }
    }
}

} // namespace

DWORD Waits::waitWith(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable,
                      std::shared_ptr<KernelObject> extra) noexcept {
    return waitObjects(count, handles, waitAll, milliseconds, alertable, std::move(extra));
}

namespace Alertable {

DWORD alertableSleep(DWORD milliseconds) noexcept {
    std::shared_ptr<Queue> alert;
    if (!alertQueue(true, alert)) {
        Sleep(milliseconds); // no queue: nothing can be delivered to this thread
        return 0;
    }
    const Clock::TimePoint deadline = Clock::deadlineAfter(milliseconds);
    const bool timed = milliseconds != 0 && milliseconds != INFINITE;
    std::unique_ptr<ClockWake> clockWake;
    if (!ensureClockWake(timed, clockWake)) {
        Sleep(milliseconds);
        return 0;
    }
    const DWORD result = waitAny(0, nullptr, deadline, timed, clockWake, alert.get());
    return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

} // namespace Alertable
} // namespace Platform

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept {
    if (name != nullptr) {
        return Platform::failWith<HANDLE>(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    }
    Platform::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) {
        return Platform::failWith<HANDLE>(PlatformErrnoToWin32(errno), nullptr);
    }
    std::shared_ptr<Platform::KernelObject> event;
    try {
        event = std::make_shared<Platform::EventObject>(std::move(fd), manualReset != FALSE,
                                                        initialState != FALSE);
    } catch (const std::bad_alloc&) {
        return Platform::failWith<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return Platform::HandleTable::insert(std::move(event));
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) noexcept {
    return Platform::failWith<HANDLE>(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_CALL_NOT_IMPLEMENTED,
                                      nullptr);
}

BOOL SetEvent(HANDLE event) noexcept {
    auto object = Platform::HandleTable::lookupAs<Platform::EventObject>(event);
    if (!object) {
        return FALSE;
    }
    if (!object->set()) {
        return Platform::failWith<BOOL>(PlatformErrnoToWin32(errno), FALSE);
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE event) noexcept {
    auto object = Platform::HandleTable::lookupAs<Platform::EventObject>(event);
    if (!object) {
        return FALSE;
    }
    object->reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept {
    return Platform::waitObjects(1, &object, false, milliseconds, false);
}

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) noexcept {
    return Platform::waitObjects(1, &object, false, milliseconds, alertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept {
    return Platform::waitObjects(count, handles, waitAll != FALSE, milliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable) noexcept {
    return Platform::waitObjects(count, handles, waitAll != FALSE, milliseconds, alertable != FALSE);
}
