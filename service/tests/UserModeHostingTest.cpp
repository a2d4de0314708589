// The host object over fake process and session seams: a machine cannot be
// made to fail these calls at will, nor its restarts be counted over hours.
// The clock is the manual one, so the hour of the restart limit is advanced,
// not waited for.
#include "service/UserModeHosting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "testing/LogCapture.h"
#include "win32/Clock.h"
#include "win32/WinError.h"

namespace {

HANDLE fakeHandle(uintptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// OpenProcessToken hands this out; AdjustTokenPrivileges checks it is the token it gets, and the
// tests look for it among the closed handles.
const HANDLE kToken = fakeHandle(0x7100);
// WTSQueryUserToken hands this out, and CreateProcessAsUserW expects to launch with it.
const HANDLE kUserToken = fakeHandle(0x7200);

// What the host asked of the process seam, in order, with the answers set up
// by the test. Handles it hands out for launched processes count up from
// 0x8000; their threads are the same plus 1.
class FakeProcessAPI : public Brevant::ProcessAPI {
public:
    // Failures to inject; 0 = the call succeeds.
    bool noCurrentProcess = false;
    // Nonzero makes OpenProcessToken fail with this value as the last error, leaving the output
    // token unwritten.
    DWORD openTokenError = 0;
    // Privilege name whose LookupPrivilegeValueW fails with ERROR_NO_SUCH_PRIVILEGE.
    std::wstring lookupFailsFor;
    // Privilege name whose AdjustTokenPrivileges fails with ERROR_ACCESS_DENIED; it is matched
    // against the most recent lookup, since that is the privilege being adjusted.
    std::wstring adjustFailsFor;
    // Nonzero makes CreateProcessAsUserW fail with this last error, after its arguments are
    // recorded.
    DWORD createError = 0;
    // What GetExitCodeProcess answers; 0 fails the call.
    DWORD exitCode = STILL_ACTIVE;
    // Makes GetExitCodeProcess fail with ERROR_INVALID_HANDLE, whatever exitCode holds.
    bool exitCodeFails = false;

    // Each seam call in order; lookups and adjusts carry the privilege name, as in "Lookup
    // SeTcbPrivilege". CloseHandle and GetProcessId are not logged, so the call-order checks
    // ignore them.
    std::vector<std::wstring> calls;
    // This and the next four vectors get one entry per CreateProcessAsUserW call, failed launches
    // included.
    std::vector<std::wstring> commandLines;
    std::vector<DWORD> creationFlags;
    std::vector<std::wstring> desktops;
    std::vector<DWORD> startupSizes;
    std::vector<BOOL> inherits;
    // Every handle passed to CloseHandle, in order; it is guarded by m_mutex because
    // GetExitCodeProcess scans it from the watcher thread.
    std::vector<HANDLE> closed;
    // The timeout of each WaitForSingleObject, in milliseconds.
    std::vector<DWORD> waits;
    // The exit code of each TerminateProcess.
    std::vector<UINT> terminations;
    // The access the last OpenProcessToken asked for.
    DWORD tokenAccess = 0;
    // Set when GetExitCodeProcess is given a handle already passed to CloseHandle; it is atomic
    // because isRunning may run on another thread.
    std::atomic<bool> readAfterClose{false};

    // Answers the platform's pseudo handle value -1, or null when noCurrentProcess is set.
    HANDLE GetCurrentProcess() override {
        log(L"GetCurrentProcess");
        return noCurrentProcess ? nullptr : fakeHandle(static_cast<uintptr_t>(-1));
    }
    BOOL OpenProcessToken(HANDLE, DWORD desiredAccess, PHANDLE token) override {
        log(L"OpenProcessToken");
        tokenAccess = desiredAccess;
        if (openTokenError != 0) {
            return fail(openTokenError);
        }
        *token = kToken;
        return TRUE;
    }
    // The LUID is the name's length, so each privilege gets some value; "SeTcbPrivilege" gives
    // LowPart 14. The name itself is recovered later from the call log.
    BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) override {
        log(std::wstring(L"Lookup ") + name);
        if (lookupFailsFor == name) {
            return fail(ERROR_NO_SUCH_PRIVILEGE);
        }
        luid->LowPart = static_cast<DWORD>(std::wstring(name).size());
        luid->HighPart = 0;
        return TRUE;
    }
    // Checks that the host enables exactly one privilege on kToken per call, without disabling the
    // rest.
    BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD,
                               PTOKEN_PRIVILEGES, PDWORD) override {
        EXPECT_EQ(token, kToken);
        EXPECT_FALSE(disableAll);
        EXPECT_EQ(newState->PrivilegeCount, 1u);
        EXPECT_EQ(newState->Privileges[0].Attributes, static_cast<DWORD>(SE_PRIVILEGE_ENABLED));
        const std::wstring name = lastLookup();
        log(L"Adjust " + name);
        if (adjustFailsFor == name) {
            return fail(ERROR_ACCESS_DENIED);
        }
        // Not holding a privilege is no failure.
        SetLastError(ERROR_NOT_ALL_ASSIGNED);
        return TRUE;
    }
    // Checks the user token, the null security attributes and a zeroed PROCESS_INFORMATION. It
    // records the arguments before the injected failure, so a failing launch is recorded too.
    BOOL CreateProcessAsUserW(HANDLE token, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                              LPVOID, LPSTARTUPINFOW startupInfo,
                              LPPROCESS_INFORMATION processInformation) override {
        log(L"CreateProcessAsUserW");
        EXPECT_EQ(token, kUserToken);
        EXPECT_EQ(processAttributes, nullptr);
        EXPECT_EQ(threadAttributes, nullptr);
        EXPECT_EQ(processInformation->hProcess, nullptr);
        EXPECT_EQ(processInformation->hThread, nullptr);
        commandLines.emplace_back(commandLine);
        creationFlags.push_back(flags);
        // A null desktop is recorded as an empty string.
        desktops.emplace_back(startupInfo->lpDesktop != nullptr ? startupInfo->lpDesktop : L"");
        startupSizes.push_back(startupInfo->cb);
        inherits.push_back(inheritHandles);
        if (createError != 0) {
            return fail(createError);
        }
        // Handles step by 0x10 per successful launch: the first is 0x8000 with thread 0x8001, the
        // second 0x8010/0x8011 and the third 0x8020/0x8021.
        const uintptr_t next = 0x8000 + 0x10 * launched++;
        processInformation->hProcess = fakeHandle(next);
        processInformation->hThread = fakeHandle(next + 1);
        // The process id equals the handle value, matching what GetProcessId answers for it.
        processInformation->dwProcessId = static_cast<DWORD>(next);
        return TRUE;
    }
    // Before answering, it looks under m_mutex for the handle among the closed ones, which is how
    // the race test sees a read after a restart's close.
    BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) override {
        log(L"GetExitCodeProcess");
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (HANDLE h : closed) {
                if (h == process) {
                    readAfterClose = true;
                }
            }
        }
        if (exitCodeFails) {
            return fail(ERROR_INVALID_HANDLE);
        }
        *code = exitCode;
        return TRUE;
    }
    // Times out while exitCode is STILL_ACTIVE, and is signalled otherwise.
    DWORD WaitForSingleObject(HANDLE, DWORD milliseconds) override {
        log(L"WaitForSingleObject");
        waits.push_back(milliseconds);
        return exitCode == STILL_ACTIVE ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }
    // Always succeeds, recording the exit code.
    BOOL TerminateProcess(HANDLE, UINT code) override {
        log(L"TerminateProcess");
        terminations.push_back(code);
        return TRUE;
    }
    // Recorded under the lock, since the watcher thread reads the list while restarts close
    // handles.
    BOOL CloseHandle(HANDLE object) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        closed.push_back(object);
        return TRUE;
    }
    // The inverse of fakeHandle, so a launched process's id equals its handle value.
    DWORD GetProcessId(HANDLE process) override {
        return static_cast<DWORD>(reinterpret_cast<uintptr_t>(process));
    }
    // Reads the thread's real last error, which fail and AdjustTokenPrivileges set with
    // SetLastError.
    DWORD GetLastError() override { return ::GetLastError(); }

    // The number of successful launches; it also picks the next handle value.
    int launched = 0;

