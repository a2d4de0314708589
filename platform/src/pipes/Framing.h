#pragma once
// The frames of a pipe's byte stream: each message is a 4-byte little-endian
// length and its bytes. A pipe end keeps one reader and one writer per
// connection, under its own lock; neither touches a socket itself, so each
// runs on any bytes (the pipe's fuzz target feeds them from memory).
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "win32/Pipes.h"

namespace Platform::Pipes {

// Where a frame reader's bytes come from, with recv's answers: a count, 0 at
// the end of the stream, -1 with errno (EAGAIN when nothing is there yet).
class ByteSource {
public:
    virtual ssize_t receive(void* buffer, size_t size) noexcept = 0;

protected:
    ~ByteSource() = default;
};

enum class FrameRead {
    Message,  // the message ended within the buffer
    MoreData, // the buffer is full and the message goes on: the next read continues it
    Pending,  // the source has nothing more yet; the next read goes on from here
    TooLong,  // its length is above PLATFORM_PIPE_MAX_MESSAGE_SIZE (messageLength()): nothing of it is read
    Failed,   // the source failed (`error` its errno) or its stream ended (`error` 0)
};

// Takes messages apart through a read-ahead buffer, so a small message costs
// one receive (several small ones that arrived together cost one between
// them), and a message larger than the read-ahead goes straight into the
// caller's buffer.
class FrameReader {
public:
    static constexpr size_t kDefaultReadAhead = 64 * 1024;

    explicit FrameReader(size_t readAhead = kDefaultReadAhead) noexcept : m_readAhead(readAhead) {}

    // Makes the read-ahead buffer unless it is there; false when out of memory.
    bool allocate() noexcept;
    // A new connection: nothing read ahead, no message begun.
    void reset() noexcept;

    // Reads the current message into `buffer` from `done` on, up to `size`,
    // moving `done`; receives from `source` only when the read-ahead holds
    // nothing more. Call allocate() first.
    FrameRead read(ByteSource& source, unsigned char* buffer, size_t size, size_t& done, int& error) noexcept;

    // The length read last from a message's header.
    uint64_t messageLength() const noexcept { return m_messageLength; }

private:
    size_t available() const noexcept { return m_aheadEnd - m_aheadStart; }
    // More bytes into the read-ahead: Message when some came, else Pending or Failed.
    FrameRead fill(ByteSource& source, int& error) noexcept;

    const size_t m_readAhead;
    std::unique_ptr<unsigned char[]> m_ahead;
    size_t m_aheadStart = 0;
    size_t m_aheadEnd = 0;
    unsigned char m_header[4] = {};
    size_t m_headerHave = 0;
    bool m_inMessage = false;
    uint64_t m_messageLength = 0;
    uint64_t m_messageLeft = 0;
};

// The frames of up to PLATFORM_PIPE_MAX_GATHER messages as the parts of one
// gathered send, which a stream socket may take in pieces.
class FrameWriter {
public:
    // Frames `count` messages (1 to PLATFORM_PIPE_MAX_GATHER); the bytes of
    // the messages must stay until the last part is sent. Returns the bytes
    // of the messages, lengths left out.
    size_t frame(const PLATFORM_PIPE_MESSAGE* messages, size_t count) noexcept;

    bool finished() const noexcept { return m_next == m_count; }
    // The parts not yet sent, the first one moved past what of it went.
    iovec* remaining() noexcept { return m_parts + m_next; }
    size_t remainingCount() const noexcept { return m_count - m_next; }
    // `sent` more bytes went, at most those of the remaining parts.
    void advance(size_t sent) noexcept;

private:
    iovec m_parts[2 * PLATFORM_PIPE_MAX_GATHER] = {};
    size_t m_count = 0;
    size_t m_next = 0;
    unsigned char m_lengths[PLATFORM_PIPE_MAX_GATHER][4] = {};
};

} // namespace Platform::Pipes
