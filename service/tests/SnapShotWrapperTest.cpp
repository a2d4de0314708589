// The snapshot of running hosts over a fake process seam: a machine's process
// list cannot be arranged.
#include "service/SnapShotWrapper.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "testing/LogCapture.h"
#include "win32/WinError.h"

namespace {

using Sessions = std::vector<Vek::SnapShotWrapper::SessionProcess>;

// A fixed handle the fake returns and then expects back in Process32NextW and CloseHandle, so
// `closed` shows whether the snapshot the wrapper received was the one it closed.
const HANDLE kSnapshot = reinterpret_cast<HANDLE>(0x6600);
// The pid GetCurrentProcessId answers; an entry with it is the caller's own copy.
constexpr DWORD kSelf = 100;

struct Entry {
    const wchar_t* image;
    DWORD pid;
};

// Answers a fixed process list; ProcessIdToSessionId fails for a pid without
// a session in `sessions`.
class SnapshotProcessAPI : public Brevant::ProcessAPI {
public:
    std::vector<Entry> entries;
    std::map<DWORD, DWORD> sessions;
    bool snapshotFails = false;
    bool closed = false;
    // The dwSize seen on each enumeration call, so the test can check the wrapper set it before
    // the first call.
    std::vector<DWORD> entrySizes;

    HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) override {
        EXPECT_EQ(flags, static_cast<DWORD>(TH32CS_SNAPPROCESS));
        if (snapshotFails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        return kSnapshot;
    }
    BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) override {
        // Resetting the cursor here lets the first and later calls share one end-of-list rule.
        next = 0;
        return Process32NextW(snapshot, entry);
    }
    BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) override {
        EXPECT_EQ(snapshot, kSnapshot);
        entrySizes.push_back(entry->dwSize);
        if (next >= entries.size()) {
            // ERROR_NO_MORE_FILES with FALSE ends the walk the way the real enumeration does.
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        entry->th32ProcessID = entries[next].pid;
        std::wcsncpy(entry->szExeFile, entries[next].image, MAX_PATH - 1);
        ++next;
        return TRUE;
    }
    BOOL ProcessIdToSessionId(DWORD pid, DWORD* session) override {
        const auto it = sessions.find(pid);
        if (it == sessions.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *session = it->second;
        return TRUE;
    }
    DWORD GetCurrentProcessId() override { return kSelf; }
    BOOL CloseHandle(HANDLE object) override {
        // Set on every call, so a later close of any other handle turns it false again.
        closed = object == kSnapshot;
        return TRUE;
    }
    // Forwards to the thread's real error, so the SetLastError values above are what the wrapper
    // reads.
    DWORD GetLastError() override { return ::GetLastError(); }

private:
    std::size_t next = 0;
};

TEST(SnapShotWrapperTest, ListsOtherCopiesOfTheProgramInUserSessions) {
    auto process = std::make_shared<SnapshotProcessAPI>();
    process->entries = {
        {L"TessarilService", 10},    // a host
        {L"tessarilservice", 11},    // the name ignoring case
        {L"TessarilService", kSelf}, // the caller
        {L"TessarilService", 12},    // the service, session 0
        {L"TessarilService", 13},    // gone before its session was read
        {L"sleep", 14},              // another program in a user session
        {L"TessarilServiceX", 15},   // a longer name
        {L"TESSARILSERVICE", 16},
    };
    // Pid 13 has no session here, so its lookup fails like a process that already ended.
    process->sessions = {{10, 3}, {11, 4}, {kSelf, 3}, {12, 0}, {14, 3}, {15, 3}, {16, 0x40000002u}};
    Testing::LogCapture capture;
    Vek::SnapShotWrapper snapshot(process);
    // Starts non-empty to show results are appended and earlier pairs kept.
    Sessions sessions = {{9, 9}};

    ASSERT_TRUE(snapshot.getSessionsWithProcess(sessions));
    // Pairs are {session, pid}. 10 and 11 match the name in any case. kSelf, session-0 pid 12 and
    // lookup-failing 13 are left out, as are 14 and 15 with other names. 16 is kept despite its
    // large session number.
    EXPECT_EQ(sessions, (Sessions{{9, 9}, {3, 10}, {4, 11}, {0x40000002u, 16}}));
    EXPECT_TRUE(capture.contains(L"Process TessarilService is running in sessionId 3 having processId 10"));
    EXPECT_TRUE(capture.contains(L"Process tessarilservice is running in sessionId 4 having processId 11"));
    EXPECT_TRUE(process->closed);
    ASSERT_FALSE(process->entrySizes.empty());
    EXPECT_EQ(process->entrySizes.front(), static_cast<DWORD>(sizeof(PROCESSENTRY32W)));
}

TEST(SnapShotWrapperTest, ASnapshotThatCannotBeTakenLeavesTheListAsItWas) {
    auto process = std::make_shared<SnapshotProcessAPI>();
    // The snapshot then fails with ERROR_ACCESS_DENIED, the 5 in the expected log line.
    process->snapshotFails = true;
    Testing::LogCapture capture;
    Vek::SnapShotWrapper snapshot(process);
    Sessions sessions = {{9, 9}};

    EXPECT_FALSE(snapshot.getSessionsWithProcess(sessions));
    EXPECT_EQ(sessions, (Sessions{{9, 9}}));
    EXPECT_TRUE(capture.contains(L"Failed to get the processes' snapshot. Error: 5"));
}

} // namespace
