#include "SleepRelay.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "dbus/BusCalls.h"
#include "processes/SessionSources.h"
#include "win32/Power.h"
#include "win32/Services.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace SvcMon {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::wstring wide(const std::string& text) {
    return Platform::fromNativePath(text);
}

} // namespace

void SleepRelay::enable(bool on) {
    if (!on) {
        disconnect();
        return;
    }
    if (m_bus) {
        return;
    }
    m_bus = Platform::SystemBus::connectIfOwned(
        kLogind, Platform::BusCalls::Deadline::after(Platform::SystemBus::kBusItselfMs));
    if (!m_bus) {
        return; // no logind: nothing announces sleep
    }
    sd_bus_slot* slot = nullptr;
    int added = sd_bus_match_signal(m_bus.get(), &slot, kLogind, kManagerPath, kManager, "PrepareForSleep",
                                    &SleepRelay::onPrepareForSleep, this);
    m_match.reset(slot);
    if (added >= 0) {
        added = m_logind.emplace().follow(m_bus.get(), kLogind);
    }
    if (added < 0) {
        log(L"cannot listen for logind's sleep announcements: " + wide(std::strerror(-added)));
        disconnect();
        return;
    }
    inhibit();
}

void SleepRelay::disconnect() {
    m_inhibitor.reset();
    m_match.reset();
    m_logind.reset();
    m_bus.reset();
}

void SleepRelay::inhibit() {
    if (!m_bus || m_inhibitor) {
        return;
    }
    Platform::SystemBus::Error error;
    Platform::SystemBus::Message reply;
    const std::string who = "Tessaril service " + Platform::nativePath(m_who);
    const int r = Platform::BusCalls::callMethod(
        m_bus.get(), Platform::BusCalls::Deadline::after(Platform::Sessions::kLogindAnswerMs), kLogind,
        kManagerPath, kManager, "Inhibit", error, reply, "ssss", "sleep", who.c_str(),
        "Hands the suspend to the service", "delay");
    int fd = -1;
    if (r < 0 || sd_bus_message_read(reply.get(), "h", &fd) < 0) {
        log(L"logind refused the sleep inhibitor: " + wide(error.text(r)));
        return;
    }
    m_inhibitor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

pollfd SleepRelay::pollEntry() const {
    if (!m_bus) {
        return {-1, 0, 0};
    }
    return {sd_bus_get_fd(m_bus.get()), static_cast<short>(sd_bus_get_events(m_bus.get())), 0};
}

int SleepRelay::timeoutMs() const {
    uint64_t until = 0;
    if (!m_bus || sd_bus_get_timeout(m_bus.get(), &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    // sd-bus gives the time-out on CLOCK_MONOTONIC, in microseconds.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    return until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, INT32_MAX));
}

void SleepRelay::process(std::vector<RelayedEvent>& out) {
    m_out = &out;
    int r = 0;
    while (m_bus && (r = sd_bus_process(m_bus.get(), nullptr)) > 0) {
    }
    m_out = nullptr;
    if (m_bus && r < 0) {
        log(L"lost logind's bus: " + wide(std::strerror(-r)) + L"; sleep is no longer announced");
        disconnect();
    }
}

int SleepRelay::onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SleepRelay*>(userdata);
    int sleeping = 0;
    // m_logind is in place whenever the bus is processed.
    if (self->m_out == nullptr || !self->m_logind->sent(m) || sd_bus_message_read(m, "b", &sleeping) < 0) {
        return 0;
    }
    if (sleeping != 0) {
        // Once the handler has the event, the machine need not wait. The
        // inhibitor leaves the relay now: a resume announced before the
        // handler returned takes a new one, which this must not release.
        auto held = std::make_shared<Platform::Fd>(std::move(self->m_inhibitor));
        self->m_out->push_back({SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, {}, [held] { held->reset(); }});
    } else {
        self->m_out->push_back({SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, {}, {}});
        self->m_out->push_back({SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, {}, {}});
        self->inhibit();
    }
    return 0;
}

} // namespace SvcMon