private:
    void log(std::wstring call) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(std::move(call));
    }
    // Returns the most recent "Lookup " entry without its 7-character prefix, or an empty string
    // when there is none.
    std::wstring lastLookup() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->rfind(L"Lookup ", 0) == 0) {
                return it->substr(7);
            }
        }
        return L"";
    }
    // Sets the last error before answering FALSE, so the host reads the code through GetLastError.
    static BOOL fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }
    // Guards calls and closed between the test thread and the watcher thread.
    std::mutex m_mutex;
};

// Records each session asked for and answers kUserToken, or fails with queryError as the last
// error.
class FakeWTSAPI : public Brevant::WTSAPI {
public:
    DWORD queryError = 0;
    std::vector<ULONG> sessions;

    BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) override {
        sessions.push_back(sessionId);
        if (queryError != 0) {
            SetLastError(queryError);
            return FALSE;
        }
        *token = kUserToken;
        return TRUE;
    }
    DWORD GetLastError() override { return ::GetLastError(); }
};

// A linear search of the closed handles.
bool contains(const std::vector<HANDLE>& handles, HANDLE handle) {
    for (HANDLE h : handles) {
        if (h == handle) {
            return true;
        }
    }
    return false;
}

// Switched on before the host is built, so its construction time is the
// manual clock's.
struct ManualClock {
    // Must run before the host's construction, as the fixture's member order ensures.
    ManualClock() { PlatformClockSetManual(TRUE); }
    // Returns to the platform clock so later tests are not left on the manual one.
    ~ManualClock() { PlatformClockSetManual(FALSE); }
};

