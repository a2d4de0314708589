// A writer sends a message's length and bytes with one sendmsg, and a
// gathered write the lengths and bytes of all its messages, while the socket
// has room; what a stream socket did not take goes from where it stopped.
//
// A reader keeps a message's header across reads until its four bytes are
// there, and refuses a length above the largest message as soon as it
// arrives, before any of the body is read.
#include "pipes/Framing.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace Platform::Pipes {

bool FrameReader::allocate() noexcept {
    if (!m_ahead) {
        m_ahead.reset(new (std::nothrow) unsigned char[m_readAhead]);
    }
    return m_ahead != nullptr;
}

void FrameReader::reset() noexcept {
    m_aheadStart = m_aheadEnd = 0;
    m_headerHave = 0;
    m_inMessage = false;
    m_messageLeft = 0;
}

FrameRead FrameReader::fill(ByteSource& source, int& error) noexcept {
    if (m_aheadStart == m_aheadEnd) {
        m_aheadStart = m_aheadEnd = 0;
    } else if (m_aheadEnd == m_readAhead) {
        std::memmove(m_ahead.get(), m_ahead.get() + m_aheadStart, available());
        m_aheadEnd -= m_aheadStart;
        m_aheadStart = 0;
    }
    const ssize_t n = source.receive(m_ahead.get() + m_aheadEnd, m_readAhead - m_aheadEnd);
    if (n > 0) {
        m_aheadEnd += static_cast<size_t>(n);
        return FrameRead::Message;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return FrameRead::Pending;
    }
    error = n == 0 ? 0 : errno;
    return FrameRead::Failed;
}

FrameRead FrameReader::read(ByteSource& source, unsigned char* buffer, size_t size, size_t& done,
                            int& error) noexcept {
    for (;;) {
        if (!m_inMessage) {
            while (m_headerHave < 4 && available() > 0) {
                m_header[m_headerHave++] = m_ahead[m_aheadStart++];
            }
            if (m_headerHave < 4) {
                if (const FrameRead filled = fill(source, error); filled != FrameRead::Message) {
                    return filled;
                }
                continue;
            }
            m_headerHave = 0;
            m_messageLength = uint32_t{m_header[0]} | uint32_t{m_header[1]} << 8 |
                              uint32_t{m_header[2]} << 16 | uint32_t{m_header[3]} << 24;
            if (m_messageLength > PLATFORM_PIPE_MAX_MESSAGE_SIZE) {
                return FrameRead::TooLong;
            }
            m_messageLeft = m_messageLength;
            m_inMessage = true;
        }
        if (m_messageLeft == 0) {
            m_inMessage = false;
            return FrameRead::Message;
        }
        const size_t room = size - done;
        if (room == 0) {
            return FrameRead::MoreData;
        }
        if (available() > 0) {
            size_t n = available() < room ? available() : room;
            n = n < m_messageLeft ? n : static_cast<size_t>(m_messageLeft);
            std::memcpy(buffer + done, m_ahead.get() + m_aheadStart, n);
            m_aheadStart += n;
            done += n;
            m_messageLeft -= n;
        } else if (room >= m_readAhead && m_messageLeft >= m_readAhead) {
            // A large message goes straight to the caller, without a copy.
            const size_t want = room < m_messageLeft ? room : static_cast<size_t>(m_messageLeft);
            const ssize_t n = source.receive(buffer + done, want);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return FrameRead::Pending;
                }
                error = n == 0 ? 0 : errno;
                return FrameRead::Failed;
            }
            done += static_cast<size_t>(n);
            m_messageLeft -= static_cast<uint64_t>(n);
        } else if (const FrameRead filled = fill(source, error); filled != FrameRead::Message) {
            return filled;
        }
    }
}

size_t FrameWriter::frame(const PLATFORM_PIPE_MESSAGE* messages, size_t count) noexcept {
    m_count = 0;
    m_next = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const DWORD length = messages[i].size;
        for (int b = 0; b < 4; ++b) {
            m_lengths[i][b] = static_cast<unsigned char>(length >> (8 * b));
        }
        m_parts[m_count++] = iovec{m_lengths[i], 4};
        if (length > 0) {
            m_parts[m_count++] = iovec{const_cast<void*>(messages[i].data), length};
        }
        bytes += length;
    }
    return bytes;
}

void FrameWriter::advance(size_t sent) noexcept {
    while (sent > 0 && m_next < m_count) {
        iovec& part = m_parts[m_next];
        if (sent < part.iov_len) {
            part.iov_base = static_cast<unsigned char*>(part.iov_base) + sent;
            part.iov_len -= sent;
            return;
        }
        sent -= part.iov_len;
        ++m_next;
    }
}

} // namespace Platform::Pipes
