// Security identifiers, access lists, descriptors, and the modes lists give files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Security.h"
#include "win32/Strings.h"

namespace {

// A SID of a well-known type, kept by value.
struct Sid {
    // Asks for the SID with no domain, so only well-known types that need none are built; size
    // goes in as the buffer's capacity, and if creation fails the failure is only recorded and the
    // bytes stay zero.
    explicit Sid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof bytes;
        EXPECT_TRUE(CreateWellKnownSid(type, nullptr, bytes, &size));
    }
    PSID get() { return bytes; }
    // SECURITY_MAX_SID_SIZE is enough for any SID, and zeroing it first means a failed creation
    // leaves an all-zero buffer rather than stack garbage.
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
};

// Returns the SID's string form, or "<invalid N>" with the last error code, so a bad SID shows up
// inside an EXPECT_EQ message instead of stopping the test.
std::wstring sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return L"<invalid " + std::to_wstring(GetLastError()) + L">";
    }
    std::wstring out = text;
    // The text is copied into out before the buffer from ConvertSidToStringSidW is released with
    // LocalFree.
    LocalFree(text);
    return out;
}

// An entry as the tables write it: "D:S-1-5-32-544:10022" (deny), "A:..." (allow).
std::vector<std::wstring> describe(PACL acl) {
    std::vector<std::wstring> out;
    // Walks exactly AceCount entries in stored order, so the result also checks the order
    // SetEntriesInAclW chose.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        LPVOID raw = nullptr;
        EXPECT_TRUE(GetAce(acl, i, &raw));
        // Denied and allowed entries share the header, mask and SidStart layout, so one cast reads
        // both; any type other than denied is written as "A:".
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        wchar_t mask[16];
        // Uppercase hex with no leading zeros matches table strings such as "1F01FF"; 16
        // characters hold any 32-bit mask.
        std::swprintf(mask, 16, L"%X", ace->Mask);
        out.push_back(std::wstring(ace->Header.AceType == ACCESS_DENIED_ACE_TYPE ? L"D:" : L"A:") +
                      sidText(const_cast<DWORD*>(&ace->SidStart)) + L":" + mask);
    }
    return out;
}

// A list built entry by entry, in the order given (none of the ordering of
// SetEntriesInAclW).
struct List {
    // Each tuple is (deny, well-known type, mask); entries are appended in the order listed, so a
    // test can build lists that SetEntriesInAclW would never order that way, such as an allow
    // before a deny.
    explicit List(std::initializer_list<std::tuple<bool, WELL_KNOWN_SID_TYPE, DWORD>> entries) {
        // The ACL takes the whole 512-byte buffer as its size, so unused space stays as free
        // bytes; an add that would overflow it fails its EXPECT.
        EXPECT_TRUE(InitializeAcl(acl(), sizeof bytes, ACL_REVISION));
        for (const auto& [deny, type, mask] : entries) {
            Sid sid(type);
            EXPECT_TRUE(deny ? AddAccessDeniedAce(acl(), ACL_REVISION, mask, sid.get())
                             : AddAccessAllowedAce(acl(), ACL_REVISION, mask, sid.get()));
        }
    }
    PACL acl() { return reinterpret_cast<PACL>(bytes); }
    // ACL headers and entries must be DWORD-aligned, which a plain BYTE array does not guarantee.
    alignas(4) BYTE bytes[512] = {};
};

// The trustee points into the caller's Sid rather than copying it, so that Sid must outlive every
// use of the returned entry.
EXPLICIT_ACCESS_W entry(ACCESS_MODE mode, DWORD mask, Sid& sid) {
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = mask;
    ea.grfAccessMode = mode;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.get());
    return ea;
}

