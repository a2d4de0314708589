/*
 * Stands in for a hung bus: a listening socket at the test's path whose connections are taken in
 * and held open, never read or written.
 */
#include "testing/MuteBus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace Testing {

MuteBus::MuteBus(std::string path) : m_path(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the zeroed `address` supplies; a path as
    // long as sun_path would leave no room for it.
    if (m_path.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "the mute bus's path is too long: " << m_path;
        return;
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size());
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog the tests' connections never fill: each is complete for its
    // client as soon as the kernel queues it.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 128) != 0) {
        ADD_FAILURE() << "the mute bus cannot listen at " << m_path << ": " << std::strerror(errno);
        if (m_listener >= 0) {
            ::close(m_listener);
        }
        // With -1, listening() says false, accept() returns false at once and the destructor
        // leaves the path alone.
        m_listener = -1;
    }
}

MuteBus::~MuteBus() {
    for (const int fd : m_accepted) {
        ::close(fd);
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }
}

bool MuteBus::accept(std::chrono::milliseconds timeout) {
    // Waiting first keeps accept4, on a blocking socket, from hanging when no connection is
    // queued.
    if (m_listener < 0 || !waitForInput(m_listener, timeout)) {
        return false;
    }
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Held unread until the destructor, so the client's connection stays open and is never
    // answered.
    m_accepted.push_back(fd);
    return true;
}

} // namespace Testing
