#pragma once
// How tessaril-sign shows what a signature holds, shared with the tests that
// read its output: bytes (serial numbers, thumbprints, digests) as upper-case
// hex, and times as seconds since 1970. Header only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/WinTypes.h"

namespace Tools {

inline std::string hex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// Seconds since 1970 of a FILETIME (100-ns units since 1601).
inline int64_t unixSeconds(const FILETIME& time) {
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

} // namespace Tools
