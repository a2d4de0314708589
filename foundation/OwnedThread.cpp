#include "foundation/OwnedThread.h"

// Why an owner detaches on its own thread. Objects here own threads that run
// their callbacks, jobs and time-outs, and such a callback may drop the last
// reference to the object whose thread runs it (a pool torn down from one of
// its jobs, a proxy released by its own delivery, a job that drops its own
// handle). The object's destructor then runs on the very thread it must end.
// Joining there would wait forever (std::thread refuses with
// resource_deadlock_would_occur), and a std::thread destroyed while still
// joinable ends the process. So the owner detaches: the thread finishes the
// callback it is in, unwinds and ends by itself, and nobody waits for it.
//
// What that asks of each user: once detached, the thread outlives the object
// that owned it, so after the destructor returns it must touch nothing of
// that object. Each user says what its thread still touches (state it holds
// a share of, or nothing at all), and a detached thread's code must stay
// loaded: the libraries that hand their teardown to such threads are never
// unloaded. Stop is requested before the detach as before a join, so a body
// that watches its token ends at its next look.
//
// Fault reports: threads do not inherit the alternate signal stack that lets
// a stack overflow be reported, so each owned thread sets up its own as it
// starts (once the process reports faults at all).
//
// Recognising the thread: the thread stores its own id as its first step, so
// it knows itself even while its owner is still being started. The id is
// cleared once the thread is joined or detached, before a new thread could
// reuse it.

#include <system_error>

#include "win32/Faults.h"

namespace Halvard {

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        finish();
        m_thread = std::move(other.m_thread);
        m_id = std::move(other.m_id);
    }
    return *this;
}

OwnedThread::~OwnedThread() {
    finish();
}

void OwnedThread::prepareThread() noexcept {
    // A thread without its own stack still runs; only an overflow on it goes
    // unreported.
    (void)PlatformFaultPrepareThread();
}

bool OwnedThread::isCurrentThread() const noexcept {
    return m_id != nullptr && m_id->load() == std::this_thread::get_id();
}

void OwnedThread::requestStop() noexcept {
    m_thread.request_stop();
}

void OwnedThread::join() {
    if (!m_thread.joinable()) {
        return;
    }
    if (isCurrentThread()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    m_thread.join();
    m_id->store(std::thread::id());
}

void OwnedThread::finish() noexcept {
    if (!m_thread.joinable()) {
        return;
    }
    m_thread.request_stop();
    if (isCurrentThread()) {
        m_id->store(std::thread::id());
        m_thread.detach();
        return;
    }
    m_thread.join();
    m_id->store(std::thread::id());
}

} // namespace Halvard
