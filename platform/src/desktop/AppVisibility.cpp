// App visibility, a built-in class of the runtime: the desktop's launcher as
// GNOME Shell's overview (the property OverviewActive of org.gnome.Shell on
// the session bus). Other desktops have no such launcher: it reads as hidden
// and never changes.
//
// The advised sinks are the subscribers of one watcher of the runtime
// (Watchers.h), whose thread runs while a sink is advised, in the
// multithreaded apartment. It listens on a session-bus connection of its own
// for PropertiesChanged of org.gnome.Shell, matched by that name, and for that
// name changing owner, so a shell that ends while its overview shows is heard
// (connecting again when a session bus that went away returns); a signal
// only makes it read the property again from GNOME Shell, so one that another
// peer addresses to the connection changes nothing; reads the property before
// the first Advise returns; and calls the sinks with
// LauncherVisibilityChange when a change makes it differ from what they
// heard last.
#include <span>
#include <utility>

#include "com/ComBuiltIns.h"
#include "desktop/DesktopSources.h"
#include "kernel/PlatformLog.h"
#include "dbus/BusCalls.h"
#include "dbus/SessionBus.h"
#include "kernel/SysCalls.h"
#include "dbus/SystemBus.h"
#include "threads/Watchers.h"
#include "win32/SystemEvents.h"

namespace Platform::Desktop {
namespace {

constexpr const char* kShell = "org.gnome.Shell";
constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr const char* kOverview = "OverviewActive";
constexpr const char* kShellChanges =
    "type='signal',sender='org.gnome.Shell',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path='/org/gnome/Shell',arg0='org.gnome.Shell'";
// GNOME Shell's name changing owner: a shell that ends (or restarts) says no
// PropertiesChanged, and what it said last no longer counts.
constexpr const char* kShellOwnerChanges =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.gnome.Shell'";

// OverviewActive read now; false where GNOME Shell is not on the bus or does
// not answer by `deadline`.
bool overviewActive(sd_bus* bus, const BusCalls::Deadline& deadline) {
    if (bus == nullptr || !BusCalls::hasOwner(bus, kShell, deadline)) {
        return false;
    }
    SystemBus::Error error;
    int active = 0;
    return BusCalls::getPropertyTrivial(bus, deadline, kShell, kShellPath, kShell, kOverview, 'b', &active,
                                        error) >= 0 &&
           active != 0;
}

int onShellChanged(sd_bus_message*, void* data, sd_bus_error*) {
    *static_cast<bool*>(data) = true;
    return 0;
}

class Launcher {
public:
    HRESULT advise(IAppVisibilityEvents* sink, DWORD* cookie) {
        const DWORD started = m_sinks.subscribe(
            sink, [this](Watchers::Run& run) { this->run(run); }, *cookie);
        if (started != ERROR_SUCCESS) {
            sink->Release();
            return HRESULT_FROM_WIN32(started);
        }
        return S_OK;
    }
    HRESULT unadvise(DWORD cookie) {
        const bool found = m_sinks.unsubscribe(cookie, [](IAppVisibilityEvents* sink) { sink->Release(); });
        return found ? S_OK : CONNECT_E_NOCONNECTION;
    }

private:
    void run(Watchers::Run& run);

