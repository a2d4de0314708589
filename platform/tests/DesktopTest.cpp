// The desktop's state: the language table through ICU, and, on a desktop of
// the test's own (Xvfb, openbox, a private session bus with dconf-service),
// what the entries answer and what the desktop watcher hands to windows.
// What windows hear is observed through the watcher's delivery subscription,
// which is what the window facility subscribes, and through windows of the
// test's own, whose coming and going starts and ends the watcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/DesktopSession.h"
#include "testing/SessionTable.h"
#include "testing/SystemBusStandIn.h"
#include "testing/Recorded.h"
#include "testing/TestSupport.h"
#include "win32/Desktop.h"
#include "win32/Kernel.h"
#include "win32/Messages.h"

namespace {

using Testing::DesktopSession;

// ---- language -------------------------------------------------------------

std::wstring localeName(LCID lcid) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    return LCIDToLocaleName(lcid, name, LOCALE_NAME_MAX_LENGTH, 0) > 0 ? name : L"<none>";
}

struct LanguageCase {
    const char* language; // LANGUAGE
    const char* all;      // LC_ALL
    const char* messages; // LC_MESSAGES
    const char* lang;     // LANG
    LANGID expected;
    const wchar_t* name;
};

TEST(DesktopLanguageTest, PosixNamesMapToLanguageIdsAndTags) {
    // No AccountsService or localed: the environment answers.
    Testing::TableSessions noSystemBus;
    const LanguageCase cases[] = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", 0x0407, L"de-DE"},
        {nullptr, nullptr, nullptr, "de", 0x0407, L"de-DE"},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", 0x0409, L"en-US"},
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", 0x0416, L"pt-BR"},
        {nullptr, nullptr, nullptr, "ja_JP.eucJP", 0x0411, L"ja-JP"},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", 0x0804, L"zh-CN"},
        {nullptr, nullptr, nullptr, "sr_RS@latin", 0x241A, L"sr-Latn-RS"},
        {nullptr, nullptr, nullptr, "ca_ES.UTF-8@valencia", 0x0803, L"ca-ES-valencia"},
        {nullptr, nullptr, nullptr, "fr_CA.UTF-8@euro", 0x0C0C, L"fr-CA"},
        // The documented default: C, POSIX, nothing, and what ICU cannot place.
        {nullptr, nullptr, nullptr, "C", 0x0409, L"en-US"},
        {nullptr, nullptr, nullptr, "POSIX", 0x0409, L"en-US"},
        {nullptr, nullptr, nullptr, nullptr, 0x0409, L"en-US"},
        {nullptr, nullptr, nullptr, "xx_YY.UTF-8", 0x0409, L"en-US"},
        // POSIX order: LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG.
        {"fr_FR:de_DE", "it_IT.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", 0x040C, L"fr-FR"},
        {nullptr, "it_IT.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", 0x0410, L"it-IT"},
        {nullptr, nullptr, "es_ES.UTF-8", "de_DE.UTF-8", 0x0C0A, L"es-ES"},
    };
    for (const LanguageCase& c : cases) {
        Testing::ScopedEnvironment environment;
        environment.set("LANGUAGE", c.language);
        environment.set("LC_ALL", c.all);
        environment.set("LC_MESSAGES", c.messages);
        environment.set("LANG", c.lang);
        const std::string label = std::string(c.language ? c.language : "-") + " " + (c.all ? c.all : "-") +
                                  " " + (c.messages ? c.messages : "-") + " " + (c.lang ? c.lang : "-");
        EXPECT_EQ(GetUserDefaultUILanguage(), c.expected) << label;
        EXPECT_EQ(localeName(c.expected), c.name) << label;
        EXPECT_EQ(localeName(LOCALE_USER_DEFAULT), c.name) << label;
        EXPECT_EQ(localeName(LOCALE_SYSTEM_DEFAULT), c.name) << label;
    }
}

TEST(DesktopLanguageTest, LocaleNameBuffersAndFlags) {
    struct Case {
        LCID lcid;
        int size;
        bool buffer;
        DWORD flags;
        int result;
        DWORD error;
    };
    const Case cases[] = {
        {0x0407, 0, false, 0, 6, 0},                          // the length needed, NUL included
        {0x0407, 6, true, 0, 6, 0},                           // exactly enough
        {0x0407, 5, true, 0, 0, ERROR_INSUFFICIENT_BUFFER},   // one short
        {0x0407, 85, true, 0x1, 0, ERROR_INVALID_FLAGS},      // an unknown flag
        {0x0407, 85, true, LOCALE_ALLOW_NEUTRAL_NAMES, 6, 0}, // the one flag taken
        {0x1000, 85, true, 0, 0, ERROR_INVALID_PARAMETER},    // no name for it
        {0x0000, 85, true, 0, 0, ERROR_INVALID_PARAMETER},    // neutral: none
        {0x0407, 85, false, 0, 0, ERROR_INVALID_PARAMETER},   // a size without a buffer
    };
    for (const Case& c : cases) {
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        SetLastError(0);
        EXPECT_EQ(LCIDToLocaleName(c.lcid, c.buffer ? name : nullptr, c.size, c.flags), c.result)
            << std::hex << c.lcid << " size " << std::dec << c.size;
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.lcid << " size " << std::dec << c.size;
        } else if (c.buffer) {
            EXPECT_STREQ(name, L"de-DE");
        }
    }
}