TEST(SecurityTest, WellKnownSidsHaveTheirWindowsTextsAndNames) {
    struct Case {
        WELL_KNOWN_SID_TYPE type;
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* domain;
    };
    const Case cases[] = {
        {WinLocalSystemSid, L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY"},
        {WinBuiltinAdministratorsSid, L"S-1-5-32-544", L"Administrators", L"BUILTIN"},
        {WinBuiltinUsersSid, L"S-1-5-32-545", L"Users", L"BUILTIN"},
        {WinAuthenticatedUserSid, L"S-1-5-11", L"Authenticated Users", L"NT AUTHORITY"},
        {WinInteractiveSid, L"S-1-5-4", L"INTERACTIVE", L"NT AUTHORITY"},
        {WinWorldSid, L"S-1-1-0", L"Everyone", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type);
        DWORD size = 0;
        // With a null buffer and a size of 0 the call fails but writes the needed length into
        // size, which the next lines compare with the real SID's length.
        EXPECT_FALSE(CreateWellKnownSid(c.type, nullptr, nullptr, &size));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        Sid sid(c.type);
        EXPECT_EQ(size, GetLengthSid(sid.get()));
        EXPECT_EQ(sidText(sid.get()), c.text);

        wchar_t name[64];
        wchar_t domain[64];
        DWORD nameSize = 64;
        DWORD domainSize = 64;
        SID_NAME_USE use{};
        // ASSERT, because on failure name and domain would be unset and the string checks below
        // would read garbage.
        ASSERT_TRUE(LookupAccountSidW(nullptr, sid.get(), name, &nameSize, domain, &domainSize, &use));
        EXPECT_STREQ(name, c.name);
        // Everyone's domain is expected to be the empty string, not a missing one.
        EXPECT_STREQ(domain, c.domain);
    }
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    // A type value the function rejects fails with ERROR_INVALID_PARAMETER even though the buffer
    // is large enough.
    EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(2), nullptr, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID other = nullptr;
    // Authority NT (5) with the two subauthorities 32 and 546 gives S-1-5-32-546; the six trailing
    // zeros are the unused subauthority slots.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 546, 0, 0, 0, 0, 0, 0, &other));
    EXPECT_EQ(sidText(other), L"S-1-5-32-546");
    EXPECT_EQ(*GetSidSubAuthority(other, 1), 546u);
    Sid users(WinBuiltinUsersSid);
    EXPECT_FALSE(EqualSid(other, users.get()));
    *GetSidSubAuthority(other, 1) = 545;
    EXPECT_TRUE(EqualSid(other, users.get()));
    wchar_t name[8];
    wchar_t domain[8];
    DWORD nameSize = 8;
    DWORD domainSize = 8;
    SID_NAME_USE use{};
    *GetSidSubAuthority(other, 1) = 546;
    EXPECT_FALSE(LookupAccountSidW(nullptr, other, name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    // FreeSid returns null when it frees the SID.
    EXPECT_EQ(FreeSid(other), nullptr);
}

TEST(SecurityTest, SetEntriesInAclPutsDeniesFirstMergesAndReplaces) {
    Sid sy(WinLocalSystemSid), ba(WinBuiltinAdministratorsSid), bu(WinBuiltinUsersSid),
        au(WinAuthenticatedUserSid);
    struct Case {
        const char* name;
        // Cases whose useOld is false pass null as the old list, so their empty List is never
        // read.
        List old; // an empty list stands for none
        bool useOld;
        std::vector<EXPLICIT_ACCESS_W> entries;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {"three set entries, no old list",
         List{},
         false,
         {entry(SET_ACCESS, 0x1F01FF, sy), entry(SET_ACCESS, 0x12019F, bu), entry(SET_ACCESS, 0x1F01FF, ba)},
         {L"A:S-1-5-18:1F01FF", L"A:S-1-5-32-545:12019F", L"A:S-1-5-32-544:1F01FF"}},
        {"a deny goes before every allow",
         List{{false, WinLocalSystemSid, 0xF01FF}, {false, WinAuthenticatedUserSid, 0x2018D}},
         true,
         {entry(DENY_ACCESS, 0x10022, ba)},
         {L"D:S-1-5-32-544:10022", L"A:S-1-5-18:F01FF", L"A:S-1-5-11:2018D"}},
        {"a second deny merges into the first",
         List{{true, WinBuiltinAdministratorsSid, 0x2}, {false, WinBuiltinAdministratorsSid, 0xF01FF}},
         true,
         {entry(DENY_ACCESS, 0x10020, ba)},
         {L"D:S-1-5-32-544:10022", L"A:S-1-5-32-544:F01FF"}},
        {"set drops the trustee's deny and allow entries",
         List{{true, WinBuiltinAdministratorsSid, 0x10022},
              {false, WinBuiltinAdministratorsSid, 0x2},
              {false, WinAuthenticatedUserSid, 0x2018D}},
         true,
         {entry(SET_ACCESS, 0xF01FF, ba)},
         {L"A:S-1-5-11:2018D", L"A:S-1-5-32-544:F01FF"}},
        {"grant merges and lifts what it grants from a deny",
         List{{true, WinBuiltinUsersSid, 0x3}, {false, WinBuiltinUsersSid, 0x4}},
         true,
         {entry(GRANT_ACCESS, 0x1, bu)},
         {L"D:S-1-5-32-545:2", L"A:S-1-5-32-545:5"}},
        {"revoke drops the trustee",
         List{{true, WinBuiltinUsersSid, 0x3},
              {false, WinLocalSystemSid, 0x1},
              {false, WinBuiltinUsersSid, 0x4}},
         true,
         {entry(REVOKE_ACCESS, 0, bu)},
         {L"A:S-1-5-18:1"}},
        {"nothing in, nothing out", List{}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy is made because SetEntriesInAclW takes a non-const array and cases is const.
        auto entries = c.entries;
        PACL made = nullptr;
        // The const_cast is needed only because acl() is non-const and the case is const; the old
        // list is only read.
        ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(),
                                   c.useOld ? const_cast<List&>(c.old).acl() : nullptr, &made),
                  ERROR_SUCCESS);
        ASSERT_NE(made, nullptr);
        EXPECT_TRUE(IsValidAcl(made));
        EXPECT_EQ(describe(made), c.expected);
        ACL_SIZE_INFORMATION size{};
        ASSERT_TRUE(GetAclInformation(made, &size, sizeof size, AclSizeInformation));
        // Zero free bytes means the new list is sized exactly to its entries.
        EXPECT_EQ(size.AclBytesFree, 0u);
        // The new list belongs to the caller and is released with LocalFree, which returns null on
        // success.
        EXPECT_EQ(LocalFree(made), nullptr);
    }
}

TEST(SecurityTest, SetEntriesInAclRefusesWhatItCannotBuild) {
    Sid ba(WinBuiltinAdministratorsSid);
    // Bytes that do not form a valid SID, so the call must report ERROR_INVALID_SID instead of
    // reading past them.
    BYTE badSid[SECURITY_MAX_SID_SIZE] = {7, 1};
    List broken{{false, WinLocalSystemSid, 1}};
    // Only one entry was written, so a count of 3 claims entries in the zeroed tail and the list
    // no longer validates.
    broken.acl()->AceCount = 3; // entries past the list's end
    struct Case {
        const char* name;
        EXPLICIT_ACCESS_W entry;
        PACL old;
        DWORD expected;
    };
    auto named = entry(SET_ACCESS, 1, ba);
    named.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    auto audit = entry(SET_AUDIT_SUCCESS, 1, ba);
    auto invalid = entry(SET_ACCESS, 1, ba);
    invalid.Trustee.ptstrName = reinterpret_cast<LPWSTR>(badSid);
    const Case cases[] = {
        {"trustee by name", named, nullptr, ERROR_INVALID_PARAMETER},
        {"audit entry", audit, nullptr, ERROR_INVALID_PARAMETER},
        {"SID that is not one", invalid, nullptr, ERROR_INVALID_SID},
        {"old list not whole", entry(SET_ACCESS, 1, ba), broken.acl(), ERROR_INVALID_ACL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ea = c.entry;
        // Preset to a non-null value so the test can see that every failure clears the output
        // pointer.
        PACL made = reinterpret_cast<PACL>(1);
        EXPECT_EQ(SetEntriesInAclW(1, &ea, c.old, &made), c.expected);
        EXPECT_EQ(made, nullptr);
    }
}

TEST(SecurityTest, AccessIsCheckedDeniesFirstForTheAdministratorAndOthers) {
    const DWORD admin = PlatformRootOwner();
    // Chooses a uid different from the administrator, 65534 when the administrator is 0 and
    // otherwise 0.
    const DWORD other = admin == 0 ? 65534 : 0;
    // A service's list when locked: the administrators may no longer stop,
    // reconfigure or delete it, but may still unlock it.
    List locked{{true, WinBuiltinAdministratorsSid, 0x10022},
                {false, WinLocalSystemSid, 0xF01FF},
                {false, WinBuiltinAdministratorsSid, 0xF01FF},
                {false, WinAuthenticatedUserSid, 0x2018D},
                {false, WinInteractiveSid, 0x2018D}};
    List empty{};
    struct Case {
        const char* name;
        PACL acl;
        DWORD uid;
        ACCESS_MASK desired;
        bool allowed;
    };
    const Case cases[] = {
        {"administrator stops a locked service", locked.acl(), admin, 0x20, false},
        {"administrator changes its list", locked.acl(), admin, WRITE_DAC | READ_CONTROL, true},
        {"administrator queries it", locked.acl(), admin, 0x4, true},
        {"a user queries it", locked.acl(), other, 0x4 | 0x8, true},
        {"a user stops it", locked.acl(), other, 0x20, false},
        {"a user asks for a right partly granted", locked.acl(), other, 0x4 | 0x2, false},
        {"null list", nullptr, other, 0xF01FF, true},
        {"empty list", empty.acl(), admin, 0x1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first so the allowed cases prove the check itself leaves ERROR_SUCCESS rather
        // than inheriting it from an earlier call.
        SetLastError(0);
        EXPECT_EQ(PlatformCheckAccess(c.acl, c.uid, c.desired), c.allowed ? TRUE : FALSE);
        EXPECT_EQ(GetLastError(), c.allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    }
}

TEST(SecurityTest, SelfRelativeDescriptorCarriesItsList) {
    List list{{true, WinBuiltinAdministratorsSid, 0x10022}, {false, WinLocalSystemSid, 0xF01FF}};
    SECURITY_DESCRIPTOR absolute{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, list.acl(), FALSE));
    DWORD size = 0;
    EXPECT_FALSE(MakeSelfRelativeSD(&absolute, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Only a DACL is set (no owner, group or SACL), so the self-relative block is the relative
    // header followed by the list's AclSize bytes.
    EXPECT_EQ(size, sizeof(SECURITY_DESCRIPTOR_RELATIVE) + list.acl()->AclSize);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(MakeSelfRelativeSD(&absolute, block.data(), &size));
    EXPECT_EQ(GetSecurityDescriptorLength(block.data()), size);
    EXPECT_TRUE(IsValidSecurityDescriptor(block.data()));
    // The block stands alone once copied.
    std::vector<BYTE> copy = block;
    // Zeroing the original after copying shows the copy holds no pointer back into it.
    block.assign(block.size(), 0);
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL read = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(copy.data(), &present, &read, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    EXPECT_EQ(describe(read), describe(list.acl()));
    // A self-relative descriptor cannot be changed in place, so this is expected to fail with
    // ERROR_INVALID_SECURITY_DESCR.
    EXPECT_FALSE(SetSecurityDescriptorDacl(copy.data(), TRUE, nullptr, FALSE)) << "self-relative";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

class SecurityFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/security-XXXXXX";
        // mkdtemp replaces the XXXXXX in templ's own buffer, which is why templ.data() is passed
        // and then stored.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        // umask 0 makes new files' modes exactly what the platform computes from the list;
        // TearDown restores the saved mask.
        m_umask = ::umask(0);
    }
    void TearDown() override {
        ::umask(m_umask);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string native(const std::string& name) const { return m_dir + "/" + name; }
    std::wstring path(const std::string& name) const {
        // The Win32-side path joins with a backslash, while native() builds the same file's POSIX
        // path with a slash.
        return Platform::fromUtf8(m_dir) + L"\\" + Platform::fromUtf8(name);
    }
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        // lstat does not follow links; 0xFFFF on failure can never equal a mode masked to 07777.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
    }

    std::string m_dir;
    mode_t m_umask = 022;
};

struct ModeCase {
    const char* name;
    List list;
    bool nullList;
    unsigned mode;
};

TEST_F(SecurityFilesTest, ListsBecomeModesOnExistingAndNewFiles) {
    // The cases depend on the test root's owner being the effective user, so that the files
    // created here count as the administrator's.
    ASSERT_EQ(PlatformRootOwner(), static_cast<DWORD>(::geteuid())) << "the test root is this user's";
    const ModeCase cases[] = {
        // The settings store's list: the system and the administrators.
        {"system and administrators",
         List{{false, WinLocalSystemSid, FILE_ALL_ACCESS},
              {false, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}},
         false, 0600},
        {"and users read and write",
         List{{false, WinLocalSystemSid, FILE_ALL_ACCESS},
              {false, WinBuiltinUsersSid, 0x12019F},
              {false, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}},
         false, 0666},
        {"everyone reads, generically",
         List{{false, WinBuiltinAdministratorsSid, GENERIC_ALL}, {false, WinWorldSid, GENERIC_READ}}, false,
         0644},
        {"authenticated users read: the administrator is one",
         List{{false, WinAuthenticatedUserSid, FILE_GENERIC_READ}}, false, 0444},
        {"interactive users write", List{{false, WinInteractiveSid, FILE_WRITE_DATA}}, false, 0022},
        {"administrators denied writing",
         List{{true, WinBuiltinAdministratorsSid, FILE_WRITE_DATA},
              {false, WinLocalSystemSid, FILE_ALL_ACCESS}},
         false, 0400},
        {"execute and delete give nothing", List{{false, WinLocalSystemSid, FILE_GENERIC_EXECUTE | DELETE}},
         false, 0000},
        {"empty list", List{}, false, 0000},
        {"null list: everyone", List{}, true, 0666},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ModeCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SECURITY_DESCRIPTOR sd{};
        ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE,
                                              c.nullList ? nullptr : const_cast<List&>(c.list).acl(), FALSE));

        const std::string existing = native(std::string("set-") + std::to_string(i));
        std::ofstream(existing) << "x";
        // 0751 carries all three execute bits (0111), which the check below expects to be kept.
        // For example, the 0600 case expects 0711.
        ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
        ASSERT_TRUE(SetFileSecurityW(Platform::fromUtf8(existing).c_str(), DACL_SECURITY_INFORMATION, &sd))
            << GetLastError();
        EXPECT_EQ(modeOf(existing), c.mode | 0111) << "execute bits are left as they were";

        SECURITY_ATTRIBUTES attributes{sizeof attributes, &sd, FALSE};
        const std::string created = "new-" + std::to_string(i);
        // CREATE_NEW fails if the file exists, and the per-index names keep each case's file new.
        HANDLE file = CreateFileW(path(created).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        // A newly created file gets no execute bits, so its mode must equal the case's mode
        // exactly.
        EXPECT_EQ(modeOf(native(created)), c.mode);
    }
}

TEST_F(SecurityFilesTest, SetFileSecurityLeavesLinksAndRefusesWhatItCannotMap) {
    List list{{false, WinLocalSystemSid, FILE_ALL_ACCESS}, {false, WinWorldSid, FILE_ALL_ACCESS}};
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, list.acl(), FALSE));
    std::ofstream(native("target")) << "x";
    ASSERT_EQ(::chmod(native("target").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(native("target").c_str(), native("link").c_str()), 0);

    // Setting a list through a symbolic link is refused with ERROR_ACCESS_DENIED, and the target's
    // mode is checked to be still 0600.
    EXPECT_FALSE(SetFileSecurityW(path("link").c_str(), DACL_SECURITY_INFORMATION, &sd));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(modeOf(native("target")), 0600u) << "the link was followed";

    EXPECT_FALSE(SetFileSecurityW(path("target").c_str(), OWNER_SECURITY_INFORMATION, &sd));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    SECURITY_DESCRIPTOR noList{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&noList, SECURITY_DESCRIPTOR_REVISION));
    // An initialized descriptor with no DACL set is rejected with ERROR_INVALID_SECURITY_DESCR
    // instead of being treated as a null list.
    EXPECT_FALSE(SetFileSecurityW(path("target").c_str(), DACL_SECURITY_INFORMATION, &noList));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_FALSE(SetFileSecurityW(path("missing").c_str(), DACL_SECURITY_INFORMATION, &sd));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(modeOf(native("target")), 0600u);

    // What GetFileSecurityW reads back gives the same mode again.
    ASSERT_EQ(::chmod(native("target").c_str(), 0640), 0);
    DWORD needed = 0;
    // A null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and reports the needed size in
    // needed.
    EXPECT_FALSE(GetFileSecurityW(path("target").c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> read(needed);
    ASSERT_TRUE(
        GetFileSecurityW(path("target").c_str(), DACL_SECURITY_INFORMATION, read.data(), needed, &needed));
    std::ofstream(native("other")) << "y";
    ASSERT_EQ(::chmod(native("other").c_str(), 0666), 0);
    // The descriptor read from a 0640 file gives 0600 when applied to a 0666 file: the others'
    // bits are 0, and the group bits take that same 0.
    ASSERT_TRUE(SetFileSecurityW(path("other").c_str(), DACL_SECURITY_INFORMATION, read.data()));
    EXPECT_EQ(modeOf(native("other")), 0600u) << "the group bits follow the others'";
}

TEST_F(SecurityFilesTest, AFileOfAnotherUserTakesTheUsersRightsAsItsOwner) {
    // Handing a file to uid 65534 with chown needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    List list{{false, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
              {false, WinBuiltinUsersSid, FILE_GENERIC_READ}};
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, list.acl(), FALSE));
    std::ofstream(native("theirs")) << "x";
    ASSERT_EQ(::chown(native("theirs").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(SetFileSecurityW(path("theirs").c_str(), DACL_SECURITY_INFORMATION, &sd));
    // The file now belongs to another user, so the users' read entry gives 0444 while the
    // administrators' full access adds nothing.
    EXPECT_EQ(modeOf(native("theirs")), 0444u);
}

} // namespace

namespace {

TEST(SecurityTest, AccountIdsAndGroupsComeFromTheDatabases) {
    DWORD id = 1;
    // Preset to 1 so the check sees the function write 0 for root.
    ASSERT_TRUE(PlatformLookupAccountId(L"root", FALSE, &id));
    EXPECT_EQ(id, 0u);
    id = 1;
    ASSERT_TRUE(PlatformLookupAccountId(L"root", TRUE, &id));
    EXPECT_EQ(id, 0u);
    const struct Case {
        const char* name;
        const wchar_t* account;
        BOOL group;
        DWORD error;
    } refused[] = {
        {"unknown user", L"no-such-user-here", FALSE, ERROR_NONE_MAPPED},
        {"unknown group", L"no-such-group-here", TRUE, ERROR_NONE_MAPPED},
        {"empty name", L"", FALSE, ERROR_INVALID_PARAMETER},
        {"null name", nullptr, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Preset to 7 so each check shows that a failed lookup leaves the output untouched.
        id = 7;
        EXPECT_FALSE(PlatformLookupAccountId(c.account, c.group, &id));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(id, 7u);
    }

    DWORD count = 0;
    // With a null buffer and a count of 0 the call reports ERROR_MORE_DATA and writes the needed
    // count.
    EXPECT_FALSE(PlatformGetUserGroups(0, nullptr, &count));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_GE(count, 1u);
    std::vector<DWORD> groups(count);
    ASSERT_TRUE(PlatformGetUserGroups(0, groups.data(), &count));
    // For uid 0 the first entry is expected to be the primary group, gid 0.
    EXPECT_EQ(groups.front(), 0u); // the primary group leads
    count = 4;
    // A uid with no account fails with ERROR_NONE_MAPPED even though the buffer has room for 4
    // groups.
    EXPECT_FALSE(PlatformGetUserGroups(0xFFFFFFF0u, groups.data(), &count));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

} // namespace