    // Each sink holds one reference, dropped by Unadvise.
    Watchers::Subscribers<IAppVisibilityEvents*> m_sinks{
        {kLogPrefix, "launcher watcher not started: ", "launcher watcher ended: out of memory",
         "launcher watcher"}};
};

Watchers::ProcessInstance<Launcher> g_launcher;

void Launcher::run(Watchers::Run& run) {
    // The sinks are called in the multithreaded apartment.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool changed = false;
    SystemBus::Bus bus;
    Watchers::Source source(run);
    // A connection of its own, attached to the run's loop; none when the
    // session bus cannot be reached.
    const auto connect = [&] {
        const BusCalls::Deadline deadline = BusCalls::Deadline::after(SystemBus::kConnectMs);
        bus = SessionBus::connect(deadline, &run);
        if (bus &&
            (BusCalls::addMatch(bus.get(), nullptr, kShellChanges, &onShellChanged, &changed, deadline) < 0 ||
             BusCalls::addMatch(bus.get(), nullptr, kShellOwnerChanges, &onShellChanged, &changed, deadline) <
                 0 ||
             !source.attach(bus.get(), Watchers::BusKind::Session))) {
            bus.reset();
        }
        if (!bus) {
            source.awaitBus(Watchers::BusKind::Session);
        }
    };
    const auto deliver = [&](bool now) {
        const BOOL state = now ? TRUE : FALSE;
        m_sinks.deliver(run, std::span<const BOOL>(&state, 1), [](IAppVisibilityEvents* sink, BOOL value) {
            sink->LauncherVisibilityChange(value);
        });
    };
    connect();
    // Read after the match is in place, so a change in between is seen.
    bool visible = overviewActive(bus.get(), BusCalls::Deadline::after(kServiceAnswerMs));
    run.markReady();
    while (!run.stopping()) {
        if (bus && source.lost()) {
            bus.reset(); // the session bus went away: the launcher stays as it was until it returns
            source.awaitBus(Watchers::BusKind::Session);
        } else if (!bus && source.fired()) {
            connect();
            // What the returned bus says is what the sinks hear.
            changed = static_cast<bool>(bus);
        }
        if (bus && std::exchange(changed, false)) {
            // A change may list the value or only name it: it is read again.
            if (const bool now = overviewActive(bus.get(), BusCalls::Deadline::after(kServiceAnswerMs));
                now != visible) {
                visible = now;
                deliver(now);
            }
        }
        const Watchers::Wake woken = run.wait();
        if (woken == Watchers::Wake::Stop) {
            break;
        }
        if (woken == Watchers::Wake::Failed) {
            Platform::logLine(kLogPrefix, "launcher watcher stopped: it could not wait for the session bus");
            run.idle();
            break;
        }
    }
    if (SUCCEEDED(apartment)) {
        CoUninitialize();
    }
}

class AppVisibility : public IAppVisibility,
                      public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                      public ATL::CComCoClass<AppVisibility, &CLSID_AppVisibility> {
public:
    BEGIN_COM_MAP(AppVisibility)
    COM_INTERFACE_ENTRY_IID(IID_IAppVisibility, IAppVisibility)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetAppVisibilityOnMonitor(HMONITOR, MONITOR_APP_VISIBILITY*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsLauncherVisible(BOOL* visible) override {
        if (visible == nullptr) {
            return E_POINTER;
        }
        return SysCalls::guarded(E_OUTOFMEMORY, [&] {
            const BusCalls::Deadline deadline = BusCalls::Deadline::after(kServiceAnswerMs);
            *visible = overviewActive(BusCalls::threadBus(BusCalls::Which::Session, deadline), deadline)
                           ? TRUE
                           : FALSE;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Advise(IAppVisibilityEvents* callback, DWORD* cookie) override {
        if (callback == nullptr || cookie == nullptr) {
            return E_POINTER;
        }
        *cookie = 0;
        void* sink = nullptr;
        if (FAILED(callback->QueryInterface(IID_IAppVisibilityEvents, &sink)) || sink == nullptr) {
            return CONNECT_E_CANNOTCONNECT;
        }
        // The reference QueryInterface added is the one the advise holds.
        return SysCalls::guarded(E_OUTOFMEMORY, [&] {
            return g_launcher.get().advise(static_cast<IAppVisibilityEvents*>(sink), cookie);
        });
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        return SysCalls::guarded(E_UNEXPECTED, [&] { return g_launcher.get().unadvise(cookie); });
    }
};

const Com::BuiltInClass g_appVisibilityClass(OBJECT_ENTRY(CLSID_AppVisibility, AppVisibility));

} // namespace

} // namespace Platform::Desktop
