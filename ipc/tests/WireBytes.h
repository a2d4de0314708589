#pragma once
// Byte strings for the pipe-message tests: golden bytes written as hex text,
// and messages put together from their parts.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace WireBytes {

// Two hex digits per byte; anything else (blanks, separators) is skipped.
inline std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> bytes;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        int nibble = -1;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        }
        if (nibble < 0) {
            continue;
        }
        value = value * 16 + static_cast<unsigned>(nibble);
        if (++digits == 2) {
            bytes.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

// Writes `value` at `offset` in the machine's (little-endian) order.
template <class T> void putAt(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace WireBytes
