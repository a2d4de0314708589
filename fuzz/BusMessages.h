#pragma once
// What the targets of the D-Bus readers share: the input read as the steps
// that build a message through sd-bus's own append calls (a reader never
// sees a message sd-bus would not have taken from the bus), and a bus that
// only makes messages.
#include <systemd/sd-bus.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_at < m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint64_t bytes(unsigned count) {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            value = (value << 8) | byte();
        }
        return value;
    }
    // Text of up to `longest` characters: ASCII (control characters
    // included) and, for the bytes above it, two-byte UTF-8.
    std::string text(unsigned longest) {
        std::string out;
        for (unsigned length = byte() % (longest + 1); length > 0; --length) {
            const uint8_t c = byte();
            if (c == 0) {
                out += '0';
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC2 + (c >> 6 & 1));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    // An object path of one or two elements.
    std::string path() {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
        std::string out;
        for (unsigned elements = 1 + byte() % 2; elements > 0; --elements) {
            out += '/';
            for (unsigned length = 1 + byte() % 6; length > 0; --length) {
                out += kLetters[byte() % (sizeof kLetters - 1)];
            }
        }
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A bus that only makes messages: sd-bus makes none without one that has
// started, and a socket pair lets it start without a daemon.
inline sd_bus* messageBus() {
    static sd_bus* bus = [] {
        sd_bus* made = nullptr;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0 ||
            sd_bus_new(&made) < 0 || sd_bus_set_fd(made, pair[0], pair[0]) < 0 || sd_bus_start(made) < 0) {
            std::fprintf(stderr, "cannot make a bus for messages\n");
            std::abort();
        }
        return made;
    }();
    return bus;
}

} // namespace Fuzz