// No display, so the language alone is watched, and an environment whose
// language is Italian: the last source the language is read from.
void watchTheLanguageAlone(Testing::ScopedEnvironment& environment) {
    environment.set("DISPLAY", nullptr);
    environment.set("LANGUAGE", nullptr);
    environment.set("LC_ALL", nullptr);
    environment.set("LC_MESSAGES", nullptr);
    environment.set("LANG", "it_IT.UTF-8");
}

// Sets localed's Locale on the stand-in.
void setLocaled(Testing::SystemBusStandIn& bus, const std::vector<std::string>& entries) {
    std::vector<char*> strv;
    for (const std::string& entry : entries) {
        strv.push_back(const_cast<char*>(entry.c_str()));
    }
    strv.push_back(nullptr);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus.bus(), &m, "org.freedesktop.locale1",
                                             "/org/freedesktop/locale1", "org.freedesktop.DBus.Mock",
                                             "UpdateProperties"),
              0);
    ASSERT_GE(sd_bus_message_append(m, "s", "org.freedesktop.locale1"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_append(m, "s", "Locale"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'v', "as"), 0);
    ASSERT_GE(sd_bus_message_append_strv(m, strv.data()), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    EXPECT_TRUE(bus.send(m));
    sd_bus_message_unref(m);
}

TEST(DesktopLanguageProcessTest, AccountsServiceThenLocaledThenTheEnvironment) {
    std::string why;
    if (!Testing::SystemBusStandIn::available("logind", why)) {
        GTEST_SKIP() << why;
    }
    Testing::SystemBusStandIn bus;
    ASSERT_EQ(bus.start(), "");
    const std::string templates = TESSARIL_DESKTOP_TEMPLATES;
    ASSERT_EQ(bus.startTemplate(templates + "/accounts.py", "org.freedesktop.Accounts"), "");
    ASSERT_EQ(bus.startTemplate(templates + "/localed.py", "org.freedesktop.locale1"), "");
    const std::string user = "/org/freedesktop/Accounts/User" + std::to_string(::getuid());
    Testing::ScopedEnvironment environment;
    environment.set("LANGUAGE", nullptr);
    environment.set("LC_ALL", nullptr);
    environment.set("LC_MESSAGES", nullptr);
    environment.set("LANG", "it_IT.UTF-8");
    struct Row {
        const char* accounts; // the user's Language
        std::vector<std::string> localed;
        LANGID user;
        const wchar_t* system; // LOCALE_SYSTEM_DEFAULT's name
    };
    const Row rows[] = {
        {"es_ES.UTF-8", {"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"}, 0x0C0A, L"fr-FR"},
        {"", {"LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8"}, 0x040C, L"fr-FR"},
        {"", {"LANG=de_DE.UTF-8"}, 0x0407, L"de-DE"},
        {"", {}, 0x0410, L"it-IT"},
        {"pt_BR.UTF-8", {}, 0x0416, L"it-IT"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(bus.call("org.freedesktop.Accounts", user.c_str(), "org.freedesktop.DBus.Mock",
                             "UpdateProperties", "sa{sv}", "org.freedesktop.Accounts.User", 1, "Language",
                             "s", row.accounts));
        setLocaled(bus, row.localed);
        EXPECT_EQ(GetUserDefaultUILanguage(), row.user) << row.accounts;
        EXPECT_EQ(localeName(LOCALE_SYSTEM_DEFAULT), row.system) << row.accounts;
    }
}

// ---- what the watcher hands on --------------------------------------------

struct Delivered {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << "{" << d.window << ", " << d.message << ", " << d.wParam << ", " << d.lParam << "}";
}

// The window facility's stand-in: keeps what the watcher hands on.
class Recorder {
public:
    Recorder() { m_subscribed = PlatformSubscribeDesktopChanges(&Recorder::deliver, this, &m_cookie); }
    ~Recorder() {
        if (m_subscribed) {
            PlatformUnsubscribeDesktopChanges(m_cookie);
        }
    }
    bool subscribed() const { return m_subscribed != FALSE; }

    // Waits until `count` deliveries were made; all of them.
    std::vector<Delivered> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, Testing::kDefaultTimeout * 3, [&] { return m_items.size() >= count; });
        return m_items;
    }

private:
    static void deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam, void* context) {
        auto* self = static_cast<Recorder*>(context);
        {
            const std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_items.push_back({window, message, wParam, lParam});
        }
        self->m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivered> m_items;
    DWORD m_cookie = 0;
    BOOL m_subscribed = FALSE;
};

