#pragma once
// The keyed byte-stream scrambler of stored settings (scrambled registry
// values, scrambled INI entries): RC4's key schedule and output step, with a
// feedback byte that chains every byte to the ones before it. It obfuscates
// non-secret settings; the keys are built into every deliverable, so what
// protects those settings is who may write them, never the scrambling.
//
// One object serves one scrambling or one unscrambling run: its keystream
// advances with every byte, so a value is scrambled and unscrambled by fresh
// objects made with the same key and rounds. Not thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Halvard {

// The built-in keys: 38-character GUID-form texts whose ASCII characters,
// without terminator, are the key bytes. Writer and reader of a value must
// use the same text, so these never change.
inline constexpr size_t kScramblerKeyLength = 38;
// Scrambled registry values.
inline constexpr char kRegistryScramblerKey[kScramblerKeyLength + 1] =
    "{5dA3c9E1-7b2F-4e8a-B6d0-93cF1a7E4b25}";
// Scrambled INI entries.
inline constexpr char kIniScramblerKey[kScramblerKeyLength + 1] = "{C84E1B7A-2D95-4F3C-A0E6-7B19D5F2C843}";
// A scrambler made without a key.
inline constexpr char kDefaultScramblerKey[kScramblerKeyLength + 1] =
    "{0F6B9D24-E3A1-4C78-95D2-B4E7A81C6F30}";

class Scrambler {
public:
    // A null key or a length of 0 or less selects kDefaultScramblerKey;
    // rounds below 1 count as 1. Throws std::bad_alloc when the per-round
    // scratch space cannot be allocated.
    Scrambler(const void* key, int keyLength, int rounds);
    ~Scrambler();
    Scrambler(const Scrambler&) = delete;
    Scrambler& operator=(const Scrambler&) = delete;

    // Each returns false, consuming nothing, for a null input or output or a
    // length of 0. Input and output may be the same buffer.
    bool Scramble(const uint8_t* input, uint8_t* output, size_t length);
    bool Unscramble(const uint8_t* input, uint8_t* output, size_t length);

private:
    uint8_t nextKeystreamByte();

    std::array<uint8_t, 256> m_permutation{};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
    uint8_t m_feedback = 0;
    int m_rounds = 1;
    // One byte per round, used when unscrambling.
    std::vector<uint8_t> m_first;
    std::vector<uint8_t> m_second;
};

} // namespace Halvard
