// The event system's logon events (SENS), built-in classes of the runtime.
//
// Objects. A subscription object (CLSID_CEventSubscription) only keeps its
// properties. An event system object (CLSID_CEventSystem) reaches the one
// store of the process: Store reads a subscription's properties and lists
// its subscriber's ISensLogon (one reference) under the subscription's id;
// Remove takes it off the list and releases it once no call to it is in
// progress. Transient subscriptions are the process's own: nothing is kept
// beyond it.
//
// EventDelivery. The store's subscribers are the subscribers of one watcher of
// the runtime (Watchers.h): its thread runs while a subscription is stored,
// in the multithreaded apartment, and calls the subscribers one at a time:
// - DisplayLock and DisplayUnlock for the session watcher's lock and unlock
//   (logind's LockedHint or the session table's "locked="), of the
//   process's own session for a per-user subscription, of every session
//   otherwise. The session watcher calls on its own thread; its changes are
//   queued for this thread, which an eventfd wakes.
// - StartScreenSaver and StopScreenSaver when the screen saver starts or
//   stops: it runs while org.freedesktop.ScreenSaver or org.gnome.ScreenSaver
//   on the session bus said ActiveChanged(true) last, or the X server's own
//   (MIT-SCREEN-SAVER) is on. Only the current owner of a service's name
//   speaks for it: the matches name the services, but a signal addressed to
//   this thread's connection reaches it from any peer, so each one's sender
//   is compared with the owner the thread follows. A name that changes
//   owner is asked again, so what a screen saver that ended said last no
//   longer counts. The X server's notify
//   comes through a watch of the desktop library (its own connection), and
//   its state is read again through the library's query.
// What the thread starts from is read before the first subscription returns
// (markReady); only a change from it is delivered. A display that goes away
// is followed again when it returns, its screen saver then read again; the
// rest goes on meanwhile. A session bus that goes away leaves what its
// screen savers said last until it returns; then what they say on it counts.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "com/ComBuiltIns.h"
#include "desktop/DesktopSources.h"
#include "desktop/LibraryWatch.h"
#include "kernel/Fd.h"
#include "kernel/PlatformLog.h"
#include "dbus/BusCalls.h"
#include "dbus/SessionBus.h"
#include "kernel/SysCalls.h"
#include "dbus/SystemBus.h"
#include "threads/Watchers.h"
#include "processes/SessionSources.h"
#include "win32/Kernel.h"
#include "win32/Sessions.h"
#include "win32/SystemEvents.h"

