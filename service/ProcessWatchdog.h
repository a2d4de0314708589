#pragma once
// Waits on one thread of its own for any of a set of processes to end and
// calls the callback registered for the process that ended. The entry is
// erased before its callback runs, and the callback runs without the lock,
// so it may watch again (a restarted process) or unwatch.
//
// One wait covers the stop and refresh events and every watched handle, and
// a wait takes at most MAXIMUM_WAIT_OBJECTS handles: at most kMaxWatched
// processes are watched at once, and a watch beyond that is refused, so the
// loop never sees a wait it cannot make.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/OwnedThread.h"
#include "foundation/ProcessAPI.h"
#include "service/WindowsEventAPI.h"
#include "win32/Kernel.h"

namespace Vek {

// Handles compare as unsigned 64-bit values.
struct HandleOrder {
    bool operator()(HANDLE a, HANDLE b) const noexcept {
        return reinterpret_cast<uint64_t>(a) < reinterpret_cast<uint64_t>(b);
    }
};

class ProcessWatchdog {
public:
    // Takes the process handle whose process ended; returns a MODULE_STATUS.
    using Callback = std::function<DWORD(HANDLE)>;

    static constexpr std::size_t kMaxWatched = MAXIMUM_WAIT_OBJECTS - 2;

    // Either seam may be null (the default instance). Throws
    // std::runtime_error "Could not create ProcessWatchdog events" when an
    // event cannot be created; then starts the monitoring thread.
    explicit ProcessWatchdog(std::shared_ptr<Brevant::WindowsEventAPI> eventAPI = nullptr,
                             std::shared_ptr<Brevant::ProcessAPI> processAPI = nullptr);
    virtual ~ProcessWatchdog();
    ProcessWatchdog(const ProcessWatchdog&) = delete;
    ProcessWatchdog& operator=(const ProcessWatchdog&) = delete;

    // True when the handle was added; false when it is watched already (the
    // new callback is dropped) or kMaxWatched handles are. The handle stays
    // the caller's: it must stay open while watched.
    virtual bool watch(HANDLE process, Callback callback);
    // True when the handle was watched and is now removed.
    virtual bool unwatch(HANDLE process);
    // Ends the monitoring loop and waits for it. From the monitoring thread
    // itself (a callback) it throws std::system_error
    // (resource_deadlock_would_occur).
    virtual void stop();

private:
    void monitoringLoop();

    std::shared_ptr<Brevant::WindowsEventAPI> m_eventAPI;
    std::shared_ptr<Brevant::ProcessAPI> m_processAPI;
    std::mutex m_mutex;
    std::map<HANDLE, Callback, HandleOrder> m_watched; // guarded by m_mutex
    HANDLE m_stopEvent = nullptr;                      // auto-reset: ends the loop
    HANDLE m_refreshEvent = nullptr;                   // auto-reset: rebuild the wait list
    Halvard::OwnedThread m_monitorThread;
};

} // namespace Vek
