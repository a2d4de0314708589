#pragma once
// The security functions of the system's "advapi32.dll", as a table loaded
// by name. The table has 26 entries (below, in order); `load` binds them all
// and answers whether every one is bound. The wrappers are the calls that
// grant access on registry keys; each calls the system only once loaded on
// the NT platform. `load` is serialised; the wrappers take no lock.
#include <atomic>
#include <mutex>

#include "win32/Registry.h"
#include "win32/Security.h"
#include "win32/Services.h"
#include "win32/WinTypes.h"

namespace Halvard {

class SecurityAPI {
public:
    // Reads whether the system is of the NT platform (OSInfoProxy).
    SecurityAPI();
    // Frees the library when loaded.
    ~SecurityAPI();
    SecurityAPI(const SecurityAPI&) = delete;
    SecurityAPI& operator=(const SecurityAPI&) = delete;

    // Loads "advapi32.dll" from the System folder once and binds the 26
    // entries by name. False when the library cannot be loaded or an entry is
    // missing (asked again at every call).
    bool load();

    // Each calls the system only with the table loaded on the NT platform;
    // otherwise FALSE (BOOL ones) or 1 (the status ones) without a call.
    BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                                  DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2,
                                  DWORD subAuthority3, DWORD subAuthority4, DWORD subAuthority5,
                                  DWORD subAuthority6, DWORD subAuthority7, PSID* sid);
    // Null when the SID was freed, else the SID (not loaded: nothing freed).
    PVOID FreeSid(PSID sid);
    BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
    BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                                   LPBOOL daclDefaulted);
    BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                                   BOOL daclDefaulted);
    DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);
    LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                              LPDWORD size);
    LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);

private:
    struct Table {
        decltype(&::SetEntriesInAclW) setEntriesInAclW = nullptr;
        decltype(&::GetFileSecurityW) getFileSecurityW = nullptr;
        decltype(&::RegGetKeySecurity) regGetKeySecurity = nullptr;
        decltype(&::RegSetKeySecurity) regSetKeySecurity = nullptr;
        decltype(&::InitializeSecurityDescriptor) initializeSecurityDescriptor = nullptr;
        decltype(&::SetSecurityDescriptorDacl) setSecurityDescriptorDacl = nullptr;
        decltype(&::GetSecurityDescriptorDacl) getSecurityDescriptorDacl = nullptr;
        decltype(&::AllocateAndInitializeSid) allocateAndInitializeSid = nullptr;
        decltype(&::SetFileSecurityW) setFileSecurityW = nullptr;
        decltype(&::FreeSid) freeSid = nullptr;
        decltype(&::InitializeAcl) initializeAcl = nullptr;
        decltype(&::InitializeSid) initializeSid = nullptr;
        decltype(&::GetSidSubAuthority) getSidSubAuthority = nullptr;
        decltype(&::AddAccessAllowedAce) addAccessAllowedAce = nullptr;
        decltype(&::GetSecurityInfo) getSecurityInfo = nullptr;
        decltype(&::SetSecurityInfo) setSecurityInfo = nullptr;
        decltype(&::QueryServiceStatusEx) queryServiceStatusEx = nullptr;
        decltype(&::OpenThreadToken) openThreadToken = nullptr;
        decltype(&::GetTokenInformation) getTokenInformation = nullptr;
        decltype(&::LookupAccountSidW) lookupAccountSidW = nullptr;
        decltype(&::GetAce) getAce = nullptr;
        decltype(&::DeleteAce) deleteAce = nullptr;
        decltype(&::EqualSid) equalSid = nullptr;
        decltype(&::GetAclInformation) getAclInformation = nullptr;
        decltype(&::SetSecurityDescriptorControl) setSecurityDescriptorControl = nullptr;
        decltype(&::GetExplicitEntriesFromAclW) getExplicitEntriesFromAclW = nullptr;
    };

    bool allBound() const;
    bool callable() const { return m_loaded.load(std::memory_order_acquire) && m_isNT; }

    std::mutex m_loadMutex;
    HMODULE m_module = nullptr; // guarded by m_loadMutex
    // Bound before m_loaded turns true and never changed after.
    Table m_table;
    std::atomic<bool> m_loaded{false};
    const bool m_isNT;
};

} // namespace Halvard
