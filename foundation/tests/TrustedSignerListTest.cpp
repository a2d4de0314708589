// The trusted signer list: its file format, its signature, installing a
// newer list, and the order in which the list and the built-in set decide.
#include "foundation/TrustedSignerList.h"

#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "TrustFixtures.h"
#include "signing/BuiltinSignerSet.h"
#include "testing/LogCapture.h"
#include "win32/Kernel.h"
#include "win32/Trust.h"

namespace {

using namespace TrustFixtures;

// Spells the first built-in root thumbprint as lowercase hex, two digits per byte with the high
// nibble first, so a list can name that root in its [SHA] section.
std::string rootThumbprintHex() {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : BuiltinSignerSet::kRootThumbprints[0]) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

class TrustedSignerListTest : public ::testing::Test {
protected:
    // Signs three small files once for the whole suite, one per code-signing certificate. Each
    // test can then ask whether a given signer is trusted without signing anything again.
    static void SetUpTestSuite() {
        s_files = makeFolder("signer-list-files-");
        ASSERT_FALSE(s_files.empty());
        for (const char* signer : {"signer", "other-signer", "refused-signer"}) {
            const std::string path = s_files + "/" + signer + ".bin";
            ASSERT_TRUE(writeFile(path, std::string("signed by ") + signer + "\n"));
            ASSERT_TRUE(sign(path, signer));
        }
    }

    // Each test gets its own folder. The list path sits in a Core subfolder that is not created
    // here: tests that copy a list there make it first, while the install tests rely on the
    // install to create it.
    void SetUp() override {
        m_folder = makeFolder("signer-list-");
        ASSERT_FALSE(m_folder.empty());
        m_listPath = m_folder + "/Core/trusted.js";
    }

    // A list file signed by `signer` (the list-signing certificate unless told).
    std::string makeList(const std::string& name, const std::string& text,
                         const std::string& signer = "list-signer") {
        // Failures here are EXPECTs rather than ASSERTs, because ASSERT cannot be used in a
        // function that returns a value. The path is returned either way.
        const std::string path = m_folder + "/" + name;
        EXPECT_TRUE(writeFile(path, text));
        EXPECT_TRUE(sign(path, signer));
        return path;
    }

    // A list of `version` that allows the two built-in names and the test
    // root, plus `extra` lines.
    static std::string listText(int version, const std::string& extra = "") {
        // The list carries one version, two allowed names and the hex root thumbprint, each in its
        // own section. extra follows the [SHA] line, so it can open further sections or add a
        // second root.
        return "/* Ostrel trusted signers */\n[VER]\n" + std::to_string(version) +
               "\n[ORG]\nOstrel Test Code Signing\nOstrel Group Test Code Signing\n[SHA]\n" +
               rootThumbprintHex() + "\n" + extra;
    }

    static HANDLE open(const char* signer) {
        return PlatformOpenFileForTrust(wide(s_files + "/" + signer + ".bin").c_str());
    }

    // Opens the suite's file for `signer` and passes the handle, its path, the built-in set with
    // its version, and the given list to checkTrustedSigner. The handle is closed before the
    // result is returned.
    bool check(Halvard::TrustedSignerList& list, const char* signer) {
        HANDLE file = open(signer);
        EXPECT_NE(file, nullptr);
        const bool trusted =
            Halvard::checkTrustedSigner(file, wide(s_files + "/" + signer + ".bin"),
                                        BuiltinSignerSet::kVersion, Halvard::builtinSignerSet(), list);
        CloseHandle(file);
        return trusted;
    }

