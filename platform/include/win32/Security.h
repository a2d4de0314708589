#pragma once
// Security identifiers, access lists and security descriptors in their
// Windows binary layouts, built and read here without any system store of
// accounts.
//
// Data model:
// - A SID is a revision (1), a count of sub-authorities, a 6-byte authority
//   and that many 32-bit sub-authorities. The well-known ones that stand for
//   someone here: Local System (S-1-5-18) and the built-in Administrators
//   (S-1-5-32-544) are the administrator, the user that owns the root folder
//   (PlatformRootOwner); the built-in Users (S-1-5-32-545), Authenticated
//   Users (S-1-5-11), Interactive (S-1-5-4) and Everyone (S-1-1-0) are every
//   other user. The administrator is a member of Authenticated Users and
//   Everyone too, as on Windows, so an entry for those applies to it.
// - An access list (ACL) is its 8-byte header followed by AceCount entries;
//   each entry is an ACE_HEADER, a mask and the SID, AceSize bytes in all.
//   Only access-allowed and access-denied entries are built and evaluated.
// - A security descriptor is absolute (SECURITY_DESCRIPTOR, pointers, the
//   caller's storage of SECURITY_DESCRIPTOR_MIN_LENGTH bytes) or self-relative
//   (SE_SELF_RELATIVE, offsets from its start): one block that can be stored
//   and handed back as it is.
//
// Memory: what these calls allocate for the caller (SetEntriesInAclW's list,
// GetExplicitEntriesFromAclW's entries, ConvertSidToStringSidW's text,
// GetFileSecurityW leaves the buffer to the caller) is freed with LocalFree;
// AllocateAndInitializeSid's SID with FreeSid.
//
// Files keep POSIX modes, so a list on a file is a mode: the administrator's
// rights give the owner bits when the file belongs to the administrator,
// every other user's rights give the group and other bits (and the owner
// bits of a file that belongs to someone else); only reading and writing of
// data are kept (FILE_READ_DATA and FILE_WRITE_DATA after generic mapping).
// A present null list is everyone's full access; no list at all keeps the
// mode a file has (or, for a new file, gives the owner alone).
#include "win32/WinError.h"
#include "win32/WinTypes.h"

// Rights shared by every kind of object, and the file rights of a list.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ALL_ACCESS 0x001F01FFu
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u

// Which parts of a descriptor a call reads or writes.
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x1u
#define GROUP_SECURITY_INFORMATION 0x2u
#define DACL_SECURITY_INFORMATION 0x4u
#define SACL_SECURITY_INFORMATION 0x8u

// ---- SIDs ----
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID;
typedef PVOID PSID;

#define SID_REVISION 1u
#define SID_MAX_SUB_AUTHORITIES 15u
#define SECURITY_MAX_SID_SIZE 68u

#define SECURITY_NULL_SID_AUTHORITY                                                                          \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 0 }                                                                                 \
    }
#define SECURITY_WORLD_SID_AUTHORITY                                                                         \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 1 }                                                                                 \
    }
#define SECURITY_NT_AUTHORITY                                                                                \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 5 }                                                                                 \
    }
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_INTERACTIVE_RID 0x00000004u
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000Bu
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u

// The values Windows gives them; CreateWellKnownSid makes the ones named
// in the data model above (others: 87).
typedef enum _WELL_KNOWN_SID_TYPE {
    WinWorldSid = 1,
    WinInteractiveSid = 11,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
} WELL_KNOWN_SID_TYPE;

typedef enum _SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
    SidTypeLogonSession,
} SID_NAME_USE,
    *PSID_NAME_USE;

// ---- Access lists ----
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
#define ACL_REVISION 2u
#define ACL_REVISION_DS 4u

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;
#define ACCESS_ALLOWED_ACE_TYPE 0x0u
#define ACCESS_DENIED_ACE_TYPE 0x1u