// Members are built in declaration order: the clock first, then the fakes, then the host that
// takes both fakes.
class UserModeHostingTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<FakeProcessAPI> process = std::make_shared<FakeProcessAPI>();
    std::shared_ptr<FakeWTSAPI> wts = std::make_shared<FakeWTSAPI>();
    Brevant::UserModeHosting host{process, wts};
};

TEST_F(UserModeHostingTest, StartLaunchesTheHostProgramInTheSessionWithItsTerminationName) {
    Testing::LogCapture capture;
    ASSERT_EQ(host.start(3), MODULE_STATUS_SUCCESS);

    // The three privileges are each looked up and then adjusted before the launch. The user-token
    // query goes to the other fake, so it does not appear here.
    const std::vector<std::wstring> expectedCalls = {
        L"GetCurrentProcess",
        L"OpenProcessToken",
        L"Lookup SeAssignPrimaryTokenPrivilege",
        L"Adjust SeAssignPrimaryTokenPrivilege",
        L"Lookup SeIncreaseQuotaPrivilege",
        L"Adjust SeIncreaseQuotaPrivilege",
        L"Lookup SeTcbPrivilege",
        L"Adjust SeTcbPrivilege",
        L"CreateProcessAsUserW",
    };
    EXPECT_EQ(process->calls, expectedCalls);
    EXPECT_EQ(process->tokenAccess, 0x28u);
    // The session given to start is the one whose user token is asked for.
    EXPECT_EQ(wts->sessions, std::vector<ULONG>{3});
    // The termination name is the session number followed by "_TIME_TO_DIE": session 3 gives
    // "3_TIME_TO_DIE", passed on the command line.
    EXPECT_EQ(process->commandLines,
              std::vector<std::wstring>{L"TessarilService /startUserModeHosting=3_TIME_TO_DIE"});
    EXPECT_EQ(process->creationFlags, std::vector<DWORD>{0x9000420u});
    EXPECT_EQ(process->desktops, std::vector<std::wstring>{L"winsta0\\default"});
    EXPECT_EQ(process->startupSizes, std::vector<DWORD>{104u});
    EXPECT_EQ(process->inherits, std::vector<BOOL>{FALSE});
    // The fake user token is no token of the platform's, so the launch goes on
    // without an environment block.
    EXPECT_TRUE(capture.contains(L"Failed to create environment block."));
    // The service's token, its process handle and the user's token are closed.
    EXPECT_TRUE(contains(process->closed, kToken));
    EXPECT_TRUE(contains(process->closed, kUserToken));
    EXPECT_TRUE(contains(process->closed, fakeHandle(static_cast<uintptr_t>(-1))));
    // The first launch's handle, as FakeProcessAPI counts them.
    EXPECT_EQ(host.getProcessHandle(), fakeHandle(0x8000));
    EXPECT_EQ(host.getTerminationMessageName(), L"3_TIME_TO_DIE");
    EXPECT_TRUE(host.isRunning());

    // Once started, start is refused for the same session or another one, and nothing more is
    // launched.
    EXPECT_EQ(host.start(3), MODULE_STATUS_INVALID_STATE);
    EXPECT_EQ(host.start(4), MODULE_STATUS_INVALID_STATE);
    EXPECT_EQ(process->launched, 1);
}

