#include "modules/session/SessionState.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Brevant::SessionState;
using Colours = std::vector<std::pair<std::wstring, std::wstring>>;

// Scripted desktop answers: the runtime answers a process without a desktop
// with fixed values, so other DPIs, notification states, colours and the
// failures come from this seam. Everything not scripted forwards.
class ScriptedDesktop : public Brevant::WinAPIWrapper {
public:
    // When false, GetDC answers null, which takes getDpiPercent down its failure path; the count
    // of held contexts is then left alone.
    bool screen = true;
    // The DPI answered by GetDeviceCaps for LOGPIXELSX; any other index answers 0.
    int dpi = 96;
    // The query's result and state are scripted separately: the state is written even when the
    // result is a failure, so a test can tell whether a failed query's state was used.
    HRESULT notificationResult = S_OK;
    QUERY_USER_NOTIFICATION_STATE notificationState = QUNS_ACCEPTS_NOTIFICATIONS;
    // What LCIDToLocaleName returns: 0 means failure and leaves the caller's buffer untouched,
    // while any other value copies localeName in. The default 6 is the length of "de-DE" with its
    // terminating null, which is how the real call counts.
    int localeResult = 6;
    std::wstring localeName = L"de-DE";
    // Both are kept from the last call so a test can check the LCID and the buffer length the
    // state passed.
    LCID askedLocale = 0;
    int askedLength = 0;
    BOOL highContrastResult = TRUE;
    DWORD highContrastFlags = 0;
    // Each index answers its own colour; one not listed answers black.
    std::map<int, DWORD> colours;
    // Raised by each GetDC that hands out a context and lowered by each ReleaseDC; 0 after a query
    // means every context taken was released.
    int contextsHeld = 0;

    // Counting happens only when a context is really handed out, and the context is forwarded from
    // the runtime so that ReleaseDC receives a real one.
    HDC GetDC(HWND window) override {
        if (!screen) {
            return nullptr;
        }
        ++contextsHeld;
        return WinAPIWrapper::GetDC(window);
    }
    int GetDeviceCaps(HDC, int index) override { return index == LOGPIXELSX ? dpi : 0; }
    int ReleaseDC(HWND window, HDC context) override {
        --contextsHeld;
        return WinAPIWrapper::ReleaseDC(window, context);
    }
    HRESULT SHQueryUserNotificationState(QUERY_USER_NOTIFICATION_STATE* state) override {
        *state = notificationState;
        return notificationResult;
    }
    int LCIDToLocaleName(LCID locale, LPWSTR name, int nameLength, DWORD) override {
        askedLocale = locale;
        askedLength = nameLength;
        if (localeResult != 0) {
            localeName.copy(name, localeName.size());
        }
        return localeResult;
    }
    // Only a well-formed high-contrast query is answered: the action, the size argument and the
    // structure's cbSize must all match HIGHCONTRASTW. Anything else answers FALSE without being
    // forwarded, so a state that sent a wrong size would fail the answered cases.
    BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT) override {
        auto* highContrast = static_cast<HIGHCONTRASTW*>(data);
        if (action != SPI_GETHIGHCONTRAST || param != sizeof(HIGHCONTRASTW) ||
            highContrast->cbSize != sizeof(HIGHCONTRASTW)) {
            return FALSE;
        }
        highContrast->dwFlags = highContrastFlags;
        return highContrastResult;
    }
    // Indices that are not in the map answer 0, which is black.
    DWORD GetSysColor(int index) override {
        const auto found = colours.find(index);
        return found != colours.end() ? found->second : 0;
    }
};

class SessionStateTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
    SessionState state{desktop};
};

TEST_F(SessionStateTest, DpiIsThePercentageOf96Truncated) {
    struct Case {
        int dpi;
        int32_t percent;
    };
    const Case cases[] = {{96, 100}, {120, 125}, {144, 150}, {100, 104}, {72, 75}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        desktop->dpi = c.dpi;
        int32_t percent = -1;
        EXPECT_TRUE(state.getDpiPercent(percent));
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(desktop->contextsHeld, 0);
    }
    // With no device context the query answers false and the caller's -1 stays in place.
    desktop->screen = false;
    int32_t percent = -1;
    EXPECT_FALSE(state.getDpiPercent(percent));
    EXPECT_EQ(percent, -1);
}