namespace Platform::Desktop {
namespace {

// ---- what a subscriber hears --------------------------------------------

enum class Event { DisplayLock, DisplayUnlock, StartScreenSaver, StopScreenSaver };

struct EventDelivery {
    Event event;
    DWORD session;     // the session the event concerns
    std::wstring user; // its user's name
};

struct EventSubscriber {
    ISensLogon* sink = nullptr; // one reference, released when removed
    bool perUser = true;
};

// The user of a listed session; empty when it is not listed.
std::wstring userOfSession(DWORD session) {
    std::vector<Sessions::SessionRecord> sessions;
    if (session == 0 || Sessions::currentSessions(sessions) != ERROR_SUCCESS) {
        return {};
    }
    for (const Sessions::SessionRecord& record : sessions) {
        if (record.id == session) {
            return record.user;
        }
    }
    return {};
}

void call(EventSubscriber& subscriber, const EventDelivery& delivery, DWORD ownSession) {
    if (subscriber.perUser && delivery.session != ownSession) {
        return;
    }
    BSTR user = SysAllocString(delivery.user.c_str());
    switch (delivery.event) {
    case Event::DisplayLock:
        subscriber.sink->DisplayLock(user);
        break;
    case Event::DisplayUnlock:
        subscriber.sink->DisplayUnlock(user);
        break;
    case Event::StartScreenSaver:
        subscriber.sink->StartScreenSaver(user);
        break;
    case Event::StopScreenSaver:
        subscriber.sink->StopScreenSaver(user);
        break;
    }
    SysFreeString(user);
}

// ---- the watcher's sources ----------------------------------------------

constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

// The lock changes the session watcher hands over, queued for the watcher
// thread.
struct LockChanges {
    std::mutex mutex;
    std::vector<std::pair<DWORD, DWORD>> queued; // (event, session), under mutex
    Fd wake;
};

void onSessionChange(DWORD event, DWORD session, void* context) {
    if (event != WTS_SESSION_LOCK && event != WTS_SESSION_UNLOCK) {
        return;
    }
    auto* changes = static_cast<LockChanges*>(context);
    {
        const std::lock_guard<std::mutex> guard(changes->mutex);
        changes->queued.emplace_back(event, session);
    }
    const uint64_t one = 1;
    (void)!::write(changes->wake.get(), &one, sizeof one);
}

// What the screen savers on the session bus said last, and who owns their
// names. The bus is last: closed first, before what its matches point to.
struct BusSavers {
    SystemBus::NameOwner owners[std::size(kScreenSavers)];
    std::string heardOwner[std::size(kScreenSavers)]; // whose word `active` holds
    bool active[std::size(kScreenSavers)] = {};
    SystemBus::Bus bus;
};

struct SaverSignal {
    BusSavers* savers;
    size_t index;
};

int onActiveChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* signal = static_cast<SaverSignal*>(data);
    int active = 0;
    if (signal->savers->owners[signal->index].sent(m) && sd_bus_message_read(m, "b", &active) >= 0) {
        signal->savers->active[signal->index] = active != 0;
    }
    return 0;
}

// The object path a screen saver service keeps its interface at.
std::string pathOf(const char* service) {
    std::string path = std::string("/") + service;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        }
    }
    return path;
}

// What screen saver `index` says now: GetActive of its name's owner; false
// when the name has none or it does not answer.
bool askActive(sd_bus* bus, size_t index, const BusCalls::Deadline& deadline) {
    if (!BusCalls::hasOwner(bus, kScreenSavers[index], deadline)) {
        return false;
    }
    SystemBus::Error error;
    SystemBus::Message reply;
    int active = 0;
    return BusCalls::callMethod(bus, deadline, kScreenSavers[index], pathOf(kScreenSavers[index]).c_str(),
                                kScreenSavers[index], "GetActive", error, reply, "") >= 0 &&
           sd_bus_message_read(reply.get(), "b", &active) >= 0 && active != 0;
}

// Reads again each screen saver whose name changed owner since its state was
// read: what the owner before said (a screen saver that ended while it ran)
// no longer counts, and the new owner, if any, says what it shows now.
void followOwners(BusSavers& savers) {
    if (!savers.bus) {
        return;
    }
    for (size_t i = 0; i < std::size(kScreenSavers); ++i) {
        if (savers.owners[i].owner() != savers.heardOwner[i]) {
            savers.heardOwner[i] = savers.owners[i].owner();
            savers.active[i] = askActive(savers.bus.get(), i, BusCalls::Deadline::after(kServiceAnswerMs));
        }
    }
}

// Listens for the screen savers' ActiveChanged, matched by their names, and
// reads what each says now. No session bus: nothing. Connects on `run`'s
// thread, for it.
void listenForSavers(Watchers::Run& run, BusSavers& savers,
                     SaverSignal (&signals)[std::size(kScreenSavers)]) {
    const BusCalls::Deadline connected = BusCalls::Deadline::after(SystemBus::kConnectMs);
    SystemBus::Bus bus = SessionBus::connect(connected, &run);
    if (!bus) {
        return;
    }
    bool listening = false;
    int refused = 0;
    for (size_t i = 0; i < std::size(kScreenSavers); ++i) {
        signals[i] = {&savers, i};
        const std::string rule = std::string("type='signal',sender='") + kScreenSavers[i] + "',interface='" +
                                 kScreenSavers[i] + "',member='ActiveChanged'";
        int r =
            BusCalls::addMatch(bus.get(), nullptr, rule.c_str(), &onActiveChanged, &signals[i], connected);
        if (r >= 0) {
            r = savers.owners[i].follow(bus.get(), kScreenSavers[i]);
        }
        listening = r >= 0 || listening;
        refused = r < 0 ? r : refused;
    }
    if (!listening) {
        Platform::logLine(kLogPrefix,
                          std::string("system events watcher hears no screen saver of the session bus: ") +
                              std::strerror(-refused));
        return;
    }
    // Asked after the matches are in place, so a change in between is seen.
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kServiceAnswerMs);
    for (size_t i = 0; i < std::size(kScreenSavers); ++i) {
        savers.heardOwner[i] = savers.owners[i].owner();
        savers.active[i] = askActive(bus.get(), i, deadline);
    }
    savers.bus = std::move(bus);
}

