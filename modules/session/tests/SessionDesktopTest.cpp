// The session monitor's window thread and session state over the runtime, on
// a desktop of the test's own (Xvfb, openbox, a private session bus with
// dconf-service): a change made with the desktop's own tools reaches the
// handlers through the runtime's desktop watcher and window facility, and
// the session state answers what the desktop says.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "modules/session/SessionState.h"
#include "modules/session/WindowManager.h"
#include "testing/DesktopSession.h"
#include "testing/LogCapture.h"
#include "testing/Recorded.h"
#include "testing/SessionTable.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"

namespace {

using Brevant::SessionState;
using Brevant::WindowManager;
using Brevant::WindowMessageHandlers;
using Testing::Record;
using Colours = std::vector<std::pair<std::wstring, std::wstring>>;

struct Handled {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
    bool operator==(const Handled&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Handled& h) {
    return out << "{" << h.message << ", " << h.wParam << ", " << h.lParam << ", thread " << h.thread << "}";
}

// The system events' registrar (the COM sink comes with the session monitor
// module): it tells the test the window thread has made its window and
// registered its application bar.
class RecordingRegistrar : public Ostrel::QvWinGorsey {
public:
    Record<DWORD> registered;

    HRESULT RegisterSystemEvents() override {
        registered.add(GetCurrentThreadId());
        return S_OK;
    }
};

// The runtime's own calls, with the application bar's answers kept.
class AppBarAnswers : public Brevant::WinAPIWrapper {
public:
    Record<std::pair<DWORD, UINT_PTR>> answers;

    UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) override {
        const UINT_PTR answer = WinAPIWrapper::SHAppBarMessage(message, data);
        answers.add({message, answer});
        return answer;
    }
};

constexpr WPARAM dpiWord(UINT dpi) {
    return static_cast<WPARAM>(dpi) | (static_cast<WPARAM>(dpi) << 16);
}

class SessionDesktopProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!Testing::DesktopSession::available(why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(m_session.start(), "");
    }

    // The session monitor's handlers: setting change, DPI change, full screen.
    WindowMessageHandlers handlers() {
        WindowMessageHandlers list;
        for (UINT message : {WM_SETTINGCHANGE, WM_DPICHANGED, Brevant::kAppBarCallbackMessage}) {
            list.emplace_back(message, [this](HWND, UINT id, WPARAM wParam, LPARAM lParam) -> LRESULT {
                handled.add({id, wParam, lParam, GetCurrentThreadId()});
                return 0;
            });
        }
        return list;
    }

    int setting(const char* schema, const char* key, const char* value) {
        return m_session.run({"gsettings", "set", schema, key, value});
    }
    int mergeResources(const std::string& resources) { return m_session.run({"xrdb", "-merge"}, resources); }

    Testing::DesktopSession m_session; // ended last
    Testing::LogCapture log;
    Record<Handled> handled;
    std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
};

