/*
 * Turns the sleep watcher's callbacks into power events that carry the delay inhibitor handed over
 * with them. onSleep runs on the watcher's thread: it queues the event type with the inhibitor
 * under the mutex, then bumps the eventfd. take runs on the supervisor's loop: it drains the
 * eventfd, swaps the queue out, and gives each event with a valid inhibitor a done callback that
 * closes it.
 */
#include "SleepRelay.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "win32/Kernel.h"
#include "win32/Power.h"
#include "win32/Services.h"

namespace SvcMon {

SleepRelay::SleepRelay(std::wstring who)
    : m_who(L"Tessaril service " + std::move(who)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SleepRelay::~SleepRelay() {
    enable(false);
}

void SleepRelay::enable(bool on) {
    // Registers only once, and only with an eventfd to wake the loop.
    if (on && m_registration == nullptr && m_wake) {
        m_registration = PlatformRegisterSleepNotification(m_who.c_str(), &SleepRelay::onSleep, this);
        if (m_registration == nullptr) {
            log(L"cannot watch sleep and resume (error " + std::to_wstring(GetLastError()) + L")");
        }
    } else if (!on && m_registration != nullptr) {
        PlatformUnregisterSleepNotification(m_registration);
        m_registration = nullptr;
        std::lock_guard lock(m_mutex);
        m_events.clear(); // an inhibitor handed over goes with its event
    }
}

void SleepRelay::onSleep(DWORD eventType, int inhibitor, void* context) {
    auto* self = static_cast<SleepRelay*>(context);
    // Held through a shared_ptr so that the copyable std::function made in take can keep the
    // inhibitor until done runs.
    auto held = std::make_shared<Platform::Fd>(inhibitor);
    {
        std::lock_guard lock(self->m_mutex);
        self->m_events.emplace_back(eventType, std::move(held));
    }
    const uint64_t one = 1;
    (void)!::write(self->m_wake.get(), &one, sizeof one);
}

void SleepRelay::take(std::vector<RelayedEvent>& out) {
    uint64_t count = 0;
    (void)!::read(m_wake.get(), &count, sizeof count);
    std::vector<std::pair<DWORD, std::shared_ptr<Platform::Fd>>> events;
    {
        std::lock_guard lock(m_mutex);
        events.swap(m_events);
    }
    for (auto& [eventType, held] : events) {
        // Once the handler has the event, the machine need not wait for it.
        std::function<void()> done;
        // An invalid inhibitor gets no done; relay and dropAwaiting call done only when it is set.
        if (*held) {
            done = [held] { held->reset(); };
        }
        out.push_back({SERVICE_CONTROL_POWEREVENT, eventType, {}, std::move(done)});
    }
}

} // namespace SvcMon
