#pragma once
// The fixed binary header of a bus message. Its bytes are a contract: the
// header crosses the C function tables between separately built libraries by
// pointer and is the fixed part of a message on the pipe, so the layout is
// little-endian, unpadded and pinned field by field below. Two forms exist:
// the full 108-byte form with the session block, and the 100-byte form
// (extensionType 11, no session block) that older pipe protocol versions
// carry. The header has no lock; its owner changes it in place.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Brevant {

inline constexpr size_t kMessageHeaderSize = 108;     // with the session block
inline constexpr size_t kMessageHeaderBaseSize = 100; // without it
inline constexpr size_t kMessageIdSize = 24;          // 16-byte bus id + u64 sequence number
inline constexpr size_t kRouteEntries = 6;
inline constexpr uint32_t kMaxRouteHops = 5;

// Values of extensionType and nextType.
inline constexpr uint16_t kSessionExtensionType = 2;
inline constexpr uint16_t kNoExtensionType = 11;

// Bit numbers of MessageHeader::flags (bit 0 is the least significant).
enum MessageFlagBit : uint32_t {
    kReplyFlag = 0,        // the message answers a request
    kRequestFlag = 1,      // the publisher waits for a reply
    kPublishedFlag = 2,    // the bus engine has published it
    kForwardedFlag = 3,    // it has been sent over the pipe
    kNonReplyCopyFlag = 4, // a plain copy of this reply has been published
};

#pragma pack(push, 1)

// One entry of a route: the client ids of the hop's two ends. An entry whose
// "to" byte is non-zero is a hop.
struct RouteEntry {
    uint8_t from;
    uint8_t to;
};

// Bytes 100 to 107 of the full form, the only extension block type.
struct SessionExtension {
    uint16_t nextType;
    uint16_t length;
    uint32_t sessionId;
};

struct MessageHeader {
    uint16_t version;                      // always 1, carried unchanged
    uint32_t size;                         // of the whole message in this header's form
    uint32_t flags;                        // MessageFlagBit
    uint16_t extensionType;                // 2: session block follows; 11: 100-byte form
    uint8_t messageId[kMessageIdSize];     // zero until the first publish
    uint8_t correlationId[kMessageIdSize]; // a reply: its request's messageId
    RouteEntry route[kRouteEntries];       // forward route
    RouteEntry replyRoute[kRouteEntries];  // a reply: its request's route as it arrived
    uint64_t publishTime;                  // ns since 1970-01-01 UTC, a multiple of 100
    uint64_t requestTime; // a reply: its request's publishTime; a request: its time-out in ns
    uint16_t nextType;    // session block: always 11
    uint16_t length;      // session block: its length, 8
    uint32_t sessionId;   // 0 = any session

    // The header every new message starts from: version 1, extensionType 2,
    // nextType 11, length 8, everything else zero.
    static constexpr MessageHeader makeTemplate() noexcept {
        MessageHeader header{};
        header.version = 1;
        header.extensionType = kSessionExtensionType;
        header.nextType = kNoExtensionType;
        header.length = sizeof(SessionExtension);
        return header;
    }

    // Bits 0 to 31; any other bit number tests false and changes nothing.
    bool testFlag(uint32_t bit) const noexcept { return bit < 32 && (flags & (1u << bit)) != 0; }
    void setFlag(uint32_t bit) noexcept {
        if (bit < 32) {
            flags |= 1u << bit;
        }
    }
    void clearFlag(uint32_t bit) noexcept {
        if (bit < 32) {
            flags &= ~(1u << bit);
        }
    }
    void clearRequestTime() noexcept { requestTime = 0; }

    // 108 with the session block, else 100.
    uint32_t getSize() const noexcept {
        return extensionType == kSessionExtensionType ? kMessageHeaderSize : kMessageHeaderBaseSize;
    }

    // The session block (a SessionExtension) for type 2 when the header has
    // one; null for every other case.
    void* getExtension(uint16_t type) noexcept {
        return type == kSessionExtensionType && extensionType == kSessionExtensionType
                   ? reinterpret_cast<unsigned char*>(this) + kMessageHeaderBaseSize
                   : nullptr;
    }
    const void* getExtension(uint16_t type) const noexcept {
        return const_cast<MessageHeader*>(this)->getExtension(type);
    }