// Each change reaches the handlers once, on the window thread, and a value
// set again unchanged reaches them not at all: what they hear in order is
// exactly the real changes.
TEST_F(SessionDesktopProcessTest, TheWindowThreadHearsEachDesktopChangeOnce) {
    SessionState state;
    WindowManager manager(nullptr, registrar);
    ASSERT_TRUE(manager.start(handlers()));
    const std::vector<DWORD> registered = registrar->registered.waitFor(1);
    ASSERT_EQ(registered.size(), 1u);
    const DWORD windowThread = registered[0];
    int32_t percent = 0;
    ASSERT_TRUE(state.getDpiPercent(percent));
    EXPECT_EQ(percent, 100);

    ASSERT_EQ(mergeResources("Xft.dpi: 120\n"), 0);
    const Handled dpi{WM_DPICHANGED, dpiWord(120), 0, windowThread};
    EXPECT_EQ(handled.waitFor(1), std::vector<Handled>{dpi});
    ASSERT_TRUE(state.getDpiPercent(percent));
    EXPECT_EQ(percent, 125);

    ASSERT_EQ(mergeResources("Xft.dpi: 120\n"), 0);
    ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", "true"), 0);
    const Handled contrast{WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0, windowThread};
    EXPECT_EQ(handled.waitFor(2), (std::vector<Handled>{dpi, contrast}));
    bool on = false;
    ASSERT_TRUE(state.getHighContrastMode(on));
    EXPECT_TRUE(on);

    // Full screen is entered by the active window and left each way a
    // window leaves it; each transition reaches the application bar once.
    ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", "true"), 0);
    const Handled entered{Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 1, windowThread};
    const Handled left{Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 0, windowThread};
    enum class Leave { StateRemoved, OtherWindowActive, WindowClosed };
    struct Row {
        const char* title;
        Leave leave;
    };
    const Row rows[] = {
        {"tessaril-fs-state-removed", Leave::StateRemoved},
        {"tessaril-fs-other-active", Leave::OtherWindowActive},
        {"tessaril-fs-closed", Leave::WindowClosed},
    };
    std::vector<Handled> expected{dpi, contrast};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const Window window = m_session.showActiveWindow(row.title);
        ASSERT_NE(window, static_cast<Window>(None));
        int32_t notification = 0;
        ASSERT_TRUE(state.getUserNotificationState(notification));
        EXPECT_EQ(notification, 1);
        ASSERT_EQ(m_session.run({"wmctrl", "-r", row.title, "-b", "add,fullscreen"}), 0);
        expected.push_back(entered);
        EXPECT_EQ(handled.waitFor(expected.size()), expected);
        ASSERT_TRUE(state.getUserNotificationState(notification));
        EXPECT_EQ(notification, 3);

        // Another state of the full-screen window changes nothing.
        ASSERT_EQ(m_session.run({"wmctrl", "-r", row.title, "-b", "add,above"}), 0);
        switch (row.leave) {
        case Leave::StateRemoved:
            ASSERT_EQ(m_session.run({"wmctrl", "-r", row.title, "-b", "remove,fullscreen"}), 0);
            break;
        case Leave::OtherWindowActive:
            ASSERT_NE(m_session.showActiveWindow("tessaril-plain"), static_cast<Window>(None));
            break;
        case Leave::WindowClosed:
            m_session.closeWindow(window);
            break;
        }
        expected.push_back(left);
        EXPECT_EQ(handled.waitFor(expected.size()), expected);
        ASSERT_TRUE(state.getUserNotificationState(notification));
        EXPECT_EQ(notification, 1);
        if (row.leave == Leave::OtherWindowActive) {
            // A window that is not active leaving full screen is not heard.
            ASSERT_EQ(m_session.run({"wmctrl", "-r", row.title, "-b", "remove,fullscreen"}), 0);
        }
    }

    EXPECT_TRUE(manager.stop());
    EXPECT_EQ(handled.values(), expected);
}

