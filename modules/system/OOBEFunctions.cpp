/*
 * Binds three first-run entries of a module by name and forwards each operation to its entry, or
 * returns FALSE without any call when that entry was not found.
 */
#include "modules/system/OOBEFunctions.h"

#include "win32/Kernel.h"

namespace Brevant {

// GetModuleHandleW only finds a module that is already loaded; a null result reaches the other
// constructor, which then leaves every entry null.
OOBEFunctions::OOBEFunctions() : OOBEFunctions(GetModuleHandleW(L"kernel32.dll")) {}

OOBEFunctions::OOBEFunctions(HMODULE module) {
    if (module == nullptr) {
        return;
    }
    m_register = Platform::procAddress<RegisterFn>(module, "RegisterWaitUntilOOBECompleted");
    m_unregister = Platform::procAddress<UnregisterFn>(module, "UnregisterWaitUntilOOBECompleted");
    m_complete = Platform::procAddress<CompleteFn>(module, "OOBEComplete");
}

BOOL OOBEFunctions::RegisterWaitUntilOOBECompleted(OOBE_COMPLETED_CALLBACK callback, PVOID callbackContext,
                                                   PVOID* waitHandle) {
    return m_register != nullptr ? m_register(callback, callbackContext, waitHandle) : FALSE;
}

BOOL OOBEFunctions::UnregisterWaitUntilOOBECompleted(PVOID waitHandle) {
    return m_unregister != nullptr ? m_unregister(waitHandle) : FALSE;
}

BOOL OOBEFunctions::OOBEComplete(PBOOL isOOBEComplete) {
    return m_complete != nullptr ? m_complete(isOOBEComplete) : FALSE;
}

// The :: qualifier reaches the Windows call; without it the name would resolve to this virtual
// member and recurse.
DWORD OOBEFunctions::GetLastError() {
    return ::GetLastError();
}

} // namespace Brevant
