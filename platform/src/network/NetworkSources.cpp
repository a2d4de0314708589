// The network sources. A query opens what it reads and closes it again (a
// system-bus connection, or a netlink socket for one dump of each table): a
// millisecond or so, and no state to keep in step with the machine.
#include "network/NetworkSources.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"

namespace Platform::Network {
namespace {

constexpr uint32_t kConnectivityUnknown = 0;
constexpr uint32_t kConnectivityFull = 4;
constexpr uint32_t kStateConnectedLocal = 50;
constexpr uint32_t kStateConnectedGlobal = 70;

struct Link {
    unsigned flags = 0;
    uint8_t operState = IF_OPER_UNKNOWN;
};

// What one dump of the three tables gives the rule.
struct Tables {
    std::map<int, Link> links;                   // by interface index
    std::set<std::pair<int, int>> globalAddress; // (interface index, family)
    std::vector<std::pair<int, int>> defaults;   // (output interface, family)
};

// A link counts only when IFF_UP and IFF_RUNNING are both set, IFF_LOOPBACK is clear, and
// operstate is up or unknown. For example, flags carrying IFF_UP without IFF_RUNNING make the link
// unusable, whatever its operstate.
bool usable(const Link& link) {
    const bool operUp = link.operState == IF_OPER_UP || link.operState == IF_OPER_UNKNOWN;
    return (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0 &&
           (link.flags & IFF_LOOPBACK) == 0 && operUp;
}

// The flags come from the fixed ifinfomsg header, and operState from the IFLA_OPERSTATE attribute
// if one is present. A later message for the same index replaces the earlier entry.
void readLink(const nlmsghdr* h, Tables& tables) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.flags = info->ifi_flags;
    int left = static_cast<int>(IFLA_PAYLOAD(h));
    // RTA_NEXT lowers `left` by each attribute's aligned length, and RTA_OK stops once the rest
    // cannot hold a whole attribute, so a short tail ends the walk.
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1) {
            link.operState = *static_cast<const uint8_t*>(RTA_DATA(a));
        }
    }
    tables.links[info->ifi_index] = link;
}

// Only universe-scope addresses are recorded, so link-scope and host-scope addresses never make a
// link count as connected. The set collapses several global addresses of one family into one pair.
void readAddress(const nlmsghdr* h, Tables& tables) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_scope == RT_SCOPE_UNIVERSE) {
        tables.globalAddress.emplace(static_cast<int>(info->ifa_index), info->ifa_family);
    }
}

void readRoute(const nlmsghdr* h, Tables& tables) {
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
        return;
    }
    // rtm_table has only eight bits, so an RTA_TABLE attribute, when present, overrides it. The
    // main-table check therefore waits until every attribute is read.
    uint32_t table = info->rtm_table;
    std::vector<int> outputs;
    int left = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            std::memcpy(&table, RTA_DATA(a), sizeof table);
        } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
            int oif = 0;
            std::memcpy(&oif, RTA_DATA(a), sizeof oif);
            outputs.push_back(oif);
        } else if (a->rta_type == RTA_MULTIPATH) {
            const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
            int hops = static_cast<int>(RTA_PAYLOAD(a));
            // RTNH_OK checks that `hops` still covers the next hop's stated length. `hops` shrinks
            // by each aligned length as the walk advances.
            while (RTNH_OK(hop, hops)) {
                outputs.push_back(hop->rtnh_ifindex);
                hops -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                hop = RTNH_NEXT(hop);
            }
        }
    }
    if (table != RT_TABLE_MAIN) {
        return;
    }
    for (const int oif : outputs) {
        // Each output is paired with the route's family. Duplicates stay in the vector, and
        // flagsOf setting the same bits twice changes nothing.
        tables.defaults.emplace_back(oif, info->rtm_family);
    }
}

// Sends one dump request of `type` and reads its answer into `tables`.
// False with errno set when the kernel does not answer.
bool dump(int fd, uint16_t type, uint32_t seq, Tables& tables) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    // AF_UNSPEC asks for every family in one dump.
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (SysCalls::retry([&] {
            return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel);
        }) < 0) {
        return false;
    }
    // A dump arrives over several datagrams of up to 32 KiB each, and the outer loop keeps reading
    // until NLMSG_DONE or an error.
    std::vector<char> space(32 * 1024);
    char* const buffer = space.data();
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The kernel answers a dump at once; the bound only keeps a broken
        // socket from holding a caller forever.
        const int polled = SysCalls::retry([&] { return ::poll(&ready, 1, 5000); });
        // A negative result keeps poll's errno, while zero (no answer within 5000 ms) is reported
        // as ETIMEDOUT.
        if (polled <= 0) {
            if (polled == 0) {
                errno = ETIMEDOUT;
            }
            return false;
        }
        const ssize_t n = SysCalls::retry([&] { return ::recv(fd, buffer, space.size(), 0); });
        if (n < 0) {
            // The socket is non-blocking, so recv may still find nothing after poll, and EAGAIN
            // goes back to poll rather than failing.
            if (errno == EAGAIN) {
                continue;
            }
            return false;
        }
        const size_t length = static_cast<size_t>(n);
        size_t next = 0;
        for (size_t at = 0; at + sizeof(nlmsghdr) <= length; at = next) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            // A length shorter than a header, or one running past the bytes received, abandons the
            // rest of this datagram and waits for the next one.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - at) {
                break;
            }
            // `next` is set before the sequence check so that skipped messages still advance the
            // walk.
            next = at + NLMSG_ALIGN(h->nlmsg_len);
            // Messages carrying another sequence number, such as leftovers of an earlier dump on
            // this socket, are ignored. kernelFlags numbers its dumps 1, 2 and 3.
            if (h->nlmsg_seq != seq) {
                continue;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel reports a negated errno. A zero here becomes EIO, so callers always
                // find a nonzero errno on false.
                errno = error->error != 0 ? -error->error : EIO;
                return false;
            }
            switch (h->nlmsg_type) {
            case RTM_NEWLINK:
                readLink(h, tables);
                break;
            case RTM_NEWADDR:
                readAddress(h, tables);
                break;
            case RTM_NEWROUTE:
                readRoute(h, tables);
                break;
            default:
                break;
            }
        }
    }
}

