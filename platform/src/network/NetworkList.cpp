// The network list manager, a built-in class of the runtime.
//
// Objects: the manager (INetworkListManager and IConnectionPointContainer on
// one object) and the connection points FindConnectionPoint hands out, each
// holding a reference on its manager, so no cycle keeps either alive. The
// advised sinks and the watcher thread belong to the manager's event state,
// which the thread shares: a manager released from inside a callback leaves
// the thread to end on its own without freeing what it still uses.
//
// Queries read the source that answers at the time of the call
// (NetworkSources.h). The watcher starts with the first advised sink and
// ends with the last. It chooses NetworkManager when the name has an owner,
// and calls every sink for each batch of NetworkManager signals that may
// concern connectivity (PropertiesChanged, standard or legacy,
// StateChanged, DeviceAdded, DeviceRemoved), also when the flags stayed the
// same; a signal counts only when the current owner of NetworkManager's name
// sent it, as one addressed to the connection reaches it from any peer
// whatever the match says. When NetworkManager's name loses its owner or the
// bus connection ends, the watcher chooses again and tells the sinks what the
// new source says. Otherwise it listens to rtnetlink's link, address and
// route groups; after the first notification of a burst it lets the burst
// settle for kDebounceMs on the process clock, reads the tables again, and
// calls the sinks only when the flags changed. Beside the kernel it follows
// NetworkManager's name on the system bus: when the name gains an owner the
// watcher chooses again and tells the sinks what NetworkManager says, so a
// NetworkManager that starts after its watcher (a service started first at
// boot) is taken up at once. The match goes in before the owner is asked
// for, so an arrival between the two is not missed.
//
// A system bus that closes is said once by the run's loop; the watcher then
// chooses again, and while the kernel is its source it waits for the bus to
// return, to follow NetworkManager's name on it again.
//
// The watcher is one of the runtime's (Watchers.h): it sleeps in its run's
// loop on its sources and its wake-up descriptor, with nothing on a timer but
// the settling wait after a notification, and calls the sinks on its own
// thread only. Unadvise waits for a call of its sink in progress; a sink may
// unadvise itself or others from its call.
#include <sys/socket.h>

#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "com/ComBuiltIns.h"
#include "dbus/BusCalls.h"
#include "kernel/Fd.h"
#include "network/NetworkSources.h"
#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "dbus/SystemBus.h"
#include "threads/Watchers.h"
#include "win32/NetworkList.h"

namespace Platform::Network {
namespace {

// How long a burst of kernel notifications may settle before the tables
// are read again: a link coming up brings its addresses and routes within a
// few milliseconds, and one reading of the result is enough.
constexpr DWORD kDebounceMs = 200;

constexpr uint32_t kKernelGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Lost: NetworkManager's name lost its owner, or (watching the kernel) it
// gained one; BusLost: the system bus closed the connection (which the run's
// loop has said in a log line).
enum class Outcome { Stopped, Lost, BusLost, Unavailable };

class EventState : public std::enable_shared_from_this<EventState> {
public:
    HRESULT advise(IUnknown* sink, DWORD* cookie);
    HRESULT unadvise(DWORD cookie);
    // The manager's end: stops the watcher and drops every sink.
    void close();

private:
    void run(Watchers::Run& run);
    Outcome watchNetworkManager(Watchers::Run& run, sd_bus* bus, bool announce);
    // Watches the kernel until the run ends (Stopped) or, with
    // `followManager`, NetworkManager's name gains an owner (Lost: the kernel
    // is no longer the source to watch).
    Outcome watchKernel(Watchers::Run& run, bool announce, bool followManager);
    void deliver(Watchers::Run& run, NLM_CONNECTIVITY flags);

