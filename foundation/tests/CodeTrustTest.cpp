// Code trust over real files, libraries, registrations and processes: the
// signed test plug-ins and stand-ins of this folder, copies of them that are
// stripped, tampered or signed by other certificates, and child processes.
// The validator and the support binding are created once per process, so
// what they do when the maker's platform is installed runs in a child that
// starts afresh (the *ProcessTest cases).
#include "foundation/CodeTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "TrustFixtures.h"
#include "TrustTestServer.h"
#include "foundation/TrustedSignerList.h"
#include "signing/BuiltinSignerSet.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Paths.h"
#include "win32/Process.h"
#include "win32/Registry.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

namespace {

using namespace TrustFixtures;

// The key under HKEY_LOCAL_MACHINE that setPlatformKey writes and removePlatformKey deletes. Every
// fixture test deletes it in TearDown, so no case inherits another case's install folder or
// version.
constexpr const wchar_t* kPlatformKey = L"Software\\Ostrel\\Tarnwell";

// Creates the key, or opens it if it already exists, in the given registry view and stores `value`
// as REG_SZ. It returns the first status that is not ERROR_SUCCESS. Once the create has succeeded,
// the key is closed whether or not the set worked.
LSTATUS setString(HKEY root, const std::wstring& subKey, REGSAM view, const wchar_t* name,
                  const std::wstring& value) {
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // The terminating NUL is appended before conversion, so the byte count handed to
    // RegSetValueExW includes the terminator that REG_SZ data carries.
    const std::string bytes = Platform::toUtf16Le(value + L'\0');
    status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return status;
}

// The maker's platform key in the 32-bit view; empty values are left out.
void setPlatformKey(const std::string& installDir, const std::string& version) {
    // The placeholder value is written first so the key exists even when both real values are
    // empty. That keeps "a key without an install folder" distinct from "no key at all". An ASSERT
    // failing in this void helper returns only from the helper, not from the calling test.
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, kPlatformKey, KEY_WOW64_32KEY, L"unused", L""), ERROR_SUCCESS);
    if (!installDir.empty()) {
        ASSERT_EQ(
            setString(HKEY_LOCAL_MACHINE, kPlatformKey, KEY_WOW64_32KEY, L"szInstallDir64", wide(installDir)),
            ERROR_SUCCESS);
    }
    if (!version.empty()) {
        ASSERT_EQ(
            setString(HKEY_LOCAL_MACHINE, kPlatformKey, KEY_WOW64_32KEY, L"tarnwell_version", wide(version)),
            ERROR_SUCCESS);
    }
}

// The returned status is ignored, so calling this when the key is already absent is harmless. That
// happens before every table case and in TearDown.
void removePlatformKey() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, KEY_WOW64_32KEY, 0);
}

