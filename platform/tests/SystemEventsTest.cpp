// The runtime's system-event classes over real sources: the event system's
// logon subscriptions hear the session table's and logind's lock changes
// (python3-dbusmock's logind on a private system bus), and, on a desktop of
// the test's own, the screen savers of the session bus and of the X server;
// app visibility hears GNOME Shell's overview (a dbusmock object). A peer
// that does not own a watched name sends the same signals and is not heard.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/inotify.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/DesktopSession.h"
#include "testing/LogindStandIn.h"
#include "testing/Recorded.h"
#include "testing/SessionTable.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/SystemEvents.h"

namespace {

using Testing::DesktopSession;

constexpr auto kDeadline = std::chrono::seconds(30);

struct EventHeard {
    std::wstring what; // the method, with its argument
    DWORD thread;
    APTTYPE apartment;
    bool operator==(const EventHeard&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EventHeard& h) {
    return out << std::string(h.what.begin(), h.what.end()) << " (apartment " << h.apartment << ")";
}

// A sink of the logon events and of app visibility that records what it is
// called with, on which thread and in which apartment.
class EventRecorder final : public ISensLogon, public IAppVisibilityEvents {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
            IsEqualIID(iid, IID_ISensLogon)) {
            *object = static_cast<ISensLogon*>(this);
        } else if (IsEqualIID(iid, IID_IAppVisibilityEvents) && m_launcher) {
            *object = static_cast<IAppVisibilityEvents*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0 && m_journal) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, tagDISPPARAMS*, VARIANT*, tagEXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Logon(BSTR user) override { return add(L"Logon", user); }
    HRESULT STDMETHODCALLTYPE Logoff(BSTR user) override { return add(L"Logoff", user); }
    HRESULT STDMETHODCALLTYPE StartShell(BSTR user) override { return add(L"StartShell", user); }
    HRESULT STDMETHODCALLTYPE DisplayLock(BSTR user) override { return add(L"DisplayLock", user); }
    HRESULT STDMETHODCALLTYPE DisplayUnlock(BSTR user) override { return add(L"DisplayUnlock", user); }
    HRESULT STDMETHODCALLTYPE StartScreenSaver(BSTR user) override { return add(L"StartScreenSaver", user); }
    HRESULT STDMETHODCALLTYPE StopScreenSaver(BSTR user) override { return add(L"StopScreenSaver", user); }
    HRESULT STDMETHODCALLTYPE AppVisibilityOnMonitorChanged(HMONITOR, MONITOR_APP_VISIBILITY,
                                                            MONITOR_APP_VISIBILITY) override {
        return add(L"AppVisibilityOnMonitorChanged", nullptr);
    }
    HRESULT STDMETHODCALLTYPE LauncherVisibilityChange(BOOL visible) override {
        return add(L"LauncherVisibilityChange", visible ? L"TRUE" : L"FALSE");
    }

    explicit EventRecorder(bool launcher = true) : m_launcher(launcher) {}
    ~EventRecorder() {
        if (m_journal) {
            m_journal->add("destroyed");
        }
    }

    // A sink on the heap that deletes itself with its last reference, as a
    // fire-and-forget sink does once its maker handed its reference (the one
    // it starts with) to its subscription. `onCall` runs first in each call,
    // which then writes what it heard: freed inside its own call, it would
    // write to freed memory. `journal` says "returned" when a call returns
    // and "destroyed" when the sink is deleted.
    static EventRecorder* owned(std::shared_ptr<Testing::Record<std::string>> journal,
                                std::function<void()> onCall) {
        auto* sink = new EventRecorder;
        sink->m_journal = std::move(journal);
        sink->m_onCall = std::move(onCall);
        sink->m_refs = 1;
        return sink;
    }

    // What was heard once there are `count` calls, or at the deadline.
    std::vector<EventHeard> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kDeadline, [&] { return m_heard.size() >= count; });
        return m_heard;
    }
    std::vector<std::wstring> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> out;
        for (const EventHeard& h : m_heard) {
            out.push_back(h.what);
        }
        return out;
    }
    ULONG references() const { return m_refs; }
    // The next call is heard, then returns only after release(): its
    // caller's sources pile up meanwhile.
    void holdNextCall() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }

