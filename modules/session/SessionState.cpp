/*
 * Answers desktop-state queries through the seam. Each method writes its out parameter and returns
 * whether the query succeeded. The seam is the only member, so calls share no other state. Colours
 * come from a fixed table of key and index pairs, walked in table order.
 */
#include "modules/session/SessionState.h"

#include <array>
#include <cwchar>

namespace Brevant {

namespace {

// One table row: the key a colour is reported under and the system colour index passed to
// GetSysColor.
struct ColourRow {
    const wchar_t* key;
    int index;
};

// Constant, so concurrent first use needs no care.
constexpr std::array<ColourRow, 8> kColourTable{{
    {L"SystemColorWindowTextColor", COLOR_WINDOWTEXT},
    {L"SystemColorHotlightColor", COLOR_HOTLIGHT},
    {L"SystemColorGrayTextColor", COLOR_GRAYTEXT},
    {L"SystemColorHighlightTextColor", COLOR_HIGHLIGHTTEXT},
    {L"SystemColorHighlightColor", COLOR_HIGHLIGHT},
    {L"SystemColorButtonTextColor", COLOR_BTNTEXT},
    {L"SystemColorButtonFaceColor", COLOR_BTNFACE},
    {L"SystemColorWindowColor", COLOR_WINDOW},
}};

constexpr double kBaseDpi = 96.0;

} // namespace

SessionState::SessionState(std::shared_ptr<WinAPIWrapper> seam)
    : m_seam(seam ? std::move(seam) : std::make_shared<WinAPIWrapper>()) {}

bool SessionState::getDpiPercent(int32_t& percent) {
    HDC screen = m_seam->GetDC(nullptr);
    if (screen == nullptr) {
        return false;
    }
    const int pixels = m_seam->GetDeviceCaps(screen, LOGPIXELSX);
    // The context is released right after its one reading, so each path that obtained it gives it
    // back.
    m_seam->ReleaseDC(nullptr, screen);
    // Example: 144 pixels per inch gives 144 / 96 * 100 = 150, and 120 gives 125; fractional
    // results are truncated toward zero.
    percent = static_cast<int32_t>(pixels / kBaseDpi * 100);
    return true;
}

bool SessionState::getUserNotificationState(int32_t& state) {
    QUERY_USER_NOTIFICATION_STATE queried{};
    // A negative HRESULT means failure; Unknown (0) is still written so the caller never reads a
    // stale value.
    if (m_seam->SHQueryUserNotificationState(&queried) < 0) {
        state = UserNotificationUnknown;
        return false;
    }
    switch (queried) {
    case QUNS_NOT_PRESENT:
        state = UserNotificationNotPresent;
        break;
    // Busy, full-screen Direct3D, presentation mode and a full-screen app all collapse into Busy.
    case QUNS_BUSY:
    case QUNS_RUNNING_D3D_FULL_SCREEN:
    case QUNS_PRESENTATION_MODE:
    case QUNS_APP:
        state = UserNotificationBusy;
        break;
    case QUNS_ACCEPTS_NOTIFICATIONS:
        state = UserNotificationAccepts;
        break;
    // Any other value becomes Unknown, yet the call still reports success because the query itself
    // worked.
    default:
        state = UserNotificationUnknown;
        break;
    }
    return true;
}

bool SessionState::getUILanguage(uint16_t& language) {
    language = m_seam->GetUserDefaultUILanguage();
    return true;
}

bool SessionState::getLocaleName(uint16_t language, std::wstring& name) {
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
    // LCIDToLocaleName returns 0 on failure; name is then left untouched.
    if (m_seam->LCIDToLocaleName(language, buffer, LOCALE_NAME_MAX_LENGTH, 0) == 0) {
        return false;
    }
    name = buffer;
    return true;
}

bool SessionState::getHighContrastMode(bool& on) {
    HIGHCONTRASTW highContrast{};
    // The structure's own size must be filled in before the call, or SystemParametersInfoW refuses
    // it.
    highContrast.cbSize = sizeof highContrast;
    if (m_seam->SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof highContrast, &highContrast, 0) == FALSE) {
        return false;
    }
    on = (highContrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
    return true;
}

bool SessionState::getSysColors(std::vector<std::pair<std::wstring, std::wstring>>& colours) {
    // Cleared first so the result holds exactly the table's eight rows in table order, even if the
    // caller passed a filled vector.
    colours.clear();
    for (const ColourRow& row : kColourTable) {
        const DWORD colour = m_seam->GetSysColor(row.index);
        wchar_t text[8] = {};
        // GetSysColor packs red in the low byte (0x00BBGGRR), so 0x00FF8000 prints as "0080FF";
        // eight characters fit six digits plus the terminator.
        std::swprintf(text, std::size(text), L"%02X%02X%02X", colour & 0xFFu, (colour >> 8) & 0xFFu,
                      (colour >> 16) & 0xFFu);
        colours.emplace_back(row.key, text);
    }
    return true;
}

} // namespace Brevant
