// The bus policy: its text form, how a rule decides, and which files it
// trusts. Files are real ones in the test root; a file of another owner is
// made with chown, which needs root (CI runs as root, else those cases skip).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/BusPolicy.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using Brevant::BusPeer;
using Brevant::BusPolicy;

// Numeric ids that the rules below name directly. kOtherUser is a second user that a rule naming
// kUser must not match, and kGroup is the group of the group rules (kGroup + 1 stands for a group
// that no rule names).
constexpr uint32_t kUser = 65534;
constexpr uint32_t kOtherUser = 65533;
constexpr uint32_t kGroup = 4321;

// Builds the peer directly from a user id and its group ids, without the account lookup that
// BusPolicy::peerOf does.
BusPeer user(uint32_t id, std::vector<uint32_t> groups = {}) {
    return BusPeer{id, std::move(groups)};
}

// A peer with the platform's root owner as its user and no groups; the cases expect it to be
// allowed even where a deny rule matches it.
BusPeer administrator() {
    return BusPeer{PlatformRootOwner(), {}};
}

// The last matching rule wins. For example, "Admin.Open" from kUser first matches the "deny ...
// prefix Admin. user *" rule and later the "allow ... name Admin.Open user 65534" rule, so it is
// allowed; from kOtherUser only the deny matches, so it is denied.
TEST(BusPolicyTest, TheLastMatchingRuleDecidesAndTheAdministratorIsNeverBound) {
    // The text also shows what the parser accepts: a whole-line comment, a blank line, a trailing
    // '#' comment, tabs between words and a CRLF line ending.
    const auto policy = BusPolicy::parse("# comment line\n"
                                         "\n"
                                         "deny send prefix Admin. user *   # every other user\n"
                                         "allow send name Admin.Open user 65534\n"
                                         "deny send suffix _TIME_TO_DIE user *\n"
                                         "deny receive prefix Private. group 4321\n"
                                         "\tdeny\treceive name Private.Both user 65533\r\n"
                                         "allow receive name Private.Open group 4321\n",
                                         L"test");
    // ASSERT rather than EXPECT, because every case below dereferences the policy.
    ASSERT_NE(policy, nullptr);
    // `send` picks between maySend and mayReceive, and `allowed` is the answer expected from that
    // call.
    const struct Case {
        const char* name;
        BusPeer peer;
        bool send;
        const wchar_t* message;
        bool allowed;
    } cases[] = {
        {"no rule matches: allowed", user(kUser), true, L"Anything.Else", true},
        {"prefix denies", user(kUser), true, L"Admin.Register", false},
        {"the prefix is whole", user(kUser), true, L"Admin", true},
        {"a later rule for one user allows", user(kUser), true, L"Admin.Open", true},
        {"the later rule names another user", user(kOtherUser), true, L"Admin.Open", false},
        {"suffix denies", user(kUser), true, L"3_TIME_TO_DIE", false},
        {"suffix is the end only", user(kUser), true, L"3_TIME_TO_DIE.x", true},
        {"receive rules do not touch sending", user(kUser, {kGroup}), true, L"Private.Note", true},
        {"a group member may not receive", user(kUser, {kGroup}), false, L"Private.Note", false},
        {"not a member: allowed", user(kUser, {kGroup + 1}), false, L"Private.Note", true},
        {"a later group rule allows", user(kUser, {kGroup}), false, L"Private.Open", true},
        {"a user rule after a group rule", user(kOtherUser, {}), false, L"Private.Both", false},
        {"an unknown user gets the everyone rules", BusPeer{}, true, L"Admin.Open", false},
        {"the administrator sends anything", administrator(), true, L"Admin.Register", true},
        {"the administrator receives anything", BusPeer{PlatformRootOwner(), {kGroup}}, false,
         L"Private.Note", true},
    };
    // All cases share one EXPECT, so SCOPED_TRACE puts the case's name on a failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send ? policy->maySend(c.peer, c.message) : policy->mayReceive(c.peer, c.message),
                  c.allowed);
    }
}

