// Text conversions. wchar_t holds one code point (or one lone surrogate) per
// unit here, so every conversion works unit by unit with three rules that
// keep odd data intact instead of replacing it:
//  - an invalid UTF-8 byte b read in becomes U+DC80+b, and that unit goes
//    back out as the byte b, so a file name that is not UTF-8 round-trips
//    byte for byte;
//  - a lone surrogate keeps its unit value: three bytes in UTF-8 (the
//    generalised form), one unit in UTF-16;
//  - a value above 0x10FFFF has no encoding and becomes U+FFFD.
// A UTF-8 surrogate sequence that would decode into the escape range
// (U+DD00..U+DD7F) is itself treated as invalid bytes: read back in it would
// otherwise turn into the single escaped byte, not the three it was.
#include "win32/Strings.h"

#include <cstring>
#include <cwchar>

#include "win32/Kernel.h"

namespace {

// This replaces any unit above 0x10FFFF, which has no encoding.
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEscapeBase = 0xDC80;
// Escape units run from 0xDD00 to 0xDD7F, one for each byte 0x80..0xFF. Bytes below 0x80 always
// decode as ASCII, so they never need an escape.
constexpr char32_t kEscapeFirst = kEscapeBase + 0x80;
constexpr char32_t kEscapeLast = kEscapeBase + 0xFF;

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
// This is true only for the 128 units that stand for escaped bytes. 0xDC80..0xDCFF are ordinary
// lone surrogates.
bool isEscape(char32_t c) {
    return c >= kEscapeFirst && c <= kEscapeLast;
}

// Decodes one well-formed UTF-8 sequence at `in`; returns its length, or 0
// when the bytes there are not a sequence (`strictSurrogates` also refuses
// encoded surrogates, as strict UTF-8 does).
size_t decodeOne(const unsigned char* in, size_t avail, bool strictSurrogates, char32_t& out) {
    const unsigned char b0 = in[0];
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t len;
    char32_t value;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 (every form they start is overlong) and 0xF5..0xFF (only values
    // above 0x10FFFF) fall through to the refusal below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        value = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        value = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        value = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the input is refused whole. The caller then escapes only
    // its lead byte and goes on from the next byte.
    if (avail < len) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((in[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (in[i] & 0x3F);
    }
    // min refuses overlong forms that the lead-byte ranges let through: E0 80 80 decodes to 0,
    // below 0x800. The upper bound catches F4 90 80 80 and above.
    if (value < min || value > 0x10FFFF) {
        return 0;
    }
    // Example: ED B4 80 decodes to 0xDD00, an escape unit. Refusing it makes each of its three
    // bytes escape on its own, so it goes back out as the same three bytes.
    if (isSurrogate(value) && (strictSurrogates || isEscape(value))) {
        return 0;
    }
    out = value;
    return len;
}

// Encodes one wide unit as UTF-8 into `buf` (4 bytes); returns the length.
size_t encodeOne(char32_t c, unsigned char* buf) {
    // This is checked before the range tests so that an escape unit goes out as its single
    // original byte: 0xDD7F becomes 0xFF.
    if (isEscape(c)) {
        buf[0] = static_cast<unsigned char>(c - kEscapeBase);
        return 1;
    }
    if (c > 0x10FFFF) {
        c = kReplacement;
    }
    if (c < 0x80) {
        buf[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        buf[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        buf[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    // This branch also takes lone surrogates outside the escape range and writes them in the
    // three-byte generalised form: 0xD800 becomes ED A0 80.
    if (c < 0x10000) {
        buf[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        buf[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    buf[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    buf[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// The unit's bits are read as an unsigned 32-bit value, so a negative wchar_t lands above 0x10FFFF
// and takes the U+FFFD path.
char32_t unitOf(wchar_t w) {
    return static_cast<char32_t>(static_cast<uint32_t>(w));
}

// The conversions below count the full output; they write what fits and
// report through `truncated` whether something did not.
size_t utf8ToWide(const unsigned char* in, size_t inLen, wchar_t* out, size_t outCap, bool strict,
                  bool& invalid, bool& truncated) {
    size_t n = 0;
    size_t i = 0;
    while (i < inLen) {
        char32_t c;
        size_t len = decodeOne(in + i, inLen - i, strict, c);
        // In strict mode the first bad sequence ends the call with 0 and invalid set. Otherwise
        // only the lead byte is escaped and decoding resumes at the next byte, so 'a' FF 'b' gives
        // 'a', 0xDD7F, 'b'.
        if (len == 0) {
            invalid = true;
            if (strict) {
                return 0;
            }
            c = kEscapeBase + in[i];
            len = 1;
        }
        // A null out only counts. Each step makes exactly one unit, so once one unit misses the
        // buffer every later unit misses it too.
        if (out != nullptr) {
            if (n < outCap) {
                out[n] = static_cast<wchar_t>(c);
            } else {
                truncated = true;
            }
        }
        ++n;
        i += len;
    }
    return n;
}

size_t wideToUtf8(const wchar_t* in, size_t inLen, unsigned char* out, size_t outCap, bool strict,
                  bool& invalid, bool& truncated) {
    size_t n = 0;
    for (size_t i = 0; i < inLen; ++i) {
        const char32_t c = unitOf(in[i]);
        // Strict mode refuses every surrogate, escape units included, so bytes escaped on the way
        // in make a strict conversion fail.
        if (strict && (isSurrogate(c) || c > 0x10FFFF)) {
            invalid = true;
            return 0;
        }
        unsigned char buf[4];
        const size_t len = encodeOne(c, buf);
        if (out != nullptr) {
            // Only whole sequences are written. With outCap 4, 'a' and then U+20AC fill bytes
            // 0..3. A following é would need bytes 4..5, so it is left out while n still counts
            // it.
            if (!truncated && n + len <= outCap) {
                std::memcpy(out + n, buf, len);
            } else {
                truncated = true;
            }
        }
        n += len;
    }
    return n;
}

// The last error is set only on truncation and left untouched otherwise. The Platform* entries
// still return the full count, so a caller compares that count with its capacity.
void reportTruncation(bool truncated) {
    if (truncated) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
}

// The ANSI, OEM and thread code pages are all taken as UTF-8, the same answer GetACP gives. Any
// other code page is refused.
bool isUtf8CodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// An allocation failure while building the line is swallowed, so a refused call still reports only
// through the last error.
void logBadCall(const wchar_t* text) noexcept {
    try {
        std::wstring line = L"Tessaril platform: ";
        line += text;
        line += L"\n";
        OutputDebugStringW(line.c_str());
    } catch (...) {
        // Logging never turns into a failure of its own.
    }
}

} // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount) noexcept {
    // The call refuses a count of 0, a count below -1, a negative capacity, or a null buffer with
    // a nonzero capacity. A wideCount of 0 asks for the size only.
    if (!isUtf8CodePage(codePage) || multiByte == nullptr || multiByteCount == 0 || multiByteCount < -1 ||
        wideCount < 0 || (wide == nullptr && wideCount != 0)) {
        logBadCall(L"MultiByteToWideChar: bad code page or arguments");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The extra flags accepted for the non-UTF-8 code pages change nothing, because the conversion
    // reads only MB_ERR_INVALID_CHARS.
    const DWORD allowed = codePage == CP_UTF8
                              ? MB_ERR_INVALID_CHARS
                              : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
    if ((flags & ~allowed) != 0) {
        logBadCall(L"MultiByteToWideChar: flags the code page does not take");
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A count of -1 means NUL-terminated and includes the NUL, so "a" gives 2.
    const size_t inLen =
        multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
    const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    bool invalid = false;
    bool truncated = false;
    const size_t need =
        utf8ToWide(reinterpret_cast<const unsigned char*>(multiByte), inLen, wideCount == 0 ? nullptr : wide,
                   static_cast<size_t>(wideCount), strict, invalid, truncated);
    // The checks run in this order, so a strict call on bad input reports no translation even when
    // the buffer is also too small.
    if (strict && invalid) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The count must fit the int result. Above INT32_MAX the call fails instead of returning a
    // wrapped value.
    if (need > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    if (truncated) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(need);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar) noexcept {
    // With CP_UTF8 both default-character arguments must be null. Other code pages accept them.
    if (!isUtf8CodePage(codePage) || wide == nullptr || wideCount == 0 || wideCount < -1 ||
        multiByteCount < 0 || (multiByte == nullptr && multiByteCount != 0) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        logBadCall(L"WideCharToMultiByte: bad code page or arguments");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed =
        codePage == CP_UTF8
            ? WC_ERR_INVALID_CHARS
            : (WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS);
    if ((flags & ~allowed) != 0) {
        logBadCall(L"WideCharToMultiByte: flags the code page does not take");
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const size_t inLen = wideCount == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideCount);
    const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
    bool invalid = false;
    bool truncated = false;
    const size_t need =
        wideToUtf8(wide, inLen, multiByteCount == 0 ? nullptr : reinterpret_cast<unsigned char*>(multiByte),
                   static_cast<size_t>(multiByteCount), strict, invalid, truncated);
    if (strict && invalid) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (need > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    if (truncated) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No default character is ever substituted: units above 0x10FFFF become U+FFFD and defaultChar
    // is never read, so the flag is cleared on every success.
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = FALSE;
    }
    return static_cast<int>(need);
}

// This is the same code page that the conversions above assume for CP_ACP.
UINT GetACP(void) noexcept {
    return CP_UTF8;
}

// A null in is allowed only with length 0, which returns 0. The conversion is never strict, so any
// input converts, and a null out only measures.
size_t PlatformUtf8ToWide(const char* in, size_t inLen, wchar_t* out, size_t outCap) noexcept {
    if (in == nullptr && inLen != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool invalid = false;
    bool truncated = false;
    const size_t n =
        utf8ToWide(reinterpret_cast<const unsigned char*>(in), inLen, out, outCap, false, invalid, truncated);
    reportTruncation(truncated);
    return n;
}

size_t PlatformWideToUtf8(const wchar_t* in, size_t inLen, char* out, size_t outCap) noexcept {
    if (in == nullptr && inLen != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool invalid = false;
    bool truncated = false;
    const size_t n =
        wideToUtf8(in, inLen, reinterpret_cast<unsigned char*>(out), outCap, false, invalid, truncated);
    reportTruncation(truncated);
    return n;
}

size_t PlatformUtf16LeToWide(const unsigned char* in, size_t inBytes, wchar_t* out, size_t outCap) noexcept {
    if (in == nullptr && inBytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // This is the count of whole 16-bit units. An odd last byte is handled after the loop.
    const size_t units = inBytes / 2;
    auto unitAt = [in](size_t i) -> char32_t {
        return static_cast<char32_t>(in[2 * i] | (in[2 * i + 1] << 8));
    };
    bool truncated = false;
    size_t n = 0;
    auto put = [&](char32_t c) {
        if (out != nullptr) {
            if (n < outCap) {
                out[n] = static_cast<wchar_t>(c);
            } else {
                truncated = true;
            }
        }
        ++n;
    };
    for (size_t i = 0; i < units; ++i) {
        const char32_t u = unitAt(i);
        // A high surrogate followed by a low one joins into one code point: bytes 3D D8 00 DE give
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate that is last or not followed
        // by a low one, and any lone low surrogate, are kept as they are.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        put(u);
    }
    // A trailing odd byte is half a unit and becomes one U+FFFD at the end.
    if ((inBytes & 1) != 0) {
        put(kReplacement);
    }
    reportTruncation(truncated);
    return n;
}

size_t PlatformWideToUtf16Le(const wchar_t* in, size_t inLen, unsigned char* out, size_t outCap) noexcept {
    if (in == nullptr && inLen != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool truncated = false;
    // n and outCap count bytes, two for each UTF-16 unit.
    size_t n = 0;
    for (size_t i = 0; i < inLen; ++i) {
        char32_t c = unitOf(in[i]);
        if (c > 0x10FFFF) {
            c = kReplacement;
        }
        char16_t units[2];
        size_t count = 1;
        // 0x1F600 splits back into 0xD83D and 0xDE00. Units below 0x10000, lone surrogates and
        // escape units among them, go out as one unit unchanged.
        if (c >= 0x10000) {
            units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<char16_t>(c);
        }
        if (out != nullptr) {
            // A surrogate pair is written whole or not at all, and the low byte of each unit comes
            // first.
            if (!truncated && n + 2 * count <= outCap) {
                for (size_t k = 0; k < count; ++k) {
                    out[n + 2 * k] = static_cast<unsigned char>(units[k] & 0xFF);
                    out[n + 2 * k + 1] = static_cast<unsigned char>(units[k] >> 8);
                }
            } else {
                truncated = true;
            }
        }
        n += 2 * count;
    }
    reportTruncation(truncated);
    return n;
}