// Runs the child case `name` in a fresh copy of this program; true when it passed.
bool runChildCase(const std::string& name) {
    // The child sets TESSARIL_TEST_TRUST_CASE and re-executes this same binary through
    // /proc/self/exe. Its filter selects only CodeTrustChildProcessTest.RunsTheRequestedCase. The
    // exec gives it fresh once-per-process validator and support-binding state, and it inherits
    // the parent's environment variables. Exit code 127 marks an exec that failed.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TESSARIL_TEST_TRUST_CASE", name.c_str(), 1);
        const char* argv[] = {"/proc/self/exe",
                              "--gtest_filter=CodeTrustChildProcessTest.RunsTheRequestedCase", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // True only when the fork succeeded (child > 0), the child exited within 120 seconds, and its
    // exit status was 0. A failing gtest case makes the program exit non-zero.
    return child > 0 && Testing::waitForExit(child, status, std::chrono::seconds(120)) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Fixture for most tests here. The suite builds one scratch folder of sample files, copyOf adds
// per-test copies of built libraries, and TearDown removes the platform key.
class CodeTrustTest : public ::testing::Test {
protected:
    // gtest runs this once per suite that uses the fixture, including each derived suite, and
    // s_folder is reassigned each time. The order matters: unsigned.bin and tampered.bin are
    // copied from signed.bin after it is signed, so they start with the same signature before it
    // is stripped or the bytes altered. refused.bin gets its own signer, "refused-signer".
    static void SetUpTestSuite() {
        s_folder = makeFolder("code-trust-");
        ASSERT_FALSE(s_folder.empty());
        ASSERT_TRUE(writeFile(s_folder + "/signed.bin", "signed payload\n"));
        ASSERT_TRUE(sign(s_folder + "/signed.bin", "signer"));
        ASSERT_TRUE(copyFile(s_folder + "/signed.bin", s_folder + "/unsigned.bin"));
        ASSERT_TRUE(strip(s_folder + "/unsigned.bin"));
        ASSERT_TRUE(copyFile(s_folder + "/signed.bin", s_folder + "/tampered.bin"));
        ASSERT_TRUE(tamper(s_folder + "/tampered.bin"));
        ASSERT_TRUE(writeFile(s_folder + "/refused.bin", "refused payload\n"));
        ASSERT_TRUE(sign(s_folder + "/refused.bin", "refused-signer"));
    }

    // Any test may write the platform key, and deleting it here keeps the next test from seeing an
    // install folder or version it did not set.
    void TearDown() override { removePlatformKey(); }

    // A copy of a built file in a folder of its own, re-signed by `signer`,
    // stripped ("unsigned"), tampered ("tampered") or as built ("").
    static std::string copyOf(const std::string& builtName, const std::string& how,
                              const std::string& folderName) {
        const std::string folder = s_folder + "/" + folderName;
        ::mkdir(folder.c_str(), 0755);
        const std::string path = folder + "/" + builtName;
        EXPECT_TRUE(copyFile(binDir() + "/" + builtName, path));
        if (how == "unsigned") {
            EXPECT_TRUE(strip(path));
        } else if (how == "tampered") {
            EXPECT_TRUE(tamper(path));
        } else if (!how.empty()) {
            EXPECT_TRUE(sign(path, how));
        }
        return path;
    }

    // Root scratch folder of the current suite; every file a test makes lives under it.
    static std::string s_folder;
};

std::string CodeTrustTest::s_folder;

// An empty path and a null pointer are the only inputs giving ERROR_INVALID_PARAMETER. A missing
// file is refused with ERROR_ACCESS_DENIED exactly like an unsigned or tampered one.
TEST_F(CodeTrustTest, VerifyFileTrustAnswersEachKindOfFile) {
    struct Case {
        const char* name;
        std::wstring path;
        DWORD expected;
    };
    const Case cases[] = {
        {"no path", L"", ERROR_INVALID_PARAMETER},
        {"signed by an allowed signer", wide(s_folder + "/signed.bin"), ERROR_SUCCESS},
        {"unsigned", wide(s_folder + "/unsigned.bin"), ERROR_ACCESS_DENIED},
        {"tampered", wide(s_folder + "/tampered.bin"), ERROR_ACCESS_DENIED},
        {"missing", wide(s_folder + "/missing.bin"), ERROR_ACCESS_DENIED},
        {"a built library", wide(binDir() + "/VersionedPlugin.dll"), ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT, so the trace adds the case name to any failure inside the
        // loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyFileTrust(c.path.c_str()), c.expected);
    }
    EXPECT_EQ(VerifyFileTrust(nullptr), ERROR_INVALID_PARAMETER);
}

// Loading TrustMarkerPlugin.dll writes the file named in TESSARIL_TEST_MARKER_FILE. The marker
// therefore exists only if the plug-in's code ran, which shows a refused library was never mapped
// at all rather than mapped and unloaded.
TEST_F(CodeTrustTest, TrustedLoadLibraryExNeverMapsARefusedLibrary) {
    struct Case {
        const char* name;
        const char* how;
        bool loads;
    };
    const Case cases[] = {
        {"signed", "", true},
        {"unsigned", "unsigned", false},
        {"tampered", "tampered", false},
        {"signed by a name outside the list", "other-signer", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so a marker left by one case cannot satisfy or fail the
        // next.
        const std::string folderName = "marker" + std::to_string(index++);
        const std::string path = copyOf("TrustMarkerPlugin.dll", c.how, folderName);
        const std::string marker = s_folder + "/" + folderName + "/loaded.marker";
        ::setenv("TESSARIL_TEST_MARKER_FILE", marker.c_str(), 1);
        // The error is cleared first so the value read afterwards is the one TrustedLoadLibraryEx
        // set, not a leftover.
        SetLastError(0);
        HMODULE module = TrustedLoadLibraryEx(wide(path).c_str(), 0);
        // The error is captured before unsetenv runs so that call cannot overwrite it. The
        // variable is then cleared so no later load writes into this case's folder.
        const DWORD error = GetLastError();
        ::unsetenv("TESSARIL_TEST_MARKER_FILE");
        EXPECT_EQ(module != nullptr, c.loads);
        EXPECT_EQ(exists(marker), c.loads);
        if (module != nullptr) {
            wchar_t loadedPath[1024] = {};
            // A loaded module must be exactly the file that was checked. Its reported path must
            // equal the copy's path, and an address of its exported code must pass
            // VerifyModuleTrust.
            ASSERT_GT(GetModuleFileNameW(module, loadedPath, 1024), 0u);
            EXPECT_EQ(std::wstring(loadedPath), wide(path));
            EXPECT_EQ(VerifyModuleTrust(reinterpret_cast<const void*>(
                          Platform::procAddress<int (*)()>(module, "TrustMarkerAnswer"))),
                      ERROR_SUCCESS);
            FreeLibrary(module);
        } else {
            EXPECT_EQ(error, ERROR_ACCESS_DENIED);
        }
    }
}

// VerifyModuleTrust maps an address to the module containing it. Null and a heap block lie in no
// module, so they give ERROR_INVALID_PARAMETER rather than a refusal.
TEST_F(CodeTrustTest, VerifyModuleTrustNeedsAnAddressInsideAModule) {
    EXPECT_EQ(VerifyModuleTrust(nullptr), ERROR_INVALID_PARAMETER);
    const std::unique_ptr<char[]> heap(new char[64]);
    EXPECT_EQ(VerifyModuleTrust(heap.get()), ERROR_INVALID_PARAMETER);
    // This test program is signed by the build like every built file.
    EXPECT_EQ(VerifyModuleTrust(reinterpret_cast<const void*>(&runChildCase)), ERROR_SUCCESS);
}

// Layout: "install" and "caller" each hold a signed target DLL; "lonely" holds only a caller
// library; "cwd" holds a signed target and becomes the current folder; "unsigned" and "other" hold
// refused copies; "empty" holds nothing.
TEST_F(CodeTrustTest, NotComDllGetInterfaceLooksInTheInstallAndCallerFoldersOnly) {
    const std::string installed = copyOf("Kelvorsa.dll", "", "install");
    const std::string caller = copyOf("VersionedPlugin.dll", "", "caller");
    copyOf("Kelvorsa.dll", "", "caller");
    const std::string lonelyCaller = copyOf("VersionedPlugin.dll", "", "lonely");
    copyOf("Kelvorsa.dll", "", "cwd");
    copyOf("Kelvorsa.dll", "unsigned", "unsigned");
    copyOf("Kelvorsa.dll", "other-signer", "other");
    ::mkdir((s_folder + "/empty").c_str(), 0755);
    copyOf("VersionedPlugin.dll", "", "noexport");
    // The rename leaves a signed library under the target name that loads but lacks the export,
    // which is the source of ERROR_PROC_NOT_FOUND.
    ASSERT_EQ(::rename((s_folder + "/noexport/VersionedPlugin.dll").c_str(),
                       (s_folder + "/noexport/Kelvorsa.dll").c_str()),
              0);

    // The callers are loaded through the trusted loader so NotComDllGetInterface receives real
    // module handles and can take each caller's folder from them.
    HMODULE callerModule = TrustedLoadLibraryEx(wide(caller).c_str(), 0);
    HMODULE lonelyModule = TrustedLoadLibraryEx(wide(lonelyCaller).c_str(), 0);
    ASSERT_NE(callerModule, nullptr);
    ASSERT_NE(lonelyModule, nullptr);
    char previous[4096] = {};
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The current folder holds a signed target. If lookup ever went through it, the "never the
    // current folder" case would succeed instead of returning ERROR_FILE_NOT_FOUND.
    ASSERT_EQ(::chdir((s_folder + "/cwd").c_str()), 0);

    struct Case {
        const char* name;
        const char* installFolder; // "" leaves the value out
        HMODULE callingModule;
        std::wstring dll;
        const char* interfaceName;
        DWORD expected;
    };
    // The cases trace the search order. The install folder from the key comes first. When that
    // value is absent or the file is not in that folder, the caller's folder is tried. The current
    // folder is never used, and an absolute name bypasses both. The 260-character name (256 'k'
    // plus ".dll") is rejected as a parameter before any search.
    const Case cases[] = {
        {"found in the install folder", "install", nullptr, L"Kelvorsa.dll", "ZelValidationControl2", 0},
        {"the older interface", "install", nullptr, L"Kelvorsa.dll", "ZelValidationControl", 0},
        {"no install folder: the calling module's folder", "", callerModule, L"Kelvorsa.dll",
         "ZelValidationControl2", 0},
        {"not in the install folder: the calling module's folder", "empty", callerModule, L"Kelvorsa.dll",
         "ZelValidationControl2", 0},
        {"never the current folder", "", lonelyModule, L"Kelvorsa.dll", "ZelValidationControl2",
         ERROR_FILE_NOT_FOUND},
        {"an absolute name is used as given", "", lonelyModule, wide(installed), "ZelValidationControl2", 0},
        {"unsigned", "unsigned", nullptr, L"Kelvorsa.dll", "ZelValidationControl2",
         static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED)},
        {"signed by a name outside the built-in set", "other", nullptr, L"Kelvorsa.dll",
         "ZelValidationControl2", static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED)},
        {"the export is missing", "noexport", nullptr, L"Kelvorsa.dll", "ZelValidationControl2",
         ERROR_PROC_NOT_FOUND},
        {"the export's own answer", "install", nullptr, L"Kelvorsa.dll", "NoSuchInterface", ERROR_NOT_FOUND},
        {"a name of 260 characters", "install", nullptr, std::wstring(256, L'k') + L".dll",
         "ZelValidationControl2", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removePlatformKey();
        // An empty installFolder leaves szInstallDir64 out, but the key itself still exists.
        setPlatformKey(c.installFolder[0] == '\0' ? std::string() : s_folder + "/" + c.installFolder, "");
        // Starting from a non-null value means the check below catches a failure that leaves the
        // output untouched: every failure must set it to null.
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(NotComDllGetInterface(c.dll.c_str(), c.interfaceName, &object, c.callingModule),
                  c.expected);
        EXPECT_EQ(object != nullptr, c.expected == 0);
    }
    ASSERT_EQ(::chdir(previous), 0);
    FreeLibrary(callerModule);
    FreeLibrary(lonelyModule);
}

// The caller's module sits in a folder with no target copy. Every case that succeeds must
// therefore do so through an absolute install folder or an absolute name.
TEST_F(CodeTrustTest, NotComDllGetInterfaceNeverResolvesAgainstTheCurrentFolder) {
    // The current folder holds a validly signed stand-in under every name a
    // relative lookup could reach; the caller's folder holds none.
    const std::string here = s_folder + "/relative-cwd";
    copyOf("Kelvorsa.dll", "", "relative-cwd");
    // Copies under one- and two-character names show that such short names are treated as relative
    // and never found in the current folder.
    ASSERT_TRUE(copyFile(here + "/Kelvorsa.dll", here + "/k"));
    ASSERT_TRUE(copyFile(here + "/Kelvorsa.dll", here + "/kk"));
    // This must follow the first copyOf into relative-cwd, because copyOf's mkdir creates only the
    // last folder level.
    copyOf("Kelvorsa.dll", "", "relative-cwd/sub");
    const std::string installed = copyOf("Kelvorsa.dll", "", "relative-install");
    const std::string lonelyCaller = copyOf("VersionedPlugin.dll", "", "relative-lonely");
    HMODULE lonelyModule = TrustedLoadLibraryEx(wide(lonelyCaller).c_str(), 0);
    ASSERT_NE(lonelyModule, nullptr);
    // The same absolute install folder written with '\\' separators must still be accepted, so a
    // path counts as absolute with either separator.
    std::string backslashed = s_folder + "/relative-install";
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    char previous[4096] = {};
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(here.c_str()), 0);

    struct Case {
        const char* name;
        std::string installFolder; // "" leaves the value out
        std::wstring dll;
        DWORD expected;
    };
    // Relative install folders ("sub", ".", "C:sub") are refused rather than resolved against the
    // current folder. Since the caller's folder holds no copy, each of them ends in
    // ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {"a one-character name is relative", "", L"k", ERROR_FILE_NOT_FOUND},
        {"a two-character name is relative", "", L"kk", ERROR_FILE_NOT_FOUND},
        {"a name with a folder part is relative", "", L"sub\\Kelvorsa.dll", ERROR_FILE_NOT_FOUND},
        {"a relative install folder is refused", "sub", L"Kelvorsa.dll", ERROR_FILE_NOT_FOUND},
        {"the current folder as the install folder is refused", ".", L"Kelvorsa.dll", ERROR_FILE_NOT_FOUND},
        {"a drive without a root is relative", "C:sub", L"Kelvorsa.dll", ERROR_FILE_NOT_FOUND},
        {"an absolute install folder", s_folder + "/relative-install", L"Kelvorsa.dll", 0},
        {"an absolute install folder written with backslashes", backslashed, L"Kelvorsa.dll", 0},
        {"an absolute name", "", wide(installed), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removePlatformKey();
        setPlatformKey(c.installFolder, "");
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(NotComDllGetInterface(c.dll.c_str(), "ZelValidationControl2", &object, lonelyModule),
                  c.expected);
        EXPECT_EQ(object != nullptr, c.expected == 0);
    }
    ASSERT_EQ(::chdir(previous), 0);
    FreeLibrary(lonelyModule);
}

// Traced from the table: a missing version or text that is no version reads as 1504 and requests
// flags 4; "15.7" reads as 1507 with flags 512. The verdict variable sets the bits the test
// validator answers with. At 1504 only bit 0 ("1") vouches, so "16.2" with "8" does not. At 1505
// only bit 3 ("8") vouches, so "15.5" with "1" does not.
TEST_F(CodeTrustTest, TheValidatorReadsThePlatformVersionAndAsksWithItsFlags) {
    struct Case {
        const char* name;
        const char* version; // "" leaves the value out
        unsigned int expectedVersion;
        DWORD expectedFlags;
        const char* verdict;
        bool vouches;
    };
    const Case cases[] = {
        {"no version value", "", 1504, 4, "1", true},
        {"15.4", "15.4", 1504, 4, "1", true},
        {"15.7", "15.7", 1507, 512, "8", true},
        {"16.2 keeps 1504: its minor part is below 4", "16.2", 1504, 4, "1", true},
        {"16.2 tests bit 0 only", "16.2", 1504, 4, "8", false},
        {"15.5 tests bit 3", "15.5", 1505, 512, "8", true},
        {"15.5 ignores bit 0", "15.5", 1505, 512, "1", false},
        {"text that is no version", "beta", 1504, 4, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removePlatformKey();
        setPlatformKey(binDir(), c.version);
        ::setenv("TESSARIL_TEST_KELVORSA_VERDICT", c.verdict, 1);
        // A new Validator is built each iteration so it rereads the key. The process-wide
        // CodeTrust::validator() is built once, which is why VerifyFileTrust's behaviour with an
        // installed platform is checked in child processes.
        CodeTrust::Validator validator;
        EXPECT_EQ(validator.version(), c.expectedVersion);
        ASSERT_TRUE(validator.bound());
        EXPECT_EQ(validator.vouchesFor(wide(s_folder + "/unsigned.bin").c_str()), c.vouches);
        // The handle comes from the DLL the validator already bound from binDir. Its test export
        // reports the flags of the last request, which shows what the validator passed.
        HMODULE kelvorsa = GetModuleHandleW(wide(binDir() + "/Kelvorsa.dll").c_str());
        ASSERT_NE(kelvorsa, nullptr);
        auto lastFlags = Platform::procAddress<DWORD (*)()>(kelvorsa, "KelvorsaTestLastFlags");
        ASSERT_NE(lastFlags, nullptr);
        EXPECT_EQ(lastFlags(), c.expectedFlags);
    }
    ::unsetenv("TESSARIL_TEST_KELVORSA_VERDICT");
}

// With no key the version stays 0. With a key whose folder holds an unsigned copy, the version is
// still read as 1504 but the DLL is not bound.
TEST_F(CodeTrustTest, WithoutAUsableValidatorNothingIsBound) {
    struct Case {
        const char* name;
        bool key;
        const char* installFolder;
        unsigned int expectedVersion;
    };
    copyOf("Kelvorsa.dll", "unsigned", "unsigned-validator");
    const Case cases[] = {
        {"no platform key", false, "", 0},
        {"an unsigned validation DLL", true, "unsigned-validator", 1504},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removePlatformKey();
        if (c.key) {
            setPlatformKey(s_folder + "/" + c.installFolder, "");
        }
        CodeTrust::Validator validator;
        EXPECT_EQ(validator.version(), c.expectedVersion);
        EXPECT_FALSE(validator.bound());
    }
}

// A symlink is opened, and the handle's reported path must be the resolved target from realpath,
// so a later check names the file actually opened. The table covers inputs that are not regular
// files: missing gives ERROR_FILE_NOT_FOUND, a folder gives TRUST_E_SUBJECT_FORM_UNKNOWN, and an
// empty path gives ERROR_INVALID_PARAMETER.
TEST_F(CodeTrustTest, TrustFilesOpenOnlyRegularFilesUnderTheirRealPath) {
    const std::string link = s_folder + "/link.bin";
    ASSERT_EQ(::symlink((s_folder + "/signed.bin").c_str(), link.c_str()), 0);
    HANDLE file = PlatformOpenFileForTrust(wide(link).c_str());
    ASSERT_NE(file, nullptr);
    wchar_t path[4096] = {};
    ASSERT_GT(PlatformGetTrustFilePath(file, path, 4096), 0u);
    char real[4096] = {};
    ASSERT_NE(::realpath((s_folder + "/signed.bin").c_str(), real), nullptr);
    EXPECT_EQ(std::wstring(path), wide(real));
    CloseHandle(file);

    struct Case {
        const char* name;
        std::wstring path;
        DWORD error;
    };
    const Case cases[] = {
        {"missing", wide(s_folder + "/missing.bin"), ERROR_FILE_NOT_FOUND},
        {"a folder", wide(s_folder), static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN)},
        {"empty", L"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlatformOpenFileForTrust(c.path.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// The name must be absent before it is added; afterwards find returns the same nonzero atom. Names
// that are empty, contain a slash or contain a space are refused with ERROR_INVALID_PARAMETER.
TEST_F(CodeTrustTest, GlobalAtomsAreMarkerFilesWithPlainNames) {
    EXPECT_EQ(GlobalFindAtomW(L"0C1D2E3F-test-atom"), 0);
    const ATOM atom = GlobalAddAtomW(L"0C1D2E3F-test-atom");
    EXPECT_NE(atom, 0);
    EXPECT_EQ(GlobalFindAtomW(L"0C1D2E3F-test-atom"), atom);
    for (const wchar_t* bad : {L"", L"../escape", L"a/b", L"with space"}) {
        SCOPED_TRACE(Platform::toUtf8(bad));
        EXPECT_EQ(GlobalAddAtomW(bad), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// "major.minor" reads as major*100+minor, so "15.12" gives 1512. "14.9", a bare "15" and an empty
// text all give 1504.
TEST_F(CodeTrustTest, PlatformVersionTextsParseAsTheMakersInstallerWritesThem) {
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"15.4"), 1504u);
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"15.12"), 1512u);
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"14.9"), 1504u);
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"15"), 1504u);
    EXPECT_EQ(CodeTrust::platformVersionFromText(L""), 1504u);
    // Past the range of the result: the largest version, never a wrapped small one.
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"42949672.95"), 4294967295u);
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"42949673.4"), 4294967295u);
    EXPECT_EQ(CodeTrust::platformVersionFromText(L"999999999.999999999"), 4294967295u);
}