private:
    HRESULT add(const wchar_t* method, const wchar_t* argument) {
        if (m_onCall) {
            m_onCall();
        }
        APTTYPE type = APTTYPE_CURRENT;
        APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
        (void)CoGetApartmentType(&type, &qualifier);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_heard.push_back({std::wstring(method) + L"(" + (argument != nullptr ? argument : L"") + L")",
                               GetCurrentThreadId(), type});
            m_changed.notify_all();
            m_changed.wait_for(lock, kDeadline, [&] { return !m_hold; });
        }
        if (m_journal) {
            m_journal->add("returned");
        }
        return S_OK;
    }

    const bool m_launcher;
    std::atomic<ULONG> m_refs{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<EventHeard> m_heard;
    bool m_hold = false;                                     // under m_mutex
    std::shared_ptr<Testing::Record<std::string>> m_journal; // set by owned()
    std::function<void()> m_onCall;
};

// Calls of `heard`, each as "Method(argument)".
std::vector<std::wstring> what(const std::vector<EventHeard>& heard) {
    std::vector<std::wstring> out;
    for (const EventHeard& h : heard) {
        out.push_back(h.what);
    }
    return out;
}

BSTR text(const std::wstring& value) {
    return SysAllocString(value.c_str());
}

std::wstring guidText(const GUID& guid) {
    wchar_t out[40] = {};
    StringFromGUID2(guid, out, 40);
    return out;
}

// {0F5C3A28-6D91-4B47-8E2A-C1B7D40E9F63}
constexpr GUID kOwnSubscription = {
    0x0F5C3A28u, 0x6D91u, 0x4B47u, {0x8E, 0x2A, 0xC1, 0xB7, 0xD4, 0x0E, 0x9F, 0x63}};
// {B6E2D071-3A58-4C9F-A1D4-72E8F05C3B19}
constexpr GUID kAllSubscription = {
    0xB6E2D071u, 0x3A58u, 0x4C9Fu, {0xA1, 0xD4, 0x72, 0xE8, 0xF0, 0x5C, 0x3B, 0x19}};

// An event system and the subscriptions a test stores in it.
class EventSystem {
public:
    EventSystem() {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_CEventSystem, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_ENABLE_CLOAKING,
                                   IID_IEventSystem, reinterpret_cast<void**>(&m_system)),
                  S_OK);
    }
    ~EventSystem() {
        if (m_system != nullptr) {
            m_system->Release();
        }
        CoUninitialize();
    }

    // Stores a logon subscription of `sink` under `id`.
    HRESULT store(const GUID& id, IUnknown* sink, BOOL perUser,
                  const GUID& eventClass = SENSGUID_EVENTCLASS_LOGON) {
        IEventSubscription* subscription = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_CEventSubscription, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IEventSubscription, reinterpret_cast<void**>(&subscription));
        if (FAILED(hr)) {
            return hr;
        }
        BSTR idText = text(guidText(id));
        BSTR classText = text(guidText(eventClass));
        BSTR name = text(L"SENS Logon Subscription");
        BSTR progId = text(PROGID_EventSubscription);
        subscription->put_SubscriptionID(idText);
        subscription->put_SubscriptionName(name);
        subscription->put_EventClassID(classText);
        subscription->put_SubscriberInterface(sink);
        subscription->put_PerUser(perUser);
        hr = m_system->Store(progId, subscription);
        subscription->Release();
        for (BSTR value : {idText, classText, name, progId}) {
            SysFreeString(value);
        }
        return hr;
    }
    HRESULT remove(const std::wstring& query, int* errorIndex = nullptr,
                   const std::wstring& progId = PROGID_EventSubscription) {
        BSTR criteria = text(query);
        BSTR kind = text(progId);
        int index = -1;
        const HRESULT hr = m_system->Remove(kind, criteria, &index);
        SysFreeString(criteria);
        SysFreeString(kind);
        if (errorIndex != nullptr) {
            *errorIndex = index;
        }
        return hr;
    }
    HRESULT remove(const GUID& id) { return remove(L"SubscriptionID == " + guidText(id)); }

private:
    IEventSystem* m_system = nullptr;
};

using Testing::ownUserName;

// ---- lock and unlock ------------------------------------------------------

enum class Source { Table, Logind };

