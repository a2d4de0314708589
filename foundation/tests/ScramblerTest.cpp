/*
 * Tests Halvard::Scrambler, which scrambles bytes with a key and a round count. The tests cover
 * pinned outputs for fixed keys, round trips, feedback that ties each output byte to the bytes
 * before it, defaults for a missing key or too few rounds, in-place work, refusal of bad buffers,
 * and the layout of the built-in keys. The scramble and unscramble helpers build a fresh Scrambler
 * for each call, so every call starts from the key's initial state.
 */
#include "foundation/Scrambler.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Halvard::Scrambler;

// The output has the same size as the input. EXPECT_TRUE records a failed call but still returns
// the output, so the comparison that follows also runs.
std::vector<uint8_t> scramble(const void* key, int keyLength, int rounds, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out(plain.size());
    Scrambler scrambler(key, keyLength, rounds);
    EXPECT_TRUE(scrambler.Scramble(plain.data(), out.data(), plain.size()));
    return out;
}

std::vector<uint8_t> unscramble(const void* key, int keyLength, int rounds,
                                const std::vector<uint8_t>& scrambled) {
    std::vector<uint8_t> out(scrambled.size());
    Scrambler scrambler(key, keyLength, rounds);
    EXPECT_TRUE(scrambler.Unscramble(scrambled.data(), out.data(), scrambled.size()));
    return out;
}

// The keystream of key "Key" is known from the published RC4 test vector
// (plaintext "Plaintext", ciphertext BB F3 16 E8 D9 40 AF 0A D3): EB 9F 77 81
// B7 34 CA 72 A7. The first byte is the feedback byte, then two keystream
// bytes per byte and round, which gives these outputs by hand.
struct KnownAnswer {
    const char* name;
    const char* key;
    int rounds;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> scrambled;
};

