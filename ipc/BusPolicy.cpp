/*
 * Turns the policy file's text into rules and answers, for a peer and a message name, whether it
 * may send or receive. load reads the file into a buffer and passes it to parse, which splits
 * lines into words and makes each line a default or a rule. Default lines only set the two
 * fallbacks; rule lines are kept in file order. decide lets the administrator through before any
 * rule, then walks every rule with matches, and the last match of the right action decides.
 */
#include "ipc/BusPolicy.h"

// A file is refused whole at its first bad line: a policy with a rule left
// out could allow what that rule was written to deny. A user or group name
// the databases do not know is not an error (the account may come later);
// its rule matches nobody until the policy is read again.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "diagnostics/Logging.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Security.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kFile = L"BusPolicy";

// Splits on runs of spaces and tabs only, so "allow  send\tname a.b user *" gives six words and an
// empty or blank line gives none.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
            ++end;
        }
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end;
    }
    return words;
}

// Ten digits at most: an 11-digit word such as "12345678901" is not an id and is looked up as an
// account name instead.
bool isDecimal(std::string_view word) {
    return !word.empty() && word.size() <= 10 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A default line ("default allow|deny send|receive"): false with `reason`
// set when its words are not those.
bool parseDefault(const std::vector<std::string_view>& words, BusPolicyRule& rule, const char*& reason) {
    // The caller sends only three-word lines starting with "default" here, so words[1] and
    // words[2] always exist.
    if (words[1] == "allow") {
        rule.effect = BusPolicyRule::Effect::Allow;
    } else if (words[1] == "deny") {
        rule.effect = BusPolicyRule::Effect::Deny;
    } else {
        reason = "a default is allow or deny";
        return false;
    }
    if (words[2] == "send") {
        rule.action = BusPolicyRule::Action::Send;
    } else if (words[2] == "receive") {
        rule.action = BusPolicyRule::Action::Receive;
    } else {
        reason = "a default is for send or receive";
        return false;
    }
    return true;
}

// The rule of one line; false with `reason` set when it is not one.
bool parseRule(const std::vector<std::string_view>& words, BusPolicyRule& rule, const char*& reason) {
    // A two-word "default allow" line also lands here and gets this reason, since only a
    // three-word line counts as a default.
    if (words.size() != 6) {
        reason = "a rule has six words, a default line three";
        return false;
    }
    if (words[0] == "allow") {
        rule.effect = BusPolicyRule::Effect::Allow;
    } else if (words[0] == "deny") {
        rule.effect = BusPolicyRule::Effect::Deny;
    } else {
        reason = "the first word is allow or deny";
        return false;
    }
    if (words[1] == "send") {
        rule.action = BusPolicyRule::Action::Send;
    } else if (words[1] == "receive") {
        rule.action = BusPolicyRule::Action::Receive;
    } else {
        reason = "the second word is send or receive";
        return false;
    }
    if (words[2] == "name") {
        rule.match = BusPolicyRule::Match::Name;
    } else if (words[2] == "prefix") {
        rule.match = BusPolicyRule::Match::Prefix;
    } else if (words[2] == "suffix") {
        rule.match = BusPolicyRule::Match::Suffix;
    } else {
        reason = "the third word is name, prefix or suffix";
        return false;
    }
    rule.name = Platform::fromUtf8(words[3]);
    // A session-host rule keeps no id; matches checks the peer's hosted session instead.
    if (words[4] == "sessionhost") {
        if (words[5] != "*") {
            reason = "a session host is any session's: *";
            return false;
        }
        rule.subject = BusPolicyRule::Subject::SessionHost;
        return true;
    }
    const bool group = words[4] == "group";
    if (!group && words[4] != "user") {
        reason = "the fifth word is user, group or sessionhost";
        return false;
    }
    // "*" means Everyone for both user and group, so "group *" matches a peer in no group at all.
    const std::string_view who = words[5];
    if (who == "*") {
        rule.subject = BusPolicyRule::Subject::Everyone;
        return true;
    }
    rule.subject = group ? BusPolicyRule::Subject::Group : BusPolicyRule::Subject::User;
    if (isDecimal(who)) {
        const std::optional<uint32_t> id = Platform::parseNumber<uint32_t>(who);
        // 4294967295 is refused because it is the peer's unknown-user value; an empty result from
        // parseNumber is refused the same way.
        if (!id || *id == 0xFFFFFFFFu) {
            reason = "an id is below 4294967295";
            return false;
        }
        rule.id = *id;
        return true;
    }
    DWORD id = 0;
    // The id is resolved once, here, so a later change in the account databases takes effect only
    // when the policy is parsed again.
    if (!PlatformLookupAccountId(Platform::fromUtf8(who).c_str(), group ? TRUE : FALSE, &id)) {
        ETWLogging::LogHere(ETWLogging::Warning, kFile,
                            L"No %ls named %hs: its rules of the bus policy match nobody.",
                            group ? L"group" : L"user", std::string(who).c_str());
        rule.subject = BusPolicyRule::Subject::Nobody;
        return true;
    }
    rule.id = id;
    return true;
}

// Only the subject and name are checked here; decide has already filtered on the rule's action.
bool matches(const BusPolicyRule& rule, const BusPeer& peer, const std::wstring& messageName,
             uint32_t session) {
    switch (rule.subject) {
    case BusPolicyRule::Subject::Everyone:
        break;
    case BusPolicyRule::Subject::User:
        if (peer.userId != rule.id) {
            return false;
        }
        break;
    case BusPolicyRule::Subject::Group:
        if (std::find(peer.groupIds.begin(), peer.groupIds.end(), rule.id) == peer.groupIds.end()) {
            return false;
        }
        break;
    case BusPolicyRule::Subject::Nobody:
        return false;
    case BusPolicyRule::Subject::SessionHost:
        // A message meant for one session is that session's host's alone.
        if (peer.hostedSession == 0 || (session != 0 && session != peer.hostedSession)) {
            return false;
        }
        break;
    }
    switch (rule.match) {
    case BusPolicyRule::Match::Name:
        return messageName == rule.name;
    case BusPolicyRule::Match::Prefix:
        return messageName.starts_with(rule.name);
    case BusPolicyRule::Match::Suffix:
        return messageName.ends_with(rule.name);
    }
    // Reached only if the match value is outside the three enumerators.
    return false;
}

} // namespace