    // Each sink holds one reference, dropped by Unadvise or the manager's end.
    Watchers::Subscribers<INetworkListManagerEvents*> m_sinks{
        {kLogPrefix, "network watcher not started: ", "network watcher ended: out of memory",
         "network watcher"}};
};

HRESULT EventState::advise(IUnknown* unknown, DWORD* cookie) {
    void* raw = nullptr;
    if (FAILED(unknown->QueryInterface(IID_INetworkListManagerEvents, &raw)) || raw == nullptr) {
        return CONNECT_E_CANNOTCONNECT;
    }
    // The reference QueryInterface added is the one the connection holds.
    auto* events = static_cast<INetworkListManagerEvents*>(raw);
    // The run holds the state it uses: a manager released from inside a
    // callback leaves it to end on its own.
    const DWORD result = m_sinks.subscribe(
        events, [self = shared_from_this()](Watchers::Run& run) { self->run(run); }, *cookie);
    if (result != ERROR_SUCCESS) {
        events->Release();
        return HRESULT_FROM_WIN32(result);
    }
    return S_OK;
}

HRESULT EventState::unadvise(DWORD cookie) {
    const bool found =
        m_sinks.unsubscribe(cookie, [](INetworkListManagerEvents* events) { events->Release(); });
    return found ? S_OK : CONNECT_E_NOCONNECTION;
}

void EventState::close() {
    m_sinks.clear([](INetworkListManagerEvents* events) { events->Release(); });
}

void EventState::run(Watchers::Run& run) {
    while (!run.stopping()) {
        // Sinks are told of a new source only once they knew another: the
        // first source's state is the one Advise returned with. (Before the
        // run is ready no sink is listed yet, and Advise holds the list.)
        const bool announce = run.isReady();
        // A NetworkManager the watcher cannot listen to is not taken up
        // again on its next arrival: that would only fail the same way.
        bool followManager = true;
        if (SystemBus::Bus bus = SystemBus::connectIfOwned(
                kNetworkManager, BusCalls::Deadline::after(SystemBus::kConnectMs), &run)) {
            const Outcome outcome = watchNetworkManager(run, bus.get(), announce);
            if (outcome == Outcome::Stopped) {
                return;
            }
            if (outcome == Outcome::Lost) {
                logLine(kLogPrefix, "network watcher lost NetworkManager; choosing the source again");
                continue;
            }
            if (outcome == Outcome::BusLost) {
                continue;
            }
            followManager = false;
        }
        if (watchKernel(run, run.isReady(), followManager) == Outcome::Stopped) {
            return;
        }
        logLine(kLogPrefix, "network watcher sees NetworkManager start; choosing the source again");
    }
}

void EventState::deliver(Watchers::Run& run, NLM_CONNECTIVITY flags) {
    m_sinks.deliver(
        run, std::span<const NLM_CONNECTIVITY>(&flags, 1),
        [](INetworkListManagerEvents* events, NLM_CONNECTIVITY now) { events->ConnectivityChanged(now); });
}

// What NetworkManager's handlers tell the watcher loop.
struct ManagerSignals {
    bool changed = false;
    bool lost = false;
    SystemBus::NameOwner manager; // NetworkManager's name
};

int onManagerSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* signals = static_cast<ManagerSignals*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    if (member != nullptr && signals->manager.sent(m) &&
        (std::strcmp(member, "PropertiesChanged") == 0 || std::strcmp(member, "StateChanged") == 0 ||
         std::strcmp(member, "DeviceAdded") == 0 || std::strcmp(member, "DeviceRemoved") == 0)) {
        signals->changed = true;
    }
    return 0;
}

int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    bool owned = false;
    if (SystemBus::readOwnerChange(m, owned) && !owned) {
        static_cast<ManagerSignals*>(userdata)->lost = true;
    }
    return 0;
}

// Sets the flag it is given when NetworkManager's name gains an owner.
int onOwnerArrived(sd_bus_message* m, void* userdata, sd_bus_error*) {
    bool owned = false;
    if (SystemBus::readOwnerChange(m, owned) && owned) {
        *static_cast<bool*>(userdata) = true;
    }
    return 0;
}

