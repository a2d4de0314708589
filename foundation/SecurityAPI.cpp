/*
 * Wraps the security entries of advapi32.dll in a table of function pointers bound at run time.
 * load takes m_loadMutex, loads the library from the System folder once, binds all 26 names by
 * text, and then stores m_loaded with release order. Each wrapper reads m_loaded through callable
 * with acquire order, so a thread that sees true also sees the bound table. Wrappers never load
 * anything themselves: until load has run, or off the NT platform, they return a failure value
 * without calling the system.
 */
#include "foundation/SecurityAPI.h"

#include "foundation/OSInfoProxy.h"
#include "foundation/SecureDllLoading.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace Halvard {

// m_isNT is const and read once here, so callable's platform half never changes over the object's
// life.
SecurityAPI::SecurityAPI() : m_isNT(internal::OSInfoProxy<WinOSVersionAPI>().isNTPlatform()) {}

// Frees the one module reference that load took. m_module is read here without the mutex, so no
// load may be running while the object is destroyed.
SecurityAPI::~SecurityAPI() {
    if (m_module != nullptr) {
        FreeLibrary(m_module);
    }
}

bool SecurityAPI::allBound() const {
    const Table& t = m_table;
    // Lists the Table fields in declaration order. A field added to Table must also be added here,
    // and the count below raised, or allBound will never check it.
    const void* entries[] = {
        reinterpret_cast<const void*>(t.setEntriesInAclW),
        reinterpret_cast<const void*>(t.getFileSecurityW),
        reinterpret_cast<const void*>(t.regGetKeySecurity),
        reinterpret_cast<const void*>(t.regSetKeySecurity),
        reinterpret_cast<const void*>(t.initializeSecurityDescriptor),
        reinterpret_cast<const void*>(t.setSecurityDescriptorDacl),
        reinterpret_cast<const void*>(t.getSecurityDescriptorDacl),
        reinterpret_cast<const void*>(t.allocateAndInitializeSid),
        reinterpret_cast<const void*>(t.setFileSecurityW),
        reinterpret_cast<const void*>(t.freeSid),
        reinterpret_cast<const void*>(t.initializeAcl),
        reinterpret_cast<const void*>(t.initializeSid),
        reinterpret_cast<const void*>(t.getSidSubAuthority),
        reinterpret_cast<const void*>(t.addAccessAllowedAce),
        reinterpret_cast<const void*>(t.getSecurityInfo),
        reinterpret_cast<const void*>(t.setSecurityInfo),
        reinterpret_cast<const void*>(t.queryServiceStatusEx),
        reinterpret_cast<const void*>(t.openThreadToken),
        reinterpret_cast<const void*>(t.getTokenInformation),
        reinterpret_cast<const void*>(t.lookupAccountSidW),
        reinterpret_cast<const void*>(t.getAce),
        reinterpret_cast<const void*>(t.deleteAce),
        reinterpret_cast<const void*>(t.equalSid),
        reinterpret_cast<const void*>(t.getAclInformation),
        reinterpret_cast<const void*>(t.setSecurityDescriptorControl),
        reinterpret_cast<const void*>(t.getExplicitEntriesFromAclW),
    };
    // Catches a dropped or extra line, but not two entries swapped, since only the count is
    // compared.
    static_assert(sizeof entries / sizeof entries[0] == 26, "the table has 26 entries");
    for (const void* entry : entries) {
        if (entry == nullptr) {
            return false;
        }
    }
    return true;
}

