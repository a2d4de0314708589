/*
 * Runs the host process of one session on the service's behalf. start or attach fixes the session
 * and its termination name. launchProcess enables three privileges on the service's own token,
 * takes the session user's token and environment, and starts the program with the termination name
 * as its option. restart counts relaunches in an hourly window and gives the host up past the
 * limit. stop waits for the process, then terminates it. Every public method except
 * runningProcessId runs under `mutex`, and the private helpers expect it held; `hostProcessId`
 * mirrors the held handle for readers that take no lock.
 */
#include "service/UserModeHosting.h"

#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/ProgramNames.h"
#include "win32/Clock.h"
#include "win32/UserEnv.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"UserModeHosting";
constexpr DWORD kProcessTokenAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
// CREATE_UNICODE_ENVIRONMENT is needed because CreateEnvironmentBlock builds a wide block.
// CREATE_BREAKAWAY_FROM_JOB keeps the host out of any job the service runs in.
constexpr DWORD kCreationFlags =
    CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS;
constexpr DWORD kStartupInfoSize = 104;
// CreateProcessAsUserW needs the first two privileges and WTSQueryUserToken needs TCB; each launch
// enables all three in this order.
constexpr const wchar_t* kLaunchPrivileges[] = {SE_ASSIGNPRIMARYTOKEN_NAME, SE_INCREASE_QUOTA_NAME,
                                                SE_TCB_NAME};

// Both sentinels mean "no handle": the fields start as INVALID_HANDLE_VALUE, and a failed launch
// leaves them 0.
bool isHeld(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

} // namespace

// A null seam is replaced by a default instance; the first crash-count window starts at
// construction.
UserModeHosting::UserModeHosting(std::shared_ptr<ProcessAPI> processAPI, std::shared_ptr<WTSAPI> wtsAPI)
    : processAPI(processAPI ? std::move(processAPI) : std::make_shared<ProcessAPI>()),
      wtsAPI(wtsAPI ? std::move(wtsAPI) : std::make_shared<WTSAPI>()),
      crashCountResetTime(systemTimeTicks()) {}

UserModeHosting::~UserModeHosting() {
    const std::lock_guard<std::mutex> lock(mutex);
    closeProcessHandles();
}

MODULE_STATUS UserModeHosting::start(DWORD session) {
    const std::lock_guard<std::mutex> lock(mutex);
    // A failed start leaves `sessionId` set, so a second start is refused; only restart can
    // relaunch after that.
    if (sessionId != 0 || isHeld(processInformation.hProcess)) {
        return MODULE_STATUS_INVALID_STATE;
    }
    sessionId = session;
    // Session 3 gives "3_TIME_TO_DIE".
    terminationMessageName = std::to_wstring(session) + L"_TIME_TO_DIE";
    return launchProcess() ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS UserModeHosting::stop() {
    const std::lock_guard<std::mutex> lock(mutex);
    // Before the given-up check: a given-up host may still launch an hour on.
    stopped = true;
    // A given-up host holds no handle: restart closed them, and a failed launch leaves them 0.
    if (givenUp) {
        return MODULE_STATUS_SUCCESS;
    }
    if (isHeld(processInformation.hProcess)) {
        // The result of the wait is ignored. The exit code decides whether to terminate, and if
        // GetExitCodeProcess fails nothing is terminated.
        processAPI->WaitForSingleObject(processInformation.hProcess, kStopWaitMs);
        DWORD exitCode = 0;
        if (processAPI->GetExitCodeProcess(processInformation.hProcess, &exitCode) &&
            exitCode == STILL_ACTIVE) {
            processAPI->TerminateProcess(processInformation.hProcess, 0);
        }
    }
    closeProcessHandles();
    return MODULE_STATUS_SUCCESS;
}

// The handle is not duplicated; a later restart, stop or attach under the lock can close it after
// it is returned.
HANDLE UserModeHosting::getProcessHandle() {
    const std::lock_guard<std::mutex> lock(mutex);
    return processInformation.hProcess;
}

MODULE_STATUS UserModeHosting::restart() {
    const std::lock_guard<std::mutex> lock(mutex);
    // Session 0 means neither start nor attach ever succeeded.
    if (sessionId == 0 || terminationMessageName.empty()) {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    // The watchdog's restart of a process that ended just before the stop
    // unwatched it can come after the stop: its host would run on, unended.
    if (stopped) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"Not restarting the user process for session %lu: it was stopped.", sessionId);
        return MODULE_STATUS_INVALID_STATE;
    }
    const uint64_t now = systemTimeTicks();
    // The subtraction is unsigned, so a clock set back wraps to a huge difference and also resets
    // the count. With kMaxRestarts 2, the first two restarts in the window launch; the third makes
    // crashCount 3 and gives up.
    if (now - crashCountResetTime > kCrashCountResetTicks) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Reseting the crash count to zero.");
        crashCountResetTime = now;
        crashCount = 0;
    }
    // The old handles are closed first because launchProcess overwrites `processInformation`.
    closeProcessHandles();
    ++crashCount;
    if (crashCount > kMaxRestarts || !launchProcess()) {
        givenUp = true;
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS UserModeHosting::attach(DWORD session, HANDLE process) {
    // These checks read no member, so they run before the lock is taken.
    if (session == 0 || !isHeld(process)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (sessionId != 0 && sessionId != session) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Re-attaching the handle already held must not close it, because that same handle is then
    // kept; otherwise the object now owns `process`.
    if (isHeld(processInformation.hProcess) && processInformation.hProcess != process) {
        processAPI->CloseHandle(processInformation.hProcess);
    }
    processInformation.hProcess = process;
    processInformation.dwProcessId = processAPI->GetProcessId(process);
    hostProcessId.store(processInformation.dwProcessId);
    sessionId = session;
    terminationMessageName = std::to_wstring(session) + L"_TIME_TO_DIE";
    return MODULE_STATUS_SUCCESS;
}

bool UserModeHosting::isRunning() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!isHeld(processInformation.hProcess)) {
        return false;
    }
    DWORD exitCode = 0;
    return processAPI->GetExitCodeProcess(processInformation.hProcess, &exitCode) && exitCode == STILL_ACTIVE;
}

