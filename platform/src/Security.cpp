/*
 * Fills in and reads back the DACL part of a security descriptor that lives in caller memory.
 * InitializeSecurityDescriptor zeroes an absolute descriptor and stamps its revision,
 * SetSecurityDescriptorDacl writes the DACL flags and pointer, and GetSecurityDescriptorDacl reads
 * them back. Setting works only on absolute descriptors; reading also accepts the self-relative
 * layout, whose DACL is stored as an offset. Every success sets the last error to ERROR_SUCCESS.
 */
#include "win32/Security.h"

#include <cstring>

#include "HandleTable.h"
#include "SysCalls.h"
#include "win32/Kernel.h"

using Platform::failWith;

namespace {

// Returns the descriptor viewed in its self-relative layout, or null when SE_SELF_RELATIVE is
// clear and the descriptor is absolute.
SECURITY_DESCRIPTOR_RELATIVE* relative(PSECURITY_DESCRIPTOR descriptor) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
    return (sd->Control & SE_SELF_RELATIVE) != 0 ? sd : nullptr;
}

} // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) noexcept {
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Leaves Control at 0 and the DACL pointer null. The caller's buffer must hold at least
    // sizeof(SECURITY_DESCRIPTOR).
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = static_cast<BYTE>(revision);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || relative(sd) != nullptr) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    // Both flags are cleared first, so a call with daclPresent FALSE leaves neither set.
    // SE_DACL_DEFAULTED is only ever set together with SE_DACL_PRESENT.
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (daclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (daclDefaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    }
    sd->Dacl = daclPresent ? dacl : nullptr;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                               LPBOOL daclDefaulted) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || daclPresent == nullptr || dacl == nullptr || daclDefaulted == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Null out-pointers fail with 87 before the revision is checked, which fails with
    // ERROR_INVALID_SECURITY_DESCR.
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    *daclPresent = (sd->Control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
    *daclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0 ? TRUE : FALSE;
    // A self-relative descriptor stores the DACL as a byte offset from its own start: offset 20
    // gives the descriptor address plus 20. Offset 0 gives null even when the present flag is set.
    if (!*daclPresent) {
        *dacl = nullptr;
    } else if (auto* rel = relative(sd)) {
        *dacl = rel->Dacl == 0 ? nullptr : reinterpret_cast<PACL>(reinterpret_cast<BYTE*>(rel) + rel->Dacl);
    } else {
        *dacl = sd->Dacl;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