TEST(BusPolicyTest, ALineThatIsNotARuleRefusesTheWholeText) {
    const struct Case {
        const char* name;
        const char* line;
    } cases[] = {
        {"too few words", "deny send name X user"},
        {"too many words", "deny send name X user * extra"},
        {"unknown effect", "forbid send name X user *"},
        {"unknown action", "deny publish name X user *"},
        {"unknown match", "deny send regex X user *"},
        {"unknown subject", "deny send name X host *"},
        {"an id out of range", "deny send name X user 4294967295"},
        {"a session host named", "deny send name X sessionhost 7"},
        {"a default without its action", "default deny"},
        {"a default of another effect", "default forbid send"},
        {"a default of another action", "default deny publish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case, so the message checked is the one this case's parse logged.
        Testing::LogCapture log;
        const std::string text = std::string("deny send name Fine user *\n") + c.line + "\n";
        EXPECT_EQ(BusPolicy::parse(text, L"policy.conf"), nullptr);
        // The name given to parse ("policy.conf") shows up in the refusal message.
        EXPECT_TRUE(log.contains(L"Bus policy policy.conf refused: line 2 is not a rule"));
    }
}

// Each case parses only default lines, so every message falls through to the default of its
// action.
TEST(BusPolicyTest, ADefaultLineDecidesWhatNoRuleMatchesForItsAction) {
    const struct Case {
        const char* name;
        const char* text;
        bool send;
        bool receive;
    } cases[] = {
        {"no default line: allowed", "", true, true},
        {"deny send", "default deny send\n", false, true},
        {"deny receive", "default deny receive\n", true, false},
        {"the last default line of an action holds", "default deny send\ndefault allow send\n", true, true},
        {"both denied", "default deny send\ndefault deny receive\n", false, false},
    };
    // The empty text is the first case: with no default line both actions are allowed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto policy = BusPolicy::parse(c.text, L"test");
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->maySend(user(kUser), L"Unnamed"), c.send);
        EXPECT_EQ(policy->mayReceive(user(kUser), L"Unnamed"), c.receive);
        // The administrator stays allowed even under "default deny" for both actions.
        EXPECT_TRUE(policy->maySend(administrator(), L"Unnamed"));
        EXPECT_TRUE(policy->mayReceive(administrator(), L"Unnamed"));
    }
    // Rules still decide what they match, wherever the default line stands.
    const auto policy = BusPolicy::parse("allow send name Open user *\n"
                                         "default deny send\n"
                                         "deny receive name Closed user *\n",
                                         L"test");
    ASSERT_NE(policy, nullptr);
    // "Open" is allowed by its rule even though "default deny send" comes after it.
    EXPECT_TRUE(policy->maySend(user(kUser), L"Open"));
    // "Other" matches no send rule, so the send default (deny) decides.
    EXPECT_FALSE(policy->maySend(user(kUser), L"Other"));
    // The receive rule denies "Closed"; there is no receive default line, so other names stay
    // allowed.
    EXPECT_FALSE(policy->mayReceive(user(kUser), L"Closed"));
    EXPECT_TRUE(policy->mayReceive(user(kUser), L"Other"));
}

// The rules of the shipped file, one a line with single blanks between words.
std::vector<std::string> ruleLines(std::istream& in, bool fromDocument) {
    // Reduces a text to its rule lines, so that the document and the shipped file can be compared
    // line for line.
    std::vector<std::string> rules;
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        // A line starting with ``` is a fence. Only the fence written exactly as "```bus-policy"
        // opens a block; any other fence, including the closing ```, ends it. The fence line
        // itself is never a rule.
        if (fromDocument && line.rfind("```", 0) == 0) {
            inBlock = line == "```bus-policy";
            continue;
        }
        // In the document only the block's lines count; in the shipped file every line does.
        if (fromDocument && !inBlock) {
            continue;
        }
        // Everything from the first '#' on is dropped, so a comment after a rule does not become
        // part of it.
        line = line.substr(0, line.find('#'));
        // Splitting on whitespace and joining with single blanks removes tabs, runs of blanks and
        // a trailing '\r'. For example, "\tdeny\treceive  x\r" becomes "deny receive x".
        std::istringstream words(line);
        std::string joined;
        for (std::string word; words >> word;) {
            joined += (joined.empty() ? "" : " ") + word;
        }
        // A blank or comment-only line gives no rule.
        if (!joined.empty()) {
            rules.push_back(joined);
        }
    }
    return rules;
}