class LockEventsTest : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        if (Testing::inLogindSession()) {
            GTEST_SKIP() << "logind gives this test a session of its own; the sessions here cannot be its";
        }
        m_me = ownUserName();
        ASSERT_FALSE(m_me.empty());
        const char* previous = std::getenv("XDG_SESSION_ID");
        m_hadSession = previous != nullptr;
        m_previousSession = previous != nullptr ? previous : "";
        ::setenv("XDG_SESSION_ID", "7", 1);
        if (GetParam() == Source::Table) {
            m_table = std::make_unique<Testing::TableSessions>();
            ASSERT_TRUE(m_table->write("7", "user=" + m_me + "\nstate=active\n"));
            ASSERT_TRUE(m_table->write("8", "user=alice\nstate=active\n"));
        } else {
            std::string why;
            if (!Testing::SystemBusStandIn::available("logind", why)) {
                GTEST_SKIP() << why;
            }
            m_logind = std::make_unique<Testing::LogindStandIn>();
            ASSERT_EQ(m_logind->start(), "");
            ASSERT_TRUE(m_logind->addSession("7", "seat0", ::geteuid(), m_me, true));
            ASSERT_TRUE(m_logind->addSession("8", "seat0", 4321, "alice", true));
        }
    }
    void TearDown() override {
        m_logind.reset();
        m_table.reset();
        if (m_hadSession) {
            ::setenv("XDG_SESSION_ID", m_previousSession.c_str(), 1);
        } else {
            ::unsetenv("XDG_SESSION_ID");
        }
    }

    void setLocked(const std::string& session, bool locked) {
        if (m_table) {
            const std::string user = session == "7" ? m_me : "alice";
            ASSERT_TRUE(m_table->write(session, "user=" + user +
                                                    "\nstate=active\nlocked=" + (locked ? "1" : "0") + "\n"));
        } else {
            ASSERT_TRUE(m_logind->setLockedHint(session, locked));
        }
    }

    std::string m_me;
    std::unique_ptr<Testing::TableSessions> m_table;
    std::unique_ptr<Testing::LogindStandIn> m_logind;
    bool m_hadSession = false;
    std::string m_previousSession;
};

// A per-user subscription hears its own session's lock and unlock; one for
// every user hears the other session's too. Each call comes on a thread of
// the runtime's, in the multithreaded apartment; after Remove, nothing.
TEST_P(LockEventsTest, APerUserSubscriptionHearsItsOwnSessionOnly) {
    EventRecorder own;
    EventRecorder all;
    {
        EventSystem events;
        ASSERT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(&own), TRUE), S_OK);
        ASSERT_EQ(events.store(kAllSubscription, static_cast<ISensLogon*>(&all), FALSE), S_OK);
        EXPECT_EQ(own.references(), 1u);

        // One at a time: the table's changes close together come in id order.
        ASSERT_NO_FATAL_FAILURE(setLocked("8", true));
        ASSERT_EQ(all.waitFor(1).size(), 1u);
        ASSERT_NO_FATAL_FAILURE(setLocked("7", true));
        ASSERT_EQ(all.waitFor(2).size(), 2u);
        ASSERT_NO_FATAL_FAILURE(setLocked("7", false));
        const std::wstring me(m_me.begin(), m_me.end());
        const std::vector<EventHeard> heardByAll = all.waitFor(3);
        EXPECT_EQ(what(heardByAll),
                  (std::vector<std::wstring>{L"DisplayLock(alice)", L"DisplayLock(" + me + L")",
                                             L"DisplayUnlock(" + me + L")"}));
        const std::vector<EventHeard> heardByOwn = own.waitFor(2);
        EXPECT_EQ(what(heardByOwn),
                  (std::vector<std::wstring>{L"DisplayLock(" + me + L")", L"DisplayUnlock(" + me + L")"}));
        for (const EventHeard& h : heardByAll) {
            EXPECT_EQ(h.apartment, APTTYPE_MTA) << h;
            EXPECT_NE(h.thread, GetCurrentThreadId()) << h;
        }

        ASSERT_EQ(events.remove(kOwnSubscription), S_OK);
        EXPECT_EQ(own.references(), 0u);
        ASSERT_NO_FATAL_FAILURE(setLocked("7", true));
        EXPECT_EQ(all.waitFor(4).size(), 4u);
        EXPECT_EQ(own.calls().size(), 2u);
        ASSERT_EQ(events.remove(L"  SubscriptionID==\"" + guidText(kAllSubscription) + L"\" "), S_OK);
    }
    EXPECT_EQ(all.references(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, LockEventsTest, ::testing::Values(Source::Table, Source::Logind),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return info.param == Source::Table ? "SessionTable" : "Logind";
                         });

