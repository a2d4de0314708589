#pragma once
// The desktop flags the session monitor answers from: full screen, the
// launcher (metro mode), the screen saver and the session's lock. One
// process-wide instance, all false at load and kept for the life of the
// process. The module sets full screen on its window thread, the system
// events' sink the other three on the runtime's event threads; request
// handlers read them on bus threads. Each flag is atomic.
#include <atomic>

namespace Ostrel {

class QvEnvironmentState {
public:
    constexpr QvEnvironmentState() noexcept = default;
    QvEnvironmentState(const QvEnvironmentState&) = delete;
    QvEnvironmentState& operator=(const QvEnvironmentState&) = delete;

    virtual bool isFullScreen() const noexcept { return m_fullScreen.load(); }
    virtual bool isMetroMode() const noexcept { return m_metroMode.load(); }
    virtual bool isScreenSaver() const noexcept { return m_screenSaver.load(); }
    virtual bool isSessionLocked() const noexcept { return m_sessionLocked.load(); }
    // Each setter returns the value the flag had.
    virtual bool setFullScreen(bool value) noexcept { return m_fullScreen.exchange(value); }
    virtual bool setMetroMode(bool value) noexcept { return m_metroMode.exchange(value); }
    virtual bool setScreenSaver(bool value) noexcept { return m_screenSaver.exchange(value); }
    virtual bool setSessionLocked(bool value) noexcept { return m_sessionLocked.exchange(value); }
    virtual ~QvEnvironmentState() = default;

private:
    std::atomic<bool> m_fullScreen{false};
    std::atomic<bool> m_metroMode{false};
    std::atomic<bool> m_screenSaver{false};
    std::atomic<bool> m_sessionLocked{false};
};

// The process's instance.
QvEnvironmentState& environmentState() noexcept;

} // namespace Ostrel