TEST(ScramblerTest, ScramblesKnownAnswers) {
    const KnownAnswer cases[] = {
        {"RC4 key, one round", "Key", 1, {0x00, 0x01, 0x02, 0x03}, {0xEB, 0x22, 0xA6, 0x40}},
        {"RC4 key, two rounds", "Key", 2, {0x00, 0x01}, {0x21, 0x81}},
        // Pinned: values already stored with the registry key must stay readable.
        {"registry key, text",
         Halvard::kRegistryScramblerKey,
         1,
         {'T', 'e', 's', 's', 'a', 'r', 'i', 'l', 0},
         {0x22, 0xc4, 0xb7, 0xc3, 0x33, 0x01, 0x92, 0x70, 0x2f}},
        {"registry key, DWORD 42",
         Halvard::kRegistryScramblerKey,
         1,
         {0x2a, 0, 0, 0},
         {0xbc, 0xb9, 0x9f, 0xdc}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key length is strlen of the key, so the terminating null is never part of the key.
        const int keyLength = static_cast<int>(std::strlen(c.key));
        EXPECT_EQ(scramble(c.key, keyLength, c.rounds, c.plain), c.scrambled);
        EXPECT_EQ(unscramble(c.key, keyLength, c.rounds, c.scrambled), c.plain);
    }
}

TEST(ScramblerTest, UnscramblingRestoresTheInput) {
    std::vector<uint8_t> all(300);
    for (size_t n = 0; n < all.size(); ++n) {
        all[n] = static_cast<uint8_t>(n * 7 + 3);
    }
    struct Case {
        const char* name;
        const char* key;
        int rounds;
        std::vector<uint8_t> plain;
    };
    const Case cases[] = {
        {"three bytes, one round", Halvard::kRegistryScramblerKey, 1, {'a', 'b', 'c'}},
        {"three bytes, two rounds", Halvard::kRegistryScramblerKey, 2, {'a', 'b', 'c'}},
        {"one byte, five rounds", Halvard::kIniScramblerKey, 5, {0xFF}},
        {"every byte value, one round", Halvard::kIniScramblerKey, 1, all},
        {"every byte value, three rounds", Halvard::kDefaultScramblerKey, 3, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int keyLength = static_cast<int>(std::strlen(c.key));
        const std::vector<uint8_t> scrambled = scramble(c.key, keyLength, c.rounds, c.plain);
        // The scrambled bytes must differ from the input in every case, including a single 0xFF
        // byte over five rounds.
        EXPECT_NE(scrambled, c.plain);
        EXPECT_EQ(unscramble(c.key, keyLength, c.rounds, scrambled), c.plain);
    }
}

TEST(ScramblerTest, FeedbackChainsEachByteToTheOnesBefore) {
    const std::vector<uint8_t> first = {'a', 'b', 'c', 'd'};
    const std::vector<uint8_t> second = {'x', 'b', 'c', 'd'};
    // The built-in keys are 38 characters long: two braces, 32 hex digits and 4 dashes, as
    // BuiltInKeysAreGuidTexts checks.
    const int length = static_cast<int>(Halvard::kScramblerKeyLength);
    const auto a = scramble(Halvard::kRegistryScramblerKey, length, 1, first);
    const auto b = scramble(Halvard::kRegistryScramblerKey, length, 1, second);
    // Only the first input byte differs between the two inputs, yet every output byte must differ.
    // A keystream applied to each byte on its own would change only byte 0; the feedback carries
    // the change forward into every later byte.
    for (size_t n = 0; n < a.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_NE(a[n], b[n]);
    }
}

TEST(ScramblerTest, MissingKeyAndLowRoundsFallBackToDefaults) {
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
    // This is the reference: the default key with length 38 and one round. Every case below must
    // give exactly this output.
    const auto withDefault = scramble(Halvard::kDefaultScramblerKey, 38, 1, plain);
    struct Case {
        const char* name;
        const void* key;
        int keyLength;
        int rounds;
    };
    const Case cases[] = {
        {"null key", nullptr, 38, 1},
        {"zero length", Halvard::kIniScramblerKey, 0, 1},
        {"negative length", Halvard::kIniScramblerKey, -4, 1},
        {"zero rounds", Halvard::kDefaultScramblerKey, 38, 0},
        {"negative rounds", Halvard::kDefaultScramblerKey, 38, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scramble(c.key, c.keyLength, c.rounds, plain), withDefault);
    }
}

TEST(ScramblerTest, ScramblesInPlace) {
    std::vector<uint8_t> buffer = {'i', 'n', ' ', 'p', 'l', 'a', 'c', 'e'};
    const std::vector<uint8_t> original = buffer;
    // The input and output are the same buffer, and the result must equal the out-of-place result
    // for the same key and rounds.
    ASSERT_TRUE(Scrambler(nullptr, 0, 2).Scramble(buffer.data(), buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, scramble(nullptr, 0, 2, original));
    ASSERT_TRUE(Scrambler(nullptr, 0, 2).Unscramble(buffer.data(), buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, original);
}

TEST(ScramblerTest, RefusesMissingBuffersAndEmptyInput) {
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[4] = {};
    struct Case {
        const char* name;
        const uint8_t* input;
        uint8_t* output;
        size_t length;
    };
    const Case cases[] = {
        {"null input", nullptr, out, 4},
        {"null output", in, nullptr, 4},
        {"zero length", in, out, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scrambler scrambler(nullptr, 0, 1);
        EXPECT_FALSE(scrambler.Scramble(c.input, c.output, c.length));
        EXPECT_FALSE(scrambler.Unscramble(c.input, c.output, c.length));
        // A refused call consumes no keystream.
        uint8_t result[4];
        ASSERT_TRUE(scrambler.Scramble(in, result, 4));
        EXPECT_EQ(std::vector<uint8_t>(result, result + 4), scramble(nullptr, 0, 1, {1, 2, 3, 4}));
    }
}

TEST(ScramblerTest, BuiltInKeysAreGuidTexts) {
    struct Case {
        const char* name;
        const char* key;
        bool upperCaseOnly;
    };
    const Case cases[] = {
        {"registry", Halvard::kRegistryScramblerKey, false},
        {"INI", Halvard::kIniScramblerKey, true},
        {"default", Halvard::kDefaultScramblerKey, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = c.key;
        ASSERT_EQ(key.size(), Halvard::kScramblerKeyLength);
        EXPECT_EQ(key.front(), '{');
        EXPECT_EQ(key.back(), '}');
        bool lower = false;
        bool upper = false;
        // The dashes sit at positions 9, 14, 19 and 24 of the {8-4-4-4-12} layout: '{' is at 0,
        // digits fill 1 to 8, then comes the first dash, and so on.
        for (size_t n = 1; n + 1 < key.size(); ++n) {
            if (n == 9 || n == 14 || n == 19 || n == 24) {
                EXPECT_EQ(key[n], '-') << n;
                continue;
            }
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(key[n]))) << n;
            lower = lower || std::islower(static_cast<unsigned char>(key[n]));
            upper = upper || std::isupper(static_cast<unsigned char>(key[n]));
        }
        // The registry key must contain lower-case hex letters, while the other keys contain
        // upper-case letters only; every key has at least one upper-case letter.
        EXPECT_EQ(lower, !c.upperCaseOnly);
        EXPECT_TRUE(upper);
    }
}

} // namespace