Outcome EventState::watchNetworkManager(Watchers::Run& run, sd_bus* bus, bool announce) {
    ManagerSignals signals;
    // Any interface and member on the manager's object: the handler picks the
    // signals that may concern connectivity.
    int r =
        BusCalls::matchSignal(bus, nullptr, kNetworkManager, kNetworkManagerPath, nullptr, nullptr,
                              &onManagerSignal, &signals, BusCalls::Deadline::after(SystemBus::kBusItselfMs));
    if (r >= 0) {
        r = SystemBus::matchOwnerChanges(bus, kNetworkManager, &onOwnerChanged, &signals);
    }
    if (r >= 0) {
        r = signals.manager.follow(bus, kNetworkManager);
    }
    if (r < 0) {
        logLine(kLogPrefix, std::string("network watcher cannot listen to NetworkManager: ") +
                                std::strerror(-r) + "; watching the kernel's tables");
        return Outcome::Unavailable;
    }
    // The matches are in place before the owner is checked, so a departure
    // in between is not missed.
    if (!BusCalls::hasOwner(bus, kNetworkManager, BusCalls::Deadline::after(SystemBus::kBusItselfMs))) {
        return Outcome::Lost;
    }
    if (announce) {
        NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
        if (networkManagerFlags(bus, flags)) {
            deliver(run, flags);
        }
    }
    Watchers::Source source(run);
    if (!source.attach(bus, Watchers::BusKind::System)) {
        return Outcome::Unavailable;
    }
    run.markReady();
    for (;;) {
        if (source.lost()) {
            return Outcome::BusLost;
        }
        if (signals.lost) {
            return Outcome::Lost;
        }
        if (signals.changed) {
            signals.changed = false;
            NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
            if (networkManagerFlags(bus, flags)) {
                deliver(run, flags);
            }
        }
        const Watchers::Wake wake = run.wait();
        if (wake == Watchers::Wake::Failed) {
            return Outcome::Lost;
        }
        if (wake == Watchers::Wake::Stop) {
            return Outcome::Stopped;
        }
    }
}