// The first pass sets *_LOCALNETWORK per family for each usable link holding a global address. The
// second pass lets each qualifying default route replace that bit with *_INTERNET. For example,
// eth0 usable with global IPv4 and IPv6 addresses but only an IPv4 default route gives
// IPV4_INTERNET | IPV6_LOCALNETWORK.
NLM_CONNECTIVITY flagsOf(const Tables& tables) {
    unsigned flags = NLM_CONNECTIVITY_DISCONNECTED;
    for (const auto& [index, link] : tables.links) {
        if (!usable(link)) {
            continue;
        }
        if (tables.globalAddress.count({index, AF_INET}) != 0) {
            flags |= NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
        }
        if (tables.globalAddress.count({index, AF_INET6}) != 0) {
            flags |= NLM_CONNECTIVITY_IPV6_LOCALNETWORK;
        }
    }
    for (const auto& [oif, family] : tables.defaults) {
        const auto link = tables.links.find(oif);
        // A route is skipped when its output index is absent from the link dump, when that link is
        // unusable, or when the link has no global address of the route's family.
        if (link == tables.links.end() || !usable(link->second) ||
            tables.globalAddress.count({oif, family}) == 0) {
            continue;
        }
        if (family == AF_INET) {
            flags = (flags & ~NLM_CONNECTIVITY_IPV4_LOCALNETWORK) | NLM_CONNECTIVITY_IPV4_INTERNET;
        } else if (family == AF_INET6) {
            flags = (flags & ~NLM_CONNECTIVITY_IPV6_LOCALNETWORK) | NLM_CONNECTIVITY_IPV6_INTERNET;
        }
    }
    return static_cast<NLM_CONNECTIVITY>(flags);
}

} // namespace

// Connectivity 4 gives IPV4_INTERNET whatever the state. Connectivity 0 with State 60 fails the
// first test, and because 60 ≥ 50 it gives IPV4_LOCALNETWORK.
NLM_CONNECTIVITY flagsFromNetworkManager(uint32_t connectivity, uint32_t state) noexcept {
    if (connectivity == kConnectivityFull ||
        (connectivity == kConnectivityUnknown && state == kStateConnectedGlobal)) {
        return NLM_CONNECTIVITY_IPV4_INTERNET;
    }
    return state >= kStateConnectedLocal ? NLM_CONNECTIVITY_IPV4_LOCALNETWORK : NLM_CONNECTIVITY_DISCONNECTED;
}

bool networkManagerFlags(sd_bus* bus, NLM_CONNECTIVITY& flags) noexcept {
    uint32_t values[2] = {};
    const char* names[2] = {"Connectivity", "State"};
    // One deadline is shared by both property reads, so together they wait no longer than
    // kNetworkManagerAnswerMs. The first failure returns with `flags` untouched.
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kNetworkManagerAnswerMs);
    for (int i = 0; i < 2; ++i) {
        SystemBus::Error error;
        const int r = BusCalls::getPropertyTrivial(bus, deadline, kNetworkManager, kNetworkManagerPath,
                                                   kNetworkManager, names[i], 'u', &values[i], error);
        if (r < 0) {
            logLine(kLogPrefix,
                    std::string("NetworkManager does not answer for ") + names[i] + ": " + error.text(r));
            return false;
        }
    }
    flags = flagsFromNetworkManager(values[0], values[1]);
    return true;
}

Platform::Fd openRouteSocket(uint32_t groups) noexcept {
    // SOCK_NONBLOCK is the reason dump polls before each recv.
    Platform::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) {
        return {};
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return {};
    }
    return fd;
}

bool kernelFlags(NLM_CONNECTIVITY& flags) noexcept {
    try {
        // Groups are 0, so the socket receives only the answers to its own dumps.
        Platform::Fd fd = openRouteSocket(0);
        Tables tables;
        // The dumps run in order (links, then addresses, then routes), and && stops at the first
        // failure, whose errno supplies the logged text. When the socket cannot be opened, errno
        // comes from socket or bind instead.
        const bool read = fd && dump(fd.get(), RTM_GETLINK, 1, tables) &&
                          dump(fd.get(), RTM_GETADDR, 2, tables) && dump(fd.get(), RTM_GETROUTE, 3, tables);
        if (!read) {
            logLine(kLogPrefix,
                    std::string("cannot read the kernel's network tables: ") + std::strerror(errno));
            return false;
        }
        flags = flagsOf(tables);
        return true;
    } catch (const std::bad_alloc&) {
        logLine(kLogPrefix, "cannot read the kernel's network tables: out of memory");
        return false;
    }
}

HRESULT currentFlags(NLM_CONNECTIVITY& flags) noexcept {
    // NetworkManager is asked only while its bus name has an owner. If it then fails, the result
    // is E_FAIL with no fallback to the kernel tables.
    if (sd_bus* bus = BusCalls::threadBusIfOwned(BusCalls::Which::System, kNetworkManager,
                                                 BusCalls::Deadline::after(kNetworkManagerAnswerMs))) {
        return networkManagerFlags(bus, flags) ? S_OK : E_FAIL;
    }
    return kernelFlags(flags) ? S_OK : E_FAIL;
}

} // namespace Platform::Network
