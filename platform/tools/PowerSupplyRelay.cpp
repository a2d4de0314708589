#include "PowerSupplyRelay.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Uevent.h"
#include "win32/Power.h"
#include "win32/Services.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace SvcMon {
namespace {

constexpr uint32_t kKernelGroup = 1; // the kernel's uevents; udev's own go to group 2
constexpr size_t kMaxUevent = 8192;

} // namespace

void PowerSupplyRelay::enable(bool on) {
    if (!on) {
        m_socket.reset();
        return;
    }
    if (m_socket) {
        return;
    }
    Platform::Fd socket(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        log(L"cannot listen for the kernel's power-supply events: " +
            Platform::fromNativePath(std::strerror(errno)));
        return;
    }
    m_socket = std::move(socket);
}

void PowerSupplyRelay::read(std::vector<RelayedEvent>& out) {
    char buffer[kMaxUevent];
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(m_socket.get(), &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ENOBUFS) {
                continue; // some were lost; the next ones still count
            }
            return;
        }
        // Only the kernel speaks for the hardware: a process sending to the
        // group has a port id of its own.
        if (message.msg_namelen != sizeof sender || sender.nl_pid != 0 ||
            (message.msg_flags & MSG_TRUNC) != 0) {
            continue;
        }
        if (isPowerSupplyUevent(buffer, static_cast<size_t>(n))) {
            out.push_back({SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE, {}, {}});
        }
    }
}

} // namespace SvcMon