std::wstring UserModeHosting::getTerminationMessageName() {
    const std::lock_guard<std::mutex> lock(mutex);
    return terminationMessageName;
}

bool UserModeHosting::launchProcess() {
    // The privileges are enabled again on every launch, including restarts.
    if (!enablePrivilegesToLaunchProcess()) {
        return false;
    }
    HANDLE userToken = nullptr;
    if (!wtsAPI->WTSQueryUserToken(sessionId, &userToken)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to query user token. Error Code: %ld",
                            wtsAPI->GetLastError());
        return false;
    }
    LPVOID environment = nullptr;
    // The launch goes on without an environment block; a null block makes the child inherit the
    // service's environment.
    if (!::CreateEnvironmentBlock(&environment, userToken, FALSE)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create environment block.");
        environment = nullptr;
    }

    std::wstring commandLine = std::wstring(Halvard::ProgramNames::kTessarilService) +
                               L" /startUserModeHosting=" + terminationMessageName;
    // CreateProcessAsUserW may write into the command line, so it gets a writable copy; the
    // desktop name is a mutable array for the same reason.
    std::vector<wchar_t> commandLineBuffer(commandLine.begin(), commandLine.end());
    commandLineBuffer.push_back(L'\0');
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW startupInfo{};
    startupInfo.cb = kStartupInfoSize;
    startupInfo.lpDesktop = desktop;

    // CreateProcessAsUserW does not fill this structure on failure, so it is cleared first; that
    // is how a failed launch leaves 0 handles.
    processInformation = PROCESS_INFORMATION{nullptr, nullptr, 0, 0};
    const BOOL created =
        processAPI->CreateProcessAsUserW(userToken, commandLineBuffer.data(), nullptr, nullptr, FALSE,
                                         kCreationFlags, environment, &startupInfo, &processInformation);
    if (!created) {
        const DWORD error = processAPI->GetLastError();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to launch user process. Error Code: %lu.",
                            error);
    } else {
        // The id is published only on success; closeProcessHandles already set it to 0 before a
        // relaunch.
        hostProcessId.store(processInformation.dwProcessId);
    }
    if (environment != nullptr) {
        ::DestroyEnvironmentBlock(environment);
    }
    // The child holds its own reference to the token, so the service's copy is closed whether the
    // launch succeeded or not.
    processAPI->CloseHandle(userToken);
    return created != FALSE;
}

bool UserModeHosting::enablePrivilegesToLaunchProcess() {
    HANDLE currentProcess = processAPI->GetCurrentProcess();
    if (currentProcess == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get current process handle. Error: %lu", processAPI->GetLastError());
        return false;
    }
    HANDLE processToken = nullptr;
    bool enabled = false;
    if (!processAPI->OpenProcessToken(currentProcess, kProcessTokenAccess, &processToken)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to open process token for current process.Error: %lu",
                            processAPI->GetLastError());
    } else {
        enabled = true;
        // Stops at the first privilege that fails; the launch then does not happen.
        for (const wchar_t* privilege : kLaunchPrivileges) {
            if (adjustPrivilege(processToken, privilege) != ERROR_SUCCESS) {
                enabled = false;
                break;
            }
        }
        processAPI->CloseHandle(processToken);
    }
    processAPI->CloseHandle(currentProcess);
    return enabled;
}

DWORD UserModeHosting::adjustPrivilege(HANDLE token, const std::wstring& privilegeName) {
    if (token == nullptr || privilegeName.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    LUID luid{};
    if (!processAPI->LookupPrivilegeValueW(nullptr, privilegeName.c_str(), &luid)) {
        const DWORD error = processAPI->GetLastError();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to lookup privilegeValue for %ls Errorcode : %lu", privilegeName.c_str(),
                            error);
        return error;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // One privilege per call; the previous state is not asked for.
    if (!processAPI->AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr)) {
        const DWORD error = processAPI->GetLastError();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to adjust token privileges for %ls ErrorCode %lu", privilegeName.c_str(),
                            error);
        return error;
    }
    return ERROR_SUCCESS;
}

void UserModeHosting::closeProcessHandles() {
    // The id is cleared before the handles, so a reader without the lock never sees an id whose
    // handle is gone.
    hostProcessId.store(0);
    for (HANDLE* handle : {&processInformation.hProcess, &processInformation.hThread}) {
        if (isHeld(*handle)) {
            processAPI->CloseHandle(*handle);
        }
        *handle = INVALID_HANDLE_VALUE;
    }
}

uint64_t UserModeHosting::systemTimeTicks() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // 100-ns ticks since 1601, so one hour is 36,000,000,000 ticks.
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

} // namespace Brevant