TEST_F(UserModeHostingTest, EachFailingLaunchStepFailsTheStartWithItsLogLine) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to this function pointer.
        void (*arrange)(FakeProcessAPI&, FakeWTSAPI&);
        std::wstring logLine;
        // The last logged call shows where the launch stopped. For "no user token" it is the last
        // adjust: the query comes after the privileges and before CreateProcessAsUserW.
        std::wstring lastCall;
    };
    const std::vector<Case> cases = {
        {"no current process", [](FakeProcessAPI& p, FakeWTSAPI&) { p.noCurrentProcess = true; },
         L"Failed to get current process handle. Error: ", L"GetCurrentProcess"},
        {"token not opened", [](FakeProcessAPI& p, FakeWTSAPI&) { p.openTokenError = ERROR_ACCESS_DENIED; },
         L"Failed to open process token for current process.Error: 5", L"OpenProcessToken"},
        {"second privilege unknown",
         [](FakeProcessAPI& p, FakeWTSAPI&) { p.lookupFailsFor = SE_INCREASE_QUOTA_NAME; },
         L"Failed to lookup privilegeValue for SeIncreaseQuotaPrivilege Errorcode : 1313",
         L"Lookup SeIncreaseQuotaPrivilege"},
        {"first privilege refused",
         [](FakeProcessAPI& p, FakeWTSAPI&) { p.adjustFailsFor = SE_ASSIGNPRIMARYTOKEN_NAME; },
         L"Failed to adjust token privileges for SeAssignPrimaryTokenPrivilege ErrorCode 5",
         L"Adjust SeAssignPrimaryTokenPrivilege"},
        {"no user token", [](FakeProcessAPI&, FakeWTSAPI& w) { w.queryError = ERROR_NO_TOKEN; },
         L"Failed to query user token. Error Code: 1008", L"Adjust SeTcbPrivilege"},
        {"program missing", [](FakeProcessAPI& p, FakeWTSAPI&) { p.createError = ERROR_FILE_NOT_FOUND; },
         L"Failed to launch user process. Error Code: 2.", L"CreateProcessAsUserW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh fakes for each case, so one case's calls and closes do not reach the next.
        auto p = std::make_shared<FakeProcessAPI>();
        auto w = std::make_shared<FakeWTSAPI>();
        c.arrange(*p, *w);
        Testing::LogCapture capture;
        // Built after arrange, so the failure is in place for its first call.
        Brevant::UserModeHosting failing(p, w);

        EXPECT_EQ(failing.start(5), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(capture.contains(c.logLine));
        ASSERT_FALSE(p->calls.empty());
        EXPECT_EQ(p->calls.back(), c.lastCall);
        EXPECT_FALSE(failing.isRunning());
        // The session stays set: a second start is refused, a restart tries again.
        EXPECT_EQ(failing.start(5), MODULE_STATUS_INVALID_STATE);
        EXPECT_EQ(failing.getTerminationMessageName(), L"5_TIME_TO_DIE");
        // The service's token must be closed whenever it was opened; cases that fail before
        // OpenProcessToken succeeds have no token to check.
        if (!p->noCurrentProcess && p->openTokenError == 0) {
            EXPECT_TRUE(contains(p->closed, kToken));
        }
    }
}

TEST_F(UserModeHostingTest, TwoRestartsAnHourAreDoneAndTheThirdGivesTheHostUp) {
    ASSERT_EQ(host.start(3), MODULE_STATUS_SUCCESS);
    // With the clock untouched, both restarts fall in the same hour as the construction.
    EXPECT_EQ(host.restart(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(host.restart(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(process->launched, 3);
    // Each restart drops the handles of the process that ended.
    EXPECT_TRUE(contains(process->closed, fakeHandle(0x8000)));
    EXPECT_TRUE(contains(process->closed, fakeHandle(0x8001)));
    // The third launch's handle.
    EXPECT_EQ(host.getProcessHandle(), fakeHandle(0x8020));

    ASSERT_TRUE(PlatformClockAdvance(3600000)); // exactly one hour: no reset yet
    // A third restart within the hour gives up without launching.
    EXPECT_EQ(host.restart(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(process->launched, 3);
    // A given-up host answers INVALID_HANDLE_VALUE as its handle.
    EXPECT_EQ(host.getProcessHandle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(host.isRunning());

    // A given-up host's stop does nothing at all.
    process->calls.clear();
    EXPECT_EQ(host.stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(process->calls.empty());
}

TEST_F(UserModeHostingTest, AfterMoreThanAnHourTheCountStartsAgainButTheHostStaysGivenUp) {
    Testing::LogCapture capture;
    ASSERT_EQ(host.start(3), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(PlatformClockAdvance(3600001)); // counted from construction
    // Past the hour, the count is reset and both restarts launch.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(host.restart(), MODULE_STATUS_SUCCESS);
    }
    EXPECT_TRUE(capture.contains(L"Reseting the crash count to zero."));
    // The third restart of the new hour gives up again.
    EXPECT_EQ(host.restart(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(process->launched, 3);

    // A forced launch an hour after the last reset launches once more; the
    // host stays given up, so its stop leaves the process to the
    // termination message.
    capture.clear();
    // A second hour past the last reset lets the given-up host launch once more.
    ASSERT_TRUE(PlatformClockAdvance(3600001));
    EXPECT_EQ(host.restart(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(capture.contains(L"Reseting the crash count to zero."));
    EXPECT_EQ(process->launched, 4);
    EXPECT_TRUE(host.isRunning());
    process->calls.clear();
    EXPECT_EQ(host.stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(process->calls.empty());
    // The stop of a given-up host terminates nothing, even though it runs a process.
    EXPECT_TRUE(process->terminations.empty());
}

TEST_F(UserModeHostingTest, RestartNeedsASessionAndGivesUpWhenItsLaunchFails) {
    // Without a session, restart is not supported and touches no seam.
    EXPECT_EQ(host.restart(), MODULE_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(process->calls.empty());

    ASSERT_EQ(host.start(3), MODULE_STATUS_SUCCESS);
    process->createError = ERROR_ACCESS_DENIED;
    // A failed launch during a restart gives the host up.
    EXPECT_EQ(host.restart(), MODULE_STATUS_UNSUCCESSFUL);
    process->createError = 0;
    process->calls.clear();
    // The given-up host's stop makes no seam call.
    EXPECT_EQ(host.stop(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(process->calls.empty());
}

TEST_F(UserModeHostingTest, ARestartAfterTheStopLaunchesNothing) {
    // The watchdog's restart of a host that ended just before its session's
    // logoff may run after the logoff's stop: a host launched then would run
    // in that session with nobody left to end it.
    struct Case {
        const char* name;
        bool givenUp;
    };
    const std::vector<Case> cases = {
        {"running", false},
        {"given up", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<FakeProcessAPI>();
        // Each case gets its own process fake; the fixture's WTS fake is shared.
        Brevant::UserModeHosting stopped(p, wts);
        ASSERT_EQ(stopped.start(3), MODULE_STATUS_SUCCESS);
        if (c.givenUp) {
            p->createError = ERROR_ACCESS_DENIED;
            ASSERT_EQ(stopped.restart(), MODULE_STATUS_UNSUCCESSFUL);
            p->createError = 0;
            // Past the hour, when a given-up host launches again.
            ASSERT_TRUE(PlatformClockAdvance(3600001));
        }
        // Lets stop's wait see the process ended, so stop terminates nothing.
        p->exitCode = 0;
        ASSERT_EQ(stopped.stop(), MODULE_STATUS_SUCCESS);
        p->calls.clear();

        // After stop, restart is refused in both cases, even past the hour in the given-up one.
        EXPECT_EQ(stopped.restart(), MODULE_STATUS_INVALID_STATE);
        // Only the launch done by start.
        EXPECT_EQ(p->launched, 1);
        EXPECT_TRUE(p->calls.empty());
        EXPECT_FALSE(stopped.isRunning());
    }
}

TEST_F(UserModeHostingTest, StopWaitsFiveSecondsAndTerminatesOnlyAProcessStillRunning) {
    struct Case {
        const char* name;
        DWORD exitCode;
        std::vector<UINT> terminations;
        std::vector<std::wstring> calls;
    };
    const std::vector<Case> cases = {
        {"ended within the wait", 0, {}, {L"WaitForSingleObject", L"GetExitCodeProcess"}},
        {"still running",
         STILL_ACTIVE,
         {0},
         {L"WaitForSingleObject", L"GetExitCodeProcess", L"TerminateProcess"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<FakeProcessAPI>();
        Brevant::UserModeHosting stopping(p, wts);
        ASSERT_EQ(stopping.start(3), MODULE_STATUS_SUCCESS);
        // Set after start, so the launch and the stop see different exit codes.
        p->exitCode = c.exitCode;
        // Cleared so that only stop's calls and closes are compared.
        p->calls.clear();
        p->closed.clear();

        EXPECT_EQ(stopping.stop(), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(p->calls, c.calls);
        // Exactly one wait, of 5000 ms.
        EXPECT_EQ(p->waits, std::vector<DWORD>{5000u});
        // Terminates with code 0, and only when the process is still active after the wait.
        EXPECT_EQ(p->terminations, c.terminations);
        // The handles last, once each.
        EXPECT_EQ(p->closed, (std::vector<HANDLE>{fakeHandle(0x8000), fakeHandle(0x8001)}));
        EXPECT_EQ(stopping.getProcessHandle(), INVALID_HANDLE_VALUE);
    }
}

TEST_F(UserModeHostingTest, AttachTakesARunningHostOfItsOwnSessionOnly) {
    struct Case {
        const char* name;
        DWORD session;
        HANDLE handle;
    };
    // Session 0, and null or invalid handles, are each refused.
    const std::vector<Case> refused = {
        {"session 0", 0, fakeHandle(0x9000)},
        {"null handle", 7, nullptr},
        {"invalid handle", 7, INVALID_HANDLE_VALUE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.attach(c.session, c.handle), MODULE_STATUS_INVALID_PARAMETER);
    }
    // A refused attach leaves no handle behind.
    EXPECT_EQ(host.getProcessHandle(), INVALID_HANDLE_VALUE);

    ASSERT_EQ(host.attach(7, fakeHandle(0x9000)), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(host.getProcessHandle(), fakeHandle(0x9000));
    EXPECT_EQ(host.getTerminationMessageName(), L"7_TIME_TO_DIE");
    EXPECT_TRUE(host.isRunning());
    // An attached host counts as started, so start is refused.
    EXPECT_EQ(host.start(7), MODULE_STATUS_INVALID_STATE);

    // A handle of another session is refused, left unclosed, and the current one is kept.
    EXPECT_EQ(host.attach(8, fakeHandle(0x9100)), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host.getProcessHandle(), fakeHandle(0x9000));
    EXPECT_TRUE(process->closed.empty());

    // Attaching again in the same session closes the previous handle and keeps the new one.
    ASSERT_EQ(host.attach(7, fakeHandle(0x9200)), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(process->closed, std::vector<HANDLE>{fakeHandle(0x9000)});
    EXPECT_EQ(host.getProcessHandle(), fakeHandle(0x9200));

    // An adopted host restarts like a launched one.
    EXPECT_EQ(host.restart(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(process->commandLines,
              std::vector<std::wstring>{L"TessarilService /startUserModeHosting=7_TIME_TO_DIE"});
}

TEST_F(UserModeHostingTest, IsRunningOnlyWhileTheExitCodeSaysStillActive) {
    // With no process, the answer is false without any seam call.
    EXPECT_FALSE(host.isRunning());
    EXPECT_TRUE(process->calls.empty());
    ASSERT_EQ(host.start(3), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(host.isRunning());
    // Any exit code other than STILL_ACTIVE means the process has ended.
    process->exitCode = 1;
    EXPECT_FALSE(host.isRunning());
    process->exitCode = STILL_ACTIVE;
    // A failed read counts as not running, even while exitCode still says STILL_ACTIVE.
    process->exitCodeFails = true;
    EXPECT_FALSE(host.isRunning());
}

TEST_F(UserModeHostingTest, IsRunningNeverReadsAHandleThatARestartClosed) {
    ASSERT_EQ(host.start(3), MODULE_STATUS_SUCCESS);
    std::atomic<bool> done{false};
    // Polls isRunning while the test thread restarts; each restart closes the previous handles,
    // and readAfterClose catches any read of one afterwards.
    std::thread watcher([&] {
        while (!done.load()) {
            host.isRunning();
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Past the hour each time, so every restart launches.
        EXPECT_TRUE(PlatformClockAdvance(3600001));
        EXPECT_EQ(host.restart(), MODULE_STATUS_SUCCESS);
    }
    done = true;
    watcher.join();
    EXPECT_FALSE(process->readAfterClose.load());
}

} // namespace