// What the session state answers on the desktop as its tools set it.
TEST_F(SessionDesktopProcessTest, TheSessionStateAnswersTheDesktop) {
    SessionState state;
    // GNOME's text scaling answers until Xft.dpi is set; a fraction of
    // either is rounded to the DPI, whose percentage is truncated.
    struct DpiRow {
        std::vector<std::string> tool;
        std::string input;
        int32_t percent;
    };
    const DpiRow dpiRows[] = {
        {{"gsettings", "set", "org.gnome.desktop.interface", "text-scaling-factor", "1.1"}, "", 110},
        {{"xrdb", "-merge"}, "Xft.dpi: 120\n", 125},
        {{"xrdb", "-merge"}, "Xft.dpi: 100\n", 104},
        {{"xrdb", "-merge"}, "Xft.dpi: 143.6\n", 150},
        {{"xrdb", "-merge"}, "Xft.dpi: 72\n", 75},
        {{"xrdb", "-merge"}, "Xft.dpi: 96\n", 100},
    };
    for (const DpiRow& row : dpiRows) {
        const std::string label = row.tool.back() + " " + row.input;
        ASSERT_EQ(m_session.run(row.tool, row.input), 0) << label;
        int32_t percent = 0;
        EXPECT_TRUE(state.getDpiPercent(percent)) << label;
        EXPECT_EQ(percent, row.percent) << label;
    }

    struct NotificationRow {
        const char* what;
        const char* banners;
        const char* screenSaver;
        int32_t state;
    };
    const NotificationRow notificationRows[] = {
        {"banners shown", "true", "reset", 1},
        {"no banners: quiet time, which the session monitor does not know", "false", "reset", 0},
        {"screen saver", "true", "activate", 2},
    };
    for (const NotificationRow& row : notificationRows) {
        ASSERT_EQ(setting("org.gnome.desktop.notifications", "show-banners", row.banners), 0) << row.what;
        ASSERT_EQ(m_session.run({"xset", "s", row.screenSaver}), 0) << row.what;
        int32_t answer = -1;
        EXPECT_TRUE(state.getUserNotificationState(answer)) << row.what;
        EXPECT_EQ(answer, row.state) << row.what;
    }

    // A language without a locale name fails and leaves the name alone.
    std::wstring name = L"unchanged";
    EXPECT_FALSE(state.getLocaleName(0x1000, name));
    EXPECT_EQ(name, L"unchanged");
    EXPECT_TRUE(state.getLocaleName(0x0407, name));
    EXPECT_EQ(name, L"de-DE");

    struct ContrastRow {
        const char* value;
        bool on;
        const wchar_t* windowText;
        const wchar_t* window;
    };
    const ContrastRow contrastRows[] = {{"true", true, L"FFFFFF", L"000000"},
                                        {"false", false, L"000000", L"FFFFFF"}};
    for (const ContrastRow& row : contrastRows) {
        ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", row.value), 0);
        bool on = !row.on;
        EXPECT_TRUE(state.getHighContrastMode(on)) << row.value;
        EXPECT_EQ(on, row.on) << row.value;
        // Asked twice into the same list: eight pairs each time.
        Colours colours;
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(state.getSysColors(colours));
            ASSERT_EQ(colours.size(), 8u) << row.value;
            EXPECT_EQ(colours.front(),
                      (std::pair<std::wstring, std::wstring>{L"SystemColorWindowTextColor", row.windowText}));
            EXPECT_EQ(colours.back(),
                      (std::pair<std::wstring, std::wstring>{L"SystemColorWindowColor", row.window}));
        }
    }
}

// Without a window manager speaking EWMH the application bar is refused; the
// window thread says it registered all the same and runs its course, and
// the other changes still reach it.
TEST_F(SessionDesktopProcessTest, WithoutAnEwmhWindowManagerTheAppBarIsRefusedAndTheRestIsHeard) {
    ASSERT_TRUE(m_session.stopWindowManager());
    auto seam = std::make_shared<AppBarAnswers>();
    WindowManager manager(seam, registrar);
    ASSERT_TRUE(manager.start(handlers()));
    const std::vector<DWORD> registered = registrar->registered.waitFor(1);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(seam->answers.values(), (std::vector<std::pair<DWORD, UINT_PTR>>{{ABM_NEW, FALSE}}));
    EXPECT_TRUE(log.contains(L"Successfully Registered FullScreenAppEntryExitReceiver"));

    ASSERT_EQ(mergeResources("Xft.dpi: 144\n"), 0);
    EXPECT_EQ(handled.waitFor(1), (std::vector<Handled>{{WM_DPICHANGED, dpiWord(144), 0, registered[0]}}));
    EXPECT_TRUE(manager.stop());
}

// ---- a process without a desktop ------------------------------------------

