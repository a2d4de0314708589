#pragma once
// The service's side of one per-session host process: launches it with the
// session user's token, adopts one already running, stops it, and restarts it
// after it ended, at most twice within an hour of the last reset. Called from
// the controller's start thread, its callback worker, the watchdog's thread
// (restart) and the controller's per-host stop threads.
//
// Data model:
// - `processInformation`: the host process; both handles start as
//   INVALID_HANDLE_VALUE (a failed launch leaves them 0);
// - `processAPI`, `wtsAPI`: the seams (default instances when none given);
// - `terminationMessageName`: "<session id>_TIME_TO_DIE", also the value of
//   the host's "/startUserModeHosting=" option; the host ends when the
//   service publishes it;
// - `givenUp`: set when a restart is refused or its launch fails, never
//   cleared; stop then does nothing;
// - `stopped`: set by stop, never cleared; a restart then launches nothing;
// - `mutex`: guards every member below and the process handles;
// - `sessionId`: the session served, 0 = none;
// - `crashCount`, `crashCountResetTime`: restarts since the last reset, and
//   that reset's system time in 100-ns ticks (construction at first).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ModuleStatus.h"
#include "foundation/ProcessAPI.h"
#include "foundation/WTSAPI.h"
#include "win32/Kernel.h"
#include "win32/Process.h"

namespace Brevant {

class UserModeHosting {
public:
    // More than this many restarts since the last reset are refused.
    static constexpr uint32_t kMaxRestarts = 2;
    // The reset period, in 100-ns ticks: one hour.
    static constexpr uint64_t kCrashCountResetTicks = 36000000000ull;
    // How long stop waits for the process before terminating it.
    static constexpr DWORD kStopWaitMs = 5000;

    // Either seam may be null (the default instance).
    explicit UserModeHosting(std::shared_ptr<ProcessAPI> processAPI = nullptr,
                             std::shared_ptr<WTSAPI> wtsAPI = nullptr);
    // Closes the handles still held; does not end the process.
    virtual ~UserModeHosting();
    UserModeHosting(const UserModeHosting&) = delete;
    UserModeHosting& operator=(const UserModeHosting&) = delete;

    // Launches the host for `sessionId`: 0, MODULE_STATUS_UNSUCCESSFUL when
    // the launch fails (the session stays set), MODULE_STATUS_INVALID_STATE
    // when the object has a session or a process already.
    virtual MODULE_STATUS start(DWORD sessionId);
    // Waits up to kStopWaitMs for the process to end, terminates it with
    // exit code 0 when it has not, and closes the handles. Blocks; returns 0.
    // A given-up host does nothing. The object is not used again after it.
    virtual MODULE_STATUS stop();
    // The process handle, INVALID_HANDLE_VALUE when there is none; it stays
    // the object's.
    virtual HANDLE getProcessHandle();

    // Drops the handles of the ended process and launches a new one: 0,
    // MODULE_STATUS_UNSUCCESSFUL when refused (a third restart since the last
    // reset) or when the launch fails (the host is then given up),
    // MODULE_STATUS_NOT_SUPPORTED when the object never had a session,
    // MODULE_STATUS_INVALID_STATE once stop was called (nothing launched).
    MODULE_STATUS restart();
    // Takes over `process`, a running host of `sessionId`: 0, or
    // MODULE_STATUS_INVALID_PARAMETER for session 0, a handle that is 0 or
    // INVALID_HANDLE_VALUE, or a session other than the object's (the old
    // handle is then kept and `process` stays the caller's).
    MODULE_STATUS attach(DWORD sessionId, HANDLE process);
    // True while the process runs. Takes `mutex`, so the handle cannot be
    // closed by a restart while it is read.
    bool isRunning();
    // The id of the host process while the object holds it, else 0. Read
    // without the object's lock, so that a stop waiting for the process does
    // not hold up who asks (the router, as a process connects).
    DWORD runningProcessId() const { return hostProcessId.load(); }
    std::wstring getTerminationMessageName();

private:
    // Both under `mutex`.
    bool launchProcess();
    bool enablePrivilegesToLaunchProcess();
    DWORD adjustPrivilege(HANDLE token, const std::wstring& privilegeName);
    void closeProcessHandles();
    static uint64_t systemTimeTicks();

    PROCESS_INFORMATION processInformation{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, 0, 0};
    std::atomic<DWORD> hostProcessId{0}; // processInformation's id while its handle is held
    std::shared_ptr<ProcessAPI> processAPI;
    std::shared_ptr<WTSAPI> wtsAPI;
    std::wstring terminationMessageName;
    bool givenUp = false;
    std::mutex mutex;
    bool stopped = false;
    DWORD sessionId = 0;
    uint32_t crashCount = 0;
    uint64_t crashCountResetTime = 0;
};

} // namespace Brevant
