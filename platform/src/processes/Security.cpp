/*
 * Emulates the Win32 security API on a POSIX host: well-known SIDs, access-control lists and
 * security descriptors held in caller buffers or in LocalAlloc memory. Lists are edited in two
 * ways. The Add/Delete calls patch the bytes in place; SetEntriesInAclW decodes a list into a
 * vector of Entry, applies the explicit entries, sorts the result and rebuilds it through
 * addEntry. File security maps a DACL onto the read and write permission bits by evaluating it
 * with allowed() for a fixed set of well-known groups, and it maps the mode bits back into a DACL
 * on reads. The only identity distinction is whether a user id equals PlatformRootOwner().
 * Handle-security and token calls always fail.
 */
#include "win32/Security.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "processes/SecurityInternal.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"

using Platform::failWith;

namespace {

// Returns the descriptor typed as self-relative only when SE_SELF_RELATIVE is set, otherwise
// nullptr. Callers use it both as the layout test and as the cast, relying on Control sitting at
// the same offset in both layouts.
SECURITY_DESCRIPTOR_RELATIVE* relative(PSECURITY_DESCRIPTOR descriptor) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
    return (sd->Control & SE_SELF_RELATIVE) != 0 ? sd : nullptr;
}

} // namespace

// Zeroing the absolute form leaves every pointer null and every control bit clear, including
// SE_SELF_RELATIVE, so later calls treat the result as absolute with nothing present.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) noexcept {
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = static_cast<BYTE>(revision);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    // Self-relative descriptors are refused because they hold offsets rather than pointers, so a
    // PACL could not be stored in them.
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || relative(sd) != nullptr) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    // Both bits are cleared first so that a call with daclPresent FALSE leaves neither set; the
    // defaulted bit is only ever kept together with the present bit.
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (daclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (daclDefaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    }
    // A present but null list is kept as null; allowed() reads that as granting everything.
    sd->Dacl = daclPresent ? dacl : nullptr;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Reads from either layout. For a self-relative descriptor the Dacl field is a byte offset from
// the descriptor start, and 0 means no list even when the present bit is set.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl,
                               LPBOOL daclDefaulted) noexcept {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || daclPresent == nullptr || dacl == nullptr || daclDefaulted == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    *daclPresent = (sd->Control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
    *daclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0 ? TRUE : FALSE;
    // The present bit decides first, so a stale pointer in a descriptor without SE_DACL_PRESENT is
    // never returned.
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

// ---- SIDs ----

namespace {

// Revision byte, count byte and six authority bytes. Each sub-authority adds 4, so a SID with two
// sub-authorities is 16 bytes.
constexpr DWORD kSidHeader = 8;

// One row of the well-known table. Only the last of the six authority bytes is stored, and count
// is at most 2, so every table SID fits in a kSidHeader + 8 byte scratch buffer.
struct KnownSid {
    WELL_KNOWN_SID_TYPE type;
    BYTE authority;
    BYTE count;
    DWORD subAuthorities[2];
    const wchar_t* name;
    const wchar_t* domain;
    SID_NAME_USE use;
};

// The names are the ones Windows gives these SIDs, for LookupAccountSidW.
constexpr KnownSid kKnownSids[] = {
    {WinWorldSid, 1, 1, {SECURITY_WORLD_RID, 0}, L"Everyone", L"", SidTypeWellKnownGroup},
    {WinInteractiveSid,
     5,
     1,
     {SECURITY_INTERACTIVE_RID, 0},
     L"INTERACTIVE",
     L"NT AUTHORITY",
     SidTypeWellKnownGroup},
    {WinAuthenticatedUserSid,
     5,
     1,
     {SECURITY_AUTHENTICATED_USER_RID, 0},
     L"Authenticated Users",
     L"NT AUTHORITY",
     SidTypeWellKnownGroup},
    {WinLocalSystemSid,
     5,
     1,
     {SECURITY_LOCAL_SYSTEM_RID, 0},
     L"SYSTEM",
     L"NT AUTHORITY",
     SidTypeWellKnownGroup},
    {WinBuiltinAdministratorsSid,
     5,
     2,
     {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS},
     L"Administrators",
     L"BUILTIN",
     SidTypeAlias},
    {WinBuiltinUsersSid,
     5,
     2,
     {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS},
     L"Users",
     L"BUILTIN",
     SidTypeAlias},
};

// Linear scan; a type missing from the table yields nullptr, which CreateWellKnownSid reports as
// an invalid parameter.
const KnownSid* knownByType(WELL_KNOWN_SID_TYPE type) noexcept {
    for (const KnownSid& known : kKnownSids) {
        if (known.type == type) {
            return &known;
        }
    }
    return nullptr;
}

// The buffer must hold kSidHeader + 4 * count bytes. It is zeroed first so the five upper
// authority bytes are 0 and the result compares byte-for-byte with other SIDs.
void writeKnown(const KnownSid& known, SID* sid) noexcept {
    std::memset(sid, 0, kSidHeader + 4u * known.count);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = known.count;
    sid->IdentifierAuthority.Value[5] = known.authority;
    for (BYTE i = 0; i < known.count; ++i) {
        sid->SubAuthority[i] = known.subAuthorities[i];
    }
}

// Checks only the revision and the sub-authority bound, not the size of the memory behind the
// pointer.
bool validSid(const void* p) noexcept {
    const auto* sid = static_cast<const SID*>(p);
    return sid != nullptr && sid->Revision == SID_REVISION &&
           sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Derived from the count alone; for example, a count of 1 gives 12 bytes.
DWORD sidLength(const void* p) noexcept {
    return kSidHeader + 4u * static_cast<const SID*>(p)->SubAuthorityCount;
}

// The lengths are compared first so memcmp never reads past the shorter SID.
bool sameSid(const void* a, const void* b) noexcept {
    return sidLength(a) == sidLength(b) && std::memcmp(a, b, sidLength(a)) == 0;
}

// Rebuilds each table SID into scratch bytes and compares whole SIDs, so only an exact byte match
// resolves to a name.
const KnownSid* knownBySid(const void* sid) noexcept {
    for (const KnownSid& known : kKnownSids) {
        BYTE bytes[kSidHeader + 8];
        writeKnown(known, reinterpret_cast<SID*>(bytes));
        if (sameSid(sid, bytes)) {
            return &known;
        }
    }
    return nullptr;
}

// Who a user is in an access list (see the header's data model).
std::vector<WELL_KNOWN_SID_TYPE> groupsOf(bool administrator) {
    // An administrator is seen as SYSTEM and Administrators, anyone else as Users and INTERACTIVE;
    // both share Authenticated Users and Everyone. An entry naming any listed SID applies to that
    // user.
    if (administrator) {
        return {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinAuthenticatedUserSid, WinWorldSid};
    }
    return {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinInteractiveSid, WinWorldSid};
}

} // namespace

// The domain SID argument is ignored. This uses the usual two-call pattern: a null or short buffer
// gets the required size and ERROR_INSUFFICIENT_BUFFER (Everyone needs 12 bytes, Administrators
// 16).
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* sidSize) noexcept {
    const KnownSid* known = knownByType(type);
    if (known == nullptr || sidSize == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    const DWORD needed = kSidHeader + 4u * known->count;
    if (sid == nullptr || *sidSize < needed) {
        *sidSize = needed;
        return failWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    writeKnown(*known, static_cast<SID*>(sid));
    *sidSize = needed;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) noexcept {
    // *sid is cleared before the other checks so every failure after this point leaves it null.
    if (sid == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    *sid = nullptr;
    // The cap is 8 because only eight sub-authority values are passed in.
    if (authority == nullptr || subAuthorityCount > 8) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* made = static_cast<SID*>(LocalAlloc(LMEM_ZEROINIT, GetSidLengthRequired(subAuthorityCount)));
    if (made == nullptr) {
        // On allocation failure the last error is whatever LocalAlloc left.
        return FALSE;
    }
    const DWORD values[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    made->Revision = SID_REVISION;
    made->SubAuthorityCount = subAuthorityCount;
    made->IdentifierAuthority = *authority;
    for (BYTE i = 0; i < subAuthorityCount; ++i) {
        made->SubAuthority[i] = values[i];
    }
    *sid = made;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Pairs with the LocalAlloc in AllocateAndInitializeSid and returns nullptr so callers can clear
// their pointer in one statement.
PVOID FreeSid(PSID sid) noexcept {
    LocalFree(sid);
    return nullptr;
}

// Leaves the sub-authorities untouched; the caller's buffer must hold GetSidLengthRequired(count)
// bytes, and the values are then written through GetSidSubAuthority.
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount) noexcept {
    if (sid == nullptr || authority == nullptr || subAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* made = static_cast<SID*>(sid);
    made->Revision = SID_REVISION;
    made->SubAuthorityCount = subAuthorityCount;
    made->IdentifierAuthority = *authority;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Returns the address of the slot so callers can write sub-authorities after InitializeSid.
PDWORD GetSidSubAuthority(PSID sid, DWORD subAuthority) noexcept {
    SetLastError(ERROR_SUCCESS);
    return &static_cast<SID*>(sid)->SubAuthority[subAuthority];
}

DWORD GetSidLengthRequired(UCHAR subAuthorityCount) noexcept {
    return kSidHeader + 4u * subAuthorityCount;
}

// An invalid SID reports length 0 instead of failing.
DWORD GetLengthSid(PSID sid) noexcept {
    return validSid(sid) ? sidLength(sid) : 0;
}

// Both sides are validated first so that sameSid reads only a bounded count.
BOOL EqualSid(PSID sid1, PSID sid2) noexcept {
    if (!validSid(sid1) || !validSid(sid2)) {
        return failWith(ERROR_INVALID_SID, FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return sameSid(sid1, sid2) ? TRUE : FALSE;
}

// Formats S-1-authority-sub-sub… into a LocalAlloc buffer that the caller releases with LocalFree.
// The "1" is fixed because validSid accepts only SID_REVISION.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (text == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        if (!validSid(sid)) {
            return failWith(ERROR_INVALID_SID, FALSE);
        }
        const auto* s = static_cast<const SID*>(sid);
        uint64_t authority = 0;
        // The six authority bytes are big-endian. For example, bytes 0,0,0,0,0,5 give 5, so the
        // text begins "S-1-5".
        for (BYTE b : s->IdentifierAuthority.Value) {
            authority = (authority << 8) | b;
        }
        // Windows writes authorities of 2^32 and above in hexadecimal.
        wchar_t part[32];
        std::wstring out = L"S-1-";
        // The hexadecimal form is padded to twelve digits, one pair per authority byte.
        std::swprintf(part, 32, authority >= (uint64_t{1} << 32) ? L"0x%012llX" : L"%llu",
                      static_cast<unsigned long long>(authority));
        out += part;
        for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
            std::swprintf(part, 32, L"-%u", s->SubAuthority[i]);
            out += part;
        }
        auto* copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (out.size() + 1) * sizeof(wchar_t)));
        if (copy == nullptr) {
            return FALSE;
        }
        std::wmemcpy(copy, out.c_str(), out.size() + 1);
        *text = copy;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// The system name is ignored and only table SIDs resolve. When the buffers are short, sizes are
// reported in characters including the terminator; on success they exclude it. For example,
// Everyone needs 9 and then reports 8, while its empty domain needs 1 and then reports 0.
BOOL LookupAccountSidW(LPCWSTR, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domainName,
                       LPDWORD domainNameSize, PSID_NAME_USE use) noexcept {
    if (nameSize == nullptr || domainNameSize == nullptr || use == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!validSid(sid)) {
        return failWith(ERROR_INVALID_SID, FALSE);
    }
    const KnownSid* known = knownBySid(sid);
    if (known == nullptr) {
        return failWith(ERROR_NONE_MAPPED, FALSE);
    }
    const DWORD nameNeeded = static_cast<DWORD>(std::wcslen(known->name)) + 1;
    const DWORD domainNeeded = static_cast<DWORD>(std::wcslen(known->domain)) + 1;
    if (name == nullptr || domainName == nullptr || *nameSize < nameNeeded ||
        *domainNameSize < domainNeeded) {
        *nameSize = nameNeeded;
        *domainNameSize = domainNeeded;
        return failWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::wmemcpy(name, known->name, nameNeeded);
    std::wmemcpy(domainName, known->domain, domainNeeded);
    *nameSize = nameNeeded - 1;
    *domainNameSize = domainNeeded - 1;
    *use = known->use;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- Access lists ----

namespace {

// The list header; entries start right after it.
constexpr DWORD kAclHeader = sizeof(ACL);
// The SID of an allowed or denied entry therefore starts 8 bytes into the entry.
constexpr DWORD kAceHeader = 8; // ACE_HEADER and the mask

// A decoded allowed or denied entry. The SID bytes are an owned copy so they survive freeing or
// rebuilding the source list.
struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::vector<BYTE> sid;
};

// The entry at `offset`, when it lies inside the list; its SID whole for the
// two kinds evaluated here.
const ACE_HEADER* entryAt(const ACL* acl, DWORD offset) noexcept {
    // The entry's header, its whole AceSize and, for allowed and denied entries, its SID must lie
    // within AclSize; other entry types are checked for size only.
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) {
        return nullptr;
    }
    const auto* ace = reinterpret_cast<const ACE_HEADER*>(reinterpret_cast<const BYTE*>(acl) + offset);
    if (ace->AceSize < sizeof(ACE_HEADER) || offset + ace->AceSize > acl->AclSize) {
        return nullptr;
    }
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE) {
        const BYTE* sid = reinterpret_cast<const BYTE*>(ace) + kAceHeader;
        if (ace->AceSize < kAceHeader + kSidHeader || !validSid(sid) ||
            kAceHeader + sidLength(sid) > ace->AceSize) {
            return nullptr;
        }
    }
    return ace;
}

// The bytes the entries use (header included); false for a list that is not whole.
bool walk(const ACL* acl, DWORD& used) noexcept {
    if (acl == nullptr || acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
        acl->AclSize < kAclHeader) {
        return false;
    }
    used = kAclHeader;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const ACE_HEADER* ace = entryAt(acl, used);
        if (ace == nullptr) {
            return false;
        }
        used += ace->AceSize;
    }
    return true;
}

// Precondition: the list has passed walk(), because intermediate entryAt results are dereferenced
// unchecked.
const ACE_HEADER* nthEntry(const ACL* acl, DWORD index) noexcept {
    DWORD offset = kAclHeader;
    for (DWORD i = 0; i < index; ++i) {
        offset += entryAt(acl, offset)->AceSize;
    }
    return entryAt(acl, offset);
}

const BYTE* sidOf(const ACE_HEADER* ace) noexcept {
    return reinterpret_cast<const BYTE*>(ace) + kAceHeader;
}
// Copies the mask out byte-wise instead of casting, avoiding assumptions about the entry's
// alignment.
ACCESS_MASK maskOf(const ACE_HEADER* ace) noexcept {
    ACCESS_MASK mask;
    std::memcpy(&mask, reinterpret_cast<const BYTE*>(ace) + sizeof(ACE_HEADER), sizeof mask);
    return mask;
}

bool isEvaluated(const ACE_HEADER* ace) noexcept {
    return ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE;
}

// Appends at the first free byte `used`. The entry size is 8 plus the SID length (20 for
// Everyone). If it does not fit, nothing is written and ERROR_ALLOTTED_SPACE_EXCEEDED is returned.
// Flags are written as 0; SetEntriesInAclW patches them afterwards.
BOOL addEntry(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid) noexcept {
    DWORD used = 0;
    if (!walk(acl, used)) {
        return failWith(ERROR_INVALID_ACL, FALSE);
    }
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) {
        return failWith(ERROR_INVALID_ACL, FALSE);
    }
    if (!validSid(sid)) {
        return failWith(ERROR_INVALID_SID, FALSE);
    }
    const DWORD size = kAceHeader + sidLength(sid);
    if (used + size > acl->AclSize) {
        return failWith(ERROR_ALLOTTED_SPACE_EXCEEDED, FALSE);
    }
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER header{type, 0, static_cast<WORD>(size)};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, &mask, sizeof mask);
    std::memcpy(at + kAceHeader, sid, sidLength(sid));
    ++acl->AceCount;
    // The list revision is raised, never lowered, to the highest revision of any entry added.
    if (acl->AclRevision < revision) {
        acl->AclRevision = static_cast<BYTE>(revision);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Each generic bit is replaced by its file-specific set, and the other bits pass through
// unchanged.
ACCESS_MASK mapGeneric(ACCESS_MASK mask) noexcept {
    ACCESS_MASK mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) {
        mapped |= FILE_GENERIC_READ;
    }
    if (mask & GENERIC_WRITE) {
        mapped |= FILE_GENERIC_WRITE;
    }
    if (mask & GENERIC_EXECUTE) {
        mapped |= FILE_GENERIC_EXECUTE;
    }
    if (mask & GENERIC_ALL) {
        mapped |= FILE_ALL_ACCESS;
    }
    return mapped;
}

// Windows' evaluation for one set of groups: entries in order, a deny entry
// for a right still wanted refuses, allow entries grant until nothing is
// wanted. A null list allows everything.
bool allowed(const ACL* dacl, const std::vector<WELL_KNOWN_SID_TYPE>& groups, ACCESS_MASK desired,
             bool mapEntries) noexcept {
    if (dacl == nullptr) {
        return true;
    }
    // Group types come from groupsOf, whose types are all in the table, so knownByType never
    // returns null here.
    std::vector<std::array<BYTE, kSidHeader + 8>> sids(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        writeKnown(*knownByType(groups[i]), reinterpret_cast<SID*>(sids[i].data()));
    }
    ACCESS_MASK wanted = desired;
    DWORD offset = kAclHeader;
    // The loop stops as soon as nothing is wanted, so entries after the granting ones are never
    // examined.
    for (WORD i = 0; i < dacl->AceCount && wanted != 0; ++i) {
        const ACE_HEADER* ace = entryAt(dacl, offset);
        offset += ace->AceSize;
        if (!isEvaluated(ace) || (ace->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        bool member = false;
        for (const auto& sid : sids) {
            member = member || sameSid(sidOf(ace), sid.data());
        }
        if (!member) {
            continue;
        }
        const ACCESS_MASK mask = mapEntries ? mapGeneric(maskOf(ace)) : maskOf(ace);
        if (ace->AceType == ACCESS_DENIED_ACE_TYPE) {
            if ((mask & wanted) != 0) {
                return false;
            }
        } else {
            wanted &= ~mask;
        }
    }
    return wanted == 0;
}

// Precondition: the list has passed walk(). Audit and other entry types are dropped, so lists
// rebuilt or exported from this vector lose them.
std::vector<Entry> entriesOf(const ACL* acl) {
    std::vector<Entry> entries;
    DWORD offset = kAclHeader;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const ACE_HEADER* ace = entryAt(acl, offset);
        offset += ace->AceSize;
        if (!isEvaluated(ace)) {
            continue; // audit and object entries have no meaning here
        }
        const BYTE* sid = sidOf(ace);
        entries.push_back({ace->AceType, ace->AceFlags, maskOf(ace), {sid, sid + sidLength(sid)}});
    }
    return entries;
}

bool trusteeIs(const Entry& entry, const void* sid) noexcept {
    return sameSid(entry.sid.data(), sid);
}

} // namespace

// AclSize is a WORD, hence the 0xFFFF limit. The size is rounded down to a multiple of 4 (30
// becomes 28), and the list starts with no entries.
BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision) noexcept {
    if (acl == nullptr || size > 0xFFFFu) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (size < kAclHeader) {
        return failWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) {
        return failWith(ERROR_INVALID_ACL, FALSE);
    }
    *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(size & ~3u), 0, 0};
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid) noexcept {
    return addEntry(acl, revision, ACCESS_ALLOWED_ACE_TYPE, accessMask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid) noexcept {
    return addEntry(acl, revision, ACCESS_DENIED_ACE_TYPE, accessMask, sid);
}

// Returns a pointer into the list, not a copy; it stays meaningful only until the list is changed.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) noexcept {
    DWORD used = 0;
    if (ace == nullptr || !walk(acl, used) || index >= acl->AceCount) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    *ace = const_cast<ACE_HEADER*>(nthEntry(acl, index));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Later entries are shifted down over the deleted one. The byte count is used - from - size; for
// example, with used 48 and a 20-byte entry at 28, nothing moves. AclSize is unchanged, and the
// freed tail is left as it was.
BOOL DeleteAce(PACL acl, DWORD index) noexcept {
    DWORD used = 0;
    if (!walk(acl, used) || index >= acl->AceCount) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* ace = reinterpret_cast<BYTE*>(const_cast<ACE_HEADER*>(nthEntry(acl, index)));
    const DWORD size = reinterpret_cast<ACE_HEADER*>(ace)->AceSize;
    const DWORD from = static_cast<DWORD>(ace - reinterpret_cast<BYTE*>(acl));
    std::memmove(ace, ace + size, used - from - size);
    --acl->AceCount;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// For AclSizeInformation it reports the entry count, bytes in use and bytes free; for example,
// AclSize 64 with 28 used gives 36 free.
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD informationLength,
                       ACL_INFORMATION_CLASS informationClass) noexcept {
    DWORD used = 0;
    if (information == nullptr || !walk(acl, used)) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Class and buffer length are checked together, so a short buffer also reports an invalid
    // parameter.
    if (informationClass == AclRevisionInformation && informationLength >= sizeof(ACL_REVISION_INFORMATION)) {
        static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision = acl->AclRevision;
    } else if (informationClass == AclSizeInformation && informationLength >= sizeof(ACL_SIZE_INFORMATION)) {
        *static_cast<ACL_SIZE_INFORMATION*>(information) = {acl->AceCount, used, acl->AclSize - used};
    } else {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL IsValidAcl(PACL acl) noexcept {
    DWORD used = 0;
    return walk(acl, used) ? TRUE : FALSE;
}

// Returns an error code rather than a BOOL. The old list is only read. Explicit entries are
// applied in order to a decoded copy, and the new list is LocalAlloc'd for the caller to free.
// Only single-SID trustees are accepted.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W explicitEntries, PACL oldAcl, PACL* newAcl) noexcept {
    return Platform::SysCalls::guarded(DWORD{ERROR_NOT_ENOUGH_MEMORY}, [&]() -> DWORD {
        if (newAcl == nullptr || (count != 0 && explicitEntries == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        *newAcl = nullptr;
        std::vector<Entry> entries;
        if (oldAcl != nullptr) {
            DWORD used = 0;
            if (!walk(oldAcl, used)) {
                return ERROR_INVALID_ACL;
            }
            entries = entriesOf(oldAcl);
        }
        for (ULONG i = 0; i < count; ++i) {
            const EXPLICIT_ACCESS_W& ea = explicitEntries[i];
            if (ea.grfAccessMode == NOT_USED_ACCESS) {
                continue;
            }
            if (ea.Trustee.TrusteeForm != TRUSTEE_IS_SID || ea.Trustee.pMultipleTrustee != nullptr ||
                ea.Trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE ||
                (ea.grfAccessMode != GRANT_ACCESS && ea.grfAccessMode != SET_ACCESS &&
                 ea.grfAccessMode != DENY_ACCESS && ea.grfAccessMode != REVOKE_ACCESS)) {
                return ERROR_INVALID_PARAMETER;
            }
            const void* sid = ea.Trustee.ptstrName;
            if (!validSid(sid)) {
                return ERROR_INVALID_SID;
            }
            // The low four inheritance bits become entry flags. INHERITED_ACE lies above them, so
            // explicit entries are never marked as inherited.
            const BYTE flags = static_cast<BYTE>(ea.grfInheritance & 0x0Fu);
            const ACCESS_MASK mask = ea.grfAccessPermissions;
            // Removes this trustee's entries that match the predicate; entries for other trustees
            // are never touched.
            auto drop = [&](auto&& which) {
                std::erase_if(entries, [&](const Entry& e) { return trusteeIs(e, sid) && which(e); });
            };
            // Folds the mask into the first entry with the same trustee, type and flags, or
            // appends a new one, so repeated grants to one trustee collapse into one entry.
            auto merge = [&](BYTE type) {
                for (Entry& e : entries) {
                    if (trusteeIs(e, sid) && e.type == type && e.flags == flags) {
                        e.mask |= mask;
                        return;
                    }
                }
                const auto* bytes = static_cast<const BYTE*>(sid);
                entries.push_back({type, flags, mask, {bytes, bytes + sidLength(sid)}});
            };
            switch (ea.grfAccessMode) {
            // Replaces every entry of the trustee, allowed or denied, inherited or not, with one
            // allow entry; a zero mask leaves the trustee with no entries.
            case SET_ACCESS:
                drop([](const Entry&) { return true; });
                if (mask != 0) {
                    merge(ACCESS_ALLOWED_ACE_TYPE);
                }
                break;
            // Example: an existing deny of read and write, then a grant of read, leaves a deny of
            // write only; a grant covering both removes the deny entirely.
            case GRANT_ACCESS:
                // What is granted is no longer denied.
                for (Entry& e : entries) {
                    if (trusteeIs(e, sid) && e.type == ACCESS_DENIED_ACE_TYPE) {
                        e.mask &= ~mask;
                    }
                }
                // This also removes any of the trustee's old entries whose mask was already 0.
                drop([](const Entry& e) { return e.mask == 0; });
                if (mask != 0) {
                    merge(ACCESS_ALLOWED_ACE_TYPE);
                }
                break;
            // Allow entries are left alone; the sort below puts the deny ahead of them.
            case DENY_ACCESS:
                if (mask != 0) {
                    merge(ACCESS_DENIED_ACE_TYPE);
                }
                break;
            // The switch can reach here only with REVOKE_ACCESS, because other modes were rejected
            // above; every entry of the trustee is removed.
            default: // REVOKE_ACCESS
                drop([](const Entry&) { return true; });
                break;
            }
        }
        // Windows' order: explicit denies, explicit allows, then the
        // inherited ones the same way; each group keeps its order.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            // Rank 0 is an explicit deny, 1 an explicit allow, 2 an inherited deny and 3 an
            // inherited allow.
            auto rank = [](const Entry& e) {
                return ((e.flags & INHERITED_ACE) != 0 ? 2 : 0) + (e.type == ACCESS_ALLOWED_ACE_TYPE ? 1 : 0);
            };
            return rank(a) < rank(b);
        });
        DWORD size = kAclHeader;
        for (const Entry& e : entries) {
            size += kAceHeader + static_cast<DWORD>(e.sid.size());
        }
        // 0xFFFC is the largest multiple of 4 that fits AclSize's WORD. Every entry size is 8 plus
        // a multiple of 4, so the total stays a multiple of 4; the count must also fit AceCount.
        if (size > 0xFFFCu || entries.size() > 0xFFFFu) {
            return ERROR_INVALID_PARAMETER;
        }
        auto* acl = static_cast<PACL>(LocalAlloc(LMEM_ZEROINIT, size));
        if (acl == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *acl = ACL{ACL_REVISION, 0, static_cast<WORD>(size), 0, 0};
        for (const Entry& e : entries) {
            // The size was computed exactly and every SID was validated, so each append fits; its
            // result is not checked.
            addEntry(acl, ACL_REVISION, e.type, e.mask, const_cast<BYTE*>(e.sid.data()));
            // The entry just appended is the last one, and its flags are set here because addEntry
            // writes 0.
            auto* header = const_cast<ACE_HEADER*>(nthEntry(acl, acl->AceCount - 1u));
            header->AceFlags = e.flags;
        }
        *newAcl = acl;
        return ERROR_SUCCESS;
    });
}

// One LocalAlloc block holds the array followed by copies of the SIDs, so a single LocalFree
// releases both. Denies become DENY_ACCESS and allows become GRANT_ACCESS; an empty list yields
// count 0, a null array and success.
DWORD GetExplicitEntriesFromAclW(PACL acl, PULONG count, PEXPLICIT_ACCESS_W* entriesOut) noexcept {
    return Platform::SysCalls::guarded(DWORD{ERROR_NOT_ENOUGH_MEMORY}, [&]() -> DWORD {
        if (count == nullptr || entriesOut == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        *count = 0;
        *entriesOut = nullptr;
        DWORD used = 0;
        if (!walk(acl, used)) {
            return ERROR_INVALID_ACL;
        }
        const std::vector<Entry> entries = entriesOf(acl);
        if (entries.empty()) {
            return ERROR_SUCCESS;
        }
        size_t size = entries.size() * sizeof(EXPLICIT_ACCESS_W);
        for (const Entry& e : entries) {
            size += e.sid.size();
        }
        auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size));
        if (block == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        auto* out = reinterpret_cast<EXPLICIT_ACCESS_W*>(block);
        BYTE* sids = block + entries.size() * sizeof(EXPLICIT_ACCESS_W);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            std::memcpy(sids, e.sid.data(), e.sid.size());
            out[i].grfAccessPermissions = e.mask;
            out[i].grfAccessMode = e.type == ACCESS_DENIED_ACE_TYPE ? DENY_ACCESS : GRANT_ACCESS;
            // Masking with 0x0F drops INHERITED_ACE, so inherited entries are exported as explicit
            // ones.
            out[i].grfInheritance = e.flags & 0x0Fu;
            out[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            out[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
            out[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids);
            sids += e.sid.size();
        }
        *count = static_cast<ULONG>(entries.size());
        *entriesOut = out;
        return ERROR_SUCCESS;
    });
}

// A null list grants everything. The uid picks administrator or non-administrator groups, and
// neither `desired` nor the entries have generic bits mapped.
BOOL PlatformCheckAccess(PACL dacl, DWORD uid, ACCESS_MASK desired) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        DWORD used = 0;
        if (dacl != nullptr && !walk(dacl, used)) {
            return failWith(ERROR_INVALID_ACL, FALSE);
        }
        if (!allowed(dacl, groupsOf(uid == PlatformRootOwner()), desired, false)) {
            return failWith(ERROR_ACCESS_DENIED, FALSE);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// ---- Security descriptors ----

namespace {

// Pointers to the four optional parts of a descriptor; null means absent.
struct Parts {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL sacl = nullptr;
    PACL dacl = nullptr;
};

// The parts a descriptor points at, absolute or self-relative.
Parts partsOf(PSECURITY_DESCRIPTOR descriptor) noexcept {
    Parts parts;
    if (auto* rel = relative(descriptor)) {
        BYTE* base = reinterpret_cast<BYTE*>(rel);
        parts.owner = rel->Owner == 0 ? nullptr : base + rel->Owner;
        parts.group = rel->Group == 0 ? nullptr : base + rel->Group;
        parts.sacl = rel->Sacl == 0 ? nullptr : reinterpret_cast<PACL>(base + rel->Sacl);
        parts.dacl = rel->Dacl == 0 ? nullptr : reinterpret_cast<PACL>(base + rel->Dacl);
    } else {
        const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
        parts = {sd->Owner, sd->Group, sd->Sacl, sd->Dacl};
    }
    return parts;
}

// SID lengths are already multiples of 4, so no padding is added.
DWORD paddedSid(PSID sid) noexcept {
    return sid == nullptr ? 0 : sidLength(sid);
}
// Rounds the list size up to a multiple of 4; for example, AclSize 30 takes 32.
DWORD paddedAcl(PACL acl) noexcept {
    return acl == nullptr ? 0 : (acl->AclSize + 3u) & ~3u;
}

} // namespace

// Only the two protected bits may be changed. bitsOfInterest selects which ones; for example,
// interest SE_DACL_PROTECTED with a set value of 0 clears just that bit. This works on either
// layout because Control sits at the same offset.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL bitsToSet) noexcept {
    constexpr WORD kSettable = SE_DACL_PROTECTED | SE_SACL_PROTECTED;
    if (descriptor == nullptr || (bitsOfInterest & ~kSettable) != 0 || (bitsToSet & ~kSettable) != 0) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    sd->Control = static_cast<WORD>((sd->Control & ~bitsOfInterest) | (bitsToSet & bitsOfInterest));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Checks the revision and each part that is present. On success the last error is left unchanged.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept {
    if (descriptor == nullptr ||
        static_cast<const SECURITY_DESCRIPTOR*>(descriptor)->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    const Parts parts = partsOf(descriptor);
    DWORD used = 0;
    if ((parts.owner != nullptr && !validSid(parts.owner)) ||
        (parts.group != nullptr && !validSid(parts.group)) ||
        (parts.sacl != nullptr && !walk(parts.sacl, used)) ||
        (parts.dacl != nullptr && !walk(parts.dacl, used))) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    return TRUE;
}

// Summed from the parts rather than stored. For a self-relative descriptor built by
// MakeSelfRelativeSD, the parts follow the header without gaps, so the sum matches its buffer
// size.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) noexcept {
    const Parts parts = partsOf(descriptor);
    const DWORD header =
        relative(descriptor) != nullptr ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) : sizeof(SECURITY_DESCRIPTOR);
    return header + paddedSid(parts.owner) + paddedSid(parts.group) + paddedAcl(parts.sacl) +
           paddedAcl(parts.dacl);
}

// The layout is header, owner, group, SACL, then DACL. For example, a 20-byte header, a 12-byte
// owner at 20 and a DACL with AclSize 30 at 32 need 64 bytes. A null or short buffer gets the size
// and ERROR_INSUFFICIENT_BUFFER.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR selfRelative,
                        LPDWORD bufferLength) noexcept {
    if (absolute == nullptr || bufferLength == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (relative(absolute) != nullptr || !IsValidSecurityDescriptor(absolute)) {
        return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(absolute);
    const DWORD needed = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + paddedSid(sd->Owner) + paddedSid(sd->Group) +
                         paddedAcl(sd->Sacl) + paddedAcl(sd->Dacl);
    if (selfRelative == nullptr || *bufferLength < needed) {
        *bufferLength = needed;
        return failWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    auto* out = static_cast<BYTE*>(selfRelative);
    std::memset(out, 0, needed);
    SECURITY_DESCRIPTOR_RELATIVE header{
        sd->Revision, 0, static_cast<WORD>(sd->Control | SE_SELF_RELATIVE), 0, 0, 0, 0};
    DWORD at = sizeof header;
    // Copies `copied` bytes but advances by the padded size, leaving the padding zero from the
    // memset. Returning 0 for an absent part matches how partsOf reads 0; a real part never lands
    // at 0 because the header comes first.
    auto place = [&](const void* part, DWORD size, DWORD copied) -> DWORD {
        if (part == nullptr) {
            return 0;
        }
        std::memcpy(out + at, part, copied);
        const DWORD offset = at;
        at += size;
        return offset;
    };
    header.Owner = place(sd->Owner, paddedSid(sd->Owner), paddedSid(sd->Owner));
    header.Group = place(sd->Group, paddedSid(sd->Group), paddedSid(sd->Group));
    header.Sacl = place(sd->Sacl, paddedAcl(sd->Sacl), sd->Sacl != nullptr ? sd->Sacl->AclSize : 0);
    header.Dacl = place(sd->Dacl, paddedAcl(sd->Dacl), sd->Dacl != nullptr ? sd->Dacl->AclSize : 0);
    // The header is written last because the offsets are known only after every part has been
    // placed.
    std::memcpy(out, &header, sizeof header);
    *bufferLength = needed;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- Files ----

namespace Platform::Security {

// Fails for a null descriptor, a clear present bit or a malformed list; a present null list allows
// everything, giving 0666. Read and write are evaluated separately. The group and other bits come
// from the non-administrator groups, and the owner bits come from the administrator groups only
// when the file owner is the root owner. Example: a list allowing Users FILE_GENERIC_READ on a
// non-root file gives 0444.
bool modeFromDescriptor(const void* descriptor, DWORD fileOwner, mode_t& mode) noexcept {
    if (descriptor == nullptr) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(const_cast<void*>(descriptor), &present, &dacl, &defaulted) || !present) {
        return false;
    }
    DWORD used = 0;
    if (dacl != nullptr && !walk(dacl, used)) {
        return false;
    }
    auto bits = [&](bool administrator) -> mode_t {
        const auto groups = groupsOf(administrator);
        // mapEntries is true, so an entry granting GENERIC_ALL also yields read and write.
        return (allowed(dacl, groups, FILE_READ_DATA, true) ? 4 : 0) |
               (allowed(dacl, groups, FILE_WRITE_DATA, true) ? 2 : 0);
    };
    const mode_t others = bits(false);
    const mode_t owner = fileOwner == PlatformRootOwner() ? bits(true) : others;
    mode = static_cast<mode_t>((owner << 6) | (others << 3) | others);
    return true;
}

} // namespace Platform::Security

namespace {

// The file's descriptor without following a link: 5 for a link itself.
Platform::Fd openNoFollow(LPCWSTR fileName, struct stat& st) {
    if (fileName == nullptr || *fileName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    const std::string path = Platform::nativePath(fileName);
    if (path.empty()) {
        return {};
    }
    Platform::Fd fd(
        Platform::SysCalls::retry([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) {
        Platform::SysCalls::setPathError(errno, path);
        return {};
    }
    if (::fstat(fd.get(), &st) != 0) {
        SetLastError(PlatformErrnoToWin32(errno));
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return fd;
}

} // namespace

// Only the DACL can be set: any other information bit gives ERROR_CALL_NOT_IMPLEMENTED, and 0
// succeeds without touching the file. The DACL decides the read and write bits only.
BOOL SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                      PSECURITY_DESCRIPTOR descriptor) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (descriptor == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        if ((information & ~DACL_SECURITY_INFORMATION) != 0) {
            return failWith(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
        }
        if (information == 0) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        struct stat st {};
        Platform::Fd fd = openNoFollow(fileName, st);
        if (!fd) {
            return FALSE;
        }
        mode_t bits = 0;
        if (!Platform::Security::modeFromDescriptor(descriptor, st.st_uid, bits)) {
            return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
        }
        // An O_PATH descriptor takes no fchmod; its /proc name reaches the
        // same file and follows nothing else.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        // 07111 keeps the setuid, setgid, sticky and execute bits and replaces read and write. For
        // example, 0755 with DACL bits 0444 becomes 0555.
        const mode_t mode = static_cast<mode_t>((st.st_mode & 07111) | bits);
        if (Platform::SysCalls::retry([&] { return ::chmod(self.c_str(), mode); }) != 0) {
            return failWith(PlatformErrnoToWin32(errno), FALSE);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// Builds a DACL from the mode bits, wraps it in a self-relative descriptor and always stores the
// required size in *needed. With information 0 the descriptor carries no DACL.
BOOL GetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                      DWORD length, LPDWORD needed) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (needed == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        if ((information & ~DACL_SECURITY_INFORMATION) != 0) {
            return failWith(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
        }
        struct stat st {};
        Platform::Fd fd = openNoFollow(fileName, st);
        if (!fd) {
            return FALSE;
        }
        // Read and write bits map to FILE_GENERIC_READ and FILE_GENERIC_WRITE; execute is not
        // represented.
        auto rights = [](mode_t bits) {
            return ((bits & 4) != 0 ? FILE_GENERIC_READ : 0u) | ((bits & 2) != 0 ? FILE_GENERIC_WRITE : 0u);
        };
        std::vector<EXPLICIT_ACCESS_W> entries;
        // These SID buffers must outlive SetEntriesInAclW, because each ptstrName points into
        // them.
        BYTE sids[3][kSidHeader + 8];
        auto add = [&](WELL_KNOWN_SID_TYPE type, ACCESS_MASK mask, BYTE* sid) {
            writeKnown(*knownByType(type), reinterpret_cast<SID*>(sid));
            EXPLICIT_ACCESS_W ea{};
            ea.grfAccessPermissions = mask;
            ea.grfAccessMode = SET_ACCESS;
            ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
            ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
            if (mask != 0) {
                entries.push_back(ea);
            }
        };
        // A root-owned file gives SYSTEM and Administrators the owner bits; Users always get the
        // other bits. Entries without rights are omitted, so a non-root file with mode 0640 yields
        // an empty DACL that denies everything.
        if (st.st_uid == PlatformRootOwner()) {
            add(WinLocalSystemSid, rights((st.st_mode >> 6) & 7), sids[0]);
            add(WinBuiltinAdministratorsSid, rights((st.st_mode >> 6) & 7), sids[1]);
        }
        add(WinBuiltinUsersSid, rights(st.st_mode & 7), sids[2]);
        PACL dacl = nullptr;
        if (information != 0) {
            if (const DWORD err =
                    SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &dacl);
                err != ERROR_SUCCESS) {
                return failWith(err, FALSE);
            }
        }
        SECURITY_DESCRIPTOR absolute{};
        InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
        if (information != 0) {
            SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE);
        }
        DWORD size = length;
        const BOOL made = MakeSelfRelativeSD(&absolute, descriptor, &size);
        // The error is captured before LocalFree so the release cannot replace it.
        const DWORD err = GetLastError();
        LocalFree(dacl);
        *needed = size;
        // Returns `made` and sets the last error to ERROR_SUCCESS or the captured error.
        return failWith(made ? ERROR_SUCCESS : err, made);
    });
}

// Nothing here asks for or changes the security of an open handle.
DWORD GetSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID* group, PACL* dacl,
                      PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) noexcept {
    // Every supplied output is cleared, so a caller that ignores the error code still sees nulls.
    for (void** out :
         {reinterpret_cast<void**>(owner), reinterpret_cast<void**>(group), reinterpret_cast<void**>(dacl),
          reinterpret_cast<void**>(sacl), reinterpret_cast<void**>(securityDescriptor)}) {
        if (out != nullptr) {
            *out = nullptr;
        }
    }
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// Always reports ERROR_CALL_NOT_IMPLEMENTED without changing anything.
DWORD SetSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) noexcept {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// ---- Tokens ----

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE token) noexcept {
    // The out handle is cleared, and the call always fails with ERROR_NO_TOKEN.
    if (token != nullptr) {
        *token = nullptr;
    }
    return failWith(ERROR_NO_TOKEN, FALSE);
}

// Always fails with ERROR_INVALID_HANDLE, reporting a returned length of 0.
BOOL GetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD returnLength) noexcept {
    if (returnLength != nullptr) {
        *returnLength = 0;
    }
    return failWith(ERROR_INVALID_HANDLE, FALSE);
}
