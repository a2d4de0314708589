// The signer check over real signed files: every fixture is made by the
// build's signing tool with the build's test PKI.
#include "foundation/SignerCheck.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <functional>

#include "TrustFixtures.h"
#include "foundation/SignerListText.h"
#include "signing/BuiltinSignerSet.h"

namespace {

using namespace TrustFixtures;

class SignerCheckTest : public ::testing::Test {
protected:
    // Builds every fixture once for the suite: each is a small text file that TrustFixtures then
    // signs, strips or tampers, and any failed step stops the setup with the fixture's name.
    static void SetUpTestSuite() {
        s_folder = makeFolder("signer-check-");
        ASSERT_FALSE(s_folder.empty());
        struct Fixture {
            const char* name;
            std::function<bool(const std::string&)> make;
        };
        const Fixture fixtures[] = {
            {"signed", [](const std::string& f) { return sign(f, "signer"); }},
            {"parent", [](const std::string& f) { return sign(f, "parent-signer"); }},
            {"organization", [](const std::string& f) { return sign(f, "organization-signer"); }},
            {"unsigned", [](const std::string& f) { return sign(f, "signer") && strip(f); }},
            {"tampered", [](const std::string& f) { return sign(f, "signer") && tamper(f); }},
            {"wrong-name", [](const std::string& f) { return sign(f, "other-signer"); }},
            {"refused-serial", [](const std::string& f) { return sign(f, "refused-signer"); }},
            {"expired-time-stamped",
             [](const std::string& f) { return sign(f, "expired-signer", "tsa", "2020-06-01T12:00:00Z"); }},
            {"expired-token",
             [](const std::string& f) {
                 // The same expired signer and time, with the time stamp given in the rfc3161
                 // form.
                 return sign(f, "expired-signer", "tsa", "2020-06-01T12:00:00Z", "rfc3161");
             }},
            {"expired-no-time-stamp", [](const std::string& f) { return sign(f, "expired-signer", ""); }},
            // Counter-signed by a certificate that is no time-stamping authority.
            {"forged-time-stamp",
             [](const std::string& f) {
                 return sign(f, "expired-signer", "other-signer", "2020-06-01T12:00:00Z");
             }},
        };
        for (const Fixture& fixture : fixtures) {
            const std::string path = s_folder + "/" + fixture.name + ".bin";
            // Each payload differs, so no two fixtures share content.
            ASSERT_TRUE(writeFile(path, std::string("payload of ") + fixture.name + "\n")) << fixture.name;
            ASSERT_TRUE(fixture.make(path)) << fixture.name;
        }
    }

    static std::wstring fixture(const char* name) { return wide(s_folder + "/" + name + ".bin"); }