Outcome EventState::watchKernel(Watchers::Run& run, bool announce, bool followManager) {
    // The name is followed on a connection of its own; without a system bus
    // the watcher waits for one to come, and then follows the name on it.
    bool arrived = false;
    SystemBus::Bus bus;
    Watchers::Source busSource(run);
    // Whether NetworkManager's name has an owner on a bus just connected.
    const auto followName = [&] {
        bus = SystemBus::connect(BusCalls::Deadline::after(SystemBus::kConnectMs), &run);
        if (bus && (SystemBus::matchOwnerChanges(bus.get(), kNetworkManager, &onOwnerArrived, &arrived) < 0 ||
                    !busSource.attach(bus.get(), Watchers::BusKind::System))) {
            bus.reset();
        }
        if (!bus) {
            busSource.awaitBus(Watchers::BusKind::System);
            return false;
        }
        return BusCalls::hasOwner(bus.get(), kNetworkManager,
                                  BusCalls::Deadline::after(SystemBus::kBusItselfMs));
    };
    if (followManager && followName()) {
        return Outcome::Lost; // it arrived since the source was chosen
    }
    // Subscribed before the first reading, so no change falls between them.
    Platform::Fd socket = openRouteSocket(kKernelGroups);
    Watchers::Source kernel(run);
    if (!socket || !kernel.follow(socket.get())) {
        if (!socket) {
            logLine(kLogPrefix,
                    std::string("network watcher cannot listen to the kernel: ") + std::strerror(errno));
        }
        run.markReady();
        run.idle();
        return Outcome::Stopped;
    }
    NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
    bool known = kernelFlags(flags);
    if (announce && known) {
        deliver(run, flags);
    }
    run.markReady();
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        if (followManager) {
            if (arrived) {
                return Outcome::Lost;
            }
            if (bus && busSource.lost()) {
                bus.reset(); // the kernel stays the source; the name is followed again once the bus returns
                busSource.awaitBus(Watchers::BusKind::System);
            } else if (!bus && busSource.fired() && followName()) {
                return Outcome::Lost;
            }
        }
        const Watchers::Wake wake = run.wait();
        if (wake == Watchers::Wake::Failed || wake == Watchers::Wake::Stop) {
            return Outcome::Stopped;
        }
        if (!kernel.fired()) {
            continue;
        }
        if (run.settle(kDebounceMs)) {
            return Outcome::Stopped;
        }
        // The notifications only say that something changed; a fresh reading
        // says what. A lost notification (ENOBUFS) means the same.
        for (;;) {
            const ssize_t n = SysCalls::retry(
                [&] { return ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
            if (n < 0 && errno != ENOBUFS) {
                break;
            }
        }
        NLM_CONNECTIVITY now = NLM_CONNECTIVITY_DISCONNECTED;
        if (kernelFlags(now) && (!known || now != flags)) {
            flags = now;
            known = true;
            deliver(run, flags);
        }
    }
}

class Manager;

class ConnectionPoint : public IConnectionPoint, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(ConnectionPoint)
    COM_INTERFACE_ENTRY_IID(IID_IConnectionPoint, IConnectionPoint)
    END_COM_MAP()

    // Called once, before the point is handed out: it takes a reference on
    // `manager`.
    void init(Manager* manager, std::shared_ptr<EventState> events) noexcept;
    // The events go before the manager's reference, whose release may close
    // them.
    void FinalRelease() noexcept;

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        if (iid == nullptr) {
            return E_POINTER;
        }
        *iid = IID_INetworkListManagerEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) {
            return E_POINTER;
        }
        *cookie = 0;
        try {
            return m_events->advise(sink, cookie);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        try {
            return m_events->unadvise(cookie);
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override {
        if (connections != nullptr) {
            *connections = nullptr;
        }
        return E_NOTIMPL;
    }

private:
    Manager* m_manager = nullptr; // one reference
    std::shared_ptr<EventState> m_events;
};

class Manager : public INetworkListManager,
                public IConnectionPointContainer,
                public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                public ATL::CComCoClass<Manager, &CLSID_NetworkListManager> {
public:
    BEGIN_COM_MAP(Manager)
    COM_INTERFACE_ENTRY_IID(IID_INetworkListManager, INetworkListManager)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, INetworkListManager)
    COM_INTERFACE_ENTRY_IID(IID_IConnectionPointContainer, IConnectionPointContainer)
    END_COM_MAP()

    HRESULT FinalConstruct() noexcept {
        try {
            m_events = std::make_shared<EventState>();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    void FinalRelease() noexcept {
        if (!m_events) {
            return; // FinalConstruct failed
        }
        try {
            m_events->close();
        } catch (...) {
            logLine(kLogPrefix, "network list manager: its sinks could not all be released");
        }
    }

    // Automation is not offered: its callers use the vtable.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        return notImplemented(info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, tagDISPPARAMS*, VARIANT*, tagEXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK, IEnumNetworks** networks) override {
        return notImplemented(networks);
    }
    HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork** network) override {
        return notImplemented(network);
    }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** connections) override {
        return notImplemented(connections);
    }
    HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection** connection) override {
        return notImplemented(connection);
    }
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* connected) override {
        return answer(connected, [](NLM_CONNECTIVITY flags) { return (flags & kInternet) != 0; });
    }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* connected) override {
        return answer(connected,
                      [](NLM_CONNECTIVITY flags) { return flags != NLM_CONNECTIVITY_DISCONNECTED; });
    }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* connectivity) override {
        if (connectivity == nullptr) {
            return E_POINTER;
        }
        NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
        const HRESULT hr = currentFlags(flags);
        if (SUCCEEDED(hr)) {
            *connectivity = flags;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ClearSimulatedProfileInfo() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return notImplemented(points);
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (point == nullptr) {
            return E_POINTER;
        }
        *point = nullptr;
        if (!IsEqualIID(iid, IID_INetworkListManagerEvents)) {
            return CONNECT_E_NOCONNECTION;
        }
        ATL::CComObject<ConnectionPoint>* made = nullptr;
        if (const HRESULT hr = ATL::CComObject<ConnectionPoint>::CreateInstance(&made); FAILED(hr)) {
            return hr;
        }
        made->init(this, m_events);
        made->AddRef();
        *point = made;
        return S_OK;
    }

private:
    template <class T> static HRESULT notImplemented(T** out) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    template <class Rule> static HRESULT answer(VARIANT_BOOL* out, Rule rule) {
        if (out == nullptr) {
            return E_POINTER;
        }
        NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
        const HRESULT hr = currentFlags(flags);
        if (SUCCEEDED(hr)) {
            *out = rule(flags) ? VARIANT_TRUE : VARIANT_FALSE;
        }
        return hr;
    }

    std::shared_ptr<EventState> m_events; // made by FinalConstruct
};

void ConnectionPoint::init(Manager* manager, std::shared_ptr<EventState> events) noexcept {
    m_manager = manager;
    m_events = std::move(events);
    static_cast<INetworkListManager*>(m_manager)->AddRef();
}

void ConnectionPoint::FinalRelease() noexcept {
    m_events.reset();
    if (m_manager != nullptr) {
        static_cast<INetworkListManager*>(m_manager)->Release();
    }
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) {
        return E_POINTER;
    }
    *container = m_manager;
    (*container)->AddRef();
    return S_OK;
}

const Com::BuiltInClass g_managerClass(OBJECT_ENTRY(CLSID_NetworkListManager, Manager));

} // namespace

} // namespace Platform::Network
