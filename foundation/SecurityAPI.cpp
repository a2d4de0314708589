#include "foundation/SecurityAPI.h"

#include "foundation/OSInfoProxy.h"
#include "foundation/SecureDllLoading.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace Halvard {
namespace {

BOOL notAvailable() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

} // namespace

SecurityAPI::SecurityAPI() : m_isNT(internal::OSInfoProxy<WinOSVersionAPI>().isNTPlatform()) {}

SecurityAPI::~SecurityAPI() {
    if (m_module != nullptr) {
        FreeLibrary(m_module);
    }
}

bool SecurityAPI::load() {
    std::lock_guard<std::mutex> lock(m_loadMutex);
    if (m_module == nullptr) {
        m_module = Brevant::loadSystemLibrary(L"advapi32.dll");
        if (m_module == nullptr) {
            return false;
        }
        // Bound when the registry store offers them; a missing one makes its
        // wrapper answer 1, as for any table entry that could not be bound.
        m_regGetKeySecurity = Platform::procAddress<RegGetKeySecurityFn>(m_module, "RegGetKeySecurity");
        m_regSetKeySecurity = Platform::procAddress<RegSetKeySecurityFn>(m_module, "RegSetKeySecurity");
        m_loaded.store(true, std::memory_order_release);
    }
    return true;
}

BOOL SecurityAPI::AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD,
                                           DWORD, DWORD, DWORD, PSID* sid) {
    if (sid != nullptr) {
        *sid = nullptr;
    }
    return callable() ? notAvailable() : FALSE;
}

PVOID SecurityAPI::FreeSid(PSID sid) {
    // No SID is ever allocated here, so there is nothing to free.
    return sid;
}

BOOL SecurityAPI::InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR, DWORD) {
    return callable() ? notAvailable() : FALSE;
}

BOOL SecurityAPI::GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, LPBOOL, PACL*, LPBOOL) {
    return callable() ? notAvailable() : FALSE;
}

BOOL SecurityAPI::SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL) {
    return callable() ? notAvailable() : FALSE;
}

DWORD SecurityAPI::SetEntriesInAclW(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL* newAcl) {
    if (newAcl != nullptr) {
        *newAcl = nullptr;
    }
    return callable() ? ERROR_CALL_NOT_IMPLEMENTED : 1;
}

LSTATUS SecurityAPI::RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                       PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
    if (!callable() || m_regGetKeySecurity == nullptr) {
        return 1;
    }
    return m_regGetKeySecurity(key, information, descriptor, size);
}

LSTATUS SecurityAPI::RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                       PSECURITY_DESCRIPTOR descriptor) {
    if (!callable() || m_regSetKeySecurity == nullptr) {
        return 1;
    }
    return m_regSetKeySecurity(key, information, descriptor);
}

} // namespace Halvard