// The administrator is fixed when the policy is built, so a policy keeps the root owner it saw
// then.
BusPolicy::BusPolicy(std::vector<BusPolicyRule> rules, bool sendByDefault, bool receiveByDefault)
    : m_rules(std::move(rules)), m_sendByDefault(sendByDefault), m_receiveByDefault(receiveByDefault),
      m_administrator(PlatformRootOwner()) {}

std::shared_ptr<const BusPolicy> BusPolicy::load(const std::wstring& path) {
    // The buffer is the full limit and is cut to the bytes actually read, so parse never sees the
    // unused zero bytes.
    std::string text(kMaxFileSize, '\0');
    DWORD read = 0;
    if (!PlatformReadAdministratorFile(path.c_str(), text.data(), kMaxFileSize, &read)) {
        const DWORD error = GetLastError();
        ETWLogging::LogHere(ETWLogging::Error, kFile,
                            L"Failed to read the bus policy %ls. Error code: %lu. Only the administrator's "
                            L"processes may use the bus.",
                            path.c_str(), error);
        return nullptr;
    }
    text.resize(read);
    return parse(text, path);
}

std::shared_ptr<const BusPolicy> BusPolicy::parse(std::string_view text, const std::wstring& source) {
    std::vector<BusPolicyRule> rules;
    bool sendByDefault = true;
    bool receiveByDefault = true;
    size_t lineNumber = 0;
    size_t at = 0;
    // The condition is "<=" so the text after the last newline is still visited. "a\n" gives a
    // second, empty line that is skipped. Empty text gives one empty line and a policy with no
    // rules that allows by default.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Every physical line is counted, including blank and comment lines, so the logged number
        // matches the file.
        ++lineNumber;
        const size_t comment = line.find('#');
        if (comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        // The '\r' of a CRLF line is removed only after the comment cut; when a comment is
        // present, the '\r' was already cut with it.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> words = wordsOf(line);
        BusPolicyRule rule;
        const char* reason = "";
        // Any other word count goes to parseRule, which refuses every count but six.
        const bool isDefault = words.size() == 3 && words[0] == "default";
        if (!(isDefault ? parseDefault(words, rule, reason) : parseRule(words, rule, reason))) {
            ETWLogging::LogHere(ETWLogging::Error, kFile,
                                L"Bus policy %ls refused: line %u is not a rule (%hs). Only the "
                                L"administrator's processes may use the bus.",
                                source.c_str(), static_cast<unsigned>(lineNumber), reason);
            return nullptr;
        }
        // Later default lines override earlier ones for the same action. Defaults are never kept
        // among the rules, so where they sit in the file does not matter.
        if (isDefault) {
            (rule.action == BusPolicyRule::Action::Send ? sendByDefault : receiveByDefault) =
                rule.effect == BusPolicyRule::Effect::Allow;
            continue;
        }
        rules.push_back(std::move(rule));
    }
    // The constructor is private, so make_shared cannot reach it and the object is built with new.
    return std::shared_ptr<const BusPolicy>(new BusPolicy(std::move(rules), sendByDefault, receiveByDefault));
}