// What Store and Remove refuse, and what they take.
TEST(SystemEventsTest, StoreAndRemoveCheckWhatTheyAreGiven) {
    Testing::TableSessions table; // no system bus: the session watcher reads the (empty) table
    EventSystem events;
    EventRecorder sink;
    EventRecorder noLauncher(false);
    // {11111111-2222-3333-4444-555555555555}
    const GUID other = {0x11111111u, 0x2222u, 0x3333u, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    EXPECT_EQ(events.store(kOwnSubscription, nullptr, TRUE), E_INVALIDARG);
    EXPECT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(&sink), TRUE, other),
              EVENT_E_MISSING_EVENTCLASS);
    EXPECT_EQ(sink.references(), 0u);
    ASSERT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(&sink), TRUE), S_OK);
    // Stored again under the same id, it replaces the first.
    ASSERT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(&noLauncher), TRUE), S_OK);
    EXPECT_EQ(sink.references(), 0u);
    EXPECT_EQ(noLauncher.references(), 1u);

    struct Case {
        const char* name;
        std::wstring query;
        HRESULT expected;
        int errorIndex;
    };
    const std::wstring id = guidText(kOwnSubscription);
    const Case cases[] = {
        {"another field", L"SubscriptionName == " + id, EVENT_E_QUERYFIELD, 0},
        {"one equals sign", L"SubscriptionID = " + id, EVENT_E_QUERYSYNTAX, 15},
        {"not an id", L"SubscriptionID == {nothing}", EVENT_E_QUERYSYNTAX, 18},
        {"an open quote", L"SubscriptionID == '" + id, EVENT_E_QUERYSYNTAX, 57},
        {"something after", L"SubscriptionID == " + id + L" OR 1", EVENT_E_QUERYSYNTAX, 57},
        {"nothing", L"", EVENT_E_QUERYSYNTAX, 0},
        {"an id never stored", L"SubscriptionID == " + guidText(other), S_OK, -1},
        {"the stored one, quoted", L"SubscriptionID == '" + id + L"'", S_OK, -1},
        {"again", L"SubscriptionID == " + id, S_OK, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int index = -1;
        EXPECT_EQ(events.remove(c.query, &index), c.expected);
        EXPECT_EQ(index, c.errorIndex);
    }
    EXPECT_EQ(noLauncher.references(), 0u);
    EXPECT_EQ(events.remove(L"SubscriptionID == " + id, nullptr, L"EventSystem.EventClass"), E_INVALIDARG);
}

// ---- the screen saver and the launcher -------------------------------------

