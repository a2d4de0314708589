/*
 * Checks CalculateMD5 and VerifyMD5 against known digests and against bad arguments. Both return 0
 * on success and -1 on failure. VerifyMD5 tells whether the given digest matches the data. Both
 * refuse a null pointer, a zero length or a digest size other than 16, and leave the digest buffer
 * unwritten when they do.
 */
#include "foundation/MD5.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

using Halvard::CalculateMD5;
using Halvard::VerifyMD5;

// Lowercase hex, two digits per byte. pair holds the two digits plus the terminator that snprintf
// writes.
std::string hex(const uint8_t* bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t n = 0; n < size; ++n) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[n]);
        text += pair;
    }
    return text;
}

struct DigestCase {
    const char* name;
    std::string data;
    const char* digest;
};

TEST(MD5Test, DigestsMatchTheReferenceVectors) {
    const DigestCase cases[] = {
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"letters and digits", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding boundaries: the bit count fits the last
        // block up to 55 bytes, from 56 on it needs one more.
        {"55 bytes", std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
        {"56 bytes", std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
        {"63 bytes", std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
        {"64 bytes", std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
        {"65 bytes", std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6"},
        {"119 bytes", std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f"},
        {"120 bytes", std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5"},
        {"a million", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t digest[16] = {};
        ASSERT_EQ(CalculateMD5(c.data.data(), c.data.size(), digest, sizeof(digest)), 0);
        EXPECT_EQ(hex(digest, sizeof(digest)), c.digest);
        EXPECT_EQ(VerifyMD5(c.data.data(), c.data.size(), digest, sizeof(digest)), 0);
        // Flipping one bit of the last byte must make verification fail, so a VerifyMD5 that
        // accepted any digest would be caught.
        digest[15] ^= 1;
        EXPECT_EQ(VerifyMD5(c.data.data(), c.data.size(), digest, sizeof(digest)), -1);
    }
}

TEST(MD5Test, RefusesBadArgumentsWithoutWriting) {
    const char data[] = "abc";
    // 17 bytes so the size-17 case has a real buffer behind it; any write by either call lands
    // here.
    uint8_t digest[17];
    struct Case {
        const char* name;
        const void* data;
        size_t length;
        uint8_t* digest;
        size_t digestSize;
    };
    const Case cases[] = {
        {"null data", nullptr, 3, digest, 16},   {"zero length", data, 0, digest, 16},
        {"null digest", data, 3, nullptr, 16},   {"digest size 15", data, 3, digest, 15},
        {"digest size 17", data, 3, digest, 17}, {"digest size 0", data, 3, digest, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilling with 0xA5 before each case lets the loop below catch any written byte,
        // including a written zero.
        std::fill(std::begin(digest), std::end(digest), 0xA5);
        EXPECT_EQ(CalculateMD5(c.data, c.length, c.digest, c.digestSize), -1);
        EXPECT_EQ(VerifyMD5(c.data, c.length, c.digest, c.digestSize), -1);
        for (uint8_t byte : digest) {
            EXPECT_EQ(byte, 0xA5);
        }
    }
}

} // namespace
