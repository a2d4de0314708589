#pragma once
// The list of renames and deletions put off to the next start (MoveFileExW
// with MOVEFILE_DELAY_UNTIL_REBOOT) and its runner.
#include "win32/WinTypes.h"

namespace Platform::PendingOperations {

// Appends one pair to the list; FALSE with the last error set.
BOOL record(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// PlatformRunPendingFileOperations.
BOOL run(BOOL* ran);

} // namespace Platform::PendingOperations
