#pragma once
// The session monitor module: tells the bus what the desktop of its host's
// session does (screen saver, launcher, full screen, DPI, locale, high
// contrast) and answers six requests about it, the session's lock and the
// user notification state among them. Each instance answers only requests
// for its own session or for none.
//
// Threads: initialize, start, stop and uninitialize on the host's thread;
// request handlers on bus pool threads, several at once; change handlers on
// the window thread only, which alone writes the three caches. The caches
// are atomic, since request handlers read them meanwhile; the desktop flags
// are in the process's QvEnvironmentState.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ProcessAPI.h"
#include "ipc/Message.h"
#include "modulebase/BaseModule.h"
#include "modules/session/SessionState.h"
#include "modules/session/WindowManager.h"

namespace Brevant {

class HethraImpl : public BaseModule {
public:
    using RequestHandler = std::function<MODULE_STATUS(std::shared_ptr<Message>)>;

    static constexpr uint16_t kInitialLanguage = 0x0800;
    static constexpr int32_t kInitialDpi = 100;

    // Each empty collaborator gets its default: a session state and a window
    // manager over their own seams (the window manager with its own
    // registrar of the system events), the process API.
    explicit HethraImpl(std::shared_ptr<SessionState> sessionState = nullptr,
                        std::shared_ptr<WindowManager> windowManager = nullptr,
                        std::shared_ptr<ProcessAPI> processApi = nullptr);
    ~HethraImpl() override = default;

    // Subscribes the six requests (the first failing subscription's status),
    // finds the session and fills the caches.
    MODULE_STATUS initialize() override;
    // Starts the window thread with the change handlers; MODULE_STATUS_UNSUCCESSFUL
    // when the window manager refuses.
    MODULE_STATUS start() override;
    // Ends the window thread; MODULE_STATUS_UNSUCCESSFUL when that fails.
    MODULE_STATUS stop() override;
    // Unsubscribes the six requests.
    MODULE_STATUS uninitialize() override;

    MODULE_STATUS registerHandlers();
    void initializeSessionId();

    // Request handlers: each replies to the request.
    MODULE_STATUS getEnvironmentValues(std::shared_ptr<Message> request);
    MODULE_STATUS getNotificationState(std::shared_ptr<Message> request);
    MODULE_STATUS getFullScreenState(std::shared_ptr<Message> request);
    MODULE_STATUS getMetroModeState(std::shared_ptr<Message> request);
    MODULE_STATUS getUserSessionState(std::shared_ptr<Message> request);
    MODULE_STATUS getScreenSaverState(std::shared_ptr<Message> request);

    // Change handlers (window thread): false when a query or a publication
    // failed, which leaves the cache as it was.
    bool refreshHighContrastStatus();
    bool refreshLocaleStatus();
    bool refreshDPIStatus();
    bool newFullScreenAppEntryExit(bool opening);

    MODULE_STATUS PublishMessage(const std::wstring& name, const std::wstring& userData);

    uint32_t sessionId() const { return m_sessionId; }

private:
    // Replies to `request` with `name`, empty user data, after the state's
    // log line.
    MODULE_STATUS replyWithState(const std::shared_ptr<Message>& request, const wchar_t* name);

    std::vector<std::pair<std::wstring, RequestHandler>> m_handlers;
    std::atomic<uint16_t> m_uiLanguage{kInitialLanguage};
    std::atomic<int32_t> m_dpi{kInitialDpi};
    std::atomic<bool> m_highContrast{false};
    std::shared_ptr<SessionState> m_sessionState;
    std::atomic<uint32_t> m_sessionId{0}; // read by request handlers subscribed before it is found
    std::shared_ptr<WindowManager> m_windowManager;
    std::shared_ptr<ProcessAPI> m_processApi;
};

} // namespace Brevant