// Entry flags (inheritance; kept as given, never acted on).
#define OBJECT_INHERIT_ACE 0x1u
#define CONTAINER_INHERIT_ACE 0x2u
#define NO_PROPAGATE_INHERIT_ACE 0x4u
#define INHERIT_ONLY_ACE 0x8u
#define INHERITED_ACE 0x10u

// The SID starts at SidStart and runs to the end of the entry.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;
typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

typedef enum _ACL_INFORMATION_CLASS {
    AclRevisionInformation = 1,
    AclSizeInformation,
} ACL_INFORMATION_CLASS;
typedef struct _ACL_REVISION_INFORMATION {
    DWORD AclRevision;
} ACL_REVISION_INFORMATION;
typedef struct _ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
} ACL_SIZE_INFORMATION;

// ---- Explicit entries (SetEntriesInAclW) ----
typedef enum _MULTIPLE_TRUSTEE_OPERATION {
    NO_MULTIPLE_TRUSTEE,
    TRUSTEE_IS_IMPERSONATE,
} MULTIPLE_TRUSTEE_OPERATION;
typedef enum _TRUSTEE_FORM {
    TRUSTEE_IS_SID,
    TRUSTEE_IS_NAME,
    TRUSTEE_BAD_FORM,
    TRUSTEE_IS_OBJECTS_AND_SID,
    TRUSTEE_IS_OBJECTS_AND_NAME,
} TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP,
    TRUSTEE_IS_DELETED,
    TRUSTEE_IS_INVALID,
    TRUSTEE_IS_COMPUTER,
} TRUSTEE_TYPE;
typedef struct _TRUSTEE_W {
    struct _TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName; // the SID, for TRUSTEE_IS_SID
} TRUSTEE_W, *PTRUSTEE_W;

typedef enum _ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
    SET_AUDIT_SUCCESS,
    SET_AUDIT_FAILURE,
} ACCESS_MODE;
#define NO_INHERITANCE 0x0u
#define SUB_OBJECTS_ONLY_INHERIT 0x1u
#define SUB_CONTAINERS_ONLY_INHERIT 0x2u
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3u

typedef struct _EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W;

// ---- Security descriptors ----
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
#define SE_OWNER_DEFAULTED 0x0001u
#define SE_GROUP_DEFAULTED 0x0002u
#define SE_DACL_PRESENT 0x0004u
#define SE_DACL_DEFAULTED 0x0008u
#define SE_SACL_PRESENT 0x0010u
#define SE_SACL_DEFAULTED 0x0020u
#define SE_DACL_PROTECTED 0x1000u
#define SE_SACL_PROTECTED 0x2000u
#define SE_SELF_RELATIVE 0x8000u

typedef PVOID PSECURITY_DESCRIPTOR;
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE;
#define SECURITY_DESCRIPTOR_REVISION 1u
#define SECURITY_DESCRIPTOR_MIN_LENGTH 40u
static_assert(sizeof(SECURITY_DESCRIPTOR) == SECURITY_DESCRIPTOR_MIN_LENGTH, "absolute descriptor size");

typedef enum _SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT,
    SE_SERVICE,
    SE_PRINTER,
    SE_REGISTRY_KEY,
} SE_OBJECT_TYPE;

// ---- Tokens (threads here never impersonate) ----
typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
} TOKEN_INFORMATION_CLASS;
#define TOKEN_QUERY 0x0008u

// ---- SIDs ----
// 122 with the size needed in *sidSize when it is short; 87 for a type
// without a meaning here or a null size. `domainSid` is not used.
TESSARIL_PLATFORM_API BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid,
                                              DWORD* sidSize) noexcept;
// FreeSid frees it; 87 for more than 8 sub-authorities.
TESSARIL_PLATFORM_API BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority,
                                                    BYTE subAuthorityCount, DWORD subAuthority0,
                                                    DWORD subAuthority1, DWORD subAuthority2,
                                                    DWORD subAuthority3, DWORD subAuthority4,
                                                    DWORD subAuthority5, DWORD subAuthority6,
                                                    DWORD subAuthority7, PSID* sid) noexcept;
