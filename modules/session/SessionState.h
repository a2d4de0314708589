#pragma once
// The session's desktop state, asked on demand: DPI, user notification
// state, UI language and its locale name, high contrast and the system
// colours. Stateless besides its seam; bus pool threads call it at once.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/session/WinAPIWrapper.h"

namespace Brevant {

// What getUserNotificationState answers.
enum UserNotificationState : int32_t {
    UserNotificationUnknown = 0,
    UserNotificationAccepts = 1,
    UserNotificationNotPresent = 2,
    UserNotificationBusy = 3,
};

class SessionState {
public:
    // A null seam gets the default one.
    explicit SessionState(std::shared_ptr<WinAPIWrapper> seam = nullptr);
    virtual ~SessionState() = default;
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // The screen's DPI as a percentage of 96 (truncated); false without a
    // screen context.
    virtual bool getDpiPercent(int32_t& percent);
    // One of UserNotificationState; false (and 0 written) when the query fails.
    virtual bool getUserNotificationState(int32_t& state);
    virtual bool getUILanguage(uint16_t& language);
    // False when the language has no locale name.
    virtual bool getLocaleName(uint16_t language, std::wstring& name);
    virtual bool getHighContrastMode(bool& on);
    // The eight colours of the high-contrast answer, keyed and ordered as the
    // bus gives them, each as six upper-case hex digits (red, green, blue).
    virtual bool getSysColors(std::vector<std::pair<std::wstring, std::wstring>>& colours);

private:
    std::shared_ptr<WinAPIWrapper> m_seam;
};

} // namespace Brevant
