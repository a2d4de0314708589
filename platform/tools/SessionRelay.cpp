/*
 * Turns the session watcher's callbacks into session-change events for the supervisor's loop.
 * onChange runs on the watcher's thread: it appends (event type, session id) to the queue under
 * the mutex, then bumps the eventfd. take runs on the loop: it drains the eventfd and swaps the
 * whole queue out, so the lock is held only briefly.
 */
#include "SessionRelay.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "win32/Kernel.h"
#include "win32/Services.h"
#include "win32/Sessions.h"

namespace SvcMon {

SessionRelay::SessionRelay() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SessionRelay::~SessionRelay() {
    enable(false);
}

void SessionRelay::enable(bool on) {
    // No subscription is made without an eventfd, since nothing could wake the loop; a nonzero
    // cookie means one is already held.
    if (on && m_cookie == 0 && m_wake) {
        if (!PlatformSubscribeSessionChanges(&SessionRelay::onChange, this, &m_cookie)) {
            m_cookie = 0;
            log(L"cannot watch session changes (error " + std::to_wstring(GetLastError()) + L")");
        }
    } else if (!on && m_cookie != 0) {
        PlatformUnsubscribeSessionChanges(m_cookie);
        m_cookie = 0;
        std::lock_guard lock(m_mutex);
        // Changes queued before the unsubscribe are dropped, so none reaches a service that
        // stopped accepting them.
        m_changes.clear();
    }
}

void SessionRelay::onChange(DWORD eventType, DWORD sessionId, void* context) {
    auto* self = static_cast<SessionRelay*>(context);
    {
        std::lock_guard lock(self->m_mutex);
        self->m_changes.emplace_back(eventType, sessionId);
    }
    const uint64_t one = 1;
    (void)!::write(self->m_wake.get(), &one, sizeof one);
}

void SessionRelay::take(std::vector<RelayedEvent>& out) {
    uint64_t count = 0;
    (void)!::read(m_wake.get(), &count, sizeof count);
    std::vector<std::pair<DWORD, DWORD>> changes;
    {
        std::lock_guard lock(m_mutex);
        changes.swap(m_changes);
    }
    for (const auto& [eventType, sessionId] : changes) {
        // Two DWORDs give the 8 bytes that cbSize states.
        const DWORD notification[2] = {8, sessionId}; // WTSSESSION_NOTIFICATION: cbSize, dwSessionId
        RelayedEvent event{
            SERVICE_CONTROL_SESSIONCHANGE, eventType, std::vector<BYTE>(sizeof notification), {}};
        std::memcpy(event.data.data(), notification, sizeof notification);
        out.push_back(std::move(event));
    }
}

} // namespace SvcMon