// docs/bus-policy.md gives the shipped policy's rules in its one
// "bus-policy" block, in the file's order; the file holds exactly those, and the administrator's copy
// of the build reads as a policy.
TEST(BusPolicyTest, TheShippedFileHoldsTheRulesTheDocumentGives) {
    // Both paths come from macros; the test reads the real files.
    std::ifstream document(TESSARIL_BUS_POLICY_DOCUMENT);
    std::ifstream shipped(TESSARIL_BUS_POLICY_FILE);
    // Both files must open before anything is compared.
    ASSERT_TRUE(document && shipped);
    const std::vector<std::string> documented = ruleLines(document, true);
    const std::vector<std::string> rules = ruleLines(shipped, false);
    // Without this check, an empty shipped file and an empty block would compare equal.
    EXPECT_FALSE(rules.empty());
    EXPECT_EQ(documented, rules);
    // A new stream, because `shipped` has already been read to its end.
    std::ifstream again(TESSARIL_BUS_POLICY_FILE);
    // Reads the whole file into one string for parse.
    const std::string text((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    const auto policy = BusPolicy::parse(text, L"shipped");
    ASSERT_NE(policy, nullptr);
    // The shipped policy denies sending to anything its rules do not allow.
    EXPECT_FALSE(policy->allowsByDefault(Brevant::BusPolicyRule::Action::Send));
}

// "sessionhost *" is the host the service runs in a session: it sends for
// its session, and of a message meant for one session only that session's
// host receives it (every host one meant for all). A process of the same
// user that hosts no session is no session host.
TEST(BusPolicyTest, ASessionHostRuleMatchesTheHostOfTheMessagesSession) {
    // Sends are denied by default. "Hethra." is allowed only for session hosts and "Hethra.Get."
    // for every user. Receiving "Hethra.Get." is denied to users but allowed again for session
    // hosts, since the later rule wins.
    const auto policy = BusPolicy::parse("default deny send\n"
                                         "allow send prefix Hethra. sessionhost *\n"
                                         "allow send prefix Hethra.Get. user *\n"
                                         "deny receive prefix Hethra.Get. user *\n"
                                         "allow receive prefix Hethra.Get. sessionhost *\n",
                                         L"test");
    ASSERT_NE(policy, nullptr);
    // Same user as `plain`; only hostedSession 7 makes it a session host.
    BusPeer host = user(kUser);
    host.hostedSession = 7;
    const BusPeer plain = user(kUser);
    const struct Case {
        const char* name;
        // A reference: `host` and `plain` outlive the array.
        const BusPeer& peer;
        bool send; // else receive
        const wchar_t* message;
        // 0 stands for a message meant for every session, as the cases show: the host of session 7
        // receives session 0 and session 7, but not session 8.
        uint32_t session; // the message's, for a receive
        bool allowed;
    } cases[] = {
        {"the host sends its session's event", host, true, L"Hethra.ScreenSaver.Started", 0, true},
        {"a plain process sends an event", plain, true, L"Hethra.ScreenSaver.Started", 0, false},
        {"a plain process asks", plain, true, L"Hethra.Get.EnvironmentValues", 0, true},
        {"the host receives a request for its session", host, false, L"Hethra.Get.EnvironmentValues", 7,
         true},
        {"the host receives a request for every session", host, false, L"Hethra.Get.EnvironmentValues", 0,
         true},
        {"the host receives a request for another session", host, false, L"Hethra.Get.EnvironmentValues", 8,
         false},
        {"a plain process receives a request", plain, false, L"Hethra.Get.EnvironmentValues", 7, false},
        {"the administrator receives any", administrator(), false, L"Hethra.Get.EnvironmentValues", 8, true},
    };
    // A receive passes the message's session; a send uses maySend's two-argument form.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send ? policy->maySend(c.peer, c.message)
                         : policy->mayReceive(c.peer, c.message, c.session),
                  c.allowed);
    }
}

// Rules that name accounts which cannot be found still parse, but match nobody: X and Y stay
// allowed, and the missing user is logged.
TEST(BusPolicyTest, AnUnknownAccountNameMatchesNobody) {
    Testing::LogCapture log;
    const auto policy = BusPolicy::parse("deny send name X user no-such-user-here\n"
                                         "deny send name Y group no-such-group-here\n",
                                         L"test");
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(policy->maySend(user(kUser), L"X"));
    EXPECT_TRUE(policy->maySend(user(kUser), L"Y"));
    EXPECT_TRUE(log.contains(L"No user named no-such-user-here"));
}

// With no policy file, only the root owner passes, for both actions.
TEST(BusPolicyTest, WithoutAFileOnlyTheAdministratorMayUseTheBus) {
    const auto policy = BusPolicy::administratorOnly();
    EXPECT_FALSE(policy->maySend(user(kUser), L"Anything"));
    EXPECT_FALSE(policy->mayReceive(user(kUser), L"Anything"));
    EXPECT_TRUE(policy->maySend(administrator(), L"Anything"));
    EXPECT_TRUE(policy->mayReceive(administrator(), L"Anything"));
}