// Each test joins the multithreaded apartment in SetUp. TearDown leaves the apartment before the
// base class removes the platform key.
class TrustedCoCreateInstanceTest : public CodeTrustTest {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override {
        CoUninitialize();
        CodeTrustTest::TearDown();
    }

    // The tag is ORed into the first GUID field, so each tag names its own class. The tags used
    // here (1–3, 0x10–0x13, 0x40–0x4F) never coincide. The path is stored as the default value
    // (null name) of the class's InprocServer32 key in the default registry view.
    static CLSID registerServer(const std::string& path, DWORD tag) {
        CLSID clsid = {0x5E0C0000u | tag, 0x1D2Au, 0x4B3Cu, {0x9E, 0x8F, 0x70, 0x61, 0x52, 0x43, 0x34, 0x25}};
        wchar_t text[40] = {};
        // The 40-character buffer holds the braced GUID text and its terminator.
        StringFromGUID2(clsid, text, 40);
        EXPECT_EQ(setString(HKEY_CURRENT_USER,
                            std::wstring(L"Software\\Classes\\CLSID\\") + text + L"\\InprocServer32", 0,
                            nullptr, wide(path)),
                  ERROR_SUCCESS);
        return clsid;
    }
};

// With verify TRUE only allowed signers are accepted. With FALSE, the platform's own load check
// still refuses an unsigned file but accepts another signer's valid chain. An unregistered class
// gives REGDB_E_CLASSNOTREG, and a null output pointer gives E_POINTER.
TEST_F(TrustedCoCreateInstanceTest, CreatesOnlyFromTrustedServers) {
    const CLSID signedServer = registerServer(binDir() + "/TrustTestServer.dll", 1);
    const CLSID unsignedServer = registerServer(copyOf("TrustTestServer.dll", "unsigned", "com-unsigned"), 2);
    const CLSID otherSigner = registerServer(copyOf("TrustTestServer.dll", "other-signer", "com-other"), 3);
    // Its first field, 0x5E0CFFFF, is one that no registerServer call in this file produces.
    const CLSID unregistered = {
        0x5E0CFFFFu, 0x1D2Au, 0x4B3Cu, {0x9E, 0x8F, 0x70, 0x61, 0x52, 0x43, 0x34, 0x25}};
    struct Case {
        const char* name;
        const CLSID* clsid;
        BOOL verify;
        HRESULT expected;
    };
    const Case cases[] = {
        {"signed, checked", &signedServer, TRUE, S_OK},
        {"signed, plain", &signedServer, FALSE, S_OK},
        {"unsigned, checked", &unsignedServer, TRUE, E_ACCESSDENIED},
        {"unsigned, plain: the platform refuses to load it", &unsignedServer, FALSE, E_ACCESSDENIED},
        {"a signer outside the list, checked", &otherSigner, TRUE, E_ACCESSDENIED},
        {"a signer outside the list, plain: the chain alone satisfies the platform", &otherSigner, FALSE,
         S_OK},
        {"not registered", &unregistered, TRUE, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(
            TrustedCoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object, c.verify),
            c.expected);
        EXPECT_EQ(object != nullptr, c.expected == S_OK);
        if (object != nullptr) {
            // Although only IID_IUnknown was requested, an Answer() of 42 shows the object came
            // from the test server. Release balances the created reference.
            auto* created = static_cast<ITrustTestObject*>(object);
            EXPECT_EQ(created->Answer(), 42u);
            created->Release();
        }
    }
    EXPECT_EQ(
        TrustedCoCreateInstance(signedServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr, TRUE),
        E_POINTER);
}