// The services either run when the watcher subscribes or start after it,
// on a bus that was up, or the bus crashes under the watcher and returns
// with them (which the watcher says in one log line): they are heard alike.
TEST(DesktopLanguageProcessTest, ALanguageChangeAtEitherSourceIsHandedOn) {
    std::string why;
    if (!Testing::SystemBusStandIn::available("logind", why)) {
        GTEST_SKIP() << why;
    }
    const std::string templates = TESSARIL_DESKTOP_TEMPLATES;
    const std::string user = "/org/freedesktop/Accounts/User" + std::to_string(::getuid());
    Testing::ScopedEnvironment environment;
    watchTheLanguageAlone(environment);
    const std::string debugFile = Testing::rootFolder() + "/desktop-language.log";
    environment.set("TESSARIL_DEBUG_OUTPUT", debugFile.c_str());
    const auto said = [&] {
        std::ifstream in(debugFile);
        std::string text;
        for (std::string line; std::getline(in, line);) {
            text += line + "\n";
        }
        return text;
    };
    enum class Order { ServicesFirst, ServicesAfter, BusReturns };
    for (const Order order : {Order::ServicesFirst, Order::ServicesAfter, Order::BusReturns}) {
        SCOPED_TRACE(order == Order::ServicesFirst   ? "services running first"
                     : order == Order::ServicesAfter ? "services started after the watcher"
                                                     : "the bus crashed and returned with them");
        const bool servicesFirst = order != Order::ServicesAfter;
        ::unlink(debugFile.c_str());
        Testing::SystemBusStandIn bus;
        ASSERT_EQ(bus.start(), "");
        const auto startServices = [&] {
            ASSERT_EQ(bus.startTemplate(templates + "/accounts.py", "org.freedesktop.Accounts"), "");
            ASSERT_EQ(bus.startTemplate(templates + "/localed.py", "org.freedesktop.locale1"), "");
        };
        if (servicesFirst) {
            startServices();
        }
        const auto setLanguage = [&](const char* language) {
            return bus.call("org.freedesktop.Accounts", user.c_str(), "org.freedesktop.DBus.Mock",
                            "UpdateProperties", "sa{sv}", "org.freedesktop.Accounts.User", 1, "Language", "s",
                            language);
        };
        Recorder recorder;
        ASSERT_TRUE(recorder.subscribed());
        if (!servicesFirst) {
            startServices();
        }
        if (order == Order::BusReturns) {
            bus.stopBus();
            const std::string lost = "Tessaril desktop: desktop watcher lost the system bus: ";
            EXPECT_TRUE(Testing::pollUntil([&] { return said().find(lost) != std::string::npos; })) << said();
            ASSERT_EQ(bus.restartBus(), "");
            startServices();
            // The watcher is back once its connection is on the bus (its
            // matches follow at once, before a service could be asked).
            EXPECT_TRUE(Testing::pollUntil([&] { return !Testing::processConnections(bus.bus()).empty(); }));
        }
        // A change at either source reaches the windows: localed's while the
        // user has no language of their own, then AccountsService's.
        setLocaled(bus, {"LANG=de_DE.UTF-8"});
        ASSERT_EQ(recorder.waitFor(1).size(), 1u);
        EXPECT_EQ(GetUserDefaultUILanguage(), 0x0407);
        ASSERT_TRUE(setLanguage("fr_FR.UTF-8"));
        const std::vector<Delivered> delivered = recorder.waitFor(2);
        ASSERT_EQ(delivered.size(), 2u);
        for (const Delivered& d : delivered) {
            EXPECT_EQ(d.window, nullptr);
            EXPECT_EQ(d.message, WM_SETTINGCHANGE);
            EXPECT_EQ(d.wParam, 0u);
            ASSERT_NE(d.lParam, 0);
            EXPECT_STREQ(reinterpret_cast<const wchar_t*>(d.lParam), L"intl");
        }
        EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
        const std::string text = said();
        size_t lost = 0;
        for (size_t at = text.find(" lost "); at != std::string::npos; at = text.find(" lost ", at + 1)) {
            ++lost;
        }
        EXPECT_EQ(lost, order == Order::BusReturns ? 1u : 0u) << text;
    }
}

// AccountsService ending says no change of its own: the language then comes
// from the next source, and the windows hear so once.
TEST(DesktopLanguageProcessTest, AccountsServiceEndingIsHandedOn) {
    std::string why;
    if (!Testing::SystemBusStandIn::available("logind", why)) {
        GTEST_SKIP() << why;
    }
    const std::string templates = TESSARIL_DESKTOP_TEMPLATES;
    const std::string user = "/org/freedesktop/Accounts/User" + std::to_string(::getuid());
    Testing::ScopedEnvironment environment;
    watchTheLanguageAlone(environment);
    Testing::SystemBusStandIn bus;
    ASSERT_EQ(bus.start(), "");
    ASSERT_EQ(bus.startTemplate(templates + "/accounts.py", "org.freedesktop.Accounts"), "");
    ASSERT_EQ(bus.startTemplate(templates + "/localed.py", "org.freedesktop.locale1"), "");
    ASSERT_TRUE(bus.call("org.freedesktop.Accounts", user.c_str(), "org.freedesktop.DBus.Mock",
                         "UpdateProperties", "sa{sv}", "org.freedesktop.Accounts.User", 1, "Language", "s",
                         "fr_FR.UTF-8"));
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
    bus.stopTemplate();
    const std::vector<Delivered> delivered = recorder.waitFor(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message, static_cast<UINT>(WM_SETTINGCHANGE));
    EXPECT_EQ(delivered[0].wParam, 0u);
    ASSERT_NE(delivered[0].lParam, 0);
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(delivered[0].lParam), L"intl");
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0410);
}

class DesktopProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!DesktopSession::available(why)) {
            GTEST_SKIP() << why;
        }
        const std::string failed = m_session.start();
        ASSERT_EQ(failed, "");
    }

    int screenDpi() {
        HDC screen = GetDC(nullptr);
        const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
        EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
        return dpi;
    }

    bool highContrastOn() {
        HIGHCONTRASTW contrast{};
        contrast.cbSize = sizeof contrast;
        EXPECT_TRUE(SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0));
        return (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
    }

    int setting(const char* schema, const char* key, const char* value) {
        return m_session.run({"gsettings", "set", schema, key, value});
    }

    int mergeResources(const std::string& resources) { return m_session.run({"xrdb", "-merge"}, resources); }

    QUERY_USER_NOTIFICATION_STATE notificationState() {
        QUERY_USER_NOTIFICATION_STATE state{};
        EXPECT_EQ(SHQueryUserNotificationState(&state), S_OK);
        return state;
    }

    DesktopSession m_session; // ended last: the recorders of a test are gone by then
};