bool xScreenSaverOn(const TessarilDesktopTable* table) {
    int32_t on = 0;
    return table != nullptr && table->screenSaver(&on) == TESSARIL_DESKTOP_FOUND && on != 0;
}

// ---- the store and its watcher ------------------------------------------

class LogonEvents {
public:
    // Lists `sink` (the reference QueryInterface gave) under `id`, replacing
    // what was there. The watcher's start failure otherwise, with the sink
    // released.
    HRESULT store(const GUID& id, ISensLogon* sink, bool perUser);
    // Removes the subscription of `id`, if any.
    void remove(const GUID& id);

private:
    void run(Watchers::Run& run);
    void deliver(Watchers::Run& run, std::vector<EventDelivery>& deliveries, DWORD ownSession);

    struct GuidLess {
        bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
    };

    // Held only to read or change the map, never while a call is waited
    // for: a sink may store or remove from its own event.
    std::mutex m_mutex;
    std::map<GUID, DWORD, GuidLess> m_cookies; // subscription id -> subscriber cookie, under m_mutex
    Watchers::Subscribers<EventSubscriber> m_subscribers{
        {kLogPrefix, "system events watcher not started: ", "system events watcher ended: out of memory",
         "system events watcher"}};
};

Watchers::ProcessInstance<LogonEvents> g_logonEvents;

void releaseSubscriber(EventSubscriber& subscriber) {
    subscriber.sink->Release();
}

HRESULT LogonEvents::store(const GUID& id, ISensLogon* sink, bool perUser) {
    DWORD cookie = 0;
    const DWORD started = m_subscribers.subscribe(
        EventSubscriber{sink, perUser}, [this](Watchers::Run& run) { this->run(run); }, cookie);
    if (started != ERROR_SUCCESS) {
        sink->Release();
        return HRESULT_FROM_WIN32(started);
    }
    DWORD replaced = 0;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        replaced = std::exchange(m_cookies[id], cookie);
    }
    if (replaced != 0) {
        (void)m_subscribers.unsubscribe(replaced, &releaseSubscriber);
    }
    return S_OK;
}

void LogonEvents::remove(const GUID& id) {
    DWORD cookie = 0;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_cookies.find(id);
        if (found == m_cookies.end()) {
            return;
        }
        cookie = found->second;
        m_cookies.erase(found);
    }
    (void)m_subscribers.unsubscribe(cookie, &releaseSubscriber);
}

void LogonEvents::deliver(Watchers::Run& run, std::vector<EventDelivery>& deliveries, DWORD ownSession) {
    m_subscribers.deliver(run, std::span<const EventDelivery>(deliveries),
                          [ownSession](EventSubscriber& subscriber, const EventDelivery& delivery) {
                              call(subscriber, delivery, ownSession);
                          });
    deliveries.clear();
}

