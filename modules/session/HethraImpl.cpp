/*
 * Answers session-environment queries that arrive as messages and publishes change notifications
 * for high contrast, locale, DPI and full-screen state. The constructor fills any missing
 * dependency with a default instance. initialize subscribes the six query handlers and then seeds
 * cached contrast, DPI, language and session id. start hooks window messages whose handlers call
 * the refresh methods; these compare a fresh reading against the cache, publish only on a
 * difference, and update the cache only after a successful publish. Full-screen, metro, lock and
 * screen-saver queries read the shared Ostrel::environmentState(), which full-screen notifications
 * also write.
 */
#include "modules/session/HethraImpl.h"

#include <algorithm>
#include <utility>

#include "diagnostics/Logging.h"
#include "ipc/JSONFormatter.h"
#include "modules/session/QvEnvironmentState.h"
#include "win32/Desktop.h"
#include "win32/Messages.h"

namespace Brevant {

namespace {

// Source tag passed to every ETW log call in this module.
constexpr const wchar_t* kLogSource = L"Hethra";

// Request names subscribed in registerHandlers; each one dispatches to the get* method of the same
// topic.
constexpr const wchar_t* kGetEnvironmentValues = L"Hethra.Get.EnvironmentValues";
constexpr const wchar_t* kGetNotificationState = L"Hethra.Get.NotificationState";
constexpr const wchar_t* kGetFullScreenState = L"Hethra.Get.FullScreenState";
constexpr const wchar_t* kGetMetroModeState = L"Hethra.Get.MetroMode.State";
constexpr const wchar_t* kGetUserSessionState = L"Hethra.Get.UserSession.State";
constexpr const wchar_t* kGetScreenSaverState = L"Hethra.Get.ScreenSaver.State";

// Reply and state names; apart from the environment-values reply, the answer is carried by which
// name is chosen, not by the message body.
constexpr const wchar_t* kEnvironmentValuesReply = L"Hethra.Get.EnvironmentValues.Reply";
constexpr const wchar_t* kAcceptsNotifications = L"Hethra.NotificationState.AcceptsNotifications";
constexpr const wchar_t* kUserNotPresent = L"Hethra.NotificationState.UserNotPresent";
constexpr const wchar_t* kFullScreenAppRunning = L"Hethra.NotificationState.FullScreenAppRunning";
constexpr const wchar_t* kNotificationUnknown = L"Hethra.NotificationState.Unknown";
constexpr const wchar_t* kFullScreenRunning = L"Hethra.FullScreenApp.Running";
constexpr const wchar_t* kFullScreenNotRunning = L"Hethra.FullScreen.NotRunning";
constexpr const wchar_t* kMetroModeVisible = L"Hethra.MetroMode.Visible";
constexpr const wchar_t* kMetroModeInvisible = L"Hethra.MetroMode.Invisible";
constexpr const wchar_t* kSessionLocked = L"Hethra.UserSession.Locked";
constexpr const wchar_t* kSessionUnlocked = L"Hethra.UserSession.Unlocked";
constexpr const wchar_t* kScreenSaverFound = L"Hethra.ScreenSaver.Found";
constexpr const wchar_t* kScreenSaverNotFound = L"Hethra.ScreenSaver.NotFound";

// Names published by the refresh methods and by full-screen entry and exit.
constexpr const wchar_t* kHighContrastUpdate = L"Hethra.EnvironmentUpdate.HighContrast";
constexpr const wchar_t* kLocaleUpdate = L"Hethra.EnvironmentUpdate.Locale";
constexpr const wchar_t* kDpiUpdate = L"Hethra.EnvironmentUpdate.DPI";
constexpr const wchar_t* kFullScreenEntered = L"Hethra.FullScreen.Entered";
constexpr const wchar_t* kFullScreenExited = L"Hethra.FullScreen.Exited";

// JSON keys used both in published bodies and as the selectable names in a request's "get" list.
constexpr const wchar_t* kDpiKey = L"dpi";
constexpr const wchar_t* kHighContrastModeKey = L"high_contrast_mode";
constexpr const wchar_t* kHighContrastColorsKey = L"high_contrast_colors";
constexpr const wchar_t* kLocaleKey = L"locale";
constexpr const wchar_t* kGetKey = L"get";

// The app-bar notification of a full-screen window entering or leaving.
constexpr WPARAM kFullScreenNotification = ABN_FULLSCREENAPP;

// Builds one string member per pair in input order; an empty vector gives an empty object, and
// duplicate keys are passed to setString one after another.
JSONFormatter coloursObject(const std::vector<std::pair<std::wstring, std::wstring>>& colours) {
    JSONFormatter object;
    for (const auto& [key, value] : colours) {
        object.setString(key, value);
    }
    return object;
}

} // namespace

// A null argument is replaced by a default-constructed instance, so later methods dereference
// these members without null checks.
HethraImpl::HethraImpl(std::shared_ptr<SessionState> sessionState,
                       std::shared_ptr<WindowManager> windowManager, std::shared_ptr<ProcessAPI> processApi)
    : m_sessionState(sessionState ? std::move(sessionState) : std::make_shared<SessionState>()),
      m_windowManager(windowManager ? std::move(windowManager) : std::make_shared<WindowManager>()),
      m_processApi(processApi ? std::move(processApi) : std::make_shared<ProcessAPI>()) {}

// If subscription fails, that status is returned before any cache is seeded; a getter that fails
// leaves its cached field unchanged.
MODULE_STATUS HethraImpl::initialize() {
    const MODULE_STATUS status = registerHandlers();
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    initializeSessionId();
    bool contrast = false;
    // Seeding matters because refresh methods publish only when a new reading differs from these
    // cached values.
    if (m_sessionState->getHighContrastMode(contrast)) {
        m_highContrast = contrast;
    }
    int32_t dpi = 0;
    if (m_sessionState->getDpiPercent(dpi)) {
        m_dpi = dpi;
    }
    uint16_t language = 0;
    if (m_sessionState->getUILanguage(language)) {
        m_uiLanguage = language;
    }
    return MODULE_STATUS_SUCCESS;
}

// The list is stored in m_handlers before subscribing so uninitialize can unsubscribe the same
// names; a failure stops the loop and leaves earlier subscriptions active. The lambdas capture
// this, so the object must outlive its subscriptions.
MODULE_STATUS HethraImpl::registerHandlers() {
    std::vector<std::pair<std::wstring, RequestHandler>> handlers;
    handlers.emplace_back(kGetEnvironmentValues, [this](std::shared_ptr<Message> request) {
        return getEnvironmentValues(std::move(request));
    });
    handlers.emplace_back(kGetNotificationState, [this](std::shared_ptr<Message> request) {
        return getNotificationState(std::move(request));
    });
    handlers.emplace_back(kGetFullScreenState, [this](std::shared_ptr<Message> request) {
        return getFullScreenState(std::move(request));
    });
    handlers.emplace_back(kGetMetroModeState, [this](std::shared_ptr<Message> request) {
        return getMetroModeState(std::move(request));
    });
    handlers.emplace_back(kGetUserSessionState, [this](std::shared_ptr<Message> request) {
        return getUserSessionState(std::move(request));
    });
    handlers.emplace_back(kGetScreenSaverState, [this](std::shared_ptr<Message> request) {
        return getScreenSaverState(std::move(request));
    });
    m_handlers = std::move(handlers);
    for (const auto& [name, handler] : m_handlers) {
        const MODULE_STATUS status = subscribeSession(name, handler);
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// If the lookup fails, the session id falls back to 0, and getNotificationState reports that
// value.
void HethraImpl::initializeSessionId() {
    const DWORD processId = m_processApi->GetCurrentProcessId();
    DWORD session = 0;
    if (m_processApi->ProcessIdToSessionId(processId, &session)) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Found session id %lu for process %lu", session,
                            processId);
        m_sessionId = session;
        return;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to get the session id for process %lu - defaulting to %lu", processId, 0u);
    m_sessionId = 0;
}

// WM_SETTINGCHANGE with wParam 0 triggers a locale refresh and SPI_SETHIGHCONTRAST triggers a
// contrast refresh; any other wParam is ignored. Each handler returns 0.
MODULE_STATUS HethraImpl::start() {
    WindowMessageHandlers handlers;
    handlers.emplace_back(WM_SETTINGCHANGE, [this](HWND, UINT, WPARAM wParam, LPARAM) -> LRESULT {
        if (wParam == 0) {
            refreshLocaleStatus();
        } else if (wParam == SPI_SETHIGHCONTRAST) {
            refreshHighContrastStatus();
        }
        return 0;
    });
    handlers.emplace_back(WM_DPICHANGED, [this](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        refreshDPIStatus();
        return 0;
    });
    // Only the full-screen app-bar notification is acted on; a nonzero lParam means a full-screen
    // window opened, zero means it closed.
    handlers.emplace_back(kAppBarCallbackMessage,
                          [this](HWND, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                              if (wParam == kFullScreenNotification) {
                                  newFullScreenAppEntryExit(lParam != 0);
                              }
                              return 0;
                          });
    return m_windowManager->start(std::move(handlers)) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS HethraImpl::stop() {
    return m_windowManager->stop() ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

// Unsubscribes every registered name, ignoring individual failures, and always reports success.
MODULE_STATUS HethraImpl::uninitialize() {
    for (const auto& entry : m_handlers) {
        (void)unsubscribe(entry.first);
    }
    return MODULE_STATUS_SUCCESS;
}

// Returns false without publishing or touching the cache when the contrast query fails.
bool HethraImpl::refreshHighContrastStatus() {
    bool mode = false;
    if (!m_sessionState->getHighContrastMode(mode)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Win32 API call to determine HighContrastStatus failed.");
        return false;
    }
    // Publishing is skipped only when contrast is off and the cache is also off. While contrast is
    // on, every call publishes again with the current colours. For example, cache true and mode
    // true publishes mode and colours; cache true and mode false publishes mode false with no
    // colours.
    if (!mode && mode == m_highContrast.load()) {
        return true;
    }
    JSONFormatter body;
    body.setBool(kHighContrastModeKey, mode);
    if (mode) {
        std::vector<std::pair<std::wstring, std::wstring>> colours;
        m_sessionState->getSysColors(colours);
        body.setObject(kHighContrastColorsKey, coloursObject(colours));
    }
    // Stays unsuccessful when Message::create returns null, so a creation failure is logged like a
    // publish failure.
    MODULE_STATUS status = MODULE_STATUS_UNSUCCESSFUL;
    if (const std::shared_ptr<Message> message =
            Message::create(kHighContrastUpdate, getName(), body.toString())) {
        status = publish(message);
    }
    // The cache changes only after a successful publish, so the next notification retries a failed
    // one.
    if (status == MODULE_STATUS_SUCCESS) {
        m_highContrast = mode;
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to publish new HighContrastStatus message. Error code %ls(%lu)",
                        moduleStatusToString(status), status);
    return false;
}

// Publishes the locale name only when the UI language id differs from the cached one.
bool HethraImpl::refreshLocaleStatus() {
    uint16_t language = 0;
    if (!m_sessionState->getUILanguage(language)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get current locale.");
        return false;
    }
    if (language == m_uiLanguage.load()) {
        return true;
    }
    MODULE_STATUS status = MODULE_STATUS_UNSUCCESSFUL;
    std::wstring name;
    // If the id has no locale name, status stays unsuccessful, nothing is published and the cache
    // keeps the old id.
    if (m_sessionState->getLocaleName(language, name)) {
        JSONFormatter body;
        body.setString(kLocaleKey, name);
        if (const std::shared_ptr<Message> message =
                Message::create(kLocaleUpdate, getName(), body.toString())) {
            status = publish(message);
        }
    }
    if (status == MODULE_STATUS_SUCCESS) {
        m_uiLanguage = language;
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to publish new LocaleStatus message. Error code %ls(%lu)",
                        moduleStatusToString(status), status);
    return false;
}

// Example: with a cached 100 and a new reading of 125, {"dpi":125} is published and the cache
// becomes 125. If publishing fails, the cache stays 100 and the next WM_DPICHANGED publishes 125
// again.
bool HethraImpl::refreshDPIStatus() {
    int32_t dpi = 0;
    if (!m_sessionState->getDpiPercent(dpi)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get current DPI.");
        return false;
    }
    if (dpi == m_dpi.load()) {
        return true;
    }
    JSONFormatter body;
    body.setInt(kDpiKey, dpi);
    MODULE_STATUS status = MODULE_STATUS_UNSUCCESSFUL;
    if (const std::shared_ptr<Message> message = Message::create(kDpiUpdate, getName(), body.toString())) {
        status = publish(message);
    }
    if (status == MODULE_STATUS_SUCCESS) {
        m_dpi = dpi;
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to publish new DPIStatus message. Error code %ls(%lu)",
                        moduleStatusToString(status), status);
    return false;
}

// The shared environment state is set before publishing, so later full-screen queries see the new
// state even if the publish fails. Returns true only when publishing succeeds.
bool HethraImpl::newFullScreenAppEntryExit(bool opening) {
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    if (opening) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"newFullScreenApp running");
        Ostrel::environmentState().setFullScreen(true);
        status = PublishMessage(kFullScreenEntered, L"");
    } else {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"newFullScreenApp stopped");
        Ostrel::environmentState().setFullScreen(false);
        status = PublishMessage(kFullScreenExited, L"");
    }
    return status == MODULE_STATUS_SUCCESS;
}

// Creates and publishes a message from this module, logs each outcome, and passes publish's status
// back unchanged.
MODULE_STATUS HethraImpl::PublishMessage(const std::wstring& name, const std::wstring& userData) {
    const std::shared_ptr<Message> message = Message::create(name, getName(), userData);
    if (!message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Create Message %s Failed.", name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const MODULE_STATUS status = publish(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to publish %s message,  error code:%d",
                            name, static_cast<int>(status));
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Published message %s successfully!", name);
    return MODULE_STATUS_SUCCESS;
}

// Without a usable request all four fields are returned; a "get" member narrows the reply to the
// names it lists.
MODULE_STATUS HethraImpl::getEnvironmentValues(std::shared_ptr<Message> request) {
    bool wantDpi = true;
    bool wantMode = true;
    bool wantColours = true;
    bool wantLocale = true;
    JSONFormatter asked;
    if (request && asked.parse(request->getUserData())) {
        std::vector<std::wstring> list;
        std::wstring single;
        // Accepts either a string array or a single string. An empty or missing array falls back
        // to the string form. {"get":"dpi"} selects only dpi; {"get":["locale","x"]} selects only
        // locale; a list with only unknown names yields an empty body.
        if (!asked.getStringArray(kGetKey, list) || list.empty()) {
            list.clear();
            if (asked.getString(kGetKey, single) && !single.empty()) {
                list.push_back(single);
            }
        }
        if (!list.empty()) {
            const auto named = [&](const wchar_t* key) {
                return std::find(list.begin(), list.end(), key) != list.end();
            };
            wantDpi = named(kDpiKey);
            wantMode = named(kHighContrastModeKey);
            wantColours = named(kHighContrastColorsKey);
            wantLocale = named(kLocaleKey);
        }
    }
    JSONFormatter body;
    if (wantDpi) {
        int32_t dpi = 0;
        // Prefers a live reading and falls back to the cached value when the query fails.
        body.setInt(kDpiKey, m_sessionState->getDpiPercent(dpi) ? dpi : m_dpi.load());
    }
    if (wantMode) {
        bool mode = false;
        body.setBool(kHighContrastModeKey,
                     m_sessionState->getHighContrastMode(mode) ? mode : m_highContrast.load());
    }
    // Colours are included whenever requested, even while contrast mode is off.
    if (wantColours) {
        std::vector<std::pair<std::wstring, std::wstring>> colours;
        m_sessionState->getSysColors(colours);
        body.setObject(kHighContrastColorsKey, coloursObject(colours));
    }
    if (wantLocale) {
        uint16_t language = 0;
        std::wstring name;
        // The locale is omitted if either lookup fails; unlike DPI and mode, there is no cached
        // fallback.
        if (m_sessionState->getUILanguage(language) && m_sessionState->getLocaleName(language, name)) {
            body.setString(kLocaleKey, name);
        }
    }
    const std::shared_ptr<Message> reply =
        Message::createReplyTo(request, kEnvironmentValuesReply, getName(), body.toString());
    if (!reply || publish(reply) != MODULE_STATUS_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

// Replies with the state as the message name and the cached session id in the body. Unrecognised
// states and failed queries reply Unknown.
MODULE_STATUS HethraImpl::getNotificationState(std::shared_ptr<Message> request) {
    JSONFormatter body;
    body.setUInt(L"sessionId", m_sessionId.load());
    int32_t state = 0;
    const wchar_t* name = kNotificationUnknown;
    if (m_sessionState->getUserNotificationState(state)) {
        switch (state) {
        case UserNotificationAccepts:
            name = kAcceptsNotifications;
            break;
        case UserNotificationNotPresent:
            name = kUserNotPresent;
            break;
        // A busy user state is reported under the full-screen-running name.
        case UserNotificationBusy:
            name = kFullScreenAppRunning;
            break;
        default:
            break;
        }
    }
    // Without a request, the answer is published as a standalone message instead of a reply.
    const std::shared_ptr<Message> reply = request ? request->createReply(name, getName(), body.toString())
                                                   : Message::create(name, getName(), body.toString());
    return reply ? publish(reply) : MODULE_STATUS_UNSUCCESSFUL;
}

// Logs the chosen state name, then replies with it and an empty body; returns unsuccessful if no
// message could be created.
MODULE_STATUS HethraImpl::replyWithState(const std::shared_ptr<Message>& request, const wchar_t* name) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Current Display State %s", name);
    const std::shared_ptr<Message> reply =
        request ? request->createReply(name, getName(), L"") : Message::create(name, getName(), L"");
    return reply ? publish(reply) : MODULE_STATUS_UNSUCCESSFUL;
}

// Reports the full-screen flag that newFullScreenAppEntryExit maintains.
MODULE_STATUS HethraImpl::getFullScreenState(std::shared_ptr<Message> request) {
    return replyWithState(request, Ostrel::environmentState().isFullScreen() ? kFullScreenRunning
                                                                             : kFullScreenNotRunning);
}

// Reports whether the shared environment state marks metro mode as visible.
MODULE_STATUS HethraImpl::getMetroModeState(std::shared_ptr<Message> request) {
    return replyWithState(request,
                          Ostrel::environmentState().isMetroMode() ? kMetroModeVisible : kMetroModeInvisible);
}

// Reports whether the shared environment state marks the session as locked.
MODULE_STATUS HethraImpl::getUserSessionState(std::shared_ptr<Message> request) {
    return replyWithState(request,
                          Ostrel::environmentState().isSessionLocked() ? kSessionLocked : kSessionUnlocked);
}

// Reports whether the shared environment state marks a screen saver as found.
MODULE_STATUS HethraImpl::getScreenSaverState(std::shared_ptr<Message> request) {
    return replyWithState(request, Ostrel::environmentState().isScreenSaver() ? kScreenSaverFound
                                                                              : kScreenSaverNotFound);
}

} // namespace Brevant
