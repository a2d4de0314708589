/*
 * Tests the OS identity proxy. It checks the product, platform, version record and kernel numbers
 * it detects, both on the real system, which is the emulated Windows 10, and on systems answered
 * by a table-driven version check plus a kernel version text. TableImpl replaces only the
 * kernel-version read of the proxy's shared implementation and counts each read, so tests can see
 * when detection runs again after a failure and whether copies share one detection. The file also
 * covers parsing of kernel version texts, the emulated system's version check, the retrying
 * once-only initializer and the binding of the security API entries.
 */
#include "foundation/OSInfoProxy.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/SecurityAPI.h"
#include "win32/Kernel.h"

namespace {

using Halvard::OSVERSIONINFOEXW;
using Halvard::internal::OSInfoProxy;
using Halvard::internal::VersionIdentity;

// The real system is always the emulated Windows 10; other systems (9x, XP,
// 7, unknown versions) can only be produced by a version check and a kernel
// version answering from a table.
struct TableVersionAPI {
    // Identity every version check in this API is compared against.
    VersionIdentity system;
    // When false, every version check fails, which makes detection fail; a test later sets it back
    // to true through the implementation's m_api.
    bool answers = true;
    BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) {
        if (!answers) {
            return FALSE;
        }
        // The table system is judged by the same comparison the emulated check uses, so each case
        // behaves like a real machine of that version.
        return Halvard::internal::verifyVersionAgainst(system, info, typeMask, conditionMask);
    }
};

using TableProxy = OSInfoProxy<TableVersionAPI>;

// The proxy is built from a shared_ptr to this implementation, so every copy of the proxy reaches
// the same detection state and the same read counter.
class TableImpl : public TableProxy::_Impl {
public:
    TableImpl(TableVersionAPI api, std::wstring kernelVersion)
        : TableProxy::_Impl(std::move(api)), m_kernelVersion(std::move(kernelVersion)) {}
    bool readKernelVersion(DWORD (&numbers)[4]) override {
        // Each detection attempt reads the kernel version exactly once, so this count shows how
        // many times detection ran.
        ++reads;
        // A text that does not parse makes the read fail, and that fails the whole detection.
        return Halvard::internal::parseKernelVersion(m_kernelVersion, numbers);
    }
    std::atomic<int> reads{0};

private:
    std::wstring m_kernelVersion;
};

// Only platform, major, minor and service pack are set; these are the fields the table cases vary.
VersionIdentity system(DWORD platformId, DWORD major, DWORD minor, WORD servicePack) {
    VersionIdentity identity;
    identity.platformId = platformId;
    identity.major = major;
    identity.minor = minor;
    identity.servicePackMajor = servicePack;
    return identity;
}

// On the real system the proxy reports product 11, platform 1, version 10.0 with no service pack
// and kernel 10.0.19045, as a 64-bit NT system that is not a WOW64 process.
TEST(OSInfoProxyTest, RealSystemIsTheEmulatedWindows10) {
    OSInfoProxy<Halvard::WinOSVersionAPI> proxy;
    EXPECT_EQ(proxy.getProduct(), 11u);
    EXPECT_EQ(proxy.getPlatform(), 1u);
    OSInfoProxy<Halvard::WinOSVersionAPI>::VersionRecord record;
    EXPECT_TRUE(proxy.getVersion(record));
    EXPECT_EQ(record.major, 10u);
    EXPECT_EQ(record.minor, 0u);
    EXPECT_EQ(record.servicePackMajor, 0u);
    DWORD kernel[4] = {};
    ASSERT_TRUE(proxy.getKernelVersion(kernel));
    EXPECT_EQ(kernel[0], 10u);
    EXPECT_EQ(kernel[1], 0u);
    EXPECT_EQ(kernel[2], 19045u);
    EXPECT_FALSE(proxy.isWow64Process());
    EXPECT_TRUE(proxy.isNTPlatform());
    EXPECT_TRUE(proxy.is64BitSystem());
    // A copy answers the same product as its source.
    OSInfoProxy<Halvard::WinOSVersionAPI> copy = proxy;
    EXPECT_EQ(copy.getProduct(), 11u);
}