    // The leading entries whose "to" byte is non-zero, at most 5.
    static uint32_t countHops(const RouteEntry (&entries)[kRouteEntries]) noexcept {
        uint32_t hops = 0;
        while (hops < kMaxRouteHops && entries[hops].to != 0) {
            ++hops;
        }
        return hops;
    }

    // Resets to the template, then copies `source` when given: a source with
    // the session block whole; any other as the 100-byte form, raised to the
    // full form (size + 8, extensionType 2, sessionId 0). `source` must hold
    // 108 bytes when its extensionType is 2, else 100.
    void assign(const MessageHeader* source) noexcept {
        if (source == nullptr) {
            *this = makeTemplate();
            return;
        }
        assign(source,
               source->extensionType == kSessionExtensionType ? kMessageHeaderSize : kMessageHeaderBaseSize);
    }

    // As assign, for a header that arrived as `sourceLength` bytes of a buffer (a
    // pipe frame, a caller's C record): never reads past `sourceLength`. A source
    // that claims the session block but holds fewer than 108 bytes is taken
    // as the 100-byte form. False (and the template left) when `source` is
    // shorter than 100 bytes.
    bool assign(const void* source, size_t sourceLength) noexcept {
        const MessageHeader templateHeader = makeTemplate();
        if (source == nullptr) {
            *this = templateHeader;
            return true;
        }
        if (sourceLength < kMessageHeaderBaseSize) {
            *this = templateHeader;
            return false;
        }
        uint16_t sourceExtension = 0;
        std::memcpy(&sourceExtension,
                    static_cast<const unsigned char*>(source) + offsetof(MessageHeader, extensionType),
                    sizeof(sourceExtension));
        if (sourceExtension == kSessionExtensionType && sourceLength >= kMessageHeaderSize) {
            std::memmove(this, source, kMessageHeaderSize);
            return true;
        }
        // memmove: a caller may assign a header onto itself.
        std::memmove(this, source, kMessageHeaderBaseSize);
        size += kMessageHeaderSize - kMessageHeaderBaseSize;
        extensionType = kSessionExtensionType;
        nextType = templateHeader.nextType;
        length = templateHeader.length;
        sessionId = templateHeader.sessionId;
        return true;
    }
};

#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "the header is read and written in place");
static_assert(sizeof(RouteEntry) == 2 && sizeof(SessionExtension) == 8);
static_assert(sizeof(MessageHeader) == kMessageHeaderSize);
static_assert(alignof(MessageHeader) == 1);
static_assert(offsetof(MessageHeader, version) == 0);
static_assert(offsetof(MessageHeader, size) == 2);
static_assert(offsetof(MessageHeader, flags) == 6);
static_assert(offsetof(MessageHeader, extensionType) == 10);
static_assert(offsetof(MessageHeader, messageId) == 12);
static_assert(offsetof(MessageHeader, correlationId) == 36);
static_assert(offsetof(MessageHeader, route) == 60);
static_assert(offsetof(MessageHeader, replyRoute) == 72);
static_assert(offsetof(MessageHeader, publishTime) == 84);
static_assert(offsetof(MessageHeader, requestTime) == 92);
static_assert(offsetof(MessageHeader, nextType) == 100);
static_assert(offsetof(MessageHeader, length) == 102);
static_assert(offsetof(MessageHeader, sessionId) == 104);
static_assert(offsetof(SessionExtension, sessionId) == 4);

// The text form of a message id in every log line and trace record: 48
// upper-case hexadecimal digits, two per byte, in byte order.
inline std::wstring messageIdText(const uint8_t (&id)[kMessageIdSize]) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text(2 * kMessageIdSize, L'0');
    for (size_t i = 0; i < kMessageIdSize; ++i) {
        text[2 * i] = kDigits[id[i] >> 4];
        text[2 * i + 1] = kDigits[id[i] & 0x0F];
    }
    return text;
}

} // namespace Brevant
