/*
 * Walks a process snapshot through the ProcessAPI seam. For each other process of the service's
 * image in a non-zero session, it appends that session id and process id to the caller's vector.
 */
#include "service/SnapShotWrapper.h"

#include <cwctype>
#include <string_view>
#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/ProgramNames.h"

namespace Vek {

namespace {

constexpr const wchar_t* kLogSource = L"SnapShotWrapper";

// Lowers each character with towlower and compares them pairwise; names of different lengths never
// match.
bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

// A null seam is replaced by a default ProcessAPI, so processAPI is never null afterwards.
SnapShotWrapper::SnapShotWrapper(std::shared_ptr<Brevant::ProcessAPI> processAPI)
    : processAPI(processAPI ? std::move(processAPI) : std::make_shared<Brevant::ProcessAPI>()) {}

bool SnapShotWrapper::getSessionsWithProcess(std::vector<SessionProcess>& sessions) {
    HANDLE snapshot = processAPI->CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to get the processes' snapshot. Error: %lu", processAPI->GetLastError());
        return false;
    }
    const DWORD self = processAPI->GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    // The structure's own size: wide characters are 4 bytes here.
    entry.dwSize = sizeof(entry);
    for (BOOL more = processAPI->Process32FirstW(snapshot, &entry); more;
         more = processAPI->Process32NextW(snapshot, &entry)) {
        // The calling process is skipped, so the caller never lists itself.
        if (!sameNameIgnoringCase(entry.szExeFile, Halvard::ProgramNames::kTessarilService) ||
            entry.th32ProcessID == self) {
            continue;
        }
        DWORD sessionId = 0;
        // Processes whose session cannot be read, and those in session 0, are skipped.
        if (!processAPI->ProcessIdToSessionId(entry.th32ProcessID, &sessionId) || sessionId == 0) {
            continue;
        }
        sessions.emplace_back(sessionId, entry.th32ProcessID);
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Process %ls is running in sessionId %lu having processId %lu", entry.szExeFile,
                            sessionId, entry.th32ProcessID);
    }
    // Closed once the walk ends; entries are only appended, so anything already in sessions
    // remains.
    processAPI->CloseHandle(snapshot);
    return true;
}

} // namespace Vek