constexpr WPARAM dpiWord(UINT dpi) {
    return static_cast<WPARAM>(dpi) | (static_cast<WPARAM>(dpi) << 16);
}

TEST_F(DesktopProcessTest, DpiFollowsXftDpiAndEachChangeIsHandedOnOnce) {
    EXPECT_EQ(screenDpi(), 96);
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    ASSERT_EQ(mergeResources("Xft.dpi: 120\n"), 0);
    EXPECT_EQ(recorder.waitFor(1), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(120), 0}}));
    EXPECT_EQ(screenDpi(), 120); // the session state's 125 per cent
    EXPECT_EQ(GetDpiForSystem(), 120u);
    // The same value again changes the property but not the DPI: nothing is
    // handed on before the next real change.
    ASSERT_EQ(mergeResources("Xft.dpi: 120\n"), 0);
    ASSERT_EQ(mergeResources("Xft.dpi: 144\n"), 0);
    EXPECT_EQ(recorder.waitFor(2), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(120), 0},
                                                           {nullptr, WM_DPICHANGED, dpiWord(144), 0}}));
    EXPECT_EQ(screenDpi(), 144);
}

TEST_F(DesktopProcessTest, HighContrastFollowsGSettingsAndEachChangeIsHandedOnOnce) {
    EXPECT_FALSE(highContrastOn());
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), 0xFFFFFFu);
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", "true"), 0);
    const Delivered contrast{nullptr, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0};
    EXPECT_EQ(recorder.waitFor(1), std::vector<Delivered>{contrast});
    EXPECT_TRUE(highContrastOn());
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), 0x000000u);
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), 0xFFFFFFu);
    // An unchanged value hands nothing on; the change back does.
    ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", "true"), 0);
    ASSERT_EQ(setting("org.gnome.desktop.interface", "text-scaling-factor", "1.0"), 0);
    ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", "false"), 0);
    EXPECT_EQ(recorder.waitFor(2), (std::vector<Delivered>{contrast, contrast}));
    EXPECT_FALSE(highContrastOn());
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), 0xFFFFFFu);
}

TEST_F(DesktopProcessTest, TextScalingAnswersWhereXftDpiIsNotSet) {
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    ASSERT_EQ(setting("org.gnome.desktop.interface", "text-scaling-factor", "1.5"), 0);
    EXPECT_EQ(recorder.waitFor(1), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(144), 0}}));
    EXPECT_EQ(screenDpi(), 144);
    // Xft.dpi, once set, is the display's own answer.
    ASSERT_EQ(mergeResources("Xft.dpi: 120\n"), 0);
    EXPECT_EQ(recorder.waitFor(2), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(144), 0},
                                                           {nullptr, WM_DPICHANGED, dpiWord(120), 0}}));
}

TEST_F(DesktopProcessTest, FullScreenTransitionsReachTheAppBarOnce) {
    const auto bar = reinterpret_cast<HWND>(0x1234);
    constexpr UINT kCallback = 2753;
    APPBARDATA data{};
    data.cbSize = sizeof data;
    data.hWnd = bar;
    data.uCallbackMessage = kCallback;
    ASSERT_EQ(SHAppBarMessage(ABM_NEW, &data), static_cast<UINT_PTR>(TRUE));
    EXPECT_EQ(SHAppBarMessage(ABM_NEW, &data), static_cast<UINT_PTR>(FALSE)); // registered already
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    const Window window = m_session.showActiveWindow("tessaril-full-screen");
    ASSERT_NE(window, static_cast<Window>(None));
    EXPECT_EQ(notificationState(), QUNS_ACCEPTS_NOTIFICATIONS);

    const std::string id = std::to_string(window);
    ASSERT_EQ(m_session.run({"wmctrl", "-i", "-r", id, "-b", "add,fullscreen"}), 0);
    EXPECT_EQ(recorder.waitFor(1), (std::vector<Delivered>{{bar, kCallback, ABN_FULLSCREENAPP, 1}}));
    EXPECT_EQ(notificationState(), QUNS_BUSY);
    // Another state change of the same window leaves full screen as it was.
    ASSERT_EQ(m_session.run({"wmctrl", "-i", "-r", id, "-b", "add,above"}), 0);
    ASSERT_EQ(m_session.run({"wmctrl", "-i", "-r", id, "-b", "remove,fullscreen"}), 0);
    EXPECT_EQ(recorder.waitFor(2), (std::vector<Delivered>{{bar, kCallback, ABN_FULLSCREENAPP, 1},
                                                           {bar, kCallback, ABN_FULLSCREENAPP, 0}}));
    EXPECT_EQ(SHAppBarMessage(ABM_REMOVE, &data), static_cast<UINT_PTR>(TRUE));
}