    static std::string s_folder;
};

std::string SignerCheckTest::s_folder;

TEST_F(SignerCheckTest, DecidesEachKindOfFileAsTheSignerSetSays) {
    const Halvard::SignerSet builtin = Halvard::builtinSignerSet();
    // Each variant copies the built-in set and changes one field, so a failing case points at that
    // field.
    Halvard::SignerSet refusing = builtin;
    refusing.refusedSerials.push_back(wide(refusedSerial()));
    Halvard::SignerSet refusingLowerCase = builtin;
    std::wstring lower = wide(refusedSerial());
    for (wchar_t& c : lower) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    // Worked example: the refused serial in lower case with a leading zero byte still refuses the
    // same leaf, so serials compare without case and without leading zero bytes.
    refusingLowerCase.refusedSerials.push_back(L"00" + lower);
    Halvard::SignerSet lowerCaseNames = builtin;
    // allowedNames is optional: the cases expect a reset one to allow any name and an empty list
    // to allow none.
    for (std::wstring& name : *lowerCaseNames.allowedNames) {
        for (wchar_t& c : name) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
    }
    Halvard::SignerSet otherRoot = builtin;
    // A 20-byte thumbprint that matches no root.
    otherRoot.rootThumbprints = {std::vector<BYTE>(20, 0xAB)};
    Halvard::SignerSet shortThumbprint = builtin;
    shortThumbprint.rootThumbprints = {
        std::vector<BYTE>(BuiltinSignerSet::kRootThumbprints[0], BuiltinSignerSet::kRootThumbprints[0] + 19)};
    Halvard::SignerSet anyName = builtin;
    anyName.allowedNames.reset();
    Halvard::SignerSet noNames = builtin;
    noNames.allowedNames->clear();

    struct Case {
        const char* name;
        const char* fixture;
        const Halvard::SignerSet* set;
        bool expected;
    };
    const Case cases[] = {
        {"signed by the build's signer", "signed", &builtin, true},
        {"signed by the parent company's signer", "parent", &builtin, true},
        {"a certificate without common name is named by its organisation", "organization", &builtin, true},
        {"names compare without case", "signed", &lowerCaseNames, true},
        {"unsigned", "unsigned", &builtin, false},
        {"tampered content", "tampered", &builtin, false},
        {"a name outside the list", "wrong-name", &builtin, false},
        {"any name allowed without a name list", "wrong-name", &anyName, true},
        {"an empty name list allows nobody", "signed", &noNames, false},
        {"the refused-serial leaf when nothing is refused", "refused-serial", &builtin, true},
        {"a refused serial", "refused-serial", &refusing, false},
        {"a refused serial in lower case with a leading zero byte", "refused-serial", &refusingLowerCase,
         false},
        {"a root outside the allowed thumbprints", "signed", &otherRoot, false},
        {"a thumbprint entry of 19 bytes matches nothing", "signed", &shortThumbprint, false},
        {"expired, with a verified time stamp inside its validity", "expired-time-stamped", &builtin, true},
        {"expired, with a verified time-stamp token inside its validity", "expired-token", &builtin, true},
        {"expired, without a time stamp", "expired-no-time-stamp", &builtin, false},
        {"expired, with a time stamp from no time-stamping authority", "forged-time-stamp", &builtin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Halvard::checkSigner(fixture(c.fixture), *c.set), c.expected);
    }
}

TEST_F(SignerCheckTest, RefusesMissingAndEmptyPaths) {
    // An empty path, a missing file and a folder are all refused.
    EXPECT_FALSE(Halvard::checkSigner(L"", Halvard::builtinSignerSet()));
    EXPECT_FALSE(Halvard::checkSigner(wide(s_folder + "/missing.bin"), Halvard::builtinSignerSet()));
    EXPECT_FALSE(Halvard::checkSigner(wide(s_folder), Halvard::builtinSignerSet()));
}

TEST_F(SignerCheckTest, WritesSerialNumbersMostSignificantByteFirst) {
    const BYTE serial[] = {0x00, 0x7E, 0x57, 0x5E, 0x41, 0x0B, 0xAD};
    // The leading zero byte is kept, so the text has two digits for each byte.
    EXPECT_EQ(Halvard::serialToHex(serial, sizeof serial), L"007E575E410BAD");
    // No bytes give empty text.
    EXPECT_EQ(Halvard::serialToHex(nullptr, 0), L"");
}

TEST(SerialTextTest, AcceptsOnlyPairsOfHexDigits) {
    struct Case {
        const wchar_t* text;
        bool valid;
    };
    // Valid text is a non-empty, even-length run of hex digits in either case; separators, spaces,
    // a sign, a 0x prefix or an odd count are refused.
    const Case cases[] = {
        {L"7E575E410BAD", true}, {L"007e575e410bad", true}, {L"", false},
        {L"7E5", false},         {L"7E:57:5E", false},      {L"7E57 5E41", false},
        {L"-7E57", false},       {L"7E57XY", false},        {L"0x7E57", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(Halvard::isSerialText(c.text), c.valid);
    }
}

} // namespace