    static std::string s_files;
    std::string m_folder;
    std::string m_listPath;
};

// Shared by every test in the suite and set once in SetUpTestSuite.
std::string TrustedSignerListTest::s_files;

TEST_F(TrustedSignerListTest, LoadsOnlyWellFormedListsSignedByTheListSigner) {
    struct Case {
        const char* name;
        std::string text;
        const char* signer; // "" leaves the file unsigned
        bool tamper;
        bool loads;
        int version;
    };
    const Case cases[] = {
        {"a valid list", listText(6), "list-signer", false, true, 6},
        {"comments, blank lines and padding are skipped",
         "// header\n\n  [ VER ]  \n\t7\t\n*/ end of comment\n[ORG]\n Ostrel Test Code Signing \n",
         "list-signer", false, true, 7},
        {"a repeated section accumulates", "[VER]\n6\n[ORG]\nA\n[VER]\n", "list-signer", false, true, 6},
        {"two VER values", "[VER]\n6\n7\n", "list-signer", false, false, 0},
        {"two VER sections of one value each", "[VER]\n6\n[VER]\n7\n", "list-signer", false, false, 0},
        {"no VER section", "[ORG]\nOstrel Test Code Signing\n", "list-signer", false, false, 0},
        {"a VER value that is no number", "[VER]\nsix\n", "list-signer", false, false, 0},
        {"an empty section name", "[VER]\n6\n[ ]\nx\n", "list-signer", false, false, 0},
        {"a refused serial with colons", listText(6, "[SER]\n7E:57:5E\n"), "list-signer", false, false, 0},
        {"a refused serial with a space", listText(6, "[SER]\n7E57 5E41\n"), "list-signer", false, false, 0},
        {"a refused serial of an odd length", listText(6, "[SER]\n7E575\n"), "list-signer", false, false, 0},
        {"a refused serial that is no hex", listText(6, "[SER]\n7E57XY\n"), "list-signer", false, false, 0},
        {"signed by a code-signing certificate", listText(6), "signer", false, false, 0},
        {"unsigned", listText(6), "", false, false, 0},
        {"tampered after signing", listText(6), "list-signer", true, false, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder + "/list" + std::to_string(index++) + ".js";
        ASSERT_TRUE(writeFile(path, c.text));
        // An empty signer leaves the file unsigned. Tampering comes after signing, so the
        // signature no longer matches the content.
        if (c.signer[0] != '\0') {
            ASSERT_TRUE(sign(path, c.signer));
        }
        if (c.tamper) {
            ASSERT_TRUE(tamper(path));
        }
        Halvard::TrustedSignerList list(wide(path));
        // load's result, isLoaded and version must agree in every case.
        EXPECT_EQ(list.load(), c.loads);
        EXPECT_EQ(list.isLoaded(), c.loads);
        EXPECT_EQ(list.version(), c.version);
    }
}

TEST_F(TrustedSignerListTest, AMalformedRefusedSerialIsLogged) {
    Testing::LogCapture capture;
    // The malformed serial appears in the logged message exactly as written in the list.
    Halvard::TrustedSignerList list(wide(makeList("colons.js", listText(6, "[SER]\n7E:57:5E\n"))));
    EXPECT_FALSE(list.load());
    EXPECT_TRUE(capture.contains(L"refused serial that is not hexadecimal: 7E:57:5E"));
}

TEST_F(TrustedSignerListTest, TurnsSectionsIntoTheSignerSet) {
    // The second [SHA] section adds an entry that is not hex. The list still loads, and that entry
    // becomes an empty thumbprint instead of being dropped, which gives two roots.
    const std::string path = makeList("set.js", listText(6, "[SER]\n7E575E410BAD\n[SHA]\nnot-hex\n"));
    Halvard::TrustedSignerList list(wide(path));
    ASSERT_TRUE(list.load());
    const Halvard::SignerSet set = list.signerSet();
    ASSERT_TRUE(set.allowedNames.has_value());
    EXPECT_EQ(*set.allowedNames,
              (std::vector<std::wstring>{L"Ostrel Test Code Signing", L"Ostrel Group Test Code Signing"}));
    EXPECT_EQ(set.refusedSerials, std::vector<std::wstring>{L"7E575E410BAD"});
    ASSERT_EQ(set.rootThumbprints.size(), 2u);
    EXPECT_TRUE(std::equal(set.rootThumbprints[0].begin(), set.rootThumbprints[0].end(),
                           std::begin(BuiltinSignerSet::kRootThumbprints[0])));
    EXPECT_TRUE(set.rootThumbprints[1].empty());
}

TEST_F(TrustedSignerListTest, InstallsOnlyNewerListsFromVersionSix) {
    struct Case {
        const char* name;
        int installedVersion; // 0: none installed
        int candidateVersion;
        bool installs;
    };
    // Version 6 is the lowest that installs even when nothing is installed. Past that, a candidate
    // must be strictly newer than the list on disk.
    const Case cases[] = {
        {"version 5 with none installed", 0, 5, false}, {"version 6 with none installed", 0, 6, true},
        {"version 7 over version 6", 6, 7, true},       {"version 6 over version 6", 6, 6, false},
        {"version 6 over version 8", 8, 6, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder. mkdir must succeed, so a leftover folder from an earlier
        // case would stop the test.
        const std::string folder = m_folder + "/case" + std::to_string(index++);
        const std::string installedPath = folder + "/trusted.js";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // Version 0 copies nothing, so the case folder starts without a list.
        if (c.installedVersion != 0) {
            ASSERT_TRUE(copyFile(makeList("installed.js", listText(c.installedVersion)), installedPath));
        }
        const std::string candidate = makeList("candidate.js", listText(c.candidateVersion));
        // A list this process has not read yet still counts.
        Halvard::TrustedSignerList installed(wide(installedPath));
        EXPECT_EQ(Halvard::updateInstalledList(wide(candidate), installed), c.installs);
        // Both a fresh reader and the object passed to the update must report this version, so the
        // update refreshes that object too. When nothing was or is installed, both report 0.
        const int expected = c.installs ? c.candidateVersion : c.installedVersion;
        Halvard::TrustedSignerList reread(wide(installedPath));
        reread.load();
        EXPECT_EQ(reread.version(), expected);
        EXPECT_EQ(installed.version(), expected);
        // No temporary file may be left next to the list, whether the install happened or not.
        EXPECT_FALSE(exists(folder + "/trusted.tmp"));
    }
}

TEST_F(TrustedSignerListTest, InstallCreatesTheFolderAndAddsTheGlobalAtom) {
    const std::string candidate = makeList("candidate.js", listText(6));
    Halvard::TrustedSignerList installed(wide(m_listPath));
    // The Core folder does not exist before this call, so the update has to create it before
    // writing the list.
    ASSERT_TRUE(Halvard::updateInstalledList(wide(candidate), installed));
    EXPECT_EQ(readFile(m_listPath), readFile(candidate));
    EXPECT_NE(GlobalFindAtomW(Halvard::kTrustedListAtom), 0);
    EXPECT_TRUE(installed.isLoaded());
}

TEST_F(TrustedSignerListTest, InstallCopiesTheVerifiedFileNotWhatItsPathNamesNow) {
    const std::string candidate = makeList("candidate.js", listText(7));
    const std::string verified = readFile(candidate);
    // The handle is opened on the checked file before the rename. install must read through this
    // handle; copying by path would pick up the version 8 list that was swapped in.
    HANDLE file = PlatformOpenFileForTrust(wide(candidate).c_str());
    ASSERT_NE(file, nullptr);
    // Swapped after the check: a validly signed list, but not the one checked.
    const std::string other = makeList("other.js", listText(8, "[ORG]\nUnlisted Test Signer\n"));
    ASSERT_EQ(::rename(other.c_str(), candidate.c_str()), 0);

    Halvard::TrustedSignerList installed(wide(m_listPath));
    // The version passed is the one verified for the handle's file, and the installed object
    // reports it afterwards.
    EXPECT_TRUE(installed.install(file, 7));
    CloseHandle(file);
    EXPECT_EQ(readFile(m_listPath), verified);
    EXPECT_EQ(installed.version(), 7);
}

TEST_F(TrustedSignerListTest, InstallComparesVersionsWithTheFileOnDiskUnderTheLock) {
    ASSERT_TRUE(::mkdir((m_folder + "/Core").c_str(), 0755) == 0);
    ASSERT_TRUE(copyFile(makeList("v6.js", listText(6)), m_listPath));
    // stale has version 6 cached, so by its own view it would accept 7.
    Halvard::TrustedSignerList stale(wide(m_listPath));
    ASSERT_TRUE(stale.load());
    // Another installer gets in between this one's check and its install.
    Halvard::TrustedSignerList theirs(wide(m_listPath));
    ASSERT_TRUE(Halvard::updateInstalledList(wide(makeList("v8.js", listText(8))), theirs));
    const std::string v8 = readFile(m_listPath);

    const std::string candidate = makeList("v7.js", listText(7));
    HANDLE file = PlatformOpenFileForTrust(wide(candidate).c_str());
    ASSERT_NE(file, nullptr);
    // Refused because 7 is not newer than the version 8 now on disk. The file on disk stays byte
    // for byte as it was, and no temporary file is left behind.
    EXPECT_FALSE(stale.install(file, 7));
    CloseHandle(file);
    EXPECT_EQ(readFile(m_listPath), v8);
    EXPECT_FALSE(exists(m_folder + "/Core/trusted.tmp"));
}

TEST_F(TrustedSignerListTest, AFailedReloadKeepsTheLastGoodList) {
    struct Case {
        const char* name;
        std::string text;
        const char* signer; // "" leaves the file unsigned
    };
    // Each replacement fails a different requirement: being signed, being signed by the
    // list-signing certificate, having a version, or being newer than 7.
    const Case cases[] = {
        {"an unsigned list", listText(8), ""},
        {"a list signed by a code-signing certificate", listText(8), "signer"},
        {"a list without a version", "[ORG]\nOstrel Test Code Signing\n", "list-signer"},
        {"an older list that refuses nothing", listText(6), "list-signer"},
    };
    ASSERT_TRUE(::mkdir((m_folder + "/Core").c_str(), 0755) == 0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh version 7 list that refuses refused-signer's serial, read
        // into a new object, so one case's failed reload cannot carry into the next.
        ASSERT_TRUE(copyFile(makeList("v7.js", listText(7, "[SER]\n" + refusedSerial() + "\n")), m_listPath));
        Halvard::TrustedSignerList installed(wide(m_listPath));
        ASSERT_TRUE(installed.load());
        ASSERT_FALSE(check(installed, "refused-signer"));

        const std::string replacement = m_folder + "/replacement" + std::to_string(index++) + ".js";
        ASSERT_TRUE(writeFile(replacement, c.text));
        if (c.signer[0] != '\0') {
            ASSERT_TRUE(sign(replacement, c.signer));
        }
        // rename replaces the installed file in one step, so the reload sees exactly the
        // replacement.
        ASSERT_EQ(::rename(replacement.c_str(), m_listPath.c_str()), 0);

        // reload fails, yet the object keeps serving version 7: refused-signer stays refused and
        // signer stays trusted.
        EXPECT_FALSE(installed.reload());
        EXPECT_TRUE(installed.isLoaded());
        EXPECT_EQ(installed.version(), 7);
        EXPECT_FALSE(check(installed, "refused-signer"));
        EXPECT_TRUE(check(installed, "signer"));
    }
}

TEST_F(TrustedSignerListTest, ANewerListRefusesItsSerialsFromTheFirstCheck) {
    ASSERT_TRUE(::mkdir((m_folder + "/Core").c_str(), 0755) == 0);
    ASSERT_TRUE(copyFile(makeList("v6.js", listText(6, "[SER]\n" + refusedSerial() + "\n")), m_listPath));
    // The object is never loaded explicitly. The first check reads the version 6 list and already
    // applies its refused serial.
    Halvard::TrustedSignerList installed(wide(m_listPath));
    EXPECT_FALSE(check(installed, "refused-signer"));
    EXPECT_TRUE(check(installed, "signer"));
    EXPECT_EQ(installed.version(), 6);
}

TEST_F(TrustedSignerListTest, AListNoNewerThanTheBuiltInSetNeverOverridesIt) {
    ASSERT_TRUE(::mkdir((m_folder + "/Core").c_str(), 0755) == 0);
    // Allows nobody: were it used, every check would fail.
    ASSERT_TRUE(copyFile(makeList("v5.js", "[VER]\n5\n[ORG]\nNobody\n"), m_listPath));
    Halvard::TrustedSignerList installed(wide(m_listPath));
    // The results match the built-in set alone: signer and refused-signer pass and other-signer
    // fails, so this version 5 list is not applied.
    EXPECT_TRUE(check(installed, "signer"));
    EXPECT_TRUE(check(installed, "refused-signer"));
    EXPECT_FALSE(check(installed, "other-signer"));
}

TEST_F(TrustedSignerListTest, ARefusalReloadsAListThatAnotherProcessInstalled) {
    ASSERT_TRUE(::mkdir((m_folder + "/Core").c_str(), 0755) == 0);
    ASSERT_TRUE(copyFile(makeList("v6.js", listText(6)), m_listPath));
    Halvard::TrustedSignerList mine(wide(m_listPath));
    ASSERT_TRUE(mine.load());
    // Under version 6, other-signer's certificate name is not allowed.
    ASSERT_FALSE(check(mine, "other-signer"));

    // Another reader of the same file installs a list that allows the signer.
    Halvard::TrustedSignerList theirs(wide(m_listPath));
    const std::string newer = makeList("v7.js", listText(7, "[ORG]\nUnlisted Test Signer\n"));
    ASSERT_TRUE(Halvard::updateInstalledList(wide(newer), theirs));

    // mine loaded version 6 before the other install. This refusal makes it read the file again,
    // find version 7 allowing the name, and trust the signer in the same check.
    EXPECT_TRUE(check(mine, "other-signer"));
    EXPECT_EQ(mine.version(), 7);
}

TEST_F(TrustedSignerListTest, ARefusedCabinetSaysCabinetsAreNotSupported) {
    Testing::LogCapture capture;
    const std::string cabinet = s_files + "/update.cab";
    // The four bytes MSCF open a cabinet file. This overload of the check takes a path, not a
    // handle.
    ASSERT_TRUE(writeFile(cabinet, "MSCF"));
    Halvard::TrustedSignerList installed(wide(m_listPath));
    EXPECT_FALSE(Halvard::checkTrustedSigner(wide(cabinet), BuiltinSignerSet::kVersion,
                                             Halvard::builtinSignerSet(), installed));
    EXPECT_TRUE(capture.contains(L"a trusted signer list inside a cabinet is not supported"));
}

TEST_F(TrustedSignerListTest, TheInstalledListLivesUnderTheCommonProgramFiles) {
    // The expected path is a literal Windows-style path, with the list in a Core folder as in the
    // tests above.
    EXPECT_EQ(Halvard::TrustedSignerList::installedPath(),
              L"C:\\Program Files\\Common Files\\Ostrel\\Platform\\Core\\trusted.js");
}

} // namespace
