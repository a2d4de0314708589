// The default locales from the process's locale environment, mapped by ICU
// from the desktop library beside the runtime, and the thread locale of each
// thread.
#include "win32/Locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "win32/Kernel.h"
#include "win32/WinError.h"

namespace {

// Sets or clears one environment variable for a test, then puts it back.
class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const char* name) : m_name(name) {
        if (const char* value = std::getenv(name)) {
            m_saved = value;
            m_had = true;
        }
    }
    ~LocaleEnvironment() {
        if (m_had) {
            setenv(m_name, m_saved.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;
    void set(const char* value) {
        if (value != nullptr) {
            setenv(m_name, value, 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::string m_saved;
    bool m_had = false;
};

TEST(LocaleTest, DefaultLocalesFollowTheLocaleEnvironment) {
    LocaleEnvironment all("LC_ALL");
    LocaleEnvironment lang("LANG");
    struct Case {
        const char* lcAll;
        const char* lang;
        LCID expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0x0409},
        {nullptr, "C", 0x0409},
        {nullptr, "POSIX", 0x0409},
        {nullptr, "C.UTF-8", 0x0409},
        {nullptr, "en_US.UTF-8", 0x0409},
        {nullptr, "en_GB.UTF-8", 0x0809},
        {nullptr, "de_DE.UTF-8", 0x0407},
        {nullptr, "de_AT@euro", 0x0C07},
        {nullptr, "fr_CA", 0x0C0C},
        {nullptr, "ja_JP.eucJP", 0x0411},
        {nullptr, "de_LU.UTF-8", 0x1007},       // mapped by ICU, as the UI language is
        {nullptr, "ca_ES.UTF-8", 0x0403},       // a language the table lacks
        {nullptr, "sr_RS@latin", 0x241A},       // a script modifier
        {nullptr, "xx_YY.UTF-8", 0x0409},       // a language not mapped
        {"fr_FR.UTF-8", "de_DE.UTF-8", 0x040C}, // LC_ALL first
        {"", "de_DE.UTF-8", 0x0407},            // an empty LC_ALL is not set
    };
    for (const Case& c : cases) {
        all.set(c.lcAll);
        lang.set(c.lang);
        EXPECT_EQ(GetUserDefaultLCID(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
        EXPECT_EQ(GetSystemDefaultLCID(), c.expected) << (c.lang ? c.lang : "-");
    }
}

TEST(LocaleTest, EachThreadHasItsOwnLocale) {
    LocaleEnvironment all("LC_ALL");
    all.set("de_DE.UTF-8");
    EXPECT_EQ(GetThreadLocale(), 0x0407u);
    ASSERT_TRUE(SetThreadLocale(0x040C));
    EXPECT_EQ(GetThreadLocale(), 0x040Cu);
    LCID other = 0;
    std::thread([&] { other = GetThreadLocale(); }).join();
    EXPECT_EQ(other, 0x0407u);

    SetLastError(0);
    EXPECT_FALSE(SetThreadLocale(0x12345));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetThreadLocale(0x10407)); // another sort order
    EXPECT_EQ(GetThreadLocale(), 0x040Cu);
    ASSERT_TRUE(SetThreadLocale(0x0403)); // a locale that ICU knows
    EXPECT_EQ(GetThreadLocale(), 0x0403u);

    all.set("ja_JP.UTF-8");
    ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), 0x0411u);
    ASSERT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), 0x0411u);
    EXPECT_EQ(MAKELCID(0x0409, SORT_DEFAULT), 0x0409u);
    EXPECT_EQ(PRIMARYLANGID(LANGIDFROMLCID(0x0C07u)), 0x07u);
}

} // namespace