// Xlib ends a process whose display connection breaks unless told
// otherwise: the display going away leaves the process, its watcher and the
// other sources working; the watcher says so once and follows the display
// again when it returns.
TEST_F(DesktopProcessTest, ADisplayThatGoesAwayEndsNothingAndIsFollowedWhenItReturns) {
    Testing::ScopedEnvironment environment;
    const std::string debugFile = Testing::rootFolder() + "/desktop-display.log";
    ::unlink(debugFile.c_str());
    environment.set("TESSARIL_DEBUG_OUTPUT", debugFile.c_str());
    const auto said = [&] {
        std::ifstream in(debugFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ASSERT_EQ(mergeResources("Xft.dpi: 144\n"), 0);
    ASSERT_EQ(setting("org.gnome.desktop.interface", "text-scaling-factor", "1.25"), 0);
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    EXPECT_EQ(screenDpi(), 144);
    m_session.stopDisplay();
    // The watcher reads again once its connection broke: GNOME's 96 x 1.25.
    EXPECT_EQ(recorder.waitFor(1), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(120), 0}}));
    EXPECT_EQ(screenDpi(), 120);
    ASSERT_EQ(setting("org.gnome.desktop.a11y.interface", "high-contrast", "true"), 0);
    EXPECT_EQ(recorder.waitFor(2),
              (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(120), 0},
                                      {nullptr, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0}}));
    EXPECT_TRUE(highContrastOn());
    APPBARDATA data{};
    data.cbSize = sizeof data;
    data.hWnd = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(SHAppBarMessage(ABM_NEW, &data), static_cast<UINT_PTR>(FALSE)); // no window manager now
    const std::string lost = "Tessaril desktop: desktop watcher lost the display: ";
    EXPECT_NE(said().find(lost), std::string::npos) << said();

    // The display returns with its own DPI: the watcher hears it, and then
    // its changes again.
    ASSERT_EQ(m_session.restartDisplay(), "");
    ASSERT_EQ(mergeResources("Xft.dpi: 192\n"), 0);
    EXPECT_EQ(recorder.waitFor(3),
              (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(120), 0},
                                      {nullptr, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0},
                                      {nullptr, WM_DPICHANGED, dpiWord(192), 0}}));
    ASSERT_EQ(mergeResources("Xft.dpi: 96\n"), 0);
    EXPECT_EQ(recorder.waitFor(4).back(), (Delivered{nullptr, WM_DPICHANGED, dpiWord(96), 0}));
    const std::string text = said();
    EXPECT_EQ(text.find(lost), text.rfind(lost)) << text;
}

// A display that is not there when the watcher starts (its server not up
// yet) is followed once it comes, as one that went away and returned.
TEST_F(DesktopProcessTest, ADisplayThatComesAfterTheWatcherIsFollowed) {
    m_session.stopDisplay();
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    ASSERT_EQ(m_session.restartDisplay(), "");
    ASSERT_EQ(mergeResources("Xft.dpi: 144\n"), 0);
    EXPECT_EQ(recorder.waitFor(1), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(144), 0}}));
}

// Runs `work` on a thread of its own and waits until it returns or the
// deadline passes: false when it has not returned by then (the thread is
// left where it waits).
bool returnsInTime(std::function<void()> work) {
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread([work = std::move(work), returned] {
        work();
        returned->set_value();
    }).detach();
    return done.wait_for(Testing::kDefaultTimeout) == std::future_status::ready;
}

// An X server that ends and another that takes its display, as when the
// user logs out and in or the display manager restarts Xorg: the first
// question after it, whichever it is, meets the old connection's end and is
// answered by the new server, and a thread other than the one that met it
// (the watcher, starting) asks on. Then the display ends under the running
// watcher, which reads while it goes, and the next server is followed by the
// watcher and this thread.
TEST_F(DesktopProcessTest, AnXServerThatRestartsIsAskedAfreshFromEveryThread) {
    ASSERT_EQ(setting("org.gnome.desktop.interface", "text-scaling-factor", "1.0"), 0);
    ASSERT_EQ(mergeResources("Xft.dpi: 144\n"), 0);
    EXPECT_EQ(screenDpi(), 144);
    struct Row {
        const char* first;       // the first question after the restart
        bool notificationsFirst; // else the DPI
        UINT dpi;                // the new server's Xft.dpi
    };
    const Row rows[] = {
        {"the notification state (the screen saver's extension, asked for the first time)", true, 168},
        {"the DPI", false, 120},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first);
        m_session.stopDisplay();
        ASSERT_EQ(m_session.restartDisplay(), "");
        ASSERT_EQ(mergeResources("Xft.dpi: " + std::to_string(row.dpi) + "\n"), 0);
        if (row.notificationsFirst) {
            EXPECT_EQ(notificationState(), QUNS_ACCEPTS_NOTIFICATIONS);
        }
        EXPECT_EQ(screenDpi(), static_cast<int>(row.dpi));
    }
    std::unique_ptr<Recorder> recorder;
    ASSERT_TRUE(returnsInTime([&] { recorder = std::make_unique<Recorder>(); }))
        << "the watcher did not start: it waits on the connection this thread saw end";
    ASSERT_TRUE(recorder->subscribed());

    m_session.stopDisplay();
    // GNOME's text-scaling-factor then: 96 x 1.0.
    EXPECT_EQ(recorder->waitFor(1), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(96), 0}}));
    EXPECT_EQ(screenDpi(), 96);
    ASSERT_EQ(m_session.restartDisplay(), "");
    ASSERT_EQ(mergeResources("Xft.dpi: 192\n"), 0);
    EXPECT_EQ(recorder->waitFor(2), (std::vector<Delivered>{{nullptr, WM_DPICHANGED, dpiWord(96), 0},
                                                            {nullptr, WM_DPICHANGED, dpiWord(192), 0}}));
    EXPECT_EQ(screenDpi(), 192);
}

