// The registrar of the session's system events on a thread of its own, as
// the window thread runs it, over the runtime's real event classes on a
// desktop of the test's own (Xvfb, a private session bus with python3-
// dbusmock's gnome_screensaver and a plain org.gnome.Shell object, the
// session table): the sink it registers sets the desktop flags and
// publishes through a recording bus, and unregistering releases it.
#include "modules/session/QvWinGorsey.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/session/QvEnvironmentState.h"
#include "modules/session/tests/HethraFakes.h"
#include "testing/DesktopSession.h"
#include "testing/LogCapture.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"

namespace {

using HethraTesting::Published;
using HethraTesting::RecordingStanlow;
using Ostrel::QvWinGorsey;

// A thread that runs what it is handed, one at a time, as the window thread
// runs the registrar's two steps.
class StepThread {
public:
    StepThread() : m_thread([this] { loop(); }) {}
    ~StepThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    template <class F> auto run(F step) {
        auto task = std::make_shared<std::packaged_task<decltype(step())()>>(std::move(step));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_steps.push_back([task] { (*task)(); });
        }
        m_changed.notify_all();
        return task->get_future().get();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return m_done || !m_steps.empty(); });
                if (m_steps.empty()) {
                    return;
                }
                step = std::move(m_steps.front());
                m_steps.erase(m_steps.begin());
            }
            step();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::function<void()>> m_steps;
    bool m_done = false;
    std::thread m_thread;
};

// A registrar whose logon subscription fails.
class NoLogonEvents : public QvWinGorsey {
public:
    HRESULT RegisterDisplayEvents() override { return E_FAIL; }
};

void clearFlags() {
    Ostrel::environmentState().setMetroMode(false);
    Ostrel::environmentState().setScreenSaver(false);
    Ostrel::environmentState().setSessionLocked(false);
}

TEST(QvWinGorseyTest, AThreadAlreadyInAnApartmentRegistersNothing) {
    for (const DWORD model : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
        SCOPED_TRACE(model);
        StepThread thread;
        QvWinGorsey registrar;
        Testing::LogCapture log;
        EXPECT_EQ(thread.run([&] {
            const HRESULT entered = CoInitializeEx(nullptr, model);
            const HRESULT hr = registrar.RegisterSystemEvents();
            const HRESULT undone = registrar.UnRegisterSystemEvents();
            if (SUCCEEDED(entered)) {
                CoUninitialize();
            }
            // Still in the apartment it entered itself: the registrar left
            // nothing of its own behind.
            APTTYPE type = APTTYPE_CURRENT;
            APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
            return std::vector<HRESULT>{hr, undone, CoGetApartmentType(&type, &qualifier)};
        }),
                  (std::vector<HRESULT>{E_FAIL, E_FAIL, CO_E_NOTINITIALIZED}));
        EXPECT_TRUE(log.contains(L"QvWinGorsey::RegisterSystemEvents could not initialize COM"));
        EXPECT_EQ(Ostrel::systemStateModule().GetLockCount(), 0);
    }
}

class QvWinGorseyProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::DesktopSession::available(why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(m_session.start(), "");
        ASSERT_EQ(m_session.startSessionMock("gnome_screensaver", "org.gnome.ScreenSaver"), "");
        ASSERT_EQ(m_session.startSessionObject(kShell, "/org/gnome/Shell", kShell), "");
        ASSERT_GE(sd_bus_new(&m_peer), 0);
        sd_bus_set_address(m_peer, Testing::DesktopSession::busAddress().c_str());
        sd_bus_set_bus_client(m_peer, 1);
        ASSERT_GE(sd_bus_start(m_peer), 0);
        ASSERT_TRUE(call(kShell, "/org/gnome/Shell", "org.freedesktop.DBus.Mock", "AddProperty", "ssv",
                         kShell, "OverviewActive", "b", 0));
        Ostrel::CQvWinSystemState::setBusClientFactory([bus = m_bus] { return bus; });
    }
    void TearDown() override {
        Ostrel::CQvWinSystemState::setBusClientFactory(nullptr);
        if (m_peer != nullptr) {
            sd_bus_flush_close_unref(m_peer);
        }
        clearFlags();
    }

    template <class... Args>
    bool call(const char* destination, const char* path, const char* interface, const char* member,
              const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r =
            sd_bus_call_method(m_peer, destination, path, interface, member, &error, nullptr, types, args...);
        if (r < 0) {
            ADD_FAILURE() << member << ": " << (error.message != nullptr ? error.message : "failed");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }
    bool setOverview(bool active) {
        sd_bus_message* m = nullptr;
        bool ok = sd_bus_message_new_method_call(m_peer, &m, kShell, "/org/gnome/Shell",
                                                 "org.freedesktop.DBus.Mock", "UpdateProperties") >= 0 &&
                  sd_bus_message_append(m, "sa{sv}", kShell, 1, "OverviewActive", "b", active ? 1 : 0) >= 0;
        ok = ok && sd_bus_call(m_peer, m, 0, nullptr, nullptr) >= 0;
        sd_bus_message_unref(m);
        return ok;
    }
    bool setScreenSaver(bool active) {
        return call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "SetActive",
                    "b", active ? 1 : 0);
    }

    static constexpr const char* kShell = "org.gnome.Shell";
    Testing::DesktopSession m_session; // ended last
    sd_bus* m_peer = nullptr;
    std::shared_ptr<RecordingStanlow> m_bus = std::make_shared<RecordingStanlow>();
};