TEST(OSInfoProxyTest, SystemsDetectAsTheirProducts) {
    struct Case {
        const char* name;
        VersionIdentity system;
        const wchar_t* kernel;
        DWORD product;
        DWORD platform;
        DWORD major;
        DWORD minor;
        WORD servicePack;
        bool versionKnown;
    };
    // Each row gives the expected product and platform codes. NT 4 with service pack 6 reports
    // service pack 0 in the record and platform 0, and so do 2000 and the 9x systems. A major
    // version with no listed product gives product 12, and getVersion returns false while still
    // filling the record. Among 9x systems, minor 7 is detected as product 2 and minor 103 as
    // product 5.
    const Case cases[] = {
        {"Windows 10", system(VER_PLATFORM_WIN32_NT, 10, 0, 0), L"10.0.19041.1", 11, 1, 10, 0, 0, true},
        {"Windows 7 SP1", system(VER_PLATFORM_WIN32_NT, 6, 1, 1), L"6.1.7601.17514", 8, 1, 6, 1, 1, true},
        {"Windows XP SP3", system(VER_PLATFORM_WIN32_NT, 5, 1, 3), L"5.1.2600.5512", 6, 1, 5, 1, 3, true},
        {"Windows 2000 SP4", system(VER_PLATFORM_WIN32_NT, 5, 0, 4), L"5.0.2195.6717", 4, 0, 5, 0, 4, true},
        {"Windows NT 4", system(VER_PLATFORM_WIN32_NT, 4, 0, 6), L"4.0.1381.0", 3, 0, 4, 0, 0, true},
        {"Windows Vista SP2", system(VER_PLATFORM_WIN32_NT, 6, 0, 2), L"6.0.6002.0", 7, 1, 6, 0, 2, true},
        {"Windows 8", system(VER_PLATFORM_WIN32_NT, 6, 2, 0), L"6.2.9200.0", 9, 1, 6, 2, 0, true},
        {"Windows 8.1", system(VER_PLATFORM_WIN32_NT, 6, 3, 0), L"6.3.9600.0", 10, 1, 6, 3, 0, true},
        {"unlisted major", system(VER_PLATFORM_WIN32_NT, 11, 0, 0), L"11.0.1.0", 12, 1, 11, 0, 0, false},
        {"Windows 95", system(VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0), L"4.0.950.0", 1, 0, 4, 0, 0, true},
        {"Windows 98", system(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0), L"4.10.1998.0", 2, 0, 4, 10, 0, true},
        {"Windows 98 minor 7", system(VER_PLATFORM_WIN32_WINDOWS, 4, 7, 0), L"4.7.0.0", 2, 0, 4, 7, 0, true},
        {"Windows Me", system(VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0), L"4.90.3000.0", 5, 0, 4, 90, 0, true},
        {"9x minor 103", system(VER_PLATFORM_WIN32_WINDOWS, 4, 103, 0), L"4.103.0.0", 5, 0, 4, 103, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableProxy proxy(std::make_shared<TableImpl>(TableVersionAPI{c.system}, c.kernel));
        EXPECT_EQ(proxy.getProduct(), c.product);
        EXPECT_EQ(proxy.getPlatform(), c.platform);
        TableProxy::VersionRecord record;
        EXPECT_EQ(proxy.getVersion(record), c.versionKnown);
        EXPECT_EQ(record.major, c.major);
        EXPECT_EQ(record.minor, c.minor);
        EXPECT_EQ(record.servicePackMajor, c.servicePack);
        // The 99 sentinels show that getProductAndPlatform overwrites both outputs.
        DWORD product = 99;
        DWORD platform = 99;
        EXPECT_TRUE(proxy.getProductAndPlatform(product, platform));
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(platform, c.platform);
        // The 64-bit answer follows platform code 1 and no other.
        EXPECT_EQ(proxy.is64BitSystem(), c.platform == 1);
    }
}

// All four kernel numbers come from the table's text, including the last part, 1.
TEST(OSInfoProxyTest, KernelNumbersComeFromTheProductVersion) {
    TableProxy proxy(std::make_shared<TableImpl>(TableVersionAPI{system(VER_PLATFORM_WIN32_NT, 10, 0, 0)},
                                                 L"10.0.19041.1"));
    DWORD kernel[4] = {};
    ASSERT_TRUE(proxy.getKernelVersion(kernel));
    EXPECT_EQ(kernel[0], 10u);
    EXPECT_EQ(kernel[1], 0u);
    EXPECT_EQ(kernel[2], 19041u);
    EXPECT_EQ(kernel[3], 1u);
}

TEST(OSInfoProxyTest, KernelVersionTextsParse) {
    struct Case {
        const wchar_t* text;
        bool ok;
        DWORD numbers[4];
    };
    // Parts beyond the fourth are ignored and missing parts become 0. A non-digit character, an
    // empty text, an empty part or a leading letter all fail. Values that do not fit 32 bits clamp
    // to 4294967295, both just past 32 bits and past 64 bits.
    const Case cases[] = {
        {L"10.0.19045.0", true, {10, 0, 19045, 0}},
        {L"6.1", true, {6, 1, 0, 0}},
        {L"1.2.3.4.5", true, {1, 2, 3, 4}},
        {L"10.0.x.1", false, {}},
        {L"", false, {}},
        {L"10..1", false, {}},
        {L"v10.0", false, {}},
        {L"10.4294967295.1", true, {10, 4294967295u, 1, 0}},
        {L"10.4294967306.1", true, {10, 4294967295u, 1, 0}},
        {L"18446744073709551626.0", true, {4294967295u, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        // The 7s make the zero-filling of missing parts visible; the numbers are compared only
        // when parsing succeeds.
        DWORD numbers[4] = {7, 7, 7, 7};
        EXPECT_EQ(Halvard::internal::parseKernelVersion(c.text, numbers), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<DWORD>(numbers, numbers + 4), std::vector<DWORD>(c.numbers, c.numbers + 4));
        }
    }
}

// On failed detection every query answers "not detected": product 0, platform 2, a zeroed record
// and outputs, a zeroed kernel[0] and not 64-bit.
TEST(OSInfoProxyTest, FailedDetectionAnswersNotDetectedAndRetries) {
    auto impl = std::make_shared<TableImpl>(TableVersionAPI{system(VER_PLATFORM_WIN32_NT, 10, 0, 0), false},
                                            L"10.0.19041.1");
    TableProxy proxy(impl);
    EXPECT_EQ(proxy.getProduct(), 0u);
    EXPECT_EQ(proxy.getPlatform(), 2u);
    TableProxy::VersionRecord record;
    record.major = 5;
    EXPECT_FALSE(proxy.getVersion(record));
    EXPECT_EQ(record.major, 0u);
    DWORD product = 9;
    DWORD platform = 9;
    EXPECT_FALSE(proxy.getProductAndPlatform(product, platform));
    EXPECT_EQ(product, 0u);
    EXPECT_EQ(platform, 2u);
    DWORD kernel[4] = {1, 1, 1, 1};
    EXPECT_FALSE(proxy.getKernelVersion(kernel));
    EXPECT_EQ(kernel[0], 0u);
    EXPECT_FALSE(proxy.is64BitSystem());
    // All six queries above, getProduct, getPlatform, getVersion, getProductAndPlatform,
    // getKernelVersion and is64BitSystem, each ran detection again, giving 6 reads.
    EXPECT_EQ(impl->reads.load(), 6) << "every question tried again";

    // Detection can succeed now that the version check answers.
    impl->m_api.answers = true;
    TableProxy copy = proxy;
    EXPECT_EQ(copy.getProduct(), 11u);
    EXPECT_EQ(proxy.getProduct(), 11u) << "copies share the detection";
    // One more read in total: the copy detected once and the original reused that result.
    EXPECT_EQ(impl->reads.load(), 7);
}

// The version check answers here, but the empty kernel text still fails detection.
TEST(OSInfoProxyTest, UnreadableKernelVersionFailsDetection) {
    TableProxy proxy(
        std::make_shared<TableImpl>(TableVersionAPI{system(VER_PLATFORM_WIN32_NT, 10, 0, 0)}, L""));
    EXPECT_EQ(proxy.getProduct(), 0u);
}

// The copy holds the shared implementation, so it still detects (Windows 7 SP1 gives product 8)
// after the original is destroyed.
TEST(OSInfoProxyTest, CopyOutlivesItsOriginal) {
    auto original = std::make_unique<TableProxy>(
        std::make_shared<TableImpl>(TableVersionAPI{system(VER_PLATFORM_WIN32_NT, 6, 1, 1)}, L"6.1.7601.0"));
    TableProxy copy = *original;
    original.reset();
    EXPECT_EQ(copy.getProduct(), 8u);
    EXPECT_TRUE(copy.isNTPlatform());
}

// The emulated system matches NT platform 2, major 10 and service pack 0. A comparison that does
// not hold fails with ERROR_OLD_WIN_VERSION, and an empty type mask or a zero condition mask fails
// with ERROR_INVALID_PARAMETER.
TEST(OSInfoProxyTest, VersionCheckOfTheEmulatedSystem) {
    using Halvard::internal::VerSetConditionMask;
    Halvard::WinOSVersionAPI api;
    struct Case {
        const char* name;
        DWORD typeMask;
        BYTE condition;
        OSVERSIONINFOEXW info;
        BOOL expected;
        DWORD error;
    };
    auto info = [](DWORD platform, DWORD major, DWORD minor, WORD servicePack) {
        OSVERSIONINFOEXW v;
        v.dwPlatformId = platform;
        v.dwMajorVersion = major;
        v.dwMinorVersion = minor;
        v.wServicePackMajor = servicePack;
        return v;
    };
    const Case cases[] = {
        {"NT", VER_PLATFORMID, VER_EQUAL, info(2, 0, 0, 0), TRUE, 0},
        {"not 9x", VER_PLATFORMID, VER_EQUAL, info(1, 0, 0, 0), FALSE, ERROR_OLD_WIN_VERSION},
        {"major 10", VER_MAJORVERSION, VER_EQUAL, info(0, 10, 0, 0), TRUE, 0},
        {"at least 6", VER_MAJORVERSION, VER_GREATER_EQUAL, info(0, 6, 0, 0), TRUE, 0},
        {"below 6", VER_MAJORVERSION, VER_LESS, info(0, 6, 0, 0), FALSE, ERROR_OLD_WIN_VERSION},
        {"no service pack", VER_SERVICEPACKMAJOR, VER_EQUAL, info(0, 0, 0, 1), FALSE, ERROR_OLD_WIN_VERSION},
        {"empty mask", 0, VER_EQUAL, info(2, 0, 0, 0), FALSE, ERROR_INVALID_PARAMETER},
        {"no condition", VER_PLATFORMID, 0, info(2, 0, 0, 0), FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OSVERSIONINFOEXW query = c.info;
        // A condition of 0 stands for "no condition", so the mask is left 0 instead of being
        // built.
        const DWORDLONG mask = c.condition == 0 ? 0 : VerSetConditionMask(0, c.typeMask, c.condition);
        EXPECT_EQ(api.VerifyVersionInfoW(&query, c.typeMask, mask), c.expected);
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // A null info structure fails.
    EXPECT_FALSE(api.VerifyVersionInfoW(nullptr, VER_PLATFORMID, VerSetConditionMask(0, VER_PLATFORMID, 1)));
}

// callOnceWithRetry runs a succeeding initializer only once. A first run that returns false or
// throws lets a later call run it again, and the state ends at 2 after success.
TEST(OSInfoProxyTest, CallOnceRunsASucceedingInitializerOnce) {
    struct Case {
        const char* name;
        int failuresFirst;
        int expectedRuns;
    };
    const Case cases[] = {{"succeeds at once", 0, 1}, {"fails once", 1, 2}, {"throws once", -1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int32_t> state{0};
        std::atomic<int> runs{0};
        auto initializer = [&]() -> bool {
            // fetch_add gives every run its own index, starting at 0.
            const int run = runs.fetch_add(1);
            if (c.failuresFirst < 0 && run == 0) {
                throw std::runtime_error("first run fails");
            }
            // With failuresFirst 1, run 0 returns false and run 1 true. With -1, run 0 throws and
            // every later run returns true.
            return run >= c.failuresFirst;
        };
        std::vector<std::thread> threads;
        std::atomic<int> succeeded{0};
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                // A thread whose call ran the failing first attempt asks again.
                while (!Halvard::internal::callOnceWithRetry(state, initializer)) {
                }
                // Every one of the eight threads must end up seeing success, whichever of them ran
                // the initializer.
                succeeded.fetch_add(1);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(succeeded.load(), 8);
        EXPECT_EQ(runs.load(), c.expectedRuns);
        EXPECT_EQ(state.load(), 2);
    }
}

// load binds all 26 entries; calling it a second time returns true again.
TEST(SecurityAPITest, BindsEveryEntryAndCallsThroughThem) {
    Halvard::SecurityAPI security;
    ASSERT_TRUE(security.load()) << "an entry of the 26 is missing";
    ASSERT_TRUE(security.load()) << "loaded once, then answered";

    // What a grant to everyone builds: the SID, a list from it, a descriptor.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        security.AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(everyone, &text));
    // S-1-1-0 is the well-known string form of the world (everyone) SID.
    EXPECT_STREQ(text, L"S-1-1-0");
    LocalFree(text);
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = KEY_ALL_ACCESS;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID, ptstrName carries the SID pointer rather than a name.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    ASSERT_EQ(security.SetEntriesInAclW(1, &entry, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, 1u);
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(security.InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor refers to the ACL, so the ACL must stay allocated until after the DACL is
    // read back.
    ASSERT_TRUE(security.SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL read = nullptr;
    ASSERT_TRUE(security.GetSecurityDescriptorDacl(&descriptor, &present, &read, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(read, acl);
    // The ACL from SetEntriesInAclW is released with LocalFree; FreeSid returns null on success.
    LocalFree(acl);
    EXPECT_EQ(security.FreeSid(everyone), nullptr);
}

// Before load, the wrappers fail without calling anything: the BOOL wrappers return FALSE and
// leave the last error at 0, while SetEntriesInAclW and RegGetKeySecurity return 1.
TEST(SecurityAPITest, WrappersFailWithoutLoad) {
    Halvard::SecurityAPI security;
    BYTE descriptor[64] = {};
    SetLastError(0);
    EXPECT_FALSE(security.InitializeSecurityDescriptor(descriptor, 1));
    EXPECT_EQ(GetLastError(), 0u) << "nothing was called";
    EXPECT_EQ(security.SetEntriesInAclW(0, nullptr, nullptr, nullptr), 1u);
    DWORD size = 0;
    EXPECT_EQ(security.RegGetKeySecurity(HKEY_LOCAL_MACHINE, DACL_SECURITY_INFORMATION, nullptr, &size), 1);
}

} // namespace