// Null on success, as Windows answers.
TESSARIL_PLATFORM_API PVOID FreeSid(PSID sid) noexcept;
TESSARIL_PLATFORM_API BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority,
                                         BYTE subAuthorityCount) noexcept;
TESSARIL_PLATFORM_API PDWORD GetSidSubAuthority(PSID sid, DWORD subAuthority) noexcept;
TESSARIL_PLATFORM_API DWORD GetSidLengthRequired(UCHAR subAuthorityCount) noexcept;
TESSARIL_PLATFORM_API DWORD GetLengthSid(PSID sid) noexcept;
TESSARIL_PLATFORM_API BOOL EqualSid(PSID sid1, PSID sid2) noexcept;
// "S-1-5-32-544"; the text is LocalAlloc'ed. 1337 for a SID that is not valid.
TESSARIL_PLATFORM_API BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) noexcept;
// The names Windows gives the well-known SIDs of the data model ("SYSTEM"
// in "NT AUTHORITY", "Administrators" in "BUILTIN", ...); 1332 for any other.
// Sizing as Windows: 122 with both sizes set (counting the terminator).
TESSARIL_PLATFORM_API BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize,
                                             LPWSTR domainName, LPDWORD domainNameSize,
                                             PSID_NAME_USE use) noexcept;

// ---- Access lists ----
// 122 when `size` cannot hold the header; 1336 for a revision other than 2 or 4.
TESSARIL_PLATFORM_API BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision) noexcept;
// Appended after the entries the list has; 1344 when it has no room.
TESSARIL_PLATFORM_API BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid) noexcept;
TESSARIL_PLATFORM_API BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid) noexcept;
// A pointer into the list (87 for an index past its end).
TESSARIL_PLATFORM_API BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) noexcept;
TESSARIL_PLATFORM_API BOOL DeleteAce(PACL acl, DWORD index) noexcept;
TESSARIL_PLATFORM_API BOOL GetAclInformation(PACL acl, LPVOID information, DWORD informationLength,
                                             ACL_INFORMATION_CLASS informationClass) noexcept;
// Header and every entry inside AclSize, each entry's SID whole.
TESSARIL_PLATFORM_API BOOL IsValidAcl(PACL acl) noexcept;

// A new list (LocalFree) from `oldAcl` (may be null) and the entries, in
// Windows' canonical order: every deny entry before every allow entry.
// SET_ACCESS drops every entry of the trustee and allows it the rights;
// GRANT_ACCESS merges the rights into the trustee's allow entry (one entry);
// DENY_ACCESS merges them into its deny entry; REVOKE_ACCESS drops its
// entries. Only TRUSTEE_IS_SID trustees without a multiple trustee are taken
// (else 87; 1337 for a SID that is not valid); the audit modes are 87.
// Returns the error code, 0 on success.
TESSARIL_PLATFORM_API DWORD SetEntriesInAclW(ULONG countOfExplicitEntries,
                                             PEXPLICIT_ACCESS_W listOfExplicitEntries, PACL oldAcl,
                                             PACL* newAcl) noexcept;
// One entry per allow or deny entry of the list, in order, in one LocalAlloc
// block that also holds the SIDs (null and a count of 0 for an empty list).
TESSARIL_PLATFORM_API DWORD GetExplicitEntriesFromAclW(PACL acl, PULONG countOfExplicitEntries,
                                                       PEXPLICIT_ACCESS_W* listOfExplicitEntries) noexcept;