// No display, no session bus, no system bus: the window thread runs its
// whole course, the state answers a plain desktop's values, and neither the
// module's log nor the runtime's debug output has a line about it.
TEST(SessionWithoutDesktopProcessTest, TheWindowThreadAndTheStateRunOnTheDefaultsWithoutALogLine) {
    const std::string debug = Testing::rootFolder() + "/session-debug.log";
    Testing::TableSessions noSystemBus;
    Testing::ScopedEnvironment environment;
    Testing::leaveWithoutDesktop(environment);
    environment.set("TESSARIL_DEBUG_OUTPUT", debug.c_str());
    Testing::LogCapture log;

    auto registrar = std::make_shared<RecordingRegistrar>();
    Record<Handled> handled;
    WindowMessageHandlers handlers;
    handlers.emplace_back(WM_DPICHANGED, [&](HWND, UINT id, WPARAM wParam, LPARAM lParam) -> LRESULT {
        handled.add({id, wParam, lParam, GetCurrentThreadId()});
        return 0;
    });
    WindowManager manager(nullptr, registrar);
    ASSERT_TRUE(manager.start(std::move(handlers)));
    ASSERT_EQ(registrar->registered.waitFor(1).size(), 1u);

    SessionState state;
    int32_t percent = 0;
    EXPECT_TRUE(state.getDpiPercent(percent));
    EXPECT_EQ(percent, 100);
    int32_t notification = 0;
    EXPECT_TRUE(state.getUserNotificationState(notification));
    EXPECT_EQ(notification, 1);
    bool on = true;
    EXPECT_TRUE(state.getHighContrastMode(on));
    EXPECT_FALSE(on);
    EXPECT_TRUE(manager.stop());
    EXPECT_TRUE(handled.values().empty());

    for (const Testing::LogLine& line : log.lines()) {
        EXPECT_NE(line.level, static_cast<DWORD>(ETWLogging::Error)) << testing::PrintToString(line.text);
    }
    std::ifstream written(debug);
    const std::string lines((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(lines, "");
}

// ---- the user's language ---------------------------------------------------

// A change of the user's language at AccountsService reaches the window
// thread as the setting change of the "intl" section (wParam 0, which the
// session monitor answers with the locale); a Language naming the same
// language again reaches it not at all.
TEST(SessionLanguageProcessTest, ALanguageChangeReachesTheWindowThreadOnce) {
    std::string why;
    if (!Testing::SystemBusStandIn::available("logind", why)) {
        GTEST_SKIP() << why;
    }
    Testing::SystemBusStandIn bus;
    ASSERT_EQ(bus.start(), "");
    const std::string templates = TESSARIL_DESKTOP_TEMPLATES;
    ASSERT_EQ(bus.startTemplate(templates + "/accounts.py", "org.freedesktop.Accounts"), "");
    const std::string user = "/org/freedesktop/Accounts/User" + std::to_string(::getuid());
    const auto setLanguage = [&](const char* language) {
        return bus.call("org.freedesktop.Accounts", user.c_str(), "org.freedesktop.DBus.Mock",
                        "UpdateProperties", "sa{sv}", "org.freedesktop.Accounts.User", 1, "Language", "s",
                        language);
    };
    Testing::ScopedEnvironment environment;
    environment.set("DISPLAY", nullptr); // the language alone is watched
    environment.set("LANGUAGE", nullptr);
    environment.set("LC_ALL", nullptr);
    environment.set("LC_MESSAGES", nullptr);
    environment.set("LANG", "it_IT.UTF-8");

    auto registrar = std::make_shared<RecordingRegistrar>();
    Record<Handled> handled;
    std::vector<std::wstring> sections; // on the window thread, read once it has ended
    WindowMessageHandlers handlers;
    handlers.emplace_back(WM_SETTINGCHANGE, [&](HWND, UINT id, WPARAM wParam, LPARAM lParam) -> LRESULT {
        sections.emplace_back(lParam != 0 ? reinterpret_cast<const wchar_t*>(lParam) : L"<none>");
        handled.add({id, wParam, 0, GetCurrentThreadId()});
        return 0;
    });
    WindowManager manager(nullptr, registrar);
    ASSERT_TRUE(manager.start(std::move(handlers)));
    const std::vector<DWORD> registered = registrar->registered.waitFor(1);
    ASSERT_EQ(registered.size(), 1u);
    SessionState state;
    uint16_t language = 0;
    ASSERT_TRUE(state.getUILanguage(language));
    EXPECT_EQ(language, 0x0410);

    ASSERT_TRUE(setLanguage("fr_FR.UTF-8"));
    const Handled changed{WM_SETTINGCHANGE, 0, 0, registered[0]};
    EXPECT_EQ(handled.waitFor(1), std::vector<Handled>{changed});
    ASSERT_TRUE(state.getUILanguage(language));
    EXPECT_EQ(language, 0x040C);
    std::wstring name;
    ASSERT_TRUE(state.getLocaleName(language, name));
    EXPECT_EQ(name, L"fr-FR");

    ASSERT_TRUE(setLanguage("fr_FR.utf8"));
    ASSERT_TRUE(setLanguage("de_DE.UTF-8"));
    EXPECT_EQ(handled.waitFor(2), (std::vector<Handled>{changed, changed}));
    EXPECT_TRUE(manager.stop());
    EXPECT_EQ(handled.values().size(), 2u);
    EXPECT_EQ(sections, (std::vector<std::wstring>{L"intl", L"intl"}));
}

} // namespace