// The session bus, on which GSettings' changes are heard, crashes and
// returns: the watcher says so once and hears the settings' changes again.
TEST_F(DesktopProcessTest, ASessionBusThatReturnsIsHeardAgain) {
    Testing::ScopedEnvironment environment;
    const std::string debugFile = Testing::rootFolder() + "/desktop-session-bus.log";
    environment.set("TESSARIL_DEBUG_OUTPUT", debugFile.c_str());
    Recorder recorder;
    ASSERT_TRUE(recorder.subscribed());
    m_session.stopSessionBus();
    ASSERT_EQ(m_session.restartSessionBus(), "");
    struct Row {
        const char* schema;
        const char* key;
        const char* value;
        Delivered heard;
    };
    const Row rows[] = {
        {"org.gnome.desktop.a11y.interface",
         "high-contrast",
         "true",
         {nullptr, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0}},
        {"org.gnome.desktop.interface",
         "text-scaling-factor",
         "1.5",
         {nullptr, WM_DPICHANGED, dpiWord(144), 0}},
    };
    std::vector<Delivered> expected;
    for (const Row& row : rows) {
        ASSERT_EQ(setting(row.schema, row.key, row.value), 0) << row.key;
        expected.push_back(row.heard);
        EXPECT_EQ(recorder.waitFor(expected.size()), expected) << row.key;
    }
    std::ifstream in(debugFile);
    std::stringstream said;
    said << in.rdbuf();
    const std::string lost = "Tessaril desktop: desktop watcher lost the session bus: ";
    EXPECT_NE(said.str().find(lost), std::string::npos) << said.str();
    EXPECT_EQ(said.str().find(lost), said.str().rfind(lost)) << said.str();
}

TEST_F(DesktopProcessTest, NotificationStateRows) {
    Testing::TableSessions table;
    Testing::ScopedEnvironment environment;
    environment.set("XDG_SESSION_ID", "7");
    // Session 7 is this process's user's: only then does its XDG_SESSION_ID count.
    const std::string active = "state=active\nuser=" + Testing::ownUserName() + "\n";
    const std::string locked = active + "locked=1\n";
    const std::string inactive = "state=disconnected\nuser=" + Testing::ownUserName() + "\n";
    struct Row {
        const char* what;
        const std::string* session; // the table entry of session 7; null: none
        bool banners;
        bool screenSaver;
        QUERY_USER_NOTIFICATION_STATE expected;
    };
    const Row rows[] = {
        {"outside any session", nullptr, true, false, QUNS_ACCEPTS_NOTIFICATIONS},
        {"active session", &active, true, false, QUNS_ACCEPTS_NOTIFICATIONS},
        {"locked session", &locked, true, false, QUNS_NOT_PRESENT},
        {"inactive session", &inactive, true, false, QUNS_NOT_PRESENT},
        {"no banners", &active, false, false, QUNS_QUIET_TIME},
        {"screen saver", &active, false, true, QUNS_NOT_PRESENT},
    };
    for (const Row& row : rows) {
        if (row.session != nullptr) {
            ASSERT_TRUE(table.write("7", *row.session)) << row.what;
        } else {
            table.remove("7");
        }
        ASSERT_EQ(setting("org.gnome.desktop.notifications", "show-banners", row.banners ? "true" : "false"),
                  0);
        ASSERT_EQ(m_session.run({"xset", "s", row.screenSaver ? "activate" : "reset"}), 0);
        EXPECT_EQ(notificationState(), row.expected) << row.what;
    }
}

TEST_F(DesktopProcessTest, SessionScreenSaverMeansNotPresent) {
    ASSERT_EQ(m_session.startSessionMock("gnome_screensaver", "org.gnome.ScreenSaver"), "");
    EXPECT_EQ(notificationState(), QUNS_ACCEPTS_NOTIFICATIONS);
    ASSERT_EQ(
        m_session.run({"gdbus", "call", "--session", "--dest", "org.gnome.ScreenSaver", "--object-path",
                       "/org/gnome/ScreenSaver", "--method", "org.gnome.ScreenSaver.SetActive", "true"}),
        0);
    EXPECT_EQ(notificationState(), QUNS_NOT_PRESENT);
}

// ---- the window facility's subscription -----------------------------------

// The threads of this process that carry the process's own name: the
// runtime's and the test's, not GLib's (which names its own).
std::set<pid_t> unnamedThreads() {
    const auto nameOf = [](const std::string& path) {
        std::ifstream in(path);
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string own = nameOf("/proc/self/comm");
    std::set<pid_t> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.' &&
            nameOf(std::string("/proc/self/task/") + entry->d_name + "/comm") == own) {
            threads.insert(static_cast<pid_t>(std::stoi(entry->d_name)));
        }
    }
    ::closedir(tasks);
    return threads;
}

// The threads named as the process before the test's own first thread: a
// sanitizer's runtime may start a thread of its own at the process's first
// thread start (ThreadSanitizer does, and keeps it), which would otherwise
// count as one the runtime started.
std::set<pid_t> unnamedThreadsBefore() {
    std::thread([] {}).join();
    return unnamedThreads();
}

bool threadAlive(pid_t thread) {
    return ::access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0;
}

// What the windows of the test's window class were handed, with the thread
// whose procedure took it.
struct Heard {
    HWND window;
    UINT message;
    WPARAM wParam;
    DWORD thread;
};
std::vector<Heard> g_heard; // the main thread's own