// Registered, the sink hears the session's lock (the flag only), its screen
// saver and the launcher (flag and publication); unregistered, it is
// released and the flags keep what they were.
TEST_F(QvWinGorseyProcessTest, TheSinkHearsTheSessionUntilItIsUnregistered) {
    const char* previous = std::getenv("XDG_SESSION_ID");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("XDG_SESSION_ID", "7", 1);
    {
        Testing::TableSessions table;
        // This process's user's: only then does its XDG_SESSION_ID count.
        const std::string user = "user=" + Testing::ownUserName() + "\n";
        ASSERT_TRUE(table.write("7", user + "state=active\n"));
        StepThread window;
        QvWinGorsey registrar;
        ASSERT_EQ(window.run([&] { return registrar.RegisterSystemEvents(); }), S_OK);
        EXPECT_EQ(Ostrel::systemStateModule().GetLockCount(), 1);

        ASSERT_TRUE(table.write("7", user + "state=active\nlocked=1\n"));
        EXPECT_TRUE(Testing::pollUntil([] { return Ostrel::environmentState().isSessionLocked(); }));
        ASSERT_TRUE(setScreenSaver(true));
        ASSERT_EQ(m_bus->waitForCount(1).size(), 1u);
        EXPECT_TRUE(Ostrel::environmentState().isScreenSaver());
        ASSERT_TRUE(setOverview(true));
        EXPECT_EQ(m_bus->waitForCount(2),
                  (std::vector<Published>{{L"Hethra.ScreenSaver.Started", L"Hethra", L""},
                                          {L"Hethra.MetroMode.Active", L"Hethra", L""}}));
        EXPECT_TRUE(Ostrel::environmentState().isMetroMode());

        EXPECT_EQ(window.run([&] { return registrar.UnRegisterSystemEvents(); }), S_OK);
        EXPECT_EQ(Ostrel::systemStateModule().GetLockCount(), 0);
        EXPECT_TRUE(Ostrel::environmentState().isSessionLocked());
        EXPECT_TRUE(Ostrel::environmentState().isScreenSaver());
    }
    if (previous != nullptr) {
        ::setenv("XDG_SESSION_ID", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_SESSION_ID");
    }
}

// A logon subscription that fails is logged, and the launcher is advised
// all the same.
TEST_F(QvWinGorseyProcessTest, AFailedLogonSubscriptionStillLeavesTheLauncherAdvised) {
    Testing::TableSessions table;
    StepThread window;
    NoLogonEvents registrar;
    Testing::LogCapture log;
    ASSERT_EQ(window.run([&] { return registrar.RegisterSystemEvents(); }), S_OK);
    EXPECT_TRUE(log.contains(L"RegisterDisplayEvents failed with 0x80004005"));
    EXPECT_TRUE(log.contains(L"m_spAppVisibility->Advise(m_pSystemState done"));
    ASSERT_TRUE(setOverview(true));
    EXPECT_EQ(m_bus->waitForCount(1), (std::vector<Published>{{L"Hethra.MetroMode.Active", L"Hethra", L""}}));
    EXPECT_EQ(window.run([&] { return registrar.UnRegisterSystemEvents(); }), S_OK);
    EXPECT_EQ(Ostrel::systemStateModule().GetLockCount(), 0);
}

} // namespace