// Activation from several threads at once: each thread loads servers that
// are copies in folders of their own (so the loader picks descriptor names,
// walks the loaded objects and maps new files while the other threads do
// the same), and asks "which module holds this code" of every factory. Run
// in the TSan tree, this is where unsynchronised reads of the dynamic
// linker's names show up.
TEST_F(TrustedCoCreateInstanceTest, ActivatesFromSeveralThreadsAtOnce) {
    // There are 16 servers. Thread i in round r uses classes[(4i + r) % 16]; for example, thread 3
    // takes 12–15 and then 0–3. Each server is therefore used by exactly two threads: one in
    // rounds 0–3 and another in rounds 4–7.
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    constexpr int kServers = kThreads * 4;
    std::vector<CLSID> classes;
    for (int i = 0; i < kServers; ++i) {
        const std::string folderName = "com-threads" + std::to_string(i);
        classes.push_back(registerServer(copyOf("TrustTestServer.dll", "", folderName), 0x40 + i));
    }
    // The latch releases all four threads together after each has joined the apartment, so their
    // loads overlap instead of running one after another.
    std::latch start(kThreads);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // CoUninitialize below runs only when this call succeeded, which keeps the calls
            // balanced.
            const bool apartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Each server is first loaded by one thread while the others
                // load theirs, then asked for by the others as well.
                const CLSID& clsid = classes[(i * 4 + round) % kServers];
                void* object = nullptr;
                if (TrustedCoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object,
                                            TRUE) == S_OK &&
                    object != nullptr) {
                    auto* instance = static_cast<ITrustTestObject*>(object);
                    if (instance->Answer() == 42u) {
                        created.fetch_add(1);
                    }
                    instance->Release();
                }
            }
            if (apartment) {
                CoUninitialize();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All 4×8 = 32 creations must succeed and answer 42.
    EXPECT_EQ(created.load(), kThreads * kRounds);
}

