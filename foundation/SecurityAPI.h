#pragma once
// The security functions that grant access on registry keys, as a table
// loaded by name from the system's "advapi32.dll". Here the registry store
// keeps its permissions as POSIX modes: the key security calls reach the
// store's own entries; the descriptor, SID and ACL functions have no
// counterpart and fail with 120, so a grant reports that it cannot be done.
// `load` is serialised; the wrappers take no lock.
#include <atomic>
#include <mutex>

#include "win32/Registry.h"
#include "win32/WinTypes.h"

namespace Halvard {

typedef PVOID PSID;
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
typedef ACL* PACL;
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
typedef SID_IDENTIFIER_AUTHORITY* PSID_IDENTIFIER_AUTHORITY;
struct TRUSTEE_W {
    TRUSTEE_W* pMultipleTrustee;
    DWORD MultipleTrusteeOperation;
    DWORD TrusteeForm;
    DWORD TrusteeType;
    LPWSTR ptstrName;
};
struct EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    DWORD grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
};
typedef EXPLICIT_ACCESS_W* PEXPLICIT_ACCESS_W;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SET_ACCESS = 2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 3;
inline constexpr DWORD TRUSTEE_IS_SID = 0;
inline constexpr DWORD TRUSTEE_IS_WELL_KNOWN_GROUP = 5;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;

class SecurityAPI {
public:
    // Reads whether the system is of the NT platform (OSInfoProxy).
    SecurityAPI();
    // Frees the library when loaded.
    ~SecurityAPI();
    SecurityAPI(const SecurityAPI&) = delete;
    SecurityAPI& operator=(const SecurityAPI&) = delete;

    // Loads "advapi32.dll" from the System folder once and binds the key
    // security entries by name. False when the library cannot be loaded.
    bool load();

    // Each calls the system only with its entry bound on the NT platform;
    // otherwise FALSE (BOOL ones) or 1 (the status ones) without a call.
    // The functions without a counterpart fail with 120 (BOOL ones set it as
    // the last error).
    BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                                  DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2,
                                  DWORD subAuthority3, DWORD subAuthority4, DWORD subAuthority5,
                                  DWORD subAuthority6, DWORD subAuthority7, PSID* sid);
    // Returns null when the SID was freed (or was null), else the SID.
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
    using RegGetKeySecurityFn = LSTATUS (*)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, LPDWORD);
    using RegSetKeySecurityFn = LSTATUS (*)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);

    bool callable() const { return m_loaded.load(std::memory_order_acquire) && m_isNT; }

    std::mutex m_loadMutex;
    HMODULE m_module = nullptr; // guarded by m_loadMutex
    // The entries are bound before m_loaded turns true and never change after.
    RegGetKeySecurityFn m_regGetKeySecurity = nullptr;
    RegSetKeySecurityFn m_regSetKeySecurity = nullptr;
    std::atomic<bool> m_loaded{false};
    const bool m_isNT;
};

} // namespace Halvard
