// The pipe's frames as a pipe end takes them from its socket: any byte
// stream, handed over in pieces of any size with "nothing yet" between
// them, read into buffers of any size through a small read-ahead (so the
// read-ahead's refills and the direct reads of large messages both run on
// short inputs). The first two bytes choose the pieces and the sizes; the
// rest is the stream. The reader must give exactly the messages the stream
// holds, each whole and in order, refuse a length above the largest message
// where it stands, and report the stream's end only between messages or
// inside one cut short. Writing the messages it gave, sent in pieces, must
// give back the stream's bytes.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "pipes/Framing.h"

namespace {

using Platform::Pipes::FrameRead;

// Piece sizes from 1 to 32 bytes, with "nothing yet" every few pieces.
class PiecedStream final : public Platform::Pipes::ByteSource {
public:
    PiecedStream(std::string_view bytes, uint8_t seed) : m_bytes(bytes), m_seed(seed | 1) {}

    ssize_t receive(void* buffer, size_t size) noexcept override {
        m_seed = static_cast<uint8_t>(m_seed * 37 + 11);
        if (m_seed % 5 == 0 && !m_waited) {
            m_waited = true;
            errno = EAGAIN;
            return -1;
        }
        m_waited = false;
        const size_t piece = std::min<size_t>({size, m_bytes.size() - m_at, 1u + m_seed % 32});
        __builtin_memcpy(buffer, m_bytes.data() + m_at, piece);
        m_at += piece;
        return static_cast<ssize_t>(piece);
    }

    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    std::string_view m_bytes;
    size_t m_at = 0;
    uint8_t m_seed;
    bool m_waited = false;
};

struct Expected {
    std::vector<std::string> messages;
    bool tooLong = false; // a length past the largest message follows them
    size_t consumed = 0;  // the bytes of the whole messages
};

Expected messagesOf(std::string_view stream) {
    Expected expected;
    size_t at = 0;
    while (stream.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const uint64_t length =
            uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        if (length > PLATFORM_PIPE_MAX_MESSAGE_SIZE) {
            expected.tooLong = true;
            break;
        }
        if (stream.size() - at - 4 < length) {
            break;
        }
        expected.messages.emplace_back(stream.substr(at + 4, length));
        at += 4 + length;
    }
    expected.consumed = at;
    return expected;
}

// The messages framed in gathers of at most the largest gather and sent in
// pieces, as a pipe end's writes go.
std::string written(const std::vector<std::string>& messages, uint8_t seed) {
    std::string out;
    Platform::Pipes::FrameWriter writer;
    for (size_t first = 0; first < messages.size(); first += PLATFORM_PIPE_MAX_GATHER) {
        std::vector<PLATFORM_PIPE_MESSAGE> gather;
        size_t bytes = 0;
        for (size_t i = first; i < messages.size() && i < first + PLATFORM_PIPE_MAX_GATHER; ++i) {
            gather.push_back({messages[i].data(), static_cast<DWORD>(messages[i].size())});
            bytes += messages[i].size();
        }
        FUZZ_CHECK(writer.frame(gather.data(), gather.size()) == bytes);
        while (!writer.finished()) {
            seed = static_cast<uint8_t>(seed * 37 + 11);
            size_t room = 1 + seed % 48;
            size_t sent = 0;
            const iovec* parts = writer.remaining();
            for (size_t p = 0; p < writer.remainingCount() && room > 0; ++p) {
                const size_t take = std::min(room, parts[p].iov_len);
                out.append(static_cast<const char*>(parts[p].iov_base), take);
                room -= take;
                sent += take;
            }
            writer.advance(sent);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    const Expected expected = messagesOf(stream);
    PiecedStream source(stream, data[0]);
    Platform::Pipes::FrameReader reader(8 + data[0] % 24);
    FUZZ_CHECK(reader.allocate());
    reader.reset();
    std::vector<unsigned char> buffer(1 + data[1] % 40);

    size_t next = 0;
    std::string message;
    for (;;) {
        size_t done = 0;
        int error = -1;
        FrameRead outcome;
        do {
            outcome = reader.read(source, buffer.data(), buffer.size(), done, error);
        } while (outcome == FrameRead::Pending);
        FUZZ_CHECK(done <= buffer.size());
        message.append(reinterpret_cast<const char*>(buffer.data()), done);
        if (outcome == FrameRead::MoreData) {
            FUZZ_CHECK(done == buffer.size());
            continue;
        }
        if (outcome == FrameRead::Message) {
            FUZZ_CHECK(next < expected.messages.size());
            FUZZ_CHECK(message == expected.messages[next]);
            ++next;
            message.clear();
            continue;
        }
        FUZZ_CHECK(next == expected.messages.size());
        if (outcome == FrameRead::TooLong) {
            FUZZ_CHECK(expected.tooLong);
            FUZZ_CHECK(reader.messageLength() > PLATFORM_PIPE_MAX_MESSAGE_SIZE);
        } else {
            FUZZ_CHECK(outcome == FrameRead::Failed);
            FUZZ_CHECK(!expected.tooLong && error == 0 && source.atEnd());
        }
        break;
    }
    FUZZ_CHECK(written(expected.messages, data[1]) == stream.substr(0, expected.consumed));
    return 0;
}