// Looks up real accounts: user 0 must have groups, with its primary group first and expected to be
// 0; the unknown-user id gets none.
TEST(BusPolicyTest, PeerOfAUserHasItsGroupsFromTheDatabases) {
    const BusPeer root = BusPolicy::peerOf(0);
    ASSERT_FALSE(root.groupIds.empty());
    EXPECT_EQ(root.groupIds.front(), 0u); // the primary group leads
    EXPECT_TRUE(BusPolicy::peerOf(BusPeer::kUnknownUser).groupIds.empty());
}

// Each test gets a fresh folder under the test root with mode 0755, so the folder itself is
// writable only by its owner; the refusal cases change that one at a time.
class BusPolicyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::path(Testing::rootFolder()) / "policy-test";
        // Clears anything left by an earlier run that ended before TearDown.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        fs::permissions(m_folder, fs::perms(0755));
        m_file = m_folder / "bus-policy.conf";
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Binary mode keeps '\n' as written. The mode is set after writing; the default 0644 lets only
    // the owner write.
    void write(const std::string& text, fs::perms mode = fs::perms(0644)) {
        std::ofstream(m_file, std::ios::binary) << text;
        fs::permissions(m_file, mode);
    }
    // BusPolicy::load takes a wide path, so the path goes through UTF-8 and is widened.
    std::shared_ptr<const BusPolicy> load() { return BusPolicy::load(Platform::fromUtf8(m_file.string())); }

    fs::path m_folder;
    fs::path m_file;
};

// A 0644 file in a 0755 folder, owned by the user running the test, loads.
TEST_F(BusPolicyFileTest, TheAdministratorsFileIsRead) {
    write("deny send name X user *\n");
    const auto policy = load();
    ASSERT_NE(policy, nullptr);
    EXPECT_FALSE(policy->maySend(user(kUser), L"X"));
}

// Each case builds one unsafe file from a clean folder. Every one must make load return null and
// log the same failure.
TEST_F(BusPolicyFileTest, AFileAnybodyElseCouldHaveWrittenIsRefused) {
    // Only root can chown a file to another owner, so the case that needs it is skipped otherwise.
    const bool root = ::geteuid() == 0;
    const struct Case {
        const char* name;
        bool needsRoot;
        // `make` gets the file path and its folder, since some cases change the folder or add a
        // second file in it.
        std::function<void(const fs::path& file, const fs::path& folder)> make;
    } cases[] = {
        {"missing", false, [](const fs::path&, const fs::path&) {}},
        {"writable by the group", false,
         [](const fs::path& file, const fs::path&) {
             std::ofstream(file) << "deny send name X user *\n";
             fs::permissions(file, fs::perms(0664));
         }},
        {"writable by others", false,
         [](const fs::path& file, const fs::path&) {
             std::ofstream(file) << "deny send name X user *\n";
             fs::permissions(file, fs::perms(0646));
         }},
        {"a link to the administrator's file", false,
         [](const fs::path& file, const fs::path& folder) {
             // The link target has the same content as an accepted file, so only the link itself
             // can cause the refusal.
             std::ofstream(folder / "real.conf") << "deny send name X user *\n";
             fs::create_symlink(folder / "real.conf", file);
         }},
        {"a FIFO", false, [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0644); }},
        {"larger than the limit", false,
         [](const fs::path& file, const fs::path&) {
             // resize_file pads with zero bytes, up to one byte more than kMaxFileSize.
             std::ofstream(file) << "# x\n";
             fs::resize_file(file, BusPolicy::kMaxFileSize + 1);
         }},
        {"in a folder others may write", false,
         [](const fs::path& file, const fs::path& folder) {
             std::ofstream(file) << "deny send name X user *\n";
             // The file keeps its usual mode; only the folder becomes writable by everyone.
             fs::permissions(folder, fs::perms(0777));
         }},
        {"another user's file", true,
         [](const fs::path& file, const fs::path&) {
             std::ofstream(file) << "deny send name X user *\n";
             (void)::chown(file.c_str(), kUser, kUser);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root, chown could not give the file another owner, so the case would not test
        // that.
        if (c.needsRoot && !root) {
            continue;
        }
        // Removes what earlier cases left: the file (or link or FIFO) and the link's target. The
        // folder mode is reset because the 0777 case changes it.
        fs::remove(m_file);
        fs::remove(m_folder / "real.conf");
        fs::permissions(m_folder, fs::perms(0755));
        c.make(m_file, m_folder);
        Testing::LogCapture log;
        // load must refuse the file and return null.
        EXPECT_EQ(load(), nullptr);
        EXPECT_TRUE(log.contains(L"Failed to read the bus policy"));
    }
}

} // namespace