std::shared_ptr<const BusPolicy> BusPolicy::administratorOnly() {
    // No rules and both defaults false: only isAdministrator's short cut in decide lets anything
    // through.
    return std::shared_ptr<const BusPolicy>(new BusPolicy({}, false, false));
}

BusPeer BusPolicy::peerOf(uint32_t userId) {
    BusPeer peer;
    peer.userId = userId;
    if (userId == BusPeer::kUnknownUser) {
        return peer;
    }
    // Starts with 32 slots and tries up to four times. If every attempt fails, groupIds stays
    // empty.
    std::vector<DWORD> groups(32);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD count = static_cast<DWORD>(groups.size());
        if (PlatformGetUserGroups(userId, groups.data(), &count)) {
            peer.groupIds.assign(groups.begin(), groups.begin() + count);
            break;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            break; // a user without an entry is in no group
        }
        // The buffer is resized to the count the failed call left in `count` before the next
        // attempt.
        groups.resize(count);
    }
    return peer;
}

bool BusPolicy::maySend(const BusPeer& peer, const std::wstring& messageName) const {
    return decide(BusPolicyRule::Action::Send, peer, messageName, 0);
}

bool BusPolicy::mayReceive(const BusPeer& peer, const std::wstring& messageName, uint32_t session) const {
    return decide(BusPolicyRule::Action::Receive, peer, messageName, session);
}

bool BusPolicy::decide(BusPolicyRule::Action action, const BusPeer& peer, const std::wstring& messageName,
                       uint32_t session) const {
    // The administrator bypasses the rules and the defaults alike, even under administratorOnly.
    if (isAdministrator(peer)) {
        return true;
    }
    bool allowed = allowsByDefault(action);
    // There is no break, so later matches override earlier ones. Given "allow send prefix app.
    // user *" followed by "deny send name app.x group 50", a member of group 50 is refused app.x
    // but may send app.y.
    for (const BusPolicyRule& rule : m_rules) {
        if (rule.action == action && matches(rule, peer, messageName, session)) {
            allowed = rule.effect == BusPolicyRule::Effect::Allow;
        }
    }
    return allowed;
}

} // namespace Brevant