// What the debug sink wrote to `path` so far.
std::string debugText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until the debug sink wrote `part` to `path` (from a watcher thread),
// woken by the changes of its folder.
bool waitForDebugText(const std::string& path, const std::string& part) {
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string folder = path.substr(0, path.find_last_of('/'));
    (void)::inotify_add_watch(inotify, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const bool found = Testing::pollUntil([&] { return debugText(path).find(part) != std::string::npos; },
                                          kDeadline, inotify);
    ::close(inotify);
    return found;
}

// A connection of the test's own to the session bus: it owns no name, and
// calls the stand-ins' methods.
class SessionPeer {
public:
    SessionPeer() {
        if (sd_bus_new(&m_bus) >= 0) {
            sd_bus_set_address(m_bus, DesktopSession::busAddress().c_str());
            sd_bus_set_bus_client(m_bus, 1);
            if (sd_bus_start(m_bus) < 0) {
                ADD_FAILURE() << "no session bus";
            }
        }
    }
    ~SessionPeer() { sd_bus_flush_close_unref(m_bus); }

    template <class... Args>
    bool call(const char* destination, const char* path, const char* interface, const char* member,
              const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r =
            sd_bus_call_method(m_bus, destination, path, interface, member, &error, nullptr, types, args...);
        if (r < 0) {
            ADD_FAILURE() << member << ": " << (error.message != nullptr ? error.message : "failed");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }
    sd_bus* bus() const { return m_bus; }

    // Has the shell's stand-in (a mock of org.gnome.Shell with the property
    // OverviewActive) report `active` as its overview state.
    bool setShellOverview(bool active) {
        const char* shell = "org.gnome.Shell";
        sd_bus_message* m = nullptr;
        bool ok = sd_bus_message_new_method_call(m_bus, &m, shell, "/org/gnome/Shell",
                                                 "org.freedesktop.DBus.Mock", "UpdateProperties") >= 0 &&
                  sd_bus_message_append(m, "sa{sv}", shell, 1, "OverviewActive", "b", active ? 1 : 0) >= 0;
        ok = ok && sd_bus_call(m_bus, m, 0, nullptr, nullptr) >= 0;
        sd_bus_message_unref(m);
        return ok;
    }

    // The object path a screen saver service keeps its interface at.
    static std::string screenSaverPath(const char* service) {
        std::string path = std::string("/") + service;
        for (char& c : path) {
            c = c == '.' ? '/' : c;
        }
        return path;
    }

private:
    sd_bus* m_bus = nullptr;
};

class DesktopEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!DesktopSession::available(why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(m_session.start(), "");
    }

    // A service of the session bus that a watcher of the runtime follows.
    struct Watched {
        const char* name;
        const char* watcher; // as its log lines name it
        const char* busName;
        // Starts the service on the session bus.
        std::function<bool()> startService;
        // Subscribes `sink`; `end` ends the subscription.
        std::function<bool(EventRecorder& sink, std::function<void()>& end)> subscribe;
        // Has the service turn on what the watcher hears.
        std::function<bool()> turnOn;
        const wchar_t* on;  // what the sink hears then
        const wchar_t* off; // and when it is off again
    };

    // The screen saver (GNOME's, with the event system's subscription of
    // the process's own session) and the launcher (GNOME Shell's overview,
    // advised on app visibility).
    std::vector<Watched> watchedServices() {
        const char* shell = "org.gnome.Shell";
        const char* gnome = "org.gnome.ScreenSaver";
        return {
            {"the screen saver", "system events watcher", gnome,
             [this, gnome] { return m_session.startSessionMock("gnome_screensaver", gnome).empty(); },
             [this](EventRecorder& sink, std::function<void()>& end) {
                 m_table = std::make_unique<Testing::TableSessions>();
                 m_events = std::make_unique<EventSystem>();
                 end = [this] {
                     EXPECT_EQ(m_events->remove(kOwnSubscription), S_OK);
                     m_events.reset();
                     m_table.reset();
                 };
                 return m_events->store(kOwnSubscription, static_cast<ISensLogon*>(&sink), TRUE) == S_OK;
             },
             [gnome] {
                 return SessionPeer().call(gnome, "/org/gnome/ScreenSaver", gnome, "SetActive", "b", 1);
             },
             L"StartScreenSaver()", L"StopScreenSaver()"},
            {"the launcher", "launcher watcher", shell,
             [this, shell] {
                 return m_session.startSessionObject(shell, "/org/gnome/Shell", shell).empty() &&
                        SessionPeer().call(shell, "/org/gnome/Shell", "org.freedesktop.DBus.Mock",
                                           "AddProperty", "ssv", shell, "OverviewActive", "b", 0);
             },
             [this](EventRecorder& sink, std::function<void()>& end) {
                 EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
                 DWORD cookie = 0;
                 const bool advised =
                     CoCreateInstance(CLSID_AppVisibility, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_ENABLE_CLOAKING, IID_IAppVisibility,
                                      reinterpret_cast<void**>(&m_visibility)) == S_OK &&
                     m_visibility->Advise(&sink, &cookie) == S_OK;
                 end = [this, cookie] {
                     if (m_visibility != nullptr) {
                         EXPECT_EQ(m_visibility->Unadvise(cookie), S_OK);
                         m_visibility->Release();
                         m_visibility = nullptr;
                     }
                     CoUninitialize();
                 };
                 return advised;
             },
             [] { return SessionPeer().setShellOverview(true); }, L"LauncherVisibilityChange(TRUE)",
             L"LauncherVisibilityChange(FALSE)"},
        };
    }

    DesktopSession m_session; // ended last
    std::unique_ptr<Testing::TableSessions> m_table;
    std::unique_ptr<EventSystem> m_events;
    IAppVisibility* m_visibility = nullptr;
};

// The screen saver runs while a screen saver on the session bus said so
// last, or the X server's own is on: each start and stop is heard once, also
// when several wait for the watcher while it is busy calling a sink. A
// peer that does not own org.freedesktop.ScreenSaver says ActiveChanged(true)
// for it first: had that been heard, the saver would still run after the
// GNOME one stopped, and no stop would come.
TEST_F(DesktopEventsTest, TheScreenSaverIsHeardFromItsOwnersOnly) {
    ASSERT_EQ(m_session.startSessionMock("gnome_screensaver", "org.gnome.ScreenSaver"), "");
    ASSERT_EQ(m_session.startSessionObject("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                           "org.freedesktop.ScreenSaver"),
              "");
    Testing::TableSessions table;
    EventRecorder sink;
    EventSystem events;
    ASSERT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(&sink), TRUE), S_OK);

    SessionPeer peer;
    ASSERT_GE(sd_bus_emit_signal(peer.bus(), "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                 "ActiveChanged", "b", 1),
              0);
    ASSERT_GE(sd_bus_flush(peer.bus()), 0);
    const char* gnome = "org.gnome.ScreenSaver";
    const auto setActive = [&](int active) {
        return peer.call(gnome, "/org/gnome/ScreenSaver", gnome, "SetActive", "b", active);
    };
    // A stop and a start that wait while the watcher is busy are both heard.
    sink.holdNextCall();
    ASSERT_TRUE(setActive(1));
    ASSERT_EQ(sink.waitFor(1).size(), 1u);
    ASSERT_TRUE(setActive(0));
    ASSERT_TRUE(setActive(1));
    sink.release();
    ASSERT_TRUE(setActive(0));
    EXPECT_EQ(what(sink.waitFor(4)),
              (std::vector<std::wstring>{L"StartScreenSaver()", L"StopScreenSaver()", L"StartScreenSaver()",
                                         L"StopScreenSaver()"}));

    ASSERT_EQ(m_session.run({"xset", "s", "activate"}), 0);
    EXPECT_EQ(sink.waitFor(5).size(), 5u);
    ASSERT_EQ(m_session.run({"xset", "s", "reset"}), 0);
    const std::vector<EventHeard> heard = sink.waitFor(6);
    EXPECT_EQ(what(heard),
              (std::vector<std::wstring>{L"StartScreenSaver()", L"StopScreenSaver()", L"StartScreenSaver()",
                                         L"StopScreenSaver()", L"StartScreenSaver()", L"StopScreenSaver()"}));
    for (const EventHeard& h : heard) {
        EXPECT_EQ(h.apartment, APTTYPE_MTA) << h;
    }
    ASSERT_EQ(events.remove(kOwnSubscription), S_OK);
    EXPECT_EQ(sink.references(), 0u);
}

// A peer that owns no screen saver's name addresses ActiveChanged(true) to
// the process's own connections, which the matches' sender does not keep
// out, under each service's interface in turn; then the owner of the other
// service starts and stops its screen saver, and is heard. Had the peer been
// heard, the saver would have started with it and never stopped.
TEST_F(DesktopEventsTest, TheScreenSaverIsNotHeardFromPeersAddressingItsConnection) {
    const char* freedesktop = "org.freedesktop.ScreenSaver";
    const char* gnome = "org.gnome.ScreenSaver";
    ASSERT_EQ(m_session.startSessionMock("gnome_screensaver", gnome), "");
    ASSERT_EQ(m_session.startSessionObject(freedesktop, "/org/freedesktop/ScreenSaver", freedesktop), "");
    Testing::TableSessions table;
    EventRecorder sink;
    EventSystem events;
    ASSERT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(&sink), TRUE), S_OK);
    SessionPeer peer;
    const std::vector<std::string> connections = Testing::processConnections(peer.bus());
    ASSERT_FALSE(connections.empty());
    const auto ownerSays = [&](const char* service, int active) {
        return peer.call(service, SessionPeer::screenSaverPath(service).c_str(), "org.freedesktop.DBus.Mock",
                         "EmitSignal", "sssav", service, "ActiveChanged", "b", 1, "b", active);
    };

    struct Case {
        const char* name;
        const char* spoofed; // the service the peer speaks for
        const char* owned;   // the service whose owner then speaks
    };
    const Case cases[] = {
        {"the freedesktop interface", freedesktop, gnome},
        {"GNOME's interface", gnome, freedesktop},
    };
    std::vector<std::wstring> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& connection : connections) {
            ASSERT_TRUE(Testing::sendAddressedSignal(peer.bus(), connection,
                                                     SessionPeer::screenSaverPath(c.spoofed).c_str(),
                                                     c.spoofed, "ActiveChanged", "b", 1))
                << connection;
        }
        ASSERT_TRUE(ownerSays(c.owned, 1));
        ASSERT_TRUE(ownerSays(c.owned, 0));
        expected.insert(expected.end(), {L"StartScreenSaver()", L"StopScreenSaver()"});
        EXPECT_EQ(what(sink.waitFor(expected.size())), expected);
    }
    ASSERT_EQ(events.remove(kOwnSubscription), S_OK);
    EXPECT_EQ(sink.references(), 0u);
}