// The heard messages, for a failure's message.
std::string heardList() {
    std::string out;
    for (const Heard& heard : g_heard) {
        out += " {window " + std::to_string(reinterpret_cast<uintptr_t>(heard.window)) + ", message " +
               std::to_string(heard.message) + ", wParam " + std::to_string(heard.wParam) + ", thread " +
               std::to_string(heard.thread) + "}";
    }
    return out;
}

LRESULT CALLBACK hearingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM) {
    g_heard.push_back({window, message, wParam, GetCurrentThreadId()});
    return 0;
}

// Pumps the calling thread's queue until `count` messages were dispatched to
// its windows or the deadline passed.
bool pumpUntilHeard(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + Testing::kDefaultTimeout * 3;
    while (g_heard.size() < count) {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        if (g_heard.size() >= count) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                      QS_ALLPOSTMESSAGE) != WAIT_OBJECT_0) {
            return g_heard.size() >= count;
        }
    }
    return true;
}

// The desktop watcher runs while the process has a window, however its last
// window goes: after that its thread has ended, and a window made later
// starts a new one, which measures changes against the desktop as it is then.
TEST_F(DesktopProcessTest, TheWatcherRunsWhileTheProcessHasAWindow) {
    const wchar_t* const kClass = L"tessaril-desktop-hearing";
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &hearingProcedure;
    windowClass.lpszClassName = kClass;
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    const auto makeWindow = [&] {
        return CreateWindowExW(0, kClass, kClass, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    };
    struct Row {
        const char* how; // the last window goes
        bool destroyed;  // by DestroyWindow, else with its thread
        const char* unheard;
        UINT heard;
    };
    const Row rows[] = {
        {"destroyed", true, "Xft.dpi: 120\n", 144},
        {"with its thread", false, "Xft.dpi: 168\n", 192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        // The last window lives on a thread of its own, which stays until told.
        const std::set<pid_t> before = unnamedThreadsBefore();
        std::mutex mutex;
        std::condition_variable changed;
        HWND window = nullptr;
        DWORD windowThread = 0;
        bool made = false;
        bool release = false;
        std::thread owner([&] {
            HWND own = makeWindow();
            std::unique_lock<std::mutex> lock(mutex);
            window = own;
            windowThread = GetCurrentThreadId();
            made = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            if (row.destroyed) {
                DestroyWindow(own);
            }
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return made; });
        }
        // GLib names the threads it starts once they run: until then one
        // of them may still carry the process's name.
        std::set<pid_t> started;
        const bool one = Testing::pollUntil([&] {
            started.clear();
            for (pid_t thread : unnamedThreads()) {
                if (before.count(thread) == 0 && thread != static_cast<pid_t>(windowThread)) {
                    started.insert(thread);
                }
            }
            return started.size() == 1;
        });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        owner.join();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(one) << started.size() << " threads"; // the watcher
        const pid_t watcher = *started.begin();
        EXPECT_TRUE(Testing::pollUntil([&] { return !threadAlive(watcher); }));

        // No window, no watcher: this change reaches nobody, and a new
        // watcher starts from it.
        ASSERT_EQ(mergeResources(row.unheard), 0);
        g_heard.clear();
        const std::set<pid_t> idle = unnamedThreads();
        HWND next = makeWindow();
        ASSERT_NE(next, nullptr);
        EXPECT_TRUE(Testing::pollUntil([&] {
            size_t watchers = 0;
            for (pid_t thread : unnamedThreads()) {
                watchers += idle.count(thread) == 0 ? 1 : 0;
            }
            return watchers == 1;
        }));
        ASSERT_EQ(mergeResources("Xft.dpi: " + std::to_string(row.heard) + "\n"), 0);
        EXPECT_TRUE(pumpUntilHeard(1));
        ASSERT_EQ(g_heard.size(), 1u) << "heard:" << heardList() << "; the window " << next;
        EXPECT_EQ(g_heard[0].window, next);
        EXPECT_EQ(g_heard[0].message, WM_DPICHANGED);
        EXPECT_EQ(g_heard[0].wParam, dpiWord(row.heard));
        EXPECT_EQ(g_heard[0].thread, GetCurrentThreadId());
        EXPECT_TRUE(DestroyWindow(next));
    }
    EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
}

// Windows made and destroyed on several threads at once, some going with
// their thread, while the desktop changes: the subscription follows them
// without a deadlock, and once the last one is gone no watcher is left.
TEST_F(DesktopProcessTest, WindowsComingAndGoingOnManyThreadsLeaveNoWatcher) {
    const wchar_t* const kClass = L"tessaril-desktop-churn";
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.lpszClassName = kClass;
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    const std::set<pid_t> before = unnamedThreadsBefore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                HWND window = CreateWindowExW(0, kClass, kClass, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                              nullptr, nullptr);
                MSG msg{};
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    DispatchMessageW(&msg);
                }
                if (round % 2 == 0) {
                    DestroyWindow(window);
                }
            }
        });
    }
    for (int dpi : {100, 110, 120, 130, 140, 150}) {
        EXPECT_EQ(mergeResources("Xft.dpi: " + std::to_string(dpi) + "\n"), 0);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // GLib may have started threads of its own, which it names.
    EXPECT_TRUE(Testing::pollUntil([&] {
        for (pid_t thread : unnamedThreads()) {
            if (before.count(thread) == 0) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
}

// ---- processes without a desktop ------------------------------------------

std::string probe(const char* what, const std::string& folder = Testing::binFolder()) {
    return Testing::runProgram(folder + "/tessaril-desktop-probe", {what}).out;
}

// GIO loads every module of the folders GIO_EXTRA_MODULES names as it first
// sets up GSettings. A program of the platform never loads code its caller's
// environment names: the probe, asking the desktop's state (which reads the
// session's settings), loads no module of such a folder; gsettings, run with
// the same environment, does.
TEST_F(DesktopProcessTest, AModuleFolderTheEnvironmentNamesIsNeverLoaded) {
    const std::string marker = Testing::rootFolder() + "/gio-probe-loaded";
    // The probe's DPI then comes from GSettings, which loads GIO's modules.
    ASSERT_EQ(setting("org.gnome.desktop.interface", "text-scaling-factor", "1.5"), 0);
    std::filesystem::remove(marker);
    Testing::ScopedEnvironment environment;
    environment.set("GIO_EXTRA_MODULES", TESSARIL_GIO_PROBE_MODULES);
    environment.set("TESSARIL_GIO_PROBE_MARKER", marker.c_str());
    const std::string out = probe("defaults");
    EXPECT_NE(out.find("dpi=144 "), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the probe loaded the module";
    ASSERT_EQ(m_session.run({"gsettings", "get", "org.gnome.desktop.interface", "text-scaling-factor"}), 0);
    EXPECT_TRUE(std::filesystem::exists(marker))
        << "gsettings did not load the module: the test shows nothing";
}

TEST(DesktopProbeProcessTest, AProcessWithoutDesktopCallsNeverMapsX11OrGLib) {
    EXPECT_NE(probe("maps").find("x11=0 glib=0"), std::string::npos);
}

TEST(DesktopProbeProcessTest, WithoutDisplayOrSessionBusTheDefaultsAnswerWithoutALogLine) {
    const std::string debug = Testing::rootFolder() + "/desktop-probe.log";
    Testing::TableSessions noSystemBus;
    Testing::ScopedEnvironment environment;
    Testing::leaveWithoutDesktop(environment);
    environment.set("LANGUAGE", nullptr);
    environment.set("LC_ALL", nullptr);
    environment.set("LC_MESSAGES", nullptr);
    environment.set("LANG", "C");
    environment.set("TESSARIL_DEBUG_OUTPUT", debug.c_str());
    const std::string out = probe("defaults");
    EXPECT_NE(out.find("dpi=96 contrast=1/0 window=FFFFFF language=0409 name=en-US/6 state=0/5 appbar=0"),
              std::string::npos)
        << out;
    std::ifstream log(debug);
    std::string line;
    std::string lines;
    while (std::getline(log, line)) {
        lines += line + "\n";
    }
    EXPECT_EQ(lines, "");
}

// The default locale (from LC_ALL, else LANG) and the UI language (from
// AccountsService, localed, then the environment) map a name through one
// mapping, and LCIDToLocaleName names the id back through it: ICU's from the
// desktop library, the runtime's table in a copy of the probe whose folder
// has no desktop library.
TEST(DesktopProbeProcessTest, TheDefaultLocaleAndTheUiLanguageMapANameAlike) {
    namespace fs = std::filesystem;
    const fs::path withoutLibrary = fs::path(Testing::rootFolder()) / "opt" / "without-desktop-library";
    fs::create_directories(withoutLibrary);
    for (const char* name : {"tessaril-desktop-probe", "libtessaril-platform.so"}) {
        fs::copy_file(fs::path(Testing::binFolder()) / name, withoutLibrary / name,
                      fs::copy_options::overwrite_existing);
    }
    ASSERT_FALSE(fs::exists(withoutLibrary / "libtessaril-desktop.so"));
    Testing::TableSessions noSystemBus;
    Testing::ScopedEnvironment environment;
    Testing::leaveWithoutDesktop(environment);
    environment.set("LANGUAGE", nullptr);
    environment.set("LC_ALL", nullptr);
    environment.set("LC_MESSAGES", nullptr);
    struct Case {
        const char* lang;
        unsigned icu; // with the desktop library
        const char* icuName;
        unsigned table; // without it
        const char* tableName;
    };
    const Case cases[] = {
        {"ca_ES.UTF-8", 0x0403, "ca-ES", 0x0409, "en-US"},      // a language the table lacks
        {"sr_RS@latin", 0x241A, "sr-Latn-RS", 0x0409, "en-US"}, // a script modifier
        {"ga_IE.UTF-8", 0x083C, "ga-IE", 0x0409, "en-US"},      // a language the table lacks, sublanguage 2
        {"de_AT.UTF-8", 0x0C07, "de-AT", 0x0C07, "de-AT"},      // a row of the table
        {"de_LU.UTF-8", 0x1007, "de-LU", 0x0407, "de-DE"},      // the table takes the language's first row
        {"C", 0x0409, "en-US", 0x0409, "en-US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        environment.set("LANG", c.lang);
        char icu[96];
        std::snprintf(icu, sizeof icu, "lcid=%04X language=%04X name=%s\n", c.icu, c.icu, c.icuName);
        EXPECT_EQ(probe("locales"), icu);
        char table[96];
        std::snprintf(table, sizeof table, "lcid=%04X language=%04X name=%s\n", c.table, c.table,
                      c.tableName);
        EXPECT_EQ(probe("locales", withoutLibrary.string()), table);
    }
}

} // namespace
