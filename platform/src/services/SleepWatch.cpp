// Sleep and resume as logind announces them (PlatformRegisterSleepNotification),
// for the service supervisor, which hands them to its service as power events.
//
// A registration is a handle of its own kind with one watcher thread of the
// runtime (Watchers.h), started when it is made and ended when it ends. The
// thread listens on a system-bus connection of its own for logind's
// PrepareForSleep, matched by logind's well-known name, and follows that
// name's owner: only a PrepareForSleep the current owner sent counts, as one
// that another peer addresses to the connection reaches it whatever the match
// says. Whenever the name has an owner the registration holds a "sleep" delay
// inhibitor from it under the registration's name, so the machine waits for
// the event to be handed on before it sleeps: a suspend hands the inhibitor
// over with the event (the callee lets it go once the event is taken), a
// resume is followed by a new one. logind arriving after the registration,
// or coming back under a new owner, is given a new inhibitor then; one held
// from an owner that left is dropped.
//
// A system bus that is not there when the registration is made, or closes
// under it, is waited for (the run's loop says a lost bus in one log line),
// and once it is back the registration connects, listens and takes its
// inhibitor afresh, as at its start. The registration returns once its first
// inhibitor is held, or logind or the bus was found absent: a suspend
// announced after that is one the callee hears.
//
// Callbacks run on the thread, outside sd-bus's processing (the handler only
// notes what logind said), one event at a time. Ending the registration joins
// the thread, so no callback runs once the ending call returns; ended from a
// callback, the thread is detached instead and ends once the callback has
// returned, on state its run holds.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dbus/BusCalls.h"
#include "dbus/SystemBus.h"
#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "processes/SessionSources.h"
#include "threads/Watchers.h"
#include "win32/Power.h"
#include "win32/Strings.h"

