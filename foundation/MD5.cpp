#include "foundation/MD5.h"

#include <array>
#include <cstring>

// A one-shot RFC 1321 digest. Kept in the foundation library instead of
// taking it from libcrypto so that every deliverable carrying the library
// does not gain a link dependency for one hash.
namespace Halvard {

namespace {

constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr std::array<uint32_t, 64> kShift = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t rotateLeft(uint32_t value, uint32_t count) {
    return (value << count) | (value >> (32 - count));
}

struct State {
    uint32_t a = 0x67452301;
    uint32_t b = 0xefcdab89;
    uint32_t c = 0x98badcfe;
    uint32_t d = 0x10325476;

    void block(const uint8_t* bytes) {
        uint32_t words[16];
        for (size_t n = 0; n < 16; ++n) {
            words[n] = static_cast<uint32_t>(bytes[4 * n]) | static_cast<uint32_t>(bytes[4 * n + 1]) << 8 |
                       static_cast<uint32_t>(bytes[4 * n + 2]) << 16 |
                       static_cast<uint32_t>(bytes[4 * n + 3]) << 24;
        }
        uint32_t aa = a, bb = b, cc = c, dd = d;
        for (uint32_t step = 0; step < 64; ++step) {
            uint32_t mixed;
            uint32_t index;
            if (step < 16) {
                mixed = (bb & cc) | (~bb & dd);
                index = step;
            } else if (step < 32) {
                mixed = (dd & bb) | (~dd & cc);
                index = (5 * step + 1) % 16;
            } else if (step < 48) {
                mixed = bb ^ cc ^ dd;
                index = (3 * step + 5) % 16;
            } else {
                mixed = cc ^ (bb | ~dd);
                index = (7 * step) % 16;
            }
            const uint32_t rotated = rotateLeft(aa + mixed + kSine[step] + words[index], kShift[step]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = bb + rotated;
        }
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
};

void putLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t n = 0; n < bytes; ++n) {
        out[n] = static_cast<uint8_t>(value >> (8 * n));
    }
}

} // namespace

int CalculateMD5(const void* data, size_t length, uint8_t* digest, size_t digestSize) {
    if (data == nullptr || digest == nullptr || length == 0 || digestSize != kMD5DigestSize) {
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    State state;
    size_t whole = length - length % 64;
    for (size_t offset = 0; offset < whole; offset += 64) {
        state.block(bytes + offset);
    }
    // The tail, the 0x80 marker and the bit count fill one or two last blocks.
    uint8_t tail[128] = {};
    const size_t rest = length - whole;
    std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    const size_t tailSize = rest < 56 ? 64 : 128;
    putLittleEndian(tail + tailSize - 8, static_cast<uint64_t>(length) << 3, 8);
    for (size_t offset = 0; offset < tailSize; offset += 64) {
        state.block(tail + offset);
    }
    putLittleEndian(digest, state.a, 4);
    putLittleEndian(digest + 4, state.b, 4);
    putLittleEndian(digest + 8, state.c, 4);
    putLittleEndian(digest + 12, state.d, 4);
    return 0;
}

int VerifyMD5(const void* data, size_t length, const uint8_t* expected, size_t digestSize) {
    if (expected == nullptr) {
        return -1;
    }
    uint8_t actual[kMD5DigestSize];
    if (CalculateMD5(data, length, actual, digestSize) != 0) {
        return -1;
    }
    return std::memcmp(actual, expected, kMD5DigestSize) == 0 ? 0 : -1;
}

} // namespace Halvard
