#pragma once
// The first-run entries of "kernel32.dll", looked up by name once, when the
// object is made; each may be missing, and an operation whose entry is
// missing returns FALSE without calling anything. No state after
// construction; any thread; a test replaces it by a subclass.
#include "win32/FirstRun.h"
#include "win32/Modules.h"
#include "win32/WinTypes.h"

namespace Brevant {

class OOBEFunctions {
public:
    // The entries of the loaded "kernel32.dll".
    OOBEFunctions();
    // The entries of `module` (none when it is null or lacks them).
    explicit OOBEFunctions(HMODULE module);
    virtual ~OOBEFunctions() = default;

    virtual BOOL RegisterWaitUntilOOBECompleted(OOBE_COMPLETED_CALLBACK callback, PVOID callbackContext,
                                                PVOID* waitHandle);
    virtual BOOL UnregisterWaitUntilOOBECompleted(PVOID waitHandle);
    virtual BOOL OOBEComplete(PBOOL isOOBEComplete);
    virtual DWORD GetLastError();

private:
    using RegisterFn = BOOL (*)(OOBE_COMPLETED_CALLBACK, PVOID, PVOID*);
    using UnregisterFn = BOOL (*)(PVOID);
    using CompleteFn = BOOL (*)(PBOOL);

    RegisterFn m_register = nullptr;
    UnregisterFn m_unregister = nullptr;
    CompleteFn m_complete = nullptr;
};

} // namespace Brevant