// Whether `uid` holds every right of `desired` under `dacl`, evaluated as
// Windows does: a null list allows everything, entries in order, a deny entry
// for a right not yet granted refuses it (FALSE with 5). The administrator
// (PlatformRootOwner) is Local System, Administrators, Authenticated Users
// and Everyone; any other uid is Users, Authenticated Users, Interactive and
// Everyone. Generic rights in `desired` must be mapped by the caller.
TESSARIL_PLATFORM_API BOOL PlatformCheckAccess(PACL dacl, DWORD uid, ACCESS_MASK desired) noexcept;

// ---- Security descriptors ----
TESSARIL_PLATFORM_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                        DWORD revision) noexcept;
// Absolute descriptors only (1338 for a self-relative one).
TESSARIL_PLATFORM_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent,
                                                     PACL dacl, BOOL daclDefaulted) noexcept;
// Absolute or self-relative; the list points into the descriptor.
TESSARIL_PLATFORM_API BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent,
                                                     PACL* dacl, LPBOOL daclDefaulted) noexcept;
// Only the protection bits can be set (87 otherwise).
TESSARIL_PLATFORM_API BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                                        SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                                        SECURITY_DESCRIPTOR_CONTROL bitsToSet) noexcept;
TESSARIL_PLATFORM_API BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept;
// The whole size of a descriptor with what it points at.
TESSARIL_PLATFORM_API DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) noexcept;
// One block from an absolute descriptor; 122 with the size needed when short.
TESSARIL_PLATFORM_API BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute,
                                              PSECURITY_DESCRIPTOR selfRelative,
                                              LPDWORD bufferLength) noexcept;

// ---- Files ----
// Only DACL_SECURITY_INFORMATION is taken (120 for the owner, group or
// audit parts): the list becomes the mode (data model) on a descriptor
// opened without following a link (5 for a link). A missing list: 1338.
TESSARIL_PLATFORM_API BOOL SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                                            PSECURITY_DESCRIPTOR descriptor) noexcept;
// A self-relative descriptor whose list gives what the mode gives: Local
// System and Administrators the owner bits when the administrator owns the
// file, Users the other bits (FILE_GENERIC_READ, FILE_GENERIC_WRITE). Only the
// list is offered (120 otherwise). Sizing as Windows (122, `needed`).
TESSARIL_PLATFORM_API BOOL GetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                                            PSECURITY_DESCRIPTOR descriptor, DWORD length,
                                            LPDWORD needed) noexcept;
// Nothing here asks for or changes the security of an open handle: 120 (the
// out-parameters null). Returns the code.
TESSARIL_PLATFORM_API DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType,
                                            SECURITY_INFORMATION information, PSID* owner, PSID* group,
                                            PACL* dacl, PACL* sacl,
                                            PSECURITY_DESCRIPTOR* securityDescriptor) noexcept;
TESSARIL_PLATFORM_API DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType,
                                            SECURITY_INFORMATION information, PSID owner, PSID group,
                                            PACL dacl, PACL sacl) noexcept;

// ---- Accounts by id ----
// The id of the user (`group` FALSE) or the group (`group` TRUE) called
// `name` in the password or group database. FALSE with 1332 when there is
// none, 87 for a null or empty name.
TESSARIL_PLATFORM_API BOOL PlatformLookupAccountId(LPCWSTR name, BOOL group, PDWORD id) noexcept;
// The groups of user `uid` in the databases: its primary group first, then
// the others. `count` holds the room of `groups` and receives the number of
// groups; FALSE with 234 (and `count` set) when they do not fit, 1332 for a
// user id without an entry.
TESSARIL_PLATFORM_API BOOL PlatformGetUserGroups(DWORD uid, PDWORD groups, PDWORD count) noexcept;

// ---- Tokens ----
// No thread impersonates here: FALSE with 1008 (no token), as Windows answers
// a thread that does not.
TESSARIL_PLATFORM_API BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf,
                                           PHANDLE token) noexcept;
// No token handle exists to ask: 6.
TESSARIL_PLATFORM_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                                               LPVOID information, DWORD informationLength,
                                               PDWORD returnLength) noexcept;