void LogonEvents::run(Watchers::Run& run) {
    // The sinks are called in the multithreaded apartment.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD ownSession = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &ownSession)) {
        ownSession = 0;
    }
    LockChanges locks;
    locks.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!locks.wake) {
        run.markReady();
        Platform::logLine(kLogPrefix, std::string("system events watcher stopped: ") + std::strerror(errno));
        run.idle();
        if (SUCCEEDED(apartment)) {
            CoUninitialize();
        }
        return;
    }
    DWORD sessionCookie = 0;
    const bool hearingSessions =
        PlatformSubscribeSessionChanges(&onSessionChange, &locks, &sessionCookie) != FALSE;
    BusSavers savers;
    SaverSignal signals[std::size(kScreenSavers)] = {};
    Watchers::Source lockSource(run);
    Watchers::Source busSource(run);
    const auto listen = [&] {
        listenForSavers(run, savers, signals);
        if (savers.bus && !busSource.attach(savers.bus.get(), Watchers::BusKind::Session)) {
            savers.bus.reset();
        }
        return static_cast<bool>(savers.bus);
    };
    // Without a session bus now there is none to wait for either.
    const bool hearsSavers = listen();
    const TessarilDesktopTable* table = library();
    TessarilDesktopWatchOptions options{};
    options.screenSaver = 1;
    LibraryWatch watch(run, options);
    bool xOn = xScreenSaverOn(table);
    const auto saverRuns = [&] {
        for (const bool active : savers.active) {
            if (active) {
                return true;
            }
        }
        return xOn;
    };
    bool running = saverRuns();
    run.markReady();

    (void)lockSource.follow(locks.wake.get());
    std::vector<EventDelivery> deliveries;
    while (!run.stopping()) {
        // Lock and unlock, in the order the session watcher saw them.
        uint64_t count = 0;
        (void)!::read(locks.wake.get(), &count, sizeof count);
        std::vector<std::pair<DWORD, DWORD>> queued;
        {
            const std::lock_guard<std::mutex> guard(locks.mutex);
            queued.swap(locks.queued);
        }
        for (const auto& [event, session] : queued) {
            deliveries.push_back({event == WTS_SESSION_LOCK ? Event::DisplayLock : Event::DisplayUnlock,
                                  session, userOfSession(session)});
        }
        // The screen savers. The loop processes one message of the bus per
        // turn, so each signal is weighed on its own, and a start and a stop
        // that arrive together are both delivered.
        const auto noteChange = [&] {
            if (const bool now = saverRuns(); now != running) {
                running = now;
                deliveries.push_back({now ? Event::StartScreenSaver : Event::StopScreenSaver, ownSession,
                                      userOfSession(ownSession)});
            }
        };
        if (savers.bus && busSource.lost()) {
            savers.bus.reset(); // the session bus went away: what it said last stays until it returns
            busSource.awaitBus(Watchers::BusKind::Session);
        } else if (hearsSavers && !savers.bus && busSource.fired()) {
            const std::vector<bool> before(std::begin(savers.active), std::end(savers.active));
            std::fill(std::begin(savers.active), std::end(savers.active), false);
            if (!listen()) {
                std::copy(before.begin(), before.end(), std::begin(savers.active));
                busSource.awaitBus(Watchers::BusKind::Session);
            }
        }
        followOwners(savers);
        if ((watch.dispatch() & (TESSARIL_DESKTOP_SCREEN_SAVER | TESSARIL_DESKTOP_LOST)) != 0) {
            xOn = xScreenSaverOn(table);
        }
        noteChange();
        deliver(run, deliveries, ownSession);

        if (!watch.prepare()) {
            run.idle();
            break;
        }
        const Watchers::Wake woken = run.wait();
        if (woken == Watchers::Wake::Stop) {
            break;
        }
        if (woken == Watchers::Wake::Failed) {
            Platform::logLine(kLogPrefix, "system events watcher stopped: it could not wait for its sources");
            run.idle();
            break;
        }
    }
    if (hearingSessions) {
        PlatformUnsubscribeSessionChanges(sessionCookie);
    }
    if (SUCCEEDED(apartment)) {
        CoUninitialize();
    }
}

// ---- COM objects --------------------------------------------------------

