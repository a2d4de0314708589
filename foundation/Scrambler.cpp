/*
 * Builds an RC4 permutation from the key, then scrambles each byte in two stages. First it folds
 * the byte into a running feedback byte, then it passes that byte through rounds of keystream
 * XOR-and-add. Unscrambling draws the same keystream bytes for each input byte and undoes the
 * rounds in reverse order. It then folds the recovered byte back into the feedback, so both sides
 * stay in step only while they process the same bytes in the same order.
 */
#include "foundation/Scrambler.h"

#include <utility>

namespace Halvard {

Scrambler::Scrambler(const void* key, int keyLength, int rounds) {
    // A rounds value of 0 or -3 becomes 1.
    m_rounds = rounds > 1 ? rounds : 1;
    const auto* keyBytes = static_cast<const uint8_t*>(key);
    size_t length = static_cast<size_t>(keyLength);
    if (keyBytes == nullptr || keyLength <= 0) {
        keyBytes = reinterpret_cast<const uint8_t*>(kDefaultScramblerKey);
        length = kScramblerKeyLength;
    }
    // The permutation starts as the identity; the key schedule below swaps it by key. k wraps at
    // the key length, so a 38-byte key repeats every 38 positions.
    for (size_t n = 0; n < m_permutation.size(); ++n) {
        m_permutation[n] = static_cast<uint8_t>(n);
    }
    uint8_t j = 0;
    size_t k = 0;
    for (size_t n = 0; n < m_permutation.size(); ++n) {
        j = static_cast<uint8_t>(j + keyBytes[k] + m_permutation[n]);
        std::swap(m_permutation[n], m_permutation[j]);
        k = k + 1 == length ? 0 : k + 1;
    }
    m_i = 0;
    m_j = 0;
    // The first keystream byte seeds the feedback, so both sides start from the same feedback
    // value, which depends on the key.
    m_feedback = nextKeystreamByte();
    m_first.resize(static_cast<size_t>(m_rounds));
    m_second.resize(static_cast<size_t>(m_rounds));
}

Scrambler::~Scrambler() = default;

uint8_t Scrambler::nextKeystreamByte() {
    m_i = static_cast<uint8_t>(m_i + 1);
    m_j = static_cast<uint8_t>(m_j + m_permutation[m_i]);
    std::swap(m_permutation[m_i], m_permutation[m_j]);
    return m_permutation[static_cast<uint8_t>(m_permutation[m_i] + m_permutation[m_j])];
}

bool Scrambler::Scramble(const uint8_t* input, uint8_t* output, size_t length) {
    if (input == nullptr || output == nullptr || length == 0) {
        return false;
    }
    for (size_t n = 0; n < length; ++n) {
        // Folding the input into the feedback first makes each output byte depend on every earlier
        // input byte.
        m_feedback = static_cast<uint8_t>(m_feedback ^ input[n]);
        const uint8_t a = nextKeystreamByte();
        const uint8_t b = nextKeystreamByte();
        // With one round, a=0x10, feedback=0x05, b=0x20 gives c = 0x15 + 0x20 = 0x35; unscrambling
        // computes 0x35 - 0x20 = 0x15, then 0x15 ^ 0x10 = 0x05.
        uint8_t c = static_cast<uint8_t>((a ^ m_feedback) + b);
        for (int round = 1; round < m_rounds; ++round) {
            const uint8_t d = nextKeystreamByte();
            const uint8_t e = nextKeystreamByte();
            c = static_cast<uint8_t>((c ^ d) + e);
        }
        // input[n] is read before output[n] is written, so the same buffer can serve as both.
        output[n] = c;
    }
    return true;
}

bool Scrambler::Unscramble(const uint8_t* input, uint8_t* output, size_t length) {
    if (input == nullptr || output == nullptr || length == 0) {
        return false;
    }
    const size_t rounds = static_cast<size_t>(m_rounds);
    for (size_t n = 0; n < length; ++n) {
        // Each input byte consumes 2 × rounds keystream bytes, drawn in the same order as in
        // Scramble. They are all drawn before any round is undone, because undoing starts with the
        // last round.
        for (size_t round = 0; round < rounds; ++round) {
            m_first[round] = nextKeystreamByte();
            m_second[round] = nextKeystreamByte();
        }
        uint8_t x = input[n];
        // With one round the condition 0 >= 1 fails at once, and only round 0 below is undone.
        for (size_t round = rounds - 1; round >= 1; --round) {
            x = static_cast<uint8_t>(static_cast<uint8_t>(x - m_second[round]) ^ m_first[round]);
        }
        const uint8_t plain =
            static_cast<uint8_t>(m_first[0] ^ m_feedback ^ static_cast<uint8_t>(x - m_second[0]));
        output[n] = plain;
        // Mirrors Scramble's feedback step, using the recovered plain byte.
        m_feedback = static_cast<uint8_t>(m_feedback ^ plain);
    }
    return true;
}

} // namespace Halvard