bool SecurityAPI::load() {
    // Holding the lock across loading and binding means two threads calling load together load and
    // bind the library only once.
    std::lock_guard<std::mutex> lock(m_loadMutex);
    // On later calls m_module is already set, so binding is skipped and only allBound is asked
    // again. An entry that failed to bind stays null for good.
    if (m_module == nullptr) {
        m_module = Brevant::loadSystemLibrary(L"advapi32.dll");
        // m_module stays null here, so the next call to load tries the library again.
        if (m_module == nullptr) {
            return false;
        }
        Table& t = m_table;
        // decltype(entry) is a reference to the field's pointer type, and remove_reference_t
        // strips the reference. For freeSid, this hands procAddress the type decltype(&::FreeSid).
        auto bind = [&](auto& entry, const char* name) {
            entry = Platform::procAddress<std::remove_reference_t<decltype(entry)>>(m_module, name);
        };
        bind(t.setEntriesInAclW, "SetEntriesInAclW");
        bind(t.getFileSecurityW, "GetFileSecurityW");
        bind(t.regGetKeySecurity, "RegGetKeySecurity");
        bind(t.regSetKeySecurity, "RegSetKeySecurity");
        bind(t.initializeSecurityDescriptor, "InitializeSecurityDescriptor");
        bind(t.setSecurityDescriptorDacl, "SetSecurityDescriptorDacl");
        bind(t.getSecurityDescriptorDacl, "GetSecurityDescriptorDacl");
        bind(t.allocateAndInitializeSid, "AllocateAndInitializeSid");
        bind(t.setFileSecurityW, "SetFileSecurityW");
        bind(t.freeSid, "FreeSid");
        bind(t.initializeAcl, "InitializeAcl");
        bind(t.initializeSid, "InitializeSid");
        bind(t.getSidSubAuthority, "GetSidSubAuthority");
        bind(t.addAccessAllowedAce, "AddAccessAllowedAce");
        bind(t.getSecurityInfo, "GetSecurityInfo");
        bind(t.setSecurityInfo, "SetSecurityInfo");
        bind(t.queryServiceStatusEx, "QueryServiceStatusEx");
        bind(t.openThreadToken, "OpenThreadToken");
        bind(t.getTokenInformation, "GetTokenInformation");
        bind(t.lookupAccountSidW, "LookupAccountSidW");
        bind(t.getAce, "GetAce");
        bind(t.deleteAce, "DeleteAce");
        bind(t.equalSid, "EqualSid");
        bind(t.getAclInformation, "GetAclInformation");
        bind(t.setSecurityDescriptorControl, "SetSecurityDescriptorControl");
        bind(t.getExplicitEntriesFromAclW, "GetExplicitEntriesFromAclW");
        // Stored only after all 26 binds, so a reader that sees true never sees a half-filled
        // table. It turns true even when some names came back null.
        m_loaded.store(true, std::memory_order_release);
    }
    return allBound();
}

BOOL SecurityAPI::AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                                           DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2,
                                           DWORD subAuthority3, DWORD subAuthority4, DWORD subAuthority5,
                                           DWORD subAuthority6, DWORD subAuthority7, PSID* sid) {
    // The per-entry null test is needed because m_loaded can be true while this one entry failed
    // to bind.
    if (!callable() || m_table.allocateAndInitializeSid == nullptr) {
        return FALSE;
    }
    return m_table.allocateAndInitializeSid(authority, subAuthorityCount, subAuthority0, subAuthority1,
                                            subAuthority2, subAuthority3, subAuthority4, subAuthority5,
                                            subAuthority6, subAuthority7, sid);
}

PVOID SecurityAPI::FreeSid(PSID sid) {
    if (!callable() || m_table.freeSid == nullptr) {
        // Returning the SID unchanged leaves it with the caller, since nothing released it.
        return sid;
    }
    return m_table.freeSid(sid);
}

BOOL SecurityAPI::InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (!callable() || m_table.initializeSecurityDescriptor == nullptr) {
        return FALSE;
    }
    return m_table.initializeSecurityDescriptor(descriptor, revision);
}

BOOL SecurityAPI::GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                                            LPBOOL daclDefaulted) {
    if (!callable() || m_table.getSecurityDescriptorDacl == nullptr) {
        return FALSE;
    }
    return m_table.getSecurityDescriptorDacl(descriptor, daclPresent, dacl, daclDefaulted);
}

BOOL SecurityAPI::SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                                            BOOL daclDefaulted) {
    if (!callable() || m_table.setSecurityDescriptorDacl == nullptr) {
        return FALSE;
    }
    return m_table.setSecurityDescriptorDacl(descriptor, daclPresent, dacl, daclDefaulted);
}

DWORD SecurityAPI::SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
    if (!callable() || m_table.setEntriesInAclW == nullptr) {
        // Callers that compare with ERROR_SUCCESS (0) read the nonzero 1 as a failure, without any
        // system call having been made.
        return 1;
    }
    return m_table.setEntriesInAclW(count, entries, oldAcl, newAcl);
}

LSTATUS SecurityAPI::RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                       PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
    if (!callable() || m_table.regGetKeySecurity == nullptr) {
        // The same nonzero failure status as SetEntriesInAclW when the entry cannot be called.
        return 1;
    }
    return m_table.regGetKeySecurity(key, information, descriptor, size);
}

LSTATUS SecurityAPI::RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                       PSECURITY_DESCRIPTOR descriptor) {
    if (!callable() || m_table.regSetKeySecurity == nullptr) {
        return 1;
    }
    return m_table.regSetKeySecurity(key, information, descriptor);
}

} // namespace Halvard