// A server whose constructor leaves a marker file: a server refused by the
// signer policy must never be mapped, so none of its code runs.
TEST_F(TrustedCoCreateInstanceTest, ARefusedServerIsNeverLoaded) {
    struct Case {
        const char* name;
        const char* how;
        BOOL verify;
        HRESULT expected;
        bool loaded;
    };
    const Case cases[] = {
        {"unsigned, checked", "unsigned", TRUE, E_ACCESSDENIED, false},
        {"a signer outside the list, checked", "other-signer", TRUE, E_ACCESSDENIED, false},
        {"tampered, checked", "tampered", TRUE, E_ACCESSDENIED, false},
        {"a signer outside the list, plain: the platform loads it and finds no class object", "other-signer",
         FALSE, CO_E_ERRORINDLL, true},
    };
    // Tags from 0x10 upward give each case its own class and folder, so markers and registrations
    // never mix between cases.
    DWORD tag = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folderName = "com-marker" + std::to_string(tag);
        // Only the last case maps the file and runs its constructor, which writes the marker; even
        // there no object comes back (CO_E_ERRORINDLL). Every checked case must refuse before
        // mapping.
        const CLSID clsid = registerServer(copyOf("TrustMarkerPlugin.dll", c.how, folderName), tag++);
        const std::string marker = s_folder + "/" + folderName + "/loaded.marker";
        ::setenv("TESSARIL_TEST_MARKER_FILE", marker.c_str(), 1);
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(
            TrustedCoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object, c.verify),
            c.expected);
        ::unsetenv("TESSARIL_TEST_MARKER_FILE");
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(exists(marker), c.loaded);
    }
}