// The launcher is GNOME Shell's overview: each change of OverviewActive is
// heard once, and what IsLauncherVisible reads agrees.
TEST_F(DesktopEventsTest, TheLauncherFollowsGnomeShellsOverview) {
    const char* shell = "org.gnome.Shell";
    ASSERT_EQ(m_session.startSessionObject(shell, "/org/gnome/Shell", shell), "");
    SessionPeer peer;
    ASSERT_TRUE(peer.call(shell, "/org/gnome/Shell", "org.freedesktop.DBus.Mock", "AddProperty", "ssv", shell,
                          "OverviewActive", "b", 0));
    const auto setOverview = [&](bool active) { return peer.setShellOverview(active); };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IAppVisibility* visibility = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_AppVisibility, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_ENABLE_CLOAKING,
                               IID_IAppVisibility, reinterpret_cast<void**>(&visibility)),
              S_OK);
    BOOL visible = TRUE;
    EXPECT_EQ(visibility->IsLauncherVisible(&visible), S_OK);
    EXPECT_FALSE(visible);
    EventRecorder sink;
    EventRecorder refused(false);
    DWORD cookie = 0;
    EXPECT_EQ(visibility->Advise(&refused, &cookie), CONNECT_E_CANNOTCONNECT);
    ASSERT_EQ(visibility->Advise(&sink, &cookie), S_OK);
    ASSERT_NE(cookie, 0u);

    ASSERT_TRUE(setOverview(false)); // unchanged
    ASSERT_TRUE(setOverview(true));
    EXPECT_EQ(sink.waitFor(1).size(), 1u);
    EXPECT_EQ(visibility->IsLauncherVisible(&visible), S_OK);
    EXPECT_TRUE(visible);
    ASSERT_TRUE(setOverview(false));
    const std::vector<EventHeard> heard = sink.waitFor(2);
    EXPECT_EQ(what(heard), (std::vector<std::wstring>{L"LauncherVisibilityChange(TRUE)",
                                                      L"LauncherVisibilityChange(FALSE)"}));
    for (const EventHeard& h : heard) {
        EXPECT_EQ(h.apartment, APTTYPE_MTA) << h;
    }
    EXPECT_EQ(visibility->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.references(), 0u);
    EXPECT_EQ(visibility->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    visibility->Release();
    CoUninitialize();
}