namespace Platform::SleepWatch {
namespace {

constexpr std::wstring_view kLogPrefix = L"Tessaril power: ";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// What a registration's run works with; the run holds it, so a registration
// ended from its own callback leaves the thread what it still uses.
struct Sleeper {
    std::string who; // the inhibitor's name, "Tessaril service <name>" as logind lists it
    PLATFORM_SLEEP_CALLBACK callback = nullptr;
    void* context = nullptr;
};

// What the handler heard in a turn of the run, and from whom it counts.
struct Heard {
    SystemBus::NameOwner logind;
    std::vector<bool> sleeping; // each PrepareForSleep's argument, in order
};

int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    auto* heard = static_cast<Heard*>(userdata);
    int sleeping = 0;
    if (!heard->logind.sent(m) || sd_bus_message_read(m, "b", &sleeping) < 0) {
        return 0;
    }
    try {
        heard->sleeping.push_back(sleeping != 0);
    } catch (const std::bad_alloc&) {
        logLine(kLogPrefix, "sleep watcher missed an announcement of logind: out of memory");
    }
    return 0;
}

// A "sleep" inhibitor in mode "delay" from logind under `who`; none (with one
// log line) when logind refuses it or does not answer in time.
Fd inhibit(sd_bus* bus, const std::string& who) {
    SystemBus::Error error;
    SystemBus::Message reply;
    const int r = BusCalls::callMethod(bus, BusCalls::Deadline::after(Sessions::kLogindAnswerMs), kLogind,
                                       kManagerPath, kManager, "Inhibit", error, reply, "ssss", "sleep",
                                       who.c_str(), "Hands the suspend to the service", "delay");
    int fd = -1;
    if (r < 0 || sd_bus_message_read(reply.get(), "h", &fd) < 0) {
        logLine(kLogPrefix, "logind refused the sleep inhibitor: " + error.text(r));
        return {};
    }
    // The reply owns its descriptor; the inhibitor lasts as long as the copy.
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

void watch(const Sleeper& sleeper, Watchers::Run& run) {
    SystemBus::Bus bus;
    std::unique_ptr<Heard> heard; // its match and handler point to it while the bus lives
    Watchers::Source source(run);
    Fd inhibitor;
    std::string owner; // logind's owner whom `inhibitor` (held or handed on) comes from
    const auto drop = [&] {
        source.clear();
        bus.reset();
        heard.reset();
        inhibitor.reset();
        owner.clear();
    };
    // Connects, listens and attaches to the run's loop; on failure the bus
    // is waited for again.
    const auto connect = [&] {
        const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kConnectMs);
        bus = SystemBus::connect(deadline, &run);
        if (bus) {
            heard = std::make_unique<Heard>();
            int r = BusCalls::matchSignal(bus.get(), nullptr, kLogind, kManagerPath, kManager,
                                          "PrepareForSleep", &onPrepareForSleep, heard.get(), deadline);
            if (r >= 0) {
                r = heard->logind.follow(bus.get(), kLogind);
            }
            if (r < 0) {
                logLine(kLogPrefix, std::string("sleep watcher cannot listen for logind's announcements: ") +
                                        std::strerror(-r));
                drop();
            } else if (!source.attach(bus.get(), Watchers::BusKind::System)) {
                drop();
            }
        }
        if (!bus) {
            source.awaitBus(Watchers::BusKind::System);
        }
    };
    // The inhibitor follows logind's owner: a new owner knows nothing of
    // one taken from the one before.
    const auto followOwner = [&] {
        if (!bus || heard->logind.owner() == owner) {
            return;
        }
        owner = heard->logind.owner();
        inhibitor = owner.empty() ? Fd() : inhibit(bus.get(), sleeper.who);
    };
    connect();
    followOwner();
    run.markReady();
    for (;;) {
        if (bus && source.lost()) {
            drop(); // logind's inhibitor went with the connection
            source.awaitBus(Watchers::BusKind::System);
        } else if (!bus && source.fired()) {
            connect();
        }
        std::vector<bool> sleeping;
        if (heard) {
            sleeping.swap(heard->sleeping);
        }
        for (const bool suspend : sleeping) {
            if (run.stopping()) {
                return;
            }
            if (suspend) {
                // The inhibitor leaves the watcher with the event: a resume
                // announced before the callee let it go takes a new one,
                // which the callee must not release.
                sleeper.callback(PBT_APMSUSPEND, inhibitor.release(), sleeper.context);
            } else {
                // Linux does not say whether a user woke the machine.
                sleeper.callback(PBT_APMRESUMEAUTOMATIC, -1, sleeper.context);
                sleeper.callback(PBT_APMRESUMESUSPEND, -1, sleeper.context);
                if (!run.stopping() && !inhibitor && bus && !owner.empty()) {
                    inhibitor = inhibit(bus.get(), sleeper.who);
                }
            }
        }
        followOwner();
        const Watchers::Wake woken = run.wait();
        if (woken == Watchers::Wake::Stop) {
            return;
        }
        if (woken == Watchers::Wake::Failed) {
            logLine(kLogPrefix,
                    std::string("sleep watcher stopped: it could not wait: ") + std::strerror(errno));
            run.idle();
            return;
        }
    }
}

class SleepRegistration : public KernelObject {
public:
    ~SleepRegistration() override { m_thread.stop(); }
    void closing() noexcept override { m_thread.stop(); }

    DWORD start(std::shared_ptr<const Sleeper> sleeper) {
        return m_thread.start([sleeper](Watchers::Run& run) { watch(*sleeper, run); }, true);
    }

private:
    Watchers::Thread m_thread{
        {kLogPrefix, "sleep watcher not started: ", "sleep watcher ended: out of memory", "sleep watcher"}};
};

} // namespace
} // namespace Platform::SleepWatch

HANDLE PlatformRegisterSleepNotification(LPCWSTR who, PLATFORM_SLEEP_CALLBACK callback,
                                         void* context) noexcept {
    using namespace Platform;
    using namespace Platform::SleepWatch;
    if (who == nullptr || callback == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    }
    return SysCalls::guarded(static_cast<HANDLE>(nullptr), [&]() -> HANDLE {
        auto sleeper = std::make_shared<Sleeper>();
        sleeper->who = toUtf8(who);
        sleeper->callback = callback;
        sleeper->context = context;
        auto registration = std::make_shared<SleepRegistration>();
        const DWORD started = registration->start(std::move(sleeper));
        if (started != ERROR_SUCCESS) {
            return failWith(started, static_cast<HANDLE>(nullptr));
        }
        return HandleTable::insert(std::move(registration));
    });
}

BOOL PlatformUnregisterSleepNotification(HANDLE registration) noexcept {
    using namespace Platform;
    if (!HandleTable::lookupAs<SleepWatch::SleepRegistration>(registration)) {
        return FALSE;
    }
    const std::shared_ptr<KernelObject> removed = HandleTable::remove(registration);
    if (!removed) {
        return FALSE;
    }
    removed->closing();
    return TRUE;
}