// Each queried state maps to one of 0 to 3. Not present gives 2; busy, full-screen Direct3D,
// presentation and an app give 3; accepts gives 1; quiet time and an unknown value such as 9 give
// 0. A failed query answers false but still writes 0, replacing the caller's -1.
TEST_F(SessionStateTest, NotificationStatesMapToTheSessionMonitorsFour) {
    struct Case {
        const char* name;
        HRESULT result;
        QUERY_USER_NOTIFICATION_STATE queried;
        bool answered;
        int32_t state;
    };
    const Case cases[] = {
        {"not present", S_OK, QUNS_NOT_PRESENT, true, 2},
        {"busy", S_OK, QUNS_BUSY, true, 3},
        {"full-screen Direct3D", S_OK, QUNS_RUNNING_D3D_FULL_SCREEN, true, 3},
        {"presentation", S_OK, QUNS_PRESENTATION_MODE, true, 3},
        {"accepts", S_OK, QUNS_ACCEPTS_NOTIFICATIONS, true, 1},
        {"quiet time", S_OK, QUNS_QUIET_TIME, true, 0},
        {"an app", S_OK, QUNS_APP, true, 3},
        {"a value of a later system", S_OK, static_cast<QUERY_USER_NOTIFICATION_STATE>(9), true, 0},
        {"a failed query", E_FAIL, QUNS_ACCEPTS_NOTIFICATIONS, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->notificationResult = c.result;
        desktop->notificationState = c.queried;
        int32_t answer = -1;
        EXPECT_EQ(state.getUserNotificationState(answer), c.answered);
        EXPECT_EQ(answer, c.state);
    }
}

TEST_F(SessionStateTest, LocaleNameAndHighContrastLeaveTheirOutputOnFailure) {
    std::wstring name = L"unchanged";
    EXPECT_TRUE(state.getLocaleName(0x0407, name));
    EXPECT_EQ(name, L"de-DE");
    EXPECT_EQ(desktop->askedLocale, 0x0407u);
    // The state asks with a buffer of LOCALE_NAME_MAX_LENGTH characters.
    EXPECT_EQ(desktop->askedLength, LOCALE_NAME_MAX_LENGTH);
    // From here the scripted call fails, and the name the caller set must survive.
    desktop->localeResult = 0;
    name = L"unchanged";
    EXPECT_FALSE(state.getLocaleName(0x0800, name));
    EXPECT_EQ(name, L"unchanged");

    struct Case {
        const char* name;
        BOOL result;
        DWORD flags;
        bool answered;
        bool on;
    };
    const Case cases[] = {
        {"on", TRUE, HCF_HIGHCONTRASTON | HCF_AVAILABLE, true, true},
        {"available but off", TRUE, HCF_AVAILABLE, true, false},
        {"a failed query", FALSE, HCF_HIGHCONTRASTON, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->highContrastResult = c.result;
        desktop->highContrastFlags = c.flags;
        // Each case starts from true, so the "available but off" case shows the flags were read
        // and HCF_AVAILABLE alone counts as off.
        bool on = true;
        EXPECT_EQ(state.getHighContrastMode(on), c.answered);
        EXPECT_EQ(on, c.on);
    }
}

// Each DWORD is laid out 0x00BBGGRR and the text comes out as RRGGBB. For example, 0x00D77800 has
// red 00, green 78 and blue D7, and so gives "0078D7". The list starts with a left-over pair yet
// holds exactly eight after the call, so getSysColors replaces the list's contents rather than
// appending to it.
TEST_F(SessionStateTest, SysColorsAreEightKeyedPairsOfRedGreenBlueEveryTime) {
    const std::vector<std::wstring> keys = {L"SystemColorWindowTextColor", L"SystemColorHotlightColor",
                                            L"SystemColorGrayTextColor",   L"SystemColorHighlightTextColor",
                                            L"SystemColorHighlightColor",  L"SystemColorButtonTextColor",
                                            L"SystemColorButtonFaceColor", L"SystemColorWindowColor"};
    struct Case {
        DWORD colour; // 0x00BBGGRR
        const wchar_t* text;
    };
    const Case cases[] = {{0x00FFFFFF, L"FFFFFF"}, {0x000000FF, L"FF0000"}, {0x00D77800, L"0078D7"}};
    Colours colours = {{L"left over", L"000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        // Every index the keys are read from gets the same colour, so only the conversion and the
        // key order are under test here.
        for (const int index : {8, 26, 17, 14, 13, 18, 15, 5}) {
            desktop->colours[index] = c.colour;
        }
        EXPECT_TRUE(state.getSysColors(colours));
        ASSERT_EQ(colours.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(colours[i].first, keys[i]);
            EXPECT_EQ(colours[i].second, c.text);
        }
    }
}

// Each key is read from its own system colour index: a colour of its own per
// index shows every key's source, so two swapped rows cannot pass.
TEST_F(SessionStateTest, EachSysColorKeyComesFromItsOwnIndex) {
    struct Case {
        const wchar_t* key;
        int index;
        DWORD colour; // 0x00BBGGRR
        const wchar_t* text;
    };
    // Each index carries distinct bytes; for example, index 8 with 0x00030201 must come out as
    // "010203" under the window text key.
    const Case cases[] = {
        {L"SystemColorWindowTextColor", 8, 0x00030201, L"010203"},
        {L"SystemColorHotlightColor", 26, 0x00131211, L"111213"},
        {L"SystemColorGrayTextColor", 17, 0x00232221, L"212223"},
        {L"SystemColorHighlightTextColor", 14, 0x00333231, L"313233"},
        {L"SystemColorHighlightColor", 13, 0x00434241, L"414243"},
        {L"SystemColorButtonTextColor", 18, 0x00535251, L"515253"},
        {L"SystemColorButtonFaceColor", 15, 0x00636261, L"616263"},
        {L"SystemColorWindowColor", 5, 0x00737271, L"717273"},
    };
    for (const Case& c : cases) {
        desktop->colours[c.index] = c.colour;
    }
    Colours colours;
    EXPECT_TRUE(state.getSysColors(colours));
    // The list also comes out in the cases' order, which is the key order the previous test
    // checks.
    ASSERT_EQ(colours.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(cases[i].key)));
        EXPECT_EQ(colours[i], (std::pair<std::wstring, std::wstring>{cases[i].key, cases[i].text}));
    }
}

// The runtime without a desktop answers what a plain desktop would.
TEST(SessionStateDefaultsTest, TheRuntimeAnswersAPlainDesktop) {
    SessionState state;
    int32_t percent = 0;
    EXPECT_TRUE(state.getDpiPercent(percent));
    EXPECT_EQ(percent, 100);
    int32_t notification = 0;
    EXPECT_TRUE(state.getUserNotificationState(notification));
    EXPECT_EQ(notification, 1);
    uint16_t language = 0;
    EXPECT_TRUE(state.getUILanguage(language));
    std::wstring name;
    // Whatever UI language the runtime reports, its locale name is en-US.
    EXPECT_TRUE(state.getLocaleName(language, name));
    EXPECT_EQ(name, L"en-US");
    bool highContrast = true;
    EXPECT_TRUE(state.getHighContrastMode(highContrast));
    EXPECT_FALSE(highContrast);
    Colours colours;
    EXPECT_TRUE(state.getSysColors(colours));
    ASSERT_EQ(colours.size(), 8u);
    // Black window text on a white window, which matches the high-contrast-off row of the desktop
    // test.
    EXPECT_EQ(colours[0], (std::pair<std::wstring, std::wstring>{L"SystemColorWindowTextColor", L"000000"}));
    EXPECT_EQ(colours[7], (std::pair<std::wstring, std::wstring>{L"SystemColorWindowColor", L"FFFFFF"}));
}

} // namespace
