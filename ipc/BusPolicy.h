#pragma once
// Which users may send and which may receive which bus messages between
// processes: the router's policy, read from a file that only the
// administrator can write. The administrator (the owner of the root folder,
// whose processes are the service and its protected host) is never bound by
// it; its rules speak of every other user. A policy is immutable once built,
// so the router's workers read it without a lock.
//
// Text form, one rule a line ("#" starts a comment):
//   allow|deny  send|receive  name|prefix|suffix <message name>  user|group <name, decimal id or *>
//   allow|deny  send|receive  name|prefix|suffix <message name>  sessionhost *
//   default  allow|deny  send|receive
// "sessionhost *" is the host the service runs in a user session: for what it
// sends, any session's; for what it receives, the host of the session the
// message is meant for (every session's host for a message meant for all).
// For a message the last rule that matches decides; a message that no rule
// matches takes the default of its action (the last default line for it;
// without one, allowed). docs/bus-policy.md gives the format and the shipped
// rules.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Brevant {

struct BusPolicyRule {
    enum class Effect : uint8_t { Allow, Deny };
    enum class Action : uint8_t { Send, Receive };
    enum class Match : uint8_t { Name, Prefix, Suffix };
    // Nobody: a name the databases lack.
    enum class Subject : uint8_t { Everyone, User, Group, Nobody, SessionHost };

    Effect effect = Effect::Deny;
    Action action = Action::Send;
    Match match = Match::Name;
    std::wstring name;
    Subject subject = Subject::Everyone;
    uint32_t id = 0; // the user or group id
};

// Who a connected process runs as, as the policy sees it.
struct BusPeer {
    static constexpr uint32_t kUnknownUser = 0xFFFFFFFFu; // never the administrator, in no group

    uint32_t userId = kUnknownUser;
    std::vector<uint32_t> groupIds; // from the user and group databases
    uint32_t hostedSession = 0;     // the session whose host the process is; 0: it hosts none
};

class BusPolicy {
public:
    // The file's name in the service's program folder, and the most it may hold.
    static constexpr const wchar_t* kFileName = L"bus-policy.conf";
    static constexpr uint32_t kMaxFileSize = 1u << 20;

    // Reads the file at `path`: null, with one Error line, when it is missing,
    // could have been written by anybody but the administrator, is too large
    // or holds a line that is not a rule.
    static std::shared_ptr<const BusPolicy> load(const std::wstring& path);
    // Builds a policy from text; null, with one Error line naming `source`
    // and the line, when a line is not a rule.
    static std::shared_ptr<const BusPolicy> parse(std::string_view text, const std::wstring& source);
    // What holds without a readable file: the administrator's processes use
    // the bus, nobody else may send or receive anything.
    static std::shared_ptr<const BusPolicy> administratorOnly();

    // The peer of user `userId`, with its groups from the databases (none
    // when the user has no entry).
    static BusPeer peerOf(uint32_t userId);

    bool maySend(const BusPeer& peer, const std::wstring& messageName) const;
    // `session`: the session the message is meant for, 0 for every one.
    bool mayReceive(const BusPeer& peer, const std::wstring& messageName, uint32_t session = 0) const;
    // What a message no rule matches gets.
    bool allowsByDefault(BusPolicyRule::Action action) const {
        return action == BusPolicyRule::Action::Send ? m_sendByDefault : m_receiveByDefault;
    }
    bool isAdministrator(const BusPeer& peer) const { return peer.userId == m_administrator; }

    const std::vector<BusPolicyRule>& rules() const { return m_rules; }

private:
    BusPolicy(std::vector<BusPolicyRule> rules, bool sendByDefault, bool receiveByDefault);
    bool decide(BusPolicyRule::Action action, const BusPeer& peer, const std::wstring& messageName,
                uint32_t session) const;

    const std::vector<BusPolicyRule> m_rules;
    const bool m_sendByDefault;
    const bool m_receiveByDefault;
    const uint32_t m_administrator;
};

} // namespace Brevant