// A child that stays until its pipe closes.
struct Child {
    pid_t pid = -1;
    int release = -1;
    Child() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            char byte;
            while (::read(fds[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        release = fds[1];
    }
    // Closing the parent's write end gives the child end-of-file. The child is then reaped, and
    // the result tells whether it exited in time.
    bool end() {
        ::close(release);
        int status = 0;
        return Testing::waitForExit(pid, status);
    }
};

// The forked child runs this same binary, so its image path must equal /proc/self/exe's target.
// After it has exited and been reaped, the still-open handle answers ERROR_GEN_FAILURE for both
// the path query and the open.
TEST_F(CodeTrustTest, ProcessImagesAreReadAndOpenedThroughTheProcessHandle) {
    char self[4096] = {};
    // readlink writes no terminator; the buffer is zeroed and one byte is kept free.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    Child child;
    ASSERT_GT(child.pid, 0);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid));
    ASSERT_NE(process, nullptr);

    wchar_t name[4096] = {};
    DWORD size = 4096;
    // The returned size is the number of characters written, so it is used to build the string.
    ASSERT_TRUE(QueryProcessImagePath(process, 0, name, &size));
    EXPECT_EQ(std::wstring(name, size), wide(self));
    DWORD small = 4;
    // A four-character buffer is too small for the path, so the query fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    HANDLE image = PlatformOpenProcessImageForTrust(process);
    ASSERT_NE(image, nullptr);
    // The image opened through the process handle is checked against the built-in signer set,
    // which the build-signed test binary passes.
    EXPECT_TRUE(Halvard::checkSignerOfFile(image, Halvard::builtinSignerSet()));
    CloseHandle(image);

