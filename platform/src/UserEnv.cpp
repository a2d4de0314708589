// A user's environment block. Not built yet: fails with 120.
#include "win32/UserEnv.h"

#include "win32/Kernel.h"

BOOL CreateEnvironmentBlock(LPVOID*, HANDLE, BOOL) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL DestroyEnvironmentBlock(LPVOID) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