template <class T> HRESULT notImplemented(T** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT copyOut(const std::wstring& text, BSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = SysAllocString(text.c_str());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Automation is not offered: callers use the vtable.
#define TESSARIL_NO_AUTOMATION                                                                               \
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {                                       \
        if (count != nullptr) {                                                                              \
            *count = 0;                                                                                      \
        }                                                                                                    \
        return E_NOTIMPL;                                                                                    \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {                           \
        return notImplemented(info);                                                                         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {               \
        return E_NOTIMPL;                                                                                    \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, tagDISPPARAMS*, VARIANT*, tagEXCEPINFO*,    \
                                     UINT*) override {                                                       \
        return E_NOTIMPL;                                                                                    \
    }

class Subscription : public IEventSubscription,
                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                     public ATL::CComCoClass<Subscription, &CLSID_CEventSubscription> {
public:
    BEGIN_COM_MAP(Subscription)
    COM_INTERFACE_ENTRY_IID(IID_IEventSubscription, IEventSubscription)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, IEventSubscription)
    END_COM_MAP()

    TESSARIL_NO_AUTOMATION

    void FinalRelease() noexcept {
        if (m_subscriber != nullptr) {
            m_subscriber->Release();
        }
    }

    HRESULT STDMETHODCALLTYPE get_SubscriptionID(BSTR* value) override { return get(m_id, value); }
    HRESULT STDMETHODCALLTYPE put_SubscriptionID(BSTR value) override { return put(m_id, value); }
    HRESULT STDMETHODCALLTYPE get_SubscriptionName(BSTR* value) override { return get(m_name, value); }
    HRESULT STDMETHODCALLTYPE put_SubscriptionName(BSTR value) override { return put(m_name, value); }
    HRESULT STDMETHODCALLTYPE get_PublisherID(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_PublisherID(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_EventClassID(BSTR* value) override { return get(m_eventClass, value); }
    HRESULT STDMETHODCALLTYPE put_EventClassID(BSTR value) override { return put(m_eventClass, value); }
    HRESULT STDMETHODCALLTYPE get_MethodName(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_MethodName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SubscriberCLSID(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_SubscriberCLSID(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SubscriberInterface(IUnknown** value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        const std::lock_guard<std::mutex> guard(m_mutex);
        *value = m_subscriber;
        if (m_subscriber != nullptr) {
            m_subscriber->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SubscriberInterface(IUnknown* value) override {
        if (value != nullptr) {
            value->AddRef();
        }
        IUnknown* previous = nullptr;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            previous = std::exchange(m_subscriber, value);
        }
        if (previous != nullptr) {
            previous->Release();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PerUser(BOOL* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        const std::lock_guard<std::mutex> guard(m_mutex);
        *value = m_perUser ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_PerUser(BOOL value) override {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_perUser = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_OwnerSID(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_OwnerSID(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Enabled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Enabled(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MachineName(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_MachineName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPublisherProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutPublisherProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemovePublisherProperty(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPublisherPropertyCollection(IEventObjectCollection** collection) override {
        return notImplemented(collection);
    }
    HRESULT STDMETHODCALLTYPE GetSubscriberProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutSubscriberProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveSubscriberProperty(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSubscriberPropertyCollection(IEventObjectCollection** collection) override {
        return notImplemented(collection);
    }
    HRESULT STDMETHODCALLTYPE get_InterfaceID(BSTR* value) override { return notImplemented(value); }
    HRESULT STDMETHODCALLTYPE put_InterfaceID(BSTR) override { return E_NOTIMPL; }

private:
    HRESULT get(const std::wstring& field, BSTR* value) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return copyOut(field, value);
    }
    HRESULT put(std::wstring& field, BSTR value) {
        try {
            std::wstring text(value != nullptr ? value : L"", SysStringLen(value));
            const std::lock_guard<std::mutex> guard(m_mutex);
            field = std::move(text);
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    std::mutex m_mutex;
    std::wstring m_id;                // under m_mutex
    std::wstring m_name;              // under m_mutex
    std::wstring m_eventClass;        // under m_mutex
    IUnknown* m_subscriber = nullptr; // one reference, under m_mutex
    bool m_perUser = false;           // under m_mutex
};

// The text of a BSTR (which may hold no characters at all).
std::wstring textOf(BSTR text) {
    return std::wstring(text != nullptr ? text : L"", SysStringLen(text));
}

bool isSubscriptionProgId(BSTR progId) {
    return textOf(progId) == PROGID_EventSubscription;
}

// The id a removal query names: `SubscriptionID == {...}`, with blanks
// around the operator and the id optionally quoted. EVENT_E_QUERYSYNTAX with
// the index of the fault, or EVENT_E_QUERYFIELD for another field.
HRESULT parseRemoval(const std::wstring& query, GUID& id, int& errorIndex) {
    size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < query.size() && (query[at] == L' ' || query[at] == L'\t')) {
            ++at;
        }
    };
    skipBlanks();
    const size_t fieldStart = at;
    while (at < query.size() && (std::iswalnum(query[at]) != 0 || query[at] == L'_')) {
        ++at;
    }
    if (at == fieldStart) {
        errorIndex = static_cast<int>(at);
        return EVENT_E_QUERYSYNTAX;
    }
    if (query.compare(fieldStart, at - fieldStart, L"SubscriptionID") != 0) {
        errorIndex = static_cast<int>(fieldStart);
        return EVENT_E_QUERYFIELD;
    }
    skipBlanks();
    if (query.compare(at, 2, L"==") != 0) {
        errorIndex = static_cast<int>(at);
        return EVENT_E_QUERYSYNTAX;
    }
    at += 2;
    skipBlanks();
    const wchar_t quote = at < query.size() && (query[at] == L'"' || query[at] == L'\'') ? query[at] : L'\0';
    if (quote != L'\0') {
        ++at;
    }
    const size_t valueStart = at;
    const std::wstring value = query.substr(valueStart, 38);
    if (value.size() != 38 || IIDFromString(value.c_str(), &id) != S_OK) {
        errorIndex = static_cast<int>(valueStart);
        return EVENT_E_QUERYSYNTAX;
    }
    at += 38;
    if (quote != L'\0') {
        if (at >= query.size() || query[at] != quote) {
            errorIndex = static_cast<int>(at);
            return EVENT_E_QUERYSYNTAX;
        }
        ++at;
    }
    skipBlanks();
    if (at != query.size()) {
        errorIndex = static_cast<int>(at);
        return EVENT_E_QUERYSYNTAX;
    }
    return S_OK;
}

class EventSystem : public IEventSystem,
                    public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                    public ATL::CComCoClass<EventSystem, &CLSID_CEventSystem> {
public:
    BEGIN_COM_MAP(EventSystem)
    COM_INTERFACE_ENTRY_IID(IID_IEventSystem, IEventSystem)
    COM_INTERFACE_ENTRY_IID(IID_IDispatch, IEventSystem)
    END_COM_MAP()

    TESSARIL_NO_AUTOMATION

    HRESULT STDMETHODCALLTYPE Query(BSTR, BSTR, int*, IUnknown** found) override {
        return notImplemented(found);
    }
    HRESULT STDMETHODCALLTYPE Store(BSTR progId, IUnknown* object) override {
        try {
            return store(progId, object);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT STDMETHODCALLTYPE Remove(BSTR progId, BSTR query, int* errorIndex) override {
        try {
            if (!isSubscriptionProgId(progId)) {
                return E_INVALIDARG;
            }
            GUID id{};
            int index = 0;
            if (const HRESULT hr = parseRemoval(textOf(query), id, index); FAILED(hr)) {
                if (errorIndex != nullptr) {
                    *errorIndex = index;
                }
                return hr;
            }
            g_logonEvents.get().remove(id);
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT STDMETHODCALLTYPE get_EventObjectChangeEventClassID(BSTR* classId) override {
        return notImplemented(classId);
    }
    HRESULT STDMETHODCALLTYPE QueryS(BSTR, BSTR, IUnknown** found) override { return notImplemented(found); }
    HRESULT STDMETHODCALLTYPE RemoveS(BSTR, BSTR) override { return E_NOTIMPL; }

private:
    static HRESULT store(BSTR progId, IUnknown* object) {
        if (!isSubscriptionProgId(progId) || object == nullptr) {
            return E_INVALIDARG;
        }
        IEventSubscription* subscription = nullptr;
        if (FAILED(object->QueryInterface(IID_IEventSubscription, reinterpret_cast<void**>(&subscription))) ||
            subscription == nullptr) {
            return E_INVALIDARG;
        }
        BSTR idText = nullptr;
        BSTR classText = nullptr;
        IUnknown* subscriber = nullptr;
        BOOL perUser = FALSE;
        HRESULT hr = subscription->get_SubscriptionID(&idText);
        if (SUCCEEDED(hr)) {
            hr = subscription->get_EventClassID(&classText);
        }
        if (SUCCEEDED(hr)) {
            hr = subscription->get_SubscriberInterface(&subscriber);
        }
        if (SUCCEEDED(hr)) {
            hr = subscription->get_PerUser(&perUser);
        }
        subscription->Release();
        GUID id{};
        GUID eventClass{};
        if (SUCCEEDED(hr) && (subscriber == nullptr || IIDFromString(textOf(idText).c_str(), &id) != S_OK)) {
            hr = E_INVALIDARG;
        }
        if (SUCCEEDED(hr) && (IIDFromString(textOf(classText).c_str(), &eventClass) != S_OK ||
                              !IsEqualGUID(eventClass, SENSGUID_EVENTCLASS_LOGON))) {
            hr = EVENT_E_MISSING_EVENTCLASS;
        }
        SysFreeString(idText);
        SysFreeString(classText);
        ISensLogon* sink = nullptr;
        if (SUCCEEDED(hr) &&
            (FAILED(subscriber->QueryInterface(IID_ISensLogon, reinterpret_cast<void**>(&sink))) ||
             sink == nullptr)) {
            sink = nullptr;
            hr = E_NOINTERFACE;
        }
        if (subscriber != nullptr) {
            subscriber->Release();
        }
        if (FAILED(hr)) {
            return hr;
        }
        return g_logonEvents.get().store(id, sink, perUser != FALSE);
    }
};

#undef TESSARIL_NO_AUTOMATION

const Com::BuiltInClass g_eventSystemClass(OBJECT_ENTRY(CLSID_CEventSystem, EventSystem));
const Com::BuiltInClass g_subscriptionClass(OBJECT_ENTRY(CLSID_CEventSubscription, Subscription));

// The logon events' type library, SensEvents 2.0 (win32/SystemEvents.h).
std::shared_ptr<const TypeLib::Library> sensEventsTypeLibrary() {
    static const std::shared_ptr<const TypeLib::Library> library = [] {
        auto made = std::make_shared<TypeLib::Library>();
        made->libid = LIBID_SensEvents;
        made->major = 2;
        made->minor = 0;
        made->name = L"SensEvents";
        made->help = L"SENS Events Type Library";
        TypeLib::Interface logon;
        logon.iid = IID_ISensLogon;
        logon.parent = IID_IDispatch;
        logon.typeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FOLEAUTOMATION;
        logon.name = L"ISensLogon";
        MEMBERID dispid = 1;
        for (const wchar_t* method : {L"Logon", L"Logoff", L"StartShell", L"DisplayLock", L"DisplayUnlock",
                                      L"StartScreenSaver", L"StopScreenSaver"}) {
            TypeLib::Function function;
            function.dispid = dispid++;
            function.name = method;
            function.params.push_back({L"bstrUserName", VT_BSTR, PARAMFLAG_FIN});
            logon.functions.push_back(std::move(function));
        }
        made->interfaces.push_back(std::move(logon));
        return made;
    }();
    return library;
}

const Com::BuiltInTypeLibrary g_sensEventsTypeLibrary(LIBID_SensEvents, 2, 0, &sensEventsTypeLibrary);

} // namespace

} // namespace Platform::Desktop