// A sink held only by its subscription leaves from inside its call, by
// removing its logon subscription or by unadvising itself from app
// visibility: it is released once its call has returned, not under it.
TEST_F(DesktopEventsTest, ASinkHeldOnlyByItsSubscriptionOutlivesItsCallWhenItLeavesFromIt) {
    const char* shell = "org.gnome.Shell";
    const char* gnome = "org.gnome.ScreenSaver";
    ASSERT_EQ(m_session.startSessionMock("gnome_screensaver", gnome), "");
    ASSERT_EQ(m_session.startSessionObject(shell, "/org/gnome/Shell", shell), "");
    SessionPeer peer;
    ASSERT_TRUE(peer.call(shell, "/org/gnome/Shell", "org.freedesktop.DBus.Mock", "AddProperty", "ssv", shell,
                          "OverviewActive", "b", 0));
    Testing::TableSessions table;
    EventSystem events;
    struct Case {
        const char* name;
        bool logon; // else the launcher
    };
    const Case cases[] = {
        {"a logon sink removes its subscription", true},
        {"a launcher sink unadvises itself", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = std::make_shared<Testing::Record<std::string>>();
        HRESULT fromCall = E_FAIL;
        if (c.logon) {
            EventRecorder* sink =
                EventRecorder::owned(journal, [&] { fromCall = events.remove(kOwnSubscription); });
            ASSERT_EQ(events.store(kOwnSubscription, static_cast<ISensLogon*>(sink), TRUE), S_OK);
            sink->Release();
            ASSERT_TRUE(peer.call(gnome, "/org/gnome/ScreenSaver", gnome, "SetActive", "b", 1));
        } else {
            IAppVisibility* visibility = nullptr;
            ASSERT_EQ(CoCreateInstance(CLSID_AppVisibility, nullptr,
                                       CLSCTX_INPROC_SERVER | CLSCTX_ENABLE_CLOAKING, IID_IAppVisibility,
                                       reinterpret_cast<void**>(&visibility)),
                      S_OK);
            DWORD cookie = 0;
            EventRecorder* sink =
                EventRecorder::owned(journal, [&] { fromCall = visibility->Unadvise(cookie); });
            ASSERT_EQ(visibility->Advise(static_cast<IAppVisibilityEvents*>(sink), &cookie), S_OK);
            sink->Release();
            ASSERT_TRUE(peer.setShellOverview(true));
            EXPECT_EQ(journal->waitFor(2), (std::vector<std::string>{"returned", "destroyed"}));
            visibility->Release();
        }
        EXPECT_EQ(journal->waitFor(2), (std::vector<std::string>{"returned", "destroyed"}));
        EXPECT_EQ(fromCall, S_OK);
    }
}

// A session bus that crashes under a watcher of its: the loss is said in one
// log line naming the watcher, and once the bus is back (at its place, with
// its service started again) the watcher hears the service on it.
TEST_F(DesktopEventsTest, ASessionBusThatClosesIsSaidOnceAndHeardAgainOnceItReturns) {
    const std::string log = Testing::rootFolder() + "/session-bus-watchers.txt";
    const char* previous = std::getenv("TESSARIL_DEBUG_OUTPUT");
    const std::string previousDebug = previous != nullptr ? previous : "";
    for (const Watched& c : watchedServices()) {
        SCOPED_TRACE(c.name);
        ::unlink(log.c_str());
        ASSERT_TRUE(c.startService());
        // Set while no watcher runs: the watcher threads read it for each line.
        ::setenv("TESSARIL_DEBUG_OUTPUT", log.c_str(), 1);
        EventRecorder sink;
        std::function<void()> end = [] {};
        EXPECT_TRUE(c.subscribe(sink, end));

        m_session.stopSessionBus();
        const std::string lost = std::string(c.watcher) + " lost the session bus: ";
        EXPECT_TRUE(waitForDebugText(log, lost)) << debugText(log);
        ASSERT_EQ(m_session.restartSessionBus(), "");
        ASSERT_TRUE(c.startService());
        ASSERT_TRUE(c.turnOn());
        const std::vector<EventHeard> heard = sink.waitFor(1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard.front().what, c.on);

        end();
        EXPECT_EQ(sink.references(), 0u);
        const std::string said = debugText(log);
        size_t lines = 0;
        for (size_t at = said.find(" lost "); at != std::string::npos; at = said.find(" lost ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << said;
        EXPECT_NE(said.find(lost), std::string::npos) << said;
        if (previous != nullptr) {
            ::setenv("TESSARIL_DEBUG_OUTPUT", previousDebug.c_str(), 1);
        } else {
            ::unsetenv("TESSARIL_DEBUG_OUTPUT");
        }
    }
}

// A service that ends while the screen saver it speaks for runs, or while
// GNOME Shell's overview shows, says no change as it goes: the watcher hears
// its name leave the bus, and what it said last no longer counts.
TEST_F(DesktopEventsTest, AServiceThatEndsTakesWhatItSaidWithIt) {
    for (const Watched& c : watchedServices()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.startService());
        EventRecorder sink;
        std::function<void()> end = [] {};
        EXPECT_TRUE(c.subscribe(sink, end));
        ASSERT_TRUE(c.turnOn());
        EXPECT_EQ(what(sink.waitFor(1)), std::vector<std::wstring>{c.on});
        ASSERT_TRUE(m_session.stopSessionMock(c.busName));
        EXPECT_EQ(what(sink.waitFor(2)), (std::vector<std::wstring>{c.on, c.off}));
        end();
        EXPECT_EQ(sink.references(), 0u);
    }
}

} // namespace