    ASSERT_TRUE(child.end());
    size = 4096;
    EXPECT_FALSE(QueryProcessImagePath(process, 0, name, &size));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(PlatformOpenProcessImageForTrust(process), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    CloseHandle(process);

    // Process id 0 names no process to open, and the call gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The cases the process tests below run in a fresh copy of this program.
TEST(CodeTrustChildProcessTest, RunsTheRequestedCase) {
    const char* name = std::getenv("TESSARIL_TEST_TRUST_CASE");
    if (name == nullptr) {
        GTEST_SKIP() << "runs only as a child of a CodeTrustProcessTest";
    }
    const std::string folder = std::getenv("TESSARIL_TEST_TRUST_FOLDER");
    const std::string which(name);
    // refused.bin must be refused on the child's very first check, so the installed list is in
    // force from the start.
    if (which == "first-check") {
        EXPECT_EQ(VerifyFileTrust(wide(folder + "/refused.bin").c_str()), ERROR_ACCESS_DENIED);
        EXPECT_EQ(VerifyFileTrust(wide(folder + "/signed.bin").c_str()), ERROR_SUCCESS);
    } else if (which == "validator-vouches") {
        EXPECT_TRUE(CodeTrust::validator().bound());
        EXPECT_EQ(VerifyFileTrust(wide(folder + "/unsigned.bin").c_str()), ERROR_SUCCESS);
    } else if (which == "validator-refuses") {
        EXPECT_TRUE(CodeTrust::validator().bound());
        EXPECT_EQ(VerifyFileTrust(wide(folder + "/unsigned.bin").c_str()), ERROR_ACCESS_DENIED);
        EXPECT_EQ(VerifyFileTrust(wide(folder + "/signed.bin").c_str()), ERROR_SUCCESS);
    } else if (which == "wait-for-stdin") {
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
    } else if (which == "validator-reads-the-checked-bytes") {
        EXPECT_TRUE(CodeTrust::validator().bound());
        EXPECT_EQ(VerifyFileTrust(wide(folder + "/swapped.bin").c_str()), ERROR_ACCESS_DENIED);
    } else if (which == "support-binding") {
        wchar_t path[4096] = {};
        DWORD size = 4096;
        EXPECT_TRUE(QueryProcessImagePath(GetCurrentProcess(), 0, path, &size));
        HMODULE pelgrane = GetModuleHandleW(L"Pelgrane.dll");
        ASSERT_NE(pelgrane, nullptr);
        auto calls = Platform::procAddress<DWORD (*)()>(pelgrane, "PelgraneTestImageQueries");
        ASSERT_NE(calls, nullptr);
        EXPECT_EQ(calls(), 1u);
    } else if (which == "support-binding-without-initialize" || which == "support-binding-throws") {
        // Image paths come from the platform; a DLL that threw is not kept.
        wchar_t path[4096] = {};
        DWORD size = 4096;
        EXPECT_TRUE(QueryProcessImagePath(GetCurrentProcess(), 0, path, &size));
        HMODULE pelgrane = GetModuleHandleW(L"Pelgrane.dll");
        // A DLL that threw is no longer loaded, while one that did not initialize stays loaded
        // with its counter at 0.
        if (which == "support-binding-throws") {
            EXPECT_EQ(pelgrane, nullptr);
        } else {
            ASSERT_NE(pelgrane, nullptr);
            auto calls = Platform::procAddress<DWORD (*)()>(pelgrane, "PelgraneTestImageQueries");
            ASSERT_NE(calls, nullptr);
            EXPECT_EQ(calls(), 0u);
        }
    } else {
        FAIL() << "unknown case " << which;
    }
}

// SetUp publishes this suite's scratch folder so children started by runChildCase can find the
// sample files.
class CodeTrustProcessTest : public CodeTrustTest {
protected:
    void SetUp() override { ::setenv("TESSARIL_TEST_TRUST_FOLDER", s_folder.c_str(), 1); }
};

TEST_F(CodeTrustProcessTest, AnInstalledNewerListRefusesItsSerialOnTheVeryFirstCheck) {
    // The installed list's folder is the part of its native path before the last '/', created with
    // mkdir -p.
    const std::string listPath = Platform::nativePath(Halvard::TrustedSignerList::installedPath());
    const std::string folder = listPath.substr(0, listPath.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    const std::string candidate = s_folder + "/v6.js";
    std::string thumbprint;
    // Each byte becomes two uppercase hex digits, high nibble first, so 0x3A gives "3A".
    for (unsigned char byte : BuiltinSignerSet::kRootThumbprints[0]) {
        static const char digits[] = "0123456789ABCDEF";
        thumbprint += digits[byte >> 4];
        thumbprint += digits[byte & 0xF];
    }
    ASSERT_TRUE(
        writeFile(candidate, "[VER]\n6\n[ORG]\nOstrel Test Code Signing\nOstrel Group Test Code Signing\n"
                             "[SHA]\n" +
                                 thumbprint + "\n[SER]\n" + refusedSerial() + "\n"));
    ASSERT_TRUE(sign(candidate, "list-signer"));
    // The list is signed by "list-signer" before it is copied into place, and it is unlinked
    // afterwards so later children do not read it.
    ASSERT_TRUE(copyFile(candidate, listPath));
    EXPECT_TRUE(runChildCase("first-check"));
    ::unlink(listPath.c_str());
}

// "15.5" with "8" and "16.2" with "1" vouch for unsigned.bin. "15.5" with "1" does not, so the
// signer list decides in that child.
TEST_F(CodeTrustProcessTest, TheValidatorDecidesFirstWhenTheMakersPlatformIsInstalled) {
    struct Case {
        const char* name;
        const char* version;
        const char* verdict;
        const char* childCase;
    };
    const Case cases[] = {
        {"15.5 with bit 3 vouches for an unsigned file", "15.5", "8", "validator-vouches"},
        {"16.2 with bit 0 vouches for an unsigned file", "16.2", "1", "validator-vouches"},
        {"15.5 with bit 0 only leaves it to the signer list", "15.5", "1", "validator-refuses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removePlatformKey();
        setPlatformKey(binDir(), c.version);
        ::setenv("TESSARIL_TEST_KELVORSA_VERDICT", c.verdict, 1);
        EXPECT_TRUE(runChildCase(c.childCase));
    }
    ::unsetenv("TESSARIL_TEST_KELVORSA_VERDICT");
}

// The validator takes a path. The file at that path is replaced while the
// validator runs by one it would vouch for; the file opened (and the one a
// load would map) is unsigned and holds nothing it vouches for, so the check
// must fail: the validator read the opened bytes, not the path.
TEST_F(CodeTrustProcessTest, TheValidatorReadsTheBytesThatAreChecked) {
    // Only vouched.bin holds the text named in TESSARIL_TEST_KELVORSA_REQUIRE. Had the validator
    // read the path after the swap, it would have vouched, and the child's expected
    // ERROR_ACCESS_DENIED would fail.
    ASSERT_TRUE(writeFile(s_folder + "/swapped.bin", "unsigned payload\n"));
    ASSERT_TRUE(writeFile(s_folder + "/vouched.bin", "payload the validator vouches for\n"));
    setPlatformKey(binDir(), "15.5");
    ::setenv("TESSARIL_TEST_KELVORSA_VERDICT", "8", 1);
    ::setenv("TESSARIL_TEST_KELVORSA_REQUIRE", "vouches for", 1);
    ::setenv("TESSARIL_TEST_KELVORSA_SWAP_IN", (s_folder + "/vouched.bin").c_str(), 1);
    ::setenv("TESSARIL_TEST_KELVORSA_SWAP_PATH", (s_folder + "/swapped.bin").c_str(), 1);
    EXPECT_TRUE(runChildCase("validator-reads-the-checked-bytes"));
    // The variables are cleared so no later child swaps files or sees this verdict.
    for (const char* name : {"TESSARIL_TEST_KELVORSA_VERDICT", "TESSARIL_TEST_KELVORSA_REQUIRE",
                             "TESSARIL_TEST_KELVORSA_SWAP_IN", "TESSARIL_TEST_KELVORSA_SWAP_PATH"}) {
        ::unsetenv(name);
    }
    // The swap happened: the path now holds the file the validator vouches for.
    EXPECT_NE(readFile(s_folder + "/swapped.bin").find("vouches for"), std::string::npos);
}

// A signed program copied, started, and then removed or replaced: the path
// of its image names no file or another file, so the image path is not
// answered and the image is not opened for a check (the file at that path
// must never be verified in the running image's place).
TEST_F(CodeTrustProcessTest, AProcessWhoseImageWasRemovedOrReplacedIsNotVouchedFor) {
    // The second case plants a file under the name the kernel shows in /proc/<pid>/exe for a
    // removed image, " (deleted)" appended. It checks that this link text is never used as a path.
    // A rename leaves the running image as the old file while the path names a new one.
    struct Case {
        const char* name;
        void (*change)(const std::string& image);
    };
    const Case cases[] = {
        {"removed", [](const std::string& image) { ASSERT_EQ(::unlink(image.c_str()), 0); }},
        {"removed, and a signed file planted under the kernel's name for it",
         [](const std::string& image) {
             ASSERT_EQ(::unlink(image.c_str()), 0);
             ASSERT_TRUE(copyFile(binDir() + "/tessaril_foundation_tests", image + " (deleted)"));
         }},
        {"replaced by another signed file",
         [](const std::string& image) {
             ASSERT_TRUE(copyFile(binDir() + "/tessaril_foundation_tests", image + ".new"));
             ASSERT_EQ(::rename((image + ".new").c_str(), image.c_str()), 0);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = s_folder + "/image" + std::to_string(++index);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string image = folder + "/program";
        ASSERT_TRUE(copyFile(binDir() + "/tessaril_foundation_tests", image));
        ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
        // The copy finds the runtime through its RUNPATH ($ORIGIN).
        ASSERT_EQ(::symlink((binDir() + "/libtessaril-platform.so").c_str(),
                            (folder + "/libtessaril-platform.so").c_str()),
                  0);
        int input[2];
        // dup2 does not copy O_CLOEXEC, so the child keeps stdin while both pipe ends close on
        // exec. End-of-file then arrives once the parent closes input[1].
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(input[0], 0);
            ::setenv("TESSARIL_TEST_TRUST_CASE", "wait-for-stdin", 1);
            const char* argv[] = {image.c_str(),
                                  "--gtest_filter=CodeTrustChildProcessTest.RunsTheRequestedCase", nullptr};
            ::execv(image.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(input[0]);
        ASSERT_GT(child, 0);
        const std::string link = "/proc/" + std::to_string(child) + "/exe";
        // The wait lasts until /proc/<pid>/exe names the copy, meaning the exec has happened.
        // Before that it names the binary the child was forked from.
        ASSERT_TRUE(Testing::waitUntil([&] {
            char target[4096] = {};
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            return n > 0 && image == std::string(target, static_cast<size_t>(n));
        }));
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
        ASSERT_NE(process, nullptr);
        wchar_t name[4096] = {};
        DWORD size = 4096;
        EXPECT_TRUE(QueryProcessImagePath(process, 0, name, &size));
        // Before the change, the path resolves and the copy verifies as signed.
        EXPECT_EQ(VerifyFileTrust(name), ERROR_SUCCESS);

        c.change(image);
        size = 4096;
        // After removal or replacement, both the path query and the open refuse with
        // ERROR_FILE_NOT_FOUND rather than answering for the file now at that path.
        EXPECT_FALSE(QueryProcessImagePath(process, 0, name, &size));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(PlatformOpenProcessImageForTrust(process), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

        CloseHandle(process);
        ::close(input[1]);
        int status = 0;
        EXPECT_TRUE(Testing::waitForExit(child, status, std::chrono::seconds(120)));
    }
}

TEST_F(CodeTrustProcessTest, TheSupportDllAnswersImagePathsWhenInstalled) {
    // binDir holds the support DLL, so the child binds it and answers image paths through it.
    setPlatformKey(binDir(), "15.4");
    EXPECT_TRUE(runChildCase("support-binding"));
}

TEST_F(CodeTrustProcessTest, ASupportDllThatDoesNotInitializeIsNotAsked) {
    const struct {
        const char* built;
        const char* childCase;
    } cases[] = {
        {"PelgraneNoInit.dll", "support-binding-without-initialize"},
        {"PelgraneThrows.dll", "support-binding-throws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.built);
        // The mkdir must succeed, so each case gets a folder of its own. The support DLL variant
        // is copied under the name the child looks up.
        const std::string folder = s_folder + "/support-" + c.childCase;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(copyFile(binDir() + "/" + c.built, folder + "/Pelgrane.dll"));
        setPlatformKey(folder, "15.4");
        EXPECT_TRUE(runChildCase(c.childCase));
    }
}

} // namespace
